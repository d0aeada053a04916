// PE32+ loader for the driver images, as an SMM core loads them: the file's
// headers are checked, its sections are copied into pages taken from the
// emulated SMRAM, base relocations are applied and each section gets the
// protection its flags ask for (code read-only and executable, data
// non-executable, never writable and executable at once).
//
// Accepted: AMD64, PE32+, subsystem EFI runtime driver, 4 KiB section
// alignment, sections in ascending non-overlapping order inside the file and
// the image, no imports, delay imports or TLS, an entry point inside an
// executable section, and only ABSOLUTE (padding) and DIR64 relocations that
// land inside one section. Anything else is refused with a one-line reason
// and nothing stays mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/SmramArena.h"
#include "uefi/UefiTables.h"

namespace emu {

// Field offsets and values from the PE/COFF format (host-only definitions).
namespace pe {
constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr uint32_t kDosLfanewOffset = 0x3C;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 0x0C;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutable = 0x0002;

constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kOptionalHeaderFixedSize = 112;  // PE32+ up to the data directories
constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxDirectories = 16;

// Optional header (PE32+) field offsets.
constexpr size_t kOptMagic = 0;
constexpr size_t kOptEntryPoint = 16;
constexpr size_t kOptImageBase = 24;
constexpr size_t kOptSectionAlignment = 32;
constexpr size_t kOptFileAlignment = 36;
constexpr size_t kOptSizeOfImage = 56;
constexpr size_t kOptSizeOfHeaders = 60;
constexpr size_t kOptSubsystem = 68;
constexpr size_t kOptNumberOfRvaAndSizes = 108;
constexpr size_t kOptDataDirectories = 112;

// Data directory indices.
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kDirTls = 9;
constexpr uint32_t kDirBoundImport = 11;
constexpr uint32_t kDirDelayImport = 13;

// Section header field offsets and flags.
constexpr size_t kSecVirtualSize = 8;
constexpr size_t kSecVirtualAddress = 12;
constexpr size_t kSecSizeOfRawData = 16;
constexpr size_t kSecPointerToRawData = 20;
constexpr size_t kSecCharacteristics = 36;
constexpr uint32_t kScnUninitializedData = 0x00000080;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;
}  // namespace pe

constexpr size_t kPeMaxImageSize = 16u << 20;

struct PeSection {
  char Name[9];
  uint32_t VirtualAddress;
  uint32_t Extent;      // bytes the section spans in the image
  uint32_t RawOffset;   // file offset of its initialised bytes
  uint32_t RawSize;     // initialised bytes copied (the rest is zero)
  uint32_t Characteristics;
};

// What the header checks found; no memory is mapped for it.
struct PeLayout {
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t EntryPoint = 0;  // RVA
  uint32_t RelocRva = 0;
  uint32_t RelocSize = 0;
  std::vector<PeSection> Sections;
};

struct LoadedImage {
  uint64_t Base = 0;  // in SMRAM, page aligned
  size_t Pages = 0;
  uint64_t EntryPoint = 0;
  PeLayout Layout;
  size_t Relocations = 0;  // DIR64 fix-ups applied
};

using ImageEntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Header checks only. EFI_LOAD_ERROR (malformed) or EFI_UNSUPPORTED (well
// formed but not an image this platform loads), with *Error set.
EFI_STATUS ParsePeImage(const uint8_t* Data, size_t Size, PeLayout* Layout, std::string* Error);

// Checks, maps, relocates and protects. On failure nothing stays allocated.
EFI_STATUS LoadPeImage(SmramArena& Smram, const uint8_t* Data, size_t Size, LoadedImage* Image, std::string* Error);

// Makes the pages writable again and gives them back (only needed when the
// arena outlives the image).
void UnloadPeImage(SmramArena& Smram, LoadedImage* Image);

// Reads a whole file; false (with *Error) when it cannot be read or is larger
// than any image the loader takes.
bool ReadImageFile(const std::string& Path, std::vector<uint8_t>* Bytes, std::string* Error);

}  // namespace emu
