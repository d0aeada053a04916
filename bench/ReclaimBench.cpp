// Reclaim of a full two-area flash store on the emulated flash: time per
// reclaim, bytes programmed and blocks erased per reclaim, against the live
// bytes of the rebuilt store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"
#include "testsupport/BootFixture.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Reclaim.h"
#include "varstore/store/Append.h"
#include "varstore/store/NameIndex.h"

namespace {

// Measures one ReclaimAndWrite at a time on a store with no room left for another update.
// FullStore sets up a driver on an emulated platform, fills the main store once and keeps a
// snapshot of the flash; Reclaim restores that snapshot and mounts it again before each timed
// call, so every iteration starts from the same contents. Mounting and checking stay outside the
// timed region, and the counters are averages over the reclaims done.
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A two-area flash store of AreaSize bytes on the machine the entry booted,
// filled to the brim with variables of which most records are superseded
// updates: one distinct variable per BytesPerVariable bytes of area, each
// update DataSize bytes. The name index the entry made is dropped after each
// boot: the figures are those of the reclaim itself.
struct FullStore {
  explicit FullStore(size_t AreaSize, size_t DataSize = 600, size_t BytesPerVariable = 1600)
      : Size(AreaSize), B(Config(AreaSize)), Flash(&B->Flash()) {
    Adopt();
    // Variables rewritten until the store is full; about 40% of it stays live.
    std::vector<uint8_t> Data(DataSize);
    const int Distinct = static_cast<int>(AreaSize / BytesPerVariable);
    for (int I = 0;; ++I) {
      for (auto& X : Data) X = static_cast<uint8_t>(I + (&X - Data.data()));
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

  static emu::MachineConfig Config(size_t AreaSize) {
    emu::MachineConfig C = vstest::FlashConfig(2, static_cast<uint32_t>(AreaSize));
    C.Platform.SmramSize = 16u << 20;
    C.Platform.PoisonSmram = false;
    return C;
  }

  void Boot() {
    if (EFI_ERROR(B.Reboot())) std::abort();
    Adopt();
  }

  size_t Size;
  vstest::Booted B;
  emu::EmuFlash* Flash;
  vs::VarDriver* D = nullptr;
  std::vector<uint8_t> Start;

 private:
  void Adopt() {
    D = B->Driver();
    if (D == nullptr || B->LastBootStatus() != EFI_SUCCESS) std::abort();
    vs::IndexDrop(*D);
    // Every boot maps SMRAM anew: write the scratch pool's pages (contents
    // kept) so that the timed reclaim does not pay their first-touch faults,
    // which a long-lived instance pays once.
    volatile UINT8* P = D->Scratch.Base;
    for (size_t I = 0; I < D->Scratch.Size; I += 4096) P[I] = P[I];
  }
};

void Reclaim(benchmark::State& State, FullStore& F) {
  const EFI_GUID G{0x5EED00FFu, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<uint8_t> Data(64, 0x5A);
  uint64_t Programmed = 0, Erased = 0, Live = 0, Reclaims = 0;
  for (auto _ : State) {
    State.PauseTiming();
    F.Flash->RestoreSnapshot(F.Start);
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
  // At 100 bytes of area per variable, 64 KiB gives 655 names and 192 KiB gives 1966. The counter
  // below divides by the same 100, so the two must change together.
  FullStore F(static_cast<size_t>(State.range(0)), 24, 100);
  Reclaim(State, F);
  State.counters["variables"] = benchmark::Counter(static_cast<double>(State.range(0) / 100));
}

BENCHMARK(BM_ReclaimFullStore)->Arg(64 << 10)->Arg(192 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReclaimManyVariables)->Arg(64 << 10)->Arg(192 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
