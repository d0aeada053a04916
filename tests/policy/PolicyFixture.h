// Shared set-up of the policy and check tests: the driver booted by its entry
// on the emulated machine (policy engine and check component as the entry
// leaves them, before ready-to-lock), a variable reader backed by a map (with
// injectable read errors) that a test may hand the engine, and builders for
// policy entries and "VCPC" messages.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/Platform.h"
#include "smmenv/SmmEnv.h"
#include "testsupport/BootFixture.h"
#include "varstore/comm/VcpcHandler.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"

namespace policytest {

using Bytes = std::vector<uint8_t>;

// Builds what a policy or check test needs and tears it down again. A test describes a policy as a
// PolicySpec, Encode turns it into the packed bytes the engine takes, and Register hands those
// bytes to the driver under test. Variable reads made by the engine end in FakeReader, which finds
// its data through gFake, so Start sets that pointer before it brings the engine up. Requests by
// message take another path: VcpcMessage builds the buffer and Send passes it to the SMI handler.
constexpr EFI_GUID kNsA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kNsB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Variables the fake reader serves, keyed by (name, GUID bytes).
struct FakeVars {
  std::map<std::pair<std::u16string, std::string>, Bytes> Values;
  std::map<std::u16string, EFI_STATUS> Errors;  // forced read status by name
  int Reads = 0;

  // The raw 16 GUID bytes serve as the key because EFI_GUID has no ordering that std::map could
  // use.
  static std::string Key(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), sizeof(G)); }
  void Set(const std::u16string& Name, const EFI_GUID& G, Bytes V) { Values[{Name, Key(G)}] = std::move(V); }
};

// FakeReader has no context argument, so it reaches the current fixture's variables through this
// pointer. Start sets it and TearDown clears it.
inline FakeVars* gFake = nullptr;

inline EFI_STATUS FakeReader(vs::ServicesState&, CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  FakeVars& F = *gFake;
  ++F.Reads;
  std::u16string N(Name);
  auto E = F.Errors.find(N);
  if (E != F.Errors.end()) return E->second;
  auto It = F.Values.find({N, FakeVars::Key(*Guid)});
  if (It == F.Values.end()) return EFI_NOT_FOUND;
  if (Attributes) *Attributes = 0x07;
  if (*DataSize < It->second.size()) {
    *DataSize = It->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, It->second.data(), It->second.size());
  *DataSize = It->second.size();
  return EFI_SUCCESS;
}

// A policy entry to encode. Name unset: a namespace-wide policy.
struct PolicySpec {
  EFI_GUID Ns = kNsA;
  std::optional<std::u16string> Name;
  uint32_t MinSize = 0;
  uint32_t MaxSize = 0xFFFFFFFF;
  uint32_t MustHave = 0;
  uint32_t CantHave = 0;
  uint8_t Type = vs::POLICY_LOCK_NONE;
  EFI_GUID StateNs = kNsB;
  uint8_t StateValue = 0;
  std::u16string StateName;
};

inline void Put16(Bytes& B, size_t Off, uint16_t V) { std::memcpy(B.data() + Off, &V, 2); }
inline void Put32(Bytes& B, size_t Off, uint32_t V) { std::memcpy(B.data() + Off, &V, 4); }
inline uint16_t Get16(const uint8_t* P) { uint16_t V; std::memcpy(&V, P, 2); return V; }
inline uint32_t Get32(const uint8_t* P) { uint32_t V; std::memcpy(&V, P, 4); return V; }
inline uint64_t Get64(const uint8_t* P) { uint64_t V; std::memcpy(&V, P, 8); return V; }

inline void AppendName(Bytes& B, const std::u16string& S) {
  for (char16_t C : S) {
    B.push_back(static_cast<uint8_t>(C));
    B.push_back(static_cast<uint8_t>(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
}

// The fixed part is 44 bytes. A lock-on-state entry adds a 16-byte GUID at 44, the value at 60 and
// the state name from 62; the policy's own name comes last.
inline Bytes Encode(const PolicySpec& S) {
  Bytes B(44, 0);
  Put32(B, 0, vs::POLICY_ENTRY_VERSION);
  std::memcpy(B.data() + 8, &S.Ns, 16);
  Put32(B, 24, S.MinSize);
  Put32(B, 28, S.MaxSize);
  Put32(B, 32, S.MustHave);
  Put32(B, 36, S.CantHave);
  B[40] = S.Type;
  if (S.Type == vs::POLICY_LOCK_ON_VAR_STATE) {
    B.resize(62, 0);
    std::memcpy(B.data() + 44, &S.StateNs, 16);
    B[60] = S.StateValue;
    AppendName(B, S.StateName);
  }
  // The name offset is the size reached so far, so it must be stored before the name is appended.
  // "Boot####" gives offset 44 and size 44 + 2 * 9 = 62; without a name, offset and size stay
  // equal, which marks a namespace-wide policy.
  Put16(B, 6, static_cast<uint16_t>(B.size()));
  if (S.Name) AppendName(B, *S.Name);
  Put16(B, 4, static_cast<uint16_t>(B.size()));
  return B;
}

inline PolicySpec Named(std::u16string Name, EFI_GUID Ns = kNsA) {
  PolicySpec S;
  S.Name = std::move(Name);
  S.Ns = Ns;
  return S;
}

inline Bytes VcpcMessage(uint32_t Command, const Bytes& Params = {}, uint32_t Signature = vs::VCPC_SIGNATURE,
                         uint32_t Revision = vs::VCPC_REVISION) {
  // Bytes 12 to 19 stay zero here; Result reads the 64-bit status from them after the call.
  // Parameters start at 20.
  Bytes M(20, 0);
  Put32(M, 0, Signature);
  Put32(M, 4, Revision);
  Put32(M, 8, Command);
  M.insert(M.end(), Params.begin(), Params.end());
  return M;
}

inline Bytes DumpRequest(uint32_t Page) {
  Bytes P(vs::VCPC_DUMP_MESSAGE_SIZE - 20, 0);
  Put32(P, 0, Page);
  return VcpcMessage(vs::VCPC_CMD_DUMP, P);
}

class VarPolicyTest : public ::testing::Test {
 protected:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xE7;

  // The tests of this fixture act on the instance: the linked-in driver.
  void SetUp() override {
    Start(true, true);
    ASSERT_NE(D, nullptr);
  }

  void TearDown() override { gFake = nullptr; }

  // Boots a machine (with or without the communication-buffer check
  // protocol; Linked: the linked-in driver whatever VARSTORE_DRIVER_IMAGE
  // says) and takes the instance its entry made (none with a loaded image)
  // and the policy protocol it installed. The entry registers
  // policies of its own (the error-record flag's lock among them): BootTable
  // and BootCount are the table then, and tests state counts relative to it.
  void Start(bool WithCommCheck, bool Linked) {
    emu::MachineConfig C = vstest::FlashConfig();
    C.CommBufferCheck = WithCommCheck;
    C.LinkedInDriver = Linked;
    Boot.reset();
    Boot = std::make_unique<vstest::Booted>(std::move(C));
    D = Boot->M().Driver();
    P = &Boot->M().Plat();
    VOID* Interface = nullptr;
    ASSERT_EQ(P->Smst()->SmmLocateProtocol(&vs::gVarPolicyProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    PolicyProto = static_cast<vs::VarPolicyProtocol*>(Interface);
    if (D != nullptr) {
      ASSERT_NE(D->Policy, nullptr);
      ASSERT_NE(D->Checks, nullptr);
    }
    BootTable = Table();
    BootCount = Count(BootTable);
  }

  // Test-only step: the engine reads the variables it consults (lock on
  // create, lock on a state variable) from Vars instead of the store, so a
  // test can choose their values and read errors.
  void UseFakeReader() {
    gFake = &Vars;
    D->Policy->GetVariable = FakeReader;
  }

  EFI_STATUS Register(const PolicySpec& S) { return vs::RegisterPolicy(*D, Encode(S).data()); }

  // Delivers Msg to the policy SMI handler through the SMI dispatcher, in an
  // exactly sized heap block with a guard behind it; fails the test if the
  // guard is touched. Msg receives the buffer as the handler left it.
  // Returns the handler's status.
  EFI_STATUS Send(Bytes& Msg, std::optional<size_t> DeclaredSize = std::nullopt) {
    Bytes Buf(Msg);
    Buf.resize(Msg.size() + kGuard, kGuardByte);
    size_t Size = DeclaredSize.value_or(Msg.size());
    EFI_STATUS St = Deliver(Buf.data(), &Size);
    for (size_t I = Msg.size(); I < Buf.size(); ++I) {
      if (Buf[I] != kGuardByte) {
        ADD_FAILURE() << "handler wrote past the message at offset " << I;
        break;
      }
    }
    std::memcpy(Msg.data(), Buf.data(), Msg.size());
    return St;
  }
  // One SMI to the policy handler; its status.
  EFI_STATUS Deliver(void* Buffer, size_t* Size) {
    const EFI_STATUS Delivered = Boot->M().Communicate(vs::gVarPolicySmiHandlerGuid, Buffer, Size);
    const EFI_STATUS St = P->LastHandlerStatus();
    EXPECT_EQ(Delivered, EFI_ERROR(St) ? EFI_NOT_FOUND : EFI_SUCCESS) << "the policy handler did not run";
    return St;
  }

  static EFI_STATUS Result(const Bytes& Msg) { return Get64(Msg.data() + 12); }

  // The policy table, through the installed protocol.
  Bytes Table() {
    UINT32 Size = 0;
    const EFI_STATUS St = PolicyProto->DumpPolicies(nullptr, &Size);
    EXPECT_EQ(St, Size ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
    Bytes T(Size);
    if (Size) {
      EXPECT_EQ(PolicyProto->DumpPolicies(T.data(), &Size), EFI_SUCCESS);
    }
    return T;
  }
  static UINT32 Count(const Bytes& T) {
    UINT32 N = 0;
    for (size_t Off = 0; Off + 44 <= T.size() && Get16(T.data() + Off + 4) >= 44; Off += Get16(T.data() + Off + 4)) ++N;
    return N;
  }
  // Whether the interface is locked, without changing anything: a locked
  // engine refuses any registration before it looks at the entry.
  bool InterfaceLocked() { return PolicyProto->RegisterPolicy(nullptr) == EFI_WRITE_PROTECTED; }

  std::unique_ptr<vstest::Booted> Boot;  // the machine and its boot
  vs::VarDriver* D = nullptr;  // null when the machine loaded the driver image
  emu::Platform* P = nullptr;
  vs::VarPolicyProtocol* PolicyProto = nullptr;
  FakeVars Vars;
  Bytes BootTable;     // the policy table as the entry left it
  UINT32 BootCount = 0;
};

}  // namespace policytest
