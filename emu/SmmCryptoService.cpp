#include "emu/SmmCryptoService.h"

#include "emu/Platform.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI VerifyRsa(vs::SmmCryptoService*, const vs::CryptoBlob*, const vs::CryptoBlob*, const UINT8*, UINTN,
                            UINT32) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Pkcs7Operation(vs::SmmCryptoService*, const UINT8*, UINTN, const UINT8*, UINTN, VOID**, UINTN*, UINT8,
                                 UINT32) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HashData(vs::SmmCryptoService*, const EFI_GUID*, UINTN, const VOID* const*, const UINTN*, UINT8*) {
  return EFI_UNSUPPORTED;
}

vs::SmmCryptoService gService = {VerifyRsa, Pkcs7Operation, HashData};

}  // namespace

vs::SmmCryptoService* CryptoService() { return &gService; }

EFI_STATUS InstallCryptoService(Platform& P) { return P.InstallSmmProtocol(vs::gSmmCryptoServiceProtocolGuid, &gService); }

}  // namespace emu
