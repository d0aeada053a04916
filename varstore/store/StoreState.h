// What the store layer uses of the driver instance: the environment, the
// ordered store set and the name index over it. Each layer above extends the
// state of the layer below it; the driver instance (entry/) is the last.
#pragma once

#include "smmenv/SmmEnv.h"
#include "varstore/store/VarStore.h"

namespace vs {

struct VarNameIndex;

struct StoreState {
  smmenv::SmmEnv Env;
  VarStoreSet StoreSet;
  VarNameIndex* Index;  // null: lookups scan the stores
};

}  // namespace vs
