// Memory-overwrite-request filter: the first step of both SetVariable entries,
// and the ready-to-lock handling that arms it.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct PolicyState;

// "MemoryOverwriteRequestControl" and its lock, both 1 byte with attributes 0x07.
// {E20939BE-32D4-41BE-A150-897F85D49829}
constexpr EFI_GUID gMorControlGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
// {BB983CCF-151D-40E1-A07B-4A17BE168292}
constexpr EFI_GUID gMorLockGuid = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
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

}  // namespace vs
