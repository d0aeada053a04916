// The flash stand-in must behave like NOR: tests of the store-access layer and
// power-loss campaigns are only as good as these rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "emu/EmuFlash.h"
#include "varstore/access/FlashInterface.h"

namespace {

using emu::CutMode;
using emu::EmuFlash;

// Block k of a device starts at offset k * kBlock, which is how the tests below work out which
// blocks a range touches.
constexpr size_t kBlock = EmuFlash::kBlockSize;

// An empty range counts as equal. The power-cut tests rely on this when a cut leaves nothing done
// and the length they pass is 0.
bool AllEqual(const uint8_t* P, size_t N, uint8_t V) {
  for (size_t I = 0; I < N; ++I) {
    if (P[I] != V) return false;
  }
  return true;
}

// gtest builds a new fixture for each test, so every TEST_F starts with its own erased 16-block
// device, a clear write latch and zero counters.
class EmuFlashTest : public ::testing::Test {
 protected:
  EmuFlash F{16 * kBlock};
  // Read, Write and Erase take mapped addresses, not offsets, and the base is chosen at run time,
  // so tests convert each offset here.
  UINTN At(size_t Offset) { return F.AddressOf(Offset); }
  // A plain store through Data() needs no latch and is no device operation. Tests use it to bring
  // cells to a known state without moving the position at which an injected fault falls.
  void Fill(size_t Offset, size_t N, uint8_t V) { std::memset(F.Data() + Offset, V, N); }
};

TEST_F(EmuFlashTest, FreshDeviceIsErasedAndMappedAtItsAddress) {
  EXPECT_EQ(F.Size(), 16 * kBlock);
  EXPECT_EQ(F.Base() % 4096, 0u);
  EXPECT_TRUE(AllEqual(F.Data(), F.Size(), 0xFF));
  // Base() is also a valid host pointer, so the same bytes can be read through the window and
  // through Data().
  EXPECT_TRUE(AllEqual(reinterpret_cast<const uint8_t*>(F.Base()), F.Size(), 0xFF));
  // A memory-mapped read of the window sees what the device holds.
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  const uint8_t V[4] = {1, 2, 3, 4};
  ASSERT_EQ(F.Write(At(100), 4, V), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(F.Base() + 100), V, 4), 0);

  // 5000 bytes need more than one block, so the size rounds up to two rather than down to one.
  EmuFlash Odd(5000);  // sizes are whole blocks
  EXPECT_EQ(Odd.Size(), 2 * kBlock);
}

// A store into the mapped window bypasses the NOR rules, the latch and power
// cuts: it faults, as on a platform that maps the flash read-only.
TEST_F(EmuFlashTest, MappedWindowIsReadOnly) {
  // The threadsafe style starts the test program again for the death statement instead of carrying
  // on in a bare fork. The store then faults in the child, and the parent's device stays usable
  // for the checks that follow.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(F.Base() + 100) = 0, "");
  // Set-up through Data() shows in the window.
  F.Data()[7] = 0x5A;
  // Data() and the window are two views of the same cells; the first can be written, the second
  // can only be read.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(F.Base())[7], 0x5A);
}

// A weak-bit tear leaves bits that read differently from operation to
// operation; programming them to 0 or erasing their block settles them.
TEST_F(EmuFlashTest, WeakBitTearReadsDifferentlyUntilSettled) {
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  const std::vector<uint8_t> Zeros(64, 0x00);
  // Cut positions count from the next operation, so 1 means the write on the following line. The
  // last argument is the seed that picks the damage.
  F.CutPowerAt(1, CutMode::WeakBits, 3);
  EXPECT_EQ(F.Write(At(0), Zeros.size(), Zeros.data()), EFI_DEVICE_ERROR);
  // Without at least one weak byte the rest of the test would prove nothing, so it stops here.
  ASSERT_GT(F.WeakBytes(), 0u);
  F.Restart();
  std::vector<uint8_t> A(64), B(64);
  bool Differ = false;
  // Two reads of a weak bit can agree by chance. Up to eight pairs are compared, and the loop ends
  // at the first pair that differs.
  for (int I = 0; I < 8 && !Differ; ++I) {
    ASSERT_EQ(F.Read(At(0), 64, A.data()), EFI_SUCCESS);
    ASSERT_EQ(F.Read(At(0), 64, B.data()), EFI_SUCCESS);
    Differ = A != B;
  }
  EXPECT_TRUE(Differ) << "unsettled bits read the same every time";
  // The restart cleared the latch, so it has to be set again before programming.
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  // A weak bit may read 0 when a program wants it left 1: program zeros only.
  ASSERT_EQ(F.Write(At(0), 32, Zeros.data()), EFI_SUCCESS);
  ASSERT_EQ(F.Read(At(0), 32, A.data()), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(A.begin(), A.begin() + 32), std::vector<uint8_t>(32, 0));
  // Only bytes 0..31 were programmed to zero. Bytes 32..63 may still be weak, and erasing the
  // whole block settles those too.
  ASSERT_EQ(F.Erase(At(0), kBlock), EFI_SUCCESS);
  EXPECT_EQ(F.WeakBytes(), 0u);
  EXPECT_TRUE(AllEqual(F.Data(), kBlock, 0xFF));
}

TEST_F(EmuFlashTest, WriteOnlyClearsBits) {
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  const uint8_t First[3] = {0xF0, 0xFF, 0x3C};
  ASSERT_EQ(F.Write(At(10), 3, First), EFI_SUCCESS);
  // Clearing further bits and rewriting the same value are both fine.
  const uint8_t Second[3] = {0x30, 0xFF, 0x3C};
  // Going from 0xF0 to 0x30 clears bits 7 and 6 and raises none, so it needs no erase. The other
  // two bytes are programmed with the value they already hold.
  ASSERT_EQ(F.Write(At(10), 3, Second), EFI_SUCCESS);
  EXPECT_EQ(F.Data()[10], 0x30);

  // One byte that needs a 0 -> 1 refuses the whole write, bytes before it included.
  const uint8_t Bad[3] = {0x00, 0x00, 0x3D};
  // 0x3D over 0x3C needs bit 0 raised. The first two bytes would be legal on their own, so finding
  // them unchanged shows that the whole buffer is checked before any cell is programmed.
  EXPECT_EQ(F.Write(At(10), 3, Bad), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.Data()[10], 0x30);
  EXPECT_EQ(F.Data()[11], 0xFF);
  EXPECT_EQ(F.Data()[12], 0x3C);
  // Two accepted writes of 3 bytes make 6. Bytes whose value did not change are counted, and the
  // refused write adds nothing.
  EXPECT_EQ(F.Stats().BytesProgrammed, 6u);
}

TEST_F(EmuFlashTest, EraseTakesEveryBlockTheRangeTouches) {
  // Starting from all zeros makes each erased block stand out as 0xFF.
  Fill(0, F.Size(), 0x00);
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  // One byte in block 1 erases all of block 1 and nothing else.
  ASSERT_EQ(F.Erase(At(2 * kBlock - 1), 1), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(F.Data(), kBlock, 0x00));
  EXPECT_TRUE(AllEqual(F.Data() + kBlock, kBlock, 0xFF));
  EXPECT_TRUE(AllEqual(F.Data() + 2 * kBlock, kBlock, 0x00));
  // Two bytes straddling a boundary erase both blocks.
  ASSERT_EQ(F.Erase(At(4 * kBlock - 1), 2), EFI_SUCCESS);
  // Offset 4 * kBlock - 1 is the last byte of block 3, so two bytes from there reach into block 4.
  // Blocks 2 and 5 on either side must keep their zeros.
  EXPECT_TRUE(AllEqual(F.Data() + 2 * kBlock, kBlock, 0x00));
  EXPECT_TRUE(AllEqual(F.Data() + 3 * kBlock, 2 * kBlock, 0xFF));
  EXPECT_TRUE(AllEqual(F.Data() + 5 * kBlock, kBlock, 0x00));
  // One block from the first erase and two from the second.
  EXPECT_EQ(F.Stats().BlocksErased, 3u);
  // A zero-length erase touches nothing.
  ASSERT_EQ(F.Erase(At(6 * kBlock), 0), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(F.Data() + 6 * kBlock, kBlock, 0x00));
}

TEST_F(EmuFlashTest, WriteAndEraseNeedTheWriteLatch) {
  // Block 0 is zeroed so that an erase wrongly let through would show, while block 1 stays 0xFF so
  // that a write let through would show.
  Fill(0, kBlock, 0x00);
  const uint8_t Zero = 0;
  EXPECT_EQ(F.Write(At(kBlock), 1, &Zero), EFI_ACCESS_DENIED);
  EXPECT_EQ(F.Erase(At(0), 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(F.Data()[kBlock], 0xFF);
  EXPECT_EQ(F.Data()[0], 0x00);
  // A non-zero start value proves that the read really stored the 0x00.
  uint8_t Out = 1;
  EXPECT_EQ(F.Read(At(0), 1, &Out), EFI_SUCCESS);  // reads need no latch
  EXPECT_EQ(Out, 0x00);

  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  EXPECT_TRUE(F.WriteEnabled());
  EXPECT_EQ(F.Write(At(kBlock), 1, &Zero), EFI_SUCCESS);
  EXPECT_EQ(F.Write(At(kBlock + 1), 1, &Zero), EFI_SUCCESS);  // the latch stays set
  ASSERT_EQ(F.WriteDisable(), EFI_SUCCESS);
  EXPECT_EQ(F.Write(At(kBlock + 2), 1, &Zero), EFI_ACCESS_DENIED);
  EXPECT_EQ(F.Data()[kBlock + 2], 0xFF);
}

TEST_F(EmuFlashTest, OutOfRangeIsRefusedBeforeAnythingHappens) {
  // With the latch set, a refusal below can come only from the range check and not from
  // EFI_ACCESS_DENIED.
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  std::vector<uint8_t> Buf(2 * kBlock, 0);
  struct Case {
    UINTN Address;
    UINTN Size;
    bool Ok;
  };
  const UINTN End = F.Base() + F.Size();
  // An empty range at End is still inside. The two large cases wrap around: Base + 8 plus ~0 gives
  // Base + 7, and ~0 - 2 plus 4 gives 1. A check that simply compared Address + Size with End
  // would accept both.
  const Case Cases[] = {
      {F.Base(), F.Size(), true},  {End - 1, 1, true},       {End, 0, true},
      {F.Base() - 1, 1, false},    {End - 1, 2, false},      {End, 1, false},
      {F.Base() + 8, ~0ULL, false}, {~0ULL - 2, 4, false},   {0, 1, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << C.Address << " +" << C.Size);
    EXPECT_EQ(F.Contains(C.Address, C.Size), C.Ok);
    if (C.Ok) continue;
    EXPECT_EQ(F.Read(C.Address, C.Size, Buf.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(F.Write(C.Address, C.Size, Buf.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(F.Erase(C.Address, C.Size), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(AllEqual(F.Data(), F.Size(), 0xFF));
}

TEST_F(EmuFlashTest, CountersCountAttemptsAndWhatReachedTheCells) {
  uint8_t Buf[64] = {};
  F.Read(At(0), 64, Buf);
  F.Write(At(0), 8, Buf);  // denied: still a write attempt
  F.WriteEnable();
  F.Write(At(0), 8, Buf);
  // kBlock + 1 bytes from the start of block 1 touch blocks 1 and 2, hence two blocks erased by
  // one erase operation.
  F.Erase(At(kBlock), kBlock + 1);
  F.WriteDisable();
  const EmuFlash::Counters& C = F.Stats();
  // Read, denied write, enable, write, erase and disable make six. Only the second write reached
  // the cells, so 8 bytes are programmed for two write attempts.
  EXPECT_EQ(C.Operations, 6u);
  EXPECT_EQ(C.Reads, 1u);
  EXPECT_EQ(C.Writes, 2u);
  EXPECT_EQ(C.Erases, 1u);
  EXPECT_EQ(C.Enables, 1u);
  EXPECT_EQ(C.Disables, 1u);
  EXPECT_EQ(C.BytesRead, 64u);
  EXPECT_EQ(C.BytesProgrammed, 8u);
  EXPECT_EQ(C.BlocksErased, 2u);
  F.ResetStats();
  EXPECT_EQ(F.Stats().Operations, 0u);
  EXPECT_EQ(F.Stats().BlocksErased, 0u);
  EXPECT_EQ(F.Sequence(), 6u);  // fault positions keep counting
}

TEST_F(EmuFlashTest, InjectedFailureHitsExactlyTheNthOperationOfAnyKind) {
  const uint8_t Zero[4] = {};
  // Both positions count from the moment of the call, and both stay pending together. The sequence
  // is enable 1, read 2, write 3, the repeated write 4, disable 5.
  F.FailOperation(3);  // enable, read, [write]
  F.FailOperation(5);  // erase, [disable]
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  uint8_t Out[4];
  ASSERT_EQ(F.Read(At(0), 4, Out), EFI_SUCCESS);
  EXPECT_EQ(F.Write(At(0), 4, Zero), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllEqual(F.Data(), 4, 0xFF));  // a failed write does nothing
  EXPECT_EQ(F.Write(At(0), 4, Zero), EFI_SUCCESS);
  EXPECT_EQ(F.WriteDisable(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(F.WriteEnabled());  // a failed disable leaves the latch as it was
  // This erase works because the failed disable left the latch set.
  EXPECT_EQ(F.Erase(At(0), 1), EFI_SUCCESS);
  // An injected failure affects one operation; unlike a power cut it does not take the device
  // down.
  EXPECT_FALSE(F.PowerLost());
  EXPECT_EQ(F.Stats().BytesProgrammed, 4u);
}

// ---- Power cuts ----

struct CutOutcome {
  // The whole device after the cut, indexed by device offset.
  std::vector<uint8_t> Contents;
  // Done counts bytes for a torn write but whole blocks for a torn erase.
  EmuFlash::CutReport Report;
};

// Writes 0x0F over Len erased bytes at offset 100 with the cut on that write.
CutOutcome CutWrite(CutMode Mode, uint64_t Seed, size_t Len) {
  EmuFlash F(4 * kBlock);
  EXPECT_EQ(F.WriteEnable(), EFI_SUCCESS);
  // Armed after WriteEnable, so position 1 is the write itself.
  F.CutPowerAt(1, Mode, Seed);
  // 0x0F over erased cells clears only the high nibble. An untouched byte reads 0xFF, a finished
  // one 0x0F, and a cleared low bit reveals damage outside the request.
  std::vector<uint8_t> Src(Len, 0x0F);
  EXPECT_EQ(F.Write(F.AddressOf(100), Len, Src.data()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(F.PowerLost());
  return {F.Snapshot(), F.LastCut()};
}

// Erases blocks 1..4 (all 0x00 before) with the cut on that erase.
CutOutcome CutErase(CutMode Mode, uint64_t Seed) {
  EmuFlash F(8 * kBlock);
  // Erasing sets bits, so the cells start at 0x00 to make progress visible.
  std::memset(F.Data(), 0x00, F.Size());
  EXPECT_EQ(F.WriteEnable(), EFI_SUCCESS);
  F.CutPowerAt(1, Mode, Seed);
  // The range ends at offset 4 * kBlock + 9, inside block 4. It is three blocks long but, starting
  // at an offset of 10, touches four.
  EXPECT_EQ(F.Erase(F.AddressOf(kBlock + 10), 3 * kBlock), EFI_DEVICE_ERROR);  // touches blocks 1..4
  return {F.Snapshot(), F.LastCut()};
}

TEST(EmuFlashPowerCut, PrefixWriteLeavesAStrictPrefixProgrammed) {
  for (uint64_t Seed = 1; Seed <= 8; ++Seed) {
    const CutOutcome O = CutWrite(CutMode::Prefix, Seed, 300);
    const size_t Done = O.Report.Done;
    // At least one byte must be left unprogrammed, otherwise the write would have completed. Done
    // may be 0.
    ASSERT_LT(Done, 300u);
    EXPECT_TRUE(AllEqual(O.Contents.data() + 100, Done, 0x0F));
    EXPECT_TRUE(AllEqual(O.Contents.data() + 100 + Done, 300 - Done, 0xFF));
    EXPECT_TRUE(AllEqual(O.Contents.data(), 100, 0xFF));
    EXPECT_EQ(O.Report.What, EmuFlash::CutReport::Kind::Write);
    EXPECT_EQ(O.Report.Size, 300u);
  }
  // PartialErase applied to a write tears it the same way.
  const CutOutcome P = CutWrite(CutMode::PartialErase, 3, 300);
  EXPECT_EQ(P.Contents, CutWrite(CutMode::Prefix, 3, 300).Contents);
}

TEST(EmuFlashPowerCut, RandomBitsWriteClearsOnlyASubsetOfTheIntendedBits) {
  const CutOutcome O = CutWrite(CutMode::RandomBits, 7, 512);
  size_t Full = 0, Untouched = 0;
  for (size_t I = 0; I < 512; ++I) {
    const uint8_t B = O.Contents[100 + I];
    EXPECT_EQ(B & 0x0F, 0x0F) << "a bit that was to stay 1 was cleared at " << I;
    Full += B == 0x0F;
    Untouched += B == 0xFF;
  }
  // Some bytes must be incomplete and some must have changed, so the tear is neither a finished
  // write nor a write that did nothing.
  EXPECT_LT(Full, 512u);
  EXPECT_LT(Untouched, 512u);
  EXPECT_TRUE(AllEqual(O.Contents.data() + 612, 100, 0xFF));
}

TEST(EmuFlashPowerCut, PrefixEraseErasesWholeLeadingBlocksOnly) {
  for (uint64_t Seed = 1; Seed <= 8; ++Seed) {
    const CutOutcome O = CutErase(CutMode::Prefix, Seed);
    const size_t Done = O.Report.Done;
    ASSERT_LT(Done, 4u);
    EXPECT_TRUE(AllEqual(O.Contents.data(), kBlock, 0x00));
    EXPECT_TRUE(AllEqual(O.Contents.data() + kBlock, Done * kBlock, 0xFF));
    // With Done = 2, blocks 1 and 2 are erased and the zeros run from block 3 to block 7, which is
    // 7 - 2 = 5 blocks.
    EXPECT_TRUE(AllEqual(O.Contents.data() + (1 + Done) * kBlock, (7 - Done) * kBlock, 0x00));
  }
}

TEST(EmuFlashPowerCut, PartialEraseStopsInsideOneBlock) {
  bool SawPartBlock = false;
  for (uint64_t Seed = 1; Seed <= 8; ++Seed) {
    const CutOutcome O = CutErase(CutMode::PartialErase, Seed);
    const size_t Done = O.Report.Done;
    ASSERT_LT(Done, 4u);
    EXPECT_TRUE(AllEqual(O.Contents.data() + kBlock, Done * kBlock, 0xFF));
    // The block in which the erase stopped. Blocks before it are fully erased, and blocks after it
    // still hold zeros.
    const uint8_t* Part = O.Contents.data() + (1 + Done) * kBlock;
    size_t Erased = 0;
    while (Erased < kBlock && Part[Erased] == 0xFF) ++Erased;
    EXPECT_TRUE(AllEqual(Part + Erased, kBlock - Erased, 0x00));  // a prefix of that block, then nothing
    EXPECT_TRUE(AllEqual(Part + kBlock, (6 - Done) * kBlock, 0x00));
    SawPartBlock |= Erased > 0;
  }
  // A single seed may stop exactly at a block boundary, so the partly erased block is required of
  // at least one of the eight seeds, not of each.
  EXPECT_TRUE(SawPartBlock);
}

TEST(EmuFlashPowerCut, RandomBitsEraseSetsSomeBitsOnlyInsideTheBlocks) {
  const CutOutcome O = CutErase(CutMode::RandomBits, 11);
  EXPECT_TRUE(AllEqual(O.Contents.data(), kBlock, 0x00));
  EXPECT_TRUE(AllEqual(O.Contents.data() + 5 * kBlock, 3 * kBlock, 0x00));
  const uint8_t* Blocks = O.Contents.data() + kBlock;
  EXPECT_FALSE(AllEqual(Blocks, 4 * kBlock, 0xFF));
  EXPECT_FALSE(AllEqual(Blocks, 4 * kBlock, 0x00));
  // Scattered damage completes no block in order, so Done stays 0 although cells in the range have
  // changed.
  EXPECT_EQ(O.Report.Done, 0u);
}

TEST(EmuFlashPowerCut, SameSeedSameDamage) {
  for (CutMode M : {CutMode::Prefix, CutMode::RandomBits, CutMode::PartialErase}) {
    SCOPED_TRACE(emu::CutModeName(M));
    // Each call builds a new device, so equal contents mean the damage follows from the mode, the
    // seed and the operation alone.
    EXPECT_EQ(CutErase(M, 42).Contents, CutErase(M, 42).Contents);
    EXPECT_EQ(CutWrite(M, 42, 700).Contents, CutWrite(M, 42, 700).Contents);
  }
  EXPECT_NE(CutWrite(CutMode::RandomBits, 1, 700).Contents, CutWrite(CutMode::RandomBits, 2, 700).Contents);
}

TEST(EmuFlashPowerCut, EverythingFailsUntilRestart) {
  EmuFlash F(4 * kBlock);
  ASSERT_EQ(F.WriteEnable(), EFI_SUCCESS);
  const uint8_t Zero[16] = {};
  F.CutPowerAt(2, CutMode::Prefix, 5);
  ASSERT_EQ(F.Write(F.AddressOf(0), 16, Zero), EFI_SUCCESS);
  uint8_t Out[16];
  EXPECT_EQ(F.Read(F.AddressOf(0), 16, Out), EFI_DEVICE_ERROR);  // the cut lands on a read: nothing torn
  EXPECT_EQ(F.LastCut().What, EmuFlash::CutReport::Kind::Read);
  // The report numbers operations from the start of the device: enable 1, write 2, read 3.
  // CutPowerAt(2) counted from its own call, after the enable.
  EXPECT_EQ(F.LastCut().Operation, 3u);
  const std::vector<uint8_t> AtCut = F.Snapshot();
  EXPECT_EQ(F.Read(F.AddressOf(0), 16, Out), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.WriteEnable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.WriteDisable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.Write(F.AddressOf(32), 16, Zero), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.Erase(F.AddressOf(0), 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(F.Snapshot(), AtCut);

  F.FailOperation(1);  // pending faults do not survive the restart either
  F.Restart();
  EXPECT_FALSE(F.PowerLost());
  EXPECT_FALSE(F.WriteEnabled());  // power-on clears the latch
  EXPECT_EQ(F.Snapshot(), AtCut);
  EXPECT_EQ(F.Read(F.AddressOf(0), 16, Out), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(Out, 16, 0x00));
  EXPECT_EQ(F.Write(F.AddressOf(32), 16, Zero), EFI_ACCESS_DENIED);
  // Three operations up to the cut, five refused without power and two after the restart. Refused
  // calls count as well.
  EXPECT_EQ(F.Stats().Operations, 10u);  // counters survive a restart
}

// ---- Table, snapshots, files ----

TEST(EmuFlashInterface, TableForwardsToTheBoundDevice) {
  EmuFlash A(kBlock), B(kBlock);
  // Interface() binds this device. The table's functions take no device argument, so the binding
  // alone decides which one they reach.
  vs::FlashInterface* T = A.Interface();
  EXPECT_EQ(EmuFlash::Current(), &A);
  EXPECT_EQ(T->Reserved3, nullptr);
  ASSERT_EQ(T->WriteEnable(), EFI_SUCCESS);
  const uint8_t V = 0x5A;
  ASSERT_EQ(T->Write(A.AddressOf(1), 1, &V), EFI_SUCCESS);
  EXPECT_EQ(A.Data()[1], 0x5A);
  ASSERT_EQ(T->Erase(A.AddressOf(0), 1), EFI_SUCCESS);
  EXPECT_EQ(A.Data()[1], 0xFF);
  ASSERT_EQ(T->WriteDisable(), EFI_SUCCESS);
  EXPECT_FALSE(A.WriteEnabled());

  EXPECT_EQ(B.Interface(), T);  // one table; binding moves
  uint8_t Out = 0;
  EXPECT_EQ(T->Read(A.AddressOf(0), 1, &Out), EFI_INVALID_PARAMETER);  // A's addresses are not B's
  EXPECT_EQ(T->Read(B.AddressOf(0), 1, &Out), EFI_SUCCESS);
  // The read refused for its address counts for B, just as the good one does.
  EXPECT_EQ(B.Stats().Reads, 2u);
  EmuFlash::Unbind();
  EXPECT_TRUE(EFI_ERROR(T->Read(B.AddressOf(0), 1, &Out)));
}

TEST(EmuFlashInterface, DestroyedDeviceIsUnbound) {
  vs::FlashInterface* T = nullptr;
  {
    EmuFlash Temp(kBlock);
    T = Temp.Interface();
  }
  // The destructor drops the binding. The table itself outlives the device, so a pointer kept by a
  // driver can still be called and answers with an error.
  EXPECT_EQ(EmuFlash::Current(), nullptr);
  EXPECT_TRUE(EFI_ERROR(T->WriteEnable()));
}

TEST(EmuFlashFile, SaveLoadRoundTrip) {
  // The process id keeps test processes running side by side from sharing one file.
  const std::string Path = ::testing::TempDir() + "emuflash_" + std::to_string(::getpid()) + ".img";
  EmuFlash F(3 * kBlock);
  // The value wraps at 256, so byte 37 holds 259 - 256 = 3. Neighbouring bytes differ, which makes
  // shifted or truncated contents visible.
  for (size_t I = 0; I < F.Size(); ++I) F.Data()[I] = static_cast<uint8_t>(I * 7);
  ASSERT_TRUE(F.SaveFile(Path));

  std::unique_ptr<EmuFlash> G = EmuFlash::LoadFile(Path);
  ASSERT_NE(G, nullptr);
  EXPECT_EQ(G->Size(), F.Size());
  EXPECT_EQ(G->Snapshot(), F.Snapshot());

  EmuFlash Same(3 * kBlock), Other(2 * kBlock);
  EXPECT_TRUE(Same.LoadContents(Path));
  EXPECT_EQ(Same.Snapshot(), F.Snapshot());
  // A file of another size is refused as a whole, and the device keeps its erased cells.
  EXPECT_FALSE(Other.LoadContents(Path));
  EXPECT_TRUE(AllEqual(Other.Data(), Other.Size(), 0xFF));

  std::remove(Path.c_str());
  EXPECT_EQ(EmuFlash::LoadFile(Path), nullptr);
  EXPECT_FALSE(F.SaveFile("/nonexistent-dir/x.img"));
}

TEST(EmuFlashFile, SnapshotRestoreNeedsTheSameSize) {
  EmuFlash F(2 * kBlock);
  std::vector<uint8_t> S = F.Snapshot();
  // S is a separate copy, so the device changes only once the snapshot is restored.
  S[5] = 0;
  EXPECT_TRUE(F.RestoreSnapshot(S));
  EXPECT_EQ(F.Data()[5], 0);
  S.pop_back();
  EXPECT_FALSE(F.RestoreSnapshot(S));
}

}  // namespace
