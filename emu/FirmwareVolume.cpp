/*
 * Serves in-memory file sections through a protocol published in a platform's boot-services
 * database. Callers reach it by function pointer: a static thunk recovers the owning object and
 * passes the call to ReadSection, which searches the list that AddSection fills. The search runs
 * afresh on each call, so sections added or cleared after construction take effect at once.
 */
#include "emu/FirmwareVolume.h"

#include <cstring>

namespace emu {

namespace {
// A warning code has the high bit clear, so EFI_ERROR is false for it.
constexpr EFI_STATUS kWarnBufferTooSmall = 4;  // EFI_WARN_BUFFER_TOO_SMALL
}  // namespace

FirmwareVolume::FirmwareVolume(Platform& P) : Platform_(P) {
  Protocol_.Fv.ReadSection = &FirmwareVolume::ReadSectionThunk;
  Protocol_.Owner = this;
  Platform_.InstallProtocol(gEfiFirmwareVolume2ProtocolGuid, &Protocol_.Fv, &Handle_);
}

FirmwareVolume::~FirmwareVolume() {
  // Only the address of Platform_ is compared here; the platform is used just when it is still the
  // current one.
  if (Handle_ && Platform::Current() == &Platform_)
    Platform_.BootProtocols().Uninstall(Handle_, &gEfiFirmwareVolume2ProtocolGuid, &Protocol_.Fv);
}

void FirmwareVolume::AddSection(const EFI_GUID& File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Bytes) {
  Sections_.push_back({File, Type, std::move(Bytes)});
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                   EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                                   UINTN* BufferSize, UINT32* AuthenticationStatus) {
  if (!This) return EFI_INVALID_PARAMETER;
  // Valid only for the Fv inside a Protocol: being the first member, it shares the address of the
  // whole. A copied Fv would not lead to Owner.
  const Protocol* P = reinterpret_cast<const Protocol*>(This);
  return P->Owner->ReadSection(NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus);
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                       VOID** Buffer, UINTN* BufferSize, UINT32* AuthenticationStatus) {
  // Counted before the argument checks, so rejected calls count too.
  ++Reads_;
  if (!NameGuid || !Buffer || !BufferSize || !AuthenticationStatus) return EFI_INVALID_PARAMETER;
  UINTN Seen = 0;
  for (const Section& S : Sections_) {
    if (!GuidEqual(S.File, *NameGuid) || S.Type != SectionType) continue;
    // Instances are 0-based and count matches only, in the order added: instance 1 is the second
    // section with this file and type.
    if (Seen++ != SectionInstance) continue;
    *AuthenticationStatus = 0;
    if (*Buffer == nullptr) {
      VOID* Out = nullptr;
      EFI_BOOT_SERVICES* Bs = Platform_.BootServices();
      // An empty section still allocates one byte, so the caller gets a buffer to free while the
      // reported size is 0.
      if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, S.Bytes.empty() ? 1 : S.Bytes.size(), &Out)))
        return EFI_OUT_OF_RESOURCES;
      if (!S.Bytes.empty()) std::memcpy(Out, S.Bytes.data(), S.Bytes.size());
      *Buffer = Out;
      *BufferSize = S.Bytes.size();
      return EFI_SUCCESS;
    }
    UINTN N = S.Bytes.size() < *BufferSize ? S.Bytes.size() : *BufferSize;
    if (N) std::memcpy(*Buffer, S.Bytes.data(), N);
    // Must be worked out before *BufferSize is overwritten with the full size. A 10-byte section
    // read into 4 bytes copies 4, reports 10 and returns the warning.
    bool Truncated = S.Bytes.size() > *BufferSize;
    *BufferSize = S.Bytes.size();
    return Truncated ? kWarnBufferTooSmall : EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace emu
