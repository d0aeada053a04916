// GetVariable, GetNextVariableName and the runtime-visibility rule.
#include "varstore/services/Variables.h"

#include "varstore/services/HookChains.h"
#include "varstore/services/ServicesState.h"

namespace vs {

bool RuntimeOnly(const ServicesState& D) { return D.Runtime && D.RuntimeCheckOn; }

EFI_STATUS GetVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                       VOID* Data) {
  if (!VariableName || !VendorGuid || !DataSize || (!Data && *DataSize != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS St = RunGetVariableHooks(D, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (St != EFI_UNSUPPORTED) return St;
  return ReadVariable(D, VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS ReadVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                        VOID* Data) {
  if (!VendorGuid || !DataSize || (!Data && *DataSize != 0)) return EFI_INVALID_PARAMETER;
  VarLocation Loc;
  if (!FindVariable(D, VariableName, VendorGuid, false, &Loc, nullptr)) return EFI_NOT_FOUND;
  if (RuntimeOnly(D) && !(RecFlags(Loc.Record) & REC_RUNTIME)) return EFI_NOT_FOUND;
  EFI_STATUS St = ReadRecord(Loc.Newest, Loc.NameLength, nullptr, DataSize, Data, Loc.Store);
  if (Attributes && (St == EFI_SUCCESS || St == EFI_BUFFER_TOO_SMALL)) {
    EFI_STATUS A = AttributesOf(Loc.Record, Loc.Store, Attributes);
    if (EFI_ERROR(A)) return A;
  }
  return St;
}

EFI_STATUS GetNextVariableName(ServicesState& D, UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (!VariableNameSize || !VariableName || !VendorGuid) return EFI_INVALID_PARAMETER;
  // The name must be terminated inside the buffer the caller declares.
  UINTN Chars = *VariableNameSize / sizeof(CHAR16);
  UINTN I = 0;
  while (I < Chars && VariableName[I] != 0) ++I;
  if (I == Chars) return EFI_INVALID_PARAMETER;
  return GetNextAcrossStores(VariableNameSize, VariableName, VendorGuid, &D.StoreSet, RuntimeOnly(D));
}

EFI_STATUS EFIAPI DisableRuntimeAttributeCheck(BOOLEAN Disable) {
  if (ServicesInstance()) ServicesInstance()->RuntimeCheckOn = Disable ? 0 : 1;
  return EFI_SUCCESS;
}

}  // namespace vs
