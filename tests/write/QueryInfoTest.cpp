// QueryVariableInfo: argument checks, which store answers, and figures taken
// from a compacted copy rather than from the store as it stands.
#include <gtest/gtest.h>

#include <random>

#include "tests/write/WriteFixture.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/QueryInfo.h"

namespace writetest {
namespace {

// Asks for a store's size figures under different attributes and fill levels and compares them
// with numbers worked out from the record layout. Query makes the call and primes its outputs, so
// a test can tell a refused call from an answered one; the null-pointer test bypasses it. The
// figure tests fill or empty the store through the write path before they ask.
const EFI_GUID kG = TestGuid(0x71);

struct Figures {
  EFI_STATUS Status;
  UINT64 Max, Remaining, MaxVar;
};

Figures Query(WriteEnv& E, UINT32 Attributes) {
  // The values 0xAA, 0xBB and 0xCC survive a call that writes no output, which the refused rows
  // and the exhausted-pool test rely on.
  Figures F{0, 0xAA, 0xBB, 0xCC};
  F.Status = vs::QueryVariableInfo(E.Drv(), Attributes, &F.Max, &F.Remaining, &F.MaxVar);
  return F;
}

TEST(QueryInfoArgs, AttributesSelectTheStore) {
  WriteConfig C;
  C.MainSize = 0x4000;
  WriteEnv E(C);
  ASSERT_EQ(E.Volatile().Size, 0x10000u);  // the entry's volatile store: another size than main's
  struct Case {
    UINT32 Attributes;
    EFI_STATUS Status;
    UINT64 Max;
  };
  const Case Cases[] = {
      {0x00, EFI_INVALID_PARAMETER, 0},   {0x01, EFI_INVALID_PARAMETER, 0}, {0x04, EFI_INVALID_PARAMETER, 0},
      {0x05, EFI_INVALID_PARAMETER, 0},   {0x83, EFI_INVALID_PARAMETER, 0}, {0x03, EFI_SUCCESS, 0x4000},
      {0x07, EFI_SUCCESS, 0x4000},        {0x43, EFI_SUCCESS, 0x4000},      {0x0B, EFI_SUCCESS, 0x4000},
      {0x02, EFI_SUCCESS, 0x10000},       {0x06, EFI_SUCCESS, 0x10000},     {0x26, EFI_SUCCESS, 0x10000},
  };
  for (const Case& K : Cases) {
    Figures F = Query(E, K.Attributes);
    EXPECT_EQ(F.Status, K.Status) << "attributes " << K.Attributes;
    if (K.Status == EFI_SUCCESS) {
      EXPECT_EQ(F.Max, K.Max) << "attributes " << K.Attributes;
    } else {
      EXPECT_EQ(F.Max, 0xAAu);
      EXPECT_EQ(F.Remaining, 0xBBu);
      EXPECT_EQ(F.MaxVar, 0xCCu);
    }
  }
}

TEST(QueryInfoArgs, NullOutputsAreRefusedAndNothingIsWritten) {
  WriteEnv E;
  UINT64 A = 1, B = 2, Cc = 3;
  EXPECT_EQ(vs::QueryVariableInfo(E.Drv(), 0x07, nullptr, &B, &Cc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::QueryVariableInfo(E.Drv(), 0x07, &A, nullptr, &Cc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::QueryVariableInfo(E.Drv(), 0x07, &A, &B, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(A, 1u);
  EXPECT_EQ(B, 2u);
  EXPECT_EQ(Cc, 3u);
}

TEST(QueryInfoFigures, RemainingIsWhatAReclaimWouldFree) {
  for (bool OnFlash : {false, true}) {
    WriteConfig C;
    C.MainSize = 0x4000;
    C.FlashMain = OnFlash;
    WriteEnv E(C);
    // What the boot left of the store: above its header and records, below
    // its GUID slots.
    UINT64 RecordArea = C.MainSize - E.BootMainUsed - 16 * E.BootGuids;
    Figures Empty = Query(E, 0x03);
    ASSERT_EQ(Empty.Status, EFI_SUCCESS);
    EXPECT_EQ(Empty.Remaining, RecordArea - 16) << "as booted: that area less one GUID slot";

    for (int I = 0; I < 8; ++I) ASSERT_EQ(E.Set(u"V" + std::u16string(1, char16_t(u'0' + I)), kG, A_NV_BS, Bytes(500, 1)), EFI_SUCCESS);
    Figures Full = Query(E, 0x03);
    // Eight records of 10 + 1 + 3 + 500 bytes; one GUID slot in use plus one held back.
    EXPECT_EQ(Full.Remaining, RecordArea - 8 * 514 - 32);
    for (int I = 0; I < 8; ++I) ASSERT_EQ(E.Delete(u"V" + std::u16string(1, char16_t(u'0' + I)), kG), EFI_SUCCESS);
    Figures Deleted = Query(E, 0x03);
    EXPECT_EQ(Deleted.Remaining, RecordArea - 16) << "deleted variables count as free before any reclaim";
    // On flash each delete also left its marker (10 + 1 + 3 bytes), itself a deleted record.
    EXPECT_EQ(E.MainUsed(), E.BootMainUsed + 8u * 514 + (OnFlash ? 8u * 14 : 0)) << "the store itself was not rebuilt";
    EXPECT_EQ(E.Drv().Scratch.InUse, 0u);
  }
}

TEST(QueryInfoFigures, LargestVariableIsBoundedByTheRecordSize) {
  struct Case {
    size_t MainSize;
    size_t Left;  // remaining bytes once one variable "F" fills the store; 0: no "F"
    UINT64 MaxVar;
  };
  const Case Cases[] = {
      {0x20000, 0, 0xFFE5},  // 70000 and more bytes free
      {0x1000, 20, 0},
      {0x1000, 26, 0},       // exactly the overhead
      {0x1000, 27, 1},
  };
  for (const Case& K : Cases) {
    WriteConfig C;
    C.MainSize = K.MainSize;
    WriteEnv E(C);
    size_t Fill = 0;
    if (K.Left) {
      // "F" takes 10 + 1 + 2 + Fill bytes of records and a GUID slot.
      Figures Booted = Query(E, 0x07);
      ASSERT_EQ(Booted.Status, EFI_SUCCESS);
      Fill = Booted.Remaining - 16 - 13 - K.Left;
      ASSERT_EQ(E.Set(u"F", kG, A_NV_BS, Bytes(Fill, 1)), EFI_SUCCESS) << Fill;
    }
    Figures F = Query(E, 0x07);
    ASSERT_EQ(F.Status, EFI_SUCCESS);
    if (K.Left) {
      EXPECT_EQ(F.Remaining, K.Left);
    }
    EXPECT_EQ(F.MaxVar, K.MaxVar) << "main " << K.MainSize << " fill " << Fill << " remaining " << F.Remaining;
  }
}

// The figures come from a walk of the store; a real rebuild into an image
// must lay out the same free pointer and GUID table, on stores with
// duplicates in both name forms, empty values, update chains, inline and
// authenticated records, damage, and more GUIDs than the table holds.
struct Measured {
  EFI_STATUS Status;
  UINT64 Free, Guids;
};

Measured ByImage(WriteEnv& E, vs::VarStoreInfo* S) {
  vs::VarStoreInfo Image{};
  EFI_STATUS St = vs::RebuildStoreFiltered(E.Drv(), S, nullptr, nullptr, &Image, nullptr);
  Measured M{St, 0, 0};
  if (Image.Begin) {
    if (!EFI_ERROR(St)) {
      M.Free = static_cast<UINT64>(Image.Free - Image.Begin);
      M.Guids = Image.GuidCount;
    }
    vs::ScratchFree(&E.Drv().Scratch, Image.Begin);
  }
  return M;
}

void FillRandom(StoreBuilder& B, std::mt19937& Rng, size_t Count) {
  auto Pick = [&](size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(Rng); };
  const std::u16string Names[] = {u"Setup", u"setup", u"Lang", u"Lang\u0100", u"\u00e9t\u00e9", u"Boot0001",
                                  u"VendorPlatformConfig0001", u"VendorPlatformConfig0002", u"A"};
  for (size_t I = 0; I < Count; ++I) {
    size_t Roll = Pick(100);
    if (Roll < 3) {
      size_t Len = 11 + Pick(20);
      B.AddRaw(Bytes(Len, 0x00), static_cast<uint16_t>(Len));  // an interrupted write walks step over
      continue;
    }
    const size_t Spread = Count >= 1000 ? 40 : 10;  // large stores: more GUIDs than the table holds
    EFI_GUID G = TestGuid(static_cast<uint32_t>(Roll < Spread ? 1000 + Pick(1000) : Pick(4)));
    std::u16string N = Roll < Spread ? u"G" + std::u16string(1, char16_t(u'a' + Pick(26))) : Names[Pick(std::size(Names))];
    Rec R = Rec::Var(N, G, Bytes(Pick(4) == 0 ? 0 : 1 + Pick(60), static_cast<uint8_t>(I)));
    if (Pick(5) == 0) R.Ucs2();
    if (Pick(6) == 0) R.Inline();
    if (Pick(4) == 0) R.Runtime();
    if (Pick(8) == 0) R.Deleted();
    if (Pick(10) == 0) R.Auth(Pick(2) ? 0x10 : 0x20, 5 + Pick(5));
    size_t Off;
    try {
      Off = B.Add(R);
    } catch (const std::exception&) {
      return;  // the area is full
    }
    for (size_t U = Pick(4) == 0 ? 1 + Pick(3) : 0; U > 0; --U) {
      try {
        B.AddUpdate(Off, Rec::Update(Bytes(Pick(3) == 0 ? 0 : Pick(90), 0x55)));
      } catch (const std::exception&) {
        return;
      }
    }
  }
}

TEST(QueryInfoFigures, WalkAgreesWithARebuiltImage) {
  // The stores are laid out beside the booted driver, which lends its scratch
  // pool: as its main store, one that scans as torn would be rebuilt by the
  // boot (or by the boot's first write) before anything measured it.
  int Compared = 0;
  for (uint32_t Seed = 1; Seed <= 200; ++Seed) {
    std::mt19937 Rng(Seed);
    WriteConfig C;
    C.MainSize = Seed % 4 == 0 ? 0x10000 : 0x4000;
    WriteEnv E(C);
    StoreBuilder Layout(C.MainSize, Seed % 3 == 0 ? kStoreHeader : 0);
    FillRandom(Layout, Rng, Seed % 5 == 0 ? 1500 : 20 + Rng() % 200);
    HeapStore Store(Layout);
    vs::VarStoreInfo* S = &Store.Info;
    UINT64 Free = 0, Guids = 0;
    EFI_STATUS St = vs::MeasureCompacted(E.Drv(), S, &Free, &Guids);
    Measured Ref = ByImage(E, S);
    ASSERT_EQ(St, Ref.Status) << "seed " << Seed;
    if (!EFI_ERROR(St)) {
      EXPECT_EQ(Free, Ref.Free) << "seed " << Seed;
      EXPECT_EQ(Guids, Ref.Guids) << "seed " << Seed;
      ++Compared;
    }
  }
  EXPECT_GT(Compared, 150);  // most stores rebuild; the check is not vacuous
}

// A record whose ASCII name, widened, does not fit a buffer of the store's
// size fails the copy's walk, and so the measurement.
TEST(QueryInfoFigures, NameWiderThanTheStoreFailsLikeTheRebuild) {
  WriteConfig C;
  C.MainSize = 0x1000;
  StoreBuilder Main = MainLayout(C);
  Main.Add(Rec::Var(std::u16string(0x900, u'N'), kG, {1}).Ascii());
  WriteEnv E(C, &Main);
  vs::VarStoreInfo* S = E.Drv().StoreSet.Main;
  UINT64 Free = 0, Guids = 0;
  EXPECT_EQ(vs::MeasureCompacted(E.Drv(), S, &Free, &Guids), ByImage(E, S).Status);
  EXPECT_EQ(ByImage(E, S).Status, EFI_BUFFER_TOO_SMALL);
}

TEST(QueryInfoFigures, NoScratchBlockFailsTheCall) {
  WriteEnv E;
  vs::ScratchPool& Pool = E.Drv().Scratch;
  UINT8* Taken[3];
  // Holding three blocks exhausts the pool; once they are freed the same query succeeds.
  for (UINT8*& T : Taken) T = vs::ScratchAlloc(&Pool, 16);
  Figures F = Query(E, 0x07);
  EXPECT_EQ(F.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(F.Max, 0xAAu);
  for (UINT8* T : Taken) vs::ScratchFree(&Pool, T);
  EXPECT_EQ(Query(E, 0x07).Status, EFI_SUCCESS);
}

}  // namespace
}  // namespace writetest
