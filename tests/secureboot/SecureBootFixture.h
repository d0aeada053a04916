// A machine with the Secure Boot variables a platform ships: "SecureBootSetup"
// in flash and, when asked, "SystemAccess" = 0 in the volatile store, plus
// helpers to read the mode variables and to end the pre-boot window.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "varstore/policy/SystemAccess.h"
#include "varstore/secureboot/SecureBoot.h"

namespace sbtest {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 A_BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 A_NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_NV_BS_RT = A_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 A_KEY = A_NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;  // 0x27
constexpr UINT32 A_KEY_APPEND = A_KEY | EFI_VARIABLE_APPEND_WRITE;

inline const EFI_GUID kGlobal = gEfiGlobalVariableGuid;
inline const EFI_GUID kImageDb = gEfiImageSecurityDatabaseGuid;
constexpr EFI_GUID kVendor = {0x5A17C0DE, 0x1234, 0x4321, {0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

inline const Bytes kDefaultSetup = {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};

struct MachineOptions {
  bool SystemAccessZero = true;  // "SystemAccess" = 0 (BS) in the volatile store
  bool SecureBootSetup = true;   // "SecureBootSetup" (NV, BS) in flash
  Bytes Setup = kDefaultSetup;
  UINT32 SetupAttributes = A_NV_BS;
  std::vector<emu::StoreVariable> Flash;  // further flash variables
  uint8_t Cmos78 = 0;
};

emu::MachineConfig SecureBootConfig(const MachineOptions& O = {});

emu::StoreVariable Var(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, Bytes Data);

// Reads through the SMM variable protocol; nullopt when the read fails.
std::optional<Bytes> Read(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, UINT32* Attributes = nullptr);
// First byte of a variable, or -1 when absent or empty.
int Byte(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid = kGlobal);
int Mode(emu::Machine& M);  // "DeploymentModeNv", -1 when absent

// Installs the protocol whose notification ends the pre-boot window.
void CloseWindow(emu::Machine& M);

vs::SecureBootState& State(emu::Machine& M);

}  // namespace sbtest

namespace sbtest {
// Communication code 5: the services switch to runtime.
void SwitchToRuntime(emu::Machine& M);
// SetVariable through the variable communication buffer (as the OS sends it).
EFI_STATUS CommSetVariable(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes,
                           const Bytes& Data);
}  // namespace sbtest

namespace sbtest {
EFI_TIME At(uint16_t Year, uint8_t Month = 1, uint8_t Day = 1, uint8_t Hour = 0, uint8_t Minute = 0, uint8_t Second = 0);
// EFI_VARIABLE_AUTHENTICATION_2 carrying CertData, then Payload.
Bytes Auth2(const EFI_TIME& Time, const Bytes& CertData, const Bytes& Payload);
// One EFI_SIGNATURE_LIST of Type with the given signature data (same size each).
Bytes SigList(const EFI_GUID& Type, const std::vector<Bytes>& Data, const EFI_GUID& Owner = kVendor);
// A 32-byte pattern standing for a SHA-256 hash.
Bytes Hash(uint8_t Seed);
}  // namespace sbtest
