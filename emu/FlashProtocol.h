// The platform flash SMM protocol {00FED7C6-AD32-4793-8194-D2D241A33F10}:
// its first function hands out the flash interface of the current platform's
// flash device (see EmuFlash::Interface). Failure modes stand in for a
// platform whose flash service is broken.
#pragma once

#include "uefi/PiSmm.h"
#include "varstore/entry/BringUp.h"
#include "varstore/store/VarStore.h"

namespace emu {

class Platform;

enum class FlashProtocolMode {
  Normal,         // yields the interface of the attached flash (EFI_NOT_READY without one)
  CallFails,      // the call returns EFI_DEVICE_ERROR
  NullInterface,  // the call succeeds and yields null
};

// The protocol instance for a mode (shared, constant).
vs::PlatformFlashProtocol* FlashProtocol(FlashProtocolMode Mode = FlashProtocolMode::Normal);

// Installs the protocol into P's SMM protocol database on a new handle.
EFI_STATUS InstallFlashProtocol(Platform& P, FlashProtocolMode Mode = FlashProtocolMode::Normal);

}  // namespace emu
