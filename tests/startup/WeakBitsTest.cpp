// Bytes a torn program left with unsettled bits read differently at every
// later read, so a store must not let anything it writes afterwards depend on
// how they read. The scan marks every trace a torn write can leave; a boot
// rebuilds such a store before it appends; the state bytes that choose the
// area in force are settled before the first check or change of a boot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/BootFixture.h"
#include "testsupport/StoreBuilder.h"
#include "varstore/entry/VarDriver.h"

namespace {

using vstest::Bytes;
using vstest::HeapStore;
using vstest::kNvBsRt;
using vstest::Rec;
using vstest::StoreBuilder;
using vstest::VarId;
using vstest::VarSet;
using vstest::VarValue;

const EFI_GUID kG = vstest::TestGuid(60);
const EFI_GUID kH = vstest::TestGuid(61);

TEST(WeakBitsScan, MarksEveryTraceATornWriteLeaves) {
  struct Case {
    const char* What;
    std::function<void(StoreBuilder&)> Build;
    bool Unsettled;
  };
  const Case Cases[] = {
      {"sound store: chain, deleted record, second GUID",
       [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1}));
         B.AddUpdate(A, Rec::Update({2}));
         B.Add(Rec::Var(u"B", kH, {3}).Deleted());
         B.AddUpdate(A, Rec::Update({4}));
       },
       false},
      {"record torn behind the last one",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         B.AddRaw(Bytes(30, 0x41), 30);
       },
       true},
      {"torn record with a size that reaches no further record",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         B.AddRaw(Bytes(30, 0x41), 0xF000);
       },
       true},
      {"torn record in front of the first one",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"T", kG, {9, 9}).Unsigned());
         B.Add(Rec::Var(u"A", kG, {1}));
       },
       true},
      {"torn record between two records",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         B.Add(Rec::Var(u"T", kG, {9, 9}).Unsigned());
         B.Add(Rec::Var(u"B", kG, {2}));
       },
       true},
      // The link may hold unsettled bits that read blank this time.
      {"update signed but not linked",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         B.Add(Rec::Update({2}));
       },
       true},
      {"GUID slot programmed above the ones in use",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         B.SetSlot(1, kH);
       },
       true},
      {"one programmed bit in the free area",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         B[B.FreeOffset() + 200] = 0xFE;
       },
       true},
      {"empty store with a torn first record",
       [](StoreBuilder& B) { B.AddRaw(Bytes(12, 0x00)); },
       true},
  };
  for (const Case& C : Cases) {
    StoreBuilder B(1024);
    C.Build(B);
    HeapStore S(B);
    EXPECT_EQ(S.Info.NeedsRebuild != 0, C.Unsettled) << C.What;
  }
}

// Operation numbers (counted from the start of Act) of the writes Act issues
// on a machine booted from Start.
std::vector<uint64_t> WritesOf(uint32_t Areas, const Bytes& Start, const std::function<void(emu::Machine&)>& Act) {
  emu::Machine M(vstest::FlashConfig(Areas));
  M.Flash().RestoreSnapshot(Start);
  EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  std::vector<emu::EmuFlash::CutReport::Kind> Trace;
  M.Flash().TraceOperations(&Trace);
  Act(M);
  M.Flash().TraceOperations(nullptr);
  std::vector<uint64_t> Out;
  for (size_t I = 0; I < Trace.size(); ++I) {
    if (Trace[I] == emu::EmuFlash::CutReport::Kind::Write) Out.push_back(I + 1);
  }
  return Out;
}

// Cuts the given write of Act with unsettled bits, for several seeds; after
// each cut the machine boots, writes another variable and boots four more
// times (each read re-rolls what is unsettled). Every boot must read the same
// variables, the later write included, and keep the same area in force.
void ExpectStableAfterWeakCut(uint32_t Areas, const Bytes& Start, const std::function<void(emu::Machine&)>& Act,
                              uint64_t Write, const std::string& What, uint64_t Seeds = 12) {
  for (uint64_t Seed = 1; Seed <= Seeds; ++Seed) {
    SCOPED_TRACE(What + ", seed " + std::to_string(Seed));
    emu::Machine M(vstest::FlashConfig(Areas));
    M.Flash().RestoreSnapshot(Start);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    M.Flash().CutPowerAt(Write, emu::CutMode::WeakBits, Seed * 7919);
    Act(M);
    ASSERT_TRUE(M.Flash().PowerLost());
    M.Flash().Restart();
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    ASSERT_EQ(M.SetVariable(u"Later", kH, kNvBsRt, Bytes(21, 0x4C)), EFI_SUCCESS);
    std::string Error;
    const VarSet Want = vstest::ReadAll(M, &Error);
    ASSERT_EQ(Error, "");
    ASSERT_EQ(Want.count(VarId{u"Later", kH}), 1u);
    const UINTN InForce = M.Driver()->FlashOps.MainArea;
    for (int Boot = 0; Boot < 6; ++Boot) {
      ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
      const VarSet Got = vstest::ReadAll(M, &Error);
      EXPECT_EQ(Got, Want) << "boot " << Boot << ":\n" << vstest::Diff(Want, Got);
      EXPECT_EQ(M.Driver()->FlashOps.MainArea, InForce) << "boot " << Boot << " took the other area";
      if (::testing::Test::HasFailure()) return;
    }
  }
}

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 5);
  return B;
}

Bytes Prepared(uint32_t Areas, const std::function<void(emu::Machine&)>& Prepare) {
  emu::Machine M(vstest::FlashConfig(Areas));
  EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.SetVariable(u"Keep", kG, kNvBsRt, Pattern(40, 1)), EFI_SUCCESS);
  EXPECT_EQ(M.SetVariable(u"Upd", kG, kNvBsRt, Pattern(20, 2)), EFI_SUCCESS);
  if (Prepare) Prepare(M);
  return M.Flash().Snapshot();
}

// A new record torn while its body is programmed: its size may read
// differently at each boot, so records appended behind it would be reached
// only as long as it read as it did when they were written.
TEST(WeakBitsBoot, RecordTornInItsBodyIsRebuiltAway) {
  auto Act = [](emu::Machine& M) { M.SetVariable(u"New", kG, kNvBsRt, Pattern(300, 3)); };
  for (uint32_t Areas : {2u, 1u}) {
    const Bytes Start = Prepared(Areas, nullptr);
    const std::vector<uint64_t> W = WritesOf(Areas, Start, Act);
    ASSERT_GE(W.size(), 2u);  // the record, then its signature
    ExpectStableAfterWeakCut(Areas, Start, Act, W[W.size() - 2], std::to_string(Areas) + " area(s), record body");
    ExpectStableAfterWeakCut(Areas, Start, Act, W.back(), std::to_string(Areas) + " area(s), signature");
  }
}

// An update torn while its link is programmed.
TEST(WeakBitsBoot, UpdateTornInItsLinkIsRebuiltAway) {
  auto Act = [](emu::Machine& M) { M.SetVariable(u"Upd", kG, kNvBsRt, Pattern(20, 4)); };
  const Bytes Start = Prepared(2, nullptr);
  const std::vector<uint64_t> W = WritesOf(2, Start, Act);
  ASSERT_GE(W.size(), 3u);  // record, signature, link
  ExpectStableAfterWeakCut(2, Start, Act, W.back(), "link");
}

// A reclaim torn in either state write that ends it: retiring the old area,
// then putting the new one in force. Each boot must take the same area.
TEST(WeakBitsBoot, RebuildTornInItsStateWritesTakesOneAreaForGood) {
  auto Fill = [](emu::Machine& M) {
    for (int I = 0; I < 200; ++I) {
      const vs::VarStoreInfo& Main = *M.Driver()->StoreSet.Main;
      if (static_cast<size_t>(Main.GuidTop - Main.Free) < 1500 + 128) return;
      ASSERT_EQ(M.SetVariable(u"Churn", kG, kNvBsRt, Pattern(1500, static_cast<uint8_t>(I))), EFI_SUCCESS);
    }
  };
  auto Act = [](emu::Machine& M) { M.SetVariable(u"Churn", kG, kNvBsRt, Pattern(1500, 0xC0)); };
  const Bytes Start = Prepared(2, Fill);
  const std::vector<uint64_t> W = WritesOf(2, Start, Act);
  ASSERT_GE(W.size(), 4u);
  ExpectStableAfterWeakCut(2, Start, Act, W[W.size() - 2], "old area retired", 64);
  ExpectStableAfterWeakCut(2, Start, Act, W.back(), "new area in force", 64);
}

}  // namespace
