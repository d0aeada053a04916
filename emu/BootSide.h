// The boot-time side of the variable services, as VarStoreSmm meets it at
// start: it owns its own copies of the stores (a main store image read from
// the flash area in force, a volatile store), a context block that points at
// their descriptors, the two SyncStatus bytes and the boot callback, and it
// answers "NvramMailBox" through the system table's GetVariable.
//
// Layout handed over (all in host memory, outside SMRAM):
//   mailbox (32 bytes): BootContext, BootCallback, SyncStatus, MergeRequested
//   context block (kContextSize bytes, zero): at +0x2E0 the address of the
//     main copy's VarStoreInfo, at +0x2E8 the volatile copy's
//   main copy: AreaSize bytes with the flash header (HeaderSize 96 for a
//     firmware-laid area), or 0x30000 bytes without header when there is no
//     flash store (memory only)
//   volatile copy: 0x10000 bytes, no header
//
// The GetVariable and BootCallback entries carry no context: they act on the
// current BootSide (MakeCurrent). The configuration applies at every
// Prepare(), so a change made through Config() holds for the next boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/StoreImage.h"
#include "uefi/UefiTables.h"
#include "varstore/entry/BringUp.h"
#include "varstore/entry/DriverEntry.h"
#include "varstore/store/VarStore.h"

namespace emu {

class EmuFlash;

enum class MailboxMode {
  Normal,    // 32 bytes
  Absent,    // EFI_NOT_FOUND
  TooLarge,  // MailboxSize bytes (default 40): a 32-byte buffer gets EFI_BUFFER_TOO_SMALL
  TooShort,  // MailboxSize bytes (default 16): the first bytes of the mailbox only
  Error,     // MailboxStatus
};
const char* MailboxModeName(MailboxMode M);
bool ParseMailboxMode(const std::string& Name, MailboxMode* Out);

struct BootSideConfig {
  MailboxMode Mailbox = MailboxMode::Normal;
  size_t MailboxSize = 0;  // TooLarge / TooShort: bytes answered; 0: 40 / 16
  EFI_STATUS MailboxStatus = EFI_DEVICE_ERROR;
  EFI_STATUS CallbackStatus = EFI_SUCCESS;
  bool NoCallback = false;      // BootCallback field left 0
  uint64_t VolatileSize = vs::VOLATILE_STORE_SIZE;
  uint64_t MainSize = 0;        // 0: the flash store's size (memory only: 0x30000)
  bool MergeRequested = false;
  std::vector<StoreVariable> MainChanges;        // written into the main copy before hand-over
  std::vector<StoreVariable> VolatileVariables;  // the volatile copy's contents
  bool StopMirroring = false;                    // SyncStatus byte 0 set before hand-over
};

// Where the boot-time side reads the flash store (memory-mapped reads, no
// flash operations). Flash null: no flash store, the main copy starts blank.
struct FlashStoreSource {
  const EmuFlash* Flash = nullptr;
  uint64_t MainArea = 0;    // flash address of the first area
  uint64_t BackupArea = 0;  // 0: one area
  uint64_t AreaSize = 0;
};

class BootSide {
 public:
  static constexpr size_t kContextSize = 0x300;
  static constexpr size_t kDefaultTooLarge = 40;
  static constexpr size_t kDefaultTooShort = 16;
  static constexpr uint32_t kMailboxAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  explicit BootSide(BootSideConfig Config = {});
  ~BootSide();
  BootSide(const BootSide&) = delete;
  BootSide& operator=(const BootSide&) = delete;

  BootSideConfig& Config() { return Config_; }
  void MakeCurrent();
  static BootSide* Current();

  // Builds this boot's store copies, context, SyncStatus and mailbox; the
  // counters start again. Pointers from an earlier Prepare() are dead.
  void Prepare(const FlashStoreSource& Source);

  // EFI_GET_VARIABLE for the system table: "NvramMailBox" with the variable
  // communication GUID as configured, every other name EFI_NOT_FOUND.
  static EFI_STATUS EFIAPI GetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
  // The boot callback: counts the call, keeps the SyncStatus it saw, returns CallbackStatus.
  static EFI_STATUS EFIAPI BootCallback();

  const vs::NvramMailBox& Mailbox() const { return Mailbox_; }
  uint8_t* Context() { return Context_.data(); }
  uint8_t* SyncStatus() { return Sync_.data(); }
  vs::VarStoreInfo& MainInfo() { return *MainInfo_; }
  vs::VarStoreInfo& VolatileInfo() { return *VolatileInfo_; }
  uint8_t* MainCopy() { return Main_.data(); }
  uint8_t* VolatileCopy() { return Volatile_.data(); }
  // Area the main copy was read from: 0 or 1; -1 when it was built blank.
  int SourceArea() const { return SourceArea_; }

  size_t MailboxReads() const { return MailboxReads_; }
  size_t CallbackCalls() const { return CallbackCalls_; }
  // SyncStatus bytes as the last callback found them.
  uint8_t SyncAtCallback(size_t Byte) const { return SyncAtCallback_[Byte & 1]; }

  // Current data of a variable in a boot-time copy (as mirrored into it);
  // false when absent.
  bool ReadMainCopy(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data);
  bool ReadVolatileCopy(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data);

 private:
  EFI_STATUS AnswerMailbox(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
  void BuildMain(const FlashStoreSource& Source);
  static bool ReadCopy(const uint8_t* Begin, uint64_t Size, uint32_t HeaderSize, const std::u16string& Name,
                       const EFI_GUID& Guid, std::vector<uint8_t>* Data);

  BootSideConfig Config_;
  std::vector<uint8_t> Main_;
  std::vector<uint8_t> Volatile_;
  std::vector<uint8_t> Context_;
  std::vector<uint8_t> Sync_;
  std::unique_ptr<vs::VarStoreInfo> MainInfo_;
  std::unique_ptr<vs::VarStoreInfo> VolatileInfo_;
  vs::NvramMailBox Mailbox_{};
  int SourceArea_ = -1;
  size_t MailboxReads_ = 0;
  size_t CallbackCalls_ = 0;
  uint8_t SyncAtCallback_[2] = {0, 0};
};

}  // namespace emu
