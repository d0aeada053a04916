// Filtered store rebuild, the variable classes its filters test, and the
// post-copy hook that carries the boot order and its boot options across.
#include "varstore/defaults/FilteredRebuild.h"

#include "uefi/UefiTables.h"
#include "varstore/access/MemoryStore.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreCopy.h"
#include "varstore/defaults/DefaultsState.h"
#include "varstore/store/Append.h"
#include "varstore/store/StoreBounds.h"

namespace vs {

namespace {

constexpr EFI_GUID kSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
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

// Lookups of one filtered copy. Each copied variable needs its first visible
// record in the source and in the target; walking both stores for it costs
// the square of the variable count. This table answers both from what the
// copy has seen: the source's records as the enumeration meets them and the
// target's records as they are appended. Its answers are the walks' answers
// while
// - the source is not written: the areas are disjoint and only the target is
//   appended to;
// - the enumeration moves forward without gaps (the cursor is where the last
//   name left it, so the next name comes from the next record that has one),
//   so every earlier source record that could match has been entered;
// - the target's used part is a run of well-formed records without GUID
//   indexes past the table, grown only by this copy's appends at Free: an
//   append then changes no earlier record's place, name or GUID.
// The table names records only; their data is read from them as before.
// Any sign of otherwise closes the table and the walks answer again.
struct CopySlot {
  UINT32 Hash;
  UINT32 Source;  // offset + 1 of the first source record; 0: none yet
  UINT32 Target;  // the same in the target
};

struct CopyIndex {
  CopySlot* Slots;  // null: closed
  UINTN Mask;
  UINTN Used;
  UINTN Capacity;
  VarStoreInfo* Source;
  VarStoreInfo* Target;
  UINT8* FirstRecord;  // the target's, which appends never move
  UINT8* Free;         // the target's, as the last append left it
  UINT16 GuidCount;    // the same
  UINT8* LastSource;   // record of the name enumerated last
};

constexpr UINT32 FNV_BASIS = 2166136261u;
constexpr UINT32 FNV_PRIME = 16777619u;
constexpr UINTN COPY_INDEX_MIN_SLOTS = 16;

UINT32 Mix(UINT32 H, UINT8 B) { return (H ^ B) * FNV_PRIME; }

// Over the name's characters and the GUID, so that every name MatchRecord
// takes as equal hashes equally.
UINT32 HashName(const CHAR16* Name, const EFI_GUID* Guid) {
  UINT32 H = FNV_BASIS;
  for (; *Name != 0; ++Name) {
    H = Mix(H, static_cast<UINT8>(*Name));
    H = Mix(H, static_cast<UINT8>(*Name >> 8));
  }
  const UINT8* G = reinterpret_cast<const UINT8*>(Guid);
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) H = Mix(H, G[I]);
  return H;
}

UINT32 OffsetOf(const VarStoreInfo* S, const UINT8* R) { return static_cast<UINT32>(Addr(R) - AreaBegin(S) + 1); }
UINT8* RecordAt(const VarStoreInfo* S, UINT32 Offset) { return Offset == 0 ? nullptr : S->Begin + (Offset - 1); }

// A well-formed record whose place in the walk and whose name and GUID no
// append at Free can change: its GUID slot, if it has one, is already in the
// table (a later slot is still to be written). Its data may still change (a
// torn link can come to reach an appended record); data is always read from
// the record itself, never from the table.
bool Settled(const UINT8* R, const VarStoreInfo* S) {
  if (!IsWellFormed(R, S)) return false;
  if (RecFlags(R) & (REC_GUID_INLINE | REC_DATA_ONLY)) return true;
  return static_cast<INT16>(R[NVAR_OFF_GUID]) < static_cast<INT16>(S->GuidCount);
}

// The name of full record R as CHAR16 with its terminator; false when it has
// none or it does not fit in Room bytes.
bool RecordName(const UINT8* R, const VarStoreInfo* S, CHAR16* Out, UINTN Room) {
  UINTN Length = StoredNameLength(R, S);
  if (Length == 0) return false;
  bool Ascii = (RecFlags(R) & REC_ASCII_NAME) != 0;
  UINTN Chars = Ascii ? Length : Length / 2;
  if (Chars > Room / sizeof(CHAR16)) return false;
  const UINT8* Src = R + ((RecFlags(R) & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX);
  for (UINTN I = 0; I < Chars; ++I) Out[I] = Ascii ? Src[I] : smmenv::ReadU16(Src + 2 * I);
  return true;
}

// The slot of (Name, Guid), or the empty slot where it would go. The table is
// never more than half full, so an empty slot ends every probe.
CopySlot* Lookup(CopyIndex* X, UINT32 Hash, const CHAR16* Name, const EFI_GUID* Guid) {
  for (UINTN I = Hash & X->Mask;; I = (I + 1) & X->Mask) {
    CopySlot* E = &X->Slots[I];
    if (E->Source == 0 && E->Target == 0) return E;
    if (E->Hash != Hash) continue;
    bool Same = E->Source != 0 ? MatchRecord(RecordAt(X->Source, E->Source), Name, Guid, X->Source, nullptr)
                               : MatchRecord(RecordAt(X->Target, E->Target), Name, Guid, X->Target, nullptr);
    if (Same) return E;
  }
}

bool Claim(CopyIndex* X, CopySlot* E, UINT32 Hash) {
  if (X->Used >= X->Capacity) return false;
  ++X->Used;
  E->Hash = Hash;
  return true;
}

void CloseCopyIndex(DefaultsState& D, CopyIndex* X) {
  if (X->Slots != nullptr) smmenv::FreePool(D.Env, X->Slots);
  X->Slots = nullptr;
}

// Opens the table over the target's records, or leaves it closed when the
// stores do not allow it or no pool is free. NameBuffer (Room bytes) is
// scratch here.
void OpenCopyIndex(DefaultsState& D, VarStoreInfo* Source, VarStoreInfo* Target, CHAR16* NameBuffer, UINTN Room,
                   CopyIndex* X) {
  smmenv::ZeroMem(X, sizeof(*X));
  if (Source == Target || Source->Begin == nullptr || Target->Begin == nullptr) return;
  // Offsets + 1 must fit 32 bits; areas that wrap the address space are refused.
  if (Source->Size >= 0xFFFFFFFFull || Target->Size >= 0xFFFFFFFFull) return;
  if (Source->Size > ADDR_MAX - AreaBegin(Source) || Target->Size > ADDR_MAX - AreaBegin(Target)) return;
  if (AreaEnd(Source) > AreaBegin(Target) && AreaEnd(Target) > AreaBegin(Source)) return;
  UINTN First = Addr(Target->FirstRecord), Free = Addr(Target->Free);
  if (First < AreaBegin(Target) || Free < First || Free > AreaEnd(Target)) return;

  // Well-formed records end inside the used part, so the run ends at Free.
  UINTN Records = 0;
  for (UINTN A = First; A < Free; A += RecSize(Ptr(A)), ++Records) {
    if (!Settled(Ptr(A), Target)) return;
  }
  for (UINT8* R = FirstVisible(Source); R != nullptr; R = NextVisible(R, Source)) ++Records;
  UINTN Slots = COPY_INDEX_MIN_SLOTS;
  while (Slots < 2 * Records) Slots *= 2;
  X->Slots = static_cast<CopySlot*>(smmenv::AllocatePool(D.Env, Slots * sizeof(CopySlot)));
  if (X->Slots == nullptr) return;
  smmenv::ZeroMem(X->Slots, Slots * sizeof(CopySlot));
  X->Mask = Slots - 1;
  X->Capacity = Records;
  X->Source = Source;
  X->Target = Target;
  X->FirstRecord = Target->FirstRecord;
  X->Free = Target->Free;
  X->GuidCount = Target->GuidCount;

  // The target's first visible record of each variable, as its walk finds them.
  for (UINTN A = First; A < Free; A += RecSize(Ptr(A))) {
    UINT8* R = Ptr(A);
    EFI_GUID G;
    if (!IsVisible(R, Target) || !RecordGuid(R, Target, &G) || !RecordName(R, Target, NameBuffer, Room)) continue;
    if (!MatchRecord(R, NameBuffer, &G, Target, nullptr)) continue;
    UINT32 H = HashName(NameBuffer, &G);
    CopySlot* E = Lookup(X, H, NameBuffer, &G);
    if (E->Source != 0 || E->Target != 0) continue;
    if (!Claim(X, E, H)) {
      CloseCopyIndex(D, X);
      return;
    }
    E->Target = OffsetOf(Target, R);
  }
}

// Enters the name just enumerated (the record at the source's cursor) and
// gives the lookups of its copy; null when the cursor does not hold the
// name's record or the table is full.
CopySlot* EnterName(CopyIndex* X, const CHAR16* Name, const EFI_GUID* Guid, CopyLookup* Known) {
  VarStoreInfo* S = X->Source;
  UINT8* C = S->EnumCursor;
  if (C == nullptr || !IsVisible(C, S) || !MatchRecord(C, Name, Guid, S, nullptr)) return nullptr;
  X->LastSource = C;
  UINT32 H = HashName(Name, Guid);
  CopySlot* E = Lookup(X, H, Name, Guid);
  if (E->Source == 0 && E->Target == 0 && !Claim(X, E, H)) return nullptr;
  if (E->Source == 0) E->Source = OffsetOf(S, C);
  smmenv::ZeroMem(Known, sizeof(*Known));
  Known->SourceRecord = RecordAt(S, E->Source);
  MatchRecord(Known->SourceRecord, Name, Guid, S, &Known->SourceNameLength);
  Known->TargetRecord = RecordAt(X->Target, E->Target);
  if (Known->TargetRecord != nullptr) MatchRecord(Known->TargetRecord, Name, Guid, X->Target, &Known->TargetNameLength);
  return E;
}

// Nobody but this copy has appended to the target since the table last saw it.
bool TargetAsLeft(const CopyIndex* X) {
  const VarStoreInfo* T = X->Target;
  return T->FirstRecord == X->FirstRecord && T->Free == X->Free && T->GuidCount == X->GuidCount;
}

// After a copy: a success must have appended one settled record of the
// variable at the old Free; anything else must have left the target alone.
bool NoteCopy(CopyIndex* X, CopySlot* E, EFI_STATUS Copied, const CHAR16* Name, const EFI_GUID* Guid) {
  VarStoreInfo* T = X->Target;
  if (Copied != EFI_SUCCESS) return TargetAsLeft(X);
  UINT8* P = X->Free;
  UINTN At = Addr(P), Free = Addr(T->Free);
  if (T->FirstRecord != X->FirstRecord || Free <= At || !Settled(P, T) || RecSize(P) != Free - At) return false;
  if (!IsVisible(P, T) || !MatchRecord(P, Name, Guid, T, nullptr)) return false;
  if (E->Target == 0) E->Target = OffsetOf(T, P);
  X->Free = T->Free;
  X->GuidCount = T->GuidCount;
  return true;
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
    {u"MemoryOverwriteRequestControl", gMorControlGuid},
    {u"MemoryOverwriteRequestControlLock", gMorLockGuid},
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

bool IsDefaultsContainer(DefaultsState&, const CHAR16* Name, const EFI_GUID* Guid) {
  if (Name == nullptr || Guid == nullptr || !Equal(Guid, gDefaultsGuid)) return false;
  return smmenv::StrEqual(Name, u"StdDefaults") || smmenv::StrEqual(Name, u"MfgDefaults");
}

bool IsDefaultsVariable(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid) {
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

bool IsVendorVariable(DefaultsState&, const CHAR16* Name, const EFI_GUID* Guid) { return InNameList(VendorList, Name, Guid); }

bool IsPreservedVariable(DefaultsState&, const CHAR16* Name, const EFI_GUID* Guid) {
  return InNameList(PreserveList, Name, Guid);
}

bool IsProtectedVariable(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid) {
  if (Guid == nullptr || Equal(Guid, gPreservedOnlyGuid)) return false;
  return IsPreservedVariable(D, Name, Guid);
}

bool MatchesClassTable(DefaultsState& D, const VarClassPredicate* Table, const CHAR16* Name, const EFI_GUID* Guid) {
  if (Table == nullptr) return false;
  for (; *Table != nullptr; ++Table) {
    if ((*Table)(D, Name, Guid)) return true;
  }
  return false;
}

bool ClassTableFilter(DefaultsState& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid) {
  return MatchesClassTable(D, static_cast<const VarClassPredicate*>(Context), Name, Guid);
}

EFI_STATUS GetFromSource(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data) {
  if (D.HookContext.Source == nullptr || D.HookContext.Destination == nullptr) return EFI_UNSUPPORTED;
  return GetFromStore(Name, Guid, Attributes, DataSize, Data, D.HookContext.Source, nullptr);
}

EFI_STATUS CopyFromSource(DefaultsState& D, const CHAR16* Name, const EFI_GUID* Guid) {
  if (D.HookContext.Source == nullptr || D.HookContext.Destination == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(D.Scratch, Name, Guid, D.HookContext.Source, D.HookContext.Destination);
}

EFI_STATUS BootOptionCarryOver(DefaultsState& D, GetFromSourceFn Get, CopyFromSourceFn Copy) {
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

EFI_STATUS RunPostCopyHooks(DefaultsState& D, const PostCopyHook* Table, VarStoreInfo* Source, VarStoreInfo* Destination) {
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

EFI_STATUS CopyStoreFiltered(DefaultsState& D, VarStoreInfo* Source, VarStoreInfo* Destination, StoreFilter Filter,
                             const void* FilterContext, const PostCopyHook* Hooks) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* Name = reinterpret_cast<CHAR16*>(ScratchAlloc(&D.Scratch, Source->Size));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyIndex Index;
  OpenCopyIndex(D, Source, Destination, Name, Source->Size, &Index);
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
    if (Index.LastSource != nullptr && Source->EnumCursor != Index.LastSource) CloseCopyIndex(D, &Index);
    UINTN NameSize = Source->Size;
    EFI_STATUS Next = GetNextInStore(&NameSize, Name, &Guid, Source);
    if (Next == EFI_NOT_FOUND || Next == EFI_ALREADY_STARTED) break;
    if (EFI_ERROR(Next)) {
      Status = Next;
      break;
    }
    // Every name enters the table, filtered or not: a later duplicate must
    // find the source's first record.
    CopyLookup Known;
    CopySlot* Entry = nullptr;
    if (Index.Slots != nullptr) {
      Entry = EnterName(&Index, Name, &Guid, &Known);
      if (Entry == nullptr) CloseCopyIndex(D, &Index);
    }
    if (Filter != nullptr && !Filter(D, FilterContext, Name, &Guid)) continue;
    if (Index.Slots != nullptr && !TargetAsLeft(&Index)) CloseCopyIndex(D, &Index);
    EFI_STATUS Copied = CopyVariable(D.Scratch, Name, &Guid, Source, Destination, Index.Slots != nullptr ? &Known : nullptr);
    if (Index.Slots != nullptr && !NoteCopy(&Index, Entry, Copied, Name, &Guid)) CloseCopyIndex(D, &Index);
    if (EFI_ERROR(Copied) && Copied != EFI_NOT_FOUND && Copied != EFI_ALREADY_STARTED) {
      Status = Copied;
      break;
    }
  }
  CloseCopyIndex(D, &Index);
  // The name buffer goes back on every path: a failed copy must not cost a block.
  ScratchFree(&D.Scratch, Name);
  if (EFI_ERROR(Status)) return Status;
  return RunPostCopyHooks(D, Hooks, Source, Destination);
}

EFI_STATUS RebuildStoreFiltered(DefaultsState& D, VarStoreInfo* Source, StoreFilter Filter, const void* FilterContext,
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
