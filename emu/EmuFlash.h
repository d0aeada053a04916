// SPI NOR flash stand-in. The contents live in page-aligned host memory whose
// host address is the flash address: byte i of the device sits at Base() + i,
// so a memory-mapped read of the flash window is a plain load. That window is
// mapped read-only (a store into it faults, as it would bypass the NOR rules,
// the latch and power cuts); the device's operations and Data() work on a
// writable alias of the same cells.
//
// NOR rules: a write can only clear bits; erase works on whole 4 KiB blocks
// (every block the range touches is erased); writes and erases need the write
// latch set by WriteEnable. The latch stays set until WriteDisable or Restart.
//
// Fault injection: FailOperation(n) makes the n-th operation from now fail
// with no effect. CutPowerAt(n, ...) leaves the n-th operation partly done and
// makes it and every later operation fail until Restart(). Operations are
// counted across all five kinds (Read, Erase, Write, WriteEnable, WriteDisable),
// including calls that fail their argument checks.
//
// Not thread-safe. The FlashInterface table returned by Interface() carries no
// context: it forwards to one process-wide "current" device (see Bind()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "uefi/UefiBase.h"
#include "varstore/access/FlashInterface.h"

namespace emu {

enum class CutMode {
  // Write: a prefix of the bytes is programmed. Erase: a prefix of the blocks is erased.
  Prefix,
  // Write: an arbitrary subset of the bits that should clear is cleared.
  // Erase: an arbitrary subset of the 0 bits in the touched blocks is set to 1.
  RandomBits,
  // Erase: some whole blocks are erased, then the next block only in part
  // (a byte prefix of it). Write: as Prefix.
  PartialErase,
  // Write: as RandomBits, and some of the bits that should have cleared are
  // left unsettled: they read differently at every later operation until an
  // erase or a program to 0 settles them (a cell programmed too briefly).
  // Erase: as RandomBits.
  WeakBits,
};

const char* CutModeName(CutMode Mode);

class EmuFlash {
 public:
  static constexpr size_t kBlockSize = 4096;

  // Attempts, by kind; Bytes*/BlocksErased count what actually reached the
  // cells (a torn operation counts what it left behind).
  struct Counters {
    uint64_t Operations = 0;
    uint64_t Reads = 0;
    uint64_t Writes = 0;
    uint64_t Erases = 0;
    uint64_t Enables = 0;
    uint64_t Disables = 0;
    uint64_t BytesRead = 0;
    uint64_t BytesProgrammed = 0;
    uint64_t BlocksErased = 0;
  };

  // What a power cut left behind (valid once PowerLost()).
  struct CutReport {
    uint64_t Operation = 0;  // 1-based sequence number since construction
    enum class Kind { Read, Erase, Write, WriteEnable, WriteDisable } What = Kind::Read;
    uint64_t Address = 0;
    uint64_t Size = 0;
    uint64_t Done = 0;  // bytes programmed or blocks fully erased before the cut
  };

  // Size is rounded up to a whole number of blocks; contents start as 0xFF.
  explicit EmuFlash(size_t Size);
  ~EmuFlash();
  EmuFlash(const EmuFlash&) = delete;
  EmuFlash& operator=(const EmuFlash&) = delete;

  // Flash address of byte 0 (== host address of the buffer).
  UINTN Base() const { return reinterpret_cast<UINTN>(Window_); }
  size_t Size() const { return Size_; }
  // Direct access for set-up and inspection (the writable alias of the
  // cells, not the flash address); bypasses NOR rules, counters and faults.
  uint8_t* Data() { return Data_; }
  const uint8_t* Data() const { return Data_; }
  UINTN AddressOf(size_t Offset) const { return Base() + Offset; }
  size_t OffsetOf(UINTN Address) const { return static_cast<size_t>(Address - Base()); }
  // True when [Address, Address + Size) lies inside the device (and does not wrap).
  bool Contains(UINTN Address, UINTN Size) const;

  // Device operations. Out of range: EFI_INVALID_PARAMETER (nothing done).
  // Write or Erase without the write latch: EFI_ACCESS_DENIED.
  // Write that would set a bit that is 0: EFI_DEVICE_ERROR, nothing written.
  // Injected fault or power lost: EFI_DEVICE_ERROR.
  EFI_STATUS Read(UINTN Address, UINTN Size, void* Buffer);
  EFI_STATUS Erase(UINTN Address, UINTN Size);
  EFI_STATUS Write(UINTN Address, UINTN Size, const void* Buffer);
  EFI_STATUS WriteEnable();
  EFI_STATUS WriteDisable();
  bool WriteEnabled() const { return WriteLatch_; }

  const Counters& Stats() const { return Stats_; }
  void ResetStats() { Stats_ = Counters{}; }
  // Operations issued since construction (never reset); fault positions count from here.
  uint64_t Sequence() const { return Sequence_; }

  // The n-th operation from now (n >= 1) fails with EFI_DEVICE_ERROR and does
  // nothing. May be called several times to arm several failures.
  void FailOperation(uint64_t N);
  // The n-th operation from now (n >= 1) is torn as Mode says, using a
  // generator seeded with Seed; it and all later operations fail until Restart().
  // AcrossRestart: a Restart() before the cut is reached keeps it armed, so it
  // can land inside the boot that follows.
  void CutPowerAt(uint64_t N, CutMode Mode, uint64_t Seed, bool AcrossRestart = false);
  // Runs Action once, as the n-th operation from now (n >= 1) begins, before
  // it counts or acts (a caller changing its memory mid-request).
  void AtOperation(uint64_t N, std::function<void()> Action);
  // Records the kind of every operation issued from now into *Into (null: stop).
  void TraceOperations(std::vector<CutReport::Kind>* Into) { Trace_ = Into; }
  // Disarms pending failures and a pending cut (not a cut that already happened).
  void ClearFaults();
  bool PowerLost() const { return PowerLost_; }
  const CutReport& LastCut() const { return LastCut_; }
  // Power back: clears the power-lost state, pending faults (except a cut
  // armed AcrossRestart) and the write latch. Contents and counters are kept.
  void Restart();

  // Binds this device as the current one and returns the shared table.
  vs::FlashInterface* Interface();
  void Bind();
  static EmuFlash* Current();
  static void Unbind();
  static vs::FlashInterface* Table();

  // Bytes with unsettled bits left by a weak-bit tear.
  size_t WeakBytes() const { return Weak_.size(); }
  // Contents as they stand, and back (same size required; false otherwise;
  // restored contents have no unsettled bits).
  std::vector<uint8_t> Snapshot() const;
  bool RestoreSnapshot(const std::vector<uint8_t>& Bytes);

  // Persistence as a raw image of exactly Size() bytes.
  bool SaveFile(const std::string& Path) const;
  // A new device sized from the file (rounded up to blocks, the rest 0xFF); null on failure.
  static std::unique_ptr<EmuFlash> LoadFile(const std::string& Path);
  // Replaces the contents of this device; the file must hold exactly Size() bytes.
  bool LoadContents(const std::string& Path);

 private:
  enum class Gate { Proceed, Fail, Cut };
  Gate Begin(CutReport::Kind Kind, UINTN Address, UINTN Size);
  void TearWrite(size_t Offset, size_t Size, const uint8_t* Src);
  void TearErase(size_t FirstBlock, size_t Blocks);
  uint64_t Random(uint64_t Bound);  // uniform in [0, Bound), Bound > 0

  uint8_t* Data_ = nullptr;    // writable cells
  uint8_t* Window_ = nullptr;  // read-only view at the flash address
  bool Mapped_ = false;        // false: one plain buffer serves as both
  size_t Size_ = 0;
  bool WriteLatch_ = false;
  bool PowerLost_ = false;
  Counters Stats_;
  uint64_t Sequence_ = 0;
  std::set<uint64_t> FailAt_;
  uint64_t CutAt_ = 0;  // 0: none armed
  bool CutAcrossRestart_ = false;
  CutMode CutMode_ = CutMode::Prefix;
  std::mt19937_64 Rng_;
  CutReport LastCut_;
  std::vector<CutReport::Kind>* Trace_ = nullptr;
  std::map<size_t, uint8_t> Weak_;  // offset -> unsettled bits
  std::mt19937_64 WeakRng_{0x5EED};
  void RollWeakBits();
  uint64_t ActionAt_ = 0;
  std::function<void()> Action_;
};

}  // namespace emu
