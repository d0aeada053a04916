// Write-path cases at the edges: a new defaults container value taken from
// hostile caller bytes, and container updates under the manufacturing store
// order, where two nested stores live in the main image and both move.
#include <gtest/gtest.h>

#include <memory>

#include "tests/write/WriteFixture.h"
#include "varstore/policy/SetVariableEntries.h"

namespace writetest {
namespace {

const EFI_GUID kG = TestGuid(0x61);

// Every prefix of a well-formed nested store, and the same bytes with a
// corrupted first record, as an exactly-sized heap block: validating the new
// value reads nothing outside it, and only the full, unchanged shape passes.
TEST(ConformanceWriteContainer, TruncatedOrDamagedValueIsJudgedWithinItsBytes) {
  WriteConfig C;
  StoreBuilder B = MainLayout(C);
  const Bytes Current = NestedStore({Rec::Var(u"A", kG, {1, 2}), Rec::Var(u"Bee", kG, {3})}, 96);
  B.Add(StdDefaults(Current));
  WriteEnv E(C, &B);
  Bytes Next = NestedStore({Rec::Var(u"A", kG, {5, 6}), Rec::Var(u"Bee", kG, {7})}, 96);
  for (int Damage = 0; Damage < 2; ++Damage) {
    Bytes Shape = Next;
    if (Damage) Shape[4] ^= 0x5A;  // first record's size field
    for (size_t Size = 1; Size < Shape.size(); ++Size) {
      std::unique_ptr<UINT8[]> Data(new UINT8[Size]);
      std::memcpy(Data.get(), Shape.data(), Size);
      std::u16string N = u"StdDefaults";
      EFI_GUID G = gDefaultsContainerGuid;
      EFI_STATUS St = vs::SetVariable(E.Drv(), N.data(), &G, A_NV_BS, Size, Data.get());
      EXPECT_TRUE(EFI_ERROR(St)) << "size " << Size << " damage " << Damage;
    }
  }
  EXPECT_EQ(E.Value(u"A", kG), (Bytes{1, 2}));
  EXPECT_EQ(E.Drv().Scratch.InUse, 0u);
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, Next), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"A", kG), (Bytes{5, 6}));
  EXPECT_EQ(E.Value(u"Bee", kG), (Bytes{7}));
}

TEST(ConformanceWriteContainer, ManufacturingOrderFollowsBothContainers) {
  WriteConfig C;
  C.StoreSetFlags = 0x01;
  StoreBuilder B = MainLayout(C);
  B.Add(MfgDefaults(NestedStore({Rec::Var(u"M", kG, {1})})));
  B.Add(StdDefaults(NestedStore({Rec::Var(u"S", kG, {2})})));
  WriteEnv E(C, &B);
  ASSERT_EQ(E.Value(u"M", kG), (Bytes{1}));
  ASSERT_EQ(E.Value(u"S", kG), (Bytes{2}));
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, NestedStore({Rec::Var(u"S", kG, {3})})), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"M", kG), (Bytes{1}));
  EXPECT_EQ(E.Value(u"S", kG), (Bytes{3}));
  EXPECT_EQ(E.Set(u"MfgDefaults", gDefaultsContainerGuid, A_NV_BS, NestedStore({Rec::Var(u"M", kG, {4})})), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"M", kG), (Bytes{4}));
  EXPECT_EQ(E.Value(u"S", kG), (Bytes{3}));
  E.ExpectIndexAgrees(u"M", kG);
  E.ExpectIndexAgrees(u"S", kG);
  // A main-store value of a manufacturing default stays behind it.
  EXPECT_EQ(E.Set(u"M", kG, A_NV_BS, {9}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"M", kG), (Bytes{4}));
  E.ExpectIndexAgrees(u"M", kG);
}

}  // namespace
}  // namespace writetest
