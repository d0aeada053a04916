// Emulated I/O port space behind the SMM system table's CPU I/O services.
// Every byte access is recorded in order, so tests can compare a driver's
// port sequence byte for byte. Devices:
//   0x70/0x71  CMOS RAM: 128 bytes; the index port's low 7 bits select the
//              byte (bit 7 is the NMI mask and is ignored), the data port
//              reads and writes it.
//   0x2E/0x2F  Super I/O configuration (index/data). Two consecutive writes
//              of 0x87 to the index port open the configuration mode, 0xAA
//              written to the index port while open closes it. While closed,
//              data-port writes are ignored and reads give 0xFF. Registers
//              below 0x30 are global (0x07 selects the logical device);
//              0x30 and up belong to the selected logical device.
//   0xED       a write-only delay port; reads give 0xFF.
// Any other port reads 0xFF and ignores writes (still recorded).
//
// CMOS and the Super I/O registers survive a platform restart (CMOS is
// battery-backed); the configuration mode closes and the record is cleared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace emu {

constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
constexpr uint16_t kSuperIoIndexPort = 0x2E;
constexpr uint16_t kSuperIoDataPort = 0x2F;
constexpr uint16_t kDelayPort = 0xED;
constexpr size_t kCmosSize = 128;

struct PortAccess {
  bool Write;
  uint16_t Port;
  uint8_t Value;  // written, or what the read returned
  bool operator==(const PortAccess&) const = default;
};

struct SuperIoRegisterValue {
  uint8_t Device;  // logical device; ignored for global registers (< 0x30)
  uint8_t Register;
  uint8_t Value;
};

// Power-on contents of the port devices.
struct PortIoConfig {
  std::array<uint8_t, kCmosSize> Cmos{};
  std::vector<SuperIoRegisterValue> SuperIo;  // registers not listed read 0
  bool SuperIoConfigOpen = false;             // configuration mode already open at power-on
};

class PortIo {
 public:
  explicit PortIo(const PortIoConfig& Config = {});

  uint8_t In(uint16_t Port);
  void Out(uint16_t Port, uint8_t Value);

  const std::vector<PortAccess>& Log() const { return Log_; }
  void ClearLog() { Log_.clear(); }
  // Platform restart: configuration mode closed, record cleared.
  void Restart();

  uint8_t Cmos(uint8_t Offset) const { return Cmos_[Offset % kCmosSize]; }
  void SetCmos(uint8_t Offset, uint8_t Value) { Cmos_[Offset % kCmosSize] = Value; }
  uint8_t SuperIoRegister(uint8_t Device, uint8_t Register) const;
  void SetSuperIoRegister(uint8_t Device, uint8_t Register, uint8_t Value);
  bool SuperIoConfigOpen() const { return ConfigOpen_; }
  uint8_t SelectedDevice() const { return SuperIoRegister(0, 0x07); }

 private:
  static uint32_t Key(uint8_t Device, uint8_t Register) {
    return Register < 0x30 ? Register : (0x10000u | (uint32_t{Device} << 8) | Register);
  }

  std::array<uint8_t, kCmosSize> Cmos_{};
  uint8_t CmosIndex_ = 0;
  std::map<uint32_t, uint8_t> Regs_;
  bool ConfigOpen_ = false;
  bool KeyHalf_ = false;  // the last index write was the first 0x87
  uint8_t Index_ = 0;
  std::vector<PortAccess> Log_;
};

}  // namespace emu
