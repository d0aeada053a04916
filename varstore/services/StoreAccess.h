// Store-access layer: the nine operations through which every store image is
// changed, the memory and flash implementations, store-image header rules and
// the scratch pool. Flash is always written before the memory image, and a
// failed flash operation re-reads the flash into the image.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

// Internal success values (callers test them as non-negative).
constexpr EFI_STATUS STORE_FORMATTED = 3;
constexpr EFI_STATUS STORE_REMARKED = 5;
constexpr EFI_STATUS EMPTIED_IN_PLACE = 0x4000000000000001ULL;

struct StoreAccessOps {
  BOOLEAN(EFIAPI* BeginUpdate)(StoreAccessOps* Ops, UINT8* Address, UINTN Size);
  BOOLEAN(EFIAPI* EndUpdate)(StoreAccessOps* Ops, UINT8* Address, UINTN Size);
  BOOLEAN(EFIAPI* EraseRange)(StoreAccessOps* Ops, UINT8* Address, UINTN Size);
  BOOLEAN(EFIAPI* ProgramRange)(StoreAccessOps* Ops, UINT8* Destination, UINTN Size, const UINT8* Source);
  EFI_STATUS(EFIAPI* FormatStore)(StoreAccessOps* Ops, UINT8* Image, UINTN Size);
  EFI_STATUS(EFIAPI* FinishFormat)(StoreAccessOps* Ops, BOOLEAN Failed, UINT8* Image);
  EFI_STATUS(EFIAPI* ConvertStorePointers)(StoreAccessOps* Ops, UINT8* NewImage);
  EFI_STATUS(EFIAPI* CheckStore)(StoreAccessOps* Ops, UINT8* Image);
  EFI_STATUS(EFIAPI* LoadStore)(StoreAccessOps* Ops, UINT8* Buffer, UINTN Size, BOOLEAN NoRepair, UINT32* HeaderSize);
};
static_assert(sizeof(StoreAccessOps) == 72);

// Platform flash service. Addresses are flash addresses; slot 3 is unused.
struct FlashInterface {
  EFI_STATUS(EFIAPI* Read)(UINTN Address, UINTN Size, VOID* Buffer);
  EFI_STATUS(EFIAPI* Erase)(UINTN Address, UINTN Size);
  EFI_STATUS(EFIAPI* Write)(UINTN Address, UINTN Size, const VOID* Buffer);
  VOID* Reserved3;
  EFI_STATUS(EFIAPI* WriteEnable)();
  EFI_STATUS(EFIAPI* WriteDisable)();
};
static_assert(__builtin_offsetof(FlashInterface, WriteEnable) == 32);

constexpr UINTN FLASH_BLOCK_SIZE = 4096;

struct FlashStoreOps {
  StoreAccessOps Ops;
  UINTN BackupArea;  // flash address of the second area, 0 with one area
  INTN FlashDelta;   // MainArea - image address
  UINTN MainArea;    // flash address of the area in force
  FlashInterface* Flash;
  VarDriver* Driver;  // scratch pool, runtime flag, status codes
};
static_assert(__builtin_offsetof(FlashStoreOps, BackupArea) == 72);
static_assert(__builtin_offsetof(FlashStoreOps, Flash) == 96);

struct RamStoreOps {
  StoreAccessOps Ops;
  VarDriver* Driver;
};

void InitRamStoreOps(RamStoreOps* Ops, VarDriver* Driver);
void InitFlashStoreOps(FlashStoreOps* Ops, VarDriver* Driver, FlashInterface* Flash, UINTN MainArea, UINTN BackupArea);

// Three equal scratch blocks for erases, rebuilds and comparisons.
struct ScratchPool {
  UINT8* Base;
  UINT32 Size;
  UINT8 InUse;  // bit i: block i taken
};
UINT8* ScratchAlloc(ScratchPool* Pool, UINTN Size);
void ScratchFree(ScratchPool* Pool, const void* Address);
inline UINTN ScratchBlockSize(const ScratchPool* Pool) { return Pool->Size / 3; }

// Store-image header (firmware volume header + one file header).
constexpr UINTN FV_HEADER_LENGTH = 72;
constexpr UINTN FFS_HEADER_LENGTH = 24;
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
// Bytes of an image that must be readable to find its state byte, whatever its header says.
// It is also the smallest flash-backed store that LoadStore and FormatStore accept.
constexpr UINTN STORE_HEADER_PROBE = 400;

// Header length of an image (0: no valid header); reads at most STORE_HEADER_PROBE bytes.
UINT32 StoreHeaderLength(const UINT8* Image);
// The same for an image of Size bytes: never reads past Size, and 0 unless the
// header and the file header behind it fit.
UINT32 StoreHeaderLengthIn(const UINT8* Image, UINT64 Size);
UINT64 StoreFvLength(const UINT8* Image);
UINT8 ImageState(const UINT8* Image);
bool IsValidState(UINT8 State);
UINT8 FlashAreaState(FlashInterface* Flash, UINTN Area, UINT32 StateOffset);
bool MainIsCurrent(UINT8 MainState, UINT8 BackupState, bool* BackupValid);
EFI_STATUS StatePointer(UINT8* Image, UINT8 Mask, UINT8** Pointer, UINT8* Value);
// True when Image has a valid header of Size bytes and a valid state. Else
// makes it so (a minimal header, or the header kept and the state set in
// force) and returns false: the image's header then differs from the medium's.
// Image must hold at least FV_HEADER_LENGTH + FFS_HEADER_LENGTH bytes.
bool EnsureHeader(UINT8* Image, UINT64 Size);

// Flash primitives on flash addresses.
bool FlashWrite(FlashStoreOps* Ops, UINTN Address, UINTN Size, const VOID* Buffer);
bool FlashErase(FlashStoreOps* Ops, UINTN Address, UINTN Size);

}  // namespace vs
