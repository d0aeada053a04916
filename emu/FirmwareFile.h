// Reader of one PI firmware file (FFS) as a firmware build packages a driver:
// header with its checksums, then 4-byte aligned sections. The reader keeps
// the PE32 section (the image) and the MM dependency expression, and refuses
// a file whose sizes, checksums or state do not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/PiSmm.h"

namespace emu {

constexpr uint8_t kFvFileTypeMm = 0x0A;
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionMmDepex = 0x1C;
constexpr uint8_t kFfsAttribLargeFile = 0x01;
constexpr uint8_t kFfsAttribChecksum = 0x40;

struct FirmwareFile {
  EFI_GUID Name{};
  uint8_t Type = 0;
  std::vector<uint8_t> Pe32;
  std::vector<uint8_t> Depex;  // empty: none
  bool HasDepex = false;
};

bool ParseFirmwareFile(const uint8_t* Data, size_t Size, FirmwareFile* File, std::string* Error);

// Evaluates an MM dependency expression; Installed tells whether a protocol
// is present. Malformed expressions are false (the driver is not dispatched).
bool EvaluateDepex(const std::vector<uint8_t>& Depex, bool (*Installed)(const EFI_GUID&, void*), void* Context);

}  // namespace emu
