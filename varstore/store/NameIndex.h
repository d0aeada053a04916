// Name index: a cache in SMRAM mapping a variable (name, GUID, non-volatility)
// to its full record and store, with the newest record of its update chain.
// Lookups ask it first and scan the stores only when it cannot answer with
// certainty. It holds record addresses only, so it is rebuilt whenever store
// contents move; the write path keeps it current after each single append or
// delete. Without an index (D.Index null) every operation here does nothing
// and a lookup answers "uncertain", so callers scan.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct StoreState;

constexpr UINT32 INDEX_BUCKET_COUNT = 27;  // 'A'..'Z' case folded, then everything else
constexpr UINT32 INDEX_OTHER_BUCKET = 26;
constexpr UINTN INDEX_PREFIX_CHARS = 7;    // name characters 2 to 8
constexpr UINT64 INDEX_POOL_SIZE = 0x10000;

struct IndexNode {
  IndexNode* NextNode;
  IndexNode* PrevNode;
  UINT8* Record;       // the variable's full record
  UINT8* NewestCache;  // newest record of its chain as last computed, or null
  UINT32 StoreIndex;   // position of the record's store in the store set
  CHAR16 Prefix[INDEX_PREFIX_CHARS + 1];  // name characters 2 to 8, then 0
  UINT8 Bucket;        // the list this node is on (kept so that unlinking never rereads the record)
  UINT8 Reserved[3];
};
static_assert(sizeof(IndexNode) == 56);
static_assert(__builtin_offsetof(IndexNode, Record) == 16);
static_assert(__builtin_offsetof(IndexNode, NewestCache) == 24);
static_assert(__builtin_offsetof(IndexNode, StoreIndex) == 32);
static_assert(__builtin_offsetof(IndexNode, Prefix) == 36);

constexpr UINT64 INDEX_NODE_CAPACITY = INDEX_POOL_SIZE / sizeof(IndexNode);
static_assert(INDEX_NODE_CAPACITY == 1170);

struct IndexBucket {
  UINT64 Count;  // variables entered into the bucket, with or without a node
  IndexNode* Head;
  IndexNode* Tail;
};

struct VarNameIndex {
  IndexBucket Buckets[INDEX_BUCKET_COUNT];
  IndexBucket FreeNodes;  // removed nodes awaiting reuse
  UINT8* Pool;
  UINT64 PoolUsed;
  UINT64 PoolSize;
  // Bit b: bucket b holds nodes of two different variables that one name and
  // GUID can both match (a volatile and a non-volatile copy, or an ASCII and a
  // UCS-2 spelling). Lookups in such a bucket must see every node and take
  // the copy that a scan would meet first.
  UINT32 TwinBuckets;
};

enum class IndexAnswer : UINT8 {
  Hit,            // Found holds the readers' location
  CertainMiss,    // no store holds the variable
  UncertainMiss,  // the index cannot tell; scan every store
};

// Bucket of a name's first character.
UINT32 IndexBucketOf(CHAR16 First);

// Prepares an empty index over a caller-supplied node pool.
void IndexInit(VarNameIndex* Index, UINT8* Pool, UINT64 PoolSize);

// Allocates the index and its 64 KiB node pool and rebuilds it from the store
// set. EFI_OUT_OF_RESOURCES leaves D.Index null (lookups then scan).
EFI_STATUS IndexCreate(StoreState& D);

// Discards the index for good (the switch to runtime).
void IndexDrop(StoreState& D);

// Readers' location of Name/Guid as the index sees it. On a hit the node's
// newest-record cache is brought up to date; Node (optional) receives it.
IndexAnswer IndexLookup(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarLocation* Found,
                        IndexNode** Node = nullptr);

// After appending a full record for a variable that no store held.
void IndexInsert(StoreState& D, UINT8* Record, VarStoreInfo* Store);

// After appending a full record for a variable that some store already held:
// redirects the variable's node to Record when Record is now what readers
// meet first, or adds a node.
void IndexUpdate(StoreState& D, UINT8* Record, VarStoreInfo* Store);

// Takes a node off its bucket and onto the free list.
void IndexRemove(StoreState& D, IndexNode* Node);

// After clearing REC_VALID of Name/Guid's record in Store: the node of that
// record moves to the next copy of the variable readers now meet (a
// non-volatile default, or a second copy in Store), else it is removed.
void IndexDelete(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Store);

// Rebuilds the whole index from the store set.
void IndexRebuild(StoreState& D);

}  // namespace vs
