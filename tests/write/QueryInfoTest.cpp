// QueryVariableInfo: argument checks, which store answers, and figures taken
// from a compacted copy rather than from the store as it stands.
#include <gtest/gtest.h>

#include "tests/write/WriteFixture.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/services/QueryInfo.h"

namespace writetest {
namespace {

const EFI_GUID kG = TestGuid(0x71);

struct Figures {
  EFI_STATUS Status;
  UINT64 Max, Remaining, MaxVar;
};

Figures Query(WriteEnv& E, UINT32 Attributes) {
  Figures F{0, 0xAA, 0xBB, 0xCC};
  F.Status = vs::QueryVariableInfo(E.Drv(), Attributes, &F.Max, &F.Remaining, &F.MaxVar);
  return F;
}

TEST(QueryInfoArgs, AttributesSelectTheStore) {
  WriteConfig C;
  C.MainSize = 0x4000;
  C.VolatileSize = 0x2000;
  WriteEnv E(C);
  struct Case {
    UINT32 Attributes;
    EFI_STATUS Status;
    UINT64 Max;
  };
  const Case Cases[] = {
      {0x00, EFI_INVALID_PARAMETER, 0},   {0x01, EFI_INVALID_PARAMETER, 0}, {0x04, EFI_INVALID_PARAMETER, 0},
      {0x05, EFI_INVALID_PARAMETER, 0},   {0x83, EFI_INVALID_PARAMETER, 0}, {0x03, EFI_SUCCESS, 0x4000},
      {0x07, EFI_SUCCESS, 0x4000},        {0x43, EFI_SUCCESS, 0x4000},      {0x0B, EFI_SUCCESS, 0x4000},
      {0x02, EFI_SUCCESS, 0x2000},        {0x06, EFI_SUCCESS, 0x2000},      {0x26, EFI_SUCCESS, 0x2000},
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
    UINT64 RecordArea = C.MainSize - (OnFlash ? kStoreHeader : 0);
    Figures Empty = Query(E, 0x03);
    ASSERT_EQ(Empty.Status, EFI_SUCCESS);
    EXPECT_EQ(Empty.Remaining, RecordArea - 16) << "empty store: the record area less one GUID slot";

    for (int I = 0; I < 8; ++I) ASSERT_EQ(E.Set(u"V" + std::u16string(1, char16_t(u'0' + I)), kG, A_NV_BS, Bytes(500, 1)), EFI_SUCCESS);
    Figures Full = Query(E, 0x03);
    // Eight records of 10 + 1 + 3 + 500 bytes; one GUID slot in use plus one held back.
    EXPECT_EQ(Full.Remaining, RecordArea - 8 * 514 - 32);
    for (int I = 0; I < 8; ++I) ASSERT_EQ(E.Delete(u"V" + std::u16string(1, char16_t(u'0' + I)), kG), EFI_SUCCESS);
    Figures Deleted = Query(E, 0x03);
    EXPECT_EQ(Deleted.Remaining, RecordArea - 16) << "deleted variables count as free before any reclaim";
    EXPECT_EQ(E.MainUsed(), 8u * 514 + (OnFlash ? kStoreHeader : 0)) << "the store itself was not rebuilt";
    EXPECT_EQ(E.Drv().Scratch.InUse, 0u);
  }
}

TEST(QueryInfoFigures, LargestVariableIsBoundedByTheRecordSize) {
  struct Case {
    size_t MainSize;
    size_t Fill;  // data bytes of one variable "F" (record: 10 + 1 + 2 + Fill)
    UINT64 MaxVar;
  };
  const Case Cases[] = {
      {0x20000, 0, 0xFFE5},                       // 70000 and more bytes free
      {0x1000, 0x1000 - 32 - 13 - 20, 0},         // 20 bytes free
      {0x1000, 0x1000 - 32 - 13 - 26, 0},         // exactly the overhead
      {0x1000, 0x1000 - 32 - 13 - 27, 1},
  };
  for (const Case& K : Cases) {
    WriteConfig C;
    C.MainSize = K.MainSize;
    C.ScratchBlock = K.MainSize > 0x10000 ? K.MainSize : 0x10000;
    WriteEnv E(C);
    if (K.Fill) {
      ASSERT_EQ(E.Set(u"F", kG, A_NV_BS, Bytes(K.Fill, 1)), EFI_SUCCESS) << K.Fill;
    }
    Figures F = Query(E, 0x07);
    ASSERT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.MaxVar, K.MaxVar) << "main " << K.MainSize << " fill " << K.Fill << " remaining " << F.Remaining;
  }
}

TEST(QueryInfoFigures, NoScratchBlockFailsTheCall) {
  WriteEnv E;
  vs::ScratchPool& Pool = E.Drv().Scratch;
  UINT8* Taken[3];
  for (UINT8*& T : Taken) T = vs::ScratchAlloc(&Pool, 16);
  Figures F = Query(E, 0x07);
  EXPECT_EQ(F.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(F.Max, 0xAAu);
  for (UINT8* T : Taken) vs::ScratchFree(&Pool, T);
  EXPECT_EQ(Query(E, 0x07).Status, EFI_SUCCESS);
}

}  // namespace
}  // namespace writetest
