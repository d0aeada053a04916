// Mirroring of the SMM stores into the boot-time copies, the merge of the
// boot-time main store at start, and the boot-time addresses taken from the
// mailbox, which are used only when they lie wholly outside SMRAM.
#include <gtest/gtest.h>

#include "emu/BootSide.h"
#include "tests/startup/StartupFixture.h"
#include "testsupport/PowerCut.h"
#include "varstore/entry/DriverEntry.h"
#include "varstore/services/SetVariable.h"

namespace startup {
namespace {

bool MainCopyMatches(emu::Machine& M) {
  const vs::VarStoreInfo* Main = M.Driver()->StoreSet.Main;
  return std::memcmp(M.BootTime().MainCopy(), Main->Begin, Main->Size) == 0;
}
bool VolatileCopyMatches(emu::Machine& M) {
  const vs::VarStoreInfo* V = M.Driver()->StoreSet.Volatile;
  return std::memcmp(M.BootTime().VolatileCopy(), V->Begin, V->Size) == 0;
}

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::MachineConfig C = SmallConfig();
    C.FlashVariables = {Var(u"Nv", {1}), Var(u"Gone", {2})};
    C.BootSide.VolatileVariables = {Var(u"Vol", {3}, A_BS_RT)};
    M = std::make_unique<emu::Machine>(C);
    ASSERT_EQ(M->Boot(), EFI_SUCCESS);
    Sync = M->BootTime().SyncStatus();
    ASSERT_EQ(Sync[1], 0x03);
    Sync[1] = 0;
  }
  std::unique_ptr<emu::Machine> M;
  uint8_t* Sync = nullptr;
};

TEST_F(MirrorTest, EachRequestRefreshesTheCopiesItChanged) {
  struct Case {
    const char* What;
    std::u16string Name;
    UINT32 Attributes;
    Bytes Data;
    uint8_t Bits;
  };
  const Case Cases[] = {
      {"non-volatile write with data", u"Nv", A_NV_BS_RT, {9, 9}, 0x01},
      {"volatile write with data", u"Vol2", A_BS_RT, {8}, 0x02},
      {"append to a non-volatile variable", u"Nv", A_NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {7}, 0x01},
      {"delete", u"Gone", 0, {}, 0x03},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    const Bytes MainBefore(M->BootTime().MainCopy(), M->BootTime().MainCopy() + 0x10000);
    const Bytes VolBefore(M->BootTime().VolatileCopy(), M->BootTime().VolatileCopy() + 0x10000);
    Sync[1] = 0;
    ASSERT_EQ(M->SetVariable(K.Name, kVendor, K.Attributes, K.Data), EFI_SUCCESS);
    EXPECT_EQ(Sync[0], 0);
    EXPECT_EQ(Sync[1], K.Bits);
    EXPECT_TRUE(MainCopyMatches(*M));
    EXPECT_TRUE(VolatileCopyMatches(*M));
    // A copy not named by the bits is left as it was.
    if (!(K.Bits & 0x01)) {
      EXPECT_EQ(Bytes(M->BootTime().MainCopy(), M->BootTime().MainCopy() + 0x10000), MainBefore);
    }
    if (!(K.Bits & 0x02)) {
      EXPECT_EQ(Bytes(M->BootTime().VolatileCopy(), M->BootTime().VolatileCopy() + 0x10000), VolBefore);
    }
  }
  Bytes Data;
  EXPECT_TRUE(M->BootTime().ReadMainCopy(u"Nv", kVendor, &Data));
  EXPECT_EQ(Data, (Bytes{9, 9, 7}));
  EXPECT_FALSE(M->BootTime().ReadMainCopy(u"Gone", kVendor, nullptr));
  EXPECT_TRUE(M->BootTime().ReadVolatileCopy(u"Vol2", kVendor, &Data));
}

TEST_F(MirrorTest, RefusedRequestChangesNoCopy) {
  const Bytes MainBefore(M->BootTime().MainCopy(), M->BootTime().MainCopy() + 0x10000);
  // Runtime access without boot-service access is refused before any store is touched.
  EXPECT_EQ(M->SetVariable(u"Nv", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, {1}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(M->SetVariable(u"Absent", kVendor, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(Sync[1], 0);
  EXPECT_EQ(Bytes(M->BootTime().MainCopy(), M->BootTime().MainCopy() + 0x10000), MainBefore);
}

TEST_F(MirrorTest, BootSideStopsMirroringForGood) {
  Sync[0] = 1;
  const Bytes MainBefore(M->BootTime().MainCopy(), M->BootTime().MainCopy() + 0x10000);
  ASSERT_EQ(M->SetVariable(u"Nv", kVendor, A_NV_BS_RT, {5}), EFI_SUCCESS);
  EXPECT_TRUE(M->Driver()->BootCopy.MirrorDisabled);
  EXPECT_EQ(Sync[1], 0);
  // Clearing the byte again does not bring mirroring back.
  Sync[0] = 0;
  ASSERT_EQ(M->SetVariable(u"Nv", kVendor, A_NV_BS_RT, {6}), EFI_SUCCESS);
  ASSERT_EQ(M->SetVariable(u"Gone", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Sync[1], 0);
  EXPECT_EQ(Bytes(M->BootTime().MainCopy(), M->BootTime().MainCopy() + 0x10000), MainBefore);
}

// A store write that changed the SMM image is mirrored even when the request
// fails, so that the copies never disagree with the stores.
TEST_F(MirrorTest, ChangedStoreIsMirroredUnderAFailingStatus) {
  vs::VarDriver& D = *M->Driver();
  // An internal write (not mirrored by itself) followed by a failing status.
  CHAR16 Name[] = u"Internal";
  EFI_GUID G = kVendor;
  UINT8 V = 0x11;
  const UINT64 Before = D.MainWrites;
  ASSERT_EQ(vs::HookedSetVariable(D, Name, &G, A_NV_BS_RT, 1, &V), EFI_SUCCESS);
  ASSERT_NE(D.MainWrites, Before);
  EXPECT_FALSE(MainCopyMatches(*M));
  EXPECT_EQ(vs::MirrorAfterSetVariable(D, A_NV_BS_RT, 1, EFI_ACCESS_DENIED, true, false), EFI_ACCESS_DENIED);
  EXPECT_EQ(Sync[1], 0x01);
  EXPECT_TRUE(MainCopyMatches(*M));
  // A failure that changed nothing refreshes nothing.
  Sync[1] = 0;
  EXPECT_EQ(vs::MirrorAfterSetVariable(D, A_NV_BS_RT, 1, EFI_DEVICE_ERROR, false, false), EFI_DEVICE_ERROR);
  EXPECT_EQ(Sync[1], 0);
}

// A flash failure at any operation of a write leaves the copies equal to the
// SMM stores (what a failed program left in the image is mirrored too).
TEST_F(MirrorTest, CopiesMatchAfterAFlashFailureAtEveryOperation) {
  ASSERT_EQ(M->SetVariable(u"Probe", kVendor, A_NV_BS_RT, Bytes(40, 0x33)), EFI_SUCCESS);
  vstest::RunFaults({"mirrored write", vstest::Faults::Failures(), [&](vstest::FaultCase& C) {
    const uint64_t N = C.DryRun() ? 0 : C.Point()->Operation;
    C.Arm(M->Flash());
    M->SetVariable(u"Probe", kVendor, A_NV_BS_RT, Bytes(40 + N, static_cast<uint8_t>(N)));
    C.Settle(M->Flash());
    EXPECT_TRUE(MainCopyMatches(*M));
    EXPECT_TRUE(VolatileCopyMatches(*M));
    return vstest::Verdict::Ok;
  }});
}

TEST(MirrorStart, CopySizesThatDifferDisableMirroring) {
  struct Case {
    const char* What;
    std::function<void(emu::BootSide&)> Change;
  };
  const Case Cases[] = {
      {"main size", [](emu::BootSide& B) { B.MainInfo().Size = 0x8000; }},
      {"main header size", [](emu::BootSide& B) { B.MainInfo().HeaderSize = 0; }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    emu::Machine M(SmallConfig());
    Hooks H(M);
    H.AtEntry = [&] { K.Change(M.BootTime()); };
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_TRUE(M.Driver()->BootCopy.MirrorDisabled);
    EXPECT_EQ(M.BootTime().SyncAtCallback(0), 1);
    EXPECT_EQ(M.BootTime().SyncAtCallback(1), 0);
    EXPECT_FALSE(MainCopyMatches(M));
  }
}

// ---- Merge ----

emu::MachineConfig MergeConfig(bool Merge) {
  emu::MachineConfig C = SmallConfig();
  C.FlashVariables = {Var(u"Old", {1}), Var(u"Changed", {2})};
  C.BootSide.MainChanges = {Var(u"Merged", {3}), Var(u"Changed", {4})};
  C.BootSide.MergeRequested = Merge;
  return C;
}

TEST(MirrorMerge, RequestedMergeReplacesTheMainStore) {
  emu::Machine M(MergeConfig(true));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Old", {1}}, {u"Changed", {4}}, {u"Merged", {3}}}));
  // The merge reached the flash.
  M.Config().BootSide.MergeRequested = false;
  M.Config().BootSide.MainChanges.clear();
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Old", {1}}, {u"Changed", {4}}, {u"Merged", {3}}}));
}

TEST(MirrorMerge, WithoutRequestTheFlashContentsStand) {
  emu::Machine M(MergeConfig(false));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Old", {1}}, {u"Changed", {2}}}));
  // The start-up mirror put the SMM store over the boot-time copy.
  EXPECT_TRUE(MainCopyMatches(M));
}

TEST(MirrorMerge, UnsoundBootDescriptorIsNotMerged) {
  struct Case {
    const char* What;
    std::function<void(vs::VarStoreInfo&)> Change;
  };
  const Case Cases[] = {
      {"size differs from the main store", [](vs::VarStoreInfo& I) { I.Size = 0x8000; }},
      {"GUID count above 256", [](vs::VarStoreInfo& I) { I.GuidCount = 300; }},
      {"negative GUID count", [](vs::VarStoreInfo& I) { I.GuidCount = 0x8000; }},
      {"records run into the GUID table", [](vs::VarStoreInfo& I) { I.Free = I.GuidTop + 8; }},
      {"free pointer past the store", [](vs::VarStoreInfo& I) { I.Free = I.Begin + I.Size + 16; }},
      {"first record below the store", [](vs::VarStoreInfo& I) { I.FirstRecord = I.Begin - 16; }},
      {"first record above the free pointer", [](vs::VarStoreInfo& I) { I.FirstRecord = I.Free + 16; }},
      {"GUID table not at the top", [](vs::VarStoreInfo& I) { I.GuidTop -= 16; }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    emu::Machine M(MergeConfig(true));
    Hooks H(M);
    H.AtEntry = [&] { K.Change(M.BootTime().MainInfo()); };
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Old", {1}}, {u"Changed", {2}}}));
    EXPECT_EQ(M.Flash().Stats().Erases, 0u) << "no commit was started";
  }
}

// ---- Boot-time addresses ----

// Replaces the mailbox the boot-time side answers with an edited one.
struct MailboxEdit {
  static inline std::function<void(vs::NvramMailBox&)> Edit;
  static EFI_STATUS EFIAPI GetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
    EFI_STATUS S = emu::BootSide::GetVariable(Name, Guid, Attributes, DataSize, Data);
    if (S == EFI_SUCCESS && *DataSize == sizeof(vs::NvramMailBox) && Edit) Edit(*static_cast<vs::NvramMailBox*>(Data));
    return S;
  }
};

class MirrorBootAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::MachineConfig C = MergeConfig(true);
    M = std::make_unique<emu::Machine>(C);
    emu::SmramArena& A = M->Plat().Smram();
    VOID* P = nullptr;
    ASSERT_EQ(A.AllocatePool(EfiRuntimeServicesData, kBlock, &P), EFI_SUCCESS);
    Smram = static_cast<uint8_t*>(P);
    std::memset(Smram, kPattern, kBlock);
    H = std::make_unique<Hooks>(*M);
  }
  void TearDown() override {
    MailboxEdit::Edit = nullptr;
    H.reset();
  }
  // Boots with Change applied once the boot-time side has laid everything out.
  EFI_STATUS BootWith(std::function<void(emu::BootSide&)> Change, std::function<void(vs::NvramMailBox&)> Edit = nullptr) {
    MailboxEdit::Edit = std::move(Edit);
    H->AtEntry = [this, Change] {
      if (Change) Change(M->BootTime());
      M->Plat().RuntimeServices()->GetVariable = &MailboxEdit::GetVariable;
    };
    return M->Boot();
  }
  bool SmramUntouched() const {
    for (size_t I = 0; I < kBlock; ++I) {
      if (Smram[I] != kPattern) return false;
    }
    return true;
  }
  // The copy of a descriptor placed in SMRAM.
  vs::VarStoreInfo* SmramDescriptor(const vs::VarStoreInfo& From) {
    std::memcpy(Smram + 0x100, &From, sizeof(From));
    return reinterpret_cast<vs::VarStoreInfo*>(Smram + 0x100);
  }
  void SetSlot(emu::BootSide& B, size_t Offset, const void* Address) {
    const uint64_t V = reinterpret_cast<uint64_t>(Address);
    std::memcpy(B.Context() + Offset, &V, 8);
  }

  static constexpr size_t kBlock = 0x20000;
  static constexpr uint8_t kPattern = 0x5C;
  std::unique_ptr<emu::Machine> M;
  std::unique_ptr<Hooks> H;
  uint8_t* Smram = nullptr;
};

// A main descriptor that cannot be used: no merge, no mirroring, and the
// boot-time side is told so through SyncStatus byte 0.
void ExpectNoMainCopy(emu::Machine& M) {
  EXPECT_EQ(Contents(M), (std::map<std::u16string, Bytes>{{u"Old", {1}}, {u"Changed", {2}}}));
  EXPECT_TRUE(M.Driver()->BootCopy.MirrorDisabled);
  EXPECT_EQ(M.Driver()->BootCopy.MainBegin, nullptr);
  EXPECT_EQ(M.BootTime().SyncAtCallback(0), 1);
  EXPECT_EQ(M.BootTime().SyncAtCallback(1), 0);
}

TEST_F(MirrorBootAddress, MainDescriptorInSmram) {
  ASSERT_EQ(BootWith([&](emu::BootSide& B) {
              std::memset(Smram, kPattern, kBlock);
              SmramDescriptor(B.MainInfo());
              SetSlot(B, vs::BOOT_CONTEXT_MAIN_OFFSET, Smram + 0x100);
            }),
            EFI_SUCCESS);
  ExpectNoMainCopy(*M);
}

TEST_F(MirrorBootAddress, MainStoreInSmram) {
  ASSERT_EQ(BootWith([&](emu::BootSide& B) { B.MainInfo().Begin = Smram; }), EFI_SUCCESS);
  ExpectNoMainCopy(*M);
  EXPECT_TRUE(SmramUntouched());
}

TEST_F(MirrorBootAddress, MainStoreReachingIntoSmram) {
  // The store ends 16 bytes inside SMRAM; the bytes before SMRAM are the
  // boot-time side's own (its main copy, shifted).
  ASSERT_EQ(BootWith([&](emu::BootSide& B) {
              const uint64_t Base = M->Plat().Smram().Base();
              vs::VarStoreInfo& I = B.MainInfo();
              I.Size = 0x10000;
              I.Begin = reinterpret_cast<uint8_t*>(Base + 16 - I.Size);
              I.GuidTop = I.Begin + I.Size - 16;
              I.FirstRecord = I.Begin + 96;
              I.Free = I.FirstRecord;
            }),
            EFI_SUCCESS);
  ExpectNoMainCopy(*M);
}

TEST_F(MirrorBootAddress, VolatileDescriptorOrStoreInSmramFailsTheLoad) {
  ASSERT_EQ(BootWith([&](emu::BootSide& B) {
              std::memset(Smram, kPattern, kBlock);
              vs::VarStoreInfo* D = SmramDescriptor(B.VolatileInfo());
              D->Begin = Smram + 0x1000;
              SetSlot(B, vs::BOOT_CONTEXT_VOLATILE_OFFSET, D);
            }),
            EFI_INVALID_PARAMETER);
  // Nothing was copied out of or into SMRAM for the volatile store.
  EXPECT_EQ(M->Driver()->BootCopy.VolatileBegin, nullptr);
}

TEST(MirrorBootAddressVolatile, StoreInSmramFailsTheLoad) {
  emu::Machine M(SmallConfig());
  VOID* P = nullptr;
  ASSERT_EQ(M.Plat().Smram().AllocatePool(EfiRuntimeServicesData, 0x10000, &P), EFI_SUCCESS);
  std::memset(P, 0x5C, 0x10000);
  Hooks H(M);
  H.AtEntry = [&] { M.BootTime().VolatileInfo().Begin = static_cast<uint8_t*>(P); };
  EXPECT_EQ(M.Boot(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Snapshot(M).SmmVariable, 0u);
  const uint8_t* B = static_cast<const uint8_t*>(P);
  EXPECT_TRUE(std::all_of(B, B + 0x10000, [](uint8_t V) { return V == 0x5C; }));
}

TEST_F(MirrorBootAddress, SyncStatusInSmramIsNeverWritten) {
  ASSERT_EQ(BootWith(nullptr, [&](vs::NvramMailBox& Box) { Box.SyncStatus = reinterpret_cast<uint64_t>(Smram + 0x10); }),
            EFI_SUCCESS);
  EXPECT_TRUE(SmramUntouched());
  EXPECT_TRUE(M->Driver()->BootCopy.MirrorDisabled);
  ASSERT_EQ(M->SetVariable(u"After", kVendor, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_TRUE(SmramUntouched());
}

TEST_F(MirrorBootAddress, SyncStatusStraddlingSmramIsNeverWritten) {
  const uint64_t Base = M->Plat().Smram().Base();
  // The byte below SMRAM belongs to nobody here, so the driver must not even
  // take the range: it would write both bytes.
  ASSERT_EQ(BootWith(nullptr, [&](vs::NvramMailBox& Box) { Box.SyncStatus = Base - 1; }), EFI_SUCCESS);
  EXPECT_EQ(M->Driver()->BootCopy.SyncStatus, nullptr);
  EXPECT_TRUE(M->Driver()->BootCopy.MirrorDisabled);
}

TEST_F(MirrorBootAddress, ContextInSmramOrWrappingFailsTheLoad) {
  struct Case {
    const char* What;
    std::function<uint64_t()> Context;
  };
  const Case Cases[] = {
      {"in SMRAM", [&] { return reinterpret_cast<uint64_t>(Smram); }},
      {"slots reaching into SMRAM", [&] { return M->Plat().Smram().Base() - vs::BOOT_CONTEXT_MAIN_OFFSET - 4; }},
      {"slots wrapping past the top of the address space", [] { return ~0ULL - 0x100; }},
      {"zero", [] { return uint64_t{0}; }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    H.reset();
    M = std::make_unique<emu::Machine>(MergeConfig(true));
    H = std::make_unique<Hooks>(*M);
    // The SMRAM block of the machine before is gone with it; take a new one.
    VOID* P = nullptr;
    ASSERT_EQ(M->Plat().Smram().AllocatePool(EfiRuntimeServicesData, kBlock, &P), EFI_SUCCESS);
    Smram = static_cast<uint8_t*>(P);
    std::memset(Smram, kPattern, kBlock);
    const uint64_t Context = K.Context();
    EXPECT_EQ(BootWith(nullptr, [Context](vs::NvramMailBox& Box) { Box.BootContext = Context; }), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(SmramUntouched());
  }
}

}  // namespace
}  // namespace startup
