// SetVariable of an existing variable (memory store and emulated flash, with
// the flash bytes programmed per update) and QueryVariableInfo on a full store,
// on the driver its entry booted on the emulated machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"
#include "emu/Machine.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/services/QueryInfo.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"

namespace {

// Drives SetVariable and QueryVariableInfo against a Rig, which owns a whole driver with its
// buffers, platform and optional index. The update benchmarks populate the store with fillers,
// then rewrite one variable over and over and, on flash, sort each write by whether it caused an
// erase. The query benchmark fills a memory store almost to its end and then repeats the same
// query on it.
constexpr EFI_GUID kGuid = {0xBE7C0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
constexpr UINT32 kNvBsRt = 0x07;

// The machine's main store: two flash areas of MainSize bytes, kept in
// memory only (the store set's memory-only flag: no flash writes) or written
// through to the flash. The boot-time side stops mirroring before hand-over,
// so no update pays for a copy to it. The boot is not timed.
struct Rig {
  Rig(size_t MainSize, bool OnFlash, bool WithIndex) {
    emu::MachineConfig C;
    C.Platform.SmramSize = 16u << 20;
    C.Flash.AreaSize = static_cast<uint32_t>(MainSize);
    C.Flash.AreaCount = 2;
    if (!OnFlash) C.StoreSetFlags = vs::STORESET_MEMORY_ONLY;
    C.BootSide.StopMirroring = true;
    M = std::make_unique<emu::Machine>(C);
    if (!M->Valid() || M->Boot() != EFI_SUCCESS || M->Driver() == nullptr) {
      std::fprintf(stderr, "WriteBench: the machine did not boot %s\n", M->Error().c_str());
      std::abort();
    }
    D = M->Driver();
    if (D->StoreSet.Main == nullptr || D->Index == nullptr) std::abort();
    if (OnFlash) Flash = &M->Flash();
    // Without the index every lookup scans the stores, as after a failed
    // allocation of it.
    if (!WithIndex) vs::IndexDrop(*D);
    // Every boot maps SMRAM anew: write the scratch pool's pages (contents
    // kept) so that a timed reclaim does not pay their first-touch faults,
    // which a long-lived instance pays once.
    volatile UINT8* P = D->Scratch.Base;
    for (size_t I = 0; I < D->Scratch.Size; I += 4096) P[I] = P[I];
  }

  EFI_STATUS Set(const std::u16string& Name, std::vector<uint8_t>& Data) {
    std::u16string N = Name;
    EFI_GUID G = kGuid;
    return vs::SetVariable(*D, N.data(), &G, kNvBsRt, Data.size(), Data.data());
  }
  size_t Room() const {
    const vs::VarStoreInfo* S = D->StoreSet.Main;
    return static_cast<size_t>(S->Begin + S->Size - S->Free);
  }

  std::unique_ptr<emu::Machine> M;
  vs::VarDriver* D = nullptr;
  emu::EmuFlash* Flash = nullptr;
};

// A store of 200 variables of 64 bytes, then the one being updated.
void Populate(Rig& R, size_t DataSize) {
  std::vector<uint8_t> Filler(64, 0x5A);
  for (int I = 0; I < 200; ++I) R.Set(u"Filler" + std::u16string(1, char16_t(u'A' + I % 26)) + std::u16string(1, char16_t(u'a' + I / 26)), Filler);
  std::vector<uint8_t> V(DataSize, 0);
  R.Set(u"Target", V);
}

// Updates that end in a reclaim are counted apart: the figure of interest is
// the cost of the ordinary data-only update.
void UpdateExisting(benchmark::State& State, bool OnFlash) {
  const size_t DataSize = static_cast<size_t>(State.range(0));
  const bool WithIndex = State.range(1) != 0;
  Rig R(0x40000, OnFlash, WithIndex);
  Populate(R, DataSize);
  std::vector<uint8_t> V(DataSize, 0);
  uint64_t Updates = 0, Reclaims = 0, Bytes = 0, Erases0 = 0;
  uint8_t Counter = 0;
  for (auto _ : State) {
    // Changes the value on every pass, so no update repeats the data just before it. Both bytes
    // wrap at 256: a counter of 37 gives 259 for the last byte, stored as 3. DataSize must be at
    // least 1.
    V[0] = ++Counter;
    V[DataSize - 1] = static_cast<uint8_t>(Counter * 7);
    uint64_t Before = OnFlash ? R.Flash->Stats().BytesProgrammed : 0;
    Erases0 = OnFlash ? R.Flash->Stats().Erases : 0;
    if (R.Set(u"Target", V) != EFI_SUCCESS) State.SkipWithError("SetVariable failed");
    if (OnFlash) {
      // An erase marks the update as a reclaim. Its bytes are left out of the average, but its
      // time stays in the loop.
      if (R.Flash->Stats().Erases != Erases0) {
        ++Reclaims;
      } else {
        Bytes += R.Flash->Stats().BytesProgrammed - Before;
        ++Updates;
      }
    }
  }
  State.SetItemsProcessed(State.iterations());
  if (OnFlash) {
    State.counters["bytes_per_update"] = Updates ? static_cast<double>(Bytes) / static_cast<double>(Updates) : 0;
    // Adds 17 bytes to the data size, giving 33 for 16 bytes and 529 for 512, to set beside
    // bytes_per_update.
    State.counters["target_bytes"] = static_cast<double>(DataSize + 10 + 4 + 3);
    State.counters["reclaims"] = static_cast<double>(Reclaims);
  }
}

void BM_SetVariableUpdateMemory(benchmark::State& State) { UpdateExisting(State, false); }
void BM_SetVariableUpdateFlash(benchmark::State& State) { UpdateExisting(State, true); }

BENCHMARK(BM_SetVariableUpdateMemory)->ArgsProduct({{16, 512}, {0, 1}})->ArgNames({"data", "index"});
BENCHMARK(BM_SetVariableUpdateFlash)->ArgsProduct({{16, 512}, {0, 1}})->ArgNames({"data", "index"});

// One update of a variable whose chain already holds K data-only records.
// Each iteration starts from the same state (store bytes, descriptor and
// index copied back, untimed), so K stays fixed; only the update is timed.
void BM_SetVariableUpdateAfterK(benchmark::State& State) {
  const size_t K = static_cast<size_t>(State.range(0));
  const bool WithIndex = State.range(1) != 0;
  Rig R(0x100000, false, WithIndex);
  Populate(R, 16);
  std::vector<uint8_t> V(16, 0);
  for (size_t I = 0; I < K; ++I) {
    V[0] = static_cast<uint8_t>(I);
    V[1] = static_cast<uint8_t>(I >> 8);
    if (R.Set(u"Target", V) != EFI_SUCCESS) {
      State.SkipWithError("setup update failed");
      return;
    }
  }
  std::vector<uint8_t> Probe(16);
  // Readers' lookup warms the index's newest-record cache, as any earlier
  // access of the variable would have.
  {
    std::u16string N = u"Target";
    EFI_GUID G = kGuid;
    UINT32 A = 0;
    UINTN Size = Probe.size();
    vs::GetVariable(*R.D, N.data(), &G, &A, &Size, Probe.data());
  }
  const vs::VarStoreInfo Saved = *R.D->StoreSet.Main;
  UINT8* const Main = Saved.Begin;
  const size_t Used = static_cast<size_t>(Saved.Free - Saved.Begin);
  // An update writes behind the newest record (the last one) and links it:
  // only that range is copied back, so that the copy costs the same for any K.
  const size_t Lo = Used - Saved.LastRecordSize;
  const std::vector<uint8_t> Image(Main + Lo, Main + Used + 256);
  vs::VarNameIndex* const X = R.D->Index;
  const vs::VarNameIndex SavedIndex = X != nullptr ? *X : vs::VarNameIndex{};
  UINT8* const Pool = X != nullptr ? reinterpret_cast<UINT8*>(X->Slots) : nullptr;
  const std::vector<uint8_t> SavedPool(Pool, Pool + (X != nullptr ? X->PoolSize : 0));
  uint8_t Counter = 0;
  for (auto _ : State) {
    V[15] = ++Counter | 0x80;  // never a value the chain already ends with
    const auto T0 = std::chrono::steady_clock::now();
    EFI_STATUS St = R.Set(u"Target", V);
    const auto T1 = std::chrono::steady_clock::now();
    if (St != EFI_SUCCESS) State.SkipWithError("SetVariable failed");
    State.SetIterationTime(std::chrono::duration<double>(T1 - T0).count());
    std::memcpy(Main + Lo, Image.data(), Image.size());
    *R.D->StoreSet.Main = Saved;
    if (X != nullptr) {
      *X = SavedIndex;
      std::memcpy(Pool, SavedPool.data(), SavedPool.size());
    }
  }
  State.SetLabel(WithIndex ? "index" : "scan");
}
BENCHMARK(BM_SetVariableUpdateAfterK)
    ->ArgNames({"K", "index"})
    ->ArgsProduct({{0, 100, 1000, 10000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_QueryVariableInfoFullStore(benchmark::State& State) {
  const size_t MainSize = static_cast<size_t>(State.range(0));
  Rig R(MainSize, false, true);
  std::vector<uint8_t> V(64, 0x33);
  size_t N = 0;
  // Stops with at most 512 bytes left or at the first failed write, so N counts the variables
  // stored. The letters are base-26 digits, lowest first: N = 700 gives VarYAB.
  while (R.Room() > 512) {
    std::u16string Name = u"Var" + std::u16string(1, char16_t(u'A' + N % 26)) + std::u16string(1, char16_t(u'A' + (N / 26) % 26)) +
                          std::u16string(1, char16_t(u'A' + N / 676));
    if (R.Set(Name, V) != EFI_SUCCESS) break;
    ++N;
  }
  UINT64 Max = 0, Remaining = 0, MaxVar = 0;
  for (auto _ : State) {
    if (vs::QueryVariableInfo(*R.D, kNvBsRt, &Max, &Remaining, &MaxVar) != EFI_SUCCESS) State.SkipWithError("query failed");
    benchmark::DoNotOptimize(Remaining);
  }
  State.counters["variables"] = static_cast<double>(N);
  State.counters["remaining"] = static_cast<double>(Remaining);
}

BENCHMARK(BM_QueryVariableInfoFullStore)->Arg(0x10000)->Arg(0x40000)->ArgName("store");

}  // namespace
