// Shared set-up of the write-path, defaults and QueryVariableInfo tests: an
// emulated platform, one driver instance with a scratch pool, a main store (in
// memory or on emulated flash) laid out by StoreBuilder, the defaults store
// list built from it, a volatile store and, optionally, the name index.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"
#include "emu/Platform.h"
#include "testsupport/StoreBuilder.h"
#include "varstore/access/FlashStoreOps.h"
#include "varstore/access/RamStoreOps.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/services/SetVariable.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"
#include "varstore/store/StoreAccessOps.h"

namespace writetest {

using namespace vstest;

constexpr UINT32 A_BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 A_BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 A_NV_BS_RT = A_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 A_APPEND = EFI_VARIABLE_APPEND_WRITE;

constexpr size_t kStoreHeader = 72 + 24;  // volume header and file header of a flash store

inline std::u16string U16(const char* S) {
  std::u16string R;
  for (; *S; ++S) R.push_back(static_cast<unsigned char>(*S));
  return R;
}

// A nested defaults store holding Records, as a container's value.
inline Bytes NestedStore(std::initializer_list<Rec> Records, size_t Size = 512) {
  StoreBuilder B(Size);
  for (const Rec& R : Records) B.Add(R);
  return B.Area();
}

inline Rec StdDefaults(const Bytes& Nested) { return Rec::Var(u"StdDefaults", gDefaultsContainerGuid, Nested); }
inline Rec MfgDefaults(const Bytes& Nested) { return Rec::Var(u"MfgDefaults", gDefaultsContainerGuid, Nested); }

struct WriteConfig {
  size_t MainSize = 0x4000;
  size_t VolatileSize = 0x4000;
  size_t ScratchBlock = 0x10000;
  UINT32 StoreSetFlags = 0;
  bool Index = true;
  bool FlashMain = false;  // two-area emulated flash behind the main store
  bool Checks = false;     // property and handler component (for trust tests)
};

class WriteEnv {
 public:
  // Main: records of the main store (its HeaderSize must be kStoreHeader for a
  // flash main store, 0 otherwise); null: an empty store.
  explicit WriteEnv(WriteConfig C = {}, const StoreBuilder* Main = nullptr) : Cfg(C) {
    D = std::make_unique<vs::VarDriver>();
    vs::InitVarDriver(D.get());
    D->Env.SystemTable = P.SystemTable();
    D->Env.Smst = P.Smst();
    EXPECT_EQ(smmenv::InitSmmEnv(D->Env), EFI_SUCCESS);
    vs::gVarDriver = D.get();
    Scratch.assign(3 * C.ScratchBlock, 0);
    D->Scratch.Base = Scratch.data();
    D->Scratch.Size = static_cast<UINT32>(Scratch.size());
    vs::InitRamStoreOps(&D->RamOps, D.get());
    if (C.Checks) {
      EXPECT_EQ(vs::InitVarChecks(*D), EFI_SUCCESS);
    }

    MainImage.assign(C.MainSize, 0xFF);
    vs::VarStoreInfo M{};
    M.Begin = MainImage.data();
    M.Size = MainImage.size();
    M.Flags = vs::STORE_NV;
    if (C.FlashMain) {
      Flash = std::make_shared<emu::EmuFlash>(2 * C.MainSize);
      vs::InitFlashStoreOps(&D->FlashOps, D.get(), Flash->Interface(), Flash->AddressOf(0), Flash->AddressOf(C.MainSize));
      UINT32 HeaderSize = 0;
      vs::StoreAccessOps* Ops = &D->FlashOps.Ops;
      EXPECT_FALSE(EFI_ERROR(Ops->LoadStore(Ops, MainImage.data(), MainImage.size(), FALSE, &HeaderSize)));
      EXPECT_EQ(HeaderSize, kStoreHeader);
      if (Main) {
        // Records and GUID slots go into the image and into the area in force.
        const Bytes& A = Main->Area();
        EXPECT_EQ(A.size(), C.MainSize);
        std::memcpy(MainImage.data() + kStoreHeader, A.data() + kStoreHeader, A.size() - kStoreHeader);
        std::memcpy(Flash->Data() + Flash->OffsetOf(D->FlashOps.MainArea) + kStoreHeader, A.data() + kStoreHeader,
                    A.size() - kStoreHeader);
      }
      M.HeaderSize = HeaderSize;
      M.Ops = Ops;
    } else {
      if (Main) {
        EXPECT_EQ(Main->Area().size(), C.MainSize);
        MainImage = Main->Area();
        M.HeaderSize = static_cast<UINT32>(Main->HeaderSize());
      }
      M.Ops = &D->RamOps.Ops;
    }
    vs::InitStore(&M);
    D->StoreSet.StoreSetFlags = C.StoreSetFlags;
    vs::BuildStoreList(*D, &M);

    VolatileImage.assign(C.VolatileSize, 0xFF);
    vs::VarStoreSet& Set = D->StoreSet;
    vs::VarStoreInfo* V = &Set.Stores[Set.Count++];
    std::memset(V, 0, sizeof(*V));
    V->Begin = VolatileImage.data();
    V->Size = VolatileImage.size();
    V->Ops = &D->RamOps.Ops;
    vs::InitStore(V);
    Set.Volatile = V;

    if (C.Index) {
      IndexPool.assign(vs::INDEX_POOL_SIZE, 0);
      vs::IndexInit(&Index, IndexPool.data(), IndexPool.size());
      D->Index = &Index;
      vs::IndexRebuild(*D);
    }
  }

  ~WriteEnv() {
    if (vs::gVarDriver == D.get()) vs::gVarDriver = nullptr;
  }

  vs::VarDriver& Drv() { return *D; }
  vs::VarStoreInfo& Main() { return *D->StoreSet.Main; }
  vs::VarStoreInfo& Volatile() { return *D->StoreSet.Volatile; }
  size_t MainUsed() { return static_cast<size_t>(Main().Free - Main().Begin); }
  size_t VolatileUsed() { return static_cast<size_t>(Volatile().Free - Volatile().Begin); }

  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& G, UINT32 Attr, const Bytes& Data) {
    std::u16string N = Name;
    EFI_GUID Guid = G;
    Bytes Copy = Data;
    return vs::SetVariable(*D, N.data(), &Guid, Attr, Copy.size(), Copy.empty() ? nullptr : Copy.data());
  }
  EFI_STATUS SetTrusted(const std::u16string& Name, const EFI_GUID& G, UINT32 Attr, const Bytes& Data) {
    std::u16string N = Name;
    EFI_GUID Guid = G;
    Bytes Copy = Data;
    return vs::TrustedSetVariable(*D, N.data(), &Guid, Attr, Copy.size(), Copy.empty() ? nullptr : Copy.data());
  }
  EFI_STATUS Delete(const std::u16string& Name, const EFI_GUID& G) { return Set(Name, G, 0, {}); }

  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& G, Bytes* Out = nullptr, UINT32* Attr = nullptr) {
    std::u16string N = Name;
    EFI_GUID Guid = G;
    Bytes Buf(0x10000);
    UINTN Size = Buf.size();
    EFI_STATUS St = vs::GetVariable(*D, N.data(), &Guid, Attr, &Size, Buf.data());
    if (St == EFI_SUCCESS && Out) {
      Buf.resize(Size);
      *Out = Buf;
    }
    return St;
  }
  // The value, or an empty vector with Found false.
  Bytes Value(const std::u16string& Name, const EFI_GUID& G, bool* Found = nullptr) {
    Bytes V;
    EFI_STATUS St = Get(Name, G, &V);
    if (Found) *Found = St == EFI_SUCCESS;
    return V;
  }
  // The same lookup once more, scanning the stores instead of asking the index.
  Bytes ScannedValue(const std::u16string& Name, const EFI_GUID& G, bool* Found = nullptr) {
    vs::VarNameIndex* Saved = D->Index;
    D->Index = nullptr;
    Bytes V = Value(Name, G, Found);
    D->Index = Saved;
    return V;
  }
  // Reads through the index and by a scan must agree.
  void ExpectIndexAgrees(const std::u16string& Name, const EFI_GUID& G) {
    bool F1 = false, F2 = false;
    Bytes A = Value(Name, G, &F1);
    Bytes B = ScannedValue(Name, G, &F2);
    EXPECT_EQ(F1, F2) << "found through the index vs by a scan";
    EXPECT_EQ(A, B) << "value through the index vs by a scan";
  }

  WriteConfig Cfg;
  emu::Platform P;
  std::unique_ptr<vs::VarDriver> D;
  std::vector<uint8_t> Scratch;
  std::vector<uint8_t> MainImage;
  std::vector<uint8_t> VolatileImage;
  std::vector<uint8_t> IndexPool;
  vs::VarNameIndex Index{};
  std::shared_ptr<emu::EmuFlash> Flash;
};

// A main-store layout: header (for flash) and records.
inline StoreBuilder MainLayout(const WriteConfig& C) { return StoreBuilder(C.MainSize, C.FlashMain ? kStoreHeader : 0); }

inline std::string IndexName(const ::testing::TestParamInfo<bool>& I) { return I.param ? "Index" : "Scan"; }

}  // namespace writetest
