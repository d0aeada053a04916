// SetupFieldMap's entry as the tests call it: the linked-in driver, or the
// image VARSTORE_SETUPMAP_IMAGE names, loaded afresh into the current
// platform's SMRAM at every call (each call is a boot).
#pragma once

#include "uefi/UefiTables.h"

namespace emu {

EFI_STATUS SetupFieldMapEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

}  // namespace emu
