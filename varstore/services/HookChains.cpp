// The hook chain runners; the tables are the driver entry's.
#include "varstore/services/HookChains.h"

namespace vs {

EFI_STATUS RunGetVariableHooks(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  EFI_STATUS Result = EFI_UNSUPPORTED;
  for (const GetVariableHook* H = GetVariableHooks; *H && Result == EFI_UNSUPPORTED; ++H) {
    Result = (*H)(D, Name, Guid, Attributes, DataSize, Data);
  }
  return Result;
}

EFI_STATUS RunSetVariableHooks(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  EFI_STATUS Result = EFI_UNSUPPORTED;
  for (const SetVariableHook* H = SetVariableHooks; *H && Result == EFI_UNSUPPORTED; ++H) {
    Result = (*H)(D, Name, Guid, Attributes, DataSize, Data);
  }
  return Result;
}

void RunPostSetVariableHooks(ServicesState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data,
                             EFI_STATUS Status) {
  // The members' results are not the request's: the status passes unchanged.
  for (const PostSetVariableHook* H = PostSetVariableHooks; *H; ++H) {
    if ((*H)(D, Name, Guid, Attributes, DataSize, Data, Status) != EFI_UNSUPPORTED) break;
  }
}

}  // namespace vs
