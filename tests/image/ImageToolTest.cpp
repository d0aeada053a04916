// The varstore tool with --driver-image: the loaded image and the linked-in
// driver, given the same script, print the same lines and leave the same flash
// bytes (power cut, reboot and reclaims included); a refused image fails the
// run with the loader's reason and leaves the flash image as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/image/ImageFiles.h"
#include "tools/lib/VarstoreCli.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int Code;
  std::string Out, Err;
  std::vector<uint8_t> Flash;
};

class ImageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    Efi = imagetest::ImagePath("VarStoreSmm.efi");
    if (Efi.empty()) GTEST_SKIP() << "VarStoreSmm.efi not built (needs clang and lld-link)";
    Dir = fs::temp_directory_path() / ("varstore-image-tool-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
  }

  // A named image must exist before a run: the tool creates only its default one.
  void Create(const std::string& Name) {
    std::istringstream In;
    std::ostringstream Out, Err;
    ASSERT_EQ(vstool::RunVarstore({"--image", (Dir / Name).string(), "create"}, In, Out, Err), 0) << Err.str();
  }

  ToolRun Script(const std::string& Name, std::vector<std::string> Driver, const std::string& Text) {
    const std::string Flash = (Dir / Name).string();
    std::vector<std::string> Args = {"--image", Flash};
    Args.insert(Args.end(), Driver.begin(), Driver.end());
    Args.insert(Args.end(), {"script", "-"});
    std::istringstream In(Text);
    std::ostringstream Out, Err;
    ToolRun R{vstool::RunVarstore(Args, In, Out, Err), Out.str(), Err.str(), {}};
    std::ifstream F(Flash, std::ios::binary);
    R.Flash.assign(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
    return R;
  }

  std::string Efi;
  fs::path Dir;
};

TEST_F(ImageTool, ImageAndLinkedInDriverLeaveTheSameFlash) {
  std::string Text = "set Counter --guid vendor --hex 01\npowercut 6\nset Counter --guid vendor --hex 02\nreboot\n";
  const std::string Hex(6000, 'a');
  for (int I = 0; I < 90; ++I) Text += "set Big" + std::to_string(I % 9) + " --guid vendor --hex " + Hex + "\n";
  Text += "delete Big3 --guid vendor\nreboot\nget Counter --guid vendor --hex\nlist\nquery\ndump\n";
  Create("host.img");
  Create("image.img");
  const ToolRun Host = Script("host.img", {}, Text);
  const ToolRun Image = Script("image.img", {"--driver-image", Efi}, Text);
  EXPECT_EQ(Image.Code, Host.Code);
  EXPECT_EQ(Image.Out, Host.Out);
  EXPECT_EQ(Image.Err, Host.Err);
  // Only the cut write failed: 270 KB of writes into 192 KiB areas went through reclaims.
  EXPECT_NE(Host.Err.find("script: 1 of"), std::string::npos) << Host.Err;
  ASSERT_FALSE(Host.Flash.empty());
  EXPECT_TRUE(Image.Flash == Host.Flash);
}

TEST_F(ImageTool, RefusedImageFailsTheRunWithTheReasonAndLeavesTheFlash) {
  Create("v.img");
  const ToolRun Before = Script("v.img", {}, "set Keep --guid vendor --hex 07\n");
  ASSERT_EQ(Before.Code, 0) << Before.Err;
  const std::string Bad = (Dir / "short.efi").string();
  std::ofstream(Bad, std::ios::binary) << "MZ";
  const ToolRun R = Script("v.img", {"--driver-image", Bad}, "list\nset Other --guid vendor --hex 01\n");
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Out.find("truncated DOS header"), std::string::npos) << R.Out << R.Err;
  EXPECT_TRUE(R.Flash == Before.Flash);
}

}  // namespace
