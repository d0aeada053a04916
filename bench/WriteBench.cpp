// SetVariable of an existing variable (memory store and emulated flash, with
// the flash bytes programmed per update) and QueryVariableInfo on a full store.
#include <benchmark/benchmark.h>

#include <chrono>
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
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/services/QueryInfo.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"

namespace {

constexpr EFI_GUID kGuid = {0xBE7C0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
constexpr UINT32 kNvBsRt = 0x07;

// One driver instance over a main store in memory or on a two-area flash.
struct Rig {
  Rig(size_t MainSize, bool OnFlash, bool WithIndex) {
    D = std::make_unique<vs::VarDriver>();
    vs::InitVarDriver(D.get());
    D->Env.SystemTable = P.SystemTable();
    D->Env.Smst = P.Smst();
    smmenv::InitSmmEnv(D->Env);
    vs::gVarDriver = D.get();
    size_t Block = MainSize > 0x10000 ? MainSize : 0x10000;
    Scratch.assign(3 * Block, 0);
    D->Scratch.Base = Scratch.data();
    D->Scratch.Size = static_cast<UINT32>(Scratch.size());
    vs::InitRamStoreOps(&D->RamOps, D.get());

    Main.assign(MainSize, 0xFF);
    vs::VarStoreInfo M{};
    M.Begin = Main.data();
    M.Size = Main.size();
    M.Flags = vs::STORE_NV;
    M.Ops = &D->RamOps.Ops;
    if (OnFlash) {
      Flash = std::make_shared<emu::EmuFlash>(2 * MainSize);
      vs::InitFlashStoreOps(&D->FlashOps, D.get(), Flash->Interface(), Flash->AddressOf(0), Flash->AddressOf(MainSize));
      UINT32 HeaderSize = 0;
      D->FlashOps.Ops.LoadStore(&D->FlashOps.Ops, Main.data(), Main.size(), FALSE, &HeaderSize);
      M.HeaderSize = HeaderSize;
      M.Ops = &D->FlashOps.Ops;
    }
    vs::InitStore(&M);
    vs::BuildStoreList(*D, &M);
    Volatile.assign(0x4000, 0xFF);
    vs::VarStoreInfo* V = &D->StoreSet.Stores[D->StoreSet.Count++];
    std::memset(V, 0, sizeof(*V));
    V->Begin = Volatile.data();
    V->Size = Volatile.size();
    V->Ops = &D->RamOps.Ops;
    vs::InitStore(V);
    D->StoreSet.Volatile = V;
    if (WithIndex) {
      IndexPool.assign(vs::INDEX_POOL_SIZE, 0);
      vs::IndexInit(&Index, IndexPool.data(), IndexPool.size());
      D->Index = &Index;
      vs::IndexRebuild(*D);
    }
  }
  ~Rig() {
    if (vs::gVarDriver == D.get()) vs::gVarDriver = nullptr;
  }

  EFI_STATUS Set(const std::u16string& Name, std::vector<uint8_t>& Data) {
    std::u16string N = Name;
    EFI_GUID G = kGuid;
    return vs::SetVariable(*D, N.data(), &G, kNvBsRt, Data.size(), Data.data());
  }
  size_t Room() const {
    const vs::VarStoreInfo* M = D->StoreSet.Main;
    return static_cast<size_t>(M->Begin + M->Size - M->Free);
  }

  emu::Platform P;
  std::unique_ptr<vs::VarDriver> D;
  std::vector<uint8_t> Scratch, Main, Volatile, IndexPool;
  vs::VarNameIndex Index{};
  std::shared_ptr<emu::EmuFlash> Flash;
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
    V[0] = ++Counter;
    V[DataSize - 1] = static_cast<uint8_t>(Counter * 7);
    uint64_t Before = OnFlash ? R.Flash->Stats().BytesProgrammed : 0;
    Erases0 = OnFlash ? R.Flash->Stats().Erases : 0;
    if (R.Set(u"Target", V) != EFI_SUCCESS) State.SkipWithError("SetVariable failed");
    if (OnFlash) {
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
  const size_t Used = static_cast<size_t>(Saved.Free - Saved.Begin);
  // An update writes behind the newest record (the last one) and links it:
  // only that range is copied back, so that the copy costs the same for any K.
  const size_t Lo = Used - Saved.LastRecordSize;
  const std::vector<uint8_t> Image(R.Main.begin() + static_cast<std::ptrdiff_t>(Lo),
                                   R.Main.begin() + static_cast<std::ptrdiff_t>(Used + 256));
  const vs::VarNameIndex SavedIndex = R.Index;
  const std::vector<uint8_t> SavedPool = R.IndexPool;
  uint8_t Counter = 0;
  for (auto _ : State) {
    V[15] = ++Counter | 0x80;  // never a value the chain already ends with
    const auto T0 = std::chrono::steady_clock::now();
    EFI_STATUS St = R.Set(u"Target", V);
    const auto T1 = std::chrono::steady_clock::now();
    if (St != EFI_SUCCESS) State.SkipWithError("SetVariable failed");
    State.SetIterationTime(std::chrono::duration<double>(T1 - T0).count());
    std::memcpy(R.Main.data() + Lo, Image.data(), Image.size());
    *R.D->StoreSet.Main = Saved;
    if (WithIndex) {
      R.Index = SavedIndex;
      std::memcpy(R.IndexPool.data(), SavedPool.data(), SavedPool.size());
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
