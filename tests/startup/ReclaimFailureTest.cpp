// A flash operation that fails in the middle of a reclaim, at every
// operation in turn (the power-cut runner's failure points), on a two-area store whose other area still holds the
// image the previous reclaim retired (with a variable since deleted and
// another since updated). Whatever the write returns, no deleted variable
// comes back and no value goes back to an older one, before and after a
// reboot, and the next write succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/startup/StartupFixture.h"
#include "testsupport/PowerCut.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/store/VarStore.h"

namespace startup {
namespace {

Bytes Fill(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed * 29 + I * 7 + (I >> 8));
  return B;
}

// Bytes left for records below the next GUID slot and the gap.
size_t Room(emu::Machine& M) {
  vs::VarStoreInfo* S = M.Driver()->StoreSet.Main;
  UINT8* Limit = S->GuidTop - 16 * S->GuidCount - 10;
  return Limit > S->Free ? static_cast<size_t>(Limit - S->Free) : 0;
}

TEST(ReclaimFailure, EveryFailedFlashOperationKeepsDeletesAndNewerValues) {
  constexpr size_t kChunk = 8000;
  for (uint32_t Areas : {2u, 1u}) {
    SCOPED_TRACE(std::to_string(Areas) + " area(s)");
    // One area is rebuilt in place, variable by variable: a failure there may
    // lose variables, but never bring back a deleted or older one.
    const bool MayLose = Areas == 1;
    emu::MachineConfig Config = SmallConfig();
    Config.Flash.AreaCount = Areas;
    emu::Machine M(Config);
    ASSERT_TRUE(M.Valid()) << M.Error();
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const UINTN AreaA = M.Driver()->FlashOps.MainArea;

    ASSERT_EQ(M.SetVariable(u"Gone", kVendor, A_NV_BS_RT, Fill(100, 1)), EFI_SUCCESS);
    ASSERT_EQ(M.SetVariable(u"Kept", kVendor, A_NV_BS_RT, Fill(200, 2)), EFI_SUCCESS);
    // Updates until one has reclaimed; with two areas the area left behind
    // then holds Gone and the first value of Kept.
    uint8_t Seed = 10;
    for (bool Reclaimed = false; !Reclaimed;) {
      UINT8* FreeBefore = M.Driver()->StoreSet.Main->Free;
      ASSERT_EQ(M.SetVariable(u"Filler", kVendor, A_NV_BS_RT, Fill(kChunk, Seed++)), EFI_SUCCESS);
      Reclaimed = M.Driver()->StoreSet.Main->Free < FreeBefore;
      ASSERT_LT(Seed, 40);
    }
    if (Areas == 2) {
      ASSERT_NE(M.Driver()->FlashOps.MainArea, AreaA);
    }
    ASSERT_EQ(M.SetVariable(u"Gone", kVendor, 0, {}), EFI_SUCCESS);
    const Bytes Kept = Fill(200, 3);
    ASSERT_EQ(M.SetVariable(u"Kept", kVendor, A_NV_BS_RT, Kept), EFI_SUCCESS);
    Bytes Filler;
    while (Room(M) >= kChunk + 10 + 64) {
      Filler = Fill(kChunk, Seed++);
      ASSERT_EQ(M.SetVariable(u"Filler", kVendor, A_NV_BS_RT, Filler), EFI_SUCCESS);
    }
    ASSERT_FALSE(Filler.empty());
    const Bytes Start = M.Flash().Snapshot();
    const Bytes Pending = Fill(kChunk, 99);

    auto Check = [&](const std::string& When, bool* Lost) {
      Bytes Data;
      EXPECT_EQ(M.GetVariable(u"Gone", kVendor, &Data), EFI_NOT_FOUND) << When << ": a deleted variable is back";
      EFI_STATUS St = M.GetVariable(u"Kept", kVendor, &Data);
      if (MayLose && St == EFI_NOT_FOUND) {
        *Lost = true;
      } else {
        EXPECT_EQ(St, EFI_SUCCESS) << When;
        EXPECT_EQ(Data, Kept) << When << ": Kept went back to an older value";
      }
      St = M.GetVariable(u"Filler", kVendor, &Data);
      if (MayLose && St == EFI_NOT_FOUND) {
        *Lost = true;
      } else {
        EXPECT_EQ(St, EFI_SUCCESS) << When;
        EXPECT_TRUE(Data == Filler || Data == Pending) << When << ": Filler holds neither its last nor its new value";
      }
    };
    size_t Errors = 0;
    vstest::RunFaults({std::to_string(Areas) + " area(s): the write that reclaims", vstest::Faults::Failures(),
                       [&](vstest::FaultCase& C) {
      EXPECT_TRUE(M.Flash().RestoreSnapshot(Start));
      EXPECT_EQ(M.Reboot(), EFI_SUCCESS);
      UINT8* FreeBefore = M.Driver()->StoreSet.Main->Free;
      C.Arm(M.Flash());
      EFI_STATUS St = M.SetVariable(u"Filler", kVendor, A_NV_BS_RT, Pending);
      if (!C.Settle(M.Flash())) {
        // Without a fault the write reclaims (with two areas, into the first again).
        EXPECT_EQ(St, EFI_SUCCESS);
        EXPECT_LT(M.Driver()->StoreSet.Main->Free, FreeBefore);
        if (Areas == 2) {
          EXPECT_EQ(M.Driver()->FlashOps.MainArea, AreaA);
        }
        return vstest::Verdict::Ok;
      }
      Errors += EFI_ERROR(St) ? 1 : 0;
      bool Lost = false;
      Check("after the write", &Lost);
      EXPECT_EQ(M.Reboot(), EFI_SUCCESS);
      Check("after a reboot", &Lost);
      EXPECT_EQ(M.SetVariable(u"Next", kVendor, A_NV_BS_RT, Fill(16, 5)), EFI_SUCCESS);
      Check("after the next write", &Lost);
      return Lost ? vstest::Verdict::Loss : vstest::Verdict::Ok;
    }});
    if (std::getenv("VARSTORE_FAULT") == nullptr) {  // (a replay runs one point)
      EXPECT_GT(Errors, 0u) << "no injected failure reached the write's status";
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace startup

namespace startup {
namespace {

size_t VisibleInMain(emu::Machine& M) {
  vs::VarStoreInfo* S = M.Driver()->StoreSet.Main;
  size_t N = 0;
  for (UINT8* R = vs::FirstVisible(S); R != nullptr; R = vs::NextVisible(R, S)) ++N;
  return N;
}

// A full store and one more small new variable: the second attempt keeps only
// the essential variables. The write succeeds, and the platform hears how
// many variables it cost.
TEST(ReclaimSecondAttempt, DroppedVariablesAreReported) {
  emu::Machine M(SmallConfig());
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  for (int I = 0; Room(M) > 400; ++I) {
    ASSERT_EQ(M.SetVariable(u"Var" + std::u16string(1, u'A' + I % 26) + std::u16string(1, u'a' + I / 26 % 26) +
                                std::u16string(1, u'a' + I / 676),
                            kVendor, A_NV_BS_RT, Fill(100, static_cast<uint8_t>(I))),
              EFI_SUCCESS);
  }
  // Nothing dropped so far.
  const auto& Codes = M.Plat().StatusCodes();
  EXPECT_FALSE(Codes.Contains(smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_RECLAIM_DROPPED));
  const size_t Before = VisibleInMain(M);
  ASSERT_GT(Before, 100u);
  const size_t Seen = Codes.Size();

  ASSERT_EQ(M.SetVariable(u"Last", kVendor, A_NV_BS_RT, Fill(348, 9)), EFI_SUCCESS);
  const size_t After = VisibleInMain(M);
  ASSERT_LT(After, Before);
  size_t Reports = 0;
  for (size_t I = Seen; I < Codes.Size(); ++I) {
    const emu::StatusCodeRecord& R = Codes.Records()[I];
    if (R.Type != smmenv::STATUS_ERROR_MAJOR || R.Value != smmenv::STATUS_RECLAIM_DROPPED) continue;
    ++Reports;
    EXPECT_EQ(R.Instance, Before + 1 - After);
  }
  EXPECT_EQ(Reports, 1u);
  Bytes Data;
  EXPECT_EQ(M.GetVariable(u"Last", kVendor, &Data), EFI_SUCCESS);
}

}  // namespace
}  // namespace startup
