// VarStoreSmm booted from its PE32+ image on the emulated machine.
#include <gtest/gtest.h>

#include "emu/Machine.h"
#include "tests/image/ImageFiles.h"

namespace {

// Boots a machine from the driver's PE image, stores a variable, reboots and reads the same bytes
// back, skipping when the image was not built.
const EFI_GUID kVendor = {0x3E0B9D51, 0x6F2A, 0x4C88, {0x91, 0x7D, 0x2B, 0x64, 0xA0, 0x3C, 0x55, 0x18}};

TEST(ImageBoot, BootsAndKeepsVariablesAcrossReboot) {
  IMAGE_OR_SKIP(Path, "VarStoreSmm.efi");
  emu::MachineConfig C;
  C.DriverImage = Path;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS) << M.ImageError();
  ASSERT_TRUE(M.ImageBooted());
  // Driver() stays null after an image boot, so the calls below go through the image's code.
  EXPECT_EQ(M.Driver(), nullptr);
  ASSERT_EQ(M.SetVariable(u"ImageVar", kVendor, 7, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(M.GetVariable(u"ImageVar", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
