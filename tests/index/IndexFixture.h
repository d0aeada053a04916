// The name index over store sets laid out record by record, on the state of
// the layers below the driver (store set, index, memory-store operations; no
// driver instance), and the scanning answer to compare it with.
//
// These tests stay below the entry: their store sets (ASCII and UCS-2 names,
// torn and stale records, defaults stores that hide earlier ones, full
// tables) are what the index must cope with, and a booted driver would
// scan, rebuild and add its own variables to them. The index of the booted
// driver is checked against the scan in NameIndexRuntimeTest (through the
// runtime switch) and NameIndexWriteTest (through the write path).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "testsupport/StoreBuilder.h"
#include "varstore/access/AccessState.h"
#include "varstore/store/NameIndex.h"
#include "varstore/store/VarStore.h"

namespace vstest {

// The store-access layer's state over heap stores.
struct StoreLayer {
  StoreLayer() : D(std::make_unique<vs::AccessState>()) {}
  StoreLayer(const StoreLayer&) = delete;
  StoreLayer& operator=(const StoreLayer&) = delete;

  // Appends a store to the set (the first non-volatile store that holds no
  // defaults is the main one, the first volatile one the volatile store).
  vs::VarStoreInfo* AddStore(HeapStore Store) { return AddHeapStore(D->StoreSet, Areas, std::move(Store)); }
  vs::VarStoreInfo* AddStore(const StoreBuilder& B, uint8_t Flags) { return AddStore(HeapStore(B, Flags)); }

  std::unique_ptr<vs::AccessState> D;
  std::vector<HeapStore> Areas;
};

struct IndexedDriver : StoreLayer {
  std::vector<uint64_t> PoolMem;  // 8-byte aligned backing for the nodes
  vs::VarNameIndex X{};

  // Attaches an index with a pool of PoolSize bytes and rebuilds it.
  void AttachIndex(UINT64 PoolSize = vs::INDEX_POOL_SIZE) {
    PoolMem.assign((PoolSize + 7) / 8, 0xCCCCCCCCCCCCCCCCull);
    vs::IndexInit(&X, reinterpret_cast<UINT8*>(PoolMem.data()), PoolSize);
    D->Index = &X;
    vs::IndexRebuild(*D);
  }

  vs::StoreState& Drv() { return *D; }

  UINT64 NodesInUse() const { return X.Used; }
  // Longest distance of a used slot from its home slot: what a lookup of
  // that variable walks.
  UINT32 LongestProbe() const {
    UINT32 Longest = 0;
    for (UINT32 I = 0; I < X.SlotCount; ++I) {
      const UINT32 Tag = X.Slots[I].Tag;
      if (Tag < vs::INDEX_TAG_META_SPAN) continue;  // empty or removed
      UINT32 Home = vs::IndexHomeOf(Tag, X.SlotCount);
      Longest = std::max(Longest, (I + X.SlotCount - Home) % X.SlotCount);
    }
    return Longest;
  }
};

// FindVariable with the index switched off: the reference answer.
inline bool ScanFind(vs::StoreState& D, const CHAR16* Name, const EFI_GUID& Guid, bool Writable, vs::VarLocation* R,
                     vs::VarLocation* W) {
  vs::VarNameIndex* Saved = D.Index;
  D.Index = nullptr;
  bool Found = vs::FindVariable(D, Name, &Guid, Writable, R, W);
  D.Index = Saved;
  return Found;
}

inline bool SameLocation(const vs::VarLocation& A, const vs::VarLocation& B) {
  return A.Record == B.Record && A.Newest == B.Newest && A.Store == B.Store &&
         (A.Record == nullptr || A.NameLength == B.NameLength);
}

}  // namespace vstest
