// AppendUpdate on a memory store and on the emulated flash: time per update
// and the bytes each update programs. A store that runs full is emptied
// outside the timed region and the variable written again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "emu/EmuFlash.h"
#include "varstore/access/AccessState.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/store/Append.h"
#include "varstore/store/StoreAccessOps.h"
#include "varstore/store/VarStore.h"

namespace {

constexpr EFI_GUID kGuid = {0x5A5A0001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kRamAttrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The appends sit below the driver: the store-access layer's own state is
// all they use.
struct BenchDriver {
  BenchDriver() : Scratch(3 * 0x40000) {
    D = std::make_unique<vs::AccessState>();
    D->Scratch.Base = Scratch.data();
    D->Scratch.Size = static_cast<UINT32>(Scratch.size());
    vs::InitRamStoreOps(&D->RamOps, D.get());
  }
  std::unique_ptr<vs::AccessState> D;
  std::vector<uint8_t> Scratch;
};

// One variable and its update loop over a store; Reset() empties the store.
struct UpdateLoop {
  vs::VarStoreInfo* S;
  UINT32 Attrs;
  std::vector<uint8_t> Data;
  bool FromFull = false;  // pass the full record as newest: every update walks the chain
  UINT8* Full = nullptr;
  UINT8* Last = nullptr;  // the newest record, as the write path's lookup hands it over
  UINTN NameLength = 0;

  bool Start() {
    if (EFI_ERROR(vs::AppendRecord(u"BenchVar", &kGuid, Attrs, Data.size(), Data.data(), S, nullptr, nullptr, nullptr, 0))) return false;
    Full = vs::FindInStore(u"BenchVar", &kGuid, S, &NameLength);
    Last = Full;
    return Full != nullptr;
  }
  EFI_STATUS Step(uint64_t I) {
    Data[I % Data.size()] ^= static_cast<uint8_t>(I | 1);
    EFI_STATUS St = vs::AppendUpdate(Full, NameLength, Attrs, Data.size(), Data.data(), FromFull ? Full : Last, nullptr, S, S->Ops);
    if (St == EFI_SUCCESS) Last = S->Free - S->LastRecordSize;
    return St;
  }
};

void RunMemory(benchmark::State& State, bool FromFull) {
  BenchDriver Drv;
  std::vector<uint8_t> Buf(0x40000, 0xFF);
  vs::VarStoreInfo S{};
  auto Reset = [&] {
    std::memset(Buf.data(), 0xFF, Buf.size());
    std::memset(&S, 0, sizeof(S));
    S.Begin = Buf.data();
    S.Size = Buf.size();
    S.Ops = &Drv.D->RamOps.Ops;
    vs::InitStore(&S);
  };
  Reset();
  UpdateLoop Loop{&S, kRamAttrs, std::vector<uint8_t>(static_cast<size_t>(State.range(0)), 0x11), FromFull};
  if (!Loop.Start()) {
    State.SkipWithError("first append failed");
    return;
  }
  uint64_t I = 0, Bytes = 0;
  for (auto _ : State) {
    UINT8* Before = S.Free;
    EFI_STATUS St = Loop.Step(++I);
    if (St == EFI_OUT_OF_RESOURCES) {
      State.PauseTiming();
      Reset();
      Loop.Start();
      State.ResumeTiming();
      continue;
    }
    if (EFI_ERROR(St)) {
      State.SkipWithError("update failed");
      break;
    }
    Bytes += static_cast<uint64_t>(S.Free - Before);
  }
  State.counters["record_bytes_per_update"] = benchmark::Counter(static_cast<double>(Bytes), benchmark::Counter::kAvgIterations);
}
void BM_AppendUpdateMemory(benchmark::State& State) { RunMemory(State, false); }
// The same with the chain walked from the full record on every update (the
// store of 0x40000 bytes holds up to ~10000 updates of 16 bytes before it is emptied).
void BM_AppendUpdateMemoryFromFull(benchmark::State& State) { RunMemory(State, true); }
BENCHMARK(BM_AppendUpdateMemory)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_AppendUpdateMemoryFromFull)->Arg(16)->Arg(4096);

// Flash-backed store: two areas of 0x40000 bytes on the emulated device.
struct FlashBench {
  static constexpr size_t kArea = 0x40000;
  BenchDriver Drv;
  emu::EmuFlash Flash{2 * kArea};
  std::vector<uint8_t> Image = std::vector<uint8_t>(kArea);
  vs::VarStoreInfo S{};

  bool Reset() {
    std::memset(Flash.Data(), 0xFF, Flash.Size());
    vs::InitFlashStoreOps(&Drv.D->FlashOps, Drv.D.get(), Flash.Interface(), Flash.Base(), Flash.Base() + kArea);
    vs::StoreAccessOps* Ops = &Drv.D->FlashOps.Ops;
    UINT32 HeaderSize = 0;
    if (EFI_ERROR(Ops->LoadStore(Ops, Image.data(), Image.size(), FALSE, &HeaderSize))) return false;
    std::memset(&S, 0, sizeof(S));
    S.Begin = Image.data();
    S.Size = Image.size();
    S.HeaderSize = HeaderSize;
    S.Flags = vs::STORE_NV;
    S.Ops = Ops;
    vs::InitStore(&S);
    vs::ScanStore(&S);
    return true;
  }
};

void RunFlash(benchmark::State& State, bool SameData) {
  FlashBench B;
  if (!B.Reset()) {
    State.SkipWithError("store load failed");
    return;
  }
  UpdateLoop Loop{&B.S, kNvAttrs, std::vector<uint8_t>(static_cast<size_t>(State.range(0)), 0x22)};
  if (!Loop.Start()) {
    State.SkipWithError("first append failed");
    return;
  }
  uint64_t I = 0, Programmed = 0, Writes = 0, Updates = 0;
  for (auto _ : State) {
    const auto Before = B.Flash.Stats();
    EFI_STATUS St = SameData ? vs::AppendUpdate(Loop.Full, Loop.NameLength, Loop.Attrs, Loop.Data.size(), Loop.Data.data(), Loop.Last,
                                                nullptr, &B.S, B.S.Ops)
                             : Loop.Step(++I);
    if (St == EFI_OUT_OF_RESOURCES) {
      State.PauseTiming();
      B.Reset();
      Loop.Start();
      State.ResumeTiming();
      continue;
    }
    if (EFI_ERROR(St)) {
      State.SkipWithError("update failed");
      break;
    }
    Programmed += B.Flash.Stats().BytesProgrammed - Before.BytesProgrammed;
    Writes += B.Flash.Stats().Writes - Before.Writes;
    ++Updates;
  }
  double N = Updates ? static_cast<double>(Updates) : 1.0;
  State.counters["flash_bytes_per_update"] = static_cast<double>(Programmed) / N;
  State.counters["flash_writes_per_update"] = static_cast<double>(Writes) / N;
}

void BM_AppendUpdateFlash(benchmark::State& State) { RunFlash(State, false); }
void BM_AppendUpdateFlashSameData(benchmark::State& State) { RunFlash(State, true); }
BENCHMARK(BM_AppendUpdateFlash)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_AppendUpdateFlashSameData)->Arg(256);

}  // namespace
