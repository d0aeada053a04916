// What the communication handlers add to the driver state.
#pragma once

#include "varstore/platform/PlatformState.h"

namespace vs {

struct CommState : PlatformState {};

// The driver instance, for functions reached through tables without context;
// null before the entry ran. Defined with the driver instance.
CommState* CommInstance();

}  // namespace vs
