// The SetVariable write path: the two entries, the hooked path shared with
// start-up writes, the store write itself and the argument checks.
#pragma once

#include "varstore/store/Append.h"

namespace vs {

// Untrusted entry (runtime-services table, private protocol, communication
// buffer): MOR filter, then HookedSetVariable.
EFI_STATUS SetVariable(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// Trusted entry (SMM variable protocol, policy protocol): SetVariable with the
// request-source byte cleared for the length of the call.
EFI_STATUS TrustedSetVariable(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// SetVariable without the MOR filter and without mirroring: checks, platform
// bracket, SetVariable hook chain, WriteVariable, post-SetVariable hooks.
EFI_STATUS HookedSetVariable(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// The store write alone (repeats the argument checks); hooks that let a write
// through call it so as not to re-enter the chains.
EFI_STATUS WriteVariable(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
// Argument, standard-name and property/handler checks; EFI_SUCCESS or the refusal.
EFI_STATUS ValidateSetVariable(VarDriver& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data);

// A new value of a defaults container ("StdDefaults"/"MfgDefaults"): every
// variable it holds must pass ValidateSetVariable and agree with the current
// container in size (one "PlatformLang" exception) and attributes, and a
// write-protected one also in value.
EFI_STATUS ValidateDefaultsUpdate(VarDriver& D, const CHAR16* ContainerName, const VOID* Value, UINTN Size);

// The verifier of authenticated writes, supplied from above the services.
struct AuthWriteVerifier {
  VOID* Context;
  EFI_STATUS (*Verify)(VOID* Context, const CHAR16* VariableName, const EFI_GUID* VendorGuid, const UINT32* Attributes,
                       VOID** Data, UINTN* DataSize, const VOID* OldData, UINTN OldDataSize, VarAuthInfo* Auth);
};

// Authenticated-write verification, called once per store write after the
// lookup. On success *Data/*DataSize describe the payload to store and *Auth
// holds the new stamp and digest; EFI_ALREADY_STARTED: nothing to write.
EFI_STATUS VerifyAuthenticatedWrite(VarDriver& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    const UINT32* Attributes, VOID** Data, UINTN* DataSize, const VOID* OldData,
                                    UINTN OldDataSize, VarAuthInfo* Auth);

}  // namespace vs
