// Store update protocol: merge preserved variables into a caller's store image,
// and move the main store to other flash areas.
#include "varstore/services/StoreUpdateProtocol.h"

#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/MemoryStore.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/Reclaim.h"
#include "varstore/services/ServicesState.h"
#include "varstore/store/NameIndex.h"

namespace vs {

namespace {

constexpr UINTN PAGE_SIZE = 4096;
constexpr UINTN FV_LENGTH_OFFSET = 0x20;

UINTN Pages(UINT64 Bytes) { return static_cast<UINTN>((Bytes + PAGE_SIZE - 1) / PAGE_SIZE); }

// [Address, Address + Size) lies inside the window and does not wrap.
bool InWindow(UINT64 Base, UINT64 Length, UINT64 Address, UINT64 Size) {
  if (Address > ~UINT64{0} - Size || Base > ~UINT64{0} - Length) return false;
  return Address >= Base && Address + Size <= Base + Length;
}

bool AllErased(const UINT8* P, UINTN Size) {
  for (UINTN I = 0; I < Size; ++I) {
    if (P[I] != 0xFF) return false;
  }
  return true;
}

// The block holds a store image of Size bytes: a valid volume header followed
// by the store's firmware file, whose size covers the rest of the area.
bool IsStoreImage(const UINT8* Block, UINTN Size) {
  if (Size < STORE_HEADER_PROBE) return false;
  UINT32 L = StoreHeaderLength(Block);
  if (L == 0 || L > Size - FFS_HEADER_LENGTH) return false;
  const UINT8* File = Block + L;
  if (smmenv::CompareMem(File, &gNvarStoreFileGuid, sizeof(EFI_GUID)) != 0) return false;
  if (File[FFS_OFF_TYPE] != FFS_TYPE_RAW) return false;
  return smmenv::ReadU24(File + FFS_OFF_SIZE) == Size - L;
}

EFI_STATUS EFIAPI UpdateStoreImageEntry(StoreUpdateProtocol*, VOID* Image, UINTN Size, BOOLEAN Commit) {
  if (ServicesInstance() == nullptr) return EFI_NOT_READY;
  return UpdateStoreImage(*ServicesInstance(), Image, Size, Commit);
}

EFI_STATUS EFIAPI RelocateStoreAreasEntry(StoreUpdateProtocol*, EFI_PHYSICAL_ADDRESS NewMain,
                                          EFI_PHYSICAL_ADDRESS NewBackup, UINTN Size) {
  if (ServicesInstance() == nullptr) return EFI_NOT_READY;
  return RelocateStoreAreas(*ServicesInstance(), NewMain, NewBackup, Size);
}

// Grows the scratch pool to three blocks of Size bytes. On failure the pool
// is as before (or, when even its old size cannot be had again, absent).
bool GrowScratchPool(ServicesState& D, UINT64 Size) {
  UINT64 Want = 3 * Size;
  ScratchPool& Pool = D.Scratch;
  if (Want <= Pool.Size) return true;
  if (Want > 0xFFFFFFFFull || Pool.InUse != 0) return false;
  UINT32 OldSize = Pool.Size;
  if (Pool.Base != nullptr) smmenv::FreePages(D.Env, Pool.Base, Pages(OldSize));
  UINT8* Base = static_cast<UINT8*>(smmenv::AllocatePages(D.Env, Pages(Want)));
  if (Base != nullptr) {
    Pool.Base = Base;
    Pool.Size = static_cast<UINT32>(Want);
    return true;
  }
  Pool.Base = OldSize != 0 ? static_cast<UINT8*>(smmenv::AllocatePages(D.Env, Pages(OldSize))) : nullptr;
  Pool.Size = Pool.Base != nullptr ? OldSize : 0;
  return false;
}

// The defaults stores point into Main's image. When the image moves to a new
// buffer they become empty stores at its start, so that they never point into
// freed pages and RelocateDefaultsStores re-opens them in the new image.
void MoveDefaultsStores(ServicesState& D, const UINT8* OldBegin, UINT64 OldSize, UINT8* NewBegin) {
  VarStoreSet& Set = D.StoreSet;
  UINT32 Count = Set.Count < MAX_STORES ? Set.Count : MAX_STORES;
  for (UINT32 I = 0; I < Count; ++I) {
    VarStoreInfo* S = &Set.Stores[I];
    if (S->Flags != DEFAULTS_STORE_FLAGS || S == Set.Main) continue;
    if (S->Begin < OldBegin || S->Begin > OldBegin + OldSize) continue;
    S->Begin = NewBegin;
    S->Size = 0;
    S->HeaderSize = 0;
    S->Ops = nullptr;
    InitStore(S);
  }
}

}  // namespace

StoreUpdateProtocol gStoreUpdateProtocol = {UpdateStoreImageEntry, RelocateStoreAreasEntry};

EFI_STATUS UpdateStoreImage(ServicesState& D, VOID* Image, UINTN Size, BOOLEAN Commit) {
  if (Image == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  VarStoreInfo* Main = D.StoreSet.Main;
  if (Main == nullptr) return EFI_UNSUPPORTED;
  if (Commit && Size != Main->Size) return EFI_BAD_BUFFER_SIZE;
  UINT8* Bytes = static_cast<UINT8*>(Image);
  // The header rules read up to STORE_HEADER_PROBE bytes; a smaller image has no valid header.
  if (Size < STORE_HEADER_PROBE) return EFI_VOLUME_CORRUPTED;
  UINT32 L = StoreHeaderLength(Bytes);
  if (L == 0 || smmenv::ReadU64(Bytes + FV_LENGTH_OFFSET) != Size) return EFI_VOLUME_CORRUPTED;
  UINT64 HeaderSize = static_cast<UINT64>(L) + FFS_HEADER_LENGTH;
  if (HeaderSize + NVAR_HEADER_SIZE + 2 * NVAR_GUID_SLOT > Size) return EFI_VOLUME_CORRUPTED;

  VarStoreInfo Target{};
  Target.Begin = Bytes;
  Target.Size = Size;
  Target.HeaderSize = static_cast<UINT32>(HeaderSize);
  Target.Flags = Main->Flags;
  Target.Ops = &D.RamOps.Ops;
  InitStore(&Target);
  ScanStore(&Target);

  EFI_STATUS Status = CopyStoreFiltered(D, Main, &Target, ClassTableFilter, PreservedClasses, ResetPostCopyHooks);
  if (EFI_ERROR(Status)) return Status;
  if (Commit) return CommitImage(D, Main, &Target);
  return Status;
}

EFI_STATUS RelocateStoreAreas(ServicesState& D, EFI_PHYSICAL_ADDRESS NewMain, EFI_PHYSICAL_ADDRESS NewBackup, UINTN Size) {
  VarStoreInfo* Main = D.StoreSet.Main;
  FlashStoreOps& Flash = D.FlashOps;
  if (Main == nullptr || Main->Ops != &Flash.Ops || Flash.Flash == nullptr) return EFI_UNSUPPORTED;
  if (Size == 0) return EFI_INVALID_PARAMETER;

  UINT64 Base = D.FlashWindowBase, Length = D.FlashWindowLength;
  if (Base == 0 || Length == 0 || NewMain == 0) return EFI_SECURITY_VIOLATION;
  if (!InWindow(Base, Length, NewMain, Size)) return EFI_SECURITY_VIOLATION;
  if (NewBackup != 0) {
    if (!InWindow(Base, Length, NewBackup, Size)) return EFI_SECURITY_VIOLATION;
    // Two areas that share bytes would overwrite each other on every rebuild.
    if (NewMain < NewBackup + Size && NewBackup < NewMain + Size) return EFI_SECURITY_VIOLATION;
  }
  // The scratch pool size is 32-bit and holds three blocks of Size.
  if (Size > 0xFFFFFFFFull / 3) return EFI_UNSUPPORTED;

  UINT64 Capacity = D.MainImageCapacity != 0 ? D.MainImageCapacity : Pages(Main->Size) * PAGE_SIZE;
  UINT8* NewImage = nullptr;
  if (Size > Capacity) {
    NewImage = static_cast<UINT8*>(smmenv::AllocatePages(D.Env, Pages(Size)));
    if (NewImage == nullptr) return EFI_UNSUPPORTED;
  }
  // A larger store needs blocks of its size, also when Main's image pages
  // already have room for it.
  if (Size > Main->Size && !GrowScratchPool(D, Size)) {
    if (NewImage != nullptr) smmenv::FreePages(D.Env, NewImage, Pages(Size));
    return EFI_UNSUPPORTED;
  }
  auto DropNewImage = [&]() {
    if (NewImage != nullptr) smmenv::FreePages(D.Env, NewImage, Pages(Size));
  };

  UINT8* Block = ScratchAlloc(&D.Scratch, Size);
  if (Block == nullptr) {
    DropNewImage();
    return EFI_SECURITY_VIOLATION;
  }
  bool Acceptable = true;
  if (NewBackup != 0) {
    Acceptable = !EFI_ERROR(Flash.Flash->Read(NewBackup, Size, Block)) && AllErased(Block, Size);
  }
  if (Acceptable) Acceptable = !EFI_ERROR(Flash.Flash->Read(NewMain, Size, Block)) && IsStoreImage(Block, Size);
  ScratchFree(&D.Scratch, Block);
  if (!Acceptable) {
    DropNewImage();
    return EFI_SECURITY_VIOLATION;
  }

  UINTN OldMainArea = Flash.MainArea, OldBackupArea = Flash.BackupArea;
  INTN OldDelta = Flash.FlashDelta;
  auto PutAreasBack = [&]() {
    Flash.MainArea = OldMainArea;
    Flash.BackupArea = OldBackupArea;
    Flash.FlashDelta = OldDelta;
  };
  Flash.BackupArea = NewBackup;
  Flash.MainArea = NewMain;

  VarStoreInfo Copy{};
  EFI_STATUS Status = CreateMemoryStore(D, &Copy, Main->Size, Main->HeaderSize, Main->Flags);
  if (EFI_ERROR(Status)) {
    PutAreasBack();
    DropNewImage();
    return Status;
  }
  smmenv::CopyMem(Copy.Begin, Main->Begin, Main->Size);
  InitStore(&Copy);
  ScanStore(&Copy);

  if (NewImage != nullptr) {
    MoveDefaultsStores(D, Main->Begin, Main->Size, NewImage);
    smmenv::FreePages(D.Env, Main->Begin, Pages(Capacity));
    Main->Begin = NewImage;
    D.MainImageCapacity = Pages(Size) * PAGE_SIZE;
    NewImage = nullptr;  // Main's image from here on: no exit frees it
  }

  UINT32 OldHeaderSize = Main->HeaderSize;
  Main->Size = Size;
  EFI_STATUS L2 = Flash.Ops.LoadStore(&Flash.Ops, Main->Begin, Size, FALSE, &Main->HeaderSize);
  if (EFI_ERROR(L2)) {
    Main->Size = Copy.Size;
    Main->HeaderSize = OldHeaderSize;
    smmenv::CopyMem(Main->Begin, Copy.Begin, Copy.Size);
    InitStore(Main);
    ScanStore(Main);
    PutAreasBack();
    // The image may have moved to the new buffer: the delta follows the image.
    Flash.FlashDelta = static_cast<INTN>(Flash.MainArea - reinterpret_cast<UINTN>(Main->Begin));
    ScratchFree(&D.Scratch, Copy.Begin);
    // Records now live at other addresses; the defaults stores and the index point into the image.
    D.StoreSet.EnumStoreIndex = 0;
    RelocateDefaultsStores(D);
    IndexRebuild(D);
    return L2;
  }

  InitStore(Main);
  ScanStore(Main);
  EFI_STATUS R = CopyStoreFiltered(D, &Copy, Main, ClassTableFilter, PreservedClasses, ResetPostCopyHooks);
  ScratchFree(&D.Scratch, Copy.Begin);
  D.StoreSet.EnumStoreIndex = 0;
  RelocateDefaultsStores(D);
  IndexRebuild(D);
  D.Hooks->MirrorToBootCopy(D, true, true);
  return R;
}


}  // namespace vs
