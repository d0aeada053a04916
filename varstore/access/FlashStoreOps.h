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
  // Offset in the image of one byte to program again, as the image holds it,
  // before the first change of this load (0: none). Cleared by LoadStore and
  // by a successful FormatStore: the byte then no longer is the store's.
  UINT32 SettleOffset;
};
static_assert(__builtin_offsetof(FlashStoreOps, BackupArea) == 72);
static_assert(__builtin_offsetof(FlashStoreOps, Flash) == 96);

// Asks that the byte at ImageByte (inside the image of the area in force) be
// programmed again with its image value before anything else of this load is
// written, so that cleared bits a torn program left unsettled read the same
// from then on. The image value must clear only bits the medium is meant to
// hold cleared. A failure of that program fails the BeginUpdate that tried it
// (it is tried again at the next one). One byte at a time: a second call
// replaces the first.
void SettleAtFirstChange(FlashStoreOps* Ops, const UINT8* ImageByte);

void InitFlashStoreOps(FlashStoreOps* Ops, AccessState* Driver, FlashInterface* Flash, UINTN MainArea, UINTN BackupArea);

}  // namespace vs
