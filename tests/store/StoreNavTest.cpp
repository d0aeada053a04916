// Store bring-up, walks, update chains, lookups and enumeration over store
// areas built byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "testsupport/StoreBuilder.h"
#include "varstore/access/MemoryStore.h"
#include "varstore/store/VarStore.h"

using namespace vstest;

namespace {

// Different owners, so that equal names can occur as separate variables.
const EFI_GUID kG = TestGuid(10);
const EFI_GUID kH = TestGuid(11);

// ---------------------------------------------------------------- bring-up

TEST(StoreNavInit, DerivedFields) {
  // First and Free are offsets from the start of the area. GuidCount is the number of table slots
  // taken as used, and LastRecordSize the distance from Free back to the last record, or to the
  // damage behind it.
  struct Expect {
    size_t First, Free;
    UINT16 GuidCount, LastRecordSize;
  };
  const struct {
    const char* What;
    size_t Header;
    std::function<void(StoreBuilder&)> Build;
    // Takes the finished builder because several expected values depend on where its records
    // ended.
    std::function<Expect(const StoreBuilder&)> Want;
  } Cases[] = {
      {"all 0xFF", 0, [](StoreBuilder&) {}, [](const StoreBuilder&) { return Expect{0, 0, 0, 0}; }},
      {"all 0xFF behind a header", 96, [](StoreBuilder&) {},
       [](const StoreBuilder&) { return Expect{96, 96, 0, 0}; }},
      {"interrupted first record hides what follows", 0,
       [](StoreBuilder& B) {
         // The very first record has no signature, so the store counts as empty, although a good
         // record follows.
         B.Add(Rec::Var(u"A", kG, {1}).Unsigned());
         B.Add(Rec::Var(u"B", kG, {1}));
       },
       [](const StoreBuilder&) { return Expect{0, 0, 0, 0}; }},
      {"two deleted records, then a visible one", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG).Index(5).Deleted());  // index 5 lies behind FirstRecord: not counted
         B.Add(Rec::Var(u"B", kG).Deleted());
         // The two deleted records take 13 bytes each, which puts this one at 26. It takes 10 + 1
         // + 2 + 1 = 14 bytes, and its GUID is in slot 1, hence a count of 2.
         B.Add(Rec::Var(u"C", kH, {7}));
       },
       [](const StoreBuilder& B) { return Expect{26, B.FreeOffset(), 2, 14}; }},
      {"only deleted records", 0,
       [](StoreBuilder& B) {
         // With nothing visible to move on to, FirstRecord stays at the start, and the slots of
         // the deleted records are counted.
         B.Add(Rec::Var(u"A", kG).Deleted());
         B.Add(Rec::Var(u"B", kH).Deleted());
       },
       [](const StoreBuilder& B) { return Expect{0, B.FreeOffset(), 2, 13}; }},
      {"inline GUIDs and updates leave one slot counted", 0,
       [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1}).Inline());
         // The update is the last record: 10 header bytes and one of data give a LastRecordSize of
         // 11.
         B.AddUpdate(A, Rec::Update({2}));
       },
       [](const StoreBuilder& B) { return Expect{0, B.FreeOffset(), 1, 11}; }},
      {"interrupted record of 40 after the last", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         // The damage states its size, so Free moves behind it. LastRecordSize then spans record
         // and damage, 14 + 40 = 54, and Free minus that still lands on the last good record.
         B.AddRaw(Bytes(40, 0x00), 40);
       },
       [](const StoreBuilder& B) { return Expect{0, B.FreeOffset(), 1, 14 + 40}; }},
      {"size field 0xFFFF after the last", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         // Without a size the extent of the damage is unknown, so Free stays right behind the good
         // record at 14.
         B.AddRaw(Bytes(4, 0x00));
       },
       [](const StoreBuilder&) { return Expect{0, 14, 1, 14}; }},
      {"damage exactly up to the first unused slot", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));  // slot 0 used; slot 1 starts at 1024 - 32
         // One slot is in use, so records may grow up to 1024 - 32 = 992. The damage covers 978
         // bytes from 14 on and ends exactly there, which is still accepted.
         B.AddRaw(Bytes(6, 0x00), 1024 - 32 - 14);
       },
       [](const StoreBuilder&) { return Expect{0, 1024 - 32, 1, 1024 - 32}; }},
      {"damage one byte past the first unused slot", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         // One byte more would reach into the next free slot. The claimed size is then not
         // believed and Free falls back to 14.
         B.AddRaw(Bytes(6, 0x00), 1024 - 32 - 14 + 1);
       },
       [](const StoreBuilder&) { return Expect{0, 14, 1, 14}; }},
      {"interrupted record stepped over in the middle", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         // The size of the unsigned record is intact, so the walk can step over it and find the
         // next one. LastRecordSize covers just that last record, not the gap before it.
         B.Add(Rec::Var(u"B", kG, {1}).Unsigned());
         B.Add(Rec::Var(u"C", kG, {1}));
       },
       [](const StoreBuilder& B) { return Expect{0, B.FreeOffset(), 1, 14}; }},
      {"walk stops at a size that leaves the used part", 0,
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"A", kG, {1}));
         // 0x9000 is far beyond the 1024-byte area, so there is no way to find the record behind
         // it, and the store ends after the first.
         B.Add(Rec::Var(u"B", kG, {1}).Unsigned().Size(0x9000));
         B.Add(Rec::Var(u"C", kG, {1}));
       },
       [](const StoreBuilder&) { return Expect{0, 14, 1, 14}; }},
      {"header larger than the area", 2048, [](StoreBuilder&) {},
       [](const StoreBuilder&) { return Expect{1024, 1024, 0, 0}; }},
  };
  for (const auto& C : Cases) {
    // The builder gets no header in the oversized case; the wrong value goes to the store alone,
    // which has to clamp it to the area size.
    StoreBuilder B(1024, C.Header > 1024 ? 0 : C.Header);
    C.Build(B);
    HeapStore S(B.Area(), STORE_NV, static_cast<uint32_t>(C.Header), true);
    Expect W = C.Want(B);
    EXPECT_EQ(S.Off(S.Info.FirstRecord), W.First) << C.What;
    EXPECT_EQ(S.FreeOffset(), W.Free) << C.What;
    EXPECT_EQ(S.Info.GuidCount, W.GuidCount) << C.What;
    EXPECT_EQ(S.Info.LastRecordSize, W.LastRecordSize) << C.What;
    // Slot 0 starts 16 bytes before the end, however many slots are in use.
    EXPECT_EQ(S.Info.GuidTop, S.At(1024 - 16)) << C.What;
    EXPECT_EQ(S.Info.EnumCursor, nullptr) << C.What;
    // A second scan derives the same.
    vs::VarStoreInfo Again = S.Info;
    vs::ScanStore(&Again);
    EXPECT_EQ(Again.Free, S.Info.Free) << C.What;
    EXPECT_EQ(Again.LastRecordSize, S.Info.LastRecordSize) << C.What;
  }
}

// A nested store (only InitStore) reaches to the end of its area.
TEST(StoreNavInit, ReadOnlyStoreNeedsNoScan) {
  StoreBuilder B(256);
  B.Add(Rec::Var(u"A", kG, {1}));
  HeapStore S(B, STORE_NV, /*Scan=*/false);
  // Without a scan, Free is simply the end of the area. The lookup works all the same, because
  // erased bytes do not form a record.
  EXPECT_EQ(S.FreeOffset(), 256u);
  EXPECT_NE(vs::FindInStore(u"A", &kG, &S.Info, nullptr), nullptr);
}

// Hostile flash may put the GUID table below the records' end: the limit
// for damaged bytes is then below Free, and nothing may be added (the
// subtraction must not wrap into a huge allowance).
TEST(StoreNavInit, GuidTableOverlappingRecordsAddsNoDamage) {
  StoreBuilder B(256);
  // Slot 7 (offset 128) lies above this record, so GuidCount becomes 8 and
  // the first unused slot starts at 112, below the records that follow.
  B.Add(Rec::Var(u"A", kG).Index(7));
  // The record takes 10 + 16 + 2 + 100 = 128 bytes and starts at 13, so the records end at 141,
  // already above the table limit of 112. Its inline GUID keeps it out of the count.
  size_t Big = B.Add(Rec::Var(u"B", kG, Bytes(100, 0x22)).Inline());
  B.AddRaw(Bytes(6, 0x00), 20);  // damage that would fit if the limit wrapped
  HeapStore S(B);
  ASSERT_EQ(S.Info.GuidCount, 8);
  // Free is the end of the last record: none of the 20 damaged bytes were taken in.
  EXPECT_EQ(S.FreeOffset(), Big + 128);
  EXPECT_EQ(S.Info.LastRecordSize, 128);
}

// Free - LastRecordSize must land on the last well-formed record or on the
// damage; a 16-bit sum that overflows would land anywhere.
TEST(StoreNavInit, DamageTooLargeForLastRecordSize) {
  StoreBuilder B(0x30000);
  // This record takes 10 + 1 + 4 + 61440 = 61455 bytes. With the 8192 bytes of damage the sum
  // would be 69647, more than 65535, so LastRecordSize covers the damage alone.
  B.Add(Rec::Var(u"Big", kG, Bytes(0xF000, 0x11)));
  size_t Junk = B.AddRaw(Bytes(6, 0x00), 0x2000);
  HeapStore S(B);
  EXPECT_EQ(S.FreeOffset(), Junk + 0x2000);
  EXPECT_EQ(S.Info.LastRecordSize, 0x2000);
  // Going back from Free therefore leads to the damage, and code that takes this step has to check
  // what it finds there.
  EXPECT_FALSE(vs::IsWellFormed(S.Info.Free - S.Info.LastRecordSize, &S.Info));
}

TEST(StoreNavInit, TinyAndEmptyAreas) {
  // The sizes lie around the 10-byte header, the 11-byte smallest record and the 16-byte GUID
  // slot. At 26 bytes a slot fits the area but still overlaps the record, which ends at 11.
  for (size_t Size : {0, 1, 9, 10, 11, 15, 16, 17, 26}) {
    Bytes Area(Size, 0xFF);
    if (Size >= 11) {
      StoreBuilder B(Size);
      B.Add(Rec::Var(u"", kG).NoTerminator().Index(0));
      Area = B.Area();
    }
    HeapStore S(Area, STORE_NV, 0, true);
    EXPECT_LE(S.FreeOffset(), Size);
    // Neither an erased area nor a record without room for a name may answer to the empty name.
    EXPECT_EQ(vs::FindInStore(u"", &kG, &S.Info, nullptr), nullptr);
    vs::VarStoreSet Set{};
    Set.Count = 1;
    Set.Stores[0] = S.Info;
    CHAR16 Name[8] = {0};
    UINTN NameSize = sizeof(Name);
    EFI_GUID G;
    EXPECT_EQ(vs::GetNextAcrossStores(&NameSize, Name, &G, &Set, false), EFI_NOT_FOUND) << Size;
  }
}

TEST(StoreNavInit, MemoryStoreFromScratch) {
  TestDriver T;
  // Room for three stores of 4096 bytes.
  std::vector<UINT8> Pool(3 * 4096);
  T.D->Scratch.Base = Pool.data();
  T.D->Scratch.Size = static_cast<UINT32>(Pool.size());
  vs::VarStoreInfo S{};
  ASSERT_EQ(vs::CreateMemoryStore(*T.D, &S, 4096, 64, STORE_NV), EFI_SUCCESS);
  EXPECT_EQ(S.Begin, Pool.data());
  EXPECT_EQ(S.Ops, &T.D->RamOps.Ops);
  // The fresh store is empty, so the first record and the free position both lie right behind the
  // 64-byte header.
  EXPECT_EQ(S.Free, S.Begin + 64);
  EXPECT_EQ(S.FirstRecord, S.Begin + 64);
  EXPECT_EQ(S.Flags, STORE_NV);
  // Unwritten bytes have to read 0xFF, since that is how the walks recognize the end of the
  // records.
  EXPECT_TRUE(std::all_of(Pool.begin(), Pool.begin() + 4096, [](UINT8 B) { return B == 0xFF; }));
  vs::VarStoreInfo More{};
  // A refused request must not use up memory: the next two stores of 4096 bytes still fit.
  // Together with the first they fill the pool, after which even 16 bytes are refused.
  EXPECT_EQ(vs::CreateMemoryStore(*T.D, &More, 4097, 0, 0), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(vs::CreateMemoryStore(*T.D, &More, 4096, 0, 0), EFI_SUCCESS);
  ASSERT_EQ(vs::CreateMemoryStore(*T.D, &More, 4096, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(vs::CreateMemoryStore(*T.D, &More, 16, 0, 0), EFI_OUT_OF_RESOURCES);
}

// ---------------------------------------------------------------- chains

struct ChainCase {
  const char* What;
  std::function<size_t(StoreBuilder&)> Build;  // returns the full record
  // False when the newest version exists but its data bounds cannot be used. Reading then fails
  // with EFI_ABORTED and does not bring back the older value.
  bool Has;
  Bytes Data;
  bool Torn = false;  // a programmed link is not followed: the next write must rebuild
};

TEST(StoreNavChain, NewestData) {
  const ChainCase Cases[] = {
      {"no update", [](StoreBuilder& B) { return B.Add(Rec::Var(u"V", kG, {1})); }, true, {1}},
      {"two updates", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         B.Add(Rec::Var(u"Other", kH, {9}));
         B.AddUpdate(A, Rec::Update({2}));
         // The chain runs from the full record over the first update to this one, with another
         // variable's record lying between them.
         B.AddUpdate(A, Rec::Update({3, 3}));
         return A;
       }, true, {3, 3}},
      {"second update interrupted before its signature", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         B.AddUpdate(A, Rec::Update({2}));
         // The link is already in place but leads to a record without a signature, so the value of
         // the first update stands.
         B.AddUpdate(A, Rec::Update({3}).Unsigned());
         return A;
       }, true, {2}, true},
      {"link to a record that is not well-formed", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         size_t U = B.AddUpdate(A, Rec::Update({2}));
         B.Add(Rec::Var(u"W", kG));
         // W takes 13 bytes, so FreeOffset - 13 is its start, and the link points 3 bytes into it,
         // where there is no signature.
         B.SetNext(U, 3 + B.FreeOffset() - U - 13);  // lands inside W
         return A;
       }, true, {2}, true},
      // Power cut while the link of the second update was programmed: some
      // bits of Next are still 1, so it points past the free pointer. The
      // variable keeps the first update's value instead of vanishing.
      {"torn link of the newest update", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         size_t U = B.AddUpdate(A, Rec::Update({2}));
         // Added without a link; the next line sets it by hand. The true distance is 11, and the
         // extra ones make it 0xFF000B, far outside the 1024-byte area.
         size_t U2 = B.Add(Rec::Update({3}));
         B.SetNext(U, static_cast<uint32_t>((U2 - U) | 0xFF0000));
         return A;
       }, true, {2}, true},
      {"torn link on the full record", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         size_t U = B.Add(Rec::Update({3}));
         // Here the full record holds the torn link, so its own data remains the newest value.
         B.SetNext(A, static_cast<uint32_t>((U - A) | 0x00FF00));
         return A;
       }, true, {1}, true},
      // A torn link naming the free position after the update; another
      // variable's full record was written there later. A newer version is
      // always data-only, so the chain ends at the record holding the link.
      {"torn link landing on a later full record", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         B.Add(Rec::Update({3}));
         // The full record takes 14 bytes and the update 11, so W starts at 25, a valid and
         // well-formed target. What rules it out is that it is not a data-only record.
         size_t W = B.Add(Rec::Var(u"W", kH, {7, 7, 7}));
         B.SetNext(A, static_cast<uint32_t>(W - A));
         return A;
       }, true, {1}, true},
      {"update without data (ExtSize too large)", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}));
         // Two data bytes and the size field leave 4 bytes behind the header, so an extension of 9
         // does not fit.
         B.AddUpdate(A, Rec::Update({2, 2}).Ext({}).ExtSize(9));
         return A;
       }, false, {}},
  };
  for (const ChainCase& C : Cases) {
    StoreBuilder B(1024);
    size_t A = C.Build(B);
    HeapStore S(B);
    // The scan itself sets the flag, so it is known before the first write.
    EXPECT_EQ(S.Info.NeedsRebuild != 0, C.Torn) << C.What;
    UINTN Len = 0;
    UINT8* R = vs::FindInStore(u"V", &kG, &S.Info, &Len);
    // A lookup gives back the full record, not the newest version, as the name and GUID are stored
    // there.
    ASSERT_EQ(R, S.At(A)) << C.What;
    UINTN Size = 16;
    UINT8 Buf[16];
    // The name length belongs to the full record even though the record read may be an update.
    EFI_STATUS St = vs::ReadRecord(vs::Newest(R, &S.Info), Len, nullptr, &Size, Buf, &S.Info);
    if (!C.Has) {
      EXPECT_EQ(St, EFI_ABORTED) << C.What;
      continue;
    }
    ASSERT_EQ(St, EFI_SUCCESS) << C.What;
    EXPECT_EQ(Bytes(Buf, Buf + Size), C.Data) << C.What;
    // Reading through the full record gives the same.
    UINT8* D = nullptr;
    UINTN DS = 0;
    // DataOf follows the links by itself, so callers get the same bytes whether or not they called
    // Newest before.
    ASSERT_TRUE(vs::DataOf(R, Len, &S.Info, &D, &DS));
    EXPECT_EQ(Bytes(D, D + DS), C.Data) << C.What;
  }
}

// ---------------------------------------------------------------- reading

TEST(StoreNavRead, ReadRecordAndGetFromStore) {
  StoreBuilder B(1024);
  B.Add(Rec::Var(u"Four", kG, {1, 2, 3, 4}).Runtime());
  B.Add(Rec::Var(u"Empty", kG));
  HeapStore S(B, STORE_NV);
  const struct {
    const char16_t* Name;
    // Size offered on the call, with Out as the value expected in the same variable afterwards:
    // the real data size, or the old value if nothing was found.
    UINTN In;
    bool Buffer;
    EFI_STATUS Status;
    UINTN Out;
  } Cases[] = {
      {u"Four", 4, true, EFI_SUCCESS, 4},
      {u"Four", 100, true, EFI_SUCCESS, 4},
      {u"Four", 3, true, EFI_BUFFER_TOO_SMALL, 4},
      {u"Four", 0, false, EFI_BUFFER_TOO_SMALL, 4},
      {u"Four", 4, false, EFI_INVALID_PARAMETER, 4},
      {u"Empty", 0, false, EFI_SUCCESS, 0},
      {u"None", 8, true, EFI_NOT_FOUND, 8},
  };
  for (const auto& C : Cases) {
    UINT8 Buf[100];
    // A pattern that the data does not contain, to show that a refused read leaves the buffer
    // alone.
    std::memset(Buf, 0xEE, sizeof Buf);
    UINTN Size = C.In;
    UINT32 Attr = 0;
    UINT8* Found = nullptr;
    // The size is checked before the buffer: no buffer with size 0 is a plain size query, while no
    // buffer with a sufficient size is an invalid call. A variable with empty data can be read
    // without one.
    EFI_STATUS St = vs::GetFromStore(C.Name, &kG, &Attr, &Size, C.Buffer ? Buf : nullptr, &S.Info, &Found);
    EXPECT_EQ(St, C.Status) << C.In;
    EXPECT_EQ(Size, C.Out) << C.In;
    if (St == EFI_SUCCESS) {
      // Both are non-volatile with boot access, 0x03; the runtime flag of "Four" adds 0x04.
      EXPECT_EQ(Attr, std::u16string(C.Name) == u"Four" ? 0x07u : 0x03u);
      EXPECT_EQ(Bytes(Buf, Buf + Size), std::u16string(C.Name) == u"Four" ? Bytes({1, 2, 3, 4}) : Bytes{});
    }
    if (St == EFI_BUFFER_TOO_SMALL) { EXPECT_EQ(Buf[0], 0xEE); }
  }
  UINTN Size = 4;
  UINT8 Buf[4];
  EXPECT_EQ(vs::GetFromStore(u"Four", nullptr, nullptr, &Size, Buf, &S.Info, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetFromStore(u"Four", &kG, nullptr, nullptr, Buf, &S.Info, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::ReadRecord(nullptr, 5, nullptr, &Size, Buf, &S.Info), EFI_NOT_FOUND);
  // Offset 3 lies within the first record's signature, so no record starts there.
  EXPECT_EQ(vs::ReadRecord(S.At(3), 5, nullptr, &Size, Buf, &S.Info), EFI_NOT_FOUND);
}

// ---------------------------------------------------------------- names

TEST(StoreNavNames, CopyName) {
  StoreBuilder B(1024);
  size_t Setup = B.Add(Rec::Var(u"Setup", kG));
  size_t Cafe = B.Add(Rec::Var(u"Caf\u00E9", kH).Inline());
  size_t Wide = B.Add(Rec::Var(u"\u4E2D", kG));
  HeapStore S(B);
  const struct {
    size_t At;
    // Sizes are in bytes of CHAR16 text, whatever the stored form: "Setup" needs 6 * 2 = 12
    // although it takes 6 bytes in the store, so 11 is one too few.
    UINTN In;
    EFI_STATUS Status;
    UINTN Need;
    std::u16string Name;
    EFI_GUID Guid;
  } Cases[] = {
      {Setup, 0, EFI_BUFFER_TOO_SMALL, 12, u"", kG},
      {Setup, 11, EFI_BUFFER_TOO_SMALL, 12, u"", kG},
      {Setup, 12, EFI_SUCCESS, 12, u"Setup", kG},
      {Cafe, 64, EFI_SUCCESS, 10, u"Caf\u00E9", kH},
      {Wide, 4, EFI_SUCCESS, 4, u"\u4E2D", kG},
  };
  for (const auto& C : Cases) {
    CHAR16 Name[32];
    // Filler that shows whether a failed call wrote to the name.
    std::fill(std::begin(Name), std::end(Name), u'#');
    UINTN Size = C.In;
    EFI_GUID G{};
    // The cursor is cleared per case because a successful copy sets it to the record it delivered,
    // and a refused one must leave it alone.
    S.Info.EnumCursor = nullptr;
    EXPECT_EQ(vs::CopyName(S.At(C.At), Name, &Size, &G, &S.Info, false), C.Status);
    EXPECT_EQ(Size, C.Need);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(NameOf(Name), C.Name);
      EXPECT_TRUE(SameGuid(G, C.Guid));
      EXPECT_EQ(S.Info.EnumCursor, S.At(C.At));
    } else {
      EXPECT_EQ(Name[0], u'#');
      EXPECT_EQ(S.Info.EnumCursor, nullptr);
    }
  }
}

TEST(StoreNavNames, CopyNameSkipsRecordsThatCannotBeLookedUp) {
  StoreBuilder B(1024);
  // A name without a terminator cannot be looked up again, so handing it out would leave the
  // caller stuck on its next step.
  size_t Broken = B.Add(Rec::Var(u"Open", kG).NoTerminator());
  B.Add(Rec::Var(u"NoGuid", kG).Index(40));  // slot 40 holds no GUID of ours, but is a real slot
  size_t Lost = B.Add(Rec::Var(u"Lost", kG).Index(255).Runtime());
  B.Add(Rec::Var(u"Boot", kG));
  size_t Rt = B.Add(Rec::Var(u"Rt", kG).Runtime());
  HeapStore S(B);
  (void)Lost;
  CHAR16 Name[16];
  UINTN Size = sizeof Name;
  EFI_GUID G;
  // Slot 40 lies inside the area: the record is returned with that slot's bytes.
  ASSERT_EQ(vs::CopyName(S.At(Broken), Name, &Size, &G, &S.Info, false), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Name), u"NoGuid");
  // Runtime-only: the unterminated record moves on to the next runtime record;
  // slot 255 of a 1024-byte area lies below the area, so "Lost" is passed over.
  Size = sizeof Name;
  ASSERT_EQ(vs::CopyName(S.At(Broken), Name, &Size, &G, &S.Info, true), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Name), u"Rt");
  // The cursor names the record delivered, not the one the call started from; otherwise the next
  // step would pass over the same records again.
  EXPECT_EQ(S.Info.EnumCursor, S.At(Rt));
  Size = sizeof Name;
  EXPECT_EQ(vs::CopyName(S.At(Broken), nullptr, &Size, &G, &S.Info, false), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- enumeration

std::vector<std::u16string> Walk(vs::VarStoreSet& Set, bool RuntimeOnly, EFI_STATUS* Last = nullptr) {
  std::vector<std::u16string> Out;
  CHAR16 Name[64] = {0};
  EFI_GUID G{};
  // Bounds the walk, so an enumeration that runs in circles gives a wrong list instead of hanging
  // the test.
  for (int I = 0; I < 1000; ++I) {
    // Size is overwritten with the length used, so the full capacity has to be offered anew each
    // time.
    UINTN Size = sizeof Name;
    EFI_STATUS St = vs::GetNextAcrossStores(&Size, Name, &G, &Set, RuntimeOnly);
    if (St != EFI_SUCCESS) {
      if (Last) *Last = St;
      // The end of the enumeration must leave an empty name, not the last one.
      EXPECT_EQ(Name[0], 0);
      break;
    }
    Out.push_back(NameOf(Name));
  }
  return Out;
}

using Names = std::vector<std::u16string>;

// Set holds copies of the store descriptions, whose pointers lead into the heap blocks owned by
// Areas. The fixture must therefore stay alive while the set is in use.
struct SetFixture {
  std::vector<HeapStore> Areas;
  vs::VarStoreSet Set{};
  void Add(const StoreBuilder& B, uint8_t Flags) {
    Areas.emplace_back(B, Flags);
    Set.Stores[Set.Count++] = Areas.back().Info;
  }
};

TEST(StoreNavEnum, WalksStoresInOrder) {
  SetFixture F;
  // Reserving up front keeps the stores in place while more are added.
  F.Areas.reserve(4);
  F.Add(StoreBuilder(256), STORE_NV);  // empty first store
  StoreBuilder Main(1024);
  Main.Add(Rec::Var(u"A", kG).Runtime());
  Main.Add(Rec::Var(u"Gone", kG).Deleted());
  size_t B1 = Main.Add(Rec::Var(u"B", kG, {1}));
  // An updated variable is still listed once: the update has no name of its own and must not show
  // up as an entry.
  Main.AddUpdate(B1, Rec::Update({2}));
  Main.Add(Rec::Var(u"C", kH).Runtime());
  F.Add(Main, STORE_NV);
  StoreBuilder Vol(512);
  Vol.Add(Rec::Var(u"V1", kG));
  Vol.Add(Rec::Var(u"V2", kG).Runtime());
  F.Add(Vol, 0);
  EFI_STATUS Last = EFI_SUCCESS;
  EXPECT_EQ(Walk(F.Set, false, &Last), (Names{u"A", u"B", u"C", u"V1", u"V2"}));
  EXPECT_EQ(Last, EFI_NOT_FOUND);
  // The position is back at the first store, so the next walk starts from the beginning without
  // any reset by the caller.
  EXPECT_EQ(F.Set.EnumStoreIndex, 0u);
  EXPECT_EQ(Walk(F.Set, true), (Names{u"A", u"C", u"V2"}));
}

// A default store with STORE_HIDE_EARLIER leaves out what an earlier store
// holds: same name form, same non-volatility, same GUID, same name.
TEST(StoreNavEnum, HideEarlier) {
  SetFixture F;
  F.Areas.reserve(4);
  StoreBuilder Main(1024);
  Main.Add(Rec::Var(u"Both", kG));
  Main.Add(Rec::Var(u"Wide", kG).Ucs2());
  F.Add(Main, STORE_NV);
  StoreBuilder Def(1024);
  Def.Add(Rec::Var(u"Both", kG));
  Def.Add(Rec::Var(u"Both", kH));
  Def.Add(Rec::Var(u"Wide", kG));  // ASCII form: a different variable for this purpose
  Def.Add(Rec::Var(u"Only", kG));
  // The form of the GUID does not matter for hiding: this inline copy has the same owner as the
  // entry in the main store and is left out too.
  Def.Add(Rec::Var(u"Both", kG).Inline());
  F.Add(Def, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  EXPECT_EQ(Walk(F.Set, false), (Names{u"Both", u"Wide", u"Both", u"Wide", u"Only"}));
  // Without the flag the default copy shows as well.
  F.Set.Stores[1].Flags = STORE_NV | STORE_DEFAULTS;
  // Three entries now have the same name and GUID. The caller passes the same input for each, so
  // the step forward has to rest on the position kept in the set and its stores.
  EXPECT_EQ(Walk(F.Set, false), (Names{u"Both", u"Wide", u"Both", u"Both", u"Wide", u"Only", u"Both"}));
}

TEST(StoreNavEnum, HiddenTailEndsTheStore) {
  SetFixture F;
  F.Areas.reserve(4);
  StoreBuilder Main(512);
  Main.Add(Rec::Var(u"X", kG));
  F.Add(Main, STORE_NV);
  StoreBuilder Def(512);
  Def.Add(Rec::Var(u"Y", kG));
  // The last record of this store is hidden. Finding nothing more to show here must lead on to the
  // next store and not end the whole walk.
  Def.Add(Rec::Var(u"X", kG));
  F.Add(Def, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  StoreBuilder Vol(512);
  Vol.Add(Rec::Var(u"Z", kG));
  F.Add(Vol, 0);
  EXPECT_EQ(Walk(F.Set, false), (Names{u"X", u"Y", u"Z"}));
}

TEST(StoreNavEnum, StatusesAndPosition) {
  SetFixture F;
  F.Areas.reserve(4);
  StoreBuilder S0(512);
  S0.Add(Rec::Var(u"A", kG));
  S0.Add(Rec::Var(u"Hidden", kG));
  F.Add(S0, STORE_NV);
  StoreBuilder S1(512);
  S1.Add(Rec::Var(u"B", kG));
  S1.Add(Rec::Var(u"LongerName", kG));
  F.Add(S1, 0);
  CHAR16 Name[32];
  EFI_GUID G = kG;
  UINTN Size;

  // A name that no store holds: EFI_INVALID_PARAMETER, name unchanged.
  std::memcpy(Name, u"Nowhere", 16);
  Size = sizeof Name;
  EXPECT_EQ(vs::GetNextAcrossStores(&Size, Name, &G, &F.Set, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NameOf(Name), u"Nowhere");
  EXPECT_EQ(F.Set.EnumStoreIndex, 0u);

  // A stale position (store 1) for a name of store 0 restarts the search.
  std::memcpy(Name, u"A", 4);
  F.Set.EnumStoreIndex = 1;
  Size = sizeof Name;
  ASSERT_EQ(vs::GetNextAcrossStores(&Size, Name, &G, &F.Set, false), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Name), u"Hidden");
  EXPECT_EQ(F.Set.EnumStoreIndex, 0u);

  // A position beyond the set (the set has shrunk) is no position at all.
  F.Set.EnumStoreIndex = 7;
  Size = sizeof Name;
  ASSERT_EQ(vs::GetNextAcrossStores(&Size, Name, &G, &F.Set, false), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Name), u"B");
  EXPECT_EQ(F.Set.EnumStoreIndex, 1u);

  // Too small for the next name: the given name is put back whole, even
  // though the step crossed into the next store.
  std::memcpy(Name, u"Hidden", 14);
  F.Set.EnumStoreIndex = 0;
  Size = sizeof Name;
  ASSERT_EQ(vs::GetNextAcrossStores(&Size, Name, &G, &F.Set, false), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Name), u"B");
  Size = 8;
  EXPECT_EQ(vs::GetNextAcrossStores(&Size, Name, &G, &F.Set, false), EFI_BUFFER_TOO_SMALL);
  // "LongerName" needs 11 characters of two bytes, so 22 is reported while the name still reads
  // "B", and the caller can repeat the step with a larger buffer.
  EXPECT_EQ(Size, 22u);
  EXPECT_EQ(NameOf(Name), u"B");
  std::memcpy(Name, u"Hidden", 14);
  // The next name, "B", needs 4 bytes. It lies in the other store, which is where a name cleared
  // for the crossing could get lost.
  Size = 2;
  EXPECT_EQ(vs::GetNextAcrossStores(&Size, Name, &G, &F.Set, false), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(NameOf(Name), u"Hidden");

  EXPECT_EQ(vs::GetNextAcrossStores(nullptr, Name, &G, &F.Set, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetNextAcrossStores(&Size, nullptr, &G, &F.Set, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::GetNextAcrossStores(&Size, Name, nullptr, &F.Set, false), EFI_INVALID_PARAMETER);
}

TEST(StoreNavEnum, NextInStoreCursorAndRuntimeOnly) {
  StoreBuilder B(1024);
  B.Add(Rec::Var(u"A", kG).Runtime());
  B.Add(Rec::Var(u"B", kG));
  B.Add(Rec::Var(u"C", kG).Runtime());
  HeapStore S(B);
  UINT8* Next = nullptr;
  EXPECT_EQ(vs::NextInStore(u"A", nullptr, &S.Info, false, &Next), EFI_INVALID_PARAMETER);
  // With runtime-only set, the step from A passes over B, which has no runtime access.
  ASSERT_EQ(vs::NextInStore(u"A", &kG, &S.Info, true, &Next), EFI_SUCCESS);
  EXPECT_EQ(vs::StoredNameLength(Next, &S.Info), 2u);
  // Byte 11 is the first character of the name, behind the 10-byte header and the index byte.
  EXPECT_EQ(Next[11], 'C');
  // A record hidden by the runtime filter is no valid starting point either, so the call is
  // refused and does not continue from it.
  EXPECT_EQ(vs::NextInStore(u"B", &kG, &S.Info, true, &Next), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::NextInStore(u"B", &kH, &S.Info, false, &Next), EFI_INVALID_PARAMETER);
  S.Info.EnumCursor = S.At(3);  // a stale cursor that is not a record
  ASSERT_EQ(vs::NextInStore(u"B", &kG, &S.Info, false, &Next), EFI_SUCCESS);
  EXPECT_EQ(Next[11], 'C');
  // The cursor is at the last record, so the step ends the store and clears the cursor for a new
  // walk.
  S.Info.EnumCursor = Next;
  EXPECT_EQ(vs::NextInStore(u"C", &kG, &S.Info, false, &Next), EFI_NOT_FOUND);
  EXPECT_EQ(S.Info.EnumCursor, nullptr);

  // GetNextInStore: one store, runtime-only off.
  CHAR16 Name[8] = {0};
  UINTN Size = sizeof Name;
  EFI_GUID G;
  Names Seen;
  while (vs::GetNextInStore(&Size, Name, &G, &S.Info) == EFI_SUCCESS) {
    Seen.push_back(NameOf(Name));
    // Restored for the next call, which would otherwise be offered the length of the last name.
    Size = sizeof Name;
  }
  EXPECT_EQ(Seen, (Names{u"A", u"B", u"C"}));
}

// ---------------------------------------------------------------- lookups

TEST(StoreNavFind, ReadersAndWritersLocations) {
  TestDriver T;
  StoreBuilder Std(1024);
  Std.Add(Rec::Var(u"Std", kG, {1}));
  Std.Add(Rec::Var(u"Both", kG, {2}));
  Std.Add(Rec::Var(u"Vol", kG, {2}));
  StoreBuilder Main(1024);
  Main.Add(Rec::Var(u"Both", kG, {3}));
  Main.Add(Rec::Var(u"Main", kG, {4}));
  StoreBuilder Vol(1024);
  Vol.Add(Rec::Var(u"Vol", kG, {5}));
  // The order of adding is the order of search. With the defaults first, a reader finds a default
  // value before the one in the main store.
  vs::VarStoreInfo* SStd = T.AddStore(Std, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  vs::VarStoreInfo* SMain = T.AddStore(Main, STORE_NV | STORE_HIDE_EARLIER);
  vs::VarStoreInfo* SVol = T.AddStore(Vol, 0);
  const struct {
    const char16_t* Name;
    // When false, the second location is just the reader's. When true, it must be a record in a
    // store that is not a default store, so "Both" is read from the defaults but written in the
    // main store.
    bool Writable;
    bool Found;
    vs::VarStoreInfo* Readers;
    // Null when the variable exists in the default store alone: it is found for reading, and the
    // writer's location stays empty.
    vs::VarStoreInfo* Writers;
  } Cases[] = {
      {u"Std", false, true, SStd, SStd},   {u"Std", true, true, SStd, nullptr},
      {u"Both", false, true, SStd, SStd},  {u"Both", true, true, SStd, SMain},
      {u"Main", true, true, SMain, SMain}, {u"Vol", true, true, SStd, SVol},
      {u"None", true, false, nullptr, nullptr},
  };
  for (const auto& C : Cases) {
    vs::VarLocation R, W;
    EXPECT_EQ(vs::FindVariable(*T.D, C.Name, &kG, C.Writable, &R, &W), C.Found);
    EXPECT_EQ(R.Store, C.Readers);
    EXPECT_EQ(W.Store, C.Writers);
    if (C.Writers) {
      EXPECT_NE(W.Record, nullptr);
      // None of these variables has an update, so the full record is also the newest version.
      EXPECT_EQ(W.Newest, W.Record);
    } else {
      EXPECT_EQ(W.Record, nullptr);
    }
    // The names are stored with one byte per character, so the length is the character count plus
    // the terminator.
    if (C.Found) { EXPECT_EQ(R.NameLength, std::u16string(C.Name).size() + 1); }
  }
}

TEST(StoreNavFind, InNameList) {
  // A star covers any name under its own GUID, other entries need the exact name, and a null name
  // ends the list.
  const vs::NameListEntry List[] = {{u"*", kG}, {u"Lang", kH}, {nullptr, {}}};
  EXPECT_TRUE(vs::InNameList(List, u"Anything", &kG));
  EXPECT_TRUE(vs::InNameList(List, u"*", &kG));
  EXPECT_TRUE(vs::InNameList(List, u"Lang", &kH));
  EXPECT_FALSE(vs::InNameList(List, u"Lan", &kH));
  EXPECT_FALSE(vs::InNameList(List, u"Langs", &kH));
  EXPECT_FALSE(vs::InNameList(List, u"lang", &kH));
  const EFI_GUID Other = TestGuid(99);
  // The star belongs to kG alone; a third GUID matches neither entry.
  EXPECT_FALSE(vs::InNameList(List, u"Lang", &Other));
  EXPECT_FALSE(vs::InNameList(List, nullptr, &kG));
  EXPECT_FALSE(vs::InNameList(List, u"Lang", nullptr));
}

// ---------------------------------------------------------------- nested stores

TEST(StoreNavDefaults, OpenDefaultsStore) {
  StoreBuilder Inner(512);
  Inner.Add(Rec::Var(u"Setup", kG, {0xAB}));
  StoreBuilder Outer(2048);
  Outer.Add(Rec::Var(u"Other", kG, {1}));
  // The complete inner area becomes the data of an ordinary variable, recognized by its name
  // together with the container GUID.
  size_t C = Outer.Add(Rec::Var(u"StdDefaults", vs::gDefaultsContainerGuid, Inner.Area()));
  HeapStore P(Outer);
  vs::VarStoreInfo D;
  // Filled with a pattern, so a field that the call does not set shows up in the checks below.
  std::memset(&D, 0x5C, sizeof D);
  ASSERT_EQ(vs::OpenDefaultsStore(u"StdDefaults", &P.Info, &D), &D);
  // The nested store is read in place: it starts behind the 10 header bytes, the index byte and
  // the 12 bytes of the name, with no copy made. It is valid only as long as the outer area is.
  EXPECT_EQ(D.Begin, P.At(C + 10 + 1 + 12));
  EXPECT_EQ(D.Size, 512u);
  EXPECT_EQ(D.Flags, 7);
  EXPECT_EQ(D.Ops, nullptr);
  EXPECT_EQ(D.HeaderSize, 0u);
  // The nested store is not scanned, so its free pointer is the end of its data.
  EXPECT_EQ(D.Free, D.Begin + 512);
  UINT8 V = 0;
  UINTN Size = 1;
  UINT32 Attr = 0;
  EXPECT_EQ(vs::GetFromStore(u"Setup", &kG, &Attr, &Size, &V, &D, nullptr), EFI_SUCCESS);
  EXPECT_EQ(V, 0xAB);
  // Non-volatile comes from the flags given to the nested store and boot access from the record,
  // which makes 0x03.
  EXPECT_EQ(Attr, 0x03u);
  EXPECT_EQ(vs::OpenDefaultsStore(u"MfgDefaults", &P.Info, &D), nullptr);
  EXPECT_EQ(vs::OpenDefaultsStore(u"Other", &P.Info, &D), nullptr);  // wrong GUID
}

}  // namespace
