// Records hidden inside a record whose Size grew: the search passes over most
// positions without a full check, so it is compared with a check of every
// position, on records full of signature fragments, with hidden records at
// every alignment and up to the last byte of the area, and inside defaults
// containers, which hide nothing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testsupport/StoreBuilder.h"
#include "varstore/store/VarStore.h"

using namespace vstest;

namespace {

const EFI_GUID kGuid = TestGuid(7);

std::vector<size_t> EveryPosition(UINT8* R, const vs::VarStoreInfo* S) {
  std::vector<size_t> Out;
  for (size_t P = NVAR_HEADER_SIZE; P < vs::RecSize(R); ++P) {
    if (vs::IsWellFormed(R + P, S)) Out.push_back(P);
  }
  return Out;
}

std::vector<size_t> Search(UINT8* R, const vs::VarStoreInfo* S) {
  std::vector<size_t> Out;
  for (UINT8* H = vs::HiddenRecordIn(R, S, nullptr); H; H = vs::HiddenRecordIn(R, S, H)) {
    Out.push_back(static_cast<size_t>(H - R));
    if (Out.size() > vs::RecSize(R)) break;  // a search that does not advance
  }
  return Out;
}

TEST(HiddenRecords, SearchFindsWhatACheckOfEveryPositionFinds) {
  StoreBuilder Enc(256);
  const Bytes Inner = Enc.Encode(Rec::Var(u"In", kGuid, {1, 2}).Inline());
  const uint8_t Junk[] = {'N', 'V', 'A', 'R', 0xFF, 0x00, 'N', 'N'};
  size_t Found = 0;
  for (uint32_t Seed = 0; Seed < 3000; ++Seed) {
    std::mt19937 Rng(Seed);
    const size_t AreaSize = Seed % 2 ? 256 : 264;
    // A defaults container holds whole stores: nothing in it counts as hidden.
    const bool Container = Seed % 7 == 0;
    StoreBuilder B(AreaSize);
    B.Add(Rec::Var(u"Outer", Container ? vs::gDefaultsContainerGuid : kGuid, {}).Inline());
    Bytes& A = B.Mutable();
    // The outer record grows to cover the rest of the area, or part of it.
    const size_t Size = Seed % 3 ? AreaSize : 40 + Rng() % (AreaSize - 40);
    A[4] = static_cast<uint8_t>(Size);
    A[5] = static_cast<uint8_t>(Size >> 8);
    for (size_t P = NVAR_HEADER_SIZE + 20; P < AreaSize; ++P) A[P] = Junk[Rng() % std::size(Junk)];
    const size_t Hidden = Rng() % 4;
    for (size_t K = 0; K < Hidden; ++K) {
      const size_t Low = Container ? NVAR_OFF_NAME_INLINE : NVAR_HEADER_SIZE;  // the container keeps its GUID
      const size_t At = Low + Rng() % (AreaSize - Low);
      for (size_t I = 0; I < Inner.size() && At + I < AreaSize; ++I) A[At + I] = Inner[I];
    }
    if (Seed % 5 == 0) {
      // The last position where a smallest record fits, and where its header
      // alone would not.
      const size_t At = AreaSize - (Seed % 10 ? NVAR_MIN_SIZE : NVAR_HEADER_SIZE - 1);
      for (size_t I = 0; I < Inner.size() && At + I < AreaSize; ++I) A[At + I] = Inner[I];
      A[At + 4] = static_cast<uint8_t>(NVAR_MIN_SIZE);
      A[At + 5] = 0;
    }
    HeapStore S(B);
    S.Info.Free = S.Info.Begin + S.Info.Size;  // judged over the whole area
    UINT8* R = S.At(0);
    ASSERT_TRUE(vs::IsWellFormed(R, &S.Info)) << Seed;
    const std::vector<size_t> Want = Container ? std::vector<size_t>{} : EveryPosition(R, &S.Info);
    ASSERT_EQ(Search(R, &S.Info), Want) << "seed " << Seed;
    Found += Want.size();
  }
  EXPECT_GT(Found, 2000u);  // the cases did hide records
}

}  // namespace
