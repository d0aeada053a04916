// Authenticated-write dispatch: the verifier the entry wires decides; without
// one, counter-based writes are never accepted and a request that needs a
// signature is refused.
#include "varstore/services/ServicesState.h"
#include "varstore/services/SetVariable.h"

namespace vs {

EFI_STATUS VerifyAuthenticatedWrite(ServicesState& D, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    const UINT32* Attributes, VOID** Data, UINTN* DataSize, const VOID* OldData,
                                    UINTN OldDataSize, VarAuthInfo* Auth) {
  if (D.Hooks && D.Hooks->VerifyAuthenticatedWrite)
    return D.Hooks->VerifyAuthenticatedWrite(D, VariableName, VendorGuid, Attributes, Data, DataSize, OldData,
                                             OldDataSize, Auth);
  constexpr UINT32 AuthBits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  UINT32 A = *Attributes;
  UINT32 K = Auth->AuthFlags & AuthBits;
  if (A & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  if (!(A & AuthBits) && K == 0) return EFI_SUCCESS;
  // A stored authenticated variable is rewritten with its own kind or deleted with attributes 0.
  if (K != 0 && A != 0 && (A & K) == 0) return EFI_SECURITY_VIOLATION;
  if (*DataSize == 0 || !*Data) return EFI_SECURITY_VIOLATION;
  // Signature verification needs the SMM crypto service.
  return EFI_UNSUPPORTED;
}

}  // namespace vs
