// The power-cut runner's sampling of a Distinct scenario: no torn state of an
// operation is checked twice, a write with few ways to tear stops drawing
// soon, one with many gets every seed, and VARSTORE_FAULT still replays a
// point whose state repeats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emu/EmuFlash.h"
#include "testsupport/PowerCut.h"

namespace {

constexpr size_t kSize = 2 * emu::EmuFlash::kBlockSize;

// The body: a one-bit write (two ways to tear: the bit cleared or not) and a
// 64-byte write over blank cells (many).
void Body(emu::EmuFlash& F) {
  const uint8_t Bit = 0xFE;
  uint8_t Record[64];
  for (size_t I = 0; I < sizeof(Record); ++I) Record[I] = static_cast<uint8_t>(I * 37);
  F.WriteEnable();
  F.Write(F.AddressOf(16), 1, &Bit);
  F.Write(F.AddressOf(256), sizeof(Record), Record);
  F.WriteDisable();
}

uint64_t Contents(const emu::EmuFlash& F) {
  uint64_t H = 1469598103934665603ULL;
  for (size_t I = 0; I < F.Size(); ++I) H = (H ^ F.Data()[I]) * 1099511628211ULL;
  return H;
}

struct Checks {
  std::map<uint64_t, unsigned> PerOperation;            // checks run at each operation
  std::set<std::pair<uint64_t, uint64_t>> Seen;        // (operation, contents) checked
  unsigned Twice = 0;
  std::vector<vstest::FaultPoint> Repeated;            // draws left unchecked
};

// Weak-bit tears are never skipped as repeats (their cells read differently
// at each read), so the sampling is measured without them.
struct NoWeakBits {
  NoWeakBits() {
    if (const char* E = std::getenv("VARSTORE_WEAK_BITS")) Was = E;
    setenv("VARSTORE_WEAK_BITS", "0", 1);
  }
  ~NoWeakBits() {
    if (Was.empty()) unsetenv("VARSTORE_WEAK_BITS");
    else setenv("VARSTORE_WEAK_BITS", Was.c_str(), 1);
  }
  std::string Was;
};

vstest::FaultTotals Sample(Checks& C, unsigned Seeds) {
  NoWeakBits Off;
  return vstest::RunFaults({"sampling", vstest::Faults::Cuts(Seeds), [&](vstest::FaultCase& Case) {
    emu::EmuFlash F(kSize);
    Case.Arm(F);
    Body(F);
    if (!Case.Settle(F)) {
      if (Case.Repeat()) C.Repeated.push_back(*Case.Point());
      return vstest::Verdict::Ok;
    }
    ++C.PerOperation[Case.Point()->Operation];
    if (!C.Seen.insert({Case.Point()->Operation, Contents(F)}).second) ++C.Twice;
    return vstest::Verdict::Ok;
  }, false, true});
}

TEST(PowerCutRunner, DistinctScenarioChecksEachTornStateOnce) {
  Checks C;
  const vstest::FaultTotals T = Sample(C, 16);
  EXPECT_EQ(C.Twice, 0u) << "a torn state was checked twice at one operation";
  EXPECT_EQ(T.Points, C.Seen.size());
  // Operations: enable, the bit, the record, disable.
  ASSERT_EQ(T.Operations, 4u);
  EXPECT_EQ(C.PerOperation[1], 1u);
  EXPECT_EQ(C.PerOperation[2], 2u) << "the bit cleared or not";
  EXPECT_EQ(C.PerOperation[3], 2u * 16) << "every seed of both modes finds a new state of the record";
  EXPECT_EQ(C.PerOperation[4], 1u);
  // The bit's modes give up after a few repeats in a row, not after every draw.
  EXPECT_LE(T.Repeats, 2u * vstest::kRepeatsToGiveUp + 2) << T.Text();
}

TEST(PowerCutRunner, ReplayRunsAPointWhoseStateRepeats) {
  Checks First;
  Sample(First, 16);
  ASSERT_FALSE(First.Repeated.empty());
  const vstest::FaultPoint P = First.Repeated.back();
  setenv("VARSTORE_FAULT", P.Text().c_str(), 1);
  Checks C;
  const vstest::FaultTotals T = Sample(C, 16);
  unsetenv("VARSTORE_FAULT");
  EXPECT_EQ(T.Points, 1u) << P.Text();
  EXPECT_EQ(C.PerOperation[P.Operation], 1u) << P.Text();
}

}  // namespace
