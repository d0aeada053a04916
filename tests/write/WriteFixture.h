// Shared set-up of the write-path, defaults and QueryVariableInfo tests: the
// driver booted by its entry on the emulated machine (vstest::Booted), with
// the main store laid out by StoreBuilder on the machine's flash.
//
//   WriteConfig C;                       // 0x4000-byte main store, in memory
//   StoreBuilder B = MainLayout(C);      // header and the platform's settings
//   B.Add(Rec::Var(u"Var", G, {1}));
//   WriteEnv E(C, &B);                   // flash laid out, then the entry
//   ASSERT_EQ(E.Set(u"Var", G, A_NV_BS, {2}), EFI_SUCCESS);  // vs::SetVariable
//
// How the main store reaches the driver: the layout is the first of two flash
// areas (the second blank). FlashMain: the entry loads it from flash and every
// write is programmed there. Otherwise the machine runs in the memory-only
// store-set mode: the entry reads the areas without repair, the boot-time
// side hands its copy of the area in force over, and the store is never
// written to flash. Either way the main store has the flash header
// (kStoreHeader bytes); a headerless main store is no platform's.
//
// The boot itself writes: HwErrRecSupport and DeploymentModeNv in the main
// store (behind the layout's records), SetupMode in the volatile store (beside
// the boot-time side's SystemAccess). Figures tests state about an empty
// store are stated relative to BootMainUsed, BootGuids and BootVolatileUsed,
// taken once the boot and the steps below are done.
//
// Options the entry has no setting for, done on the booted instance:
//   Index = false    the entry's name index is dropped (vs::IndexDrop), so
//                    every lookup scans;
//   VolatileRoom     a volatile variable "VolatileFill" (kFillGuid) is written
//                    until as many bytes stay free as in an empty volatile
//                    store of that size (the entry's store is
//                    VOLATILE_STORE_SIZE bytes);
//   DropPolicyEngine() the instance forgets its policy engine, as when
//                    library set-up could not allocate it.
// No crypto service is installed (the write tests run without one). The
// check component is the entry's: its lists start empty, the policy check
// and the post-exit-boot-services check are its handlers.
//
// WriteEnv always boots the linked-in driver (it reads the instance), also
// when VARSTORE_DRIVER_IMAGE names an image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"
#include "emu/Machine.h"
#include "emu/Platform.h"
#include "emu/StoreImage.h"
#include "testsupport/BootFixture.h"
#include "testsupport/StoreBuilder.h"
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

constexpr size_t kStoreHeader = emu::kStoreHeaderSize;  // volume header and file header of a flash store
static_assert(kStoreHeader == 72 + 24);

const EFI_GUID kFillGuid = TestGuid(0xF111);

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
  size_t MainSize = 0x4000;  // the flash areas' size (a multiple of 4 KiB)
  size_t VolatileRoom = 0;   // 0: the volatile store as the boot leaves it
  UINT32 StoreSetFlags = 0;  // the flash-area HOB's (memory-only added unless FlashMain)
  bool Index = true;
  bool FlashMain = false;  // the main store is written to the emulated flash
};

// A main-store layout as a platform ships it: the in-force area header and
// the Secure Boot settings ("SecureBootSetup"), then whatever the test adds.
inline StoreBuilder MainLayout(const WriteConfig& C) {
  StoreBuilder B(C.MainSize, kStoreHeader);
  const Bytes Header = emu::StoreHeader(C.MainSize, emu::StateByteOf(emu::AreaContent::InForce));
  std::copy(Header.begin(), Header.end(), B.Mutable().begin());
  const emu::StoreVariable S = emu::DefaultSecureBootSetup();
  B.Add(Rec::Var(S.Name, S.Guid, S.Data));
  return B;
}

class WriteEnv {
 public:
  // Layout: the first flash area as MainLayout(C) began it; null: MainLayout(C).
  explicit WriteEnv(WriteConfig C = {}, const StoreBuilder* Layout = nullptr)
      : Cfg(C), FlashImage(FlashContents(C, Layout)), B(MachineFor(C), &FlashImage), P(B->Plat()), Flash(&B->Flash()) {
    D = B->Driver();
    if (D == nullptr || D->StoreSet.Main == nullptr || D->StoreSet.Volatile == nullptr) {
      ADD_FAILURE() << "the entry made no driver instance with its stores (boot status " << std::hex
                    << B->LastBootStatus() << ")";
      return;
    }
    if (!C.Index) vs::IndexDrop(*D);
    if (C.VolatileRoom != 0) FillVolatile(C.VolatileRoom);
    BootMainUsed = MainUsed();
    BootGuids = Main().GuidCount;
    BootVolatileUsed = VolatileUsed();
  }

  static emu::MachineConfig MachineFor(const WriteConfig& C) {
    emu::MachineConfig M = vstest::FlashConfig(2, static_cast<uint32_t>(C.MainSize));
    M.Platform.SmramSize = 16u << 20;
    M.StoreSetFlags = C.StoreSetFlags | (C.FlashMain ? 0 : vs::STORESET_MEMORY_ONLY);
    M.CryptoService = emu::CryptoServiceMode::Absent;
    M.LinkedInDriver = true;
    return M;
  }
  // The device: the layout in the first area, the second blank.
  static Bytes FlashContents(const WriteConfig& C, const StoreBuilder* Layout) {
    const StoreBuilder Own = MainLayout(C);
    const Bytes& Area = (Layout != nullptr ? *Layout : Own).Area();
    EXPECT_EQ(Area.size(), C.MainSize);
    EXPECT_EQ(Layout != nullptr ? Layout->HeaderSize() : kStoreHeader, kStoreHeader);
    Bytes Device(2 * C.MainSize, 0xFF);
    std::copy(Area.begin(), Area.begin() + std::min(Area.size(), C.MainSize), Device.begin());
    return Device;
  }

  vs::VarDriver& Drv() { return *D; }
  vs::VarStoreInfo& Main() { return *D->StoreSet.Main; }
  vs::VarStoreInfo& Volatile() { return *D->StoreSet.Volatile; }
  size_t MainUsed() { return static_cast<size_t>(Main().Free - Main().Begin); }
  size_t VolatileUsed() { return static_cast<size_t>(Volatile().Free - Volatile().Begin); }
  // Bytes between the free pointer and the next GUID slot.
  static size_t FreeBytes(const vs::VarStoreInfo& S) {
    const UINT8* Limit = S.GuidTop - 16 * S.GuidCount;
    return Limit > S.Free ? static_cast<size_t>(Limit - S.Free) : 0;
  }
  // The main store's image as it stands.
  Bytes MainBytes() { return Bytes(Main().Begin, Main().Begin + Main().Size); }
  // The flash area in force holds exactly the image.
  bool ImageMatchesFlash() {
    const uint8_t* Area = Flash->Data() + Flash->OffsetOf(D->FlashOps.MainArea);
    return std::memcmp(Area, Main().Begin, Main().Size) == 0;
  }

  // The instance without its policy engine (library set-up left it absent
  // when its pool could not be had). The engine's memory stays allocated.
  void DropPolicyEngine() { D->Policy = nullptr; }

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
    Bytes Indexed = Value(Name, G, &F1);
    Bytes Scanned = ScannedValue(Name, G, &F2);
    EXPECT_EQ(F1, F2) << "found through the index vs by a scan";
    EXPECT_EQ(Indexed, Scanned) << "value through the index vs by a scan";
  }

  WriteConfig Cfg;
  Bytes FlashImage;  // the device as laid out before the first boot
  vstest::Booted B;
  emu::Platform& P;
  emu::EmuFlash* Flash;
  vs::VarDriver* D = nullptr;
  size_t BootMainUsed = 0;      // MainUsed() once booted (header included)
  size_t BootGuids = 0;         // the main store's GUID slots then
  size_t BootVolatileUsed = 0;  // VolatileUsed() then

 private:
  // "VolatileFill": header (10), GUID index (1), ASCII name (13), data; and
  // its GUID's slot (16).
  void FillVolatile(size_t Room) {
    const size_t Free = FreeBytes(Volatile());
    const size_t Want = Room - 16;  // an empty store keeps its top slot free
    ASSERT_GT(Free, Want + 40) << "the volatile store has less room than asked for";
    ASSERT_EQ(SetTrusted(u"VolatileFill", kFillGuid, A_BS, Bytes(Free - Want - 40, 0xF1)), EFI_SUCCESS);
    ASSERT_EQ(FreeBytes(Volatile()), Want);
  }
};

inline std::string IndexName(const ::testing::TestParamInfo<bool>& I) { return I.param ? "Index" : "Scan"; }

}  // namespace writetest
