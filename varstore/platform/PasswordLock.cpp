// The lock mailbox and the setup passwords.
//
// Invariants: only LockMailbox/UnlockMailbox write a value other than 1 into
// "NvLockMailbox"; while locked, untrusted requests cannot change the stored
// password fields; no password or its stored form outlives the call that
// handled it in any buffer of this file.
#include "varstore/platform/PasswordLock.h"

#include "smmenv/BaseLib.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/platform/PlatformState.h"
#include "varstore/platform/PlatformSettings.h"
#include "varstore/policy/Mor.h"
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/Variables.h"

namespace vs {

namespace {

constexpr CHAR16 kMailboxName[] = u"NvLockMailbox";
constexpr CHAR16 kPasswordStoreName[] = u"ZULVEMSetup";
constexpr CHAR16 kSetupName[] = u"Setup";
constexpr CHAR16 kAttemptName[] = u"$SETUPPASSWD";
constexpr CHAR16 kAttemptAnyName[] = u"$SETUPPASSWDANY";
constexpr CHAR16 kSetAdminName[] = u"$SETADMINPASSWD";
constexpr CHAR16 kSetUserName[] = u"$SETUSERPASSWD";
constexpr CHAR16 kMonotonicCounterName[] = u"MonotonicCounter";
constexpr UINTN SCRAMBLE_BUFFER_SIZE = PASSWORD_FIELD_SIZE + 2;
constexpr UINTN GUARDED_PASSWORD_BYTES = PASSWORD_ADMIN_OFFSET + PASSWORD_FIELD_SIZE;

using NestedHook = EFI_STATUS (*)(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
constexpr NestedHook kPasswordHooks[] = {PasswordAttemptHook, nullptr};

bool Is(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* Want, const EFI_GUID& WantGuid) {
  return Name && Guid && GuidEqual(*Guid, WantGuid) && smmenv::StrEqual(Name, Want);
}

bool IsAttempt(const CHAR16* Name, const EFI_GUID* Guid) {
  return Is(Name, Guid, kAttemptName, gPasswordGuid) || Is(Name, Guid, kAttemptAnyName, gPasswordGuid);
}

bool IsSetPassword(const CHAR16* Name, const EFI_GUID* Guid) {
  return Is(Name, Guid, kSetAdminName, gPasswordGuid) || Is(Name, Guid, kSetUserName, gPasswordGuid);
}

bool AllZero(const UINT8* P, UINTN Size) {
  UINT8 Any = 0;
  for (UINTN I = 0; I < Size; ++I) Any = static_cast<UINT8>(Any | P[I]);
  return Any == 0;
}

// Password length without one closing CHAR16 0.
UINTN PasswordLength(const VOID* Data, UINTN DataSize) {
  if (DataSize >= 2 && smmenv::ReadU16(static_cast<const UINT8*>(Data) + DataSize - 2) == 0) return DataSize - 2;
  return DataSize;
}

// Reads "ZULVEMSetup" into Buf (PASSWORD_STORE_SIZE bytes, zero-filled first).
EFI_STATUS ReadPasswordStore(PlatformState& D, UINT8* Buf, UINT32* Attributes, UINTN* Size) {
  smmenv::ZeroMem(Buf, PASSWORD_STORE_SIZE);
  CHAR16 Name[sizeof(kPasswordStoreName) / sizeof(CHAR16)];
  smmenv::CopyMem(Name, kPasswordStoreName, sizeof(Name));
  EFI_GUID Guid = gPasswordStoreGuid;
  *Size = PASSWORD_STORE_SIZE;
  return ReadVariable(D, Name, &Guid, Attributes, Size, Buf);
}

EFI_STATUS WriteMailbox(PlatformState& D, UINT64 Value) {
  PasswordLockState& S = D.Password;
  S.LockedMirror = Value == MAILBOX_LOCKED ? 1 : 0;
  S.MailboxValue = Value;
  CHAR16 Name[sizeof(kMailboxName) / sizeof(CHAR16)];
  smmenv::CopyMem(Name, kMailboxName, sizeof(Name));
  EFI_GUID Guid = gNvLockMailboxGuid;
  const UINT8 Saved = S.OwnMailboxWrite;
  S.OwnMailboxWrite = 1;
  EFI_STATUS Status = SetVariable(D, Name, &Guid, MAILBOX_ATTRIBUTES, sizeof(S.MailboxValue), &S.MailboxValue);
  S.OwnMailboxWrite = Saved;
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

// Reads the lock switch once "Setup" is readable and long enough to hold it;
// until then the switch counts as on. The product's "Setup" is read into a
// scratch block: too large for the SMM stack, and this runs nested.
void CacheLockSwitch(PlatformState& D) {
  PasswordLockState& S = D.Password;
  if (S.SwitchCache != 0xFF) return;
  UINT8* Buf = ScratchAlloc(&D.Scratch, SETUP_VARIABLE_SIZE);
  if (!Buf) return;
  smmenv::ZeroMem(Buf, SETUP_VARIABLE_SIZE);
  CHAR16 Name[sizeof(kSetupName) / sizeof(CHAR16)];
  smmenv::CopyMem(Name, kSetupName, sizeof(Name));
  EFI_GUID Guid = gSetupVariableGuid;
  UINTN Size = SETUP_VARIABLE_SIZE;
  if (ReadVariable(D, Name, &Guid, nullptr, &Size, Buf) == EFI_SUCCESS && Size > LOCK_SWITCH_OFFSET) {
    S.SwitchCache = Buf[LOCK_SWITCH_OFFSET];
  }
  ScratchFree(&D.Scratch, Buf);
}

void PublishTables(PlatformState& D) {
  PasswordLockState& S = D.Password;
  EFI_SMM_SYSTEM_TABLE2* Smst = D.Env.Smst;
  if (!Smst || !Smst->SmmInstallConfigurationTable) return;
  if (!S.SuspendTablePublished) {
    S.SuspendEntry = &SuspendLockChecks;
    if (!EFI_ERROR(Smst->SmmInstallConfigurationTable(Smst, &gLockCheckSuspendTableGuid, &S.SuspendEntry, sizeof(S.SuspendEntry))))
      S.SuspendTablePublished = 1;
  }
  if (!S.FilterTablePublished) {
    if (!EFI_ERROR(Smst->SmmInstallConfigurationTable(Smst, &gWriteFilterEnableTableGuid, &S.FilterEnable, sizeof(S.FilterEnable))))
      S.FilterTablePublished = 1;
  }
}

// An outside mailbox write passes only when it leaves the mailbox locked: the
// UINT64 1 with the mailbox's own attributes (a non-volatile copy would outlive
// the boot and block every later unlock).
bool OutsideMailboxWriteLocks(UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  return Attributes == MAILBOX_ATTRIBUTES && DataSize == sizeof(UINT64) && Data &&
         smmenv::ReadU64(Data) == MAILBOX_LOCKED;
}

// While locked an untrusted request may neither delete "ZULVEMSetup", change
// its password bytes nor grow it past the known layout; the byte after the
// fields is the browser's own.
EFI_STATUS GuardPasswordStore(PlatformState& D, UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool Delete = !Append && (DataSize == 0 || !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS));
  if (Delete) return EFI_ACCESS_DENIED;
  UINT8 Current[PASSWORD_STORE_SIZE];
  UINT32 CurAttr = 0;
  UINTN CurSize = 0;
  EFI_STATUS Status = ReadPasswordStore(D, Current, &CurAttr, &CurSize);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Longer than the layout this driver knows: its fields cannot be compared.
    smmenv::SecureZeroMem(Current, sizeof(Current));
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(Status)) CurSize = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  const UINTN OldGuarded = CurSize < GUARDED_PASSWORD_BYTES ? CurSize : GUARDED_PASSWORD_BYTES;
  // The result must also stay readable in the known layout: a longer variable
  // reads as no password installed, which the unlock value then opens.
  const UINTN NewSize = Append ? CurSize + DataSize : DataSize;
  if (NewSize > PASSWORD_STORE_SIZE) {
    Result = EFI_ACCESS_DENIED;
  } else if (Append) {
    // Appended bytes land after the current end: inside the fields when it is short.
    if (DataSize != 0 && OldGuarded < GUARDED_PASSWORD_BYTES) Result = EFI_ACCESS_DENIED;
  } else {
    const UINTN NewGuarded = DataSize < GUARDED_PASSWORD_BYTES ? DataSize : GUARDED_PASSWORD_BYTES;
    if (NewGuarded != OldGuarded || !smmenv::ConstantTimeEqual(Current, Data, NewGuarded)) Result = EFI_ACCESS_DENIED;
  }
  smmenv::SecureZeroMem(Current, sizeof(Current));
  return Result;
}

}  // namespace

void InitPasswordLock(PasswordLockState& S) {
  smmenv::ZeroMem(&S, sizeof(S));
  S.SwitchCache = 0xFF;
  S.FilterEnable = 1;
}

EFI_STATUS EFIAPI SuspendLockChecks(UINT8 Enable) {
  if (PlatformState* P = PlatformInstance()) P->Password.ChecksSuspended = Enable == 0 ? 1 : 0;
  return EFI_SUCCESS;
}

void ScramblePassword(const VOID* Data, UINTN DataSize, UINT8 Out[PASSWORD_FIELD_SIZE]) {
  UINT8 Work[SCRAMBLE_BUFFER_SIZE];
  smmenv::ZeroMem(Work, sizeof(Work));
  smmenv::CopyMem(Work, Data, DataSize < PASSWORD_FIELD_SIZE ? DataSize : PASSWORD_FIELD_SIZE);
  // Positions 1..20 of the 21-character work buffer; the first 40 bytes are kept.
  for (UINTN I = 1; I <= PASSWORD_FIELD_SIZE / 2; ++I) {
    UINT16 C = smmenv::ReadU16(Work + 2 * I);
    smmenv::WriteU16(Work + 2 * I, static_cast<UINT16>(C ^ static_cast<UINT16>(I * PASSWORD_SCRAMBLE_KEY)));
  }
  smmenv::CopyMem(Out, Work, PASSWORD_FIELD_SIZE);
  smmenv::SecureZeroMem(Work, sizeof(Work));
}

UINT8 CheckPassword(PlatformState& D, const VOID* Data, UINTN DataSize) {
  UINT8 Store[PASSWORD_STORE_SIZE];
  UINT32 Attributes = 0;
  UINTN Size = 0;
  if (EFI_ERROR(ReadPasswordStore(D, Store, &Attributes, &Size))) {
    smmenv::SecureZeroMem(Store, sizeof(Store));
    return PASSWORD_NONE_INSTALLED;
  }
  const UINT8* User = Store + PASSWORD_USER_OFFSET;
  const UINT8* Admin = Store + PASSWORD_ADMIN_OFFSET;
  const bool AdminSet = !AllZero(Admin, PASSWORD_FIELD_SIZE);
  const bool UserSet = !AllZero(User, PASSWORD_FIELD_SIZE);
  if (!AdminSet && !UserSet) {
    smmenv::SecureZeroMem(Store, sizeof(Store));
    return PASSWORD_NONE_INSTALLED;
  }
  const UINTN Length = PasswordLength(Data, DataSize);
  if (Length < PASSWORD_MIN_SIZE || Length > PASSWORD_FIELD_SIZE) {
    smmenv::SecureZeroMem(Store, sizeof(Store));
    return PASSWORD_WRONG;
  }
  UINT8 Plain[PASSWORD_FIELD_SIZE];
  UINT8 Scrambled[PASSWORD_FIELD_SIZE];
  smmenv::ZeroMem(Plain, sizeof(Plain));
  smmenv::CopyMem(Plain, Data, Length);
  ScramblePassword(Data, Length, Scrambled);
  // Every comparison runs; an empty field never matches.
  const UINT8 AdminHit = static_cast<UINT8>(smmenv::ConstantTimeEqual(Admin, Plain, PASSWORD_FIELD_SIZE)) |
                         static_cast<UINT8>(smmenv::ConstantTimeEqual(Admin, Scrambled, PASSWORD_FIELD_SIZE));
  const UINT8 UserHit = static_cast<UINT8>(smmenv::ConstantTimeEqual(User, Plain, PASSWORD_FIELD_SIZE)) |
                        static_cast<UINT8>(smmenv::ConstantTimeEqual(User, Scrambled, PASSWORD_FIELD_SIZE));
  const bool AdminMatch = AdminSet && AdminHit != 0;
  const bool UserMatch = UserSet && UserHit != 0;
  smmenv::SecureZeroMem(Plain, sizeof(Plain));
  smmenv::SecureZeroMem(Scrambled, sizeof(Scrambled));
  smmenv::SecureZeroMem(Store, sizeof(Store));
  if (AdminMatch) return PASSWORD_ADMIN;
  if (UserMatch) return PASSWORD_USER;
  return PASSWORD_WRONG;
}

EFI_STATUS StorePassword(PlatformState& D, const CHAR16* Name, const VOID* Data, UINTN DataSize) {
  UINT8 Store[PASSWORD_STORE_SIZE];
  UINT32 Attributes = 0;
  UINTN Size = 0;
  EFI_STATUS Status = ReadPasswordStore(D, Store, &Attributes, &Size);
  const bool Admin = smmenv::StrEqual(Name, kSetAdminName);
  const UINTN Offset = Admin ? PASSWORD_ADMIN_OFFSET : PASSWORD_USER_OFFSET;
  // A stored variable too short for the field would drop the new password
  // on the write back while the request reports it stored.
  if (!EFI_ERROR(Status) && Size < Offset + PASSWORD_FIELD_SIZE) Status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(Status)) {
    ScramblePassword(Data, DataSize, Store + Offset);
    CHAR16 StoreName[sizeof(kPasswordStoreName) / sizeof(CHAR16)];
    smmenv::CopyMem(StoreName, kPasswordStoreName, sizeof(StoreName));
    EFI_GUID Guid = gPasswordStoreGuid;
    Status = WriteVariable(D, StoreName, &Guid, Attributes, Size, Store);
  }
  smmenv::SecureZeroMem(Store, sizeof(Store));
  return Status;
}

EFI_STATUS LockMailbox(PlatformState& D) { return WriteMailbox(D, MAILBOX_LOCKED); }
EFI_STATUS UnlockMailbox(PlatformState& D) { return WriteMailbox(D, MAILBOX_UNLOCKED); }

EFI_STATUS ProtectedWriteFilter(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return EFI_SUCCESS;
  if (Is(Name, Guid, kMonotonicCounterName, gFirmwareVendorGuid)) {
    if (DataSize != sizeof(UINT32) || !Data) return EFI_WRITE_PROTECTED;
    UINT32 Current = 0;
    UINTN Size = sizeof(Current);
    if (GetVariable(D, Name, Guid, nullptr, &Size, &Current) != EFI_SUCCESS || Size != sizeof(Current))
      return EFI_DEVICE_ERROR;
    return smmenv::ReadU32(Data) == static_cast<UINT32>(Current + 1) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  if (MatchesClassTable(D, EssentialClasses, Name, Guid) && !GuidEqual(*Guid, gMorLockGuid) &&
      !GuidEqual(*Guid, gMorControlGuid))
    return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

EFI_STATUS PasswordAttemptHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32, UINTN DataSize, VOID* Data) {
  if (!IsAttempt(Name, Guid)) return EFI_UNSUPPORTED;
  PasswordLockState& S = D.Password;
  if (S.FailureCount >= MAX_FAILED_ATTEMPTS) return EFI_ACCESS_DENIED;
  switch (CheckPassword(D, Data, DataSize)) {
    case PASSWORD_NONE_INSTALLED:
      if (DataSize == sizeof(NO_PASSWORD_UNLOCK_VALUE) && Data &&
          smmenv::ConstantTimeEqual(Data, NO_PASSWORD_UNLOCK_VALUE, sizeof(NO_PASSWORD_UNLOCK_VALUE))) {
        UnlockMailbox(D);
        S.FailureCount = 0;
        return StatusPasswordHandled;
      }
      LockMailbox(D);
      return EFI_NOT_READY;
    case PASSWORD_USER:
    case PASSWORD_ADMIN:
      UnlockMailbox(D);
      S.FailureCount = 0;
      return StatusPasswordHandled;
    default:
      S.FailureCount = S.LockedMirror ? static_cast<UINT16>(S.FailureCount + 1) : 0;
      LockMailbox(D);
      return EFI_SECURITY_VIOLATION;
  }
}

EFI_STATUS PasswordLockHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  PasswordLockState& S = D.Password;
  CacheLockSwitch(D);
  if (S.SwitchCache == 0) {
    return IsAttempt(Name, Guid) || IsSetPassword(Name, Guid) ? EFI_NOT_STARTED : EFI_UNSUPPORTED;
  }
  if (Is(Name, Guid, kMailboxName, gNvLockMailboxGuid)) {
    if (S.OwnMailboxWrite) return EFI_UNSUPPORTED;
    if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) return EFI_ACCESS_DENIED;
    return OutsideMailboxWriteLocks(Attributes, DataSize, Data) ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED;
  }
  if (!S.RuntimeLockApplied && D.Runtime) {
    LockMailbox(D);
    S.RuntimeLockApplied = 1;
  }
  PublishTables(D);
  if (!S.ChecksSuspended && !S.RuntimeLockApplied) {
    CHAR16 MailboxName[sizeof(kMailboxName) / sizeof(CHAR16)];
    smmenv::CopyMem(MailboxName, kMailboxName, sizeof(MailboxName));
    EFI_GUID MailboxGuid = gNvLockMailboxGuid;
    UINTN Size = sizeof(S.MailboxValue);
    if (ReadVariable(D, MailboxName, &MailboxGuid, nullptr, &Size, &S.MailboxValue) == EFI_SUCCESS) {
      S.LockedMirror = S.MailboxValue == MAILBOX_LOCKED ? 1 : 0;
    }
  }
  for (const NestedHook* H = kPasswordHooks; *H; ++H) {
    EFI_STATUS Status = (*H)(D, Name, Guid, Attributes, DataSize, Data);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  if (IsSetPassword(Name, Guid)) {
    if (S.LockedMirror) return EFI_SECURITY_VIOLATION;
    const UINTN Length = PasswordLength(Data, DataSize);
    if (Length < PASSWORD_MIN_SIZE || Length > PASSWORD_FIELD_SIZE) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status = StorePassword(D, Name, Data, Length);
    return EFI_ERROR(Status) ? Status : StatusPasswordHandled;
  }
  if (S.LockedMirror && !IsTrustedRequest(D) && Is(Name, Guid, kPasswordStoreName, gPasswordStoreGuid)) {
    EFI_STATUS Status = GuardPasswordStore(D, Attributes, DataSize, Data);
    if (EFI_ERROR(Status)) return Status;
  }
  if (D.WriteFilterArmed && S.FilterEnable != 0 && S.LockedMirror && !S.ChecksSuspended) {
    return EFI_ERROR(ProtectedWriteFilter(D, Name, Guid, Attributes, DataSize, Data)) ? EFI_SECURITY_VIOLATION
                                                                                       : EFI_UNSUPPORTED;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace vs
