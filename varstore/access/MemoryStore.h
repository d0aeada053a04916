// Memory stores: an empty store in a scratch block, changed through the
// memory operation set; rebuilds assemble their images in them.
#pragma once

#include "varstore/access/AccessState.h"

namespace vs {

// Store->Begin is a scratch block the caller releases with ScratchFree.
EFI_STATUS CreateMemoryStore(AccessState& D, VarStoreInfo* Store, UINT64 Size, UINT32 HeaderSize, UINT8 Flags);

}  // namespace vs
