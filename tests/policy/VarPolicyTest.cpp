// Variable policy engine: entry validation, best-match priorities,
// registration, write validation with the three lock kinds, lock requests.
#include "tests/policy/PolicyFixture.h"

using namespace policytest;
using vs::PolicyEntry;

namespace {

// Checks the policy engine from single entries up to whole write decisions. Entries are encoded by
// the fixture, then either judged directly by IsValidPolicyEntry or registered and looked up with
// FindBestPolicy and ValidatePolicyWrite. The lock tests steer the engine through the fake
// variables in Vars, because two of the lock kinds depend on what a variable read returns. Further
// tests compare the stored table byte for byte with what was registered, and make allocations fail
// to see that it stays unchanged.
constexpr UINT32 NV_BS_RT = 0x07;

struct EntryCase {
  const char* What;
  Bytes Entry;
  bool Valid;
};

// Takes the entry by value, as the next two helpers do, so a case can spoil one field while the
// valid original stays usable for other cases.
Bytes WithU16(Bytes B, size_t Off, uint16_t V) {
  Put16(B, Off, V);
  return B;
}
Bytes WithU32(Bytes B, size_t Off, uint32_t V) {
  Put32(B, Off, V);
  return B;
}
Bytes WithByte(Bytes B, size_t Off, uint8_t V) {
  B[Off] = V;
  return B;
}

// The gate variable is looked up in StateNs, which keeps its default kNsB, while the policy itself
// belongs to kNsA. Tests must therefore store the gate under kNsB.
PolicySpec StatePolicy(std::u16string Name, std::u16string StateName, uint8_t Value) {
  PolicySpec S = Named(std::move(Name));
  S.Type = vs::POLICY_LOCK_ON_VAR_STATE;
  S.StateName = std::move(StateName);
  S.StateValue = Value;
  return S;
}

EFI_STATUS EFIAPI NotFoundGet(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_NOT_FOUND; }

}  // namespace

// Starts from entries known to be valid and damages one aspect at a time, so a wrong verdict
// points at a single rule.
TEST(VarPolicyEntry, ValidationTable) {
  const Bytes Nameless = Encode(PolicySpec{});
  const Bytes Boot = Encode(Named(u"Boot####"));
  const Bytes State = Encode(StatePolicy(u"Lock", u"Gate", 1));
  const Bytes StateNameless = [] {
    PolicySpec S = StatePolicy(u"x", u"Gate", 1);
    // Dropping the name leaves the state name in place, so the entry ends right after it and name
    // offset and size are both 62 + 10 = 72.
    S.Name.reset();
    return Encode(S);
  }();
  Bytes NotTerminated = Boot;
  // The last two bytes are the terminator of the name; overwriting them leaves no zero before the
  // end of the entry.
  Put16(NotTerminated, NotTerminated.size() - 2, u'X');
  Bytes TrailingBytes = Boot;  // terminator no longer ends at Size
  TrailingBytes.insert(TrailingBytes.end(), {u'A', 0});
  // The size field is raised from 62 to 64 to cover the extra character. Without that the added
  // bytes would lie outside the entry and go unnoticed.
  Put16(TrailingBytes, 4, static_cast<uint16_t>(TrailingBytes.size()));
  Bytes OddSize = Boot;  // name cut in the middle of its terminator
  OddSize.pop_back();
  Put16(OddSize, 4, static_cast<uint16_t>(OddSize.size()));
  Bytes StateUnterminated = State;  // state name runs into the end
  // Overwrites everything from 62 on, including the terminator of the state name and the policy
  // name behind it, so no zero is left to stop a scan.
  for (size_t I = 62; I < StateUnterminated.size(); I += 2) Put16(StateUnterminated, I, u'S');
  Bytes StateAtEnd(62, 0);  // state name would start at the end
  StateAtEnd = Encode(StatePolicy(u"L", u"G", 1));
  // Cuts the entry right behind the fixed state fields, and both size and name offset then say 62.
  // There is no room left for even an empty state name.
  StateAtEnd.resize(62);
  Put16(StateAtEnd, 4, 62);
  Put16(StateAtEnd, 6, 62);

  // The wildcard limit fits the match priority, a UINT8 that counts '#' characters: 255 can be
  // represented, 256 cannot. The last row keeps its name offset of 72, but a type 1 entry has no
  // state fields, so its name would have to start at 44.
  const std::vector<EntryCase> Cases = {
      {"namespace-wide", Nameless, true},
      {"wildcard name", Boot, true},
      {"lock on state", State, true},
      {"lock on state, no name", StateNameless, true},
      {"255 wildcards", Encode(Named(std::u16string(255, u'#'))), true},
      {"256 wildcards", Encode(Named(std::u16string(256, u'#'))), false},
      {"size below 44", WithU16(Nameless, 4, 43), false},
      {"wrong version", WithU32(Nameless, 0, 0x20000), false},
      {"max size 0", WithU32(Boot, 28, 0), false},
      {"lock type 4", WithByte(Boot, 40, 4), false},
      {"name offset not 44", WithU16(Boot, 6, 46), false},
      {"name offset past size", WithU16(Nameless, 6, 46), false},
      {"name without terminator", NotTerminated, false},
      {"bytes after the terminator", TrailingBytes, false},
      {"odd size", OddSize, false},
      {"state name without terminator", StateUnterminated, false},
      {"state name offset wrong", WithU16(State, 6, 44), false},
      {"state name starts at the end", StateAtEnd, false},
      {"lock type 3 fields on a type 1 entry", WithByte(State, 40, 1), false},
  };
  for (const auto& C : Cases) EXPECT_EQ(vs::IsValidPolicyEntry(C.Entry.data()), C.Valid) << C.What;
  EXPECT_FALSE(vs::IsValidPolicyEntry(nullptr));
}

// The priority is the number of '#' characters in the matching policy, and the lowest wins.
// Boot0011 fits both "Boot00#1" with 1 and "Boot####" with 4, so the first is chosen; a
// namespace-wide policy ranks last with 255.
TEST_F(VarPolicyTest, MatchWildcardPriority) {
  ASSERT_EQ(Register(Named(u"Boot####")), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Boot00#1")), EFI_SUCCESS);
  ASSERT_EQ(Register(PolicySpec{}), EFI_SUCCESS);  // namespace-wide

  struct Case {
    const char16_t* Name;
    const char16_t* Expect;  // null: the namespace-wide policy
    UINT8 Priority;
  };
  const Case Cases[] = {
      {u"Boot0011", u"Boot00#1", 1},
      {u"Boot0012", u"Boot####", 4},
      {u"Bootabcd", u"Boot####", 4},  // '#' takes lower-case hex digits
      {u"Boot000G", nullptr, 255},
      {u"Boot001", nullptr, 255},     // names must end together
      {u"Boot00011", nullptr, 255},
      {u"Boot####", nullptr, 255},    // '#' in the variable name never matches
      {u"Other", nullptr, 255},
  };
  for (const auto& C : Cases) {
    UINT8 Prio = 0;
    const UINT8* Best = vs::FindBestPolicy(*D, C.Name, kNsA, &Prio);
    ASSERT_NE(Best, nullptr) << std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name));
    EXPECT_EQ(Prio, C.Priority);
    const UINT16 Size = Get16(Best + 4), Off = Get16(Best + 6);
    // A nameless entry is recognised by its name offset being equal to its size, so there is no
    // text to compare.
    if (C.Expect == nullptr) {
      EXPECT_EQ(Off, Size);
    } else {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Best + Off)), C.Expect);
    }
  }

  // An exact policy wins over both wildcards.
  ASSERT_EQ(Register(Named(u"Boot0011")), EFI_SUCCESS);
  // Preset to a value that is not expected, so the 0 checked below must have been written by the
  // call.
  UINT8 Prio = 9;
  const UINT8* Best = vs::FindBestPolicy(*D, u"Boot0011", kNsA, &Prio);
  ASSERT_NE(Best, nullptr);
  EXPECT_EQ(Prio, 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Best + 44)), u"Boot0011");

  // Another namespace sees none of them.
  EXPECT_EQ(vs::FindBestPolicy(*D, u"Boot0011", kNsB, &Prio), nullptr);
}

TEST_F(VarPolicyTest, MatchKeepsFirstOfEqualPriority) {
  PolicySpec First = Named(u"A#");
  First.MaxSize = 1;
  ASSERT_EQ(Register(First), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"#1")), EFI_SUCCESS);
  UINT8 Prio = 0;
  // "A1" fits "A#" and "#1" with one wildcard each. The MaxSize of 1, which only the first policy
  // has, identifies the winner.
  const UINT8* Best = vs::FindBestPolicy(*D, u"A1", kNsA, &Prio);
  ASSERT_NE(Best, nullptr);
  EXPECT_EQ(Prio, 1);
  EXPECT_EQ(Get32(Best + 28), 1u);
}

TEST_F(VarPolicyTest, RegisterDuplicates) {
  ASSERT_EQ(Register(Named(u"Exact")), EFI_SUCCESS);
  EXPECT_EQ(Register(Named(u"Exact")), EFI_ALREADY_STARTED);
  EXPECT_EQ(Register(Named(u"Exact", kNsB)), EFI_SUCCESS);  // other namespace

  // A second policy with the very same wildcard text would never be consulted.
  ASSERT_EQ(Register(Named(u"Boot####")), EFI_SUCCESS);
  PolicySpec Again = Named(u"Boot####");
  Again.Type = vs::POLICY_LOCK_NOW;
  EXPECT_EQ(Register(Again), EFI_ALREADY_STARTED);

  ASSERT_EQ(Register(PolicySpec{}), EFI_SUCCESS);
  EXPECT_EQ(Register(PolicySpec{}), EFI_SUCCESS);  // namespace-wide policies stack
  EXPECT_EQ(D->Policy->Table.Count, BootCount + 5);
}

TEST_F(VarPolicyTest, RegisterRefusals) {
  PolicySpec Zero = Named(u"V");
  Zero.MaxSize = 0;
  EXPECT_EQ(Register(Zero), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::RegisterPolicy(*D, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(D->Policy->Table.Count, BootCount);

  ASSERT_EQ(vs::LockPolicyInterface(*D), EFI_SUCCESS);
  EXPECT_EQ(vs::LockPolicyInterface(*D), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Register(Named(u"V")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(D->Policy->Table.Count, BootCount);
  EXPECT_EQ(Table(), BootTable);

  vs::VarDriver Bare{};
  vs::InitVarDriver(&Bare);
  const Bytes E = Encode(Named(u"V"));
  EXPECT_EQ(vs::RegisterPolicy(Bare, E.data()), EFI_NOT_READY);
  EXPECT_EQ(vs::LockPolicyInterface(Bare), EFI_NOT_READY);
  EXPECT_EQ(vs::DisablePolicy(Bare), EFI_NOT_READY);
  EXPECT_EQ(vs::ValidatePolicyWrite(Bare, const_cast<CHAR16*>(u"V"), const_cast<EFI_GUID*>(&kNsA), 7, 1, nullptr), EFI_NOT_READY);
  BOOLEAN State = 1;
  EXPECT_EQ(vs::IsPolicyEnabled(Bare, &State), EFI_SUCCESS);
  EXPECT_EQ(State, 0);
}

TEST_F(VarPolicyTest, TableGrowsByPagesAndKeepsOrder) {
  Bytes Expected = BootTable;
  for (int I = 0; I < 60; ++I) {
    const Bytes E = Encode(Named(u"Var" + std::u16string(40, u'a' + I % 26) + std::u16string(1, u'A' + I / 26)));
    ASSERT_EQ(vs::RegisterPolicy(*D, E.data()), EFI_SUCCESS) << I;
    Expected.insert(Expected.end(), E.begin(), E.end());
    EXPECT_EQ(D->Policy->Table.Capacity % 4096, 0u);
    EXPECT_GE(D->Policy->Table.Capacity, D->Policy->Table.UsedSize);
  }
  ASSERT_GT(Expected.size(), 4096u);
  EXPECT_EQ(D->Policy->Table.UsedSize, Expected.size());
  EXPECT_EQ(Table(), Expected);

  // A registration that cannot grow the table leaves it as it was.
  const UINT32 Cap = D->Policy->Table.Capacity;
  PolicySpec Big = Named(std::u16string((Cap - Expected.size()) / 2 + 8, u'Z'));
  P->Smram().FailAllocation(1);
  EXPECT_EQ(Register(Big), EFI_OUT_OF_RESOURCES);
  P->Smram().FailAllocation(0);
  EXPECT_EQ(D->Policy->Table.Capacity, Cap);
  EXPECT_EQ(Table(), Expected);
  EXPECT_EQ(Register(Big), EFI_SUCCESS);
}

TEST_F(VarPolicyTest, DumpArguments) {
  ASSERT_EQ(Register(Named(u"V")), EFI_SUCCESS);
  const UINT32 Used = D->Policy->Table.UsedSize;
  EXPECT_EQ(vs::DumpPolicies(*D, nullptr, nullptr), EFI_INVALID_PARAMETER);
  UINT32 Size = 4;
  // A null buffer is only accepted together with size 0, the form used to ask for the needed size.
  EXPECT_EQ(vs::DumpPolicies(*D, nullptr, &Size), EFI_INVALID_PARAMETER);
  Bytes Buf(Used + 8, 0xEE);
  // One byte short: the needed size is returned and the buffer must stay untouched, not partly
  // filled.
  Size = Used - 1;
  EXPECT_EQ(vs::DumpPolicies(*D, Buf.data(), &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Used);
  EXPECT_EQ(Buf[0], 0xEE);
  Size = static_cast<UINT32>(Buf.size());
  EXPECT_EQ(vs::DumpPolicies(*D, Buf.data(), &Size), EFI_SUCCESS);
  // A larger buffer is fine; the size comes back as the bytes really used, and the byte behind
  // them keeps its filler.
  EXPECT_EQ(Size, Used);
  EXPECT_EQ(Buf[Used], 0xEE);
}

TEST_F(VarPolicyTest, ValidateSizesAndAttributes) {
  PolicySpec S = Named(u"Limited");
  S.MinSize = 2;
  S.MaxSize = 4;
  S.MustHave = 0x03;
  S.CantHave = 0x04;
  ASSERT_EQ(Register(S), EFI_SUCCESS);

  struct Case {
    UINT32 Attributes;
    UINTN Size;
    EFI_STATUS Expect;
  };
  // Every must-have bit has to be set and no cant-have bit may be: 0x02 lacks bit 0x01 of the
  // required 0x03, and 0x07 contains the forbidden 0x04. Size 0 without the append bit 0x40 is a
  // deletion, so even 0x07 passes there.
  const Case Cases[] = {
      {0x03, 2, EFI_SUCCESS},
      {0x03, 4, EFI_SUCCESS},
      {0x03, 1, EFI_INVALID_PARAMETER},
      {0x03, 5, EFI_INVALID_PARAMETER},
      {0x02, 3, EFI_INVALID_PARAMETER},  // must-have bit missing
      {0x07, 3, EFI_INVALID_PARAMETER},  // cant-have bit present
      {0x00, 0, EFI_SUCCESS},            // deletion skips the checks
      {0x07, 0, EFI_SUCCESS},            // also a deletion
      {0x43, 0, EFI_INVALID_PARAMETER},  // empty append is no deletion
  };
  UINT8 Data[8] = {};
  for (const auto& C : Cases) {
    EXPECT_EQ(vs::ValidatePolicyWrite(*D, const_cast<CHAR16*>(u"Limited"), const_cast<EFI_GUID*>(&kNsA), C.Attributes, C.Size, Data),
              C.Expect)
        << "attributes " << C.Attributes << " size " << C.Size;
  }
  // No policy covers this name, so neither the attributes nor the size of 100 is limited.
  EXPECT_EQ(vs::ValidatePolicyWrite(*D, const_cast<CHAR16*>(u"Other"), const_cast<EFI_GUID*>(&kNsA), 0x07, 100, Data), EFI_SUCCESS);
}

TEST_F(VarPolicyTest, ValidateLockKinds) {
  UseFakeReader();
  PolicySpec Now = Named(u"Now");
  Now.Type = vs::POLICY_LOCK_NOW;
  PolicySpec Create = Named(u"Create");
  Create.Type = vs::POLICY_LOCK_ON_CREATE;
  ASSERT_EQ(Register(Now), EFI_SUCCESS);
  ASSERT_EQ(Register(Create), EFI_SUCCESS);
  ASSERT_EQ(Register(StatePolicy(u"Gated", u"Gate", 0x5A)), EFI_SUCCESS);

  auto Check = [&](const char16_t* Name, UINTN Size) {
    UINT8 Data[4] = {1, 2, 3, 4};
    return vs::ValidatePolicyWrite(*D, const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&kNsA), NV_BS_RT, Size, Data);
  };
  EXPECT_EQ(Check(u"Now", 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"Now", 0), EFI_WRITE_PROTECTED);

  EXPECT_EQ(Check(u"Create", 1), EFI_SUCCESS);
  Vars.Set(u"Create", kNsA, {1});
  EXPECT_EQ(Check(u"Create", 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"Create", 0), EFI_WRITE_PROTECTED);

  struct StateCase {
    const char* What;
    std::optional<Bytes> Gate;
    std::optional<EFI_STATUS> ReadError;
    EFI_STATUS Expect;
  };
  const StateCase Cases[] = {
      {"state variable absent", std::nullopt, std::nullopt, EFI_SUCCESS},
      {"state value differs", Bytes{0x5B}, std::nullopt, EFI_SUCCESS},
      {"state value locks", Bytes{0x5A}, std::nullopt, EFI_WRITE_PROTECTED},
      {"state variable larger than a byte", Bytes{0x5A, 0}, std::nullopt, EFI_SUCCESS},
      {"state unreadable", Bytes{0x5A}, EFI_DEVICE_ERROR, EFI_ABORTED},
      {"state read refused", Bytes{0x5A}, EFI_ACCESS_DENIED, EFI_ABORTED},
  };
  for (const auto& C : Cases) {
    Vars.Values.erase({u"Gate", FakeVars::Key(kNsB)});
    Vars.Errors.clear();
    if (C.Gate) Vars.Set(u"Gate", kNsB, *C.Gate);
    if (C.ReadError) Vars.Errors[u"Gate"] = *C.ReadError;
    EXPECT_EQ(Check(u"Gated", 1), C.Expect) << C.What;
  }
  // The state lives in its own namespace: the same name under kNsA is not it.
  Vars.Values.erase({u"Gate", FakeVars::Key(kNsB)});
  Vars.Errors.clear();
  Vars.Set(u"Gate", kNsA, {0x5A});
  EXPECT_EQ(Check(u"Gated", 1), EFI_SUCCESS);
}

TEST_F(VarPolicyTest, BuildLockNowEntry) {
  UINT8* E = nullptr;
  ASSERT_EQ(vs::BuildLockNowEntry(*D, &kNsB, u"Abc", &E), EFI_SUCCESS);
  PolicySpec S = Named(u"Abc", kNsB);
  S.Type = vs::POLICY_LOCK_NOW;
  const Bytes Expected = Encode(S);
  EXPECT_EQ(Bytes(E, E + Expected.size()), Expected);
  EXPECT_TRUE(vs::IsValidPolicyEntry(E));
  smmenv::FreePool(D->Env, E);

  ASSERT_EQ(vs::BuildLockNowEntry(*D, &kNsB, nullptr, &E), EFI_SUCCESS);
  EXPECT_EQ(Get16(E + 4), 44);
  EXPECT_EQ(Get16(E + 6), 44);
  EXPECT_TRUE(vs::IsValidPolicyEntry(E));
  smmenv::FreePool(D->Env, E);

  // 44 + 2 * (32745 + 1) > 0xFFFF; one character less fits.
  const std::u16string Long(32745, u'L');
  EXPECT_EQ(vs::BuildLockNowEntry(*D, &kNsB, Long.c_str(), &E), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(vs::BuildLockNowEntry(*D, &kNsB, Long.substr(1).c_str(), &E), EFI_SUCCESS);
  EXPECT_EQ(Get16(E + 4), 44 + 2 * 32745);
  EXPECT_TRUE(vs::IsValidPolicyEntry(E));
  smmenv::FreePool(D->Env, E);

  P->Smram().FailAllocation(1);
  EXPECT_EQ(vs::BuildLockNowEntry(*D, &kNsB, u"Abc", &E), EFI_OUT_OF_RESOURCES);
}

TEST_F(VarPolicyTest, LockVariableRequest) {
  auto Lock = [&](const char16_t* Name, const EFI_GUID* G) { return vs::LockVariableRequest(*D, const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(G)); };
  const size_t Blocks = P->Smram().PoolBlocksInUse();
  const UINT32 Cap = D->Policy->Table.Capacity;
  // The entry locked the error-record flag: asking again adds nothing.
  EXPECT_EQ(Lock(u"HwErrRecSupport", &gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(D->Policy->Table.Count, BootCount);
  EXPECT_EQ(Lock(u"LockMe", &kNsA), EFI_SUCCESS);
  EXPECT_EQ(Lock(u"LockMe", &kNsA), EFI_SUCCESS);  // already locked
  EXPECT_EQ(D->Policy->Table.Count, BootCount + 1);
  for (const auto& [Name, Guid] : {std::pair{u"HwErrRecSupport", &gEfiGlobalVariableGuid}, std::pair{u"LockMe", &kNsA}}) {
    EXPECT_EQ(vs::ValidatePolicyWrite(*D, const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), 7, 2, nullptr), EFI_WRITE_PROTECTED);
  }

  // An exact policy that does not lock: the request cannot be honoured.
  ASSERT_EQ(Register(Named(u"Open")), EFI_SUCCESS);
  EXPECT_EQ(Lock(u"Open", &kNsA), EFI_ACCESS_DENIED);

  EXPECT_EQ(Lock(u"", &kNsA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Lock(nullptr, &kNsA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Lock(u"X", nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(vs::LockPolicyInterface(*D), EFI_SUCCESS);
  EXPECT_EQ(Lock(u"Late", &kNsA), EFI_WRITE_PROTECTED);
  // The built entries were all returned to the pool (the entry's table had
  // room for the new one).
  EXPECT_EQ(D->Policy->Table.Capacity, Cap);
  EXPECT_EQ(P->Smram().PoolBlocksInUse(), Blocks);
}

TEST_F(VarPolicyTest, ProtocolTable) {
  vs::VarPolicyProtocol& Proto = D->Policy->Protocol;
  EXPECT_EQ(Proto.Revision, 0x10000u);
  EXPECT_EQ(Proto.DisablePolicy(), EFI_WRITE_PROTECTED);
  BOOLEAN State = 0;
  EXPECT_EQ(Proto.IsPolicyEnabled(&State), EFI_SUCCESS);
  EXPECT_EQ(State, 1);
  const Bytes E = Encode(Named(u"ViaProtocol"));
  EXPECT_EQ(Proto.RegisterPolicy(reinterpret_cast<const PolicyEntry*>(E.data())), EFI_SUCCESS);
  UINT32 Size = 0;
  EXPECT_EQ(Proto.DumpPolicies(nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, BootTable.size() + E.size());
  EXPECT_EQ(Proto.LockPolicyInterface(), EFI_SUCCESS);
  EXPECT_TRUE(vs::PolicyInterfaceLocked(*D));

  vs::SetPolicyServices(*D, NotFoundGet, nullptr, nullptr, nullptr);
  EXPECT_EQ(Proto.GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}
