// Store-image header rules: the firmware volume header, the file header that
// follows it and the file-state byte that tells which flash area is in force.
#include "varstore/access/StoreHeader.h"

#include "smmenv/BaseLib.h"
#include "uefi/PiSmm.h"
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
constexpr UINTN FV_OFF_FILE_SYSTEM_GUID = 0x10;
constexpr UINTN FV_OFF_ATTRIBUTES = 0x2C;
constexpr UINTN FV_OFF_CHECKSUM = 0x32;
constexpr UINTN FV_OFF_REVISION = 0x37;
constexpr UINTN FV_OFF_BLOCK_MAP = 0x38;  // {NumBlocks, Length}, then the {0, 0} terminator
constexpr UINTN FFS_OFF_HEADER_CHECKSUM = 16;
constexpr UINTN FFS_OFF_FILE_CHECKSUM = 17;
constexpr UINTN FFS_OFF_ATTRIBUTES = 19;
constexpr UINT8 FFS_FILE_CHECKSUM_UNUSED = 0xAA;  // no file checksum attribute
constexpr UINT32 FFS_MAX_SIZE = 0xFFFFFF;
static_assert(FV_OFF_BLOCK_MAP + 16 == FV_HEADER_LENGTH);

// The largest header plus its file header must fit in the probe, or readers
// of the state byte would need more than STORE_HEADER_PROBE bytes.
static_assert(((EXT_OFFSET_MAX + EXT_SIZE_MAX + 7) & ~UINTN{7}) + FFS_HEADER_LENGTH == STORE_HEADER_PROBE);

// Volume header of a store of Size bytes; its 16-bit words sum to 0.
void WriteVolumeHeader(UINT8* Image, UINT64 Size) {
  smmenv::SetMem(Image, FV_HEADER_LENGTH, 0);
  smmenv::CopyMem(Image + FV_OFF_FILE_SYSTEM_GUID, &gEfiFirmwareFileSystem2Guid, sizeof(EFI_GUID));
  smmenv::WriteU64(Image + FV_OFF_LENGTH, Size);
  smmenv::WriteU32(Image + FV_OFF_SIGNATURE, FV_SIGNATURE);
  smmenv::WriteU32(Image + FV_OFF_ATTRIBUTES, STORE_FV_ATTRIBUTES);
  smmenv::WriteU16(Image + FV_OFF_HEADER_LENGTH, static_cast<UINT16>(FV_HEADER_LENGTH));
  Image[FV_OFF_REVISION] = EFI_FVH_REVISION;
  // One run of 4 KiB blocks; a size that is no multiple of it is one block.
  const bool Whole = Size % STORE_FV_BLOCK_SIZE == 0;
  smmenv::WriteU32(Image + FV_OFF_BLOCK_MAP, static_cast<UINT32>(Whole ? Size / STORE_FV_BLOCK_SIZE : 1));
  smmenv::WriteU32(Image + FV_OFF_BLOCK_MAP + 4, static_cast<UINT32>(Whole ? STORE_FV_BLOCK_SIZE : Size));
  UINT16 Sum = 0;
  for (UINTN I = 0; I < FV_HEADER_LENGTH; I += 2) Sum = static_cast<UINT16>(Sum + smmenv::ReadU16(Image + I));
  smmenv::WriteU16(Image + FV_OFF_CHECKSUM, static_cast<UINT16>(0x10000 - Sum));
}

// The store's file header at HeaderLength, in force. The header checksum
// leaves out the state and file-checksum bytes, which change later. A store
// too large for the 24-bit size gets size 0: no reader takes it for a whole file.
void WriteFileHeader(UINT8* Image, UINT32 HeaderLength, UINT64 Size) {
  UINT8* F = Image + HeaderLength;
  smmenv::CopyMem(F, &gNvarStoreFileGuid, sizeof(EFI_GUID));
  F[FFS_OFF_HEADER_CHECKSUM] = 0;
  F[FFS_OFF_FILE_CHECKSUM] = 0;
  F[FFS_OFF_TYPE] = FFS_TYPE_RAW;
  F[FFS_OFF_ATTRIBUTES] = 0;
  const UINT64 FileSize = Size - HeaderLength;
  smmenv::WriteU24(F + FFS_OFF_SIZE, FileSize <= FFS_MAX_SIZE ? static_cast<UINT32>(FileSize) : 0);
  F[FFS_OFF_STORE_STATE] = 0;
  UINT8 Sum = 0;
  for (UINTN I = 0; I < FFS_HEADER_LENGTH; ++I) Sum = static_cast<UINT8>(Sum + F[I]);
  F[FFS_OFF_HEADER_CHECKSUM] = static_cast<UINT8>(0x100 - Sum);
  F[FFS_OFF_FILE_CHECKSUM] = FFS_FILE_CHECKSUM_UNUSED;
  F[FFS_OFF_STORE_STATE] = STATE_BYTE_IN_FORCE;
}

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
  const bool LengthOk = Length != 0 && smmenv::ReadU64(Image + FV_OFF_LENGTH) == Size;
  if (LengthOk) {
    UINT8 Byte = Image[Length + FFS_OFF_STORE_STATE];
    if (Byte != 0xFF && IsValidState(static_cast<UINT8>(~Byte))) return true;
  }
  // The area is being formatted: its header must be one that every reader
  // of store areas takes, the adoption by relocation included. A torn header
  // write can leave the fields checked above whole and the rest blank, so
  // only a volume header with an extension (not ours to rebuild) is kept.
  if (!LengthOk || Length == FV_HEADER_LENGTH) {
    WriteVolumeHeader(Image, Size);
    Length = FV_HEADER_LENGTH;
  }
  WriteFileHeader(Image, Length, Size);
  return false;
}

UINT64 StoreFvLength(const UINT8* Image) { return Image != nullptr ? smmenv::ReadU64(Image + FV_OFF_LENGTH) : 0; }

}  // namespace vs
