// Port I/O through the SMM system table's CPU I/O services: the driver-side
// helpers, the devices behind the ports, the access record, and the platform
// description keys that set the devices' power-on contents.
#include <gtest/gtest.h>

#include <vector>

#include "emu/Platform.h"
#include "emu/PlatformDescription.h"
#include "smmenv/SmmEnv.h"

namespace {

using emu::PortAccess;

// Sends port reads and writes through the SMM services of an emulated platform and checks what
// reached the devices. A new platform is built for each fixture test, with one CMOS byte and one
// Super I/O register already set. The helpers find it through Env.Smst, which is set in the
// constructor and fetched again after a restart. The access log and the device accessors of
// P.Ports() then show the effect of the calls. The last test needs no platform and only parses
// description text into a config.
class PortIoTest : public ::testing::Test {
 protected:
  static emu::PlatformConfig Config() {
    emu::PlatformConfig C;
    C.SmramSize = 1 << 20;
    C.Ports.Cmos[0x78] = 0x5A;
    C.Ports.SuperIo.push_back({0x0B, 0xE6, 0x21});
    return C;
  }
  PortIoTest() : P(Config()) { Env.Smst = P.Smst(); }

  emu::Platform P;
  smmenv::SmmEnv Env{};
};

TEST_F(PortIoTest, CmosHelpersGoThroughIndexAndDataPortsAndSurviveRestart) {
  UINT8 V = 0;
  ASSERT_EQ(smmenv::CmosRead8(Env, 0x78, &V), EFI_SUCCESS);
  EXPECT_EQ(V, 0x5A);
  ASSERT_EQ(smmenv::CmosWrite8(Env, 0x78, 0x01), EFI_SUCCESS);
  // Entries read {write, port, value}. Each helper first writes the index to port 0x70 and then
  // moves the data byte through 0x71, so one read and one write leave four entries.
  const std::vector<PortAccess> Expected = {
      {true, 0x70, 0x78}, {false, 0x71, 0x5A}, {true, 0x70, 0x78}, {true, 0x71, 0x01}};
  EXPECT_EQ(P.Ports().Log(), Expected);

  P.Restart();
  Env.Smst = P.Smst();
  EXPECT_TRUE(P.Ports().Log().empty());
  ASSERT_EQ(smmenv::CmosRead8(Env, 0x78, &V), EFI_SUCCESS);
  EXPECT_EQ(V, 0x01);
  // Index 0x80 is refused, and V is still overwritten with 0xFF, so the 0x01 from the read before
  // cannot pass for a result.
  EXPECT_EQ(smmenv::CmosRead8(Env, 0x80, &V), EFI_INVALID_PARAMETER);
  EXPECT_EQ(V, 0xFF);
}

TEST_F(PortIoTest, SuperIoOpensOnlyOnTheDoubleKeyAndKeepsRegistersPerDevice) {
  auto Out = [&](UINT16 Port, UINT8 V) { ASSERT_EQ(smmenv::IoWrite8(Env, Port, V), EFI_SUCCESS); };
  auto In = [&](UINT16 Port) {
    UINT8 V = 0;
    EXPECT_EQ(smmenv::IoRead8(Env, Port, &V), EFI_SUCCESS);
    return V;
  };
  // Closed: data writes are lost and reads float.
  Out(0x2E, 0x07);
  Out(0x2F, 0x0B);
  Out(0x2E, 0xE6);
  EXPECT_EQ(In(0x2F), 0xFF);
  // A single key byte, broken by another write, does not open.
  Out(0x2E, 0x87);
  Out(0x2E, 0x07);
  Out(0x2E, 0x87);
  EXPECT_FALSE(P.Ports().SuperIoConfigOpen());
  // The 0x87 written just before already counts as the first key byte, so a single further 0x87
  // opens the configuration mode.
  Out(0x2E, 0x87);
  EXPECT_TRUE(P.Ports().SuperIoConfigOpen());
  Out(0x2E, 0x07);
  Out(0x2F, 0x0B);
  Out(0x2E, 0xE6);
  EXPECT_EQ(In(0x2F), 0x21);
  Out(0x2F, 0x61);
  Out(0x2E, 0x07);
  Out(0x2F, 0x08);
  Out(0x2E, 0xE6);
  EXPECT_EQ(In(0x2F), 0x00);  // another device's register of the same number
  Out(0x2E, 0xAA);
  EXPECT_FALSE(P.Ports().SuperIoConfigOpen());
  // The accessor works with the configuration mode closed: 0x61 stayed with device 0x0B although
  // device 0x08 was selected afterwards.
  EXPECT_EQ(P.Ports().SuperIoRegister(0x0B, 0xE6), 0x61);
  EXPECT_EQ(P.Ports().SelectedDevice(), 0x08);
}

TEST_F(PortIoTest, CpuIoServiceChecksWidthRangeAndBuffer) {
  EFI_SMM_CPU_IO2_PROTOCOL* Io = &P.Smst()->SmmIo;
  UINT32 Word = 0x12345678;
  struct Case {
    EFI_SMM_IO_WIDTH Width;
    UINT64 Address;
    UINTN Count;
    VOID* Buffer;
    EFI_STATUS Expected;
  };
  // The successful case has to stay last, because the loop clears the log before each case and the
  // comparison after the loop reads what the last write left. In the case that runs past the port
  // space, two 2-byte accesses from 0xFFFE would end at 0x10002, beyond 0x10000.
  const Case Cases[] = {
      {SMM_IO_UINT64, 0x80, 1, &Word, EFI_INVALID_PARAMETER},  // ports are at most 32 bits wide
      {SMM_IO_UINT8, 0x80, 1, nullptr, EFI_INVALID_PARAMETER},
      {static_cast<EFI_SMM_IO_WIDTH>(7), 0x80, 1, &Word, EFI_INVALID_PARAMETER},
      {SMM_IO_UINT16, 0x81, 1, &Word, EFI_UNSUPPORTED},   // misaligned
      {SMM_IO_UINT8, 0x10000, 1, &Word, EFI_UNSUPPORTED},  // past the port space
      {SMM_IO_UINT16, 0xFFFE, 2, &Word, EFI_UNSUPPORTED},  // runs past it
      {SMM_IO_UINT32, 0x80, 1, &Word, EFI_SUCCESS},
  };
  for (const Case& C : Cases) {
    P.Ports().ClearLog();
    EXPECT_EQ(Io->Io.Write(Io, C.Width, C.Address, C.Count, C.Buffer), C.Expected) << C.Width << " " << C.Address;
    EXPECT_EQ(P.Ports().Log().size(), C.Expected == EFI_SUCCESS ? 4u : 0u);
  }
  // A 32-bit write is four byte accesses at consecutive ports, low byte first.
  const std::vector<PortAccess> Expected = {{true, 0x80, 0x78}, {true, 0x81, 0x56}, {true, 0x82, 0x34}, {true, 0x83, 0x12}};
  EXPECT_EQ(P.Ports().Log(), Expected);

  UINT8 Mem[4] = {1, 2, 3, 4};
  UINT16 Got[2] = {};
  // The count is in units of the width, so this reads 2 x 2 bytes; the lower address gives the low
  // byte, and 1, 2 become 0x0201.
  ASSERT_EQ(Io->Mem.Read(Io, SMM_IO_UINT16, reinterpret_cast<UINT64>(Mem), 2, Got), EFI_SUCCESS);
  EXPECT_EQ(Got[0], 0x0201);
  EXPECT_EQ(Got[1], 0x0403);
}

TEST(PortIoDescription, CmosAndSuperIoKeys) {
  emu::MachineConfig C;
  std::string Error;
  ASSERT_TRUE(emu::ParsePlatformDescription(
      R"({"cmos": {"0x78": "0x5a", "3": 7},
          "super_io": {"config_open": true, "registers": [{"device": 11, "register": "0xe6", "value": 1},
                                                          {"register": 32, "value": "0xd4"}]}})",
      &C, &Error))
      << Error;
  EXPECT_EQ(C.Platform.Ports.Cmos[0x78], 0x5A);
  EXPECT_EQ(C.Platform.Ports.Cmos[3], 7);
  EXPECT_TRUE(C.Platform.Ports.SuperIoConfigOpen);
  ASSERT_EQ(C.Platform.Ports.SuperIo.size(), 2u);
  EXPECT_EQ(C.Platform.Ports.SuperIo[0].Device, 11);

  emu::MachineConfig D;
  ASSERT_TRUE(emu::ParsePlatformDescription(R"({"cmos": "01 02 03"})", &D, &Error)) << Error;
  EXPECT_EQ(D.Platform.Ports.Cmos[2], 3);

  // Refused in turn: a CMOS index of 0x80, a value too big for a byte, a bare number for the
  // contents, register 0x30 without a device (register 32 above needs none), and an entry without
  // a register.
  for (const char* Bad : {R"({"cmos": {"0x80": 1}})", R"({"cmos": {"1": 256}})", R"({"cmos": 5})",
                          R"({"super_io": {"registers": [{"register": "0x30", "value": 1}]}})",
                          R"({"super_io": {"registers": [{"device": 1, "value": 1}]}})"}) {
    emu::MachineConfig E;
    EXPECT_FALSE(emu::ParsePlatformDescription(Bad, &E, &Error)) << Bad;
  }
}

}  // namespace
