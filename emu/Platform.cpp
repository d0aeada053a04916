// The platform's life cycle (build, restart, current pointer), its
// configuration tables, HOB list, protocol and event helpers and SMI entry.
#include "emu/Platform.h"
#include "varstore/policy/SetVariableEntries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/ImageBoot.h"

namespace emu {

namespace {

// Set by the constructor, MakeCurrent and, for the length of one call, Deliver. The destructor
// clears it only if it still names the dying platform. It owns nothing.
Platform* gCurrentPlatform = nullptr;

// Marks the image handles NewImageHandle makes.
constexpr EFI_GUID kEmuImageHandleGuid = {0x6D3C1A52, 0x1B7E, 0x4C55, {0x9E, 0x21, 0x4A, 0x70, 0x2F, 0x63, 0x8B, 0x11}};

}  // namespace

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
  // A platform that is not current leaves the binding alone; MakeCurrent binds the flash later.
  if (Flash_ && gCurrentPlatform == this) Flash_->Bind();
}

void Platform::SetFlashWindow(uint64_t Base, uint64_t Length) {
  // Length 0 means no window, and the base is then cleared so that no stale value stays behind.
  FlashWindowBase_ = Length == 0 ? 0 : Base;
  FlashWindowLength_ = Length;
}

// Releases host memory the driver never freed and empties the registries, without calling any
// notification or event function. HobSource_, HobSet_ and the flash window are kept on purpose,
// because they describe the platform and not one boot.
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

// St_ holds a raw pointer into the vector's storage, which an insertion may move, so this must run
// after each change to ConfigTable_.
void Platform::PublishConfigTable() {
  St_.NumberOfTableEntries = ConfigTable_.size();
  St_.ConfigurationTable = ConfigTable_.empty() ? nullptr : ConfigTable_.data();
}

void Platform::PublishSmmConfigTable() {
  Smst_.NumberOfTableEntries = SmmConfigTable_.size();
  Smst_.SmmConfigurationTable = SmmConfigTable_.empty() ? nullptr : SmmConfigTable_.data();
}

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& Guid, VOID* Table) {
  auto It = std::find_if(ConfigTable_.begin(), ConfigTable_.end(), [&](const EFI_CONFIGURATION_TABLE& E) { return GuidEqual(E.VendorGuid, Guid); });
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
    if (GuidEqual(E.VendorGuid, Guid)) return E.VendorTable;
  }
  return nullptr;
}

VOID* Platform::SmmConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& E : SmmConfigTable_) {
    if (GuidEqual(E.VendorGuid, Guid)) return E.VendorTable;
  }
  return nullptr;
}

void Platform::SetHobList(std::vector<uint8_t> Bytes, bool RelocatePhit) {
  // The bytes are kept unrelocated, so a restart can lay them out at a new address without adding
  // the old base a second time.
  HobSource_ = std::move(Bytes);
  HobRelocate_ = RelocatePhit;
  HobSet_ = true;
  LayOutHobList();
}

void Platform::ClearHobList() {
  HobSet_ = false;
  HobSource_.clear();
  HobMem_.clear();
  // Having no list installed is fine: the EFI_NOT_FOUND this gives then is ignored.
  InstallConfigurationTable(gEfiHobListGuid, nullptr);
}

void Platform::LayOutHobList() {
  // Storage is counted in 8-byte units, which keeps the list aligned: 20 bytes take 3 units, 56
  // take 8. The added unit also means the address is never null, even for an empty list.
  HobMem_.assign(HobSource_.size() / 8 + 1, 0);
  uint8_t* Mem = reinterpret_cast<uint8_t*>(HobMem_.data());
  if (!HobSource_.empty()) std::memcpy(Mem, HobSource_.data(), HobSource_.size());
  const uint64_t Base = reinterpret_cast<uint64_t>(Mem);
  uint16_t Type = 0, Length = 0;
  // For a list too short to hold a handoff table Type and Length stay 0, and the relocation below
  // is skipped.
  if (HobSource_.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    std::memcpy(&Type, Mem, 2);
    std::memcpy(&Length, Mem + 2, 2);
  }
  if (HobRelocate_ && Type == EFI_HOB_TYPE_HANDOFF && Length >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    // Walks the five 64-bit address fields from EfiMemoryTop to EfiEndOfHobList inclusive. The
    // source holds them as offsets from the start of the list, so an end of 0x38 becomes 0x5038
    // when the copy lies at 0x5000.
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
  // A handle exists only with a protocol on it, so the marker GUID is installed with a null
  // interface. Each call makes a new handle.
  BsDb_.Install(&H, &kEmuImageHandleGuid, nullptr);
  return H;
}

EFI_STATUS Platform::InstallProtocol(const EFI_GUID& Guid, VOID* Interface, EFI_HANDLE* Handle) {
  // Used when the caller passes no handle: a new one is created and its value is then forgotten.
  // Notification functions reach the platform through the current pointer, so this platform should
  // be current here.
  EFI_HANDLE Local = nullptr;
  return BsDb_.Install(Handle ? Handle : &Local, &Guid, Interface);
}

EFI_STATUS Platform::InstallSmmProtocol(const EFI_GUID& Guid, VOID* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  return SmmDb_.Install(Handle ? Handle : &Local, &Guid, Interface);
}

// Null can mean that the protocol is absent or that it was installed with a null interface.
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
    if (E->HasGroup && GuidEqual(E->Group, Group) && (E->Type & EVT_NOTIFY_SIGNAL) != 0) Run.push_back(E.get());
  }
  for (EventRec* E : Run) CallDriver(E->Function, "event notification", E, const_cast<VOID*>(E->Context));
  return Run.size();
}

size_t Platform::EventCount(const EFI_GUID& Group) const {
  return static_cast<size_t>(std::count_if(Events_.begin(), Events_.end(), [&](const auto& E) { return E->HasGroup && GuidEqual(E->Group, Group); }));
}

// Returns zeroed memory in whole pages: 0 and 1 byte give 4096, 4097 gives 8192. The platform owns
// the buffer and frees it in TearDown, so the caller must not.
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
  const EFI_STATUS Status = Smst_.SmiManage(&Guid, nullptr, Buffer, Size);
  gCurrentPlatform = Previous;
  return Status;
}

size_t Platform::SmiHandlerCount(const EFI_GUID& Guid) const {
  return static_cast<size_t>(std::count_if(SmiHandlers_.begin(), SmiHandlers_.end(), [&](const auto& H) { return !H->Root && GuidEqual(H->Type, Guid); }));
}

// Adds up pages and not allocations: blocks of 2 and 3 pages give 5.
size_t Platform::BootPagesInUse() const {
  size_t Total = 0;
  for (const auto& [Address, Pages] : BsPages_) Total += Pages;
  return Total;
}

}  // namespace emu
