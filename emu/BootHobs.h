// Payloads of the HOBs that earlier boot phases leave for the variable
// services; add them to a list with HobBuilder::Guid(guid, bytes).
//
// Flash-area HOB data (28 bytes are read; 32 are written, the last 4 zero):
//   0 MainAreaAddress u64, 8 BackupAreaAddress u64 (0: one area),
//   16 AreaSize u32, 20 four unread bytes (0), 24 StoreSetFlags u32
// Pre-memory list entry: EntryLength u16 (bytes after the GUID), vendor
//   GUID, NUL-terminated UCS-2 name, then opaque bytes.
// Variable HOB data: a 28-byte store header (signature GUID, Size u32 at 16,
//   Format 0x5A at 20, State 0xFE at 21, reserved zero) then variable headers,
//   each at the next offset divisible by 4 (the data starts 8-aligned):
//   plain (32 bytes):  StartId 0x55AA, State, reserved, Attributes,
//                      NameSize @8, DataSize @12, VendorGuid @16
//   authenticated (60): StartId, State, reserved, Attributes, MonotonicCount
//                      @8, TimeStamp @16, PubKeyIndex @32, NameSize @36,
//                      DataSize @40, VendorGuid @44
//   then the name (NameSize bytes) and the data (DataSize bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/PiSmm.h"

namespace emu {

struct FlashAreaHob {
  uint64_t MainAreaAddress = 0;
  uint64_t BackupAreaAddress = 0;
  uint32_t AreaSize = 0;
  uint32_t StoreSetFlags = 0;
};
constexpr size_t kFlashAreaHobDataSize = 32;
std::vector<uint8_t> FlashAreaHobData(const FlashAreaHob& H);

struct PreMemoryEntry {
  EFI_GUID Guid{};
  std::u16string Name;
  std::vector<uint8_t> Extra;                // bytes after the name
  std::optional<uint16_t> EntryLength;       // stated length; default: the real one
};
std::vector<uint8_t> PreMemoryEntryData(const PreMemoryEntry& E);

enum class VariableHobFormat { Authenticated, Plain };
const EFI_GUID& VariableHobGuid(VariableHobFormat F);
constexpr size_t kVariableHobStoreHeader = 28;
constexpr size_t kPlainVariableHeader = 32;
constexpr size_t kAuthVariableHeader = 60;
constexpr uint16_t kVariableStartId = 0x55AA;
constexpr uint8_t kVariableAdded = 0x3F;

struct HobVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0x07;
  std::vector<uint8_t> Data;
  uint8_t State = kVariableAdded;
  uint16_t StartId = kVariableStartId;
  uint64_t MonotonicCount = 0;  // authenticated format only
  uint32_t PubKeyIndex = 0;     // authenticated format only
  // Stated sizes; default: the real ones (name with its terminator).
  std::optional<uint32_t> NameSize;
  std::optional<uint32_t> DataSize;
};

struct VariableHob {
  VariableHobFormat Format = VariableHobFormat::Authenticated;
  std::vector<HobVariable> Variables;
  std::optional<uint32_t> StoreSize;  // stated size; default: header plus every variable
};
std::vector<uint8_t> VariableHobData(const VariableHob& H);

}  // namespace emu
