// Power loss at every flash operation of a write that goes through a reclaim,
// in each of the emulated flash's cut modes. After each cut the flash comes
// back and the store is loaded the way a boot loads it.
//
// Two areas: the rebuild switches areas atomically, so the store reads either
// exactly as before the write or exactly as after it. One area: the store is
// erased in place and rewritten variable by variable, so a cut may lose
// variables, but every variable that is there holds a value it really had.
#include "tests/reclaim/ReclaimFixture.h"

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

TEST(ReclaimPowerCut, EveryFlashOperationInEveryMode) {
  const Scenario Scenarios[] = {
      {"two areas, update, first reclaim", true, false, Pending::Update},
      {"two areas, update, second reclaim", true, true, Pending::Update},
      {"two areas, new variable", true, false, Pending::NewVariable},
      {"two areas, second attempt drops non-essential variables", true, true, Pending::SecondAttempt},
      {"one area, update", false, false, Pending::Update},
      {"one area, new variable", false, false, Pending::NewVariable},
  };
  const emu::CutMode Modes[] = {emu::CutMode::Prefix, emu::CutMode::RandomBits, emu::CutMode::PartialErase};
  size_t Points = 0, Failed = 0, Lost = 0;

  for (const Scenario& Sc : Scenarios) {
    SCOPED_TRACE(Sc.What);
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

    // Dry run: how many flash operations the write takes, and the store after it.
    int Reclaims = R.Reclaims;
    uint64_t Seq = R.Flash->Sequence();
    ASSERT_EQ(PendingWrite(R, Sc.Kind), EFI_SUCCESS);
    ASSERT_EQ(R.Reclaims, Reclaims + 1);
    const uint64_t Count = R.Flash->Sequence() - Seq;
    const VarMap New = R.All();
    if (Sc.Kind == Pending::SecondAttempt) {
      ASSERT_LT(New.size(), Old.size());
    }

    for (emu::CutMode Mode : Modes) {
      for (uint64_t N = 1; N <= Count; ++N) {
        std::string Where = std::string(Sc.What) + ", " + emu::CutModeName(Mode) + " cut at operation " + std::to_string(N);
        ++Points;
        int PartsBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

        ASSERT_TRUE(R.Flash->RestoreSnapshot(Start));
        R.Flash->Restart();
        ASSERT_FALSE(EFI_ERROR(R.Boot())) << Where;
        R.Flash->CutPowerAt(N, Mode, N * 131 + static_cast<uint64_t>(Mode));
        PendingWrite(R, Sc.Kind);
        EXPECT_TRUE(R.Flash->PowerLost()) << Where;
        EXPECT_TRUE(R.ScratchAllFree()) << Where;

        R.Flash->Restart();
        EFI_STATUS Booted = R.Boot();
        EXPECT_FALSE(EFI_ERROR(Booted)) << Where;
        VarMap Got = R.All();
        if (Sc.TwoAreas) {
          EXPECT_TRUE(Got == Old || Got == New) << Where << "\ngot:\n" << Show(Got);
        } else {
          for (const auto& [K, V] : Got) {
            EXPECT_TRUE(Contains(Old, K, V) || Contains(New, K, V)) << Where << ": " << Describe(K) << " holds a value it never had";
          }
          Lost += Old.size() > Got.size() ? 1 : 0;
        }

        // The next write succeeds and survives a reset.
        EXPECT_EQ(R.Write(u"Next", Guid(10), Pattern(16, 0x42)), EFI_SUCCESS) << Where;
        VarMap Now = R.All();
        EXPECT_FALSE(EFI_ERROR(R.Boot())) << Where;
        EXPECT_EQ(Show(R.All()), Show(Now)) << Where;
        EXPECT_EQ(R.Read(u"Next", Guid(10)), Pattern(16, 0x42)) << Where;

        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != PartsBefore) ++Failed;
      }
    }
  }
  std::printf("[ reclaim ] power cut at %zu points (%zu single-area cuts lost variables to the in-place rebuild), %zu failed\n",
              Points, Lost, Failed);
  RecordProperty("CutPoints", static_cast<int>(Points));
  RecordProperty("CutPointsFailed", static_cast<int>(Failed));
}

}  // namespace
}  // namespace reclaimtest
