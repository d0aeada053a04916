// Secure Boot in the composition root: the variable core handed to the Secure
// Boot state, the hook-chain members, the authenticated-write verifier and the
// start-up steps (state load, crypto service, pre-boot window).
#pragma once

#include "varstore/entry/VarDriver.h"

namespace vs {

// Start-up step of the service installation. Loads the state; when that
// succeeds the crypto service is taken now or through its installation
// notification. The window-closing notification is registered in every case.
// Returns the status of the load (the caller does not fail on it).
EFI_STATUS SetUpSecureBoot(VarDriver& D);

// Fills the core, the verifier and the initial state without touching the
// platform (also used by fixtures that build a driver by hand).
void WireSecureBoot(VarDriver& D);

// The services' verifier hook.
EFI_STATUS SecureBootVerifyWrite(ServicesState& S, const CHAR16* Name, const EFI_GUID* Guid, const UINT32* Attributes,
                                 VOID** Data, UINTN* DataSize, const VOID* OldData, UINTN OldDataSize, VarAuthInfo* Auth);

// Hook-chain members.
EFI_STATUS SecureBootEnableReadMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                      VOID* Data);
EFI_STATUS SecureBootEnableWriteMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                       VOID* Data);
EFI_STATUS SecureBootSetupGuardMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                      VOID* Data);
EFI_STATUS KeyVariableMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data);
EFI_STATUS ReadOnlyModeGuardMember(ServicesState& S, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                   VOID* Data);

}  // namespace vs
