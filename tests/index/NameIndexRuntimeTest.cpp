// The name index on a booted machine, before and after the switch to
// runtime: every lookup through the index gives what a scan gives, with
// writes through the driver on both sides of the switch.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "emu/Machine.h"
#include "tests/index/IndexFixture.h"
#include "varstore/comm/CommBuffer.h"

namespace {

using vs::VarLocation;

const std::u16string kNames[] = {u"Setup",    u"setup",        u"VendorPlatformConfig0001", u"VendorPlatformConfig0002",
                                 u"Boot0001", u"Boot0010",     u"HwErrRec0001",             u"\u00e9t\u00e9",
                                 u"Lang",     u"Lang\u0100",   u"A",                        u"Counter"};
const EFI_GUID kGuids[] = {vstest::TestGuid(31), vstest::TestGuid(32)};
constexpr UINT32 kNvBsRt = 0x07, kNvBs = 0x03, kBsRt = 0x06;

int CompareAll(vs::VarDriver& D, const std::string& When) {
  int Bad = 0;
  for (const auto& N : kNames) {
    for (const EFI_GUID& G : kGuids) {
      for (bool Writable : {false, true}) {
        VarLocation R1{}, W1{}, R2{}, W2{};
        bool A = vs::FindVariable(D, N.c_str(), &G, Writable, &R1, &W1);
        bool B = vstest::ScanFind(D, N.c_str(), G, Writable, &R2, &W2);
        if (A != B || !vstest::SameLocation(R1, R2) || !vstest::SameLocation(W1, W2)) {
          ++Bad;
          ADD_FAILURE() << When << ": name #" << (&N - kNames) << " writable " << Writable;
        }
      }
    }
  }
  return Bad;
}

TEST(NameIndexRuntime, LookupsAgreeWithTheScanBeforeAndAfterTheSwitch) {
  int Bad = 0;
  for (uint32_t Seed = 1; Seed <= 6 && Bad == 0; ++Seed) {
    emu::MachineConfig C;
    C.Platform.SmramSize = 16u << 20;
    C.Flash.AreaSize = 0x8000;  // small: the store is rebuilt now and then
    C.Flash.AreaCount = 2;
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    ASSERT_NE(M.Driver()->Index, nullptr);
    std::mt19937 Rng(Seed);
    auto Pick = [&](size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(Rng); };
    std::string Tag = "seed " + std::to_string(Seed);
    for (int Phase = 0; Phase < 2 && Bad == 0; ++Phase) {
      if (Phase == 1) {
        auto* Buf = static_cast<uint8_t*>(M.CommBuffer(8));
        const uint64_t Fn = vs::VarCommFnExitBootServices;
        std::memcpy(Buf, &Fn, 8);
        size_t Size = 8;
        ASSERT_EQ(M.Communicate(Buf, &Size), EFI_SUCCESS);
        uint64_t St = 0;
        std::memcpy(&St, Buf, 8);
        ASSERT_EQ(St, EFI_SUCCESS);
        ASSERT_TRUE(M.Driver()->Runtime);
        EXPECT_EQ(M.Driver()->Index != nullptr, vs::INDEX_KEPT_AT_RUNTIME);
      }
      const std::string When = Tag + (Phase ? " runtime" : " boot");
      Bad += CompareAll(*M.Driver(), When + " start");
      int Written = 0;
      for (int Step = 0; Step < 120 && Bad == 0; ++Step) {
        const std::u16string& N = kNames[Pick(std::size(kNames))];
        const EFI_GUID& G = kGuids[Pick(2)];
        size_t Roll = Pick(100);
        UINT32 Attr = Roll < 45 ? kNvBsRt : Roll < 60 ? kNvBs : Roll < 75 ? kBsRt : 0;
        std::vector<uint8_t> Data(Attr ? 1 + Pick(Pick(8) == 0 ? 1500 : 40) : 0, static_cast<uint8_t>(Step));
        if (M.SetVariable(N, G, Attr, Data) == EFI_SUCCESS && Attr) ++Written;
        Bad += CompareAll(*M.Driver(), When + " step " + std::to_string(Step));
      }
      EXPECT_GT(Written, 20) << When;  // the phase did change the stores
    }
  }
  EXPECT_EQ(Bad, 0);
}

// Start-up builds the index once, after the boot-time volatile store is in:
// its variables are hits (not scans), with or without a merge of the
// boot-time main copy.
TEST(NameIndexRuntime, BootBuildsTheIndexOverTheHandedOverStores) {
  for (bool Merge : {false, true}) {
    SCOPED_TRACE(Merge ? "merge" : "no merge");
    emu::MachineConfig C;
    C.Platform.SmramSize = 16u << 20;
    C.Flash.AreaSize = 0x8000;
    C.Flash.AreaCount = 2;
    C.BootSide.MergeRequested = Merge;
    C.BootSide.VolatileVariables = {{u"Setup", kGuids[0], kBsRt, {1}}, {u"Counter", kGuids[1], kBsRt, {2, 3}}};
    C.BootSide.MainChanges = {{u"Lang", kGuids[0], kNvBsRt, {4}}};
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    vs::VarDriver& D = *M.Driver();
    ASSERT_NE(D.Index, nullptr);
    for (const auto& V : C.BootSide.VolatileVariables) {
      VarLocation L{};
      ASSERT_EQ(vs::IndexLookup(D, V.Name.c_str(), &V.Guid, &L), vs::IndexAnswer::Hit);
      EXPECT_EQ(L.Store, D.StoreSet.Volatile);
    }
    VarLocation L{};
    EXPECT_EQ(vs::IndexLookup(D, u"Lang", &kGuids[0], &L), Merge ? vs::IndexAnswer::Hit : vs::IndexAnswer::CertainMiss);
    EXPECT_EQ(CompareAll(D, "after boot"), 0);
  }
}

}  // namespace
