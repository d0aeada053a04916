#include "emu/PortIo.h"

namespace emu {

PortIo::PortIo(const PortIoConfig& Config) : Cmos_(Config.Cmos), ConfigOpen_(Config.SuperIoConfigOpen) {
  for (const SuperIoRegisterValue& R : Config.SuperIo) SetSuperIoRegister(R.Device, R.Register, R.Value);
}

void PortIo::Restart() {
  ConfigOpen_ = false;
  KeyHalf_ = false;
  Log_.clear();
}

uint8_t PortIo::SuperIoRegister(uint8_t Device, uint8_t Register) const {
  auto It = Regs_.find(Key(Device, Register));
  return It == Regs_.end() ? 0 : It->second;
}

void PortIo::SetSuperIoRegister(uint8_t Device, uint8_t Register, uint8_t Value) { Regs_[Key(Device, Register)] = Value; }

uint8_t PortIo::In(uint16_t Port) {
  uint8_t Value = 0xFF;
  switch (Port) {
    case kCmosDataPort:
      Value = Cmos_[CmosIndex_];
      break;
    case kCmosIndexPort:
      Value = CmosIndex_;
      break;
    case kSuperIoDataPort:
      if (ConfigOpen_) Value = SuperIoRegister(SelectedDevice(), Index_);
      break;
    case kSuperIoIndexPort:
      if (ConfigOpen_) Value = Index_;
      break;
    default:
      break;
  }
  Log_.push_back({false, Port, Value});
  return Value;
}

void PortIo::Out(uint16_t Port, uint8_t Value) {
  Log_.push_back({true, Port, Value});
  switch (Port) {
    case kCmosIndexPort:
      CmosIndex_ = Value & 0x7F;
      break;
    case kCmosDataPort:
      Cmos_[CmosIndex_] = Value;
      break;
    case kSuperIoIndexPort:
      if (!ConfigOpen_) {
        // Entry key: 0x87 twice in a row.
        if (Value == 0x87 && KeyHalf_) {
          ConfigOpen_ = true;
          KeyHalf_ = false;
        } else {
          KeyHalf_ = Value == 0x87;
        }
      } else if (Value == 0xAA) {
        ConfigOpen_ = false;
      } else {
        Index_ = Value;
      }
      break;
    case kSuperIoDataPort:
      if (ConfigOpen_) SetSuperIoRegister(SelectedDevice(), Index_, Value);
      break;
    default:
      break;
  }
}

}  // namespace emu
