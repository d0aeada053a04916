// The update-chain check of a store (CheckChains) with its map taken from the
// scratch pool for the length of the check.
#pragma once

#include "varstore/access/ScratchPool.h"
#include "varstore/store/VarStore.h"

namespace vs {

// Marks Store NeedsRebuild when its update chains do not stay apart; does
// nothing when the contents its last scan saw were already judged.
void CheckUpdateChains(ScratchPool* Pool, VarStoreInfo* Store);

}  // namespace vs
