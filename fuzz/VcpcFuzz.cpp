// Delivers each input as one "VCPC" message through SMI delivery to the
// policy handler, in an exactly sized heap block (the sanitizer reports any
// access past it), then walks whatever dump the message left behind. Every
// input starts from the same state: the driver booted once by its entry on
// the emulated machine, then four policies registered through its policy
// protocol (about 2.5 dump pages with the entry's own); SMRAM, which holds the driver
// instance and all it allocated, is restored from a snapshot per input (much
// faster than a boot), so a crash reproduces from its input alone. No
// message reaches the flash or the platform's tables, so SMRAM is all there
// is to restore.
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

#include "emu/Machine.h"
#include "testsupport/SmramCanary.h"
#include "varstore/comm/VcpcHandler.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/VarPolicy.h"

namespace {

constexpr EFI_GUID kNs = {0x6D3A1C55, 0x0B1E, 0x4F42, {0x9A, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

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
  std::unique_ptr<emu::Machine> M;
  emu::SmramArena::State Snapshot;

  World() {
    emu::MachineConfig C;
    C.Platform.SmramSize = 2u << 20;
    C.Platform.PoisonSmram = false;
    C.Flash.AreaSize = 0x10000;
    C.Flash.AreaCount = 2;
    C.LinkedInDriver = true;  // the table check reads the instance
    M = std::make_unique<emu::Machine>(C);
    const EFI_STATUS Booted = M->Boot();
    if (Booted != EFI_SUCCESS || M->Driver() == nullptr || M->Driver()->Policy == nullptr) {
      std::fprintf(stderr, "the machine did not boot (status %llX) %s\n", static_cast<unsigned long long>(Booted),
                   M->Error().c_str());
      abort();
    }
    // Registered as another SMM component would, through the protocol the
    // entry installed (two of them are longer than a message can carry).
    VOID* Interface = nullptr;
    if (M->Plat().Smst()->SmmLocateProtocol(&vs::gVarPolicyProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) abort();
    vs::VarPolicyProtocol* Proto = static_cast<vs::VarPolicyProtocol*>(Interface);
    const std::pair<std::u16string, uint8_t> Initial[] = {
        {u"Boot####", 1}, {u"Exact", 2}, {std::u16string(12000, u'L'), 0}, {std::u16string(8000, u'M'), 0}};
    for (const auto& [Name, Type] : Initial) {
      const std::vector<uint8_t> E = Policy(Name, Type);
      if (Proto->RegisterPolicy(reinterpret_cast<const vs::PolicyEntry*>(E.data())) != EFI_SUCCESS) abort();
    }
    Snapshot = M->Plat().Smram().Save();
  }
};

bool CanaryMode() {
  const char* V = std::getenv("VARSTORE_FUZZ_CANARY");
  return V != nullptr && V[0] != '\0' && V[0] != '0';
}

// Sends Msg (Length bytes) and checks the handler kept to the buffer (and,
// in canary mode, to the SMRAM it was handed).
void Send(emu::Machine& M, const uint8_t* Msg, size_t Length) {
  static const bool Canary = CanaryMode();
  std::unique_ptr<uint8_t[]> Buf(new uint8_t[Length]);
  if (Length) std::memcpy(Buf.get(), Msg, Length);
  size_t Size = Length;
  vstest::SmramCanary Watch(M.Plat().Smram());
  if (Canary) Watch.Arm();
  const EFI_STATUS Delivered = M.Communicate(vs::gVarPolicySmiHandlerGuid, Buf.get(), &Size);
  const EFI_STATUS St = M.Plat().LastHandlerStatus();
  if (Delivered != (St == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND)) abort();  // the one handler ran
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
  static World* W = new World;
  emu::Machine& M = *W->M;
  M.Plat().Smram().Restore(W->Snapshot);
  M.MakeCurrent();
  Send(M, Data, Size);
  // Walk a dump the message may have started, one page past its end.
  for (uint32_t Page = 1; Page <= 4; ++Page) {
    std::vector<uint8_t> Msg(vs::VCPC_DUMP_MESSAGE_SIZE, 0);
    const uint32_t Head[3] = {vs::VCPC_SIGNATURE, vs::VCPC_REVISION, vs::VCPC_CMD_DUMP};
    std::memcpy(Msg.data(), Head, sizeof(Head));
    std::memcpy(Msg.data() + vs::VCPC_PAGE_REQUESTED_OFFSET, &Page, 4);
    Send(M, Msg.data(), Msg.size());
  }
  CheckTable(*M.Driver());
  return 0;
}
