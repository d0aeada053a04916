// Update chains that do not stay apart: a record's Next (a flipped bit, a
// hostile image) leads into another variable's chain, to another variable's
// full record, or into the bytes of another record. Readers then take the
// other chain's newest data, and an update appended behind it would be
// linked from a record that is not the variable's own: a write to one
// variable would become the other's value. Whatever the geometry, a write to
// either variable must leave the other's value as it read before, at once
// and after a reboot.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/BootFixture.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/store/VarStore.h"

namespace {

using vstest::Booted;
using vstest::Bytes;
using vstest::kNvBsRt;
using vstest::VarId;
using vstest::VarSet;

constexpr EFI_GUID kVendor = {0x3E2C1A90, 0x5B7D, 0x4C11, {0x9A, 0x31, 0x77, 0x12, 0x0C, 0xE4, 0x55, 0x08}};

enum class Geometry { TwoAreas, OneArea, MemoryOnly };
enum class Damage {
  MergeIntoUpdate,        // Joiner's link leads to Owner's update
  MergeBalancedByOrphan,  // the same, Joiner's own update left without a link
  LinkToFullRecord,       // Joiner's link leads to Later's full record
  LinkIntoRecordData,     // Joiner's link leads to a record laid out inside Wrapper's data
};

struct Case {
  const char* Name;
  Geometry G;
  Damage K;
};

emu::MachineConfig ConfigFor(Geometry G) {
  emu::MachineConfig C = vstest::FlashConfig(G == Geometry::OneArea ? 1 : 2);
  if (G == Geometry::MemoryOnly) C.StoreSetFlags = vs::STORESET_MEMORY_ONLY;
  return C;
}

// A data-only record of 15 bytes, as a value: any record that links to its
// first byte reads five bytes 66 and, updated, would program a link inside it.
Bytes RecordAsData() {
  Bytes R = {'N', 'V', 'A', 'R', 15, 0, 0xFF, 0xFF, 0xFF, vs::REC_VALID | vs::REC_DATA_ONLY, 0x66, 0x66, 0x66, 0x66};
  R.resize(15, 0x66);
  R.insert(R.end(), {0x77, 0x77, 0x77, 0x77});
  return R;
}

// Flash as the driver writes it (two areas, or one), with Joiner's link then
// redirected as the case asks.
Bytes CraftFlash(Geometry G, Damage K) {
  emu::MachineConfig C = vstest::FlashConfig(G == Geometry::OneArea ? 1 : 2);
  emu::Machine M(C);
  EXPECT_TRUE(M.Valid()) << M.Error();
  EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  vs::VarStoreInfo* Main = M.Driver()->StoreSet.Main;
  const auto Write = [&](const char16_t* Name, const Bytes& Data) {
    EXPECT_EQ(M.SetVariable(Name, kVendor, kNvBsRt, Data), EFI_SUCCESS);
    return static_cast<size_t>(Main->Free - Main->LastRecordSize - Main->Begin);
  };
  Write(u"Owner", Bytes(8, 0x11));
  const size_t Joiner = Write(u"Joiner", Bytes(6, 0x33));
  if (K != Damage::MergeIntoUpdate) Write(u"Joiner", Bytes(6, 0x44));  // later left without its link
  size_t Target = 0;
  switch (K) {
    case Damage::MergeIntoUpdate:
    case Damage::MergeBalancedByOrphan:
      Target = Write(u"Owner", Bytes(8, 0x22));
      break;
    case Damage::LinkToFullRecord:
      Target = Write(u"Later", Bytes(5, 0x55));
      break;
    case Damage::LinkIntoRecordData:
      Write(u"Wrapper", Bytes(3, 0x99));
      Target = Write(u"Wrapper", RecordAsData()) + vs::NVAR_OFF_DATA_ONLY;
      break;
  }
  Write(u"Bystander", Bytes(4, 0xBB));
  const size_t At = M.Flash().OffsetOf(M.Driver()->FlashOps.MainArea) + Joiner + vs::NVAR_OFF_NEXT;
  smmenv::WriteU24(M.Flash().Data() + At, static_cast<UINT32>(Target - Joiner));
  return M.Flash().Snapshot();
}

VarSet With(VarSet S, const char16_t* Name, const Bytes& Data) {
  S[VarId{Name, kVendor}] = vstest::VarValue{kNvBsRt, Data};
  return S;
}

class MergedChains : public ::testing::TestWithParam<Case> {};

TEST_P(MergedChains, AWriteToOneVariableNeverChangesAnother) {
  const Case& P = GetParam();
  const Bytes Flash = CraftFlash(P.G, P.K);
  if (HasFatalFailure()) return;
  Booted B(ConfigFor(P.G), &Flash);
  const bool Kept = P.G != Geometry::MemoryOnly;  // a memory-only store starts from flash at every boot
  VarSet Want = B.All();
  ASSERT_EQ(Want.count((VarId{u"Joiner", kVendor})), 1u);
  // What the damage makes Joiner read: the data its link leads to, or its
  // own where the link cannot be followed.
  const Bytes Reached = P.K == Damage::LinkToFullRecord ? Bytes(6, 0x33)
                        : P.K == Damage::LinkIntoRecordData ? Bytes(5, 0x66)
                                                             : Bytes(8, 0x22);
  ASSERT_EQ((Want[VarId{u"Joiner", kVendor}].Data), Reached);

  // Joiner first: the variable whose link was redirected.
  const Bytes NewJoiner(7, 0xA1);
  ASSERT_EQ(B.Set(u"Joiner", kVendor, kNvBsRt, NewJoiner), EFI_SUCCESS);
  Want = With(Want, u"Joiner", NewJoiner);
  EXPECT_EQ(vstest::Diff(Want, B.All()), "") << "after writing Joiner";
  if (Kept) {
    ASSERT_EQ(B.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(vstest::Diff(Want, B.All()), "") << "after writing Joiner and a reboot";
  }

  // Then the variable whose chain Joiner's link reached.
  const char16_t* Other = P.K == Damage::LinkToFullRecord ? u"Later" : P.K == Damage::LinkIntoRecordData ? u"Wrapper" : u"Owner";
  const Bytes NewOther(9, 0xB2);
  ASSERT_EQ(B.Set(Other, kVendor, kNvBsRt, NewOther), EFI_SUCCESS);
  Want = With(Want, Other, NewOther);
  EXPECT_EQ(vstest::Diff(Want, B.All()), "") << "after writing the other variable";
  if (Kept) {
    ASSERT_EQ(B.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(vstest::Diff(Want, B.All()), "") << "after writing the other variable and a reboot";
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& I) { return I.param.Name; }

INSTANTIATE_TEST_SUITE_P(
    Crafted, MergedChains,
    ::testing::Values(Case{"TwoAreasMergeIntoUpdate", Geometry::TwoAreas, Damage::MergeIntoUpdate},
                      Case{"TwoAreasMergeBalancedByOrphan", Geometry::TwoAreas, Damage::MergeBalancedByOrphan},
                      Case{"TwoAreasLinkToFullRecord", Geometry::TwoAreas, Damage::LinkToFullRecord},
                      Case{"TwoAreasLinkIntoRecordData", Geometry::TwoAreas, Damage::LinkIntoRecordData},
                      Case{"OneAreaMergeIntoUpdate", Geometry::OneArea, Damage::MergeIntoUpdate},
                      Case{"OneAreaMergeBalancedByOrphan", Geometry::OneArea, Damage::MergeBalancedByOrphan},
                      Case{"OneAreaLinkToFullRecord", Geometry::OneArea, Damage::LinkToFullRecord},
                      Case{"OneAreaLinkIntoRecordData", Geometry::OneArea, Damage::LinkIntoRecordData},
                      Case{"MemoryOnlyMergeIntoUpdate", Geometry::MemoryOnly, Damage::MergeIntoUpdate},
                      Case{"MemoryOnlyMergeBalancedByOrphan", Geometry::MemoryOnly, Damage::MergeBalancedByOrphan},
                      Case{"MemoryOnlyLinkToFullRecord", Geometry::MemoryOnly, Damage::LinkToFullRecord},
                      Case{"MemoryOnlyLinkIntoRecordData", Geometry::MemoryOnly, Damage::LinkIntoRecordData}),
    CaseName);

}  // namespace
