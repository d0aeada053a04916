// Store operations for the flash-backed main store. Flash is always written
// before the memory image, and a failed flash operation re-reads the flash
// into the image.
#pragma once

#include "varstore/access/FlashInterface.h"
#include "varstore/store/StoreAccessOps.h"

namespace vs {

struct AccessState;

struct FlashStoreOps {
  StoreAccessOps Ops;
  UINTN BackupArea;  // flash address of the second area, 0 with one area
  INTN FlashDelta;   // MainArea - image address
  UINTN MainArea;    // flash address of the area in force
  FlashInterface* Flash;
  AccessState* Driver;  // the driver's scratch pool, runtime flag, environment and write counters
  // Set once the state byte of the area in force was programmed whole in this
  // load (cleared by LoadStore): a torn program of it may have left bits that
  // decide differently at the next boot which area is in force.
  UINT8 StateSettled;
};
static_assert(__builtin_offsetof(FlashStoreOps, BackupArea) == 72);
static_assert(__builtin_offsetof(FlashStoreOps, Flash) == 96);

void InitFlashStoreOps(FlashStoreOps* Ops, AccessState* Driver, FlashInterface* Flash, UINTN MainArea, UINTN BackupArea);

}  // namespace vs
