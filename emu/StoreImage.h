// Store images as a firmware build lays them out.
//
// A flash store area is one firmware volume that holds one file:
//   0x00  firmware volume header (72 bytes): ZeroVector, FileSystemGuid =
//         EFI_FIRMWARE_FILE_SYSTEM2_GUID, FvLength = area size, "_FVH",
//         Attributes, HeaderLength 72, Checksum (the 36 header words sum to
//         0), ExtHeaderOffset 0, Revision 2, block map {size / 4 KiB, 4 KiB}
//         then the {0, 0} terminator
//   0x48  file header (24 bytes): Name = vs::gNvarStoreFileGuid, IntegrityCheck
//         (header sum, file checksum 0xAA), Type RAW, Attributes 0, Size =
//         area size - 72, State at +23 (the store's state byte)
//   0x60  NVAR records, then 0xFF up to the GUID table at the end of the area
//
// Records are written by the driver's own append code on a memory store
// (RamStoreOps), so an image holds exactly what the driver would have written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/PiSmm.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/VarStore.h"

namespace emu {

class EmuFlash;


// Firmware volume attributes (PI EFI_FVB2_*): read and write capable and
// enabled, sticky write, memory mapped, erase polarity 1, 16-byte alignment.
constexpr uint32_t kStoreFvAttributes = 0x00040E3F;
constexpr uint8_t kFfsTypeRaw = 0x01;
constexpr uint8_t kFfsFileChecksumUnused = 0xAA;
constexpr size_t kStoreHeaderSize = vs::FV_HEADER_LENGTH + vs::FFS_HEADER_LENGTH;  // 96
constexpr size_t kStoreBlockSize = 4096;
// The file header's 24-bit size field bounds an area.
constexpr uint64_t kMaxAreaSize = 0xFFFFFF + vs::FV_HEADER_LENGTH;

// Field offsets inside an area.
constexpr size_t kFvChecksumOffset = 0x32;
constexpr size_t kFvRevisionOffset = 0x37;
constexpr size_t kFvBlockMapOffset = 0x38;
constexpr size_t kFileHeaderOffset = vs::FV_HEADER_LENGTH;
constexpr size_t kStateByteOffset = kFileHeaderOffset + 23;  // 95

// What an area of a freshly laid-out flash holds.
enum class AreaContent {
  Blank,       // all 0xFF (never formatted)
  InForce,     // header, state byte 0xF0
  Complete,    // header, state byte 0xF8 (written whole, not yet marked for update)
  Rebuilding,  // header, state byte 0xFC (a rebuild that never finished)
  Retired,     // header, state byte 0xE0
};
const char* AreaContentName(AreaContent C);
// Accepts the names AreaContentName gives ("blank", "in-force", ...).
bool ParseAreaContent(const std::string& Name, AreaContent* Out);
// The state byte of a formatted content (Blank: 0xFF).
uint8_t StateByteOf(AreaContent C);

// One variable to place into a store.
struct StoreVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0x07;  // non-volatile, boot-service and runtime access
  std::vector<uint8_t> Data;
};

// 16-bit word sum of Length bytes (Length even); a valid volume header sums to 0.
uint16_t Sum16(const uint8_t* Bytes, size_t Length);
// 8-bit sum of Length bytes.
uint8_t Sum8(const uint8_t* Bytes, size_t Length);

// The 96 header bytes of an area of AreaSize bytes (a multiple of 4 KiB, at
// most kMaxAreaSize) whose file carries StateByte.
std::vector<uint8_t> StoreHeader(uint64_t AreaSize, uint8_t StateByte, uint32_t FvAttributes = kStoreFvAttributes);

// Appends variables to a store image with the driver's append code. The
// image is scanned first, so records already in it are kept and a variable
// given again replaces the earlier one (its record loses REC_VALID).
class StoreWriter {
 public:
  // HeaderSize: bytes before the first record (kStoreHeaderSize for a flash
  // area, 0 for a memory store). The image must stay alive while in use.
  StoreWriter(uint8_t* Image, uint64_t Size, uint32_t HeaderSize);
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  EFI_STATUS Add(const StoreVariable& V);
  EFI_STATUS AddAll(const std::vector<StoreVariable>& Vars);
  // Clears REC_VALID of the variable's record; EFI_NOT_FOUND when absent.
  EFI_STATUS Remove(const std::u16string& Name, const EFI_GUID& Guid);
  // The descriptor as the driver would hold it (Ops: the memory operations).
  vs::VarStoreInfo& Info() { return Info_; }

 private:
  vs::RamStoreOps Ops_{};
  vs::VarStoreInfo Info_{};
};

// A whole flash area: header, records, blank space. Blank gives 0xFF bytes
// only (Vars must then be empty).
std::vector<uint8_t> BuildArea(uint64_t AreaSize, AreaContent Content, const std::vector<StoreVariable>& Vars = {},
                               uint32_t FvAttributes = kStoreFvAttributes);
// A memory store (no header) of Size bytes holding Vars.
std::vector<uint8_t> BuildMemoryStore(uint64_t Size, const std::vector<StoreVariable>& Vars = {});

// Where the store areas sit in the flash device.
struct FlashGeometry {
  uint64_t FlashSize = 0;   // 0: BaseOffset + AreaCount * AreaSize
  uint64_t AreaSize = 0x30000;
  uint32_t AreaCount = 2;   // 1 or 2
  uint64_t BaseOffset = 0;  // offset of the first area; the second follows it

  uint64_t DeviceSize() const { return FlashSize != 0 ? FlashSize : BaseOffset + AreaCount * AreaSize; }
  uint64_t AreaOffset(uint32_t Index) const { return BaseOffset + Index * AreaSize; }
  // Empty when sound; else what is wrong.
  std::string Check() const;
};

// Writes the areas into Flash (direct access, no flash operations counted):
// the first area gets First and Vars, the second (when there is one) Second.
// The rest of the device is left as it is. Returns false when the geometry
// does not fit the device or the variables do not fit the area.
bool LayOutFlash(EmuFlash& Flash, const FlashGeometry& G, AreaContent First = AreaContent::InForce,
                 AreaContent Second = AreaContent::Blank, const std::vector<StoreVariable>& Vars = {});

}  // namespace emu
