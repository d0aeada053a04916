// Read services over stores laid out by StoreBuilder, without the name index
// (every lookup scans): GetVariable of present and absent names, and a whole
// GetNextVariableName walk, over a main store of 100 or 1,000 variables
// followed by a small volatile store.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testsupport/StoreBuilder.h"
#include "varstore/services/Variables.h"

using namespace vstest;

namespace {

const char* const kPrefixes[] = {"Boot", "Driver", "Setup", "PchSetup", "CpuSetup", "Lang", "Key", "Vendor",
                                 "Platform", "Oem", "Usb", "Net"};

std::u16string Wide(const std::string& S) { return std::u16string(S.begin(), S.end()); }

struct ReadRig {
  explicit ReadRig(int Count) {
    StoreBuilder Main(0x40000);
    for (int I = 0; I < Count; ++I) {
      std::u16string Name = Wide(kPrefixes[I % 12] + std::to_string(1000 + I));
      Rec R = Rec::Var(Name, TestGuid(I % 4), Bytes(16 + I % 48, static_cast<uint8_t>(I)));
      if (I % 3) R.Runtime();
      size_t At = Main.Add(R);
      if (I % 10 == 0) Main.AddUpdate(At, Rec::Update(Bytes(24, 0x5A)));  // some variables updated once
      if (I % 25 == 0) Main.Add(Rec::Var(Name + u"Old", TestGuid(0), {1}).Deleted());
      Present.push_back({Name, TestGuid(I % 4)});
      Absent.push_back({Name + u"X", TestGuid(I % 4)});
    }
    StoreBuilder Vol(0x2000);
    for (int I = 0; I < 10; ++I) Vol.Add(Rec::Var(Wide("Volatile" + std::to_string(I)), TestGuid(7), {1, 2}));
    T.AddStore(Main, STORE_NV);
    T.AddStore(Vol, 0);
  }
  TestDriver T;
  std::vector<NameAndGuid> Present, Absent;
};

void Lookup(benchmark::State& State, bool Hit) {
  ReadRig Rig(static_cast<int>(State.range(0)));
  const auto& Names = Hit ? Rig.Present : Rig.Absent;
  UINT8 Buf[128];
  size_t I = 0;
  EFI_STATUS Want = Hit ? EFI_SUCCESS : EFI_NOT_FOUND;
  for (auto _ : State) {
    const NameAndGuid& N = Names[I++ % Names.size()];
    EFI_GUID G = N.Guid;
    UINTN Size = sizeof Buf;
    UINT32 Attr;
    EFI_STATUS St = vs::GetVariable(*Rig.T.D, const_cast<CHAR16*>(N.Name.c_str()), &G, &Attr, &Size, Buf);
    if (St != Want) State.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(Buf);
  }
  State.SetItemsProcessed(State.iterations());
}

void BM_ReadGetVariableHit(benchmark::State& State) { Lookup(State, true); }
void BM_ReadGetVariableMiss(benchmark::State& State) { Lookup(State, false); }

// One iteration is a whole walk from the empty name to EFI_NOT_FOUND;
// "per_call" is the time of one GetNextVariableName.
void BM_ReadGetNextVariableNameWalk(benchmark::State& State) {
  ReadRig Rig(static_cast<int>(State.range(0)));
  size_t Calls = 0;
  for (auto _ : State) {
    CHAR16 Name[64] = {0};
    EFI_GUID G{};
    for (;;) {
      UINTN Size = sizeof Name;
      ++Calls;
      if (vs::GetNextVariableName(*Rig.T.D, &Size, Name, &G) != EFI_SUCCESS) break;
    }
    benchmark::DoNotOptimize(Name);
  }
  State.SetItemsProcessed(static_cast<int64_t>(Calls));
  State.counters["per_call"] =
      benchmark::Counter(static_cast<double>(Calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReadGetVariableHit)->ArgName("vars")->Arg(100)->Arg(1000);
BENCHMARK(BM_ReadGetVariableMiss)->ArgName("vars")->Arg(100)->Arg(1000);
BENCHMARK(BM_ReadGetNextVariableNameWalk)->ArgName("vars")->Arg(100)->Arg(1000);

}  // namespace
