// Policies, properties and the request source seen through the real
// SetVariable entries over memory stores.
#include "tests/policy/PolicyFixture.h"
#include "tests/write/WriteFixture.h"
#include "varstore/entry/DriverEntry.h"

namespace {

using policytest::Encode;
using policytest::Named;
using policytest::PolicySpec;
using writetest::A_NV_BS_RT;
using writetest::Bytes;

constexpr EFI_GUID kNsA = policytest::kNsA;
constexpr EFI_GUID kNsB = policytest::kNsB;
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

class VarPolicyWrite : public ::testing::Test {
 protected:
  // The entry made the engine and the check component.
  void SetUp() override {
    ASSERT_NE(D().Policy, nullptr);
    ASSERT_NE(D().Checks, nullptr);
  }

  vs::VarDriver& D() { return W.Drv(); }
  // The encoded bytes live only until the call returns, so the engine cannot rely on the pointer
  // afterwards.
  EFI_STATUS Register(const PolicySpec& S) { return vs::RegisterPolicy(D(), Encode(S).data()); }
  // The ready-to-lock point as far as these components are concerned.
  void Lock() {
    ASSERT_EQ(vs::LockPolicyInterface(D()), EFI_SUCCESS);
    vs::LockVarChecks(D());
    D().ReadyToLock = 1;
  }

  writetest::WriteEnv W;
};

}  // namespace

TEST_F(VarPolicyWrite, LockOnCreate) {
  PolicySpec Once = Named(u"Once");
  Once.Type = vs::POLICY_LOCK_ON_CREATE;
  ASSERT_EQ(Register(Once), EFI_SUCCESS);
  Lock();
  // The variable does not exist yet, so this write creates it even though the interface is locked.
  // From then on its existence is what locks it.
  EXPECT_EQ(W.Set(u"Once", kNsA, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(W.Set(u"Once", kNsA, A_NV_BS_RT, {2}), EFI_WRITE_PROTECTED);
  // Deletion has to be refused too, or a caller could delete the variable and create it again with
  // another value.
  EXPECT_EQ(W.Delete(u"Once", kNsA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Value(u"Once", kNsA), Bytes{1});
  // The policy is bound to its namespace.
  EXPECT_EQ(W.Set(u"Once", kNsB, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(W.Set(u"Once", kNsB, A_NV_BS_RT, {2}), EFI_SUCCESS);
}

TEST_F(VarPolicyWrite, LockOnVariableState) {
  PolicySpec Guarded = Named(u"Guarded");
  Guarded.Type = vs::POLICY_LOCK_ON_VAR_STATE;
  Guarded.StateNs = kNsB;
  Guarded.StateName = u"Gate";
  // Guarded is locked while Gate in the other namespace holds exactly this one byte. The state is
  // looked up at each write, so the lock can come and go.
  Guarded.StateValue = 1;
  ASSERT_EQ(Register(Guarded), EFI_SUCCESS);
  Lock();

  EXPECT_EQ(W.Set(u"Guarded", kNsA, A_NV_BS_RT, {1}), EFI_SUCCESS);  // no gate yet
  ASSERT_EQ(W.Set(u"Gate", kNsB, A_NV_BS_RT, {0}), EFI_SUCCESS);
  EXPECT_EQ(W.Set(u"Guarded", kNsA, A_NV_BS_RT, {2}), EFI_SUCCESS);
  ASSERT_EQ(W.Set(u"Gate", kNsB, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(W.Set(u"Guarded", kNsA, A_NV_BS_RT, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Delete(u"Guarded", kNsA), EFI_WRITE_PROTECTED);
  // The first byte still equals StateValue, but the size no longer fits, so the state does not
  // match and the lock opens.
  ASSERT_EQ(W.Set(u"Gate", kNsB, A_NV_BS_RT, {1, 0}), EFI_SUCCESS);  // no longer one byte
  EXPECT_EQ(W.Set(u"Guarded", kNsA, A_NV_BS_RT, {4}), EFI_SUCCESS);
  EXPECT_EQ(W.Value(u"Guarded", kNsA), Bytes{4});
}

// A state variable without runtime access is invisible to runtime callers; the
// lock it drives must still hold after the switch to runtime.
TEST(VarPolicyRuntime, LockOnStateSeesABootOnlyGateAtRuntime) {
  writetest::WriteEnv W;
  vs::VarDriver& D = W.Drv();
  ASSERT_NE(D.Policy, nullptr);
  ASSERT_EQ(D.Policy->GetVariable, &vs::PolicyVariableReader) << "the entry's engine reads through this reader";
  PolicySpec Guarded = Named(u"Guarded");
  Guarded.Type = vs::POLICY_LOCK_ON_VAR_STATE;
  Guarded.StateNs = kNsB;
  Guarded.StateName = u"Gate";
  Guarded.StateValue = 1;
  ASSERT_EQ(vs::RegisterPolicy(D, Encode(Guarded).data()), EFI_SUCCESS);
  ASSERT_EQ(W.Set(u"Gate", kNsB, writetest::A_NV_BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(vs::LockPolicyInterface(D), EFI_SUCCESS);
  vs::LockVarChecks(D);
  D.ReadyToLock = 1;
  D.Runtime = 1;
  EXPECT_EQ(W.Set(u"Guarded", kNsA, A_NV_BS_RT, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(D.RuntimeCheckOn, 1) << "the reader leaves the runtime rule as it found it";
  bool Found = true;
  W.Value(u"Gate", kNsB, &Found);
  EXPECT_FALSE(Found) << "runtime callers still cannot see the gate";
}

TEST_F(VarPolicyWrite, LockRequestAndSizeRule) {
  // Written before the lock request, so that the refused write and delete below have an existing
  // value to protect.
  ASSERT_EQ(W.Set(u"Pinned", kNsA, A_NV_BS_RT, {7}), EFI_SUCCESS);
  // The casts are needed because the request takes pointers to non-const data.
  ASSERT_EQ(vs::LockVariableRequest(D(), const_cast<CHAR16*>(u"Pinned"), const_cast<EFI_GUID*>(&kNsA)), EFI_SUCCESS);
  PolicySpec Sized = Named(u"Sized");
  Sized.MaxSize = 2;
  Sized.MustHave = EFI_VARIABLE_NON_VOLATILE;
  ASSERT_EQ(Register(Sized), EFI_SUCCESS);
  Lock();
  EXPECT_EQ(W.Set(u"Pinned", kNsA, A_NV_BS_RT, {8}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Delete(u"Pinned", kNsA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Set(u"Sized", kNsA, A_NV_BS_RT, {1, 2}), EFI_SUCCESS);
  // Three bytes exceed MaxSize 2. Breaking a rule on size or attributes gives an invalid
  // parameter, while a locked variable gives write protected.
  EXPECT_EQ(W.Set(u"Sized", kNsA, A_NV_BS_RT, {1, 2, 3}), EFI_INVALID_PARAMETER);
  // One byte fits the size limit, but the attributes lack the required non-volatile bit.
  EXPECT_EQ(W.Set(u"Sized", kNsA, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(W.Value(u"Sized", kNsA), (Bytes{1, 2}));
}

TEST_F(VarPolicyWrite, ReadOnlyPropertyAndRequestSource) {
  const vs::VarProperty ReadOnly{vs::VAR_PROPERTY_REVISION, vs::VAR_PROPERTY_READ_ONLY, 0, 0, ~0ULL};
  ASSERT_EQ(vs::SetVarProperty(D(), u"ReadOnly", &kNsA, &ReadOnly), EFI_SUCCESS);
  // Lock() is not used here because it would also set ReadyToLock, and the test needs a write
  // between the two steps.
  vs::LockVarChecks(D());

  // Before the ready-to-lock point every request is trusted.
  EXPECT_EQ(W.Set(u"ReadOnly", kNsA, A_NV_BS_RT, {1}), EFI_SUCCESS);
  D().ReadyToLock = 1;
  EXPECT_EQ(W.Set(u"ReadOnly", kNsA, A_NV_BS_RT, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Delete(u"ReadOnly", kNsA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.SetTrusted(u"ReadOnly", kNsA, A_NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(D().Checks->Protocol.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);  // restored after the call
  // Repeats the untrusted write to show that the trusted call before it left no lasting
  // permission.
  EXPECT_EQ(W.Set(u"ReadOnly", kNsA, A_NV_BS_RT, {4}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Value(u"ReadOnly", kNsA), Bytes{3});
}

TEST_F(VarPolicyWrite, PostExitBootProtection) {
  ASSERT_EQ(W.Set(u"SetupVolatileData", kSetupGuid, A_NV_BS_RT, {1}), EFI_SUCCESS);
  Lock();
  // Passing the ready-to-lock point is not enough to protect this variable.
  EXPECT_EQ(W.Set(u"SetupVolatileData", kSetupGuid, A_NV_BS_RT, {2}), EFI_SUCCESS);  // boot services still up
  // Only this flag changes between the accepted write and the refused one; Runtime stays unset.
  D().ExitBootServices = 1;
  EXPECT_EQ(W.Set(u"SetupVolatileData", kSetupGuid, A_NV_BS_RT, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(W.Delete(u"SetupVolatileData", kSetupGuid), EFI_WRITE_PROTECTED);
  // Zero attributes and no data make this a delete, which succeeds for a trusted request where the
  // plain delete was refused.
  EXPECT_EQ(W.SetTrusted(u"SetupVolatileData", kSetupGuid, 0, {}), EFI_SUCCESS);
  bool Found = true;
  W.Value(u"SetupVolatileData", kSetupGuid, &Found);
  EXPECT_FALSE(Found);
}
