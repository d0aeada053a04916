// The driver instance: every piece of VarStoreSmm state lives here, created by
// the entry, so that a platform can be restarted within one process. Entries
// reached through tables without a context argument use gVarDriver.
#pragma once

#include "smmenv/SmmEnv.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/StoreAccess.h"
#include "varstore/store/Append.h"
#include "varstore/store/VarStore.h"

namespace vs {

struct VarNameIndex;
using NameIndex = VarNameIndex;
struct PolicyEngine;
struct VarCheckState;
struct SmmCryptoService;

struct VarDriver {
  smmenv::SmmEnv Env;
  VarStoreSet StoreSet;
  ScratchPool Scratch;
  RamStoreOps RamOps;
  FlashStoreOps FlashOps;
  VarNameIndex* Index;  // null: lookups scan the stores
  PolicyEngine* Policy;   // variable policy engine state (pool)
  VarCheckState* Checks;  // variable properties and check handlers (pool)
  SmmCryptoService* Crypto;  // null until located: authenticated writes are refused
  // Subsystems add their state below: one member (or pointer) per subsystem,
  // each type declared in that subsystem's own header.
  // Source and destination of the rebuild whose post-copy hooks are running.
  RebuildHookContext HookContext;
  // Flash window (GCD descriptor holding the main area); both 0 when unset.
  UINT64 FlashWindowBase;
  UINT64 FlashWindowLength;
  // Bytes of SMRAM pages behind Main's image; 0 means Main.Size rounded up to pages.
  UINT64 MainImageCapacity;
  // Container each defaults slot of the store set was opened from (DEFAULTS_SLOT_*).
  UINT8 DefaultsSlot[MAX_STORES];

  // Located once at start-up; null: communication buffers are refused.
  CommBufferCheckProtocol* CommBufferCheck;
  // One-way mode flags.
  UINT8 WriteFilterArmed;
  UINT8 Runtime;
  UINT8 ReadyToLock;
  UINT8 ExitBootServices;
  // Runtime-attribute check switch (on at start).
  UINT8 RuntimeCheckOn;
};

// Set by the entry (or a test) to the one driver instance.
extern VarDriver* gVarDriver;

// Zeroes the instance and sets the defaults that are not zero.
void InitVarDriver(VarDriver* D);

// Copies the SMM main and/or volatile store images over the boot-time copies
// while mirroring is allowed (defined with the driver entry).
void MirrorToBootCopy(VarDriver& D, bool MainChanged, bool VolatileChanged);

}  // namespace vs
