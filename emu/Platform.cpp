#include "emu/Platform.h"
#include "varstore/policy/SetVariableEntries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/ImageBoot.h"

namespace emu {

namespace {

Platform* gCurrentPlatform = nullptr;

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;    // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;   // "BOOTSERV"
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"
constexpr uint64_t SMM_SYSTEM_TABLE_SIGNATURE = 0x54534d53ULL;             // "SMST"
constexpr uint32_t UEFI_REVISION = (2u << 16) | 70u;
constexpr uint32_t PI_SMM_REVISION = (1u << 16) | 70u;

// Marks the image handles NewImageHandle makes.
constexpr EFI_GUID kEmuImageHandleGuid = {0x6D3C1A52, 0x1B7E, 0x4C55, {0x9E, 0x21, 0x4A, 0x70, 0x2F, 0x63, 0x8B, 0x11}};

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

Platform& Cur() {
  if (gCurrentPlatform == nullptr) std::abort();  // a table was used with no platform alive
  return *gCurrentPlatform;
}

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }
VOID* UnsupportedSlot() { return reinterpret_cast<VOID*>(&Unsupported); }

}  // namespace

size_t StatusCodeRecorder::Count(uint32_t Type, uint32_t Value) const {
  return static_cast<size_t>(std::count_if(Records_.begin(), Records_.end(),
                                           [&](const StatusCodeRecord& R) { return R.Type == Type && R.Value == Value; }));
}

// ---------------------------------------------------------------------------
// Protocol database

bool ProtocolDatabase::IsHandle(EFI_HANDLE Handle) const {
  return std::any_of(Handles_.begin(), Handles_.end(), [&](const auto& H) { return H.get() == Handle; });
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec* Rec = nullptr;
  if (*Handle == nullptr) {
    Handles_.push_back(std::make_unique<HandleRec>());
    Rec = Handles_.back().get();
  } else {
    if (!IsHandle(*Handle)) return EFI_INVALID_PARAMETER;
    Rec = static_cast<HandleRec*>(*Handle);
    for (const auto& [Guid, Iface] : Rec->Protocols) {
      if (SameGuid(Guid, *Protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  const EFI_GUID Guid = *Protocol;  // the caller's GUID may live in memory a notification frees
  Rec->Protocols.emplace_back(Guid, Interface);
  *Handle = Rec;

  // Notifications run in registration order; ones registered or removed by a
  // notification function are taken into account for the rest of the walk.
  std::vector<NotifyRec*> Snapshot;
  for (const auto& N : Notifies_) Snapshot.push_back(N.get());
  for (NotifyRec* N : Snapshot) {
    const bool Alive = std::any_of(Notifies_.begin(), Notifies_.end(), [&](const auto& M) { return M.get() == N; });
    if (!Alive || !SameGuid(N->Protocol, Guid)) continue;
    N->Pending.emplace_back(Rec, Interface);
    if (N->Function != nullptr) CallDriver(N->Function, "protocol notification", &Guid, Interface, Rec);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Protocol == nullptr || !IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  HandleRec* Rec = static_cast<HandleRec*>(Handle);
  auto It = std::find_if(Rec->Protocols.begin(), Rec->Protocols.end(),
                         [&](const auto& P) { return SameGuid(P.first, *Protocol) && P.second == Interface; });
  if (It == Rec->Protocols.end()) return EFI_NOT_FOUND;
  Rec->Protocols.erase(It);
  for (const auto& N : Notifies_) {
    auto& Pend = N->Pending;
    Pend.erase(std::remove_if(Pend.begin(), Pend.end(), [&](const auto& P) { return P.first == Handle && P.second == Interface; }), Pend.end());
  }
  if (Rec->Protocols.empty()) {
    Handles_.erase(std::find_if(Handles_.begin(), Handles_.end(), [&](const auto& H) { return H.get() == Rec; }));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Handle(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) const {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (!IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  for (const auto& [Guid, Iface] : static_cast<HandleRec*>(Handle)->Protocols) {
    if (SameGuid(Guid, *Protocol)) {
      *Interface = Iface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) {
    for (const auto& N : Notifies_) {
      if (N.get() != Registration) continue;
      if (N->Pending.empty()) return EFI_NOT_FOUND;
      *Interface = N->Pending.front().second;
      N->Pending.erase(N->Pending.begin());
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  for (const auto& H : Handles_) {
    for (const auto& [Guid, Iface] : H->Protocols) {
      if (SameGuid(Guid, *Protocol)) {
        *Interface = Iface;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID* Protocol, Notify Function, VOID** Registration) {
  if (Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    auto It = std::find_if(Notifies_.begin(), Notifies_.end(), [&](const auto& N) { return N.get() == *Registration; });
    if (It == Notifies_.end()) return EFI_NOT_FOUND;
    Notifies_.erase(It);
    return EFI_SUCCESS;
  }
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Notifies_.push_back(std::make_unique<NotifyRec>(NotifyRec{*Protocol, Function, {}}));
  *Registration = Notifies_.back().get();
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesFor(const EFI_GUID* Protocol) const {
  std::vector<EFI_HANDLE> Out;
  for (const auto& H : Handles_) {
    if (Protocol == nullptr) {
      Out.push_back(H.get());
      continue;
    }
    for (const auto& [Guid, Iface] : H->Protocols) {
      if (SameGuid(Guid, *Protocol)) {
        Out.push_back(H.get());
        break;
      }
    }
  }
  return Out;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  NotifyRec* Reg = nullptr;
  switch (SearchType) {
    case AllHandles:
      Found = HandlesFor(nullptr);
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      Found = HandlesFor(Protocol);
      break;
    case ByRegisterNotify:
      for (const auto& N : Notifies_) {
        if (N.get() == SearchKey) Reg = N.get();
      }
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      if (!Reg->Pending.empty()) Found.push_back(Reg->Pending.front().first);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (Found.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  const UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Need;
  if (Reg != nullptr) Reg->Pending.erase(Reg->Pending.begin());
  return EFI_SUCCESS;
}

size_t ProtocolDatabase::NotifyCount(const EFI_GUID& Protocol) const {
  return static_cast<size_t>(std::count_if(Notifies_.begin(), Notifies_.end(), [&](const auto& N) { return SameGuid(N->Protocol, Protocol); }));
}

// ---------------------------------------------------------------------------
// Table entries. Every one reaches the platform through the current pointer.

struct Platform::Impl {
  // ---- Boot services ----
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) { return NewTpl > 4 ? 4 : NewTpl; }
  static VOID EFIAPI RestoreTPL(EFI_TPL) {}

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    const size_t Span = (std::max<size_t>(Size, 1) + 15) / 16 * 16;
    void* P = std::aligned_alloc(16, Span);
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(P, 0xCD, Span);
    Cur().BsPool_[P] = Size;
    *Buffer = P;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
    auto& Pool = Cur().BsPool_;
    auto It = Pool.find(Buffer);
    if (It == Pool.end()) return EFI_INVALID_PARAMETER;
    std::free(It->first);
    Pool.erase(It);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
    if (Memory == nullptr || Pages == 0) return EFI_INVALID_PARAMETER;
    if (Type == AllocateAddress) return EFI_NOT_FOUND;  // host memory cannot be placed on request
    if (Type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
    if (Pages > (1ULL << 40) / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
    void* P = std::aligned_alloc(EFI_PAGE_SIZE, Pages * EFI_PAGE_SIZE);
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    const uint64_t Address = reinterpret_cast<uint64_t>(P);
    if (Type == AllocateMaxAddress && Address + Pages * EFI_PAGE_SIZE - 1 > *Memory) {
      std::free(P);
      return EFI_OUT_OF_RESOURCES;
    }
    Cur().BsPages_[Address] = Pages;
    *Memory = Address;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    auto& Map = Cur().BsPages_;
    auto It = Map.find(Memory);
    if (It == Map.end() || It->second != Pages) return EFI_NOT_FOUND;
    std::free(reinterpret_cast<void*>(Memory));
    Map.erase(It);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type, VOID* Interface) {
    if (Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return Cur().BsDb_.Install(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
    return Cur().BsDb_.Uninstall(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
    return Cur().BsDb_.Handle(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
    return Cur().BsDb_.Locate(Protocol, Registration, Interface);
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
    if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    *NoHandles = 0;
    *Buffer = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = Cur().BsDb_.LocateHandle(SearchType, Protocol, SearchKey, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
    VOID* Mem = nullptr;
    Status = AllocatePool(EfiBootServicesData, Size, &Mem);
    if (EFI_ERROR(Status)) return Status;
    Status = Cur().BsDb_.LocateHandle(SearchType, Protocol, SearchKey, &Size, static_cast<EFI_HANDLE*>(Mem));
    if (EFI_ERROR(Status)) {
      FreePool(Mem);
      return Status;
    }
    *NoHandles = Size / sizeof(EFI_HANDLE);
    *Buffer = static_cast<EFI_HANDLE*>(Mem);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
    if (Guid == nullptr) return EFI_INVALID_PARAMETER;
    return Cur().InstallConfigurationTable(*Guid, Table);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
    if (Event == nullptr) return EFI_INVALID_PARAMETER;
    if ((Type & EVT_NOTIFY_SIGNAL) != 0 && NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    if ((Type & EVT_NOTIFY_SIGNAL) != 0 && NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY && NotifyTpl != 4) return EFI_INVALID_PARAMETER;
    auto Rec = std::make_unique<EventRec>(EventRec{Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup != nullptr, EventGroup ? *EventGroup : EFI_GUID{}});
    *Event = Rec.get();
    Cur().Events_.push_back(std::move(Rec));
    return EFI_SUCCESS;
  }
  static VOID EFIAPI CopyMem(VOID* Dst, const VOID* Src, UINTN Length) {
    if (Length != 0) std::memmove(Dst, Src, Length);
  }
  static VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
    if (Size != 0) std::memset(Buffer, Value, Size);
  }

  // ---- Runtime services ----
  static EFI_STATUS EFIAPI GetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID** Address) {
    // Physical and virtual addresses are the same on this platform.
    return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  // ---- SMM CPU I/O ----
  // Count elements of 1 << Width bytes; I/O: at most 32 bits, aligned, inside
  // the 64 KiB port space, each byte one access at its own port (little-endian).
  static EFI_STATUS CheckIo(EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer, bool Port) {
    if (Buffer == nullptr || Width < SMM_IO_UINT8 || Width > SMM_IO_UINT64) return EFI_INVALID_PARAMETER;
    const UINT64 Bytes = UINT64{1} << Width;
    if (!Port) return Count > (~UINT64{0} - Address) / Bytes ? EFI_UNSUPPORTED : EFI_SUCCESS;
    if (Width == SMM_IO_UINT64) return EFI_INVALID_PARAMETER;
    if (Address % Bytes != 0 || Address > 0xFFFF || Count > (0x10000 - Address) / Bytes) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI MemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer) {
    EFI_STATUS S = CheckIo(Width, Address, Count, Buffer, false);
    if (S == EFI_SUCCESS && Count != 0) std::memmove(Buffer, reinterpret_cast<const void*>(Address), Count << Width);
    return S;
  }
  static EFI_STATUS EFIAPI MemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer) {
    EFI_STATUS S = CheckIo(Width, Address, Count, Buffer, false);
    if (S == EFI_SUCCESS && Count != 0) std::memmove(reinterpret_cast<void*>(Address), Buffer, Count << Width);
    return S;
  }
  static EFI_STATUS EFIAPI IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer) {
    EFI_STATUS S = CheckIo(Width, Address, Count, Buffer, true);
    if (S != EFI_SUCCESS) return S;
    uint8_t* B = static_cast<uint8_t*>(Buffer);
    for (UINT64 I = 0; I < (UINT64{Count} << Width); ++I) B[I] = Cur().Ports_.In(static_cast<uint16_t>(Address + I));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer) {
    EFI_STATUS S = CheckIo(Width, Address, Count, Buffer, true);
    if (S != EFI_SUCCESS) return S;
    const uint8_t* B = static_cast<const uint8_t*>(Buffer);
    for (UINT64 I = 0; I < (UINT64{Count} << Width); ++I) Cur().Ports_.Out(static_cast<uint16_t>(Address + I), B[I]);
    return EFI_SUCCESS;
  }

  // ---- SMM system table ----
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* Guid, VOID* Table, UINTN) {
    if (Guid == nullptr) return EFI_INVALID_PARAMETER;
    Platform& P = Cur();
    auto& T = P.SmmConfigTable_;
    auto It = std::find_if(T.begin(), T.end(), [&](const EFI_CONFIGURATION_TABLE& E) { return SameGuid(E.VendorGuid, *Guid); });
    if (Table == nullptr) {
      if (It == T.end()) return EFI_NOT_FOUND;
      T.erase(It);
    } else if (It != T.end()) {
      It->VendorTable = Table;
    } else {
      T.push_back({*Guid, Table});
    }
    P.PublishSmmConfigTable();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) { return Cur().Smram_->AllocatePool(Type, Size, Buffer); }
  static EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer) { return Cur().Smram_->FreePool(Buffer); }
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
    return Cur().Smram_->AllocatePages(Type, MemoryType, Pages, Memory);
  }
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) { return Cur().Smram_->FreePages(Memory, Pages); }
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type, VOID* Interface) {
    if (Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return Cur().SmmDb_.Install(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
    return Cur().SmmDb_.Uninstall(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
    return Cur().SmmDb_.Handle(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, VOID** Registration) {
    return Cur().SmmDb_.RegisterNotify(Protocol, Function, Registration);
  }
  static EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer) {
    return Cur().SmmDb_.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
  }
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
    return Cur().SmmDb_.Locate(Protocol, Registration, Interface);
  }
  // PI dispatch: handlers of the type run in registration order; the first
  // EFI_SUCCESS from a typed handler ends the walk. Any success or warning
  // gives EFI_SUCCESS, nothing handled gives EFI_NOT_FOUND.
  static EFI_STATUS EFIAPI SmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize) {
    Platform& P = Cur();
    std::vector<SmiHandlerRec*> Run;
    for (const auto& H : P.SmiHandlers_) {
      if (HandlerType == nullptr ? H->Root : (!H->Root && SameGuid(H->Type, *HandlerType))) Run.push_back(H.get());
    }
    if (Run.empty()) return EFI_NOT_FOUND;
    ++P.SmiDepth_;
    bool Handled = false;
    EFI_STATUS Result = EFI_NOT_FOUND;
    for (SmiHandlerRec* H : Run) {
      const bool Alive = std::any_of(P.SmiHandlers_.begin(), P.SmiHandlers_.end(), [&](const auto& R) { return R.get() == H; });
      if (!Alive) continue;
      const EFI_STATUS Status = CallDriver(H->Handler, "SMI handler", H, Context, CommBuffer, CommBufferSize);
      P.LastHandlerStatus_ = Status;
      if (!EFI_ERROR(Status)) Handled = true;
      if (Status == EFI_SUCCESS && HandlerType != nullptr) break;
    }
    --P.SmiDepth_;
    if (Handled) Result = EFI_SUCCESS;
    return Result;
  }
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle) {
    if (Handler == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
    auto Rec = std::make_unique<SmiHandlerRec>(SmiHandlerRec{Handler, HandlerType == nullptr, HandlerType ? *HandlerType : EFI_GUID{}});
    *DispatchHandle = Rec.get();
    Cur().SmiHandlers_.push_back(std::move(Rec));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
    auto& Hs = Cur().SmiHandlers_;
    auto It = std::find_if(Hs.begin(), Hs.end(), [&](const auto& H) { return H.get() == DispatchHandle; });
    if (It == Hs.end()) return EFI_INVALID_PARAMETER;
    Hs.erase(It);
    return EFI_SUCCESS;
  }

  // ---- Protocols ----
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* InSmram) {
    if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
    *InSmram = Cur().Config_.InSmm ? TRUE : FALSE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst) {
    if (Smst == nullptr) return EFI_INVALID_PARAMETER;
    Platform& P = Cur();
    if (!P.Config_.InSmm) return EFI_UNSUPPORTED;
    *Smst = &P.Smst_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmramOpen(EFI_SMM_ACCESS2_PROTOCOL* This) {
    if (This->LockState) return EFI_ACCESS_DENIED;
    This->OpenState = TRUE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmramClose(EFI_SMM_ACCESS2_PROTOCOL* This) {
    This->OpenState = FALSE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmramLock(EFI_SMM_ACCESS2_PROTOCOL* This) {
    This->LockState = TRUE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* SmramMap) {
    if (SmramMapSize == nullptr) return EFI_INVALID_PARAMETER;
    const auto& Map = Cur().SmramMap_;
    const UINTN Need = Map.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
    if (*SmramMapSize < Need) {
      *SmramMapSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (SmramMap == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(SmramMap, Map.data(), Need);
    *SmramMapSize = Need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID*, const VOID*) {
    Cur().StatusCodes_.Record(Type, Value, Instance);
    return EFI_SUCCESS;
  }

  // ---- DXE services ----
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
    if (Descriptor == nullptr) return EFI_INVALID_PARAMETER;
    Platform& P = Cur();
    std::memset(Descriptor, 0, sizeof(*Descriptor));
    if (P.Flash_) {
      uint64_t Base = P.Flash_->Base();
      uint64_t Length = P.Flash_->Size();
      if (P.FlashWindowLength_ != 0) {
        Base = P.FlashWindowBase_;
        Length = P.FlashWindowLength_;
      }
      if (BaseAddress >= Base && BaseAddress - Base < Length) {
        Descriptor->BaseAddress = Base;
        Descriptor->Length = Length;
        Descriptor->GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
        return EFI_SUCCESS;
      }
    }
    if (P.Smram_->Contains(BaseAddress)) {
      Descriptor->BaseAddress = P.Smram_->Base();
      Descriptor->Length = P.Smram_->Size();
      Descriptor->GcdMemoryType = EfiGcdMemoryTypeReserved;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

// ---------------------------------------------------------------------------
// Platform

Platform::Platform(PlatformConfig Config, std::shared_ptr<EmuFlash> Flash)
    : Config_(Config), Flash_(std::move(Flash)), Ports_(Config_.Ports) {
  gCurrentPlatform = this;
  Build();
}

Platform::~Platform() {
  TearDown();
  if (gCurrentPlatform == this) gCurrentPlatform = nullptr;
}

Platform* Platform::Current() { return gCurrentPlatform; }

void Platform::MakeCurrent() {
  gCurrentPlatform = this;
  if (Flash_) Flash_->Bind();
}

void Platform::Restart() {
  TearDown();
  if (Flash_) Flash_->Restart();
  Ports_.Restart();
  Build();
}

void Platform::AttachFlash(std::shared_ptr<EmuFlash> Flash) {
  Flash_ = std::move(Flash);
  if (Flash_ && gCurrentPlatform == this) Flash_->Bind();
}

void Platform::SetFlashWindow(uint64_t Base, uint64_t Length) {
  FlashWindowBase_ = Length == 0 ? 0 : Base;
  FlashWindowLength_ = Length;
}

void Platform::TearDown() {
  for (auto& [P, Size] : BsPool_) std::free(P);
  BsPool_.clear();
  for (auto& [Address, Pages] : BsPages_) std::free(reinterpret_cast<void*>(Address));
  BsPages_.clear();
  for (void* B : SmiBuffers_) std::free(B);
  SmiBuffers_.clear();
  Events_.clear();
  SmiHandlers_.clear();
  BsDb_ = ProtocolDatabase{};
  SmmDb_ = ProtocolDatabase{};
  ConfigTable_.clear();
  SmmConfigTable_.clear();
  HobMem_.clear();
  StatusCodes_.Clear();
  LastHandlerStatus_ = EFI_NOT_FOUND;
  SmiDepth_ = 0;
  Smram_.reset();
}

void Platform::Build() {
  Smram_ = std::make_unique<SmramArena>(Config_.SmramSize, Config_.PoisonSmram);
  SmramMap_ = Smram_->Descriptors(Config_.SmramDescriptorCount);

  const char16_t* VendorText = u"EmuPlatform";
  Vendor_.assign(VendorText, VendorText + std::char_traits<char16_t>::length(VendorText) + 1);

  VOID* Stub = UnsupportedSlot();

  Bs_ = EFI_BOOT_SERVICES{};
  Bs_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, UEFI_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  {
    // Every opaque slot answers EFI_UNSUPPORTED; the ones used get real entries below.
    VOID** Slots = reinterpret_cast<VOID**>(reinterpret_cast<uint8_t*>(&Bs_) + sizeof(EFI_TABLE_HEADER));
    for (size_t I = 0; I < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*); ++I) Slots[I] = Stub;
  }
  Bs_.RaiseTPL = reinterpret_cast<VOID*>(&Impl::RaiseTPL);
  Bs_.RestoreTPL = reinterpret_cast<VOID*>(&Impl::RestoreTPL);
  Bs_.AllocatePages = &Impl::AllocatePages;
  Bs_.FreePages = &Impl::FreePages;
  Bs_.AllocatePool = &Impl::AllocatePool;
  Bs_.FreePool = &Impl::FreePool;
  Bs_.InstallProtocolInterface = &Impl::InstallProtocolInterface;
  Bs_.UninstallProtocolInterface = reinterpret_cast<VOID*>(&Impl::UninstallProtocolInterface);
  Bs_.HandleProtocol = &Impl::HandleProtocol;
  Bs_.Reserved = nullptr;
  Bs_.InstallConfigurationTable = reinterpret_cast<VOID*>(&Impl::InstallConfigurationTable);
  Bs_.LocateHandleBuffer = &Impl::LocateHandleBuffer;
  Bs_.LocateProtocol = &Impl::LocateProtocol;
  Bs_.CopyMem = reinterpret_cast<VOID*>(&Impl::CopyMem);
  Bs_.SetMem = reinterpret_cast<VOID*>(&Impl::SetMem);
  Bs_.CreateEventEx = &Impl::CreateEventEx;

  Rt_ = EFI_RUNTIME_SERVICES{};
  Rt_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, UEFI_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Rt_.GetTime = Rt_.SetTime = Rt_.GetWakeupTime = Rt_.SetWakeupTime = Rt_.SetVirtualAddressMap = Stub;
  Rt_.GetNextHighMonotonicCount = Rt_.ResetSystem = Rt_.UpdateCapsule = Rt_.QueryCapsuleCapabilities = Stub;
  Rt_.ConvertPointer = &Impl::ConvertPointer;
  Rt_.GetVariable = &Impl::GetVariable;
  Rt_.GetNextVariableName = &Impl::GetNextVariableName;
  Rt_.SetVariable = &Impl::SetVariable;
  Rt_.QueryVariableInfo = &Impl::QueryVariableInfo;

  St_ = EFI_SYSTEM_TABLE{};
  St_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, UEFI_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St_.FirmwareVendor = Vendor_.data();
  St_.FirmwareRevision = 0x00010000;
  St_.RuntimeServices = &Rt_;
  St_.BootServices = &Bs_;

  Smst_ = EFI_SMM_SYSTEM_TABLE2{};
  Smst_.Hdr = {SMM_SYSTEM_TABLE_SIGNATURE, PI_SMM_REVISION, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  Smst_.SmmFirmwareVendor = Vendor_.data();
  Smst_.SmmFirmwareRevision = 0x00010000;
  Smst_.SmmInstallConfigurationTable = &Impl::SmmInstallConfigurationTable;
  Smst_.SmmIo = {{&Impl::MemRead, &Impl::MemWrite}, {&Impl::IoRead, &Impl::IoWrite}};
  Smst_.SmmAllocatePool = &Impl::SmmAllocatePool;
  Smst_.SmmFreePool = &Impl::SmmFreePool;
  Smst_.SmmAllocatePages = &Impl::SmmAllocatePages;
  Smst_.SmmFreePages = &Impl::SmmFreePages;
  Smst_.SmmStartupThisAp = Stub;
  Smst_.CurrentlyExecutingCpu = 0;
  Smst_.NumberOfCpus = 1;
  Smst_.CpuSaveStateSize = CpuSaveStateSize_;
  Smst_.CpuSaveState = CpuSaveState_;
  Smst_.SmmInstallProtocolInterface = &Impl::SmmInstallProtocolInterface;
  Smst_.SmmUninstallProtocolInterface = reinterpret_cast<VOID*>(&Impl::SmmUninstallProtocolInterface);
  Smst_.SmmHandleProtocol = &Impl::SmmHandleProtocol;
  Smst_.SmmRegisterProtocolNotify = &Impl::SmmRegisterProtocolNotify;
  Smst_.SmmLocateHandle = &Impl::SmmLocateHandle;
  Smst_.SmmLocateProtocol = &Impl::SmmLocateProtocol;
  Smst_.SmiManage = &Impl::SmiManage;
  Smst_.SmiHandlerRegister = &Impl::SmiHandlerRegister;
  Smst_.SmiHandlerUnRegister = &Impl::SmiHandlerUnRegister;
  PublishSmmConfigTable();

  Dxe_ = DXE_SERVICES{};
  Dxe_.Hdr = {DXE_SERVICES_SIGNATURE, PI_SMM_REVISION, sizeof(DXE_SERVICES), 0, 0};
  {
    VOID** Slots = reinterpret_cast<VOID**>(reinterpret_cast<uint8_t*>(&Dxe_) + sizeof(EFI_TABLE_HEADER));
    for (size_t I = 0; I < (sizeof(DXE_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*); ++I) Slots[I] = Stub;
  }
  Dxe_.GetMemorySpaceDescriptor = &Impl::GetMemorySpaceDescriptor;

  SmmBase_ = {&Impl::InSmm, &Impl::GetSmstLocation};
  SmmAccess_ = EFI_SMM_ACCESS2_PROTOCOL{};
  SmmAccess_.Open = reinterpret_cast<VOID*>(&Impl::SmramOpen);
  SmmAccess_.Close = reinterpret_cast<VOID*>(&Impl::SmramClose);
  SmmAccess_.Lock = reinterpret_cast<VOID*>(&Impl::SmramLock);
  SmmAccess_.GetCapabilities = &Impl::GetCapabilities;
  SmmAccess_.OpenState = TRUE;
  StatusCodeProto_ = {&Impl::ReportStatusCode};

  // Protocols are installed through the databases directly: no notification
  // can be registered yet, and the current pointer may name another platform.
  EFI_HANDLE H = nullptr;
  if (Config_.InstallSmmBase) BsDb_.Install(&H, &gEfiSmmBase2ProtocolGuid, &SmmBase_);
  H = nullptr;
  if (Config_.InstallSmmAccess) BsDb_.Install(&H, &gEfiSmmAccess2ProtocolGuid, &SmmAccess_);
  H = nullptr;
  if (Config_.InstallStatusCode) SmmDb_.Install(&H, &gEfiSmmStatusCodeProtocolGuid, &StatusCodeProto_);

  if (Config_.InstallDxeServices) ConfigTable_.push_back({gEfiDxeServicesTableGuid, &Dxe_});
  PublishConfigTable();
  if (HobSet_) LayOutHobList();
  if (Flash_ && gCurrentPlatform == this) Flash_->Bind();
}

void Platform::PublishConfigTable() {
  St_.NumberOfTableEntries = ConfigTable_.size();
  St_.ConfigurationTable = ConfigTable_.empty() ? nullptr : ConfigTable_.data();
}

void Platform::PublishSmmConfigTable() {
  Smst_.NumberOfTableEntries = SmmConfigTable_.size();
  Smst_.SmmConfigurationTable = SmmConfigTable_.empty() ? nullptr : SmmConfigTable_.data();
}

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& Guid, VOID* Table) {
  auto It = std::find_if(ConfigTable_.begin(), ConfigTable_.end(), [&](const EFI_CONFIGURATION_TABLE& E) { return SameGuid(E.VendorGuid, Guid); });
  if (Table == nullptr) {
    if (It == ConfigTable_.end()) return EFI_NOT_FOUND;
    ConfigTable_.erase(It);
  } else if (It != ConfigTable_.end()) {
    It->VendorTable = Table;
  } else {
    ConfigTable_.push_back({Guid, Table});
  }
  PublishConfigTable();
  return EFI_SUCCESS;
}

VOID* Platform::ConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& E : ConfigTable_) {
    if (SameGuid(E.VendorGuid, Guid)) return E.VendorTable;
  }
  return nullptr;
}

VOID* Platform::SmmConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& E : SmmConfigTable_) {
    if (SameGuid(E.VendorGuid, Guid)) return E.VendorTable;
  }
  return nullptr;
}

void Platform::SetHobList(std::vector<uint8_t> Bytes, bool RelocatePhit) {
  HobSource_ = std::move(Bytes);
  HobRelocate_ = RelocatePhit;
  HobSet_ = true;
  LayOutHobList();
}

void Platform::ClearHobList() {
  HobSet_ = false;
  HobSource_.clear();
  HobMem_.clear();
  InstallConfigurationTable(gEfiHobListGuid, nullptr);
}

void Platform::LayOutHobList() {
  HobMem_.assign(HobSource_.size() / 8 + 1, 0);
  uint8_t* Mem = reinterpret_cast<uint8_t*>(HobMem_.data());
  if (!HobSource_.empty()) std::memcpy(Mem, HobSource_.data(), HobSource_.size());
  const uint64_t Base = reinterpret_cast<uint64_t>(Mem);
  uint16_t Type = 0, Length = 0;
  if (HobSource_.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    std::memcpy(&Type, Mem, 2);
    std::memcpy(&Length, Mem + 2, 2);
  }
  if (HobRelocate_ && Type == EFI_HOB_TYPE_HANDOFF && Length >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    for (size_t Off = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop); Off <= offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList); Off += 8) {
      uint64_t V;
      std::memcpy(&V, Mem + Off, 8);
      V += Base;
      std::memcpy(Mem + Off, &V, 8);
    }
  }
  InstallConfigurationTable(gEfiHobListGuid, Mem);
}

EFI_HANDLE Platform::NewImageHandle() {
  EFI_HANDLE H = nullptr;
  BsDb_.Install(&H, &kEmuImageHandleGuid, nullptr);
  return H;
}

EFI_STATUS Platform::InstallProtocol(const EFI_GUID& Guid, VOID* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  return BsDb_.Install(Handle ? Handle : &Local, &Guid, Interface);
}

EFI_STATUS Platform::InstallSmmProtocol(const EFI_GUID& Guid, VOID* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  return SmmDb_.Install(Handle ? Handle : &Local, &Guid, Interface);
}

VOID* Platform::LocateProtocol(const EFI_GUID& Guid) {
  VOID* I = nullptr;
  return EFI_ERROR(BsDb_.Locate(&Guid, nullptr, &I)) ? nullptr : I;
}

VOID* Platform::LocateSmmProtocol(const EFI_GUID& Guid) {
  VOID* I = nullptr;
  return EFI_ERROR(SmmDb_.Locate(&Guid, nullptr, &I)) ? nullptr : I;
}

size_t Platform::SignalEventGroup(const EFI_GUID& Group) {
  std::vector<EventRec*> Run;
  for (const auto& E : Events_) {
    if (E->HasGroup && SameGuid(E->Group, Group) && (E->Type & EVT_NOTIFY_SIGNAL) != 0) Run.push_back(E.get());
  }
  for (EventRec* E : Run) CallDriver(E->Function, "event notification", E, const_cast<VOID*>(E->Context));
  return Run.size();
}

size_t Platform::EventCount(const EFI_GUID& Group) const {
  return static_cast<size_t>(std::count_if(Events_.begin(), Events_.end(), [&](const auto& E) { return E->HasGroup && SameGuid(E->Group, Group); }));
}

void* Platform::SmiBuffer(size_t Size) {
  const size_t Span = (std::max<size_t>(Size, 1) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
  void* P = std::aligned_alloc(EFI_PAGE_SIZE, Span);
  if (P == nullptr) std::abort();
  std::memset(P, 0, Span);
  SmiBuffers_.push_back(P);
  return P;
}

EFI_STATUS Platform::Deliver(const EFI_GUID& Guid, void* Buffer, size_t* Size) {
  Platform* Previous = gCurrentPlatform;
  gCurrentPlatform = this;
  const EFI_STATUS Status = Impl::SmiManage(&Guid, nullptr, Buffer, Size);
  gCurrentPlatform = Previous;
  return Status;
}

size_t Platform::SmiHandlerCount(const EFI_GUID& Guid) const {
  return static_cast<size_t>(std::count_if(SmiHandlers_.begin(), SmiHandlers_.end(), [&](const auto& H) { return !H->Root && SameGuid(H->Type, Guid); }));
}

size_t Platform::BootPagesInUse() const {
  size_t Total = 0;
  for (const auto& [Address, Pages] : BsPages_) Total += Pages;
  return Total;
}

}  // namespace emu
