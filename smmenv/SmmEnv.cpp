// SMM environment services. Freestanding: state lives in the caller's SmmEnv,
// memory comes from the SMM pool, nothing here has a constructor.
#include "smmenv/SmmEnv.h"

namespace smmenv {

namespace {

constexpr UINTN SMRAM_DESCRIPTOR_SIZE = sizeof(EFI_SMRAM_DESCRIPTOR);
constexpr UINTN HOB_HEADER_SIZE = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr UINTN HOB_GUID_SIZE = sizeof(EFI_HOB_GUID_TYPE);
constexpr UINTN PHIT_END_OFFSET = __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);

// Where the cached HOB list ends: the address of its end HOB as the hand-off
// HOB states it, or 0 when the list has no hand-off HOB to say so.
UINTN HobListEnd(SmmEnv& Env, UINTN* Head) {
  UINT8* List = static_cast<UINT8*>(GetHobList(Env));
  *Head = reinterpret_cast<UINTN>(List);
  if (List == nullptr) return 0;
  if (ReadU16(List) != EFI_HOB_TYPE_HANDOFF) return 0;
  if (ReadU16(List + 2) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return 0;
  return static_cast<UINTN>(ReadU64(List + PHIT_END_OFFSET));
}

CertHeapDesc* DescAt(UINTN Address) { return reinterpret_cast<CertHeapDesc*>(Address); }

}  // namespace

EFI_STATUS InitSmmEnv(SmmEnv& Env) {
  if (Env.SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  if (Env.BootServices == nullptr) Env.BootServices = Env.SystemTable->BootServices;
  if (Env.Smst == nullptr && Env.BootServices != nullptr && Env.BootServices->LocateProtocol != nullptr) {
    VOID* Base = nullptr;
    if (!EFI_ERROR(Env.BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &Base)) && Base != nullptr) {
      EFI_SMM_BASE2_PROTOCOL* Base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Base);
      EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
      if (!EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst))) Env.Smst = Smst;
    }
  }

  // The status-code protocol is independent of the ranges; take it first so a
  // missing access protocol does not silence reports.
  Env.StatusCode = nullptr;
  if (Env.Smst != nullptr && Env.Smst->SmmLocateProtocol != nullptr) {
    VOID* Proto = nullptr;
    if (!EFI_ERROR(Env.Smst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr, &Proto))) {
      Env.StatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(Proto);
    }
  }

  if (Env.BootServices == nullptr || Env.BootServices->LocateProtocol == nullptr) return EFI_NOT_FOUND;
  VOID* Proto = nullptr;
  EFI_STATUS Status = Env.BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &Proto);
  if (EFI_ERROR(Status)) return Status;
  if (Proto == nullptr) return EFI_NOT_FOUND;
  EFI_SMM_ACCESS2_PROTOCOL* Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(Proto);

  UINTN Size = 0;
  Status = Access->GetCapabilities(Access, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (Size < SMRAM_DESCRIPTOR_SIZE) return EFI_NOT_FOUND;

  EFI_SMRAM_DESCRIPTOR* Ranges = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocatePool(Env, Size));
  if (Ranges == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Filled = Size;
  Status = Access->GetCapabilities(Access, &Filled, Ranges);
  // A second answer larger than the buffer would have been refused; a smaller
  // one bounds the entries that were actually written.
  if (EFI_ERROR(Status) || Filled > Size || Filled < SMRAM_DESCRIPTOR_SIZE) {
    FreePool(Env, Ranges);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  Env.SmramRanges = Ranges;
  Env.SmramRangeCount = Filled / SMRAM_DESCRIPTOR_SIZE;
  return EFI_SUCCESS;
}

void ReleaseSmramRanges(SmmEnv& Env) {
  if (Env.SmramRanges == nullptr) return;
  EFI_SMRAM_DESCRIPTOR* Ranges = Env.SmramRanges;
  // The buffer is SMRAM pool, so FreePool must still see the ranges to route it.
  FreePool(Env, Ranges);
  Env.SmramRanges = nullptr;
  Env.SmramRangeCount = 0;
}

// ---- Pool ----

void* AllocatePool(SmmEnv& Env, UINTN Size) {
  if (Env.Smst == nullptr || Env.Smst->SmmAllocatePool == nullptr) return nullptr;
  VOID* Buffer = nullptr;
  if (EFI_ERROR(Env.Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

void* AllocateZeroPool(SmmEnv& Env, UINTN Size) {
  void* Buffer = AllocatePool(Env, Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

void* AllocateCopyPool(SmmEnv& Env, UINTN Size, const void* Source) {
  if (Size != 0 && Source == nullptr) return nullptr;
  void* Buffer = AllocatePool(Env, Size);
  if (Buffer != nullptr) CopyMem(Buffer, Source, Size);
  return Buffer;
}

void* ReallocatePool(SmmEnv& Env, UINTN OldSize, UINTN NewSize, void* Old) {
  void* Buffer = AllocateZeroPool(Env, NewSize);
  if (Buffer == nullptr) return nullptr;
  if (Old != nullptr) {
    CopyMem(Buffer, Old, OldSize < NewSize ? OldSize : NewSize);
    FreePool(Env, Old);
  }
  return Buffer;
}

void FreePool(SmmEnv& Env, void* Buffer) {
  if (Buffer == nullptr) return;
  if (IsInSmram(Env, reinterpret_cast<UINT64>(Buffer))) {
    if (Env.Smst != nullptr && Env.Smst->SmmFreePool != nullptr) Env.Smst->SmmFreePool(Buffer);
    return;
  }
  if (Env.BootServices != nullptr && Env.BootServices->FreePool != nullptr) Env.BootServices->FreePool(Buffer);
}

void* AllocatePages(SmmEnv& Env, UINTN Pages) {
  if (Pages == 0 || Env.Smst == nullptr || Env.Smst->SmmAllocatePages == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Env.Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Address))) return nullptr;
  return reinterpret_cast<void*>(Address);
}

void FreePages(SmmEnv& Env, void* Buffer, UINTN Pages) {
  if (Buffer == nullptr || Pages == 0 || Env.Smst == nullptr || Env.Smst->SmmFreePages == nullptr) return;
  Env.Smst->SmmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer), Pages);
}

// ---- SMRAM ranges ----

bool IsInSmram(const SmmEnv& Env, UINT64 Address) {
  for (UINTN I = 0; I < Env.SmramRangeCount; ++I) {
    const EFI_SMRAM_DESCRIPTOR& R = Env.SmramRanges[I];
    if (Address >= R.CpuStart && Address - R.CpuStart < R.PhysicalSize) return true;
  }
  return false;
}

bool IsBufferOutsideSmram(const SmmEnv& Env, UINT64 Address, UINT64 Size) {
  if (Env.SmramRangeCount == 0 || Env.SmramRanges == nullptr) return false;
  if (Size == 0) return !IsInSmram(Env, Address);
  if (Address + (Size - 1) < Address) return false;  // wraps
  const UINT64 Last = Address + (Size - 1);
  for (UINTN I = 0; I < Env.SmramRangeCount; ++I) {
    const EFI_SMRAM_DESCRIPTOR& R = Env.SmramRanges[I];
    if (R.PhysicalSize == 0) continue;
    UINT64 RangeLast = R.CpuStart + (R.PhysicalSize - 1);
    if (RangeLast < R.CpuStart) RangeLast = ~0ULL;  // a range running to the top of the space
    if (Address <= RangeLast && R.CpuStart <= Last) return false;
  }
  return true;
}

// ---- Table lookups ----

EFI_STATUS GetSystemConfigurationTable(SmmEnv& Env, const EFI_GUID& Guid, void** Table) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  const EFI_SYSTEM_TABLE* St = Env.SystemTable;
  if (St == nullptr || St->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    if (GuidEqual(St->ConfigurationTable[I].VendorGuid, Guid)) {
      *Table = St->ConfigurationTable[I].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void* GetHobList(SmmEnv& Env) {
  if (Env.HobList == nullptr) {
    void* List = nullptr;
    if (!EFI_ERROR(GetSystemConfigurationTable(Env, gEfiHobListGuid, &List))) Env.HobList = List;
  }
  return Env.HobList;
}

void* GetSmmConfigurationTable(SmmEnv& Env, const EFI_GUID& Guid) {
  const EFI_SMM_SYSTEM_TABLE2* Smst = Env.Smst;
  if (Smst == nullptr || Smst->SmmConfigurationTable == nullptr) return nullptr;
  for (UINTN I = 0; I < Smst->NumberOfTableEntries; ++I) {
    if (GuidEqual(Smst->SmmConfigurationTable[I].VendorGuid, Guid)) return Smst->SmmConfigurationTable[I].VendorTable;
  }
  return nullptr;
}

EFI_STATUS GetNextGuidHob(SmmEnv& Env, const EFI_GUID& Guid, void** Hob) {
  if (Hob == nullptr || *Hob == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Head = 0;
  const UINTN End = HobListEnd(Env, &Head);  // 0: no stated end
  UINTN P = reinterpret_cast<UINTN>(*Hob);
  bool First = true;
  for (;;) {
    // With a stated end, every HOB but the end HOB lies in [Head, End); the
    // end HOB sits at End and is not read, so a list that lacks it is safe too.
    if (End != 0 && (P < Head || P >= End)) return EFI_NOT_FOUND;
    const UINT8* H = reinterpret_cast<const UINT8*>(P);
    const UINT16 Type = ReadU16(H);
    const UINT16 Length = ReadU16(H + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    if (Length < HOB_HEADER_SIZE) return EFI_NOT_FOUND;
    if (End != 0 && Length > End - P) return EFI_NOT_FOUND;
    if (P + Length < P) return EFI_NOT_FOUND;
    if (!First && Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= HOB_GUID_SIZE &&
        CompareMem(H + HOB_HEADER_SIZE, &Guid, sizeof(EFI_GUID)) == 0) {
      *Hob = reinterpret_cast<void*>(P);
      return EFI_SUCCESS;
    }
    First = false;
    P += Length;
  }
}

// ---- Status codes ----

EFI_STATUS ReportStatus(SmmEnv& Env, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance) {
  if (Env.StatusCode == nullptr || Env.StatusCode->ReportStatusCode == nullptr) return EFI_NOT_FOUND;
  return Env.StatusCode->ReportStatusCode(Env.StatusCode, Type, Value, Instance, nullptr, nullptr);
}

// ---- Certificate scratch heap ----

EFI_STATUS CertHeapInit(SmmEnv& Env) {
  if (Env.CertHeap != nullptr) return EFI_SUCCESS;
  UINT8* Block = static_cast<UINT8*>(AllocatePool(Env, CERT_HEAP_BLOCK_SIZE));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  CertHeapHeader* Heap = reinterpret_cast<CertHeapHeader*>(Block);
  Heap->DataBase = Block + sizeof(CertHeapHeader);
  Heap->DataSize = CERT_HEAP_BLOCK_SIZE - sizeof(CertHeapHeader);
  Heap->DescTop = nullptr;
  Heap->DescEnd = DescAt(reinterpret_cast<UINTN>(Block) + CERT_HEAP_BLOCK_SIZE - sizeof(CertHeapDesc));
  Heap->HighWater = Heap->DataBase;
  Env.CertHeap = Heap;
  return EFI_SUCCESS;
}

void CertHeapReset(SmmEnv& Env) {
  CertHeapHeader* Heap = Env.CertHeap;
  if (Heap == nullptr) return;
  ZeroMem(Heap->DataBase, Heap->DataSize);
  Heap->DescTop = Heap->DescEnd;
  Heap->DescTop->Address = reinterpret_cast<UINT64>(Heap->DataBase);
  Heap->DescTop->Units = 0;
  Heap->DescTop->InUse = 0;
  Heap->HighWater = Heap->DataBase;
}

void* CertHeapAlloc(SmmEnv& Env, UINTN Size) {
  CertHeapHeader* Heap = Env.CertHeap;
  if (Heap == nullptr) return nullptr;
  if (Heap->DescTop == nullptr) CertHeapReset(Env);

  UINTN Units = Size / CERT_HEAP_UNIT + ((Size % CERT_HEAP_UNIT) != 0 ? 1 : 0);
  if (Units == 0) Units = 1;
  if (Units > 255) return nullptr;
  if (Heap->DescTop > Heap->DescEnd) return nullptr;

  for (CertHeapDesc* D = Heap->DescTop; D <= Heap->DescEnd; ++D) {
    if (D->InUse == 0 && D->Units >= Units) {
      D->InUse = 1;
      return reinterpret_cast<void*>(D->Address);
    }
  }

  const UINTN Address = static_cast<UINTN>(Heap->DescTop->Address) + Heap->DescTop->Units * CERT_HEAP_UNIT;
  const UINTN TopSlot = reinterpret_cast<UINTN>(Heap->DescTop);
  const UINTN Slot = Heap->DescTop->Units == 0 ? TopSlot : TopSlot - sizeof(CertHeapDesc);
  const UINTN BlockEnd = Address + Units * CERT_HEAP_UNIT;
  if (BlockEnd >= Slot) return nullptr;
  if (BlockEnd > reinterpret_cast<UINTN>(Heap->HighWater)) Heap->HighWater = reinterpret_cast<UINT8*>(BlockEnd);
  CertHeapDesc* D = DescAt(Slot);
  D->Address = Address;
  D->Units = static_cast<UINT8>(Units);
  D->InUse = 1;
  Heap->DescTop = D;
  return reinterpret_cast<void*>(Address);
}

void CertHeapFree(SmmEnv& Env, void* Pointer) {
  CertHeapHeader* Heap = Env.CertHeap;
  if (Heap == nullptr) return;
  if (Heap->DescTop == nullptr) CertHeapReset(Env);
  if (Pointer == nullptr) return;
  for (CertHeapDesc* D = Heap->DescTop; D <= Heap->DescEnd; ++D) {
    if (D->InUse != 0 && D->Address == reinterpret_cast<UINT64>(Pointer)) {
      D->InUse = 0;
      ZeroMem(reinterpret_cast<void*>(D->Address), D->Units * CERT_HEAP_UNIT);
      return;
    }
  }
}

EFI_STATUS IoRead8(const SmmEnv& Env, UINT16 Port, UINT8* Value) {
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = 0xFF;
  if (Env.Smst == nullptr || Env.Smst->SmmIo.Io.Read == nullptr) return EFI_UNSUPPORTED;
  UINT8 Byte = 0xFF;
  EFI_STATUS Status = Env.Smst->SmmIo.Io.Read(&Env.Smst->SmmIo, SMM_IO_UINT8, Port, 1, &Byte);
  if (!EFI_ERROR(Status)) *Value = Byte;
  return Status;
}

EFI_STATUS IoWrite8(const SmmEnv& Env, UINT16 Port, UINT8 Value) {
  if (Env.Smst == nullptr || Env.Smst->SmmIo.Io.Write == nullptr) return EFI_UNSUPPORTED;
  return Env.Smst->SmmIo.Io.Write(&Env.Smst->SmmIo, SMM_IO_UINT8, Port, 1, &Value);
}

namespace {
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
}  // namespace

EFI_STATUS CmosRead8(const SmmEnv& Env, UINT8 Offset, UINT8* Value) {
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = 0xFF;
  if (Offset > 0x7F) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = IoWrite8(Env, CMOS_INDEX_PORT, Offset);
  if (EFI_ERROR(Status)) return Status;
  return IoRead8(Env, CMOS_DATA_PORT, Value);
}

EFI_STATUS CmosWrite8(const SmmEnv& Env, UINT8 Offset, UINT8 Value) {
  if (Offset > 0x7F) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = IoWrite8(Env, CMOS_INDEX_PORT, Offset);
  if (EFI_ERROR(Status)) return Status;
  return IoWrite8(Env, CMOS_DATA_PORT, Value);
}

}  // namespace smmenv
