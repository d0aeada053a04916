// SMRAM stand-in: one contiguous, page-aligned region of host memory from which
// SMM pages and SMM pool are served, so that "is this address in SMRAM"
// has a true answer. Bookkeeping lives outside the region.
//
// Pages are 4 KiB aligned. Pool blocks are 16-byte aligned and followed by a
// guard area that is checked on free and by DamagedGuards(); in an ASan build
// the guard is poisoned, so an access into it is reported where it happens. Freed memory is reusable; a double free
// or a pointer that was not handed out is refused with EFI_INVALID_PARAMETER.
// With poisoning on, fresh allocations are filled with 0xCD and freed memory
// with 0xDF so that use of uninitialised or freed memory shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "uefi/PiSmm.h"

namespace emu {

class SmramArena {
 public:
  static constexpr size_t kDefaultSize = 32u << 20;
  static constexpr size_t kPoolAlign = 16;
  static constexpr size_t kPoolGuard = 16;
  static constexpr uint8_t kAllocFill = 0xCD;
  static constexpr uint8_t kFreeFill = 0xDF;
  static constexpr uint8_t kGuardFill = 0xA5;

  // Size is rounded up to whole pages.
  explicit SmramArena(size_t Size = kDefaultSize, bool Poison = true);
  ~SmramArena();
  SmramArena(const SmramArena&) = delete;
  SmramArena& operator=(const SmramArena&) = delete;

  uint64_t Base() const { return reinterpret_cast<uint64_t>(Mem_); }
  // One page of ordinary (caller) memory ending exactly at Base(), and one
  // starting exactly at Base() + Size(): buffers that touch SMRAM but lie outside it.
  uint8_t* Below() { return Mem_ - EFI_PAGE_SIZE; }
  uint8_t* Above() { return Mem_ + Size_; }
  size_t Size() const { return Size_; }
  bool Contains(uint64_t Address) const { return Address >= Base() && Address - Base() < Size_; }
  // True when [Address, Address + Length) lies wholly inside the region.
  bool ContainsRange(uint64_t Address, uint64_t Length) const;
  // The region as the SMM access protocol reports it: Count contiguous
  // descriptors (page-aligned pieces, the last takes the rest) covering it.
  std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors(size_t Count = 1) const;

  // AllocateAnyPages, AllocateMaxAddress and AllocateAddress are served.
  // Pages == 0: EFI_INVALID_PARAMETER. No room: EFI_OUT_OF_RESOURCES.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  // Zeroed pages the SMM core takes for itself (loaded images, SMI stacks):
  // not counted by FailAllocation, which targets the drivers' requests.
  EFI_STATUS ReservePages(UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  // The range must lie inside one page allocation (part of one may be freed).
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // Size 0 hands out a minimal block.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS FreePool(VOID* Buffer);

  // The n-th allocation (pages or pool) from now fails with EFI_OUT_OF_RESOURCES; 0 disarms.
  void FailAllocation(uint64_t N);

  // Accounting.
  size_t PoolBlocksInUse() const { return Pool_.size(); }
  size_t PoolBytesInUse() const;  // requested sizes
  size_t PageAllocationsInUse() const { return PageAllocs_.size(); }
  size_t PagesInUse() const;
  size_t BytesFree() const;
  // Size of the pool block at Buffer (as requested), or 0 when Buffer is not a live block.
  size_t PoolBlockSize(const void* Buffer) const;
  // Pool blocks whose guard was found overwritten when they were freed.
  uint64_t GuardViolations() const { return GuardViolations_; }
  // Live pool blocks whose guard is overwritten now.
  size_t DamagedGuards() const;

  // The region as it stands: free extents, and live pool blocks (address and
  // size as requested) and page allocations.
  struct Extent {
    uint64_t Address;
    size_t Length;
  };
  std::vector<Extent> FreeExtents() const;
  std::vector<Extent> LiveBlocks() const;
  std::vector<Extent> LivePages() const;
  // The whole region and its bookkeeping, and back: a fuzzer restores a
  // booted state per input instead of booting again.
  struct State {
    std::vector<uint8_t> Bytes;
    std::map<size_t, size_t> Free, PageAllocs;
    std::map<size_t, std::pair<size_t, size_t>> Pool;  // offset -> requested, span
  };
  State Save() const;
  void Restore(const State& S);

  // Every range handed out (pages or pool, whole span) from now on is
  // appended to *Into; null stops.
  void RecordAllocations(std::vector<Extent>* Into) { Record_ = Into; }

 private:
  bool Take(size_t Length, size_t Align, uint64_t MaxEnd, size_t* Offset);
  bool TakeAt(size_t Offset, size_t Length);
  void Give(size_t Offset, size_t Length);
  bool ShouldFail();

  uint8_t* Raw_ = nullptr;  // Below(), the region, Above()
  uint8_t* Mem_ = nullptr;
  size_t Size_ = 0;
  bool Poison_ = true;
  std::map<size_t, size_t> Free_;        // offset -> length, coalesced
  std::map<size_t, size_t> PageAllocs_;  // offset -> length (bytes)
  struct PoolBlock {
    size_t Requested;
    size_t Span;  // bytes taken from the region
  };
  std::map<size_t, PoolBlock> Pool_;  // offset -> block
  uint64_t AllocCount_ = 0;
  uint64_t FailAt_ = 0;
  uint64_t GuardViolations_ = 0;
  std::vector<Extent>* Record_ = nullptr;
};

}  // namespace emu
