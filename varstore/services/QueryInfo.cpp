// QueryVariableInfo. No running counters are kept: every call compacts a copy
// of the store in a scratch block and measures it.
#include "varstore/services/QueryInfo.h"

#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/ServicesState.h"
#include "varstore/services/SetVariable.h"

namespace vs {

namespace {
constexpr UINT64 MAX_VARIABLE_RECORD = 0xFFFF;
// A record header and an inline GUID.
constexpr UINT64 RECORD_OVERHEAD = NVAR_HEADER_SIZE + NVAR_GUID_SLOT;
}  // namespace

EFI_STATUS QueryVariableInfo(ServicesState& D, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (Attributes == 0 || (Attributes & ~VARIABLE_ATTRIBUTES_ALLOWED) || Attributes == EFI_VARIABLE_NON_VOLATILE ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS)
    return EFI_INVALID_PARAMETER;
  if (!MaximumVariableStorageSize || !RemainingVariableStorageSize || !MaximumVariableSize) return EFI_INVALID_PARAMETER;

  VarStoreInfo* Store = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? D.StoreSet.Main : D.StoreSet.Volatile;
  if (!Store) return EFI_INVALID_PARAMETER;

  VarStoreInfo Image;
  smmenv::ZeroMem(&Image, sizeof(Image));
  EFI_STATUS Status = RebuildStoreFiltered(D, Store, nullptr, nullptr, &Image, nullptr);
  if (EFI_ERROR(Status)) {
    if (Image.Begin) ScratchFree(&D.Scratch, Image.Begin);
    return Status;
  }
  // The gap between the last record and the GUID table, less one slot held
  // back for a new GUID.
  UINT64 End = reinterpret_cast<UINT64>(Image.Begin) + Image.Size;
  UINT64 Used = reinterpret_cast<UINT64>(Image.Free) + NVAR_GUID_SLOT * (static_cast<UINT64>(Image.GuidCount) + 1);
  UINT64 Remaining = End > Used ? End - Used : 0;
  ScratchFree(&D.Scratch, Image.Begin);

  UINT64 Largest = Remaining < MAX_VARIABLE_RECORD ? Remaining : MAX_VARIABLE_RECORD;
  *MaximumVariableStorageSize = Store->Size;
  *RemainingVariableStorageSize = Remaining;
  *MaximumVariableSize = Largest > RECORD_OVERHEAD ? Largest - RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}

}  // namespace vs
