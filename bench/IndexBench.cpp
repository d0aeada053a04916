// GetVariable over a main store of 100, 1,000 or 3,000 variables, a small
// defaults store and a volatile store, with and without the name index. Hits
// cycle through every variable; misses cycle through absent names. The same
// names and values in a std::unordered_map (probe, then copy the value) are
// measured in the same binary as the reference for a hash lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "varstore/access/RamStoreOps.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Variables.h"
#include "varstore/store/Append.h"
#include "varstore/store/NameIndex.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A1D0C3E, 0x1B2A, 0x4C5D, {0x9E, 0x8F, 0x70, 0x61, 0x52, 0x43, 0x34, 0x25}};
constexpr EFI_GUID kOther = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
const char* const kPrefixes[] = {"Boot", "Driver", "Setup", "PchSetup", "CpuSetup", "SaSetup", "MeSetup", "Tcg",
                                 "Lang", "Key", "Vendor", "Platform", "Oem", "Usb", "Net", "Audio"};

std::u16string Wide(const std::string& S) { return std::u16string(S.begin(), S.end()); }

struct Bench {
  std::unique_ptr<vs::VarDriver> D = std::make_unique<vs::VarDriver>();
  std::vector<UINT8> Main = std::vector<UINT8>(0x40000, 0xFF);
  std::vector<UINT8> Defaults = std::vector<UINT8>(0x1000, 0xFF);
  std::vector<UINT8> Volatile = std::vector<UINT8>(0x4000, 0xFF);
  std::vector<UINT8> Pool = std::vector<UINT8>(vs::INDEX_POOL_SIZE);
  vs::VarNameIndex Index{};
  std::vector<std::u16string> Present, Absent;

  vs::VarStoreInfo* AddStore(std::vector<UINT8>& Area, UINT8 Flags) {
    vs::VarStoreSet& Set = D->StoreSet;
    vs::VarStoreInfo* S = &Set.Stores[Set.Count++];
    S->Begin = Area.data();
    S->Size = Area.size();
    S->Flags = Flags;
    S->Ops = &D->RamOps.Ops;
    vs::InitStore(S);
    return S;
  }

  void Put(vs::VarStoreInfo* S, const std::u16string& Name, UINT32 Attr, size_t Size) {
    std::vector<UINT8> Data(Size, 0x3C);
    if (vs::AppendRecord(Name.c_str(), &kVendor, Attr, Data.size(), Data.data(), S, nullptr, nullptr, nullptr, 0) !=
        EFI_SUCCESS)
      std::abort();
  }

  Bench(size_t Count, bool WithIndex) {
    vs::InitVarDriver(D.get());
    vs::InitRamStoreOps(&D->RamOps, D.get());
    vs::VarStoreInfo* M = AddStore(Main, vs::STORE_NV);
    vs::VarStoreInfo* Sd = AddStore(Defaults, vs::STORE_NV | vs::STORE_DEFAULTS | vs::STORE_HIDE_EARLIER);
    vs::VarStoreInfo* V = AddStore(Volatile, 0);
    D->StoreSet.Main = M;
    D->StoreSet.Volatile = V;
    char Buf[64];
    for (size_t I = 0; I < Count; ++I) {
      std::snprintf(Buf, sizeof Buf, "%s%04zX", kPrefixes[I % std::size(kPrefixes)], I);
      Present.push_back(Wide(Buf));
      Put(M, Present.back(), 0x07, 16 + I % 48);
      std::snprintf(Buf, sizeof Buf, "%s%04zXx", kPrefixes[(I * 7) % std::size(kPrefixes)], I);
      Absent.push_back(Wide(Buf));
    }
    for (int I = 0; I < 20; ++I) {
      std::snprintf(Buf, sizeof Buf, "Default%02d", I);
      Put(Sd, Wide(Buf), 0x07, 8);
      std::snprintf(Buf, sizeof Buf, "Runtime%02d", I);
      Put(V, Wide(Buf), 0x06, 8);
    }
    if (WithIndex) {
      vs::IndexInit(&Index, Pool.data(), Pool.size());
      D->Index = &Index;
      vs::IndexRebuild(*D);
    }
    vs::gVarDriver = D.get();
  }
  ~Bench() { vs::gVarDriver = nullptr; }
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
  (void)kOther;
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
  Bench B(static_cast<size_t>(State.range(0)), false);
  std::unordered_map<std::u16string, std::vector<UINT8>, MapKeyHash> Map;
  for (size_t I = 0; I < B.Present.size(); ++I) Map[MapKey(B.Present[I], kVendor)] = std::vector<UINT8>(16 + I % 48, 0x3C);
  // Keys built outside the loop: a caller hands GetVariable a name it already has.
  std::vector<std::u16string> Keys;
  for (const auto& N : Hit ? B.Present : B.Absent) Keys.push_back(MapKey(N, kVendor));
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
