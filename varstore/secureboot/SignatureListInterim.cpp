#include "varstore/secureboot/SignatureListInterim.h"

#include "uefi/UefiSignature.h"

namespace vs {

namespace {
constexpr UINTN HDR = 28;
UINT32 U32(const UINT8* P, UINTN Off) { return smmenv::ReadU32(P + Off); }
constexpr EFI_GUID kTypes[] = {
    {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}},
    {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}},
    {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}},
    gEfiCertSha256Guid, gEfiCertX509Guid, gEfiCertRsa2048Guid, gEfiCertRsa2048Sha256Guid, gEfiCertRsa2048Sha1Guid,
    {0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}},
};
bool KnownType(const UINT8* P) {
  EFI_GUID G = smmenv::ReadGuid(P);
  for (const EFI_GUID& T : kTypes) {
    if (GuidEqual(G, T)) return true;
  }
  return false;
}
}  // namespace

EFI_STATUS ValidateSignatureLists(smmenv::SmmEnv&, const VOID* Buffer, UINTN Size, UINTN* Count) {
  if (Count) *Count = 0;
  if (!Buffer || Size == 0 || Size > 0x30000) return EFI_SECURITY_VIOLATION;
  const UINT8* P = static_cast<const UINT8*>(Buffer);
  UINTN Left = Size, N = 0;
  while (Left) {
    if (Left < HDR || U32(P, 16) > Left) {
      if (N == 0) return EFI_SECURITY_VIOLATION;
      break;
    }
    UINT32 ListSize = U32(P, 16), HeaderSize = U32(P, 20), SigSize = U32(P, 24);
    if (!KnownType(P)) return EFI_INVALID_PARAMETER;
    if (ListSize < 45 || ListSize > 0x30000 || HeaderSize != 0 || SigSize < 17 || (ListSize - HDR) % SigSize != 0)
      return EFI_INVALID_PARAMETER;
    ++N;
    P += ListSize;
    Left -= ListSize;
  }
  if (Count) *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS RemoveDuplicateSignatures(VOID* Payload, UINTN* PayloadSize, const VOID* Stored, UINTN StoredSize) {
  if (!Stored || StoredSize == 0 || Payload == Stored) return EFI_SUCCESS;
  UINT8* New = static_cast<UINT8*>(Payload);
  const UINT8* S = static_cast<const UINT8*>(Stored);
  UINTN SLeft = StoredSize;
  while (SLeft >= HDR && U32(S, 16) >= HDR && U32(S, 16) <= SLeft) {
    UINT32 SListSize = U32(S, 16), SHdr = U32(S, 20), SSig = U32(S, 24);
    if (SHdr <= SListSize - HDR && SSig >= 17) {
      UINTN SCount = (SListSize - HDR - SHdr) / SSig;
      for (UINTN I = 0; I < SCount; ++I) {
        const UINT8* SData = S + HDR + SHdr + I * SSig + 16;
        UINTN Off = 0;
        while (*PayloadSize - Off >= HDR && U32(New + Off, 16) >= HDR && U32(New + Off, 16) <= *PayloadSize - Off) {
          UINT8* L = New + Off;
          UINT32 LSize = U32(L, 16), LHdr = U32(L, 20), LSig = U32(L, 24);
          if (LSig != SSig || LHdr > LSize - HDR || smmenv::CompareMem(L, S, 16) != 0) {
            Off += LSize;
            continue;
          }
          UINTN J = 0;
          bool Removed = false;
          while (J < (LSize - HDR - LHdr) / LSig) {
            UINT8* Sig = L + HDR + LHdr + J * LSig;
            if (smmenv::CompareMem(Sig + 16, SData, LSig - 16) != 0) {
              ++J;
              continue;
            }
            if ((LSize - HDR - LHdr) / LSig == 1) {
              smmenv::CopyMem(L, L + LSize, *PayloadSize - Off - LSize);
              *PayloadSize -= LSize;
              Removed = true;
              break;
            }
            smmenv::CopyMem(Sig, Sig + LSig, *PayloadSize - (Sig - New) - LSig);
            LSize -= LSig;
            smmenv::WriteU32(L + 16, LSize);
            *PayloadSize -= LSig;
          }
          if (!Removed) Off += LSize;
        }
      }
    }
    S += SListSize;
    SLeft -= SListSize;
  }
  return *PayloadSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

}  // namespace vs
