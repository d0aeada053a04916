// Store update protocol: lets other SMM components merge the preserved
// variables of the main store into a new store image (and optionally commit
// it), and move the main store to other flash areas inside the flash window.
#pragma once

#include "uefi/UefiBase.h"
#include "varstore/access/StoreHeader.h"  // gNvarStoreFileGuid: the file an adopted store must hold

namespace vs {

struct ServicesState;

// {F3224A5E-17A3-47C2-A38B-481456863C74}
constexpr EFI_GUID gStoreUpdateProtocolGuid = {0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};

struct StoreUpdateProtocol {
  EFI_STATUS(EFIAPI* UpdateStoreImage)(StoreUpdateProtocol* This, VOID* Image, UINTN Size, BOOLEAN Commit);
  EFI_STATUS(EFIAPI* RelocateStoreAreas)(StoreUpdateProtocol* This, EFI_PHYSICAL_ADDRESS NewMain,
                                         EFI_PHYSICAL_ADDRESS NewBackup, UINTN Size);
};
static_assert(sizeof(StoreUpdateProtocol) == 16);
static_assert(__builtin_offsetof(StoreUpdateProtocol, UpdateStoreImage) == 0);
static_assert(__builtin_offsetof(StoreUpdateProtocol, RelocateStoreAreas) == 8);

// The interface to install; its entries reach the driver through ServicesInstance().
extern StoreUpdateProtocol gStoreUpdateProtocol;

// Merges the preserved variables and boot options of Main into the caller's
// image; with Commit also makes it Main's contents.
EFI_STATUS UpdateStoreImage(ServicesState& D, VOID* Image, UINTN Size, BOOLEAN Commit);
// Adopts the store found at NewMain (NewBackup, when not 0, must be blank),
// carrying the preserved variables and boot options of the current Main over.
EFI_STATUS RelocateStoreAreas(ServicesState& D, EFI_PHYSICAL_ADDRESS NewMain, EFI_PHYSICAL_ADDRESS NewBackup, UINTN Size);

}  // namespace vs
