// Import of the pre-memory variables at the end of start-up: the list HOBs
// gathered into "ZulPeiVarStr" and the variable HOB replayed, both read only
// within their own HOB whatever their stated sizes say.
#include <gtest/gtest.h>

#include "tests/startup/StartupFixture.h"
#include "varstore/entry/BringUp.h"

namespace startup {
namespace {

constexpr EFI_GUID kOther = {0x0BADF00D, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};

emu::PreMemoryEntry Entry(const std::u16string& Name, Bytes Extra = {}, const EFI_GUID& Guid = kVendor) {
  emu::PreMemoryEntry E;
  E.Guid = Guid;
  E.Name = Name;
  E.Extra = std::move(Extra);
  return E;
}

// An entry of exactly Size bytes in the list (EntryLength + 18).
emu::PreMemoryEntry SizedEntry(const std::u16string& Name, size_t Size) {
  const size_t NameBytes = (Name.size() + 1) * 2;
  return Entry(Name, Bytes(Size - 18 - NameBytes, 0xAB));
}

// The list as it must read back: the count, then the entries' bytes.
Bytes ListOf(const std::vector<emu::PreMemoryEntry>& Entries) {
  Bytes B(2, 0);
  const uint16_t Count = static_cast<uint16_t>(Entries.size());
  std::memcpy(B.data(), &Count, 2);
  for (const auto& E : Entries) {
    Bytes D = emu::PreMemoryEntryData(E);
    B.insert(B.end(), D.begin(), D.end());
  }
  return B;
}

bool ReadList(emu::Machine& M, Bytes* Data, uint32_t* Attributes = nullptr) {
  return M.GetVariable(u"ZulPeiVarStr", vs::gFirmwareVendorGuid, Data, Attributes) == EFI_SUCCESS;
}

TEST(PreMemoryList, EntriesAreGatheredOnceEach) {
  emu::MachineConfig C = SmallConfig();
  C.PreMemoryList = {Entry(u"A", {1}), Entry(u"B"), Entry(u"A", {2}), Entry(u"A", {3}, kOther), Entry(u"AB")};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_TRUE(ReadList(M, &Data, &Attr));
  EXPECT_EQ(Attr, A_NV_BS);
  // The second "A" with the same GUID is left out; the first one's bytes stand.
  EXPECT_EQ(Data, ListOf({Entry(u"A", {1}), Entry(u"B"), Entry(u"A", {3}, kOther), Entry(u"AB")}));
}

TEST(PreMemoryList, SizeLimitIsTheWholeList) {
  struct Case {
    const char* What;
    std::vector<size_t> Sizes;
    bool Written;
  };
  const Case Cases[] = {
      {"exactly 0xC000 bytes with the count", {0x4000, 0x4000, 0x3FFE}, true},
      {"one byte over", {0x4000, 0x4000, 0x3FFF}, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    emu::MachineConfig C = SmallConfig();
    C.Flash.AreaSize = 0x20000;
    C.PreMemoryList = {Entry(u"Earlier")};
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const Bytes Earlier = ListOf({Entry(u"Earlier")});
    Bytes Data;
    ASSERT_TRUE(ReadList(M, &Data));
    ASSERT_EQ(Data, Earlier);

    std::vector<emu::PreMemoryEntry> Entries;
    for (size_t I = 0; I < K.Sizes.size(); ++I) Entries.push_back(SizedEntry(std::u16string(1, u'P' + I), K.Sizes[I]));
    M.Config().PreMemoryList = Entries;
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    ASSERT_TRUE(ReadList(M, &Data));
    // An overflowing list leaves the one of the earlier boot as it was.
    EXPECT_EQ(Data, K.Written ? ListOf(Entries) : Earlier);
  }
}

TEST(PreMemoryList, WithoutListHobsAnEarlierListStays) {
  emu::MachineConfig C = SmallConfig();
  C.PreMemoryList = {Entry(u"Kept", {9})};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  M.Config().PreMemoryList.clear();
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  Bytes Data;
  ASSERT_TRUE(ReadList(M, &Data));
  EXPECT_EQ(Data, ListOf({Entry(u"Kept", {9})}));
}

// A malformed entry ends the walk: the entries before it are written, it and
// everything after it are not, and nothing beyond its HOB is read.
TEST(PreMemoryList, MalformedEntryEndsTheWalk) {
  struct Case {
    const char* What;
    emu::PreMemoryEntry Bad;
  };
  std::vector<Case> Cases;
  {
    emu::PreMemoryEntry E = Entry(u"Long");
    E.EntryLength = 0x400;  // past the end of its HOB
    Cases.push_back({"length past its HOB", E});
  }
  {
    emu::PreMemoryEntry E = Entry(u"AB");
    E.EntryLength = 2;  // "A" without its terminator; the rest of the HOB holds "B\0"
    Cases.push_back({"name not terminated within the entry", E});
  }
  {
    emu::PreMemoryEntry E = Entry(u"");
    E.EntryLength = 0;
    Cases.push_back({"no room for a name", E});
  }
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    emu::MachineConfig C = SmallConfig();
    C.PreMemoryList = {Entry(u"First", {1}), K.Bad, Entry(u"After", {2})};
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    Bytes Data;
    ASSERT_TRUE(ReadList(M, &Data));
    EXPECT_EQ(Data, ListOf({Entry(u"First", {1})}));
  }
}

TEST(PreMemoryList, HobTooShortForAnEntryEndsTheWalk) {
  emu::MachineConfig C = SmallConfig();
  C.PreMemoryList = {Entry(u"First", {1})};
  C.ExtraHobs = {{vs::gPreMemoryListHobGuid, Bytes(10, 0x01)}, {vs::gPreMemoryListHobGuid, emu::PreMemoryEntryData(Entry(u"Late"))}};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  ASSERT_TRUE(ReadList(M, &Data));
  EXPECT_EQ(Data, ListOf({Entry(u"First", {1})}));
}

// ---- Variable HOB ----

emu::HobVariable HobVar(const std::u16string& Name, Bytes Data, uint8_t State = emu::kVariableAdded,
                        UINT32 Attributes = A_NV_BS_RT) {
  emu::HobVariable V;
  V.Name = Name;
  V.Guid = kVendor;
  V.Attributes = Attributes;
  V.Data = std::move(Data);
  V.State = State;
  return V;
}

std::map<std::u16string, Bytes> ReplayOf(emu::VariableHob Hob) {
  emu::MachineConfig C = SmallConfig();
  C.VarHob = std::move(Hob);
  emu::Machine M(C);
  EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  return Contents(M);
}

TEST(PreMemoryVariableHob, VariablesInForceAreReplayedInBothFormats) {
  for (auto Format : {emu::VariableHobFormat::Authenticated, emu::VariableHobFormat::Plain}) {
    SCOPED_TRACE(Format == emu::VariableHobFormat::Authenticated ? "authenticated" : "plain");
    emu::VariableHob H;
    H.Format = Format;
    H.Variables = {HobVar(u"Five", {1, 2, 3, 4, 5}, 0x3F, A_NV_BS), HobVar(u"Deleted", {6, 6, 6}, 0x3C),
                   HobVar(u"InTransition", {7}, 0x7F), HobVar(u"Odd", {8, 8, 8}, 0x3F, A_BS_RT),
                   HobVar(u"Last", {9}, 0x3F)};
    emu::MachineConfig C = SmallConfig();
    C.VarHob = H;
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Five", {1, 2, 3, 4, 5}}, {u"Odd", {8, 8, 8}}, {u"Last", {9}}}));
    uint32_t Attr = 0;
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"Five", kVendor, &Data, &Attr), EFI_SUCCESS);
    EXPECT_EQ(Attr, A_NV_BS);
    ASSERT_EQ(M.GetVariable(u"Odd", kVendor, &Data, &Attr), EFI_SUCCESS);
    EXPECT_EQ(Attr, A_BS_RT);
  }
}

TEST(PreMemoryVariableHob, FirstHeaderWithoutStartIdReplaysNothing) {
  emu::VariableHob H;
  H.Variables = {HobVar(u"A", {1}), HobVar(u"B", {2})};
  H.Variables[0].StartId = 0x55AB;
  EXPECT_TRUE(ReplayOf(H).empty());
}

TEST(PreMemoryVariableHob, AuthenticatedHobIsTakenBeforeThePlainOne) {
  emu::VariableHob Plain;
  Plain.Format = emu::VariableHobFormat::Plain;
  Plain.Variables = {HobVar(u"FromPlain", {1})};
  emu::MachineConfig C = SmallConfig();
  C.ExtraHobs = {{vs::gPlainVariableHobGuid, emu::VariableHobData(Plain)}};
  emu::VariableHob Auth;
  Auth.Variables = {HobVar(u"FromAuth", {2})};
  C.VarHob = Auth;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"FromAuth", {2}}}));
}

// Stated sizes that reach past the HOB or past the stated store end the walk
// at the variable they would carry out of bounds; the variables before stand.
TEST(PreMemoryVariableHob, SizesThatLieEndTheWalk) {
  struct Case {
    const char* What;
    std::function<void(emu::VariableHob&)> Change;
    std::map<std::u16string, Bytes> Expected;
  };
  const std::map<std::u16string, Bytes> FirstOnly = {{u"First", {1}}};
  const std::map<std::u16string, Bytes> FirstTwo = {{u"First", {1}}, {u"Bad", {2, 2}}};
  const std::vector<Case> Cases = {
      {"data size past the HOB", [](emu::VariableHob& H) { H.Variables[1].DataSize = 0x2000; }, FirstOnly},
      {"data size past the HOB, store size says it fits",
       [](emu::VariableHob& H) {
         H.Variables[2].DataSize = 0x2000;
         H.StoreSize = 0x4000;
       },
       FirstTwo},
      {"huge data size", [](emu::VariableHob& H) { H.Variables[1].DataSize = 0xFFFFFFF0u; }, FirstOnly},
      {"huge name size", [](emu::VariableHob& H) { H.Variables[1].NameSize = 0xFFFFFFF0u; }, FirstOnly},
      {"name size without the terminator", [](emu::VariableHob& H) { H.Variables[1].NameSize = 2; }, FirstOnly},
      {"store size cutting a variable", [](emu::VariableHob& H) { H.StoreSize = 28 + 64 + 60 + 4; }, FirstOnly},
      {"store size below its own header", [](emu::VariableHob& H) { H.StoreSize = 10; }, {}},
      {"store size past the HOB", [](emu::VariableHob& H) { H.StoreSize = 0x100000; },
       {{u"First", {1}}, {u"Bad", {2, 2}}, {u"Third", {3}}}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    emu::VariableHob H;
    H.Variables = {HobVar(u"First", {1}), HobVar(u"Bad", {2, 2}), HobVar(u"Third", {3})};
    K.Change(H);
    EXPECT_EQ(ReplayOf(H), K.Expected);
  }
}

// A stated store size past the HOB is bounded by the HOB: a variable that
// only the next HOB's bytes would complete is not replayed.
TEST(PreMemoryVariableHob, NextHobIsNeverReadAsPartOfTheStore) {
  emu::VariableHob H;
  H.Variables = {HobVar(u"Inside", {1})};
  H.StoreSize = 0x1000;
  Bytes Data = emu::VariableHobData(H);
  // A header right at the end of the HOB whose name and data lie beyond it.
  while (Data.size() % 8 != 0) Data.push_back(0xFF);
  const size_t At = Data.size();
  Data.resize(At + 60, 0);
  const UINT16 Start = 0x55AA;
  std::memcpy(Data.data() + At, &Start, 2);
  Data[At + 2] = 0x3F;
  Put32(Data, At + 4, A_NV_BS_RT);
  Put32(Data, At + 36, 8);  // "Out" with terminator
  Put32(Data, At + 40, 1);
  std::memcpy(Data.data() + At + 44, &kVendor, 16);
  emu::MachineConfig C = SmallConfig();
  C.ExtraHobs = {{vs::gAuthVariableHobGuid, Data}, {kOther, Bytes{'O', 0, 'u', 0, 't', 0, 0, 0, 0x77}}};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Inside", {1}}}));
}

}  // namespace
}  // namespace startup
