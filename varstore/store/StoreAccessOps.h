// The operation table through which every store image is changed. A store
// descriptor carries a pointer to it (null for a read-only nested store); the
// appends here call it, the access layer implements it for memory and flash.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct StoreAccessOps {
  BOOLEAN(EFIAPI* BeginUpdate)(StoreAccessOps* Ops, UINT8* Address, UINTN Size);
  BOOLEAN(EFIAPI* EndUpdate)(StoreAccessOps* Ops, UINT8* Address, UINTN Size);
  BOOLEAN(EFIAPI* EraseRange)(StoreAccessOps* Ops, UINT8* Address, UINTN Size);
  BOOLEAN(EFIAPI* ProgramRange)(StoreAccessOps* Ops, UINT8* Destination, UINTN Size, const UINT8* Source);
  EFI_STATUS(EFIAPI* FormatStore)(StoreAccessOps* Ops, UINT8* Image, UINTN Size);
  EFI_STATUS(EFIAPI* FinishFormat)(StoreAccessOps* Ops, BOOLEAN Failed, UINT8* Image);
  EFI_STATUS(EFIAPI* ConvertStorePointers)(StoreAccessOps* Ops, UINT8* NewImage);
  EFI_STATUS(EFIAPI* CheckStore)(StoreAccessOps* Ops, UINT8* Image);
  EFI_STATUS(EFIAPI* LoadStore)(StoreAccessOps* Ops, UINT8* Buffer, UINTN Size, BOOLEAN NoRepair, UINT32* HeaderSize);
};
static_assert(sizeof(StoreAccessOps) == 72);

}  // namespace vs
