// Name index. Node records come from store walks (rebuild) or from appends at
// a clean store's free pointer, so every node record was reachable by a walk
// when it was entered; records are re-checked against their store on every
// use, and a node whose record no longer reads as a visible record of that
// store makes the answer uncertain instead of wrong.
#include "varstore/store/NameIndex.h"

#include "varstore/store/StoreBounds.h"
#include "varstore/store/StoreState.h"

namespace vs {

namespace {

// The stored name of a full record, read character by character.
struct StoredName {
  const UINT8* Base;  // first name byte
  UINTN Chars;        // terminator excluded
  bool Ascii;
};

CHAR16 CharAt(const StoredName& N, UINTN I) {
  return N.Ascii ? static_cast<CHAR16>(N.Base[I]) : static_cast<CHAR16>(smmenv::ReadU16(N.Base + 2 * I));
}

// False unless R is a well-formed full record whose name ends inside it.
bool ReadStoredName(const UINT8* R, const VarStoreInfo* S, StoredName* Out) {
  if (!IsWellFormed(R, S)) return false;
  UINT8 Flags = RecFlags(R);
  if (Flags & REC_DATA_ONLY) return false;
  UINTN Len = StoredNameLength(R, S);
  if (Len == 0) return false;
  Out->Base = R + ((Flags & REC_GUID_INLINE) ? NVAR_OFF_NAME_INLINE : NVAR_OFF_NAME_INDEX);
  Out->Ascii = (Flags & REC_ASCII_NAME) != 0;
  Out->Chars = Out->Ascii ? Len - 1 : Len / 2 - 1;
  return true;
}

void PrefixOf(const StoredName& N, CHAR16 Prefix[INDEX_PREFIX_CHARS + 1]) {
  for (UINTN I = 0; I <= INDEX_PREFIX_CHARS; ++I) Prefix[I] = 0;
  for (UINTN I = 0; I < INDEX_PREFIX_CHARS && I + 1 < N.Chars; ++I) Prefix[I] = CharAt(N, I + 1);
}

bool SamePrefix(const CHAR16* A, const CHAR16* B) {
  return smmenv::CompareMem(A, B, (INDEX_PREFIX_CHARS + 1) * sizeof(CHAR16)) == 0;
}

// The prefix agrees with Name's characters 2 to 8 up to the prefix's end.
// Never reads Name beyond its terminator.
bool PrefixCandidate(const CHAR16* Prefix, const CHAR16* Name) {
  if (Name[0] == 0) return Prefix[0] == 0;
  for (UINTN I = 0; I < INDEX_PREFIX_CHARS; ++I) {
    if (Prefix[I] == 0) return true;
    if (Name[I + 1] != Prefix[I]) return false;  // also when Name ends here
  }
  return true;
}

UINT32 Bit(UINT32 Bucket) { return 1u << Bucket; }

VarNameIndex* IndexOf(StoreState& D) { return D.Index; }

UINT64 NodeLimit(const VarNameIndex* X) { return X->PoolSize / sizeof(IndexNode); }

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

VarStoreInfo* NodeStore(StoreState& D, const IndexNode* N) {
  VarStoreSet& Set = D.StoreSet;
  if (N->StoreIndex >= Set.Count || N->StoreIndex >= MAX_STORES) return nullptr;
  VarStoreInfo* S = &Set.Stores[N->StoreIndex];
  return S->Begin ? S : nullptr;
}

// The node's record is one that a walk of its store returns.
bool NodeRecordLive(const IndexNode* N, const VarStoreInfo* S) {
  return S && Addr(N->Record) >= Addr(S->FirstRecord) && IsVisible(N->Record, S);
}

// Readers meet (StoreA, A) before (StoreB, B): earlier store, then earlier
// record (a walk runs upward through its area).
bool MetBefore(UINT32 StoreA, const UINT8* A, UINT32 StoreB, const UINT8* B) {
  return StoreA != StoreB ? StoreA < StoreB : Addr(A) < Addr(B);
}

// Both records answer the same name and GUID, whatever their name form and
// non-volatility.
bool SameNameAndGuid(const UINT8* A, const VarStoreInfo* SA, const StoredName& NA, const UINT8* B,
                     const VarStoreInfo* SB, const StoredName& NB) {
  if (NA.Chars != NB.Chars) return false;
  for (UINTN I = 0; I < NA.Chars; ++I) {
    if (CharAt(NA, I) != CharAt(NB, I)) return false;
  }
  EFI_GUID GA, GB;
  if (!RecordGuid(A, SA, &GA) || !RecordGuid(B, SB, &GB)) return false;
  return smmenv::CompareMem(&GA, &GB, sizeof(EFI_GUID)) == 0;
}

void ListAppend(IndexBucket& B, IndexNode* N) {
  N->NextNode = nullptr;
  N->PrevNode = B.Tail;
  if (B.Tail) {
    B.Tail->NextNode = N;
  } else {
    B.Head = N;
  }
  B.Tail = N;
}

void ListUnlink(IndexBucket& B, IndexNode* N) {
  if (N->PrevNode) {
    N->PrevNode->NextNode = N->NextNode;
  } else {
    B.Head = N->NextNode;
  }
  if (N->NextNode) {
    N->NextNode->PrevNode = N->PrevNode;
  } else {
    B.Tail = N->PrevNode;
  }
  N->NextNode = N->PrevNode = nullptr;
}

IndexNode* TakeNode(VarNameIndex* X) {
  if (X->PoolUsed + sizeof(IndexNode) <= X->PoolSize) {
    IndexNode* N = reinterpret_cast<IndexNode*>(X->Pool + X->PoolUsed);
    X->PoolUsed += sizeof(IndexNode);
    return N;
  }
  IndexNode* N = X->FreeNodes.Tail;
  if (N) {
    ListUnlink(X->FreeNodes, N);
    --X->FreeNodes.Count;
  }
  return N;
}

bool IsPoolNode(const VarNameIndex* X, const IndexNode* N) {
  UINTN A = Addr(N), P = Addr(X->Pool);
  return N && A >= P && A - P < X->PoolUsed && (A - P) % sizeof(IndexNode) == 0;
}

// Enters a variable into its bucket; it gets a node while the pool or the
// free list has one, and is counted either way.
void EnterVariable(VarNameIndex* X, UINT32 Bucket, UINT8* Record, UINT32 Position, const CHAR16* Prefix,
                   bool Twin) {
  IndexBucket& B = X->Buckets[Bucket];
  if (IndexNode* N = TakeNode(X)) {
    N->Record = Record;
    N->NewestCache = nullptr;
    N->StoreIndex = Position;
    smmenv::CopyMem(N->Prefix, Prefix, sizeof(N->Prefix));
    N->Bucket = static_cast<UINT8>(Bucket);
    N->Reserved[0] = N->Reserved[1] = N->Reserved[2] = 0;
    ListAppend(B, N);
  }
  ++B.Count;
  if (Twin) X->TwinBuckets |= Bit(Bucket);
}

// Walks Bucket for a node of the same variable as Record (SameVariable). With
// Twin, also reports whether some other node answers the same name and GUID.
IndexNode* FindSameVariable(StoreState& D, VarNameIndex* X, UINT32 Bucket, const UINT8* Record,
                            const VarStoreInfo* Store, const StoredName& Name, const CHAR16* Prefix, bool* Twin) {
  UINT64 Left = NodeLimit(X);
  for (IndexNode* N = X->Buckets[Bucket].Head; N && Left; N = N->NextNode, --Left) {
    if (!SamePrefix(N->Prefix, Prefix)) continue;
    VarStoreInfo* S = NodeStore(D, N);
    StoredName NodeName;
    if (!S || !ReadStoredName(N->Record, S, &NodeName)) continue;
    if (SameVariable(N->Record, S, Record, Store)) return N;
    if (Twin && SameNameAndGuid(N->Record, S, NodeName, Record, Store, Name)) *Twin = true;
  }
  return nullptr;
}

struct Candidate {
  IndexNode* Node;
  VarStoreInfo* Store;
  UINTN NameLength;
};

// Node of Name/Guid whose record in store Position was just deleted (still
// well-formed, no longer visible). A live node of the same name there belongs
// to the other name form and is left alone.
IndexNode* FindDeletedNode(StoreState& D, VarNameIndex* X, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Position) {
  UINT64 Left = NodeLimit(X);
  for (IndexNode* N = X->Buckets[IndexBucketOf(Name[0])].Head; N && Left; N = N->NextNode, --Left) {
    if (N->StoreIndex != Position || !PrefixCandidate(N->Prefix, Name)) continue;
    VarStoreInfo* S = NodeStore(D, N);
    if (S && IsWellFormed(N->Record, S) && !IsVisible(N->Record, S) && MatchRecord(N->Record, Name, Guid, S, nullptr))
      return N;
  }
  return nullptr;
}

}  // namespace

UINT32 IndexBucketOf(CHAR16 First) {
  if (First >= u'A' && First <= u'Z') return static_cast<UINT32>(First - u'A');
  if (First >= u'a' && First <= u'z') return static_cast<UINT32>(First - u'a');
  return INDEX_OTHER_BUCKET;
}

void IndexInit(VarNameIndex* X, UINT8* Pool, UINT64 PoolSize) {
  smmenv::ZeroMem(X, sizeof(*X));
  X->Pool = Pool;
  X->PoolSize = PoolSize;
}

EFI_STATUS IndexCreate(StoreState& D) {
  if (!D.Index) {
    auto* X = static_cast<VarNameIndex*>(smmenv::AllocatePool(D.Env, sizeof(VarNameIndex)));
    if (!X) return EFI_OUT_OF_RESOURCES;
    auto* Pool = static_cast<UINT8*>(smmenv::AllocatePool(D.Env, INDEX_POOL_SIZE));
    if (!Pool) {
      smmenv::FreePool(D.Env, X);
      return EFI_OUT_OF_RESOURCES;
    }
    IndexInit(X, Pool, INDEX_POOL_SIZE);
    D.Index = X;
  }
  IndexRebuild(D);
  return EFI_SUCCESS;
}

void IndexDrop(StoreState& D) {
  VarNameIndex* X = IndexOf(D);
  if (!X) return;
  D.Index = nullptr;
  if (X->Pool) smmenv::FreePool(D.Env, X->Pool);
  smmenv::FreePool(D.Env, X);
}

IndexAnswer IndexLookup(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarLocation* Found,
                        IndexNode** Node) {
  VarNameIndex* X = IndexOf(D);
  if (!X || !Name || !Guid) return IndexAnswer::UncertainMiss;
  const UINT32 Bucket = IndexBucketOf(Name[0]);
  const IndexBucket& B = X->Buckets[Bucket];
  const bool Twins = (X->TwinBuckets & Bit(Bucket)) != 0;

  UINT64 Visited = 0;
  bool Unreliable = false;
  Candidate Best = {nullptr, nullptr, 0};
  UINT64 Left = NodeLimit(X);
  for (IndexNode* N = B.Head; N && Left; N = N->NextNode, --Left) {
    ++Visited;
    if (!PrefixCandidate(N->Prefix, Name)) continue;
    VarStoreInfo* S = NodeStore(D, N);
    if (!NodeRecordLive(N, S)) {
      Unreliable = true;
      continue;
    }
    UINTN Length = 0;
    if (!MatchRecord(N->Record, Name, Guid, S, &Length)) continue;
    if (!Best.Node || MetBefore(N->StoreIndex, N->Record, Best.Node->StoreIndex, Best.Node->Record)) {
      Best = {N, S, Length};
    }
    if (!Twins) break;
  }

  // In a bucket with twins, a copy without a node or behind a stale node
  // might be the one readers meet first.
  if (!Best.Node || (Twins && (Unreliable || Visited < B.Count))) {
    return (Unreliable || Visited < B.Count) ? IndexAnswer::UncertainMiss : IndexAnswer::CertainMiss;
  }

  IndexNode* N = Best.Node;
  UINT8* Latest = nullptr;
  if (N->NewestCache) Latest = Newest(N->NewestCache, Best.Store);
  if (!Latest) Latest = Newest(N->Record, Best.Store);
  N->NewestCache = Latest;
  if (Found) {
    Found->Record = N->Record;
    Found->Newest = Latest;
    Found->Store = Best.Store;
    Found->NameLength = Best.NameLength;
  }
  if (Node) *Node = N;
  return IndexAnswer::Hit;
}

void IndexInsert(StoreState& D, UINT8* Record, VarStoreInfo* Store) {
  VarNameIndex* X = IndexOf(D);
  UINT32 Position;
  StoredName Name;
  if (!X || !StorePosition(D, Store, &Position) || !IsVisible(Record, Store) || !ReadStoredName(Record, Store, &Name))
    return;
  CHAR16 Prefix[INDEX_PREFIX_CHARS + 1];
  PrefixOf(Name, Prefix);
  const UINT32 Bucket = IndexBucketOf(Name.Chars ? CharAt(Name, 0) : 0);
  bool Twin = false;
  // A node of the very same variable would be a caller's mistake; treating
  // it as a twin keeps lookups right.
  if (FindSameVariable(D, X, Bucket, Record, Store, Name, Prefix, &Twin)) Twin = true;
  EnterVariable(X, Bucket, Record, Position, Prefix, Twin);
}

void IndexUpdate(StoreState& D, UINT8* Record, VarStoreInfo* Store) {
  VarNameIndex* X = IndexOf(D);
  UINT32 Position;
  StoredName Name;
  if (!X || !StorePosition(D, Store, &Position) || !IsVisible(Record, Store) || !ReadStoredName(Record, Store, &Name))
    return;
  CHAR16 Prefix[INDEX_PREFIX_CHARS + 1];
  PrefixOf(Name, Prefix);
  const UINT32 Bucket = IndexBucketOf(Name.Chars ? CharAt(Name, 0) : 0);
  bool Twin = false;
  IndexNode* N = FindSameVariable(D, X, Bucket, Record, Store, Name, Prefix, &Twin);
  if (!N) {
    EnterVariable(X, Bucket, Record, Position, Prefix, Twin);
    return;
  }
  // Keep the copy that readers meet first: a later store, or a later record
  // of the same store (a duplicate that an interrupted replace left), does not
  // displace a live one.
  if (!NodeRecordLive(N, NodeStore(D, N)) || MetBefore(Position, Record, N->StoreIndex, N->Record)) {
    N->Record = Record;
    N->NewestCache = nullptr;
    N->StoreIndex = Position;
  }
}

void IndexRemove(StoreState& D, IndexNode* Node) {
  VarNameIndex* X = IndexOf(D);
  if (!X || !IsPoolNode(X, Node) || Node->Bucket >= INDEX_BUCKET_COUNT) return;
  IndexBucket& B = X->Buckets[Node->Bucket];
  ListUnlink(B, Node);
  if (B.Count) --B.Count;
  Node->Record = nullptr;
  Node->NewestCache = nullptr;
  ListAppend(X->FreeNodes, Node);
  ++X->FreeNodes.Count;
}

void IndexDelete(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Store) {
  VarNameIndex* X = IndexOf(D);
  UINT32 Position;
  if (!X || !Name || !Guid || !StorePosition(D, Store, &Position)) return;
  IndexNode* N = FindDeletedNode(D, X, Name, Guid, Position);
  if (!N) return;
  // The node moves to the copy of the same variable that readers now meet
  // first: a non-volatile default behind the deleted record, or a second copy
  // in the same store that an interrupted replace left. A copy in the other
  // name form has a node of its own.
  const UINT8* Deleted = N->Record;
  VarStoreSet& Set = D.StoreSet;
  for (UINT32 I = 0; I < Set.Count && I < MAX_STORES; ++I) {
    VarStoreInfo* S = &Set.Stores[I];
    if (!S->Begin || ((S->Flags ^ Store->Flags) & STORE_NV)) continue;
    if (I != Position && (S->Flags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) continue;
    for (UINT8* R = FirstVisible(S); R; R = NextVisible(R, S)) {
      if (!SameVariable(R, S, Deleted, Store)) continue;
      N->Record = R;
      N->NewestCache = nullptr;
      N->StoreIndex = I;
      return;
    }
  }
  IndexRemove(D, N);
}

void IndexRebuild(StoreState& D) {
  VarNameIndex* X = IndexOf(D);
  if (!X) return;
  IndexInit(X, X->Pool, X->PoolSize);
  // Later stores first: a node then ends at the earliest store holding its
  // variable, which is what a scan meets first.
  VarStoreSet& Set = D.StoreSet;
  UINT32 Count = Set.Count < MAX_STORES ? Set.Count : MAX_STORES;
  for (UINT32 I = Count; I-- > 0;) {
    VarStoreInfo* S = &Set.Stores[I];
    if (!S->Begin) continue;
    for (UINT8* R = FirstVisible(S); R; R = NextVisible(R, S)) IndexUpdate(D, R, S);
  }
}

}  // namespace vs
