// Memory-overwrite-request filter. Until the ready-to-lock handler arms it, no
// MOR rule applies and every request goes on to the hooked path.
#include "varstore/policy/Mor.h"

#include "varstore/comm/VarPolicy.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/VarCheck.h"

namespace vs {

EFI_STATUS MorFilter(VarDriver& D, CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  return EFI_UNSUPPORTED;
}

void PrepareMorLockKey(VarDriver& D) {}

EFI_STATUS ReadyToLockHandler(VarDriver& D) {
  D.ReadyToLock = 1;
  LockPolicyInterface(D);
  LockVarChecks(D);
  return EFI_SUCCESS;
}

}  // namespace vs
