// Delivers each input as one "VCPC" message through the policy SMI handler, in
// an exactly sized heap block (the sanitizer reports any access past it), then
// walks whatever dump the message left behind. Every input starts from the
// same state, a platform holding four policies: booted once, then SMRAM and
// the driver instance are restored from a snapshot per input (much faster
// than a restart), so a crash reproduces from its input alone.
//
// VARSTORE_FUZZ_CANARY=1 also fills free SMRAM before each message and
// aborts when the handler wrote any of it outside memory it was handed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emu/CommBufferCheck.h"
#include "emu/Platform.h"
#include "smmenv/SmmEnv.h"
#include "testsupport/SmramCanary.h"
#include "varstore/comm/VcpcHandler.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"

namespace {

constexpr EFI_GUID kNs = {0x6D3A1C55, 0x0B1E, 0x4F42, {0x9A, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

EFI_STATUS NoVariables(vs::ServicesState&, CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_NOT_FOUND; }

std::vector<uint8_t> Policy(const std::u16string& Name, uint8_t Type) {
  std::vector<uint8_t> E(44, 0);
  const uint32_t Version = vs::POLICY_ENTRY_VERSION, Max = 0xFFFFFFFF;
  std::memcpy(E.data(), &Version, 4);
  std::memcpy(E.data() + 8, &kNs, 16);
  std::memcpy(E.data() + 28, &Max, 4);
  E[40] = Type;
  for (char16_t C : Name) {
    E.push_back(static_cast<uint8_t>(C));
    E.push_back(static_cast<uint8_t>(C >> 8));
  }
  E.push_back(0);
  E.push_back(0);
  const uint16_t Size = static_cast<uint16_t>(E.size()), Off = 44;
  std::memcpy(E.data() + 4, &Size, 2);
  std::memcpy(E.data() + 6, &Off, 2);
  return E;
}

struct World {
  emu::Platform P{[] {
    emu::PlatformConfig C;
    C.SmramSize = 2u << 20;
    C.PoisonSmram = false;
    return C;
  }()};
  vs::VarDriver D{};

  void Reset() {
    P.Restart();
    vs::InitVarDriver(&D);
    D.Env.SystemTable = P.SystemTable();
    D.Env.Smst = P.Smst();
    if (smmenv::InitSmmEnv(D.Env) != EFI_SUCCESS) abort();
    vs::gVarDriver = &D;
    if (emu::InstallCommBufferCheck(P) != EFI_SUCCESS) abort();
    if (vs::InitPolicyEngine(D, NoVariables) != EFI_SUCCESS || vs::InitVarChecks(D) != EFI_SUCCESS) abort();
    // About 2.5 dump pages.
    const std::pair<std::u16string, uint8_t> Initial[] = {
        {u"Boot####", 1}, {u"Exact", 2}, {std::u16string(12000, u'L'), 0}, {std::u16string(8000, u'M'), 0}};
    for (const auto& [Name, Type] : Initial) {
      const auto E = Policy(Name, Type);
      if (vs::RegisterPolicy(D, E.data()) != EFI_SUCCESS) abort();
    }
  }
};

bool CanaryMode() {
  const char* V = std::getenv("VARSTORE_FUZZ_CANARY");
  return V != nullptr && V[0] != '\0' && V[0] != '0';
}

// Sends Msg (Length bytes) and checks the handler kept to the buffer (and,
// in canary mode, to the SMRAM it was handed).
void Send(emu::SmramArena& Smram, const uint8_t* Msg, size_t Length) {
  static const bool Canary = CanaryMode();
  std::unique_ptr<uint8_t[]> Buf(new uint8_t[Length]);
  if (Length) std::memcpy(Buf.get(), Msg, Length);
  UINTN Size = Length;
  vstest::SmramCanary Watch(Smram);
  if (Canary) Watch.Arm();
  const EFI_STATUS St = vs::VarPolicySmiHandler(nullptr, nullptr, Buf.get(), &Size);
  if (Canary) {
    // Registrations keep their table pages: the pool need not balance.
    const std::string Fault = Watch.Check(false);
    if (!Fault.empty()) {
      std::fprintf(stderr, "canary: %s\n", Fault.c_str());
      abort();
    }
  }
  if (St != EFI_SUCCESS && St != EFI_INVALID_PARAMETER) abort();
  if (Size != Length) abort();
}

void CheckTable(const vs::VarDriver& D) {
  const vs::PolicyTable& T = D.Policy->Table;
  if (T.UsedSize > T.Capacity || T.Capacity % 4096 != 0) abort();
  uint32_t Off = 0;
  for (uint32_t K = 0; K < T.Count; ++K) {
    if (!vs::IsValidPolicyEntry(T.Data + Off)) abort();
    uint16_t Size;
    std::memcpy(&Size, T.Data + Off + 4, 2);
    Off += Size;
  }
  if (Off != T.UsedSize) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static World* W = [] {
    World* N = new World;
    N->Reset();
    return N;
  }();
  static const emu::SmramArena::State Smram = W->P.Smram().Save();
  static const vs::VarDriver Driver = W->D;
  W->P.Smram().Restore(Smram);
  W->D = Driver;
  vs::gVarDriver = &W->D;
  Send(W->P.Smram(), Data, Size);
  // Walk a dump the message may have started, one page past its end.
  for (uint32_t Page = 1; Page <= 4; ++Page) {
    std::vector<uint8_t> M(vs::VCPC_DUMP_MESSAGE_SIZE, 0);
    const uint32_t Head[3] = {vs::VCPC_SIGNATURE, vs::VCPC_REVISION, vs::VCPC_CMD_DUMP};
    std::memcpy(M.data(), Head, sizeof(Head));
    std::memcpy(M.data() + vs::VCPC_PAGE_REQUESTED_OFFSET, &Page, 4);
    Send(W->P.Smram(), M.data(), M.size());
  }
  CheckTable(W->D);
  return 0;
}
