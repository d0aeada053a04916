/*
 * Builds one emulated machine from its configuration and runs a variable driver in it, either the
 * linked-in one or a loaded image. The constructor lays out the flash and records configuration
 * errors; Boot then publishes the HOB list, tables and protocols and calls the driver's entry
 * point, and Reboot restarts the platform over the same flash object. The driver pointer, the
 * bound flash and the selected image slot are process-wide, so methods that may enter the driver
 * call MakeCurrent first. Variable calls go through the protocol the driver installed, by way of
 * CallDriver, which picks the SMM stack for image code.
 */
#include "emu/Machine.h"

#include <cstring>
#include <stdexcept>

#include "emu/CommBufferCheck.h"
#include "emu/FirmwareFile.h"
#include "emu/HobBuilder.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/BringUp.h"
#include "varstore/policy/SystemAccess.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/secureboot/SecureBoot.h"

namespace emu {

namespace {

constexpr uint64_t kRuntimeServicesSignature = 0x56524553544e5552ULL;  // "RUNTSERV"

// Shared by several table entries of different signatures; it ignores its arguments and reports
// the service as unsupported.
EFI_STATUS EFIAPI SmmRtUnsupported() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmRtGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmRtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmRtSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmRtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
// Reports success for any non-null argument and leaves the pointer as it is.
EFI_STATUS EFIAPI SmmRtConvertPointer(UINTN, VOID** Address) { return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// A runtime-services table as SMM code sees it before the variable driver
// patches its four variable entries.
void ResetSmmRuntimeServices(EFI_RUNTIME_SERVICES* Rt) {
  *Rt = EFI_RUNTIME_SERVICES{};
  // The revision holds the major number in the upper 16 bits and the minor in the lower: 2 and 70
  // give 0x00020046.
  Rt->Hdr = {kRuntimeServicesSignature, (2u << 16) | 70u, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  VOID* Stub = reinterpret_cast<VOID*>(&SmmRtUnsupported);
  Rt->GetTime = Rt->SetTime = Rt->GetWakeupTime = Rt->SetWakeupTime = Rt->SetVirtualAddressMap = Stub;
  Rt->GetNextHighMonotonicCount = Rt->ResetSystem = Rt->UpdateCapsule = Rt->QueryCapsuleCapabilities = Stub;
  Rt->ConvertPointer = &SmmRtConvertPointer;
  Rt->GetVariable = &SmmRtGetVariable;
  Rt->GetNextVariableName = &SmmRtGetNextVariableName;
  Rt->SetVariable = &SmmRtSetVariable;
  Rt->QueryVariableInfo = &SmmRtQueryVariableInfo;
}

// A variable is identified by name and GUID together, so the same name under another GUID does not
// match. Attributes and data play no part.
bool Names(const std::vector<StoreVariable>& Vars, const StoreVariable& V) {
  for (const StoreVariable& X : Vars) {
    if (X.Name == V.Name && std::memcmp(&X.Guid, &V.Guid, sizeof(EFI_GUID)) == 0) return true;
  }
  return false;
}

}  // namespace

StoreVariable DefaultSecureBootSetup() {
  StoreVariable V;
  V.Name = u"SecureBootSetup";
  V.Guid = vs::gSecureBootSetupGuid;
  V.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  V.Data = {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};
  return V;
}

// Without the non-volatile attribute this one belongs to the boot-time side: SetUpBoot adds it to
// the volatile variables, while the constructor places SecureBootSetup in flash.
StoreVariable DefaultSystemAccess() {
  StoreVariable V;
  V.Name = u"SystemAccess";
  V.Guid = vs::gSystemAccessGuid;
  V.Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  V.Data = {0x00};
  return V;
}

// BootSide_ is built from Config_, not from the parameter, which has been moved from by then. This
// relies on Config_ being declared before BootSide_.
Machine::Machine(MachineConfig Config) : Config_(std::move(Config)), BootSide_(Config_.BootSide) {
  Error_ = Config_.Flash.Check();
  // A bad layout still gets a device of one block, so Flash_ exists for the platform, MakeCurrent
  // and the destructor; Error_ then keeps Boot from starting.
  const uint64_t DeviceSize = Error_.empty() ? Config_.Flash.DeviceSize() : kStoreBlockSize;
  Flash_ = std::make_shared<EmuFlash>(static_cast<size_t>(DeviceSize));
  std::vector<StoreVariable> FlashVariables = Config_.FlashVariables;
  // Added only when the configuration does not name the variable itself, and never to a blank
  // first area, which cannot hold variables.
  if (Config_.SecureBootSettings && Config_.FirstArea != AreaContent::Blank &&
      !Names(FlashVariables, DefaultSecureBootSetup()))
    FlashVariables.insert(FlashVariables.begin(), DefaultSecureBootSetup());
  if (Error_.empty() &&
      !LayOutFlash(*Flash_, Config_.Flash, Config_.FirstArea, Config_.SecondArea, FlashVariables)) {
    Error_ = Config_.FirstArea == AreaContent::Blank && !Config_.FlashVariables.empty()
                 ? "variables cannot be placed in a blank area"
                 : "the flash variables do not fit the first area";
  }
  vs::gVarDriver = nullptr;
  // An empty ImagePath_ selects the linked-in driver in Boot. LinkedInDriver overrides everything;
  // otherwise a configured path goes before the one from the environment.
  if (!Config_.LinkedInDriver) {
    ImagePath_ = Config_.DriverImage.empty() ? DriverImageFromEnvironment() : Config_.DriverImage;
  }
  Platform_ = std::make_unique<Platform>(Config_.Platform, Flash_);
  MakeCurrent();
  if (Error_.empty()) CheckHobList();
}

// Builds the list only to see whether each HOB fits and discards the result, turning the builder's
// exception into Error_. Boot repeats this before the real build.
bool Machine::CheckHobList() {
  try {
    BuildHobList();
  } catch (const std::length_error&) {
    Error_ = "a HOB does not fit its 16-bit length";
    return false;
  }
  return true;
}

Machine::~Machine() {
  // The driver instance lives in this platform's SMRAM.
  vs::gVarDriver = nullptr;
  // Released before the platform it was built on. The image is dropped before the platform too, so
  // no slot stays selected for SMRAM that is gone.
  DefaultsVolume_.reset();
  DropImage();
  Platform_.reset();
  // Another machine may have bound its own flash since; that binding must stay.
  if (EmuFlash::Current() == Flash_.get()) EmuFlash::Unbind();
}

// Needed before any call that may reach the driver, since another machine may have run in between.
// Before the first boot the driver pointer is left alone, because Driver_ has no instance to offer
// yet.
void Machine::MakeCurrent() {
  // The driver pointer reached through tables without context is this machine's.
  if (Booted_) vs::gVarDriver = Driver_;
  Platform_->MakeCurrent();
  Flash_->Bind();
  BootSide_.MakeCurrent();
  Provider_.MakeCurrent();
  // With no slot selected, calls are made directly on the host stack.
  ImageRuntime::Select(ImageLoaded_ ? &Slot_ : nullptr);
}

void Machine::DropImage() {
  if (!ImageLoaded_) return;
  ImageLoaded_ = false;
  Image_ = LoadedImage{};
  ImageRuntime::Select(nullptr);
}

// The flash interface, the SMM runtime-services table, the crypto service, the
// setting provider and the boot-time callback in the mailbox are this machine's.
void Machine::GatePlatformTables() {
  // BootImage calls this after SetUpBoot has filled the tables and before the entry point runs, so
  // the image finds gates from its first call. The flag false marks functions that count as SMM
  // code, whose use after the lock is no violation.
  GatePlatform(*Platform_);
  ImageRuntime::GateTable(CryptoService(), sizeof(vs::SmmCryptoService), false, "crypto service");
  ImageRuntime::GateTable(Platform_->SmmConfigurationTable(vs::gSettingProviderTableGuid), sizeof(vs::SettingProvider),
                          false, "setting provider");
  ImageRuntime::GateTable(Flash_->Interface(), sizeof(vs::FlashInterface), false, "flash interface");
  ImageRuntime::GateTable(&SmmRt_, sizeof(SmmRt_), false, "SMM runtime services");
  // The mailbox holds the callback as a plain 64-bit number, so this one word is gated by itself.
  // It is marked as outside SMRAM, which makes calls to it after ready-to-lock count.
  auto& Box = const_cast<vs::NvramMailBox&>(BootSide_.Mailbox());  // the mailbox the boot-time side hands out
  Box.BootCallback = reinterpret_cast<uint64_t>(
      ImageRuntime::Gate(reinterpret_cast<void*>(Box.BootCallback), true, "boot-time callback"));
}

namespace {
// Lets the dependency evaluator ask the platform, passed as Context, whether a protocol is
// installed.
bool SmmProtocolInstalled(const EFI_GUID& Guid, void* Context) {
  return static_cast<Platform*>(Context)->LocateSmmProtocol(Guid) != nullptr;
}
}  // namespace

// Until the image has both its pages and its stack, ImageLoaded_ stays unset, so a failure on the
// way leaves no slot for MakeCurrent to select. An error from the entry point itself does not
// unload the image.
EFI_STATUS Machine::BootImage(EFI_HANDLE Handle) {
  ImageError_.clear();
  const DriverImageFile* File = CachedDriverImage(ImagePath_, &ImageError_);
  if (File == nullptr) return EFI_LOAD_ERROR;
  // An SMM core dispatches a driver only once its dependencies are there.
  if (File->HasDepex && !EvaluateDepex(File->Depex, &SmmProtocolInstalled, Platform_.get())) {
    ImageError_ = "dependency expression not satisfied";
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = LoadPeImage(Platform_->Smram(), File->Pe.data(), File->Pe.size(), &Image_, &ImageError_);
  if (EFI_ERROR(Status)) return Status;
  // The range is rounded up to whole pages, and addresses in it are what CallDriver treats as
  // image code.
  Status = ImageRuntime::Attach(Platform_->Smram(), Image_.Base, Image_.Pages * EFI_PAGE_SIZE, &Slot_);
  if (EFI_ERROR(Status)) {
    ImageError_ = "no SMRAM for the SMM stack";
    return Status;
  }
  ImageLoaded_ = true;
  GatePlatformTables();
  auto Entry = reinterpret_cast<ImageEntryPoint>(Image_.EntryPoint);
  return CallDriver(Entry, "image entry", Handle, Platform_->SystemTable());
}

uint64_t Machine::AreaAddress(uint32_t Index) const { return Flash_->AddressOf(Config_.Flash.AreaOffset(Index)); }

// An override is an offset into the flash. Because offset 0 is a real place there, a HOB address
// of 0 needs the separate marker kZeroAddress.
uint64_t Machine::HobAddress(const std::optional<uint64_t>& Override, uint64_t Default) const {
  if (!Override) return Default;
  if (*Override == MachineConfig::kZeroAddress) return 0;
  return Flash_->AddressOf(*Override);
}

// The overrides let the HOB differ from the real layout. The boot-time side does not follow them:
// SetUpBoot gives it the true area addresses.
FlashAreaHob Machine::AreaHob() const {
  FlashAreaHob H;
  H.MainAreaAddress = HobAddress(Config_.HobMainAreaOffset, AreaAddress(0));
  H.BackupAreaAddress = HobAddress(Config_.HobBackupAreaOffset, Config_.Flash.AreaCount == 2 ? AreaAddress(1) : 0);
  H.AreaSize = Config_.HobAreaSize ? *Config_.HobAreaSize : static_cast<uint32_t>(Config_.Flash.AreaSize);
  H.StoreSetFlags = Config_.StoreSetFlags;
  return H;
}

std::vector<uint8_t> Machine::BuildHobList() const {
  HobBuilder B;
  if (Config_.FlashAreaHob) B.Guid(vs::gFlashAreaHobGuid, FlashAreaHobData(AreaHob()));
  for (const PreMemoryEntry& E : Config_.PreMemoryList) B.Guid(vs::gPreMemoryListHobGuid, PreMemoryEntryData(E));
  if (Config_.VarHob) B.Guid(VariableHobGuid(Config_.VarHob->Format), VariableHobData(*Config_.VarHob));
  for (const auto& [Guid, Bytes] : Config_.ExtraHobs) B.Guid(Guid, Bytes);
  return B.Build(0);
}

// Runs on each boot, before the driver's entry, because the driver may look up any of this while
// it starts.
void Machine::SetUpBoot() {
  Platform& P = *Platform_;
  if (Config_.HobList) {
    // A raw list replaces the built one entirely, including the flash-area HOB.
    P.SetHobList(Config_.RawHobList ? *Config_.RawHobList : BuildHobList());
  } else {
    P.ClearHobList();
  }
  if (Config_.CommBufferCheck) InstallCommBufferCheck(P);
  if (Config_.FlashProtocol) InstallFlashProtocol(P, Config_.FlashProtocolBehaviour);
  if (Config_.CryptoService == CryptoServiceMode::Present) InstallCryptoService(P);
  if (Config_.SmmRuntimeServices) {
    // Refilled each time, since the previous driver may have patched entries and an image boot
    // leaves gates in the table.
    ResetSmmRuntimeServices(&SmmRt_);
    P.Smst()->SmmInstallConfigurationTable(P.Smst(), &gEfiSmmRuntimeServicesTableGuid, &SmmRt_, sizeof(SmmRt_));
  }
  Provider_.Install(P, Config_.SettingProvider);
  if (Config_.FlashWindow) {
    P.SetFlashWindow(Flash_->AddressOf(Config_.FlashWindow->first), Config_.FlashWindow->second);
  } else {
    P.SetFlashWindow(0, 0);
  }

  // The boot-time side reads the store where the platform keeps it; without
  // a flash-area HOB the platform has no flash store.
  FlashStoreSource Source;
  if (Config_.FlashAreaHob && Config_.HobList) {
    Source.Flash = Flash_.get();
    Source.MainArea = AreaAddress(0);
    Source.BackupArea = Config_.Flash.AreaCount == 2 ? AreaAddress(1) : 0;
    Source.AreaSize = Config_.Flash.AreaSize;
  }
  // The old volume goes before a new one is made; a configuration without a defaults image ends up
  // with none.
  DefaultsVolume_.reset();
  if (Config_.DefaultsImage) {
    DefaultsVolume_ = std::make_unique<FirmwareVolume>(P);
    DefaultsVolume_->AddSection(vs::gDefaultsImageFileGuid, EFI_SECTION_RAW, *Config_.DefaultsImage);
  }
  // Starts again from the configured state, so what an earlier boot added or changed does not
  // carry over. Prepare must come after, as it works from this configuration.
  BootSide_.Config() = Config_.BootSide;
  if (Config_.SecureBootSettings && !Names(BootSide_.Config().VolatileVariables, DefaultSystemAccess()))
    BootSide_.Config().VolatileVariables.push_back(DefaultSystemAccess());
  BootSide_.Prepare(Source);
  P.RuntimeServices()->GetVariable = &BootSide::GetVariable;
}

// On a machine already booted this is a reboot. Reboot clears Booted_ before calling back, so the
// two do not recurse further. An invalid configuration gives EFI_NOT_READY without touching the
// platform.
EFI_STATUS Machine::Boot() {
  if (Booted_) return Reboot();
  if (!Valid() || !CheckHobList()) return EFI_NOT_READY;
  MakeCurrent();
  vs::gVarDriver = nullptr;
  SetUpBoot();
  EFI_HANDLE Image = Platform_->NewImageHandle();
  LastBootStatus_ = ImagePath_.empty() ? VarStoreSmmEntry(Image, Platform_->SystemTable()) : BootImage(Image);
  Driver_ = ImagePath_.empty() ? vs::gVarDriver : nullptr;  // an image's instance is inside the image
  // In Late mode the service appears only after the entry point has returned, so the driver cannot
  // find it while starting.
  if (Config_.CryptoService == CryptoServiceMode::Late) InstallCryptoService(*Platform_);
  // Set even when the entry failed, so that the next Boot restarts the platform instead of running
  // a second entry in used SMRAM.
  Booted_ = true;
  ++BootCount_;
  return LastBootStatus_;
}

// The image is dropped before Restart because its code and stack are in the SMRAM being replaced.
// Flash_ is not rebuilt, so the driver starts over what the last run stored.
EFI_STATUS Machine::Reboot() {
  MakeCurrent();
  // The old instance dies with the old SMRAM.
  vs::gVarDriver = nullptr;
  DropImage();
  Platform_->Restart();
  Booted_ = false;
  return Boot();
}

vs::VariableServicesTable* Machine::SmmVariable() {
  return static_cast<vs::VariableServicesTable*>(Platform_->LocateSmmProtocol(vs::gEfiSmmVariableProtocolGuid));
}

// The SMM table counts only while the platform still lists this very table; otherwise the
// boot-time table is used.
EFI_RUNTIME_SERVICES* Machine::RuntimeServicesInForce() {
  if (Config_.SmmRuntimeServices && Platform_->SmmConfigurationTable(gEfiSmmRuntimeServicesTableGuid) == &SmmRt_) {
    return &SmmRt_;
  }
  return Platform_->RuntimeServices();
}

EFI_STATUS Machine::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                const std::vector<uint8_t>& Data) {
  MakeCurrent();
  vs::VariableServicesTable* T = SmmVariable();
  if (T == nullptr) return EFI_NOT_FOUND;
  // The service takes non-const pointers, so it gets copies and the caller's arguments cannot
  // change. Empty data becomes a null pointer with size 0, which in UEFI normally asks for
  // deletion.
  std::u16string N = Name;
  EFI_GUID G = Guid;
  std::vector<uint8_t> D = Data;
  return CallDriver(T->SetVariable, "SetVariable", N.data(), &G, Attributes, D.size(), D.empty() ? nullptr : D.data());
}

EFI_STATUS Machine::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                                uint32_t* Attributes) {
  MakeCurrent();
  vs::VariableServicesTable* T = SmmVariable();
  if (T == nullptr) return EFI_NOT_FOUND;
  std::u16string N = Name;
  EFI_GUID G = Guid;
  UINT32 Attr = 0;
  // Asks with size 0 first to learn the length. For seven bytes of data the first call reports
  // EFI_BUFFER_TOO_SMALL with Size = 7, and the second fills the enlarged buffer. The initial
  // single byte keeps the data pointer non-null.
  UINTN Size = 0;
  std::vector<uint8_t> Buffer(1);
  EFI_STATUS Status = CallDriver(T->GetVariable, "GetVariable", N.data(), &G, &Attr, &Size, Buffer.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Buffer.resize(Size);
    Status = CallDriver(T->GetVariable, "GetVariable", N.data(), &G, &Attr, &Size, Buffer.data());
  }
  if (EFI_ERROR(Status)) return Status;
  // Also cuts the spare byte when an empty result succeeded at once. Both outputs stay untouched
  // on error, and either may be null.
  Buffer.resize(Size);
  if (Data != nullptr) *Data = std::move(Buffer);
  if (Attributes != nullptr) *Attributes = Attr;
  return Status;
}

void* Machine::CommBuffer(size_t Size) { return Platform_->SmiBuffer(Size); }

EFI_STATUS Machine::Communicate(void* Buffer, size_t* Size) { return Communicate(vs::gVarCommGuid, Buffer, Size); }

EFI_STATUS Machine::Communicate(const EFI_GUID& Handler, void* Buffer, size_t* Size) {
  MakeCurrent();
  return Platform_->Deliver(Handler, Buffer, Size);
}

EFI_STATUS Machine::InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  MakeCurrent();
  // Set before the install, so calls the image makes out of SMRAM while the protocol is being
  // installed already count.
  if (ImageLoaded_ && std::memcmp(&Guid, &vs::gEfiSmmReadyToLockProtocolGuid, sizeof Guid) == 0) ImageRuntime::SetLocked(true);
  return Platform_->InstallSmmProtocol(Guid, Interface, Handle);
}

EFI_STATUS Machine::InstallProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  MakeCurrent();
  return Platform_->InstallProtocol(Guid, Interface, Handle);
}

size_t Machine::SignalEventGroup(const EFI_GUID& Group) {
  MakeCurrent();
  return Platform_->SignalEventGroup(Group);
}

EFI_STATUS Machine::SignalReadyToLock() { return InstallSmmProtocol(vs::gEfiSmmReadyToLockProtocolGuid, nullptr); }

// SMM code is told first, through a protocol without an interface, and the boot-time event group
// follows.
void Machine::SignalExitBootServices() {
  InstallSmmProtocol(vs::gSmmExitBootServicesProtocolGuid, nullptr);
  SignalEventGroup(vs::gEfiEventExitBootServicesGuid);
}

}  // namespace emu
