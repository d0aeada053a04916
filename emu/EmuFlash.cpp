#include "emu/EmuFlash.h"
#include "varstore/access/FlashInterface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/mman.h>
#include <unistd.h>

namespace emu {

namespace {

EmuFlash* gCurrentFlash = nullptr;

// Size 0 still gives one block, and a single byte over a boundary adds another.
size_t RoundToBlocks(size_t Size) {
  if (Size == 0) return EmuFlash::kBlockSize;
  return (Size + EmuFlash::kBlockSize - 1) / EmuFlash::kBlockSize * EmuFlash::kBlockSize;
}

EFI_STATUS EFIAPI ThunkRead(UINTN Address, UINTN Size, VOID* Buffer) {
  return gCurrentFlash ? gCurrentFlash->Read(Address, Size, Buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ThunkErase(UINTN Address, UINTN Size) {
  return gCurrentFlash ? gCurrentFlash->Erase(Address, Size) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ThunkWrite(UINTN Address, UINTN Size, const VOID* Buffer) {
  return gCurrentFlash ? gCurrentFlash->Write(Address, Size, Buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI ThunkWriteEnable() { return gCurrentFlash ? gCurrentFlash->WriteEnable() : EFI_NOT_READY; }
EFI_STATUS EFIAPI ThunkWriteDisable() { return gCurrentFlash ? gCurrentFlash->WriteDisable() : EFI_NOT_READY; }

vs::FlashInterface gFlashTable = {ThunkRead, ThunkErase, ThunkWrite, nullptr, ThunkWriteEnable, ThunkWriteDisable};

}  // namespace

const char* CutModeName(CutMode Mode) {
  switch (Mode) {
    case CutMode::Prefix: return "prefix";
    case CutMode::RandomBits: return "random-bits";
    case CutMode::PartialErase: return "partial-erase";
    case CutMode::WeakBits: return "weak-bits";
  }
  return "?";
}

EmuFlash::EmuFlash(size_t Size) : Size_(RoundToBlocks(Size)) {
  // One set of cells, mapped twice: read-only where the driver sees the
  // flash, writable for the device's own operations and for set-up.
  const int Fd = memfd_create("emu-flash", MFD_CLOEXEC);
  if (Fd >= 0 && ftruncate(Fd, static_cast<off_t>(Size_)) == 0) {
    void* Cells = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    void* View = mmap(nullptr, Size_, PROT_READ, MAP_SHARED, Fd, 0);
    if (Cells != MAP_FAILED && View != MAP_FAILED) {
      Data_ = static_cast<uint8_t*>(Cells);
      Window_ = static_cast<uint8_t*>(View);
      Mapped_ = true;
    } else {
      if (Cells != MAP_FAILED) munmap(Cells, Size_);
      if (View != MAP_FAILED) munmap(View, Size_);
    }
  }
  if (Fd >= 0) close(Fd);
  if (!Mapped_) {
    Data_ = static_cast<uint8_t*>(std::aligned_alloc(kBlockSize, Size_));
    if (Data_ == nullptr) std::abort();
    Window_ = Data_;
  }
  std::memset(Data_, 0xFF, Size_);
}

EmuFlash::~EmuFlash() {
  if (gCurrentFlash == this) gCurrentFlash = nullptr;
  if (Mapped_) {
    munmap(Window_, Size_);
    munmap(Data_, Size_);
  } else {
    std::free(Data_);
  }
}

bool EmuFlash::Contains(UINTN Address, UINTN Size) const {
  if (Address < Base()) return false;
  const UINTN Offset = Address - Base();
  // Compares Size with the room left instead of adding it to the address, which could wrap. An
  // empty range at the very end counts as inside.
  return Offset <= Size_ && Size <= Size_ - Offset;
}

uint64_t EmuFlash::Random(uint64_t Bound) { return Rng_() % Bound; }

EmuFlash::Gate EmuFlash::Begin(CutReport::Kind Kind, UINTN Address, UINTN Size) {
  if (Action_ && Sequence_ + 1 == ActionAt_) {
    std::function<void()> A = std::move(Action_);
    Action_ = nullptr;
    A();
  }
  ++Sequence_;
  ++Stats_.Operations;
  if (Trace_ != nullptr) Trace_->push_back(Kind);
  RollWeakBits();
  switch (Kind) {
    case CutReport::Kind::Read: ++Stats_.Reads; break;
    case CutReport::Kind::Erase: ++Stats_.Erases; break;
    case CutReport::Kind::Write: ++Stats_.Writes; break;
    case CutReport::Kind::WriteEnable: ++Stats_.Enables; break;
    case CutReport::Kind::WriteDisable: ++Stats_.Disables; break;
  }
  if (PowerLost_) return Gate::Fail;
  if (CutAt_ != 0 && Sequence_ == CutAt_) {
    CutAt_ = 0;
    PowerLost_ = true;
    FailAt_.clear();
    LastCut_ = CutReport{};
    LastCut_.Operation = Sequence_;
    LastCut_.What = Kind;
    LastCut_.Address = Address;
    LastCut_.Size = Size;
    return Gate::Cut;
  }
  if (FailAt_.erase(Sequence_) != 0) return Gate::Fail;
  return Gate::Proceed;
}

EFI_STATUS EmuFlash::Read(UINTN Address, UINTN Size, void* Buffer) {
  const Gate G = Begin(CutReport::Kind::Read, Address, Size);
  if (G != Gate::Proceed) return EFI_DEVICE_ERROR;
  if (!Contains(Address, Size) || (Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (Size != 0) std::memmove(Buffer, Data_ + OffsetOf(Address), Size);
  Stats_.BytesRead += Size;
  return EFI_SUCCESS;
}

EFI_STATUS EmuFlash::Write(UINTN Address, UINTN Size, const void* Buffer) {
  const Gate G = Begin(CutReport::Kind::Write, Address, Size);
  if (G == Gate::Fail) return EFI_DEVICE_ERROR;
  if (!Contains(Address, Size) || (Size != 0 && Buffer == nullptr)) {
    return G == Gate::Cut ? EFI_DEVICE_ERROR : EFI_INVALID_PARAMETER;
  }
  if (!WriteLatch_) return G == Gate::Cut ? EFI_DEVICE_ERROR : EFI_ACCESS_DENIED;
  const size_t Offset = OffsetOf(Address);
  const uint8_t* Src = static_cast<const uint8_t*>(Buffer);
  std::vector<uint8_t> Copy;
  auto Inside = [&](const uint8_t* Map) { return Src < Map + Size_ && Map < Src + Size; };
  if (Size != 0 && (Inside(Data_) || Inside(Window_))) {  // source inside the device itself
    Copy.assign(Src, Src + Size);
    Src = Copy.data();
  }
  // Programming can only clear bits: refuse the whole write if any byte would need a 0 -> 1.
  for (size_t I = 0; I < Size; ++I) {
    if ((Src[I] & ~Data_[Offset + I]) != 0) return EFI_DEVICE_ERROR;
  }
  if (G == Gate::Cut) {
    TearWrite(Offset, Size, Src);
    return EFI_DEVICE_ERROR;
  }
  for (size_t I = 0; I < Size; ++I) Data_[Offset + I] &= Src[I];
  if (!Weak_.empty()) {
    for (auto It = Weak_.lower_bound(Offset); It != Weak_.end() && It->first < Offset + Size;) {
      It->second &= Src[It->first - Offset];  // a bit programmed to 0 is settled
      It = It->second == 0 ? Weak_.erase(It) : std::next(It);
    }
  }
  Stats_.BytesProgrammed += Size;
  return EFI_SUCCESS;
}

EFI_STATUS EmuFlash::Erase(UINTN Address, UINTN Size) {
  const Gate G = Begin(CutReport::Kind::Erase, Address, Size);
  if (G == Gate::Fail) return EFI_DEVICE_ERROR;
  if (!Contains(Address, Size)) return G == Gate::Cut ? EFI_DEVICE_ERROR : EFI_INVALID_PARAMETER;
  if (!WriteLatch_) return G == Gate::Cut ? EFI_DEVICE_ERROR : EFI_ACCESS_DENIED;
  if (Size == 0) return G == Gate::Cut ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  const size_t Offset = OffsetOf(Address);
  const size_t First = Offset / kBlockSize;
  const size_t Blocks = (Offset + Size - 1) / kBlockSize - First + 1;
  if (G == Gate::Cut) {
    TearErase(First, Blocks);
    return EFI_DEVICE_ERROR;
  }
  std::memset(Data_ + First * kBlockSize, 0xFF, Blocks * kBlockSize);
  Weak_.erase(Weak_.lower_bound(First * kBlockSize), Weak_.lower_bound((First + Blocks) * kBlockSize));
  Stats_.BlocksErased += Blocks;
  return EFI_SUCCESS;
}

EFI_STATUS EmuFlash::WriteEnable() {
  // If the gate refuses, the latch keeps its earlier state.
  if (Begin(CutReport::Kind::WriteEnable, 0, 0) != Gate::Proceed) return EFI_DEVICE_ERROR;
  WriteLatch_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS EmuFlash::WriteDisable() {
  if (Begin(CutReport::Kind::WriteDisable, 0, 0) != Gate::Proceed) return EFI_DEVICE_ERROR;
  WriteLatch_ = false;
  return EFI_SUCCESS;
}

void EmuFlash::TearWrite(size_t Offset, size_t Size, const uint8_t* Src) {
  if (Size == 0) return;
  if (CutMode_ == CutMode::WeakBits) {
    uint64_t Touched = 0;
    for (size_t I = 0; I < Size; ++I) {
      const uint8_t Clear = static_cast<uint8_t>(Data_[Offset + I] & ~Src[I]);
      const uint8_t Cleared = static_cast<uint8_t>(Clear & Random(256));
      const uint8_t Weak = static_cast<uint8_t>(Clear & ~Cleared & Random(256));
      if (Cleared != 0 || Weak != 0) ++Touched;
      Data_[Offset + I] = static_cast<uint8_t>(Data_[Offset + I] & ~Cleared);
      if (Weak != 0) Weak_[Offset + I] |= Weak;
    }
    Stats_.BytesProgrammed += Touched;
    LastCut_.Done = Touched;
    RollWeakBits();
    return;
  }
  if (CutMode_ == CutMode::RandomBits) {
    uint64_t Touched = 0;
    for (size_t I = 0; I < Size; ++I) {
      const uint8_t Clear = static_cast<uint8_t>(Data_[Offset + I] & ~Src[I]);
      const uint8_t Cleared = static_cast<uint8_t>(Clear & Random(256));
      if (Cleared != 0) ++Touched;
      Data_[Offset + I] = static_cast<uint8_t>(Data_[Offset + I] & ~Cleared);
    }
    Stats_.BytesProgrammed += Touched;
    LastCut_.Done = Touched;
    return;
  }
  // Prefix, and PartialErase applied to a write: a strict prefix reaches the cells.
  const size_t Done = static_cast<size_t>(Random(Size));
  for (size_t I = 0; I < Done; ++I) Data_[Offset + I] &= Src[I];
  Stats_.BytesProgrammed += Done;
  LastCut_.Done = Done;
}

void EmuFlash::TearErase(size_t FirstBlock, size_t Blocks) {
  uint8_t* Start = Data_ + FirstBlock * kBlockSize;
  if (CutMode_ == CutMode::RandomBits || CutMode_ == CutMode::WeakBits) {
    for (size_t I = 0; I < Blocks * kBlockSize; ++I) Start[I] = static_cast<uint8_t>(Start[I] | Random(256));
    LastCut_.Done = 0;
    return;
  }
  const size_t Done = static_cast<size_t>(Random(Blocks));
  std::memset(Start, 0xFF, Done * kBlockSize);
  Stats_.BlocksErased += Done;
  LastCut_.Done = Done;
  if (CutMode_ == CutMode::PartialErase) {
    const size_t Part = static_cast<size_t>(Random(kBlockSize));
    std::memset(Start + Done * kBlockSize, 0xFF, Part);
  }
}

void EmuFlash::FailOperation(uint64_t N) {
  if (N == 0) return;
  // N is relative to the operations so far, so 1 means the next one. Repeated calls add further
  // failures.
  FailAt_.insert(Sequence_ + N);
}

void EmuFlash::CutPowerAt(uint64_t N, CutMode Mode, uint64_t Seed, bool AcrossRestart) {
  if (N == 0) return;
  CutAt_ = Sequence_ + N;
  CutAcrossRestart_ = AcrossRestart;
  WeakRng_.seed(Seed ^ 0x5EED);
  CutMode_ = Mode;
  Rng_.seed(Seed);
}

void EmuFlash::AtOperation(uint64_t N, std::function<void()> Action) {
  ActionAt_ = N == 0 ? 0 : Sequence_ + N;
  Action_ = N == 0 ? nullptr : std::move(Action);
}

void EmuFlash::ClearFaults() {
  FailAt_.clear();
  CutAt_ = 0;
}

void EmuFlash::Restart() {
  PowerLost_ = false;
  WriteLatch_ = false;
  FailAt_.clear();
  if (!CutAcrossRestart_) CutAt_ = 0;
}

vs::FlashInterface* EmuFlash::Interface() {
  // The table is shared by all devices, so binding also redirects table pointers obtained earlier
  // through another device.
  Bind();
  return &gFlashTable;
}

void EmuFlash::Bind() { gCurrentFlash = this; }
EmuFlash* EmuFlash::Current() { return gCurrentFlash; }
void EmuFlash::Unbind() { gCurrentFlash = nullptr; }
vs::FlashInterface* EmuFlash::Table() { return &gFlashTable; }

std::vector<uint8_t> EmuFlash::Snapshot() const { return std::vector<uint8_t>(Data_, Data_ + Size_); }

void EmuFlash::RollWeakBits() {
  for (auto& [Offset, Mask] : Weak_) {
    Data_[Offset] = static_cast<uint8_t>((Data_[Offset] & ~Mask) | (WeakRng_() & Mask));
  }
}

bool EmuFlash::RestoreSnapshot(const std::vector<uint8_t>& Bytes) {
  if (Bytes.size() != Size_) return false;
  Weak_.clear();
  std::memcpy(Data_, Bytes.data(), Size_);
  return true;
}

bool EmuFlash::SaveFile(const std::string& Path) const {
  const std::string Temp = Path + ".tmp";
  {
    // The enclosing block closes the stream before the rename. Flushing first lets a late write
    // error show while the old image is still in place.
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    if (!Out) return false;
    Out.write(reinterpret_cast<const char*>(Data_), static_cast<std::streamsize>(Size_));
    Out.flush();
    if (!Out) return false;
  }
  // Rename so that an interrupted save never leaves a truncated image behind.
  return std::rename(Temp.c_str(), Path.c_str()) == 0;
}

namespace {
bool ReadWholeFile(const std::string& Path, std::vector<uint8_t>* Bytes) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Bytes->assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}
}  // namespace

std::unique_ptr<EmuFlash> EmuFlash::LoadFile(const std::string& Path) {
  std::vector<uint8_t> Bytes;
  if (!ReadWholeFile(Path, &Bytes) || Bytes.empty()) return nullptr;
  // The device rounds its size up to whole blocks, and any bytes past the file's end stay 0xFF.
  auto Flash = std::make_unique<EmuFlash>(Bytes.size());
  std::memcpy(Flash->Data(), Bytes.data(), Bytes.size());
  return Flash;
}

bool EmuFlash::LoadContents(const std::string& Path) {
  std::vector<uint8_t> Bytes;
  if (!ReadWholeFile(Path, &Bytes) || Bytes.size() != Size_) return false;
  Weak_.clear();
  std::memcpy(Data_, Bytes.data(), Size_);
  return true;
}

}  // namespace emu
