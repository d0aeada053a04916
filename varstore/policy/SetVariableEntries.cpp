// The two SetVariable entries: the MOR filter in front of the hooked write
// path, and the mirroring of what the request changed behind it.
#include "varstore/policy/SetVariableEntries.h"

#include "varstore/policy/Mor.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/services/SetVariable.h"

namespace vs {

EFI_STATUS SetVariable(PolicyState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  const UINT64 MainBefore = D.MainWrites;
  const UINT64 VolatileBefore = D.VolatileWrites;
  EFI_STATUS Status = MorFilter(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status == EFI_UNSUPPORTED) Status = HookedSetVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  return D.Hooks->MirrorAfterSetVariable(D, Attributes, DataSize, Status, D.MainWrites != MainBefore,
                                         D.VolatileWrites != VolatileBefore);
}

EFI_STATUS TrustedSetVariable(PolicyState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID* Data) {
  TrustedRequestScope Trusted(D);
  return SetVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
}

}  // namespace vs
