// Builds a HOB list as earlier firmware phases hand it over: the hand-off HOB
// (PHIT, type 1) first, then the HOBs added, then the end HOB. Every HOB
// length is a multiple of 8.
//
// The PHIT's address fields depend on where the list is finally placed. Build()
// takes that address; Platform::SetHobList relocates a list built for address
// 0 (see there). EfiEndOfHobList holds the address of the end HOB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/PiSmm.h"

namespace emu {

class HobBuilder {
 public:
  // Offsets inside the PHIT (PI layout).
  static constexpr size_t kPhitSize = 56;
  static constexpr size_t kPhitEndOfHobList = 48;

  HobBuilder() = default;

  // Leaves out the PHIT (the list then starts with the first HOB added).
  HobBuilder& NoHandoff();
  HobBuilder& BootMode(uint32_t Mode);
  // GUID-extension HOB (type 4): header, name, payload, zero padding to 8.
  HobBuilder& Guid(const EFI_GUID& Name, const void* Data, size_t Size);
  HobBuilder& Guid(const EFI_GUID& Name, const std::vector<uint8_t>& Data);
  // A HOB of any type: 8-byte header (length = 8 + body, padded to 8) then Body.
  HobBuilder& Hob(uint16_t Type, const std::vector<uint8_t>& Body);
  // Bytes appended verbatim (for malformed lists); no header, no padding.
  HobBuilder& RawBytes(const std::vector<uint8_t>& Bytes);
  // Leaves out the end HOB.
  HobBuilder& NoEnd();

  // The list as it must lie at address Base. PHIT fields: EfiMemoryBottom =
  // Base, EfiMemoryTop = EfiFreeMemoryTop = Base + list size, EfiFreeMemoryBottom =
  // EfiEndOfHobList + 8, EfiEndOfHobList = Base + offset of the end HOB.
  std::vector<uint8_t> Build(uint64_t Base = 0) const;

  // Offset of the n-th HOB added (0-based, not counting the PHIT) in Build()'s output.
  size_t OffsetOf(size_t Index) const;

 private:
  struct Piece {
    std::vector<uint8_t> Bytes;
  };
  std::vector<Piece> Pieces_;
  bool Handoff_ = true;
  bool End_ = true;
  uint32_t BootMode_ = 0;
};

}  // namespace emu
