// Setting-provider hooks: a fixed list of settings, each a byte range of one
// variable, whose live owner is another SMM component found at every call as
// an SMM configuration-table entry. Reads get the provider's current values
// laid over the stored data; successful writes are handed to the provider.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct PlatformState;

// {8D4982D8-EB15-4F44-ABE9-E6075FE06B15}
constexpr EFI_GUID gSettingProviderTableGuid = {0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// One setting; the provider receives a pointer to a row, so the layout is shared.
struct SettingProviderRow {
  UINT64 SettingId;
  EFI_GUID VendorGuid;
  const CHAR16* VariableName;
  UINT64 Offset;
  UINT64 Size;
};
static_assert(sizeof(SettingProviderRow) == 48);
static_assert(__builtin_offsetof(SettingProviderRow, SettingId) == 0);
static_assert(__builtin_offsetof(SettingProviderRow, VendorGuid) == 8);
static_assert(__builtin_offsetof(SettingProviderRow, VariableName) == 24);
static_assert(__builtin_offsetof(SettingProviderRow, Offset) == 32);
static_assert(__builtin_offsetof(SettingProviderRow, Size) == 40);

// The interface the configuration-table entry points at (its first two members).
struct SettingProvider {
  EFI_STATUS(EFIAPI* GetSettingValue)(const SettingProviderRow* Row, VOID** Value, UINTN* ValueSize);
  EFI_STATUS(EFIAPI* SetSettingValue)(const SettingProviderRow* Row, VOID* Value, UINTN ValueSize);
};

constexpr UINTN SETTING_ROW_COUNT = 21;
extern const SettingProviderRow SettingRows[SETTING_ROW_COUNT];

EFI_STATUS SettingProviderGetHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS SettingProviderPostWriteHook(PlatformState& D, CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                        VOID* Data, EFI_STATUS Status);

}  // namespace vs
