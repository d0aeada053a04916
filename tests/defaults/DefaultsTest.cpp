// Standard and manufacturing defaults: the store list of each platform mode,
// relocation of the defaults stores after the main image changed, the reset to
// defaults and the defaults image read through the firmware volume protocol.
#include <gtest/gtest.h>

#include "emu/FirmwareVolume.h"
#include "tests/write/WriteFixture.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/services/DefaultsReset.h"
#include "varstore/services/Reclaim.h"

namespace writetest {
namespace {

const EFI_GUID kG = TestGuid(0x61);
const EFI_GUID kGlobal = gEfiGlobalVariableGuid;

// HwErrRecSupport and DeploymentModeNv, as the boot appends them: header,
// GUID index, ASCII name, data.
constexpr size_t kBootRecords = (10 + 1 + 16 + 2) + (10 + 1 + 17 + 1);

// Which store of the set a slot is, for the order tables.
enum class Slot { Mfg, Main, MainHiding, Std, Volatile };

// Main and volatile are recognised by pointer because their index changes with the mode. What
// remains must be a defaults store: it carries exactly the defaults flags, has no write
// operations, and its kind is read from DefaultsSlot, which runs parallel to the store list.
Slot Describe(WriteEnv& E, size_t I) {
  vs::VarStoreInfo* S = &E.Drv().StoreSet.Stores[I];
  if (S == E.Drv().StoreSet.Main) return (S->Flags & vs::STORE_HIDE_EARLIER) ? Slot::MainHiding : Slot::Main;
  if (S == E.Drv().StoreSet.Volatile) return Slot::Volatile;
  EXPECT_EQ(S->Flags, vs::DEFAULTS_STORE_FLAGS);
  EXPECT_EQ(S->Ops, nullptr);
  return E.Drv().DefaultsSlot[I] == vs::DEFAULTS_SLOT_MFG ? Slot::Mfg : Slot::Std;
}

// One platform mode: its flags, the containers present in the main store, and the store order that
// must result.
struct OrderCase {
  UINT32 Flags;
  bool HaveStd, HaveMfg;
  std::vector<Slot> Expected;
};

TEST(DefaultsStoreList, OrderOfEachMode) {
  const OrderCase Cases[] = {
      {0x00, true, true, {Slot::Main, Slot::Std, Slot::Volatile}},
      {0x01, true, true, {Slot::Mfg, Slot::MainHiding, Slot::Std, Slot::Volatile}},
      {0x04, true, true, {Slot::Std, Slot::MainHiding, Slot::Volatile}},
      {0x05, true, true, {Slot::Mfg, Slot::Std, Slot::MainHiding, Slot::Volatile}},
      {0x00, false, true, {Slot::Main, Slot::Volatile}},
      {0x01, true, false, {Slot::MainHiding, Slot::Std, Slot::Volatile}},
      {0x05, false, true, {Slot::Mfg, Slot::MainHiding, Slot::Volatile}},
      {0x05, true, false, {Slot::Std, Slot::MainHiding, Slot::Volatile}},
      {0x08, true, true, {Slot::Main, Slot::Std, Slot::Volatile}},
  };
  for (const OrderCase& K : Cases) {
    WriteConfig C;
    C.StoreSetFlags = K.Flags;
    StoreBuilder B = MainLayout(C);
    if (K.HaveStd) B.Add(StdDefaults(NestedStore({Rec::Var(u"S", kG, {1})})));
    if (K.HaveMfg) B.Add(MfgDefaults(NestedStore({Rec::Var(u"M", kG, {2})})));
    B.Add(Rec::Var(u"Plain", kG, {3}));
    WriteEnv E(C, &B);
    std::vector<Slot> Got;
    for (size_t I = 0; I < E.Drv().StoreSet.Count; ++I) Got.push_back(Describe(E, I));
    EXPECT_EQ(Got, K.Expected) << "flags " << K.Flags << " std " << K.HaveStd << " mfg " << K.HaveMfg;
    EXPECT_EQ(E.Drv().StoreSet.EnumStoreIndex, 0u);
    // The main store was scanned: the boot's own writes went behind its last record.
    const UINT8* Behind = E.Main().Begin + B.FreeOffset();
    EXPECT_TRUE(vs::IsWellFormed(const_cast<UINT8*>(Behind), &E.Main()));
    EXPECT_EQ(smmenv::ReadU32(Behind), vs::NVAR_SIGNATURE);
    EXPECT_EQ(E.MainUsed(), B.FreeOffset() + kBootRecords);
  }
}

TEST(DefaultsStoreList, EnumerationSeesEachVariableOnce) {
  WriteConfig C;
  C.StoreSetFlags = 0x01;
  StoreBuilder B = MainLayout(C);
  B.Add(MfgDefaults(NestedStore({Rec::Var(u"Dup", kG, {1}), Rec::Var(u"M", kG, {1})})));
  B.Add(StdDefaults(NestedStore({Rec::Var(u"Dup", kG, {2}), Rec::Var(u"S", kG, {2})})));
  B.Add(Rec::Var(u"Dup", kG, {3}));
  WriteEnv E(C, &B);
  // (The walk also meets the platform's and the boot's variables: other GUIDs.)
  std::vector<std::u16string> Names;
  for (const NameAndGuid& N : WalkNames(E.Drv())) {
    if (SameGuid(N.Guid, kG) || SameGuid(N.Guid, gDefaultsContainerGuid)) Names.push_back(N.Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Dup", u"M", u"MfgDefaults", u"StdDefaults", u"S"}));
  EXPECT_EQ(E.Value(u"Dup", kG), (Bytes{1}));
}

// A variable both defaults stores hold and the main store does not: a write
// creates it in the main store and leaves both containers as they were, in
// both manufacturing orders, with and without the name index.
TEST(DefaultsStoreList, WriteOfAVariableOnlyTheDefaultsHoldGoesToTheMainStore) {
  for (UINT32 Flags : {0x01u, 0x05u}) {
    for (bool Index : {false, true}) {
      SCOPED_TRACE("flags " + std::to_string(Flags) + (Index ? ", index" : ", scan"));
      WriteConfig C;
      C.StoreSetFlags = Flags;
      C.Index = Index;
      StoreBuilder B = MainLayout(C);
      B.Add(MfgDefaults(NestedStore({Rec::Var(u"Both", kG, {1})})));
      B.Add(StdDefaults(NestedStore({Rec::Var(u"Both", kG, {2})})));
      WriteEnv E(C, &B);
      ASSERT_EQ(E.Value(u"Both", kG), (Bytes{1}));
      const Bytes Mfg = E.Value(u"MfgDefaults", gDefaultsContainerGuid);
      const Bytes Std = E.Value(u"StdDefaults", gDefaultsContainerGuid);
      ASSERT_EQ(E.Set(u"Both", kG, A_NV_BS, {7, 7}), EFI_SUCCESS);
      EXPECT_EQ(E.Value(u"Both", kG), (Bytes{1})) << "manufacturing defaults come first";
      UINT8 Got[4] = {};
      UINTN Size = sizeof(Got);
      EXPECT_EQ(vs::GetFromStore(u"Both", &kG, nullptr, &Size, Got, &E.Main(), nullptr), EFI_SUCCESS)
          << "not written to the main store";
      EXPECT_EQ(Bytes(Got, Got + Size), (Bytes{7, 7}));
      EXPECT_EQ(E.Value(u"MfgDefaults", gDefaultsContainerGuid), Mfg);
      EXPECT_EQ(E.Value(u"StdDefaults", gDefaultsContainerGuid), Std);
    }
  }
}

// Rewrites a container in the main image (a data-only update), which moves its
// data; the defaults stores still describe the old bytes until relocated.
void RewriteContainer(WriteEnv& E, const char16_t* Name, const Bytes& Nested) {
  std::u16string N = Name;
  EFI_GUID G = gDefaultsContainerGuid;
  UINTN Len = 0;
  UINT8* R = vs::FindInStore(N.c_str(), &G, &E.Main(), &Len);
  ASSERT_NE(R, nullptr);
  // Only new data is appended: R stays the variable's first record, and the update is attached
  // behind its newest one. The old bytes remain in the image, which is why an unmoved defaults
  // store would go on reading them.
  ASSERT_EQ(vs::AppendUpdate(R, Len, A_NV_BS, Nested.size(), Nested.data(), vs::Newest(R, &E.Main()), nullptr, &E.Main(),
                             E.Main().Ops),
            EFI_SUCCESS);
}

TEST(DefaultsRelocate, EachSlotKeepsItsContainer) {
  struct Case {
    UINT32 Flags;
    bool HaveMfg;
  };
  // The flag and container combinations put the standard store before or behind main, with or
  // without a manufacturing store in front, so a slot matched to its container by position alone
  // would read the wrong one.
  for (Case K : {Case{0x00, true}, Case{0x01, true}, Case{0x01, false}, Case{0x05, false}, Case{0x05, true}, Case{0x04, true}}) {
    WriteConfig C;
    C.StoreSetFlags = K.Flags;
    StoreBuilder B = MainLayout(C);
    B.Add(StdDefaults(NestedStore({Rec::Var(u"S", kG, {0x51})})));
    if (K.HaveMfg) B.Add(MfgDefaults(NestedStore({Rec::Var(u"M", kG, {0x4D})})));
    WriteEnv E(C, &B);
    ASSERT_EQ(E.Value(u"S", kG), (Bytes{0x51}));
    RewriteContainer(E, u"StdDefaults", NestedStore({Rec::Var(u"S", kG, {0x52})}));
    if (K.HaveMfg) RewriteContainer(E, u"MfgDefaults", NestedStore({Rec::Var(u"M", kG, {0x4E})}));
    // The stores are moved first and the index is rebuilt from them afterwards, because entries
    // built earlier describe the old data.
    vs::RelocateDefaultsStores(E.Drv());
    vs::IndexRebuild(E.Drv());
    EXPECT_EQ(E.Value(u"S", kG), (Bytes{0x52})) << "flags " << K.Flags << " mfg " << K.HaveMfg;
    E.ExpectIndexAgrees(u"S", kG);
    E.ExpectIndexAgrees(u"M", kG);
    bool Found = false;
    Bytes M = E.Value(u"M", kG, &Found);
    // M is visible only when its container exists and bit 0x01 lists the manufacturing store. With
    // flags 0x04 the container is rewritten as well, yet M stays out of reach.
    EXPECT_EQ(Found, K.HaveMfg && (K.Flags & 1)) << "flags " << K.Flags;
    if (Found) {
      EXPECT_EQ(M, (Bytes{0x4E}));
    }
  }
}

TEST(DefaultsRelocate, ContainerThatIsGoneLeavesAnEmptyStore) {
  WriteConfig C;
  StoreBuilder B = MainLayout(C);
  B.Add(StdDefaults(NestedStore({Rec::Var(u"S", kG, {0x51})})));
  WriteEnv E(C, &B);
  std::u16string N = u"StdDefaults";
  UINT8* R = vs::FindInStore(N.c_str(), &gDefaultsContainerGuid, &E.Main(), nullptr);
  ASSERT_NE(R, nullptr);
  // R points into the image, so clearing the flag deletes the container in place, without going
  // through the write services.
  R[vs::NVAR_OFF_FLAGS] &= static_cast<UINT8>(~vs::REC_VALID);
  vs::RelocateDefaultsStores(E.Drv());
  // With the default flags the order is main, standard, volatile, so index 1 is the standard
  // store.
  vs::VarStoreInfo& Slot = E.Drv().StoreSet.Stores[1];
  // The slot is emptied rather than removed: a size of 0 at the start of main gives lookups
  // nothing to find, while the kept flags let a later relocation fill it again.
  EXPECT_EQ(Slot.Size, 0u);
  EXPECT_EQ(Slot.Begin, E.Main().Begin);
  EXPECT_EQ(Slot.Flags, vs::DEFAULTS_STORE_FLAGS);
  vs::IndexRebuild(E.Drv());
  EXPECT_EQ(E.Get(u"S", kG), EFI_NOT_FOUND);
  // The container back: the slot finds it again.
  R[vs::NVAR_OFF_FLAGS] |= vs::REC_VALID;
  vs::RelocateDefaultsStores(E.Drv());
  vs::IndexRebuild(E.Drv());
  EXPECT_EQ(E.Value(u"S", kG), (Bytes{0x51}));
}

TEST(DefaultsRelocate, ReclaimMovesTheDefaultsWithTheImage) {
  WriteConfig C;
  C.MainSize = 0x1000;
  C.StoreSetFlags = 0x01;
  StoreBuilder B = MainLayout(C);
  // The deleted record lies in front of both containers, so dropping it moves them to lower
  // addresses.
  B.Add(Rec::Var(u"Junk", kG, Bytes(1500, 0xAA)).Deleted());
  B.Add(StdDefaults(NestedStore({Rec::Var(u"S", kG, {0x51})})));
  B.Add(MfgDefaults(NestedStore({Rec::Var(u"M", kG, {0x4D})})));
  WriteEnv E(C, &B);
  // The value takes 1800 of the 4096 bytes and the junk 1500, with the containers on top, so the
  // write must reclaim space before it can succeed.
  ASSERT_EQ(E.Set(u"Big", kG, A_NV_BS, Bytes(1800, 1)), EFI_SUCCESS) << "fits only once the junk is gone";
  EXPECT_EQ(E.Value(u"S", kG), (Bytes{0x51}));
  EXPECT_EQ(E.Value(u"M", kG), (Bytes{0x4D}));
  E.ExpectIndexAgrees(u"S", kG);
  E.ExpectIndexAgrees(u"Big", kG);
  // Flags 0x01 give the order manufacturing, main, standard. The slot kinds must still match it
  // after the move.
  EXPECT_EQ(E.Drv().DefaultsSlot[0], vs::DEFAULTS_SLOT_MFG);
  EXPECT_EQ(E.Drv().DefaultsSlot[2], vs::DEFAULTS_SLOT_STD);
}

// ---------------------------------------------------------------------------
// Reset to defaults.

// The layout of the reset cases: a main store holding both containers and
// variables with and without a default, preserved ones and boot options.
StoreBuilder ResetMain(const WriteConfig& C) {
  StoreBuilder B = MainLayout(C);
  // Three variables of the main store have a default here: HasDefault as the plain case, and
  // BootOrder and PK because the reset has to keep main's own values despite it.
  B.Add(StdDefaults(NestedStore({Rec::Var(u"HasDefault", kG, {0xD0}), Rec::Var(u"BootOrder", kGlobal, {9, 0}).Runtime(),
                                 Rec::Var(u"PK", kGlobal, {0xD1})},
                                1024)));
  B.Add(MfgDefaults(NestedStore({Rec::Var(u"MfgOnly", kG, {0x4D})})));
  B.Add(Rec::Var(u"HasDefault", kG, {0x11}));
  B.Add(Rec::Var(u"NoDefault", kG, {0x22}));
  B.Add(Rec::Var(u"PK", kGlobal, {0x33}).Runtime());
  // A list of 16-bit little-endian numbers, 0x0001 and 0x00A0. Boot0001 and Boot00A0 are therefore
  // in the boot order and Boot0002 is not.
  B.Add(Rec::Var(u"BootOrder", kGlobal, {1, 0, 0xA0, 0}).Runtime());
  B.Add(Rec::Var(u"Boot0001", kGlobal, {0x01}).Runtime());
  B.Add(Rec::Var(u"Boot00A0", kGlobal, {0xA0}).Runtime());
  B.Add(Rec::Var(u"Boot0002", kGlobal, {0x02}).Runtime());
  return B;
}

// Looks in the main store alone, whereas E.Value searches the whole store set. The two together
// tell a variable's own value from one that shows through from the defaults.
bool InMain(WriteEnv& E, const char16_t* Name, const EFI_GUID& G) {
  std::u16string N = Name;
  return vs::FindInStore(N.c_str(), &G, &E.Main(), nullptr) != nullptr;
}

TEST(DefaultsReset, Mode3RemovesWhatHasADefault) {
  WriteConfig C;
  StoreBuilder B = ResetMain(C);
  WriteEnv E(C, &B);
  ASSERT_FALSE(E.P.StatusCodes().Contains(smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET)) << "no reset at boot";
  ASSERT_EQ(vs::ResetToDefaults(E.Drv(), &E.Main(), false, 3), EFI_SUCCESS);
  vs::IndexRebuild(E.Drv());
  EXPECT_FALSE(InMain(E, u"HasDefault", kG));
  EXPECT_EQ(E.Value(u"HasDefault", kG), (Bytes{0xD0})) << "now read from the defaults";
  EXPECT_TRUE(InMain(E, u"NoDefault", kG));
  E.ExpectIndexAgrees(u"HasDefault", kG);
  E.ExpectIndexAgrees(u"NoDefault", kG);
  EXPECT_EQ(E.Value(u"PK", kGlobal), (Bytes{0x33})) << "on the preserve list";
  EXPECT_EQ(E.Value(u"BootOrder", kGlobal), (Bytes{1, 0, 0xA0, 0})) << "carried over despite its default";
  EXPECT_TRUE(InMain(E, u"Boot0001", kGlobal));
  EXPECT_TRUE(InMain(E, u"Boot00A0", kGlobal));
  EXPECT_TRUE(InMain(E, u"Boot0002", kGlobal)) << "no default: kept by mode bit 0";
  EXPECT_TRUE(InMain(E, u"StdDefaults", gDefaultsContainerGuid));
  EXPECT_TRUE(InMain(E, u"MfgDefaults", gDefaultsContainerGuid));
  EXPECT_TRUE(E.P.StatusCodes().Contains(smmenv::STATUS_PROGRESS, smmenv::STATUS_DEFAULTS_RESET));
}

TEST(DefaultsReset, FilterByMode) {
  WriteConfig C;
  StoreBuilder B = ResetMain(C);
  WriteEnv E(C, &B);
  vs::VarStoreInfo Std;
  ASSERT_NE(vs::OpenDefaultsStore(u"StdDefaults", &E.Main(), &Std), nullptr);
  struct Case {
    const vs::VarStoreInfo* Store;
    UINT32 Mode;
    const char16_t* Name;
    const EFI_GUID* Guid;
    bool Copy;
  };
  // Copy means the variable survives the reset. Bit 0 keeps variables that have no default, so
  // NoDefault stays in mode 3 and goes in modes 0 and 2. Bit 1 brings in the preserve list, so PK
  // stays in mode 3 and goes in mode 1. Without a defaults store nothing counts as having a
  // default. The filter refuses the container itself, although the mode 3 test still finds it in
  // main afterwards.
  const Case Cases[] = {
      {&Std, 3, u"StdDefaults", &gDefaultsContainerGuid, false},
      {&Std, 3, u"HasDefault", &kG, false},
      {&Std, 3, u"NoDefault", &kG, true},
      {&Std, 3, u"PK", &kGlobal, true},
      {&Std, 1, u"PK", &kGlobal, false},
      {&Std, 2, u"NoDefault", &kG, false},
      {nullptr, 1, u"HasDefault", &kG, true},
      {&Std, 0, u"NoDefault", &kG, false},
  };
  for (const Case& K : Cases) {
    vs::DefaultsResetContext Ctx{K.Store, K.Mode};
    std::u16string N = K.Name;
    EXPECT_EQ(vs::DefaultsResetFilter(E.Drv(), &Ctx, N.c_str(), K.Guid), K.Copy) << "mode " << K.Mode;
  }
  std::u16string N = u"HasDefault";
  EXPECT_TRUE(vs::DefaultsResetFilter(E.Drv(), nullptr, N.c_str(), &kG)) << "no context: copy";
}

TEST(DefaultsReset, ResetThatChangesNothingWritesNothing) {
  WriteConfig C;
  C.FlashMain = true;
  StoreBuilder B = MainLayout(C);
  B.Add(StdDefaults(NestedStore({Rec::Var(u"HasDefault", kG, {0xD0})})));
  B.Add(Rec::Var(u"NoDefault", kG, {0x22}));
  WriteEnv E(C, &B);
  E.Flash->ResetStats();
  Bytes Before = E.MainBytes();
  ASSERT_EQ(vs::ResetToDefaults(E.Drv(), &E.Main(), false, 3), EFI_SUCCESS);
  EXPECT_EQ(E.Flash->Stats().Writes, 0u);
  EXPECT_EQ(E.Flash->Stats().Erases, 0u);
  EXPECT_EQ(E.MainBytes(), Before);
}

TEST(DefaultsReset, OnFlashTheResetIsCommitted) {
  WriteConfig C;
  C.FlashMain = true;
  StoreBuilder B = ResetMain(C);
  WriteEnv E(C, &B);
  ASSERT_EQ(vs::ResetToDefaults(E.Drv(), &E.Main(), false, 3), EFI_SUCCESS);
  EXPECT_TRUE(E.ImageMatchesFlash());
  EXPECT_FALSE(InMain(E, u"HasDefault", kG));
}

// The built-in defaults image: a headerless record sequence holding the containers.
Bytes DefaultsImage() {
  StoreBuilder Img(2048);
  Img.Add(StdDefaults(NestedStore({Rec::Var(u"HasDefault", kG, {0xE0}), Rec::Var(u"ImageOnly", kG, {0xE1})})));
  Img.Add(MfgDefaults(NestedStore({Rec::Var(u"MfgOnly", kG, {0xE2})})));
  return Img.Area();
}

TEST(DefaultsReset, FromTheImageWhenStdDefaultsIsLost) {
  WriteConfig C;
  StoreBuilder B = MainLayout(C);
  B.Add(Rec::Var(u"HasDefault", kG, {0x11}));
  B.Add(Rec::Var(u"NoDefault", kG, {0x22}));
  B.Add(Rec::Var(u"PK", kGlobal, {0x33}).Runtime());
  B.Add(Rec::Var(u"BootOrder", kGlobal, {1, 0}).Runtime());
  B.Add(Rec::Var(u"Boot0001", kGlobal, {0x01}).Runtime());
  WriteEnv E(C, &B);
  emu::FirmwareVolume Fv(E.P);
  Fv.AddSection(vs::gDefaultsImageFileGuid, EFI_SECTION_RAW, DefaultsImage());
  // Counted once the volume is set up, so that a difference can only come from the reset.
  size_t PoolBefore = E.P.BootPoolBlocksInUse();
  // The true makes the reset take its defaults from the image in the volume, since this main store
  // has no containers of its own.
  ASSERT_EQ(vs::ResetToDefaults(E.Drv(), &E.Main(), true, 3), EFI_SUCCESS);
  EXPECT_EQ(E.P.BootPoolBlocksInUse(), PoolBefore) << "image buffer and handle buffer are freed";
  // The store list was built while main had no StdDefaults, so it has no slot for it. Relocation
  // serves only existing slots, so the list is built again before the index.
  vs::BuildStoreList(E.Drv(), &E.Main());
  // BuildStoreList dropped the volatile slot; these checks read non-volatile variables only.
  vs::IndexRebuild(E.Drv());
  EXPECT_TRUE(InMain(E, u"StdDefaults", gDefaultsContainerGuid));
  EXPECT_TRUE(InMain(E, u"MfgDefaults", gDefaultsContainerGuid));
  EXPECT_FALSE(InMain(E, u"HasDefault", kG));
  // 0xE0 is the image's default. Main's own 0x11 is gone, since the image holds a default for this
  // name.
  EXPECT_EQ(E.Value(u"HasDefault", kG), (Bytes{0xE0}));
  EXPECT_EQ(E.Value(u"ImageOnly", kG), (Bytes{0xE1}));
  EXPECT_TRUE(InMain(E, u"NoDefault", kG));
  EXPECT_TRUE(InMain(E, u"PK", kGlobal));
  EXPECT_TRUE(InMain(E, u"BootOrder", kGlobal));
  EXPECT_TRUE(InMain(E, u"Boot0001", kGlobal));
}

TEST(DefaultsReset, NoImageLeavesTheStoreAlone) {
  WriteConfig C;
  StoreBuilder B = ResetMain(C);
  WriteEnv E(C, &B);
  Bytes Before = E.MainBytes();
  EXPECT_EQ(vs::ResetToDefaults(E.Drv(), &E.Main(), true, 3), EFI_SUCCESS);
  EXPECT_EQ(E.MainBytes(), Before);
  EXPECT_EQ(E.Drv().Scratch.InUse, 0u);
}

// ---------------------------------------------------------------------------
// Defaults image lookup.

TEST(DefaultsImage, FirstVolumeHoldingTheFile) {
  WriteEnv E;
  VOID* Buf = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(vs::FindDefaultsImage(E.Drv(), &Buf, &Size), EFI_NOT_FOUND) << "no volume";
  emu::FirmwareVolume Other(E.P);
  Other.AddSection(TestGuid(9), EFI_SECTION_RAW, {1, 2, 3});
  // The right file GUID but not a raw section. Both must match, so this volume still counts as not
  // having the image.
  Other.AddSection(vs::gDefaultsImageFileGuid, 0x10, {1, 2, 3});  // another section type
  EXPECT_EQ(vs::FindDefaultsImage(E.Drv(), &Buf, &Size), EFI_NOT_FOUND) << "no volume holds the file";
  emu::FirmwareVolume Holder(E.P);
  Holder.AddSection(vs::gDefaultsImageFileGuid, EFI_SECTION_RAW, {7, 8, 9, 10});
  // A second match with other contents, added behind Holder, shows which volume the search settles
  // on.
  emu::FirmwareVolume Later(E.P);
  Later.AddSection(vs::gDefaultsImageFileGuid, EFI_SECTION_RAW, {0});
  ASSERT_EQ(vs::FindDefaultsImage(E.Drv(), &Buf, &Size), EFI_SUCCESS);
  ASSERT_EQ(Size, 4u);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(Buf), static_cast<uint8_t*>(Buf) + Size), (Bytes{7, 8, 9, 10}));
  // The buffer comes from the boot services pool and belongs to the caller, who frees it as done
  // below.
  EXPECT_TRUE(E.P.IsBootPool(Buf));
  EXPECT_EQ(Later.ReadCount(), 0u) << "the search stops at the first volume that has it";
  E.P.BootServices()->FreePool(Buf);
}

}  // namespace
}  // namespace writetest
