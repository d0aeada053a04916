// Flash primitives and FlashStoreOps on the emulated NOR flash. After every
// failed operation the memory image must equal what the flash holds.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "tests/access/AccessFixture.h"
#include "testsupport/PowerCut.h"
#include "varstore/access/FlashInterface.h"
#include "varstore/access/FlashPrimitives.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/store/StoreAccessOps.h"

using namespace accesstest;

namespace {

const EFI_GUID kGuid = MakeGuid(1);

void FillPattern(uint8_t* P, size_t N) {
  for (size_t I = 0; I < N; ++I) P[I] = static_cast<uint8_t>((I * 7 + 3) & 0x7F);
}

TEST(FlashStorePrimitives, EraseSavesAndRestoresThePartialBlocks) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x2000, false);
  FillPattern(Fs.Flash->Data(), Fs.Flash->Size());
  std::vector<uint8_t> Before = Fs.Flash->Snapshot();
  Fs.Flash->WriteEnable();
  Fs.Flash->ResetStats();

  ASSERT_TRUE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0x1FF0), 0x20));
  const uint8_t* F = Fs.Flash->Data();
  for (size_t I = 0; I < Fs.Flash->Size(); ++I) {
    bool Inside = I >= 0x1FF0 && I < 0x2010;
    ASSERT_EQ(F[I], Inside ? 0xFF : Before[I]) << "offset " << I;
  }
  EXPECT_EQ(Fs.Flash->Stats().BlocksErased, 2u);
  EXPECT_EQ(Fs.Flash->Stats().BytesProgrammed, 0xFF0u + 0xFF0u);
  EXPECT_EQ(Fs.Flash->Stats().Writes, 2u);
  EXPECT_EQ(Drv->Scratch.InUse, 0);

  // Aligned whole blocks need no saving and no scratch block.
  Drv->Scratch.Base = nullptr;
  Fs.Flash->ResetStats();
  ASSERT_TRUE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0x1000), 0x1000));
  EXPECT_EQ(Fs.Flash->Stats().Reads, 0u);
  EXPECT_EQ(Fs.Flash->Stats().Writes, 0u);
  EXPECT_TRUE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0), 0));
}

TEST(FlashStorePrimitives, EraseWithoutRoomToSaveErasesNothing) {
  TestDriver Drv(8159);  // one byte short of the 8160 bytes to save
  FlashStore Fs(Drv, 0x2000, false);
  FillPattern(Fs.Flash->Data(), Fs.Flash->Size());
  std::vector<uint8_t> Before = Fs.Flash->Snapshot();
  EXPECT_FALSE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0x1FF0), 0x20));
  EXPECT_EQ(Fs.Flash->Snapshot(), Before);
  EXPECT_EQ(Fs.Flash->Stats().Erases, 0u);

  // A pool with every block taken refuses too.
  TestDriver Full;
  FlashStore Fs2(Full, 0x2000, false);
  UINT8* Blocks[3];
  for (auto& B : Blocks) B = vs::ScratchAlloc(&Full->Scratch, 1);
  EXPECT_FALSE(vs::FlashErase(&Fs2.Ops(), Fs2.Flash->AddressOf(0x10), 0x20));
  for (auto* B : Blocks) vs::ScratchFree(&Full->Scratch, B);
  EXPECT_EQ(Full->Scratch.InUse, 0);
}

TEST(FlashStorePrimitives, FailuresAreReportedAndReleaseTheScratchBlock) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x2000, false);
  FillPattern(Fs.Flash->Data(), Fs.Flash->Size());
  std::vector<uint8_t> Before = Fs.Flash->Snapshot();
  Fs.Flash->WriteEnable();

  // Read head, read tail, erase: the erase fails. Erase failures are reported even at runtime.
  Drv->Runtime = 1;
  Fs.Flash->FailOperation(3);
  EXPECT_FALSE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0x1FF0), 0x20));
  EXPECT_EQ(Fs.Flash->Snapshot(), Before);
  EXPECT_EQ(FlashErrors(), 1u);
  EXPECT_EQ(Drv->Scratch.InUse, 0);

  // A failed read of the bytes to save stops before the erase, unreported.
  Fs.Flash->FailOperation(1);
  EXPECT_FALSE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0x1FF0), 0x20));
  EXPECT_EQ(Fs.Flash->Snapshot(), Before);
  EXPECT_EQ(Drv->Scratch.InUse, 0);
  EXPECT_EQ(FlashErrors(), 1u);

  // A failed write-back is reported.
  Fs.Flash->FailOperation(4);
  EXPECT_FALSE(vs::FlashErase(&Fs.Ops(), Fs.Flash->AddressOf(0x1FF0), 0x20));
  EXPECT_EQ(FlashErrors(), 2u);
  EXPECT_EQ(Drv->Scratch.InUse, 0);

  // Write failures are reported only before runtime.
  const UINT8 Zero[2] = {0, 0};
  Fs.Flash->FailOperation(1);
  EXPECT_FALSE(vs::FlashWrite(&Fs.Ops(), Fs.Flash->AddressOf(0x100), 2, Zero));
  EXPECT_EQ(FlashErrors(), 2u);
  Drv->Runtime = 0;
  Fs.Flash->FailOperation(1);
  EXPECT_FALSE(vs::FlashWrite(&Fs.Ops(), Fs.Flash->AddressOf(0x100), 2, Zero));
  EXPECT_EQ(FlashErrors(), 3u);
  EXPECT_TRUE(vs::FlashWrite(&Fs.Ops(), Fs.Flash->AddressOf(0x100), 0, nullptr));
}

// A device whose erase does its work and then reports a failure.
EFI_STATUS EFIAPI EraseThenFail(UINTN Address, UINTN Size) {
  emu::EmuFlash::Table()->Erase(Address, Size);
  return EFI_DEVICE_ERROR;
}

TEST(FlashStorePrimitives, ErasePartlyDoneBeforeFailingGetsItsNeighboursBack) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, false);
  ASSERT_EQ(Fs.Load(), vs::StoreFormatted);
  vs::FlashInterface Lying = *Fs.Flash->Interface();
  Lying.Erase = EraseThenFail;
  Fs.Ops().Flash = &Lying;

  vs::StoreAccessOps* Ops = Fs.AccessOps();
  std::vector<uint8_t> Records(0x3000);
  FillPattern(Records.data(), Records.size());
  ASSERT_TRUE(Ops->BeginUpdate(Ops, Fs.Image.data(), Fs.Image.size()));
  ASSERT_TRUE(Ops->ProgramRange(Ops, Fs.Image.data() + 0x100, Records.size(), Records.data()));
  std::vector<uint8_t> Before = Fs.Image;

  StatusLog().clear();
  EXPECT_FALSE(Ops->EraseRange(Ops, Fs.Image.data() + 0x1FF0, 0x20));
  Ops->EndUpdate(Ops, Fs.Image.data(), Fs.Image.size());
  EXPECT_EQ(FlashErrors(), 1u);
  EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
  // Only the range itself may have changed; the rest of both blocks is back.
  for (size_t I = 0; I < Fs.Image.size(); ++I) {
    if (I >= 0x1FF0 && I < 0x2010) continue;
    ASSERT_EQ(Fs.Image[I], Before[I]) << "offset " << I;
  }
  EXPECT_EQ(Drv->Scratch.InUse, 0);
}

class FlashStoreOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fs = std::make_unique<FlashStore>(Drv);
    ASSERT_EQ(Fs->Load(), vs::StoreFormatted);
    ASSERT_TRUE(Fs->ImageMatchesFlash());
  }
  TestDriver Drv;
  std::unique_ptr<FlashStore> Fs;
};

TEST_F(FlashStoreOpsTest, EraseRangeOverErasedMemoryMakesNoFlashCall) {
  vs::StoreAccessOps* Ops = Fs->AccessOps();
  Fs->Flash->ResetStats();
  // Unaligned start and odd length exercise both comparison paths.
  EXPECT_TRUE(Ops->EraseRange(Ops, Fs->Image.data() + 0x201, 0x1003));
  EXPECT_TRUE(Ops->EraseRange(Ops, Fs->Image.data() + 0x200, 0x1000));
  EXPECT_TRUE(Ops->EraseRange(Ops, Fs->Image.data() + 0x200, 0));
  EXPECT_EQ(Fs->Flash->Stats().Operations, 0u);
}

TEST_F(FlashStoreOpsTest, ProgramAndEraseKeepImageAndFlashEqual) {
  vs::StoreAccessOps* Ops = Fs->AccessOps();
  UINT8* P = Fs->Image.data() + 0x1FF8;  // straddles a block boundary
  const UINT8 Bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(Ops->BeginUpdate(Ops, Fs->Image.data(), Fs->Image.size()));
  EXPECT_TRUE(Ops->ProgramRange(Ops, P, sizeof(Bytes), Bytes));
  EXPECT_TRUE(Fs->ImageMatchesFlash()) << Fs->Mismatch();
  // Source equal to destination: the image already holds the bytes.
  std::memset(P + 0x100, 0x5A, 8);
  EXPECT_TRUE(Ops->ProgramRange(Ops, P + 0x100, 8, P + 0x100));
  EXPECT_TRUE(Fs->ImageMatchesFlash()) << Fs->Mismatch();
  EXPECT_TRUE(Ops->EraseRange(Ops, P + 4, 8));
  EXPECT_TRUE(Fs->ImageMatchesFlash()) << Fs->Mismatch();
  EXPECT_EQ(P[3], 4);
  EXPECT_EQ(P[4], 0xFF);
  EXPECT_EQ(P[12], 13);
  EXPECT_EQ(P[0x100], 0x5A) << "the rest of the touched blocks survives";
  EXPECT_EQ(Fs->Image[95], vs::STATE_BYTE_IN_FORCE);
  Ops->EndUpdate(Ops, Fs->Image.data(), Fs->Image.size());
  EXPECT_EQ(Drv->Scratch.InUse, 0);
}

TEST_F(FlashStoreOpsTest, FailedProgramAndEraseReReadTheFlash) {
  vs::StoreAccessOps* Ops = Fs->AccessOps();
  UINT8* P = Fs->Image.data() + 0x300;
  const UINT8 Bytes[4] = {0x10, 0x20, 0x30, 0x40};
  ASSERT_TRUE(Ops->BeginUpdate(Ops, Fs->Image.data(), Fs->Image.size()));

  Fs->Flash->FailOperation(1);
  EXPECT_FALSE(Ops->ProgramRange(Ops, P, 4, Bytes));
  EXPECT_TRUE(Fs->ImageMatchesFlash()) << Fs->Mismatch();
  EXPECT_EQ(P[0], 0xFF);

  // An image assembled in place and then refused by the flash is read back.
  std::memcpy(P, Bytes, 4);
  Fs->Flash->FailOperation(1);
  EXPECT_FALSE(Ops->ProgramRange(Ops, P, 4, P));
  EXPECT_TRUE(Fs->ImageMatchesFlash()) << Fs->Mismatch();

  ASSERT_TRUE(Ops->ProgramRange(Ops, P, 4, Bytes));
  for (UINTN Op = 1; Op <= 3; ++Op) {  // read head, read tail, erase
    Fs->Flash->FailOperation(Op);
    EXPECT_FALSE(Ops->EraseRange(Ops, P, 4)) << Op;
    EXPECT_TRUE(Fs->ImageMatchesFlash()) << Op << ": " << Fs->Mismatch();
    EXPECT_EQ(P[1], 0x20) << Op;
  }
  EXPECT_EQ(Drv->Scratch.InUse, 0);
  Ops->EndUpdate(Ops, Fs->Image.data(), Fs->Image.size());
}

TEST_F(FlashStoreOpsTest, BeginUpdateFailureIsReportedBeforeRuntimeOnly) {
  vs::StoreAccessOps* Ops = Fs->AccessOps();
  StatusLog().clear();
  Fs->Flash->FailOperation(1);
  EXPECT_FALSE(Ops->BeginUpdate(Ops, Fs->Image.data(), Fs->Image.size()));
  EXPECT_EQ(FlashErrors(), 1u);
  Drv->Runtime = 1;
  Fs->Flash->FailOperation(1);
  EXPECT_FALSE(Ops->BeginUpdate(Ops, Fs->Image.data(), Fs->Image.size()));
  EXPECT_EQ(FlashErrors(), 1u);
  EXPECT_TRUE(Ops->BeginUpdate(Ops, Fs->Image.data(), Fs->Image.size()));
  EXPECT_TRUE(Fs->Flash->WriteEnabled());
  EXPECT_TRUE(Ops->EndUpdate(Ops, Fs->Image.data(), Fs->Image.size()));
  EXPECT_FALSE(Fs->Flash->WriteEnabled());
}

// FormatStore with each of its flash operations failing in turn.
void FormatWithEachFailure(bool TwoAreas, bool DamageHeader) {
  std::string Name = std::string("format, ") + (TwoAreas ? "two areas" : "one area") + (DamageHeader ? ", damaged header" : "");
  vstest::RunFaults({Name, vstest::Faults::Failures(), [&](vstest::FaultCase& C) {
    TestDriver Drv;
    FlashStore Fs(Drv, 0x4000, TwoAreas);
    EXPECT_EQ(Fs.Load(), vs::StoreFormatted);
    EXPECT_EQ(vs::AppendRecord(u"Var", &kGuid, NV_BS_RT, 4, "abcd", &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    if (DamageHeader) {
      // A length that disagrees with the store makes FormatStore rewrite the
      // header, in the image and in the area it leaves.
      UINT8 Wrong[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      vs::StoreAccessOps* Ops = Fs.AccessOps();
      EXPECT_TRUE(Ops->BeginUpdate(Ops, Fs.Image.data(), 8));
      EXPECT_TRUE(Ops->ProgramRange(Ops, Fs.Image.data() + 0x20, 8, Wrong));
      Ops->EndUpdate(Ops, Fs.Image.data(), 8);
    }
    EXPECT_TRUE(Fs.ImageMatchesFlash());
    UINTN MainBefore = Fs.Ops().MainArea;
    C.Arm(*Fs.Flash);
    EFI_STATUS St = Fs.AccessOps()->FormatStore(Fs.AccessOps(), Fs.Image.data(), Fs.Image.size());
    C.Settle(*Fs.Flash);
    EXPECT_EQ(Drv->Scratch.InUse, 0);
    if (!EFI_ERROR(St)) {
      EXPECT_EQ(St, TwoAreas ? EFI_SUCCESS : vs::EmptiedInPlace);
      if (!C.DryRun()) {
        EXPECT_GT(C.Point()->Operation, 2u) << "a failure must be noticed";
      }
      if (TwoAreas) {
        EXPECT_NE(Fs.Ops().MainArea, MainBefore);
        EXPECT_EQ(Fs.StateByteOf(Fs.Ops().MainArea), vs::STATE_BYTE_REBUILDING);
        EXPECT_EQ(Fs.StateByteOf(Fs.Ops().BackupArea), vs::STATE_BYTE_IN_FORCE) << "old area untouched";
      }
    } else {
      EXPECT_EQ(St, EFI_DEVICE_ERROR);
    }
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
    return vstest::Verdict::Ok;
  }});
}

TEST(FlashStoreFormat, EveryFailedStepLeavesImageEqualToFlash) {
  FormatWithEachFailure(true, false);
  FormatWithEachFailure(true, true);
  FormatWithEachFailure(false, false);
  FormatWithEachFailure(false, true);
}

TEST(FlashStoreFormat, TooSmallAStoreIsRefused) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, true);
  std::vector<uint8_t> Small(vs::STORE_HEADER_PROBE - 1, 0xFF);
  Fs.Flash->ResetStats();
  EXPECT_EQ(Fs.AccessOps()->FormatStore(Fs.AccessOps(), Small.data(), Small.size()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Fs.Flash->Stats().Operations, 0u);
  UINT32 HeaderSize = 0;
  EXPECT_EQ(Fs.AccessOps()->LoadStore(Fs.AccessOps(), Small.data(), Small.size(), FALSE, &HeaderSize), EFI_OUT_OF_RESOURCES);
}

TEST(FlashStoreFinish, FailuresLeaveImageEqualToFlash) {
  // enable, retire, disable, enable, mark in force, disable: a failed disable is ignored.
  const bool Fails[] = {true, true, false, true, true, false};
  vstest::RunFaults({"finish format", vstest::Faults::Failures(), [&](vstest::FaultCase& C) {
    TestDriver Drv;
    FlashStore Fs(Drv, 0x4000, true);
    EXPECT_EQ(Fs.Load(), vs::StoreFormatted);
    EXPECT_EQ(Fs.AccessOps()->FormatStore(Fs.AccessOps(), Fs.Image.data(), Fs.Image.size()), EFI_SUCCESS);
    UINTN Old = Fs.Ops().BackupArea, New = Fs.Ops().MainArea;
    C.Arm(*Fs.Flash);
    EFI_STATUS St = Fs.AccessOps()->FinishFormat(Fs.AccessOps(), FALSE, Fs.Image.data());
    const uint64_t N = C.Settle(*Fs.Flash) ? C.Point()->Operation : 99;
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
    if (N == 99) {
      EXPECT_EQ(St, EFI_SUCCESS);
    } else {
      EXPECT_LE(N, std::size(Fails));
      EXPECT_EQ(St, Fails[N - 1] ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    }
    EXPECT_EQ(Fs.StateByteOf(Old), N <= 2 ? vs::STATE_BYTE_IN_FORCE : vs::STATE_BYTE_RETIRED);
    EXPECT_EQ(Fs.StateByteOf(New), N <= 5 && N != 3 ? vs::STATE_BYTE_REBUILDING : vs::STATE_BYTE_IN_FORCE);
    return vstest::Verdict::Ok;
  }});

  // Undo after a failed rebuild swaps the roles back; one area needs nothing.
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, true);
  ASSERT_EQ(Fs.Load(), vs::StoreFormatted);
  UINTN Main = Fs.Ops().MainArea;
  ASSERT_EQ(Fs.AccessOps()->FormatStore(Fs.AccessOps(), Fs.Image.data(), Fs.Image.size()), EFI_SUCCESS);
  EXPECT_EQ(Fs.AccessOps()->FinishFormat(Fs.AccessOps(), TRUE, Fs.Image.data()), EFI_SUCCESS);
  EXPECT_EQ(Fs.Ops().MainArea, Main);
  EXPECT_EQ(static_cast<UINTN>(Fs.Ops().FlashDelta), Main - reinterpret_cast<UINTN>(Fs.Image.data()));
}

TEST(FlashStoreCheck, DetectsOtherWritersAndStaleImages) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, true);
  ASSERT_EQ(Fs.Load(), vs::StoreFormatted);
  vs::StoreAccessOps* Ops = Fs.AccessOps();
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_SUCCESS);

  // Another writer puts a complete image (state 0x07) into the second area.
  uint8_t* Backup = Fs.Flash->Data() + Fs.Flash->OffsetOf(Fs.Ops().BackupArea);
  std::vector<uint8_t> Saved(Backup, Backup + Fs.AreaSize);
  std::memset(Backup, 0xFF, Fs.AreaSize);
  WriteStoreHeader(Backup, Fs.AreaSize, vs::STATE_BYTE_COMPLETE);
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_MEDIA_CHANGED);
  // ... or a rebuilt area that is in force too (marked for update): the current one still wins.
  Backup[95] = vs::STATE_BYTE_IN_FORCE;
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_SUCCESS);
  // ... or a complete image into the area in force.
  std::memcpy(Backup, Saved.data(), Saved.size());
  uint8_t* Main = Fs.Flash->Data() + Fs.Flash->OffsetOf(Fs.Ops().MainArea);
  Main[95] = vs::STATE_BYTE_COMPLETE;
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_MEDIA_CHANGED);
  // The area in force erased from outside.
  std::memset(Main, 0xFF, Fs.AreaSize);
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_VOLUME_CORRUPTED);

  // Images that are no store in force.
  std::vector<uint8_t> NoHeader(Fs.AreaSize, 0xFF);
  EXPECT_EQ(Ops->CheckStore(Ops, NoHeader.data()), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Rebuilding = Fs.Image;
  Rebuilding[95] = vs::STATE_BYTE_REBUILDING;
  EXPECT_EQ(Ops->CheckStore(Ops, Rebuilding.data()), EFI_INVALID_PARAMETER);
}

TEST(FlashStoreCheck, SingleAreaChangedFromOutside) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, false);
  ASSERT_EQ(Fs.Load(), vs::StoreFormatted);
  vs::StoreAccessOps* Ops = Fs.AccessOps();
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_SUCCESS);
  uint8_t* Main = Fs.Flash->Data() + Fs.Flash->OffsetOf(Fs.AreaA);
  Main[95] = vs::STATE_BYTE_RETIRED;
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_VOLUME_CORRUPTED);
  Main[95] = vs::STATE_BYTE_COMPLETE;
  EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_MEDIA_CHANGED);
}

TEST(FlashStoreLoad, BlankAreasAreFormattedUnlessRepairIsOff) {
  {
    TestDriver Drv;
    FlashStore Fs(Drv, 0x4000, true);
    EXPECT_EQ(Fs.Load(true), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Fs.Flash->Stats().Writes, 0u) << "nothing repaired";
    EXPECT_EQ(Fs.Load(false), vs::StoreFormatted);
    EXPECT_EQ(Fs.Store.HeaderSize, 96u);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaA), vs::STATE_BYTE_RETIRED);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaB), vs::STATE_BYTE_IN_FORCE);
    EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaB);
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
    EXPECT_EQ(FormatReports(), 1u);
    EXPECT_EQ(Fs.Store.Free, Fs.Store.Begin + 96);
    // Loaded again, it is simply in force.
    Fs.Attach();
    EXPECT_EQ(Fs.Load(), EFI_SUCCESS);
    EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaB);
  }
  {
    TestDriver Drv;
    FlashStore Fs(Drv, 0x4000, false);
    EXPECT_EQ(Fs.Load(true), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Fs.Load(false), vs::StoreFormatted);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaA), vs::STATE_BYTE_IN_FORCE);
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
  }
}

TEST(FlashStoreLoad, StateByteBehindTheLargestHeaderIsRead) {
  // Area A in force with a 376-byte header: its state byte is at offset 399.
  for (bool TwoAreas : {false, true}) {
    TestDriver Drv;
    FlashStore Fs(Drv, 0x4000, TwoAreas);
    uint8_t* A = Fs.Flash->Data();
    ASSERT_EQ(WriteStoreHeader(A, Fs.AreaSize, vs::STATE_BYTE_IN_FORCE, 212, 160), 376u);
    ASSERT_EQ(A[399], vs::STATE_BYTE_IN_FORCE);
    if (TwoAreas) WriteStoreHeader(A + Fs.AreaSize, Fs.AreaSize, vs::STATE_BYTE_RETIRED, 212, 160);
    EXPECT_EQ(Fs.Load(true), EFI_SUCCESS) << TwoAreas;
    EXPECT_EQ(Fs.Store.HeaderSize, 400u);
    EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaA);
    EXPECT_EQ(Fs.Flash->Stats().Writes, 0u);
  }
}

TEST(FlashStoreLoad, CompleteImageIsMarkedAndWrongLengthRefused) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, true);
  uint8_t* B = Fs.Flash->Data() + Fs.AreaSize;
  WriteStoreHeader(Fs.Flash->Data(), Fs.AreaSize, vs::STATE_BYTE_IN_FORCE);
  WriteStoreHeader(B, Fs.AreaSize, vs::STATE_BYTE_COMPLETE);
  // With repair off the complete image is taken as it stands.
  EXPECT_EQ(Fs.Load(true), EFI_SUCCESS);
  EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaB);
  EXPECT_EQ(B[95], vs::STATE_BYTE_COMPLETE);
  Fs.Attach();
  EXPECT_EQ(Fs.Load(false), vs::StoreRemarked);
  EXPECT_EQ(B[95], vs::STATE_BYTE_IN_FORCE);
  EXPECT_EQ(Fs.Image[95], vs::STATE_BYTE_IN_FORCE);
  EXPECT_TRUE(Fs.ImageMatchesFlash());

  // Failing to mark it is a device error.
  TestDriver Drv2;
  FlashStore Fs2(Drv2, 0x4000, false);
  WriteStoreHeader(Fs2.Flash->Data(), Fs2.AreaSize, vs::STATE_BYTE_COMPLETE);
  Fs2.Flash->FailOperation(3);  // read probe, read area, write enable
  EXPECT_EQ(Fs2.Load(false), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Fs2.ImageMatchesFlash());

  // An area whose volume length is not the store size is refused.
  TestDriver Drv3;
  FlashStore Fs3(Drv3, 0x4000, false);
  WriteStoreHeader(Fs3.Flash->Data(), 0x2000, vs::STATE_BYTE_IN_FORCE);
  EXPECT_EQ(Fs3.Load(false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fs3.Store.HeaderSize, 96u) << "the header size is still given";
}

TEST(FlashStoreLoad, FailedRepairFormatDoesNotSwapTheAreas) {
  // Two blank areas; the first erase of the repair fails before any swap.
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, true);
  Fs.Flash->FailOperation(5);  // read probe A, read probe B, read area, write enable, erase
  EXPECT_EQ(Fs.Load(false), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaA) << "a swap that never happened is not undone";
  EXPECT_EQ(Fs.Ops().BackupArea, Fs.AreaB);
  EXPECT_TRUE(Fs.ImageMatchesFlash());
  Fs.Flash->ClearFaults();
  Fs.Attach();
  EXPECT_EQ(Fs.Load(false), vs::StoreFormatted);
}

// The area switch of a rebuild, step by step: Old lives in the area in force,
// New is written into the other one. A reset at any point loads exactly one of them.
class FlashStoreRebuild : public ::testing::Test {
 protected:
  void Prepare(FlashStore& Fs) {
    ASSERT_EQ(Fs.Load(), vs::StoreFormatted);
    ASSERT_EQ(vs::AppendRecord(u"Old", &kGuid, NV_BS_RT, 3, "old", &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    // The new contents, assembled in a memory image of the same layout.
    NewImage.assign(Fs.AreaSize, 0xFF);
    DescribeMemoryStore(*Fs.Driver, &NewStore, NewImage.data(), NewImage.size(), Fs.Store.HeaderSize, vs::STORE_NV);
    ASSERT_EQ(vs::AppendRecord(u"New", &kGuid, NV_BS_RT, 3, "new", &NewStore, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  }

  // The commit sequence of a rebuild; stops early on the first failure.
  EFI_STATUS Commit(FlashStore& Fs, std::vector<std::vector<uint8_t>>* Snapshots) {
    vs::StoreAccessOps* Ops = Fs.AccessOps();
    EFI_STATUS St = Ops->FormatStore(Ops, Fs.Store.Begin, Fs.Store.Size);
    if (EFI_ERROR(St)) return St;
    if (Snapshots) Snapshots->push_back(Fs.Flash->Snapshot());
    vs::InitStore(&Fs.Store);
    UINTN Length = static_cast<UINTN>(NewStore.Free - NewStore.FirstRecord);
    bool Ok = Ops->BeginUpdate(Ops, Fs.Store.Begin, Fs.Store.Size) && Ops->ProgramRange(Ops, Fs.Store.FirstRecord, Length, NewStore.FirstRecord);
    if (Ok) {
      Fs.Store.Free = Fs.Store.FirstRecord + Length;
      Fs.Store.GuidCount = NewStore.GuidCount;
      UINTN Slots = 16 * NewStore.GuidCount;
      Ok = Ops->ProgramRange(Ops, Fs.Store.GuidTop + 16 - Slots, Slots, NewStore.GuidTop + 16 - Slots);
    }
    Ops->EndUpdate(Ops, Fs.Store.Begin, Fs.Store.Size);
    if (Snapshots) Snapshots->push_back(Fs.Flash->Snapshot());
    EFI_STATUS F = Ops->FinishFormat(Ops, Ok ? FALSE : TRUE, Fs.Store.Begin);
    if (!Ok) return EFI_DEVICE_ERROR;
    return F;
  }

  // Which of the two variables a fresh load of the flash shows.
  std::string Reload(std::shared_ptr<emu::EmuFlash> Flash) {
    TestDriver Drv;
    Flash->Restart();
    FlashStore Fs(Drv, Flash, 0x4000, true);
    EFI_STATUS St = Fs.Load(true);
    if (EFI_ERROR(St)) return "load failed";
    bool HasOld = false, HasNew = false;
    std::vector<uint8_t> O = ReadVar(&Fs.Store, u"Old", kGuid, &HasOld);
    std::vector<uint8_t> N = ReadVar(&Fs.Store, u"New", kGuid, &HasNew);
    if (HasOld && !HasNew && O == std::vector<uint8_t>{'o', 'l', 'd'}) return "old";
    if (HasNew && !HasOld && N == std::vector<uint8_t>{'n', 'e', 'w'}) return "new";
    return "mixed";
  }

  std::vector<uint8_t> NewImage;
  vs::VarStoreInfo NewStore{};
};

TEST_F(FlashStoreRebuild, StateBytesAndTheAreaALoadPicks) {
  TestDriver Drv;
  FlashStore Fs(Drv);
  Prepare(Fs);
  UINTN Old = Fs.Ops().MainArea, New = Fs.Ops().BackupArea;
  EXPECT_EQ(Fs.StateByteOf(Old), vs::STATE_BYTE_IN_FORCE);

  std::vector<std::vector<uint8_t>> Snaps;
  Snaps.push_back(Fs.Flash->Snapshot());
  ASSERT_EQ(Commit(Fs, &Snaps), EFI_SUCCESS);
  Snaps.push_back(Fs.Flash->Snapshot());
  EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
  EXPECT_EQ(Fs.Ops().MainArea, New);

  auto StateIn = [&](const std::vector<uint8_t>& S, UINTN Area) { return S[Fs.Flash->OffsetOf(Area) + 95]; };
  // before, after FormatStore, after the records, after FinishFormat
  const UINT8 ExpectOld[] = {0xF0, 0xF0, 0xF0, 0xE0};
  const UINT8 ExpectNew[] = {0xE0, 0xFC, 0xFC, 0xF0};
  const char* Picks[] = {"old", "old", "old", "new"};
  ASSERT_EQ(Snaps.size(), 4u);
  for (size_t I = 0; I < Snaps.size(); ++I) {
    EXPECT_EQ(StateIn(Snaps[I], Old), ExpectOld[I]) << I;
    EXPECT_EQ(StateIn(Snaps[I], New), ExpectNew[I]) << I;
    auto Copy = std::make_shared<emu::EmuFlash>(Fs.Flash->Size());
    ASSERT_TRUE(Copy->RestoreSnapshot(Snaps[I]));
    EXPECT_EQ(Reload(Copy), Picks[I]) << I;
  }

  // Between the two state writes of FinishFormat: old retired, new still being rebuilt.
  TestDriver Drv2;
  FlashStore Fs2(Drv2);
  Prepare(Fs2);
  vs::StoreAccessOps* Ops = Fs2.AccessOps();
  ASSERT_EQ(Ops->FormatStore(Ops, Fs2.Store.Begin, Fs2.Store.Size), EFI_SUCCESS);
  Fs2.Flash->FailOperation(4);  // enable, retire, disable, enable for the in-force mark
  EXPECT_EQ(Ops->FinishFormat(Ops, FALSE, Fs2.Store.Begin), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fs2.StateByteOf(Fs2.Ops().BackupArea), vs::STATE_BYTE_RETIRED);
  EXPECT_EQ(Fs2.StateByteOf(Fs2.Ops().MainArea), vs::STATE_BYTE_REBUILDING);
  EXPECT_EQ(Reload(Fs2.Flash), "old");
}

TEST_F(FlashStoreRebuild, PowerCutAnywhereLoadsOldOrNew) {
  std::set<std::string> Seen;
  vstest::RunFaults({"rebuild commit", vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    TestDriver Drv;
    FlashStore Fs(Drv);
    Prepare(Fs);
    C.Arm(*Fs.Flash);
    EFI_STATUS St = Commit(Fs, nullptr);
    const bool Cut = C.Settle(*Fs.Flash);
    std::string Pick = Reload(Fs.Flash);
    EXPECT_TRUE(Pick == "old" || Pick == "new") << Pick;
    Seen.insert(Pick);
    if (!Cut) {
      EXPECT_EQ(St, EFI_SUCCESS);
      EXPECT_EQ(Pick, "new");
    }
    return vstest::Verdict::Ok;
  }});
  EXPECT_EQ(Seen, (std::set<std::string>{"old", "new"}));
}

EFI_STATUS EFIAPI ShiftPointer(UINTN, VOID** Address) {
  *Address = static_cast<UINT8*>(*Address) + 0x1000;
  return EFI_SUCCESS;
}

TEST(FlashStoreConvert, EveryPointerIsConvertedAndTheDeltaFollowsTheImage) {
  TestDriver Drv;
  FlashStore Fs(Drv, 0x4000, true);
  vs::FlashStoreOps& F = Fs.Ops();
  vs::StoreAccessOps* Ops = Fs.AccessOps();
  EXPECT_EQ(Ops->ConvertStorePointers(Ops, Fs.Image.data()), EFI_UNSUPPORTED) << "no runtime services";

  EFI_RUNTIME_SERVICES Rt{};
  Rt.ConvertPointer = ShiftPointer;
  EFI_SYSTEM_TABLE St{};
  St.RuntimeServices = &Rt;
  Drv->Env.SystemTable = &St;
  vs::FlashStoreOps Before = F;
  UINT8* NewImage = Fs.Image.data() + 0x10;
  ASSERT_EQ(Ops->ConvertStorePointers(Ops, NewImage), EFI_SUCCESS);
  EXPECT_EQ(F.MainArea, Before.MainArea + 0x1000);
  EXPECT_EQ(F.BackupArea, Before.BackupArea + 0x1000);
  EXPECT_EQ(reinterpret_cast<UINTN>(F.Flash), reinterpret_cast<UINTN>(Before.Flash) + 0x1000);
  EXPECT_EQ(reinterpret_cast<UINTN>(F.Ops.LoadStore), reinterpret_cast<UINTN>(Before.Ops.LoadStore) + 0x1000);
  EXPECT_EQ(reinterpret_cast<UINTN>(F.Ops.BeginUpdate), reinterpret_cast<UINTN>(Before.Ops.BeginUpdate) + 0x1000);
  EXPECT_EQ(static_cast<UINTN>(F.FlashDelta), F.MainArea - reinterpret_cast<UINTN>(NewImage));
  F = Before;  // the shifted pointers lead nowhere

  // One area: the missing second area stays null.
  TestDriver Drv1;
  FlashStore One(Drv1, 0x4000, false);
  Drv1->Env.SystemTable = &St;
  ASSERT_EQ(One.AccessOps()->ConvertStorePointers(One.AccessOps(), One.Image.data()), EFI_SUCCESS);
  EXPECT_EQ(One.Ops().BackupArea, 0u);
  vs::InitFlashStoreOps(&One.Ops(), Drv1.D.get(), One.Flash->Interface(), One.AreaA, 0);
}

}  // namespace
