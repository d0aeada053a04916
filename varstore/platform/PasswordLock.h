// Variable lock mailbox and the setup passwords. "NvLockMailbox" (volatile,
// boot-service access) holds 1 while locked, 0 when unlocked; writing a setup
// password to "$SETUPPASSWD"/"$SETUPPASSWDANY" unlocks it, "$SETADMINPASSWD"/
// "$SETUSERPASSWD" set a password while unlocked. Password variables are never
// stored: a write to one is an operation answered with a status.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct PlatformState;

// A consumed password request: nothing was written under the requested name.
constexpr EFI_STATUS StatusPasswordHandled = 0x800000000000005FULL;

// {504AF431-3025-4D32-9FBF-E9F31855551D}
constexpr EFI_GUID gNvLockMailboxGuid = {0x504AF431, 0x3025, 0x4D32, {0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D}};
// {5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF}
constexpr EFI_GUID gPasswordGuid = {0x5855CE1B, 0xFB8E, 0x47E4, {0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF}};
// {C811FA38-42C8-4579-A9BB-60E94EDDFB34}
constexpr EFI_GUID gPasswordStoreGuid = {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}
constexpr EFI_GUID gSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// Published tables: the suspend function's address (8 bytes) and the filter enable byte.
// {1BD378D6-D2D6-417F-87F6-9E52F28DCB2F}
constexpr EFI_GUID gLockCheckSuspendTableGuid = {0x1BD378D6, 0xD2D6, 0x417F, {0x87, 0xF6, 0x9E, 0x52, 0xF2, 0x8D, 0xCB, 0x2F}};
// {2441822E-7E0C-4D66-8F32-C9B2EACE4003}
constexpr EFI_GUID gWriteFilterEnableTableGuid = {0x2441822E, 0x7E0C, 0x4D66, {0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03}};

constexpr UINT32 MAILBOX_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT64 MAILBOX_LOCKED = 1;
constexpr UINT64 MAILBOX_UNLOCKED = 0;
// "ZULVEMSetup": user field, administrator field, one byte the browser owns.
constexpr UINTN PASSWORD_FIELD_SIZE = 40;
constexpr UINTN PASSWORD_USER_OFFSET = 0;
constexpr UINTN PASSWORD_ADMIN_OFFSET = 40;
constexpr UINTN PASSWORD_STORE_SIZE = 81;
constexpr UINTN PASSWORD_MIN_SIZE = 6;
constexpr UINT16 MAX_FAILED_ATTEMPTS = 3;

enum PasswordMatch : UINT8 {
  PASSWORD_NONE_INSTALLED = 0,
  PASSWORD_USER = 1,
  PASSWORD_ADMIN = 2,
  PASSWORD_WRONG = 3,
};

using SuspendLockChecksFn = EFI_STATUS(EFIAPI*)(UINT8 Enable);

struct PasswordLockState {
  UINT8 SwitchCache;       // 0xFF: not read yet (counts as on)
  UINT8 FilterEnable;      // 1 at load; published, other SMM drivers may change it
  UINT8 ChecksSuspended;
  UINT8 LockedMirror;      // the last mailbox value written or read was 1
  UINT8 RuntimeLockApplied;
  UINT8 SuspendTablePublished;
  UINT8 FilterTablePublished;
  UINT8 OwnMailboxWrite;   // set while LockMailbox/UnlockMailbox write the mailbox
  UINT16 FailureCount;
  UINT64 MailboxValue;
  SuspendLockChecksFn SuspendEntry;  // the published 8 bytes
};

void InitPasswordLock(PasswordLockState& S);

// SetVariable pre-write hook; the nested table's only member.
EFI_STATUS PasswordLockHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
EFI_STATUS PasswordAttemptHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// PasswordMatch for Data against the stored fields.
UINT8 CheckPassword(PlatformState& D, const VOID* Data, UINTN DataSize);
// Scrambles Data (6..40 bytes) into the field Name selects and writes
// "ZULVEMSetup" back through the store write without hooks.
EFI_STATUS StorePassword(PlatformState& D, const CHAR16* Name, const VOID* Data, UINTN DataSize);
// The 40-byte stored form of a password of at most 40 bytes.
void ScramblePassword(const VOID* Data, UINTN DataSize, UINT8 Out[PASSWORD_FIELD_SIZE]);

// Write the mailbox through the driver's own SetVariable entry, hooks included.
EFI_STATUS LockMailbox(PlatformState& D);
EFI_STATUS UnlockMailbox(PlatformState& D);

// Write filter while locked: EFI_SUCCESS lets the write go on.
EFI_STATUS ProtectedWriteFilter(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);

// Published through the suspend table; reaches the instance through PlatformInstance().
EFI_STATUS EFIAPI SuspendLockChecks(UINT8 Enable);

}  // namespace vs
