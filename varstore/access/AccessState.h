// What the store-access layer adds to the driver state: the scratch pool, the
// two operation sets and the write counters the mirroring compares.
#pragma once

#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/store/StoreState.h"

namespace vs {

struct AccessState : StoreState {
  ScratchPool Scratch;
  RamStoreOps RamOps;
  FlashStoreOps FlashOps;
  // Successful changes seen by the store operations, per store image; the
  // mirroring compares them around a request.
  UINT64 MainWrites;
  UINT64 VolatileWrites;
  // One-way switch to runtime: status codes are no longer reported.
  UINT8 Runtime;
};

// Called by the store operations after each successful change at Address.
void NoteStoreWrite(AccessState& A, const UINT8* Address);

}  // namespace vs
