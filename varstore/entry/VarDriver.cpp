#include "varstore/entry/VarDriver.h"

#include "varstore/entry/DriverEntry.h"
#include "varstore/entry/SecureBootWiring.h"
#include "varstore/policy/VarCheck.h"

namespace vs {

VarDriver* gVarDriver = nullptr;

ServicesState* ServicesInstance() { return gVarDriver; }
PolicyState* PolicyInstance() { return gVarDriver; }
PlatformState* PlatformInstance() { return gVarDriver; }
CommState* CommInstance() { return gVarDriver; }

namespace {

// The services' calls upward. Every ServicesState of this driver is the base
// of a VarDriver, so the casts below name the object's own type.
EFI_STATUS HookCheckRequest(ServicesState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID* Data) {
  return CheckSetVariableRequest(static_cast<VarDriver&>(S), Name, Guid, Attributes, DataSize, Data);
}

bool HookIsTrustedRequest(const ServicesState& S) { return IsTrustedRequest(static_cast<const VarDriver&>(S)); }

EFI_STATUS HookMirrorAfterSetVariable(ServicesState& S, UINT32 Attributes, UINTN DataSize, EFI_STATUS Status,
                                      bool MainChanged, bool VolatileChanged) {
  return MirrorAfterSetVariable(static_cast<VarDriver&>(S), Attributes, DataSize, Status, MainChanged, VolatileChanged);
}

void HookMirrorToBootCopy(ServicesState& S, bool MainChanged, bool VolatileChanged) {
  MirrorToBootCopy(static_cast<VarDriver&>(S), MainChanged, VolatileChanged);
}

constexpr ServiceHooks kServiceHooks = {
    HookCheckRequest,
    HookIsTrustedRequest,
    HookMirrorAfterSetVariable,
    HookMirrorToBootCopy,
    SecureBootVerifyWrite,
};

}  // namespace

void InitVarDriver(VarDriver* D) {
  smmenv::ZeroMem(D, sizeof(*D));
  D->RuntimeCheckOn = 1;
  D->Hooks = &kServiceHooks;
  InitPasswordLock(D->Password);
}

}  // namespace vs
