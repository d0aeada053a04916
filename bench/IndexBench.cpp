// GetVariable over a main store of 100, 1,000 or 3,000 variables, a small
// defaults store and a volatile store, with and without the name index, on
// the driver its entry booted on the emulated machine. Hits cycle through
// every variable; misses cycle through absent names. The same names and
// values in a std::unordered_map (probe, then copy the value) are measured in
// the same binary as the reference for a hash lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "emu/StoreImage.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A1D0C3E, 0x1B2A, 0x4C5D, {0x9E, 0x8F, 0x70, 0x61, 0x52, 0x43, 0x34, 0x25}};
const char* const kPrefixes[] = {"Boot", "Driver", "Setup", "PchSetup", "CpuSetup", "SaSetup", "MeSetup", "Tcg",
                                 "Lang", "Key", "Vendor", "Platform", "Oem", "Usb", "Net", "Audio"};

std::u16string Wide(const std::string& S) { return std::u16string(S.begin(), S.end()); }

emu::StoreVariable Var(const std::u16string& Name, UINT32 Attributes, size_t Size) {
  emu::StoreVariable V;
  V.Name = Name;
  V.Guid = kVendor;
  V.Attributes = Attributes;
  V.Data.assign(Size, 0x3C);
  return V;
}

// The names of Count present variables, and as many absent ones.
void MakeNames(size_t Count, std::vector<std::u16string>* Present, std::vector<std::u16string>* Absent) {
  char Buf[64];
  for (size_t I = 0; I < Count; ++I) {
    std::snprintf(Buf, sizeof Buf, "%s%04zX", kPrefixes[I % std::size(kPrefixes)], I);
    Present->push_back(Wide(Buf));
    std::snprintf(Buf, sizeof Buf, "%s%04zXx", kPrefixes[(I * 7) % std::size(kPrefixes)], I);
    Absent->push_back(Wide(Buf));
  }
}

// The machine's first area holds the defaults container (20 variables) and
// Count variables of 16..63 bytes; the boot-time side hands over 20 volatile
// ones. The boot is not timed.
struct Bench {
  std::unique_ptr<emu::Machine> M;
  vs::VarDriver* D = nullptr;
  std::vector<std::u16string> Present, Absent;

  Bench(size_t Count, bool WithIndex) {
    emu::MachineConfig C;
    C.Platform.SmramSize = 16u << 20;
    C.Platform.PoisonSmram = false;
    C.Flash.AreaSize = 0x40000;
    C.Flash.AreaCount = 2;
    std::vector<emu::StoreVariable> Defaults;
    char Buf[64];
    for (int I = 0; I < 20; ++I) {
      std::snprintf(Buf, sizeof Buf, "Default%02d", I);
      Defaults.push_back(Var(Wide(Buf), 0x07, 8));
      std::snprintf(Buf, sizeof Buf, "Runtime%02d", I);
      C.BootSide.VolatileVariables.push_back(Var(Wide(Buf), 0x06, 8));
    }
    emu::StoreVariable Container;
    Container.Name = u"StdDefaults";
    Container.Guid = vs::gDefaultsContainerGuid;
    Container.Data = emu::BuildMemoryStore(0x1000, Defaults);
    C.FlashVariables.push_back(Container);
    MakeNames(Count, &Present, &Absent);
    for (size_t I = 0; I < Count; ++I) C.FlashVariables.push_back(Var(Present[I], 0x07, 16 + I % 48));
    M = std::make_unique<emu::Machine>(C);
    if (!M->Valid() || M->Boot() != EFI_SUCCESS || M->Driver() == nullptr) {
      std::fprintf(stderr, "IndexBench: the machine did not boot %s\n", M->Error().c_str());
      std::abort();
    }
    D = M->Driver();
    if (D->Index == nullptr || D->StoreSet.Volatile == nullptr) std::abort();
    // Without the index every lookup scans the stores, as after a failed
    // allocation of it.
    if (!WithIndex) vs::IndexDrop(*D);
  }
};

void Lookup(benchmark::State& State, bool Hit) {
  Bench B(static_cast<size_t>(State.range(0)), State.range(1) != 0);
  std::vector<std::u16string>& Names = Hit ? B.Present : B.Absent;
  EFI_GUID Guid = kVendor;
  UINT8 Buffer[256];
  size_t I = 0;
  for (auto _ : State) {
    UINTN Size = sizeof Buffer;
    UINT32 Attr = 0;
    EFI_STATUS St = vs::GetVariable(*B.D, Names[I].data(), &Guid, &Attr, &Size, Buffer);
    if ((St == EFI_SUCCESS) != Hit) State.SkipWithError("unexpected lookup result");
    benchmark::DoNotOptimize(Buffer);
    if (++I == Names.size()) I = 0;
  }
  State.SetLabel(State.range(1) ? "index" : "scan");
}

void BM_GetVariableHit(benchmark::State& State) { Lookup(State, true); }
void BM_GetVariableMiss(benchmark::State& State) { Lookup(State, false); }

BENCHMARK(BM_GetVariableHit)->ArgNames({"vars", "index"})->ArgsProduct({{100, 1000, 3000}, {0, 1}});
BENCHMARK(BM_GetVariableMiss)->ArgNames({"vars", "index"})->ArgsProduct({{100, 1000, 3000}, {0, 1}});

// The reference: the same names, GUID and values in a hash map keyed by name
// and GUID; a probe, then a copy of the value into the caller's buffer.
struct MapKeyHash {
  size_t operator()(const std::u16string& K) const { return std::hash<std::u16string>()(K); }
};

std::u16string MapKey(const std::u16string& Name, const EFI_GUID& G) {
  std::u16string K = Name;
  K.push_back(0);
  const char16_t* P = reinterpret_cast<const char16_t*>(&G);
  K.append(P, P + sizeof(EFI_GUID) / 2);
  return K;
}

void MapLookup(benchmark::State& State, bool Hit) {
  // No machine: only the names are shared.
  std::vector<std::u16string> Present, Absent;
  MakeNames(static_cast<size_t>(State.range(0)), &Present, &Absent);
  std::unordered_map<std::u16string, std::vector<UINT8>, MapKeyHash> Map;
  for (size_t I = 0; I < Present.size(); ++I) Map[MapKey(Present[I], kVendor)] = std::vector<UINT8>(16 + I % 48, 0x3C);
  // Keys built outside the loop: a caller hands GetVariable a name it already has.
  std::vector<std::u16string> Keys;
  for (const auto& N : Hit ? Present : Absent) Keys.push_back(MapKey(N, kVendor));
  UINT8 Buffer[256];
  size_t I = 0;
  for (auto _ : State) {
    auto It = Map.find(Keys[I]);
    if ((It != Map.end()) != Hit) State.SkipWithError("unexpected lookup result");
    if (It != Map.end()) std::memcpy(Buffer, It->second.data(), It->second.size());
    benchmark::DoNotOptimize(Buffer);
    if (++I == Keys.size()) I = 0;
  }
  State.SetLabel("unordered_map");
}

void BM_HashMapProbeHit(benchmark::State& State) { MapLookup(State, true); }
void BM_HashMapProbeMiss(benchmark::State& State) { MapLookup(State, false); }
BENCHMARK(BM_HashMapProbeHit)->ArgName("vars")->Arg(100)->Arg(1000)->Arg(3000);
BENCHMARK(BM_HashMapProbeMiss)->ArgName("vars")->Arg(100)->Arg(1000)->Arg(3000);

}  // namespace
