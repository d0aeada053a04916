// The fixed hook chains in front of GetVariable and SetVariable and after
// SetVariable. A hook steps aside with EFI_UNSUPPORTED; anything else decides.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct VarDriver;

using GetVariableHook = EFI_STATUS (*)(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
using SetVariableHook = EFI_STATUS (*)(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
using PostSetVariableHook = EFI_STATUS (*)(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data, EFI_STATUS Status);

EFI_STATUS RunGetVariableHooks(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS RunSetVariableHooks(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
void RunPostSetVariableHooks(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data, EFI_STATUS Status);

}  // namespace vs
