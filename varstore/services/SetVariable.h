// The SetVariable write path: the hooked path shared by the entries and
// start-up writes, the store write itself and the argument checks.
#pragma once

#include "varstore/services/ServicesState.h"
#include "varstore/store/Append.h"

namespace vs {

// Every attribute bit a SetVariable request may carry (non-volatile through append write).
constexpr UINT32 VARIABLE_ATTRIBUTES_ALLOWED = 0x7F;

// SetVariable without the MOR filter and without mirroring: checks, platform
// bracket, SetVariable hook chain, WriteVariable, post-SetVariable hooks.
EFI_STATUS HookedSetVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// The store write alone (repeats the argument checks); hooks that let a write
// through call it so as not to re-enter the chains.
EFI_STATUS WriteVariable(ServicesState& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// Argument checks, then the standard-name and property/handler checks of the
// layers above (ServiceHooks::CheckRequest); EFI_SUCCESS or the refusal.
EFI_STATUS ValidateSetVariable(ServicesState& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data);

// Start-up, after the main store's scan and before anything is written to
// it: when the flash main store ends with a delete marker, completes the
// delete it marks (an earlier record of that variable still reading valid)
// or has the marked record's flags programmed again at the first change of
// this load. The name index is built afterwards.
void SettleInterruptedDelete(ServicesState& D);

// A new value of a defaults container ("StdDefaults"/"MfgDefaults"): every
// variable it holds must pass ValidateSetVariable and agree with the current
// container in size (one "PlatformLang" exception) and attributes, and a
// write-protected one also in value.
EFI_STATUS ValidateDefaultsUpdate(ServicesState& D, const CHAR16* ContainerName, const VOID* Value, UINTN Size);


// Authenticated-write verification, called once per store write after the
// lookup. On success *Data/*DataSize describe the payload to store and *Auth
// holds the new stamp and digest; EFI_ALREADY_STARTED: nothing to write.
EFI_STATUS VerifyAuthenticatedWrite(ServicesState& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    const UINT32* Attributes, VOID** Data, UINTN* DataSize, const VOID* OldData,
                                    UINTN OldDataSize, VarAuthInfo* Auth);

}  // namespace vs
