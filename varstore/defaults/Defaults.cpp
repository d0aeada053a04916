// Standard and manufacturing defaults: the store list, the relocation of the
// nested defaults stores after the main image changed, and the reset of the
// main store to its defaults.
//
// Defaults are served by absence: a variable without a record of its own in
// the main store reads from "StdDefaults" further down the list, so a reset
// removes from the main store every variable that has a default.
#include "varstore/defaults/Defaults.h"

#include "uefi/PiFirmwareVolume.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Reclaim.h"

namespace vs {

const CHAR16 kStdDefaultsName[] = u"StdDefaults";
const CHAR16 kMfgDefaultsName[] = u"MfgDefaults";

namespace {

const CHAR16* SlotName(UINT8 Slot) {
  switch (Slot) {
    case DEFAULTS_SLOT_STD:
      return kStdDefaultsName;
    case DEFAULTS_SLOT_MFG:
      return kMfgDefaultsName;
    default:
      return nullptr;
  }
}

// Opens a container of Main into the next slot of the set.
void AddDefaultsSlot(VarDriver& D, UINT8 Slot, const VarStoreInfo* Main) {
  VarStoreSet& Set = D.StoreSet;
  if (Set.Count >= MAX_STORES) return;
  if (!OpenDefaultsStore(SlotName(Slot), Main, &Set.Stores[Set.Count])) return;
  D.DefaultsSlot[Set.Count] = Slot;
  ++Set.Count;
}

void AddMainSlot(VarDriver& D, const VarStoreInfo* Main, bool Hide) {
  VarStoreSet& Set = D.StoreSet;
  if (Set.Count >= MAX_STORES) return;
  VarStoreInfo* Slot = &Set.Stores[Set.Count];
  *Slot = *Main;
  if (Hide) Slot->Flags |= STORE_HIDE_EARLIER;
  D.DefaultsSlot[Set.Count] = DEFAULTS_SLOT_NONE;
  Set.Main = Slot;
  ++Set.Count;
}

void EmptyStoreAt(VarStoreInfo* Store, UINT8* Begin) {
  Store->Begin = Begin;
  Store->Size = 0;
  Store->HeaderSize = 0;
  Store->Ops = nullptr;
  Store->Flags = DEFAULTS_STORE_FLAGS;
  InitStore(Store);
}

void FreeBootPool(VarDriver& D, VOID* Buffer) {
  EFI_BOOT_SERVICES* Bs = D.Env.BootServices;
  if (Buffer && Bs && Bs->FreePool) Bs->FreePool(Buffer);
}

}  // namespace

void BuildStoreList(VarDriver& D, const VarStoreInfo* Main) {
  VarStoreSet& Set = D.StoreSet;
  // Main may already lie inside the set; work from a copy.
  VarStoreInfo M = *Main;
  Set.Count = 0;
  Set.EnumStoreIndex = 0;
  Set.Main = nullptr;
  for (UINT32 I = 0; I < MAX_STORES; ++I) D.DefaultsSlot[I] = DEFAULTS_SLOT_NONE;

  bool Manufacturing = (Set.StoreSetFlags & STORESET_MANUFACTURING) != 0;
  if (Manufacturing) AddDefaultsSlot(D, DEFAULTS_SLOT_MFG, &M);
  if (!(Set.StoreSetFlags & STORESET_STD_DEFAULTS_FIRST)) {
    AddMainSlot(D, &M, Manufacturing);
    AddDefaultsSlot(D, DEFAULTS_SLOT_STD, &M);
  } else {
    AddDefaultsSlot(D, DEFAULTS_SLOT_STD, &M);
    AddMainSlot(D, &M, true);
  }
  if (Set.Main) ScanStore(Set.Main);
}

void RelocateDefaultsStores(VarDriver& D) {
  VarStoreSet& Set = D.StoreSet;
  VarStoreInfo* Main = Set.Main;
  if (!Main) return;
  UINTN Begin = reinterpret_cast<UINTN>(Main->Begin);
  UINTN End = Begin + Main->Size;
  // Slots set up by hand (not through BuildStoreList) take the names in order.
  UINT8 NextByOrder = (Set.StoreSetFlags & STORESET_MANUFACTURING) ? DEFAULTS_SLOT_MFG : DEFAULTS_SLOT_STD;
  UINT32 Count = Set.Count < MAX_STORES ? Set.Count : MAX_STORES;
  for (UINT32 I = 0; I < Count; ++I) {
    VarStoreInfo* S = &Set.Stores[I];
    if (S->Flags != DEFAULTS_STORE_FLAGS) continue;
    UINTN At = reinterpret_cast<UINTN>(S->Begin);
    if (At < Begin || At > End) continue;
    UINT8 Slot = D.DefaultsSlot[I];
    if (Slot == DEFAULTS_SLOT_NONE) {
      if (NextByOrder == DEFAULTS_SLOT_NONE) continue;
      Slot = NextByOrder;
      NextByOrder = NextByOrder == DEFAULTS_SLOT_MFG ? DEFAULTS_SLOT_STD : DEFAULTS_SLOT_NONE;
    }
    if (!OpenDefaultsStore(SlotName(Slot), Main, S)) EmptyStoreAt(S, Main->Begin);
  }
}

EFI_STATUS FindDefaultsImage(VarDriver& D, VOID** Image, UINTN* Size) {
  EFI_BOOT_SERVICES* Bs = D.Env.BootServices;
  if (!Image || !Size) return EFI_INVALID_PARAMETER;
  if (!Bs || !Bs->LocateHandleBuffer || !Bs->HandleProtocol) return EFI_NOT_FOUND;
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status) || !Handles) return EFI_NOT_FOUND;
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < HandleCount; ++I) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[I], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID**>(&Fv))) || !Fv ||
        !Fv->ReadSection)
      continue;
    VOID* Buffer = nullptr;
    UINTN BufferSize = 0;
    UINT32 AuthStatus = 0;
    if (EFI_ERROR(Fv->ReadSection(Fv, &gDefaultsImageFileGuid, EFI_SECTION_RAW, 0, &Buffer, &BufferSize, &AuthStatus)) ||
        !Buffer)
      continue;
    *Image = Buffer;
    *Size = BufferSize;
    Status = EFI_SUCCESS;
    break;
  }
  FreeBootPool(D, Handles);
  return Status;
}

bool DefaultsResetFilter(VarDriver& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid) {
  if (IsDefaultsContainer(D, Name, Guid)) return false;  // copied on their own
  if (!Context) return true;
  const DefaultsResetContext* C = static_cast<const DefaultsResetContext*>(Context);
  if (C->Mode & RESET_KEEP_WITHOUT_DEFAULT) {
    UINTN Len = 0;
    if (!C->StdDefaults || !FindInStore(Name, Guid, C->StdDefaults, &Len)) return true;
  }
  if (C->Mode & RESET_KEEP_PRESERVED) return MatchesClassTable(D, PreservedClasses, Name, Guid);
  return false;
}

EFI_STATUS ResetToDefaults(VarDriver& D, VarStoreInfo* Main, bool UseImage, UINT32 Mode) {
  smmenv::ReportStatus(D.Env, smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET);

  VarStoreInfo New;
  smmenv::ZeroMem(&New, sizeof(New));
  EFI_STATUS Status = CreateMemoryStore(D, &New, Main->Size, Main->HeaderSize, Main->Flags);
  if (EFI_ERROR(Status)) return Status;
  smmenv::CopyMem(New.Begin, Main->Begin, Main->HeaderSize);

  VOID* ImageBuffer = nullptr;
  VarStoreInfo ImageStore;
  VarStoreInfo* Source = Main;
  if (UseImage) {
    UINTN ImageSize = 0;
    if (EFI_ERROR(FindDefaultsImage(D, &ImageBuffer, &ImageSize))) {
      ScratchFree(&D.Scratch, New.Begin);
      return EFI_SUCCESS;  // no image: the store stays as it is
    }
    smmenv::ZeroMem(&ImageStore, sizeof(ImageStore));
    ImageStore.Begin = static_cast<UINT8*>(ImageBuffer);
    ImageStore.Size = ImageSize;
    ImageStore.Flags = DEFAULTS_STORE_FLAGS;
    InitStore(&ImageStore);
    Source = &ImageStore;
  }

  Status = CopyVariable(D, kStdDefaultsName, &gDefaultsContainerGuid, Source, &New);
  if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  if (!EFI_ERROR(Status)) {
    Status = CopyVariable(D, kMfgDefaultsName, &gDefaultsContainerGuid, Source, &New);
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    VarStoreInfo Std;
    DefaultsResetContext Context;
    Context.StdDefaults = OpenDefaultsStore(kStdDefaultsName, Source, &Std);
    Context.Mode = Mode;
    Status = CopyStoreFiltered(D, Main, &New, DefaultsResetFilter, &Context,
                               (Mode & RESET_KEEP_PRESERVED) ? ResetPostCopyHooks : nullptr);
  }
  FreeBootPool(D, ImageBuffer);

  if (!EFI_ERROR(Status) && New.Free != New.FirstRecord) {
    // The main store's used size as a scan sees it (bring-up calls this before
    // the main store has been scanned).
    VarStoreInfo Measured = *Main;
    InitStore(&Measured);
    ScanStore(&Measured);
    UINT64 NewUsed = static_cast<UINT64>(New.Free - New.Begin);
    UINT64 OldUsed = static_cast<UINT64>(Measured.Free - Measured.Begin);
    if (UseImage || NewUsed != OldUsed) Status = CommitImage(D, Main, &New);
  }
  ScratchFree(&D.Scratch, New.Begin);
  return Status;
}

}  // namespace vs
