// Rig for the reclaim, rebuild and store-update tests: the driver booted by
// its entry on the emulated machine (one or two store areas on the emulated
// NOR flash, with blank flash behind them). Write() stands in for the store
// write of the SetVariable path: verify, append, and on a full or damaged
// store hand over to ReclaimAndWrite.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/EmuFlash.h"
#include "testsupport/BootFixture.h"
#include "uefi/UefiTables.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Reclaim.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/store/Append.h"
#include "varstore/store/NameIndex.h"
#include "varstore/store/StoreAccessOps.h"
#include "varstore/store/VarStore.h"

namespace reclaimtest {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 STORE_FILE_HEADER = 72;  // volume header length of the images built here
constexpr UINT32 STORE_HEADER_SIZE = STORE_FILE_HEADER + 24;

inline EFI_GUID Guid(uint32_t N) {
  return EFI_GUID{0xAB000000u + N, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, static_cast<UINT8>(N)}};
}

inline bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

inline std::u16string U(const std::string& S) { return std::u16string(S.begin(), S.end()); }

inline Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 7 + (I >> 8));
  return B;
}

struct VarKey {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator==(const VarKey& O) const { return Name == O.Name && std::memcmp(&Guid, &O.Guid, sizeof(EFI_GUID)) == 0; }
  bool operator<(const VarKey& O) const {
    if (Name != O.Name) return Name < O.Name;
    return std::memcmp(&Guid, &O.Guid, sizeof(EFI_GUID)) < 0;
  }
};
using VarMap = std::map<VarKey, Bytes>;

inline std::string Describe(const VarKey& K) {
  std::string S(K.Name.begin(), K.Name.end());
  char G[16];
  std::snprintf(G, sizeof(G), "/%08X", K.Guid.Data1);
  return S + G;
}

// Store image header as the flash holds it: volume header (72 bytes), then the
// store's firmware file header with its state byte.
inline void WriteImageHeader(uint8_t* Image, size_t Size, uint8_t StateByte) {
  std::memset(Image, 0, STORE_FILE_HEADER);
  smmenv::WriteU64(Image + 0x20, Size);
  smmenv::WriteU32(Image + 0x28, 0x4856465F);
  smmenv::WriteU16(Image + 0x30, 72);
  smmenv::WriteU16(Image + 0x34, 0);
  uint8_t* File = Image + STORE_FILE_HEADER;
  std::memset(File, 0, 24);
  std::memcpy(File, &vs::gNvarStoreFileGuid, 16);
  File[18] = 0x01;
  smmenv::WriteU24(File + 20, static_cast<UINT32>(Size - STORE_FILE_HEADER));
  File[23] = StateByte;
}

// Every variable of a store (visible records, current data).
inline VarMap AllVariables(vs::VarStoreInfo* S) {
  VarMap Out;
  std::vector<CHAR16> Name(S->Size / 2 + 1, 0);
  EFI_GUID G{};
  Bytes Buf(0x10000);
  for (size_t Guard = 0; Guard < 100000; ++Guard) {
    UINTN NameSize = Name.size() * 2;
    EFI_STATUS St = vs::GetNextInStore(&NameSize, Name.data(), &G, S);
    if (EFI_ERROR(St)) break;
    UINTN Size = Buf.size();
    if (EFI_ERROR(vs::GetFromStore(Name.data(), &G, nullptr, &Size, Buf.data(), S, nullptr))) continue;
    std::u16string N(Name.data());
    Out.emplace(VarKey{N, G}, Bytes(Buf.begin(), Buf.begin() + Size));
  }
  return Out;
}

// One line per variable: name/GUID, size and a checksum of the value.
inline std::string Show(const VarMap& M) {
  std::string Out;
  for (const auto& [K, V] : M) {
    uint32_t Sum = 0;
    for (uint8_t B : V) Sum = Sum * 31 + B;
    char Line[64];
    std::snprintf(Line, sizeof(Line), " %zu:%08X\n", V.size(), Sum);
    Out += Describe(K) + Line;
  }
  return Out;
}

inline std::optional<Bytes> ReadVar(const vs::VarStoreInfo* S, const std::u16string& Name, const EFI_GUID& G,
                                    UINT32* Attributes = nullptr) {
  Bytes Buf(0x10000);
  UINTN Size = Buf.size();
  if (EFI_ERROR(vs::GetFromStore(Name.c_str(), &G, Attributes, &Size, Buf.data(), S, nullptr))) return std::nullopt;
  Buf.resize(Size);
  return Buf;
}

// Number of well-formed records (any validity) in a store.
inline size_t RecordCount(const vs::VarStoreInfo* S) {
  size_t N = 0;
  if (!vs::IsWellFormed(S->FirstRecord, S)) return 0;
  for (UINT8* R = S->FirstRecord; R != nullptr; R = vs::NextWellFormed(R, S)) ++N;
  return N;
}

// A store in a heap buffer served by the driver's RamStoreOps.
struct RamStore {
  RamStore(vs::VarDriver& D, size_t Size, uint8_t Flags = vs::STORE_NV, uint32_t HeaderSize = 0) : Mem(Size, 0xFF) {
    Info.Begin = Mem.data();
    Info.Size = Size;
    Info.HeaderSize = HeaderSize;
    Info.Flags = Flags;
    Info.Ops = &D.RamOps.Ops;
    vs::InitStore(&Info);
  }
  RamStore(const RamStore&) = delete;
  RamStore& operator=(const RamStore&) = delete;

  EFI_STATUS Put(const std::u16string& Name, const EFI_GUID& G, const Bytes& Data, UINT32 Attributes = NV_BS_RT) {
    return vs::AppendRecord(Name.c_str(), &G, Attributes, Data.size(), Data.data(), &Info, nullptr, nullptr, nullptr, 0);
  }
  EFI_STATUS Update(const std::u16string& Name, const EFI_GUID& G, const Bytes& Data, UINT32 Attributes = NV_BS_RT) {
    UINTN Len = 0;
    UINT8* R = vs::FindInStore(Name.c_str(), &G, &Info, &Len);
    if (R == nullptr) return EFI_NOT_FOUND;
    return vs::AppendUpdate(R, Len, Attributes, Data.size(), Data.data(), vs::Newest(R, &Info), nullptr, &Info, Info.Ops);
  }
  void Delete(const std::u16string& Name, const EFI_GUID& G) {
    UINT8* R = vs::FindInStore(Name.c_str(), &G, &Info, nullptr);
    if (R != nullptr) R[vs::NVAR_OFF_FLAGS] = static_cast<UINT8>(R[vs::NVAR_OFF_FLAGS] & ~vs::REC_VALID);
  }
  std::optional<Bytes> Read(const std::u16string& Name, const EFI_GUID& G) { return ReadVar(&Info, Name, G); }
  VarMap All() { return AllVariables(&Info); }

  Bytes Mem;
  vs::VarStoreInfo Info{};
};

struct RigOptions {
  size_t AreaSize = 0x4000;
  bool TwoAreas = true;
  size_t FlashSlack = 0x4000;  // blank flash after the two areas (for relocation targets)
};

// The driver as its entry brings it up on the emulated machine: flash areas
// at the start of the device (the second area's place is left blank with one
// area), scratch pool, volatile store and index as the entry makes them.
// What the boot itself stores (BootVars) is measured after the first boot,
// so tests state their layouts relative to it.
class Rig {
 public:
  explicit Rig(RigOptions O = {}) : Rig(O, Config(O), nullptr) {}
  // A machine of the caller's: HOB overrides, flash contents laid out by hand.
  Rig(emu::MachineConfig C, const Bytes& FlashContents) : Rig(RigOptions{}, std::move(C), &FlashContents) {}

  static emu::MachineConfig Config(const RigOptions& O) {
    emu::MachineConfig C = vstest::FlashConfig(O.TwoAreas ? 2 : 1, static_cast<uint32_t>(O.AreaSize));
    C.Platform.SmramSize = 16u << 20;
    C.Flash.FlashSize = 2 * O.AreaSize + O.FlashSlack;
    return C;
  }

 private:
  Rig(RigOptions O, emu::MachineConfig C, const Bytes* FlashContents) : Opt(O), B(std::move(C), FlashContents) {
    Adopt();
    if (D == nullptr || D->StoreSet.Main == nullptr) {
      ADD_FAILURE() << "the entry made no driver instance with a main store";
      return;
    }
    BootVars = All();
    BootRecords = RecordCount(Main());
    BootGuids = static_cast<size_t>(Main()->GuidCount);
    EntryVars = BootVars;
    if (B->Config().SecureBootSettings) EntryVars.erase({emu::DefaultSecureBootSetup().Name, emu::DefaultSecureBootSetup().Guid});
  }

 public:
  // A reset: the platform restarts with the flash as it is and the entry
  // runs again; D and Image then name the new instance.
  EFI_STATUS Boot() {
    EFI_STATUS St = B.Reboot();
    Adopt();
    return St;
  }

  vs::VarStoreInfo* Main() { return D->StoreSet.Main; }

  // A store is clean when its free area is intact (the write path appends to
  // it directly); otherwise the write goes through a rebuild.
  static bool IsClean(const vs::VarStoreInfo* S) {
    if (S->NeedsRebuild) return false;
    if (S->LastRecordSize != 0 && !vs::IsWellFormed(S->Free - S->LastRecordSize, S)) return false;
    if (smmenv::ReadU32(S->Free) != 0xFFFFFFFF || smmenv::ReadU16(S->Free + 4) != 0xFFFF) return false;
    const UINT8* Slot = S->GuidTop - 16 * S->GuidCount;
    return smmenv::ReadU32(Slot) == 0xFFFFFFFF;
  }

  // The store write of SetVariable, reduced to what reclaim needs (no name
  // or policy checks: the tests store Secure Boot names as plain data).
  EFI_STATUS Write(const std::u16string& Name, const EFI_GUID& G, const Bytes& Data, UINT32 Attributes = NV_BS_RT) {
    EFI_STATUS St = StoreWrite(Name, G, Data, Attributes);
    vs::IndexRebuild(*D);  // the appends here bypass the index
    return St;
  }

  // Clears REC_VALID of the variable's full record, medium first.
  EFI_STATUS Delete(const std::u16string& Name, const EFI_GUID& G) {
    vs::VarStoreInfo* S = Main();
    UINT8* Rec = vs::FindInStore(Name.c_str(), &G, S, nullptr);
    if (Rec == nullptr) return EFI_NOT_FOUND;
    UINT8 Flags = static_cast<UINT8>(Rec[vs::NVAR_OFF_FLAGS] & ~vs::REC_VALID);
    vs::StoreAccessOps* Ops = S->Ops;
    bool Ok = Ops->BeginUpdate(Ops, S->Begin, S->Size) && Ops->ProgramRange(Ops, Rec + vs::NVAR_OFF_FLAGS, 1, &Flags);
    Ops->EndUpdate(Ops, S->Begin, S->Size);
    vs::IndexRebuild(*D);
    return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  std::optional<Bytes> Read(const std::u16string& Name, const EFI_GUID& G) { return ReadVar(Main(), Name, G); }
  VarMap All() { return AllVariables(Main()); }
  // Want plus what the boot stored, for stores that keep everything.
  VarMap WithBootVars(VarMap Want) const {
    for (const auto& [K, V] : BootVars) Want.emplace(K, V);
    return Want;
  }
  // Want plus what the boot stored but HwErrRecSupport: the boot's
  // variables a filtered rebuild keeps (the flag is on no preserved or
  // essential list; the next boot writes it again).
  VarMap WithPreservedBootVars(VarMap Want) const {
    for (const auto& [K, V] : BootVars) {
      if (K.Name != u"HwErrRecSupport") Want.emplace(K, V);
    }
    return Want;
  }
  // Want as the next boot leaves it: the entry writes its variables again
  // where they are missing.
  VarMap Rebooted(VarMap Want) const {
    for (const auto& [K, V] : EntryVars) Want.emplace(K, V);
    return Want;
  }
  // The flash-area HOB of the next boots names these areas (after a
  // relocation).
  void PublishAreas(UINTN Main, UINTN Backup, size_t Size) {
    emu::MachineConfig& C = B->Config();
    C.HobMainAreaOffset = Flash->OffsetOf(Main);
    C.HobBackupAreaOffset = Backup != 0 ? Flash->OffsetOf(Backup) : emu::MachineConfig::kZeroAddress;
    C.HobAreaSize = static_cast<uint32_t>(Size);
  }
  bool ScratchAllFree() const { return D->Scratch.InUse == 0; }
  // Free bytes left for records (below the next GUID slot and the gap).
  size_t FreeBytes() {
    vs::VarStoreInfo* S = Main();
    UINT8* Limit = S->GuidTop - 16 * S->GuidCount - 10;
    return Limit > S->Free ? static_cast<size_t>(Limit - S->Free) : 0;
  }
  bool ImageMatchesFlash() const {
    const uint8_t* F = Flash->Data() + Flash->OffsetOf(D->FlashOps.MainArea);
    return std::memcmp(Image, F, Opt.AreaSize) == 0;
  }
  const uint8_t* AreaBytes(UINTN Area) const { return Flash->Data() + Flash->OffsetOf(Area); }

  RigOptions Opt;
  vstest::Booted B;
  vs::VarDriver* D = nullptr;
  emu::EmuFlash* Flash = nullptr;
  UINTN AreaA = 0, AreaB = 0;
  UINT8* Image = nullptr;
  int Reclaims = 0;
  VarMap BootVars;         // the main store's variables after the first boot
  VarMap EntryVars;        // of which the entry wrote (the rest the platform laid out)
  size_t BootRecords = 0;  // its records then
  size_t BootGuids = 0;    // and GUID slots

 private:
  void Adopt() {
    D = B->Driver();
    Flash = &B->Flash();
    const emu::FlashAreaHob H = B->AreaHob();
    AreaA = H.MainAreaAddress;
    AreaB = H.BackupAreaAddress;
    Opt.AreaSize = H.AreaSize;
    Image = D != nullptr && D->StoreSet.Main != nullptr ? D->StoreSet.Main->Begin : nullptr;
  }

  EFI_STATUS StoreWrite(const std::u16string& Name, const EFI_GUID& G, const Bytes& Data, UINT32 Attributes) {
    vs::VarStoreInfo* S = Main();
    for (int Pass = 0;; ++Pass) {
      EFI_STATUS V = vs::VerifyStore(*D, S);
      if (EFI_ERROR(V)) return V;
      if (V == EFI_SUCCESS) break;
      if (Pass == 1) return EFI_DEVICE_ERROR;
    }
    UINTN NameLength = 0;
    UINT8* Rec = vs::FindInStore(Name.c_str(), &G, S, &NameLength);
    UINT8* Cur = nullptr;
    UINTN CurSize = 0;
    if (Rec != nullptr) vs::DataOf(Rec, NameLength, S, &Cur, &CurSize);
    UINTN OldSize = (Attributes & EFI_VARIABLE_APPEND_WRITE) ? CurSize : 0;
    if (!vs::RecordCouldFit(S, Name.c_str(), Attributes, Data.size(), OldSize)) return EFI_OUT_OF_RESOURCES;
    bool Clean = IsClean(S);
    EFI_STATUS St = EFI_OUT_OF_RESOURCES;
    if (Clean) {
      St = Rec != nullptr ? vs::AppendUpdate(Rec, NameLength, Attributes, Data.size(), Data.data(), vs::Newest(Rec, S), nullptr, S, S->Ops)
                          : vs::AppendRecord(Name.c_str(), &G, Attributes, Data.size(), Data.data(), S, nullptr, nullptr, nullptr, 0);
      if (!(St == EFI_OUT_OF_RESOURCES || (St == EFI_DEVICE_ERROR && !IsClean(S)))) return St;
    }
    Bytes Current(Cur, Cur + CurSize);  // the rebuild overwrites the image Cur points into
    ++Reclaims;
    return vs::ReclaimAndWrite(*D, S, Rec, Name.c_str(), &G, Attributes, Data.size(), Data.data(), nullptr,
                               Current.data(), Current.size());
  }
};

// The stores of the list that hold defaults (nested in the main store).
inline size_t DefaultsStores(const vs::VarDriver& D) {
  size_t N = 0;
  for (UINT32 I = 0; I < D.StoreSet.Count; ++I) N += (D.StoreSet.Stores[I].Flags & vs::STORE_DEFAULTS) ? 1 : 0;
  return N;
}

}  // namespace reclaimtest
