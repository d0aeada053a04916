// Store bring-up at start and the pre-memory variable import.
#include "varstore/entry/BringUp.h"

#include "uefi/PiDxe.h"
#include "varstore/access/ChainCheck.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/DriverEntry.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/DefaultsReset.h"
#include "varstore/services/Reclaim.h"
#include "varstore/services/SetVariable.h"
#include "varstore/store/NameIndex.h"

namespace vs {
namespace {

using smmenv::ReadU16;
using smmenv::ReadU32;

constexpr UINTN GUID_HOB_HEADER = sizeof(EFI_HOB_GUID_TYPE);

UINT64 PagesFor(UINT64 Size) { return (Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// Data and data length of a GUID HOB; the length comes from the HOB itself.
const UINT8* HobData(const void* Hob, UINTN* Length) {
  const UINT8* H = static_cast<const UINT8*>(Hob);
  UINT16 HobLength = ReadU16(H + 2);
  *Length = HobLength > GUID_HOB_HEADER ? HobLength - GUID_HOB_HEADER : 0;
  return H + GUID_HOB_HEADER;
}

bool AllocateScratch(VarDriver& D, UINT64 BlockSize) {
  UINT64 Total = 3 * BlockSize;
  if (BlockSize == 0 || Total > 0xFFFFFFFFULL) return false;
  void* Pages = smmenv::AllocatePages(D.Env, PagesFor(Total));
  if (Pages == nullptr) return false;
  D.Scratch.Base = static_cast<UINT8*>(Pages);
  D.Scratch.Size = static_cast<UINT32>(Total);
  D.Scratch.InUse = 0;
  return true;
}

// Flash window: the GCD descriptor holding the main area, when both areas end inside it.
void FetchFlashWindow(VarDriver& D, const FlashAreaHobData& Hob) {
  D.FlashWindowBase = 0;
  D.FlashWindowLength = 0;
  void* Table = nullptr;
  if (EFI_ERROR(smmenv::GetSystemConfigurationTable(D.Env, gEfiDxeServicesTableGuid, &Table)) || Table == nullptr) return;
  DXE_SERVICES* Dxe = static_cast<DXE_SERVICES*>(Table);
  if (Dxe->GetMemorySpaceDescriptor == nullptr) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Desc;
  if (EFI_ERROR(Dxe->GetMemorySpaceDescriptor(Hob.MainAreaAddress, &Desc))) return;
  if (Desc.BaseAddress + Desc.Length < Desc.BaseAddress) return;
  const UINT64 WindowEnd = Desc.BaseAddress + Desc.Length;
  auto EndsInside = [&](UINT64 Area) {
    UINT64 End = Area + Hob.AreaSize;
    return End >= Area && End <= WindowEnd;
  };
  if (EndsInside(Hob.MainAreaAddress) && EndsInside(Hob.BackupAreaAddress)) {
    D.FlashWindowBase = Desc.BaseAddress;
    D.FlashWindowLength = Desc.Length;
  }
}

bool NameTerminatedWithin(const UINT8* Name, UINTN Bytes) {
  for (UINTN I = 0; I + 1 < Bytes; I += 2) {
    if (ReadU16(Name + I) == 0) return true;
  }
  return false;
}

// Compares two NUL-terminated UCS-2 names stored at any alignment.
bool SameName(const UINT8* A, const UINT8* B) {
  for (UINTN I = 0;; I += 2) {
    UINT16 Ca = ReadU16(A + I);
    if (Ca != ReadU16(B + I)) return false;
    if (Ca == 0) return true;
  }
}

constexpr UINTN LIST_ENTRY_HEADER = 18;  // EntryLength (2) + vendor GUID (16)
const CHAR16 kPreMemoryListName[] = u"ZulPeiVarStr";

void ImportPreMemoryList(VarDriver& D, void* HobList) {
  UINT8* Buffer = nullptr;
  UINTN Running = 2;
  UINT16 Count = 0;
  void* Hob = HobList;
  while (!EFI_ERROR(smmenv::GetNextGuidHob(D.Env, gPreMemoryListHobGuid, &Hob))) {
    UINTN DataLength;
    const UINT8* Entry = HobData(Hob, &DataLength);
    // A bad entry ends the walk; what was collected before it stands.
    if (DataLength < LIST_ENTRY_HEADER) break;
    const UINTN EntrySize = ReadU16(Entry) + LIST_ENTRY_HEADER;
    if (EntrySize > DataLength || !NameTerminatedWithin(Entry + LIST_ENTRY_HEADER, EntrySize - LIST_ENTRY_HEADER)) break;

    if (Buffer == nullptr) {
      void* P = nullptr;
      if (D.Env.BootServices == nullptr ||
          EFI_ERROR(D.Env.BootServices->AllocatePool(EfiBootServicesData, PRE_MEMORY_LIST_MAX, &P)) || P == nullptr) {
        return;
      }
      Buffer = static_cast<UINT8*>(P);
    }
    if (Running + EntrySize > PRE_MEMORY_LIST_MAX) {
      D.Env.BootServices->FreePool(Buffer);
      return;
    }
    bool Duplicate = false;
    for (UINTN Off = 2; Off < Running; Off += ReadU16(Buffer + Off) + LIST_ENTRY_HEADER) {
      if (smmenv::CompareMem(Buffer + Off + 2, Entry + 2, sizeof(EFI_GUID)) == 0 &&
          SameName(Buffer + Off + LIST_ENTRY_HEADER, Entry + LIST_ENTRY_HEADER)) {
        Duplicate = true;
        break;
      }
    }
    if (Duplicate) continue;
    smmenv::CopyMem(Buffer + Running, Entry, EntrySize);
    Running += EntrySize;
    ++Count;
  }
  if (Buffer == nullptr) return;
  smmenv::WriteU16(Buffer, Count);
  CHAR16 Name[sizeof(kPreMemoryListName) / sizeof(CHAR16)];
  smmenv::CopyMem(Name, kPreMemoryListName, sizeof(Name));
  EFI_GUID Guid = gFirmwareVendorGuid;
  HookedSetVariable(D, Name, &Guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Running, Buffer);
  D.Env.BootServices->FreePool(Buffer);
}

struct VarHobLayout {
  UINTN HeaderSize;
  UINTN NameSizeAt;
  UINTN DataSizeAt;
  UINTN GuidAt;
};
constexpr VarHobLayout kPlainLayout = {32, 8, 12, 16};
constexpr VarHobLayout kAuthLayout = {60, 36, 40, 44};
constexpr UINTN VAR_HOB_STORE_HEADER = 28;
constexpr UINT16 VAR_HOB_START_ID = 0x55AA;
constexpr UINT8 VAR_HOB_ADDED = 0x3F;

UINTN AlignUp4(UINTN V) { return (V + 3) & ~static_cast<UINTN>(3); }

EFI_STATUS ReplayVariableHob(VarDriver& D, void* Hob, const VarHobLayout& L) {
  UINTN DataLength;
  const UINT8* Store = HobData(Hob, &DataLength);
  if (DataLength < VAR_HOB_STORE_HEADER) return EFI_SUCCESS;
  // Every header, name and data must lie inside both the stated store and the HOB.
  const UINTN End = ReadU32(Store + 16) < DataLength ? ReadU32(Store + 16) : DataLength;
  const UINTN Base = reinterpret_cast<UINTN>(Store);
  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Off = AlignUp4(Base + VAR_HOB_STORE_HEADER) - Base;
  while (Off < End && End - Off >= L.HeaderSize) {
    const UINT8* H = Store + Off;
    if (ReadU16(H) != VAR_HOB_START_ID) break;
    const UINT8 State = H[2];
    const UINT32 Attributes = ReadU32(H + 4);
    const UINT32 NameSize = ReadU32(H + L.NameSizeAt);
    const UINT32 DataSize = ReadU32(H + L.DataSizeAt);
    const bool Empty = State == 0xFF || Attributes == 0xFFFFFFFF || NameSize == 0xFFFFFFFF || DataSize == 0xFFFFFFFF;
    const UINTN NameAt = Off + L.HeaderSize;
    UINTN Next = NameAt;
    if (!Empty) {
      const UINT64 Body = static_cast<UINT64>(NameSize) + DataSize;
      if (Body > End - NameAt) break;
      if (State == VAR_HOB_ADDED) {
        if (!NameTerminatedWithin(Store + NameAt, NameSize)) break;
        EFI_GUID Guid = smmenv::ReadGuid(H + L.GuidAt);
        EFI_STATUS St = HookedSetVariable(D, reinterpret_cast<CHAR16*>(const_cast<UINT8*>(Store + NameAt)), &Guid,
                                          Attributes, DataSize, const_cast<UINT8*>(Store + NameAt + NameSize));
        if (EFI_ERROR(St)) Result = St;
      }
      Next = NameAt + NameSize + DataSize;
    }
    Off = AlignUp4(Base + Next) - Base;
  }
  return Result;
}

}  // namespace

EFI_STATUS BringUpMainStore(VarDriver& D, const FlashAreaHobData* Hob) {
  VarStoreSet& Set = D.StoreSet;
  UINT64 StoreSize;
  if (Hob != nullptr) {
    Set.StoreSetFlags = Hob->StoreSetFlags;
    if (Hob->MainAreaAddress == 0 || Hob->AreaSize == 0) return EFI_INVALID_PARAMETER;
    FetchFlashWindow(D, *Hob);
    StoreSize = Hob->AreaSize;
  } else {
    Set.StoreSetFlags = STORESET_MEMORY_ONLY;
    StoreSize = MEMORY_ONLY_STORE_SIZE;
  }
  const UINT64 Pages = PagesFor(StoreSize);
  UINT8* Image = static_cast<UINT8*>(smmenv::AllocatePages(D.Env, Pages));
  if (Image == nullptr) return EFI_OUT_OF_RESOURCES;
  D.MainImageCapacity = Pages * EFI_PAGE_SIZE;

  const bool MemoryOnly = (Set.StoreSetFlags & STORESET_MEMORY_ONLY) != 0;
  UINT32 HeaderSize = 0;
  if (Hob != nullptr) {
    void* Interface = nullptr;
    if (D.Env.Smst == nullptr || EFI_ERROR(D.Env.Smst->SmmLocateProtocol(&gPlatformFlashProtocolGuid, nullptr, &Interface)) ||
        Interface == nullptr) {
      return EFI_NOT_FOUND;
    }
    auto* Protocol = static_cast<PlatformFlashProtocol*>(Interface);
    FlashInterface* Flash = nullptr;
    if (Protocol->GetFlashInterface == nullptr || EFI_ERROR(Protocol->GetFlashInterface(&Flash)) || Flash == nullptr) {
      return EFI_NOT_FOUND;
    }
    InitFlashStoreOps(&D.FlashOps, &D, Flash, Hob->MainAreaAddress, Hob->BackupAreaAddress);
    EFI_STATUS Status = D.FlashOps.Ops.LoadStore(&D.FlashOps.Ops, Image, StoreSize, MemoryOnly ? TRUE : FALSE, &HeaderSize);
    if (EFI_ERROR(Status)) return Status;
  } else {
    smmenv::SetMem(Image, StoreSize, 0xFF);
  }

  VarStoreInfo Main;
  smmenv::ZeroMem(&Main, sizeof(Main));
  Main.Begin = Image;
  Main.Size = StoreSize;
  Main.HeaderSize = HeaderSize;
  Main.Flags = STORE_NV;
  Main.Ops = MemoryOnly ? &D.RamOps.Ops : &D.FlashOps.Ops;
  InitStore(&Main);

  VarStoreInfo Probe;
  const bool StdAbsent = OpenDefaultsStore(kStdDefaultsName, &Main, &Probe) == nullptr;
  if (StdAbsent) Set.StoreSetFlags |= STORESET_RESET_DEFAULTS;
  bool Scanned = false;
  if (Set.StoreSetFlags & STORESET_RESET_DEFAULTS) {
    ScanStore(&Main);
    // Without a built-in image the reset leaves Main as that scan saw it
    // (every boot of a store that has no defaults).
    ResetToDefaults(D, &Main, StdAbsent, RESET_KEEP_WITHOUT_DEFAULT | RESET_KEEP_PRESERVED, &Scanned);
    Set.StoreSetFlags &= ~STORESET_RESET_DEFAULTS;
  }
  BuildStoreList(D, &Main, Scanned);
  // A delete a cut interrupted: finished or settled before anything is written.
  SettleInterruptedDelete(D);
  // What a torn write left may read differently at each boot; rebuilt now,
  // the store holds what this boot read and nothing lands behind those bytes.
  // A failed rebuild leaves the store marked, and the first write rebuilds. A
  // store with a record that swallows others is left alone: that damage is
  // reported at load, before any rebuild drops what it hides.
  VarStoreInfo* M = Set.Main;
  // Update chains that run together are damage of the same kind: rebuilt now.
  if (!MemoryOnly && M != nullptr) CheckUpdateChains(&D.Scratch, M);
  if (!MemoryOnly && M != nullptr && M->NeedsRebuild && !M->SwallowsRecords) RebuildStore(D, M);
  return EFI_SUCCESS;
}

EFI_STATUS BringUpStores(VarDriver& D) {
  FlashAreaHobData HobBytes;
  smmenv::ZeroMem(&HobBytes, sizeof(HobBytes));
  const FlashAreaHobData* Hob = nullptr;
  void* List = smmenv::GetHobList(D.Env);
  if (List != nullptr) {
    void* H = List;
    if (!EFI_ERROR(smmenv::GetNextGuidHob(D.Env, gFlashAreaHobGuid, &H))) {
      // A HOB too short for its fields reads as zero fields (refused below).
      UINTN Length;
      const UINT8* Data = HobData(H, &Length);
      smmenv::CopyMem(&HobBytes, Data, Length < FLASH_AREA_HOB_DATA_READ ? 0 : FLASH_AREA_HOB_DATA_READ);
      Hob = &HobBytes;
    }
  }
  const UINT64 BlockSize = Hob != nullptr ? (Hob->AreaSize > MIN_SCRATCH_BLOCK ? Hob->AreaSize : MIN_SCRATCH_BLOCK)
                                          : MEMORY_ONLY_STORE_SIZE;

  smmenv::ZeroMem(&D.StoreSet, sizeof(D.StoreSet));
  smmenv::ZeroMem(&D.Scratch, sizeof(D.Scratch));
  InitRamStoreOps(&D.RamOps, &D);
  if (!AllocateScratch(D, BlockSize)) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = BringUpMainStore(D, Hob);
  if (EFI_ERROR(Status)) return Status;

  VarStoreSet& Set = D.StoreSet;
  if (Set.Count >= MAX_STORES) return EFI_OUT_OF_RESOURCES;
  UINT8* Volatile = static_cast<UINT8*>(smmenv::AllocatePages(D.Env, PagesFor(VOLATILE_STORE_SIZE)));
  if (Volatile == nullptr) return EFI_OUT_OF_RESOURCES;
  smmenv::SetMem(Volatile, VOLATILE_STORE_SIZE, 0xFF);
  VarStoreInfo* V = &Set.Stores[Set.Count++];
  smmenv::ZeroMem(V, sizeof(*V));
  V->Begin = Volatile;
  V->Size = VOLATILE_STORE_SIZE;
  V->Ops = &D.RamOps.Ops;
  InitStore(V);
  Set.Volatile = V;

  // Without its pool the system scans. Built once, by the entry, after the
  // boot-time volatile store is copied in; until then lookups scan.
  IndexReserve(D);

  UINT64 Largest = 0;
  for (UINT32 I = 0; I < Set.Count; ++I) {
    if (!(Set.Stores[I].Flags & STORE_DEFAULTS) && Set.Stores[I].Size > Largest) Largest = Set.Stores[I].Size;
  }
  if (Largest > BlockSize) {
    smmenv::FreePages(D.Env, D.Scratch.Base, PagesFor(3 * BlockSize));
    if (!AllocateScratch(D, Largest)) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ImportPreMemoryVariables(VarDriver& D) {
  void* List = smmenv::GetHobList(D.Env);
  if (List == nullptr) return EFI_NOT_FOUND;
  ImportPreMemoryList(D, List);

  void* Hob = List;
  const VarHobLayout* Layout = &kAuthLayout;
  if (EFI_ERROR(smmenv::GetNextGuidHob(D.Env, gAuthVariableHobGuid, &Hob))) {
    Hob = List;
    Layout = &kPlainLayout;
    if (EFI_ERROR(smmenv::GetNextGuidHob(D.Env, gPlainVariableHobGuid, &Hob))) return EFI_NOT_FOUND;
  }
  return ReplayVariableHob(D, Hob, *Layout);
}

}  // namespace vs
