// Free SMRAM as a canary: before every hostile SMI the free extents are
// filled with a pattern; afterwards every changed byte must lie in memory
// the SMI itself was handed by the allocator, no live pool block's guard may
// be touched, and every pool block the request took is returned. Requests:
// every function code of both handlers with hostile sizes, buffers placed
// at every offset near the end of the caller's region, and mutated messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testsupport/SmramCanary.h"
#include "tests/startup/StartupFixture.h"
#include "varstore/comm/VcpcHandler.h"

namespace startup {
namespace {

constexpr size_t kRegion = 0x4000;

class CanaryMachine {
 public:
  CanaryMachine() {
    emu::MachineConfig C = SmallConfig();
    C.Platform.SmramSize = 2u << 20;
    C.Platform.PoisonSmram = false;  // the allocator leaves memory as it finds it
    C.FlashVariables = {Var(u"Color", {1, 2, 3, 4}), Var(u"Other", Bytes(300, 5))};
    M = std::make_unique<emu::Machine>(C);
    EXPECT_EQ(M->Boot(), EFI_SUCCESS);
    Region = static_cast<uint8_t*>(M->CommBuffer(kRegion));
  }

  // Delivers Msg at Region + Offset to Handler and checks SMRAM around it.
  void Send(const EFI_GUID& Handler, const Bytes& Msg, size_t Offset, const std::string& What) {
    vstest::SmramCanary Canary(M->Plat().Smram());
    Canary.Arm();
    std::memcpy(Region + Offset, Msg.data(), std::min(Msg.size(), kRegion - Offset));
    size_t Size = std::min(Msg.size(), kRegion - Offset);
    M->Communicate(Handler, Region + Offset, &Size);
    ++Smis;
    // Only the variable handler's requests all return their pool copies.
    const std::string Fault = Canary.Check(SameGuid(Handler, vs::gVarCommGuid));
    if (!Fault.empty()) {
      ADD_FAILURE() << What << ": " << Fault;
      ++Foreign;
    }
  }

  std::unique_ptr<emu::Machine> M;
  uint8_t* Region = nullptr;
  size_t Smis = 0, Foreign = 0;
};

const UINT64 kHostile[] = {0, 1, 2, 3, 7, 0x30, 0x1000, 0x3FFF, 0x4000, 0x4001, 0x7FFFFFFFFFFFFFFFULL,
                           0x8000000000000000ULL, ~0ULL, ~0ULL - 47, ~0ULL - 1};

TEST(SmramCanary, HostileRequestsWriteNoFreeSmram) {
  CanaryMachine C;
  const EFI_GUID Comm = vs::gVarCommGuid;
  const EFI_GUID Policy = vs::gVarPolicySmiHandlerGuid;

  // Every function code (and a few unknown ones) with hostile size fields
  // at every 8-byte field of the header.
  std::vector<UINT64> Codes;
  for (UINT64 F = vs::VarCommFnGetVariable; F <= vs::VarCommFnGetProperty; ++F) Codes.push_back(F);
  Codes.push_back(vs::VarCommFnGetProperty + 1);
  Codes.push_back(0);
  for (UINT64 Code : Codes) {
    for (size_t Field = 8; Field < 48; Field += 8) {
      for (UINT64 V : kHostile) {
        Bytes Msg = VariableMsg(Code, u"Color", A_NV_BS_RT, Bytes(8, 0x11));
        Put64(Msg, Field, V);
        C.Send(Comm, Msg, 0x100, "code " + std::to_string(Code & 0xFF) + ", field " + std::to_string(Field));
      }
    }
  }
  // Policy messages: signature, revision, command and sizes hostile.
  for (uint32_t Command = 0; Command < 8; ++Command) {
    for (UINT64 V : kHostile) {
      Bytes Msg(0x40, 0);
      const uint32_t Head[3] = {vs::VCPC_SIGNATURE, vs::VCPC_REVISION, Command};
      std::memcpy(Msg.data(), Head, sizeof(Head));
      Put64(Msg, 16, V);
      Put64(Msg, 24, V);
      C.Send(Policy, Msg, 0x100, "policy command " + std::to_string(Command));
    }
  }
  // Buffers ending at the end of the caller's region, every length up to 64.
  for (size_t Len = 0; Len <= 64; ++Len) {
    Bytes Msg = VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, {9});
    Msg.resize(Len);
    C.Send(Comm, Msg, kRegion - Len, "length " + std::to_string(Len) + " at the end");
    C.Send(Policy, Msg, kRegion - Len, "policy, length " + std::to_string(Len) + " at the end");
  }
  // Mutated well-formed messages.
  std::mt19937_64 Rng(7);
  const Bytes Bases[] = {VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, Bytes(20, 3)),
                         VariableMsg(vs::VarCommFnGetVariable, u"Other", 0, Bytes(400, 0)),
                         NameMsg(vs::VarCommFnGetNextVariableName, Bytes(64, 0)), QueryMsg(A_NV_BS_RT)};
  for (int I = 0; I < 3000; ++I) {
    Bytes Msg = Bases[I % 4];
    const int Flips = 1 + static_cast<int>(Rng() % 6);
    for (int F = 0; F < Flips; ++F) Msg[Rng() % Msg.size()] ^= static_cast<uint8_t>(1u << (Rng() % 8));
    if (Rng() % 4 == 0) Msg.resize(Rng() % (Msg.size() + 1));
    C.Send(Comm, Msg, 0x100 + (Rng() % 8), "mutation " + std::to_string(I));
  }
  std::printf("[ canary ] %zu hostile SMIs, %zu wrote free SMRAM\n", C.Smis, C.Foreign);
}

}  // namespace
}  // namespace startup
