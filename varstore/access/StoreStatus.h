// Private success values of the store operations, carried in EFI_STATUS.
// Callers test them as non-negative; they never leave the driver.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

constexpr EFI_STATUS StoreFormatted = 3;  // LoadStore reformatted an unusable store
constexpr EFI_STATUS StoreRemarked = 5;   // LoadStore marked a complete area for update
constexpr EFI_STATUS EmptiedInPlace = 0x4000000000000001ULL;  // FormatStore erased a single area in place

}  // namespace vs
