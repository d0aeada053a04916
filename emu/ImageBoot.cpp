#include "emu/ImageBoot.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "emu/CommBufferCheck.h"
#include "emu/FirmwareFile.h"
#include "emu/FlashProtocol.h"
#include "emu/Platform.h"

// State the switching code reads; hidden so that it is reached RIP-relative.
#define EMU_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
EMU_HIDDEN uint64_t emu_gHostRsp = 0;          // host stack at the innermost call into the image
EMU_HIDDEN uint64_t emu_gDriverResumeRsp = 0;  // image stack at the innermost gate out of it (0: none)
EMU_HIDDEN uint64_t emu_gStackLow = 0;         // [low, high): the SMM stack, guard page included
EMU_HIDDEN uint64_t emu_gStackHigh = 0;
EMU_HIDDEN uint64_t emu_gImageLow = 0;  // [low, high): image code whose calls out are checked
EMU_HIDDEN uint64_t emu_gImageHigh = 0;
EMU_HIDDEN uint8_t emu_gLocked = 0;

struct EmuGateRec {
  uint64_t Target;
  uint64_t Outside;
  uint64_t Calls;       // calls from image code
  uint64_t Violations;  // calls from image code into an outside function after the lock
};
static_assert(sizeof(EmuGateRec) == 32);
constexpr size_t kMaxGates = 1024;
EMU_HIDDEN EmuGateRec emu_gGates[kMaxGates];

uint64_t emu_EnterImage(const void* Function, const uint64_t* Args, uint64_t StackTop);
void emu_GateCommon();
}

// emu_EnterImage(Function, Args[6], StackTop), System V: calls Function with
// the EFIAPI convention on the image stack (below a suspended image frame when
// there is one, else at StackTop) and returns RAX.
//
// emu_GateCommon, reached from a gate stub with R10 = its EmuGateRec and the
// image's EFIAPI arguments untouched: counts the call, then, when the caller
// runs on the image stack, switches to the host stack below the frame that
// entered the image, copies the stack arguments across (twelve words: more
// than any platform function takes) and calls the target; otherwise jumps to it.
asm(R"(
  .text
  .globl emu_EnterImage
  .hidden emu_EnterImage
  .type emu_EnterImage, @function
  .intel_syntax noprefix
emu_EnterImage:
  push rbp
  mov rbp, rsp
  push rbx
  push r12
  push r13
  push r14
  push r15
  push qword ptr [rip + emu_gHostRsp]
  mov [rip + emu_gHostRsp], rsp
  mov rax, [rip + emu_gDriverResumeRsp]
  test rax, rax
  cmovz rax, rdx
  and rax, -16
  mov rsp, rax
  sub rsp, 48
  mov rax, [rsi + 32]
  mov [rsp + 32], rax
  mov rax, [rsi + 40]
  mov [rsp + 40], rax
  mov r11, rdi
  mov rcx, [rsi]
  mov rdx, [rsi + 8]
  mov r8, [rsi + 16]
  mov r9, [rsi + 24]
  call r11
  mov rsp, [rip + emu_gHostRsp]
  pop qword ptr [rip + emu_gHostRsp]
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbx
  pop rbp
  ret
  .size emu_EnterImage, . - emu_EnterImage

  .globl emu_GateCommon
  .hidden emu_GateCommon
  .type emu_GateCommon, @function
emu_GateCommon:
  mov r11, [rsp]
  cmp r11, [rip + emu_gImageLow]
  jb 1f
  cmp r11, [rip + emu_gImageHigh]
  jae 1f
  inc qword ptr [r10 + 16]
  cmp byte ptr [rip + emu_gLocked], 0
  je 1f
  cmp qword ptr [r10 + 8], 0
  je 1f
  inc qword ptr [r10 + 24]
1:
  mov r11, rsp
  cmp r11, [rip + emu_gStackLow]
  jb 2f
  cmp r11, [rip + emu_gStackHigh]
  jae 2f
  push rbp
  mov rbp, rsp
  push qword ptr [rip + emu_gDriverResumeRsp]
  mov [rip + emu_gDriverResumeRsp], rsp
  mov rsp, [rip + emu_gHostRsp]
  and rsp, -16
  sub rsp, 128
  mov rax, [rbp + 48]
  mov [rsp + 32], rax
  mov rax, [rbp + 56]
  mov [rsp + 40], rax
  mov rax, [rbp + 64]
  mov [rsp + 48], rax
  mov rax, [rbp + 72]
  mov [rsp + 56], rax
  mov rax, [rbp + 80]
  mov [rsp + 64], rax
  mov rax, [rbp + 88]
  mov [rsp + 72], rax
  mov rax, [rbp + 96]
  mov [rsp + 80], rax
  mov rax, [rbp + 104]
  mov [rsp + 88], rax
  mov rax, [rbp + 112]
  mov [rsp + 96], rax
  mov rax, [rbp + 120]
  mov [rsp + 104], rax
  mov rax, [rbp + 128]
  mov [rsp + 112], rax
  mov rax, [rbp + 136]
  mov [rsp + 120], rax
  call qword ptr [r10]
  mov rsp, [rip + emu_gDriverResumeRsp]
  pop qword ptr [rip + emu_gDriverResumeRsp]
  pop rbp
  ret
2:
  jmp qword ptr [r10]
  .size emu_GateCommon, . - emu_GateCommon
  .att_syntax prefix
)");

namespace emu {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint8_t kPaint = 0x5A;
// Above the 8 KiB: room for the entry frame's reads of stack arguments.
constexpr size_t kStackPages = 1 + kSmmStackSize / kPage + 1;

struct RuntimeState {
  ImageSlot* Slot = nullptr;
  uint8_t* GatePage = nullptr;
  size_t GateCount = 0;
  std::map<std::pair<uint64_t, bool>, size_t> GateIndex;
  std::vector<std::string> GateNames;
  std::vector<std::pair<uint64_t, uint64_t>> HostCode;  // executable file mappings
  size_t HighWater = 0;
  std::string HighWaterCall;
};

RuntimeState& State() {
  static RuntimeState S;
  return S;
}

void LoadHostCodeRanges(RuntimeState& S) {
  if (!S.HostCode.empty()) return;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    std::istringstream In(Line);
    std::string Range, Perms, Offset, Dev, Inode, Path;
    In >> Range >> Perms >> Offset >> Dev >> Inode >> Path;
    if (Perms.size() < 3 || Perms[2] != 'x' || Path.empty() || Path[0] != '/') continue;
    const size_t Dash = Range.find('-');
    S.HostCode.emplace_back(std::stoull(Range.substr(0, Dash), nullptr, 16), std::stoull(Range.substr(Dash + 1), nullptr, 16));
  }
}

bool IsHostCode(uint64_t Address) {
  RuntimeState& S = State();
  LoadHostCodeRanges(S);
  for (const auto& [Low, High] : S.HostCode) {
    if (Address >= Low && Address < High) return true;
  }
  return false;
}

void MakeGatePage(RuntimeState& S) {
  if (S.GatePage != nullptr) return;
  const size_t Bytes = kMaxGates * 32;
  void* Map = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Map == MAP_FAILED) std::abort();
  auto* P = static_cast<uint8_t*>(Map);
  const uint64_t Common = reinterpret_cast<uint64_t>(&emu_GateCommon);
  for (size_t I = 0; I < kMaxGates; ++I) {
    uint8_t* G = P + I * 32;
    const uint64_t Rec = reinterpret_cast<uint64_t>(&emu_gGates[I]);
    std::memset(G, 0xCC, 32);
    G[0] = 0x49, G[1] = 0xBA;  // mov r10, imm64
    std::memcpy(G + 2, &Rec, 8);
    G[10] = 0x49, G[11] = 0xBB;  // mov r11, imm64
    std::memcpy(G + 12, &Common, 8);
    G[20] = 0x41, G[21] = 0xFF, G[22] = 0xE3;  // jmp r11
  }
  if (mprotect(Map, Bytes, PROT_READ | PROT_EXEC) != 0) std::abort();
  S.GatePage = P;
}

void Mirror(const ImageSlot* Slot) {
  emu_gStackLow = Slot ? Slot->StackLow - kPage : 0;
  emu_gStackHigh = Slot ? Slot->StackTop + kPage : 0;
  emu_gImageLow = Slot ? Slot->ImageBase : 0;
  emu_gImageHigh = Slot ? Slot->ImageBase + Slot->ImageSize : 0;
  emu_gLocked = Slot && Slot->Locked ? 1 : 0;
}

}  // namespace

EFI_STATUS ImageRuntime::Attach(SmramArena& Smram, uint64_t ImageBase, uint64_t ImageSize, ImageSlot* Slot) {
  EFI_PHYSICAL_ADDRESS Stack = 0;
  EFI_STATUS Status = Smram.ReservePages(kStackPages, &Stack);
  if (EFI_ERROR(Status)) return Status;
  if (mprotect(reinterpret_cast<void*>(Stack), kPage, PROT_NONE) != 0) return EFI_DEVICE_ERROR;
  if (emu_gDriverResumeRsp != 0) std::abort();  // never while an image is suspended in a gate
  *Slot = ImageSlot{ImageBase, ImageSize, Stack + kPage, Stack + kPage + kSmmStackSize, false};
  State().Slot = Slot;
  Mirror(Slot);
  return EFI_SUCCESS;
}

void ImageRuntime::Select(ImageSlot* Slot) {
  if (Slot == State().Slot) return;
  if (emu_gDriverResumeRsp != 0) std::abort();  // another image while this one is suspended in a gate
  State().Slot = Slot;
  Mirror(Slot);
}

bool ImageRuntime::Attached() { return State().Slot != nullptr; }

bool ImageRuntime::InImage(const void* Function) {
  const ImageSlot* S = State().Slot;
  const auto A = reinterpret_cast<uint64_t>(Function);
  return S != nullptr && A >= S->ImageBase && A - S->ImageBase < S->ImageSize;
}

uint64_t ImageRuntime::Call(const void* Function, const char* What, uint64_t A0, uint64_t A1, uint64_t A2, uint64_t A3,
                            uint64_t A4, uint64_t A5) {
  const uint64_t Args[6] = {A0, A1, A2, A3, A4, A5};
  RuntimeState& S = State();
  ImageSlot* Slot = S.Slot;
  if (Slot == nullptr || !InImage(Function)) std::abort();
  const bool Outermost = emu_gDriverResumeRsp == 0;
  auto* Low = reinterpret_cast<uint8_t*>(Slot->StackLow);
  if (Outermost) std::memset(Low, kPaint, kSmmStackSize);
  const uint64_t Result = emu_EnterImage(Function, Args, Slot->StackTop);
  if (Outermost) {
    size_t Untouched = 0;
    while (Untouched < kSmmStackSize && Low[Untouched] == kPaint) ++Untouched;
    const size_t Used = kSmmStackSize - Untouched;
    if (Used > S.HighWater) {
      S.HighWater = Used;
      S.HighWaterCall = What;
    }
  }
  return Result;
}

void* ImageRuntime::Gate(void* Function, bool OutsideSmram, const std::string& Name) {
  const auto A = reinterpret_cast<uint64_t>(Function);
  if (Function == nullptr || !IsHostCode(A)) return Function;
  RuntimeState& S = State();
  MakeGatePage(S);
  auto It = S.GateIndex.find({A, OutsideSmram});
  size_t I;
  if (It != S.GateIndex.end()) {
    I = It->second;
  } else {
    if (S.GateCount == kMaxGates) std::abort();
    I = S.GateCount++;
    emu_gGates[I] = EmuGateRec{A, OutsideSmram ? 1u : 0u, 0, 0};
    S.GateIndex[{A, OutsideSmram}] = I;
    S.GateNames.push_back(Name);
  }
  return S.GatePage + I * 32;
}

void* ImageRuntime::Target(void* Function) {
  const RuntimeState& S = State();
  const auto* P = static_cast<uint8_t*>(Function);
  if (S.GatePage == nullptr || P < S.GatePage || P >= S.GatePage + S.GateCount * 32) return Function;
  return reinterpret_cast<void*>(emu_gGates[(P - S.GatePage) / 32].Target);
}

void ImageRuntime::GateTable(void* Table, size_t Size, bool OutsideSmram, const char* Name) {
  if (Table == nullptr) return;
  auto* Words = static_cast<uint8_t*>(Table);
  for (size_t Off = 0; Off + 8 <= Size; Off += 8) {
    void* Word;
    std::memcpy(&Word, Words + Off, 8);
    void* Gated = Gate(Word, OutsideSmram, std::string(Name) + "+" + std::to_string(Off));
    if (Gated != Word) std::memcpy(Words + Off, &Gated, 8);
  }
}

void ImageRuntime::SetLocked(bool Locked) {
  ImageSlot* Slot = State().Slot;
  if (Slot != nullptr) Slot->Locked = Locked;
  Mirror(Slot);
}

std::vector<std::pair<std::string, uint64_t>> ImageRuntime::LockViolations() {
  std::vector<std::pair<std::string, uint64_t>> Out;
  const RuntimeState& S = State();
  for (size_t I = 0; I < S.GateCount; ++I) {
    if (emu_gGates[I].Violations != 0) Out.emplace_back(S.GateNames[I], emu_gGates[I].Violations);
  }
  return Out;
}

void ImageRuntime::ClearLockViolations() {
  for (size_t I = 0; I < State().GateCount; ++I) emu_gGates[I].Violations = 0;
}

size_t ImageRuntime::HighWater() { return State().HighWater; }
const std::string& ImageRuntime::HighWaterCall() { return State().HighWaterCall; }
void ImageRuntime::ResetHighWater() {
  State().HighWater = 0;
  State().HighWaterCall.clear();
}

std::string ImageRuntime::HighWaterReport() {
  char Line[160];
  std::snprintf(Line, sizeof Line, "SMM stack high-water mark: %zu of %zu bytes (%s)", HighWater(), kSmmStackSize,
                HighWaterCall().empty() ? "no image call" : HighWaterCall().c_str());
  return Line;
}

bool DriverImageBytes(const std::vector<uint8_t>& File, DriverImageFile* Image, std::string* Error) {
  *Image = DriverImageFile{};
  if (File.size() >= 2 && File[0] == 'M' && File[1] == 'Z') {
    Image->Pe = File;
    return true;
  }
  FirmwareFile F;
  if (!ParseFirmwareFile(File.data(), File.size(), &F, Error)) return false;
  if (F.Pe32.empty()) {
    *Error = "firmware file has no PE32 section";
    return false;
  }
  Image->Pe = std::move(F.Pe32);
  Image->HasDepex = F.HasDepex;
  Image->Depex = std::move(F.Depex);
  return true;
}

const DriverImageFile* CachedDriverImage(const std::string& Path, std::string* Error) {
  static std::map<std::string, DriverImageFile> Cache;
  auto It = Cache.find(Path);
  if (It != Cache.end()) return &It->second;
  std::vector<uint8_t> File;
  DriverImageFile Image;
  if (!ReadImageFile(Path, &File, Error)) return nullptr;
  if (!DriverImageBytes(File, &Image, Error)) {
    *Error = Path + ": " + *Error;
    return nullptr;
  }
  return &Cache.emplace(Path, std::move(Image)).first->second;
}

void GatePlatform(Platform& P) {
  constexpr bool kOutside = true, kSmram = false;
  ImageRuntime::GateTable(P.BootServices(), sizeof(EFI_BOOT_SERVICES), kOutside, "boot services");
  ImageRuntime::GateTable(P.RuntimeServices(), sizeof(EFI_RUNTIME_SERVICES), kOutside, "runtime services");
  ImageRuntime::GateTable(P.DxeServices(), sizeof(DXE_SERVICES), kOutside, "DXE services");
  ImageRuntime::GateTable(P.LocateProtocol(gEfiSmmBase2ProtocolGuid), sizeof(EFI_SMM_BASE2_PROTOCOL), kOutside,
                          "SMM base protocol");
  ImageRuntime::GateTable(P.LocateProtocol(gEfiSmmAccess2ProtocolGuid), sizeof(EFI_SMM_ACCESS2_PROTOCOL), kOutside,
                          "SMM access protocol");
  ImageRuntime::GateTable(P.Smst(), sizeof(EFI_SMM_SYSTEM_TABLE2), kSmram, "SMM system table");
  ImageRuntime::GateTable(P.LocateSmmProtocol(gEfiSmmStatusCodeProtocolGuid), sizeof(EFI_SMM_STATUS_CODE_PROTOCOL),
                          kSmram, "status code protocol");
  ImageRuntime::GateTable(P.LocateSmmProtocol(gCommBufferCheckProtocolGuid), sizeof(CommBufferCheckProtocol), kSmram,
                          "buffer check protocol");
  ImageRuntime::GateTable(P.LocateSmmProtocol(vs::gPlatformFlashProtocolGuid), sizeof(vs::PlatformFlashProtocol),
                          kSmram, "flash protocol");
}

EFI_STATUS BootDriverImage(Platform& P, const std::string& Path, LoadedImage* Image, ImageSlot* Slot,
                           std::string* Error, EFI_HANDLE Handle) {
  Error->clear();
  ImageRuntime::Select(nullptr);
  const DriverImageFile* File = CachedDriverImage(Path, Error);
  if (File == nullptr) return EFI_LOAD_ERROR;
  EFI_STATUS Status = LoadPeImage(P.Smram(), File->Pe.data(), File->Pe.size(), Image, Error);
  if (EFI_ERROR(Status)) return Status;
  Status = ImageRuntime::Attach(P.Smram(), Image->Base, Image->Pages * EFI_PAGE_SIZE, Slot);
  if (EFI_ERROR(Status)) {
    *Error = "no SMRAM for the SMM stack";
    return Status;
  }
  GatePlatform(P);
  auto Entry = reinterpret_cast<ImageEntryPoint>(Image->EntryPoint);
  return CallDriver(Entry, "image entry", Handle, P.SystemTable());
}

std::string DriverImageFromEnvironment() {
  const char* V = std::getenv("VARSTORE_DRIVER_IMAGE");
  return V == nullptr ? std::string() : std::string(V);
}

std::string SetupMapImageFromEnvironment() {
  const char* V = std::getenv("VARSTORE_SETUPMAP_IMAGE");
  return V == nullptr ? std::string() : std::string(V);
}

}  // namespace emu
