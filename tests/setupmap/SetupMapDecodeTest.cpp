// Host-side decoding of setup variable data through the field tables.
#include <gtest/gtest.h>

#include <vector>

#include "tools/lib/SetupDecode.h"

namespace {

using namespace setupdecode;

// Checks the host-side decoder that turns raw setup variable bytes into named field values. The
// tests first resolve a variable to a table number by name, GUID or typed text, then decode whole
// buffers with DecodeSetupData or single fields with ReadField. Pattern fills buffers with bytes
// that depend on their position, and Expected assembles the same fields independently, so a read
// from a wrong offset or in the wrong byte order shows up. Short, long and null buffers and
// unknown table numbers are covered too.
constexpr EFI_GUID SETUP_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID SA_SETUP_GUID = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr EFI_GUID OTHER_GUID = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(SetupMapDecode, FindsTheTableForAVariable) {
  const char* Names[] = {"Setup", "CpuSetup", "MeSetup", "SaSetup", "PchSetup"};
  // The position of a name in the array is its table number, so the array must keep the order of
  // FIELD_TABLES.
  for (uint8_t Type = 0; Type < 5; ++Type) {
    EXPECT_EQ(TableTypeForName(Names[Type]), Type);
    EXPECT_EQ(VariableForType(Type)->Type, Type);
    EXPECT_EQ(FieldTable(Type).size(), setupmap::FIELD_TABLES[Type].RowCount);
  }
  EXPECT_EQ(TableTypeForName(u"PchSetup"), 4);
  // Names match whole and with case: a different capital or an extra character gives no table.
  EXPECT_FALSE(TableTypeForName("setup"));
  EXPECT_FALSE(TableTypeForName("Setup2"));
  EXPECT_FALSE(TableTypeForName(""));
  EXPECT_EQ(VariableForType(5), nullptr);
  EXPECT_TRUE(FieldTable(5).empty());
  EXPECT_EQ(TableDataSize(5), 0u);
  EXPECT_EQ(TableDataSize(0), 3363u);

  // Where the vendor GUID is fixed it has to match; elsewhere the name decides.
  EXPECT_EQ(TableTypeForVariable(u"Setup", SETUP_GUID), 0);
  EXPECT_FALSE(TableTypeForVariable(u"Setup", OTHER_GUID));
  EXPECT_EQ(TableTypeForVariable(u"SaSetup", SA_SETUP_GUID), 3);
  EXPECT_FALSE(TableTypeForVariable(u"SaSetup", SETUP_GUID));
  EXPECT_EQ(TableTypeForVariable(u"CpuSetup", OTHER_GUID), 1);
  EXPECT_FALSE(TableTypeForVariable(u"Lang", SETUP_GUID));
}

TEST(SetupMapDecode, ParsesTableTypes) {
  struct Case {
    const char* Text;
    std::optional<uint8_t> Type;
  };
  const Case Cases[] = {
      {"0", 0}, {"4", 4}, {"0x3", 3}, {"0X2", 2}, {"SaSetup", 3}, {"5", std::nullopt},
      {"0x104", 4} /* the protocol reads the low byte */, {"0x105", std::nullopt}, {"", std::nullopt}, {"0x", std::nullopt}, {"-1", std::nullopt},
      {"1a", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& C : Cases) EXPECT_EQ(ParseTableType(C.Text), C.Type) << C.Text;
}

// Every byte holds its own offset, so each value shows where it was read.
std::vector<uint8_t> Pattern(size_t Size) {
  std::vector<uint8_t> Data(Size);
  // The value wraps at 256: offsets 33 and 34 hold 0xE8 and 0xEF. Because the step of 7 is odd, a
  // value comes back only after 256 bytes.
  for (size_t I = 0; I < Size; ++I) Data[I] = static_cast<uint8_t>(I * 7 + 1);
  return Data;
}

uint64_t Expected(const std::vector<uint8_t>& Data, uint64_t Offset, uint64_t Size) {
  uint64_t V = 0;
  // The cast has to come before the shift: an eight-byte field shifts by up to 56 bits, more than
  // an int can hold.
  for (uint64_t I = 0; I < Size; ++I) V |= static_cast<uint64_t>(Data[Offset + I]) << (8 * I);
  return V;
}

TEST(SetupMapDecode, DecodesEveryFieldLittleEndian) {
  for (uint8_t Type = 0; Type < 5; ++Type) {
    SCOPED_TRACE(int(Type));
    std::vector<uint8_t> Data = Pattern(TableDataSize(Type));
    DecodedSetup D = DecodeSetupData(Type, Data.data(), Data.size());
    ASSERT_EQ(D.Fields.size(), FieldTable(Type).size());
    EXPECT_EQ(D.MissingFields(), 0u);
    EXPECT_EQ(D.TrailingBytes(), 0u);
    for (const DecodedField& F : D.Fields) {
      ASSERT_TRUE(F.Present) << F.Name;
      ASSERT_EQ(F.Value, Expected(Data, F.Offset, F.Size)) << F.Name;
    }
  }
  // A two-byte, an eight-byte and a one-byte field by name.
  std::vector<uint8_t> Me(55, 0);
  // Low byte first: 0x34 at offset 33 and 0x12 at offset 34 read back as 0x1234.
  Me[33] = 0x34;
  Me[34] = 0x12;
  EXPECT_EQ(ReadField(2, "WatchDogTimerOs", Me.data(), Me.size()), 0x1234u);
  std::vector<uint8_t> Setup(3363, 0);
  Setup[0xCBD] = 1;
  EXPECT_EQ(ReadField(0, "MassStorageOpRom", Setup.data(), Setup.size()), 1u);
  EXPECT_EQ(ReadField(0, "VideoOpRom", Setup.data(), Setup.size()), 0u);
  const setupmap::SetupFieldRecord* Hash = FindField(0, "SdevXhciFirmwareHashDevice1[1]");
  ASSERT_NE(Hash, nullptr);
  ASSERT_EQ(Hash->Size, 8u);
  for (int I = 0; I < 8; ++I) Setup[Hash->Offset + I] = static_cast<uint8_t>(0x80 + I);
  EXPECT_EQ(ReadField(0, "SdevXhciFirmwareHashDevice1[1]", Setup.data(), Setup.size()), 0x8786858483828180u);
  EXPECT_FALSE(ReadField(0, "NoSuchField", Setup.data(), Setup.size()));
}

// Short data: fields that do not fit are marked, and nothing past the end is
// read (the buffer is exactly the given size, so a sanitizer build sees it).
TEST(SetupMapDecode, ShortAndLongData) {
  const uint64_t Full = TableDataSize(2);
  // WatchDogTimerOs spans offsets 33 and 34: cut between its bytes.
  std::vector<uint8_t> Short = Pattern(34);
  DecodedSetup D = DecodeSetupData(2, Short.data(), Short.size());
  ASSERT_EQ(D.Fields.size(), 53u);
  size_t Present = 0;
  for (const DecodedField& F : D.Fields) {
    EXPECT_EQ(F.Present, F.Offset + F.Size <= Short.size()) << F.Name;
    if (!F.Present) {
      EXPECT_EQ(F.Value, 0u);
    }
    Present += F.Present;
  }
  // Offsets 0 to 32 hold 33 one-byte fields. The two-byte field at 33 would end at 35, past the 34
  // bytes given, so it and the 19 fields after it are missing: 33 + 20 = 53.
  EXPECT_EQ(Present, 33u);
  EXPECT_EQ(D.MissingFields(), 20u);
  EXPECT_FALSE(ReadField(2, "WatchDogTimerOs", Short.data(), Short.size()));
  EXPECT_TRUE(ReadField(2, "WatchDogEnabled", Short.data(), Short.size()));

  std::vector<uint8_t> Long = Pattern(Full + 5);
  D = DecodeSetupData(2, Long.data(), Long.size());
  EXPECT_EQ(D.MissingFields(), 0u);
  EXPECT_EQ(D.TrailingBytes(), 5u);

  // A null pointer overrides the stated size of 100: the data counts as empty and every field is
  // missing.
  D = DecodeSetupData(2, nullptr, 100);
  EXPECT_EQ(D.DataSize, 0u);
  EXPECT_EQ(D.MissingFields(), 53u);
  D = DecodeSetupData(9, Long.data(), Long.size());
  EXPECT_TRUE(D.Fields.empty());
  EXPECT_EQ(D.TableSize, 0u);
}

TEST(SetupMapDecode, FormatsValuesByFieldWidth) {
  EXPECT_EQ(FormatValue(1, 1), "0x01");
  EXPECT_EQ(FormatValue(0xFF, 2), "0x00FF");
  EXPECT_EQ(FormatValue(0xDEADBEEF, 4), "0xDEADBEEF");
  EXPECT_EQ(FormatValue(0x8786858483828180u, 8), "0x8786858483828180");
}

}  // namespace
