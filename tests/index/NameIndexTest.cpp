#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/index/IndexFixture.h"

namespace {

using namespace vstest;
using vs::IndexAnswer;
using vs::IndexLookup;
using vs::VarLocation;

const EFI_GUID kGuidA = TestGuid(1);
const EFI_GUID kGuidB = TestGuid(2);

std::string Narrow(const std::u16string& S) {
  std::string Out;
  for (char16_t C : S) Out.push_back(C < 0x80 ? static_cast<char>(C) : '?');
  return Out;
}

// Record data is a one-byte tag so that the location found can be told apart.
Rec Tagged(std::u16string Name, const EFI_GUID& G, uint8_t Tag) { return Rec::Var(std::move(Name), G, {Tag}); }

TEST(NameIndexHash, EveryCharacterAndTheGuidCount) {
  // Pairs that a hash of a prefix, of the first characters or of the name
  // alone would confuse.
  const struct {
    const char16_t* A;
    const char16_t* B;
  } Pairs[] = {
      {u"VendorPlatformConfig0001", u"VendorPlatformConfig0002"},
      {u"8BE4DF61-93CA-11D2-AA0D-00E098032B8C-0001", u"8BE4DF61-93CA-11D2-AA0D-00E098032B8C-0002"},
      {u"Boot0001", u"Boot0010"},
      {u"Setup", u"setup"},
      {u"Lang", u"Lang\u0100"},
      {u"A", u"AA"},
  };
  for (const auto& P : Pairs) EXPECT_NE(vs::IndexHashOf(P.A, &kGuidA), vs::IndexHashOf(P.B, &kGuidA)) << Narrow(P.A);
  EXPECT_NE(vs::IndexHashOf(u"Setup", &kGuidA), vs::IndexHashOf(u"Setup", &kGuidB));
}

// Name families that share long prefixes spread over the table like any
// other names: no long probe runs, every variable gets a slot.
TEST(NameIndexHash, NameFamiliesDoNotPileUp) {
  const struct {
    const char* Format;
    int Count;
  } Families[] = {{"VendorPlatformConfig%04d", 2500}, {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C-%04X", 2000},
                  {"HwErrRec%04X", 2500}, {"Boot%04X", 2500}};
  for (const auto& F : Families) {
    SCOPED_TRACE(F.Format);
    IndexedDriver T;
    StoreBuilder B(0x40000);
    char Buf[64];
    for (int I = 0; I < F.Count; ++I) {
      std::snprintf(Buf, sizeof Buf, F.Format, I);
      B.Add(Rec::Var(std::u16string(Buf, Buf + std::strlen(Buf)), kGuidA, {}));
    }
    T.AddStore(B, STORE_NV);
    T.AttachIndex();
    EXPECT_EQ(T.NodesInUse(), static_cast<UINT64>(F.Count));
    EXPECT_EQ(T.X.Unindexed, 0u);
    EXPECT_LE(T.LongestProbe(), 48u);
    VarLocation L{};
    std::snprintf(Buf, sizeof Buf, F.Format, F.Count / 2);
    std::u16string Mid(Buf, Buf + std::strlen(Buf));
    EXPECT_EQ(IndexLookup(T.Drv(), Mid.c_str(), &kGuidA, &L), IndexAnswer::Hit);
    std::snprintf(Buf, sizeof Buf, F.Format, F.Count + 7);
    std::u16string Miss(Buf, Buf + std::strlen(Buf));
    EXPECT_EQ(IndexLookup(T.Drv(), Miss.c_str(), &kGuidA, &L), IndexAnswer::CertainMiss);
  }
}

TEST(NameIndexLookup, HitsAndCertainMisses) {
  IndexedDriver T;
  StoreBuilder B(8192);
  const std::u16string Names[] = {u"Setup", u"setup", u"1stBoot", u"\u00e9t\u00e9Var", u"SetupVariableA1",
                                  u"SetupVariableA2", u"Lang\u0100", u"A", u"Sx"};
  std::vector<size_t> Offs;
  uint8_t Tag = 1;
  for (const auto& N : Names) Offs.push_back(B.Add(Tagged(N, kGuidA, Tag++)));
  size_t Inline = B.Add(Tagged(u"Setup", kGuidB, 0x77).Inline());
  vs::VarStoreInfo* S = T.AddStore(B, STORE_NV);
  T.AttachIndex();

  for (size_t I = 0; I < std::size(Names); ++I) {
    VarLocation L{};
    ASSERT_EQ(IndexLookup(T.Drv(), Names[I].c_str(), &kGuidA, &L), IndexAnswer::Hit) << Narrow(Names[I]);
    EXPECT_EQ(L.Record, S->Begin + Offs[I]) << Narrow(Names[I]);
    EXPECT_EQ(L.Newest, L.Record);
    EXPECT_EQ(L.Store, S);
    UINTN Len = 0;
    EXPECT_EQ(vs::FindInStore(Names[I].c_str(), &kGuidA, S, &Len), L.Record);
    EXPECT_EQ(L.NameLength, Len);
  }
  VarLocation L{};
  ASSERT_EQ(IndexLookup(T.Drv(), u"Setup", &kGuidB, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, S->Begin + Inline);

  // Same bucket or same prefix, but not the variable: the full comparison
  // (exact case, same end, same GUID) settles it without a scan.
  for (const char16_t* Miss : {u"SETUP", u"SetuP", u"Setu", u"Setup1", u"SetupVariableA", u"SetupVariableA3",
                               u"SetupVariableA12", u"Lang", u"Lang\u0101", u"\u00c9t\u00e9Var", u"1stboot", u"S", u"a",
                               u"Sx\u0100", u"Zebra", u""}) {
    EXPECT_EQ(IndexLookup(T.Drv(), Miss, &kGuidA, &L), IndexAnswer::CertainMiss) << Narrow(Miss);
  }
  EXPECT_EQ(IndexLookup(T.Drv(), u"setup", &kGuidB, &L), IndexAnswer::CertainMiss);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Setup", nullptr, &L), IndexAnswer::UncertainMiss);
  EXPECT_EQ(IndexLookup(T.Drv(), nullptr, &kGuidA, &L), IndexAnswer::UncertainMiss);

  EXPECT_EQ(T.NodesInUse(), std::size(Names) + 1);
}

TEST(NameIndexLookup, AsciiStoredNameWithHighCharacterIsFound) {
  IndexedDriver T;
  StoreBuilder B(1024);
  size_t Ascii = B.Add(Tagged(u"x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z", kGuidA, 1));  // ASCII form
  size_t Wide = B.Add(Tagged(u"\u00e9\u00e9", kGuidA, 2).Ucs2());
  vs::VarStoreInfo* S = T.AddStore(B, STORE_NV);
  ASSERT_TRUE(vs::RecFlags(S->Begin + Ascii) & REC_ASCII_NAME);
  T.AttachIndex();
  VarLocation L{};
  ASSERT_EQ(IndexLookup(T.Drv(), u"x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, S->Begin + Ascii);
  EXPECT_EQ(L.NameLength, 11u);
  ASSERT_EQ(IndexLookup(T.Drv(), u"\u00e9\u00e9", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, S->Begin + Wide);
  EXPECT_EQ(L.NameLength, 6u);
}

TEST(NameIndexLookup, NewestCacheFollowsTheChain) {
  IndexedDriver T;
  StoreBuilder B(1024);
  size_t Full = B.Add(Tagged(u"Counter", kGuidA, 0));
  size_t U1 = B.AddUpdate(Full, Rec::Update({1}));
  size_t U2 = B.AddUpdate(Full, Rec::Update({2}).Unsigned());  // interrupted: not yet a record
  vs::VarStoreInfo* S = T.AddStore(B, STORE_NV);
  T.AttachIndex();

  VarLocation L{};
  vs::IndexNode* Node = nullptr;
  ASSERT_EQ(IndexLookup(T.Drv(), u"Counter", &kGuidA, &L, &Node), IndexAnswer::Hit);
  EXPECT_EQ(L.Newest, S->Begin + U1);
  EXPECT_EQ(T.X.Newest[Node - T.X.Slots], U1);

  // The interrupted update completes: the cached newest record now links on.
  std::memcpy(S->Begin + U2, "NVAR", 4);
  ASSERT_EQ(IndexLookup(T.Drv(), u"Counter", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Newest, S->Begin + U2);
  EXPECT_EQ(L.Newest, vs::Newest(L.Record, S));

  // A cache that stopped being a record (damage) is recomputed from the full record.
  T.X.Newest[Node - T.X.Slots] = static_cast<UINT32>(U2 + 1);
  ASSERT_EQ(IndexLookup(T.Drv(), u"Counter", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Newest, S->Begin + U2);
}

// Lays out Count variables "V0000".. then the named extras.
struct BigStore {
  IndexedDriver T;
  vs::VarStoreInfo* S = nullptr;
  std::vector<size_t> Offs;
  std::vector<std::u16string> Names;
  size_t Reserved = 0;     // a record laid out past the free pointer, to be "appended" later
  size_t ReservedSize = 0;

  BigStore(size_t Count, std::initializer_list<std::u16string> Extras) {
    StoreBuilder B(0x20000);
    char Buf[32];
    for (size_t I = 0; I < Count; ++I) {
      std::snprintf(Buf, sizeof Buf, "V%04zu", I);
      Names.emplace_back(Buf, Buf + 5);
      Offs.push_back(B.Add(Tagged(Names.back(), kGuidA, 1)));
    }
    for (const auto& N : Extras) {
      Names.push_back(N);
      Offs.push_back(B.Add(Tagged(N, kGuidA, 2)));
    }
    Reserved = B.Add(Tagged(u"Zulu3", kGuidA, 3));
    ReservedSize = B.FreeOffset() - Reserved;
    S = T.AddStore(B, STORE_NV);
    S->Free = S->Begin + Reserved;  // not yet written
    S->LastRecordSize = 0;
  }

  void AppendReserved() {
    S->Free = S->Begin + Reserved + ReservedSize;
    S->LastRecordSize = static_cast<UINT16>(ReservedSize);
    Names.push_back(u"Zulu3");
    vs::IndexInsert(T.Drv(), S->Free - S->LastRecordSize, S);
  }

  // Every name, with or without a slot, reads as a scan reads it.
  void ExpectScanAnswers() {
    for (const auto& N : Names) {
      VarLocation L{}, Ref{}, W{}, RefW{};
      bool Found = vs::FindVariable(T.Drv(), N.c_str(), &kGuidA, true, &L, &W);
      ASSERT_EQ(Found, ScanFind(T.Drv(), N.c_str(), kGuidA, true, &Ref, &RefW)) << Narrow(N);
      EXPECT_TRUE(SameLocation(L, Ref) && SameLocation(W, RefW)) << Narrow(N);
    }
  }
};

bool SameGroup(const char16_t* A, const char16_t* B) {
  return (vs::IndexHashOf(A, &kGuidA) >> 24) == (vs::IndexHashOf(B, &kGuidA) >> 24);
}

TEST(NameIndexPool, ExhaustedTableCountsWithoutSlotsAndLookupsFallBack) {
  // V0000.. + Alpha + Beta fill the table to its limit; the two Zulu
  // variables get no slot.
  BigStore Big(vs::INDEX_NODE_CAPACITY - 2, {u"Alpha", u"Beta", u"Zulu1", u"Zulu2"});
  IndexedDriver& T = Big.T;
  T.AttachIndex();
  EXPECT_EQ(T.X.SlotCount, vs::INDEX_SLOT_CAPACITY);
  EXPECT_EQ(T.NodesInUse(), vs::INDEX_NODE_CAPACITY);
  EXPECT_EQ(T.X.Unindexed, 2u);

  VarLocation L{}, Ref{}, W{};
  EXPECT_EQ(IndexLookup(T.Drv(), u"Zulu1", &kGuidA, &L), IndexAnswer::UncertainMiss);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Zulu2", &kGuidA, &L), IndexAnswer::UncertainMiss);
  // A miss is uncertain only in the overflow group of an unindexed name.
  for (const char16_t* Miss : {u"Zulu9", u"Alphx", u"V9999", u"Yankee", u"Xray"}) {
    bool Shared = SameGroup(Miss, u"Zulu1") || SameGroup(Miss, u"Zulu2");
    EXPECT_EQ(IndexLookup(T.Drv(), Miss, &kGuidA, &L), Shared ? IndexAnswer::UncertainMiss : IndexAnswer::CertainMiss)
        << Narrow(Miss);
  }
  ASSERT_EQ(IndexLookup(T.Drv(), u"V1167", &kGuidA, &L), IndexAnswer::Hit);

  // The uncertain miss makes FindVariable scan, and it finds the variable.
  ASSERT_TRUE(vs::FindVariable(T.Drv(), u"Zulu2", &kGuidA, true, &L, &W));
  EXPECT_EQ(L.Record, Big.S->Begin + Big.Offs.back());
  ASSERT_TRUE(ScanFind(T.Drv(), u"Zulu2", kGuidA, true, &Ref, nullptr));
  EXPECT_TRUE(SameLocation(L, Ref));
  EXPECT_FALSE(vs::FindVariable(T.Drv(), u"Zulu9", &kGuidA, false, &L, nullptr));
  Big.ExpectScanAnswers();
}

TEST(NameIndexPool, RemovedSlotsAreSweptWhenTheTableIsFull) {
  BigStore Big(vs::INDEX_NODE_CAPACITY - 2, {u"Alpha", u"Beta", u"Zulu1"});
  IndexedDriver& T = Big.T;
  T.AttachIndex();
  EXPECT_EQ(T.X.Unindexed, 1u);
  VarLocation L{};
  ASSERT_EQ(IndexLookup(T.Drv(), u"Alpha", &kGuidA, &L), IndexAnswer::Hit);

  // Delete Alpha in the non-volatile store with no default behind it.
  L.Record[NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  vs::IndexDelete(T.Drv(), u"Alpha", &kGuidA, Big.S);
  EXPECT_EQ(T.X.Removed, 1u);
  EXPECT_EQ(T.NodesInUse(), vs::INDEX_NODE_CAPACITY - 1);
  EXPECT_NE(IndexLookup(T.Drv(), u"Alpha", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_FALSE(vs::FindVariable(T.Drv(), u"Alpha", &kGuidA, true, &L, nullptr));

  // A new variable at the limit sweeps the removed slot out: the room it
  // left goes to Zulu1, which had none, and Zulu3 is the one left over.
  Big.AppendReserved();
  EXPECT_EQ(T.X.Removed, 0u);
  EXPECT_EQ(T.NodesInUse(), vs::INDEX_NODE_CAPACITY);
  EXPECT_EQ(T.X.Unindexed, 1u);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Zulu1", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Zulu3", &kGuidA, &L), IndexAnswer::UncertainMiss);
  Big.ExpectScanAnswers();
}

TEST(NameIndexPool, TableGrowsWithInsertsUpToTheBudget) {
  // Sized from a small store, then fed appends until it needs the budget.
  IndexedDriver T;
  StoreBuilder B(0x20000);
  std::vector<size_t> Offs;
  char Buf[32];
  const size_t Total = vs::INDEX_NODE_CAPACITY + 10;
  for (size_t I = 0; I < Total; ++I) {
    std::snprintf(Buf, sizeof Buf, "Grow%05zu", I);
    Offs.push_back(B.Add(Tagged(std::u16string(Buf, Buf + 9), kGuidA, 1)));
  }
  const size_t End = B.FreeOffset();
  vs::VarStoreInfo* S = T.AddStore(B, STORE_NV);
  S->Free = S->Begin + Offs[4];
  S->LastRecordSize = 0;
  T.AttachIndex();
  EXPECT_EQ(T.X.SlotCount, vs::INDEX_MIN_SLOTS);
  UINT32 Largest = T.X.SlotCount;
  for (size_t I = 4; I < Total; ++I) {
    S->Free = S->Begin + (I + 1 < Total ? Offs[I + 1] : End);
    vs::IndexInsert(T.Drv(), S->Begin + Offs[I], S);
    Largest = std::max(Largest, T.X.SlotCount);
    ASSERT_LE(T.X.Used, vs::IndexFillLimit(T.X.SlotCount));
  }
  EXPECT_EQ(Largest, vs::INDEX_SLOT_CAPACITY);
  EXPECT_EQ(T.NodesInUse(), vs::INDEX_NODE_CAPACITY);
  EXPECT_EQ(T.X.Unindexed, 10u);
  for (size_t I = 0; I < Total; I += 97) {
    std::snprintf(Buf, sizeof Buf, "Grow%05zu", I);
    std::u16string N(Buf, Buf + 9);
    VarLocation L{}, Ref{};
    ASSERT_TRUE(vs::FindVariable(T.Drv(), N.c_str(), &kGuidA, false, &L, nullptr)) << Buf;
    ASSERT_TRUE(ScanFind(T.Drv(), N.c_str(), kGuidA, false, &Ref, nullptr));
    EXPECT_TRUE(SameLocation(L, Ref)) << Buf;
  }
}

TEST(NameIndexRemove, EmptiesOnlyThatSlot) {
  IndexedDriver T;
  StoreBuilder B(1024);
  for (const char16_t* N : {u"Ka", u"Kb", u"Kc", u"Kd"}) B.Add(Tagged(N, kGuidA, 1));
  T.AddStore(B, STORE_NV);
  T.AttachIndex();
  auto NodeFor = [&](const char16_t* N) {
    vs::IndexNode* P = nullptr;
    VarLocation L{};
    EXPECT_EQ(IndexLookup(T.Drv(), N, &kGuidA, &L, &P), IndexAnswer::Hit);
    return P;
  };
  vs::IndexNode *A = NodeFor(u"Ka"), *Bn = NodeFor(u"Kb"), *C = NodeFor(u"Kc"), *Dn = NodeFor(u"Kd");
  vs::IndexRemove(T.Drv(), Bn);
  vs::IndexRemove(T.Drv(), A);
  vs::IndexRemove(T.Drv(), Dn);
  vs::IndexRemove(T.Drv(), Bn);  // twice: no effect
  EXPECT_EQ(T.NodesInUse(), 1u);
  EXPECT_EQ(T.X.Removed, 3u);
  // Removed variables now miss for certain (their records are still visible:
  // keeping the index current is the caller's job).
  VarLocation L{};
  EXPECT_EQ(IndexLookup(T.Drv(), u"Kb", &kGuidA, &L), IndexAnswer::CertainMiss);
  ASSERT_EQ(IndexLookup(T.Drv(), u"Kc", &kGuidA, &L), IndexAnswer::Hit);
  // Pointers that are not slots of the table are ignored.
  vs::IndexNode Outside = *C;
  vs::IndexRemove(T.Drv(), &Outside);
  vs::IndexRemove(T.Drv(), reinterpret_cast<vs::IndexNode*>(reinterpret_cast<UINT8*>(C) + 4));
  vs::IndexRemove(T.Drv(), T.X.Slots + T.X.SlotCount);
  vs::IndexRemove(T.Drv(), nullptr);
  EXPECT_EQ(T.NodesInUse(), 1u);
  ASSERT_EQ(IndexLookup(T.Drv(), u"Kc", &kGuidA, &L), IndexAnswer::Hit);
}

// Main store, standard defaults, volatile store.
struct ThreeStores {
  IndexedDriver T;
  vs::VarStoreInfo *Main = nullptr, *Std = nullptr, *Vol = nullptr;
};

TEST(NameIndexDelete, NonVolatileVariableFallsBackToItsDefault) {
  ThreeStores F;
  StoreBuilder M(1024), Sd(1024), V(1024);
  size_t MainX = M.Add(Tagged(u"Timeout", kGuidA, 5));
  size_t StdX = Sd.Add(Tagged(u"Timeout", kGuidA, 1));
  size_t VolY = V.Add(Tagged(u"Scratch", kGuidA, 9));
  F.Main = F.T.AddStore(M, STORE_NV);
  F.Std = F.T.AddStore(Sd, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  F.Vol = F.T.AddStore(V, 0);
  F.T.AttachIndex();
  EXPECT_EQ(F.T.NodesInUse(), 2u);  // Timeout once, at the main store; Scratch

  VarLocation L{}, W{};
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Timeout", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Main->Begin + MainX);

  F.Main->Begin[MainX + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  vs::IndexDelete(F.T.Drv(), u"Timeout", &kGuidA, F.Main);
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Timeout", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Std->Begin + StdX);
  EXPECT_EQ(L.Store, F.Std);
  ASSERT_TRUE(vs::FindVariable(F.T.Drv(), u"Timeout", &kGuidA, true, &L, &W));
  EXPECT_EQ(L.Record, F.Std->Begin + StdX);
  EXPECT_EQ(W.Record, nullptr);  // only the default holds it

  // A volatile variable has no default: its node goes.
  F.Vol->Begin[VolY + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  vs::IndexDelete(F.T.Drv(), u"Scratch", &kGuidA, F.Vol);
  EXPECT_EQ(IndexLookup(F.T.Drv(), u"Scratch", &kGuidA, &L), IndexAnswer::CertainMiss);
  EXPECT_EQ(F.T.X.Removed, 1u);
  // Deleting what the index never held changes nothing.
  vs::IndexDelete(F.T.Drv(), u"Nothing", &kGuidA, F.Main);
  EXPECT_EQ(F.T.X.Removed, 1u);
  EXPECT_EQ(F.T.NodesInUse(), 1u);
}

TEST(NameIndexDelete, NextCopyInTheSameStoreTakesOver) {
  IndexedDriver T;
  StoreBuilder M(1024);
  size_t Dup1 = M.Add(Tagged(u"Dup", kGuidA, 1));
  size_t Narrow1 = M.Add(Tagged(u"Form", kGuidA, 2));        // ASCII form
  size_t Wide = M.Add(Tagged(u"Form", kGuidA, 3).Ucs2());    // the other form: a node of its own
  size_t Dup2 = M.Add(Tagged(u"Dup", kGuidA, 4));
  size_t Narrow2 = M.Add(Tagged(u"Form", kGuidA, 5));
  vs::VarStoreInfo* S = T.AddStore(M, STORE_NV);
  T.AttachIndex();
  auto Del = [&](const char16_t* N, size_t Off) {
    S->Begin[Off + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
    vs::IndexDelete(T.Drv(), N, &kGuidA, S);
  };
  auto Found = [&](const char16_t* N) -> long {
    VarLocation L{};
    if (IndexLookup(T.Drv(), N, &kGuidA, &L) != IndexAnswer::Hit) return -1;
    return static_cast<long>(L.Record - S->Begin);
  };
  Del(u"Dup", Dup1);
  EXPECT_EQ(Found(u"Dup"), static_cast<long>(Dup2));
  Del(u"Form", Narrow1);
  EXPECT_EQ(Found(u"Form"), static_cast<long>(Wide));
  Del(u"Form", Wide);
  EXPECT_EQ(Found(u"Form"), static_cast<long>(Narrow2));
  Del(u"Form", Narrow2);
  EXPECT_EQ(Found(u"Form"), -1);
  VarLocation L{};
  EXPECT_FALSE(vs::FindVariable(T.Drv(), u"Form", &kGuidA, false, &L, nullptr));
}

TEST(NameIndexRebuild, NodesLandOnTheCopyReadersMeetFirst) {
  ThreeStores F;
  StoreBuilder M(2048, 16), Sd(1024), V(1024);
  M.Add(Tagged(u"Gone", kGuidA, 1).Deleted());       // leading deleted record
  size_t Both = M.Add(Tagged(u"Both", kGuidA, 2));
  size_t Dup1 = M.Add(Tagged(u"Dup", kGuidA, 3));
  M.Add(Tagged(u"Dup", kGuidA, 4));                  // a second visible copy further on
  size_t Twin = M.Add(Tagged(u"Twin", kGuidA, 5));
  size_t Wide = M.Add(Tagged(u"Form", kGuidA, 6).Ucs2());
  M.Add(Tagged(u"Hidden", kGuidA, 7).Deleted());
  size_t StdBoth = Sd.Add(Tagged(u"Both", kGuidA, 8));
  size_t StdOnly = Sd.Add(Tagged(u"DefOnly", kGuidA, 9));
  size_t Ascii = Sd.Add(Tagged(u"Form", kGuidA, 10));  // ASCII form in the later store
  size_t VolTwin = V.Add(Tagged(u"Twin", kGuidA, 11));
  F.Main = F.T.AddStore(M, STORE_NV);
  F.Std = F.T.AddStore(Sd, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  F.Vol = F.T.AddStore(V, 0);
  ASSERT_EQ(F.Main->FirstRecord, F.Main->Begin + Both);
  F.T.AttachIndex();

  struct Expect {
    const char16_t* Name;
    vs::VarStoreInfo* Store;
    size_t Off;
  } Cases[] = {
      {u"Both", F.Main, Both},        // main before its default
      {u"Dup", F.Main, Dup1},         // first copy in record order
      {u"Twin", F.Main, Twin},        // non-volatile before volatile (separate nodes)
      {u"Form", F.Main, Wide},        // UCS-2 copy in main before the ASCII default
      {u"DefOnly", F.Std, StdOnly},
  };
  for (const Expect& E : Cases) {
    VarLocation L{};
    ASSERT_EQ(IndexLookup(F.T.Drv(), E.Name, &kGuidA, &L), IndexAnswer::Hit) << Narrow(E.Name);
    EXPECT_EQ(L.Record, E.Store->Begin + E.Off) << Narrow(E.Name);
  }
  VarLocation L{};
  EXPECT_EQ(IndexLookup(F.T.Drv(), u"Gone", &kGuidA, &L), IndexAnswer::CertainMiss);
  EXPECT_EQ(IndexLookup(F.T.Drv(), u"Hidden", &kGuidA, &L), IndexAnswer::CertainMiss);
  // One node per variable and store kind: Both, Dup, Twin x2, Form x2, DefOnly.
  EXPECT_EQ(F.T.NodesInUse(), 7u);
  (void)StdBoth;
  (void)Ascii;
  (void)VolTwin;

  // Deleting the main copy of a twin leaves the volatile one to be found.
  F.Main->Begin[Twin + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  vs::IndexDelete(F.T.Drv(), u"Twin", &kGuidA, F.Main);
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Twin", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Vol->Begin + VolTwin);

  // A rebuild starts from scratch.
  F.T.X.Used = F.T.X.Removed = 0xDEAD;
  F.T.X.Overflow[7] = 1;
  vs::IndexRebuild(F.T.Drv());
  EXPECT_EQ(F.T.NodesInUse(), 6u);
  EXPECT_EQ(F.T.X.Removed, 0u);
  EXPECT_EQ(F.T.X.Overflow[7], 0u);
}

TEST(NameIndexUpdate, RedirectsOnlyToACopyReadersMeetEarlier) {
  ThreeStores F;
  StoreBuilder M(1024), Sd(1024), V(1024);
  size_t StdX = Sd.Add(Tagged(u"Lang", kGuidA, 1));
  size_t MainX = M.Add(Tagged(u"Lang", kGuidA, 2));
  size_t MainX2 = M.Add(Tagged(u"Lang", kGuidA, 3));
  F.Main = F.T.AddStore(M, STORE_NV);
  F.Std = F.T.AddStore(Sd, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  F.Vol = F.T.AddStore(V, 0);
  // Index built while main did not hold the variable yet.
  UINT8* MainFree = F.Main->Free;
  F.Main->Free = F.Main->Begin + MainX;
  F.T.AttachIndex();
  VarLocation L{};
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Lang", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Std->Begin + StdX);

  F.Main->Free = MainFree;
  vs::IndexUpdate(F.T.Drv(), F.Main->Begin + MainX, F.Main);
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Lang", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Main->Begin + MainX);
  // A later duplicate or a later store does not displace a live copy.
  vs::IndexUpdate(F.T.Drv(), F.Main->Begin + MainX2, F.Main);
  vs::IndexUpdate(F.T.Drv(), F.Std->Begin + StdX, F.Std);
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Lang", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Main->Begin + MainX);
  EXPECT_EQ(F.T.NodesInUse(), 1u);
  // Once that copy is deleted, the next one takes over.
  F.Main->Begin[MainX + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  vs::IndexUpdate(F.T.Drv(), F.Main->Begin + MainX2, F.Main);
  ASSERT_EQ(IndexLookup(F.T.Drv(), u"Lang", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, F.Main->Begin + MainX2);
  // Records that are not visible, and stores outside the set, are not entered.
  vs::VarStoreInfo Outside = *F.Main;
  vs::IndexUpdate(F.T.Drv(), F.Main->Begin + MainX2, &Outside);
  vs::IndexInsert(F.T.Drv(), F.Main->Begin + MainX, F.Main);
  vs::IndexInsert(F.T.Drv(), F.Main->Begin + MainX + 1, F.Main);
  EXPECT_EQ(F.T.NodesInUse(), 1u);
}

TEST(NameIndexHostile, StaleNodesGiveUncertainAnswersAndStayInBounds) {
  IndexedDriver T;
  StoreBuilder M(1024), V(512);
  size_t A = M.Add(Tagged(u"Alpha", kGuidA, 1));
  size_t Bo = M.Add(Tagged(u"Bravo", kGuidA, 2));
  M.Add(Tagged(u"Charlie", kGuidA, 3));
  V.Add(Tagged(u"Delta", kGuidA, 4));
  vs::VarStoreInfo* S = T.AddStore(M, STORE_NV);
  T.AddStore(V, 0);
  T.AttachIndex();
  VarLocation L{}, Ref{};

  // Record bytes overwritten behind the index's back.
  std::memset(S->Begin + A, 0xFF, 4);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Alpha", &kGuidA, &L), IndexAnswer::UncertainMiss);
  EXPECT_EQ(vs::FindVariable(T.Drv(), u"Alpha", &kGuidA, false, &L, nullptr),
            ScanFind(T.Drv(), u"Alpha", kGuidA, false, &Ref, nullptr));

  // A record deleted without telling the index is not handed out.
  S->Begin[Bo + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Bravo", &kGuidA, &L), IndexAnswer::UncertainMiss);
  EXPECT_FALSE(vs::FindVariable(T.Drv(), u"Bravo", &kGuidA, false, &L, nullptr));
  S->Begin[Bo + NVAR_OFF_FLAGS] |= REC_VALID;

  // The used part shrinks below a node's record.
  S->Free = S->Begin + Bo + 4;
  EXPECT_EQ(IndexLookup(T.Drv(), u"Bravo", &kGuidA, &L), IndexAnswer::UncertainMiss);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Charlie", &kGuidA, &L), IndexAnswer::UncertainMiss);

  // The store a node names leaves the set.
  T.D->StoreSet.Count = 1;
  EXPECT_EQ(IndexLookup(T.Drv(), u"Delta", &kGuidA, &L), IndexAnswer::UncertainMiss);
  EXPECT_FALSE(vs::FindVariable(T.Drv(), u"Delta", &kGuidA, false, &L, nullptr));

  // Walks start at FirstRecord; a node below it is not trusted.
  T.D->StoreSet.Count = 2;
  S->Free = S->Begin + S->Size - 16;
  S->FirstRecord = S->Begin + Bo;
  EXPECT_EQ(IndexLookup(T.Drv(), u"Alpha", &kGuidA, &L), IndexAnswer::UncertainMiss);
}

// Store contents moved without a rebuild: the slot of the main copy now
// names no record, and the volatile copy, which readers meet later, must not
// be handed out in its place.
TEST(NameIndexHostile, StaleSlotBesideALaterCopyIsNotTrusted) {
  IndexedDriver T;
  StoreBuilder M(1024), V(512);
  size_t Pad = M.Add(Tagged(u"Padding", kGuidA, 1));
  size_t Main = M.Add(Tagged(u"Twin", kGuidA, 2));
  size_t End = M.FreeOffset();
  V.Add(Tagged(u"Twin", kGuidA, 3));
  vs::VarStoreInfo* S = T.AddStore(M, STORE_NV);
  T.AddStore(V, 0);
  T.AttachIndex();
  // Compact by hand: Twin moves down over Padding.
  std::memmove(S->Begin + Pad, S->Begin + Main, End - Main);
  std::memset(S->Begin + Pad + (End - Main), 0xFF, Main - Pad);
  S->Free = S->Begin + Pad + (End - Main);
  VarLocation L{}, Ref{};
  EXPECT_EQ(IndexLookup(T.Drv(), u"Twin", &kGuidA, &L), IndexAnswer::UncertainMiss);
  ASSERT_TRUE(vs::FindVariable(T.Drv(), u"Twin", &kGuidA, false, &L, nullptr));
  ASSERT_TRUE(ScanFind(T.Drv(), u"Twin", kGuidA, false, &Ref, nullptr));
  EXPECT_TRUE(SameLocation(L, Ref));
  EXPECT_EQ(L.Store, S);
}

TEST(NameIndexLifecycle, WithoutAnIndexEverythingIsANoOp) {
  StoreLayer T;
  StoreBuilder M(512);
  size_t A = M.Add(Tagged(u"Alpha", kGuidA, 1));
  vs::VarStoreInfo* S = T.AddStore(M, STORE_NV);
  VarLocation L{};
  EXPECT_EQ(IndexLookup(*T.D, u"Alpha", &kGuidA, &L), IndexAnswer::UncertainMiss);
  vs::IndexInsert(*T.D, S->Begin + A, S);
  vs::IndexUpdate(*T.D, S->Begin + A, S);
  vs::IndexDelete(*T.D, u"Alpha", &kGuidA, S);
  vs::IndexRemove(*T.D, nullptr);
  vs::IndexRebuild(*T.D);
  vs::IndexDrop(*T.D);
  EXPECT_EQ(T.D->Index, nullptr);
  ASSERT_TRUE(vs::FindVariable(*T.D, u"Alpha", &kGuidA, false, &L, nullptr));
  EXPECT_EQ(L.Record, S->Begin + A);
}

// Reserved, not yet built: the stores may still change wholesale, so every
// lookup scans and changes are not tracked until the first rebuild.
TEST(NameIndexLifecycle, ReservedIndexScansUntilItsFirstRebuild) {
  IndexedDriver T;
  StoreBuilder M(512);
  size_t A = M.Add(Tagged(u"Alpha", kGuidA, 1));
  size_t Bo = M.Add(Tagged(u"Bravo", kGuidA, 2));
  vs::VarStoreInfo* S = T.AddStore(M, STORE_NV);
  T.PoolMem.assign(vs::INDEX_POOL_SIZE / 8, 0);
  vs::IndexInit(&T.X, reinterpret_cast<UINT8*>(T.PoolMem.data()), vs::INDEX_POOL_SIZE);
  T.D->Index = &T.X;
  VarLocation L{};
  EXPECT_EQ(IndexLookup(T.Drv(), u"Alpha", &kGuidA, &L), IndexAnswer::UncertainMiss);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Nothing", &kGuidA, &L), IndexAnswer::UncertainMiss);
  vs::IndexInsert(T.Drv(), S->Begin + A, S);
  S->Begin[Bo + NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
  vs::IndexDelete(T.Drv(), u"Bravo", &kGuidA, S);
  EXPECT_EQ(T.NodesInUse(), 0u);
  ASSERT_TRUE(vs::FindVariable(T.Drv(), u"Alpha", &kGuidA, false, &L, nullptr));
  EXPECT_EQ(L.Record, S->Begin + A);

  vs::IndexRebuild(T.Drv());
  ASSERT_EQ(IndexLookup(T.Drv(), u"Alpha", &kGuidA, &L), IndexAnswer::Hit);
  EXPECT_EQ(L.Record, S->Begin + A);
  EXPECT_EQ(IndexLookup(T.Drv(), u"Bravo", &kGuidA, &L), IndexAnswer::CertainMiss);
}

// SMM pool stand-in that counts and can refuse.
struct FakePool {
  static inline int Allocs = 0, Frees = 0, FailAt = -1;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
    if (Allocs++ == FailAt) return EFI_OUT_OF_RESOURCES;
    *Buffer = std::malloc(Size);
    return *Buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI Free(VOID* Buffer) {
    ++Frees;
    std::free(Buffer);
    return EFI_SUCCESS;
  }
};

TEST(NameIndexLifecycle, CreateAllocatesRebuildsAndDropDiscards) {
  for (int FailAt : {-1, 0, 1}) {
    SCOPED_TRACE(FailAt);
    StoreLayer T;
    EFI_SMM_SYSTEM_TABLE2 Smst{};
    Smst.SmmAllocatePool = &FakePool::Allocate;
    Smst.SmmFreePool = &FakePool::Free;
    T.D->Env.Smst = &Smst;
    EFI_SMRAM_DESCRIPTOR Everything{0, 0, ~0ull >> 1, 0};  // pool blocks count as SMRAM
    T.D->Env.SmramRanges = &Everything;
    T.D->Env.SmramRangeCount = 1;
    FakePool::Allocs = FakePool::Frees = 0;
    FakePool::FailAt = FailAt;

    StoreBuilder M(512);
    size_t A = M.Add(Tagged(u"Alpha", kGuidA, 1));
    vs::VarStoreInfo* S = T.AddStore(M, STORE_NV);
    EFI_STATUS St = vs::IndexCreate(*T.D);
    VarLocation L{};
    if (FailAt >= 0) {
      EXPECT_EQ(St, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(T.D->Index, nullptr);
      EXPECT_EQ(FakePool::Frees, FailAt);  // what was taken is given back
      EXPECT_EQ(IndexLookup(*T.D, u"Alpha", &kGuidA, &L), IndexAnswer::UncertainMiss);
      continue;
    }
    ASSERT_EQ(St, EFI_SUCCESS);
    ASSERT_NE(T.D->Index, nullptr);
    EXPECT_EQ(T.D->Index->PoolSize, vs::INDEX_POOL_SIZE);
    ASSERT_EQ(IndexLookup(*T.D, u"Alpha", &kGuidA, &L), IndexAnswer::Hit);
    EXPECT_EQ(L.Record, S->Begin + A);
    EXPECT_EQ(vs::IndexCreate(*T.D), EFI_SUCCESS);  // a second call only rebuilds
    EXPECT_EQ(vs::IndexReserve(*T.D), EFI_SUCCESS);  // and a reserve keeps what is built
    ASSERT_EQ(IndexLookup(*T.D, u"Alpha", &kGuidA, &L), IndexAnswer::Hit);
    EXPECT_EQ(FakePool::Allocs, 2);

    vs::IndexDrop(*T.D);
    EXPECT_EQ(T.D->Index, nullptr);
    EXPECT_EQ(FakePool::Frees, 2);
    EXPECT_EQ(IndexLookup(*T.D, u"Alpha", &kGuidA, &L), IndexAnswer::UncertainMiss);
    ASSERT_TRUE(vs::FindVariable(*T.D, u"Alpha", &kGuidA, false, &L, nullptr));
    vs::IndexDrop(*T.D);  // a repeated switch to runtime
    EXPECT_EQ(FakePool::Frees, 2);
  }
}

}  // namespace
