// The fixed hook chains in front of GetVariable and SetVariable and after
// SetVariable. A hook steps aside with EFI_UNSUPPORTED; anything else decides.
// The members are named by the driver entry, which defines the three tables.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct ServicesState;

using GetVariableHook = EFI_STATUS (*)(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
using SetVariableHook = EFI_STATUS (*)(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
using PostSetVariableHook = EFI_STATUS (*)(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data, EFI_STATUS Status);

// The chains in their order; each table ends with a null entry.
extern const GetVariableHook GetVariableHooks[];
extern const SetVariableHook SetVariableHooks[];
extern const PostSetVariableHook PostSetVariableHooks[];

EFI_STATUS RunGetVariableHooks(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS RunSetVariableHooks(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
void RunPostSetVariableHooks(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data, EFI_STATUS Status);

}  // namespace vs
