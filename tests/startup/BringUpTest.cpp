// Store bring-up through a whole boot: the store set each flag value builds,
// the reset to defaults at start, memory-only mode and the area sizes.
#include <gtest/gtest.h>

#include "emu/FirmwareVolume.h"
#include "tests/startup/StartupFixture.h"
#include "varstore/defaults/Defaults.h"
#include "varstore/entry/BringUp.h"

namespace startup {
namespace {

constexpr UINT32 kContainerAttributes = A_NV_BS;

emu::StoreVariable Container(const char16_t* Name, const std::vector<emu::StoreVariable>& Nested) {
  return Var(Name, emu::BuildMemoryStore(0x400, Nested), kContainerAttributes, vs::gDefaultsContainerGuid);
}

// The store set as letters: M main, S "StdDefaults", F "MfgDefaults", V volatile.
std::string Order(const vs::VarDriver& D) {
  std::string S;
  for (UINT32 I = 0; I < D.StoreSet.Count; ++I) {
    const vs::VarStoreInfo* P = &D.StoreSet.Stores[I];
    if (P == D.StoreSet.Main) {
      S += 'M';
    } else if (P == D.StoreSet.Volatile) {
      S += 'V';
    } else if (D.DefaultsSlot[I] == vs::DEFAULTS_SLOT_STD) {
      S += 'S';
    } else if (D.DefaultsSlot[I] == vs::DEFAULTS_SLOT_MFG) {
      S += 'F';
    } else {
      S += '?';
    }
  }
  return S;
}

TEST(BringUpStoreSet, OrderAndLookupForEachFlagValue) {
  struct Case {
    UINT32 Flags;
    const char* Order;
    uint8_t Both;  // the value of the variable all three stores hold
  };
  const Case Cases[] = {
      {0x00, "MSV", 1}, {0x01, "FMSV", 3}, {0x04, "SMV", 2}, {0x05, "FSMV", 3},
      // Memory only does not change the order.
      {0x08, "MSV", 1}, {0x0D, "FSMV", 3},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Flags);
    emu::MachineConfig C = SmallConfig();
    C.StoreSetFlags = K.Flags;
    C.FlashVariables = {Var(u"Both", {1}), Container(u"StdDefaults", {Var(u"Both", {2}), Var(u"StdOnly", {4})}),
                        Container(u"MfgDefaults", {Var(u"Both", {3})})};
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const vs::VarDriver& D = *M.Driver();
    EXPECT_EQ(Order(D), K.Order);
    EXPECT_EQ(D.StoreSet.StoreSetFlags, K.Flags);
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"Both", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes{K.Both});
    ASSERT_EQ(M.GetVariable(u"StdOnly", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes{4});
  }
}

// A main store without "StdDefaults" is reset from the built-in defaults
// image at start: what has a default loses its main-store value, the rest stays.
TEST(BringUpDefaults, MissingStdDefaultsResetsFromTheBuiltInImage) {
  emu::MachineConfig C = SmallConfig();
  C.FlashVariables = {Var(u"HasDefault", {0x11}), Var(u"NoDefault", {0x22})};
  emu::Machine M(C);
  emu::FirmwareVolume Fv(M.Plat());
  Fv.AddSection(vs::gDefaultsImageFileGuid, EFI_SECTION_RAW,
                emu::BuildMemoryStore(0x1000, {Container(u"StdDefaults", {Var(u"HasDefault", {0xD0})})}));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_GE(Fv.ReadCount(), 1u);
  EXPECT_TRUE(M.Plat().StatusCodes().Contains(smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET));
  EXPECT_EQ(M.Driver()->StoreSet.StoreSetFlags, 0u);
  EXPECT_EQ(Order(*M.Driver()), "MSV");

  const std::map<std::u16string, Bytes> Expected = {{u"HasDefault", {0xD0}}, {u"NoDefault", {0x22}}};
  EXPECT_EQ(Contents(M), Expected);
  Bytes Data;
  EXPECT_EQ(M.GetVariable(u"StdDefaults", vs::gDefaultsContainerGuid, &Data), EFI_SUCCESS);

  // The reset reached the flash: the next boot (no firmware volume now) finds
  // "StdDefaults" and does not reset again.
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_FALSE(M.Plat().StatusCodes().Contains(smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET));
  EXPECT_EQ(Contents(M), Expected);
}

TEST(BringUpDefaults, WithoutTheImageTheStoreStaysAsItIs) {
  emu::MachineConfig C = SmallConfig();
  C.FlashVariables = {Var(u"HasDefault", {0x11}), Var(u"NoDefault", {0x22})};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"HasDefault", {0x11}}, {u"NoDefault", {0x22}}}));
  EXPECT_EQ(M.Driver()->StoreSet.StoreSetFlags, 0u);
}

// With "StdDefaults" in the store, a requested reset takes the store's own
// defaults; the built-in image is not read.
TEST(BringUpDefaults, RequestedResetUsesTheStoresOwnDefaults) {
  for (UINT32 Flags : {0x02u, 0x06u}) {
    SCOPED_TRACE(Flags);
    emu::MachineConfig C = SmallConfig();
    C.StoreSetFlags = Flags;
    C.FlashVariables = {Container(u"StdDefaults", {Var(u"HasDefault", {0xD1})}), Var(u"HasDefault", {0x11}),
                        Var(u"NoDefault", {0x22})};
    emu::Machine M(C);
    emu::FirmwareVolume Fv(M.Plat());
    Fv.AddSection(vs::gDefaultsImageFileGuid, EFI_SECTION_RAW,
                  emu::BuildMemoryStore(0x1000, {Container(u"StdDefaults", {Var(u"HasDefault", {0xEE})})}));
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Fv.ReadCount(), 0u);
    EXPECT_EQ(M.Driver()->StoreSet.StoreSetFlags, Flags & ~vs::STORESET_RESET_DEFAULTS);
    EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"HasDefault", {0xD1}}, {u"NoDefault", {0x22}}}));
    // The main-store value is gone, not only hidden.
    if (Flags == 0x02) {
      const vs::VarStoreInfo& Main = *M.Driver()->StoreSet.Main;
      EXPECT_EQ(vs::FindInStore(u"HasDefault", &kVendor, &Main, nullptr), nullptr);
    }
  }
}

TEST(BringUpDefaults, NoResetWithoutRequest) {
  emu::MachineConfig C = SmallConfig();
  C.FlashVariables = {Container(u"StdDefaults", {Var(u"HasDefault", {0xD1})}), Var(u"HasDefault", {0x11})};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(M.Plat().StatusCodes().Contains(smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET));
  Bytes Data;
  ASSERT_EQ(M.GetVariable(u"HasDefault", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Bytes{0x11});
}

// ---- Memory only ----

TEST(BringUpMemoryOnly, WithoutHobTheBootTimeMainStoreIsTaken) {
  emu::MachineConfig C = SmallConfig();
  C.FlashAreaHob = false;
  C.BootSide.MainChanges = {Var(u"FromBootTime", {7})};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  const vs::VarDriver& D = *M.Driver();
  EXPECT_EQ(D.StoreSet.StoreSetFlags, vs::STORESET_MEMORY_ONLY);
  EXPECT_EQ(D.StoreSet.Main->Size, vs::MEMORY_ONLY_STORE_SIZE);
  EXPECT_EQ(D.StoreSet.Main->HeaderSize, 0u);
  EXPECT_EQ(D.StoreSet.Main->Ops, &D.RamOps.Ops);
  EXPECT_EQ(D.Scratch.Size, 3 * vs::MEMORY_ONLY_STORE_SIZE);
  Bytes Data;
  ASSERT_EQ(M.GetVariable(u"FromBootTime", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Bytes{7});
  ASSERT_EQ(M.SetVariable(u"Written", kVendor, A_NV_BS_RT, {8}), EFI_SUCCESS);
  EXPECT_EQ(M.Flash().Stats().Operations, 0u);
  EXPECT_TRUE(M.BootTime().ReadMainCopy(u"Written", kVendor, &Data));
}

// With the flag in the HOB the flash is read but never written: an area that
// a normal boot would mark in force is left as it is.
TEST(BringUpMemoryOnly, FlashIsReadWithoutRepairAndNeverWritten) {
  emu::MachineConfig C = SmallConfig();
  C.StoreSetFlags = vs::STORESET_MEMORY_ONLY;
  C.FirstArea = emu::AreaContent::Complete;
  C.FlashVariables = {Var(u"OnFlash", {1})};
  C.BootSide.MainChanges = {Var(u"FromBootTime", {2})};
  emu::Machine M(C);
  const Bytes Before = M.Flash().Snapshot();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.Driver()->StoreSet.Main->Ops, &M.Driver()->RamOps.Ops);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"OnFlash", {1}}, {u"FromBootTime", {2}}}));
  ASSERT_EQ(M.SetVariable(u"OnFlash", kVendor, A_NV_BS_RT, {3}), EFI_SUCCESS);
  ASSERT_EQ(M.SetVariable(u"FromBootTime", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(M.Flash().Stats().Writes + M.Flash().Stats().Erases, 0u);
  EXPECT_EQ(M.Flash().Snapshot(), Before);
}

// ---- Sizes ----

TEST(BringUpSizes, ScratchBlocksAreAtLeast64KiB) {
  struct Case {
    uint64_t AreaSize;
    uint64_t Block;
  };
  for (const Case& K : {Case{0x8000, 0x10000}, Case{0x10000, 0x10000}, Case{0x30000, 0x30000}}) {
    SCOPED_TRACE(K.AreaSize);
    emu::MachineConfig C = SmallConfig();
    C.Flash.AreaSize = K.AreaSize;
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.Driver()->StoreSet.Main->Size, K.AreaSize);
    EXPECT_EQ(M.Driver()->Scratch.Size, 3 * K.Block);
    EXPECT_EQ(M.Driver()->StoreSet.Volatile->Size, vs::VOLATILE_STORE_SIZE);
  }
}

}  // namespace
}  // namespace startup
