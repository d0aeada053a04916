// Store descriptors and record navigation: bring-up of a descriptor, walks,
// lookups in one store and across the store set, and name enumeration.
#include "varstore/store/NameIndex.h"
#include "varstore/store/StoreBounds.h"
#include "varstore/store/StoreState.h"

namespace vs {

namespace {

// Walk step from R. RIsWellFormed says whether R may be stepped over by its
// size before testing; otherwise R itself is tested first.
UINT8* StepWellFormed(UINT8* R, const VarStoreInfo* S, bool RIsWellFormed) {
  if (!R) return nullptr;
  UINTN F = UsedEnd(S);
  UINTN A = Addr(R);
  if (A < AreaBegin(S) || A >= F) return nullptr;
  if (RIsWellFormed) A += RecSize(R);
  while (A < F) {
    UINT8* P = Ptr(A);
    if (IsWellFormed(P, S)) return P;
    // Step over an incomplete record only when its size is plausible and
    // stays inside the used part; nothing is read unless a header fits.
    UINT16 Size = RecordSpan(P, S, F);
    if (!Size) return nullptr;
    A += Size;
  }
  return nullptr;
}

// NextVisible for a record already known to be well-formed.
UINT8* NextVisibleAfter(UINT8* R, const VarStoreInfo* S) {
  do {
    R = StepWellFormed(R, S, true);
  } while (R && (RecFlags(R) & (REC_VALID | REC_DATA_ONLY)) != REC_VALID);
  return R;
}

UINT8* NextVisibleFiltered(UINT8* R, const VarStoreInfo* S, bool RuntimeOnly) {
  do {
    R = NextVisible(R, S);
  } while (R && RuntimeOnly && !(RecFlags(R) & REC_RUNTIME));
  return R;
}

UINT8* FirstVisibleFiltered(const VarStoreInfo* S, bool RuntimeOnly) {
  UINT8* R = FirstVisible(S);
  if (R && RuntimeOnly && !(RecFlags(R) & REC_RUNTIME)) R = NextVisibleFiltered(R, S, true);
  return R;
}

bool HiddenByEarlier(const UINT8* C, const VarStoreInfo* S, const VarStoreSet* Set, UINT32 Index) {
  for (UINT32 J = 0; J < Index; ++J) {
    const VarStoreInfo* E = &Set->Stores[J];
    for (UINT8* R = FirstVisible(E); R; R = NextVisibleAfter(R, E)) {
      if (SameVariable(C, S, R, E)) return true;
    }
  }
  return false;
}

void SetLocation(VarLocation* L, UINT8* Record, VarStoreInfo* S, UINTN NameLength) {
  L->Record = Record;
  L->Newest = Newest(Record, S);
  L->Store = S;
  L->NameLength = NameLength;
}

// Steps 2 and 3 of the lookup: scan the stores from First on, starting in the
// given state. The name index enters here after its own answer: from store 0
// not found (uncertain miss), or from the store after a default-store hit in
// the found state.
bool ScanForVariable(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, bool WritableWanted, UINT32 First,
                     bool Found, VarLocation* Readers, VarLocation* Writers) {
  VarStoreSet& Set = D.StoreSet;
  UINT32 Count = Set.Count < MAX_STORES ? Set.Count : MAX_STORES;
  for (UINT32 I = First; I < Count; ++I) {
    VarStoreInfo* S = &Set.Stores[I];
    if (Found && (S->Flags & STORE_DEFAULTS)) continue;
    UINTN Len = 0;
    UINT8* R = FindInStore(Name, Guid, S, &Len);
    if (!R) continue;
    if (!Found) {
      SetLocation(Readers, R, S, Len);
      Found = true;
      if (!WritableWanted || !(S->Flags & STORE_DEFAULTS)) {
        if (Writers) *Writers = *Readers;
        return true;
      }
    } else {
      if (Writers) SetLocation(Writers, R, S, Len);
      return true;
    }
  }
  return Found;  // Writers stays empty: only default stores hold it
}

bool AllErasedBetween(UINTN From, UINTN To) {
  for (UINTN A = From; A < To; ++A) {
    if (*Ptr(A) != 0xFF) return false;
  }
  return true;
}

// Whether the store holds bytes that a torn program may have left unsettled,
// so that they need not read the same at the next boot: an incomplete record
// anywhere in the record area (leading ones included), a programmed link that
// is not followed, a newer version no record links to (its link may be
// unsettled though it reads blank), or programmed bytes in the free area.
// Anything appended behind such bytes is reachable only while they keep
// reading as they did, so such a store is rebuilt before it is appended to.
// Judged against the final free pointer: a link may aim at bytes past the
// last record, where the next append would land.
bool HoldsUnsettledBytes(const VarStoreInfo* S) {
  UINTN B = AreaBegin(S), E = AreaEnd(S), F = UsedEnd(S);
  UINTN A = S->HeaderSize > E - B ? E : B + S->HeaderSize;
  UINT32 Linked = 0, Newer = 0;
  while (A < F) {
    UINT8* R = Ptr(A);
    if (!IsWellFormed(R, S) || LinkIsTorn(R, S)) return true;
    if (LinkTarget(R, S)) ++Linked;
    if (RecFlags(R) & REC_DATA_ONLY) ++Newer;
    A += RecSize(R);
  }
  if (Linked != Newer) return true;
  UINTN Top = Addr(S->GuidTop) + NVAR_GUID_SLOT, Down = static_cast<UINTN>(S->GuidCount) * NVAR_GUID_SLOT;
  if (Top > E || Top < Down || Top - Down < F) return false;  // a table over the records is damage of its own
  return !AllErasedBetween(F, Top - Down);
}

bool HasTornLink(const VarStoreInfo* S) {
  for (UINT8* R = S->FirstRecord; IsWellFormed(R, S); R = StepWellFormed(R, S, true)) {
    if (LinkIsTorn(R, S)) return true;
  }
  return false;
}

// Judged over the whole area: a hidden record may reach past the free pointer
// when the swallowing record is the last one.
void MarkSwallowingRecords(VarStoreInfo* S) {
  VarStoreInfo Whole = *S;
  Whole.Free = Ptr(AreaEnd(S));
  S->SwallowsRecords = 0;
  for (UINT8* R = S->FirstRecord; IsWellFormed(R, S); R = StepWellFormed(R, S, true)) {
    if (HiddenRecordIn(R, &Whole, nullptr)) {
      S->SwallowsRecords = 1;
      return;
    }
  }
}

void ScanRecords(VarStoreInfo* S);

// Some byte of A or B is the signature's first byte (no false negatives).
bool SignatureByteIn(UINT64 A, UINT64 B) {
  constexpr UINT64 ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  constexpr UINT64 FIRST = ONES * static_cast<UINT8>(NVAR_SIGNATURE);
  const UINT64 X = A ^ FIRST, Y = B ^ FIRST;
  return (((X - ONES) & ~X) | ((Y - ONES) & ~Y)) & HIGHS;
}

}  // namespace

UINT8* HiddenRecordIn(UINT8* R, const VarStoreInfo* S, const UINT8* After) {
  if (!IsWellFormed(R, S) || (RecFlags(R) & REC_DATA_ONLY)) return nullptr;
  UINTN A = Addr(R), End = A + RecSize(R);
  UINTN P = A + NVAR_HEADER_SIZE;
  if (After && Addr(After) >= P) P = Addr(After) + 1;
  // Every byte of every record is a candidate, so cheap tests come first: a
  // record starts with its signature and needs a whole header below the used
  // end (positions below Stop; R is well-formed, so End <= F), and sixteen
  // positions without the signature's first byte are passed over at once.
  const UINTN F = UsedEnd(S);
  const UINTN Stop = End < F - (NVAR_HEADER_SIZE - 1) ? End : F - (NVAR_HEADER_SIZE - 1);
  while (P < Stop) {
    UINTN Span = Stop - P;
    if (Span >= 16) {
      if (!SignatureByteIn(smmenv::ReadU64(Ptr(P)), smmenv::ReadU64(Ptr(P + 8)))) {
        P += 16;
        continue;
      }
      Span = 16;
    }
    for (const UINTN Q = P + Span; P < Q; ++P) {
      if (smmenv::ReadU32(Ptr(P)) != NVAR_SIGNATURE || !IsWellFormed(Ptr(P), S)) continue;
      // A defaults container holds whole stores by design (looked at only
      // now: most records hide nothing).
      EFI_GUID G;
      if (RecordGuid(R, S, &G) && smmenv::CompareMem(&G, &gDefaultsContainerGuid, sizeof(EFI_GUID)) == 0) return nullptr;
      return Ptr(P);
    }
  }
  return nullptr;
}

void InitStore(VarStoreInfo* S) {
  if (!S) return;
  UINTN B = AreaBegin(S), E = AreaEnd(S);
  // A header claimed larger than the area leaves no room for records.
  UINTN First = S->HeaderSize > E - B ? E : B + S->HeaderSize;
  S->FirstRecord = Ptr(First);
  S->GuidCount = 0;
  S->LastRecordSize = 0;
  // Below Begin for an area under 16 bytes; slots are bounded where used.
  S->GuidTop = Ptr(E - NVAR_GUID_SLOT);
  S->EnumCursor = nullptr;
  S->NeedsRebuild = 0;
  S->SwallowsRecords = 0;
  S->ChainsChecked = 0;
  S->Free = Ptr(E);
  UINT8* V = FirstVisible(S);
  if (V == S->FirstRecord) return;
  if (V) {
    S->FirstRecord = V;
  } else if (!IsWellFormed(S->FirstRecord, S)) {
    S->Free = S->FirstRecord;
  }
}

void ScanStore(VarStoreInfo* S) {
  if (!S) return;
  S->ChainsChecked = 0;
  ScanRecords(S);
  MarkSwallowingRecords(S);
  // A record that swallows others makes the walk land inside them, which
  // reads as an incomplete record; rebuilding would drop the hidden records
  // for good, so only a torn link (which a record at Free could complete)
  // keeps such a store from being appended to.
  if (S->SwallowsRecords) S->NeedsRebuild = HasTornLink(S) ? 1 : 0;
}

namespace {

void ScanRecords(VarStoreInfo* S) {
  // Walk the whole area, so that a rescan gives the same answer as the first.
  S->Free = Ptr(AreaEnd(S));
  S->NeedsRebuild = 0;
  UINT8* R = S->FirstRecord;
  if (!IsWellFormed(R, S)) {
    // Empty: nothing below Free, so no slot in use and no last record.
    S->Free = S->FirstRecord;
    S->GuidCount = 0;
    S->LastRecordSize = 0;
    S->NeedsRebuild = HoldsUnsettledBytes(S) ? 1 : 0;
    return;
  }
  UINT8* Last = R;
  UINT32 MaxIndex = 0;
  for (; R; R = StepWellFormed(R, S, true)) {
    Last = R;
    UINT8 Flags = RecFlags(R);
    if (Flags & (REC_GUID_INLINE | REC_DATA_ONLY)) continue;
    UINT8 Index = R[NVAR_OFF_GUID];
    // An index whose slot cannot lie above its record names no GUID.
    if (Index > MaxIndex && GuidSlot(R, RecSize(R), Index, S)) MaxIndex = Index;
  }
  UINT16 LastSize = RecSize(Last);
  UINTN F = Addr(Last) + LastSize;
  S->GuidCount = static_cast<UINT16>(MaxIndex + 1);
  S->LastRecordSize = LastSize;
  S->Free = Ptr(F);
  S->NeedsRebuild = HoldsUnsettledBytes(S) ? 1 : 0;

  // Bytes of an interrupted write after the last record: move past them when
  // their size field fits below the first unused GUID slot. A GUID table that
  // reaches down into the records is damage too; nothing is added then. A
  // size a walk cannot step over stays in place: a record appended behind it
  // could never be reached again (the append finds the bytes not blank and
  // the store is rebuilt instead).
  UINTN E = AreaEnd(S);
  if (!Within(F, NVAR_OFF_SIZE + 2, AreaBegin(S), E)) return;
  UINT16 Junk = smmenv::ReadU16(Ptr(F + NVAR_OFF_SIZE));
  if (Junk == 0xFFFF || Junk < NVAR_MIN_SIZE) return;
  UINTN Top = Addr(S->GuidTop), Down = static_cast<UINTN>(S->GuidCount) * NVAR_GUID_SLOT;
  if (Top < Down) return;
  UINTN Limit = Top - Down;
  if (Limit < F || Junk > Limit - F) return;
  S->Free = Ptr(F + Junk);
  // Free - LastRecordSize must name the last well-formed record. When the
  // sum does not fit 16 bits it names the damaged bytes instead, which the
  // write path's consistency check then finds and rebuilds.
  UINT32 Sum = static_cast<UINT32>(LastSize) + Junk;
  S->LastRecordSize = Sum <= 0xFFFF ? static_cast<UINT16>(Sum) : Junk;
  S->NeedsRebuild = 1;  // the damaged bytes just stepped over
}

}  // namespace

UINTN ChainMapBytes(const VarStoreInfo* S) {
  if (!S) return 0;
  UINTN First = Addr(S->FirstRecord), F = UsedEnd(S);
  return First < F ? (F - First) / 8 + 1 : 1;
}

bool ChainsStayApart(const VarStoreInfo* S, UINT8* Map, UINTN MapBytes) {
  if (!S || !Map || !MapBytes) return false;
  UINT8* First = S->FirstRecord;
  if (!IsWellFormed(First, S)) return true;  // readers meet no record
  const UINTN F = UsedEnd(S);
  const UINTN Window = MapBytes > ADDR_MAX / 8 ? ADDR_MAX : MapBytes * 8;
  // Window by window over the positions links may lead to: a bit is set for
  // each link target and cleared when the walk meets a record there. Links
  // lead forward, so a record's incoming links are all seen before it; the
  // chains stay apart when every link counted met a record of its own (two
  // links to one record, or one into bytes the walk steps over, leave the
  // counts apart).
  for (UINTN Lo = Addr(First); Lo < F;) {
    const UINTN Hi = F - Lo > Window ? Lo + Window : F;
    smmenv::ZeroMem(Map, (Hi - Lo + 7) / 8);
    UINTN Targets = 0, Met = 0;
    for (UINT8* R = First; R && Addr(R) < Hi; R = StepWellFormed(R, S, true)) {
      if (Addr(R) >= Lo) {
        const UINTN Bit = Addr(R) - Lo;
        const UINT8 Mask = static_cast<UINT8>(1u << (Bit & 7));
        if (Map[Bit >> 3] & Mask) {
          Map[Bit >> 3] = static_cast<UINT8>(Map[Bit >> 3] & ~Mask);
          ++Met;
        }
      }
      const UINTN T = LinkTarget(R, S);
      if (T < Lo || T >= Hi) continue;  // no link (0), or one judged in another window
      const UINTN Bit = T - Lo;
      Map[Bit >> 3] = static_cast<UINT8>(Map[Bit >> 3] | (1u << (Bit & 7)));
      ++Targets;
    }
    if (Met != Targets) return false;
    Lo = Hi;
  }
  return true;
}

void CheckChains(VarStoreInfo* S, UINT8* Map, UINTN MapBytes) {
  if (!S || S->ChainsChecked) return;
  if (!ChainsStayApart(S, Map, MapBytes)) S->NeedsRebuild = 1;
  S->ChainsChecked = 1;
}

VarStoreInfo* OpenDefaultsStore(const CHAR16* Name, const VarStoreInfo* Parent, VarStoreInfo* Out) {
  if (!Name || !Parent || !Out) return nullptr;
  UINTN Len = 0;
  UINT8* R = FindInStore(Name, &gDefaultsContainerGuid, Parent, &Len);
  if (!R) return nullptr;
  UINT8* Data = nullptr;
  UINTN Size = 0;
  if (!DataOf(R, Len, Parent, &Data, &Size)) return nullptr;
  // The nested area is the container's data, which lies inside the parent's
  // used part; whatever it holds is read within these bounds only.
  smmenv::ZeroMem(Out, sizeof(*Out));
  Out->Begin = Data;
  Out->Size = Size;
  Out->HeaderSize = 0;
  Out->Ops = nullptr;
  Out->Flags = STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER;
  InitStore(Out);
  return Out;
}

UINT8* NextWellFormed(UINT8* R, const VarStoreInfo* S) {
  if (!R || !S) return nullptr;
  return StepWellFormed(R, S, IsWellFormed(R, S));
}

UINT8* NextVisible(UINT8* R, const VarStoreInfo* S) {
  if (!R || !S) return nullptr;
  R = StepWellFormed(R, S, IsWellFormed(R, S));
  while (R && (RecFlags(R) & (REC_VALID | REC_DATA_ONLY)) != REC_VALID) R = StepWellFormed(R, S, true);
  return R;
}

UINT8* FirstVisible(const VarStoreInfo* S) {
  if (!S) return nullptr;
  UINT8* R = S->FirstRecord;
  if (!IsWellFormed(R, S)) return nullptr;
  if ((RecFlags(R) & (REC_VALID | REC_DATA_ONLY)) == REC_VALID) return R;
  return NextVisible(R, S);
}

UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, const VarStoreInfo* S, UINTN* NameLength) {
  if (!Name || !Guid || !S) return nullptr;
  for (UINT8* R = FirstVisible(S); R; R = NextVisibleAfter(R, S)) {
    if (MatchRecord(R, Name, Guid, S, NameLength)) return R;
  }
  return nullptr;
}

EFI_STATUS ReadRecord(UINT8* R, UINTN NameLength, UINT32* Attributes, UINTN* DataSize, VOID* Data,
                      const VarStoreInfo* S) {
  if (!R || !S || !IsWellFormed(R, S)) return EFI_NOT_FOUND;
  if (!DataSize) return EFI_INVALID_PARAMETER;
  if (Attributes) {
    EFI_STATUS St = AttributesOf(R, S, Attributes);
    if (EFI_ERROR(St)) return St;
  }
  UINT8* Src = nullptr;
  UINTN Size = 0;
  if (!DataOf(R, NameLength, S, &Src, &Size)) return EFI_ABORTED;
  UINTN Room = *DataSize;
  *DataSize = Size;
  if (Room < Size) return EFI_BUFFER_TOO_SMALL;
  if (Size && !Data) return EFI_INVALID_PARAMETER;
  smmenv::CopyMem(Data, Src, Size);
  return EFI_SUCCESS;
}

EFI_STATUS GetFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data,
                        const VarStoreInfo* S, UINT8** Record) {
  if (!Name || !Guid || !DataSize || (!Data && *DataSize != 0) || !S) return EFI_INVALID_PARAMETER;
  UINTN Len = 0;
  UINT8* R = FindInStore(Name, Guid, S, &Len);
  if (Record) *Record = R;
  if (!R) return EFI_NOT_FOUND;
  return ReadRecord(R, Len, Attributes, DataSize, Data, S);
}

EFI_STATUS CopyName(UINT8* R, CHAR16* Name, UINTN* NameSize, EFI_GUID* Guid, VarStoreInfo* S, bool RuntimeOnly) {
  if (!R || !Name || !NameSize || !Guid || !S) return EFI_INVALID_PARAMETER;
  UINTN Len = 0;
  EFI_GUID G;
  // A record whose name is not terminated inside it, or whose GUID slot is
  // unusable, cannot be looked up again; one with an empty name cannot be
  // continued from (the empty name restarts the walk). Enumeration passes
  // over all three.
  for (;;) {
    Len = StoredNameLength(R, S);  // 0 unless R lies in the area
    if (Len && Len > ((RecFlags(R) & REC_ASCII_NAME) ? 1u : 2u) && RecordGuid(R, S, &G)) break;
    R = NextVisibleFiltered(R, S, RuntimeOnly);
    if (!R) return EFI_NOT_FOUND;
  }
  bool Ascii = (RecFlags(R) & REC_ASCII_NAME) != 0;
  UINTN Need = Ascii ? 2 * Len : Len;
  UINTN Room = *NameSize;
  *NameSize = Need;
  if (Room < Need) return EFI_BUFFER_TOO_SMALL;
  const UINT8* Src = R + ((RecFlags(R) & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX);
  if (Ascii) {
    for (UINTN I = 0; I < Len; ++I) Name[I] = Src[I];
  } else {
    smmenv::CopyMem(Name, Src, Len);
  }
  smmenv::CopyMem(Guid, &G, sizeof(EFI_GUID));
  S->EnumCursor = R;
  return EFI_SUCCESS;
}

EFI_STATUS NextInStore(const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* S, bool RuntimeOnly, UINT8** Next) {
  if (!Name || !Guid || !S || !Next) return EFI_INVALID_PARAMETER;
  *Next = nullptr;
  UINT8* R;
  if (Name[0] == 0) {
    R = FirstVisibleFiltered(S, RuntimeOnly);
  } else {
    UINT8* At = S->EnumCursor;
    if (!IsWellFormed(At, S) || !MatchRecord(At, Name, Guid, S, nullptr)) At = FindInStore(Name, Guid, S, nullptr);
    if (!At) return EFI_INVALID_PARAMETER;
    if (RuntimeOnly && !(RecFlags(At) & REC_RUNTIME)) return EFI_INVALID_PARAMETER;
    R = NextVisibleFiltered(At, S, RuntimeOnly);
  }
  if (!R) {
    S->EnumCursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *Next = R;
  return EFI_SUCCESS;
}

EFI_STATUS GetNextInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VarStoreInfo* S) {
  if (!NameSize || !Name || !Guid || !S) return EFI_INVALID_PARAMETER;
  UINT8* R = nullptr;
  EFI_STATUS St = NextInStore(Name, Guid, S, false, &R);
  if (EFI_ERROR(St)) return St;
  St = CopyName(R, Name, NameSize, Guid, S, false);
  if (St == EFI_NOT_FOUND) S->EnumCursor = nullptr;
  return St;
}

EFI_STATUS GetNextAcrossStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VarStoreSet* Set, bool RuntimeOnly) {
  if (!NameSize || !Name || !Guid || !Set) return EFI_INVALID_PARAMETER;
  UINT32 Count = Set->Count < MAX_STORES ? Set->Count : MAX_STORES;
  CHAR16 First = Name[0];
  // A position left behind by a set that has since shrunk starts over.
  if (First == 0 || Set->EnumStoreIndex >= Count) Set->EnumStoreIndex = 0;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (UINT32 I = Set->EnumStoreIndex; I < Count; ++I) {
    VarStoreInfo* S = &Set->Stores[I];
    UINT8* C = nullptr;
    EFI_STATUS St = NextInStore(Name, Guid, S, RuntimeOnly, &C);
    if (!EFI_ERROR(St) && (S->Flags & STORE_HIDE_EARLIER)) {
      while (C && HiddenByEarlier(C, S, Set, I)) C = NextVisibleFiltered(C, S, RuntimeOnly);
      if (!C) {
        S->EnumCursor = nullptr;
        St = EFI_NOT_FOUND;
      }
    }
    if (!EFI_ERROR(St)) {
      St = CopyName(C, Name, NameSize, Guid, S, RuntimeOnly);
      if (St == EFI_NOT_FOUND) {
        S->EnumCursor = nullptr;
      } else {
        if (EFI_ERROR(St)) Name[0] = First;
        Set->EnumStoreIndex = I;
        return St;
      }
    }
    Status = St;
    if (St == EFI_NOT_FOUND) {
      Name[0] = 0;  // the next store is enumerated from its start
    } else if (I != 0 && I == Set->EnumStoreIndex) {
      // The name is not where the position says (another caller moved it):
      // search the whole set once.
      Set->EnumStoreIndex = 0;
      I = static_cast<UINT32>(-1);
    }
  }
  Set->EnumStoreIndex = 0;
  return Status;
}

bool FindVariable(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, bool WritableWanted, VarLocation* Readers,
                  VarLocation* Writers) {
  VarLocation Local;
  if (!Readers) Readers = &Local;
  smmenv::ZeroMem(Readers, sizeof(*Readers));
  if (Writers) smmenv::ZeroMem(Writers, sizeof(*Writers));
  if (!Name || !Guid) return false;
  // Step 1: the name index answers first when it exists. A hit in a default
  // store still looks for a writable copy behind it; an uncertain miss scans.
  switch (IndexLookup(D, Name, Guid, Readers)) {
    case IndexAnswer::Hit: {
      VarStoreInfo* S = Readers->Store;
      if (!WritableWanted || !(S->Flags & STORE_DEFAULTS)) {
        if (Writers) *Writers = *Readers;
        return true;
      }
      UINT32 After = static_cast<UINT32>(S - D.StoreSet.Stores) + 1;
      return ScanForVariable(D, Name, Guid, WritableWanted, After, true, Readers, Writers);
    }
    case IndexAnswer::CertainMiss:
      return false;
    case IndexAnswer::UncertainMiss:
      break;
  }
  return ScanForVariable(D, Name, Guid, WritableWanted, 0, false, Readers, Writers);
}

bool InNameList(const NameListEntry* List, const CHAR16* Name, const EFI_GUID* Guid) {
  if (!List || !Name || !Guid) return false;
  for (; List->Name; ++List) {
    if (smmenv::CompareMem(&List->Guid, Guid, sizeof(EFI_GUID)) != 0) continue;
    if ((List->Name[0] == u'*' && List->Name[1] == 0) || smmenv::StrEqual(List->Name, Name)) return true;
  }
  return false;
}

}  // namespace vs
