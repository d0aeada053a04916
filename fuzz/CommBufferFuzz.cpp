// Delivers each input as one variable communication buffer, through SMI
// delivery, to a driver booted once on the emulated machine: its stores and
// mode flags carry on from input to input (a finding may need the inputs
// before it), and every 4096 inputs the machine reboots on its flash (so that
// a switch to runtime does not hold for good). Input byte 0: bits 0-2 choose
// how far (0-7 bytes) the buffer starts past an 8-byte boundary; bit 3 sends
// it to a second machine that has passed ready-to-lock (where the MOR filter
// and the locks are in force). The rest is the buffer. The buffer
// sits at the end of an exactly sized heap block, so any access past it
// shows, and the bytes before it must stay as they were.
//
// VARSTORE_FUZZ_CANARY=1 also fills free SMRAM before each SMI and aborts
// when the SMI wrote any of it outside memory it was handed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "testsupport/SmramCanary.h"
#include "varstore/comm/CommBuffer.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A17C0DE, 0x1234, 0x4321, {0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
constexpr size_t kMaxBuffer = 0x11000;
constexpr uint8_t kLeadByte = 0x6B;

emu::StoreVariable Var(const std::u16string& Name, std::vector<uint8_t> Data, uint32_t Attributes = 0x07) {
  emu::StoreVariable V;
  V.Name = Name;
  V.Guid = kVendor;
  V.Attributes = Attributes;
  V.Data = std::move(Data);
  return V;
}

std::unique_ptr<emu::Machine> Build(bool Locked) {
  {
    emu::MachineConfig C;
    C.Platform.SmramSize = 8u << 20;
    C.Platform.PoisonSmram = false;
    C.Flash.AreaSize = 0x10000;
    C.Flash.AreaCount = 2;
    C.FlashVariables = {Var(u"Color", {1, 2, 3, 4}), Var(u"Lang", {'e', 'n'}), Var(u"Big", std::vector<uint8_t>(600, 0x42))};
    C.BootSide.VolatileVariables = {Var(u"Vol", {9}, 0x06)};
    auto P = std::make_unique<emu::Machine>(C);
    if (!P->Valid() || P->Boot() != EFI_SUCCESS) abort();
    if (Locked && P->SignalReadyToLock() != EFI_SUCCESS) abort();
    return P;
  }
}

bool CanaryMode() {
  const char* V = std::getenv("VARSTORE_FUZZ_CANARY");
  return V != nullptr && V[0] != '\0' && V[0] != '0';
}

emu::Machine& World(bool Locked) {
  static std::unique_ptr<emu::Machine> M[2] = {Build(false), Build(true)};
  return *M[Locked ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0 || Size - 1 > kMaxBuffer) return 0;
  const bool Locked = (Data[0] & 8) != 0;
  emu::Machine& M = World(Locked);
  M.MakeCurrent();
  static uint64_t Inputs = 0;
  if (++Inputs % 4096 == 0) {
    if (M.Reboot() != EFI_SUCCESS) abort();
    if (Locked && M.SignalReadyToLock() != EFI_SUCCESS) abort();
  }
  const size_t Shift = Data[0] & 7;
  const size_t Length = Size - 1;

  // new[] is 16-aligned: the buffer starts Shift bytes past a multiple of 8.
  std::unique_ptr<uint8_t[]> Block(new uint8_t[Shift + Length]);
  std::memset(Block.get(), kLeadByte, Shift);
  if (Length != 0) std::memcpy(Block.get() + Shift, Data + 1, Length);
  uint8_t* Buffer = Block.get() + Shift;

  // The four variable services keep no pool block past the request (a lock
  // request or a property adds lasting entries; the runtime switch frees the index).
  const size_t Aligned = (8 - (reinterpret_cast<uintptr_t>(Buffer) & 7)) & 7;
  uint64_t Code = ~0ULL;
  if (Length >= Aligned + 8) std::memcpy(&Code, Buffer + Aligned, 8);
  const bool Service = Code >= vs::VarCommFnGetVariable && Code <= vs::VarCommFnQueryVariableInfo;

  emu::SmramArena& Smram = M.Plat().Smram();
  const size_t PoolBefore = Smram.PoolBlocksInUse();
  static const bool Canary = CanaryMode();
  std::optional<vstest::SmramCanary> Watch;
  if (Canary) {
    Watch.emplace(Smram);
    Watch->Arm();
  }
  size_t N = Length;
  if (M.Communicate(Buffer, &N) != EFI_SUCCESS) abort();
  if (Watch) {
    const std::string Fault = Watch->Check(Service);
    if (!Fault.empty()) {
      std::fprintf(stderr, "canary: %s\n", Fault.c_str());
      abort();
    }
  }
  if (N != Length) abort();                                // the size is never changed
  if (Service && Smram.PoolBlocksInUse() != PoolBefore) abort();  // every pool copy returned
  if (Smram.GuardViolations() != 0) abort();               // no pool block overrun
  for (size_t I = 0; I < Shift; ++I) {
    if (Block[I] != kLeadByte) abort();                    // nothing before the buffer
  }

  // The driver keeps answering: a plain GetVariable through the protocol.
  std::vector<uint8_t> Value;
  const EFI_STATUS St = M.GetVariable(u"Lang", kVendor, &Value);
  if (St != EFI_SUCCESS && St != EFI_NOT_FOUND) abort();
  return 0;
}
