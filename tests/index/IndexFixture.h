// A test driver with a name index over caller-owned pool memory, and the
// scanning answer to compare it with.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "testsupport/StoreBuilder.h"
#include "varstore/store/NameIndex.h"

namespace vstest {

struct IndexedDriver : TestDriver {
  std::vector<uint64_t> PoolMem;  // 8-byte aligned backing for the nodes
  vs::VarNameIndex X{};

  // Attaches an index with a pool of PoolSize bytes and rebuilds it.
  void AttachIndex(UINT64 PoolSize = vs::INDEX_POOL_SIZE) {
    PoolMem.assign((PoolSize + 7) / 8, 0xCCCCCCCCCCCCCCCCull);
    vs::IndexInit(&X, reinterpret_cast<UINT8*>(PoolMem.data()), PoolSize);
    D->Index = &X;
    vs::IndexRebuild(*D);
  }

  vs::VarDriver& Drv() { return *D; }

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
inline bool ScanFind(vs::VarDriver& D, const CHAR16* Name, const EFI_GUID& Guid, bool Writable, vs::VarLocation* R,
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
