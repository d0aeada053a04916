// Store bring-up in SMRAM at start: the main store from its flash areas (or
// memory only), the default stores, the volatile store, the scratch pool and
// the name index; and the import of pre-memory variables left in HOBs.
#pragma once

#include "varstore/entry/VarDriver.h"

namespace vs {

// {C0EC00FD-C2F8-4E47-90EF-9C8155285BEC}
constexpr EFI_GUID gFlashAreaHobGuid = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
// {00FED7C6-AD32-4793-8194-D2D241A33F10}
constexpr EFI_GUID gPlatformFlashProtocolGuid = {0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};
// {9F7D5E81-252A-40E3-9106-D345255008BC}
constexpr EFI_GUID gPreMemoryListHobGuid = {0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
// {AAF32C78-947B-439A-A180-2E144EC37792}: variable HOB with authenticated headers.
constexpr EFI_GUID gAuthVariableHobGuid = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
// {DDCF3616-3275-4164-98B6-FE85707FFE7D}: variable HOB with plain headers.
constexpr EFI_GUID gPlainVariableHobGuid = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// Data of the flash-area HOB (after the 24-byte GUID-HOB header).
struct FlashAreaHobData {
  UINT64 MainAreaAddress;
  UINT64 BackupAreaAddress;
  UINT32 AreaSize;
  UINT32 Reserved;
  UINT32 StoreSetFlags;
};
static_assert(sizeof(FlashAreaHobData) == 32);
static_assert(__builtin_offsetof(FlashAreaHobData, AreaSize) == 16);
static_assert(__builtin_offsetof(FlashAreaHobData, StoreSetFlags) == 24);
constexpr UINTN FLASH_AREA_HOB_DATA_READ = 28;  // bytes of the data that are read

// The platform flash protocol: its first function yields the flash interface.
struct PlatformFlashProtocol {
  EFI_STATUS(EFIAPI* GetFlashInterface)(struct FlashInterface** Interface);
};

constexpr UINT32 MEMORY_ONLY_STORE_SIZE = 0x30000;
constexpr UINT32 MIN_SCRATCH_BLOCK = 0x10000;
constexpr UINT32 VOLATILE_STORE_SIZE = 0x10000;
constexpr UINTN PRE_MEMORY_LIST_MAX = 0xC000;

EFI_STATUS BringUpStores(VarDriver& D);
EFI_STATUS BringUpMainStore(VarDriver& D, const FlashAreaHobData* Hob);
EFI_STATUS ImportPreMemoryVariables(VarDriver& D);

}  // namespace vs
