// Power loss at platform level: for each scenario the power is cut at every
// flash operation in turn, in every cut mode with several seeds (each torn
// state checked once), and the machine is booted again through the entry.
// The two-area scenarios run on areas of 64 KiB, of 16 KiB and of 256 KiB. The driver must start, every
// variable not being written must hold its old value (attributes included,
// under every GUID), the one being written its old or its new value, and a
// short sequence of other writes (new, update, delete) must succeed and
// survive another boot.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>

#include "tests/startup/StartupFixture.h"
#include "testsupport/BootFixture.h"
#include "testsupport/PowerCut.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/store/VarStore.h"

namespace startup {
namespace {

using vstest::VarSet;

struct Scenario {
  std::string Name;
  emu::MachineConfig Config;
  // Runs on a first boot; the flash it leaves is the starting point.
  std::function<void(emu::Machine&)> Prepare;
  // The operation under test; null: the boot itself is.
  std::function<void(emu::Machine&)> Act;
  // Variables (vendor GUID) the operation may leave in either state.
  std::set<std::u16string> InFlight;
  // After a cut the next boot finishes the operation (a requested reset runs again).
  bool RebootCompletes = false;
  // Store-set flags of every boot after the first.
  UINT32 ActFlags = 0;
  // The boots after the cut go without ActFlags.
  bool Withdrawn = false;
};

std::optional<vstest::VarValue> Lookup(const VarSet& S, const std::u16string& N, const EFI_GUID& G = kVendor) {
  auto It = S.find(vstest::VarId{N, G});
  if (It == S.end()) return std::nullopt;
  return It->second;
}

std::string Show(const std::optional<vstest::VarValue>& V) {
  if (!V) return "absent";
  std::string S = "attr " + std::to_string(V->Attributes) + ", " + std::to_string(V->Data.size()) + " bytes:";
  for (size_t I = 0; I < V->Data.size() && I < 8; ++I) S += " " + std::to_string(V->Data[I]);
  return S;
}


// Each variable of Old, New and After: in flight ones as in Old or New, the rest as in Old.
void ExpectOldOrNew(const VarSet& Old, const VarSet& New, const VarSet& After, const std::set<std::u16string>& InFlight) {
  std::set<vstest::VarId> Keys;
  for (const VarSet* S : {&Old, &New, &After}) {
    for (const auto& [K, V] : *S) Keys.insert(K);
  }
  for (const vstest::VarId& K : Keys) {
    const auto A = Lookup(After, K.Name, K.Guid);
    if (InFlight.count(K.Name) && SameGuid(K.Guid, kVendor)) {
      EXPECT_TRUE(A == Lookup(Old, K.Name, K.Guid) || A == Lookup(New, K.Name, K.Guid))
          << vstest::Describe(K) << ": " << Show(A) << ", neither " << Show(Lookup(Old, K.Name, K.Guid)) << " nor "
          << Show(Lookup(New, K.Name, K.Guid));
    } else {
      EXPECT_EQ(A, Lookup(Old, K.Name, K.Guid)) << vstest::Describe(K) << " is not being written: " << Show(A)
                                                << ", was " << Show(Lookup(Old, K.Name, K.Guid));
    }
  }
}

// Reads every variable; an unsound walk fails the test.
VarSet All(emu::Machine& M) {
  std::string Error;
  VarSet S = vstest::ReadAll(M, &Error);
  EXPECT_EQ(Error, "");
  return S;
}

// Writes of other variables after a recovery: a new one, an update of one
// that was there, a delete, each through the communication buffer; then the
// store must read as Expect plus these writes, also after a boot.
void FollowUpWrites(emu::Machine& M, VarSet Expect) {
  auto Send = [&](const std::u16string& Name, UINT32 Attributes, const Bytes& Data) {
    Bytes Msg = vstest::VariableRequest(vs::VarCommFnSetVariable, Name, kVendor, Attributes, Data);
    uint8_t* B = static_cast<uint8_t*>(M.CommBuffer(Msg.size()));
    std::memcpy(B, Msg.data(), Msg.size());
    size_t Size = Msg.size();
    EXPECT_EQ(M.Communicate(B, &Size), EFI_SUCCESS);
    return static_cast<EFI_STATUS>(Get64(B));
  };
  EXPECT_EQ(Send(u"NextWrite", A_NV_BS_RT, Bytes(24, 0x4E)), EFI_SUCCESS);
  EXPECT_EQ(Send(u"NextBig", A_NV_BS_RT, Bytes(300, 0x4F)), EFI_SUCCESS);
  EXPECT_EQ(Send(u"Still", A_NV_BS_RT, Bytes(31, 0x45)), EFI_SUCCESS);
  EXPECT_EQ(Send(u"NextBig", 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Send(u"NextWrite", A_NV_BS_RT, Bytes(26, 0x50)), EFI_SUCCESS);
  Expect[vstest::VarId{u"NextWrite", kVendor}] = vstest::VarValue{A_NV_BS_RT, Bytes(26, 0x50)};
  Expect[vstest::VarId{u"Still", kVendor}] = vstest::VarValue{A_NV_BS_RT, Bytes(31, 0x45)};
  const VarSet Now = All(M);
  EXPECT_EQ(Now, Expect) << "after the follow-up writes:\n" << vstest::Diff(Expect, Now);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  const VarSet Again = All(M);
  EXPECT_EQ(Again, Expect) << "a boot changed the contents:\n" << vstest::Diff(Expect, Again);
}

vstest::FaultTotals RunCampaign(const Scenario& S) {
  emu::MachineConfig ActConfig = S.Config;
  ActConfig.StoreSetFlags |= S.ActFlags;
  Bytes Start;
  VarSet Old, New;
  {
    emu::Machine M(S.Config);
    EXPECT_TRUE(M.Valid()) << M.Error();
    EXPECT_EQ(M.Boot(), EFI_SUCCESS);
    if (S.Prepare) S.Prepare(M);
    Start = M.Flash().Snapshot();
    Old = All(M);
  }
  vstest::Scenario Run{S.Name, vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    emu::Machine M(ActConfig);
    M.Flash().RestoreSnapshot(Start);
    if (S.Act) {
      if (M.Boot() != EFI_SUCCESS) {
        ADD_FAILURE() << "boot before the operation";
        C.Arm(M.Flash());
        C.Settle(M.Flash());
        return vstest::Verdict::Ok;
      }
      C.Arm(M.Flash());
      S.Act(M);
    } else {
      C.Arm(M.Flash());
      M.Boot();
    }
    if (!C.Settle(M.Flash())) {
      if (C.DryRun()) {
        New = All(M);
        EXPECT_NE(Old, New) << "the scenario changes nothing";
      }
      return vstest::Verdict::Ok;
    }
    if (S.Withdrawn) M.Config().StoreSetFlags &= ~S.ActFlags;
    EXPECT_EQ(M.Reboot(), EFI_SUCCESS) << "the driver does not start after the cut";
    if (M.LastBootStatus() != EFI_SUCCESS) return vstest::Verdict::Ok;
    const VarSet After = All(M);
    if (S.RebootCompletes) {
      EXPECT_EQ(After, New) << vstest::Diff(New, After);
    } else {
      ExpectOldOrNew(Old, New, After, S.InFlight);
    }
    FollowUpWrites(M, After);
    return vstest::Verdict::Ok;
  }, false, true};
  return vstest::RunFaults(Run);
}

emu::MachineConfig CampaignConfig(uint32_t AreaSize = 0x10000) {
  emu::MachineConfig C = SmallConfig();
  C.Flash.AreaSize = AreaSize;
  C.FlashVariables = {Var(u"Upd", Bytes(20, 0x11)), Var(u"App", {1, 2}), Var(u"Del", Bytes(9, 0x33)),
                      Var(u"Still", Bytes(30, 0x44))};
  return C;
}

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 7);
  return B;
}

// Fills the main store with superseded copies of "Churn" until a copy of
// Size bytes no longer fits behind the last one.
void FillWithGarbage(emu::Machine& M, size_t Size) {
  for (int I = 0; I < 200; ++I) {
    const vs::VarStoreInfo& Main = *M.Driver()->StoreSet.Main;
    const size_t Room = static_cast<size_t>(Main.GuidTop - Main.Free);
    if (Room < Size + 2 * 64) return;
    ASSERT_EQ(M.SetVariable(u"Churn", kVendor, A_NV_BS_RT, Pattern(Size, static_cast<uint8_t>(I))), EFI_SUCCESS);
  }
  FAIL() << "the store never filled";
}

// Two areas of AreaSize bytes; Suffix names the geometry in the scenario.
void TwoAreaScenarios(std::vector<Scenario>& S, uint32_t AreaSize, const std::string& Suffix) {
  auto Write = [](std::u16string Name, UINT32 Attributes, Bytes Data) {
    return [=](emu::Machine& M) { M.SetVariable(Name, kVendor, Attributes, Data); };
  };
  const emu::MachineConfig Two = CampaignConfig(AreaSize);
  S.push_back({"new variable" + Suffix, Two, nullptr, Write(u"New", A_NV_BS_RT, Bytes(17, 0x55)), {u"New"}});
  S.push_back({"update" + Suffix, Two, nullptr, Write(u"Upd", A_NV_BS_RT, Bytes(33, 0x66)), {u"Upd"}});
  S.push_back({"append" + Suffix, Two, nullptr, Write(u"App", A_NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {3, 4}),
               {u"App"}});
  S.push_back({"delete" + Suffix, Two, nullptr, Write(u"Del", 0, {}), {u"Del"}});
  {
    Scenario R{"write that triggers a reclaim" + Suffix, Two,
               [](emu::Machine& M) { FillWithGarbage(M, 1500); },
               [](emu::Machine& M) {
                 const uint64_t Erases = M.Flash().Stats().Erases;
                 M.SetVariable(u"Churn", kVendor, A_NV_BS_RT, Pattern(1500, 0xC0));
                 // Only meaningful in the run without a cut: the write must have rebuilt the store.
                 if (!M.Flash().PowerLost()) {
                   EXPECT_GT(M.Flash().Stats().Erases, Erases) << "no reclaim happened";
                 }
               },
               {u"Churn"}};
    S.push_back(R);
  }
  {
    emu::MachineConfig C = Two;
    C.FlashVariables.push_back(Var(u"StdDefaults",
                                   emu::BuildMemoryStore(0x400, {Var(u"Upd", {0xD0}), Var(u"Gone", {0xD1})}), A_NV_BS,
                                   vs::gDefaultsContainerGuid));
    C.FlashVariables.push_back(Var(u"Gone", {0x99}));
    // The reset is requested at every boot after the first, the cut one and
    // the one after it alike.
    Scenario R{"boot that resets to defaults" + Suffix, C, nullptr, nullptr, {u"Upd", u"Gone"}, true,
               vs::STORESET_RESET_DEFAULTS};
    S.push_back(R);
    // The boot after the cut no longer asks for the reset.
    R.Name = "reset to defaults, then withdrawn" + Suffix;
    R.RebootCompletes = false;
    R.Withdrawn = true;
    S.push_back(R);
  }
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> S;
  auto Write = [](std::u16string Name, UINT32 Attributes, Bytes Data) {
    return [=](emu::Machine& M) { M.SetVariable(Name, kVendor, Attributes, Data); };
  };
  TwoAreaScenarios(S, 0x10000, "");
  TwoAreaScenarios(S, 0x4000, " on 16 KiB areas");
  TwoAreaScenarios(S, 0x40000, " on 256 KiB areas");
  {
    // Appends need no second area; a store of one area is as safe for them.
    emu::MachineConfig One = CampaignConfig();
    One.Flash.AreaCount = 1;
    S.push_back({"update on one area", One, nullptr, Write(u"Upd", A_NV_BS_RT, Bytes(5, 0x67)), {u"Upd"}});
    S.push_back({"new variable on one area", One, nullptr, Write(u"New", A_NV_BS_RT, Bytes(3, 0x56)), {u"New"}});
  }
  return S;
}

class PowerLossCampaign : public ::testing::TestWithParam<size_t> {};

TEST_P(PowerLossCampaign, EveryCutPointInEveryMode) {
  const Scenario S = Scenarios()[GetParam()];
  const vstest::FaultTotals T = RunCampaign(S);
  RecordProperty("CutPoints", static_cast<int>(T.Points));
  RecordProperty("TornStates", static_cast<int>(T.TornStates));
}

INSTANTIATE_TEST_SUITE_P(PowerLoss, PowerLossCampaign, ::testing::Range<size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& I) {
                           const std::string Name = Scenarios()[I.param].Name;
                           std::string N;
                           for (char C : Name) N += std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
                           return N;
                         });

}  // namespace
}  // namespace startup
