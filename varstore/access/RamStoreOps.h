// Store operations for stores that live only in memory: the image is the store.
#pragma once

#include "varstore/store/StoreAccessOps.h"

namespace vs {

struct VarDriver;

struct RamStoreOps {
  StoreAccessOps Ops;
  VarDriver* Driver;
};

void InitRamStoreOps(RamStoreOps* Ops, VarDriver* Driver);

}  // namespace vs
