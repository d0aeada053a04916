// Setting-provider hooks against the emulated provider in the SMM
// configuration table: values laid over reads, new values handed over after
// successful writes, and every way the provider can answer badly.
#include "tests/platform/PlatformFixture.h"

#include "emu/PlatformDescription.h"
#include "varstore/platform/SettingProvider.h"

namespace {

using namespace platformtest;

const EFI_GUID kSaGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr uint64_t kRow0 = 0x800000000000700BULL;   // "Setup" 0xCBD, 1 byte
constexpr uint64_t kRow1 = 0x800000000000700CULL;   // "Setup" 0xCBE, 1 byte
constexpr uint64_t kRow8 = 0x8000000000007001ULL;   // "SaSetup" 0xFA, 1 byte
constexpr uint64_t kRow10 = 0x8000000000007003ULL;  // "SaSetup" 0xFB, 31 bytes
constexpr uint64_t kRow11 = 0x8000000000007004ULL;  // "SaSetup" 0x11A, 31 bytes
constexpr uint64_t kRow12 = 0x8000000000007005ULL;  // "SaSetup" 0x139, 31 bytes
constexpr uint64_t kRow9 = 0x8000000000007002ULL;   // "SaSetup" 0x3E9, 1 byte

const Bytes kSetup = SetupWithSwitch(0);  // switch off: the password rules stay out of these tests

emu::MachineConfig ProviderBoard(std::vector<emu::ProvidedSetting> Settings, bool Present = true) {
  emu::MachineConfig C = BoardConfig({{u"Setup", kSetupGuid, A_NV_BS_RT, kSetup}});
  C.SettingProvider.Present = Present;
  C.SettingProvider.Settings = std::move(Settings);
  return C;
}

emu::ProvidedSetting Answer(uint64_t Id, Bytes Value) {
  emu::ProvidedSetting S;
  S.SettingId = Id;
  S.Value = std::move(Value);
  return S;
}

TEST(SettingProviderRead, ValuesOfTheRightSizeAreLaidOverTheStoredData) {
  Board B(ProviderBoard({Answer(kRow0, {0x01}), Answer(kRow1, {0x02})}));
  Bytes Got;
  ASSERT_EQ(B.Get(u"Setup", kSetupGuid, &Got, 0x1000), EFI_SUCCESS);
  Bytes Expected = kSetup;
  Expected[0xCBD] = 0x01;
  Expected[0xCBE] = 0x02;
  EXPECT_EQ(Got, Expected);
  // The store itself is unchanged.
  B.M->Config().SettingProvider.Present = false;
  ASSERT_EQ(B.M->Reboot(), EFI_SUCCESS);
  EXPECT_EQ(B.Value(u"Setup", kSetupGuid), kSetup);
}

TEST(SettingProviderRead, BadAnswersLeaveTheStoredValue) {
  auto Sized = [](uint64_t Size) {
    emu::ProvidedSetting S = Answer(kRow0, {0x01, 0x01});
    S.Size = Size;
    return S;
  };
  emu::ProvidedSetting NullValue = Answer(kRow0, {0x01});
  NullValue.NullValue = true;
  emu::ProvidedSetting Fails = Answer(kRow0, {0x01});
  Fails.GetStatus = EFI_DEVICE_ERROR;
  struct Case {
    const char* What;
    std::vector<emu::ProvidedSetting> Settings;
    bool Present;
  };
  const std::vector<Case> Cases = {
      {"wrong size", {Answer(kRow0, {0x01, 0x01})}, true},
      {"size 0", {Sized(0)}, true},
      {"huge size", {Sized(~0ULL)}, true},
      {"null value pointer", {NullValue}, true},
      {"error", {Fails}, true},
      {"not found", {}, true},
      {"no provider", {Answer(kRow0, {0x01})}, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Board B(ProviderBoard(C.Settings, C.Present));
    Bytes Got;
    UINT32 Attr = 0;
    ASSERT_EQ(B.Get(u"Setup", kSetupGuid, &Got, 0x1000, &Attr), EFI_SUCCESS);
    EXPECT_EQ(Got, kSetup);
    EXPECT_EQ(Attr, A_NV_BS_RT);
  }
}

TEST(SettingProviderRead, TooSmallABufferPassesToTheCoreWithTheCallersSize) {
  Board B(ProviderBoard({Answer(kRow0, {0x01})}));
  vs::VariableServicesTable* T = B.M->SmmVariable();
  std::u16string Name = u"Setup";
  EFI_GUID G = kSetupGuid;
  // Only the first 100 bytes are the caller's; the rest shows any write past them.
  Bytes Buffer(0x1000, 0xEE);
  UINTN Size = 100;
  EXPECT_EQ(T->GetVariable(Name.data(), &G, nullptr, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, kSetup.size());
  EXPECT_EQ(Buffer, Bytes(0x1000, 0xEE));
  // Through the communication buffer as well.
  Bytes Got;
  EXPECT_EQ(B.Get(u"Setup", kSetupGuid, &Got, 100), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Got.size(), kSetup.size());
}

TEST(SettingProviderRead, ARangePastTheStoredDataIsNotApplied) {
  // A "SaSetup" ending inside row 12's range gets rows 8, 10 and 11, not 12 or 9.
  emu::MachineConfig C = ProviderBoard({Answer(kRow8, {0x55}), Answer(kRow10, Bytes(31, 0x66)),
                                        Answer(kRow11, Bytes(31, 0x77)), Answer(kRow12, Bytes(31, 0x88)),
                                        Answer(kRow9, {0x99})});
  const Bytes Sa(0x139 + 0x1E, 0x10);
  C.FlashVariables.push_back({u"SaSetup", kSaGuid, A_NV_BS_RT, Sa});
  Board B(C);
  Bytes Got;
  ASSERT_EQ(B.Get(u"SaSetup", kSaGuid, &Got), EFI_SUCCESS);
  Bytes Expected = Sa;
  Expected[0xFA] = 0x55;
  std::fill(Expected.begin() + 0xFB, Expected.begin() + 0xFB + 31, 0x66);
  std::fill(Expected.begin() + 0x11A, Expected.begin() + 0x11A + 31, 0x77);
  EXPECT_EQ(Got, Expected);
}

TEST(SettingProviderWrite, SuccessfulWritesAreHandedOverRowByRow) {
  emu::MachineConfig C = ProviderBoard({});
  C.FlashVariables.push_back({u"SaSetup", kSaGuid, A_NV_BS_RT, Bytes(0x400, 0)});
  Board B(C);
  B.M->Provider().ClearCalls();
  // Ends one byte before the end of row 12's range.
  Bytes Sa(0x139 + 0x1E, 0x10);
  Sa[0xFA] = 0x01;
  ASSERT_EQ(B.Set(u"SaSetup", kSaGuid, A_NV_BS_RT, Sa), EFI_SUCCESS);
  const std::vector<emu::SettingCall> Expected = {
      {true, kRow8, {0x01}},
      {true, kRow10, Bytes(Sa.begin() + 0xFB, Sa.begin() + 0xFB + 31)},
      {true, kRow11, Bytes(Sa.begin() + 0x11A, Sa.begin() + 0x11A + 31)},
  };
  EXPECT_EQ(B.M->Provider().Calls(), Expected);
  // The provider now answers reads with what it was given.
  ASSERT_NE(B.M->Provider().Find(kRow8), nullptr);
  EXPECT_EQ(B.M->Provider().Find(kRow8)->Value, Bytes{0x01});
}

TEST(SettingProviderWrite, FailedAppendedAndOtherWritesDoNotReachIt) {
  Board B(ProviderBoard({}));
  B.M->Provider().ClearCalls();
  // Refused by the write path: runtime access without boot-service access.
  EXPECT_EQ(B.Set(u"Setup", kSetupGuid, EFI_VARIABLE_RUNTIME_ACCESS, kSetup), EFI_INVALID_PARAMETER);
  // Failing in the store: too large a value.
  EXPECT_NE(B.Set(u"Setup", kSetupGuid, A_NV_BS_RT, Bytes(0x10000, 0)), EFI_SUCCESS);
  // An appended value does not start at offset 0 of the variable.
  EXPECT_EQ(B.Set(u"Setup", kSetupGuid, A_NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, Bytes(0xD00, 1)), EFI_SUCCESS);
  // Another variable, and "Setup" under another GUID.
  EXPECT_EQ(B.Set(u"Setup2", kSetupGuid, A_NV_BS_RT, kSetup), EFI_SUCCESS);
  EXPECT_EQ(B.Set(u"Setup", kOther, A_NV_BS_RT, kSetup), EFI_SUCCESS);
  EXPECT_TRUE(B.M->Provider().Calls().empty());
}

TEST(SettingProviderWrite, WriteProtectedAnswerIsFollowedByOneGet) {
  emu::ProvidedSetting Protected = Answer(kRow0, {0x07});
  Protected.SetStatus = EFI_WRITE_PROTECTED;
  emu::ProvidedSetting Broken = Answer(kRow1, {0x08});
  Broken.SetStatus = EFI_DEVICE_ERROR;
  Board B(ProviderBoard({Protected, Broken}));
  B.M->Provider().ClearCalls();
  Bytes S = kSetup;
  S[0xCBD] = 0x01;
  S[0xCBE] = 0x02;
  ASSERT_EQ(B.Set(u"Setup", kSetupGuid, A_NV_BS_RT, S), EFI_SUCCESS) << "the provider's refusal is not the caller's";
  const std::vector<emu::SettingCall> Calls = B.M->Provider().Calls();
  ASSERT_GE(Calls.size(), 3u);
  EXPECT_EQ(Calls[0], (emu::SettingCall{true, kRow0, {0x01}}));
  EXPECT_EQ(Calls[1], (emu::SettingCall{false, kRow0, {}}));
  EXPECT_EQ(Calls[2], (emu::SettingCall{true, kRow1, {0x02}}));
  for (size_t I = 3; I < Calls.size(); ++I) EXPECT_TRUE(Calls[I].Set) << "only the refused row is asked again";
  // The store took the write; the provider kept its values.
  B.M->Config().SettingProvider.Present = false;
  ASSERT_EQ(B.M->Reboot(), EFI_SUCCESS);
  EXPECT_EQ(B.Value(u"Setup", kSetupGuid), S);
}

TEST(SettingProviderDescription, SettingsFromThePlatformDescription) {
  emu::MachineConfig C;
  std::string Error;
  ASSERT_TRUE(emu::ParsePlatformDescription(R"({"setting_provider": {"settings": [
      {"id": "0x800000000000700B", "value": "01"},
      {"id": "0x800000000000700C", "value": "02 02", "size": 1, "set_status": "EFI_WRITE_PROTECTED"},
      {"id": 5, "null_value": true, "status": "EFI_NOT_FOUND"}]}})",
                                           &C, &Error))
      << Error;
  EXPECT_TRUE(C.SettingProvider.Present);
  ASSERT_EQ(C.SettingProvider.Settings.size(), 3u);
  EXPECT_EQ(C.SettingProvider.Settings[0].SettingId, kRow0);
  EXPECT_EQ(C.SettingProvider.Settings[1].Size, std::optional<uint64_t>(1));
  EXPECT_EQ(C.SettingProvider.Settings[1].SetStatus, EFI_WRITE_PROTECTED);
  EXPECT_TRUE(C.SettingProvider.Settings[2].NullValue);
  EXPECT_EQ(C.SettingProvider.Settings[2].GetStatus, EFI_NOT_FOUND);
  emu::MachineConfig Absent;
  ASSERT_TRUE(emu::ParsePlatformDescription(R"({"setting_provider": {"present": false}})", &Absent, &Error));
  EXPECT_FALSE(Absent.SettingProvider.Present);
  for (const char* Bad : {R"({"setting_provider": {"settings": [{"value": "01"}]}})",
                          R"({"setting_provider": {"settings": [{"id": 1, "colour": 1}]}})"}) {
    emu::MachineConfig E;
    EXPECT_FALSE(emu::ParsePlatformDescription(Bad, &E, &Error)) << Bad;
  }
}

}  // namespace
