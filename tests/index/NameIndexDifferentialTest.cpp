// Every lookup must give the same answer with and without the name index.
// Random store sets (several stores, defaults-first orders, duplicate and
// twin copies, both name forms, inline GUIDs, deleted and interrupted
// records, update chains) are queried, then changed the way the write path
// changes them (deletes, updates, new records) with the matching index calls.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/index/IndexFixture.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/store/Append.h"

namespace {

using namespace vstest;
using vs::IndexAnswer;
using vs::VarLocation;

const std::u16string kNames[] = {
    u"Setup", u"setup", u"SETUP", u"Setup1", u"SetupVariableLong_A", u"SetupVariableLong_B", u"SetupVar",
    u"Boot0001", u"1st", u"\u00e9t\u00e9", u"\u00c9t\u00e9", u"Lang", u"Lang\u0100", u"A", u"Ab", u"Zz"};
const EFI_GUID kGuids[] = {TestGuid(11), TestGuid(12), TestGuid(13)};

// One store set: a store is added for each entry of Flags, in that order, and Name only labels
// failure messages.
struct Layout {
  const char* Name;
  std::vector<uint8_t> Flags;
};
const Layout kLayouts[] = {
    {"normal", {STORE_NV, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER, 0}},
    {"manufacturing", {STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER, STORE_NV | STORE_HIDE_EARLIER,
                       STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER, 0}},
    {"defaults first", {STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER, STORE_NV | STORE_HIDE_EARLIER, 0}},
};

class World {
 public:
  World(uint32_t Seed, const Layout& L) : Rng(Seed) {
    vs::InitRamStoreOps(&T.D->RamOps, T.D.get());
    for (uint8_t Flags : L.Flags) {
      // This is an equality test, not a bit test: a main store that also carries
      // STORE_HIDE_EARLIER never gets the 24-byte header.
      size_t Header = (Flags == STORE_NV && Pick(3) == 0) ? 24 : 0;
      StoreBuilder B(2048, Header);
      try {
        FillStore(B);
      } catch (const std::exception&) {
        // the area is full: keep what fitted
      }
      vs::VarStoreInfo* S = T.AddStore(B, Flags);
      // Mutate appends only to stores that are not defaults, so only these need the RAM write
      // operations.
      if (!(Flags & STORE_DEFAULTS)) S->Ops = &T.D->RamOps.Ops;
    }
  }

  // N must be at least 1, because N - 1 wraps around for 0.
  size_t Pick(size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(Rng); }
  const std::u16string& SomeName() { return kNames[Pick(std::size(kNames))]; }
  // The first GUID comes up half the time and the others a quarter each, which makes duplicates of
  // a name and GUID more likely.
  const EFI_GUID& SomeGuid() { return kGuids[Pick(2) ? 0 : 1 + Pick(2)]; }

  void FillStore(StoreBuilder& B) {
    size_t Count = Pick(30);
    for (size_t I = 0; I < Count; ++I) {
      size_t Roll = Pick(100);
      if (Roll < 5) {
        // An interrupted write that walks can step over.
        size_t Len = 11 + Pick(20);
        B.AddRaw(Bytes(Len, 0x00), static_cast<uint16_t>(Len));
        continue;
      }
      Rec R = Rec::Var(SomeName(), SomeGuid(), Bytes{static_cast<uint8_t>(Pick(256))});
      if (Pick(5) == 0) R.Ucs2();
      if (Pick(5) == 0) R.Inline();
      if (Pick(4) == 0) R.Runtime();
      if (Pick(7) == 0) R.Deleted();
      size_t Off = B.Add(R);
      // One record in four gets a chain of one to three updates. U counts down, so with three
      // updates it runs 3, 2, 1 and only the last can be left unsigned, which keeps an interrupted
      // update at the end of its chain.
      for (size_t U = Pick(4) == 0 ? 1 + Pick(3) : 0; U > 0; --U) {
        Rec Up = Rec::Update(Bytes{static_cast<uint8_t>(Pick(256)), 0x55});
        if (U == 1 && Pick(5) == 0) Up.Unsigned();
        B.AddUpdate(Off, Up);
      }
    }
  }

  // Compares every lookup; returns the number of disagreements.
  int CompareAll(const std::string& When) {
    int Bad = 0;
    for (const auto& N : kNames) {
      for (const EFI_GUID& G : kGuids) {
        for (bool Writable : {false, true}) Bad += CompareOne(N, G, Writable, When);
      }
    }
    return Bad;
  }

  // R1 and W1 come from the indexed search, R2 and W2 from the scan, and L from the index alone. A
  // hit must name the readers' copy R2 and a certain miss needs an empty scan, while an uncertain
  // miss claims nothing and passes.
  int CompareOne(const std::u16string& N, const EFI_GUID& G, bool Writable, const std::string& When) {
    VarLocation R1{}, W1{}, R2{}, W2{}, L{};
    bool Indexed = vs::FindVariable(*T.D, N.c_str(), &G, Writable, &R1, &W1);
    bool Scanned = ScanFind(*T.D, N.c_str(), G, Writable, &R2, &W2);
    IndexAnswer A = vs::IndexLookup(*T.D, N.c_str(), &G, &L);
    bool Ok = Indexed == Scanned && SameLocation(R1, R2) && SameLocation(W1, W2);
    if (A == IndexAnswer::Hit) Ok = Ok && Scanned && SameLocation(L, R2);
    if (A == IndexAnswer::CertainMiss) Ok = Ok && !Scanned;
    if (!Ok) {
      // The subtraction gives the name's position only because N refers to an element of kNames
      // itself, so callers must not pass a copy.
      ADD_FAILURE() << When << ": name #" << (&N - kNames) << " guid " << GuidText(G) << " writable " << Writable
                    << " indexed " << Indexed << " scanned " << Scanned << " answer " << int(A)
                    << " readers store " << StorePos(R1.Store) << "/" << StorePos(R2.Store);
    }
    return Ok ? 0 : 1;
  }

  // S must point into the driver's store array or be null. Mutate also uses the result as search
  // order, where a smaller position is met earlier.
  long StorePos(const vs::VarStoreInfo* S) { return S ? S - T.D->StoreSet.Stores : -1; }

  // One change, made the way the write path makes it, index calls included.
  void Mutate() {
    const std::u16string& N = SomeName();
    const EFI_GUID& G = SomeGuid();
    VarLocation F{}, S{};
    ScanFind(*T.D, N.c_str(), G, true, &F, &S);
    vs::StoreState& D = *T.D;
    size_t Roll = Pick(3);
    if (S.Record && Roll == 0) {
      S.Record[NVAR_OFF_FLAGS] &= static_cast<UINT8>(~REC_VALID);
      if (F.Store == S.Store) vs::IndexDelete(D, N.c_str(), &G, S.Store);
    } else if (S.Record) {
      UINT32 Attr = 0;
      ASSERT_EQ(vs::AttributesOf(S.Record, S.Store, &Attr), EFI_SUCCESS);
      Bytes Data{static_cast<uint8_t>(Pick(256)), 0xAB, 0xCD};
      vs::AppendUpdate(S.Record, S.NameLength, Attr, Data.size(), Data.data(), S.Newest, nullptr, S.Store, S.Store->Ops);
    } else {
      bool Volatile = F.Record == nullptr && Pick(3) == 0;
      vs::VarStoreInfo* Target = Volatile ? D.StoreSet.Volatile : D.StoreSet.Main;
      UINT32 Attr = EFI_VARIABLE_BOOTSERVICE_ACCESS | (Volatile ? 0 : EFI_VARIABLE_NON_VOLATILE) |
                    (Pick(2) ? EFI_VARIABLE_RUNTIME_ACCESS : 0);
      Bytes Data{static_cast<uint8_t>(Pick(256))};
      if (vs::AppendRecord(N.c_str(), &G, Attr, Data.size(), Data.data(), Target, nullptr, nullptr, nullptr, 0) !=
          EFI_SUCCESS)
        return;
      UINT8* Record = Target->Free - Target->LastRecordSize;
      if (!F.Record) {
        vs::IndexInsert(D, Record, Target);
      } else if (StorePos(Target) < StorePos(F.Store)) {
        vs::IndexUpdate(D, Record, Target);
      }
    }
  }

  std::mt19937 Rng;
  IndexedDriver T;
};

TEST(NameIndexDifferential, RandomStoresAnswerAsTheScanDoes) {
  int Bad = 0;
  for (uint32_t Seed = 1; Seed <= 300 && Bad == 0; ++Seed) {
    const Layout& L = kLayouts[Seed % std::size(kLayouts)];
    World W(Seed, L);
    // A full pool, and pools so small that most variables go without a node.
    UINT64 Nodes = Seed % 3 == 0 ? 1 + W.Pick(8) : vs::INDEX_POOL_SIZE / vs::INDEX_SLOT_BYTES;
    W.T.AttachIndex(Nodes * vs::INDEX_SLOT_BYTES);
    std::string Tag = std::string(L.Name) + " seed " + std::to_string(Seed) + " nodes " + std::to_string(Nodes);
    Bad += W.CompareAll(Tag + " after rebuild");
    for (int Step = 0; Step < 40 && Bad == 0; ++Step) {
      W.Mutate();
      Bad += W.CompareAll(Tag + " step " + std::to_string(Step));
    }
    // A rebuild over the changed stores agrees as well.
    vs::IndexRebuild(*W.T.D);
    Bad += W.CompareAll(Tag + " after second rebuild");
  }
  EXPECT_EQ(Bad, 0);
}

}  // namespace
