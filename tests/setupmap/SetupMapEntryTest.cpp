// The SetupFieldMap image entry on the emulated platform, and the protocol it
// installs, reached through the SMM protocol database.
#include <gtest/gtest.h>

#include "emu/Platform.h"
#include "emu/SetupMapBoot.h"
#include "setupmap/SetupFieldMap.h"

namespace {

using setupmap::SetupFieldMapProtocol;
using setupmap::SetupFieldRecord;

// Runs SetupFieldMapEntry on an emulated platform and checks what it leaves in the SMM protocol
// database: one new handle with the protocol when started in SMM, and nothing when started outside
// SMM or when start-up fails. Installed counts the handles that carry the protocol, while Locate
// fetches its interface through the SMM system table. The tests then call the table function
// through that interface, also after a restart has emptied the database of it.
size_t Installed(emu::Platform& P) { return P.SmmProtocols().HandlesFor(&setupmap::gSetupFieldMapProtocolGuid).size(); }

// Returns null on any lookup error, so Interface is used only after a successful call. Pass Status
// to learn which error it was; it is written on success as well.
SetupFieldMapProtocol* Locate(emu::Platform& P, EFI_STATUS* Status = nullptr) {
  VOID* Interface = nullptr;
  EFI_STATUS S = P.Smst()->SmmLocateProtocol(&setupmap::gSetupFieldMapProtocolGuid, nullptr, &Interface);
  if (Status != nullptr) *Status = S;
  return EFI_ERROR(S) ? nullptr : static_cast<SetupFieldMapProtocol*>(Interface);
}

TEST(SetupMapEntry, InSmmInstallsTheProtocolOnANewHandle) {
  emu::Platform P;
  EFI_HANDLE Image = P.NewImageHandle();
  const size_t SmmHandles = P.SmmProtocols().HandleCount();
  const size_t BootHandles = P.BootProtocols().HandleCount();

  ASSERT_EQ(emu::SetupFieldMapEntry(Image, P.SystemTable()), EFI_SUCCESS);

  EXPECT_EQ(Installed(P), 1u);
  EXPECT_EQ(P.SmmProtocols().HandleCount(), SmmHandles + 1);
  EXPECT_EQ(P.BootProtocols().HandleCount(), BootHandles);
  EXPECT_NE(P.SmmProtocols().HandlesFor(&setupmap::gSetupFieldMapProtocolGuid)[0], Image);
  EXPECT_EQ(P.LocateProtocol(setupmap::gSetupFieldMapProtocolGuid), nullptr);

  SetupFieldMapProtocol* Map = Locate(P);
  ASSERT_NE(Map, nullptr);
  ASSERT_NE(Map->GetSetupFieldTable, nullptr);

  // Through the installed function pointer, as another SMM driver calls it.
  UINT16 Count = 0;
  const SetupFieldRecord* Rows = nullptr;
  EXPECT_EQ(Map->GetSetupFieldTable(0x104, &Count, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Count, 1748);
  ASSERT_NE(Rows, nullptr);
  EXPECT_STREQ(Rows[0].Name, "PchSetupRevision");
  EXPECT_STREQ(Rows[Count - 1].Name, "PchFivrVccstIccMaxControl");

  EXPECT_EQ(Map->GetSetupFieldTable(0, &Count, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Count, 2443);
  EXPECT_STREQ(Rows[0].Name, "Numlock");

  UINT16 Untouched = 7;
  const SetupFieldRecord* Same = Rows;
  EXPECT_EQ(Map->GetSetupFieldTable(5, &Untouched, &Same), EFI_SUCCESS);
  EXPECT_EQ(Untouched, 7);
  EXPECT_EQ(Same, Rows);
}

TEST(SetupMapEntry, OutsideSmmLoadsWithoutInstalling) {
  emu::PlatformConfig Config;
  Config.InSmm = false;
  emu::Platform P(Config);
  const size_t SmmHandles = P.SmmProtocols().HandleCount();
  EXPECT_EQ(emu::SetupFieldMapEntry(P.NewImageHandle(), P.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Installed(P), 0u);
  EXPECT_EQ(P.SmmProtocols().HandleCount(), SmmHandles);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Locate(P, &Status), nullptr);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

// Missing SMM base protocol: its lookup error is the result. Missing SMM
// access protocol: the environment set-up fails and its error is returned.
// Neither installs anything.
TEST(SetupMapEntry, StartUpFailuresInstallNothing) {
  struct Case {
    const char* What;
    bool InstallSmmBase;
    bool InstallSmmAccess;
  };
  const Case Cases[] = {
      {"no SMM base protocol", false, true},
      {"no SMM access protocol", true, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::PlatformConfig Config;
    Config.InstallSmmBase = C.InstallSmmBase;
    Config.InstallSmmAccess = C.InstallSmmAccess;
    emu::Platform P(Config);
    EXPECT_EQ(emu::SetupFieldMapEntry(P.NewImageHandle(), P.SystemTable()), EFI_NOT_FOUND);
    EXPECT_EQ(Installed(P), 0u);
  }
  EXPECT_EQ(emu::SetupFieldMapEntry(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Each boot loads the image afresh: after a restart the entry installs again
// into the new database.
TEST(SetupMapEntry, RunsAgainAfterRestart) {
  emu::Platform P;
  ASSERT_EQ(emu::SetupFieldMapEntry(P.NewImageHandle(), P.SystemTable()), EFI_SUCCESS);
  P.Restart();
  EXPECT_EQ(Installed(P), 0u);
  ASSERT_EQ(emu::SetupFieldMapEntry(P.NewImageHandle(), P.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Installed(P), 1u);
  SetupFieldMapProtocol* Map = Locate(P);
  ASSERT_NE(Map, nullptr);
  UINT16 Count = 0;
  const SetupFieldRecord* Rows = nullptr;
  EXPECT_EQ(Map->GetSetupFieldTable(3, &Count, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Count, 1279);
}

}  // namespace
