// A record whose Size grew (a flipped bit, a bad write) covers the records
// behind it: every walk skips them, so they read as absent and the store looks
// fuller than it is. The driver keeps that walk but says so once at load.
#include <gtest/gtest.h>

#include "tests/startup/StartupFixture.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/store/VarStore.h"

namespace startup {
namespace {

emu::StoreVariable Container(const char16_t* Name, const std::vector<emu::StoreVariable>& Nested) {
  return Var(Name, emu::BuildMemoryStore(0x400, Nested), A_NV_BS, vs::gDefaultsContainerGuid);
}

size_t SwallowReports(emu::Machine& M, size_t From) {
  const auto& Records = M.Plat().StatusCodes().Records();
  size_t N = 0;
  for (size_t I = From; I < Records.size(); ++I) {
    N += Records[I].Type == smmenv::STATUS_ERROR_MAJOR && Records[I].Value == smmenv::STATUS_RECORDS_SWALLOWED;
  }
  return N;
}

TEST(SwallowedRecords, ReportedOnceAtLoadAndOnlyWhenPresent) {
  // Default stores are records inside a record's data: a sound store holding
  // them reports nothing.
  emu::MachineConfig C = SmallConfig();
  C.FlashVariables = {Var(u"Plain", {1}), Container(u"StdDefaults", {Var(u"Plain", {2}), Var(u"StdOnly", {4})}),
                      Container(u"MfgDefaults", {Var(u"Plain", {3})})};
  emu::Machine M(C);
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  ASSERT_EQ(M.Driver()->StoreSet.Count, 3u);  // main, "StdDefaults", volatile
  EXPECT_EQ(SwallowReports(M, 0), 0u);

  vs::VarStoreInfo* Main = M.Driver()->StoreSet.Main;
  ASSERT_EQ(M.SetVariable(u"Head", kVendor, A_NV_BS_RT, Bytes(40, 0x11)), EFI_SUCCESS);
  UINT8* Head = Main->Free - Main->LastRecordSize;
  const UINT16 HeadSize = vs::RecSize(Head);
  ASSERT_EQ(M.SetVariable(u"Hidden1", kVendor, A_NV_BS_RT, Bytes(60, 0x22)), EFI_SUCCESS);
  ASSERT_EQ(M.SetVariable(u"Hidden2", kVendor, A_NV_BS_RT, Bytes(60, 0x33)), EFI_SUCCESS);
  ASSERT_EQ(M.SetVariable(u"After", kVendor, A_NV_BS_RT, Bytes(300, 0x44)), EFI_SUCCESS);
  ASSERT_GT(Main->Free - Head, HeadSize | 0x100);
  const uint64_t SizeAt = M.Flash().OffsetOf(M.Driver()->FlashOps.MainArea) +
                          static_cast<uint64_t>(Head + vs::NVAR_OFF_SIZE - Main->Begin);
  const Bytes Sound = M.Flash().Snapshot();

  size_t Seen = M.Plat().StatusCodes().Records().size();
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(SwallowReports(M, Seen), 0u);
  EXPECT_EQ(M.Driver()->StoreSet.Main->SwallowsRecords, 0);

  // Bit 8 of Head's Size flipped: Head now covers both Hidden records.
  smmenv::WriteU16(M.Flash().Data() + SizeAt, static_cast<UINT16>(HeadSize | 0x100));
  Seen = M.Plat().StatusCodes().Records().size();
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(SwallowReports(M, Seen), 1u);
  EXPECT_EQ(M.Driver()->StoreSet.Main->SwallowsRecords, 1);
  // The walk is unchanged: the covered variables stay out of reach.
  Bytes Data;
  EXPECT_EQ(M.GetVariable(u"Hidden1", kVendor, &Data), EFI_NOT_FOUND);
  EXPECT_EQ(M.GetVariable(u"Hidden2", kVendor, &Data), EFI_NOT_FOUND);

  // Writes after load do not report again.
  Seen = M.Plat().StatusCodes().Records().size();
  ASSERT_EQ(M.SetVariable(u"Later", kVendor, A_NV_BS_RT, Bytes(8, 0x55)), EFI_SUCCESS);
  EXPECT_EQ(SwallowReports(M, Seen), 0u);

  // Mended flash: the next boot is quiet again.
  ASSERT_TRUE(M.Flash().RestoreSnapshot(Sound));
  Seen = M.Plat().StatusCodes().Records().size();
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(SwallowReports(M, Seen), 0u);
}

}  // namespace
}  // namespace startup
