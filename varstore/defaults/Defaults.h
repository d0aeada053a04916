// Standard and manufacturing defaults: the containers "StdDefaults" and
// "MfgDefaults" (DefaultsGuid) hold whole nested stores that are placed in the
// store list behind or before the main store, kept valid when the main image
// moves, and used to reset the main store to its defaults.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

struct DefaultsState;

// StoreSetFlags bits.
constexpr UINT32 STORESET_MANUFACTURING = 0x01;
constexpr UINT32 STORESET_RESET_DEFAULTS = 0x02;
constexpr UINT32 STORESET_STD_DEFAULTS_FIRST = 0x04;
constexpr UINT32 STORESET_MEMORY_ONLY = 0x08;

// Flags of a nested defaults store (STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER).
constexpr UINT8 DEFAULTS_STORE_FLAGS = 0x07;

// DefaultsState::DefaultsSlot values: which container a defaults slot describes.
constexpr UINT8 DEFAULTS_SLOT_NONE = 0;
constexpr UINT8 DEFAULTS_SLOT_STD = 1;
constexpr UINT8 DEFAULTS_SLOT_MFG = 2;

// ResetToDefaults mode bits (services/DefaultsReset.h).
constexpr UINT32 RESET_KEEP_WITHOUT_DEFAULT = 0x01;  // keep variables "StdDefaults" lacks
constexpr UINT32 RESET_KEEP_PRESERVED = 0x02;        // keep the preserve list, carry the boot order over

// {9221315B-30BB-46B5-813E-1B1BF4712BD3}: firmware file holding the built-in defaults image.
constexpr EFI_GUID gDefaultsImageFileGuid = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

extern const CHAR16 kStdDefaultsName[];  // "StdDefaults"
extern const CHAR16 kMfgDefaultsName[];  // "MfgDefaults"

// Fills the store set from the main descriptor in the order StoreSetFlags
// asks for (defaults that are missing are left out) and scans the main store,
// unless MainScanned says Main already holds a scan of its current bytes.
// The volatile store is not touched; bring-up appends it afterwards.
void BuildStoreList(DefaultsState& D, const VarStoreInfo* Main, bool MainScanned = false);

// Re-opens every defaults store that points into the main image, each under
// the container name it was opened with; a container that is gone leaves an
// empty store in its slot. Called after the main image changed.
void RelocateDefaultsStores(DefaultsState& D);

// The raw section of the defaults image file, from the first firmware volume
// that holds it. *Image is boot-services pool the caller frees with FreePool.
EFI_STATUS FindDefaultsImage(DefaultsState& D, VOID** Image, UINTN* Size);
// Frees an image FindDefaultsImage returned; null frees nothing.
void FreeDefaultsImage(DefaultsState& D, VOID* Image);

// Context of the defaults reset filter.
struct DefaultsResetContext {
  const VarStoreInfo* StdDefaults;  // null when the source has no "StdDefaults"
  UINT32 Mode;
};
// StoreFilter for CopyStoreFiltered; true: copy the variable into the reset image.
bool DefaultsResetFilter(DefaultsState& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid);

}  // namespace vs
