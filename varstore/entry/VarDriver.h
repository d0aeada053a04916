// The driver instance: every piece of VarStoreSmm state lives here, created by
// the entry, so that a platform can be restarted within one process. Entries
// reached through tables without a context argument use gVarDriver (lower
// layers through the instance accessors their state headers declare).
#pragma once

#include "varstore/comm/CommState.h"
#include "varstore/secureboot/SecureBoot.h"

namespace vs {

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

// Each layer's state is a base of the next; the instance adds what only the
// entry uses.
struct VarDriver : CommState {
  BootCopyInfo BootCopy;
  EntryTables Entry;
  // Secure Boot mode, settings, pre-boot window and the located crypto
  // service; the services reach it through the hooks the entry wires.
  SecureBootState SecureBoot;
};

// Set by the entry (or a test) to the one driver instance.
extern VarDriver* gVarDriver;

// Zeroes the instance and sets the defaults that are not zero.
void InitVarDriver(VarDriver* D);

// Copies the SMM main and/or volatile store images over the boot-time copies
// while mirroring is allowed (defined with the driver entry).
void MirrorToBootCopy(VarDriver& D, bool MainChanged, bool VolatileChanged);


}  // namespace vs
