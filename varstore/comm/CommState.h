// What the communication handlers add to the driver state.
#pragma once

#include "varstore/policy/PolicyState.h"

namespace vs {

struct CommState : PolicyState {
  // One-way mode flag.
  UINT8 WriteFilterArmed;
};

// The driver instance, for functions reached through tables without context;
// null before the entry ran. Defined with the driver instance.
CommState* CommInstance();

}  // namespace vs
