// QueryVariableInfo: sizes of the compacted store a reclaim would write, so
// the free space reported is what a reclaim would make available.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct ServicesState;

// Outputs are written only on EFI_SUCCESS.
EFI_STATUS QueryVariableInfo(ServicesState& D, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

// Free offset (from Begin) and GUID count of the image a rebuild of Store
// without filter or hooks would produce, measured without writing it. Takes
// one scratch block for the walk and gives it back.
EFI_STATUS MeasureCompacted(ServicesState& D, VarStoreInfo* Store, UINT64* Free, UINT64* GuidCount);

}  // namespace vs
