// What the policy layer adds to the driver state: the policy engine, the
// properties and check handlers, the MOR filter and the exit-boot flag.
#pragma once

#include "varstore/policy/Mor.h"
#include "varstore/services/ServicesState.h"

namespace vs {

struct PolicyEngine;
struct VarCheckState;

struct PolicyState : ServicesState {
  PolicyEngine* Policy;   // variable policy engine state (pool)
  VarCheckState* Checks;  // variable properties and check handlers (pool)
  // Located once at start-up; null: communication buffers are refused.
  CommBufferCheckProtocol* CommBufferCheck;
  // One-way mode flag.
  UINT8 ExitBootServices;
  // MOR filter: armed flag, lock state and the lock key's slot.
  MorState Mor;
  // Set when the ready-to-lock notification could not be registered: the
  // ready-to-lock handling then runs at the first point that always comes
  // (exit of boot services in SMM, the switch to runtime), so requests from
  // the operating system are never trusted for want of a notification.
  UINT8 LockWithoutNotification;
};

// The driver instance, for functions reached through tables without context;
// null before the entry ran. Defined with the driver instance.
PolicyState* PolicyInstance();

}  // namespace vs
