// The variable services as the driver core implements them. Platform-facing
// EFIAPI entries (protocols, runtime-services table, communication buffer)
// call these with the driver instance.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct ServicesState;

EFI_STATUS GetVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
// GetVariable without the hook chain and without the name null check.
EFI_STATUS ReadVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS GetNextVariableName(ServicesState& D, UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
// Published as an SMM configuration table; reaches the instance through ServicesInstance().
EFI_STATUS EFIAPI DisableRuntimeAttributeCheck(BOOLEAN Disable);
bool RuntimeOnly(const ServicesState& D);

// {F7CA7568-5A09-4D2C-8A9B-758468592AE2}
constexpr EFI_GUID gRuntimeAttributeSwitchGuid = {0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};

}  // namespace vs
