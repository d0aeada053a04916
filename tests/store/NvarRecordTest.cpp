// Record-level rules: well-formedness, checksums, data and extension bounds,
// attributes, names and GUID slots.
#include <gtest/gtest.h>

#include <functional>

#include "testsupport/StoreBuilder.h"
#include "varstore/store/StoreBounds.h"

using namespace vstest;

namespace {

// Two distinct GUIDs: records are normally filed under kG, and kH stands for the owner that must
// not match.
const EFI_GUID kG = TestGuid(1);
const EFI_GUID kH = TestGuid(2);

// A store whose free pointer is the builder's free offset (no scan), and the
// offset of the record under test.
struct Case {
  const char* What;
  // Lays out the area and returns the offset of the record to judge, which need not be the last
  // one added.
  std::function<size_t(StoreBuilder&)> Build;
  bool Expect;
};

// A scan derives Free from the records it accepts, so a rejected record could pull the bound down
// and change what is being tested. Setting Free by hand keeps the bound fixed. The builder has to
// be finished before this call, since its free offset is read here.
HeapStore Place(const StoreBuilder& B, uint8_t Flags = STORE_NV) {
  HeapStore S(B, Flags, /*Scan=*/false);
  S.Info.Free = S.At(B.FreeOffset());
  return S;
}

// The sizes in the rows follow from the layout: 10 header bytes, 1 GUID index byte, the name with
// its terminator, then the data. "A" with two data bytes takes 10 + 1 + 2 + 2 = 15, so a Size of
// 16 passes the free pointer by one, while 12 merely leaves the tail uncounted and is accepted.
TEST(NvarWellFormed, Rules) {
  const Case Cases[] = {
      {"size 11 with a GUID index", [](StoreBuilder& B) { return B.Add(Rec::Var(u"", kG).NoTerminator()); }, true},
      {"size 10 is a bare header",
       [](StoreBuilder& B) { B.Add(Rec::Var(u"A", kG)); return B.Add(Rec::Var(u"B", kG).Size(10)); }, false},
      {"size 0xFFFF is unwritten", [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG).Size(0xFFFF)); }, false},
      {"signature not yet written", [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG).Unsigned()); }, false},
      {"flags 0xFF", [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG).RawFlags(0xFF)); }, false},
      {"size one past the free pointer",
       [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {1, 2}).Size(16)); }, false},
      {"size shorter than the bytes written", [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {1, 2}).Size(12)); },
       true},
      {"Next equal to Size", [](StoreBuilder& B) {
         // This record takes 14 bytes and the update is placed right behind it, so its link
         // becomes 14, the smallest distance that does not point back into the record.
         size_t A = B.Add(Rec::Var(u"A", kG, {1}));
         B.AddUpdate(A, Rec::Update({2}));
         return A;
       }, true},
      {"Next one below Size", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1}));
         B.Add(Rec::Var(u"B", kG));
         // 13 is one less than the record's 14 bytes, so the link would point at its own last
         // byte.
         B.SetNext(A, 13);
         return A;
       }, false},
      {"Next reaching the free pointer exactly", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1}));
         B.Add(Rec::Var(u"B", kG));
         // The second record takes 13 bytes, so the link is 14 + 13 = 27, the free position
         // itself. The bound is inclusive.
         B.SetNext(A, static_cast<uint32_t>(B.FreeOffset() - A));
         return A;
       }, true},
      // A link torn by a power cut points past the used part; the record that
      // holds it stays a record.
      {"Next past the free pointer (torn link)", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1}));
         // The link is far larger than the 512-byte area, so it can be told from a real one by its
         // value alone.
         B.SetNext(A, 0xFFFF0F);
         return A;
       }, true},
      {"checksum holds", [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {1, 2, 3}).Checksum()); }, true},
      {"checksum broken", [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {1, 2, 3}).Checksum(false)); }, false},
      {"checksum broken on a deleted record",
       [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {1, 2, 3}).Checksum(false).Deleted()); }, true},
      {"checksum no longer adds up after delete", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1, 2, 3}).Checksum());
         // Deleting changes the flags after the sum was formed. The checksum rule has to let
         // deleted records go, or a walk could no longer step over them by their size.
         B.Delete(A);
         return A;
       }, true},
      {"checksum with an authenticated extension",
       [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {9}).Auth(0x20, 77).Checksum()); }, true},
      {"checksum broken on a data-only record", [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"A", kG, {1}));
         // The offset returned is the update's, not that of A: a data-only record is held to its
         // own checksum.
         return B.AddUpdate(A, Rec::Update({2}).Checksum(false));
       }, false},
      {"checksum covers Size and Flags, not Signature or Next", [](StoreBuilder& B) {
         // Linking an update rewrites Next long after the record was written, so Next has to stay
         // outside the sum. The signature value, low byte first, spells NVAR.
         size_t A = B.Add(Rec::Var(u"A", kG, {1, 2, 3}).Checksum().Next(0x000020).Signature(0x5241564E));
         return A;
       }, true},
      {"checksum flag behind an ExtSize too large to hold it",
       [](StoreBuilder& B) { return B.Add(Rec::Var(u"A", kG, {1}).Checksum(false).ExtSize(0x4000)); }, true},
  };
  for (const Case& C : Cases) {
    StoreBuilder B(512);
    // Build runs before Place because the free offset is final only once the records are in.
    size_t At = C.Build(B);
    HeapStore S = Place(B);
    EXPECT_EQ(vs::IsWellFormed(S.At(At), &S.Info), C.Expect) << C.What;
  }
}

TEST(NvarWellFormed, FlippingAnyCoveredByteBreaksTheChecksum) {
  StoreBuilder B(256);
  size_t A = B.Add(Rec::Var(u"Check", kG, {1, 2, 3, 4}).Auth(0x10, 5).Checksum());
  // The record is the last one in the builder, so the distance to the free offset is its full
  // length, extension included.
  size_t Size = B.FreeOffset() - A;
  for (size_t I = 0; I < Size; ++I) {
    if (I < 4 || (I >= 6 && I <= 8)) continue;  // signature and Next are outside the sum
    if (I == 4 || I == 5 || I == 9) continue;   // Size and Flags decide whether the rule applies
    // The last two bytes of the record hold ExtSize. A changed value there moves the start of the
    // extension, and with it the place where the checksum flag is looked for.
    if (I + 2 >= Size) continue;                // so does ExtSize
    // Flips are made on a fresh copy, so one byte differs from the good record and two changes
    // cannot cancel out.
    StoreBuilder M = B;
    // Flipping this one bit shifts a byte sum by 64 up or down, which cannot bring an 8-bit sum
    // back to its old value.
    M[A + I] ^= 0x40;
    HeapStore S = Place(M);
    EXPECT_FALSE(vs::IsWellFormed(S.At(A), &S.Info)) << "byte " << I;
  }
}

// The header is read only when all ten bytes lie below the free pointer and
// inside the area: a record that starts 9 bytes before the end of an exactly
// sized block must not be touched (the sanitizer reports any read).
TEST(NvarWellFormed, HeaderStraddlingTheEndIsNotRead) {
  // Tail counts the bytes left behind the start address, from 0 to 9, so the header is at least
  // one byte short in each round.
  for (size_t Tail = 0; Tail < NVAR_HEADER_SIZE; ++Tail) {
    StoreBuilder B(64);
    HeapStore S(B.Area(), STORE_NV, 0, false);
    // With Free at the very end of the area, the free pointer and the area end are the same limit
    // here.
    S.Info.Free = S.At(64);
    EXPECT_FALSE(vs::IsWellFormed(S.At(64 - Tail), &S.Info)) << Tail;
    EXPECT_EQ(vs::NextWellFormed(S.At(64 - Tail), &S.Info), nullptr);
    EXPECT_FALSE(vs::MatchRecord(S.At(64 - Tail), u"A", &kG, &S.Info, nullptr));
  }
  // Below the free pointer but the header reaching past it.
  StoreBuilder B(64);
  size_t A = B.Add(Rec::Var(u"A", kG));
  HeapStore S = Place(B);
  // The whole record is still present in memory, so a read would go unnoticed by the sanitizer.
  // The result alone shows that the free pointer is respected: nine header bytes lie below it and
  // the tenth does not.
  S.Info.Free = S.At(A + 9);
  EXPECT_FALSE(vs::IsWellFormed(S.At(A), &S.Info));
}

TEST(NvarData, DataAndExtensionBounds) {
  struct DataCase {
    const char* What;
    Rec R;
    // Whether DataOf accepts the bounds; Data is compared only when it does.
    bool Has;
    Bytes Data;
  };
  // The extension is measured back from the end of the record and the data is what remains between
  // the name and it. ExtSize counts its own two bytes, so 0 and 1 are unusable, 2 leaves the data
  // whole, and a value equal to the rest of the record leaves empty data, which is still a
  // success.
  const DataCase Cases[] = {
      {"plain ASCII name, index GUID", Rec::Var(u"Ab", kG, {1, 2, 3}), true, {1, 2, 3}},
      {"UCS-2 name, inline GUID", Rec::Var(u"A\u0100", kG, {7}).Inline(), true, {7}},
      {"empty data", Rec::Var(u"Ab", kG), true, {}},
      {"authenticated extension of 43", Rec::Var(u"Ab", kG, {4, 5}).Auth(0x20, 9), true, {4, 5}},
      {"ExtSize 2: extension is the size alone", Rec::Var(u"Ab", kG, {4, 5}).Ext({}), true, {4, 5}},
      {"ExtSize 1", Rec::Var(u"Ab", kG, {4, 5}).Ext({}).ExtSize(1), false, {}},
      {"ExtSize 0", Rec::Var(u"Ab", kG, {4, 5}).Ext({}).ExtSize(0), false, {}},
      // Record: 10 header + 1 index + 3 name + 2 data + 2 ExtSize = 18; 4 bytes follow the data offset.
      {"ExtSize equal to what follows the data offset", Rec::Var(u"Ab", kG, {4, 5}).Ext({}).ExtSize(4), true, {}},
      {"ExtSize one larger than that", Rec::Var(u"Ab", kG, {4, 5}).Ext({}).ExtSize(5), false, {}},
      {"ExtSize reaching into the header", Rec::Var(u"Ab", kG, {4, 5}).Ext({}).ExtSize(17), false, {}},
      {"ExtSize 0xFFFF", Rec::Var(u"Ab", kG, {4, 5}).Ext({}).ExtSize(0xFFFF), false, {}},
  };
  for (const DataCase& C : Cases) {
    StoreBuilder B(512);
    size_t At = B.Add(C.R);
    HeapStore S(B);
    UINTN Len = 0;
    // MatchRecord goes first because DataOf needs the stored name length to know where the data
    // begins.
    ASSERT_TRUE(vs::MatchRecord(S.At(At), C.R.Name.c_str(), &kG, &S.Info, &Len)) << C.What;
    UINT8* Data = nullptr;
    UINTN Size = 0;
    ASSERT_EQ(vs::DataOf(S.At(At), Len, &S.Info, &Data, &Size), C.Has) << C.What;
    if (C.Has) { EXPECT_EQ(Bytes(Data, Data + Size), C.Data) << C.What; }
  }
}

// A data-only record carries neither GUID nor name, so its data starts right behind the 10-byte
// header. Two data bytes and a bare ExtSize make 14 bytes: an ExtSize of 4 swallows the data and
// gives an empty value, 5 would cut into the header and is refused.
TEST(NvarData, DataOnlyUpdateBounds) {
  const struct {
    Rec U;
    bool Has;
    Bytes Data;
  } Cases[] = {
      {Rec::Update({1, 2}), true, {1, 2}},
      {Rec::Update({1, 2}).AuthUpdate(3), true, {1, 2}},
      {Rec::Update({2, 2}).Ext({}).ExtSize(4), true, {}},  // ExtAttributes lands on data byte 2: no checksum
      {Rec::Update({1, 2}).Ext({}).ExtSize(5), false, {}},
      {Rec::Update({}).Ext({}).ExtSize(1), false, {}},
  };
  for (const auto& C : Cases) {
    StoreBuilder B(512);
    // The old value is three bytes of 9, so falling back to the full record would show up in the
    // comparison.
    size_t A = B.Add(Rec::Var(u"V", kG, {9, 9, 9}));
    B.AddUpdate(A, C.U);
    HeapStore S(B);
    UINT8* Data = nullptr;
    UINTN Size = 0;
    // DataOf gets the full record and the length of its name (V and the terminator), yet must
    // follow the link and apply the update's own layout, where that length has no place.
    ASSERT_EQ(vs::DataOf(S.At(A), 2, &S.Info, &Data, &Size), C.Has);
    if (C.Has) { EXPECT_EQ(Bytes(Data, Data + Size), C.Data); }
  }
}

// The attribute word is pieced together: 0x01 comes from the store's flags, 0x02 is set for each
// full record, 0x04 and 0x08 come from the record's flags, and 0x10 and 0x20 from the extension. A
// runtime, time-based record in a non-volatile store gives 0x01 + 0x02 + 0x04 + 0x20 = 0x27.
TEST(NvarAttributes, RebuiltFromFlagsStoreAndExtension) {
  const struct {
    const char* What;
    Rec R;
    uint8_t StoreFlags;
    EFI_STATUS Status;
    UINT32 Attr;
  } Cases[] = {
      {"volatile, boot access only", Rec::Var(u"A", kG), 0, EFI_SUCCESS, 0x02},
      {"non-volatile store", Rec::Var(u"A", kG), STORE_NV, EFI_SUCCESS, 0x03},
      {"runtime", Rec::Var(u"A", kG).Runtime(), STORE_NV, EFI_SUCCESS, 0x07},
      {"hardware error record", Rec::Var(u"A", kG).Runtime().HwError(), STORE_NV, EFI_SUCCESS, 0x0F},
      {"time-based authenticated", Rec::Var(u"A", kG).Runtime().Auth(0x20, 1), STORE_NV, EFI_SUCCESS, 0x27},
      {"count-based authenticated", Rec::Var(u"A", kG).Auth(0x10, 1), STORE_NV, EFI_SUCCESS, 0x13},
      {"only bits 0x30 of ExtAttributes count", Rec::Var(u"A", kG).Auth(0xFF, 1), 0, EFI_SUCCESS, 0x32},
      {"extension bits without REC_AUTHENTICATED", Rec::Var(u"A", kG).Ext({0x20}), 0, EFI_SUCCESS, 0x02},
      {"authenticated with an unusable ExtSize", Rec::Var(u"A", kG).Auth(0x20, 1).ExtSize(200), 0, EFI_SUCCESS,
       0x02},
      {"data-only record", Rec::Update({1}), STORE_NV, EFI_INVALID_PARAMETER, 0},
  };
  for (const auto& C : Cases) {
    StoreBuilder B(512);
    size_t At = B.Add(C.R);
    HeapStore S(B, C.StoreFlags);
    // A start value that no row expects, so an output left unwritten cannot pass.
    UINT32 A = 0xDEAD;
    ASSERT_EQ(vs::AttributesOf(S.At(At), &S.Info, &A), C.Status) << C.What;
    if (C.Status == EFI_SUCCESS) { EXPECT_EQ(A, C.Attr) << C.What; }
  }
  StoreBuilder B(64);
  HeapStore S(B);
  UINT32 A;
  EXPECT_EQ(vs::AttributesOf(nullptr, &S.Info, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::AttributesOf(S.At(0), &S.Info, nullptr), EFI_INVALID_PARAMETER);
}

TEST(NvarNames, MatchingIsExactAndBounded) {
  const struct {
    const char* What;
    Rec R;
    const char16_t* Query;
    bool Match;
    // Length in bytes as stored, terminator included: "Setup" gives 6 in one-byte form and 12 in
    // UCS-2.
    UINTN Len;
  } Cases[] = {
      {"ASCII stored", Rec::Var(u"Setup", kG), u"Setup", true, 6},
      {"UCS-2 stored", Rec::Var(u"Setup", kG).Ucs2(), u"Setup", true, 12},
      {"0xE9 stored in one byte", Rec::Var(u"Caf\u00E9", kG), u"Caf\u00E9", true, 5},
      {"0x100 forces UCS-2", Rec::Var(u"A\u0100", kG), u"A\u0100", true, 6},
      {"case matters", Rec::Var(u"Setup", kG), u"setup", false, 0},
      {"query is a prefix", Rec::Var(u"Setup", kG), u"Set", false, 0},
      {"stored is a prefix", Rec::Var(u"Set", kG), u"Setup", false, 0},
      {"inline GUID", Rec::Var(u"Lang", kG).Inline(), u"Lang", true, 5},
      {"terminator missing (ASCII)", Rec::Var(u"Lang", kG).NoTerminator(), u"Lang", false, 0},
      {"terminator missing (UCS-2)", Rec::Var(u"Lang", kG).Ucs2().NoTerminator(), u"Lang", false, 0},
      {"size 11: no room for a name", Rec::Var(u"", kG).NoTerminator(), u"", false, 0},
      {"GUID index to an unused slot", Rec::Var(u"Lang", kG).Index(200), u"Lang", false, 0},
  };
  for (const auto& C : Cases) {
    // The area is large enough for slot 200 to lie inside it, at 4096 - 201 * 16 = 880. That row
    // therefore tests a slot that does not hold the GUID, not one out of bounds.
    StoreBuilder B(4096);
    size_t At = B.Add(C.R);
    HeapStore S(B);
    UINTN Len = 0;
    EXPECT_EQ(vs::MatchRecord(S.At(At), C.Query, &kG, &S.Info, &Len), C.Match) << C.What;
    if (C.Match) { EXPECT_EQ(Len, C.Len) << C.What; }
    // This length is found without a query to compare with, and must agree with the one
    // MatchRecord reports, since either may be passed on to DataOf.
    if (C.Match) { EXPECT_EQ(vs::StoredNameLength(S.At(At), &S.Info), C.Len) << C.What; }
    EXPECT_FALSE(vs::MatchRecord(S.At(At), C.Query, &kH, &S.Info, nullptr)) << C.What;
  }
}

// A nested default store has no GUID table of its own worth the name: any
// slot must lie wholly inside the area and above the record, or it names
// nothing.
TEST(NvarNames, GuidSlotsOutsideTheAreaNameNothing) {
  // Slots count down from the end: slot 0 covers bytes 24 to 39, slot 1 would begin at 8 and run
  // into the 13-byte record, and slot 2 would begin before the area.
  StoreBuilder B(40);
  size_t A = B.Add(Rec::Var(u"X", kG).Index(0));  // slot 0 = last 16 bytes, above the record
  B.SetSlot(0, kG);
  for (UINT8 Index : {0, 1, 2, 3, 255}) {
    StoreBuilder M = B;
    // Byte 10, right behind the header, is the GUID index.
    M[A + 10] = Index;
    HeapStore S(M, STORE_NV, false);
    EFI_GUID G;
    bool Expect = Index == 0;
    EXPECT_EQ(vs::RecordGuid(S.At(A), &S.Info, &G), Expect) << int(Index);
    EXPECT_EQ(vs::MatchRecord(S.At(A), u"X", &kG, &S.Info, nullptr), Expect) << int(Index);
  }
  // A slot that overlaps the record itself names nothing either.
  StoreBuilder C(32);
  // The record takes 10 + 1 + 5 + 10 = 26 bytes, while slot 0 of a 32-byte area begins at 16.
  size_t R = C.Add(Rec::Var(u"Long", kG, Bytes(10, 0)).Index(0));
  HeapStore S(C, STORE_NV, false);
  EFI_GUID G;
  EXPECT_FALSE(vs::RecordGuid(S.At(R), &S.Info, &G));
  // Areas smaller than one slot.
  for (size_t Size : {0u, 1u, 15u}) {
    HeapStore T(Bytes(Size, 0xFF), STORE_NV, 0, false);
    // Subtracting 16 from such a size would give an address before the area, so the answer has to
    // be null.
    EXPECT_EQ(vs::GuidSlot(T.At(0), 0, 0, &T.Info), nullptr);
  }
}

TEST(NvarNames, SameVariable) {
  StoreBuilder B(2048);
  size_t A = B.Add(Rec::Var(u"Boot", kG));
  size_t AUcs = B.Add(Rec::Var(u"Boot", kG).Ucs2());
  size_t AInline = B.Add(Rec::Var(u"Boot", kG).Inline());
  size_t Other = B.Add(Rec::Var(u"Boot", kH));
  size_t Longer = B.Add(Rec::Var(u"Boot1", kG));
  size_t Upd = B.AddUpdate(A, Rec::Update({1}));
  size_t Broken = B.Add(Rec::Var(u"Boot", kG).NoTerminator());
  HeapStore NV(B, STORE_NV);
  // Same bytes in a second block with other flags. Both stores are non-volatile, so their records
  // still count as the same variable; the volatile copy below does not.
  HeapStore NV2(B, STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER);
  HeapStore Vol(B, 0);
  const struct {
    size_t X;
    const HeapStore* SX;
    size_t Y;
    const HeapStore* SY;
    bool Same;
  } Cases[] = {
      {A, &NV, A, &NV2, true},        {A, &NV, AInline, &NV, true},  {A, &NV, AUcs, &NV, false},
      {A, &NV, A, &Vol, false},       {A, &NV, Other, &NV, false},   {A, &NV, Longer, &NV, false},
      {A, &NV, Upd, &NV, false},      {A, &NV, Broken, &NV, false},  {AUcs, &NV, AUcs, &NV2, true},
  };
  // The stored form counts as well: a one-byte name differs from the same name in UCS-2, whereas
  // an inline GUID equals one reached through the table. Records without a readable name, such as
  // the update and the unterminated one, equal nothing here.
  for (const auto& C : Cases) {
    EXPECT_EQ(vs::SameVariable(C.SX->At(C.X), &C.SX->Info, C.SY->At(C.Y), &C.SY->Info), C.Same)
        << C.X << " vs " << C.Y;
  }
}

}  // namespace
