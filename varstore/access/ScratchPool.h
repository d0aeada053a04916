// Three equal scratch blocks for erases, rebuilds and comparisons.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct ScratchPool {
  UINT8* Base;
  UINT32 Size;
  UINT8 InUse;  // bit i: block i taken
};
UINT8* ScratchAlloc(ScratchPool* Pool, UINTN Size);
void ScratchFree(ScratchPool* Pool, const void* Address);
inline UINTN ScratchBlockSize(const ScratchPool* Pool) { return Pool->Size / 3; }

}  // namespace vs
