// Power loss at every flash operation of a write that goes through a reclaim,
// in each of the emulated flash's cut modes with several seeds. After each
// cut the flash comes back and the driver boots again through its entry.
//
// Two areas: the rebuild switches areas atomically, so the store reads either
// exactly as before the write or exactly as after it. One area: the store is
// erased in place and rewritten variable by variable, so a cut may lose
// variables, but every variable that is there holds a value it really had.
#include <cctype>
#include <ostream>

#include "tests/reclaim/ReclaimFixture.h"
#include "testsupport/PowerCut.h"

namespace reclaimtest {
namespace {

const EFI_GUID kGlobal = gEfiGlobalVariableGuid;
const EFI_GUID kVendor = vs::gFirmwareVendorGuid;

enum class Pending { Update, NewVariable, SecondAttempt };

struct Scenario {
  const char* What;
  bool TwoAreas;
  bool SecondReclaim;  // the areas have switched once: the other area holds a retired image
  Pending Kind;
};

void PrintTo(const Scenario& S, std::ostream* Os) { *Os << S.What; }

// A store whose next write of the scenario's variable needs a reclaim.
void Populate(Rig& R, Pending Kind) {
  ASSERT_EQ(R.Write(u"PK", kGlobal, Pattern(120, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"VendorThing", kVendor, Pattern(200, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Target", Guid(2), Pattern(1200, 3)), EFI_SUCCESS);
  if (Kind != Pending::SecondAttempt) {
    // Superseded data a plain rebuild can drop.
    for (uint8_t I = 4; I < 7; ++I) ASSERT_EQ(R.Write(u"Target", Guid(2), Pattern(1200, I)), EFI_SUCCESS);
  }
  for (int I = 0;; ++I) {
    size_t Free = R.FreeBytes();
    if (Free < 200) break;
    size_t Size = std::min<size_t>(900, Free - 60);
    ASSERT_EQ(R.Write(U("Other" + std::to_string(I)), Guid(3 + I % 3), Pattern(Size, static_cast<uint8_t>(I))), EFI_SUCCESS);
  }
}

EFI_STATUS PendingWrite(Rig& R, Pending Kind) {
  switch (Kind) {
    case Pending::Update: return R.Write(u"Target", Guid(2), Pattern(1200, 0x77));
    case Pending::NewVariable: return R.Write(u"Fresh", Guid(9), Pattern(700, 0x78));
    case Pending::SecondAttempt: return R.Write(u"Target", Guid(2), Pattern(1300, 0x79));  // grows by 100
  }
  return EFI_ABORTED;
}

bool Contains(const VarMap& Big, const VarKey& K, const Bytes& V) {
  auto It = Big.find(K);
  return It != Big.end() && It->second == V;
}

class ReclaimPowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReclaimPowerCut, EveryFlashOperationInEveryMode) {
  const Scenario& Sc = GetParam();
  RigOptions O;
  O.TwoAreas = Sc.TwoAreas;
  Rig R(O);
  Populate(R, Sc.Kind);
  if (Sc.SecondReclaim) {
    // One reclaim beforehand, so that the areas have switched roles once.
    int Before = R.Reclaims;
    for (uint8_t I = 0; R.Reclaims == Before; ++I) ASSERT_EQ(R.Write(u"PK", kGlobal, Pattern(120, I)), EFI_SUCCESS);
    ASSERT_EQ(R.D->FlashOps.MainArea, R.AreaB);
    Populate(R, Sc.Kind);
  }
  const Bytes Start = R.Flash->Snapshot();
  const VarMap Old = R.All();
  VarMap New;

  vstest::RunFaults({Sc.What, vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    EXPECT_TRUE(R.Flash->RestoreSnapshot(Start));
    R.Flash->Restart();
    EXPECT_FALSE(EFI_ERROR(R.Boot()));
    const int Reclaims = R.Reclaims;
    C.Arm(*R.Flash);
    EFI_STATUS St = PendingWrite(R, Sc.Kind);
    if (!C.Settle(*R.Flash)) {
      // Dry run: the write reclaims, and the store it leaves.
      EXPECT_EQ(St, EFI_SUCCESS);
      EXPECT_EQ(R.Reclaims, Reclaims + 1);
      New = R.All();
      if (Sc.Kind == Pending::SecondAttempt) {
        EXPECT_LT(New.size(), Old.size());
      }
      return vstest::Verdict::Ok;
    }
    EXPECT_TRUE(R.ScratchAllFree());

    R.Flash->Restart();
    EXPECT_FALSE(EFI_ERROR(R.Boot()));
    VarMap Got = R.All();
    vstest::Verdict V = vstest::Verdict::Ok;
    if (Sc.TwoAreas) {
      // (After a boot: the entry writes its variables again where the write dropped them.)
      EXPECT_TRUE(Got == Old || Got == R.Rebooted(New)) << "got:\n" << Show(Got);
    } else {
      for (const auto& [K, Val] : Got) {
        EXPECT_TRUE(Contains(Old, K, Val) || Contains(New, K, Val)) << Describe(K) << " holds a value it never had";
      }
      if (Old.size() > Got.size()) V = vstest::Verdict::Loss;
    }

    // The next write succeeds and survives a reset.
    EXPECT_EQ(R.Write(u"Next", Guid(10), Pattern(16, 0x42)), EFI_SUCCESS);
    VarMap Now = R.All();
    EXPECT_FALSE(EFI_ERROR(R.Boot()));
    EXPECT_EQ(Show(R.All()), Show(R.Rebooted(Now)));
    EXPECT_EQ(R.Read(u"Next", Guid(10)), Pattern(16, 0x42));
    return V;
  }});
}

const Scenario kScenarios[] = {
    {"two areas, update, first reclaim", true, false, Pending::Update},
    {"two areas, update, second reclaim", true, true, Pending::Update},
    {"two areas, new variable", true, false, Pending::NewVariable},
    {"two areas, second attempt drops non-essential variables", true, true, Pending::SecondAttempt},
    {"one area, update", false, false, Pending::Update},
    {"one area, new variable", false, false, Pending::NewVariable},
};

INSTANTIATE_TEST_SUITE_P(Rig, ReclaimPowerCut, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& I) {
                           std::string N;
                           for (const char* C = I.param.What; *C; ++C) N += std::isalnum(static_cast<unsigned char>(*C)) ? *C : '_';
                           return N;
                         });

}  // namespace
}  // namespace reclaimtest
