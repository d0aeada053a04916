// A store with one flash area is rebuilt and reset in place: the tool warns
// once on every run that writes to one, tells the reader where it shows the
// geometry, and stays silent on two areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tool/ToolFixture.h"

namespace {

using namespace tooltest;

class VarstoreToolOneArea : public VarstoreTool {
 protected:
  void SetUp() override {
    VarstoreTool::SetUp();
    One_ = (Dir_ / "one.img").string();
    OkOneArea({"create", One_, "--areas", "1", "--area-size", "0x10000"});
    Expect({"--image", One_, "set", "Keep", "--guid", "vendor", "--hex", "01"}, kOneAreaWarning);
  }
  // A run that must succeed with exactly Err on standard error.
  void Expect(std::vector<std::string> Args, const std::string& Err) {
    RunResult R = Run(Args);
    EXPECT_EQ(R.Code, 0) << R.Err;
    EXPECT_EQ(R.Err, Err) << Args[0] << " " << Args[1] << " " << Args[2];
  }
  std::string One_;
};

// The writing commands, each a run of its own, on IMAGE.
std::vector<std::vector<std::string>> Writes(const std::string& Image, const std::string& Script, const std::string& Json) {
  return {
      {"--image", Image, "set", "A", "--guid", "vendor", "--hex", "0102"},
      {"--image", Image, "delete", "A", "--guid", "vendor"},
      {"--image", Image, "script", Script},
      {"--image", Image, "import", Json},
      {"--image", Image, "repair"},
      {"--image", Image, "--json", "set", "B", "--guid", "vendor", "--hex", "03"},
  };
}

TEST_F(VarstoreToolOneArea, EveryWritingRunWarnsOnceAndTwoAreasNever) {
  // Two writes in one script: one warning for the run.
  const std::string Script = File("w.txt", "set S --guid vendor --hex 01\nset S --guid vendor --hex 02\nget S --guid vendor\n");
  const std::string Json = File(
      "v.json", R"({"version": 2, "variables": [{"name": "J", "guid": "01368881-c4ad-4b1d-b631-d57a8ec8db6b", "attr": 7, "data": "aa"}]})");
  for (const std::vector<std::string>& Args : Writes(One_, Script, Json)) Expect(Args, kOneAreaWarning);
  EXPECT_EQ(Ok({"--image", One_, "get", "S", "--guid", "vendor", "--hex"}), "02\n");
  for (const std::vector<std::string>& Args : Writes(Image_, Script, Json)) Expect(Args, "");
  // --output saves elsewhere, but the run still wrote through the driver.
  Expect({"--image", One_, "--output", (Dir_ / "out.img").string(), "set", "C", "--guid", "vendor", "--hex", "04"}, kOneAreaWarning);
  // A write the driver refuses still warns; the failure stays the last line.
  RunResult Refused = Run({"--image", One_, "delete", "Nope", "--guid", "vendor"});
  EXPECT_EQ(Refused.Code, 1);
  EXPECT_EQ(Refused.Err, std::string(kOneAreaWarning) + "varstore: delete: Nope: EFI_NOT_FOUND\n");
  Expect({"--json", "create", (Dir_ / "two.img").string()}, "");
  emu::json::Value C = ParseJson(OkOneArea({"--json", "create", (Dir_ / "one2.img").string(), "--areas", "1"}));
  EXPECT_NE(Str(C, "risk").find("power cut"), std::string::npos);
}

TEST_F(VarstoreToolOneArea, ReadsOnlyInformWhereTheyShowTheGeometry) {
  const std::vector<uint8_t> Before = BytesOf(One_);
  const std::string Reads = File("r.txt", "get Keep --guid vendor\nlist\ndump\n");
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {"--image", One_, "list"}, {"--image", One_, "get", "Keep", "--guid", "vendor"}, {"--image", One_, "query"},
           {"--image", One_, "export", "-"}, {"--image", One_, "script", Reads}, {"--image", One_, "--json", "dump"}}) {
    Expect(Args, "");
  }
  EXPECT_EQ(BytesOf(One_), Before);

  const std::string Note = "note: one-area store: a power cut during a rebuild or defaults reset loses variables";
  for (const std::string& Image : {One_, Image_}) {
    const bool OneArea = Image == One_;
    EXPECT_EQ(Ok({"--image", Image}).find(Note) != std::string::npos, OneArea) << Image;
    EXPECT_EQ(Ok({"--image", Image, "dump"}).find(Note) != std::string::npos, OneArea) << Image;
    EXPECT_EQ(Ok({"--image", Image, "dump", "--no-boot"}).find(Note) != std::string::npos, OneArea) << Image;
    EXPECT_EQ(ParseJson(Ok({"--image", Image, "--json"})).Find("risk") != nullptr, OneArea) << Image;
  }
}

TEST_F(VarstoreToolOneArea, TheWarningFollowsTheAreasTheDriverIsGiven) {
  // Two areas in the flash, but the flash-area HOB names only the first:
  // the driver rebuilds in place.
  const std::string NoBackup = File("nobackup.json", R"({"flash_area_hob": {"backup_area_offset": null}})");
  const std::string Img = (Dir_ / "hob.img").string();
  Expect({"--image", Img, "--platform", NoBackup, "create"}, kOneAreaWarning);
  Expect({"--image", Img, "--platform", NoBackup, "set", "A", "--guid", "vendor", "--hex", "01"}, kOneAreaWarning);
  Expect({"--image", Img, "set", "A", "--guid", "vendor", "--hex", "02"}, "");
  // One area, but memory only: the driver never writes the flash.
  const std::string Memory = File("memory.json", R"({"flash": {"areas": 1}, "flash_area_hob": {"store_set_flags": 8}})");
  const std::string Mem = (Dir_ / "mem.img").string();
  Expect({"--image", Mem, "--platform", Memory, "create"}, "");
  Expect({"--image", Mem, "--platform", Memory, "set", "A", "--guid", "vendor", "--hex", "01"}, "");
}

}  // namespace
