// The driver booted on the emulated machine through its real entry, and the
// views of it that power-loss and end-to-end tests compare:
//
//   vstest::Booted B(vstest::FlashConfig());           // builds and boots
//   ASSERT_EQ(B.Set(u"Var", G, kNvBsRt, {1, 2}), EFI_SUCCESS);  // an SMI
//   vstest::VarSet Before = B.All();                   // every GUID, attributes
//   ASSERT_EQ(B.Reboot(), EFI_SUCCESS);                 // flash kept
//   EXPECT_EQ(B.All(), Before);
//
// Requests go through the communication buffer as the runtime side sends
// them; after every SMI the SMRAM pool guards are checked, and after every SMI
// and boot that the flash is no longer write-enabled. All() fails the
// test on an enumeration that errs or loops and on a listed variable that
// cannot be read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/Machine.h"

namespace vstest {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

struct VarId {
  std::u16string Name;
  EFI_GUID Guid{};
  bool operator<(const VarId& O) const;
  bool operator==(const VarId& O) const;
};
struct VarValue {
  UINT32 Attributes = 0;
  Bytes Data;
  bool operator==(const VarValue& O) const { return Attributes == O.Attributes && Data == O.Data; }
};
using VarSet = std::map<VarId, VarValue>;

std::string Describe(const VarId& K);
// One line per variable: name/GUID, attributes, size, checksum.
std::string Show(const VarSet& S);
// The variables where Got differs from Want, one line each.
std::string Diff(const VarSet& Want, const VarSet& Got);

// Two (or one) flash areas of AreaSize bytes, the first formatted and in force.
emu::MachineConfig FlashConfig(uint32_t Areas = 2, uint32_t AreaSize = 0x10000);

// Every variable GetNextVariableName lists, read with GetVariable, through
// the SMM variable protocol. *Error (when given) says what was unsound:
// an enumeration error, a name listed twice, a listed name that does not
// read, an endless walk.
VarSet ReadAll(emu::Machine& M, std::string* Error);

class Booted {
 public:
  // Builds the machine (its flash as FlashContents when given, a snapshot of
  // the same geometry) and boots it; a failed boot is a test failure.
  explicit Booted(emu::MachineConfig C, const Bytes* FlashContents = nullptr);
  emu::Machine& operator*() { return *M_; }
  emu::Machine* operator->() { return M_.get(); }
  emu::Machine& M() { return *M_; }

  EFI_STATUS Boot();
  EFI_STATUS Reboot();

  // SetVariable through the communication buffer; the reply's status.
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, const Bytes& Data);
  EFI_STATUS Delete(const std::u16string& Name, const EFI_GUID& Guid) { return Set(Name, Guid, 0, {}); }
  // GetVariable through the communication buffer.
  std::optional<VarValue> Get(const std::u16string& Name, const EFI_GUID& Guid);
  // ReadAll(), failing the test on unsound enumeration.
  VarSet All();

 private:
  EFI_STATUS Send(Bytes& Msg);
  std::unique_ptr<emu::Machine> M_;
};

// A request as the runtime side lays it out: header, name, data.
Bytes VariableRequest(UINT64 Function, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes,
                      const Bytes& Data);

}  // namespace vstest
