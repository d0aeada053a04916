// One emulated machine that boots VarStoreSmm as firmware does: a Platform, an
// EmuFlash laid out with the store areas, the boot-time side, and the HOB
// list, protocols and tables a firmware build provides, all per one
// MachineConfig.
//
// Boot() runs VarStoreSmmEntry(image handle, system table) after setting up,
// in this order: the HOB list (flash-area HOB, pre-memory list HOBs, the
// variable HOB, extra HOBs), the communication-buffer check protocol and the
// flash protocol and the crypto service (unless absent or late) in the SMM database, the SMM runtime-services table in the
// SMM configuration table, the setting provider (when present), the flash window, the boot-time side's store
// copies and mailbox, and the system table's GetVariable (the boot-time
// side's). A late crypto service is installed right after the entry returns,
// so the driver meets it through its registration notification. Reboot() restarts the platform, keeping the flash contents (a
// power cut is over), and boots again. A Boot() after a finished boot is a Reboot().
//
// The configuration is read again at every boot (Config() may change it
// between boots), except the flash geometry and contents, which are laid out
// once when the machine is built.
//
// The machine makes itself current (platform, flash, boot-time side, the
// driver instance) when built and at every call that enters the driver; only
// one machine works at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/BootHobs.h"
#include "emu/BootSide.h"
#include "emu/EmuFlash.h"
#include "emu/FirmwareVolume.h"
#include "emu/FlashProtocol.h"
#include "emu/ImageBoot.h"
#include "emu/PeLoader.h"
#include "emu/Platform.h"
#include "emu/SmmCryptoService.h"
#include "emu/SettingProvider.h"
#include "emu/StoreImage.h"
#include "varstore/entry/DriverEntry.h"

namespace emu {

struct MachineConfig {
  // Stands for address 0 in a flash-area HOB override.
  static constexpr uint64_t kZeroAddress = ~0ULL;

  PlatformConfig Platform;  // SMRAM size, in SMM, status code protocol, DXE services, ...

  // Flash device and what its areas hold at first power-on.
  FlashGeometry Flash;
  AreaContent FirstArea = AreaContent::InForce;
  AreaContent SecondArea = AreaContent::Blank;
  std::vector<StoreVariable> FlashVariables;  // in the first area
  // GCD descriptor of the flash window as {offset from the flash base, length};
  // none: the whole device.
  std::optional<std::pair<uint64_t, uint64_t>> FlashWindow;

  // HOB list.
  bool HobList = true;
  bool FlashAreaHob = true;
  uint32_t StoreSetFlags = 0;
  // Flash-area HOB fields; none: as the geometry says. Offsets count from the
  // flash base; kZeroAddress gives address 0.
  std::optional<uint64_t> HobMainAreaOffset;
  std::optional<uint64_t> HobBackupAreaOffset;
  std::optional<uint32_t> HobAreaSize;
  std::vector<PreMemoryEntry> PreMemoryList;  // one list HOB per entry, in order
  std::optional<VariableHob> VarHob;
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> ExtraHobs;  // GUID HOBs appended last
  // A whole HOB list (HobBuilder::Build(0) bytes, or anything else) published
  // in place of the one the fields above describe; the fields still tell the
  // boot-time side where the flash store is.
  std::optional<std::vector<uint8_t>> RawHobList;

  // Platform services.
  bool SmmRuntimeServices = true;  // an SMM runtime-services table in the SMM configuration table
  bool CommBufferCheck = true;
  bool FlashProtocol = true;
  FlashProtocolMode FlashProtocolBehaviour = FlashProtocolMode::Normal;
  CryptoServiceMode CryptoService = CryptoServiceMode::Present;
  // The setting provider (another SMM component), reset to this at every boot.
  SettingProviderConfig SettingProvider;

  BootSideConfig BootSide;
  // The Secure Boot settings a platform ships: "SecureBootSetup" (non-volatile,
  // boot-service access, 00 01 01 01 04 04 04) first in the first area unless
  // FlashVariables name it, and "SystemAccess" = 0 (boot-service access only)
  // in the boot-time volatile store unless VolatileVariables name it.
  // false: a platform without them, whose Secure Boot state fails to load.
  bool SecureBootSettings = true;

  // The built-in defaults image: the raw section of its firmware file,
  // served by a firmware volume in the boot-services database; none: no
  // such volume.
  std::optional<std::vector<uint8_t>> DefaultsImage;
  // VarStoreSmm as a PE32+ image or firmware file to load and boot in place
  // of the linked-in driver; empty: the VARSTORE_DRIVER_IMAGE environment
  // variable, and without it the linked-in driver.
  std::string DriverImage;
  // true: the linked-in driver whatever DriverImage and VARSTORE_DRIVER_IMAGE
  // say (fixtures that read the driver instance).
  bool LinkedInDriver = false;
};

// The variables SecureBootSettings adds.
StoreVariable DefaultSecureBootSetup();
StoreVariable DefaultSystemAccess();

class Machine {
 public:
  // Builds the flash (laid out per the configuration) and the platform.
  // A geometry that does not fit, or variables that do not fit the first
  // area, leave the machine not Valid(); Error() says why.
  explicit Machine(MachineConfig Config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  bool Valid() const { return Error_.empty(); }
  const std::string& Error() const { return Error_; }
  MachineConfig& Config() { return Config_; }

  // EFI_NOT_READY without running the entry when the machine is not Valid()
  // (also when the configuration was changed into one whose HOBs cannot be built).
  EFI_STATUS Boot();
  EFI_STATUS Reboot();
  bool Booted() const { return Booted_; }
  EFI_STATUS LastBootStatus() const { return LastBootStatus_; }
  size_t BootCount() const { return BootCount_; }
  void MakeCurrent();

  Platform& Plat() { return *Platform_; }
  EmuFlash& Flash() { return *Flash_; }
  BootSide& BootTime() { return BootSide_; }
  SettingProviderModel& Provider() { return Provider_; }
  // The driver instance of the last boot (null before the entry made one,
  // and always with a loaded image: its state is inside the image).
  vs::VarDriver* Driver() const { return ImageLoaded_ ? nullptr : vs::gVarDriver; }

  // Loaded-image boots: the path in force (empty: linked-in driver), why the
  // last load failed, the image as mapped, and the outside functions the
  // image called after ready-to-lock.
  const std::string& DriverImagePath() const { return ImagePath_; }
  bool ImageBooted() const { return ImageLoaded_; }
  const std::string& ImageError() const { return ImageError_; }
  const LoadedImage& Image() const { return Image_; }

  // Flash address of store area Index (0 or 1) as laid out.
  uint64_t AreaAddress(uint32_t Index) const;
  // The flash-area HOB the machine publishes (meaningful when FlashAreaHob).
  FlashAreaHob AreaHob() const;

  // The SMM variable protocol the driver installed; null when absent.
  vs::VariableServicesTable* SmmVariable();
  // The runtime-services table in force: the SMM one when configured, else
  // the system table's.
  EFI_RUNTIME_SERVICES* RuntimeServicesInForce();
  EFI_RUNTIME_SERVICES* SmmRuntimeServices() { return Config_.SmmRuntimeServices ? &SmmRt_ : nullptr; }

  // Variable services through the SMM variable protocol (EFI_NOT_FOUND
  // when it is not installed).
  EFI_STATUS SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                         const std::vector<uint8_t>& Data);
  EFI_STATUS GetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                         uint32_t* Attributes = nullptr);

  // Communication buffers: memory outside SMRAM (valid until the next boot)
  // and delivery to the variable communication handler (or any handler).
  void* CommBuffer(size_t Size);
  EFI_STATUS Communicate(void* Buffer, size_t* Size);
  EFI_STATUS Communicate(const EFI_GUID& Handler, void* Buffer, size_t* Size);

  // Protocol installation with notifications, and event groups.
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle = nullptr);
  EFI_STATUS InstallProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle = nullptr);
  size_t SignalEventGroup(const EFI_GUID& Group);
  // EFI_SMM_READY_TO_LOCK_PROTOCOL installed in the SMM database.
  EFI_STATUS SignalReadyToLock();
  // The SMM exit-boot-services protocol installed and the exit-boot-services
  // event group signalled.
  void SignalExitBootServices();

  // Flash faults (see EmuFlash).
  void FailFlashOperation(uint64_t N) { Flash_->FailOperation(N); }
  void CutPowerAt(uint64_t N, CutMode Mode = CutMode::Prefix, uint64_t Seed = 1) { Flash_->CutPowerAt(N, Mode, Seed); }

 private:
  void SetUpBoot();
  bool CheckHobList();
  std::vector<uint8_t> BuildHobList() const;
  uint64_t HobAddress(const std::optional<uint64_t>& Override, uint64_t Default) const;
  EFI_STATUS BootImage(EFI_HANDLE Image);
  void GatePlatformTables();
  void DropImage();

  MachineConfig Config_;
  std::string Error_;
  std::shared_ptr<EmuFlash> Flash_;
  std::unique_ptr<Platform> Platform_;
  std::unique_ptr<FirmwareVolume> DefaultsVolume_;  // per boot: the platform's databases are rebuilt
  BootSide BootSide_;
  SettingProviderModel Provider_;
  EFI_RUNTIME_SERVICES SmmRt_{};
  bool Booted_ = false;
  vs::VarDriver* Driver_ = nullptr;  // the instance the last boot made
  EFI_STATUS LastBootStatus_ = EFI_NOT_STARTED;
  size_t BootCount_ = 0;
  std::string ImagePath_;
  std::string ImageError_;
  LoadedImage Image_;
  ImageSlot Slot_;
  bool ImageLoaded_ = false;
};

}  // namespace emu
