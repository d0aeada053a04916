// Start-up and the communication buffer on the emulated machine: a boot on a
// full 192 KiB two-area flash store, timed from the image entry's first
// platform call to its return with everything installed; then GetVariable,
// SetVariable and a whole GetNextVariableName walk, each request delivered as
// an SMI through the variable communication handler of that booted driver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/store/NameIndex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr EFI_GUID kVendor = {0x5A17C0DE, 0x1234, 0x4321, {0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
constexpr uint32_t kAttributes = 0x07;
constexpr uint64_t kAreaSize = 0x30000;

const char* const kPrefixes[] = {"Boot", "Driver", "Setup", "PchSetup", "CpuSetup", "Lang", "Key", "Vendor",
                                 "Platform", "Oem", "Usb", "Net"};

std::u16string NameOf(int I) {
  const std::string S = kPrefixes[I % 12] + std::to_string(1000 + I);
  return std::u16string(S.begin(), S.end());
}

// Values of 16 to 399 bytes.
Bytes ValueOf(int I, uint8_t Seed = 0) { return Bytes(16 + (I * 37) % 384, static_cast<uint8_t>(I + Seed)); }

emu::MachineConfig Config() {
  emu::MachineConfig C;
  C.Platform.SmramSize = 16u << 20;
  C.Platform.PoisonSmram = false;
  C.Flash.AreaSize = kAreaSize;
  C.Flash.AreaCount = 2;
  return C;
}

// Flash contents of a store filled with live variables up to a share of its
// record area (full: until the next one would not fit behind the last, so
// that any further write rebuilds the store), and how many there are.
struct FilledStore {
  Bytes Flash;
  int Count = 0;
};

FilledStore Fill(double Share) {
  FilledStore F;
  emu::Machine M(Config());
  if (M.Boot() != EFI_SUCCESS) std::abort();
  const vs::VarStoreInfo& Main = *M.Driver()->StoreSet.Main;
  const auto Limit = static_cast<ptrdiff_t>((1.0 - Share) * static_cast<double>(Main.GuidTop - Main.FirstRecord));
  for (;; ++F.Count) {
    if (Main.GuidTop - Main.Free < std::max<ptrdiff_t>(Limit, 512)) break;
    if (M.SetVariable(NameOf(F.Count), kVendor, kAttributes, ValueOf(F.Count)) != EFI_SUCCESS) std::abort();
  }
  F.Flash = M.Flash().Snapshot();
  return F;
}

const FilledStore& Full() {
  static const FilledStore S = Fill(1.0);
  return S;
}
const FilledStore& Half() {
  static const FilledStore S = Fill(0.5);
  return S;
}

// The boot-services LocateProtocol the entry calls first starts the clock.
Clock::time_point gEntryStart;
EFI_STATUS(EFIAPI* gLocateProtocol)(const EFI_GUID*, VOID*, VOID**) = nullptr;
EFI_STATUS EFIAPI TimedLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (gEntryStart == Clock::time_point{}) gEntryStart = Clock::now();
  return gLocateProtocol(Protocol, Registration, Interface);
}

// Times each boot of Flash from the driver's entry (the first protocol
// lookup) to its return, leaving out the machine's own set-up.
void TimeBoots(benchmark::State& State, const emu::MachineConfig& C, const FilledStore& Store) {
  for (auto _ : State) {
    emu::Machine M(C);
    M.Flash().RestoreSnapshot(Store.Flash);
    gLocateProtocol = M.Plat().BootServices()->LocateProtocol;
    M.Plat().BootServices()->LocateProtocol = &TimedLocateProtocol;
    gEntryStart = Clock::time_point{};
    if (M.Boot() != EFI_SUCCESS) State.SkipWithError("boot failed");
    const auto End = Clock::now();
    State.SetIterationTime(std::chrono::duration<double>(End - gEntryStart).count());
  }
}

void BM_BootFullStore(benchmark::State& State) {
  const FilledStore& F = Full();
  TimeBoots(State, Config(), F);
  State.counters["variables"] = F.Count;
  State.counters["store_bytes"] = static_cast<double>(kAreaSize);
}
BENCHMARK(BM_BootFullStore)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same store with update chains: half filled with variables, then each
// updated in turn (a data-only record linked behind it) until full.
const FilledStore& FullOfUpdates() {
  static const FilledStore S = [] {
    FilledStore F = Fill(0.5);
    emu::Machine M(Config());
    M.Flash().RestoreSnapshot(F.Flash);
    if (M.Boot() != EFI_SUCCESS) std::abort();
    const vs::VarStoreInfo& Main = *M.Driver()->StoreSet.Main;
    for (int K = 0; Main.GuidTop - Main.Free >= 1024; ++K) {
      const int I = K % F.Count;  // each round a new value, so that every write appends
      if (M.SetVariable(NameOf(I), kVendor, kAttributes, ValueOf(I, static_cast<uint8_t>(1 + K / F.Count))) != EFI_SUCCESS)
        std::abort();
    }
    F.Flash = M.Flash().Snapshot();
    return F;
  }();
  return S;
}

void BM_BootFullStoreOfUpdates(benchmark::State& State) {
  const FilledStore& F = FullOfUpdates();
  TimeBoots(State, Config(), F);
  State.counters["variables"] = F.Count;
}
BENCHMARK(BM_BootFullStoreOfUpdates)->UseManualTime()->Unit(benchmark::kMillisecond);

// Boot on a store holding Count variables of one name family (small values),
// against random names of the same count: a start-up step that compares
// names pairwise, or an index that confuses names sharing their start, shows
// as a family slower than the random set.
enum class Family { Random, VendorConfig, GuidPrefixed, HwErrRec };

std::u16string FamilyName(Family F, int I, std::mt19937& Rng) {
  char Buf[64];
  switch (F) {
    case Family::VendorConfig: std::snprintf(Buf, sizeof Buf, "VendorPlatformConfig%04d", I); break;
    case Family::GuidPrefixed: std::snprintf(Buf, sizeof Buf, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C-%04X", I); break;
    case Family::HwErrRec: std::snprintf(Buf, sizeof Buf, "HwErrRec%04X", I); break;
    case Family::Random: {
      const char* const Set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      const size_t Len = 6 + Rng() % 14;
      for (size_t K = 0; K < Len; ++K) Buf[K] = Set[Rng() % 62];
      Buf[Len] = 0;
      break;
    }
  }
  return std::u16string(Buf, Buf + std::strlen(Buf));
}

const FilledStore& FamilyStore(Family F, int Count) {
  static std::map<std::pair<int, int>, FilledStore> Cache;
  auto Key = std::make_pair(static_cast<int>(F), Count);
  auto It = Cache.find(Key);
  if (It != Cache.end()) return It->second;
  FilledStore S;
  emu::MachineConfig C = Config();
  C.Flash.AreaSize = 0x80000;
  emu::Machine M(C);
  if (M.Boot() != EFI_SUCCESS) std::abort();
  std::mt19937 Rng(7);
  for (int I = 0; I < Count; ++I) {
    if (M.SetVariable(FamilyName(F, I, Rng), kVendor, kAttributes, Bytes(4, static_cast<uint8_t>(I))) != EFI_SUCCESS)
      std::abort();
  }
  S.Count = Count;
  S.Flash = M.Flash().Snapshot();
  return Cache.emplace(Key, std::move(S)).first->second;
}

void BM_BootNameFamily(benchmark::State& State) {
  const Family F = static_cast<Family>(State.range(0));
  const FilledStore& S = FamilyStore(F, static_cast<int>(State.range(1)));
  emu::MachineConfig C = Config();
  C.Flash.AreaSize = 0x80000;
  TimeBoots(State, C, S);
  State.counters["variables"] = S.Count;
}
BENCHMARK(BM_BootNameFamily)
    ->ArgNames({"family", "count"})
    ->Args({static_cast<int>(Family::Random), 4000})
    ->Args({static_cast<int>(Family::VendorConfig), 4000})
    ->Args({static_cast<int>(Family::Random), 2231})
    ->Args({static_cast<int>(Family::GuidPrefixed), 2231})
    ->Args({static_cast<int>(Family::HwErrRec), 2231})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A booted machine on a filled store and a communication buffer.
struct CommRig {
  explicit CommRig(const FilledStore& S) : M(Config()) {
    M.Flash().RestoreSnapshot(S.Flash);
    if (M.Boot() != EFI_SUCCESS) std::abort();
    Buffer = static_cast<uint8_t*>(M.CommBuffer(0x1000));
  }
  // Lays out a variable-layout request (codes 0 and 2).
  size_t Variable(uint64_t Fn, const std::u16string& Name, uint32_t Attributes, size_t DataSize, const uint8_t* Data) {
    const uint64_t NameSize = (Name.size() + 1) * 2;
    std::memset(Buffer, 0, 48);
    std::memcpy(Buffer, &Fn, 8);
    std::memcpy(Buffer + 8, &kVendor, 16);
    std::memcpy(Buffer + 24, &Attributes, 4);
    std::memcpy(Buffer + 32, &NameSize, 8);
    const uint64_t D = DataSize;
    std::memcpy(Buffer + 40, &D, 8);
    std::memcpy(Buffer + 48, Name.c_str(), NameSize);
    if (Data != nullptr) std::memcpy(Buffer + 48 + NameSize, Data, DataSize);
    return 48 + NameSize + DataSize;
  }
  uint64_t Deliver(size_t Size) {
    M.Communicate(Buffer, &Size);
    uint64_t St;
    std::memcpy(&St, Buffer, 8);
    return St;
  }
  emu::Machine M;
  uint8_t* Buffer = nullptr;
};

// GetVariable requests laid out before the loop; each iteration copies one
// into the buffer (the handler writes its answer over it) and delivers it.
// Argument: 0 before the switch to runtime, 1 after it.
void BM_CommGetVariable(benchmark::State& State) {
  CommRig R(Full());
  if (State.range(0) != 0) {
    const uint64_t Fn = vs::VarCommFnExitBootServices;
    std::memcpy(R.Buffer, &Fn, 8);
    if (R.Deliver(8) != EFI_SUCCESS) State.SkipWithError("switch to runtime failed");
  }
  const int Count = Full().Count;
  struct Request {
    Bytes Head;   // header and name
    size_t Size;  // with room for the value
  };
  std::vector<Request> Requests;
  for (int N = 0; N < Count; ++N) {
    const size_t Value = ValueOf(N).size();
    const size_t Size = R.Variable(vs::VarCommFnGetVariable, NameOf(N), 0, Value, nullptr);
    Requests.push_back({Bytes(R.Buffer, R.Buffer + Size - Value), Size});
  }
  size_t I = 0;
  for (auto _ : State) {
    const Request& Q = Requests[I];
    if (++I == Requests.size()) I = 0;
    std::memcpy(R.Buffer, Q.Head.data(), Q.Head.size());  // the value area is the handler's to fill
    if (R.Deliver(Q.Size) != EFI_SUCCESS) State.SkipWithError("GetVariable failed");
  }
  State.SetItemsProcessed(State.iterations());
  State.counters["variables"] = Count;
  State.SetLabel(State.range(0) ? "runtime" : "boot");
}
BENCHMARK(BM_CommGetVariable)->ArgName("runtime")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One read pass of the full store for scale: the flash area copied into
// memory, and a walk of every record of the loaded store.
void BM_StoreReadPass(benchmark::State& State) {
  const FilledStore& F = Full();
  std::vector<uint8_t> Into(kAreaSize);
  for (auto _ : State) {
    std::memcpy(Into.data(), F.Flash.data(), kAreaSize);
    benchmark::DoNotOptimize(Into.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kAreaSize));
}
BENCHMARK(BM_StoreReadPass)->Unit(benchmark::kMicrosecond);

void BM_StoreRecordWalk(benchmark::State& State) {
  CommRig R(Full());
  const vs::VarStoreInfo* S = R.M.Driver()->StoreSet.Main;
  size_t Records = 0;
  for (auto _ : State) {
    Records = 0;
    for (UINT8* P = vs::FirstVisible(S); P; P = vs::NextVisible(P, S)) ++Records;
    benchmark::DoNotOptimize(Records);
  }
  State.counters["records"] = static_cast<double>(Records);
}
BENCHMARK(BM_StoreRecordWalk)->Unit(benchmark::kMicrosecond);

// The scan bring-up makes of the loaded store (free pointer, GUID count, torn
// links, records hidden inside others), on a copy of its descriptor.
void BM_StoreScan(benchmark::State& State) {
  CommRig R(Full());
  const vs::VarStoreInfo* Main = R.M.Driver()->StoreSet.Main;
  vs::VarStoreInfo S = *Main;
  for (auto _ : State) {
    S = *Main;
    vs::ScanStore(&S);
    benchmark::DoNotOptimize(S.Free);
  }
  if (S.Free != Main->Free) State.SkipWithError("scan disagrees with the driver's");
}
BENCHMARK(BM_StoreScan)->Unit(benchmark::kMicrosecond);

// The share of the boot that the name index takes: one rebuild over the
// booted full store.
void BM_IndexRebuildFullStore(benchmark::State& State) {
  CommRig R(Full());
  vs::VarDriver& D = *R.M.Driver();
  if (!D.Index) {
    State.SkipWithError("no index");
    return;
  }
  for (auto _ : State) {
    vs::IndexRebuild(D);
    benchmark::DoNotOptimize(D.Index->Used);
  }
  State.counters["indexed"] = static_cast<double>(D.Index->Used);
}
BENCHMARK(BM_IndexRebuildFullStore)->Unit(benchmark::kMicrosecond);

// Updates with a new value of the same size: each appends a record to the
// flash store. On the half-full store the rebuilds it needs now and then are
// part of the cost; on the full store every update rebuilds it.
void CommSetVariable(benchmark::State& State, const FilledStore& S) {
  CommRig R(S);
  int I = 0;
  const uint64_t ErasesBefore = R.M.Flash().Stats().Erases;
  for (auto _ : State) {
    const int N = I % S.Count;
    const Bytes Value = ValueOf(N, static_cast<uint8_t>(1 + I / S.Count));
    ++I;
    const size_t Size = R.Variable(vs::VarCommFnSetVariable, NameOf(N), kAttributes, Value.size(), Value.data());
    if (R.Deliver(Size) != EFI_SUCCESS) State.SkipWithError("SetVariable failed");
  }
  State.SetItemsProcessed(State.iterations());
  State.counters["variables"] = S.Count;
  State.counters["erases_per_update"] =
      static_cast<double>(R.M.Flash().Stats().Erases - ErasesBefore) / static_cast<double>(State.iterations());
}
void BM_CommSetVariableHalfFull(benchmark::State& State) { CommSetVariable(State, Half()); }
void BM_CommSetVariableFull(benchmark::State& State) { CommSetVariable(State, Full()); }
BENCHMARK(BM_CommSetVariableHalfFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommSetVariableFull)->Unit(benchmark::kMillisecond);

// One whole walk per iteration; items are names returned.
void BM_CommGetNextVariableNameWalk(benchmark::State& State) {
  CommRig R(Full());
  constexpr uint64_t kArea = 128;
  uint64_t Names = 0;
  for (auto _ : State) {
    std::memset(R.Buffer, 0, 32 + kArea);
    for (;;) {
      const uint64_t Fn = vs::VarCommFnGetNextVariableName;
      std::memcpy(R.Buffer, &Fn, 8);
      std::memcpy(R.Buffer + 8, &kArea, 8);  // the name and GUID of the last answer stay in place
      const uint64_t St = R.Deliver(32 + kArea);
      if (St == EFI_NOT_FOUND) break;
      if (St != EFI_SUCCESS) {
        State.SkipWithError("GetNextVariableName failed");
        break;
      }
      ++Names;
    }
  }
  State.SetItemsProcessed(static_cast<int64_t>(Names));
  State.counters["names_per_walk"] = static_cast<double>(Names) / static_cast<double>(State.iterations());
}
BENCHMARK(BM_CommGetNextVariableNameWalk)->Unit(benchmark::kMillisecond);

}  // namespace
