// Shared pieces of the start-up tests: small machine configurations, a view of
// what the driver left registered, interception of platform table functions
// (to fail one call or to act in the middle of a request), and communication
// buffer messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "varstore/comm/CommBuffer.h"

namespace startup {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 A_BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 A_NV_BS_RT = A_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr EFI_GUID kVendor = {0x5A17C0DE, 0x1234, 0x4321, {0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

inline bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

// Two 64 KiB flash areas, the first formatted and in force.
emu::MachineConfig SmallConfig();

// A variable as the machine's configuration lists it.
emu::StoreVariable Var(const std::u16string& Name, Bytes Data, UINT32 Attributes = A_NV_BS_RT,
                       const EFI_GUID& Guid = kVendor);

// What the driver has registered and installed on the machine's platform.
struct Registered {
  size_t PolicyHandler = 0;     // SMI handlers for the policy GUID
  size_t CommHandler = 0;       // SMI handlers for the variable communication GUID
  size_t ExitBootNotify = 0;    // SMM notifications for the exit-boot-services protocol
  size_t ReadyToLockNotify = 0;
  size_t SmmVariable = 0;       // handles carrying each protocol
  size_t StoreUpdate = 0;
  size_t VarCheck = 0;
  size_t VarPolicy = 0;
  size_t PrivateVariable = 0;
  bool RuntimeSwitch = false;   // the runtime-attribute switch in the SMM configuration table
};
Registered Snapshot(emu::Machine& M);
// Everything a successful boot leaves in place.
Registered FullyRegistered();
std::string Describe(const Registered& R);
inline bool operator==(const Registered& A, const Registered& B) { return Describe(A) == Describe(B); }

// Platform table functions routed through test hooks. Installed on a machine
// after it is built and before its first Boot() (Reboot() rebuilds the tables
// and drops the hooks). One instance at a time.
class Hooks {
 public:
  explicit Hooks(emu::Machine& M);
  ~Hooks();
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Runs once, when the image entry makes its first boot-services call (the
  // machine's set-up is then complete).
  std::function<void()> AtEntry;
  // Return a status to make the call fail with it; EFI_SUCCESS lets it through.
  std::function<EFI_STATUS(const EFI_GUID&)> SmiRegister;
  std::function<EFI_STATUS(const EFI_GUID&)> SmmConfigTable;
  std::function<EFI_STATUS(const EFI_GUID&)> SmmInstallProtocol;
  std::function<EFI_STATUS(const EFI_GUID&)> RegisterNotify;  // SmmRegisterProtocolNotify
  // Called before every SMM pool allocation (Size as requested).
  std::function<void(UINTN Size)> AtPool;
  // Page allocation number N (1-based, counted from the hooks' installation)
  // fails through the arena's own failure injection; 0: none.
  uint64_t FailPageAllocation = 0;
  std::vector<UINTN> PageAllocations;  // pages asked for, in order

  // What the runtime-services tables held when the entry started.
  EFI_GET_VARIABLE SystemGetVariableAtEntry = nullptr;
  EFI_GET_VARIABLE InForceGetVariableAtEntry = nullptr;

 private:
  static Hooks* Active;
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* Type, EFI_HANDLE* Handle);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                                    VOID* Interface);
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* Table, const EFI_GUID* Guid, VOID* Data,
                                                     UINTN Size);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, VOID** Registration);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS* Memory);

  emu::Machine& M_;
  EFI_SMM_SYSTEM_TABLE2 SavedSmst_{};
  EFI_BOOT_SERVICES SavedBs_{};
  bool EntrySeen_ = false;
};

// Variables of the store set as GetNextVariableName and GetVariable show them
// (through the SMM variable protocol), keyed by name; GUIDs other than Guid are left out.
std::map<std::u16string, Bytes> Contents(emu::Machine& M, const EFI_GUID& Guid = kVendor);

// ---- Communication buffer messages ----

void Put64(Bytes& B, size_t Off, UINT64 V);
void Put32(Bytes& B, size_t Off, UINT32 V);
UINT64 Get64(const uint8_t* P);
Bytes NameBytes(const std::u16string& N);
// Codes 0 and 2: 48-byte header, name, data area.
Bytes VariableMsg(UINT64 Fn, const std::u16string& Name, UINT32 Attributes, const Bytes& Data,
                  const EFI_GUID& Guid = kVendor);
// Codes 1 and 4: 32-byte header, name area.
Bytes NameMsg(UINT64 Fn, const Bytes& NameArea, const EFI_GUID& Guid = kVendor);
// Code 3.
Bytes QueryMsg(UINT32 Attributes);

}  // namespace startup
