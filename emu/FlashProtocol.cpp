#include "emu/FlashProtocol.h"

#include "emu/EmuFlash.h"
#include "emu/Platform.h"
#include "varstore/access/FlashInterface.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI GetInterface(vs::FlashInterface** Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // Looked up at call time: the flash comes from whichever platform is current then, not from the
  // one the protocol was installed into.
  Platform* P = Platform::Current();
  if (P == nullptr || P->Flash() == nullptr) return EFI_NOT_READY;
  *Interface = P->Flash()->Interface();
  // Interface() has also bound this flash as the current device, which the shared table forwards
  // to.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterfaceFails(vs::FlashInterface** Interface) {
  if (Interface != nullptr) *Interface = nullptr;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI GetNullInterface(vs::FlashInterface** Interface) {
  if (Interface != nullptr) *Interface = nullptr;
  return EFI_SUCCESS;
}

vs::PlatformFlashProtocol gNormal = {GetInterface};
vs::PlatformFlashProtocol gFails = {GetInterfaceFails};
vs::PlatformFlashProtocol gNull = {GetNullInterface};

}  // namespace

vs::PlatformFlashProtocol* FlashProtocol(FlashProtocolMode Mode) {
  switch (Mode) {
    case FlashProtocolMode::CallFails:
      return &gFails;
    case FlashProtocolMode::NullInterface:
      return &gNull;
    case FlashProtocolMode::Normal:
      break;
  }
  return &gNormal;
}

EFI_STATUS InstallFlashProtocol(Platform& P, FlashProtocolMode Mode) {
  return P.InstallSmmProtocol(vs::gPlatformFlashProtocolGuid, FlashProtocol(Mode));
}

}  // namespace emu
