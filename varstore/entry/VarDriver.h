// The driver instance: every piece of VarStoreSmm state lives here, created by
// the entry, so that a platform can be restarted within one process. Entries
// reached through tables without a context argument use gVarDriver.
#pragma once

#include "smmenv/SmmEnv.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/policy/Mor.h"
#include "varstore/secureboot/SecureBoot.h"
#include "varstore/services/SetVariable.h"
#include "varstore/store/Append.h"
#include "varstore/store/VarStore.h"

namespace vs {

struct VarNameIndex;
using NameIndex = VarNameIndex;
struct PolicyEngine;
struct VarCheckState;

// Boot-time copy description taken from the mailbox at start; every range was
// found outside SMRAM, else it is null.
struct BootCopyInfo {
  UINT8* MainBegin;
  UINT64 MainSize;
  UINT32 MainHeaderSize;
  UINT8* VolatileBegin;
  UINT64 VolatileSize;
  UINT8* SyncStatus;
  UINT8 MirrorDisabled;
};

// Protocol and table storage of the entry (lives in SMRAM with the instance).
struct EntryTables {
  EFI_RUNTIME_SERVICES* RuntimeInForce;
  EFI_GET_VARIABLE MailboxReader;  // the system table's own GetVariable
  VOID* SmmVariable[4];            // GetVariable, GetNextVariableName, trusted SetVariable, QueryVariableInfo
  VOID* PrivateVariable[4];        // the same with the untrusted SetVariable
  UINT64 RuntimeSwitch;            // address of DisableRuntimeAttributeCheck
  EFI_HANDLE ServicesHandle;
  EFI_HANDLE PrivateHandle;
  UINT8 InSmm;  // as EFI_SMM_BASE2_PROTOCOL reported it at load
};

struct VarDriver {
  smmenv::SmmEnv Env;
  VarStoreSet StoreSet;
  ScratchPool Scratch;
  RamStoreOps RamOps;
  FlashStoreOps FlashOps;
  VarNameIndex* Index;  // null: lookups scan the stores
  PolicyEngine* Policy;   // variable policy engine state (pool)
  VarCheckState* Checks;  // variable properties and check handlers (pool)
  AuthWriteVerifier AuthVerifier;  // unset: writes that need a signature are refused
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
  BootCopyInfo BootCopy;
  EntryTables Entry;
  // Successful changes seen by the store operations, per store image; the
  // mirroring compares them around a request.
  UINT64 MainWrites;
  UINT64 VolatileWrites;
  // One-way mode flags.
  UINT8 WriteFilterArmed;
  UINT8 Runtime;
  UINT8 ReadyToLock;
  UINT8 ExitBootServices;
  // Runtime-attribute check switch (on at start).
  UINT8 RuntimeCheckOn;
  // MOR filter: armed flag, lock state and the lock key's slot.
  MorState Mor;
  // Secure Boot mode, settings, pre-boot window and the located crypto service.
  SecureBootState SecureBoot;
};

// Set by the entry (or a test) to the one driver instance.
extern VarDriver* gVarDriver;

// Zeroes the instance and sets the defaults that are not zero.
void InitVarDriver(VarDriver* D);

// Copies the SMM main and/or volatile store images over the boot-time copies
// while mirroring is allowed (defined with the driver entry).
void MirrorToBootCopy(VarDriver& D, bool MainChanged, bool VolatileChanged);

// Called by the store operations after each successful change at Address.
void NoteStoreWrite(VarDriver& D, const UINT8* Address);

}  // namespace vs
