// Argument handling and answer order of the store layer: missing pointers are
// refused without being touched, answers come in their fixed order, and a
// rescan of a store that became empty leaves no trace of what it held.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/access/AccessFixture.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreCopy.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/StoreAccessOps.h"

using namespace accesstest;

namespace {

const EFI_GUID G0 = MakeGuid(0);
const EFI_GUID G1 = MakeGuid(1);

struct MemStore {
  MemStore(TestDriver& Drv, size_t Size, UINT8 Flags = 0) : Buf(Size, 0xFF) {
    DescribeMemoryStore(*Drv, &S, Buf.data(), Buf.size(), 0, Flags);
  }
  std::vector<uint8_t> Buf;
  vs::VarStoreInfo S{};
};

EFI_STATUS Append(vs::VarStoreInfo* S, const char16_t* Name, const EFI_GUID& Guid, size_t DataSize) {
  std::vector<uint8_t> Data(DataSize, 0x5A);
  return vs::AppendRecord(Name, &Guid, BS_RT, DataSize, Data.data(), S, nullptr, nullptr, nullptr, 0);
}

TEST(ConformanceNullArguments, ReadSideWithoutAStore) {
  TestDriver Drv;
  MemStore M(Drv, 0x400);
  ASSERT_EQ(Append(&M.S, u"Setup", G0, 4), EFI_SUCCESS);
  UINT8* R = M.S.Begin;
  EFI_GUID G{};
  EXPECT_EQ(vs::StoredNameLength(R, nullptr), 0u);
  EXPECT_FALSE(vs::RecordGuid(R, nullptr, &G));
  UINTN Len = 99;
  EXPECT_FALSE(vs::MatchRecord(R, u"Setup", &G0, nullptr, &Len));
  EXPECT_EQ(Len, 99u);
  vs::InitStore(nullptr);
  vs::ScanStore(nullptr);
  // The same calls with the store still answer.
  EXPECT_EQ(vs::StoredNameLength(R, &M.S), 6u);
  EXPECT_TRUE(vs::MatchRecord(R, u"Setup", &G0, &M.S, &Len));
}

TEST(ConformanceNullArguments, StoreOperationsRefuseMissingImages) {
  TestDriver Drv;
  UINT8 Byte[4] = {1, 2, 3, 4};
  vs::StoreAccessOps* Ram = &Drv->RamOps.Ops;
  EXPECT_FALSE(Ram->EraseRange(Ram, nullptr, 16));
  EXPECT_FALSE(Ram->ProgramRange(Ram, nullptr, 4, Byte));
  EXPECT_FALSE(Ram->ProgramRange(Ram, Byte, 4, nullptr));
  EXPECT_TRUE(Ram->EraseRange(Ram, nullptr, 0));
  EXPECT_EQ(Ram->FormatStore(Ram, nullptr, 0x1000), EFI_INVALID_PARAMETER);

  FlashStore F(Drv, 0x2000);
  vs::StoreAccessOps* Flash = F.AccessOps();
  EXPECT_EQ(Flash->LoadStore(Flash, nullptr, 0x2000, FALSE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Flash->FormatStore(Flash, nullptr, 0x2000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Flash->CheckStore(Flash, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_TRUE(Flash->BeginUpdate(Flash, nullptr, 0));
  EXPECT_FALSE(Flash->EraseRange(Flash, nullptr, 16));
  EXPECT_FALSE(Flash->ProgramRange(Flash, nullptr, 4, Byte));
  EXPECT_FALSE(Flash->ProgramRange(Flash, Byte, 4, nullptr));
  Flash->EndUpdate(Flash, nullptr, 0);
  EXPECT_FALSE(vs::EnsureHeader(nullptr, 0x2000));
  EXPECT_EQ(vs::StoreFvLength(nullptr), 0u);
  // Nothing reached the device.
  std::vector<uint8_t> Blank(2 * 0x2000, 0xFF);
  EXPECT_EQ(std::memcmp(F.Flash->Data(), Blank.data(), Blank.size()), 0);
}

// A missing name is answered after the scratch block is had: without a free
// block the answer is the shortage, and the probe of the target comes first.
TEST(ConformanceCopy, AnswerOrderProbeThenBlockThenName) {
  TestDriver Drv;
  MemStore Src(Drv, 0x800, vs::STORE_NV);
  MemStore Dst(Drv, 0x800, vs::STORE_NV);
  ASSERT_EQ(Append(&Src.S, u"A", G0, 3), EFI_SUCCESS);

  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, nullptr, &G0, &Src.S, &Dst.S), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Drv->Scratch.InUse, 0) << "the block is returned";

  UINT8* Held[3];
  for (auto& H : Held) H = vs::ScratchAlloc(&Drv->Scratch, 1);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, nullptr, &G0, &Src.S, &Dst.S), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Drv->Scratch.InUse, 7);
  for (auto* H : Held) vs::ScratchFree(&Drv->Scratch, H);

  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"A", nullptr, &Src.S, &Dst.S), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"A", &G0, &Src.S, &Dst.S), EFI_SUCCESS);
}

// ScanStore on a store whose first record no longer counts: the store is
// empty, so no GUID slot is in use and no last record lies below Free.
TEST(ConformanceScan, RescanOfAStoreThatBecameEmptyForgetsItsRecords) {
  TestDriver Drv;
  MemStore M(Drv, 0x400);
  ASSERT_EQ(Append(&M.S, u"A", G0, 8), EFI_SUCCESS);
  ASSERT_EQ(Append(&M.S, u"B", G1, 8), EFI_SUCCESS);
  vs::InitStore(&M.S);
  vs::ScanStore(&M.S);
  ASSERT_EQ(M.S.GuidCount, 2);
  ASSERT_NE(M.S.LastRecordSize, 0);

  M.Buf[0] = 0xFF;  // the first record's signature is no longer "NVAR"
  vs::ScanStore(&M.S);
  EXPECT_EQ(M.S.Free, M.S.FirstRecord);
  EXPECT_EQ(M.S.GuidCount, 0);
  EXPECT_EQ(M.S.LastRecordSize, 0);
}

}  // namespace
