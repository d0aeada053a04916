// Memory-overwrite-request filter. Until the ready-to-lock handler arms it, no
// MOR rule applies and every request goes on to the hooked path. Once armed,
// MOR can be changed only while unlocked, and the lock opens only with the key
// it was closed with; one wrong key closes it for the rest of the boot.
#include "varstore/policy/Mor.h"

#include "varstore/policy/PolicyState.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/Variables.h"

namespace vs {
namespace {

bool IsVariable(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* WantName, const EFI_GUID& WantGuid) {
  if (Name == nullptr || Guid == nullptr) return false;
  return smmenv::CompareMem(Guid, &WantGuid, sizeof(EFI_GUID)) == 0 && smmenv::StrEqual(WantName, Name);
}

void ForgetKey(MorState& M) {
  smmenv::SecureZeroMem(M.Key, sizeof(M.Key));
  M.KeyPresent = 0;
}

// One-byte write with the MOR attributes past the filter. The SetVariable entry
// that called the filter mirrors afterwards; the ready-to-lock handler asks for
// the mirroring itself.
static_assert(sizeof(kMorLockName) >= sizeof(kMorControlName));

EFI_STATUS WriteUnfiltered(PolicyState& D, const CHAR16* Name, const EFI_GUID& Guid, UINT8 Value, bool Mirror) {
  CHAR16 NameCopy[sizeof(kMorLockName) / sizeof(CHAR16)];
  smmenv::CopyMem(NameCopy, Name, smmenv::StrSize(Name));
  EFI_GUID GuidCopy = Guid;
  const UINT64 MainBefore = D.MainWrites;
  const UINT64 VolatileBefore = D.VolatileWrites;
  EFI_STATUS Status = HookedSetVariable(D, NameCopy, &GuidCopy, MOR_ATTRIBUTES, sizeof(Value), &Value);
  if (Mirror) {
    Status = D.Hooks->MirrorAfterSetVariable(D, MOR_ATTRIBUTES, sizeof(Value), Status, D.MainWrites != MainBefore,
                                             D.VolatileWrites != VolatileBefore);
  }
  return Status;
}

EFI_STATUS FilterLock(PolicyState& D, UINT32 Attributes, UINTN DataSize, const UINT8* Data) {
  MorState& M = D.Mor;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes == 0 || DataSize == 0 || Data == nullptr) return EFI_WRITE_PROTECTED;
  if (Attributes != MOR_ATTRIBUTES) return EFI_INVALID_PARAMETER;
  if (DataSize != 1 && DataSize != MOR_LOCK_KEY_SIZE) return EFI_INVALID_PARAMETER;

  if (M.Locked) {
    // Only a key can open the lock, and only a lock closed with one.
    if (DataSize != MOR_LOCK_KEY_SIZE || !M.KeyPresent) return EFI_ACCESS_DENIED;
    // The key is spent by this attempt whatever its outcome.
    const bool Match = smmenv::ConstantTimeEqual(M.Key, Data, MOR_LOCK_KEY_SIZE);
    ForgetKey(M);
    if (!Match) return EFI_ACCESS_DENIED;
    M.Locked = 0;
    EFI_STATUS Status = WriteUnfiltered(D, kMorLockName, gMorLockGuid, MOR_LOCK_UNLOCKED, false);
    if (EFI_ERROR(Status)) {
      // The variable still says locked with key: so does the state, with the
      // same key (the caller's bytes equal it), and a retry can open it.
      smmenv::CopyMem(M.Key, Data, MOR_LOCK_KEY_SIZE);
      M.KeyPresent = 1;
      M.Locked = 1;
    }
    return Status;
  }

  if (DataSize == 1) {
    if (Data[0] == MOR_LOCK_UNLOCKED) return EFI_UNSUPPORTED;
    if (Data[0] == MOR_LOCK_WITHOUT_KEY) {
      // Written here rather than left to the normal write, so that the lock
      // closes only once the variable says so.
      const EFI_STATUS Status = WriteUnfiltered(D, kMorLockName, gMorLockGuid, MOR_LOCK_WITHOUT_KEY, false);
      if (!EFI_ERROR(Status)) M.Locked = 1;
      return Status;
    }
    return EFI_INVALID_PARAMETER;
  }

  M.Locked = 1;
  smmenv::CopyMem(M.Key, Data, MOR_LOCK_KEY_SIZE);
  M.KeyPresent = 1;
  EFI_STATUS Status = WriteUnfiltered(D, kMorLockName, gMorLockGuid, MOR_LOCK_WITH_KEY, false);
  if (EFI_ERROR(Status)) {
    // The caller was told the lock failed: leave nothing closed behind that
    // answer, or a retry with the same key would open it and report success.
    ForgetKey(M);
    M.Locked = 0;
  }
  return Status;
}

EFI_STATUS FilterControl(PolicyState& D, UINT32 Attributes, UINTN DataSize, const UINT8* Data) {
  if (Attributes != MOR_ATTRIBUTES || DataSize != 1) return EFI_INVALID_PARAMETER;
  if (Data != nullptr) {
    const UINT8 Allowed = MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT;
    if ((Data[0] & static_cast<UINT8>(~Allowed)) != 0 || Data[0] == MOR_DISABLE_AUTO_DETECT) return EFI_INVALID_PARAMETER;
  }
  return D.Mor.Locked ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS MorFilter(PolicyState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (!D.Mor.Active) return EFI_UNSUPPORTED;
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  if (IsVariable(VariableName, VendorGuid, kMorLockName, gMorLockGuid)) return FilterLock(D, Attributes, DataSize, Bytes);
  if (IsVariable(VariableName, VendorGuid, kMorControlName, gMorControlGuid))
    return FilterControl(D, Attributes, DataSize, Bytes);
  return EFI_UNSUPPORTED;
}

void PrepareMorLockKey(PolicyState& D) { ForgetKey(D.Mor); }

EFI_STATUS ReadyToLockHandler(PolicyState& D) {
  // A repeated notification must not rewrite the lock variable under a lock
  // that is in force.
  if (D.Mor.Active) return EFI_SUCCESS;
  D.ReadyToLock = 1;

  // Every boot starts unlocked.
  WriteUnfiltered(D, kMorLockName, gMorLockGuid, MOR_LOCK_UNLOCKED, true);

  CHAR16 Name[sizeof(kMorControlName) / sizeof(CHAR16)];
  smmenv::CopyMem(Name, kMorControlName, sizeof(kMorControlName));
  EFI_GUID Guid = gMorControlGuid;
  UINTN Size = 0;
  if (GetVariable(D, Name, &Guid, nullptr, &Size, nullptr) == EFI_NOT_FOUND) {
    WriteUnfiltered(D, kMorControlName, gMorControlGuid, 0, true);
  }

  D.Mor.Active = 1;
  LockPolicyInterface(D);
  LockVarChecks(D);
  return EFI_SUCCESS;
}

void ReadyToLockFallback(PolicyState& D) {
  if (D.LockWithoutNotification) (void)ReadyToLockHandler(D);
}

}  // namespace vs
