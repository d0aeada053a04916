#include "emu/SmramArena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_SMRAM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EMU_SMRAM_ASAN 1
#endif
#ifdef EMU_SMRAM_ASAN
#include <sanitizer/asan_interface.h>
// The guard after each pool block is poisoned for the sanitizer, so a driver
// access past its block is reported at the access, not at the free.
#define EMU_POISON(P, N) ASAN_POISON_MEMORY_REGION((P), (N))
#define EMU_UNPOISON(P, N) ASAN_UNPOISON_MEMORY_REGION((P), (N))
#else
#define EMU_POISON(P, N) ((void)(P), (void)(N))
#define EMU_UNPOISON(P, N) ((void)(P), (void)(N))
#endif

namespace emu {

namespace {
// Works for any non-zero Align, not just powers of two: 4097 with 4096 gives 8192. Value + Align -
// 1 must not wrap, so AllocatePool bounds its size first.
size_t AlignUp(size_t Value, size_t Align) { return (Value + Align - 1) / Align * Align; }
}  // namespace

SmramArena::SmramArena(size_t Size, bool Poison) : Size_(AlignUp(Size == 0 ? EFI_PAGE_SIZE : Size, EFI_PAGE_SIZE)), Poison_(Poison) {
  // One page of caller memory on either side of the region. Mapped rather
  // than allocated: a loaded image changes the protection of its pages, and
  // unmapping drops them whatever their protection.
  void* Map = mmap(nullptr, Size_ + 2 * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (Map == MAP_FAILED) std::abort();
  Raw_ = static_cast<uint8_t*>(Map);
  Mem_ = Raw_ + EFI_PAGE_SIZE;
  // Left as the host gives it: every allocation is filled (or poisoned) when
  // handed out, and touching all of a large region per platform start is slow.
  Free_[0] = Size_;
}

SmramArena::~SmramArena() {
  EMU_UNPOISON(Mem_, Size_);
  munmap(Raw_, Size_ + 2 * EFI_PAGE_SIZE);
}

// Subtracting only after Contains succeeds, and comparing with the space left, avoids the wrap
// that Address + Length could suffer. The address one past the end is refused even for Length 0.
bool SmramArena::ContainsRange(uint64_t Address, uint64_t Length) const {
  if (!Contains(Address)) return false;
  const uint64_t Offset = Address - Base();
  return Length <= Size_ - Offset;
}

// Count is clamped to between 1 and the number of pages, so no descriptor is empty. Ten pages with
// Count 3 give pieces of 3, 3 and 4 pages.
std::vector<EFI_SMRAM_DESCRIPTOR> SmramArena::Descriptors(size_t Count) const {
  const size_t Pages = Size_ / EFI_PAGE_SIZE;
  if (Count == 0) Count = 1;
  if (Count > Pages) Count = Pages;
  const size_t Per = Pages / Count;
  std::vector<EFI_SMRAM_DESCRIPTOR> Out;
  uint64_t Start = Base();
  for (size_t I = 0; I < Count; ++I) {
    const uint64_t Length = (I + 1 == Count) ? Base() + Size_ - Start : Per * EFI_PAGE_SIZE;
    Out.push_back({Start, Start, Length, EFI_SMRAM_OPEN});
    Start += Length;
  }
  return Out;
}

// Counts every request that reaches it, including ones that later find no room. An armed failure
// fires once and then disarms itself.
bool SmramArena::ShouldFail() {
  ++AllocCount_;
  if (FailAt_ != 0 && AllocCount_ == FailAt_) {
    FailAt_ = 0;
    return true;
  }
  return false;
}

// Stored as an absolute count: after 5 requests, N = 2 sets 7, so the next request proceeds and
// the one after it fails.
void SmramArena::FailAllocation(uint64_t N) { FailAt_ = N == 0 ? 0 : AllocCount_ + N; }

bool SmramArena::Take(size_t Length, size_t Align, uint64_t MaxEnd, size_t* Offset) {
  for (auto It = Free_.begin(); It != Free_.end(); ++It) {
    const size_t Start = It->first;
    const size_t End = It->first + It->second;
    const size_t At = AlignUp(Start, Align);
    if (At >= End || End - At < Length) continue;
    if (MaxEnd != 0 && Base() + At + Length - 1 > MaxEnd) break;  // extents are in address order
    Free_.erase(It);
    if (At > Start) Free_[Start] = At - Start;
    if (At + Length < End) Free_[At + Length] = End - (At + Length);
    *Offset = At;
    if (Record_ != nullptr) Record_->push_back({Base() + At, Length});
    return true;
  }
  return false;
}

bool SmramArena::TakeAt(size_t Offset, size_t Length) {
  auto It = Free_.upper_bound(Offset);
  if (It == Free_.begin()) return false;
  --It;
  const size_t Start = It->first;
  const size_t End = It->first + It->second;
  if (Offset < Start || Offset + Length > End) return false;
  Free_.erase(It);
  if (Offset > Start) Free_[Start] = Offset - Start;
  if (Offset + Length < End) Free_[Offset + Length] = End - (Offset + Length);
  if (Record_ != nullptr) Record_->push_back({Base() + Offset, Length});
  return true;
}

// The range must already be out of the free map. Merging both sides keeps extents coalesced: with
// pages 0 and 2 free, giving back page 1 leaves one three-page extent.
void SmramArena::Give(size_t Offset, size_t Length) {
  auto [It, Inserted] = Free_.emplace(Offset, Length);
  (void)Inserted;
  auto Next = std::next(It);
  if (Next != Free_.end() && It->first + It->second == Next->first) {
    It->second += Next->second;
    Free_.erase(Next);
  }
  if (It != Free_.begin()) {
    auto Prev = std::prev(It);
    if (Prev->first + Prev->second == It->first) {
      Prev->second += It->second;
      Free_.erase(It);
    }
  }
}

EFI_STATUS SmramArena::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  if (Memory == nullptr || Pages == 0) return EFI_INVALID_PARAMETER;
  if (Type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  // Bounding the page count first keeps the multiplication below from overflowing.
  if (Pages > Size_ / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const size_t Length = Pages * EFI_PAGE_SIZE;
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  size_t Offset = 0;
  if (Type == AllocateAddress) {
    const uint64_t Want = *Memory;
    if (Want % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
    if (!ContainsRange(Want, Length)) return EFI_NOT_FOUND;
    Offset = static_cast<size_t>(Want - Base());
    if (!TakeAt(Offset, Length)) return EFI_NOT_FOUND;
  } else {
    const uint64_t MaxEnd = Type == AllocateMaxAddress ? *Memory : 0;
    // Also keeps a limit of 0 from reaching Take, where it would mean no limit.
    if (Type == AllocateMaxAddress && MaxEnd < Base()) return EFI_OUT_OF_RESOURCES;
    if (!Take(Length, EFI_PAGE_SIZE, MaxEnd, &Offset)) return EFI_OUT_OF_RESOURCES;
  }
  PageAllocs_[Offset] = Length;
  if (Poison_) std::memset(Mem_ + Offset, kAllocFill, Length);
  *Memory = Base() + Offset;
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::ReservePages(UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  if (Memory == nullptr || Pages == 0) return EFI_INVALID_PARAMETER;
  if (Pages > Size_ / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const size_t Length = Pages * EFI_PAGE_SIZE;
  size_t Offset = 0;
  if (!Take(Length, EFI_PAGE_SIZE, 0, &Offset)) return EFI_OUT_OF_RESOURCES;
  PageAllocs_[Offset] = Length;
  std::memset(Mem_ + Offset, 0, Length);
  *Memory = Base() + Offset;
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (Memory % EFI_PAGE_SIZE != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  if (!Contains(Memory)) return EFI_NOT_FOUND;
  const size_t Offset = static_cast<size_t>(Memory - Base());
  if (Pages > (Size_ - Offset) / EFI_PAGE_SIZE) return EFI_NOT_FOUND;
  const size_t Length = Pages * EFI_PAGE_SIZE;
  auto It = PageAllocs_.upper_bound(Offset);
  if (It == PageAllocs_.begin()) return EFI_NOT_FOUND;
  --It;
  const size_t Start = It->first;
  const size_t End = It->first + It->second;
  if (Offset < Start || Offset + Length > End) return EFI_NOT_FOUND;
  PageAllocs_.erase(It);
  // What remains on either side stays allocated as separate records. Freeing the second of four
  // pages leaves records of one and two pages, which can no longer be freed by a single call.
  if (Offset > Start) PageAllocs_[Start] = Offset - Start;
  if (Offset + Length < End) PageAllocs_[Offset + Length] = End - (Offset + Length);
  if (Poison_) std::memset(Mem_ + Offset, kFreeFill, Length);
  Give(Offset, Length);
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (Size > Size_) return EFI_OUT_OF_RESOURCES;
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  const size_t Span = AlignUp(Size == 0 ? 1 : Size, kPoolAlign) + kPoolGuard;
  size_t Offset = 0;
  if (!Take(Span, kPoolAlign, 0, &Offset)) return EFI_OUT_OF_RESOURCES;
  Pool_[Offset] = PoolBlock{Size, Span};
  if (Poison_) std::memset(Mem_ + Offset, kAllocFill, Size);
  std::memset(Mem_ + Offset + Size, kGuardFill, Span - Size);
  EMU_POISON(Mem_ + Offset + Size, Span - Size);
  *Buffer = Mem_ + Offset;
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::FreePool(VOID* Buffer) {
  const uint64_t Address = reinterpret_cast<uint64_t>(Buffer);
  if (Buffer == nullptr || !Contains(Address)) return EFI_INVALID_PARAMETER;
  auto It = Pool_.find(static_cast<size_t>(Address - Base()));
  if (It == Pool_.end()) return EFI_INVALID_PARAMETER;
  const size_t Offset = It->first;
  const PoolBlock Block = It->second;
  Pool_.erase(It);
  EMU_UNPOISON(Mem_ + Offset, Block.Span);
  for (size_t I = Block.Requested; I < Block.Span; ++I) {
    if (Mem_[Offset + I] != kGuardFill) {
      ++GuardViolations_;
      break;
    }
  }
  if (Poison_) std::memset(Mem_ + Offset, kFreeFill, Block.Span);
  Give(Offset, Block.Span);
  return EFI_SUCCESS;
}

size_t SmramArena::DamagedGuards() const {
  size_t Damaged = 0;
  for (const auto& [Offset, Block] : Pool_) {
    uint8_t* Guard = Mem_ + Offset + Block.Requested;
    const size_t Length = Block.Span - Block.Requested;
    EMU_UNPOISON(Guard, Length);
    for (size_t I = 0; I < Length; ++I) {
      if (Guard[I] != kGuardFill) {
        ++Damaged;
        break;
      }
    }
    EMU_POISON(Guard, Length);
  }
  return Damaged;
}

SmramArena::State SmramArena::Save() const {
  State S;
  EMU_UNPOISON(Mem_, Size_);
  S.Bytes.assign(Mem_, Mem_ + Size_);
  for (const auto& [Offset, Block] : Pool_) EMU_POISON(Mem_ + Offset + Block.Requested, Block.Span - Block.Requested);
  S.Free = Free_;
  S.PageAllocs = PageAllocs_;
  for (const auto& [Offset, Block] : Pool_) S.Pool[Offset] = {Block.Requested, Block.Span};
  return S;
}

void SmramArena::Restore(const State& S) {
  if (S.Bytes.size() != Size_) return;
  EMU_UNPOISON(Mem_, Size_);
  std::memcpy(Mem_, S.Bytes.data(), Size_);
  Free_ = S.Free;
  PageAllocs_ = S.PageAllocs;
  Pool_.clear();
  for (const auto& [Offset, B] : S.Pool) {
    Pool_[Offset] = PoolBlock{B.first, B.second};
    EMU_POISON(Mem_ + Offset + B.first, B.second - B.first);
  }
}

std::vector<SmramArena::Extent> SmramArena::FreeExtents() const {
  std::vector<Extent> Out;
  for (const auto& [Offset, Length] : Free_) Out.push_back({Base() + Offset, Length});
  return Out;
}

std::vector<SmramArena::Extent> SmramArena::LiveBlocks() const {
  std::vector<Extent> Out;
  for (const auto& [Offset, Block] : Pool_) Out.push_back({Base() + Offset, Block.Requested});
  return Out;
}

std::vector<SmramArena::Extent> SmramArena::LivePages() const {
  std::vector<Extent> Out;
  for (const auto& [Offset, Length] : PageAllocs_) Out.push_back({Base() + Offset, Length});
  return Out;
}

size_t SmramArena::PoolBytesInUse() const {
  size_t Total = 0;
  for (const auto& [Offset, Block] : Pool_) Total += Block.Requested;
  return Total;
}

size_t SmramArena::PagesInUse() const {
  size_t Total = 0;
  for (const auto& [Offset, Length] : PageAllocs_) Total += Length / EFI_PAGE_SIZE;
  return Total;
}

size_t SmramArena::BytesFree() const {
  size_t Total = 0;
  for (const auto& [Offset, Length] : Free_) Total += Length;
  return Total;
}

size_t SmramArena::PoolBlockSize(const void* Buffer) const {
  const uint64_t Address = reinterpret_cast<uint64_t>(Buffer);
  if (!Contains(Address)) return 0;
  auto It = Pool_.find(static_cast<size_t>(Address - Base()));
  return It == Pool_.end() ? 0 : It->second.Requested;
}

}  // namespace emu
