// Image code on the SMM stack: the guard page, the high-water mark, gates
// back to the host stack and the ready-to-lock check, first with a few
// hand-written instructions placed in SMRAM, then on the real VarStoreSmm.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "emu/ImageBoot.h"
#include "emu/Machine.h"
#include "emu/Platform.h"
#include "tests/image/ImageFiles.h"
#include "tests/secureboot/TestPki.h"
#include "tests/startup/StartupFixture.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/comm/VcpcHandler.h"

// EFIAPI code: probe_call(Fn, A, B, C, D, E) calls Fn(A, B, C, D, E);
// probe_deep(N) touches the stack N bytes below its frame.
asm(R"(
  .section .rodata
  .globl probe_code_begin, probe_code_deep, probe_code_end
  .intel_syntax noprefix
probe_code_begin:
  sub rsp, 56
  mov rax, rcx
  mov rcx, rdx
  mov rdx, r8
  mov r8, r9
  mov r9, [rsp + 96]
  mov r10, [rsp + 104]
  mov [rsp + 32], r10
  call rax
  add rsp, 56
  ret
probe_code_deep:
  sub rsp, rcx
  mov qword ptr [rsp], 0
  add rsp, rcx
  ret
probe_code_end:
  .att_syntax prefix
  .text
)");
extern "C" const uint8_t probe_code_begin[], probe_code_deep[], probe_code_end[];

namespace {

uint64_t gSeen[5];
uint64_t gLocalAt;

uint64_t EFIAPI HostProbe(uint64_t A, uint64_t B, uint64_t C, uint64_t D, uint64_t E) {
  volatile uint64_t Local = 0;
  gLocalAt = reinterpret_cast<uint64_t>(&Local);
  const uint64_t In[5] = {A, B, C, D, E};
  std::memcpy(gSeen, In, sizeof In);
  return A + 2 * B + 3 * C + 4 * D + 5 * E;
}

class ProbeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    EFI_PHYSICAL_ADDRESS Page = 0;
    ASSERT_EQ(P.Smram().ReservePages(1, &Page), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void*>(Page), probe_code_begin, probe_code_end - probe_code_begin);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(Page), 4096, PROT_READ | PROT_EXEC), 0);
    Call = reinterpret_cast<void*>(Page);
    Deep = reinterpret_cast<void*>(Page + (probe_code_deep - probe_code_begin));
    ASSERT_EQ(emu::ImageRuntime::Attach(P.Smram(), Page, 4096, &Slot), EFI_SUCCESS);
    emu::ImageRuntime::ResetHighWater();
    emu::ImageRuntime::ClearLockViolations();
  }
  void TearDown() override {
    emu::ImageRuntime::ClearLockViolations();  // made on purpose here
    emu::ImageRuntime::Select(nullptr);
  }

  bool OnSmmStack(uint64_t A) const { return A >= Slot.StackLow && A < Slot.StackTop; }

  emu::Platform P;
  emu::ImageSlot Slot;
  void* Call = nullptr;
  void* Deep = nullptr;
};

TEST_F(ProbeImage, GatesRunHostFunctionsOnTheHostStackWithAllArguments) {
  void* Gate = emu::ImageRuntime::Gate(reinterpret_cast<void*>(&HostProbe), false, "probe");
  ASSERT_NE(Gate, reinterpret_cast<void*>(&HostProbe));
  EXPECT_EQ(emu::ImageRuntime::Target(Gate), reinterpret_cast<void*>(&HostProbe));
  const uint64_t R = emu::ImageRuntime::Call(Call, "probe", reinterpret_cast<uint64_t>(Gate), 11, 22, 33, 44, 55);
  EXPECT_EQ(R, 11u + 44 + 99 + 176 + 275);
  EXPECT_EQ(std::vector<uint64_t>(gSeen, gSeen + 5), (std::vector<uint64_t>{11, 22, 33, 44, 55}));
  EXPECT_FALSE(OnSmmStack(gLocalAt));
  // Called straight, without its gate, the host function runs on the SMM stack.
  emu::ImageRuntime::Call(Call, "probe", reinterpret_cast<uint64_t>(&HostProbe), 1, 2, 3, 4, 5);
  EXPECT_TRUE(OnSmmStack(gLocalAt));
  // Host code calling the gate goes straight through.
  using Fn = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  EXPECT_EQ(reinterpret_cast<Fn>(Gate)(1, 0, 0, 0, 0), 1u);
}

TEST_F(ProbeImage, OutsideFunctionsCalledAfterTheLockAreFlagged) {
  void* Outside = emu::ImageRuntime::Gate(reinterpret_cast<void*>(&HostProbe), true, "outside probe");
  void* Inside = emu::ImageRuntime::Gate(reinterpret_cast<void*>(&HostProbe), false, "SMM probe");
  emu::ImageRuntime::Call(Call, "probe", reinterpret_cast<uint64_t>(Outside));
  EXPECT_TRUE(emu::ImageRuntime::LockViolations().empty());
  emu::ImageRuntime::SetLocked(true);
  emu::ImageRuntime::Call(Call, "probe", reinterpret_cast<uint64_t>(Inside));
  using Fn = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  reinterpret_cast<Fn>(Outside)(0, 0, 0, 0, 0);  // host code may
  EXPECT_TRUE(emu::ImageRuntime::LockViolations().empty());
  emu::ImageRuntime::Call(Call, "probe", reinterpret_cast<uint64_t>(Outside));
  const auto V = emu::ImageRuntime::LockViolations();
  ASSERT_EQ(V.size(), 1u);
  EXPECT_EQ(V[0].first, "outside probe");
  EXPECT_EQ(V[0].second, 1u);
}

TEST_F(ProbeImage, HighWaterMarkAndGuardPage) {
  emu::ImageRuntime::Call(Deep, "6000 bytes deep", 6000);
  EXPECT_GE(emu::ImageRuntime::HighWater(), 6000u);
  EXPECT_LT(emu::ImageRuntime::HighWater(), 6200u);
  EXPECT_EQ(emu::ImageRuntime::HighWaterCall(), "6000 bytes deep");
  emu::ImageRuntime::Call(Deep, "shallower", 100);
  EXPECT_EQ(emu::ImageRuntime::HighWaterCall(), "6000 bytes deep");
  // Past 8 KiB the guard page stops it.
  EXPECT_DEATH(emu::ImageRuntime::Call(Deep, "too deep", emu::kSmmStackSize + 512), "");
}

// ---- The real image ----

using startup::Bytes;

class ImageMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string Path = imagetest::ImagePath("VarStoreSmm.efi");
    if (Path.empty()) GTEST_SKIP() << "VarStoreSmm.efi not built (needs clang and lld-link)";
    emu::MachineConfig C = startup::SmallConfig();
    C.DriverImage = Path;
    M = std::make_unique<emu::Machine>(C);
    emu::ImageRuntime::ResetHighWater();
    emu::ImageRuntime::ClearLockViolations();
    ASSERT_EQ(M->Boot(), EFI_SUCCESS) << M->ImageError();
    ASSERT_TRUE(M->ImageBooted());
  }

  EFI_STATUS Send(const EFI_GUID& Handler, const Bytes& Msg) {
    void* Buffer = M->CommBuffer(Msg.size());
    std::memcpy(Buffer, Msg.data(), Msg.size());
    size_t Size = Msg.size();
    return M->Communicate(Handler, Buffer, &Size);
  }

  // Every function code of the variable handler and a policy request.
  void EveryInterface() {
    using namespace startup;
    const Bytes Data(3000, 0x5C);
    Send(vs::gVarCommGuid, VariableMsg(vs::VarCommFnSetVariable, u"Iface", A_NV_BS_RT, Data));
    Send(vs::gVarCommGuid, VariableMsg(vs::VarCommFnGetVariable, u"Iface", 0, Bytes(3000)));
    Send(vs::gVarCommGuid, NameMsg(vs::VarCommFnGetNextVariableName, Bytes(512)));
    Send(vs::gVarCommGuid, QueryMsg(A_NV_BS_RT));
    Send(vs::gVarCommGuid, NameMsg(vs::VarCommFnLockVariable, NameBytes(u"Iface")));
    for (UINT64 Fn : {vs::VarCommFnArmWriteFilter, vs::VarCommFnSetProperty, vs::VarCommFnGetProperty}) {
      Bytes B(256, 0);
      Put64(B, 0, Fn);
      Send(vs::gVarCommGuid, B);
    }
    Send(vs::gVarPolicySmiHandlerGuid, Bytes(256, 0));
    M->SetVariable(u"Direct", kVendor, A_NV_BS_RT, {1, 2});
    M->GetVariable(u"Direct", kVendor, nullptr);
    Bytes Exit(64, 0);
    Put64(Exit, 0, vs::VarCommFnExitBootServices);
    Send(vs::gVarCommGuid, Exit);
  }

  std::unique_ptr<emu::Machine> M;
};

TEST_F(ImageMachine, NoCallOutOfSmramAfterReadyToLock) {
  // The check sees the driver's calls: the tables it was given hold gates.
  EXPECT_NE(emu::Ungated(M->Plat().BootServices()->LocateProtocol), M->Plat().BootServices()->LocateProtocol);
  EXPECT_NE(emu::Ungated(M->Plat().Smst()->SmmAllocatePool), M->Plat().Smst()->SmmAllocatePool);
  ASSERT_EQ(M->SignalReadyToLock(), EFI_SUCCESS);
  EveryInterface();
  M->SignalExitBootServices();
  EveryInterface();
  std::string Calls;
  for (const auto& [Name, Count] : emu::ImageRuntime::LockViolations()) Calls += Name + " x" + std::to_string(Count) + "\n";
  EXPECT_EQ(Calls, "");
}

// The image is SMRAM: a communication buffer placed on its read-only headers
// or its writable data is refused untouched (a write to the headers faults).
TEST_F(ImageMachine, CommunicationBuffersInsideTheImageAreRefused) {
  const emu::LoadedImage& I = M->Image();
  uint64_t DataRva = 0;
  for (const emu::PeSection& S : I.Layout.Sections) {
    if (S.Characteristics & emu::pe::kScnMemWrite) DataRva = S.VirtualAddress;
  }
  ASSERT_NE(DataRva, 0u);
  for (uint64_t At : {I.Base, I.Base + DataRva}) {
    auto* P = reinterpret_cast<uint8_t*>(At);
    const Bytes Before(P, P + 64);
    size_t Size = 64;
    EXPECT_EQ(M->Communicate(P, &Size), EFI_SUCCESS);
    EXPECT_EQ(Bytes(P, P + 64), Before);
  }
  EXPECT_EQ(M->SetVariable(u"After", startup::kVendor, startup::A_NV_BS_RT, {1}), EFI_SUCCESS);
}

// The deepest requests: boot, writes that force reclaims, a full walk,
// time-based authenticated writes (PKCS#7 checks through the crypto service).
// The mark is printed for the CI log.
TEST_F(ImageMachine, DeepestRequestStaysWithinTheSmmStack) {
  using namespace startup;
  const testpki::Identity Signer = testpki::Root("Image stack test", 1);
  constexpr UINT32 kTimeAuth = A_NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  for (uint8_t Second : {1, 2}) {
    const EFI_TIME T = testpki::Time(2026, 5, 1, 12, 0, Second);
    const Bytes Payload(600, Second);
    const Bytes Update = testpki::SignedUpdate(Signer, u"AuthDeep", kVendor, kTimeAuth, T, Payload);
    EXPECT_EQ(M->SetVariable(u"AuthDeep", kVendor, kTimeAuth, Update), EFI_SUCCESS) << int{Second};
  }
  for (int I = 0; I < 120; ++I) {
    Bytes Data(1500 + (I % 7) * 300, static_cast<uint8_t>(I));
    ASSERT_EQ(M->SetVariable(u"Deep" + std::u16string(1, u'A' + I % 20), kVendor, A_NV_BS_RT, Data), EFI_SUCCESS) << I;
  }
  EveryInterface();
  ASSERT_EQ(M->Reboot(), EFI_SUCCESS);
  EveryInterface();
  const size_t Mark = emu::ImageRuntime::HighWater();
  std::printf("%s\n", emu::ImageRuntime::HighWaterReport().c_str());
  RecordProperty("smm_stack_high_water", static_cast<int>(Mark));
  EXPECT_GT(Mark, 0u);
  EXPECT_LT(Mark, emu::kSmmStackSize);
}

}  // namespace
