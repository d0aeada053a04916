// Firmware volume stand-in: a handle in the boot-services database carrying
// EFI_FIRMWARE_VOLUME2_PROTOCOL whose ReadSection serves the sections a test
// gives it. Sections are returned, as the protocol does, in a new boot-services
// pool buffer (the caller frees it with FreePool) or copied into the caller's.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/Platform.h"
#include "uefi/PiFirmwareVolume.h"

namespace emu {

class FirmwareVolume {
 public:
  // Installs the protocol on a new handle of the platform's boot-services database.
  explicit FirmwareVolume(Platform& P);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  void AddSection(const EFI_GUID& File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Bytes);
  void Clear() { Sections_.clear(); }
  EFI_HANDLE Handle() const { return Handle_; }
  size_t ReadCount() const { return Reads_; }

 private:
  struct Section {
    EFI_GUID File;
    EFI_SECTION_TYPE Type;
    std::vector<uint8_t> Bytes;
  };
  struct Protocol {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Fv;  // first: ReadSection gets its address back
    FirmwareVolume* Owner;
  };
  static EFI_STATUS EFIAPI ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                            EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                            UINTN* BufferSize, UINT32* AuthenticationStatus);
  EFI_STATUS ReadSection(const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                         UINTN* BufferSize, UINT32* AuthenticationStatus);

  Platform& Platform_;
  Protocol Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
  std::vector<Section> Sections_;
  size_t Reads_ = 0;
};

}  // namespace emu
