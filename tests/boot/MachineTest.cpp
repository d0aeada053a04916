// Booting VarStoreSmm on the emulated machine as firmware does.
#include <gtest/gtest.h>

#include "emu/Machine.h"

namespace {

const EFI_GUID kVendor = {0x5B1E2A47, 0x03C4, 0x4F0D, {0x9A, 0x61, 0x7E, 0x22, 0xC8, 0x15, 0x4D, 0x90}};
constexpr uint32_t kNvBsRt = 0x07;

TEST(MachineBoot, BlankDefaultImageBootsAndVariablesSurviveReboot) {
  emu::Machine M;
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  ASSERT_NE(M.SmmVariable(), nullptr);
  ASSERT_EQ(M.SetVariable(u"Color", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M.GetVariable(u"Color", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Attr, kNvBsRt);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  Data.clear();
  ASSERT_EQ(M.GetVariable(u"Color", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
