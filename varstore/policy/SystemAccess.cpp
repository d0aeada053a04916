#include "varstore/policy/SystemAccess.h"

namespace vs {

bool IsSystemAccessZero(SystemAccessReader Read, VOID* Context) {
  if (!Read) return false;
  UINT8 Value = 0xFF;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = Read(Context, u"SystemAccess", &gSystemAccessGuid, &Attributes, &Size, &Value);
  return Status == EFI_SUCCESS && Size == 1 && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Value == 0;
}

}  // namespace vs
