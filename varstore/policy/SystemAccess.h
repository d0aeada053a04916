// The "SystemAccess" predicate: the board's own switch that, while it holds 0,
// lets the boot-time firmware change the Secure Boot settings and keys.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

// {E770BB69-BCB4-4D04-9E97-23FF9456FEAC}
constexpr EFI_GUID gSystemAccessGuid = {0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

// A variable reader behind the hook chains.
using SystemAccessReader = EFI_STATUS (*)(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                                          UINTN* DataSize, VOID* Data);

// True when "SystemAccess" reads as one byte 0 with attributes exactly BS:
// a variable that only the boot-time firmware can have made.
bool IsSystemAccessZero(SystemAccessReader Read, VOID* Context);

}  // namespace vs
