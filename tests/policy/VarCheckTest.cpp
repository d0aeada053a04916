// Variable properties, check handlers, the request-source rules and the
// post-exit-boot protection.
#include "tests/policy/PolicyFixture.h"

using namespace policytest;

namespace {

// Exercises the decision whether a variable write may go ahead, as made by vs::CheckSetVariable
// from variable properties, registered handlers and the source of the request. Most tests follow
// one order: set properties, policies and handlers, call LockVarChecks, then probe with Check,
// since nothing is enforced before the lock and registration is refused after it. The test
// handlers log their number through gCalls, which shows how far the chain ran as well as what it
// returned. Other tests cover the exit-boot flag, table growth under failing allocations and the
// protocol entries.
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kSecureBootEnableGuid = {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

// The defaults restrict nothing: no flags, attributes 0 and a size range from 0 to the largest
// UINT64. A test passes only what it wants enforced.
vs::VarProperty Prop(UINT16 Flags, UINT32 Attributes = 0, UINT64 Min = 0, UINT64 Max = ~0ULL) {
  return vs::VarProperty{vs::VAR_PROPERTY_REVISION, Flags, Attributes, Min, Max};
}

// Handlers the tests register; each records that it ran.
std::vector<int>* gCalls = nullptr;
// The result SecondHandler returns, set by a test before it calls Check. SetUp puts it back to
// EFI_SUCCESS because a global would otherwise carry over into the next test.
EFI_STATUS gSecondResult = EFI_SUCCESS;

EFI_STATUS EFIAPI FirstHandler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  gCalls->push_back(1);
  return EFI_SUCCESS;
}
// The middle handler of the chain and the only one whose answer varies, so whether a 3 follows the
// 2 in the log tells if the chain went on.
EFI_STATUS EFIAPI SecondHandler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  gCalls->push_back(2);
  return gSecondResult;
}
EFI_STATUS EFIAPI ThirdHandler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  gCalls->push_back(3);
  return EFI_SUCCESS;
}

// Adds the call log to the policy fixture. The handlers are plain functions without a context
// argument, so SetUp points gCalls at this object's vector and TearDown clears it before the
// object goes away.
class VarCheckTest : public VarPolicyTest {
 protected:
  void SetUp() override {
    VarPolicyTest::SetUp();
    gCalls = &Calls;
    gSecondResult = EFI_SUCCESS;
  }
  void TearDown() override {
    gCalls = nullptr;
    VarPolicyTest::TearDown();
  }

  EFI_STATUS Set(const char16_t* Name, const EFI_GUID& G, const vs::VarProperty& Pr) { return vs::SetVarProperty(*D, Name, &G, &Pr); }
  // Passes a null data pointer for size 0, as a deletion would. The zeroed buffer has 64 bytes, so
  // larger sizes must not be used with it. The source defaults to untrusted, the stricter case.
  EFI_STATUS Check(const char16_t* Name, const EFI_GUID& G, UINT32 Attributes, UINTN Size, UINT8 Source = vs::VAR_CHECK_UNTRUSTED) {
    static const UINT8 Data[64] = {};
    return vs::CheckSetVariable(*D, Name, &G, Attributes, Size, Size ? Data : nullptr, Source);
  }

  std::vector<int> Calls;
};

}  // namespace

// Sets three obstacles at once: a read-only property, a lock-now policy and a handler that denies.
TEST_F(VarCheckTest, NothingAppliesBeforeLock) {
  ASSERT_EQ(Set(u"Frozen", kNsA, Prop(vs::VAR_PROPERTY_READ_ONLY)), EFI_SUCCESS);
  PolicySpec Now = Named(u"Frozen");
  Now.Type = vs::POLICY_LOCK_NOW;
  ASSERT_EQ(Register(Now), EFI_SUCCESS);
  ASSERT_EQ(vs::RegisterCheckHandler(*D, SecondHandler), EFI_SUCCESS);
  gSecondResult = EFI_ACCESS_DENIED;
  EXPECT_EQ(Check(u"Frozen", kNsA, 7, 1), EFI_SUCCESS);
  // An empty log shows that the handlers were not even called before the lock, rather than called
  // and overruled.
  EXPECT_TRUE(Calls.empty());

  vs::LockVarChecks(*D);
  // EFI_WRITE_PROTECTED, not the EFI_ACCESS_DENIED of SecondHandler, so a property or policy gave
  // the answer.
  EXPECT_EQ(Check(u"Frozen", kNsA, 7, 1), EFI_WRITE_PROTECTED);
}

TEST_F(VarCheckTest, PatternPropertyAppliesToItsFamily) {
  // A missing output buffer is reported even though the lookup itself would end in EFI_NOT_FOUND,
  // as the next call shows.
  EXPECT_EQ(vs::GetVarProperty(*D, u"Boot0001", &gEfiGlobalVariableGuid, nullptr), EFI_INVALID_PARAMETER);
  vs::VarProperty Out{};
  // The built-in entry matches but carries no property yet.
  EXPECT_EQ(vs::GetVarProperty(*D, u"Boot0001", &gEfiGlobalVariableGuid, &Out), EFI_NOT_FOUND);

  ASSERT_EQ(Set(u"Boot####", gEfiGlobalVariableGuid, Prop(vs::VAR_PROPERTY_READ_ONLY)), EFI_SUCCESS);
  EXPECT_EQ(D->Checks->PropertyCount, 0u);  // filled in place, not registered
  vs::LockVarChecks(*D);

  struct Case {
    const char16_t* Name;
    bool Protected;
  };
  // Each '#' stands for one digit or upper-case hex letter and the lengths must agree. The pattern
  // text itself counts as a member of the family.
  const Case Cases[] = {
      {u"Boot0001", true}, {u"Boot00FF", true}, {u"Boot####", true},
      {u"Boot00ff", false},  // lower-case hex is not part of the family
      {u"Boot001", false},   {u"Boot00001", false}, {u"Boox0001", false},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Check(C.Name, gEfiGlobalVariableGuid, 7, 4), C.Protected ? EFI_WRITE_PROTECTED : EFI_SUCCESS)
        << std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name));
    EXPECT_EQ(vs::GetVarProperty(*D, C.Name, &gEfiGlobalVariableGuid, &Out), C.Protected ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  EXPECT_EQ(Check(u"Boot0001", kNsA, 7, 4), EFI_SUCCESS);  // pattern is bound to its GUID
}

// An exact name is consulted before a pattern that also fits it, whichever was set first.
TEST_F(VarCheckTest, PropertyReplacedAndRegisteredBeforePatterns) {
  ASSERT_EQ(Set(u"Boot####", gEfiGlobalVariableGuid, Prop(vs::VAR_PROPERTY_READ_ONLY)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot0001", gEfiGlobalVariableGuid, Prop(0, 0, 1, 2)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot0001", gEfiGlobalVariableGuid, Prop(0, 0, 1, 3)), EFI_SUCCESS);
  // The second Set for the same name and GUID overwrote the first, so one entry remains, now with
  // maximum 3.
  EXPECT_EQ(D->Checks->PropertyCount, 1u);
  vs::VarProperty Out{};
  ASSERT_EQ(vs::GetVarProperty(*D, u"Boot0001", &gEfiGlobalVariableGuid, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out.MaxSize, 3u);
  vs::LockVarChecks(*D);
  // Size 3 tells all outcomes apart: the replaced range 1 to 2 would refuse it as too large and
  // the pattern would write-protect it. Boot0002 has no entry of its own and falls back to the
  // pattern.
  EXPECT_EQ(Check(u"Boot0001", gEfiGlobalVariableGuid, 7, 3), EFI_SUCCESS);  // its own property wins
  EXPECT_EQ(Check(u"Boot0002", gEfiGlobalVariableGuid, 7, 3), EFI_WRITE_PROTECTED);
}

TEST_F(VarCheckTest, PropertyAttributesAndSizes) {
  ASSERT_EQ(Set(u"Sized", kNsA, Prop(0, 0x07, 2, 4)), EFI_SUCCESS);
  vs::LockVarChecks(*D);
  struct Case {
    UINT32 Attributes;
    UINTN Size;
    EFI_STATUS Expect;
  };
  // The append bit 0x40 is dropped before the exact comparison, so 0x47 counts as 0x07. It also
  // decides what size 0 means: 0x03 with size 0 is a deletion and skips the checks, while 0x43
  // with size 0 is a write whose 0x03 differs from the required 0x07.
  const Case Cases[] = {
      {0x07, 2, EFI_SUCCESS},           {0x07, 4, EFI_SUCCESS},
      {0x47, 3, EFI_SUCCESS},           // append bit aside
      {0x03, 3, EFI_INVALID_PARAMETER}, // attributes must be exact
      {0x0F, 3, EFI_INVALID_PARAMETER},
      {0x07, 1, EFI_INVALID_PARAMETER}, {0x07, 5, EFI_INVALID_PARAMETER},
      {0x00, 9, EFI_SUCCESS},           // attributes 0: a deletion
      {0x03, 0, EFI_SUCCESS},           // size 0 without append: a deletion
      {0x43, 0, EFI_INVALID_PARAMETER}, // an empty append is a write
      {0x47, 0, EFI_SUCCESS},           // ... and size 0 is not range-checked
  };
  for (const auto& C : Cases) EXPECT_EQ(Check(u"Sized", kNsA, C.Attributes, C.Size), C.Expect) << C.Attributes << "/" << C.Size;
}

TEST_F(VarCheckTest, RequestSourceRules) {
  vs::VarCheckProtocol& Proto = D->Checks->Protocol;
  EXPECT_EQ(Proto.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);
  ASSERT_EQ(Set(u"ReadOnly", kNsA, Prop(vs::VAR_PROPERTY_READ_ONLY)), EFI_SUCCESS);
  vs::LockVarChecks(*D);

  // Before the ready-to-lock point everything is trusted.
  EXPECT_TRUE(vs::IsTrustedRequest(*D));
  EXPECT_EQ(Check(u"ReadOnly", kNsA, 7, 1, vs::CheckRequestSource(*D)), EFI_SUCCESS);

  D->ReadyToLock = 1;
  EXPECT_EQ(vs::CheckRequestSource(*D), vs::VAR_CHECK_UNTRUSTED);
  EXPECT_EQ(Check(u"ReadOnly", kNsA, 7, 1, vs::CheckRequestSource(*D)), EFI_WRITE_PROTECTED);
  {
    vs::TrustedRequestScope Trusted(*D);
    EXPECT_EQ(Proto.RequestSource, vs::REQUEST_SOURCE_TRUSTED);
    EXPECT_EQ(Check(u"ReadOnly", kNsA, 7, 1, vs::CheckRequestSource(*D)), EFI_SUCCESS);
    {
      vs::TrustedRequestScope Nested(*D);
    }
    EXPECT_TRUE(vs::IsTrustedRequest(*D));  // the inner call left the outer one trusted
  }
  EXPECT_EQ(Proto.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);
  EXPECT_EQ(Check(u"ReadOnly", kNsA, 7, 1, vs::CheckRequestSource(*D)), EFI_WRITE_PROTECTED);

  // A byte other SMM code left at trusted is not put back: once the scope
  // ends the request source is untrusted again.
  vs::SetRequestSource(*D, vs::REQUEST_SOURCE_TRUSTED);
  {
    vs::TrustedRequestScope Trusted(*D);
  }
  EXPECT_EQ(Proto.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);

  // A byte that is neither value is not taken as trust.
  vs::SetRequestSource(*D, 7);
  EXPECT_FALSE(vs::IsTrustedRequest(*D));
  vs::SetRequestSource(*D, vs::REQUEST_SOURCE_UNTRUSTED);
}

TEST_F(VarCheckTest, PolicyIsFirstHandlerAndTrustedSkipsItsLock) {
  ASSERT_EQ(D->Checks->HandlerCount, 2u);
  EXPECT_EQ(D->Checks->Handlers[0], &vs::ValidatePolicyWriteHandler);
  EXPECT_EQ(D->Checks->Handlers[1], &vs::PostExitBootCheckHandler);
  PolicySpec Now = Named(u"Locked");
  Now.Type = vs::POLICY_LOCK_NOW;
  PolicySpec Small = Named(u"Small");
  Small.MaxSize = 2;
  ASSERT_EQ(Register(Now), EFI_SUCCESS);
  ASSERT_EQ(Register(Small), EFI_SUCCESS);
  vs::LockVarChecks(*D);
  EXPECT_EQ(Check(u"Locked", kNsA, 7, 1), EFI_WRITE_PROTECTED);
  // Attributes 0 and size 0 ask for a deletion, which a locked policy refuses just like a write.
  EXPECT_EQ(Check(u"Locked", kNsA, 0, 0), EFI_WRITE_PROTECTED);
  // A trusted writer passes a write-protection, never a malformed write.
  EXPECT_EQ(Check(u"Locked", kNsA, 7, 1, vs::VAR_CHECK_TRUSTED), EFI_SUCCESS);
  EXPECT_EQ(Check(u"Small", kNsA, 7, 3, vs::VAR_CHECK_TRUSTED), EFI_INVALID_PARAMETER);
}

TEST_F(VarCheckTest, HandlerResults) {
  ASSERT_EQ(vs::RegisterCheckHandler(*D, FirstHandler), EFI_SUCCESS);
  ASSERT_EQ(vs::RegisterCheckHandler(*D, SecondHandler), EFI_SUCCESS);
  ASSERT_EQ(vs::RegisterCheckHandler(*D, ThirdHandler), EFI_SUCCESS);
  vs::LockVarChecks(*D);
  // With the list locked, a valid handler gets EFI_ACCESS_DENIED, but a null one still gets
  // EFI_INVALID_PARAMETER, so the argument is examined before the lock.
  EXPECT_EQ(vs::RegisterCheckHandler(*D, FirstHandler), EFI_ACCESS_DENIED);
  EXPECT_EQ(vs::RegisterCheckHandler(*D, nullptr), EFI_INVALID_PARAMETER);

  struct Case {
    EFI_STATUS Second;
    UINT8 Source;
    EFI_STATUS Expect;
    std::vector<int> Calls;
  };
  // An error ends the chain and becomes the result, with two exceptions: EFI_NOT_READY is passed
  // over for any source, and EFI_WRITE_PROTECTED is passed over for a trusted one. In that trusted
  // case the log reads 1, 2, 3 and the write succeeds, while EFI_ACCESS_DENIED stops a trusted
  // writer after 2.
  const Case Cases[] = {
      {EFI_SUCCESS, vs::VAR_CHECK_UNTRUSTED, EFI_SUCCESS, {1, 2, 3}},
      {4 /* a warning */, vs::VAR_CHECK_UNTRUSTED, EFI_SUCCESS, {1, 2, 3}},
      {EFI_ACCESS_DENIED, vs::VAR_CHECK_UNTRUSTED, EFI_ACCESS_DENIED, {1, 2}},
      {EFI_ACCESS_DENIED, vs::VAR_CHECK_TRUSTED, EFI_ACCESS_DENIED, {1, 2}},
      {EFI_WRITE_PROTECTED, vs::VAR_CHECK_UNTRUSTED, EFI_WRITE_PROTECTED, {1, 2}},
      {EFI_WRITE_PROTECTED, vs::VAR_CHECK_TRUSTED, EFI_SUCCESS, {1, 2, 3}},
      // A handler that cannot judge yet does not silence those behind it.
      {EFI_NOT_READY, vs::VAR_CHECK_UNTRUSTED, EFI_SUCCESS, {1, 2, 3}},
  };
  for (const auto& C : Cases) {
    // All rounds share one log, so it is emptied before each; otherwise the calls of earlier rows
    // would be compared as well.
    Calls.clear();
    gSecondResult = C.Second;
    EXPECT_EQ(Check(u"Any", kNsA, 7, 1, C.Source), C.Expect) << C.Second;
    EXPECT_EQ(Calls, C.Calls) << C.Second;
  }
}

TEST_F(VarCheckTest, PostExitBootProtection) {
  vs::LockVarChecks(*D);
  EXPECT_EQ(Check(u"SetupVolatileData", kSetupGuid, 0, 0), EFI_SUCCESS);

  // The SMM exit-boot-services protocol's installation sets the flag.
  ASSERT_EQ(vs::TrackExitBootServices(*D, true), EFI_SUCCESS);
  EXPECT_EQ(P->SignalEventGroup(vs::gEfiEventExitBootServicesGuid), 0u);
  ASSERT_EQ(D->ExitBootServices, 0);
  static UINT8 Dummy;
  ASSERT_EQ(P->InstallSmmProtocol(vs::gSmmExitBootServicesProtocolGuid, &Dummy), EFI_SUCCESS);
  ASSERT_EQ(D->ExitBootServices, 1);

  struct Case {
    const char16_t* Name;
    const EFI_GUID* Guid;
    bool Protected;
  };
  const Case Cases[] = {
      {u"SetupVolatileData", &kSetupGuid, true},
      {u"InitSetupVariable", &kSetupGuid, true},
      {u"SecureBootEnable", &kSecureBootEnableGuid, true},
      {u"SecureBootEnable", &kSetupGuid, false},
      {u"Setup", &kSetupGuid, false},
      {u"SetupVolatileDat", &kSetupGuid, false},
  };
  for (const auto& C : Cases) {
    const EFI_STATUS Want = C.Protected ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    EXPECT_EQ(Check(C.Name, *C.Guid, 0, 0), Want);  // deletion
    EXPECT_EQ(Check(C.Name, *C.Guid, 7, 8), Want);
    EXPECT_EQ(Check(C.Name, *C.Guid, 0, 0, vs::VAR_CHECK_TRUSTED), EFI_SUCCESS);
  }
}

TEST_F(VarCheckTest, ExitBootEventAndProtectionWithoutPolicyEngine) {
  // Outside SMM the flag comes from the ExitBootServices event group.
  ASSERT_EQ(vs::TrackExitBootServices(*D, false), EFI_SUCCESS);
  EXPECT_EQ(P->SignalEventGroup(vs::gEfiEventExitBootServicesGuid), 1u);
  ASSERT_EQ(D->ExitBootServices, 1);

  // A policy engine that never came up answers EFI_NOT_READY first; the
  // built-in handler behind it still runs.
  D->Policy->GetVariable = nullptr;
  vs::LockVarChecks(*D);
  EXPECT_EQ(Check(u"BoardInfoSetup", EFI_GUID{0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}}, 0, 0),
            EFI_WRITE_PROTECTED);
}

TEST_F(VarCheckTest, SetPropertyRefusals) {
  vs::VarProperty Bad = Prop(0);
  Bad.Revision = 2;
  EXPECT_EQ(Set(u"X", kNsA, Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"", kNsA, Prop(0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::SetVarProperty(*D, nullptr, &kNsA, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::SetVarProperty(*D, u"X", nullptr, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::SetVarProperty(*D, u"X", &kNsA, nullptr), EFI_INVALID_PARAMETER);
  vs::LockVarChecks(*D);
  // Locking a second time is harmless and leaves the lock in place.
  vs::LockVarChecks(*D);
  EXPECT_TRUE(vs::VarChecksLocked(*D));
  EXPECT_EQ(Set(u"X", kNsA, Prop(0)), EFI_ACCESS_DENIED);
  // Refused although "Boot####" would need no new table entry: the lock covers changes to built-in
  // patterns as well.
  EXPECT_EQ(Set(u"Boot####", gEfiGlobalVariableGuid, Prop(0)), EFI_ACCESS_DENIED);
}

TEST_F(VarCheckTest, TablesGrowByEightAndSurviveFailure) {
  std::vector<std::u16string> Names;
  for (int I = 0; I < 17; ++I) {
    Names.push_back(u"Var" + std::u16string(1, u'A' + I));
    ASSERT_EQ(Set(Names.back().c_str(), kNsA, Prop(0, 0, I, 100)), EFI_SUCCESS);
  }
  EXPECT_EQ(D->Checks->PropertyCapacity, 24u);
  for (int I = 17; I < 24; ++I) ASSERT_EQ(Set((u"Var" + std::u16string(1, u'A' + I)).c_str(), kNsA, Prop(0)), EFI_SUCCESS);

  // The 25th needs a new array; its failure leaves the table as it was.
  P->Smram().FailAllocation(2);  // the entry is allocated, the array is not
  EXPECT_EQ(Set(u"Overflow", kNsA, Prop(0)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(D->Checks->PropertyCount, 24u);
  EXPECT_EQ(D->Checks->PropertyCapacity, 24u);
  vs::VarProperty Out{};
  EXPECT_EQ(vs::GetVarProperty(*D, u"Overflow", &kNsA, &Out), EFI_NOT_FOUND);
  ASSERT_EQ(vs::GetVarProperty(*D, u"VarQ", &kNsA, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out.MinSize, 16u);

  ASSERT_EQ(D->Checks->HandlerCapacity, 8u);
  for (int I = 0; I < 6; ++I) ASSERT_EQ(vs::RegisterCheckHandler(*D, ThirdHandler), EFI_SUCCESS);
  P->Smram().FailAllocation(1);
  EXPECT_EQ(vs::RegisterCheckHandler(*D, ThirdHandler), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(D->Checks->HandlerCount, 8u);
  P->Smram().FailAllocation(0);
  EXPECT_EQ(vs::RegisterCheckHandler(*D, ThirdHandler), EFI_SUCCESS);
  EXPECT_EQ(D->Checks->HandlerCapacity, 16u);
}

// The protocol entries take no driver argument, yet must act on the fixture's driver. Reading the
// property back through the protocol and checking the handler count in D shows that they do; the
// count is 3 because two handlers are built in.
TEST_F(VarCheckTest, ProtocolEntries) {
  vs::VarCheckProtocol& Proto = D->Checks->Protocol;
  vs::VarProperty In = Prop(vs::VAR_PROPERTY_READ_ONLY, 0x07, 1, 8), Out{};
  EFI_GUID G = kNsB;
  EXPECT_EQ(Proto.SetVarProperty(const_cast<CHAR16*>(u"ViaProto"), &G, &In), EFI_SUCCESS);
  EXPECT_EQ(Proto.GetVarProperty(const_cast<CHAR16*>(u"ViaProto"), &G, &Out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&In, &Out, sizeof(In)), 0);
  EXPECT_EQ(Proto.RegisterCheckHandler(FirstHandler), EFI_SUCCESS);
  EXPECT_EQ(D->Checks->HandlerCount, 3u);
}
