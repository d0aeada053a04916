// Power loss at platform level: for each scenario the power is cut at every
// flash operation in turn, in every cut mode, and the machine is booted
// again. The driver must start, every variable not being written must hold
// its old value, the one being written its old or its new value, and the
// next write must succeed and survive another boot.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>

#include "tests/startup/StartupFixture.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/store/VarStore.h"

namespace startup {
namespace {

using Store = std::map<std::u16string, Bytes>;

struct Scenario {
  std::string Name;
  emu::MachineConfig Config;
  // Runs on a first boot; the flash it leaves is the starting point.
  std::function<void(emu::Machine&)> Prepare;
  // The operation under test; null: the boot itself is.
  std::function<void(emu::Machine&)> Act;
  // Variables the operation may leave in either state.
  std::set<std::u16string> InFlight;
  // After a cut the next boot finishes the operation (a requested reset runs again).
  bool RebootCompletes = false;
  // Store-set flags of every boot after the first.
  UINT32 ActFlags = 0;
  // The boots after the cut go without ActFlags.
  bool Withdrawn = false;
};

const emu::CutMode kModes[] = {emu::CutMode::Prefix, emu::CutMode::RandomBits, emu::CutMode::PartialErase};

std::optional<Bytes> Lookup(const Store& S, const std::u16string& N) {
  auto It = S.find(N);
  if (It == S.end()) return std::nullopt;
  return It->second;
}

std::string Show(const std::optional<Bytes>& V) {
  if (!V) return "absent";
  std::string S = std::to_string(V->size()) + " bytes:";
  for (size_t I = 0; I < V->size() && I < 8; ++I) S += " " + std::to_string((*V)[I]);
  return S;
}

std::string Narrow(const std::u16string& N) { return std::string(N.begin(), N.end()); }

// Each variable of Old, New and After: in flight ones as in Old or New, the rest as in Old.
void ExpectOldOrNew(const Store& Old, const Store& New, const Store& After, const std::set<std::u16string>& InFlight) {
  std::set<std::u16string> Names;
  for (const Store* S : {&Old, &New, &After}) {
    for (const auto& [N, V] : *S) Names.insert(N);
  }
  for (const std::u16string& N : Names) {
    const auto A = Lookup(After, N);
    if (InFlight.count(N)) {
      EXPECT_TRUE(A == Lookup(Old, N) || A == Lookup(New, N))
          << Narrow(N) << ": " << Show(A) << ", neither " << Show(Lookup(Old, N)) << " nor " << Show(Lookup(New, N));
    } else {
      EXPECT_EQ(A, Lookup(Old, N)) << Narrow(N) << " is not being written";
    }
  }
}

struct CampaignResult {
  uint64_t Operations = 0;  // flash operations of the scenario
  uint64_t Cuts = 0;        // cut points run (operations x modes)
};

void RunCampaign(const Scenario& S, CampaignResult& R) {
  emu::MachineConfig ActConfig = S.Config;
  ActConfig.StoreSetFlags |= S.ActFlags;
  Bytes Start;
  Store Old, New;
  {
    emu::Machine M(S.Config);
    EXPECT_TRUE(M.Valid()) << M.Error();
    EXPECT_EQ(M.Boot(), EFI_SUCCESS);
    if (S.Prepare) S.Prepare(M);
    Start = M.Flash().Snapshot();
    Old = Contents(M);
  }
  {
    // The run without a cut: how many operations, and the state it ends in.
    emu::Machine M(ActConfig);
    M.Flash().RestoreSnapshot(Start);
    const uint64_t Before = M.Flash().Sequence();
    EXPECT_EQ(M.Boot(), EFI_SUCCESS);
    uint64_t From = M.Flash().Sequence();
    if (S.Act) {
      S.Act(M);
    } else {
      From = Before;
    }
    R.Operations = M.Flash().Sequence() - From;
    New = Contents(M);
  }
  EXPECT_GT(R.Operations, 0u) << "the scenario issues no flash operation";
  EXPECT_NE(Old, New) << "the scenario changes nothing";

  for (uint64_t N = 1; N <= R.Operations; ++N) {
    for (emu::CutMode Mode : kModes) {
      SCOPED_TRACE(S.Name + ": cut at operation " + std::to_string(N) + ", " + emu::CutModeName(Mode));
      emu::Machine M(ActConfig);
      M.Flash().RestoreSnapshot(Start);
      if (S.Act) {
        if (M.Boot() != EFI_SUCCESS) {
          ADD_FAILURE() << "boot before the operation";
          continue;
        }
        M.CutPowerAt(N, Mode, N);
        S.Act(M);
      } else {
        M.CutPowerAt(N, Mode, N);
        M.Boot();
      }
      EXPECT_TRUE(M.Flash().PowerLost()) << "the cut point was never reached";
      ++R.Cuts;
      if (S.Withdrawn) M.Config().StoreSetFlags &= ~S.ActFlags;

      ASSERT_EQ(M.Reboot(), EFI_SUCCESS) << "the driver does not start after the cut";
      const Store After = Contents(M);
      if (S.RebootCompletes) {
        EXPECT_EQ(After, New);
      } else {
        ExpectOldOrNew(Old, New, After, S.InFlight);
      }

      // The store takes the next write, and keeps it across a boot.
      EXPECT_EQ(M.SetVariable(u"NextWrite", kVendor, A_NV_BS_RT, Bytes(24, 0x4E)), EFI_SUCCESS);
      ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
      Store Again = Contents(M);
      EXPECT_EQ(Lookup(Again, u"NextWrite"), std::optional<Bytes>(Bytes(24, 0x4E)));
      Again.erase(u"NextWrite");
      EXPECT_EQ(Again, After) << "a second boot changed the contents";
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

emu::MachineConfig CampaignConfig() {
  emu::MachineConfig C = SmallConfig();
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

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> S;
  auto Write = [](std::u16string Name, UINT32 Attributes, Bytes Data) {
    return [=](emu::Machine& M) { M.SetVariable(Name, kVendor, Attributes, Data); };
  };
  S.push_back({"new variable", CampaignConfig(), nullptr, Write(u"New", A_NV_BS_RT, Bytes(17, 0x55)), {u"New"}});
  S.push_back({"update", CampaignConfig(), nullptr, Write(u"Upd", A_NV_BS_RT, Bytes(33, 0x66)), {u"Upd"}});
  S.push_back({"append", CampaignConfig(), nullptr, Write(u"App", A_NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {3, 4}),
               {u"App"}});
  S.push_back({"delete", CampaignConfig(), nullptr, Write(u"Del", 0, {}), {u"Del"}});
  {
    // Appends need no second area; a store of one area is as safe for them.
    emu::MachineConfig One = CampaignConfig();
    One.Flash.AreaCount = 1;
    S.push_back({"update on one area", One, nullptr, Write(u"Upd", A_NV_BS_RT, Bytes(5, 0x67)), {u"Upd"}});
    S.push_back({"new variable on one area", One, nullptr, Write(u"New", A_NV_BS_RT, Bytes(3, 0x56)), {u"New"}});
  }
  {
    Scenario R{"write that triggers a reclaim", CampaignConfig(),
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
    emu::MachineConfig C = CampaignConfig();
    C.FlashVariables.push_back(Var(u"StdDefaults",
                                   emu::BuildMemoryStore(0x400, {Var(u"Upd", {0xD0}), Var(u"Gone", {0xD1})}), A_NV_BS,
                                   vs::gDefaultsContainerGuid));
    C.FlashVariables.push_back(Var(u"Gone", {0x99}));
    // The reset is requested at every boot after the first, the cut one and
    // the one after it alike.
    Scenario R{"boot that resets to defaults", C, nullptr, nullptr, {u"Upd", u"Gone"}, true,
               vs::STORESET_RESET_DEFAULTS};
    S.push_back(R);
    // The boot after the cut no longer asks for the reset.
    R.Name = "reset to defaults, then withdrawn";
    R.RebootCompletes = false;
    R.Withdrawn = true;
    S.push_back(R);
  }
  return S;
}

class PowerLossCampaign : public ::testing::TestWithParam<size_t> {};

TEST_P(PowerLossCampaign, EveryCutPointInEveryMode) {
  const Scenario S = Scenarios()[GetParam()];
  CampaignResult R;
  RunCampaign(S, R);
  std::printf("[ campaign ] %-34s %3llu flash operations, %4llu cut points\n", S.Name.c_str(),
              static_cast<unsigned long long>(R.Operations), static_cast<unsigned long long>(R.Cuts));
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
