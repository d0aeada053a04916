// Flash primitives on flash addresses. Both report a failure to the platform
// and leave the bytes outside the range as they were.
#pragma once

#include "varstore/access/FlashStoreOps.h"

namespace vs {

bool FlashWrite(FlashStoreOps* Ops, UINTN Address, UINTN Size, const VOID* Buffer);
// Erases whole device blocks; the bytes of the first and last block outside
// the range are saved in a scratch block and written back.
bool FlashErase(FlashStoreOps* Ops, UINTN Address, UINTN Size);

}  // namespace vs
