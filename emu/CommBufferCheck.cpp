/*
 * Judges whether a memory range avoids the current platform's SMRAM, and offers that verdict as a
 * protocol for SMM code.
 */
#include "emu/CommBufferCheck.h"

#include "emu/Platform.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI CheckBuffer(const VOID* Buffer, UINTN Size) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  return RangeOutsideSmram(reinterpret_cast<uint64_t>(Buffer), Size) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

CommBufferCheckProtocol gCheck = {CheckBuffer};

}  // namespace

bool RangeOutsideSmram(uint64_t Address, uint64_t Size) {
  Platform* P = Platform::Current();
  // Without a current platform, ranges are refused.
  if (P == nullptr) return false;
  const uint64_t Length = Size == 0 ? 1 : Size;
  if (Address + Length < Address) return false;
  const uint64_t Base = P->Smram().Base();
  const uint64_t End = Base + P->Smram().Size();
  // Ends are exclusive: a buffer ending exactly at Base passes, as does one starting at End.
  return Address + Length <= Base || Address >= End;
}

CommBufferCheckProtocol* CommBufferCheck() { return &gCheck; }

EFI_STATUS InstallCommBufferCheck(Platform& P) { return P.InstallSmmProtocol(gCommBufferCheckProtocolGuid, &gCheck); }

}  // namespace emu
