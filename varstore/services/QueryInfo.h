// QueryVariableInfo: sizes measured on a compacted copy of the store, so the
// free space reported is what a reclaim would make available.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct ServicesState;

// Outputs are written only on EFI_SUCCESS.
EFI_STATUS QueryVariableInfo(ServicesState& D, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

}  // namespace vs
