// Reset of the main store to its defaults: a rebuild of Main without the
// variables that have a default, committed like a reclaim.
#pragma once

#include "varstore/services/ServicesState.h"

namespace vs {

// Rebuilds Main without the variables that have a default (RESET_* mode bits
// of defaults/Defaults.h); the containers come from the built-in image when
// UseImage, else from Main.
// Nothing is written when the result would not differ. *Untouched (when
// given) is set when Main's bytes and descriptor were left alone: UseImage
// and no built-in image to reset from.
EFI_STATUS ResetToDefaults(ServicesState& D, VarStoreInfo* Main, bool UseImage, UINT32 Mode,
                           bool* Untouched = nullptr);

}  // namespace vs
