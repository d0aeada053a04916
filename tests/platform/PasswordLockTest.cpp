// The lock mailbox and the setup passwords through the real write path: the
// communication buffer for outside callers, the SMM variable protocol for
// trusted ones.
#include "tests/platform/PlatformFixture.h"

#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/policy/Mor.h"
#include "varstore/store/VarStore.h"

namespace {

using namespace platformtest;

const Bytes kAdmin = Ucs2(u"Adm1nPass");
const Bytes kUser = Ucs2(u"user-pw");
const Bytes kNewAdmin = Ucs2(u"SixChr");  // 12 bytes

emu::StoreVariable Var(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attr, Bytes Data) {
  return {Name, Guid, Attr, std::move(Data)};
}

// Switch on, passwords installed as given, the mailbox never written (unlocked).
std::vector<emu::StoreVariable> Installed(const Bytes& User, const Bytes& Admin) {
  return {Var(u"Setup", kSetupGuid, A_NV_BS_RT, SetupWithSwitch(1)),
          Var(u"ZULVEMSetup", kStoreGuid, A_NV_BS_RT, PasswordStore(User, Admin))};
}

class PasswordLock : public ::testing::Test {
 protected:
  void Boot(std::vector<emu::StoreVariable> Vars) {
    B.reset();  // one machine at a time: the old one clears the current pointers as it goes
    B = std::make_unique<Board>(BoardConfig(std::move(Vars)));
  }
  std::unique_ptr<Board> B;
};

TEST_F(PasswordLock, LockSwitchReadOnlyFromASetupThatHoldsIt) {
  struct Case {
    const char* What;
    std::vector<emu::StoreVariable> Vars;
    bool On;
  };
  Bytes OffAtOther = SetupWithSwitch(0);
  OffAtOther[3186] = 0;
  Bytes OnOnlyAtOther = SetupWithSwitch(0);
  OnOnlyAtOther[3186] = 1;
  const Case Cases[] = {
      {"no Setup", {}, true},
      {"switch byte 0", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, SetupWithSwitch(0))}, false},
      {"switch byte 1", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, SetupWithSwitch(1))}, true},
      // A Setup that ends before the switch must not read as switched off.
      {"Setup too short", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, Bytes(100, 0))}, true},
      {"Setup ends right at the switch", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, Bytes(vs::LOCK_SWITCH_OFFSET, 0))}, true},
      {"Setup one byte past it", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, Bytes(vs::LOCK_SWITCH_OFFSET + 1, 0))}, false},
      {"the field at 3186 is not the switch", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, OnOnlyAtOther)}, false},
      {"Setup too large to read", {Var(u"Setup", kSetupGuid, A_NV_BS_RT, Bytes(vs::SETUP_VARIABLE_SIZE + 1, 0))}, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Boot(C.Vars);
    const EFI_STATUS Off = EFI_NOT_STARTED;
    EXPECT_EQ(B->Attempt(Ucs2(u"whatever")) == Off, !C.On);
    EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_BS, Ucs2(u"newpass1")) == Off, !C.On);
    // Unrelated writes go on either way.
    EXPECT_EQ(B->Set(u"Color", kOther, A_NV_BS, {1}), EFI_SUCCESS);
  }
}

TEST_F(PasswordLock, NoPasswordInstalledOnlyTheUnlockValueUnlocks) {
  Boot(Installed({}, {}));
  EXPECT_EQ(B->Attempt(Ucs2(u"guess!")), EFI_NOT_READY);
  EXPECT_EQ(B->Mailbox(), 1u);
  EXPECT_EQ(B->Lock().FailureCount, 0) << "no password installed is not a wrong attempt";
  const Bytes Unlock(std::begin(vs::NO_PASSWORD_UNLOCK_VALUE), std::end(vs::NO_PASSWORD_UNLOCK_VALUE));
  Bytes Terminated = Unlock;
  Terminated.insert(Terminated.end(), {0, 0});
  EXPECT_EQ(B->Attempt(Terminated), EFI_NOT_READY) << "the unlock value is exactly six bytes";
  EXPECT_EQ(B->Attempt(Unlock), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Mailbox(), 0u);
  EXPECT_FALSE(B->Exists(u"$SETUPPASSWD", kPwGuid));
}

TEST_F(PasswordLock, AdminPasswordUnlocksThenANewOneIsStoredInTheBrowserForm) {
  Boot(Installed(kUser, kAdmin));
  ASSERT_EQ(B->Attempt(Ucs2(u"wrong-pw")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(B->Mailbox(), 1u);
  EXPECT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Mailbox(), 0u);

  // 12 bytes plus a terminator: the terminator is not part of the password.
  EXPECT_EQ(B->Set(u"$SETADMINPASSWD", kPwGuid, A_BS, Ucs2(u"SixChr", true)), vs::StatusPasswordHandled);
  Bytes Stored = B->Value(u"ZULVEMSetup", kStoreGuid);
  ASSERT_EQ(Stored.size(), 81u);
  EXPECT_EQ(Bytes(Stored.begin() + 40, Stored.begin() + 80), BrowserForm(kNewAdmin));
  EXPECT_EQ(Bytes(Stored.begin(), Stored.begin() + 40), BrowserForm(kUser)) << "the user field is left alone";
  EXPECT_EQ(Stored[80], 0x5C) << "the browser's byte is left alone";
  EXPECT_FALSE(B->Exists(u"$SETADMINPASSWD", kPwGuid));

  // The new password counts, the old one no longer; the user password still does.
  EXPECT_EQ(B->Attempt(kAdmin), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Attempt(Ucs2(u"SixChr", true)), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Attempt(kUser), vs::StatusPasswordHandled);
}

TEST_F(PasswordLock, PlainStoredFormAlsoMatches) {
  // A field holding the password unscrambled is accepted as well.
  Bytes Store = PasswordStore({}, {});
  std::memcpy(Store.data() + 40, kAdmin.data(), kAdmin.size());
  Boot({Var(u"Setup", kSetupGuid, A_NV_BS_RT, SetupWithSwitch(1)), Var(u"ZULVEMSetup", kStoreGuid, A_NV_BS_RT, Store)});
  EXPECT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
}

TEST_F(PasswordLock, SettingAPasswordWhileLockedIsRefused) {
  Boot(Installed(kUser, kAdmin));
  ASSERT_EQ(B->Attempt(Ucs2(u"wrong-pw")), EFI_SECURITY_VIOLATION);
  const Bytes Before = B->Value(u"ZULVEMSetup", kStoreGuid);
  EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_BS, Ucs2(u"8charpwd")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"$SETADMINPASSWD", kPwGuid, A_BS, Ucs2(u"8charpwd")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Value(u"ZULVEMSetup", kStoreGuid), Before);
}

TEST_F(PasswordLock, APasswordVariableTooShortForTheFieldIsNotReportedStored) {
  // 60 bytes hold the user field but end inside the administrator field.
  Bytes Short(60, 0);
  Boot({Var(u"Setup", kSetupGuid, A_NV_BS_RT, SetupWithSwitch(1)), Var(u"ZULVEMSetup", kStoreGuid, A_NV_BS_RT, Short)});
  EXPECT_EQ(B->Set(u"$SETADMINPASSWD", kPwGuid, A_BS, kNewAdmin), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(B->Value(u"ZULVEMSetup", kStoreGuid), Short);
  EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_BS, kNewAdmin), vs::StatusPasswordHandled);
  Bytes Now = B->Value(u"ZULVEMSetup", kStoreGuid);
  ASSERT_EQ(Now.size(), 60u);
  EXPECT_EQ(Bytes(Now.begin(), Now.begin() + 40), BrowserForm(kNewAdmin));
}

TEST_F(PasswordLock, PasswordLengthsAtTheEdges) {
  Boot(Installed(Ucs2(u"abcde"), Ucs2(u"0123456789012345678"))); // 10 and 38 bytes
  struct Case {
    Bytes Data;
    EFI_STATUS Expected;
  };
  const Case Attempts[] = {
      {Ucs2(u"abcde"), vs::StatusPasswordHandled},  // 5 characters are enough
      {Ucs2(u"ab"), EFI_SECURITY_VIOLATION},        // 4 bytes: wrong whatever it holds
      {Ucs2(u"0123456789012345678", true), vs::StatusPasswordHandled},
      {Ucs2(u"01234567890123456789a"), EFI_SECURITY_VIOLATION},  // 42 bytes
  };
  for (const Case& C : Attempts) {
    EXPECT_EQ(B->Attempt(C.Data), C.Expected) << C.Data.size();
    B->Attempt(Ucs2(u"abcde"));  // unlocked again, counter reset
  }
  const Case Settings[] = {
      {Ucs2(u"ab", true), EFI_INVALID_PARAMETER},
      {Bytes(41, 'x'), EFI_INVALID_PARAMETER},
      {Bytes(5, 'x'), EFI_INVALID_PARAMETER},
      {Bytes(40, 'x'), vs::StatusPasswordHandled},
      {Bytes(6, 'y'), vs::StatusPasswordHandled},
  };
  for (const Case& C : Settings) EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_BS, C.Data), C.Expected) << C.Data.size();
  EXPECT_EQ(B->Attempt(Bytes(6, 'y')), vs::StatusPasswordHandled);
}

TEST_F(PasswordLock, AnEmptyFieldNeverMatches) {
  // Six zero bytes pad to an all-zero field: they must not pass for the empty one.
  for (bool AdminEmpty : {true, false}) {
    SCOPED_TRACE(AdminEmpty ? "administrator field empty" : "user field empty");
    Boot(AdminEmpty ? Installed(kUser, {}) : Installed({}, kAdmin));
    EXPECT_EQ(B->Attempt(Bytes(6, 0)), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(B->Attempt(Bytes(8, 0)), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(B->Mailbox(), 1u);
    EXPECT_EQ(B->Attempt(AdminEmpty ? kUser : kAdmin), vs::StatusPasswordHandled);
  }
}

TEST_F(PasswordLock, FailureCounterStopsAttemptsUntilRestart) {
  Boot(Installed(kUser, kAdmin));
  // Wrong while unlocked: locks, the counter stays 0.
  EXPECT_EQ(B->Attempt(Ucs2(u"wrong-1")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Lock().FailureCount, 0);
  EXPECT_EQ(B->Mailbox(), 1u);
  // Three wrong ones while locked, then even the right password is refused.
  for (int I = 0; I < 3; ++I) EXPECT_EQ(B->Attempt(Ucs2(u"wrong-2")), EFI_SECURITY_VIOLATION) << I;
  EXPECT_EQ(B->Attempt(Ucs2(u"wrong-3")), EFI_ACCESS_DENIED);
  EXPECT_EQ(B->Attempt(kAdmin), EFI_ACCESS_DENIED);
  EXPECT_EQ(B->Mailbox(), 1u);
  ASSERT_EQ(B->M->Reboot(), EFI_SUCCESS);
  EXPECT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Mailbox(), 0u);
}

TEST_F(PasswordLock, OutsideMailboxWritesMayOnlyLock) {
  Boot(Installed(kUser, kAdmin));
  ASSERT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  ASSERT_EQ(B->Attempt(Ucs2(u"wrong-pw")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(B->Mailbox(), 1u);
  Bytes Zero(8, 0), One(8, 0);
  One[0] = 1;
  struct Case {
    const char* What;
    UINT32 Attr;
    Bytes Data;
  };
  const Case Refused[] = {
      {"runtime access", A_BS_RT, One},
      {"write of 0", A_BS, Zero},
      {"delete", 0, {}},
      {"empty write", A_BS, {}},
      {"short value", A_BS, {0, 0, 0, 0}},
      {"non-volatile lock that would outlive the boot", A_NV_BS, One},
      {"append", A_BS | EFI_VARIABLE_APPEND_WRITE, One},
  };
  for (const Case& C : Refused) {
    EXPECT_EQ(B->Set(u"NvLockMailbox", kMailboxGuid, C.Attr, C.Data), EFI_ACCESS_DENIED) << C.What;
    EXPECT_EQ(B->SetTrusted(u"NvLockMailbox", kMailboxGuid, C.Attr, C.Data), EFI_ACCESS_DENIED) << C.What;
    EXPECT_EQ(B->Mailbox(), 1u) << C.What;
  }
  // Locking from outside is fine.
  ASSERT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Set(u"NvLockMailbox", kMailboxGuid, A_BS, One), EFI_SUCCESS);
  EXPECT_EQ(B->Mailbox(), 1u);
  EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_BS, Ucs2(u"8charpwd")), EFI_SECURITY_VIOLATION);
}

TEST_F(PasswordLock, PasswordFieldsGuardedWhileLocked) {
  Boot(Installed(kUser, kAdmin));
  ASSERT_EQ(B->M->SignalReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(B->Attempt(Ucs2(u"wrong-pw")), EFI_SECURITY_VIOLATION);
  const Bytes Stored = B->Value(u"ZULVEMSetup", kStoreGuid);
  Bytes Cleared = Stored;
  std::fill(Cleared.begin() + 40, Cleared.begin() + 80, 0);
  Bytes FirstByte = Stored;
  FirstByte[0] ^= 1;
  Bytes Shorter(Stored.begin(), Stored.begin() + 79);
  Bytes Tail = Stored;
  Tail[80] = 0x77;
  Bytes Longer = Stored;
  Longer.push_back(9);

  struct Case {
    const char* What;
    UINT32 Attr;
    Bytes Data;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"delete", 0, {}, EFI_ACCESS_DENIED},
      {"delete carrying the current bytes", 0, Stored, EFI_ACCESS_DENIED},
      {"empty write", A_NV_BS_RT, {}, EFI_ACCESS_DENIED},
      {"administrator field cleared", A_NV_BS_RT, Cleared, EFI_ACCESS_DENIED},
      {"byte 0 changed", A_NV_BS_RT, FirstByte, EFI_ACCESS_DENIED},
      {"cut inside the fields", A_NV_BS_RT, Shorter, EFI_ACCESS_DENIED},
      // Longer than the known layout it would read as no password installed.
      {"grown past the layout", A_NV_BS_RT, Longer, EFI_ACCESS_DENIED},
      {"appended to", A_NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {1}, EFI_ACCESS_DENIED},
      {"byte 80 changed", A_NV_BS_RT, Tail, EFI_SUCCESS},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(B->Set(u"ZULVEMSetup", kStoreGuid, C.Attr, C.Data), C.Expected) << C.What;
    Bytes Now = B->Value(u"ZULVEMSetup", kStoreGuid);
    ASSERT_GE(Now.size(), 80u) << C.What;
    EXPECT_EQ(Bytes(Now.begin(), Now.begin() + 80), Bytes(Stored.begin(), Stored.begin() + 80)) << C.What;
  }
  // Trusted callers may change it, and anyone may once unlocked.
  EXPECT_EQ(B->SetTrusted(u"ZULVEMSetup", kStoreGuid, A_NV_BS_RT, FirstByte), EFI_SUCCESS);
  EXPECT_EQ(B->Value(u"ZULVEMSetup", kStoreGuid), FirstByte);
  ASSERT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Set(u"ZULVEMSetup", kStoreGuid, A_NV_BS_RT, Stored), EFI_SUCCESS);
  EXPECT_EQ(B->Value(u"ZULVEMSetup", kStoreGuid), Stored);
}

TEST_F(PasswordLock, LockedOnTheFirstHookedWriteAfterTheSwitchToRuntime) {
  Boot(Installed(kUser, kAdmin));
  ASSERT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  ASSERT_EQ(B->Code(vs::VarCommFnExitBootServices), EFI_SUCCESS);
  EXPECT_EQ(B->Lock().LockedMirror, 0) << "the switch alone does not lock";
  EXPECT_EQ(B->Set(u"Color", kOther, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(B->Lock().RuntimeLockApplied, 1);
  EXPECT_EQ(B->Lock().LockedMirror, 1);
  EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_NV_BS_RT, Ucs2(u"8charpwd")), EFI_SECURITY_VIOLATION);
  // The mailbox (still 0: its write cannot be made at runtime) is no longer re-read.
  EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_NV_BS_RT, Ucs2(u"8charpwd")), EFI_SECURITY_VIOLATION);
  // A right password still unlocks for the rest of the run.
  EXPECT_EQ(B->Set(u"$SETUPPASSWD", kPwGuid, A_NV_BS_RT, kUser), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Set(u"$SETUSERPASSWD", kPwGuid, A_NV_BS_RT, Ucs2(u"8charpwd")), vs::StatusPasswordHandled);
}

class WriteFilter : public PasswordLock {
 protected:
  void SetUp() override {
    auto Vars = Installed(kUser, kAdmin);
    Vars.push_back(Var(u"MonotonicCounter", vs::gFirmwareVendorGuid, A_NV_BS_RT, {0xFF, 0xFF, 0xFF, 0xFF}));
    Vars.push_back(Var(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {1, 2}));
    Boot(std::move(Vars));
    ASSERT_EQ(B->Code(vs::VarCommFnArmWriteFilter), EFI_SUCCESS);
    ASSERT_EQ(B->Attempt(Ucs2(u"wrong-pw")), EFI_SECURITY_VIOLATION);
  }
  static Bytes U32(uint32_t V) {
    Bytes B(4);
    std::memcpy(B.data(), &V, 4);
    return B;
  }
};

TEST_F(WriteFilter, CounterStepsByOneAndEssentialVariablesAreRefused) {
  // 0xFFFFFFFF + 1 wraps to 0.
  EXPECT_EQ(B->Set(u"MonotonicCounter", vs::gFirmwareVendorGuid, A_NV_BS_RT, U32(1)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"MonotonicCounter", vs::gFirmwareVendorGuid, A_NV_BS_RT, U32(0)), EFI_SUCCESS);
  EXPECT_EQ(B->Set(u"MonotonicCounter", vs::gFirmwareVendorGuid, A_NV_BS_RT, U32(2)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"MonotonicCounter", vs::gFirmwareVendorGuid, A_NV_BS_RT, {1, 0}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"MonotonicCounter", vs::gFirmwareVendorGuid, A_NV_BS_RT, U32(1)), EFI_SUCCESS);
  EXPECT_EQ(B->Value(u"MonotonicCounter", vs::gFirmwareVendorGuid), U32(1));

  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {3, 4}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"AnyVendorThing", vs::gFirmwareVendorGuid, A_NV_BS, {3}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"MemoryOverwriteRequestControl", gMorControlGuid, A_NV_BS_RT, {0}), EFI_SUCCESS);
  EXPECT_EQ(B->Set(u"Color", kOther, A_NV_BS, {1}), EFI_SUCCESS);
  // A time-based authenticated write passes the filter (it is verified on its own).
  std::u16string Pk = u"PK";
  EFI_GUID G = gEfiGlobalVariableGuid;
  EXPECT_EQ(vs::ProtectedWriteFilter(B->D(), Pk.data(), &G, A_NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                                     0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(vs::ProtectedWriteFilter(B->D(), Pk.data(), &G, A_NV_BS_RT, 0, nullptr), EFI_WRITE_PROTECTED);

  // Unlocked, the filter stands aside.
  ASSERT_EQ(B->Attempt(kAdmin), vs::StatusPasswordHandled);
  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {3, 4}), EFI_SUCCESS);
}

TEST_F(WriteFilter, PublishedEnableByteAndSuspendFunctionTurnItOff) {
  vs::VarDriver& D = B->D();
  auto* Enable = static_cast<UINT8*>(smmenv::GetSmmConfigurationTable(D.Env, vs::gWriteFilterEnableTableGuid));
  auto* Suspend = static_cast<vs::SuspendLockChecksFn*>(smmenv::GetSmmConfigurationTable(D.Env, vs::gLockCheckSuspendTableGuid));
  ASSERT_NE(Enable, nullptr);
  ASSERT_NE(Suspend, nullptr);
  EXPECT_EQ(*Enable, 1);
  *Enable = 0;
  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {3, 4}), EFI_SUCCESS);
  *Enable = 1;
  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {5, 6}), EFI_SECURITY_VIOLATION);
  ASSERT_EQ((*Suspend)(0), EFI_SUCCESS);
  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {5, 6}), EFI_SUCCESS);
  ASSERT_EQ((*Suspend)(1), EFI_SUCCESS);
  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {7, 8}), EFI_SECURITY_VIOLATION);
}

TEST_F(PasswordLock, TablesArePublishedOnlyOnceTheSwitchIsOn) {
  for (uint8_t Switch : {0, 1}) {
    SCOPED_TRACE(Switch);
    Boot({Var(u"Setup", kSetupGuid, A_NV_BS_RT, SetupWithSwitch(Switch))});
    ASSERT_EQ(B->Set(u"Color", kOther, A_NV_BS, {1}), EFI_SUCCESS);
    vs::VarDriver& D = B->D();
    void* Suspend = smmenv::GetSmmConfigurationTable(D.Env, vs::gLockCheckSuspendTableGuid);
    void* Enable = smmenv::GetSmmConfigurationTable(D.Env, vs::gWriteFilterEnableTableGuid);
    EXPECT_EQ(Suspend != nullptr, Switch != 0);
    EXPECT_EQ(Enable != nullptr, Switch != 0);
    if (Switch) {
      EXPECT_EQ(Enable, &D.Password.FilterEnable) << "the entry points at the byte itself";
      EXPECT_EQ(*static_cast<vs::SuspendLockChecksFn*>(Suspend), &vs::SuspendLockChecks);
    }
  }
}

TEST_F(PasswordLock, FilterNeedsTheArmingCode) {
  auto Vars = Installed(kUser, kAdmin);
  Vars.push_back(Var(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {1, 2}));
  Boot(std::move(Vars));
  ASSERT_EQ(B->Attempt(Ucs2(u"wrong-pw")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(B->Set(u"ConOut", gEfiGlobalVariableGuid, A_NV_BS_RT, {3, 4}), EFI_SUCCESS);
}

}  // namespace
