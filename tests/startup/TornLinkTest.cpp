// A power cut while an update's link is programmed leaves the link with any
// subset of the bits that should clear still set. For every such value the
// machine boots, the updated variable reads its old value (or the new one when
// the link came through whole), and later writes of other variables, a new
// one and an update of an existing one, never become that variable's value.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "tests/startup/StartupFixture.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/store/VarStore.h"

namespace startup {
namespace {

Bytes Fill(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 13 + (I >> 7));
  return B;
}

std::optional<Bytes> Get(emu::Machine& M, const std::u16string& Name) {
  Bytes Data;
  if (M.GetVariable(Name, kVendor, &Data) != EFI_SUCCESS) return std::nullopt;
  return Data;
}

TEST(TornLink, EveryValueACutLeavesThenWritesOfOtherVariables) {
  // The link is Distance = 0x3FFF; the update behind it is 0x4000 bytes, so
  // the value with bit 14 left set (0x7FFF) names exactly the free position
  // after the update, where the next record lands.
  constexpr UINT32 kDistance = 0x3FFF;
  constexpr size_t kUpdateRecord = 0x4000;
  emu::MachineConfig C = SmallConfig();
  emu::Machine M(C);
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);

  const Bytes OldA = Fill(16, 1);
  ASSERT_EQ(M.SetVariable(u"A", kVendor, A_NV_BS_RT, OldA), EFI_SUCCESS);
  vs::VarStoreInfo* Main = M.Driver()->StoreSet.Main;
  UINT8* Full = Main->Free - Main->LastRecordSize;
  // Filler: a full record that brings the free position to Full + kDistance.
  const size_t FillerRecord = kDistance - static_cast<size_t>(Main->Free - Full);
  const size_t FillerHeader = 10 + 1 + sizeof("Filler");  // header, GUID index, ASCII name
  const Bytes OldFiller = Fill(FillerRecord - FillerHeader, 2);
  ASSERT_EQ(M.SetVariable(u"Filler", kVendor, A_NV_BS_RT, OldFiller), EFI_SUCCESS);
  ASSERT_EQ(static_cast<UINT32>(Main->Free - Full), kDistance);
  const Bytes NewA = Fill(kUpdateRecord - 10, 3);
  ASSERT_EQ(M.SetVariable(u"A", kVendor, A_NV_BS_RT, NewA), EFI_SUCCESS);
  ASSERT_EQ(vs::RecNext(Full), kDistance);

  const uint64_t LinkOffset = M.Flash().OffsetOf(M.Driver()->FlashOps.MainArea) +
                              static_cast<uint64_t>(Full + vs::NVAR_OFF_NEXT - Main->Begin);
  const Bytes Start = M.Flash().Snapshot();
  const Bytes NewFiller = Fill(40, 4);
  const Bytes Fresh = Fill(24, 5);

  // Bits a programmed link of kDistance clears: the zero bits of its 24.
  std::vector<UINT32> Clearing;
  for (UINT32 Bit = 0; Bit < 24; ++Bit) {
    if (!(kDistance & (1u << Bit))) Clearing.push_back(1u << Bit);
  }
  size_t Torn = 0;
  for (UINT32 Subset = 0; Subset < (1u << Clearing.size()); ++Subset) {
    UINT32 Link = kDistance;
    for (size_t I = 0; I < Clearing.size(); ++I) {
      if (Subset & (1u << I)) Link |= Clearing[I];
    }
    if (Link == vs::NVAR_NO_NEXT) continue;  // nothing programmed: the update never happened
    SCOPED_TRACE("link left as 0x" + [&] { char S[16]; std::snprintf(S, sizeof(S), "%06X", Link); return std::string(S); }());
    const Bytes& A = Link == kDistance ? NewA : OldA;
    Torn += Link != kDistance;

    ASSERT_TRUE(M.Flash().RestoreSnapshot(Start));
    smmenv::WriteU24(M.Flash().Data() + LinkOffset, Link);
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    ASSERT_EQ(Get(M, u"A"), A);

    // An update of another variable lands at the free position first.
    ASSERT_EQ(M.SetVariable(u"Filler", kVendor, A_NV_BS_RT, NewFiller), EFI_SUCCESS);
    ASSERT_EQ(M.SetVariable(u"Fresh", kVendor, A_NV_BS_RT, Fresh), EFI_SUCCESS);
    EXPECT_EQ(Get(M, u"A"), A);
    EXPECT_EQ(Get(M, u"Filler"), NewFiller);
    EXPECT_EQ(Get(M, u"Fresh"), Fresh);

    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(Get(M, u"A"), A);
    EXPECT_EQ(Get(M, u"Filler"), NewFiller);
    EXPECT_EQ(Get(M, u"Fresh"), Fresh);

    // A write of the variable itself after that holds and keeps the others.
    const Bytes Again = Fill(32, 6);
    ASSERT_EQ(M.SetVariable(u"A", kVendor, A_NV_BS_RT, Again), EFI_SUCCESS);
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(Get(M, u"A"), Again);
    EXPECT_EQ(Get(M, u"Filler"), NewFiller);
    EXPECT_EQ(Get(M, u"Fresh"), Fresh);
    if (HasFailure()) break;
  }
  EXPECT_EQ(Torn, (1u << Clearing.size()) - 2);
}

}  // namespace
}  // namespace startup
