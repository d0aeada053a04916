// Private success values of the store operations, carried in EFI_STATUS.
// Callers test them as non-negative; they never leave the driver.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

constexpr EFI_STATUS STORE_FORMATTED = 3;
constexpr EFI_STATUS STORE_REMARKED = 5;
constexpr EFI_STATUS EMPTIED_IN_PLACE = 0x4000000000000001ULL;

}  // namespace vs
