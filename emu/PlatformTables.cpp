// The platform's tables: every boot-services, runtime, SMM and DXE entry the
// drivers call, and Build(), which lays the tables out and wires them. The
// entries carry no context; each reaches its platform through Current().
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/ImageBoot.h"
#include "emu/Platform.h"

namespace emu {

namespace {

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;    // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;   // "BOOTSERV"
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"
constexpr uint64_t SMM_SYSTEM_TABLE_SIGNATURE = 0x54534d53ULL;             // "SMST"
constexpr uint32_t UEFI_REVISION = (2u << 16) | 70u;
constexpr uint32_t PI_SMM_REVISION = (1u << 16) | 70u;

Platform& Cur() {
  Platform* P = Platform::Current();
  if (P == nullptr) std::abort();  // a table was used with no platform alive
  return *P;
}

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }
VOID* UnsupportedSlot() { return reinterpret_cast<VOID*>(&Unsupported); }

}  // namespace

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
    auto It = std::find_if(T.begin(), T.end(), [&](const EFI_CONFIGURATION_TABLE& E) { return GuidEqual(E.VendorGuid, *Guid); });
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
      if (HandlerType == nullptr ? H->Root : (!H->Root && GuidEqual(H->Type, *HandlerType))) Run.push_back(H.get());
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
  if (Flash_ && Platform::Current() == this) Flash_->Bind();
}

}  // namespace emu
