// The board's variable hooks through the real GetVariable and SetVariable:
// the saved password copy, the board item table, the dropped "BootFlow"
// value, and the "SystemAccess" predicate.
#include "tests/platform/PlatformFixture.h"

#include "varstore/platform/PlatformHooks.h"
#include "varstore/policy/SystemAccess.h"
#include "varstore/services/Variables.h"

namespace {

using namespace platformtest;

emu::StoreVariable Var(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attr, Bytes Data) {
  return {Name, Guid, Attr, std::move(Data)};
}

Bytes Pattern(size_t Size, uint8_t Start) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Start + I);
  return B;
}

const Bytes kStored = Pattern(81, 0x80);  // what the store holds for "ZULVEMSetup"

std::vector<emu::StoreVariable> SavedCopyVars(Bytes Flag, Bytes Saved) {
  std::vector<emu::StoreVariable> V = {Var(u"ZULVEMSetup", kStoreGuid, A_NV_BS, kStored)};
  if (!Flag.empty()) V.push_back(Var(u"TAVOPSWFlagTable", vs::gSavedSetupFlagGuid, A_NV_BS_RT, Flag));
  if (!Saved.empty()) V.push_back(Var(u"SaveZULVEMSetup", vs::gSavedSetupGuid, A_NV_BS_RT, Saved));
  return V;
}

TEST(SavedSetupSubstitution, AnswersFromTheSavedCopyOnlyWhenItHoldsTheWholeRange) {
  const Bytes Saved = Pattern(163, 1);
  const Bytes Answer(Saved.begin() + 1, Saved.begin() + 82);
  struct Case {
    const char* What;
    Bytes Flag;
    Bytes Saved;
    bool Substituted;
  };
  const Case Cases[] = {
      {"flag on, full saved copy", {1, 0}, Saved, true},
      {"flag on, saved copy just long enough", {1, 0}, Bytes(Saved.begin(), Saved.begin() + 82), true},
      {"flag off", {0, 1}, Saved, false},
      {"no flag table", {}, Saved, false},
      {"flag table of one byte", {1}, Saved, true},
      {"no saved copy", {1, 0}, {}, false},
      // Shorter than bytes 1..81: the missing bytes would be the read's zero fill.
      {"saved copy one byte short", {1, 0}, Bytes(Saved.begin(), Saved.begin() + 81), false},
      {"saved copy too large to read", {1, 0}, Pattern(164, 1), false},
      {"flag table too large to read", {1, 0, 0}, Saved, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Board B(BoardConfig(SavedCopyVars(C.Flag, C.Saved)));
    Bytes Got;
    UINT32 Attr = 0;
    ASSERT_EQ(B.Get(u"ZULVEMSetup", kStoreGuid, &Got, 0x100, &Attr), EFI_SUCCESS);
    EXPECT_EQ(Got, C.Substituted ? Answer : kStored);
    EXPECT_EQ(Attr, C.Substituted ? A_NV_BS_RT : A_NV_BS);
  }
}

TEST(SavedSetupSubstitution, SmallBufferAndSizeQuery) {
  Board B(BoardConfig(SavedCopyVars({1, 0}, Pattern(163, 1))));
  Bytes Got;
  EXPECT_EQ(B.Get(u"ZULVEMSetup", kStoreGuid, &Got, 40), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Got.size(), 81u);
  // Without a data buffer the store answers.
  vs::VariableServicesTable* T = B.M->SmmVariable();
  std::u16string Name = u"ZULVEMSetup";
  EFI_GUID G = kStoreGuid;
  UINTN Size = 0;
  UINT32 Attr = 0;
  EXPECT_EQ(T->GetVariable(Name.data(), &G, &Attr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 81u);
}

TEST(BoardItemSubstitution, AnswersWithTheTableAndItsSizeAndAttributes) {
  const Bytes Table = [] {
    Bytes T = Pattern(33, 0x40);
    T[1] = 1;
    return T;
  }();
  const Bytes Answer(Table.begin() + 2, Table.end());
  const Bytes StoredItem = Pattern(20, 0xA0);
  struct Case {
    const char* What;
    Bytes Table;
    bool Substituted;
  };
  Bytes Off = Table;
  Off[1] = 0;
  const Case Cases[] = {
      {"enabled", Table, true},
      {"disabled", Off, false},
      {"table one byte short", Bytes(Table.begin(), Table.end() - 1), false},
      {"no table", {}, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<emu::StoreVariable> Vars = {Var(u"SIBoardItemControl", vs::gBoardItemControlGuid, A_NV_BS, StoredItem)};
    if (!C.Table.empty()) Vars.push_back(Var(u"SIBoardFlagTable", vs::gBoardFlagTableGuid, A_NV_BS_RT, C.Table));
    Board B(BoardConfig(Vars));
    Bytes Got;
    UINT32 Attr = 0;
    ASSERT_EQ(B.Get(u"SIBoardItemControl", vs::gBoardItemControlGuid, &Got, 0x80, &Attr), EFI_SUCCESS);
    // The size returned is what was copied, not the caller's buffer size.
    EXPECT_EQ(Got, C.Substituted ? Answer : StoredItem);
    EXPECT_EQ(Attr, C.Substituted ? A_NV_BS_RT : A_NV_BS);
  }
  Board B(BoardConfig({Var(u"SIBoardFlagTable", vs::gBoardFlagTableGuid, A_NV_BS_RT, Table)}));
  Bytes Got;
  EXPECT_EQ(B.Get(u"SIBoardItemControl", vs::gBoardItemControlGuid, &Got, 30), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Got.size(), 31u);
}

TEST(BootFlowFilter, DropsSixUnderTheBoardCondition) {
  auto U32 = [](uint32_t V) {
    Bytes B(4);
    std::memcpy(B.data(), &V, 4);
    return B;
  };
  struct Case {
    const char* What;
    Bytes Item;
    uint32_t Value;
    bool Dropped;
  };
  const Case Cases[] = {
      {"condition met, 6", {1, 0, 9}, 6, true},
      {"condition met, 5", {1, 0, 9}, 5, false},
      {"second byte set", {1, 1}, 6, false},
      {"first byte not 1", {2, 0}, 6, false},
      {"item of one byte", {1}, 6, false},
      {"no item", {}, 6, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<emu::StoreVariable> Vars = {Var(u"BootFlow", vs::gBootFlowGuid, A_NV_BS_RT, U32(1))};
    if (!C.Item.empty()) Vars.push_back(Var(u"SIBoardItemControl", vs::gBoardItemControlGuid, A_NV_BS_RT, C.Item));
    Board B(BoardConfig(Vars));
    EXPECT_EQ(B.Set(u"BootFlow", vs::gBootFlowGuid, A_NV_BS_RT, U32(C.Value)), EFI_SUCCESS);
    EXPECT_EQ(B.Value(u"BootFlow", vs::gBootFlowGuid), U32(C.Dropped ? 1 : C.Value));
  }
  // A value shorter than a UINT32 is written as it is.
  Board B(BoardConfig({Var(u"SIBoardItemControl", vs::gBoardItemControlGuid, A_NV_BS_RT, {1, 0})}));
  EXPECT_EQ(B.Set(u"BootFlow", vs::gBootFlowGuid, A_NV_BS_RT, {6, 0}), EFI_SUCCESS);
  EXPECT_EQ(B.Value(u"BootFlow", vs::gBootFlowGuid), (Bytes{6, 0}));
}

EFI_STATUS ReadThroughDriver(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* Size,
                             VOID* Data) {
  return vs::ReadVariable(*static_cast<vs::VarDriver*>(Context), const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid),
                          Attributes, Size, Data);
}

TEST(SystemAccess, ZeroOnlyAsOneBootServiceByte) {
  struct Case {
    const char* What;
    UINT32 Attr;
    Bytes Data;
    bool Zero;
  };
  const Case Cases[] = {
      {"0, boot service access", A_BS, {0}, true},
      {"0, runtime access too", A_BS_RT, {0}, false},
      {"0, non-volatile", A_NV_BS, {0}, false},
      {"1", A_BS, {1}, false},
      {"two bytes", A_BS, {0, 0}, false},
      {"absent", 0, {}, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::MachineConfig Cfg = BoardConfig({});
    if (C.Attr == 0) Cfg.SecureBootSettings = false;  // the default platform ships "SystemAccess" = 0
    if (C.Attr != 0) Cfg.BootSide.VolatileVariables = {{u"SystemAccess", vs::gSystemAccessGuid, C.Attr, C.Data}};
    if (C.Attr & EFI_VARIABLE_NON_VOLATILE) {
      Cfg.BootSide.VolatileVariables.clear();
      Cfg.FlashVariables = {{u"SystemAccess", vs::gSystemAccessGuid, C.Attr, C.Data}};
    }
    Board B(Cfg);
    EXPECT_EQ(vs::IsSystemAccessZero(ReadThroughDriver, &B.D()), C.Zero);
  }
}

}  // namespace
