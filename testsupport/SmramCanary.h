// Free SMRAM as a canary around one SMI (tests and fuzz targets):
//
//   vstest::SmramCanary C(M.Plat().Smram());
//   C.Arm();                       // fill every free extent, record allocations
//   M.Communicate(Buffer, &Size);  // the SMI under test
//   std::string Fault = C.Check(/*BalancedPool=*/true);  // empty: sound
//
// Check() finds a foreign write (a changed byte of memory that was free at
// Arm() and that no allocation made during the SMI handed out), a pool guard
// overwritten (live or freed since), and, when asked, a pool block that
// outlived the request. The allocator must leave memory as it finds it
// (PlatformConfig::PoisonSmram off), or every allocation reads as a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/SmramArena.h"

namespace vstest {

class SmramCanary {
 public:
  static constexpr uint8_t kPattern = 0x5C;

  explicit SmramCanary(emu::SmramArena& Arena, uint8_t Pattern = kPattern) : A_(Arena), Pattern_(Pattern) {}
  ~SmramCanary() { A_.RecordAllocations(nullptr); }
  SmramCanary(const SmramCanary&) = delete;
  SmramCanary& operator=(const SmramCanary&) = delete;

  void Arm();
  // Stops recording; empty when the SMI kept to its memory, else one line
  // naming the first fault.
  std::string Check(bool BalancedPool);
  bool Armed() const { return Armed_; }

 private:
  emu::SmramArena& A_;
  uint8_t Pattern_;
  bool Armed_ = false;
  std::vector<emu::SmramArena::Extent> Free_;
  std::vector<emu::SmramArena::Extent> Taken_;
  size_t Blocks_ = 0;
  uint64_t Violations_ = 0;
};

}  // namespace vstest
