// Whether the update chains of a store stay apart: every followed link leads
// to a record the walk meets, and no record is reached by two links. Each
// crafted store is judged with a map covering the whole used part and with
// maps so small that the check runs window by window; all must agree.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "testsupport/StoreBuilder.h"
#include "varstore/access/ChainCheck.h"

using namespace vstest;

namespace {

const EFI_GUID kG = TestGuid(1);

// A data-only record of 15 bytes laid out as data, with bytes after it.
Bytes RecordBytes() {
  Bytes R = {'N', 'V', 'A', 'R', 15, 0, 0xFF, 0xFF, 0xFF, REC_VALID | REC_DATA_ONLY, 1, 2, 3, 4, 5};
  R.insert(R.end(), {9, 9, 9});
  return R;
}

struct Case {
  const char* Name;
  std::function<void(StoreBuilder&)> Build;
  bool Apart;
};

const Case kCases[] = {
    {"empty store", [](StoreBuilder&) {}, true},
    {"chains interleaved", [](StoreBuilder& B) {
       size_t A = B.Add(Rec::Var(u"A", kG, {1}));
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       B.AddUpdate(A, Rec::Update({3}));
       B.AddUpdate(C, Rec::Update({4, 4}));
       B.AddUpdate(A, Rec::Update({5}));
       B.Add(Rec::Var(u"D", kG, {6}));
     }, true},
    // A's record is 64 bytes: its update starts where an 8-byte map's
    // first window ends.
    {"an update on a window's edge", [](StoreBuilder& B) {
       size_t A = B.Add(Rec::Var(u"A", kG, Bytes(64 - 13, 1)).Ascii().Indexed());
       if (B.AddUpdate(A, Rec::Update({2})) != A + 64) throw std::logic_error("layout");
       B.Add(Rec::Var(u"D", kG, {6}));
     }, true},
    {"two full records link to one update", [](StoreBuilder& B) {
       size_t A = B.Add(Rec::Var(u"A", kG, {1}));
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       B.Link(C, B.AddUpdate(A, Rec::Update({3})));
     }, false},
    {"a merge balanced by an orphaned update", [](StoreBuilder& B) {
       size_t A = B.Add(Rec::Var(u"A", kG, {1}));
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       B.AddUpdate(C, Rec::Update({4}));
       size_t U = B.AddUpdate(A, Rec::Update({3}));
       B.SetNext(C, static_cast<uint32_t>(U - C));
     }, false},
    {"a merge further down the chains", [](StoreBuilder& B) {
       size_t A = B.Add(Rec::Var(u"A", kG, {1}));
       B.AddUpdate(A, Rec::Update({2}));
       size_t C = B.Add(Rec::Var(u"C", kG, {3}));
       size_t E = B.AddUpdate(C, Rec::Update({4}));
       B.Link(E, B.AddUpdate(A, Rec::Update({5})));
     }, false},
    {"a deleted variable's chain merges", [](StoreBuilder& B) {
       B.Add(Rec::Var(u"V", kG, {0}));  // walks start at the first visible record
       size_t A = B.Add(Rec::Var(u"A", kG, {1}).Deleted());
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       B.Link(C, B.AddUpdate(A, Rec::Update({3})));
     }, false},
    {"a link into another update's data", [](StoreBuilder& B) {
       size_t A = B.Add(Rec::Var(u"A", kG, {1}));
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       size_t U = B.AddUpdate(A, Rec::Update(RecordBytes()));
       B.Link(C, U + NVAR_OFF_DATA_ONLY);
     }, false},
    {"a link into bytes the walk steps over", [](StoreBuilder& B) {
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       Bytes Junk(12, 0x00);
       Bytes Hidden = RecordBytes();
       Junk.insert(Junk.end(), Hidden.begin(), Hidden.end());
       size_t J = B.AddRaw(Junk, static_cast<uint16_t>(Junk.size()));
       B.Add(Rec::Var(u"D", kG, {6}));
       B.Link(C, J + 12);
     }, false},
    // Not followed: the chain ends at C (the scan marks such a link torn).
    {"a link to a full record", [](StoreBuilder& B) {
       size_t C = B.Add(Rec::Var(u"C", kG, {2}));
       B.Link(C, B.Add(Rec::Var(u"D", kG, {6})));
     }, true},
};

TEST(UpdateChains, StayApartOnlyWhenEveryLinkLeadsToItsOwnWalkRecord) {
  for (const Case& K : kCases) {
    SCOPED_TRACE(K.Name);
    StoreBuilder B(1024);
    K.Build(B);
    HeapStore S(B);
    const size_t Full = ChainMapBytes(&S.Info);
    ASSERT_GE(Full * 8, S.FreeOffset());
    // Every window size, so that window edges fall on every aligned target;
    // each map is a block of exactly its size for the sanitizer.
    for (size_t MapBytes = 1; MapBytes <= Full; ++MapBytes) {
      SCOPED_TRACE(MapBytes);
      std::vector<UINT8> Map(MapBytes, 0xA5);  // the check clears what it uses
      EXPECT_EQ(ChainsStayApart(&S.Info, Map.data(), Map.size()), K.Apart);
    }
  }
}

// The verdict belongs to the contents one scan saw: a rescan asks again, and
// it holds without a free scratch block too.
TEST(UpdateChains, JudgedOncePerScanWithOrWithoutAScratchBlock) {
  StoreBuilder B(1024);
  size_t A = B.Add(Rec::Var(u"A", kG, {1}));
  size_t C = B.Add(Rec::Var(u"C", kG, {2}));
  B.AddUpdate(C, Rec::Update({4}));
  B.SetNext(C, static_cast<uint32_t>(B.AddUpdate(A, Rec::Update({3})) - C));
  HeapStore S(B);
  ASSERT_EQ(S.Info.NeedsRebuild, 0);  // the counts of links and updates agree

  std::vector<UINT8> Pool(3 * 0x1000);
  ScratchPool P{Pool.data(), static_cast<UINT32>(Pool.size()), 0};
  CheckUpdateChains(&P, &S.Info);
  EXPECT_EQ(S.Info.NeedsRebuild, 1);
  EXPECT_EQ(S.Info.ChainsChecked, 1);
  EXPECT_EQ(P.InUse, 0);

  ScanStore(&S.Info);
  EXPECT_EQ(S.Info.NeedsRebuild, 0);
  EXPECT_EQ(S.Info.ChainsChecked, 0);
  P.InUse = 7;  // every block taken
  CheckUpdateChains(&P, &S.Info);
  EXPECT_EQ(S.Info.NeedsRebuild, 1);
  EXPECT_EQ(P.InUse, 7);
}

}  // namespace
