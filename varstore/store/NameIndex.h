// Name index: a cache in SMRAM mapping a variable (name, GUID, non-volatility)
// to its full record and store, with the newest record of its update chain.
// Lookups ask it first and scan the stores only when it cannot answer with
// certainty. It holds record offsets only, so it is rebuilt whenever store
// contents move; the write path keeps it current after each single append or
// delete. Without an index (D.Index null) every operation here does nothing
// and a lookup answers "uncertain", so callers scan.
//
// Behind the operations is an open-addressing slot table keyed by a hash of
// the whole name (ASCII and UCS-2 stored names hash alike) and the GUID. The
// table is sized from the stores at each rebuild, inside one pool allocated at
// start; a variable that finds no room is counted in an overflow group of its
// hash, and misses in that group scan.
#pragma once

#include "varstore/store/VarStore.h"

// SMRAM bytes for the slot table, allocated once at start.
#ifndef VARSTORE_INDEX_BUDGET
#define VARSTORE_INDEX_BUDGET 0x10000
#endif
// 1: the index serves lookups after the switch to runtime; 0: it is discarded
// there and every later lookup scans.
#ifndef VARSTORE_INDEX_AT_RUNTIME
#define VARSTORE_INDEX_AT_RUNTIME 1
#endif

namespace vs {

struct StoreState;

constexpr UINT64 INDEX_POOL_SIZE = VARSTORE_INDEX_BUDGET;
constexpr bool INDEX_KEPT_AT_RUNTIME = VARSTORE_INDEX_AT_RUNTIME != 0;
constexpr UINT32 INDEX_MIN_SLOTS = 64;
constexpr UINT32 INDEX_OVERFLOW_GROUPS = 256;  // by the hash's top byte

// A slot is an 8-byte probe entry (tag, record offset) in one array and the
// newest-record offset of its chain in a second one, so that probes, which
// read tags only until a tag matches, touch as few cache lines as possible.
//
// Tag: 0 empty, 1 removed; a used slot holds the top 27 bits of its hash
// (never all zero), the twin flag and the position of its record's store.
constexpr UINT32 INDEX_TAG_EMPTY = 0;
constexpr UINT32 INDEX_TAG_REMOVED = 1;
constexpr UINT32 INDEX_TAG_HASH_MASK = 0xFFFFFFE0;
constexpr UINT32 INDEX_TAG_META_SPAN = 0x20;  // tags of one hash differ below this
// A copy of the same name and GUID may have been left without a slot, so a
// hit on this slot is not the last word.
constexpr UINT32 INDEX_TAG_TWIN_UNINDEXED = 0x10;
constexpr UINT32 INDEX_TAG_STORE_MASK = 0x0F;
static_assert(MAX_STORES <= INDEX_TAG_STORE_MASK + 1, "store position must fit the tag");
constexpr UINT32 INDEX_NO_NEWEST = 0xFFFFFFFF;

// One slot's probe entry: a variable's node.
struct IndexNode {
  UINT32 Tag;
  UINT32 RecordOffset;  // of the full record from its store's Begin
};
static_assert(sizeof(IndexNode) == 8);
static_assert(__builtin_offsetof(IndexNode, RecordOffset) == 4);

// Pool bytes per slot: the probe entry and the newest offset.
constexpr UINT64 INDEX_SLOT_BYTES = sizeof(IndexNode) + sizeof(UINT32);

// Largest table a pool of PoolSize bytes holds, and how many variables it
// takes before the rest go without a slot.
constexpr UINT32 IndexMaxSlots(UINT64 PoolSize) {
  UINT64 N = PoolSize / INDEX_SLOT_BYTES;
  return N > 0x40000000u ? 0x40000000u : static_cast<UINT32>(N);
}
constexpr UINT32 IndexFillLimit(UINT32 Slots) { return Slots - Slots / 4; }

constexpr UINT32 INDEX_SLOT_CAPACITY = IndexMaxSlots(INDEX_POOL_SIZE);
constexpr UINT32 INDEX_NODE_CAPACITY = IndexFillLimit(INDEX_SLOT_CAPACITY);
static_assert(INDEX_SLOT_CAPACITY >= INDEX_MIN_SLOTS, "index budget below the smallest table");

// Hash bits a slot keeps (never zero, so never an empty or removed tag).
constexpr UINT32 IndexTagHash(UINT32 Hash) {
  return (Hash & INDEX_TAG_HASH_MASK) ? (Hash & INDEX_TAG_HASH_MASK) : INDEX_TAG_META_SPAN;
}
// Home slot of a tag's hash in a table of Slots slots.
constexpr UINT32 IndexHomeOf(UINT32 TagHash, UINT32 Slots) {
  return static_cast<UINT32>((static_cast<UINT64>(TagHash & INDEX_TAG_HASH_MASK) * Slots) >> 32);
}

struct VarNameIndex {
  IndexNode* Slots;   // probe entries, at the start of the pool
  UINT32* Newest;     // newest-record offsets, after MaxSlots probe entries
  UINT64 PoolSize;
  UINT32 MaxSlots;    // what the pool holds
  UINT32 SlotCount;   // current table (<= MaxSlots)
  UINT32 Used;        // slots holding a variable
  UINT32 Removed;     // removed slots; they lengthen probes until the next rebuild
  UINT32 Unindexed;   // variables entered without a slot since the last rebuild
  UINT8 Rebuilding;   // no regrowth from inside a rebuild
  UINT8 Built;        // 0 until the first rebuild: lookups scan, changes are not tracked
  UINT16 Overflow[INDEX_OVERFLOW_GROUPS];  // saturating; cleared by a rebuild only
};

enum class IndexAnswer : UINT8 {
  Hit,            // Found holds the readers' location
  CertainMiss,    // no store holds the variable
  UncertainMiss,  // the index cannot tell; scan every store
};

// Hash of a name (characters as 16-bit values, terminator excluded) and GUID.
UINT32 IndexHashOf(const CHAR16* Name, const EFI_GUID* Guid);
// The same hash of a stored name: Chars characters (terminator excluded) at
// Base, one byte each when Ascii, else two.
UINT32 IndexHashOfStored(const UINT8* Base, UINTN Chars, bool Ascii, const EFI_GUID* Guid);

// Prepares an empty index over a caller-supplied pool (8-byte aligned); it
// answers lookups once rebuilt.
void IndexInit(VarNameIndex* Index, UINT8* Pool, UINT64 PoolSize);

// Allocates the index and its pool and rebuilds it from the store set.
// EFI_OUT_OF_RESOURCES leaves D.Index null (lookups then scan).
EFI_STATUS IndexCreate(StoreState& D);

// Allocates the index and its pool without building it: until the next
// IndexRebuild every lookup answers "uncertain" and changes are not tracked,
// so stores may still be filled or replaced wholesale.
EFI_STATUS IndexReserve(StoreState& D);

// Discards the index for good.
void IndexDrop(StoreState& D);

// The switch to runtime: keeps or discards the index as the build says.
void IndexEnterRuntime(StoreState& D);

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

// Empties a node's slot.
void IndexRemove(StoreState& D, IndexNode* Node);

// After clearing REC_VALID of Name/Guid's record in Store: the node of that
// record moves to the next copy of the variable readers now meet (a
// non-volatile default, or a second copy in Store), else it is removed.
void IndexDelete(StoreState& D, const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Store);

// Rebuilds the whole index from the store set.
void IndexRebuild(StoreState& D);

}  // namespace vs
