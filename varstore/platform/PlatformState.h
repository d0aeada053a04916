// What the board's own rules add to the driver state: the lock mailbox and
// password state, and the write-filter-armed flag (set by the communication
// handler, read by the password hook).
#pragma once

#include "varstore/platform/PasswordLock.h"
#include "varstore/policy/PolicyState.h"

namespace vs {

struct PlatformState : PolicyState {
  PasswordLockState Password;
  // One-way mode flag.
  UINT8 WriteFilterArmed;
};

// The driver instance, for functions reached through tables without context;
// null before the entry ran. Defined with the driver instance.
PlatformState* PlatformInstance();

}  // namespace vs
