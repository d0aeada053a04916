// The SetVariable entries of the runtime-services table, the protocols and
// the communication buffer.
#pragma once

#include "varstore/policy/PolicyState.h"

namespace vs {

// Untrusted entry (runtime-services table, private protocol, communication
// buffer): MOR filter, then HookedSetVariable.
EFI_STATUS SetVariable(PolicyState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// Trusted entry (SMM variable protocol, policy protocol): SetVariable with the
// request-source byte cleared for the length of the call.
EFI_STATUS TrustedSetVariable(PolicyState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);

}  // namespace vs
