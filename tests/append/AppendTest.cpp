// Record appends on memory stores: record layout, GUID slots, name forms,
// space bounds, update chains, copies, failures and their recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/access/AccessFixture.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreCopy.h"
#include "varstore/store/StoreAccessOps.h"

using namespace accesstest;

namespace {

const EFI_GUID G0 = MakeGuid(0);
const EFI_GUID G1 = MakeGuid(1);

// S holds raw pointers into Buf, so a MemStore must stay where it was built: a copy would describe
// the buffer of the original. The buffer starts as 0xFF, the erased state in which appends can
// program.
struct MemStore {
  MemStore(TestDriver& Drv, size_t Size, UINT8 Flags = 0) : Buf(Size, 0xFF) {
    DescribeMemoryStore(*Drv, &S, Buf.data(), Buf.size(), 0, Flags);
  }
  std::vector<uint8_t> Buf;
  vs::VarStoreInfo S{};
};

// Replaced is an older record whose form of GUID storage the new one follows. The final null and 0
// mean that no second piece of data is joined to the first.
EFI_STATUS Append(vs::VarStoreInfo* S, const char16_t* Name, const EFI_GUID& Guid, size_t DataSize, UINT8 Fill = 0x5A,
                  UINT32 Attributes = BS_RT, const UINT8* Replaced = nullptr, const vs::VarAuthInfo* Auth = nullptr) {
  std::vector<uint8_t> Data(DataSize, Fill);
  return vs::AppendRecord(Name, &Guid, Attributes, DataSize, Data.data(), S, Replaced, Auth, nullptr, 0);
}

// Valid only after a successful append. After a failure LastRecordSize may be 0, which yields Free
// itself, or it may describe a record that begins at Free and not before it.
UINT8* LastRecord(vs::VarStoreInfo* S) { return S->Free - S->LastRecordSize; }

UINT8* Find(vs::VarStoreInfo* S, const char16_t* Name, const EFI_GUID& Guid, UINTN* NameLength = nullptr) {
  UINTN Len = 0;
  UINT8* R = vs::FindInStore(Name, &Guid, S, &Len);
  if (NameLength) *NameLength = Len;
  return R;
}

// Full is passed as the newest record too, even if updates already hang from it. This works
// because AppendUpdate follows the chain to the real newest record before it links.
EFI_STATUS Update(vs::VarStoreInfo* S, const char16_t* Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Data, UINT32 Attributes,
                  const vs::VarAuthInfo* Auth = nullptr) {
  UINTN Len = 0;
  UINT8* Full = Find(S, Name, Guid, &Len);
  if (!Full) return EFI_NOT_FOUND;
  return vs::AppendUpdate(Full, Len, Attributes, Data.size(), Data.data(), Full, Auth, S, S->Ops);
}

// The bound: a record may end exactly 10 bytes below the first unused slot,
// counting a slot the append itself takes.
TEST(AppendBounds, ExactFitAndOneByteOver) {
  struct Case {
    const EFI_GUID* Guid;
    size_t Data;
    bool Fits;
  } Cases[] = {
      // Store 0x200 with "X" (14 bytes) and one slot: 0x200 - 32 - 10 - 14 = 456 bytes left; "A" takes 13 + data.
      {&G0, 443, true},
      {&G0, 444, false},
      {&G1, 427, true},  // a new GUID takes a slot: 16 bytes lower
      {&G1, 428, false},
  };
  for (const auto& C : Cases) {
    TestDriver Drv;
    MemStore M(Drv, 0x200);
    ASSERT_EQ(Append(&M.S, u"X", G0, 1), EFI_SUCCESS);
    // 10 header bytes, 1 GUID index, 2 for the name with its terminator and 1 of data make 14.
    ASSERT_EQ(M.S.Free, M.S.Begin + 14);
    std::vector<uint8_t> Before = M.Buf;
    // A bytewise copy of the descriptor, compared later to show that a refused append moves
    // neither Free nor GuidCount.
    vs::VarStoreInfo Desc = M.S;
    EFI_STATUS St = Append(&M.S, u"A", *C.Guid, C.Data);
    if (C.Fits) {
      EXPECT_EQ(St, EFI_SUCCESS) << C.Data;
      // With G0 the record ends at 512 - 16 * 2 - 10 = 470, which is 14 + 13 + 443. With G1 the
      // count is already 2, so the bound is 454 = 14 + 13 + 427.
      EXPECT_EQ(M.S.Free, M.S.Begin + M.S.Size - 16 * (M.S.GuidCount + 1) - 10) << "ends exactly at the bound";
      bool Found = false;
      EXPECT_EQ(ReadVar(&M.S, u"A", *C.Guid, &Found).size(), C.Data);
      EXPECT_TRUE(Found);
    } else {
      EXPECT_EQ(St, EFI_OUT_OF_RESOURCES) << C.Data;
      EXPECT_EQ(M.Buf, Before) << "nothing written";
      EXPECT_EQ(std::memcmp(&Desc, &M.S, sizeof(Desc)), 0);
    }
  }
}

TEST(AppendBounds, InconsistentDescriptorsAreRefusedWithoutWriting) {
  // The store sits in the middle of a larger buffer, so a write outside it would show.
  std::vector<uint8_t> Outer(0x3000, 0xFF);
  TestDriver Drv;
  vs::VarStoreInfo S{};
  DescribeMemoryStore(*Drv, &S, Outer.data() + 0x1000, 0x1000);
  // Each function breaks one field of a copy. With GuidCount 255, for example, the taken slots and
  // the first unused one fill 16 * 256 = 0x1000 bytes, the whole area, and leave nothing for a
  // record.
  struct Case {
    const char* What;
    void (*Spoil)(vs::VarStoreInfo*);
  } Cases[] = {
      {"Free below Begin", [](vs::VarStoreInfo* D) { D->Free = D->Begin - 0x800; }},
      {"Free past the end", [](vs::VarStoreInfo* D) { D->Free = D->Begin + D->Size + 0x10; }},
      {"negative GuidCount", [](vs::VarStoreInfo* D) { D->GuidCount = 0x8000; }},
      {"GuidCount above 256", [](vs::VarStoreInfo* D) { D->GuidCount = 257; }},
      {"slots reaching below Free", [](vs::VarStoreInfo* D) { D->GuidCount = 255; }},
      {"GuidTop off the end", [](vs::VarStoreInfo* D) { D->GuidTop += 16; }},
      {"area too small for a slot", [](vs::VarStoreInfo* D) { D->Size = 8; }},
      {"area wrapping the address space", [](vs::VarStoreInfo* D) { D->Size = ~UINT64{0} - 4; }},
  };
  for (const auto& C : Cases) {
    // The damage goes into a copy, so S stays usable for the next case and for the real append
    // after the loop.
    vs::VarStoreInfo D = S;
    C.Spoil(&D);
    std::vector<uint8_t> Before = Outer;
    EXPECT_EQ(Append(&D, u"A", G0, 1), EFI_OUT_OF_RESOURCES) << C.What;
    EXPECT_EQ(Outer, Before) << C.What;
  }
  // A data-only update refuses the same way.
  ASSERT_EQ(Append(&S, u"A", G0, 1), EFI_SUCCESS);
  vs::VarStoreInfo D = S;
  D.Free = D.Begin + D.Size + 0x10;
  // The variable's own record is intact and readable; only the descriptor is wrong, so the refusal
  // has to come from the bounds check.
  UINT8* Full = S.Begin;
  UINT8 Data[2] = {1, 2};
  std::vector<uint8_t> Before = Outer;
  EXPECT_EQ(vs::AppendUpdate(Full, 2, BS_RT, 2, Data, Full, nullptr, &D, D.Ops), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Outer, Before);
}

// A record may have at most 0xFFFE bytes, because the size field has 16 bits and 0xFFFF is its
// erased value. The store is large enough for two such records, so the refusals here come from the
// size and not from a lack of space.
TEST(AppendBounds, RecordSizeLimitAndOverflow) {
  TestDriver Drv;
  MemStore M(Drv, 0x30000);
  ASSERT_EQ(Append(&M.S, u"X", G0, 1), EFI_SUCCESS);
  std::vector<uint8_t> Before = M.Buf;
  // "A" with an index GUID: 13 bytes + data.
  EXPECT_EQ(Append(&M.S, u"A", G0, 0xFFFE - 13 + 1), EFI_OUT_OF_RESOURCES) << "0xFFFF bytes";
  // Cut to 16 bits, 0x10000 + 13 would be 13 and look like a tiny record, so the limit must be
  // tested on the full width.
  EXPECT_EQ(Append(&M.S, u"A", G0, 0x10000), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(M.Buf, Before);
  UINT8 One = 1;
  // The sum with the 13 other bytes wraps around to 7, so the data size must be checked before it
  // is added. The next call does the same with the second piece of data.
  EXPECT_EQ(vs::AppendRecord(u"A", &G0, BS_RT, ~UINTN{0} - 5, &One, &M.S, nullptr, nullptr, nullptr, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vs::AppendRecord(u"A", &G0, BS_RT, 1, &One, &M.S, nullptr, nullptr, &One, ~UINTN{0}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(M.Buf, Before);

  ASSERT_EQ(Append(&M.S, u"A", G0, 0xFFFE - 13), EFI_SUCCESS);
  EXPECT_EQ(vs::RecSize(LastRecord(&M.S)), 0xFFFE);

  // Updates: 10 + data; an appending write adds the current data.
  UINTN Len = 0;
  UINT8* X = Find(&M.S, u"X", G0, &Len);
  Before = M.Buf;
  // An update has no name or GUID: 10 + 0xFFF5 = 0xFFFF is one byte too many, while 0xFFF4 gives
  // exactly 0xFFFE. In an appending write the stored byte of X counts as well.
  std::vector<uint8_t> Big(0xFFF5, 1);
  EXPECT_EQ(vs::AppendUpdate(X, Len, BS_RT, Big.size(), Big.data(), X, nullptr, &M.S, M.S.Ops), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vs::AppendUpdate(X, Len, BS_RT, ~UINTN{0} - 4, Big.data(), X, nullptr, &M.S, M.S.Ops), EFI_OUT_OF_RESOURCES);
  Big.resize(0xFFF4);
  EXPECT_EQ(vs::AppendUpdate(X, Len, BS_RT | EFI_VARIABLE_APPEND_WRITE, Big.size(), Big.data(), X, nullptr, &M.S, M.S.Ops),
            EFI_OUT_OF_RESOURCES)
      << "1 byte of current data makes 0xFFFF";
  EXPECT_EQ(M.Buf, Before);
  EXPECT_EQ(vs::AppendUpdate(X, Len, BS_RT, Big.size(), Big.data(), X, nullptr, &M.S, M.S.Ops), EFI_SUCCESS);
  EXPECT_EQ(vs::RecSize(LastRecord(&M.S)), 0xFFFE);
}

// A link is the 24-bit distance from the older record to the newer one, and 0xFFFFFF means that
// there is none. The largest usable distance is therefore 0xFFFFFE, while 0x1000000 would be cut
// to 0.
TEST(AppendBounds, LinkDistanceMustFitAndDifferFromNoLink) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000100);
  ASSERT_EQ(Append(&M.S, u"X", G0, 1), EFI_SUCCESS);
  UINT8* X = M.S.Begin;
  const UINT8 Data[1] = {2};
  // Erased bytes up to the free pointer: only the distance is in question.
  for (UINTN Distance : {UINTN{0x1000000}, UINTN{0xFFFFFF}}) {
    // Free is moved by hand to get the distance without filling 16 MB with records. The store
    // still has room behind it, so space cannot be the reason for the refusal.
    M.S.Free = X + Distance;
    EXPECT_EQ(vs::AppendUpdate(X, 2, BS_RT, 1, Data, X, nullptr, &M.S, M.S.Ops), EFI_OUT_OF_RESOURCES) << Distance;
    EXPECT_EQ(vs::RecNext(X), vs::NVAR_NO_NEXT);
  }
  M.S.Free = X + 0xFFFFFE;
  ASSERT_EQ(vs::AppendUpdate(X, 2, BS_RT, 1, Data, X, nullptr, &M.S, M.S.Ops), EFI_SUCCESS);
  EXPECT_EQ(vs::RecNext(X), 0xFFFFFEu);
  EXPECT_EQ(ReadVar(&M.S, u"X", G0), std::vector<uint8_t>{2});
}

TEST(AppendGuids, SlotsAreTakenOnFirstUseOnly) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"A", G0, 1), EFI_SUCCESS);
  EXPECT_EQ(M.S.GuidCount, 1);
  // Slots grow downwards from the end of the area: slot N starts at Size - 16 * (N + 1), so the
  // second GUID is found at Size - 32.
  EXPECT_EQ(std::memcmp(M.S.Begin + M.S.Size - 16, &G0, 16), 0) << "slot 0 is the last 16 bytes";
  UINT8* A = LastRecord(&M.S);
  EXPECT_EQ(vs::RecFlags(A) & vs::REC_GUID_INLINE, 0);
  // Without the inline flag the byte after the 10-byte header is the slot number, and the name
  // begins at offset 11.
  EXPECT_EQ(A[10], 0);

  ASSERT_EQ(Append(&M.S, u"B", G0, 1), EFI_SUCCESS);
  EXPECT_EQ(M.S.GuidCount, 1);
  EXPECT_EQ(LastRecord(&M.S)[10], 0);

  ASSERT_EQ(Append(&M.S, u"C", G1, 1), EFI_SUCCESS);
  EXPECT_EQ(M.S.GuidCount, 2);
  EXPECT_EQ(LastRecord(&M.S)[10], 1);
  EXPECT_EQ(std::memcmp(M.S.Begin + M.S.Size - 32, &G1, 16), 0);

  // A rescan agrees with what the appends kept.
  vs::VarStoreInfo Again{};
  DescribeMemoryStore(*Drv, &Again, M.Buf.data(), M.Buf.size());
  // ScanStore works out Free and GuidCount from the bytes alone. If the appends kept other values,
  // the store would change its meaning at the next load.
  vs::ScanStore(&Again);
  EXPECT_EQ(Again.GuidCount, 2);
  EXPECT_EQ(Again.Free, M.S.Free);
}

TEST(AppendGuids, FullTableFallsBackToInlineAndInlineIsKept) {
  TestDriver Drv;
  MemStore M(Drv, 0x4000);
  // The slot number is one byte, so 256 different GUIDs use up the table. The shared name does no
  // harm, since a variable is identified by name and GUID together.
  for (uint32_t I = 0; I < 256; ++I) ASSERT_EQ(Append(&M.S, u"V", MakeGuid(100 + I), 1), EFI_SUCCESS) << I;
  EXPECT_EQ(M.S.GuidCount, 256);

  // With no slot left the GUID is stored in the record itself, between header and name. That costs
  // 16 bytes in place of 1 and gives 10 + 16 + 4 + 2 = 32.
  ASSERT_EQ(Append(&M.S, u"New", G1, 2, 0x11), EFI_SUCCESS);
  UINT8* R = LastRecord(&M.S);
  EXPECT_NE(vs::RecFlags(R) & vs::REC_GUID_INLINE, 0);
  EXPECT_EQ(std::memcmp(R + 10, &G1, 16), 0);
  EXPECT_EQ(R[26], 'N') << "name after the inline GUID";
  EXPECT_EQ(vs::RecSize(R), 10 + 16 + 4 + 2);
  EXPECT_EQ(M.S.GuidCount, 256);
  EXPECT_EQ(ReadVar(&M.S, u"New", G1), (std::vector<uint8_t>{0x11, 0x11}));

  // MakeGuid(105) was the sixth GUID added, so it is found in slot 5 even though the table is
  // full: existing slots are searched before the inline form is chosen.
  ASSERT_EQ(Append(&M.S, u"Old", MakeGuid(105), 1), EFI_SUCCESS);
  EXPECT_EQ(vs::RecFlags(LastRecord(&M.S)) & vs::REC_GUID_INLINE, 0);
  EXPECT_EQ(LastRecord(&M.S)[10], 5);

  // Replacing an inline record keeps the GUID inline, even with room in the table.
  TestDriver Drv2;
  MemStore T(Drv2, 0x1000);
  // R lies in the other store. It only tells AppendRecord which GUID form to use, so GuidCount
  // stays 0 although T has an empty table.
  ASSERT_EQ(Append(&T.S, u"New", G1, 2, 0x22, BS_RT, R), EFI_SUCCESS);
  EXPECT_NE(vs::RecFlags(LastRecord(&T.S)) & vs::REC_GUID_INLINE, 0);
  EXPECT_EQ(T.S.GuidCount, 0);
  EXPECT_EQ(ReadVar(&T.S, u"New", G1), (std::vector<uint8_t>{0x22, 0x22}));
}

TEST(AppendGuids, LeftoverSlotFromAnInterruptedAppend) {
  // A slot programmed before a power cut, with no record using it: GuidCount does not count it.
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  // The GUID is put straight into slot 0 behind the descriptor's back, so GuidCount stays 0 and
  // the next append would pick this slot.
  std::memcpy(M.S.Begin + M.S.Size - 16, &G1, 16);
  std::vector<uint8_t> Before = M.Buf;
  EXPECT_EQ(Append(&M.S, u"A", G0, 1), EFI_OUT_OF_RESOURCES) << "another GUID would be ANDed into the slot";
  EXPECT_EQ(M.Buf, Before);
  // Programming bytes over equal ones changes nothing, so the slot can be adopted. The count then
  // goes from 0 to 1 and the record gets index 0.
  ASSERT_EQ(Append(&M.S, u"B", G1, 1), EFI_SUCCESS) << "the same GUID reuses it";
  EXPECT_EQ(M.S.GuidCount, 1);
  EXPECT_EQ(LastRecord(&M.S)[10], 0);
}

TEST(AppendNames, AsciiWhenEveryCharacterIsBelow0x100) {
  struct Case {
    std::u16string Name;
    bool Ascii;
    // Bytes the name takes with its terminator: "Setup" is 5 + 1 = 6, while three wide characters
    // and the terminator take 4 * 2 = 8. One character of 0x100 or more makes the whole name wide.
    size_t Stored;
  } Cases[] = {
      {u"Setup", true, 6},
      {u"caf\u00e9", true, 5},
      {u"\u0100x", false, 6},
      {u"ab\u4e2d", false, 8},
      {u"", true, 1},
  };
  for (const auto& C : Cases) {
    TestDriver Drv;
    MemStore M(Drv, 0x1000);
    ASSERT_EQ(Append(&M.S, C.Name.c_str(), G0, 3, 0x33), EFI_SUCCESS);
    UINT8* R = LastRecord(&M.S);
    EXPECT_EQ((vs::RecFlags(R) & vs::REC_ASCII_NAME) != 0, C.Ascii);
    EXPECT_EQ(vs::RecSize(R), 11 + C.Stored + 3);
    for (size_t I = 0; I < C.Name.size(); ++I) {
      if (C.Ascii) {
        EXPECT_EQ(R[11 + I], static_cast<UINT8>(C.Name[I]));
      } else {
        // Wide names start at offset 11 and need not be aligned, so they are read bytewise through
        // the helper and not through a char16_t pointer.
        EXPECT_EQ(smmenv::ReadU16(R + 11 + 2 * I), C.Name[I]);
      }
    }
    bool Found = false;
    EXPECT_EQ(ReadVar(&M.S, C.Name, G0, &Found), std::vector<uint8_t>(3, 0x33));
    EXPECT_TRUE(Found);
  }
}

TEST(AppendRecordLayout, FlagsAttributesAndAuthExtension) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000, vs::STORE_NV);
  vs::VarAuthInfo Auth{};
  Auth.AuthStamp = 0x0102030405060708ULL;
  for (int I = 0; I < 32; ++I) Auth.KeyDigest[I] = static_cast<UINT8>(0x40 + 2 * I);
  UINT32 Attr = NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  ASSERT_EQ(Append(&M.S, u"db", G0, 4, 0x44, Attr, nullptr, &Auth), EFI_SUCCESS);
  UINT8* R = LastRecord(&M.S);
  EXPECT_EQ(vs::RecSignature(R), vs::NVAR_SIGNATURE);
  EXPECT_EQ(vs::RecNext(R), vs::NVAR_NO_NEXT);
  EXPECT_EQ(vs::RecFlags(R), vs::REC_VALID | vs::REC_AUTHENTICATED | vs::REC_HW_ERROR | vs::REC_EXTENDED | vs::REC_ASCII_NAME |
                                 vs::REC_RUNTIME);
  ASSERT_EQ(vs::RecSize(R), 10 + 1 + 3 + 4 + 43);
  // The extension is found from the record's end, where its last two bytes give its size: 1 kind
  // byte + 8 for the stamp + 32 for the digest + 2 = 43.
  const UINT8* Ext = R + vs::RecSize(R) - 43;
  EXPECT_EQ(Ext[0], 0x20);
  EXPECT_EQ(smmenv::ReadU64(Ext + 1), Auth.AuthStamp);
  EXPECT_EQ(std::memcmp(Ext + 9, Auth.KeyDigest, 32), 0);
  EXPECT_EQ(smmenv::ReadU16(Ext + 41), 43);
  UINT32 Back = 0;
  EXPECT_EQ(ReadVar(&M.S, u"db", G0, nullptr, &Back), std::vector<uint8_t>(4, 0x44));
  EXPECT_EQ(Back, Attr);

  vs::VarAuthInfo Got{};
  vs::CollectAuthInfo(R, &M.S, &Got);
  // 0x20 comes from the kind byte of the extension and 0x01 from the store being non-volatile.
  EXPECT_EQ(Got.AuthFlags, 0x21u);
  EXPECT_EQ(Got.AuthStamp, Auth.AuthStamp);
  EXPECT_EQ(std::memcmp(Got.KeyDigest, Auth.KeyDigest, 32), 0);

  // An authenticated update carries a new stamp; the digest stays with the full record.
  vs::VarAuthInfo Next = Auth;
  Next.AuthStamp = 0x1111;
  ASSERT_EQ(Update(&M.S, u"db", G0, {9, 9}, Attr, &Next), EFI_SUCCESS);
  UINT8* U = LastRecord(&M.S);
  EXPECT_EQ(vs::RecFlags(U), 0xD8);
  // The extension of an update leaves out the digest: 1 + 8 + 2 = 11 bytes after the 2 data bytes.
  // Its kind byte at offset 12 is 0.
  ASSERT_EQ(vs::RecSize(U), 10 + 2 + 11);
  EXPECT_EQ(U[12], 0);
  EXPECT_EQ(smmenv::ReadU64(U + 13), 0x1111u);
  EXPECT_EQ(smmenv::ReadU16(U + 21), 11);
  vs::VarAuthInfo Got2{};
  vs::CollectAuthInfo(R, &M.S, &Got2);
  // CollectAuthInfo is given the full record and follows its chain: the stamp comes from the
  // newest update, the digest from the full record.
  EXPECT_EQ(Got2.AuthStamp, 0x1111u);
  EXPECT_EQ(std::memcmp(Got2.KeyDigest, Auth.KeyDigest, 32), 0);
  EXPECT_EQ(ReadVar(&M.S, u"db", G0), (std::vector<uint8_t>{9, 9}));

  // Without new authentication data the current stamp is kept.
  ASSERT_EQ(Update(&M.S, u"db", G0, {7}, Attr), EFI_SUCCESS);
  // With a single data byte the extension starts at offset 11, which puts the stamp at 12. The
  // update writes it again, because readers take it from the newest record.
  EXPECT_EQ(smmenv::ReadU64(LastRecord(&M.S) + 12), 0x1111u);
}

// The size word is in the record and may hold any value. An extension must not start before the
// data, so 61 - 47 = 14 is accepted and 61 - 48 = 13 is not. Each field is then read only if it
// fits: a stamp needs 11 bytes, a digest 43.
TEST(AppendCollectAuth, ExtensionFieldsAreReadOnlyWhenTheyFit) {
  // A full "PK" record: data at offset 14 (4 bytes), extension of 43 from offset 18, Size 61.
  struct Case {
    UINT16 ExtSize;
    bool Kind, Stamp, Digest;
  } Cases[] = {
      {43, true, true, true},
      {47, true, true, true},   // the extension covers all the data: still inside
      {48, false, false, false},  // reaches back over the data offset
      {0xFFFF, false, false, false},
      {1, false, false, false},
      {2, false, false, false},
      {11, true, true, false},   // room for a stamp, not for a digest
      {10, true, false, false},
  };
  for (const auto& C : Cases) {
    TestDriver Drv;
    MemStore M(Drv, 0x1000, vs::STORE_NV);
    vs::VarAuthInfo Auth{};
    Auth.AuthStamp = 0x0807060504030201ULL;
    std::memset(Auth.KeyDigest, 0x22, 32);  // no checksum bit wherever the extension is made to start
    ASSERT_EQ(Append(&M.S, u"PK", G0, 4, 0x20, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, nullptr, &Auth), EFI_SUCCESS);
    UINT8* R = LastRecord(&M.S);
    ASSERT_EQ(vs::RecSize(R), 61);
    // The size word is the last two bytes of the 61-byte record. Changing it moves the place where
    // the reader thinks the extension starts, while the other bytes stay as they were.
    smmenv::WriteU16(R + 59, C.ExtSize);
    vs::VarAuthInfo Got{};
    vs::CollectAuthInfo(R, &M.S, &Got);
    const UINT8* Ext = R + 61 - C.ExtSize;
    // With size 11 the kind byte is read at offset 50, inside the digest, and is 0x22. The result
    // is still 0x21, so bit 0x02 is not carried over.
    EXPECT_EQ(Got.AuthFlags, C.Kind ? 0x21u : 0x01u) << C.ExtSize;
    // The expected stamp is read from wherever the changed size puts it. For 47 that is offset 15,
    // among the data bytes, and not the stamp that was stored.
    EXPECT_EQ(Got.AuthStamp, C.Stamp ? smmenv::ReadU64(Ext + 1) : 0u) << C.ExtSize;
    UINT8 Zero[32] = {};
    EXPECT_EQ(std::memcmp(Got.KeyDigest, C.Digest ? Ext + 9 : Zero, 32), 0) << C.ExtSize;
  }

  // Neither authenticated nor extended: only the store bit.
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"A", G0, 4), EFI_SUCCESS);
  vs::VarAuthInfo Got{};
  vs::CollectAuthInfo(LastRecord(&M.S), &M.S, &Got);
  EXPECT_EQ(Got.AuthFlags, 0u);
  // A null store and a null output are accepted; nothing is checked beyond the calls returning.
  vs::CollectAuthInfo(LastRecord(&M.S), nullptr, &Got);
  vs::CollectAuthInfo(LastRecord(&M.S), &M.S, nullptr);
}

TEST(AppendUpdateChain, SameDataWritesNothingAndChangesChain) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"V", G0, 3, 0x01), EFI_SUCCESS);
  UINT8* Full = M.S.Begin;
  std::vector<uint8_t> Before = M.Buf;
  vs::VarStoreInfo Desc = M.S;
  // Equal data and attributes succeed without programming anything, which spares space in a store
  // where each update takes a new record.
  EXPECT_EQ(Update(&M.S, u"V", G0, {1, 1, 1}, BS_RT), EFI_SUCCESS);
  EXPECT_EQ(M.Buf, Before);
  EXPECT_EQ(std::memcmp(&Desc, &M.S, sizeof(Desc)), 0);

  ASSERT_EQ(Update(&M.S, u"V", G0, {2, 2}, BS_RT), EFI_SUCCESS);
  UINT8* U1 = LastRecord(&M.S);
  EXPECT_EQ(vs::RecFlags(U1), vs::REC_VALID | vs::REC_DATA_ONLY);
  EXPECT_EQ(vs::RecSize(U1), 12);
  // Links are relative to the record that holds them, so a chain stays valid when the whole store
  // is moved to another address.
  EXPECT_EQ(vs::RecNext(Full), static_cast<UINT32>(U1 - Full));
  EXPECT_EQ(ReadVar(&M.S, u"V", G0), (std::vector<uint8_t>{2, 2}));

  // The caller's newest record may be stale: the link goes from the real newest.
  UINTN Len = 0;
  ASSERT_EQ(Find(&M.S, u"V", G0, &Len), Full);
  UINT8 Three[1] = {3};
  // Full is named as the newest although it already links to U1. Linking from it would program
  // over a used link and lose U1, so the chain is followed first.
  ASSERT_EQ(vs::AppendUpdate(Full, Len, BS_RT, 1, Three, Full, nullptr, &M.S, M.S.Ops), EFI_SUCCESS);
  UINT8* U2 = LastRecord(&M.S);
  EXPECT_EQ(vs::RecNext(U1), static_cast<UINT32>(U2 - U1));
  EXPECT_EQ(vs::RecNext(Full), static_cast<UINT32>(U1 - Full));
  EXPECT_EQ(ReadVar(&M.S, u"V", G0), std::vector<uint8_t>{3});

  // An appending write puts the current data first, even when the new bytes equal it.
  ASSERT_EQ(Update(&M.S, u"V", G0, {3}, BS_RT | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  ASSERT_EQ(Update(&M.S, u"V", G0, {4, 5, 6}, BS_RT | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  // The current {3, 3} and the new {4, 5, 6} are stored together in one record of 10 + 2 + 3 = 15
  // bytes. Readers need only the newest record and do not join pieces.
  EXPECT_EQ(vs::RecSize(LastRecord(&M.S)), 10 + 2 + 3);
  EXPECT_EQ(ReadVar(&M.S, u"V", G0), (std::vector<uint8_t>{3, 3, 4, 5, 6}));
  EXPECT_EQ(M.S.LastRecordSize, 15);
}

TEST(AppendUpdateChain, AttributesMustAgreeWithTheVariable) {
  struct Case {
    const char* What;
    UINT32 Attributes;
    EFI_STATUS Expected;
  } Cases[] = {
      {"same", NV_BS_RT, EFI_SUCCESS},
      {"runtime dropped", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_INVALID_PARAMETER},
      {"non-volatile dropped", BS_RT, EFI_INVALID_PARAMETER},
      {"hardware error added", NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
      {"authenticated added", NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_INVALID_PARAMETER},
      {"time-based added", NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_INVALID_PARAMETER},
      {"append bit alone differs", NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, EFI_SUCCESS},
  };
  for (const auto& C : Cases) {
    TestDriver Drv;
    MemStore M(Drv, 0x1000, vs::STORE_NV);
    ASSERT_EQ(Append(&M.S, u"V", G0, 1, 0x01, NV_BS_RT), EFI_SUCCESS);
    std::vector<uint8_t> Before = M.Buf;
    // The new value 9 differs from the stored 1, so the cases that succeed really write a record
    // and do not pass just because the data is equal.
    EXPECT_EQ(Update(&M.S, u"V", G0, {9}, C.Attributes), C.Expected) << C.What;
    if (EFI_ERROR(C.Expected)) {
      EXPECT_EQ(M.Buf, Before) << C.What;
    }
  }
  // Runtime access on a variable stored without it.
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"V", G0, 1, 0x01, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  // An update cannot widen access either: a data-only record takes its attributes from the full
  // one, so a change would be lost without notice.
  EXPECT_EQ(Update(&M.S, u"V", G0, {9}, BS_RT), EFI_INVALID_PARAMETER);
}

TEST(AppendUpdateChain, TornLinkIsNeverProgrammedOver) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"V", G0, 1, 0x01), EFI_SUCCESS);
  ASSERT_EQ(Update(&M.S, u"V", G0, {2}, BS_RT), EFI_SUCCESS);
  UINT8* U = LastRecord(&M.S);
  // A power cut while the next link was programmed left some bits of it cleared.
  smmenv::WriteU24(U + 6, 0x7FFFF7);
  std::vector<uint8_t> Before = M.Buf;
  vs::VarStoreInfo Desc = M.S;
  EXPECT_EQ(ReadVar(&M.S, u"V", G0), std::vector<uint8_t>{2}) << "readers end the chain at U";
  // Programming can only clear bits. The new link would be 11, or 0x00000B, and over 0x7FFFF7 it
  // would become 0x000003, which points into the middle of U. The update is therefore refused
  // before anything is written.
  EXPECT_EQ(Update(&M.S, u"V", G0, {3}, BS_RT), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(M.Buf, Before);
  EXPECT_EQ(std::memcmp(&Desc, &M.S, sizeof(Desc)), 0);
}

TEST(AppendUpdateChain, NoCurrentDataIsAborted) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"V", G0, 1, 0x01), EFI_SUCCESS);
  UINT8* Full = M.S.Begin;
  Full[0] = 'X';  // no longer a record
  UINT8 D[1] = {2};
  // With the signature broken the chain has no readable start, so there is no current data to
  // compare, extend or link from.
  EXPECT_EQ(vs::AppendUpdate(Full, 2, BS_RT, 1, D, Full, nullptr, &M.S, M.S.Ops), EFI_ABORTED);
}

// Store operations over a memory image with failures on demand.
struct FaultPlan {
  bool FailBegin = false;
  int FailProgram = 0;         // 1-based index of the ProgramRange call that fails
  bool ProgramThenFail = false;  // the failing program still lands (the medium took it)
  int Programs = 0;
  int Begins = 0;
  int Ends = 0;
};
// The three fault functions share this plan. Tests reset it after their setup appends, so that the
// counts and FailProgram start with the operation being examined.
FaultPlan gPlan;

BOOLEAN EFIAPI FaultBegin(vs::StoreAccessOps*, UINT8*, UINTN) {
  ++gPlan.Begins;
  return gPlan.FailBegin ? FALSE : TRUE;
}
BOOLEAN EFIAPI FaultEnd(vs::StoreAccessOps*, UINT8*, UINTN) {
  ++gPlan.Ends;
  return TRUE;
}
BOOLEAN EFIAPI FaultProgram(vs::StoreAccessOps*, UINT8* Dst, UINTN Size, const UINT8* Src) {
  // Counting comes before the comparison, which makes the index start at 1 and lets FailProgram =
  // 0 mean that no call fails.
  ++gPlan.Programs;
  if (gPlan.Programs == gPlan.FailProgram) {
    // The image is made to hold what an erased medium that refused the write holds.
    if (gPlan.ProgramThenFail) {
      std::memmove(Dst, Src, Size);
    } else {
      std::memset(Dst, 0xFF, Size);
    }
    return FALSE;
  }
  std::memmove(Dst, Src, Size);
  return TRUE;
}

// Takes over the memory operations and replaces three of them. S.Ops points to the member Ops, so
// the object must not be copied. The constructor also clears gPlan, so a failure has to be planned
// after the store is built.
struct FaultyStore : MemStore {
  FaultyStore(TestDriver& Drv, size_t Size) : MemStore(Drv, Size) {
    Ops = Drv->RamOps.Ops;
    Ops.BeginUpdate = FaultBegin;
    Ops.EndUpdate = FaultEnd;
    Ops.ProgramRange = FaultProgram;
    S.Ops = &Ops;
    gPlan = FaultPlan{};
  }
  vs::StoreAccessOps Ops{};
};

TEST(AppendFailures, BeginUpdateFailureWritesNothing) {
  TestDriver Drv;
  FaultyStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"V", G0, 1), EFI_SUCCESS);
  std::vector<uint8_t> Before = M.Buf;
  vs::VarStoreInfo Desc = M.S;
  gPlan = FaultPlan{};
  gPlan.FailBegin = true;
  EXPECT_EQ(Append(&M.S, u"W", G1, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(Update(&M.S, u"V", G0, {7}, BS_RT), EFI_DEVICE_ERROR);
  EXPECT_EQ(M.Buf, Before);
  EXPECT_EQ(std::memcmp(&Desc, &M.S, sizeof(Desc)), 0) << "Free unchanged";
  EXPECT_EQ(gPlan.Programs, 0);
  // One for each of the two operations: the caller ends the update even when it could not begin.
  EXPECT_EQ(gPlan.Ends, 2) << "EndUpdate follows a failed BeginUpdate";
}

TEST(AppendFailures, RecoveryAfterEachFailedProgram) {
  struct Case {
    const char* What;
    bool NewGuid;
    int FailProgram;
    bool Lands;
    bool FreeMoves;       // Free past the record
    // 14 is the size of V and means that the field was not touched. 0 means that Free was moved
    // past a record which did not complete normally.
    UINT16 LastRecordSize;
    UINT16 GuidCount;
  } Cases[] = {
      // program 1: GUID slot (new GUID only), then the record, then its signature.
      {"slot write fails", true, 1, false, false, 14, 2},
      {"record write fails, nothing on the medium", false, 1, false, false, 14, 1},
      {"signature fails, header on the medium", false, 2, false, true, 0, 1},
      {"signature lands but reports failure", false, 2, true, true, 0, 1},
  };
  for (const auto& C : Cases) {
    TestDriver Drv;
    FaultyStore M(Drv, 0x1000);
    ASSERT_EQ(Append(&M.S, u"V", G0, 1), EFI_SUCCESS);
    UINT8* P = M.S.Free;
    std::vector<uint8_t> Before = M.Buf;
    gPlan = FaultPlan{};
    gPlan.FailProgram = C.FailProgram;
    gPlan.ProgramThenFail = C.Lands;
    EXPECT_EQ(Append(&M.S, u"W", C.NewGuid ? G1 : G0, 5), EFI_DEVICE_ERROR) << C.What;
    EXPECT_EQ(gPlan.Ends, 1) << C.What;
    // A slot whose write failed still counts as taken, since some of its bits may be programmed
    // and another GUID could not be written over it.
    EXPECT_EQ(M.S.GuidCount, C.GuidCount) << C.What;
    // The size field reached the medium in these cases, so Free can step over the whole record of
    // 10 + 1 + 2 + 5 = 18 bytes.
    EXPECT_EQ(M.S.Free, C.FreeMoves ? P + 10 + 1 + 2 + 5 : P) << C.What;
    EXPECT_EQ(M.S.LastRecordSize, C.LastRecordSize) << C.What;
    if (!C.FreeMoves) {
      // Only the lower half is compared, where the records are; the GUID slots lie at the end of
      // the area.
      EXPECT_EQ(std::vector<uint8_t>(M.Buf.begin(), M.Buf.begin() + 0x800), std::vector<uint8_t>(Before.begin(), Before.begin() + 0x800))
          << C.What << ": the header is not left in the image";
    }
    // The store takes the next append behind whatever was left.
    gPlan = FaultPlan{};
    ASSERT_EQ(Append(&M.S, u"X", G0, 2, 0x77), EFI_SUCCESS) << C.What;
    EXPECT_EQ(ReadVar(&M.S, u"X", G0), (std::vector<uint8_t>{0x77, 0x77})) << C.What;
    bool Found = true;
    ReadVar(&M.S, u"W", G0, &Found);
    // If the signature landed, the record is complete and can be found, although the append
    // returned an error. A device error therefore does not prove that the variable is absent.
    EXPECT_EQ(Found, C.Lands) << C.What;
  }
}

TEST(AppendFailures, FailedLinkIsJudgedWithTheRecordInsideTheUsedPart) {
  // An update whose link reached the medium although the write reported a
  // failure is complete: Free moves past it. One whose link did not land is a
  // complete record nothing points to: Free stays and LastRecordSize marks it.
  for (bool Lands : {true, false}) {
    TestDriver Drv;
    FaultyStore M(Drv, 0x1000);
    ASSERT_EQ(Append(&M.S, u"V", G0, 1, 0x01), EFI_SUCCESS);
    UINT8* P = M.S.Free;
    gPlan = FaultPlan{};
    gPlan.FailProgram = 3;  // record, signature, link
    gPlan.ProgramThenFail = Lands;
    EXPECT_EQ(Update(&M.S, u"V", G0, {2, 2}, BS_RT), EFI_DEVICE_ERROR);
    if (Lands) {
      EXPECT_EQ(M.S.Free, P + 12);
      EXPECT_EQ(M.S.LastRecordSize, 0);
      EXPECT_EQ(ReadVar(&M.S, u"V", G0), (std::vector<uint8_t>{2, 2}));
    } else {
      EXPECT_EQ(M.S.Free, P);
      EXPECT_EQ(M.S.LastRecordSize, 12);
      EXPECT_EQ(ReadVar(&M.S, u"V", G0), std::vector<uint8_t>{1});
      gPlan = FaultPlan{};
      // The unlinked record still occupies the bytes at Free, so a further append would program
      // over it.
      EXPECT_EQ(Append(&M.S, u"X", G0, 1), EFI_OUT_OF_RESOURCES) << "Free lies on the unlinked record";
    }
  }
}

TEST(AppendFailures, RecoverSkipsErasedBytesOnly) {
  TestDriver Drv;
  MemStore M(Drv, 0x1000);
  ASSERT_EQ(Append(&M.S, u"V", G0, 1), EFI_SUCCESS);
  UINT8* P = M.S.Free;
  // Nothing assembled: nothing changes.
  vs::RecoverAfterFailedAppend(&M.S, P, 20, P);
  EXPECT_EQ(M.S.Free, P);
  // All erased up to the end: the space is reused.
  vs::RecoverAfterFailedAppend(&M.S, P + 20, 20, P);
  EXPECT_EQ(M.S.Free, P);
  // Stray programmed bytes without a matching size field: Free moves onto them.
  P[7] = 0x12;
  vs::RecoverAfterFailedAppend(&M.S, P + 20, 20, P);
  // The size field at offset 4 is still erased and does not match 20, so the record cannot be
  // stepped over as a whole. Free skips the seven erased bytes and stops at the first programmed
  // one.
  EXPECT_EQ(M.S.Free, P + 7);
  EXPECT_EQ(M.S.LastRecordSize, 20);
  // Bounds: an end outside the area or before Free is ignored.
  M.S.Free = P;
  vs::RecoverAfterFailedAppend(&M.S, P - 1, 20, P);
  EXPECT_EQ(M.S.Free, P);
  vs::RecoverAfterFailedAppend(nullptr, P, 20, P);
}

TEST(AppendCopy, CopyVariableCases) {
  TestDriver Drv;
  MemStore Src(Drv, 0x2000, vs::STORE_NV);
  vs::VarAuthInfo Auth{};
  Auth.AuthStamp = 42;
  std::memset(Auth.KeyDigest, 0x66, 32);
  ASSERT_EQ(Append(&Src.S, u"Plain", G0, 5, 0x10, NV_BS_RT), EFI_SUCCESS);
  ASSERT_EQ(Append(&Src.S, u"Auth", G0, 3, 0x20, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, nullptr, &Auth), EFI_SUCCESS);
  // An inline record in the source (as replacing an inline record makes it).
  UINT8 InlineHeader[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, vs::REC_VALID | vs::REC_GUID_INLINE};
  ASSERT_EQ(Append(&Src.S, u"Inline", G1, 2, 0x30, NV_BS_RT, InlineHeader), EFI_SUCCESS);
  ASSERT_NE(vs::RecFlags(LastRecord(&Src.S)) & vs::REC_GUID_INLINE, 0);
  ASSERT_EQ(Update(&Src.S, u"Plain", G0, {1, 2, 3}, NV_BS_RT), EFI_SUCCESS);

  MemStore Dst(Drv, 0x2000, vs::STORE_NV);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Plain", &G0, &Src.S, &Dst.S), EFI_SUCCESS);
  EXPECT_EQ(ReadVar(&Dst.S, u"Plain", G0), (std::vector<uint8_t>{1, 2, 3})) << "the newest data, as one full record";
  EXPECT_EQ(vs::RecFlags(LastRecord(&Dst.S)) & vs::REC_DATA_ONLY, 0);

  std::vector<uint8_t> Before = Dst.Buf;
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Plain", &G0, &Src.S, &Dst.S), EFI_ALREADY_STARTED);
  EXPECT_EQ(Dst.Buf, Before);

  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Auth", &G0, &Src.S, &Dst.S), EFI_SUCCESS);
  vs::VarAuthInfo Got{};
  vs::CollectAuthInfo(LastRecord(&Dst.S), &Dst.S, &Got);
  EXPECT_EQ(Got.AuthFlags, 0x21u);
  EXPECT_EQ(Got.AuthStamp, 42u);
  EXPECT_EQ(std::memcmp(Got.KeyDigest, Auth.KeyDigest, 32), 0);

  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Inline", &G1, &Src.S, &Dst.S), EFI_SUCCESS);
  EXPECT_NE(vs::RecFlags(LastRecord(&Dst.S)) & vs::REC_GUID_INLINE, 0) << "inline stays inline";

  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Absent", &G0, &Src.S, &Dst.S), EFI_NOT_FOUND);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, nullptr, &G0, &Src.S, &Dst.S), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Drv->Scratch.InUse, 0);

  // No scratch block: nothing copied, the blocks held by others stay held.
  UINT8* Held[3];
  for (auto& H : Held) H = vs::ScratchAlloc(&Drv->Scratch, 1);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Auth", &G0, &Src.S, &Dst.S), EFI_ALREADY_STARTED) << "probe comes first";
  MemStore Dst2(Drv, 0x2000, vs::STORE_NV);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Auth", &G0, &Src.S, &Dst2.S), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Drv->Scratch.InUse, 7);
  for (auto* H : Held) vs::ScratchFree(&Drv->Scratch, H);

  // A target that is full answers with the append's status, and the block is released.
  MemStore Tiny(Drv, 0x30, vs::STORE_NV);
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"Plain", &G0, &Src.S, &Tiny.S), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Drv->Scratch.InUse, 0);
}

TEST(AppendCopy, EmptyDataInTheTargetIsNotDetected) {
  TestDriver Drv;
  MemStore Src(Drv, 0x1000);
  MemStore Dst(Drv, 0x1000);
  ASSERT_EQ(Append(&Src.S, u"E", G0, 0), EFI_SUCCESS);
  ASSERT_EQ(Append(&Dst.S, u"E", G0, 0), EFI_SUCCESS);
  UINT8* FreeBefore = Dst.S.Free;
  EXPECT_EQ(vs::CopyVariable(Drv->Scratch, u"E", &G0, &Src.S, &Dst.S), EFI_SUCCESS);
  EXPECT_GT(Dst.S.Free, FreeBefore) << "copied again";
  EXPECT_EQ(Drv->Scratch.InUse, 0);
}

}  // namespace
