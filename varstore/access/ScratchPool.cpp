// Scratch pool: one buffer split into three equal blocks. Users free every
// block before their request ends; blocks are handed out uncleared.
#include "varstore/access/ScratchPool.h"

namespace vs {

namespace {
constexpr UINT32 SCRATCH_BLOCKS = 3;
}

UINT8* ScratchAlloc(ScratchPool* Pool, UINTN Size) {
  if (Pool == nullptr || Pool->Base == nullptr) return nullptr;
  UINTN Block = ScratchBlockSize(Pool);
  if (Block == 0 || Size > Block) return nullptr;
  for (UINT32 I = 0; I < SCRATCH_BLOCKS; ++I) {
    UINT8 Bit = static_cast<UINT8>(1u << I);
    if ((Pool->InUse & Bit) == 0) {
      Pool->InUse = static_cast<UINT8>(Pool->InUse | Bit);
      return Pool->Base + I * Block;
    }
  }
  return nullptr;
}

void ScratchFree(ScratchPool* Pool, const void* Address) {
  if (Pool == nullptr || Pool->Base == nullptr || Address == nullptr) return;
  UINTN Block = ScratchBlockSize(Pool);
  if (Block == 0) return;
  for (UINT32 I = 0; I < SCRATCH_BLOCKS; ++I) {
    if (Address == Pool->Base + I * Block) {
      Pool->InUse = static_cast<UINT8>(Pool->InUse & ~(1u << I));
      return;
    }
  }
}

}  // namespace vs
