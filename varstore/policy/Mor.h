// Memory-overwrite-request filter: the first step of both SetVariable entries,
// and the ready-to-lock handling that arms it.
#pragma once

#include "uefi/UefiTables.h"

namespace vs {

struct PolicyState;

// "MemoryOverwriteRequestControl" (gMorControlGuid) and its lock (gMorLockGuid),
// both 1 byte with attributes 0x07.
constexpr CHAR16 kMorControlName[] = u"MemoryOverwriteRequestControl";
constexpr CHAR16 kMorLockName[] = u"MemoryOverwriteRequestControlLock";

constexpr UINT32 MOR_ATTRIBUTES = 0x07;  // non-volatile, boot-service and runtime access
constexpr UINTN MOR_LOCK_KEY_SIZE = 8;

// MOR value bits: clear memory at the next boot, and the one bit allowed only with it.
constexpr UINT8 MOR_CLEAR_MEMORY = 0x01;
constexpr UINT8 MOR_DISABLE_AUTO_DETECT = 0x10;

// Values the lock variable holds.
constexpr UINT8 MOR_LOCK_UNLOCKED = 0;
constexpr UINT8 MOR_LOCK_WITHOUT_KEY = 1;
constexpr UINT8 MOR_LOCK_WITH_KEY = 2;

// Filter state, in SMRAM with the driver instance. Whether a key is held is
// kept apart from the key's value: every 8-byte value, all zeros included, is
// a valid key. The key lives only in Key and is cleared on every use.
struct MorState {
  UINT8 Active;      // the filter acts once the ready-to-lock handler set this
  UINT8 Locked;      // 0 unlocked, 1 locked (with or without key)
  UINT8 KeyPresent;  // Key holds the key that opens the lock
  UINT8 Key[MOR_LOCK_KEY_SIZE];
};

// EFI_UNSUPPORTED: not handled here, the request goes on to HookedSetVariable;
// anything else is the request's result. Acts only once armed at ready-to-lock.
EFI_STATUS MorFilter(PolicyState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// Service installation, first step: the lock-key slot, cleared.
void PrepareMorLockKey(PolicyState& D);

// The ready-to-lock notification: sets the one-way flag, writes the MOR
// variables, arms the filter and locks the policy interface and the checks.
// Acts once; a repeated notification changes nothing. Always EFI_SUCCESS.
EFI_STATUS ReadyToLockHandler(PolicyState& D);

// Runs the ready-to-lock handling when its notification could not be
// registered (LockWithoutNotification) and it has not run yet; else nothing.
void ReadyToLockFallback(PolicyState& D);

}  // namespace vs
