// The hook chains, fixed at build time. Members are added to these tables in
// their chain order; each table ends with a null entry.
#include "varstore/services/HookChains.h"

#include "varstore/entry/SecureBootWiring.h"

namespace vs {

namespace {

constexpr GetVariableHook kGetVariableHooks[] = {
    SecureBootEnableReadMember,
    nullptr,
};

constexpr SetVariableHook kSetVariableHooks[] = {
    SecureBootEnableWriteMember,
    SecureBootSetupGuardMember,
    KeyVariableMember,
    ReadOnlyModeGuardMember,
    nullptr,
};

constexpr PostSetVariableHook kPostSetVariableHooks[] = {
    nullptr,
};

}  // namespace

EFI_STATUS RunGetVariableHooks(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  EFI_STATUS Result = EFI_UNSUPPORTED;
  for (const GetVariableHook* H = kGetVariableHooks; *H && Result == EFI_UNSUPPORTED; ++H) {
    Result = (*H)(D, Name, Guid, Attributes, DataSize, Data);
  }
  return Result;
}

EFI_STATUS RunSetVariableHooks(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  EFI_STATUS Result = EFI_UNSUPPORTED;
  for (const SetVariableHook* H = kSetVariableHooks; *H && Result == EFI_UNSUPPORTED; ++H) {
    Result = (*H)(D, Name, Guid, Attributes, DataSize, Data);
  }
  return Result;
}

void RunPostSetVariableHooks(VarDriver& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data,
                             EFI_STATUS Status) {
  // The members' results are not the request's: the status passes unchanged.
  for (const PostSetVariableHook* H = kPostSetVariableHooks; *H; ++H) {
    if ((*H)(D, Name, Guid, Attributes, DataSize, Data, Status) != EFI_UNSUPPORTED) break;
  }
}

}  // namespace vs
