#include "emu/BootSide.h"

#include <algorithm>
#include <cstring>

#include "emu/EmuFlash.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/comm/CommBuffer.h"

namespace emu {

namespace {

BootSide* gCurrentBootSide = nullptr;

constexpr char16_t kMailboxName[] = u"NvramMailBox";

struct ModeName {
  MailboxMode Mode;
  const char* Name;
};
constexpr ModeName kModes[] = {
    {MailboxMode::Normal, "normal"},       {MailboxMode::Absent, "absent"}, {MailboxMode::TooLarge, "too-large"},
    {MailboxMode::TooShort, "too-short"}, {MailboxMode::Error, "error"},
};

// The terminator is compared too, so a longer name that merely begins with Want fails. The loop
// stops at the first difference and so does not read beyond the end of a shorter Name.
bool NameIs(const CHAR16* Name, const char16_t* Want) {
  for (size_t I = 0;; ++I) {
    if (Name[I] != Want[I]) return false;
    if (Want[I] == 0) return true;
  }
}

// State of an area as the boot-time side sees it through the memory-mapped flash.
uint8_t AreaState(const EmuFlash& Flash, uint64_t Area, uint64_t AreaSize) {
  // The range check comes first because the header is then read through a raw pointer into the
  // device's bytes.
  if (!Flash.Contains(Area, AreaSize)) return vs::STATE_HEADER_INVALID;
  const uint8_t* P = Flash.Data() + Flash.OffsetOf(Area);
  if (vs::StoreHeaderLengthIn(P, AreaSize) == 0) return vs::STATE_HEADER_INVALID;
  return vs::ImageState(P);
}

// InitStore and ScanStore receive nothing but the descriptor, so its range, header size and flags
// must be filled in before they run. The image must already hold its contents for the scan to
// cover them.
void Describe(vs::VarStoreInfo* Info, uint8_t* Begin, uint64_t Size, uint32_t HeaderSize, uint8_t Flags) {
  std::memset(Info, 0, sizeof(*Info));
  Info->Begin = Begin;
  Info->Size = Size;
  Info->HeaderSize = HeaderSize;
  Info->Flags = Flags;
  vs::InitStore(Info);
  vs::ScanStore(Info);
}

}  // namespace

const char* MailboxModeName(MailboxMode M) {
  for (const auto& E : kModes) {
    if (E.Mode == M) return E.Name;
  }
  return "?";
}

bool ParseMailboxMode(const std::string& Name, MailboxMode* Out) {
  // An unknown name leaves Out untouched.
  for (const auto& E : kModes) {
    if (Name == E.Name) {
      *Out = E.Mode;
      return true;
    }
  }
  return false;
}

BootSide::BootSide(BootSideConfig Config)
    : Config_(std::move(Config)),
      MainInfo_(std::make_unique<vs::VarStoreInfo>()),
      VolatileInfo_(std::make_unique<vs::VarStoreInfo>()) {}

BootSide::~BootSide() {
  // Keeps the static entries from reaching a destroyed object, while leaving another instance's
  // registration alone.
  if (gCurrentBootSide == this) gCurrentBootSide = nullptr;
}

void BootSide::MakeCurrent() { gCurrentBootSide = this; }
BootSide* BootSide::Current() { return gCurrentBootSide; }

void BootSide::BuildMain(const FlashStoreSource& Source) {
  SourceArea_ = -1;
  uint32_t HeaderSize = 0;
  // A missing device, a zero main address or a zero size each count as having no flash store.
  // HeaderSize then stays 0.
  if (Source.Flash == nullptr || Source.MainArea == 0 || Source.AreaSize == 0) {
    // No flash store: a memory-only main store without header.
    Main_.assign(Config_.MainSize != 0 ? Config_.MainSize : vs::MEMORY_ONLY_STORE_SIZE, 0xFF);
  } else {
    const EmuFlash& F = *Source.Flash;
    const uint8_t MainState = AreaState(F, Source.MainArea, Source.AreaSize);
    const uint8_t BackupState =
        Source.BackupArea != 0 ? AreaState(F, Source.BackupArea, Source.AreaSize) : vs::STATE_HEADER_INVALID;
    bool BackupValid = false;
    const bool MainCurrent = vs::MainIsCurrent(MainState, BackupState, &BackupValid);
    // The main area must be both the current one and in a valid state. Failing that, the backup is
    // taken only if MainIsCurrent reported it valid. With neither, SourceArea_ stays -1 and a
    // blank header is laid down below.
    if (MainCurrent && vs::IsValidState(MainState)) {
      SourceArea_ = 0;
    } else if (BackupValid) {
      SourceArea_ = 1;
    }
    // Filling with 0xFF leaves any space beyond the copied area looking erased. With a
    // 0x10000-byte area and MainSize 0x20000, the first half is copied and the second stays 0xFF;
    // a smaller MainSize cuts the copy short instead.
    Main_.assign(Config_.MainSize != 0 ? Config_.MainSize : Source.AreaSize, 0xFF);
    if (SourceArea_ >= 0) {
      const uint64_t Area = SourceArea_ == 0 ? Source.MainArea : Source.BackupArea;
      const size_t Take = static_cast<size_t>(std::min<uint64_t>(Main_.size(), Source.AreaSize));
      std::memcpy(Main_.data(), F.Data() + F.OffsetOf(Area), Take);
    } else if (Source.AreaSize >= kStoreHeaderSize && Main_.size() >= kStoreHeaderSize) {
      // Nothing usable in flash: start from a freshly formatted store, as the
      // SMM side will once it has repaired the flash.
      const std::vector<uint8_t> H = StoreHeader(Source.AreaSize, vs::STATE_BYTE_IN_FORCE);
      std::memcpy(Main_.data(), H.data(), H.size());
    }
    // Read back from the finished copy, so one rule serves both a copied and a freshly made
    // header. A length of 0 means no header was recognised, and the store is then treated as
    // starting at offset 0.
    const uint32_t Length = vs::StoreHeaderLengthIn(Main_.data(), Main_.size());
    HeaderSize = Length != 0 ? Length + static_cast<uint32_t>(vs::FFS_HEADER_LENGTH) : 0;
  }
  // Changes need the header size found above and must land before Describe, whose scan then
  // includes them.
  if (!Config_.MainChanges.empty()) {
    StoreWriter W(Main_.data(), Main_.size(), HeaderSize);
    W.AddAll(Config_.MainChanges);
  }
  Describe(MainInfo_.get(), Main_.data(), Main_.size(), HeaderSize, vs::STORE_NV);
}

// The build order follows the pointers: stores and descriptors first, then the context that holds
// the descriptors' addresses, then the mailbox that holds the context's. The descriptors are
// allocated once in the constructor and keep their addresses, while the vectors may move when
// reassigned.
void BootSide::Prepare(const FlashStoreSource& Source) {
  MailboxReads_ = 0;
  CallbackCalls_ = 0;
  SyncAtCallback_[0] = SyncAtCallback_[1] = 0;

  BuildMain(Source);

  Volatile_.assign(Config_.VolatileSize, 0xFF);
  if (!Config_.VolatileVariables.empty()) {
    StoreWriter W(Volatile_.data(), Volatile_.size(), 0);
    W.AddAll(Config_.VolatileVariables);
  }
  Describe(VolatileInfo_.get(), Volatile_.data(), Volatile_.size(), 0, 0);

  Context_.assign(kContextSize, 0);
  const uint64_t MainDesc = reinterpret_cast<uint64_t>(MainInfo_.get());
  const uint64_t VolDesc = reinterpret_cast<uint64_t>(VolatileInfo_.get());
  std::memcpy(Context_.data() + vs::BOOT_CONTEXT_MAIN_OFFSET, &MainDesc, 8);
  std::memcpy(Context_.data() + vs::BOOT_CONTEXT_VOLATILE_OFFSET, &VolDesc, 8);

  Sync_.assign(2, 0);
  Sync_[0] = Config_.StopMirroring ? 1 : 0;

  Mailbox_ = vs::NvramMailBox{};
  Mailbox_.BootContext = reinterpret_cast<uint64_t>(Context_.data());
  Mailbox_.BootCallback = Config_.NoCallback ? 0 : reinterpret_cast<uint64_t>(&BootSide::BootCallback);
  Mailbox_.SyncStatus = reinterpret_cast<uint64_t>(Sync_.data());
  Mailbox_.MergeRequested = Config_.MergeRequested ? 1 : 0;
}

EFI_STATUS BootSide::AnswerMailbox(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!NameIs(Name, kMailboxName) || !GuidEqual(*Guid, vs::gVarCommGuid)) return EFI_NOT_FOUND;
  ++MailboxReads_;
  size_t Size = sizeof(vs::NvramMailBox);
  switch (Config_.Mailbox) {
    case MailboxMode::Normal:
      break;
    case MailboxMode::Absent:
      return EFI_NOT_FOUND;
    case MailboxMode::Error:
      return Config_.MailboxStatus;
    case MailboxMode::TooLarge:
      Size = Config_.MailboxSize != 0 ? Config_.MailboxSize : kDefaultTooLarge;
      break;
    case MailboxMode::TooShort:
      Size = Config_.MailboxSize != 0 ? Config_.MailboxSize : kDefaultTooShort;
      break;
  }
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Bytes(std::max(Size, sizeof(Mailbox_)), 0);
  std::memcpy(Bytes.data(), &Mailbox_, sizeof(Mailbox_));
  std::memcpy(Data, Bytes.data(), Size);
  *DataSize = Size;
  if (Attributes != nullptr) *Attributes = kMailboxAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootSide::GetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  if (gCurrentBootSide == nullptr) return EFI_NOT_FOUND;
  return gCurrentBootSide->AnswerMailbox(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI BootSide::BootCallback() {
  BootSide* B = gCurrentBootSide;
  if (B == nullptr) return EFI_NOT_READY;
  ++B->CallbackCalls_;
  // Sync_ is empty until the first Prepare, hence the size check before indexing.
  B->SyncAtCallback_[0] = B->Sync_.size() == 2 ? B->Sync_[0] : 0;
  B->SyncAtCallback_[1] = B->Sync_.size() == 2 ? B->Sync_[1] : 0;
  return B->Config_.CallbackStatus;
}

bool BootSide::ReadCopy(const uint8_t* Begin, uint64_t Size, uint32_t HeaderSize, const std::u16string& Name,
                        const EFI_GUID& Guid, std::vector<uint8_t>* Data) {
  vs::VarStoreInfo Info;
  // A fresh descriptor rescans the image on each call, so the result reflects its present bytes
  // and leaves the handed-over descriptor undisturbed.
  Describe(&Info, const_cast<uint8_t*>(Begin), Size, HeaderSize, 0);
  UINTN DataSize = 0;
  UINT32 Attributes = 0;
  // This first call offers no buffer and only learns the size. Success here means the variable
  // exists with no data, so the second call is skipped; a status other than these two is reported
  // as absent.
  EFI_STATUS Status = vs::GetFromStore(Name.c_str(), &Guid, &Attributes, &DataSize, nullptr, &Info, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) return false;
  std::vector<uint8_t> Out(DataSize);
  if (DataSize != 0 &&
      EFI_ERROR(vs::GetFromStore(Name.c_str(), &Guid, &Attributes, &DataSize, Out.data(), &Info, nullptr))) {
    return false;
  }
  if (Data != nullptr) *Data = std::move(Out);
  return true;
}

bool BootSide::ReadMainCopy(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data) {
  // Uses the header size found when the copy was built. Before the first Prepare the copy is empty
  // and the answer is false.
  return !Main_.empty() && ReadCopy(Main_.data(), Main_.size(), MainInfo_->HeaderSize, Name, Guid, Data);
}

bool BootSide::ReadVolatileCopy(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data) {
  return !Volatile_.empty() && ReadCopy(Volatile_.data(), Volatile_.size(), 0, Name, Guid, Data);
}

}  // namespace emu
