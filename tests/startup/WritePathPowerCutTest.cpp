// Power cuts on the real write path: the driver booted through its entry,
// every write sent as a communication buffer, every recovery a boot through
// the entry. Each scenario is one write (new, update, append, delete, writes
// that force a reclaim, a write on a store of many variables) on each flash
// geometry (two areas of 64 KiB, of 16 KiB where reclaims come often, of
// 256 KiB spanning 64 blocks; one area of 64 KiB), cut at every flash
// operation in every tearing mode with several seeds, each torn state checked
// once.
//
// After a cut: at most one area is in force; the boot takes that one; every
// variable other than the one written reads as before (attributes and GUID
// included) and the written one as before or after. A one-area store that
// rebuilds in place may lose variables (counted on their own); what remains
// holds values it really had. Then a few other writes (new, update, delete)
// must succeed and survive another boot. For the first two seeds of each mode
// (every seed in a soak run) a second cut lands at every operation of the
// recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/BootFixture.h"
#include "testsupport/PowerCut.h"
#include "testsupport/StoreBuilder.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/entry/VarDriver.h"

namespace {

using vstest::Booted;
using vstest::Bytes;
using vstest::kNvBs;
using vstest::kNvBsRt;
using vstest::VarId;
using vstest::VarSet;
using vstest::VarValue;

const EFI_GUID kVendor = vstest::TestGuid(40);
const EFI_GUID kOther = vstest::TestGuid(41);
constexpr size_t kStateByte = 72 + 23;  // volume header, then the store file's state byte

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 7 + (I >> 8));
  return B;
}

struct Geometry {
  const char* Name;  // prefix of the test name
  uint32_t Areas;
  uint32_t AreaSize;
  emu::MachineConfig Config() const { return vstest::FlashConfig(Areas, AreaSize); }
};

constexpr Geometry kTwoAreas{"two areas", 2, 0x10000};
constexpr Geometry kTwoSmallAreas{"two 16 KiB areas", 2, 0x4000};
constexpr Geometry kTwoLargeAreas{"two 256 KiB areas", 2, 0x40000};
constexpr Geometry kOneArea{"one area", 1, 0x10000};

struct Scenario {
  const char* Name;
  Geometry Where;
  std::function<void(Booted&)> Prepare;  // after the first boot; its flash is the start
  std::function<void(Booted&)> Act;      // the write under test
  std::u16string Target;                 // the variable written (vendor GUID)
};

std::string Title(const Scenario& S) { return std::string(S.Where.Name) + ", " + S.Name; }

void PrintTo(const Scenario& S, std::ostream* Os) { *Os << Title(S); }

// The base set: several GUIDs and attribute sets.
void Base(Booted& B) {
  ASSERT_EQ(B.Set(u"Upd", kVendor, kNvBsRt, Pattern(20, 1)), EFI_SUCCESS);
  ASSERT_EQ(B.Set(u"App", kVendor, kNvBsRt, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(B.Set(u"Del", kVendor, kNvBsRt, Pattern(9, 3)), EFI_SUCCESS);
  ASSERT_EQ(B.Set(u"Still", kVendor, kNvBsRt, Pattern(30, 4)), EFI_SUCCESS);
  ASSERT_EQ(B.Set(u"Still", kOther, kNvBs, Pattern(12, 5)), EFI_SUCCESS);
}

// Superseded copies of "Churn" until one more of Size bytes does not fit.
void Fill(Booted& B, size_t Size) {
  Base(B);
  for (int I = 0; I < 400; ++I) {
    const vs::VarStoreInfo& Main = *B->Driver()->StoreSet.Main;
    if (static_cast<size_t>(Main.GuidTop - Main.Free) < Size + 2 * 64) return;
    ASSERT_EQ(B.Set(u"Churn", kVendor, kNvBsRt, Pattern(Size, static_cast<uint8_t>(I))), EFI_SUCCESS);
  }
  FAIL() << "the store never filled";
}

auto Write(std::u16string Name, UINT32 Attributes, Bytes Data) {
  return [=](Booted& B) { B.Set(Name, kVendor, Attributes, Data); };
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> S;
  for (const Geometry& Areas : {kTwoAreas, kOneArea, kTwoSmallAreas, kTwoLargeAreas}) {
    // 40-byte variables (about 100 bytes a record) filling up to a quarter of the area, at most 150.
    const int Many = static_cast<int>(std::min<uint32_t>(150, Areas.AreaSize / 4 / 100));
    S.push_back({"new 8 bytes", Areas, Base, Write(u"New", kNvBsRt, Pattern(8, 9)), u"New"});
    S.push_back({"new 4097 bytes across blocks", Areas, Base, Write(u"New", kNvBsRt, Pattern(4097, 10)), u"New"});
    S.push_back({"update same size", Areas, Base, Write(u"Upd", kNvBsRt, Pattern(20, 11)), u"Upd"});
    S.push_back({"update grows", Areas, Base, Write(u"Upd", kNvBsRt, Pattern(700, 12)), u"Upd"});
    S.push_back({"update shrinks", Areas, Base, Write(u"Upd", kNvBsRt, Pattern(3, 13)), u"Upd"});
    S.push_back({"append", Areas, Base, Write(u"App", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {3, 4, 5}), u"App"});
    S.push_back({"delete", Areas, Base, Write(u"Del", 0, {}), u"Del"});
    S.push_back({"update that forces a reclaim", Areas, [](Booted& B) { Fill(B, 1500); },
                 Write(u"Churn", kNvBsRt, Pattern(1500, 0xC0)), u"Churn"});
    S.push_back({"new variable that forces a reclaim", Areas, [](Booted& B) { Fill(B, 1500); },
                 Write(u"Fresh", kNvBsRt, Pattern(1500, 0xC1)), u"Fresh"});
    S.push_back({Many == 150 ? "update in a store of 150 variables" : "update in a store of many variables", Areas,
                 [Many](Booted& B) {
                   Base(B);
                   for (int I = 0; I < Many; ++I) {
                     std::u16string N = u"Many";
                     for (char C : std::to_string(I)) N.push_back(static_cast<char16_t>(C));
                     ASSERT_EQ(B.Set(N, I % 2 ? kVendor : kOther, kNvBsRt, Pattern(40, static_cast<uint8_t>(I))),
                               EFI_SUCCESS);
                   }
                 },
                 Write(u"Upd", kNvBsRt, Pattern(60, 14)), u"Upd"});
  }
  return S;
}

std::string TestName(const Scenario& S) {
  std::string N = Title(S);
  // "two areas, x" -> two_areas_x
  const size_t Comma = N.find(", ");
  N.erase(Comma, 1);
  for (char& C : N) C = std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
  return N;
}

uint8_t StateOf(emu::Machine& M, uint32_t Area) {
  return M.Flash().Data()[M.Flash().OffsetOf(M.AreaAddress(Area)) + kStateByte];
}

// Other writes after a recovery; Expect then holds what the store must read.
void FollowUp(Booted& B, VarSet& Expect) {
  EXPECT_EQ(B.Set(u"After1", kVendor, kNvBsRt, Pattern(24, 0x61)), EFI_SUCCESS);
  EXPECT_EQ(B.Set(u"After2", kOther, kNvBs, Pattern(300, 0x62)), EFI_SUCCESS);
  EXPECT_EQ(B.Set(u"Still", kVendor, kNvBsRt, Pattern(31, 0x63)), EFI_SUCCESS);
  // A one-area loss may have taken it.
  EXPECT_EQ(B.Delete(u"Still", kOther), Expect.count(VarId{u"Still", kOther}) ? EFI_SUCCESS : EFI_NOT_FOUND);
  EXPECT_EQ(B.Set(u"After1", kVendor, kNvBsRt, Pattern(25, 0x64)), EFI_SUCCESS);
  EXPECT_EQ(B.Delete(u"After2", kOther), EFI_SUCCESS);
  Expect[VarId{u"After1", kVendor}] = VarValue{kNvBsRt, Pattern(25, 0x64)};
  Expect[VarId{u"Still", kVendor}] = VarValue{kNvBsRt, Pattern(31, 0x63)};
  Expect.erase(VarId{u"Still", kOther});
}

// Each variable of Got holds a value Old had, or (the one written) New's.
// False when a variable is missing that Old had (and New keeps).
bool HeldValues(const VarSet& Got, const VarSet& Old, const VarSet& New, const VarId& Target) {
  bool Whole = true;
  for (const auto& [K, Val] : Got) {
    auto O = Old.find(K);
    auto N = New.find(K);
    const bool WasOld = O != Old.end() && O->second == Val;
    const bool IsNew = K == Target && N != New.end() && N->second == Val;
    EXPECT_TRUE(WasOld || IsNew) << vstest::Describe(K) << " holds a value it never had";
  }
  for (const auto& [K, Val] : Old) {
    if (Got.count(K) == 0 && !(K == Target && New.count(K) == 0)) Whole = false;
  }
  return Whole;
}

// A second cut at every operation of the recovery from the first (the boot
// and the first write after it): the store still reads as before or as after
// the interrupted write, the recovery's own write as written or absent.
void RecoveryCuts(const Scenario& S, const Bytes& Torn, const VarSet& Old, const VarSet& New, const VarId& Target) {
  const uint32_t Areas = S.Where.Areas;
  const VarId Second{u"Second", kOther};
  const VarValue SecondValue{kNvBsRt, Pattern(48, 0x70)};
  vstest::RunFaults({std::string(S.Name) + ", recovery", vstest::Faults::Cuts(vstest::SoakRun() ? 3 : 1),
                     [&](vstest::FaultCase& C) {
                       emu::Machine M(S.Where.Config());
                       M.Flash().RestoreSnapshot(Torn);
                       C.Arm(M.Flash());
                       M.Boot();
                       M.SetVariable(Second.Name, Second.Guid, SecondValue.Attributes, SecondValue.Data);
                       if (!C.Settle(M.Flash())) return vstest::Verdict::Ok;
                       M.Flash().Restart();
                       EXPECT_EQ(M.Reboot(), EFI_SUCCESS) << "the driver does not start after the second cut";
                       std::string Error;
                       VarSet Got = vstest::ReadAll(M, &Error);
                       EXPECT_EQ(Error, "");
                       auto It = Got.find(Second);
                       if (It != Got.end()) {
                         EXPECT_TRUE(It->second == SecondValue) << "the recovery's write holds a value never written";
                         Got.erase(It);
                       }
                       const bool Whole = HeldValues(Got, Old, New, Target);
                       if (Areas == 2) {
                         EXPECT_TRUE(Got == Old || Got == New) << "before->now\n" << vstest::Diff(Old, Got);
                       }
                       EXPECT_EQ(M.SetVariable(u"Third", kVendor, kNvBsRt, {3}), EFI_SUCCESS);
                       return Whole ? vstest::Verdict::Ok : vstest::Verdict::Loss;
                     },
                     true});
}

class WritePathPowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(WritePathPowerCut, EveryOperationEveryModeSeveralSeeds) {
  const Scenario& S = GetParam();
  const uint32_t Areas = S.Where.Areas;
  Bytes Start;
  VarSet Old, New;
  {
    Booted B(S.Where.Config());
    ASSERT_EQ(StateOf(*B, 0), vs::STATE_BYTE_IN_FORCE) << "the state byte is not where this test looks";
    S.Prepare(B);
    if (::testing::Test::HasFatalFailure()) return;
    Start = B->Flash().Snapshot();
    Old = B.All();
  }
  const VarId Target{S.Target, kVendor};

  vstest::RunFaults({Title(S), vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    Booted B(S.Where.Config(), &Start);
    C.Arm(B->Flash());
    S.Act(B);
    if (!C.Settle(B->Flash())) {
      if (C.DryRun()) {
        New = B.All();
        EXPECT_NE(Old, New) << "the write changed nothing";
      }
      return vstest::Verdict::Ok;
    }
    if (Areas == 2) {
      EXPECT_FALSE(StateOf(*B, 0) == vs::STATE_BYTE_IN_FORCE && StateOf(*B, 1) == vs::STATE_BYTE_IN_FORCE)
          << "both areas are in force";
    }
    if (vstest::WantsDoubleFaults(*C.Point())) RecoveryCuts(S, B->Flash().Snapshot(), Old, New, Target);
    B->Flash().Restart();
    EXPECT_EQ(B.Reboot(), EFI_SUCCESS) << "the driver does not start after the cut";
    if (B->LastBootStatus() != EFI_SUCCESS) return vstest::Verdict::Ok;
    if (Areas == 2) {
      const UINTN Main = B->Driver()->FlashOps.MainArea;
      const uint32_t Taken = Main == B->AreaAddress(0) ? 0 : 1;
      const uint32_t Left = 1 - Taken;
      EXPECT_TRUE(Main == B->AreaAddress(0) || Main == B->AreaAddress(1));
      EXPECT_NE(StateOf(*B, Left), vs::STATE_BYTE_IN_FORCE) << "the boot took area " << Taken << " over one in force";
    }

    VarSet Got = B.All();
    vstest::Verdict V = vstest::Verdict::Ok;
    if (!HeldValues(Got, Old, New, Target)) {
      // The in-place rebuild of one area had not rewritten it yet.
      if (Areas == 1) V = vstest::Verdict::Loss;
      else ADD_FAILURE() << "a variable was lost";
    }
    if (Areas == 2) {
      EXPECT_TRUE(Got == Old || Got == New) << "neither before nor after the write:\nbefore->now\n"
                                            << vstest::Diff(Old, Got) << "after->now\n" << vstest::Diff(New, Got);
    }

    VarSet Expect = Got;
    FollowUp(B, Expect);
    VarSet Now = B.All();
    EXPECT_EQ(Now, Expect) << vstest::Diff(Expect, Now);
    EXPECT_EQ(B.Reboot(), EFI_SUCCESS);
    VarSet Again = B.All();
    EXPECT_EQ(Again, Expect) << "a boot changed the contents:\n" << vstest::Diff(Expect, Again);
    return V;
  }, false, true});
}

INSTANTIATE_TEST_SUITE_P(Entry, WritePathPowerCut, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& I) { return TestName(I.param); });

}  // namespace
