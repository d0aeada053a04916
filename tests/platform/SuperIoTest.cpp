// The Super I/O bracket around hooked writes, compared byte for byte with a
// reference sequence written out by hand from the board's register recipe,
// against a Super I/O whose power-on registers make every read-modify-write
// visible.
#include "tests/platform/PlatformFixture.h"

#include <cstdio>
#include <functional>
#include <ostream>
#include <sstream>

namespace emu {
void PrintTo(const PortAccess& A, std::ostream* Os) {
  char T[8];
  std::snprintf(T, sizeof(T), "%c%02x%02x", A.Write ? 'w' : 'r', A.Port, A.Value);
  *Os << T;
}
}  // namespace emu

namespace {

using namespace platformtest;
using emu::PortAccess;

// "w2e07" writes 07 to port 2E, "r2fff" reads FF from port 2F.
std::vector<PortAccess> Parse(const std::string& Text) {
  std::vector<PortAccess> Out;
  std::istringstream In(Text);
  std::string T;
  while (In >> T) {
    EXPECT_EQ(T.size(), 5u) << T;
    Out.push_back({T[0] == 'w', static_cast<uint16_t>(std::stoul(T.substr(1, 2), nullptr, 16)),
                   static_cast<uint8_t>(std::stoul(T.substr(3, 2), nullptr, 16))});
  }
  return Out;
}

// Register read-modify-write of device Dev, register Reg: read Old, write New.
std::string Rmw(const char* Dev, const char* Reg, const char* Old, const char* New) {
  std::string D(Dev), R(Reg);
  return " w2e07 w2f" + D + " w2e" + R + " r2f" + Old + " w2e07 w2f" + D + " w2e" + R + " w2f" + New;
}

const std::string kPreWrite = "w2e07 w2f0b w2e07 r2fff w2e87 w2e87" + Rmw("0b", "e6", "21", "61") +
                              Rmw("0d", "f0", "05", "85") + Rmw("08", "30", "00", "01") + Rmw("08", "f5", "0b", "09") +
                              " w2e07 w2f08 w2ef6 w2f00" + Rmw("08", "f7", "7f", "6f") + Rmw("08", "f5", "09", "01") +
                              " w2e07 w2f08 w2ef6 r2f00 w2e07 w2f08 w2ef6 w2f0f w2eaa";
const std::string kPostWrite = std::string(" wed55 wedaa wed55 wedaa wed55 wedaa wed55 wedaa wed55 wedaa") +
                               " wed55 wedaa wed55 wedaa wed55 wedaa wed55 wedaa wed55 wedaa" +
                               " w2e07 w2f0b w2e07 r2fff w2e87 w2e87" + Rmw("0b", "e6", "61", "21") +
                               Rmw("08", "30", "01", "01") + " w2e07 w2f08 w2ef6 w2f00" + Rmw("08", "f7", "6f", "6f") +
                               Rmw("08", "30", "01", "00") + " w2eaa";

emu::MachineConfig SuperIoBoard(bool ConfigOpen = false) {
  emu::MachineConfig C = BoardConfig({{u"Old", kOther, A_NV_BS, {1}}});
  C.Platform.Ports.SuperIoConfigOpen = ConfigOpen;
  return C;
}

// The registers as the reference expects them (start-up writes ran the
// sequences already), and an empty record.
void Prime(Board& B) {
  emu::PortIo& P = B.M->Plat().Ports();
  for (const emu::SuperIoRegisterValue& R : std::vector<emu::SuperIoRegisterValue>{
           {0x0B, 0xE6, 0x21}, {0x0D, 0xF0, 0x05}, {0x08, 0x30, 0x00}, {0x08, 0xF5, 0x0B}, {0x08, 0xF6, 0x33}, {0x08, 0xF7, 0x7F}})
    P.SetSuperIoRegister(R.Device, R.Register, R.Value);
  P.ClearLog();
}

TEST(SuperIoBracket, EveryHookedWriteRunsBothSequencesWhateverItsOutcome) {
  struct Case {
    const char* What;
    std::function<EFI_STATUS(Board&)> Write;
    bool Succeeds;
  };
  const Case Cases[] = {
      {"write that succeeds", [](Board& B) { return B.Set(u"Color", kOther, A_NV_BS, {1, 2}); }, true},
      {"refused by an earlier hook",
       [](Board& B) { return B.Set(u"NvLockMailbox", kMailboxGuid, A_BS_RT, Bytes(8, 0)); }, false},
      {"failing in the store", [](Board& B) { return B.Set(u"Old", kOther, A_NV_BS, Bytes(0x10000, 7)); }, false},
      {"trusted write", [](Board& B) { return B.SetTrusted(u"Color", kOther, A_NV_BS, {3}); }, true},
  };
  const std::vector<PortAccess> Reference = Parse(kPreWrite + kPostWrite);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Board B(SuperIoBoard());
    Prime(B);
    EXPECT_EQ(C.Write(B) == EFI_SUCCESS, C.Succeeds);
    EXPECT_EQ(B.M->Plat().Ports().Log(), Reference);
    // What the sequences leave behind.
    emu::PortIo& P = B.M->Plat().Ports();
    EXPECT_FALSE(P.SuperIoConfigOpen());
    EXPECT_EQ(P.SuperIoRegister(0x0B, 0xE6), 0x21);
    EXPECT_EQ(P.SuperIoRegister(0x0D, 0xF0), 0x85);
    EXPECT_EQ(P.SuperIoRegister(0x08, 0x30), 0x00);
    EXPECT_EQ(P.SuperIoRegister(0x08, 0xF5), 0x01);
    EXPECT_EQ(P.SuperIoRegister(0x08, 0xF6), 0x00);
    EXPECT_EQ(P.SuperIoRegister(0x08, 0xF7), 0x6F);
  }
}

TEST(SuperIoBracket, RequestsRefusedBeforeTheHooksTouchNoPort) {
  Board B(SuperIoBoard());
  Prime(B);
  EXPECT_EQ(B.Set(u"Color", kOther, EFI_VARIABLE_RUNTIME_ACCESS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Set(u"", kOther, A_NV_BS, {1}), EFI_INVALID_PARAMETER);
  Bytes Data;
  EXPECT_EQ(B.Get(u"Old", kOther, &Data), EFI_SUCCESS);
  EXPECT_TRUE(B.M->Plat().Ports().Log().empty());
}

TEST(SuperIoBracket, AlreadyOpenConfigurationModeIsLeftOpen) {
  Board B(SuperIoBoard(true));
  Prime(B);
  emu::PortIo& P = B.M->Plat().Ports();
  ASSERT_EQ(B.Set(u"Color", kOther, A_NV_BS, {1}), EFI_SUCCESS);
  // The probe reads back the device it selected, so neither sequence sends the exit key.
  const std::vector<PortAccess>& Log = P.Log();
  ASSERT_GE(Log.size(), 4u);
  EXPECT_EQ(Log[3], (PortAccess{false, 0x2E + 1, 0x0B}));
  for (const PortAccess& A : Log) EXPECT_FALSE(A.Write && A.Port == 0x2E && A.Value == 0xAA);
  EXPECT_TRUE(P.SuperIoConfigOpen());
  EXPECT_EQ(P.SuperIoRegister(0x0D, 0xF0), 0x85);
}

}  // namespace
