// What the defaults layer adds to the driver state: which container each
// defaults slot was opened from, and the rebuild whose post-copy hooks run.
#pragma once

#include "varstore/access/AccessState.h"

namespace vs {

// Hook context, recorded only while a hook table runs (rebuilds do not nest).
struct RebuildHookContext {
  VarStoreInfo* Source;
  VarStoreInfo* Destination;
};

struct DefaultsState : AccessState {
  // Source and destination of the rebuild whose post-copy hooks are running.
  RebuildHookContext HookContext;
  // Container each defaults slot of the store set was opened from (DEFAULTS_SLOT_*).
  UINT8 DefaultsSlot[MAX_STORES];
};

}  // namespace vs
