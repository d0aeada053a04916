// Store-image header (firmware volume header + one file header) and the
// file-state byte that tells which flash area is in force.
#pragma once

#include "varstore/access/FlashInterface.h"

namespace vs {

constexpr UINTN FV_HEADER_LENGTH = 72;
constexpr UINTN FFS_HEADER_LENGTH = 24;
// StoreState: byte 23 of the file header, the complement of the area's state.
constexpr UINTN FFS_OFF_STORE_STATE = 23;
constexpr UINT8 STATE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 STATE_HEADER_VALID = 0x02;
constexpr UINT8 STATE_DATA_VALID = 0x04;
constexpr UINT8 STATE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 STATE_DELETED = 0x10;
constexpr UINT8 STATE_HEADER_INVALID = 0x20;
// State bytes as stored (complement of the state).
constexpr UINT8 STATE_BYTE_COMPLETE = 0xF8;    // 0x07: written whole by another writer
constexpr UINT8 STATE_BYTE_IN_FORCE = 0xF0;    // 0x0F
constexpr UINT8 STATE_BYTE_REBUILDING = 0xFC;  // 0x03
constexpr UINT8 STATE_BYTE_RETIRED = 0xE0;     // 0x1F
// The file behind the volume header: a raw file of this name covering the
// rest of the area. {CEF5B9A3-476D-497F-9FDC-E98143E0422C}
constexpr EFI_GUID gNvarStoreFileGuid = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
constexpr UINTN FFS_OFF_TYPE = 18;
constexpr UINTN FFS_OFF_SIZE = 20;  // 24 bits
constexpr UINT8 FFS_TYPE_RAW = 0x01;
// Volume attributes of a store area (PI EFI_FVB2_*): read and write capable
// and enabled, sticky write, memory mapped, erase polarity 1, 16-byte alignment.
constexpr UINT32 STORE_FV_ATTRIBUTES = 0x00040E3F;
constexpr UINT32 STORE_FV_BLOCK_SIZE = 4096;
// Bytes of an image that must be readable to find its state byte, whatever its header says.
// It is also the smallest flash-backed store that LoadStore and FormatStore accept.
constexpr UINTN STORE_HEADER_PROBE = 400;

// Header length of an image (0: no valid header); reads at most STORE_HEADER_PROBE bytes.
UINT32 StoreHeaderLength(const UINT8* Image);
// The same for an image of Size bytes: never reads past Size, and 0 unless the
// header and the file header behind it fit.
UINT32 StoreHeaderLengthIn(const UINT8* Image, UINT64 Size);
UINT64 StoreFvLength(const UINT8* Image);
// The StoreState byte of an image whose volume header is HeaderLength bytes.
inline UINT8* StoreStateByte(UINT8* Image, UINT32 HeaderLength) { return Image + HeaderLength + FFS_OFF_STORE_STATE; }
UINT8 ImageState(const UINT8* Image);
bool IsValidState(UINT8 State);
UINT8 FlashAreaState(FlashInterface* Flash, UINTN Area, UINT32 StateOffset);
bool MainIsCurrent(UINT8 MainState, UINT8 BackupState, bool* BackupValid);
EFI_STATUS StatePointer(UINT8* Image, UINT8 Mask, UINT8** Pointer, UINT8* Value);
// True when Image has a valid header of Size bytes and a valid state. Else
// makes it so and returns false: the image's header then differs from the
// medium's. The header written is a whole PI volume header (checksummed,
// one block map) and the store's file header (checksummed, in force); a
// volume header with an extension and the right length is kept and only its
// file header written. Image must hold at least FV_HEADER_LENGTH +
// FFS_HEADER_LENGTH bytes.
bool EnsureHeader(UINT8* Image, UINT64 Size);

}  // namespace vs
