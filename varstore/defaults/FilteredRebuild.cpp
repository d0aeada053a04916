// Filtered store rebuild, the variable classes its filters test, and the
// post-copy hook that carries the boot order and its boot options across.
#include "varstore/defaults/FilteredRebuild.h"

#include "uefi/UefiTables.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/StoreAccess.h"
#include "varstore/store/Append.h"

namespace vs {

namespace {

constexpr EFI_GUID kSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID kMorControlGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID kMorLockGuid = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr EFI_GUID kPreserveAllGuid = {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
constexpr EFI_GUID kTlsCaCertificateGuid = {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
constexpr EFI_GUID kDeploymentModeGuid = {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr EFI_GUID kVendorKeysGuid = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
constexpr EFI_GUID kTavoKeyGuid = {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};
constexpr EFI_GUID kZulVemSetupGuid = {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};

constexpr CHAR16 kBootOrderName[] = u"BootOrder";
constexpr UINTN BOOT_ORDER_MAX = 100;
constexpr UINTN BOOT_OPTION_NAME_CHARS = 8;  // "Boot####"

bool Equal(const EFI_GUID* A, const EFI_GUID& B) { return smmenv::CompareMem(A, &B, sizeof(EFI_GUID)) == 0; }

// "Boot%04X" into Out (9 characters with the terminator); returns the length.
UINTN FormatBootOptionName(UINT16 Number, CHAR16* Out) {
  constexpr CHAR16 Prefix[] = u"Boot";
  constexpr char Hex[] = "0123456789ABCDEF";
  UINTN N = 0;
  for (; Prefix[N] != 0; ++N) Out[N] = Prefix[N];
  for (int Shift = 12; Shift >= 0; Shift -= 4) Out[N++] = static_cast<CHAR16>(Hex[(Number >> Shift) & 0xF]);
  Out[N] = 0;
  return N;
}

}  // namespace

const NameListEntry PreserveList[] = {
    {u"KEK", gEfiGlobalVariableGuid},
    {u"PK", gEfiGlobalVariableGuid},
    {u"*", gEfiImageSecurityDatabaseGuid},
    {u"SecureBootSetup", kSecureBootSetupGuid},
    {u"*", gPreservedOnlyGuid},
    {u"ConIn", gEfiGlobalVariableGuid},
    {u"ConOut", gEfiGlobalVariableGuid},
    {u"MemoryOverwriteRequestControl", kMorControlGuid},
    {u"MemoryOverwriteRequestControlLock", kMorLockGuid},
    {u"*", kPreserveAllGuid},
    {u"TlsCaCertificate", kTlsCaCertificateGuid},
    {u"DeploymentModeNv", kDeploymentModeGuid},
    {u"VendorKeysNv", kVendorKeysGuid},
    {u"TavoSecureVerifyKey", kTavoKeyGuid},
    {u"SaveZULVEMSetup", kZulVemSetupGuid},
    {nullptr, {}},
};

const NameListEntry VendorList[] = {
    {u"*", gFirmwareVendorGuid},
    {nullptr, {}},
};

bool IsDefaultsContainer(VarDriver&, const CHAR16* Name, const EFI_GUID* Guid) {
  if (Name == nullptr || Guid == nullptr || !Equal(Guid, gDefaultsGuid)) return false;
  return smmenv::StrEqual(Name, u"StdDefaults") || smmenv::StrEqual(Name, u"MfgDefaults");
}

bool IsDefaultsVariable(VarDriver& D, const CHAR16* Name, const EFI_GUID* Guid) {
  if (IsDefaultsContainer(D, Name, Guid)) return true;
  if (Name == nullptr || Guid == nullptr) return false;
  VarStoreSet& Set = D.StoreSet;
  UINT32 Count = Set.Count > MAX_STORES ? MAX_STORES : Set.Count;
  for (UINT32 I = 0; I < Count; ++I) {
    const VarStoreInfo* S = &Set.Stores[I];
    if ((S->Flags & STORE_DEFAULTS) == 0 || S->Begin == nullptr) continue;
    UINTN Length = 0;
    if (FindInStore(Name, Guid, S, &Length) != nullptr) return true;
  }
  return false;
}

bool IsVendorVariable(VarDriver&, const CHAR16* Name, const EFI_GUID* Guid) { return InNameList(VendorList, Name, Guid); }

bool IsPreservedVariable(VarDriver&, const CHAR16* Name, const EFI_GUID* Guid) {
  return InNameList(PreserveList, Name, Guid);
}

bool IsProtectedVariable(VarDriver& D, const CHAR16* Name, const EFI_GUID* Guid) {
  if (Guid == nullptr || Equal(Guid, gPreservedOnlyGuid)) return false;
  return IsPreservedVariable(D, Name, Guid);
}

const VarClassPredicate PreservedClasses[] = {IsPreservedVariable, nullptr};
const VarClassPredicate EssentialClasses[] = {IsProtectedVariable, IsVendorVariable, IsDefaultsVariable, nullptr};

bool MatchesClassTable(VarDriver& D, const VarClassPredicate* Table, const CHAR16* Name, const EFI_GUID* Guid) {
  if (Table == nullptr) return false;
  for (; *Table != nullptr; ++Table) {
    if ((*Table)(D, Name, Guid)) return true;
  }
  return false;
}

bool ClassTableFilter(VarDriver& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid) {
  return MatchesClassTable(D, static_cast<const VarClassPredicate*>(Context), Name, Guid);
}

EFI_STATUS GetFromSource(VarDriver& D, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data) {
  if (D.HookContext.Source == nullptr || D.HookContext.Destination == nullptr) return EFI_UNSUPPORTED;
  return GetFromStore(Name, Guid, Attributes, DataSize, Data, D.HookContext.Source, nullptr);
}

EFI_STATUS CopyFromSource(VarDriver& D, const CHAR16* Name, const EFI_GUID* Guid) {
  if (D.HookContext.Source == nullptr || D.HookContext.Destination == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(D, Name, Guid, D.HookContext.Source, D.HookContext.Destination);
}

EFI_STATUS BootOptionCarryOver(VarDriver& D, GetFromSourceFn Get, CopyFromSourceFn Copy) {
  UINT8 Order[BOOT_ORDER_MAX];
  UINTN Size = sizeof(Order);
  if (EFI_ERROR(Get(D, kBootOrderName, &gEfiGlobalVariableGuid, nullptr, &Size, Order))) return EFI_SUCCESS;
  if (Size > sizeof(Order)) return EFI_SUCCESS;

  EFI_STATUS Status = Copy(D, kBootOrderName, &gEfiGlobalVariableGuid);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) return Status;

  for (UINTN I = 0; I + 1 < Size; I += 2) {
    CHAR16 Name[BOOT_OPTION_NAME_CHARS + 1];
    if (FormatBootOptionName(smmenv::ReadU16(Order + I), Name) != BOOT_OPTION_NAME_CHARS) return EFI_OUT_OF_RESOURCES;
    Status = Copy(D, Name, &gEfiGlobalVariableGuid);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED) return Status;
  }
  return EFI_SUCCESS;
}

const PostCopyHook ResetPostCopyHooks[] = {BootOptionCarryOver, nullptr};
const PostCopyHook ReclaimPostCopyHooks[] = {nullptr};

EFI_STATUS RunPostCopyHooks(VarDriver& D, const PostCopyHook* Table, VarStoreInfo* Source, VarStoreInfo* Destination) {
  if (Table == nullptr) return EFI_SUCCESS;
  D.HookContext.Source = Source;
  D.HookContext.Destination = Destination;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; *Table != nullptr; ++Table) {
    EFI_STATUS S = (*Table)(D, GetFromSource, CopyFromSource);
    if (EFI_ERROR(S)) {
      Status = S;
      break;
    }
  }
  D.HookContext.Source = nullptr;
  D.HookContext.Destination = nullptr;
  return Status;
}

EFI_STATUS CopyStoreFiltered(VarDriver& D, VarStoreInfo* Source, VarStoreInfo* Destination, StoreFilter Filter,
                             const void* FilterContext, const PostCopyHook* Hooks) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* Name = reinterpret_cast<CHAR16*>(ScratchAlloc(&D.Scratch, Source->Size));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Name[0] = 0;
  EFI_GUID Guid{};

  // Every step moves to a later record, so the walk ends; the bound only
  // guards against a store descriptor that does not describe its area.
  UINT64 Steps = Source->Size / NVAR_MIN_SIZE + 1;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    if (Steps-- == 0) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    UINTN NameSize = Source->Size;
    EFI_STATUS Next = GetNextInStore(&NameSize, Name, &Guid, Source);
    if (Next == EFI_NOT_FOUND || Next == EFI_ALREADY_STARTED) break;
    if (EFI_ERROR(Next)) {
      Status = Next;
      break;
    }
    if (Filter != nullptr && !Filter(D, FilterContext, Name, &Guid)) continue;
    EFI_STATUS Copied = CopyVariable(D, Name, &Guid, Source, Destination);
    if (EFI_ERROR(Copied) && Copied != EFI_NOT_FOUND && Copied != EFI_ALREADY_STARTED) {
      Status = Copied;
      break;
    }
  }
  // The name buffer goes back on every path: a failed copy must not cost a block.
  ScratchFree(&D.Scratch, Name);
  if (EFI_ERROR(Status)) return Status;
  return RunPostCopyHooks(D, Hooks, Source, Destination);
}

EFI_STATUS RebuildStoreFiltered(VarDriver& D, VarStoreInfo* Source, StoreFilter Filter, const void* FilterContext,
                                VarStoreInfo* Destination, const PostCopyHook* Hooks) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  if (Source->HeaderSize > Source->Size) return EFI_VOLUME_CORRUPTED;
  EFI_STATUS Status = CreateMemoryStore(D, Destination, Source->Size, Source->HeaderSize, Source->Flags);
  if (EFI_ERROR(Status)) {
    Destination->Begin = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  Status = CopyStoreFiltered(D, Source, Destination, Filter, FilterContext, Hooks);
  if (EFI_ERROR(Status)) {
    ScratchFree(&D.Scratch, Destination->Begin);
    Destination->Begin = nullptr;
  }
  return Status;
}

}  // namespace vs
