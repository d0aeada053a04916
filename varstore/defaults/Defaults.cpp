// Standard and manufacturing defaults: the store list, the relocation of the
// nested defaults stores after the main image changed, the built-in defaults
// image and the filter of a reset to defaults.
#include "varstore/defaults/Defaults.h"

#include "uefi/PiFirmwareVolume.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/DefaultsState.h"
#include "varstore/defaults/FilteredRebuild.h"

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
void AddDefaultsSlot(DefaultsState& D, UINT8 Slot, const VarStoreInfo* Main) {
  VarStoreSet& Set = D.StoreSet;
  if (Set.Count >= MAX_STORES) return;
  if (!OpenDefaultsStore(SlotName(Slot), Main, &Set.Stores[Set.Count])) return;
  D.DefaultsSlot[Set.Count] = Slot;
  ++Set.Count;
}

void AddMainSlot(DefaultsState& D, const VarStoreInfo* Main, bool Hide) {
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

void FreeBootPool(DefaultsState& D, VOID* Buffer) {
  EFI_BOOT_SERVICES* Bs = D.Env.BootServices;
  if (Buffer && Bs && Bs->FreePool) Bs->FreePool(Buffer);
}

}  // namespace

void BuildStoreList(DefaultsState& D, const VarStoreInfo* Main, bool MainScanned) {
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
  if (Set.Main && !MainScanned) ScanStore(Set.Main);
}

void RelocateDefaultsStores(DefaultsState& D) {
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

EFI_STATUS FindDefaultsImage(DefaultsState& D, VOID** Image, UINTN* Size) {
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

void FreeDefaultsImage(DefaultsState& D, VOID* Image) { FreeBootPool(D, Image); }

bool DefaultsResetFilter(DefaultsState& D, const void* Context, const CHAR16* Name, const EFI_GUID* Guid) {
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

}  // namespace vs
