// Reclaim of a full two-area flash store on the emulated flash: time per
// reclaim, bytes programmed and blocks erased per reclaim, against the live
// bytes of the rebuilt store.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"
#include "emu/Platform.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Reclaim.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/store/Append.h"

namespace {

constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void WriteHeader(uint8_t* Image, size_t Size) {
  std::memset(Image, 0, 96);
  smmenv::WriteU64(Image + 0x20, Size);
  smmenv::WriteU32(Image + 0x28, 0x4856465F);
  smmenv::WriteU16(Image + 0x30, 72);
  std::memcpy(Image + 72, &vs::gNvarStoreFileGuid, 16);
  Image[72 + 18] = 0x01;
  smmenv::WriteU24(Image + 72 + 20, static_cast<UINT32>(Size - 72));
  Image[72 + 23] = 0xF0;
}

// A two-area flash store of AreaSize bytes, filled to the brim with variables
// of which most records are superseded updates: one distinct variable per
// BytesPerVariable bytes of area, each update DataSize bytes.
struct FullStore {
  explicit FullStore(size_t AreaSize, size_t DataSize = 600, size_t BytesPerVariable = 1600) : Size(AreaSize) {
    Flash = std::make_shared<emu::EmuFlash>(2 * AreaSize);
    emu::PlatformConfig C;
    C.SmramSize = 16u << 20;
    C.PoisonSmram = false;
    Platform = std::make_unique<emu::Platform>(C, Flash);
    WriteHeader(Flash->Data(), AreaSize);
    D = std::make_unique<vs::VarDriver>();
    vs::InitVarDriver(D.get());
    vs::gVarDriver = D.get();
    D->Env.SystemTable = Platform->SystemTable();
    D->Env.BootServices = Platform->BootServices();
    D->Env.Smst = Platform->Smst();
    smmenv::InitSmmEnv(D->Env);
    vs::InitRamStoreOps(&D->RamOps, D.get());
    size_t Block = AreaSize > 0x10000 ? AreaSize : 0x10000;
    D->Scratch.Base = static_cast<UINT8*>(smmenv::AllocatePages(D->Env, 3 * Block / 4096));
    D->Scratch.Size = static_cast<UINT32>(3 * Block);
    Image = static_cast<UINT8*>(smmenv::AllocatePages(D->Env, AreaSize / 4096));
    Boot();
    // Variables rewritten until the store is full; about 40% of it stays live.
    std::vector<uint8_t> Data(DataSize);
    const int Distinct = static_cast<int>(AreaSize / BytesPerVariable);
    for (int I = 0;; ++I) {
      for (auto& B : Data) B = static_cast<uint8_t>(I + (&B - Data.data()));
      std::string Narrow = "Var" + std::to_string(I % Distinct);
      std::u16string Name(Narrow.begin(), Narrow.end());
      EFI_GUID G{0x5EED0000u + static_cast<UINT32>(I % Distinct % 5), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
      vs::VarStoreInfo* S = D->StoreSet.Main;
      UINTN Len = 0;
      UINT8* R = vs::FindInStore(Name.c_str(), &G, S, &Len);
      EFI_STATUS St = R ? vs::AppendUpdate(R, Len, kAttributes, Data.size(), Data.data(), vs::Newest(R, S), nullptr, S, S->Ops)
                        : vs::AppendRecord(Name.c_str(), &G, kAttributes, Data.size(), Data.data(), S, nullptr, nullptr, nullptr, 0);
      if (St == EFI_OUT_OF_RESOURCES) break;
      if (EFI_ERROR(St)) std::abort();
    }
    Start = Flash->Snapshot();
  }
  ~FullStore() {
    if (vs::gVarDriver == D.get()) vs::gVarDriver = nullptr;
  }

  void Boot() {
    vs::InitFlashStoreOps(&D->FlashOps, D.get(), Flash->Interface(), Flash->AddressOf(0), Flash->AddressOf(Size));
    UINT32 HeaderSize = 0;
    if (EFI_ERROR(D->FlashOps.Ops.LoadStore(&D->FlashOps.Ops, Image, Size, FALSE, &HeaderSize))) std::abort();
    vs::VarStoreInfo M{};
    M.Begin = Image;
    M.Size = Size;
    M.HeaderSize = HeaderSize;
    M.Flags = vs::STORE_NV;
    M.Ops = &D->FlashOps.Ops;
    vs::InitStore(&M);
    vs::ScanStore(&M);
    smmenv::ZeroMem(D->StoreSet.Stores, sizeof(D->StoreSet.Stores));
    vs::BuildStoreList(*D, &M);
  }

  size_t Size;
  std::shared_ptr<emu::EmuFlash> Flash;
  std::unique_ptr<emu::Platform> Platform;
  std::unique_ptr<vs::VarDriver> D;
  UINT8* Image = nullptr;
  std::vector<uint8_t> Start;
};

void Reclaim(benchmark::State& State, FullStore& F) {
  const EFI_GUID G{0x5EED00FFu, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<uint8_t> Data(64, 0x5A);
  uint64_t Programmed = 0, Erased = 0, Live = 0, Reclaims = 0;
  for (auto _ : State) {
    State.PauseTiming();
    F.Flash->RestoreSnapshot(F.Start);
    F.Flash->Restart();
    F.Boot();
    F.Flash->ResetStats();
    State.ResumeTiming();
    EFI_STATUS St = vs::ReclaimAndWrite(*F.D, F.D->StoreSet.Main, nullptr, u"Pending", &G, kAttributes, Data.size(),
                                        Data.data(), nullptr, nullptr, 0);
    State.PauseTiming();
    if (EFI_ERROR(St) || F.D->Scratch.InUse != 0) State.SkipWithError("reclaim failed");
    const vs::VarStoreInfo* M = F.D->StoreSet.Main;
    Programmed += F.Flash->Stats().BytesProgrammed;
    Erased += F.Flash->Stats().BlocksErased;
    Live += static_cast<uint64_t>(M->Free - M->FirstRecord) + 16u * M->GuidCount;
    ++Reclaims;
    State.ResumeTiming();
  }
  State.counters["bytes_programmed"] = benchmark::Counter(static_cast<double>(Programmed) / Reclaims);
  State.counters["blocks_erased"] = benchmark::Counter(static_cast<double>(Erased) / Reclaims);
  State.counters["live_bytes"] = benchmark::Counter(static_cast<double>(Live) / Reclaims);
  State.counters["area_blocks"] = benchmark::Counter(static_cast<double>(F.Size / 4096));
}

void BM_ReclaimFullStore(benchmark::State& State) {
  FullStore F(static_cast<size_t>(State.range(0)));
  Reclaim(State, F);
}

// Many small variables: the rebuild copies thousands of them.
void BM_ReclaimManyVariables(benchmark::State& State) {
  FullStore F(static_cast<size_t>(State.range(0)), 24, 100);
  Reclaim(State, F);
  State.counters["variables"] = benchmark::Counter(static_cast<double>(State.range(0) / 100));
}

BENCHMARK(BM_ReclaimFullStore)->Arg(64 << 10)->Arg(192 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReclaimManyVariables)->Arg(64 << 10)->Arg(192 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
