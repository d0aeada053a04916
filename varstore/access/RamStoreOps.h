// Store operations for stores that live only in memory: the image is the store.
#pragma once

#include "varstore/store/StoreAccessOps.h"

namespace vs {

struct AccessState;

struct RamStoreOps {
  StoreAccessOps Ops;
  AccessState* Driver;  // the driver's runtime flag, environment and write counters
};

void InitRamStoreOps(RamStoreOps* Ops, AccessState* Driver);

}  // namespace vs
