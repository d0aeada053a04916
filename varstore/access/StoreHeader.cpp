// Store-image header rules: the firmware volume header, the file header that
// follows it and the file-state byte that tells which flash area is in force.
#include "varstore/access/StoreHeader.h"

#include "smmenv/BaseLib.h"
#include "varstore/access/FlashInterface.h"

namespace vs {

namespace {

constexpr UINTN FV_OFF_LENGTH = 0x20;
constexpr UINTN FV_OFF_SIGNATURE = 0x28;
constexpr UINTN FV_OFF_HEADER_LENGTH = 0x30;
constexpr UINTN FV_OFF_EXT_HEADER_OFFSET = 0x34;
constexpr UINT32 FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINTN EXT_OFFSET_MIN = 72;
constexpr UINTN EXT_OFFSET_MAX = 212;
constexpr UINT32 EXT_SIZE_MIN = 20;
constexpr UINT32 EXT_SIZE_MAX = 160;
constexpr UINTN EXT_OFF_SIZE = 16;  // after the 16-byte volume name

// The largest header plus its file header must fit in the probe, or readers
// of the state byte would need more than STORE_HEADER_PROBE bytes.
static_assert(((EXT_OFFSET_MAX + EXT_SIZE_MAX + 7) & ~UINTN{7}) + FFS_HEADER_LENGTH == STORE_HEADER_PROBE);

}  // namespace

UINT32 StoreHeaderLengthIn(const UINT8* Image, UINT64 Size) {
  if (Image == nullptr || Size < FV_OFF_EXT_HEADER_OFFSET + 2) return 0;
  if (smmenv::ReadU32(Image + FV_OFF_SIGNATURE) != FV_SIGNATURE) return 0;
  if (smmenv::ReadU16(Image + FV_OFF_HEADER_LENGTH) != FV_HEADER_LENGTH) return 0;
  UINTN ExtOffset = smmenv::ReadU16(Image + FV_OFF_EXT_HEADER_OFFSET);
  UINTN Length;
  if (ExtOffset == 0) {
    Length = FV_HEADER_LENGTH;
  } else {
    if (ExtOffset < EXT_OFFSET_MIN || ExtOffset > EXT_OFFSET_MAX) return 0;
    if (Size < ExtOffset + EXT_OFF_SIZE + 4) return 0;
    UINT32 ExtSize = smmenv::ReadU32(Image + ExtOffset + EXT_OFF_SIZE);
    if (ExtSize < EXT_SIZE_MIN || ExtSize > EXT_SIZE_MAX) return 0;
    Length = (ExtOffset + ExtSize + 7) & ~UINTN{7};
  }
  // The file header, and with it the state byte, must lie inside the image.
  if (Size < Length + FFS_HEADER_LENGTH) return 0;
  return static_cast<UINT32>(Length);
}

UINT32 StoreHeaderLength(const UINT8* Image) { return StoreHeaderLengthIn(Image, STORE_HEADER_PROBE); }

UINT8 ImageState(const UINT8* Image) {
  UINT32 Length = StoreHeaderLength(Image);
  if (Length == 0) return STATE_HEADER_INVALID;
  UINT8 Byte = Image[Length + FFS_OFF_STORE_STATE];
  if (Byte == 0xFF) return STATE_HEADER_INVALID;
  return static_cast<UINT8>(~Byte);
}

bool IsValidState(UINT8 State) { return (State & STATE_DATA_VALID) != 0 && State < STATE_HEADER_INVALID; }

UINT8 FlashAreaState(FlashInterface* Flash, UINTN Area, UINT32 StateOffset) {
  if (Flash == nullptr) return STATE_HEADER_INVALID;
  UINT32 Signature = 0;
  if (EFI_ERROR(Flash->Read(Area + FV_OFF_SIGNATURE, sizeof(Signature), &Signature)) || Signature != FV_SIGNATURE) {
    return STATE_HEADER_INVALID;
  }
  UINT8 Byte = 0xFF;
  if (EFI_ERROR(Flash->Read(Area + StateOffset, 1, &Byte)) || Byte == 0xFF) return STATE_HEADER_INVALID;
  return static_cast<UINT8>(~Byte);
}

bool MainIsCurrent(UINT8 MainState, UINT8 BackupState, bool* BackupValid) {
  bool MainOk = IsValidState(MainState);
  bool BackupOk = IsValidState(BackupState);
  if (BackupValid != nullptr) *BackupValid = BackupOk;
  if (!MainOk || !BackupOk) return MainOk;
  if (BackupState & STATE_DELETED) return true;
  if (MainState & STATE_DELETED) return false;
  // An area left marked for update yields to one that was written complete.
  if (MainState & STATE_MARKED_FOR_UPDATE) return (BackupState & STATE_MARKED_FOR_UPDATE) != 0;
  return true;
}

EFI_STATUS StatePointer(UINT8* Image, UINT8 Mask, UINT8** Pointer, UINT8* Value) {
  UINT32 Length = StoreHeaderLength(Image);
  if (Length == 0) return EFI_DEVICE_ERROR;
  UINT8* P = StoreStateByte(Image, Length);
  // Erase polarity 1: setting a state bit clears the stored bit.
  if (Pointer != nullptr) *Pointer = P;
  if (Value != nullptr) *Value = static_cast<UINT8>(*P & ~Mask);
  return EFI_SUCCESS;
}

bool EnsureHeader(UINT8* Image, UINT64 Size) {
  if (Image == nullptr) return false;
  UINT32 Length = StoreHeaderLengthIn(Image, Size);
  if (Length != 0 && smmenv::ReadU64(Image + FV_OFF_LENGTH) == Size) {
    UINT8 Byte = Image[Length + FFS_OFF_STORE_STATE];
    if (Byte != 0xFF && IsValidState(static_cast<UINT8>(~Byte))) return true;
    // A torn header write can leave the volume header whole and the state
    // byte blank: the header is kept and the state set in force, so that the
    // header written from this image makes a store that loads as current.
    *StoreStateByte(Image, Length) = STATE_BYTE_IN_FORCE;
    return false;
  }
  smmenv::WriteU32(Image + FV_OFF_SIGNATURE, FV_SIGNATURE);
  smmenv::WriteU16(Image + FV_OFF_HEADER_LENGTH, static_cast<UINT16>(FV_HEADER_LENGTH));
  smmenv::WriteU16(Image + FV_OFF_EXT_HEADER_OFFSET, 0);
  smmenv::WriteU64(Image + FV_OFF_LENGTH, Size);
  *StoreStateByte(Image, FV_HEADER_LENGTH) = STATE_BYTE_IN_FORCE;
  return false;
}

UINT64 StoreFvLength(const UINT8* Image) { return Image != nullptr ? smmenv::ReadU64(Image + FV_OFF_LENGTH) : 0; }

}  // namespace vs
