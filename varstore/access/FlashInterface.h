// The platform's flash service, as its protocol hands it out.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

// Addresses are flash addresses; slot 3 is unused.
struct FlashInterface {
  EFI_STATUS(EFIAPI* Read)(UINTN Address, UINTN Size, VOID* Buffer);
  EFI_STATUS(EFIAPI* Erase)(UINTN Address, UINTN Size);
  EFI_STATUS(EFIAPI* Write)(UINTN Address, UINTN Size, const VOID* Buffer);
  VOID* Reserved3;
  EFI_STATUS(EFIAPI* WriteEnable)();
  EFI_STATUS(EFIAPI* WriteDisable)();
};
static_assert(__builtin_offsetof(FlashInterface, WriteEnable) == 32);

constexpr UINTN FLASH_BLOCK_SIZE = 4096;

}  // namespace vs
