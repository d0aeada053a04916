// Secure Boot mode variables, transitions and guards, through the driver's
// SetVariable/GetVariable on an emulated machine. Key writes here need no
// signature (no PK yet, or the pre-boot window grants them), so the payloads
// are plain SHA-256 lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emu/PlatformDescription.h"
#include "tests/secureboot/SecureBootFixture.h"

using namespace sbtest;

namespace {

Bytes PkPayload() { return SigList(gEfiCertSha256Guid, {Hash(1)}); }

// An unsigned time-based write, accepted while no PK is enrolled or while the
// window grants key changes.
EFI_STATUS WriteKey(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, const Bytes& Payload,
                    const EFI_TIME& Time, UINT32 Attributes = A_KEY) {
  return M.SetVariable(Name, Guid, Attributes, Auth2(Time, {}, Payload));
}

struct Booted {
  emu::Machine M;
  explicit Booted(const MachineOptions& O = {}) : M(SecureBootConfig(O)) {
    EXPECT_TRUE(M.Valid()) << M.Error();
    EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  }
};

TEST(SecureBootMode, FreshStoreIsInSetupModeAndPkEnrollmentAndDeletionMoveIt) {
  Booted B;
  emu::Machine& M = B.M;
  // No PK: the mode settles to Setup at load.
  EXPECT_EQ(Mode(M), 1);
  EXPECT_EQ(Byte(M, u"SetupMode"), 1);
  EXPECT_EQ(State(M).VendorKeys, 1);

  ASSERT_EQ(WriteKey(M, u"PK", kGlobal, PkPayload(), At(2024)), EFI_SUCCESS);
  EXPECT_EQ(Mode(M), 0);
  EXPECT_EQ(Byte(M, u"SetupMode"), 0);
  EXPECT_EQ(State(M).Mode, vs::SECURE_BOOT_MODE_USER);
  EXPECT_TRUE(vs::IsPkEnrolled(State(M)));

  // The window grants key changes ("SystemAccess" 0, settings byte 1 set): an
  // empty payload deletes PK without a signature.
  ASSERT_EQ(WriteKey(M, u"PK", kGlobal, {}, At(2024, 2)), EFI_SUCCESS);
  EXPECT_FALSE(Read(M, u"PK", kGlobal));
  EXPECT_EQ(Mode(M), 1);
  EXPECT_EQ(Byte(M, u"SetupMode"), 1);

  // The mode survives a reboot.
  ASSERT_EQ(WriteKey(M, u"PK", kGlobal, PkPayload(), At(2024, 3)), EFI_SUCCESS);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(State(M).Mode, vs::SECURE_BOOT_MODE_USER);
  EXPECT_EQ(Mode(M), 0);
}

TEST(SecureBootMode, AuditEntersDeployedOnPkEnrollAndDeployedReturnsToSetupOnDelete) {
  MachineOptions O;
  O.Flash.push_back(Var(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {2}));
  Booted B(O);
  emu::Machine& M = B.M;
  EXPECT_EQ(State(M).Mode, vs::SECURE_BOOT_MODE_AUDIT);
  ASSERT_EQ(WriteKey(M, u"PK", kGlobal, PkPayload(), At(2024)), EFI_SUCCESS);
  EXPECT_EQ(Mode(M), 3);
  EXPECT_EQ(Byte(M, u"SetupMode"), 0);
  ASSERT_EQ(WriteKey(M, u"PK", kGlobal, {}, At(2024, 2)), EFI_SUCCESS);
  EXPECT_EQ(Mode(M), 1);
  EXPECT_EQ(Byte(M, u"SetupMode"), 1);
}

// A power cut between the PK write and the mode write leaves them disagreeing;
// the next load settles the mode from PK.
TEST(SecureBootMode, LoadSettlesAModeThatDisagreesWithPk) {
  struct Case {
    const char* What;
    uint8_t StoredMode;
    bool Pk;
    int Mode;
    int SetupMode;
  };
  const Case Cases[] = {
      {"Setup with PK enrolled", 1, true, 0, 0},
      {"User without PK", 0, false, 1, 1},
      {"User with PK stays", 0, true, 0, 0},
      {"Setup without PK stays", 1, false, 1, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    MachineOptions O;
    O.Flash.push_back(Var(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {C.StoredMode}));
    if (C.Pk) O.Flash.push_back(Var(u"PK", kGlobal, A_KEY, PkPayload()));
    Booted B(O);
    EXPECT_EQ(Mode(B.M), C.Mode);
    EXPECT_EQ(Byte(B.M, u"SetupMode"), C.SetupMode);
  }
}

TEST(SecureBootMode, VendorKeysClearOnceAGrantedKeyChangeIsMadeInUserMode) {
  MachineOptions O;
  O.Flash.push_back(Var(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {0}));
  O.Flash.push_back(Var(u"PK", kGlobal, A_KEY, PkPayload()));
  Booted B(O);
  emu::Machine& M = B.M;
  ASSERT_EQ(State(M).VendorKeys, 1);
  ASSERT_EQ(WriteKey(M, u"db", kImageDb, SigList(gEfiCertSha256Guid, {Hash(2)}), At(2024)), EFI_SUCCESS);
  EXPECT_EQ(State(M).VendorKeys, 0);
  EXPECT_EQ(Byte(M, u"VendorKeysNv", vs::gVendorKeysNvGuid), 0);
  EXPECT_EQ(Byte(M, u"VendorKeys"), 0);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(State(M).VendorKeys, 0);
}

TEST(SecureBootMode, SetupModeChangesInPlaceInTheVolatileStore) {
  Booted B;
  emu::Machine& M = B.M;
  ASSERT_EQ(Byte(M, u"SetupMode"), 1);
  const UINT8* FreeBefore = M.Driver()->StoreSet.Volatile->Free;
  ASSERT_EQ(WriteKey(M, u"PK", kGlobal, PkPayload(), At(2024)), EFI_SUCCESS);
  EXPECT_EQ(Byte(M, u"SetupMode"), 0);
  EXPECT_EQ(M.Driver()->StoreSet.Volatile->Free, FreeBefore) << "a 1-byte mode value needs no new record";
}

TEST(SecureBootEnable, ReadGivesSecureBootWithItsAttributes) {
  MachineOptions O;
  Booted B(O);
  emu::Machine& M = B.M;
  ASSERT_EQ(M.SetVariable(u"SecureBoot", kGlobal, A_BS_RT, {1}), EFI_SUCCESS);
  Bytes Data;
  UINT32 Attributes = 0;
  // A 1-byte buffer: the hook answers with "SecureBoot".
  auto* Smm = M.SmmVariable();
  CHAR16 Name[] = u"SecureBootEnable";
  EFI_GUID Guid = vs::gSecureBootEnableGuid;
  UINT8 Value = 0xAA;
  UINTN Size = 1;
  ASSERT_EQ(Smm->GetVariable(Name, &Guid, &Attributes, &Size, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 1);
  EXPECT_EQ(Attributes, A_BS_RT);
  // Any other size is an ordinary request for a variable that does not exist.
  UINT8 Two[2];
  Size = 2;
  EXPECT_EQ(Smm->GetVariable(Name, &Guid, &Attributes, &Size, Two), EFI_NOT_FOUND);
}

TEST(SecureBootEnable, WriteSetsBitZeroOfTheSettingsWhileAllowed) {
  Booted B;
  emu::Machine& M = B.M;
  Bytes Settings = kDefaultSetup;
  Settings[0] = 1;
  ASSERT_EQ(M.SetVariable(u"SecureBootSetup", vs::gSecureBootSetupGuid, A_NV_BS, Settings), EFI_SUCCESS);
  // Only bit 0 of the value counts; the caller's attributes are not used.
  EXPECT_EQ(M.SetVariable(u"SecureBootEnable", vs::gSecureBootEnableGuid, A_NV_BS_RT, {0xFE}), EFI_SUCCESS);
  UINT32 Attributes = 0;
  auto After = Read(M, u"SecureBootSetup", vs::gSecureBootSetupGuid, &Attributes);
  ASSERT_TRUE(After);
  EXPECT_EQ(*After, kDefaultSetup);
  EXPECT_EQ(Attributes, A_NV_BS);
  EXPECT_FALSE(Read(M, u"SecureBootEnable", vs::gSecureBootEnableGuid)) << "never stored";

  CloseWindow(M);
  EXPECT_EQ(M.SetVariable(u"SecureBootEnable", vs::gSecureBootEnableGuid, A_NV_BS, {1}), EFI_WRITE_PROTECTED);
  M.Plat().Ports().SetCmos(vs::CMOS_SECURE_BOOT_INDEX, vs::CMOS_SECURE_BOOT_OVERRIDE);
  EXPECT_EQ(M.SetVariable(u"SecureBootEnable", vs::gSecureBootEnableGuid, A_NV_BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Byte(M, u"SecureBootSetup", vs::gSecureBootSetupGuid), 1);
}

TEST(SecureBootSetupGuard, AllowsSevenByteWritesOnlyWhileTheWindowIsOpenAndAccessGranted) {
  struct Case {
    const char* What;
    bool SystemAccess;
    bool Close;
    uint8_t Cmos;
    size_t Size;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"open, granted, 7 bytes", true, false, 0, 7, EFI_SUCCESS},
      {"open, granted, 6 bytes", true, false, 0, 6, EFI_WRITE_PROTECTED},
      {"open, no SystemAccess", false, false, 0, 7, EFI_WRITE_PROTECTED},
      {"closed", true, true, 0, 7, EFI_WRITE_PROTECTED},
      {"closed, CMOS override, 9 bytes", true, true, vs::CMOS_SECURE_BOOT_OVERRIDE, 9, EFI_SUCCESS},
      {"other CMOS bits do not override", true, true, 0xFB, 7, EFI_WRITE_PROTECTED},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    MachineOptions O;
    O.SystemAccessZero = C.SystemAccess;
    O.Cmos78 = C.Cmos;
    Booted B(O);
    if (C.Close) CloseWindow(B.M);
    Bytes Value(C.Size, 0x01);
    EXPECT_EQ(B.M.SetVariable(u"SecureBootSetup", vs::gSecureBootSetupGuid, A_NV_BS, Value), C.Expected);
    auto Stored = Read(B.M, u"SecureBootSetup", vs::gSecureBootSetupGuid);
    ASSERT_TRUE(Stored);
    EXPECT_EQ(*Stored == Value, C.Expected == EFI_SUCCESS);
  }
}

TEST(SystemAccess, OnlyZeroWithBootServiceAttributesGrants) {
  struct Case {
    UINT32 Attributes;
    Bytes Value;
    bool Granted;
  };
  const Case Cases[] = {
      {A_BS, {0}, true},
      {A_BS, {1}, false},
      {A_BS_RT, {0}, false},
      {A_BS, {0, 0}, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "attributes " << C.Attributes << " size " << C.Value.size());
    MachineOptions O;
    O.SystemAccessZero = false;
    emu::MachineConfig Config = SecureBootConfig(O);
    Config.BootSide.VolatileVariables.push_back(Var(u"SystemAccess", vs::gSystemAccessGuid, C.Attributes, C.Value));
    emu::Machine M(Config);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(vs::SystemAccessGranted(State(M)), C.Granted);
  }
}

TEST(ReadOnlyModeGuard, ModeVariablesAreCreatedOnceAndOnlyInTheWindow) {
  Booted B;
  emu::Machine& M = B.M;
  EXPECT_EQ(M.SetVariable(u"AuditMode", kGlobal, A_BS_RT, {0}), EFI_SUCCESS);
  EXPECT_EQ(M.SetVariable(u"AuditMode", kGlobal, A_BS_RT, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(M.SetVariable(u"SetupMode", kGlobal, A_BS_RT, {0}), EFI_WRITE_PROTECTED) << "the driver made it";
  EXPECT_EQ(M.SetVariable(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(M.SetVariable(u"SetupMode", kVendor, A_BS_RT, {0}), EFI_SUCCESS) << "another GUID is not guarded";
  EXPECT_EQ(M.SetVariable(u"VendorKeysNv", vs::gVendorKeysNvGuid, A_NV_BS, {0}), EFI_SUCCESS) << "absent: created once";
  CloseWindow(M);
  EXPECT_EQ(M.SetVariable(u"DeployedMode", kGlobal, A_BS_RT, {0}), EFI_WRITE_PROTECTED);
}

// The window must not outlive the boot: the switch to runtime closes it even
// when the closing protocol never came.
TEST(PreBootWindow, ClosedOnceTheServicesRunAtRuntime) {
  MachineOptions O;
  O.Flash.push_back(Var(u"PK", kGlobal, A_KEY, PkPayload()));
  Booted B(O);
  emu::Machine& M = B.M;
  ASSERT_TRUE(vs::IsKeyChangeAuthorized(State(M)));
  SwitchToRuntime(M);
  EXPECT_FALSE(vs::IsKeyChangeAuthorized(State(M)));
  EXPECT_FALSE(vs::PreBootWindowOpen(State(M)));
  // An unsigned key write now needs PK's signature.
  EXPECT_EQ(CommSetVariable(M, u"db", kImageDb, A_KEY, Auth2(At(2030), {}, SigList(gEfiCertSha256Guid, {Hash(3)}))),
            EFI_SECURITY_VIOLATION);
}

TEST(PreBootWindow, ClosingNotificationIsRegisteredWhenTheStateFailsToLoad) {
  MachineOptions O;
  O.SecureBootSetup = false;  // "SecureBootSetup" absent: the load fails
  Booted B(O);
  emu::Machine& M = B.M;
  EXPECT_TRUE(vs::PreBootWindowOpen(State(M)));
  EXPECT_EQ(State(M).Crypto, nullptr) << "the crypto service is not taken after a failed load";
  EXPECT_EQ(WriteKey(M, u"db", kImageDb, SigList(gEfiCertSha256Guid, {Hash(4)}), At(2024)), EFI_UNSUPPORTED);
  CloseWindow(M);
  EXPECT_FALSE(vs::PreBootWindowOpen(State(M)));
  EXPECT_FALSE(vs::IsKeyChangeAuthorized(State(M)));
}

TEST(ClassifyKeyVar, NamesAndGuids) {
  struct Case {
    const char16_t* Name;
    const EFI_GUID* Guid;
    vs::KeyVarKind Kind;
  };
  const Case Cases[] = {
      {u"PK", &kGlobal, vs::KEY_VAR_PK},
      {u"KEK", &kGlobal, vs::KEY_VAR_KEK},
      {u"PK", &kVendor, vs::KEY_VAR_PRIVATE},
      {u"PKX", &kGlobal, vs::KEY_VAR_PRIVATE},
      {u"db", &kImageDb, vs::KEY_VAR_SECURITY_DATABASE},
      {u"anything", &kImageDb, vs::KEY_VAR_SECURITY_DATABASE},
      {u"PK", &kImageDb, vs::KEY_VAR_SECURITY_DATABASE},
      {u"OsRecoveryOrder", &kGlobal, vs::KEY_VAR_OS_RECOVERY},
      {u"OsRecoveryOrder", &kVendor, vs::KEY_VAR_PRIVATE},
      {u"OsRecovery0001", &kVendor, vs::KEY_VAR_OS_RECOVERY},
      {u"OsRecoveryFFFF", &kGlobal, vs::KEY_VAR_OS_RECOVERY},
      {u"OsRecovery1", &kVendor, vs::KEY_VAR_PRIVATE},
      {u"OsRecovery001a", &kVendor, vs::KEY_VAR_PRIVATE},
      {u"OsRecovery00010", &kVendor, vs::KEY_VAR_PRIVATE},
      {u"OsRecovery", &kVendor, vs::KEY_VAR_PRIVATE},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(vs::ClassifyKeyVar(reinterpret_cast<const CHAR16*>(C.Name), C.Guid), C.Kind)
        << std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)).size();
  }
}

TEST(TimeToSeconds, CalendarAndValidity) {
  struct Case {
    EFI_TIME Time;
    EFI_STATUS Status;
    UINT64 Seconds;
  };
  const Case Cases[] = {
      {At(1970, 1, 1), EFI_SUCCESS, 0},
      {At(2000, 3, 1), EFI_SUCCESS, 951868800},
      {At(2038, 1, 19, 3, 14, 8), EFI_SUCCESS, 2147483648ULL},
      {At(2100, 3, 1), EFI_SUCCESS, 4107542400ULL},  // 2100 is not a leap year
      {At(9999, 12, 31, 23, 59, 59), EFI_SUCCESS, 253402300799ULL},
      {At(2024, 2, 31), EFI_SUCCESS, 1709337600ULL},  // the day is not checked against the month
      {At(1969, 12, 31), EFI_INVALID_PARAMETER, 0},
      {At(2024, 13, 1), EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 0), EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 1, 24), EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 1, 0, 60), EFI_INVALID_PARAMETER, 0},
      {At(2024, 1, 1, 0, 0, 60), EFI_SUCCESS, 1704067260ULL},
      {At(2024, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& C : Cases) {
    UINT64 S = 1;
    EXPECT_EQ(vs::TimeToSeconds(C.Time, &S), C.Status) << C.Time.Year << "-" << int(C.Time.Month);
    EXPECT_EQ(S, C.Seconds) << C.Time.Year << "-" << int(C.Time.Month);
  }
}

}  // namespace

namespace {

// The default emulated platform ships the settings, so Secure Boot works on it
// out of the box; one without "SecureBootSetup" fails the state load only.
TEST(SecureBootPlatform, DefaultMachineShipsTheSettings) {
  {
    emu::Machine M;
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    UINT32 Attributes = 0;
    EXPECT_EQ(Read(M, u"SecureBootSetup", vs::gSecureBootSetupGuid, &Attributes), kDefaultSetup);
    EXPECT_EQ(Attributes, A_NV_BS);
    EXPECT_TRUE(vs::SystemAccessGranted(State(M)));
    EXPECT_NE(State(M).Crypto, nullptr);
    EXPECT_TRUE(vs::IsKeyChangeAuthorized(State(M)));
  }
  {
    emu::MachineConfig C;
    std::string Error;
    ASSERT_TRUE(emu::ParsePlatformDescription(R"({"secure_boot_settings": false, "cmos": {"0x78": "04"}})", &C, &Error))
        << Error;
    EXPECT_EQ(C.Platform.Ports.Cmos[0x78], 0x04);
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS) << "the load goes on without Secure Boot";
    EXPECT_FALSE(Read(M, u"SecureBootSetup", vs::gSecureBootSetupGuid));
    EXPECT_EQ(State(M).Crypto, nullptr);
  }
}

}  // namespace

namespace {

// A mode byte stored in flash is never changed in the memory image alone: the
// image and the flash must agree, so what a read gives survives a reboot. Nor
// is the flash record rewritten in place: only store writes change it.
TEST(SecureBootMode, ModeByteInFlashIsNotPatchedInMemoryOnly) {
  MachineOptions O;
  O.Flash.push_back(Var(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {1}));
  O.Flash.push_back(Var(u"SetupMode", kGlobal, A_NV_BS_RT, {1}));
  Booted B(O);
  emu::Machine& M = B.M;
  // The record as laid out: its ASCII name, then its one data byte.
  const std::string Name("SetupMode");
  const uint8_t* Flash = M.Flash().Data();
  const uint8_t* End = Flash + M.Flash().Size();
  const uint8_t* Found = std::search(Flash, End, Name.begin(), Name.end());
  ASSERT_NE(Found, End);
  const size_t DataOffset = static_cast<size_t>(Found - Flash) + Name.size() + 1;
  ASSERT_EQ(Flash[DataOffset], 1);

  WriteKey(M, u"PK", kGlobal, PkPayload(), At(2024));
  EXPECT_EQ(Mode(M), 0);
  EXPECT_EQ(Flash[DataOffset], 1) << "the stored record was patched in place";
  const int Before = Byte(M, u"SetupMode");
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Byte(M, u"SetupMode"), Before) << "memory and flash disagreed";
}

}  // namespace
