/*
 * Detects stray writes to free SMRAM by filling it with a pattern and later comparing the bytes no
 * recorded allocation covers. Arm() lists and fills the free extents, then saves the arena's pool
 * counters. Between the two calls the arena records what it hands out in Taken_. Check() uses up
 * the armed state, so each Check() needs its own Arm() first.
 */
#include "testsupport/SmramCanary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vstest {

void SmramCanary::Arm() {
  Free_ = A_.FreeExtents();
  for (const auto& E : Free_) std::memset(reinterpret_cast<void*>(E.Address), Pattern_, E.Length);
  Taken_.clear();
  A_.RecordAllocations(&Taken_);
  Blocks_ = A_.PoolBlocksInUse();
  Violations_ = A_.GuardViolations();
  Armed_ = true;
}

std::string SmramCanary::Check(bool BalancedPool) {
  // Comes before every return, so recording is off whichever way the check ends.
  A_.RecordAllocations(nullptr);
  if (!Armed_) return "canary checked without being armed";
  Armed_ = false;
  char Line[128];
  if (A_.DamagedGuards() != 0 || A_.GuardViolations() != Violations_) return "an SMRAM pool guard was overwritten";
  if (BalancedPool && A_.PoolBlocksInUse() != Blocks_) {
    std::snprintf(Line, sizeof(Line), "pool blocks in use went from %zu to %zu", Blocks_, A_.PoolBlocksInUse());
    return Line;
  }
  // Memory handed out during the SMI may hold anything (and, in a sanitizer
  // build, its guards may not be read): only the rest of each extent is
  // compared, whole untouched pages with one compare.
  std::vector<emu::SmramArena::Extent> Handed = Taken_;
  // Address order lets one forward pass with Cursor visit the gaps between allocations.
  std::sort(Handed.begin(), Handed.end(), [](const auto& X, const auto& Y) { return X.Address < Y.Address; });
  static constexpr size_t kPage = 4096;
  const std::vector<uint8_t> Page(kPage, Pattern_);
  auto Foreign = [&](uint64_t From, uint64_t To) -> uint64_t {  // first changed address, or 0
    for (uint64_t At = From; At < To;) {
      if (To - At >= kPage && std::memcmp(reinterpret_cast<const void*>(At), Page.data(), kPage) == 0) {
        At += kPage;
        continue;
      }
      const uint64_t Stop = To - At >= kPage ? At + kPage : To;
      for (; At < Stop; ++At) {
        if (*reinterpret_cast<const uint8_t*>(At) != Pattern_) return At;
      }
    }
    return 0;
  };
  for (const auto& E : Free_) {
    uint64_t Cursor = E.Address;
    const uint64_t End = E.Address + E.Length;
    uint64_t Hit = 0;
    for (const auto& T : Handed) {
      // For an extent 0x1000..0x3000 and an allocation of 0x100 bytes at 0x1800, this compares
      // 0x1000..0x1800, moves Cursor to 0x1900 and leaves 0x1900..0x3000 to the tail compare. The
      // max() below keeps Cursor from moving back when memory was handed out twice.
      if (T.Address + T.Length <= Cursor || T.Address >= End) continue;
      if (T.Address > Cursor && (Hit = Foreign(Cursor, T.Address)) != 0) break;
      Cursor = std::max<uint64_t>(Cursor, T.Address + T.Length);
    }
    if (Hit == 0 && Cursor < End) Hit = Foreign(Cursor, End);
    if (Hit != 0) {
      std::snprintf(Line, sizeof(Line), "free SMRAM written at +0x%llx", static_cast<unsigned long long>(Hit - A_.Base()));
      return Line;
    }
  }
  return {};
}

}  // namespace vstest
