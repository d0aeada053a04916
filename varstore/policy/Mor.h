// Memory-overwrite-request filter: the first step of both SetVariable entries.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct VarDriver;

// EFI_UNSUPPORTED: not handled here, the request goes on to HookedSetVariable;
// anything else is the request's result. Acts only once armed at ready-to-lock.
EFI_STATUS MorFilter(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// Service installation, first step: the lock-key slot, cleared.
void PrepareMorLockKey(VarDriver& D);

// The ready-to-lock notification: sets the one-way flag, writes the MOR
// variables, arms the filter and locks the policy interface and the checks.
EFI_STATUS ReadyToLockHandler(VarDriver& D);

}  // namespace vs
