// The platform's communication-buffer check protocol: its first function
// accepts a buffer only when the whole range lies outside SMRAM.
#pragma once

#include <cstdint>

#include "uefi/PiSmm.h"

namespace emu {

class Platform;

// True when [Address, Address + Size) neither wraps nor touches the SMRAM of
// the current platform; a zero-length range is judged by its start address.
bool RangeOutsideSmram(uint64_t Address, uint64_t Size);

// The protocol instance (shared, constant).
CommBufferCheckProtocol* CommBufferCheck();

// Installs the protocol into P's SMM protocol database.
EFI_STATUS InstallCommBufferCheck(Platform& P);

}  // namespace emu
