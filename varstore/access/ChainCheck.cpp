#include "varstore/access/ChainCheck.h"

namespace vs {

namespace {
// Without a free scratch block the check still runs, a window at a time.
constexpr UINTN FALLBACK_MAP_BYTES = 256;
}  // namespace

void CheckUpdateChains(ScratchPool* Pool, VarStoreInfo* Store) {
  if (Store == nullptr || Store->ChainsChecked) return;
  UINTN Need = ChainMapBytes(Store);
  UINTN Block = Pool != nullptr ? ScratchBlockSize(Pool) : 0;
  UINT8* Map = ScratchAlloc(Pool, Need < Block ? Need : Block);
  if (Map != nullptr) {
    CheckChains(Store, Map, Need < Block ? Need : Block);
    ScratchFree(Pool, Map);
    return;
  }
  UINT8 Small[FALLBACK_MAP_BYTES];
  CheckChains(Store, Small, sizeof(Small));
}

}  // namespace vs
