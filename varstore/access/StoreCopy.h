// Copying one variable between stores through a scratch block: the value,
// its attributes and, for an authenticated variable, its stamp and digest.
#pragma once

#include "varstore/access/ScratchPool.h"
#include "varstore/store/Append.h"

namespace vs {

// The two lookups of a copy, answered by a caller that indexes both stores:
// the first visible record of the variable in each store (null: none) and its
// stored name length, exactly as FindInStore would give them.
struct CopyLookup {
  UINT8* SourceRecord;
  UINTN SourceNameLength;
  UINT8* TargetRecord;
  UINTN TargetNameLength;
};
// Known null: both stores are searched.
EFI_STATUS CopyVariable(ScratchPool& Scratch, const CHAR16* Name, const EFI_GUID* Guid, VarStoreInfo* Source,
                        VarStoreInfo* Target, const CopyLookup* Known = nullptr);

}  // namespace vs
