// Name index. Slot records come from store walks (rebuild) or from appends at
// a clean store's free pointer, so every slot's record was reachable by a walk
// when it was entered; records are re-checked against their store on every
// use, and a slot whose record no longer reads as a visible record of that
// store makes the answer uncertain instead of wrong.
//
// Invariants: linear probing without deletion shifts, so every slot of a hash
// lies between its home and the first empty slot; Used + Removed stays within
// the fill limit, so a probe ends at an empty slot (loops are bounded by the
// table size regardless). All copies of one name and GUID (volatile and
// non-volatile, ASCII and UCS-2 stored names) share a hash and so one probe
// run; a lookup looks at all of them and takes the one a scan meets first.
#include "varstore/store/NameIndex.h"

#include "varstore/store/StoreBounds.h"
#include "varstore/store/StoreState.h"

namespace vs {

namespace {

constexpr UINT64 FNV_BASIS = 0xCBF29CE484222325ull;
constexpr UINT64 FNV_PRIME = 0x00000100000001B3ull;

// The stored name of a full record.
struct StoredName {
  const UINT8* Base;  // first name byte
  UINTN Chars;        // terminator excluded
  bool Ascii;
};

// False unless R, a well-formed record, is a full record whose name ends
// inside it.
bool ReadStoredName(const UINT8* R, const VarStoreInfo* S, StoredName* Out) {
  UINT8 Flags = RecFlags(R);
  if (Flags & REC_DATA_ONLY) return false;
  UINTN Len = StoredNameLength(R, S);
  if (Len == 0) return false;
  Out->Base = R + ((Flags & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX);
  Out->Ascii = (Flags & REC_ASCII_NAME) != 0;
  Out->Chars = Out->Ascii ? Len - 1 : Len / 2 - 1;
  return true;
}

// Characters go in four at a time (first in the low quarter): a quarter of
// the length of the multiply chain, and a name with no 0 inside still gives
// one sequence. Each step and the final mix are bijections of the 64-bit
// state, so names that differ in one step keep distinct states; only the
// final cut to 32 bits can make their hashes meet.
UINT64 Step(UINT64 H, UINT64 V) { return (H ^ V) * FNV_PRIME; }

// Four ASCII bytes widened to 16-bit lanes.
UINT64 Widen(UINT32 X) {
  UINT64 W = X;
  W = (W | (W << 16)) & 0x0000FFFF0000FFFFull;
  return (W | (W << 8)) & 0x00FF00FF00FF00FFull;
}

// Folds the GUID in and spreads every input bit over the whole word, so that
// both the top bits (home slot, overflow group) and the tag bits are usable.
UINT32 FinishHash(UINT64 H, const EFI_GUID* Guid) {
  const UINT8* G = reinterpret_cast<const UINT8*>(Guid);
  H = Step(H, smmenv::ReadU64(G));
  H = Step(H, smmenv::ReadU64(G + 8));
  H ^= H >> 33;
  H *= 0xFF51AFD7ED558CCDull;
  H ^= H >> 33;
  H *= 0xC4CEB9FE1A85EC53ull;
  H ^= H >> 33;
  return static_cast<UINT32>(H);
}

// The group of a hash and of its tag alike.
UINT32 GroupOf(UINT32 Hash) { return Hash >> 24; }

bool TagMatches(UINT32 Tag, UINT32 TagHash) { return (Tag ^ TagHash) < INDEX_TAG_META_SPAN; }
UINT32 TagStore(UINT32 Tag) { return Tag & INDEX_TAG_STORE_MASK; }
UINT32 WithStore(UINT32 Tag, UINT32 Position) { return (Tag & ~INDEX_TAG_STORE_MASK) | Position; }

UINT32 NextSlot(const VarNameIndex* X, UINT32 I) { return I + 1 == X->SlotCount ? 0 : I + 1; }

VarNameIndex* IndexOf(StoreState& D) { return D.Index; }

// Position of Store in the set; false for a store outside it (a temporary
// image being rebuilt, for instance).
bool StorePosition(StoreState& D, const VarStoreInfo* Store, UINT32* Position) {
  VarStoreSet& Set = D.StoreSet;
  UINT32 Count = Set.Count < MAX_STORES ? Set.Count : MAX_STORES;
  for (UINT32 I = 0; I < Count; ++I) {
    if (&Set.Stores[I] == Store) {
      *Position = I;
      return true;
    }
  }
  return false;
}

VarStoreInfo* SlotStore(StoreState& D, const IndexNode* N) {
  VarStoreSet& Set = D.StoreSet;
  const UINT32 Position = TagStore(N->Tag);
  if (Position >= Set.Count || Position >= MAX_STORES) return nullptr;
  VarStoreInfo* S = &Set.Stores[Position];
  return S->Begin ? S : nullptr;
}

// The slot's record address, or null when the offset lies outside the store.
UINT8* SlotRecord(const IndexNode* N, const VarStoreInfo* S) {
  if (!S || N->RecordOffset >= S->Size) return nullptr;
  UINTN B = AreaBegin(S);
  if (N->RecordOffset > ADDR_MAX - B) return nullptr;
  return Ptr(B + N->RecordOffset);
}

// The slot's record is one that a walk of its store returns.
bool SlotLive(const IndexNode* N, const VarStoreInfo* S, UINT8** Record) {
  UINT8* R = SlotRecord(N, S);
  *Record = R;
  return R && Addr(R) >= Addr(S->FirstRecord) && IsVisible(R, S);
}

// Offset of R in S when it fits a slot.
bool OffsetIn(const UINT8* R, const VarStoreInfo* S, UINT32* Offset) {
  UINTN A = Addr(R), B = AreaBegin(S);
  if (A < B || A - B >= S->Size || A - B >= INDEX_NO_NEWEST) return false;
  *Offset = static_cast<UINT32>(A - B);
  return true;
}

// Readers meet (StoreA, A) before (StoreB, B): earlier store, then earlier
// record (a walk runs upward through its area).
bool MetBefore(UINT32 StoreA, const UINT8* A, UINT32 StoreB, const UINT8* B) {
  return StoreA != StoreB ? StoreA < StoreB : Addr(A) < Addr(B);
}

// Table size for up to Records visible records: at most half full, within
// the pool.
UINT32 SlotsFor(const VarNameIndex* X, UINT64 Records) {
  UINT64 Want = 2 * Records;
  if (Want < INDEX_MIN_SLOTS) Want = INDEX_MIN_SLOTS;
  return Want > X->MaxSlots ? X->MaxSlots : static_cast<UINT32>(Want);
}

// Newest offsets need no reset: a slot's is written whenever it is taken.
void ResetTable(VarNameIndex* X, UINT32 Slots) {
  X->SlotCount = Slots;
  X->Used = X->Removed = X->Unindexed = 0;
  if (Slots) smmenv::ZeroMem(X->Slots, static_cast<UINTN>(Slots) * sizeof(IndexNode));
  smmenv::ZeroMem(X->Overflow, sizeof(X->Overflow));
}

void RebuildTable(StoreState& D, VarNameIndex* X);

// Enters Record (visible: callers check, or take it from a walk; in the store
// at Position) as the readers' copy of its variable unless a copy readers
// meet earlier holds the slot already.
void Enter(StoreState& D, VarNameIndex* X, UINT8* Record, VarStoreInfo* Store, UINT32 Position) {
  StoredName Name;
  EFI_GUID Guid;
  // A record whose name or GUID cannot be read is never matched by a lookup.
  if (!ReadStoredName(Record, Store, &Name) || !RecordGuid(Record, Store, &Guid)) return;
  const UINT32 H = IndexHashOfStored(Name.Base, Name.Chars, Name.Ascii, &Guid);
  const UINT32 T = IndexTagHash(H);
  UINT32 Offset = 0;
  const bool Fits = OffsetIn(Record, Store, &Offset);

  IndexNode* Free = nullptr;
  if (X->SlotCount) {
    UINT32 I = IndexHomeOf(T, X->SlotCount);
    for (UINT32 Probe = 0; Probe < X->SlotCount; ++Probe, I = NextSlot(X, I)) {
      IndexNode* N = &X->Slots[I];
      if (N->Tag == INDEX_TAG_EMPTY) {
        if (!Free) Free = N;
        break;
      }
      if (N->Tag == INDEX_TAG_REMOVED) {
        if (!Free) Free = N;
        continue;
      }
      if (!TagMatches(N->Tag, T)) continue;
      VarStoreInfo* S = SlotStore(D, N);
      UINT8* R = SlotRecord(N, S);
      if (!R || !SameVariable(R, S, Record, Store)) continue;
      // Keep the copy that readers meet first: a later store, or a later
      // record of the same store (a duplicate that an interrupted replace
      // left), does not displace a live one.
      if (!SlotLive(N, S, &R) || MetBefore(Position, Record, TagStore(N->Tag), R)) {
        if (!Fits) {
          // The copy readers now meet first cannot be named: hits must scan.
          N->Tag |= INDEX_TAG_TWIN_UNINDEXED;
        } else {
          N->RecordOffset = Offset;
          N->Tag = WithStore(N->Tag, Position);
          X->Newest[I] = INDEX_NO_NEWEST;
        }
      }
      return;
    }
  }

  const bool Room = Free && (Free->Tag == INDEX_TAG_REMOVED || X->Used + X->Removed < IndexFillLimit(X->SlotCount));
  if (Fits && Room) {
    if (Free->Tag == INDEX_TAG_REMOVED) --X->Removed;
    // A copy of this name entered earlier may be among the unindexed ones.
    Free->Tag = T | Position | (X->Overflow[GroupOf(H)] ? INDEX_TAG_TWIN_UNINDEXED : 0);
    Free->RecordOffset = Offset;
    X->Newest[Free - X->Slots] = INDEX_NO_NEWEST;
    ++X->Used;
    return;
  }
  if (Fits && !X->Rebuilding && (X->SlotCount < X->MaxSlots || X->Removed)) {
    // Grow, or sweep out removed slots: the rebuild enters Record too.
    RebuildTable(D, X);
    return;
  }

  // No room: misses of this group scan from now on, and hits on a copy of the
  // same name and GUID could be the wrong copy.
  UINT16& G = X->Overflow[GroupOf(H)];
  if (G != 0xFFFF) ++G;
  ++X->Unindexed;
  if (!X->SlotCount) return;
  UINT32 I = IndexHomeOf(T, X->SlotCount);
  for (UINT32 Probe = 0; Probe < X->SlotCount && X->Slots[I].Tag != INDEX_TAG_EMPTY; ++Probe, I = NextSlot(X, I)) {
    if (TagMatches(X->Slots[I].Tag, T)) X->Slots[I].Tag |= INDEX_TAG_TWIN_UNINDEXED;
  }
}

void RebuildTable(StoreState& D, VarNameIndex* X) {
  VarStoreSet& Set = D.StoreSet;
  UINT32 Count = Set.Count < MAX_STORES ? Set.Count : MAX_STORES;
  // Sized from the bytes in use rather than from a counting walk: no store
  // holds more records than its used bytes allow.
  UINT64 Records = 0;
  for (UINT32 I = 0; I < Count; ++I) {
    VarStoreInfo* S = &Set.Stores[I];
    if (!S->Begin) continue;
    const UINTN First = Addr(S->FirstRecord), Used = UsedEnd(S);
    if (Used > First) Records += (Used - First) / NVAR_MIN_SIZE;
  }
  ResetTable(X, SlotsFor(X, Records));
  X->Rebuilding = 1;
  // Later stores first: a slot then ends at the earliest store holding its
  // variable, which is what a scan meets first.
  for (UINT32 I = Count; I-- > 0;) {
    VarStoreInfo* S = &Set.Stores[I];
    if (!S->Begin) continue;
    for (UINT8* R = FirstVisible(S); R; R = NextVisible(R, S)) Enter(D, X, R, S, I);
  }
  X->Rebuilding = 0;
}

// Slot of Name/Guid whose record in store Position was just deleted (still
// well-formed, no longer visible). A live slot of the same name there belongs
// to the other name form and is left alone.
IndexNode* FindDeletedSlot(StoreState& D, VarNameIndex* X, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Position) {
  if (!X->SlotCount) return nullptr;
  const UINT32 T = IndexTagHash(IndexHashOf(Name, Guid));
  UINT32 I = IndexHomeOf(T, X->SlotCount);
  for (UINT32 Probe = 0; Probe < X->SlotCount; ++Probe, I = NextSlot(X, I)) {
    IndexNode* N = &X->Slots[I];
    if (N->Tag == INDEX_TAG_EMPTY) break;
    if (!TagMatches(N->Tag, T) || TagStore(N->Tag) != Position) continue;
    VarStoreInfo* S = SlotStore(D, N);
    UINT8* R = SlotRecord(N, S);
    if (R && IsWellFormed(R, S) && !IsVisible(R, S) && MatchRecord(R, Name, Guid, S, nullptr)) return N;
  }
  return nullptr;
}

EFI_STATUS Allocate(StoreState& D) {
  if (D.Index) return EFI_SUCCESS;
  auto* X = static_cast<VarNameIndex*>(smmenv::AllocatePool(D.Env, sizeof(VarNameIndex)));
  if (!X) return EFI_OUT_OF_RESOURCES;
  auto* Pool = static_cast<UINT8*>(smmenv::AllocatePool(D.Env, INDEX_POOL_SIZE));
  if (!Pool) {
    smmenv::FreePool(D.Env, X);
    return EFI_OUT_OF_RESOURCES;
  }
  IndexInit(X, Pool, INDEX_POOL_SIZE);
  D.Index = X;
  return EFI_SUCCESS;
}

}  // namespace

UINT32 IndexHashOf(const CHAR16* Name, const EFI_GUID* Guid) {
  UINT64 H = FNV_BASIS;
  const CHAR16* P = Name;
  for (; P[0] && P[1] && P[2] && P[3]; P += 4) {
    H = Step(H, P[0] | static_cast<UINT64>(P[1]) << 16 | static_cast<UINT64>(P[2]) << 32 |
                    static_cast<UINT64>(P[3]) << 48);
  }
  UINT64 Tail = 0;
  for (UINTN I = 0; P[I]; ++I) Tail |= static_cast<UINT64>(P[I]) << (16 * I);
  if (Tail) H = Step(H, Tail);
  return FinishHash(H, Guid);
}

UINT32 IndexHashOfStored(const UINT8* Base, UINTN Chars, bool Ascii, const EFI_GUID* Guid) {
  UINT64 H = FNV_BASIS;
  UINTN I = 0;
  UINT64 Tail = 0;
  if (Ascii) {
    for (; I + 4 <= Chars; I += 4) H = Step(H, Widen(smmenv::ReadU32(Base + I)));
    for (UINTN K = 0; I + K < Chars; ++K) Tail |= static_cast<UINT64>(Base[I + K]) << (16 * K);
  } else {
    for (; I + 4 <= Chars; I += 4) H = Step(H, smmenv::ReadU64(Base + 2 * I));
    for (UINTN K = 0; I + K < Chars; ++K) Tail |= static_cast<UINT64>(smmenv::ReadU16(Base + 2 * (I + K))) << (16 * K);
  }
  if (Tail) H = Step(H, Tail);
  return FinishHash(H, Guid);
}

void IndexInit(VarNameIndex* X, UINT8* Pool, UINT64 PoolSize) {
  smmenv::ZeroMem(X, sizeof(*X));
  X->Slots = reinterpret_cast<IndexNode*>(Pool);
  X->PoolSize = PoolSize;
  X->MaxSlots = Pool ? IndexMaxSlots(PoolSize) : 0;
  X->Newest = Pool ? reinterpret_cast<UINT32*>(Pool + static_cast<UINTN>(X->MaxSlots) * sizeof(IndexNode)) : nullptr;
}

EFI_STATUS IndexReserve(StoreState& D) { return Allocate(D); }

EFI_STATUS IndexCreate(StoreState& D) {
  EFI_STATUS Status = Allocate(D);
  if (EFI_ERROR(Status)) return Status;
  IndexRebuild(D);
  return EFI_SUCCESS;
}

void IndexDrop(StoreState& D) {
  VarNameIndex* X = IndexOf(D);
  if (!X) return;
  D.Index = nullptr;
  if (X->Slots) smmenv::FreePool(D.Env, X->Slots);
  smmenv::FreePool(D.Env, X);
}

void IndexEnterRuntime(StoreState& D) {
  if (!INDEX_KEPT_AT_RUNTIME) IndexDrop(D);
}

IndexAnswer IndexLookup(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarLocation* Found,
                        IndexNode** Node) {
  VarNameIndex* X = IndexOf(D);
  if (!X || !X->Built || !Name || !Guid) return IndexAnswer::UncertainMiss;
  const UINT32 H = IndexHashOf(Name, Guid);
  const UINT32 T = IndexTagHash(H);

  bool Unreliable = false;  // a slot of this hash no longer names a visible record
  bool TwinGap = false;     // a copy of this name may have no slot
  UINT32 Best = 0;
  bool Hit = false;
  VarStoreInfo* BestStore = nullptr;
  UINT8* BestRecord = nullptr;
  UINTN BestLength = 0;
  if (X->SlotCount) {
    UINT32 I = IndexHomeOf(T, X->SlotCount);
    for (UINT32 Probe = 0; Probe < X->SlotCount; ++Probe, I = NextSlot(X, I)) {
      const UINT32 Tag = X->Slots[I].Tag;
      if (Tag == INDEX_TAG_EMPTY) break;
      if (!TagMatches(Tag, T)) continue;
      IndexNode* N = &X->Slots[I];
      VarStoreInfo* S = SlotStore(D, N);
      UINT8* R = nullptr;
      if (!SlotLive(N, S, &R)) {
        Unreliable = true;
        continue;
      }
      UINTN Length = 0;
      if (!MatchRecord(R, Name, Guid, S, &Length)) continue;
      if (Tag & INDEX_TAG_TWIN_UNINDEXED) TwinGap = true;
      if (!Hit || MetBefore(TagStore(Tag), R, TagStore(X->Slots[Best].Tag), BestRecord)) {
        Hit = true;
        Best = I;
        BestStore = S;
        BestRecord = R;
        BestLength = Length;
      }
    }
  }

  if (!Hit) return (Unreliable || X->Overflow[GroupOf(H)]) ? IndexAnswer::UncertainMiss : IndexAnswer::CertainMiss;
  // A stale slot or a copy without a slot might be the one readers meet first.
  if (Unreliable || TwinGap) return IndexAnswer::UncertainMiss;

  UINT32& Cached = X->Newest[Best];
  UINT8* Latest = nullptr;
  if (Cached != INDEX_NO_NEWEST && Cached < BestStore->Size) Latest = Newest(BestStore->Begin + Cached, BestStore);
  if (!Latest) Latest = Newest(BestRecord, BestStore);
  UINT32 LatestOffset = INDEX_NO_NEWEST;
  if (Latest && OffsetIn(Latest, BestStore, &LatestOffset)) Cached = LatestOffset;
  if (Found) {
    Found->Record = BestRecord;
    Found->Newest = Latest;
    Found->Store = BestStore;
    Found->NameLength = BestLength;
  }
  if (Node) *Node = &X->Slots[Best];
  return IndexAnswer::Hit;
}

void IndexInsert(StoreState& D, UINT8* Record, VarStoreInfo* Store) {
  // A slot of the very same variable would be a caller's mistake; entering
  // the record as an update keeps lookups right either way.
  IndexUpdate(D, Record, Store);
}

void IndexUpdate(StoreState& D, UINT8* Record, VarStoreInfo* Store) {
  VarNameIndex* X = IndexOf(D);
  UINT32 Position;
  if (!X || !X->Built || !StorePosition(D, Store, &Position) || !IsVisible(Record, Store)) return;
  Enter(D, X, Record, Store, Position);
}

void IndexRemove(StoreState& D, IndexNode* Node) {
  VarNameIndex* X = IndexOf(D);
  if (!X || !Node || !X->Slots) return;
  UINTN A = Addr(Node), P = Addr(X->Slots);
  if (A < P || (A - P) % sizeof(IndexNode) != 0 || (A - P) / sizeof(IndexNode) >= X->SlotCount) return;
  if (Node->Tag < INDEX_TAG_META_SPAN) return;  // empty or removed already
  Node->Tag = INDEX_TAG_REMOVED;
  --X->Used;
  ++X->Removed;
}

void IndexDelete(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Store) {
  VarNameIndex* X = IndexOf(D);
  UINT32 Position;
  if (!X || !X->Built || !Name || !Guid || !StorePosition(D, Store, &Position)) return;
  IndexNode* N = FindDeletedSlot(D, X, Name, Guid, Position);
  if (!N) return;
  // The slot moves to the copy of the same variable that readers now meet
  // first: a non-volatile default behind the deleted record, or a second copy
  // in the same store that an interrupted replace left. A copy in the other
  // name form has a slot of its own.
  const UINT8* Deleted = SlotRecord(N, Store);
  VarStoreSet& Set = D.StoreSet;
  for (UINT32 I = 0; I < Set.Count && I < MAX_STORES; ++I) {
    VarStoreInfo* S = &Set.Stores[I];
    if (!S->Begin || ((S->Flags ^ Store->Flags) & STORE_NV)) continue;
    if (I != Position && (S->Flags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) continue;
    for (UINT8* R = FirstVisible(S); R; R = NextVisible(R, S)) {
      if (!SameVariable(R, S, Deleted, Store)) continue;
      UINT32 Offset;
      if (!OffsetIn(R, S, &Offset)) {
        // The copy cannot be named: forget the slot, and let misses scan.
        UINT16& G = X->Overflow[GroupOf(N->Tag)];
        if (G != 0xFFFF) ++G;
        ++X->Unindexed;
        break;
      }
      N->RecordOffset = Offset;
      N->Tag = WithStore(N->Tag, I);
      X->Newest[N - X->Slots] = INDEX_NO_NEWEST;
      return;
    }
  }
  IndexRemove(D, N);
}

void IndexRebuild(StoreState& D) {
  VarNameIndex* X = IndexOf(D);
  if (!X) return;
  RebuildTable(D, X);
  X->Built = 1;
}

}  // namespace vs
