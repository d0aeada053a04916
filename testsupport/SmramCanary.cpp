#include "testsupport/SmramCanary.h"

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
  A_.RecordAllocations(nullptr);
  if (!Armed_) return "canary checked without being armed";
  Armed_ = false;
  char Line[128];
  if (A_.DamagedGuards() != 0 || A_.GuardViolations() != Violations_) return "an SMRAM pool guard was overwritten";
  if (BalancedPool && A_.PoolBlocksInUse() != Blocks_) {
    std::snprintf(Line, sizeof(Line), "pool blocks in use went from %zu to %zu", Blocks_, A_.PoolBlocksInUse());
    return Line;
  }
  // Whole untouched pages are skipped with one compare.
  static constexpr size_t kPage = 4096;
  std::vector<uint8_t> Page(kPage, Pattern_);
  for (const auto& E : Free_) {
    const uint8_t* P = reinterpret_cast<const uint8_t*>(E.Address);
    for (size_t I = 0; I < E.Length; ++I) {
      if (I % kPage == 0 && E.Length - I >= kPage && std::memcmp(P + I, Page.data(), kPage) == 0) {
        I += kPage - 1;
        continue;
      }
      if (P[I] == Pattern_) continue;
      const uint64_t At = E.Address + I;
      // Memory handed out during the SMI may hold anything: skip to its end.
      uint64_t HandedEnd = 0;
      for (const auto& T : Taken_) {
        if (At >= T.Address && At - T.Address < T.Length && T.Address + T.Length > HandedEnd) HandedEnd = T.Address + T.Length;
      }
      if (HandedEnd != 0) {
        I = static_cast<size_t>(HandedEnd - E.Address) - 1;
        continue;
      }
      std::snprintf(Line, sizeof(Line), "free SMRAM written at +0x%llx", static_cast<unsigned long long>(At - A_.Base()));
      return Line;
    }
  }
  return {};
}

}  // namespace vstest
