// Emulated platform: the UEFI system table with working boot services, the
// runtime-services table, the system configuration table, the SMM system table
// with its protocol database, SMI handler registry and configuration table,
// SMRAM, and the protocols the drivers locate at start-up:
//   boot-services database: EFI_SMM_BASE2_PROTOCOL, EFI_SMM_ACCESS2_PROTOCOL
//   SMM database:           the SMM status code protocol (records into StatusCodes())
// (the communication-buffer check protocol is installed on request: emu/CommBufferCheck.h)
//   system configuration:   the DXE services table, the HOB list (when set)
//   SMM CPU I/O services:   port I/O reaches the devices of emu/PortIo.h; memory
//                           I/O is plain host memory
//
// Tables carry no context, so every table function reaches the platform
// through one process-wide "current platform" pointer. Only one Platform is
// current at a time: the constructor makes the new one current, MakeCurrent()
// switches, the destructor clears the pointer if it is still this one.
//
// Restart() models a reboot: the flash (and its contents) survives, everything
// else is rebuilt: a new SMRAM arena, new tables, empty protocol databases, no
// SMI handlers, no events, an empty status-code record, all boot-services pool
// and SMI buffers released. The last HOB list given to SetHobList is laid out
// again. Pointers into the old platform are dead after Restart().
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "emu/EmuFlash.h"
#include "emu/PortIo.h"
#include "emu/SmramArena.h"
#include "uefi/PiDxe.h"
#include "uefi/PiSmm.h"

namespace emu {

struct StatusCodeRecord {
  uint32_t Type;
  uint32_t Value;
  uint32_t Instance;
};

class StatusCodeRecorder {
 public:
  void Record(uint32_t Type, uint32_t Value, uint32_t Instance) { Records_.push_back({Type, Value, Instance}); }
  const std::vector<StatusCodeRecord>& Records() const { return Records_; }
  size_t Count(uint32_t Type, uint32_t Value) const;
  size_t Size() const { return Records_.size(); }
  bool Contains(uint32_t Type, uint32_t Value) const { return Count(Type, Value) != 0; }
  void Clear() { Records_.clear(); }

 private:
  std::vector<StatusCodeRecord> Records_;
};

struct PlatformConfig {
  size_t SmramSize = SmramArena::kDefaultSize;
  size_t SmramDescriptorCount = 1;  // the region reported as this many contiguous ranges
  bool PoisonSmram = true;
  bool InSmm = true;                // EFI_SMM_BASE2_PROTOCOL.InSmm answer
  bool InstallSmmBase = true;       // EFI_SMM_BASE2_PROTOCOL in the boot-services database
  bool InstallSmmAccess = true;     // EFI_SMM_ACCESS2_PROTOCOL in the boot-services database
  bool InstallStatusCode = true;    // SMM status code protocol in the SMM database
  bool InstallDxeServices = true;   // DXE services table in the system configuration table
  PortIoConfig Ports{};             // power-on CMOS and Super I/O contents (emu/PortIo.h)
};

// One protocol database (boot services and SMM each have their own).
class ProtocolDatabase {
 public:
  using Notify = EFI_SMM_NOTIFY_FN;

  // *Handle null: a new handle is made and returned. Same protocol already on
  // the handle, unknown handle, null Protocol: EFI_INVALID_PARAMETER.
  // Runs the notifications registered for Protocol, in registration order.
  EFI_STATUS Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS Handle(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) const;
  // Registration null: the first handle carrying Protocol. Registration given:
  // the next interface installed since the registration was made (each once).
  EFI_STATUS Locate(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  // Function null with *Registration set: removes that registration.
  EFI_STATUS RegisterNotify(const EFI_GUID* Protocol, Notify Function, VOID** Registration);
  // PI LocateHandle: size query with EFI_BUFFER_TOO_SMALL; none: EFI_NOT_FOUND.
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
  std::vector<EFI_HANDLE> HandlesFor(const EFI_GUID* Protocol) const;  // null: all handles
  bool IsHandle(EFI_HANDLE Handle) const;
  size_t HandleCount() const { return Handles_.size(); }
  size_t NotifyCount(const EFI_GUID& Protocol) const;

 private:
  struct HandleRec {
    std::vector<std::pair<EFI_GUID, VOID*>> Protocols;
  };
  struct NotifyRec {
    EFI_GUID Protocol;
    Notify Function;
    std::vector<std::pair<EFI_HANDLE, VOID*>> Pending;  // installs not yet located through this registration
  };
  std::vector<std::unique_ptr<HandleRec>> Handles_;
  std::vector<std::unique_ptr<NotifyRec>> Notifies_;
};

class Platform {
 public:
  explicit Platform(PlatformConfig Config = {}, std::shared_ptr<EmuFlash> Flash = nullptr);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  static Platform* Current();
  void MakeCurrent();
  void Restart();
  const PlatformConfig& Config() const { return Config_; }

  // Tables.
  EFI_SYSTEM_TABLE* SystemTable() { return &St_; }
  EFI_BOOT_SERVICES* BootServices() { return &Bs_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &Rt_; }
  EFI_SMM_SYSTEM_TABLE2* Smst() { return &Smst_; }
  DXE_SERVICES* DxeServices() { return &Dxe_; }
  // A fresh handle in the boot-services database to pass as the image handle.
  EFI_HANDLE NewImageHandle();

  SmramArena& Smram() { return *Smram_; }
  // Port devices and the record of every port access; kept across Restart()
  // (which clears the record), built from Config().Ports.
  PortIo& Ports() { return Ports_; }
  bool IsInSmram(uint64_t Address) const { return Smram_->Contains(Address); }
  StatusCodeRecorder& StatusCodes() { return StatusCodes_; }
  ProtocolDatabase& BootProtocols() { return BsDb_; }
  ProtocolDatabase& SmmProtocols() { return SmmDb_; }

  void SetInSmm(bool InSmm) { Config_.InSmm = InSmm; }

  // Flash: survives Restart().
  EmuFlash* Flash() { return Flash_.get(); }
  std::shared_ptr<EmuFlash> FlashPtr() { return Flash_; }
  void AttachFlash(std::shared_ptr<EmuFlash> Flash);
  // The GCD descriptor GetMemorySpaceDescriptor gives for addresses inside the
  // flash (MMIO, the whole device unless overridden here). Length 0: back to the default.
  void SetFlashWindow(uint64_t Base, uint64_t Length);

  // HOB list. The bytes are copied to 8-aligned memory outside SMRAM and the
  // list is published in the system configuration table. With RelocatePhit, a
  // list that starts with a PHIT has the PHIT's five address fields taken as
  // offsets from the list start (HobBuilder::Build(0)) and made absolute.
  void SetHobList(std::vector<uint8_t> Bytes, bool RelocatePhit = true);
  void ClearHobList();
  uint8_t* HobList() { return HobMem_.empty() ? nullptr : reinterpret_cast<uint8_t*>(HobMem_.data()); }

  // System configuration table: Table null removes (EFI_NOT_FOUND when absent);
  // an existing GUID is replaced.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& Guid, VOID* Table);
  VOID* ConfigurationTable(const EFI_GUID& Guid) const;
  VOID* SmmConfigurationTable(const EFI_GUID& Guid) const;

  // Protocol helpers (same paths the table functions take, notifications included).
  EFI_STATUS InstallProtocol(const EFI_GUID& Guid, VOID* Interface, EFI_HANDLE* Handle = nullptr);
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& Guid, VOID* Interface, EFI_HANDLE* Handle = nullptr);
  VOID* LocateProtocol(const EFI_GUID& Guid);
  VOID* LocateSmmProtocol(const EFI_GUID& Guid);

  // Events created with CreateEventEx.
  // Runs the notify functions of every event in Group, in creation order; returns how many ran.
  size_t SignalEventGroup(const EFI_GUID& Group);
  size_t EventCount(const EFI_GUID& Group) const;
  size_t EventCount() const { return Events_.size(); }

  // SMI.
  // Zeroed memory outside SMRAM, 4 KiB aligned, valid until Restart() or destruction.
  void* SmiBuffer(size_t Size);
  // SmiManage(Guid, null context, Buffer, Size) as an SMI from outside would.
  EFI_STATUS Deliver(const EFI_GUID& Guid, void* Buffer, size_t* Size);
  // Status the last handler run by SmiManage returned.
  EFI_STATUS LastHandlerStatus() const { return LastHandlerStatus_; }
  size_t SmiHandlerCount(const EFI_GUID& Guid) const;
  bool InSmi() const { return SmiDepth_ != 0; }

  // Boot-services pool and pages (ordinary host memory, never inside SMRAM).
  size_t BootPoolBlocksInUse() const { return BsPool_.size(); }
  bool IsBootPool(const void* Buffer) const { return BsPool_.count(const_cast<void*>(Buffer)) != 0; }
  size_t BootPagesInUse() const;

  // Implementation of the table entries; public so the EFIAPI thunks reach them.
  struct Impl;

 private:
  void Build();
  void TearDown();
  void LayOutHobList();
  void PublishConfigTable();
  void PublishSmmConfigTable();

  friend struct Impl;

  PlatformConfig Config_;
  std::shared_ptr<EmuFlash> Flash_;
  uint64_t FlashWindowBase_ = 0;
  uint64_t FlashWindowLength_ = 0;
  std::unique_ptr<SmramArena> Smram_;
  PortIo Ports_;

  EFI_SYSTEM_TABLE St_{};
  EFI_BOOT_SERVICES Bs_{};
  EFI_RUNTIME_SERVICES Rt_{};
  EFI_SMM_SYSTEM_TABLE2 Smst_{};
  DXE_SERVICES Dxe_{};
  EFI_SMM_BASE2_PROTOCOL SmmBase_{};
  EFI_SMM_ACCESS2_PROTOCOL SmmAccess_{};
  EFI_SMM_STATUS_CODE_PROTOCOL StatusCodeProto_{};
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramMap_;
  UINTN CpuSaveStateSize_[1] = {0};
  VOID* CpuSaveState_[1] = {nullptr};
  std::vector<CHAR16> Vendor_;

  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
  std::vector<EFI_CONFIGURATION_TABLE> SmmConfigTable_;
  ProtocolDatabase BsDb_;
  ProtocolDatabase SmmDb_;
  StatusCodeRecorder StatusCodes_;

  struct EventRec {
    uint32_t Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Function;
    const VOID* Context;
    bool HasGroup;
    EFI_GUID Group;
  };
  std::vector<std::unique_ptr<EventRec>> Events_;

  struct SmiHandlerRec {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool Root;
    EFI_GUID Type;
  };
  std::vector<std::unique_ptr<SmiHandlerRec>> SmiHandlers_;
  EFI_STATUS LastHandlerStatus_ = EFI_NOT_FOUND;
  int SmiDepth_ = 0;

  std::map<void*, size_t> BsPool_;   // pointer -> size
  std::map<uint64_t, size_t> BsPages_;  // address -> pages
  std::vector<void*> SmiBuffers_;

  std::vector<uint8_t> HobSource_;
  bool HobRelocate_ = true;
  bool HobSet_ = false;
  std::vector<uint64_t> HobMem_;
};

}  // namespace emu
