// The ready-to-lock point: no MOR rule before it; at it the lock variable is
// reset, MOR is created when missing, the filter is armed and the policy and
// check components lock.
#include "tests/policy/MorFixture.h"
#include "tests/policy/PolicyFixture.h"
#include "varstore/entry/DriverEntry.h"

namespace {

using mortest::A_MOR;
using mortest::Bytes;
using mortest::kLock;
using mortest::kMor;
using mortest::kOtherGuid;
using mortest::MorEnv;

// Each write accepted here has a counterpart that the armed filter refuses: MOR value 0x10, lock
// value 2 as a plain byte, and the deletion of either variable. The setup must therefore not call
// Ready.
TEST(MorReadyToLock, NoRuleBeforeIt) {
  MorEnv E;
  EXPECT_EQ(E.SetMor(0x10), EFI_SUCCESS);
  EXPECT_EQ(E.SetLock({vs::MOR_LOCK_WITHOUT_KEY}), EFI_SUCCESS);
  EXPECT_EQ(E.SetMor(0x01), EFI_SUCCESS) << "a lock written before the point locks nothing";
  EXPECT_EQ(E.SetLock({vs::MOR_LOCK_WITH_KEY}), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{2});
  EXPECT_EQ(E.W.Delete(kLock, gMorLockGuid), EFI_SUCCESS);
  // Starts as true so that the false expected below has to come from the lookup.
  bool Found = true;
  E.Lock(&Found);
  EXPECT_FALSE(Found);
  EXPECT_EQ(E.W.Delete(kMor, gMorControlGuid), EFI_SUCCESS);
  EXPECT_EQ(E.D().Mor.Locked, 0);
  EXPECT_EQ(E.D().Mor.Active, 0);
}

// The two variables are treated differently at the ready-to-lock point: the stored lock value 1 is
// overwritten with 0, while MOR keeps 0x11 because it already exists.
TEST(MorReadyToLock, ResetsTheLockAndKeepsMor) {
  MorEnv E;
  ASSERT_EQ(E.SetMor(0x11), EFI_SUCCESS);
  ASSERT_EQ(E.SetLock({vs::MOR_LOCK_WITHOUT_KEY}), EFI_SUCCESS);
  EXPECT_EQ(E.Ready(), EFI_SUCCESS);
  EXPECT_EQ(E.D().ReadyToLock, 1);
  EXPECT_EQ(E.Lock(), Bytes{vs::MOR_LOCK_UNLOCKED});
  EXPECT_EQ(E.LockAttributes(), A_MOR);
  EXPECT_EQ(E.Mor(), Bytes{0x11});
  EXPECT_EQ(E.SetMor(0x01), EFI_SUCCESS) << "every boot starts unlocked";
  EXPECT_EQ(E.SetMor(0x10), EFI_INVALID_PARAMETER) << "and the filter is armed";
}

// Neither variable is written beforehand, so whatever is found after Ready was created by the
// handler, with value 0 and the attributes the filter later insists on.
TEST(MorReadyToLock, CreatesMissingMor) {
  MorEnv E;
  EXPECT_EQ(E.Ready(), EFI_SUCCESS);
  bool Found = false;
  EXPECT_EQ(E.Mor(&Found), Bytes{0});
  EXPECT_TRUE(Found);
  UINT32 Attr = 0;
  EXPECT_EQ(E.W.Get(kMor, gMorControlGuid, nullptr, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Attr, A_MOR);
  EXPECT_EQ(E.Lock(&Found), Bytes{0});
  EXPECT_TRUE(Found);
  E.W.ExpectIndexAgrees(kMor, gMorControlGuid);
  E.W.ExpectIndexAgrees(kLock, gMorLockGuid);
}

// The handler's own writes may fail (here: both variables exist as volatile,
// so a non-volatile write is refused); it arms the filter and locks anyway.
TEST(MorReadyToLock, ArmsAndLocksWhenItsWritesFail) {
  MorEnv E;
  ASSERT_EQ(E.SetMor(0x01, writetest::A_BS_RT), EFI_SUCCESS);
  ASSERT_EQ(E.SetLock({1}, writetest::A_BS_RT), EFI_SUCCESS);
  EXPECT_EQ(E.Ready(), EFI_SUCCESS);
  // The stored 1 survives because the reset failed, yet Locked is 0 below. The filter goes by its
  // own state and not by what the variable says.
  EXPECT_EQ(E.Lock(), Bytes{1});
  EXPECT_EQ(E.D().Mor.Active, 1);
  EXPECT_EQ(E.D().Mor.Locked, 0);
  EXPECT_TRUE(vs::VarChecksLocked(E.D()));
  EXPECT_TRUE(vs::PolicyInterfaceLocked(E.D()));
  // The same request succeeded before Ready; now the filter is armed and refuses it for its
  // missing non-volatile attribute.
  EXPECT_EQ(E.SetMor(0x01, writetest::A_BS_RT), EFI_INVALID_PARAMETER);
}

// Registers one policy and one read-only property in time, then shows that both take effect at the
// ready-to-lock point and that no further registration gets in.
TEST(MorReadyToLock, LocksPolicyInterfaceAndChecks) {
  MorEnv E;
  vs::VarDriver& D = E.D();
  policytest::PolicySpec Frozen = policytest::Named(u"Frozen", kOtherGuid);
  Frozen.Type = vs::POLICY_LOCK_NOW;
  ASSERT_EQ(vs::RegisterPolicy(D, policytest::Encode(Frozen).data()), EFI_SUCCESS);
  const vs::VarProperty ReadOnly = {vs::VAR_PROPERTY_REVISION, vs::VAR_PROPERTY_READ_ONLY, 0, 0, 0xFFFF};
  ASSERT_EQ(vs::SetVarProperty(D, u"Guarded", &kOtherGuid, &ReadOnly), EFI_SUCCESS);
  // Checks do not apply before the point.
  EXPECT_EQ(E.W.Set(u"Frozen", kOtherGuid, writetest::A_NV_BS_RT, {1}), EFI_SUCCESS);
  // Succeeds although the property is already registered, and it gives the later refusals an
  // existing variable to protect.
  EXPECT_EQ(E.W.Set(u"Guarded", kOtherGuid, writetest::A_NV_BS_RT, {1}), EFI_SUCCESS);

  ASSERT_EQ(E.Ready(), EFI_SUCCESS);

  policytest::PolicySpec Late = policytest::Named(u"Late", kOtherGuid);
  EXPECT_EQ(vs::RegisterPolicy(D, policytest::Encode(Late).data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(vs::LockPolicyInterface(D), EFI_WRITE_PROTECTED) << "already locked";
  EXPECT_EQ(vs::SetVarProperty(D, u"Other", &kOtherGuid, &ReadOnly), EFI_ACCESS_DENIED);
  // Changing an existing property is refused just like adding a new one. The check component
  // answers with access denied, the policy component with write protected.
  EXPECT_EQ(vs::SetVarProperty(D, u"Guarded", &kOtherGuid, &ReadOnly), EFI_ACCESS_DENIED);
  EXPECT_EQ(vs::RegisterCheckHandler(D, mortest::RefusingHandler), EFI_ACCESS_DENIED);

  // From now on they apply to untrusted writers.
  EXPECT_EQ(E.W.Set(u"Frozen", kOtherGuid, writetest::A_NV_BS_RT, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(E.W.Set(u"Guarded", kOtherGuid, writetest::A_NV_BS_RT, {2}), EFI_WRITE_PROTECTED);
  // A trusted write passes the read-only property, whereas a closed MOR lock stops trusted writers
  // too.
  EXPECT_EQ(E.W.SetTrusted(u"Guarded", kOtherGuid, writetest::A_NV_BS_RT, {2}), EFI_SUCCESS);
}

// The second argument drops the policy engine. The handler must still succeed, lock the checks,
// reset the lock variable and arm the filter, so none of these may depend on the engine.
TEST(MorReadyToLock, WithoutPolicyEngine) {
  MorEnv E(false, false);
  EXPECT_EQ(E.Ready(), EFI_SUCCESS);
  EXPECT_EQ(E.D().ReadyToLock, 1);
  EXPECT_TRUE(vs::VarChecksLocked(E.D()));
  EXPECT_EQ(E.Lock(), Bytes{0});
  EXPECT_EQ(E.SetMor(0x10), EFI_INVALID_PARAMETER);
}

// The repeat happens while a key lock is held, where a second reset would do harm: it would write
// 0 to the lock variable and reopen MOR. An unchanged fill level shows that nothing was written,
// and the unlock at the end shows that the key survived.
TEST(MorReadyToLock, RepeatedNotificationChangesNothing) {
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  const Bytes Key = {1, 1, 2, 3, 5, 8, 13, 21};
  ASSERT_EQ(E.SetLock(Key), EFI_SUCCESS);
  const size_t Used = E.W.MainUsed();
  EXPECT_EQ(E.Ready(), EFI_SUCCESS);
  EXPECT_EQ(E.W.MainUsed(), Used);
  EXPECT_EQ(E.Lock(), Bytes{2});
  EXPECT_EQ(E.SetMor(0x01), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.SetLock(Key), EFI_SUCCESS);
  EXPECT_EQ(E.SetMor(0x01), EFI_SUCCESS);
}

TEST(MorReadyToLock, WritesReachTheBootCopy) {
  MorEnv E;
  // The boot-time side's copies, as the entry took them over.
  emu::BootSide& Boot = E.W.B->BootTime();
  // Reads the copy afresh on each call, so the comparisons before and after Ready see its current
  // bytes.
  auto BootMain = [&] { return Bytes(Boot.MainCopy(), Boot.MainCopy() + Boot.MainInfo().Size); };
  UINT8* Sync = Boot.SyncStatus();
  // MOR exists, so the reset of the lock is the handler's only write.
  ASSERT_EQ(E.SetMor(0x01), EFI_SUCCESS);
  ASSERT_EQ(BootMain(), E.W.MainBytes());
  Sync[1] = 0;
  const size_t Used = E.W.MainUsed();
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  // Proves that the handler wrote something; without it the comparison below could pass on two
  // images that had not changed.
  ASSERT_GT(E.W.MainUsed(), Used);
  EXPECT_EQ(BootMain(), E.W.MainBytes());
  EXPECT_TRUE(Sync[1] & 0x01);
  EXPECT_EQ(E.D().BootCopy.MirrorDisabled, 0);
}

// The notification the entry registered, run by the SMM ready-to-lock
// protocol's installation.
TEST(MorReadyToLock, RunsFromTheNotification) {
  // Ready is not called in this test. The handler has to be reached through the installation of
  // the protocol, which shows that the entry registered it.
  MorEnv E;
  VOID* Found = nullptr;
  EXPECT_EQ(E.W.P.Smst()->SmmLocateProtocol(&vs::gEfiSmmReadyToLockProtocolGuid, nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(E.SetMor(0x10), EFI_SUCCESS) << "nothing armed before the protocol appears";
  EXPECT_EQ(E.D().ReadyToLock, 0);

  // A placeholder that gives the installation an address to publish; the test relies on the
  // protocol's presence, not on its content.
  UINT8 Interface = 0;
  ASSERT_EQ(E.W.P.InstallSmmProtocol(vs::gEfiSmmReadyToLockProtocolGuid, &Interface), EFI_SUCCESS);
  // Checked straight after the installation, so the notification must have run before that call
  // returned.
  EXPECT_EQ(E.D().ReadyToLock, 1);
  EXPECT_EQ(E.D().Mor.Active, 1);
  EXPECT_TRUE(vs::VarChecksLocked(E.D()));
  EXPECT_TRUE(vs::PolicyInterfaceLocked(E.D()));
  EXPECT_EQ(E.Lock(), Bytes{0});
  EXPECT_EQ(E.Mor(), Bytes{0x10}) << "an existing MOR keeps its value";
  EXPECT_EQ(E.SetMor(0x10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(E.SetLock({1}), EFI_SUCCESS);
  EXPECT_EQ(E.SetMor(0x00), EFI_ACCESS_DENIED);
}

}  // namespace
