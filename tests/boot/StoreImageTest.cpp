// Store images as a firmware build lays them out, read back with the driver's
// own header and record code.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/EmuFlash.h"
#include "emu/StoreImage.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/services/StoreUpdateProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

const EFI_GUID kVendor = {0x3D0F6C21, 0x8B5A, 0x4E17, {0xA4, 0x09, 0x61, 0x7C, 0x2E, 0x95, 0xB3, 0x08}};
// A second vendor, so a test can ask for a stored name under the wrong GUID: Lang is stored under
// kVendor and must not be found under kOther.
const EFI_GUID kOther = {0x7A44E0B2, 0x19C3, 0x4D6E, {0x8F, 0x50, 0x0B, 0xD2, 0x6A, 0x31, 0xC7, 0x9E}};

uint16_t U16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
// Both halves are widened to 32 bits before the shift. A plain uint16_t would be promoted to int,
// and a half of 0x8000 or more shifted by 16 would run into the sign bit. The bytes 5F 46 56 48
// read as 0x4856465F.
uint32_t U32(const uint8_t* P) { return static_cast<uint32_t>(U16(P)) | static_cast<uint32_t>(U16(P + 2)) << 16; }
uint64_t U64(const uint8_t* P) { return static_cast<uint64_t>(U32(P)) | static_cast<uint64_t>(U32(P + 4)) << 32; }

// Current data of a variable in an image, through the driver's lookup.
bool Lookup(Bytes& Image, uint32_t HeaderSize, const std::u16string& Name, const EFI_GUID& Guid, Bytes* Data,
            uint32_t* Attributes = nullptr) {
  // Zeroed first, so the fields not set below hold no leftovers. The image's address, size and
  // header size are in place before InitStore, and the lookup comes after ScanStore has gone over
  // the image.
  vs::VarStoreInfo S{};
  S.Begin = Image.data();
  S.Size = Image.size();
  S.HeaderSize = HeaderSize;
  S.Flags = vs::STORE_NV;  // non-volatile is a property of the store
  vs::InitStore(&S);
  vs::ScanStore(&S);
  // Goes in as the room in Out and comes back as the length of the data, which is why Out is cut
  // to it below. With 64 KiB of room, none of the short values looked up here can fail for lack of
  // space.
  UINTN Size = 0x10000;
  Bytes Out(Size);
  UINT32 Attr = 0;
  // Any status other than success becomes false, and *Data and *Attributes then stay as the caller
  // had them.
  if (vs::GetFromStore(Name.c_str(), &Guid, &Attr, &Size, Out.data(), &S, nullptr) != EFI_SUCCESS) return false;
  Out.resize(Size);
  *Data = Out;
  if (Attributes) *Attributes = Attr;
  return true;
}

TEST(StoreImageHeader, FirmwareVolumeAndFileHeaderFields) {
  const uint64_t Size = 0x30000;
  const Bytes H = emu::StoreHeader(Size, vs::STATE_BYTE_IN_FORCE);
  ASSERT_EQ(H.size(), 96u);
  for (int I = 0; I < 16; ++I) EXPECT_EQ(H[I], 0) << "ZeroVector byte " << I;
  EXPECT_EQ(std::memcmp(H.data() + 0x10, &gEfiFirmwareFileSystem2Guid, 16), 0);
  EXPECT_EQ(U64(&H[0x20]), Size);
  EXPECT_EQ(U32(&H[0x28]), 0x4856465Fu);  // "_FVH"
  EXPECT_EQ(U32(&H[0x2C]), emu::kStoreFvAttributes);
  EXPECT_EQ(U16(&H[0x30]), 72u);
  EXPECT_EQ(U16(&H[0x34]), 0u);
  EXPECT_EQ(H[0x36], 0);
  EXPECT_EQ(H[0x37], 2);
  EXPECT_EQ(U32(&H[0x38]), Size / 4096);
  EXPECT_EQ(U32(&H[0x3C]), 4096u);
  EXPECT_EQ(U64(&H[0x40]), 0u) << "block map terminator";
  EXPECT_EQ(emu::Sum16(H.data(), 72), 0) << "volume header checksum";

  const uint8_t* F = H.data() + 72;
  EXPECT_EQ(std::memcmp(F, &vs::gNvarStoreFileGuid, 16), 0);
  EXPECT_EQ(F[18], emu::kFfsTypeRaw);
  EXPECT_EQ(F[19], 0);
  EXPECT_EQ(F[20] | F[21] << 8 | F[22] << 16, static_cast<int>(Size - 72));
  EXPECT_EQ(F[17], 0xAA);
  EXPECT_EQ(F[23], vs::STATE_BYTE_IN_FORCE);
  // The header checksum counts State and the file checksum as zero.
  Bytes Copy(F, F + 24);
  Copy[17] = 0;
  Copy[23] = 0;
  EXPECT_EQ(emu::Sum8(Copy.data(), Copy.size()), 0);
}

TEST(StoreImageHeader, ChecksumHoldsForEveryAreaSizeAndState) {
  // The largest size needs 25 bits itself, but less the 72 header bytes it is 0xFFFFB8, which
  // still fits the 24-bit file size.
  for (uint64_t Size : {0x1000ULL, 0x8000ULL, 0x30000ULL, 0x1000000ULL}) {
    for (uint8_t State : {uint8_t{0xF0}, uint8_t{0xF8}, uint8_t{0xE0}}) {
      const Bytes H = emu::StoreHeader(Size, State);
      EXPECT_EQ(emu::Sum16(H.data(), 72), 0) << std::hex << Size;
      EXPECT_EQ(vs::StoreHeaderLength(H.data()), 72u);
    }
  }
}

TEST(StoreImageHeader, DriverReadsTheStateOfEachContent) {
  struct Case {
    emu::AreaContent Content;
    uint8_t StateByte;
    uint8_t State;
    bool Valid;
  };
  // StateByte is what the image stores and State its complement, because flash erases to ones and
  // a state bit is set by clearing it: 0xF8 reads as 0x07. Blank is the exception and reports
  // STATE_HEADER_INVALID. In the order FF, FC, F8, F0, E0 the byte only loses bits, so an area can
  // pass through these states without an erase.
  const Case Cases[] = {
      {emu::AreaContent::Blank, 0xFF, vs::STATE_HEADER_INVALID, false},
      {emu::AreaContent::InForce, 0xF0, 0x0F, true},
      {emu::AreaContent::Complete, 0xF8, 0x07, true},
      {emu::AreaContent::Rebuilding, 0xFC, 0x03, false},
      {emu::AreaContent::Retired, 0xE0, 0x1F, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(emu::AreaContentName(C.Content));
    Bytes A = emu::BuildArea(0x8000, C.Content);
    ASSERT_EQ(A.size(), 0x8000u);
    EXPECT_EQ(emu::StateByteOf(C.Content), C.StateByte);
    EXPECT_EQ(A[emu::kStateByteOffset], C.StateByte);
    EXPECT_EQ(vs::ImageState(A.data()), C.State);
    EXPECT_EQ(vs::IsValidState(vs::ImageState(A.data())), C.Valid);
    for (size_t I = 96; I < A.size(); ++I) ASSERT_EQ(A[I], 0xFF) << "record area byte " << I;
    emu::AreaContent Back;
    ASSERT_TRUE(emu::ParseAreaContent(emu::AreaContentName(C.Content), &Back));
    EXPECT_EQ(Back, C.Content);
  }
}

TEST(StoreImageRecords, VariablesReadBackThroughTheDriver) {
  const std::vector<emu::StoreVariable> Vars = {
      {u"Lang", kVendor, 0x07, {'e', 'n', 'g'}},
      {u"Caf\u00e9", kOther, 0x03, {1}},     // one byte per character
      {u"\u4e2d\u6587", kVendor, 0x07, {2, 3}},  // UCS-2 name
      {u"Empty", kOther, 0x03, {}},
  };
  Bytes A = emu::BuildArea(0x10000, emu::AreaContent::InForce, Vars);
  ASSERT_FALSE(A.empty());
  EXPECT_EQ(vs::RecSignature(A.data() + 96), vs::NVAR_SIGNATURE) << "records start behind the file header";
  for (const auto& V : Vars) {
    Bytes Data;
    uint32_t Attr = 0;
    ASSERT_TRUE(Lookup(A, 96, V.Name, V.Guid, &Data, &Attr));
    EXPECT_EQ(Data, V.Data);
    // The attribute values in the table already contain bit 0x02, so the OR leaves 0x07 and 0x03
    // as they are.
    EXPECT_EQ(Attr, V.Attributes | 0x02);
  }
  Bytes Data;
  EXPECT_FALSE(Lookup(A, 96, u"Lang", kOther, &Data)) << "the GUID is part of the identity";
}

TEST(StoreImageRecords, AVariableGivenTwiceKeepsOnlyTheLastValue) {
  // The first Mode record lands at offset 96, directly behind the headers, which is where the flag
  // check below looks for it.
  Bytes A = emu::BuildArea(0x8000, emu::AreaContent::InForce,
                           {{u"Mode", kVendor, 0x07, {1}}, {u"Other", kVendor, 0x07, {9}}, {u"Mode", kVendor, 0x07, {2, 2}}});
  Bytes Data;
  ASSERT_TRUE(Lookup(A, 96, u"Mode", kVendor, &Data));
  EXPECT_EQ(Data, (Bytes{2, 2}));
  // The first record is still there, retired.
  EXPECT_EQ(vs::RecFlags(A.data() + 96) & vs::REC_VALID, 0);
}

TEST(StoreImageRecords, WriterKeepsRecordsAlreadyInTheImageAndRemoves) {
  Bytes Store = emu::BuildMemoryStore(0x4000, {{u"A", kVendor, 0x07, {1}}});
  ASSERT_FALSE(Store.empty());
  // The writer changes the bytes of Store in place, so the vector must not be resized while W is
  // in use. There is no header in front of these records, hence the HeaderSize of 0 in the lookups
  // below.
  emu::StoreWriter W(Store.data(), Store.size(), 0);
  ASSERT_EQ(W.Add({u"B", kVendor, 0x07, {2}}), EFI_SUCCESS);
  ASSERT_EQ(W.Remove(u"A", kVendor), EFI_SUCCESS);
  EXPECT_EQ(W.Remove(u"A", kVendor), EFI_NOT_FOUND);
  Bytes Data;
  EXPECT_FALSE(Lookup(Store, 0, u"A", kVendor, &Data));
  ASSERT_TRUE(Lookup(Store, 0, u"B", kVendor, &Data));
  EXPECT_EQ(Data, Bytes{2});
}

TEST(StoreImageRecords, VariablesThatDoNotFitGiveNoImage) {
  // The value alone is 4096 bytes, the whole area, and the headers already take 96 of them.
  EXPECT_TRUE(emu::BuildArea(0x1000, emu::AreaContent::InForce, {{u"Big", kVendor, 0x07, Bytes(0x1000, 7)}}).empty());
  EXPECT_TRUE(emu::BuildArea(0x1000, emu::AreaContent::Blank, {{u"X", kVendor, 0x07, {1}}}).empty())
      << "a blank area holds no records";
  EXPECT_TRUE(emu::BuildArea(0x1800, emu::AreaContent::InForce).empty()) << "not a whole number of blocks";
}

TEST(StoreImageFlash, GeometryChecks) {
  struct Case {
    const char* What;
    emu::FlashGeometry G;
    bool Ok;
  };
  // The numbers in a row are device size, area size, number of areas and offset of the first area.
  // Two areas of 0x30000 need 0x60000 and so overrun a device of 0x50000. An area of 0x2000000
  // would need a 25-bit file size.
  const Case Cases[] = {
      {"default", {}, true},
      {"one area", {0, 0x30000, 1, 0}, true},
      {"offset into a larger device", {0x100000, 0x20000, 2, 0x40000}, true},
      {"three areas", {0, 0x30000, 3, 0}, false},
      {"no areas", {0, 0x30000, 0, 0}, false},
      {"area not in blocks", {0, 0x30800, 2, 0}, false},
      {"area zero", {0, 0, 2, 0}, false},
      {"areas beyond the device", {0x50000, 0x30000, 2, 0}, false},
      {"unaligned base", {0, 0x30000, 2, 0x800}, false},
      {"area over the file size limit", {0, 0x2000000, 1, 0}, false},
  };
  for (const Case& C : Cases) {
    // Check returns its complaint as text, and an empty string means the geometry is accepted.
    EXPECT_EQ(C.G.Check().empty(), C.Ok) << C.What << ": " << C.G.Check();
  }
  EXPECT_EQ(emu::FlashGeometry{}.DeviceSize(), 0x60000u);
}

TEST(StoreImageFlash, DefaultLayoutHasTheFirstAreaInForceAndTheSecondBlank) {
  emu::FlashGeometry G;
  emu::EmuFlash F(G.DeviceSize());
  ASSERT_TRUE(emu::LayOutFlash(F, G, emu::AreaContent::InForce, emu::AreaContent::Blank, {{u"X", kVendor, 0x07, {5}}}));
  EXPECT_EQ(F.Stats().Operations, 0u) << "laid out without flash operations";
  EXPECT_EQ(vs::ImageState(F.Data()), 0x0F);
  for (size_t I = 0; I < G.AreaSize; ++I) ASSERT_EQ(F.Data()[G.AreaOffset(1) + I], 0xFF);
  Bytes First(F.Data(), F.Data() + G.AreaSize);
  Bytes Data;
  ASSERT_TRUE(Lookup(First, 96, u"X", kVendor, &Data));
  EXPECT_EQ(Data, Bytes{5});

  // A second layout over the same device replaces both areas, so the states are checked with their
  // roles swapped.
  ASSERT_TRUE(emu::LayOutFlash(F, G, emu::AreaContent::Retired, emu::AreaContent::InForce));
  EXPECT_EQ(vs::ImageState(F.Data()), 0x1F);
  EXPECT_EQ(vs::ImageState(F.Data() + G.AreaOffset(1)), 0x0F);

  emu::EmuFlash Small(0x30000);
  EXPECT_FALSE(emu::LayOutFlash(Small, G)) << "two areas do not fit";
}

}  // namespace
