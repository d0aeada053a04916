// The five field tables as callers see them through GetSetupFieldTable.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "setupmap/SetupCatalogue.h"
#include "setupmap/SetupFieldMap.h"

namespace {

using setupmap::SetupFieldRecord;

// Checks the five compiled field tables in two ways: against fixed numbers such as row counts, end
// rows and known offsets, and against a second expansion of the catalogue text made at run time.
// GetTable fetches a table through the public function, and Find and NameOf pick rows out of it by
// name. PlainExpand yields names and sizes only, so offsets rest on the test that rows follow each
// other without gaps. The last tests cover how GetSetupFieldTable treats the type number, unknown
// types and null outputs.
struct Table {
  const SetupFieldRecord* Rows = nullptr;
  UINT16 Count = 0;
};

// An unknown type also gives EFI_SUCCESS and passes the check here; the result then keeps its null
// Rows and zero Count.
Table GetTable(UINTN Type) {
  Table T;
  EXPECT_EQ(setupmap::GetSetupFieldTable(Type, &T.Count, &T.Rows), EFI_SUCCESS);
  return T;
}

// The length is bounded by the array, so a name without a terminator is not read past its 48
// bytes.
std::string NameOf(const SetupFieldRecord& R) { return std::string(R.Name, strnlen(R.Name, sizeof(R.Name))); }

// Index of the row with this name, or -1.
long Find(const Table& T, std::string_view Name) {
  // Compares whole names, index suffix included. The first match is the only one, since names
  // within a table are unique.
  for (UINT16 I = 0; I < T.Count; ++I) {
    if (NameOf(T.Rows[I]) == Name) return I;
  }
  return -1;
}

// Expected shape of one table. Type also indexes FIELD_TABLES, and LastOffset plus the one-byte
// last row must give DataSize, as in 3362 + 1 = 3363 for table 0.
struct TableCase {
  UINT8 Type;
  const char* Catalogue;
  UINT16 Rows;
  UINT64 DataSize;
  const char* First;
  const char* Last;
  UINT64 LastOffset;
};

const TableCase TABLE_CASES[] = {
    {0, setupmap::CATALOGUE_SETUP, 2443, 3363, "Numlock", "ImageRollbackSupport", 3362},
    {1, setupmap::CATALOGUE_CPU_SETUP, 734, 962, "CpuSetupRevision", "Reserved6[43]", 961},
    {2, setupmap::CATALOGUE_ME_SETUP, 53, 55, "MeSetupRevision", "CseDataResilience", 54},
    {3, setupmap::CATALOGUE_SA_SETUP, 1279, 1434, "SaSetupRevision", "Reserved[252]", 1433},
    {4, setupmap::CATALOGUE_PCH_SETUP, 1748, 2063, "PchSetupRevision", "PchFivrVccstIccMaxControl", 2062},
};

TEST(SetupMapTables, CountsSizesAndEndRows) {
  for (const TableCase& C : TABLE_CASES) {
    SCOPED_TRACE(C.First);
    Table T = GetTable(C.Type);
    ASSERT_NE(T.Rows, nullptr);
    // Stops the test on a wrong count, because the last row is reached through it below.
    ASSERT_EQ(T.Count, C.Rows);
    EXPECT_EQ(NameOf(T.Rows[0]), C.First);
    EXPECT_EQ(T.Rows[0].Offset, 0u);
    EXPECT_EQ(T.Rows[0].Size, 1u);
    const SetupFieldRecord& Last = T.Rows[T.Count - 1];
    EXPECT_EQ(NameOf(Last), C.Last);
    EXPECT_EQ(Last.Offset, C.LastOffset);
    EXPECT_EQ(Last.Size, 1u);
    EXPECT_EQ(Last.Offset + Last.Size, C.DataSize);
    EXPECT_EQ(setupmap::FIELD_TABLES[C.Type].DataSize, C.DataSize);
  }
}

// Offsets follow the sizes without gaps; names are unique, terminated within
// 48 bytes and zero-filled behind the terminator; sizes are 1, 2, 4 or 8.
TEST(SetupMapTables, RowsAreContiguousAndWellFormed) {
  size_t Longest = 0;
  for (const TableCase& C : TABLE_CASES) {
    SCOPED_TRACE(C.First);
    Table T = GetTable(C.Type);
    std::set<std::string> Names;
    // Running sum of the sizes so far, which is the offset the next row must have. After the last
    // row it must equal the data size, 55 for table 2.
    UINT64 Expected = 0;
    for (UINT16 I = 0; I < T.Count; ++I) {
      const SetupFieldRecord& R = T.Rows[I];
      SCOPED_TRACE(I);
      ASSERT_EQ(R.Offset, Expected);
      ASSERT_TRUE(R.Size == 1 || R.Size == 2 || R.Size == 4 || R.Size == 8) << R.Size;
      Expected += R.Size;
      // A result of 48 means that no terminator was found, which the next check rejects.
      size_t Len = strnlen(R.Name, sizeof(R.Name));
      ASSERT_LT(Len, sizeof(R.Name)) << "name without terminator";
      ASSERT_GT(Len, 0u);
      for (size_t K = Len; K < sizeof(R.Name); ++K) ASSERT_EQ(R.Name[K], 0) << NameOf(R);
      for (size_t K = 0; K < Len; ++K) {
        // isalnum is undefined for negative values, which a plain char can hold.
        unsigned char Ch = static_cast<unsigned char>(R.Name[K]);
        ASSERT_TRUE(std::isalnum(Ch) || Ch == '_' || Ch == '[' || Ch == ']') << NameOf(R);
      }
      ASSERT_TRUE(Names.insert(NameOf(R)).second) << "duplicate " << NameOf(R);
      Longest = std::max(Longest, Len);
    }
    EXPECT_EQ(Expected, C.DataSize);
  }
  // The longest name has 46 characters, so with its terminator it takes 47 of the 48 bytes.
  EXPECT_EQ(Longest, 46u);
}

// An independent expansion of the catalogue text, written plainly with the
// standard library, compared row by row with the compile-time tables.
struct PlainRow {
  std::string Name;
  UINT64 Size;
};

// Splits at commas outside parentheses and keeps the parentheses: "A,(B,C) for # = 1..2,D" gives
// three items. The text after the last comma is added even when empty.
std::vector<std::string> SplitTopLevel(const std::string& S) {
  std::vector<std::string> Items;
  std::string Cur;
  int Depth = 0;
  for (char Ch : S) {
    if (Ch == '(') ++Depth;
    if (Ch == ')') --Depth;
    if (Ch == ',' && Depth == 0) {
      Items.push_back(Cur);
      Cur.clear();
    } else {
      Cur += Ch;
    }
  }
  Items.push_back(Cur);
  return Items;
}

// Text of nothing but white space has no first character to keep; the test for npos returns an
// empty string where substr would throw.
std::string Trim(const std::string& S) {
  size_t B = S.find_first_not_of(" \n\r\t");
  size_t E = S.find_last_not_of(" \n\r\t");
  return B == std::string::npos ? std::string() : S.substr(B, E - B + 1);
}

// Appends the rows of a catalogue text in order. An item is a name, a name with an index or index
// range, or a group repeated over a range, and names may end in a size. "X[0..1]:2" gives X[0] and
// X[1] with two bytes each.
void PlainExpand(const std::string& Text, std::vector<PlainRow>& Out) {
  for (std::string Item : SplitTopLevel(Text)) {
    Item = Trim(Item);
    if (!Item.empty() && Item[0] == '(') {
      // The last closing parenthesis ends the group, so the body may contain parentheses of its
      // own.
      size_t Close = Item.rfind(')');
      std::string Body = Item.substr(1, Close - 1);
      std::string For = Item.substr(Close + 1);  // " for # = a..b"
      size_t Eq = For.find('=');
      size_t Dots = For.find("..");
      int A = std::stoi(For.substr(Eq + 1, Dots - Eq - 1));
      int B = std::stoi(For.substr(Dots + 2));
      // Both ends of the range count. The whole body is expanded once for each value, so "(A#,B#)
      // for # = 1..2" gives A1, B1, A2, B2 and not A1, A2, B1, B2.
      for (int V = A; V <= B; ++V) {
        std::string Copy = Body;
        // Ends because the digits put in never contain another '#'.
        for (size_t P; (P = Copy.find('#')) != std::string::npos;) Copy.replace(P, 1, std::to_string(V));
        PlainExpand(Copy, Out);
      }
      continue;
    }
    UINT64 Size = 1;
    // The size has to be cut off before the brackets are handled, because the range below is
    // measured from the end of the item and expects ']' there. Without a size the field has one
    // byte.
    if (size_t Colon = Item.find(':'); Colon != std::string::npos) {
      Size = std::stoul(Item.substr(Colon + 1));
      Item.resize(Colon);
    }
    size_t Bracket = Item.find('[');
    if (Bracket == std::string::npos) {
      Out.push_back({Item, Size});
      continue;
    }
    std::string Base = Item.substr(0, Bracket);
    // Leaves out both brackets: for "X[0..1]" the length is 7 - 1 - 2 = 4, which gives "0..1".
    std::string Range = Item.substr(Bracket + 1, Item.size() - Bracket - 2);
    size_t Dots = Range.find("..");
    int A = std::stoi(Range.substr(0, Dots));
    // A single index counts as a range of one, so "X[3]" gives one row that keeps its index.
    int B = Dots == std::string::npos ? A : std::stoi(Range.substr(Dots + 2));
    for (int K = A; K <= B; ++K) Out.push_back({Base + "[" + std::to_string(K) + "]", Size});
  }
}

TEST(SetupMapTables, MatchPlainExpansionRowByRow) {
  for (const TableCase& C : TABLE_CASES) {
    SCOPED_TRACE(C.First);
    std::string Text = Trim(C.Catalogue);
    // The catalogue text ends with a full stop, which would otherwise become part of the last
    // item.
    ASSERT_EQ(Text.back(), '.');
    Text.pop_back();
    std::vector<PlainRow> Plain;
    PlainExpand(Text, Plain);
    Table T = GetTable(C.Type);
    // Equal counts keep the row index below within the compiled table.
    ASSERT_EQ(Plain.size(), T.Count);
    for (size_t I = 0; I < Plain.size(); ++I) {
      ASSERT_EQ(NameOf(T.Rows[I]), Plain[I].Name) << "row " << I;
      ASSERT_EQ(T.Rows[I].Size, Plain[I].Size) << Plain[I].Name;
    }
  }
}

// Offsets that other firmware code uses for these variables.
TEST(SetupMapTables, OffsetsUsedElsewhereAgree) {
  struct Case {
    UINT8 Type;
    const char* Name;
    UINT64 Offset;
  };
  const Case Cases[] = {
      {0, "MassStorageOpRom", 0xCBD},
      {0, "VideoOpRom", 0xCBE},
      {0, "UsbTypeCSupport", 0xCB2},
      {0, "BmeDmaMitigation", 0xC82},
      {0, "TAVOWifiEnable", 0xCCF},
      {0, "PCIEWifiUSBBTPresent", 0xCD0},
      {0, "M2_1Switch", 0xCD1},
      {0, "M2_2Switch", 0xCD2},
      {0, "M2_3Switch", 0xCD3},
      {0, "DiscreteTbtPlatformConfigurationSupport", 0xAFC},
      {0, "NvLockSetupControl", 3184},
      {3, "VmdEnable", 0xFA},
      {3, "VmdPcieStorageMapping", 0x3E9},
      {3, "VmdPort[0]", 0xFB},
      {3, "VmdPortDev[0]", 0x11A},
      {3, "VmdPortFunc[0]", 0x139},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Table T = GetTable(C.Type);
    long I = Find(T, C.Name);
    // Find returns -1 for a missing name, so the test must stop before using it as an index.
    ASSERT_GE(I, 0);
    EXPECT_EQ(T.Rows[I].Offset, C.Offset);
    EXPECT_EQ(T.Rows[I].Size, 1u);
  }
  // The three 31-byte VMD port arrays lie back to back.
  Table Sa = GetTable(3);
  // Each array starts where the one before ends: 0xFB + 31 = 0x11A and 0x11A + 31 = 0x139. The
  // checks here cover the last element of the first and third arrays.
  EXPECT_EQ(Sa.Rows[Find(Sa, "VmdPort[30]")].Offset, 0xFBu + 30);
  EXPECT_EQ(Sa.Rows[Find(Sa, "VmdPortFunc[30]")].Offset + 1, 0x139u + 31);
}

// Link 0 stores CrdVersion before LinkUsed, link 1 the other way round; the
// later links follow link 0.
TEST(SetupMapTables, MipiCameraLinkFieldOrder) {
  Table T = GetTable(0);
  for (int Link = 0; Link <= 5; ++Link) {
    SCOPED_TRACE(Link);
    std::string Prefix = "MipiCam_Link" + std::to_string(Link) + "_DriverData_";
    long Version = Find(T, Prefix + "Version");
    long Crd = Find(T, Prefix + "CrdVersion");
    long Used = Find(T, Prefix + "LinkUsed");
    long Lane = Find(T, Prefix + "LaneUsed");
    ASSERT_GE(Version, 0);
    ASSERT_GE(Crd, 0);
    ASSERT_GE(Used, 0);
    // The distances are in rows, not bytes. Only the two middle rows trade places; LaneUsed comes
    // three rows after Version for each link.
    if (Link == 1) {
      EXPECT_EQ(Used, Version + 1);
      EXPECT_EQ(Crd, Version + 2);
    } else {
      EXPECT_EQ(Crd, Version + 1);
      EXPECT_EQ(Used, Version + 2);
    }
    EXPECT_EQ(Lane, Version + 3);
  }
}

TEST(SetupMapTables, HeadersMarkersAndSpellings) {
  // Table 0 does not begin with a revision row, so its entry is null and the loop starts at 1.
  const char* Revisions[] = {nullptr, "CpuSetupRevision", "MeSetupRevision", "SaSetupRevision", "PchSetupRevision"};
  for (UINT8 Type = 1; Type <= 4; ++Type) {
    Table T = GetTable(Type);
    EXPECT_EQ(NameOf(T.Rows[0]), Revisions[Type]);
    EXPECT_EQ(NameOf(T.Rows[1]), "Revision");
    EXPECT_EQ(T.Rows[1].Offset, 1u);
    EXPECT_EQ(T.Rows[1].Size, 1u);
  }
  Table Setup = GetTable(0);
  for (const char* Marker : {"StartOfSetupData", "EndOfSetupData"}) {
    long I = Find(Setup, Marker);
    ASSERT_GE(I, 0) << Marker;
    EXPECT_EQ(Setup.Rows[I].Size, 1u);
  }
  EXPECT_LT(Find(Setup, "StartOfSetupData"), Find(Setup, "EndOfSetupData"));
  // Names are kept as published, misspellings included.
  EXPECT_GE(Find(Setup, "PepSataContraints"), 0);
  EXPECT_GE(Find(Setup, "BoardReworkComplainceEnable"), 0);
  // The regular spelling must be absent, which shows that the name was not corrected or stored
  // twice.
  EXPECT_LT(Find(Setup, "PepSataConstraints"), 0);
  // One-element arrays keep their index.
  Table Cpu = GetTable(1);
  EXPECT_GE(Find(Cpu, "Reserved5[0]"), 0);
  EXPECT_LT(Find(Cpu, "Reserved5"), 0);
}

TEST(SetupMapGetTable, OnlyTheLowByteSelects) {
  for (UINTN Type : {UINTN{0x104}, UINTN{0xFF04}, UINTN{0xFFFFFFFFFFFFFF04}}) {
    UINT16 Count = 0;
    const SetupFieldRecord* Rows = nullptr;
    EXPECT_EQ(setupmap::GetSetupFieldTable(Type, &Count, &Rows), EFI_SUCCESS);
    EXPECT_EQ(Count, 1748);
    // The caller gets the address of the table itself, not of a copy.
    EXPECT_EQ(Rows, setupmap::FIELD_TABLES[4].Rows);
  }
  UINT16 Count = 0;
  const SetupFieldRecord* Rows = nullptr;
  EXPECT_EQ(setupmap::GetSetupFieldTable(0x100, &Count, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Count, 2443);
  EXPECT_EQ(Rows, setupmap::FIELD_TABLES[0].Rows);
}

TEST(SetupMapGetTable, UnknownTypesLeaveOutputsUntouched) {
  const SetupFieldRecord Sentinel{};
  // The low byte decides here too: 0x105 counts as 5, and 0x4FF as 0xFF although its next byte
  // would be a valid type.
  for (UINTN Type : {UINTN{5}, UINTN{6}, UINTN{0xFF}, UINTN{0x105}, UINTN{0x4FF}}) {
    UINT16 Count = 0xBEEF;
    // The outputs start with values no table would supply, so a write to either one would show.
    const SetupFieldRecord* Rows = &Sentinel;
    EXPECT_EQ(setupmap::GetSetupFieldTable(Type, &Count, &Rows), EFI_SUCCESS) << Type;
    EXPECT_EQ(Count, 0xBEEF) << Type;
    EXPECT_EQ(Rows, &Sentinel) << Type;
  }
}

// A caller that asks for only one output gets it; the null one is not written.
TEST(SetupMapGetTable, NullOutputsAreSkipped) {
  UINT16 Count = 0;
  const SetupFieldRecord* Rows = nullptr;
  EXPECT_EQ(setupmap::GetSetupFieldTable(2, &Count, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count, 53);
  EXPECT_EQ(setupmap::GetSetupFieldTable(2, nullptr, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Rows, setupmap::FIELD_TABLES[2].Rows);
  EXPECT_EQ(setupmap::GetSetupFieldTable(2, nullptr, nullptr), EFI_SUCCESS);
}

}  // namespace
