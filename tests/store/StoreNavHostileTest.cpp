// Generated hostile areas: valid stores built by StoreBuilder, then mutated
// (flipped bytes, sizes at every boundary, arbitrary links, names without
// terminators, GUID indexes past the table, nested default stores that claim
// more than their container). Each area sits in a heap block of exactly its
// size, so the sanitizer build reports any read outside it; the test itself
// checks that every address the read side hands out lies inside the area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "testsupport/StoreBuilder.h"
#include "varstore/services/Variables.h"

using namespace vstest;

namespace {

// A small pool, so that different records often share a GUID and lookups meet duplicates and near
// misses.
const EFI_GUID kGuids[] = {TestGuid(1), TestGuid(2), TestGuid(3), TestGuid(4)};

// All random choices of a test come from one seeded engine, drawn in sequence. Adding, removing or
// reordering a draw changes the areas that follow it, so a failing area number is meaningful only
// for unchanged generator code.
struct Gen {
  explicit Gen(uint64_t Seed) : R(Seed) {}
  std::mt19937_64 R;
  // Gives 0 to N - 1, and 0 for N = 0, so callers may pass the size of something empty without
  // dividing by zero.
  uint32_t U(uint32_t N) { return N ? static_cast<uint32_t>(R() % N) : 0; }
  bool P(uint32_t Percent) { return U(100) < Percent; }
  uint8_t Byte() { return static_cast<uint8_t>(R()); }

  // Names have 0 to 9 characters. About one character in twenty is U+00E9, which still fits a
  // one-byte name, and as many are U+4E2D, which does not and brings in the UCS-2 form.
  std::u16string Name() {
    std::u16string N;
    uint32_t Len = U(10);
    for (uint32_t I = 0; I < Len; ++I) {
      uint32_t K = U(20);
      N.push_back(K == 0 ? u'\u00E9' : K == 1 ? u'\u4E2D' : static_cast<char16_t>(u'A' + U(26)));
    }
    return N;
  }
  // The length stays below Max and may be 0, so records with empty data occur too.
  Bytes Data(uint32_t Max) {
    Bytes D(U(Max));
    for (auto& B : D) B = Byte();
    return D;
  }
};

// A store that could have been written by the driver, with the offsets of
// its records (and of the records inside a nested default store, if any).
struct Sample {
  Bytes Area;
  // Holds updates as well as full records, since Fill notes both.
  std::vector<size_t> Records;
  // Position of the nested area within Area. A NestedSize of 0 means that there is no nested
  // store.
  size_t NestedBegin = 0, NestedSize = 0;
  std::vector<size_t> NestedRecords;  // offsets inside the nested area
};

// AllInline keeps the GUIDs in the records, so nothing depends on the table at the end of the
// area. A tight parent needs this, because MakeSample cuts that end off.
Rec RandomVar(Gen& G, bool AllInline) {
  Rec R = Rec::Var(G.Name(), kGuids[G.U(4)], G.Data(40));
  if (G.P(30)) R.Runtime();
  if (G.P(5)) R.HwError();
  if (AllInline || G.P(20)) R.Inline();
  if (G.P(15)) R.Ucs2();
  if (G.P(15)) R.Auth(G.P(50) ? 0x10 : 0x20, G.R());
  // One in ten records gets a checksum, and one in five of those is wrong on purpose.
  if (G.P(10)) R.Checksum(!G.P(20));
  if (G.P(10)) R.Deleted();
  return R;
}

// Lays out random variables; stops quietly when the area is full.
void Fill(Gen& G, StoreBuilder& B, std::vector<size_t>& Offsets, bool AllInline, uint32_t MaxVars) {
  uint32_t N = G.U(MaxVars + 1);
  for (uint32_t I = 0; I < N; ++I) {
    // The builder throws when a record no longer fits. Records placed before that stay noted in
    // Offsets, so the sample remains usable.
    try {
      size_t At = B.Add(RandomVar(G, AllInline));
      Offsets.push_back(At);
      for (uint32_t K = G.U(3); K > 0; --K) {
        Rec U = Rec::Update(G.Data(20));
        if (G.P(20)) U.AuthUpdate(G.R());
        // An update without its signature is what an interrupted write leaves behind: the link is
        // there, the record is not yet valid.
        if (G.P(5)) U.Unsigned();
        Offsets.push_back(B.AddUpdate(At, U));
      }
    } catch (const std::exception&) {
      return;
    }
  }
}

Sample MakeSample(Gen& G) {
  Sample S;
  bool Nested = G.P(40);
  // A tight parent ends exactly with its container, so that a nested store
  // reading past its data leaves the heap block at once.
  bool Tight = Nested && G.P(50);
  size_t Size = 64 + G.U(Tight ? 4000 : 1500);
  // The extra 1024 bytes make room for the container; one area in ten also starts behind a header
  // of up to 39 bytes.
  StoreBuilder B(Size + (Nested ? 1024 : 0), G.P(10) ? G.U(40) : 0);
  Fill(G, B, S.Records, Tight, 12);
  if (Nested) {
    StoreBuilder Inner(32 + G.U(400));
    Fill(G, Inner, S.NestedRecords, false, 6);
    try {
      Rec C = Rec::Var(u"StdDefaults", vs::gDefaultsContainerGuid, Inner.Area()).Inline();
      size_t At = B.Add(C);
      S.Records.push_back(At);
      // The nested area follows 10 header bytes, the 16-byte inline GUID and the 12 bytes of
      // "StdDefaults" with its terminator. Changing the container's name or GUID form means
      // changing this sum.
      S.NestedBegin = At + 10 + 16 + 12;
      S.NestedSize = Inner.Size();
    } catch (const std::exception&) {
      // The container did not fit. NestedSize is still 0, and the offsets must go too, as they
      // would refer to an area that was not stored.
      S.NestedRecords.clear();
    }
  }
  if (!Tight && G.P(20)) {
    try {
      // Up to 29 arbitrary bytes behind a size field of any value, like damage after the last
      // record. Tight parents go without, since their container has to stay last.
      B.AddRaw(G.Data(30), static_cast<uint16_t>(G.U(0x10000)));
    } catch (const std::exception&) {
    }
  }
  S.Area = B.Area();
  // Drops the unused tail together with the GUID table, so the last byte of the block is the last
  // byte of the nested store.
  if (Tight && S.NestedSize) S.Area.resize(B.FreeOffset());
  return S;
}

// Stores the low byte first. A write that would not fit is dropped whole, which lets Mutate pass
// offsets that an earlier cut has put near or past the end.
void Put16(Bytes& A, size_t At, uint32_t V) {
  if (At + 2 > A.size()) return;
  A[At] = static_cast<uint8_t>(V);
  A[At + 1] = static_cast<uint8_t>(V >> 8);
}

void Put24(Bytes& A, size_t At, uint32_t V) {
  if (At + 3 > A.size()) return;
  for (int I = 0; I < 3; ++I) A[At + I] = static_cast<uint8_t>(V >> (8 * I));
}

// Reads 0 where the field does not fit into the area.
uint16_t Get16(const Bytes& A, size_t At) { return At + 2 <= A.size() ? static_cast<uint16_t>(A[At] | (A[At + 1] << 8)) : 0; }

// Applies one change per call, so several calls pile up damage. The offsets in the sample are not
// updated when the area shrinks, hence the bounds checks before the writes.
void Mutate(Gen& G, Sample& S) {
  Bytes& A = S.Area;
  if (A.empty()) return;
  // Pick a record of the parent, or of the nested store, or any place.
  size_t O = G.U(static_cast<uint32_t>(A.size()));
  // Half of the picks go to a parent record, three in ten to a nested one and the rest to any
  // byte; an empty list also falls back to any byte.
  uint32_t Pick = G.U(10);
  if (Pick < 5 && !S.Records.empty()) O = S.Records[G.U(static_cast<uint32_t>(S.Records.size()))];
  if (Pick >= 5 && Pick < 8 && !S.NestedRecords.empty()) {
    O = S.NestedBegin + S.NestedRecords[G.U(static_cast<uint32_t>(S.NestedRecords.size()))];
  }
  if (O >= A.size()) return;
  uint16_t Size = Get16(A, O + 4);
  size_t Room = A.size() - O;
  // Bytes from the record to the end of the nested store. Sizes just above this stay inside the
  // parent but leave the nested area, which a check against the parent alone would miss.
  size_t NestedRoom = S.NestedSize && O >= S.NestedBegin ? S.NestedBegin + S.NestedSize - O : Room;
  switch (G.U(11)) {
    case 0:  // flip bytes
      for (uint32_t K = 1 + G.U(4); K > 0; --K) A[G.U(static_cast<uint32_t>(A.size()))] ^= static_cast<uint8_t>(1u << G.U(8));
      break;
    case 1: {  // size field at a boundary
      // Values around the header size, the room left and the present size. With a Size of 0, Size
      // - 1 wraps and Put16 keeps its low half, 0xFFFF.
      const uint32_t V[] = {0, 1, 9, 10, 11, 12, 0xFFFE, 0xFFFF, uint32_t(Room - 1), uint32_t(Room), uint32_t(Room + 1),
                            uint32_t(NestedRoom), uint32_t(NestedRoom + 1 + G.U(64)), uint32_t(Size - 1), uint32_t(Size + 1), G.U(0x10000)};
      Put16(A, O + 4, V[G.U(sizeof V / sizeof V[0])]);
      break;
    }
    case 2: {  // Next anywhere
      // The last value imitates a half-programmed link by setting a run of ones over the right
      // distance: a size of 0x0E with a shift of 8 gives 0x00FF0E.
      const uint32_t V[] = {0, 1, uint32_t(Size - 1), Size, uint32_t(Size + 1), uint32_t(Room), uint32_t(Room + 1),
                            uint32_t(Room - 1), 0xFFFFFE, G.U(0x1000000), 0xFFFFFF, uint32_t(Size) | (0xFF0000u >> G.U(24))};
      Put24(A, O + 6, V[G.U(sizeof V / sizeof V[0])] & 0xFFFFFF);
      break;
    }
    case 3:  // the name loses its terminator
      // Starts behind the index byte and replaces zeros up to the end of the record, stopping
      // after each with even odds. It can thus hit the name's terminator alone or run on into the
      // data.
      for (size_t I = O + 11; I < A.size() && I < O + Size; ++I) {
        if (A[I] == 0) {
          A[I] = 'x';
          if (G.P(50)) break;
        }
      }
      break;
    case 4:  // GUID index past any table
      // Slot 200 begins 201 * 16 = 3216 bytes before the end, which is below the start of any
      // smaller area.
      if (O + 10 < A.size()) A[O + 10] = static_cast<uint8_t>(G.P(70) ? 200 + G.U(56) : G.U(256));
      break;
    case 5:  // flags
      if (O + 9 < A.size()) A[O + 9] = G.P(20) ? 0xFF : static_cast<uint8_t>(A[O + 9] ^ (1u << G.U(8)));
      break;
    case 6: {  // ExtSize at a boundary
      // ExtSize sits in the record's last two bytes. A size below 2 would make the offset fall
      // before the record, and a record that leaves the area has no such bytes.
      if (Size < 2 || O + Size > A.size()) break;
      const uint32_t V[] = {0, 1, 2, 3, uint32_t(Size - 10), uint32_t(Size - 9), Size, uint32_t(Size + 1), 0xFFFF, G.U(0x10000)};
      Put16(A, O + Size - 2, V[G.U(sizeof V / sizeof V[0])]);
      break;
    }
    case 7:  // signature
      if (O + 4 <= A.size()) A[O + G.U(4)] ^= 0xFF;
      break;
    case 8:  // the area is cut short
      A.resize(G.U(static_cast<uint32_t>(A.size() + 1)));
      break;
    case 9: {  // a nested store's record claims more than its container holds
      if (!S.NestedSize || S.NestedRecords.empty()) break;
      size_t In = S.NestedBegin + S.NestedRecords[G.U(static_cast<uint32_t>(S.NestedRecords.size()))];
      size_t Left = S.NestedBegin + S.NestedSize - In;
      // The claim exceeds the nested store by 1 to 200 bytes. It is capped at 0xFFFE because
      // 0xFFFF would read as an unwritten size instead of an oversized one.
      Put16(A, In + 4, static_cast<uint32_t>(std::min<size_t>(Left + 1 + G.U(200), 0xFFFE)));
      break;
    }
    case 10: {  // a record-looking header anywhere
      size_t At = G.U(static_cast<uint32_t>(A.size()));
      if (At + 10 > A.size()) break;
      std::memcpy(&A[At], "NVAR", 4);
      Put16(A, At + 4, G.P(50) ? static_cast<uint32_t>(11 + G.U(64)) : G.U(0x10000));
      Put24(A, At + 6, G.P(50) ? 0xFFFFFF : G.U(0x1000000));
      A[At + 9] = G.Byte();
      break;
    }
  }
}

// Everything below checks addresses and touches the bytes it is pointed at,
// so that an address outside the block is either reported here or by the
// sanitizer.
struct Checker {
  const vs::VarStoreInfo* S;
  // Bounds are kept as integers, since ordering pointers that may belong to different blocks has
  // no defined result. They are taken once, so a later scan that moves Free does not affect them.
  uintptr_t B, E;
  size_t Failures = 0;
  // Volatile, so the compiler cannot drop the reads made in Range, which are there for the
  // sanitizer to see.
  volatile uint8_t Sink = 0;

  explicit Checker(const vs::VarStoreInfo* Store)
      : S(Store), B(reinterpret_cast<uintptr_t>(Store->Begin)), E(B + Store->Size) {}
  void Check(bool Ok, const char* What) {
    // Reports the first five failures in full but goes on counting, so one bad area does not flood
    // the log and is still caught by the final assertion.
    if (!Ok && Failures++ < 5) ADD_FAILURE() << What;
  }
  void InUsed(const UINT8* R, const char* What) {
    uintptr_t A = reinterpret_cast<uintptr_t>(R);
    // The order matters: RecSize reads the header, which may happen only after its ten bytes are
    // known to lie in the used part. Free is read anew here because a scan may have moved it.
    Check(A >= B && A + 10 <= reinterpret_cast<uintptr_t>(S->Free) && A + vs::RecSize(R) <= reinterpret_cast<uintptr_t>(S->Free), What);
  }
  void Range(const UINT8* P, size_t N, const char* What) {
    uintptr_t A = reinterpret_cast<uintptr_t>(P);
    // Comparing N with E - A avoids forming A + N, which could wrap for a huge N.
    Check(A >= B && A <= E && N <= E - A, What);
    for (size_t I = 0; I < N; ++I) Sink = Sink + P[I];
  }
};

void ExerciseRecord(Checker& C, UINT8* R, vs::VarStoreInfo* S) {
  C.InUsed(R, "walk left the used part");
  UINT8* N = vs::Newest(R, S);
  if (N) C.InUsed(N, "newest outside the used part");
  UINTN Len = vs::StoredNameLength(R, S);
  C.Check(Len <= vs::RecSize(R), "name longer than its record");
  UINT32 Attr;
  (void)vs::AttributesOf(R, S, &Attr);
  EFI_GUID G;
  (void)vs::RecordGuid(R, S, &G);
  UINT8* Data = nullptr;
  UINTN Size = 0;
  if (vs::DataOf(R, Len, S, &Data, &Size)) C.Range(Data, Size, "data outside the area");
  // A name length beyond what the record could hold must lead to a refusal or to a range that
  // still lies inside the area.
  if (vs::DataOf(R, 0xFFFF, S, &Data, &Size)) C.Range(Data, Size, "data outside the area (long name)");
}

void ExerciseStore(Checker& C, vs::VarStoreInfo* S, int Depth);

void ExerciseNames(Checker& C, vs::VarStoreInfo* S) {
  size_t Steps = 0;
  // Records take up space, so a walk that moves forward cannot need more steps than the area has
  // bytes.
  for (UINT8* R = vs::FirstVisible(S); R && Steps < S->Size; R = vs::NextVisible(R, S), ++Steps) {
    C.Check(vs::IsVisible(R, S), "visible walk returned a hidden record");
    UINTN Need = 0;
    EFI_GUID G;
    CHAR16 Dummy;
    // An offered size of 0 is how the needed size is asked for. Other answers mean that the record
    // has no name to copy, and it is skipped.
    if (vs::CopyName(R, &Dummy, &Need, &G, S, false) != EFI_BUFFER_TOO_SMALL) continue;
    // The buffer is exactly as large as requested, so writing one character too many leaves the
    // heap block.
    std::unique_ptr<CHAR16[]> Name(new CHAR16[Need / 2]);
    UINTN Size = Need;
    if (vs::CopyName(R, Name.get(), &Size, &G, S, false) != EFI_SUCCESS) {
      C.Check(false, "CopyName refused the size it asked for");
      continue;
    }
    C.Check(Name[Need / 2 - 1] == 0, "copied name not terminated");
    UINTN Len = 0;
    // The hit may be an earlier record of the same name and GUID, so the test asks for some record
    // and not for R itself.
    UINT8* F = vs::FindInStore(Name.get(), &G, S, &Len);
    C.Check(F != nullptr, "enumerated name not found again");
    if (!F) continue;
    UINTN DataSize = 0;
    EFI_STATUS St = vs::ReadRecord(vs::Newest(F, S), Len, nullptr, &DataSize, nullptr, S);
    if (St == EFI_BUFFER_TOO_SMALL) {
      std::unique_ptr<UINT8[]> Buf(new UINT8[DataSize]);
      UINT32 Attr = 0;
      C.Check(vs::GetFromStore(Name.get(), &G, &Attr, &DataSize, Buf.get(), S, nullptr) == EFI_SUCCESS,
              "GetFromStore failed where ReadRecord sized the data");
    }
  }
  // Enumeration of one store ends.
  CHAR16 Name[600] = {0};
  EFI_GUID G{};
  // Running through the whole loop leaves Steps at Size + 1, which is what the check below
  // recognizes as an endless enumeration.
  for (Steps = 0; Steps <= S->Size; ++Steps) {
    UINTN Size = sizeof Name;
    if (vs::GetNextInStore(&Size, Name, &G, S) != EFI_SUCCESS) break;
  }
  C.Check(Steps <= S->Size, "enumeration did not end");
}

void ExerciseStore(Checker& C, vs::VarStoreInfo* S, int Depth) {
  uintptr_t F = reinterpret_cast<uintptr_t>(S->Free);
  C.Check(F >= C.B && F <= C.E, "free pointer outside the area");
  uintptr_t First = reinterpret_cast<uintptr_t>(S->FirstRecord);
  C.Check(First >= C.B && First <= C.E, "first record outside the area");
  size_t Steps = 0;
  // FirstRecord may point at erased or damaged bytes, so the walk starts at the next well-formed
  // record in that case.
  for (UINT8* R = vs::IsWellFormed(S->FirstRecord, S) ? S->FirstRecord : vs::NextWellFormed(S->FirstRecord, S);
       R && Steps <= S->Size; R = vs::NextWellFormed(R, S), ++Steps) {
    ExerciseRecord(C, R, S);
  }
  C.Check(Steps <= S->Size, "walk did not end");
  ExerciseNames(C, S);

  vs::VarStoreInfo Nested;
  // The depth limit bounds the recursion when a nested store holds a container of its own.
  if (Depth < 2 && vs::OpenDefaultsStore(u"StdDefaults", S, &Nested)) {
    // A checker of its own applies the nested store's tighter limits: an address that leaves it
    // but stays in the parent is a failure here. Its count is added to the parent's afterwards.
    Checker N(&Nested);
    C.Range(Nested.Begin, Nested.Size, "nested store outside its parent");
    ExerciseStore(N, &Nested, Depth + 1);
    C.Failures += N.Failures;
  }
}

// Arbitrary addresses in and around the area, as a stale cursor, an index
// node or a hostile link could produce.
void ExerciseAnywhere(Gen& G, Checker& C, vs::VarStoreInfo* S) {
  for (int K = 0; K < 24; ++K) {
    // The range includes the address one past the last byte, where not a single byte may be read.
    UINT8* P = S->Begin + G.U(static_cast<uint32_t>(S->Size + 1));
    (void)vs::IsWellFormed(P, S);
    UINT8* N = vs::NextWellFormed(P, S);
    if (N) C.InUsed(N, "NextWellFormed from anywhere");
    N = vs::NextVisible(P, S);
    if (N) C.InUsed(N, "NextVisible from anywhere");
    (void)vs::Newest(P, S);
    UINT32 Attr;
    (void)vs::AttributesOf(P, S, &Attr);
    (void)vs::StoredNameLength(P, S);
    EFI_GUID Guid;
    (void)vs::RecordGuid(P, S, &Guid);
    (void)vs::MatchRecord(P, u"AB", &kGuids[0], S, nullptr);
    UINTN Size = 0;
    (void)vs::ReadRecord(P, G.U(0x20000), nullptr, &Size, nullptr, S);
    UINT8* Data;
    if (vs::DataOf(P, G.U(64), S, &Data, &Size)) C.Range(Data, Size, "DataOf from anywhere");
    CHAR16 Name[64];
    Size = sizeof Name;
    (void)vs::CopyName(P, Name, &Size, &Guid, S, G.P(50));
    // Set right before GetNextInStore, which has to verify the cursor before it relies on it.
    S->EnumCursor = P;  // a stale enumeration cursor
    Size = sizeof Name;
    Name[0] = u'A';
    Name[1] = 0;
    (void)vs::GetNextInStore(&Size, Name, &Guid, S);
  }
}

void ExerciseSet(Gen& G, TestDriver& T, std::vector<vs::VarStoreInfo>& Stores) {
  // The driver's own set is overwritten because FindVariable and GetVariable look there. The
  // entries are copies that point into the caller's heap blocks, so those must outlive this call.
  vs::VarStoreSet& Set = T.D->StoreSet;
  Set.Count = static_cast<UINT32>(Stores.size());
  Set.EnumStoreIndex = 0;
  for (size_t I = 0; I < Stores.size(); ++I) Set.Stores[I] = Stores[I];
  for (bool RuntimeOnly : {false, true}) {
    CHAR16 Name[600] = {0};
    EFI_GUID Guid{};
    size_t Steps = 0;
    for (; Steps < 4000; ++Steps) {
      // One call in ten offers less than 8 bytes. Too small an answer must leave the name as it
      // was, since the retry continues from it.
      UINTN Size = G.P(10) ? G.U(8) : sizeof Name;
      EFI_STATUS St = vs::GetNextAcrossStores(&Size, Name, &Guid, &Set, RuntimeOnly);
      if (St == EFI_BUFFER_TOO_SMALL) continue;
      if (St != EFI_SUCCESS) break;
      vs::VarLocation R, W;
      if (vs::FindVariable(*T.D, Name, &Guid, true, &R, &W)) {
        UINTN DataSize = 0;
        UINT32 Attr;
        (void)vs::ReadRecord(R.Newest, R.NameLength, &Attr, &DataSize, nullptr, R.Store);
      }
      UINTN DataSize = 0;
      (void)vs::GetVariable(*T.D, Name, &Guid, nullptr, &DataSize, nullptr);
    }
    EXPECT_LT(Steps, 4000u) << "enumeration over the set did not end";
  }
}

TEST(StoreNavHostile, MutatedStores) {
  Gen G(0x5EED0001);
  TestDriver T;
  const int Areas = 4000;
  for (int I = 0; I < Areas; ++I) {
    Sample S = MakeSample(G);
    // Up to four changes, and sometimes none, so undamaged stores are exercised as well.
    for (uint32_t K = G.U(5); K > 0; --K) Mutate(G, S);
    uint8_t Flags = G.P(70) ? STORE_NV : G.P(50) ? 0 : 7;
    // Mostly no header, sometimes one of up to 63 bytes, and sometimes one that ends at the area's
    // end or up to two bytes past it.
    uint32_t Header = G.P(90) ? 0 : G.P(50) ? G.U(64) : static_cast<uint32_t>(S.Area.size() + G.U(3));
    HeapStore H(S.Area, Flags, Header, G.P(80));
    Checker C(&H.Info);
    ExerciseStore(C, &H.Info, 0);
    ExerciseAnywhere(G, C, &H.Info);
    // ExerciseAnywhere has left a stale cursor, and one store in five was not scanned at first.
    // Scanning now and walking again covers the state that follows from it.
    vs::ScanStore(&H.Info);
    ExerciseStore(C, &H.Info, 0);

    // The nested store on its own, in a block of exactly its size.
    std::vector<vs::VarStoreInfo> Set = {H.Info};
    // Declared out here so that its block lives until ExerciseSet is done with the copy in Set.
    std::optional<HeapStore> Alone;
    // A cut may have removed part of the nested store, in which case there is nothing whole to
    // copy.
    if (S.NestedSize && S.NestedBegin + S.NestedSize <= S.Area.size()) {
      Alone.emplace(Bytes(S.Area.begin() + S.NestedBegin, S.Area.begin() + S.NestedBegin + S.NestedSize),
                    STORE_NV | STORE_DEFAULTS | STORE_HIDE_EARLIER, 0, false);
      Checker N(&Alone->Info);
      ExerciseStore(N, &Alone->Info, 1);
      ExerciseAnywhere(G, N, &Alone->Info);
      C.Failures += N.Failures;
      Set.push_back(Alone->Info);
    }
    vs::VarStoreInfo Nested;
    // Goes before or right behind the main store, so both orders of defaults and live records
    // occur.
    if (vs::OpenDefaultsStore(u"StdDefaults", &H.Info, &Nested)) Set.insert(Set.begin() + G.U(2), Nested);
    Set.push_back(H.Info);
    // The same records once more as a volatile store, which makes them different variables to the
    // hiding rule.
    Set.back().Flags = 0;
    ExerciseSet(G, T, Set);
    ASSERT_EQ(C.Failures, 0u) << "area " << I;
  }
}

// Areas of random bytes, with the signature sprinkled in, and tiny areas.
TEST(StoreNavHostile, RandomBytes) {
  Gen G(0x5EED0002);
  TestDriver T;
  for (int I = 0; I < 3000; ++I) {
    Bytes A(G.P(30) ? G.U(40) : G.U(600));
    for (auto& B : A) B = G.P(60) ? 0xFF : G.Byte();
    for (uint32_t K = G.U(8); K > 0 && A.size() >= 10; --K) {
      // The largest offset is size - 10, which leaves room for exactly one header.
      size_t At = G.U(static_cast<uint32_t>(A.size() - 9));
      std::memcpy(&A[At], "NVAR", 4);
      Put16(A, At + 4, G.P(60) ? 11 + G.U(80) : G.U(0x10000));
      if (G.P(50)) Put24(A, At + 6, 0xFFFFFF);
      if (G.P(50)) A[At + 9] = static_cast<uint8_t>(0x80 | G.U(0x80));
    }
    HeapStore H(A, G.P(50) ? STORE_NV : 7, 0, G.P(70));
    Checker C(&H.Info);
    ExerciseStore(C, &H.Info, 0);
    ExerciseAnywhere(G, C, &H.Info);
    // Both entries refer to the same block, so the second store repeats the first one's names.
    std::vector<vs::VarStoreInfo> Set = {H.Info, H.Info};
    Set[1].Flags = 7;
    ExerciseSet(G, T, Set);
    ASSERT_EQ(C.Failures, 0u) << "area " << I;
  }
}

}  // namespace
