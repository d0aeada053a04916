// Bytes an interrupted write left behind the last record carry a size field.
// The next append may start behind them only when a walk can step over them
// (a size of at least 11); a smaller size stops every walk there, so a record
// appended behind it would be lost at the next boot. Either way what is
// written must survive the reboot.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/startup/StartupFixture.h"
#include "varstore/store/Nvar.h"

namespace startup {
namespace {

// Offset of the first byte after the last record of the area at Area.
size_t RecordsEnd(const uint8_t* Area) {
  size_t Off = 0x60;  // store header
  while (std::memcmp(Area + Off, "NVAR", 4) == 0) Off += Area[Off + 4] | (Area[Off + 5] << 8);
  return Off;
}

TEST(DamagedTail, WritesBehindDamageSurviveTheReboot) {
  for (uint16_t DamageSize : {1, 6, 10, 11, 40}) {
    SCOPED_TRACE(DamageSize);
    emu::MachineConfig C = SmallConfig();
    C.FlashVariables = {Var(u"Color", {1, 2, 3, 4})};
    emu::Machine M(C);
    ASSERT_TRUE(M.Valid()) << M.Error();
    // A torn header: signature unwritten, size programmed.
    uint8_t* Area = M.Flash().Data();
    const size_t End = RecordsEnd(Area);
    std::memset(Area + End + 4, 0x00, 2);
    Area[End + vs::NVAR_OFF_SIZE] = static_cast<uint8_t>(DamageSize);
    Area[End + vs::NVAR_OFF_SIZE + 1] = static_cast<uint8_t>(DamageSize >> 8);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);

    ASSERT_EQ(M.SetVariable(u"New", kVendor, A_NV_BS_RT, {7, 7}), EFI_SUCCESS);
    ASSERT_EQ(M.SetVariable(u"Color", kVendor, A_NV_BS_RT, {5, 6, 7, 8}), EFI_SUCCESS);
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    Bytes Got;
    EXPECT_EQ(M.GetVariable(u"New", kVendor, &Got), EFI_SUCCESS);
    EXPECT_EQ(Got, Bytes({7, 7}));
    EXPECT_EQ(M.GetVariable(u"Color", kVendor, &Got), EFI_SUCCESS);
    EXPECT_EQ(Got, Bytes({5, 6, 7, 8}));
  }
}

}  // namespace
}  // namespace startup
