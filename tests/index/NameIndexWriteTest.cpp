// The write path keeps the name index current: after every SetVariable of a
// random sequence (creates, updates, appends, deletes, variables with and
// without defaults, store rebuilds when the main store fills up), every
// lookup through the index gives what a scan gives.
#include <gtest/gtest.h>

#include <random>

#include "tests/index/IndexFixture.h"
#include "tests/write/WriteFixture.h"

namespace {

using namespace writetest;
using vs::VarLocation;

const std::u16string kNames[] = {u"Setup", u"setup", u"SetupVariableLong_A", u"SetupVariableLong_B", u"Boot0001",
                                 u"1st", u"\u00e9t\u00e9", u"Lang", u"Lang\u0100", u"A", u"Counter", u"Zz"};
const EFI_GUID kGuids[] = {TestGuid(21), TestGuid(22)};

// Tag becomes the first data byte of each default, so the standard (0x51) and manufacturing (0x4D)
// stores hold different data under the same names. Names not listed here have no default.
Bytes Nested(uint8_t Tag) {
  return NestedStore({Rec::Var(u"Setup", kGuids[0], {Tag, 1}).Runtime(), Rec::Var(u"Lang", kGuids[0], {Tag, 2}),
                      Rec::Var(u"Zz", kGuids[1], {Tag, 3}).Runtime()});
}

// Returns the number of lookups where index and scan disagree, out of 12 names x 2 GUIDs x 2 modes
// = 48.
int CompareAll(vs::VarDriver& D, const std::string& When) {
  int Bad = 0;
  for (const auto& N : kNames) {
    for (const EFI_GUID& G : kGuids) {
      for (bool Writable : {false, true}) {
        // Zeroed so that the locations can be compared even when both lookups report nothing
        // found.
        VarLocation R1{}, W1{}, R2{}, W2{};
        bool A = vs::FindVariable(D, N.c_str(), &G, Writable, &R1, &W1);
        bool B = vstest::ScanFind(D, N.c_str(), G, Writable, &R2, &W2);
        if (A != B || !vstest::SameLocation(R1, R2) || !vstest::SameLocation(W1, W2)) {
          ++Bad;
          ADD_FAILURE() << When << ": name #" << (&N - kNames) << " writable " << Writable << " index " << A
                        << " scan " << B;
        }
      }
    }
  }
  return Bad;
}

struct Mode {
  const char* Name;
  UINT32 Flags;
};

TEST(NameIndexWritePath, EveryWriteLeavesTheIndexAgreeingWithTheScan) {
  const Mode Modes[] = {{"normal", 0},
                        {"manufacturing", vs::STORESET_MANUFACTURING},
                        {"defaults first", vs::STORESET_STD_DEFAULTS_FIRST}};
  int Bad = 0;
  for (uint32_t Seed = 1; Seed <= 24 && Bad == 0; ++Seed) {
    const Mode& M = Modes[Seed % std::size(Modes)];
    WriteConfig C;
    C.StoreSetFlags = M.Flags;
    C.MainSize = 0x2000;  // small enough that the main store is rebuilt now and then
    C.VolatileRoom = 0x2000;
    StoreBuilder Main = MainLayout(C);
    Main.Add(StdDefaults(Nested(0x51)));
    if (M.Flags & vs::STORESET_MANUFACTURING) Main.Add(MfgDefaults(Nested(0x4D)));
    WriteEnv E(C, &Main);
    ASSERT_NE(E.Drv().Index, nullptr);
    std::mt19937 Rng(Seed);
    auto Pick = [&](size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(Rng); };
    std::string Tag = std::string(M.Name) + " seed " + std::to_string(Seed);
    Bad += CompareAll(E.Drv(), Tag + " at start");
    for (int Step = 0; Step < 150 && Bad == 0; ++Step) {
      const std::u16string& N = kNames[Pick(std::size(kNames))];
      const EFI_GUID& G = kGuids[Pick(2)];
      size_t Roll = Pick(100);
      UINT32 Attr = Roll < 35 ? (Pick(2) ? A_NV_BS_RT : A_NV_BS)
                  : Roll < 50 ? A_BS_RT
                  : Roll < 65 ? (A_NV_BS_RT | A_APPEND)
                              : 0;
      size_t Size = Attr == 0 ? 0 : (Pick(6) == 0 ? 600 + Pick(1200) : 1 + Pick(40));
      Bytes Data(Size, static_cast<uint8_t>(Step));
      EFI_STATUS St = E.Set(N, G, Attr, Data);
      Bad += CompareAll(E.Drv(), Tag + " step " + std::to_string(Step) + " attr " + std::to_string(Attr) +
                                     " size " + std::to_string(Size) + " status " + std::to_string(St & 0xFF));
    }
  }
  EXPECT_EQ(Bad, 0);
}

}  // namespace
