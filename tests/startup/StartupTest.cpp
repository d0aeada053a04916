// The image entry and driver entry on the emulated machine: what a boot
// installs, in which table the runtime entries land, and for every failing
// step its status and what stays registered.
#include <gtest/gtest.h>

#include "emu/BootSide.h"
#include "emu/StoreImage.h"
#include "tools/lib/ImageFile.h"
#include "tests/startup/StartupFixture.h"
#include "varstore/entry/BringUp.h"
#include "varstore/policy/Mor.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/services/Variables.h"
#include "varstore/store/NameIndex.h"

namespace startup {
namespace {

// What the library set-up registers; a failing driver entry keeps it.
Registered LibraryOnly() {
  // The other counts stay 0 and the switch false, so anything more left behind by a failed boot
  // breaks the comparison.
  Registered R;
  R.PolicyHandler = 1;
  R.ExitBootNotify = 1;
  return R;
}

TEST(StartupBoot, BlankFlashIsFormattedAndEverythingIsInstalled) {
  emu::MachineConfig C = SmallConfig();
  C.FirstArea = emu::AreaContent::Blank;
  emu::Machine M(C);
  Hooks H(M);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(M), FullyRegistered()) << Describe(Snapshot(M));
  vs::VarDriver* D = M.Driver();
  ASSERT_NE(D, nullptr);
  EXPECT_EQ(D->StoreSet.StoreSetFlags, 0u);
  ASSERT_EQ(D->StoreSet.Count, 2u);
  // Main and Volatile point into the Stores array itself, so the slot order is part of what is
  // checked.
  EXPECT_EQ(D->StoreSet.Main, &D->StoreSet.Stores[0]);
  EXPECT_EQ(D->StoreSet.Volatile, &D->StoreSet.Stores[1]);
  EXPECT_EQ(D->StoreSet.Main->Size, 0x10000u);
  EXPECT_EQ(D->StoreSet.Main->HeaderSize, emu::kStoreHeaderSize);
  EXPECT_NE(D->Index, nullptr);
  // The flash now holds a formatted store in force in one of its areas.
  const uint8_t InForce = emu::StateByteOf(emu::AreaContent::InForce);
  // The areas start at 0 and 0x10000. Either may hold the new store, as the test does not fix
  // which one the format picks.
  EXPECT_TRUE(M.Flash().Data()[emu::kStateByteOffset] == InForce ||
              M.Flash().Data()[0x10000 + emu::kStateByteOffset] == InForce);

  // "HwErrRecSupport" is written with the value 1.
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M.GetVariable(u"HwErrRecSupport", gEfiGlobalVariableGuid, &Data, &Attr), EFI_SUCCESS);
  // Two bytes, low byte first: the 16-bit value 1.
  EXPECT_EQ(Data, (Bytes{1, 0}));
  EXPECT_EQ(Attr, A_NV_BS_RT);

  // Both copies were refreshed before the callback ran, and the callback ran once.
  emu::BootSide& B = M.BootTime();
  EXPECT_EQ(B.CallbackCalls(), 1u);
  EXPECT_EQ(B.SyncAtCallback(0), 0);
  EXPECT_EQ(B.SyncAtCallback(1), 0x03);
  // The whole store is compared, free space included, so a copy that missed a write made during
  // the boot would differ.
  EXPECT_EQ(std::memcmp(B.MainCopy(), D->StoreSet.Main->Begin, D->StoreSet.Main->Size), 0);
  EXPECT_EQ(std::memcmp(B.VolatileCopy(), D->StoreSet.Volatile->Begin, D->StoreSet.Volatile->Size), 0);
  EXPECT_TRUE(B.ReadMainCopy(u"HwErrRecSupport", gEfiGlobalVariableGuid, &Data));

  // The runtime-attribute switch holds the address of DisableRuntimeAttributeCheck.
  auto* Switch = static_cast<UINT64*>(M.Plat().SmmConfigurationTable(vs::gRuntimeAttributeSwitchGuid));
  ASSERT_NE(Switch, nullptr);
  EXPECT_EQ(*Switch, reinterpret_cast<UINT64>(&vs::DisableRuntimeAttributeCheck));

  // A second boot finds the formatted store and keeps what was written.
  ASSERT_EQ(M.SetVariable(u"Kept", kVendor, A_NV_BS, {4, 5}), EFI_SUCCESS);
  // The reboot rebuilds the platform tables, so H intercepts nothing from here on, and its
  // destructor finds its entries gone.
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  ASSERT_EQ(M.GetVariable(u"Kept", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{4, 5}));
}

// Blank areas get the header a firmware build lays out, so an area the
// driver formatted is a store the tool reads and the store update protocol
// adopts like any other. A store with the minimal header earlier formats
// wrote still loads, and keeps its header.
TEST(StartupBoot, AreasTheDriverFormatsCarryTheWholeHeader) {
  constexpr size_t kArea = 0x10000;
  emu::MachineConfig C = SmallConfig();
  C.Flash.FlashSize = 4 * kArea;
  C.FirstArea = emu::AreaContent::Blank;
  emu::Machine M(C);
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  const uint8_t* Flash = M.Flash().Data();
  auto HeaderAt = [&](size_t Off) { return Bytes(Flash + Off, Flash + Off + emu::kStoreHeaderSize); };
  const size_t InForce = Flash[emu::kStateByteOffset] == vs::STATE_BYTE_IN_FORCE ? 0 : kArea;
  EXPECT_EQ(HeaderAt(InForce), emu::StoreHeader(kArea, vs::STATE_BYTE_IN_FORCE));
  EXPECT_EQ(HeaderAt(kArea - InForce), emu::StoreHeader(kArea, vs::STATE_BYTE_RETIRED));
  const std::optional<emu::FlashGeometry> G =
      vstool::InferGeometry(Bytes(Flash, Flash + 2 * kArea));
  ASSERT_TRUE(G.has_value());
  EXPECT_EQ(G->AreaSize, kArea);
  EXPECT_EQ(G->AreaCount, 2u);

  ASSERT_EQ(M.SetVariable(u"Moved", kVendor, A_NV_BS_RT, {1, 2}), EFI_SUCCESS);
  std::memcpy(M.Flash().Data() + 2 * kArea, Flash + InForce, kArea);
  VOID* Found = nullptr;
  ASSERT_EQ(M.Plat().Smst()->SmmLocateProtocol(&vs::gStoreUpdateProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  auto* P = static_cast<vs::StoreUpdateProtocol*>(Found);
  ASSERT_EQ(P->RelocateStoreAreas(P, M.Flash().AddressOf(2 * kArea), M.Flash().AddressOf(3 * kArea), kArea),
            EFI_SUCCESS);
  Bytes Data;
  ASSERT_EQ(M.SetVariable(u"After", kVendor, A_NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(M.GetVariable(u"Moved", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{1, 2}));
  EXPECT_EQ(Flash[2 * kArea + emu::kStateByteOffset], vs::STATE_BYTE_IN_FORCE) << "the adopted area serves the writes";
}

TEST(StartupBoot, StoreWithAMinimalHeaderLoadsAndKeepsIt) {
  constexpr size_t kArea = 0x10000;
  emu::Machine M(SmallConfig());
  ASSERT_TRUE(M.Valid()) << M.Error();
  Bytes Area = emu::BuildArea(kArea, emu::AreaContent::InForce, {Var(u"Old", {7})});
  std::memset(Area.data(), 0xFF, emu::kStoreHeaderSize);
  smmenv::WriteU64(Area.data() + 0x20, kArea);
  smmenv::WriteU32(Area.data() + 0x28, EFI_FVH_SIGNATURE);
  smmenv::WriteU16(Area.data() + 0x30, 72);
  smmenv::WriteU16(Area.data() + 0x34, 0);
  Area[emu::kStateByteOffset] = vs::STATE_BYTE_IN_FORCE;
  std::memcpy(M.Flash().Data(), Area.data(), Area.size());
  const Bytes Header(Area.begin(), Area.begin() + emu::kStoreHeaderSize);

  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  ASSERT_EQ(M.GetVariable(u"Old", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Bytes{7});
  ASSERT_EQ(M.SetVariable(u"New", kVendor, A_NV_BS_RT, {8}), EFI_SUCCESS);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  ASSERT_EQ(M.GetVariable(u"New", kVendor, &Data), EFI_SUCCESS);
  const uint8_t* Flash = M.Flash().Data();
  EXPECT_EQ(Bytes(Flash, Flash + emu::kStoreHeaderSize), Header);
}

// The runtime entries go into the SMM runtime-services table when there is
// one, else into the system table's; the other table is left alone. The
// mailbox is read through the system table's GetVariable either way.
TEST(StartupBoot, RuntimeEntriesPatchTheTableInForce) {
  for (bool SmmTable : {true, false}) {
    SCOPED_TRACE(SmmTable ? "SMM runtime-services table" : "system table only");
    emu::MachineConfig C = SmallConfig();
    C.SmmRuntimeServices = SmmTable;
    emu::Machine M(C);
    Hooks H(M);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    ASSERT_EQ(emu::Ungated(H.SystemGetVariableAtEntry), &emu::BootSide::GetVariable);
    EXPECT_EQ(M.BootTime().MailboxReads(), 1u);

    vs::VariableServicesTable* Smm = M.SmmVariable();
    ASSERT_NE(Smm, nullptr);
    EFI_RUNTIME_SERVICES* InForce = M.RuntimeServicesInForce();
    EXPECT_EQ(InForce == M.Plat().RuntimeServices(), !SmmTable);
    EXPECT_EQ(InForce->GetVariable, Smm->GetVariable);
    EXPECT_EQ(InForce->GetNextVariableName, Smm->GetNextVariableName);
    EXPECT_EQ(InForce->QueryVariableInfo, Smm->QueryVariableInfo);
    // The runtime table gets the untrusted SetVariable, as the private protocol does.
    auto* Private = static_cast<vs::VariableServicesTable*>(M.Plat().LocateSmmProtocol(vs::gVarCommGuid));
    ASSERT_NE(Private, nullptr);
    EXPECT_EQ(InForce->SetVariable, Private->SetVariable);
    EXPECT_NE(Private->SetVariable, Smm->SetVariable);
    if (SmmTable) {
      EXPECT_EQ(emu::Ungated(M.Plat().RuntimeServices()->GetVariable), &emu::BootSide::GetVariable);
    }

    // The patched entries reach the driver.
    CHAR16 Name[] = u"ViaRuntime";
    EFI_GUID G = kVendor;
    UINT8 V = 0x42;
    ASSERT_EQ(InForce->SetVariable(Name, &G, A_NV_BS_RT, 1, &V), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"ViaRuntime", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, (Bytes{0x42}));
  }
}

// ---- Failure table ----

struct FailCase {
  // Used as the trace text, so a failing expectation names its row.
  const char* What;
  // Configure, Arm and Check may each be null; the test then skips that step.
  std::function<void(emu::MachineConfig&)> Configure;
  std::function<void(emu::Machine&, Hooks&)> Arm;  // after the machine is built, before the boot
  EFI_STATUS Expected;
  // Registrations expected after the failed boot. Nothing is rolled back, so later rows expect
  // more.
  Registered After;
  bool Patched = false;    // runtime entries in the table in force
  bool Callback = false;   // the boot-time callback was called
  std::function<void(emu::Machine&)> Check = nullptr;  // where it stopped
};

// Page allocation number (1-based) the entry makes for a request of Pages
// pages, the Nth such request after the first of AfterPages pages (0: from the start).
uint64_t PageCall(const emu::MachineConfig& C, UINTN AfterPages, UINTN Pages, int Nth = 1) {
  // A full boot without injected failures records the order of requests. The number found holds
  // for another machine only if it is configured the same way. The probe's Hooks must be gone
  // before another instance is made, which the end of this function ensures.
  emu::Machine Probe(C);
  Hooks H(Probe);
  EXPECT_EQ(Probe.Boot(), EFI_SUCCESS);
  bool Armed = AfterPages == 0;
  for (size_t I = 0; I < H.PageAllocations.size(); ++I) {
    if (!Armed) {
      // The request that arms the search is not counted itself. For requests of 48, 16 and 16
      // pages with AfterPages 48, Pages 16 and Nth 2, the first arms, the second lowers Nth to 1,
      // the third to 0, and the result is 3.
      Armed = H.PageAllocations[I] == AfterPages;
      continue;
    }
    // Nth goes down only when the size matches, because && skips the decrement otherwise.
    if (H.PageAllocations[I] == Pages && --Nth == 0) return I + 1;
  }
  ADD_FAILURE() << "no page allocation of " << Pages << " pages";
  // FailPageAllocation = 0 means no failure, so the row would then boot normally on top of the
  // failure reported here.
  return 0;
}

// Three areas of 0x10000 bytes, 48 pages. The size differs from the 16 pages of one area, so
// PageCall can tell the requests apart.
constexpr UINTN kScratchPages = 3 * 0x10000 / 4096;
constexpr UINTN kAreaPages = 0x10000 / 4096;

std::vector<FailCase> FailCases() {
  const Registered Lib = LibraryOnly();
  Registered Installed = Lib;  // up to the protocols of step 11
  Installed.CommHandler = Installed.ReadyToLockNotify = 1;
  Installed.SmmVariable = Installed.StoreUpdate = Installed.VarCheck = Installed.VarPolicy = 1;
  Registered AllButSwitch = FullyRegistered();
  AllButSwitch.RuntimeSwitch = false;
  // Step 11 installs all four protocols whichever fails; only the last one's status counts.
  Registered NoSmmVariable = FullyRegistered();
  NoSmmVariable.SmmVariable = 0;
  Registered NoPolicyProtocol = Installed;
  NoPolicyProtocol.VarPolicy = 0;
  auto FailInstall = [](const EFI_GUID& Which) {
    return [Which](emu::Machine&, Hooks& H) {
      H.SmmInstallProtocol = [Which](const EFI_GUID& G) { return SameGuid(G, Which) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; };
    };
  };

  Registered NoReadyToLock = FullyRegistered();
  NoReadyToLock.ReadyToLockNotify = 0;

  auto Mailbox = [](emu::MailboxMode Mode) { return [Mode](emu::MachineConfig& C) { C.BootSide.Mailbox = Mode; }; };
  auto FailPage = [](UINTN AfterPages, UINTN Pages, int Nth) {
    const uint64_t N = PageCall(SmallConfig(), AfterPages, Pages, Nth);
    return [N](emu::Machine&, Hooks& H) { H.FailPageAllocation = N; };
  };
  auto Stopped = [](bool Scratch, bool Main, bool Volatile) {
    return [=](emu::Machine& M) {
      if (M.Driver() == nullptr) return;  // booted from the image: its state is not visible
      const vs::VarDriver& D = *M.Driver();
      EXPECT_EQ(D.Scratch.Base != nullptr, Scratch);
      EXPECT_EQ(D.StoreSet.Main != nullptr, Main);
      EXPECT_EQ(D.StoreSet.Volatile != nullptr, Volatile);
    };
  };
  std::vector<FailCase> Cases = {
      {"mailbox absent", Mailbox(emu::MailboxMode::Absent), nullptr, EFI_NOT_FOUND, Lib},
      {"mailbox larger than 32 bytes", Mailbox(emu::MailboxMode::TooLarge), nullptr, EFI_BUFFER_TOO_SMALL, Lib},
      {"mailbox read error", Mailbox(emu::MailboxMode::Error), nullptr, EFI_DEVICE_ERROR, Lib},
      {"mailbox shorter than 32 bytes", Mailbox(emu::MailboxMode::TooShort), nullptr, EFI_INVALID_PARAMETER, Lib},
      {"scratch area allocation", nullptr, FailPage(0, kScratchPages, 1), EFI_OUT_OF_RESOURCES, Lib, false, false,
       Stopped(false, false, false)},
      {"main image allocation", nullptr, FailPage(kScratchPages, kAreaPages, 1), EFI_OUT_OF_RESOURCES, Lib, false, false,
       Stopped(true, false, false)},
      {"volatile store allocation", nullptr, FailPage(kScratchPages, 0x10000 / 4096, 2), EFI_OUT_OF_RESOURCES, Lib, false,
       false, Stopped(true, true, false)},
      {"HOB with main address 0", [](emu::MachineConfig& C) { C.HobMainAreaOffset = emu::MachineConfig::kZeroAddress; },
       nullptr, EFI_INVALID_PARAMETER, Lib},
      {"HOB with area size 0", [](emu::MachineConfig& C) { C.HobAreaSize = 0; }, nullptr, EFI_INVALID_PARAMETER, Lib},
      {"HOB too short for its fields",
       [](emu::MachineConfig& C) {
         C.FlashAreaHob = false;
         Bytes Short = emu::FlashAreaHobData(emu::FlashAreaHob{0x1000, 0, 0x10000, 0});
         Short.resize(20);
         C.ExtraHobs.push_back({vs::gFlashAreaHobGuid, Short});
       },
       nullptr, EFI_INVALID_PARAMETER, Lib},
      {"flash protocol missing", [](emu::MachineConfig& C) { C.FlashProtocol = false; }, nullptr, EFI_NOT_FOUND, Lib},
      {"flash protocol call fails",
       [](emu::MachineConfig& C) { C.FlashProtocolBehaviour = emu::FlashProtocolMode::CallFails; }, nullptr, EFI_NOT_FOUND,
       Lib},
      {"flash protocol yields no interface",
       [](emu::MachineConfig& C) { C.FlashProtocolBehaviour = emu::FlashProtocolMode::NullInterface; }, nullptr,
       EFI_NOT_FOUND, Lib},
      {"store smaller than the header probe", [](emu::MachineConfig& C) { C.HobAreaSize = 0x80; }, nullptr,
       EFI_OUT_OF_RESOURCES, Lib},
      {"flash read fails", nullptr, [](emu::Machine& M, Hooks&) { M.FailFlashOperation(1); }, EFI_DEVICE_ERROR, Lib},
      {"memory only with two blank areas",
       [](emu::MachineConfig& C) {
         C.StoreSetFlags = 0x08;
         C.FirstArea = emu::AreaContent::Blank;
       },
       nullptr, EFI_VOLUME_CORRUPTED, Lib},
      {"repair of a blank store fails",
       [](emu::MachineConfig& C) { C.FirstArea = emu::AreaContent::Blank; },
       [](emu::Machine& M, Hooks&) {
         // Everything after the three reads of the load fails.
         for (uint64_t N = 4; N < 200; ++N) M.FailFlashOperation(N);
       },
       EFI_DEVICE_ERROR, Lib, false, false,
       [](emu::Machine& M) {
         // The format was attempted.
         EXPECT_GT(M.Flash().Stats().Enables + M.Flash().Stats().Erases, 0u);
       }},
      {"volume length differs from the store size", [](emu::MachineConfig& C) { C.HobAreaSize = 0x8000; }, nullptr,
       EFI_INVALID_PARAMETER, Lib},
      {"boot-time volatile store of 0x8000 bytes", [](emu::MachineConfig& C) { C.BootSide.VolatileSize = 0x8000; },
       nullptr, EFI_INVALID_PARAMETER, Lib},
      {"memory only, boot-time main store of another size",
       [](emu::MachineConfig& C) {
         C.FlashAreaHob = false;
         C.BootSide.MainSize = 0x20000;
       },
       nullptr, EFI_INVALID_PARAMETER, Lib},
      {"communication handler cannot be registered", nullptr,
       [](emu::Machine&, Hooks& H) {
         H.SmiRegister = [](const EFI_GUID& G) { return SameGuid(G, vs::gVarCommGuid) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS; };
       },
       EFI_OUT_OF_RESOURCES, Lib},
      {"ready-to-lock notification cannot be registered", nullptr,
       [](emu::Machine&, Hooks& H) {
         H.RegisterNotify = [](const EFI_GUID& G) {
           return SameGuid(G, vs::gEfiSmmReadyToLockProtocolGuid) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
         };
       },
       EFI_SUCCESS, NoReadyToLock, true, true,
       [](emu::Machine& M) {
         EXPECT_EQ(M.Plat().StatusCodes().Count(smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_READY_TO_LOCK_UNREGISTERED),
                   1u);
       }},
      {"SMM variable protocol cannot be installed", nullptr, FailInstall(vs::gEfiSmmVariableProtocolGuid), EFI_SUCCESS,
       NoSmmVariable, true, true},
      {"variable policy protocol cannot be installed", nullptr, FailInstall(vs::gVarPolicyProtocolGuid),
       EFI_OUT_OF_RESOURCES, NoPolicyProtocol},
      {"no SMRAM ranges known", [](emu::MachineConfig& C) { C.Platform.InstallSmmAccess = false; },
       nullptr, EFI_SECURITY_VIOLATION, Lib, false, false,
       [](emu::Machine& M) {
         EXPECT_EQ(M.Plat().StatusCodes().Count(smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_NO_SMRAM_RANGES), 1u);
         EXPECT_EQ(M.Driver()->StoreSet.Main, nullptr);  // stopped before the stores
       }},
      {"mailbox without a boot-time callback", [](emu::MachineConfig& C) { C.BootSide.NoCallback = true; }, nullptr,
       EFI_INVALID_PARAMETER, Installed},
      {"boot-time callback fails", [](emu::MachineConfig& C) { C.BootSide.CallbackStatus = EFI_ABORTED; }, nullptr,
       EFI_ABORTED, Installed, false, true},
      {"runtime-attribute switch cannot be installed", nullptr,
       [](emu::Machine&, Hooks& H) {
         H.SmmConfigTable = [](const EFI_GUID& G) {
           return SameGuid(G, vs::gRuntimeAttributeSwitchGuid) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
         };
       },
       EFI_OUT_OF_RESOURCES, AllButSwitch, true, true},
  };
  return Cases;
}

TEST(StartupFailure, EachStepFailsWithItsStatusAndKeepsWhatCameBefore) {
  for (const FailCase& K : FailCases()) {
    SCOPED_TRACE(K.What);
    emu::MachineConfig C = SmallConfig();
    if (K.Configure) K.Configure(C);
    emu::Machine M(C);
    ASSERT_TRUE(M.Valid()) << M.Error();
    Hooks H(M);
    if (K.Arm) K.Arm(M, H);
    EXPECT_EQ(M.Boot(), K.Expected);
    EXPECT_EQ(Describe(Snapshot(M)), Describe(K.After));

    ASSERT_NE(H.InForceGetVariableAtEntry, nullptr);
    const bool Patched = M.RuntimeServicesInForce()->GetVariable != H.InForceGetVariableAtEntry;
    EXPECT_EQ(Patched, K.Patched);
    EXPECT_EQ(emu::Ungated(M.Plat().RuntimeServices()->GetVariable), &emu::BootSide::GetVariable);
    EXPECT_EQ(M.BootTime().CallbackCalls(), K.Callback ? 1u : 0u);
    if (M.ImageBooted()) continue;  // the rest reads the instance inside the driver
    ASSERT_NE(M.Driver(), nullptr);
    // A failed load gives the SMRAM-range buffer back.
    if (EFI_ERROR(K.Expected)) {
      EXPECT_EQ(M.Driver()->Env.SmramRanges, nullptr);
      EXPECT_EQ(M.Driver()->Env.SmramRangeCount, 0u);
    }
    if (K.Check) K.Check(M);
  }
}

// Without the ready-to-lock notification the platform would stay unlocked,
// every request trusted, also from the operating system. The boot-time phase
// is as before; the lock is taken at exit of boot services or the switch to
// runtime. A platform that registered but never signals keeps the open
// checks, as before.
TEST(StartupFailure, UnregisteredReadyToLockLocksAtTheLatestAtRuntime) {
  enum class Then { RuntimeSwitch, ExitBootServices };
  struct Case {
    const char* What;
    bool RegistrationFails;
    Then Trigger;
    bool Locked;
  };
  const Case Cases[] = {
      {"registration fails, then the runtime switch", true, Then::RuntimeSwitch, true},
      {"registration fails, then exit of boot services", true, Then::ExitBootServices, true},
      {"registered and never signalled, then the runtime switch", false, Then::RuntimeSwitch, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    emu::Machine M(SmallConfig());
    ASSERT_TRUE(M.Valid()) << M.Error();
    Hooks H(M);
    if (K.RegistrationFails) {
      H.RegisterNotify = [](const EFI_GUID& G) {
        return SameGuid(G, vs::gEfiSmmReadyToLockProtocolGuid) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
      };
    }
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.Plat().StatusCodes().Count(smmenv::STATUS_ERROR_MAJOR, smmenv::STATUS_READY_TO_LOCK_UNREGISTERED),
              K.RegistrationFails ? 1u : 0u);

    VOID* Found = nullptr;
    ASSERT_EQ(M.Plat().Smst()->SmmLocateProtocol(&vs::gVarCheckProtocolGuid, nullptr, &Found), EFI_SUCCESS);
    auto* Checks = static_cast<vs::VarCheckProtocol*>(Found);
    CHAR16 Name[] = u"Sealed";
    EFI_GUID Guid = kVendor;
    vs::VarProperty ReadOnly{vs::VAR_PROPERTY_REVISION, vs::VAR_PROPERTY_READ_ONLY, 0, 0, ~0ULL};
    ASSERT_EQ(Checks->SetVarProperty(Name, &Guid, &ReadOnly), EFI_SUCCESS);

    // Boot time: still open, so the boot-time writers work as on any platform.
    EFI_RUNTIME_SERVICES* Rt = M.RuntimeServicesInForce();
    UINT8 Value = 1;
    EXPECT_EQ(Rt->SetVariable(Name, &Guid, A_NV_BS_RT, 1, &Value), EFI_SUCCESS);
    Bytes Lock;
    EXPECT_EQ(M.GetVariable(u"MemoryOverwriteRequestControlLock", gMorLockGuid, &Lock), EFI_NOT_FOUND);

    if (K.Trigger == Then::RuntimeSwitch) {
      Bytes Msg(8, 0);
      Put64(Msg, 0, vs::VarCommFnExitBootServices);
      void* Buf = M.CommBuffer(Msg.size());
      std::memcpy(Buf, Msg.data(), Msg.size());
      size_t Size = Msg.size();
      ASSERT_EQ(M.Communicate(Buf, &Size), EFI_SUCCESS);
      ASSERT_EQ(Get64(static_cast<const uint8_t*>(Buf)), EFI_SUCCESS);
    } else {
      M.SignalExitBootServices();
    }

    Value = 2;
    EXPECT_EQ(Rt->SetVariable(Name, &Guid, A_NV_BS_RT, 1, &Value), K.Locked ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
    EXPECT_EQ(Checks->SetVarProperty(Name, &Guid, &ReadOnly), K.Locked ? EFI_ACCESS_DENIED : EFI_SUCCESS);
    // The lock runs the whole ready-to-lock handling: MOR lock written unlocked.
    EXPECT_EQ(M.GetVariable(u"MemoryOverwriteRequestControlLock", gMorLockGuid, &Lock),
              K.Locked ? EFI_SUCCESS : EFI_NOT_FOUND);
    // A later real notification changes nothing.
    if (K.Locked) {
      EXPECT_EQ(Lock, Bytes{0});
      ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
      EXPECT_EQ(Rt->SetVariable(Name, &Guid, A_NV_BS_RT, 1, &Value), EFI_WRITE_PROTECTED);
    }
  }
}

TEST(StartupFailure, ShortMailboxIsRefusedBeforeTheStoresAreTouched) {
  // 31 is the largest size still refused, one byte short of the 32 the mailbox needs.
  for (size_t Size : {8u, 16u, 31u}) {
    SCOPED_TRACE(Size);
    emu::MachineConfig C = SmallConfig();
    C.BootSide.Mailbox = emu::MailboxMode::TooShort;
    C.BootSide.MailboxSize = Size;
    emu::Machine M(C);
    Hooks H(M);
    EXPECT_EQ(M.Boot(), EFI_INVALID_PARAMETER);
    // No flash operation and no page request: the refusal comes before the scratch area is
    // allocated and before the load reads the flash.
    EXPECT_EQ(M.Flash().Stats().Operations, 0u);
    EXPECT_TRUE(H.PageAllocations.empty());
    EXPECT_EQ(M.Driver()->StoreSet.Main, nullptr);
    EXPECT_EQ(M.Driver()->StoreSet.Count, 0u);
  }
}

TEST(StartupFailure, NameIndexPoolMissingIsNoError) {
  emu::Machine M(SmallConfig());
  Hooks H(M);
  // The node pool is the 64 KiB block taken once the volatile store exists.
  bool Failed = false;
  H.AtPool = [&](UINTN Size) {
    // Size alone might match an earlier request, so the volatile store must exist as well. The
    // driver pointer is tested first because pool requests can come before it is set. Failed
    // limits the injection to one request.
    if (!Failed && Size == 0x10000 && vs::gVarDriver != nullptr && vs::gVarDriver->StoreSet.Volatile != nullptr) {
      Failed = true;
      // The hook calls this just before passing the request on, so the failure strikes that very
      // request.
      M.Plat().Smram().FailAllocation(1);
    }
  };
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  // Shows that the shortage really happened, so the successful boot above means it was tolerated.
  EXPECT_TRUE(Failed);
  EXPECT_EQ(M.Driver()->Index, nullptr);
  EXPECT_EQ(Snapshot(M), FullyRegistered());
  // Writing and reading back must work without the index, so lookups cannot depend on it.
  ASSERT_EQ(M.SetVariable(u"NoIndex", kVendor, A_NV_BS, {1}), EFI_SUCCESS);
  Bytes Data;
  EXPECT_EQ(M.GetVariable(u"NoIndex", kVendor, &Data), EFI_SUCCESS);
}

}  // namespace
}  // namespace startup
