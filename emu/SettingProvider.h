// The setting provider an SMM component of the platform offers: it owns the
// live value of some setup settings and publishes its interface as the SMM
// configuration-table entry the driver looks up at every call. The model
// answers per SettingId as configured (values, wrong-size answers, a null
// value pointer, errors, EFI_WRITE_PROTECTED on a set) and records every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emu/Platform.h"
#include "varstore/platform/SettingProvider.h"

namespace emu {

struct ProvidedSetting {
  uint64_t SettingId = 0;
  std::vector<uint8_t> Value;        // what GetSettingValue answers
  std::optional<uint64_t> Size;      // the size it reports; none: Value's size
  bool NullValue = false;            // answers success with a null value pointer
  EFI_STATUS GetStatus = EFI_SUCCESS;
  EFI_STATUS SetStatus = EFI_SUCCESS;  // success also takes the new value
};

struct SettingProviderConfig {
  bool Present = false;
  std::vector<ProvidedSetting> Settings;  // a SettingId not listed: EFI_NOT_FOUND on get, taken on set
};

struct SettingCall {
  bool Set;
  uint64_t SettingId;
  std::vector<uint8_t> Value;  // set: the bytes handed over
  bool operator==(const SettingCall&) const = default;
};

class SettingProviderModel {
 public:
  SettingProviderModel() = default;
  ~SettingProviderModel();
  SettingProviderModel(const SettingProviderModel&) = delete;
  SettingProviderModel& operator=(const SettingProviderModel&) = delete;

  // Resets the answers to Config and, when present, installs the interface in
  // P's SMM configuration table; the model becomes the one the entries reach.
  void Install(Platform& P, const SettingProviderConfig& Config);
  void MakeCurrent();
  const std::vector<SettingCall>& Calls() const { return Calls_; }
  void ClearCalls() { Calls_.clear(); }
  ProvidedSetting* Find(uint64_t SettingId);

 private:
  static EFI_STATUS EFIAPI Get(const vs::SettingProviderRow* Row, VOID** Value, UINTN* ValueSize);
  static EFI_STATUS EFIAPI Set(const vs::SettingProviderRow* Row, VOID* Value, UINTN ValueSize);

  vs::SettingProvider Interface_{&Get, &Set};
  std::vector<ProvidedSetting> Settings_;
  std::vector<SettingCall> Calls_;
  std::vector<uint8_t> Answer_;  // what the last get pointed at
};

}  // namespace emu
