// What the variable services add to the driver state: mode flags, the flash
// window, and the calls into the layers above them (the
// checks, the request source and the mirroring), which the entry wires.
#pragma once

#include "varstore/defaults/DefaultsState.h"

namespace vs {

struct ServicesState;
struct VarAuthInfo;

// Calls of the services into the layers above, filled in by the entry before
// the first request; never null once InitVarDriver ran.
struct ServiceHooks {
  // Standard-name, property and check-handler checks of a request whose
  // arguments passed; EFI_SUCCESS or the refusal.
  EFI_STATUS (*CheckRequest)(ServicesState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                             UINTN DataSize, const VOID* Data);
  // Whether the request being served comes from a trusted caller.
  bool (*IsTrustedRequest)(const ServicesState& S);
  // Mirroring after a SetVariable entry: decides what changed and mirrors it.
  EFI_STATUS (*MirrorAfterSetVariable)(ServicesState& S, UINT32 Attributes, UINTN DataSize, EFI_STATUS Status,
                                       bool MainChanged, bool VolatileChanged);
  // Copies the changed store images over the boot-time copies while mirroring is allowed.
  void (*MirrorToBootCopy)(ServicesState& S, bool MainChanged, bool VolatileChanged);
  // Authenticated-write verification (see VerifyAuthenticatedWrite); null:
  // writes that need a signature are refused.
  EFI_STATUS (*VerifyAuthenticatedWrite)(ServicesState& S, const CHAR16* Name, const EFI_GUID* Guid,
                                         const UINT32* Attributes, VOID** Data, UINTN* DataSize, const VOID* OldData,
                                         UINTN OldDataSize, VarAuthInfo* Auth);
};

struct ServicesState : DefaultsState {
  const ServiceHooks* Hooks;
  // Flash window (GCD descriptor holding the main area); both 0 when unset.
  UINT64 FlashWindowBase;
  UINT64 FlashWindowLength;
  // Bytes of SMRAM pages behind Main's image; 0 means Main.Size rounded up to pages.
  UINT64 MainImageCapacity;
  // One-way mode flag.
  UINT8 ReadyToLock;
  // Runtime-attribute check switch (on at start).
  UINT8 RuntimeCheckOn;
};

// The driver instance, for functions reached through tables without context;
// null before the entry ran. Defined with the driver instance.
ServicesState* ServicesInstance();

}  // namespace vs
