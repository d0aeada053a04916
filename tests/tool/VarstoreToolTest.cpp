// The varstore tool's command layer: every call is one invocation (one boot)
// on an image file in a temporary folder, as a shell would run it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/Json.h"
#include "emu/Machine.h"
#include "emu/StoreImage.h"
#include "tools/lib/SetupDecode.h"
#include "tools/lib/StoreDump.h"
#include "tools/lib/VarstoreCli.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/services/StoreUpdateProtocol.h"

#include "tests/tool/ToolFixture.h"
#include "testsupport/PowerCut.h"
#include "tools/lib/Session.h"

namespace {

using namespace tooltest;

// ---- Round trips across boots ----

class VarstoreToolRoundTrip : public VarstoreTool, public ::testing::WithParamInterface<const char*> {
 protected:
  // Run later puts --image in front of this, so the full line reads: --image path --via smm set
  // Color and so on.
  std::vector<std::string> Via(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--via", GetParam()});
    return Args;
  }
};

TEST_P(VarstoreToolRoundTrip, SetGetListDeleteSurviveSeparateBoots) {
  // The explicit length is needed because the data starts with a NUL; built from the bare literal,
  // the string would be empty.
  const std::string Blob = File("blob.bin", std::string("\x00\x01\xFE\xFF", 4));
  Ok(Via({"set", "Color", "--guid", "vendor", "--hex", "0a:0b:0c"}));
  Ok(Via({"set", "Greeting", "--guid", "vendor", "--string", "hello world"}));
  Ok(Via({"set", "Blob", "--guid", "5B1E2A47-03C4-4F0D-9A61-7E22C8154D90", "--file", Blob}));
  // The UTF-8 pair C3 A9 is the single character U+00E9. With --utf16 the value is stored as 68
  // 00, E9 00 and a two-byte terminator, which gives the six bytes read back below.
  Ok(Via({"set", "Wide", "--guid", "vendor", "--utf16", "h\xC3\xA9"}));

  // Each call below is a fresh boot on the saved image.
  EXPECT_EQ(Ok(Via({"get", "Color", "--hex"})), "0a0b0c\n");
  EXPECT_EQ(Ok(Via({"get", "Greeting", "--text"})), "hello world\n");
  EXPECT_EQ(Ok(Via({"get", "Blob", "--hex"})), "0001feff\n");
  EXPECT_EQ(Ok(Via({"get", "Wide", "--hex"})), "6800e9000000\n");
  EXPECT_EQ(Ok(Via({"get", "Wide", "--utf16"})), "h\xC3\xA9\n");

  // Rewriting keeps the attributes; the new value is what reads back.
  Ok(Via({"set", "Color", "--hex", "01"}));
  // The rewrite named neither GUID nor attributes. Both come from the existing variable, which
  // works because just one variable is called Color here. The 7 is non-volatile (1) plus boot
  // service (2) plus runtime (4).
  emu::json::Value G = ParseJson(Ok(Via({"--json", "get", "Color"})));
  EXPECT_EQ(Str(G, "data"), "01");
  EXPECT_EQ(Num(G, "attributes"), 7u);
  EXPECT_EQ(Str(G, "guidName"), "vendor");

  // HwErrRecSupport is not set by this test; it is already there after booting a fresh image.
  const std::string Listed = Ok(Via({"list"}));
  for (const char* N : {"Color", "Greeting", "Blob", "Wide", "HwErrRecSupport"}) {
    EXPECT_NE(Listed.find(N), std::string::npos) << N << "\n" << Listed;
  }
  EXPECT_NE(Listed.find("5B1E2A47-03C4-4F0D-9A61-7E22C8154D90"), std::string::npos);

  Ok(Via({"delete", "Color"}));
  // The GUID is given so that the request goes to the driver with a full key, and the error line
  // shows the driver's status.
  RunResult R = Run(Via({"get", "Color", "--guid", "vendor"}));
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(R.Err, "varstore: get: Color: EFI_NOT_FOUND\n");
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(Ok(Via({"list"})).find("Color"), std::string::npos);
}

TEST_P(VarstoreToolRoundTrip, AppendAttributesAndVolatileVariables) {
  // Non-volatile plus boot service is 1 + 2 = 3. The append below passes no attributes, so reading
  // 3 again shows that it kept them, while the data grows from 01 to 010203.
  Ok(Via({"set", "Log", "--guid", "vendor", "--attrs", "nv,bs", "--hex", "01"}));
  Ok(Via({"set", "Log", "--guid", "vendor", "--append", "--hex", "0203"}));
  emu::json::Value G = ParseJson(Ok(Via({"--json", "get", "Log"})));
  EXPECT_EQ(Str(G, "data"), "010203");
  EXPECT_EQ(Num(G, "attributes"), 3u);

  // A volatile variable lives for one boot: within a script it reads back,
  // the next invocation (a new boot) no longer has it.
  const std::string Out = Ok(Via({"script", "-"}), "set Temp --guid vendor --attrs bs,rt --hex 77\nget Temp --guid vendor\n");
  // The fields of a get line are name, GUID label, attributes, size in bytes and data in hex.
  EXPECT_NE(Out.find("get: Temp vendor bs,rt 1 77"), std::string::npos) << Out;
  RunResult R = Run(Via({"get", "Temp", "--guid", "vendor"}));
  EXPECT_EQ(R.Err, "varstore: get: Temp: EFI_NOT_FOUND\n");
}

// Runs both round trips over each of the two transports with identical expectations. These are the
// two values that --via accepts.
INSTANTIATE_TEST_SUITE_P(VarstoreToolVia, VarstoreToolRoundTrip, ::testing::Values("smm", "comm"));

TEST_F(VarstoreTool, ImageIsCreatedOnceAndWrittenOnlyWhenChanged) {
  ASSERT_TRUE(fs::exists(Image_));
  EXPECT_EQ(fs::file_size(Image_), 0x60000u);
  const std::vector<uint8_t> First = ImageBytes();
  const auto Stamp = fs::last_write_time(Image_);
  Ok({"list"});
  Ok({"get", "HwErrRecSupport"});
  EXPECT_EQ(fs::last_write_time(Image_), Stamp);
  Ok({"set", "X", "--guid", "vendor", "--hex", "01"});
  EXPECT_NE(ImageBytes(), First);
}

TEST_F(VarstoreTool, DefaultImageInCurrentFolderAndOverview) {
  // The current folder belongs to the whole process, so it is restored before the first check and
  // no assertion may leave the function in between. RunVarstore is called directly because Run
  // would add --image and hide the default name.
  const fs::path Old = fs::current_path();
  fs::current_path(Dir_);
  std::istringstream In;
  std::ostringstream Out, Err;
  const int Code = vstool::RunVarstore({}, In, Out, Err);
  const bool Made = fs::exists(Dir_ / "varstore.img");
  fs::current_path(Old);
  EXPECT_EQ(Code, 0) << Err.str();
  EXPECT_TRUE(Made);
  EXPECT_NE(Out.str().find("driver entry: EFI_SUCCESS"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("HwErrRecSupport"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("selected"), std::string::npos) << Out.str();
}

TEST_F(VarstoreTool, PlatformDescriptionSetsGeometryForLaterRuns) {
  fs::remove(Image_);
  const std::string Desc = File("one.json",
                                R"({"flash": {"areas": 1, "area_size": "0x10000", "base_offset": "0x4000", "size": "0x20000",
                                    "variables": [{"name": "Preset", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "data": "aa bb"}]}})");
  OkOneArea({"--platform", Desc, "create"});
  EXPECT_EQ(Ok({"--platform", Desc, "get", "Preset", "--hex"}), "aabb\n");
  EXPECT_EQ(fs::file_size(Image_), 0x20000u);
  // Later runs without the description find the area by its header.
  OkOneArea({"set", "Added", "--guid", "vendor", "--hex", "01"});
  emu::json::Value D = ParseJson(Ok({"--json", "dump"}));
  ASSERT_EQ(D.Find("stores")->Items().size(), 1u);
  EXPECT_EQ(Num(D.Find("stores")->Items()[0], "offset"), 0x4000u);
  EXPECT_NE(FindRecord(D.Find("stores")->Items()[0], "Added", "visible"), nullptr);
  EXPECT_EQ(Ok({"--platform", Desc, "get", "Added", "--hex"}), "01\n");

  const std::string Bad = File("bad.json", R"({"flash": {"area_size": 7}})");
  RunResult R = Run({"--platform", Bad, "list"});
  EXPECT_EQ(R.Code, 2);
  ASSERT_EQ(Lines(R.Err).size(), 1u);
  EXPECT_EQ(R.Err.rfind("varstore: platform: ", 0), 0u) << R.Err;
  // An image made for another geometry is refused, not reinterpreted.
  const std::string Two = File("two.json", R"({"flash": {"area_size": "0x8000"}})");
  EXPECT_EQ(Run({"--platform", Two, "list"}).Code, 1);
}

// ---- JSON ----

TEST_F(VarstoreTool, JsonOutputsParse) {
  Ok({"set", "Color", "--guid", "vendor", "--hex", "0102"});

  // With no command the tool prints the overview. At least two variables are expected: Color and
  // the one that booting provides.
  emu::json::Value O = ParseJson(Ok({"--json"}));
  EXPECT_EQ(Str(O, "entryStatus"), "EFI_SUCCESS");
  ASSERT_NE(O.Find("variables"), nullptr);
  EXPECT_GE(O.Find("variables")->Items().size(), 2u);
  ASSERT_NE(O.Find("areas"), nullptr);
  EXPECT_EQ(O.Find("areas")->Items().size(), 2u);

  // Here --json follows the command, while the other calls put it in front; both positions must
  // work.
  emu::json::Value L = ParseJson(Ok({"list", "--json"}));
  bool Found = false;
  for (const emu::json::Value& V : L.Find("variables")->Items()) {
    if (Str(V, "name") == "Color") {
      Found = true;
      EXPECT_EQ(Str(V, "guid"), "01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
      EXPECT_EQ(Num(V, "size"), 2u);
      EXPECT_EQ(Str(V, "attributeNames"), "nv,bs,rt");
    }
  }
  EXPECT_TRUE(Found);

  emu::json::Value Q = ParseJson(Ok({"--json", "query"}));
  // Stored variables already take up room in the non-volatile result, so the maximum must be
  // strictly greater than what remains.
  ASSERT_EQ(Q.Find("results")->Items().size(), 2u);
  const emu::json::Value& Nv = Q.Find("results")->Items()[0];
  EXPECT_GT(Num(Nv, "maximumStorage"), Num(Nv, "remainingStorage"));

  emu::json::Value D = ParseJson(Ok({"--json", "dump"}));
  ASSERT_NE(D.Find("stores"), nullptr);
  EXPECT_TRUE(D.Find("stores")->Items()[0].Find("selected")->AsBool());

  ParseJson(Ok({"--json", "fields"}));
  emu::json::Value F = ParseJson(Ok({"--json", "fields", "MeSetup"}));
  EXPECT_EQ(F.Find("rows")->Items().size(), 53u);
  ParseJson(Ok({"--json", "guids"}));

  // A script in JSON mode prints one object per command, errors included.
  RunResult S = Run({"--json", "script", "-"}, "get Color\nget Nothing --guid vendor\nreboot\n");
  EXPECT_EQ(S.Code, 1);
  std::vector<std::string> Ls = Lines(S.Out);
  ASSERT_EQ(Ls.size(), 3u) << S.Out;
  EXPECT_EQ(Str(ParseJson(Ls[0]), "data"), "0102");
  EXPECT_EQ(Str(ParseJson(Ls[1]), "error"), "get: Nothing: EFI_NOT_FOUND");
  EXPECT_EQ(Str(ParseJson(Ls[2]), "entryStatus"), "EFI_SUCCESS");
}

// ---- Errors ----

TEST_F(VarstoreTool, ErrorsGiveOneLineAndNonZeroStatus) {
  const std::string Short = File("short.img", "x");
  Ok({"set", "Color", "--guid", "vendor", "--hex", "01"});
  Ok({"set", "Color", "--guid", "setup", "--hex", "01"});
  struct Case {
    std::vector<std::string> Args;
    int Code;
    const char* Err;  // expected line, or its start when it ends with '*'
  };
  const Case Cases[] = {
      {{"get", "Boot0001"}, 1, "varstore: get: Boot0001: EFI_NOT_FOUND"},
      {{"delete", "Nothing", "--guid", "vendor"}, 1, "varstore: delete: Nothing: EFI_NOT_FOUND"},
      {{"frobnicate"}, 2, "varstore: frobnicate: no such command*"},
      {{"get"}, 2, "varstore: get: give one variable name"},
      {{"set", "A", "--guid", "vendor", "--hex", "0g"}, 2, "varstore: set: A: --hex: 'g' at position 2 is not a hex digit"},
      {{"set", "A", "--guid", "vendor", "--hex", "012"}, 2, "varstore: set: A: --hex: odd number of hex digits (3); two digits per byte"},
      {{"set", "A", "--guid", "vendor", "--hex", "0 12"}, 2, "varstore: set: A: --hex: separator inside a byte*"},
      {{"set", "A", "--guid", "vendor"}, 2, "varstore: set: A: give the data once*"},
      {{"set", "A", "--guid", "vendor", "--attrs", "nv,xx", "--hex", "01"}, 2, "varstore: set: A: nv,xx: not attributes*"},
      {{"get", "A", "--guid", "nonsense"}, 2, "varstore: get: nonsense: not a GUID*"},
      {{"get", "A", "--bogus"}, 2, "varstore: get: unknown option --bogus"},
      {{"--via", "pipe", "list"}, 2, "varstore: --via takes smm or comm"},
      {{"get", "Color"}, 2, "varstore: get: Color: several variables of this name (vendor, setup); give --guid"},
      {{"set", "Wrong", "--guid", "vendor", "--attrs", "rt", "--hex", "01"}, 1, "varstore: set: Wrong: EFI_INVALID_PARAMETER"},
      {{"fields", "7"}, 2, "varstore: fields: 7: not a field table*"},
      {{"--image", Short, "list"}, 1, "varstore: *"},
      {{"script", (Dir_ / "absent.txt").string()}, 1, "varstore: script: *"},
  };
  for (const Case& C : Cases) {
    std::string Joined;
    for (const std::string& A : C.Args) Joined += A + " ";
    RunResult R = Run(C.Args);
    EXPECT_EQ(R.Code, C.Code) << Joined << R.Err;
    EXPECT_EQ(R.Out, "") << Joined;
    std::vector<std::string> E = Lines(R.Err);
    ASSERT_EQ(E.size(), 1u) << Joined << R.Err;
    std::string Want = C.Err;
    if (!Want.empty() && Want.back() == '*') {
      Want.pop_back();
      EXPECT_EQ(E[0].rfind(Want, 0), 0u) << Joined << ": " << E[0];
    } else {
      EXPECT_EQ(E[0], Want) << Joined;
    }
  }
  // A failed request leaves the image as it was.
  EXPECT_EQ(fs::file_size(Short), 1u);
}

TEST_F(VarstoreTool, HelpOnEveryCommand) {
  for (const char* C : {"list", "get", "set", "delete", "query", "dump", "fields", "guids", "script", "smi", "install",
                        "exit-boot-services", "ready-to-lock", "reboot", "powercut", "fail-flash", "help", "create", "repair", "diff",
                        "export", "import", "flash-write", "flash-erase", "counters", "update-store", "relocate",
                        "runtime-check"}) {
    RunResult R = Run({C, "--help"});
    EXPECT_EQ(R.Code, 0) << C;
    EXPECT_EQ(R.Out.rfind(std::string("usage: varstore ") + C, 0), 0u) << C << ": " << R.Out;
  }
  RunResult R = Run({"--help"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_NE(R.Out.find("commands:"), std::string::npos);
  // Help needs no image.
  fs::remove(Image_);
  EXPECT_EQ(Run({"list", "--help"}).Code, 0);
  EXPECT_FALSE(fs::exists(Image_));
}

// ---- Dump ----

TEST_F(VarstoreTool, DumpShowsRecordStatesChainsAndGuidTable) {
  // Superseded: deleted, then written again as a new full record.
  Ok({"set", "Re", "--guid", "vendor", "--hex", "01"});
  Ok({"delete", "Re", "--guid", "vendor"});
  Ok({"set", "Re", "--guid", "vendor", "--hex", "02"});
  // Deleted.
  Ok({"set", "Gone", "--guid", "vendor", "--hex", "03"});
  Ok({"delete", "Gone", "--guid", "vendor"});
  // An update chain of three versions.
  Ok({"set", "Chain", "--guid", "setup", "--hex", "10"});
  Ok({"set", "Chain", "--guid", "setup", "--hex", "1111"});
  Ok({"set", "Chain", "--guid", "setup", "--hex", "121212"});

  emu::json::Value D = ParseJson(Ok({"--json", "dump"}));
  const emu::json::Value& A0 = D.Find("stores")->Items()[0];
  EXPECT_EQ(Num(A0, "stateByte"), 0xF0u);
  EXPECT_NE(FindRecord(A0, "Re", "superseded"), nullptr);
  EXPECT_NE(FindRecord(A0, "Re", "visible"), nullptr);
  EXPECT_NE(FindRecord(A0, "Gone", "deleted"), nullptr);
  EXPECT_EQ(FindRecord(A0, "Gone", "superseded"), nullptr) << "its delete marker supersedes nothing";
  EXPECT_EQ(FindRecord(A0, "Gone", "visible"), nullptr);
  const emu::json::Value* Head = FindRecord(A0, "Chain", "visible");
  ASSERT_NE(Head, nullptr);
  EXPECT_EQ(Str(*Head, "guidName"), "setup");
  EXPECT_EQ(Num(*Head, "dataSize"), 1u);

  // The chain: head, then two data-only records; the last holds the data.
  const uint64_t HeadOff = Num(*Head, "offset");
  std::vector<uint64_t> Chain;
  for (const emu::json::Value& C : A0.Find("chains")->Items()) {
    uint64_t First = 0;
    C.Items()[0].GetUint64(&First);
    if (First != HeadOff) continue;
    for (const emu::json::Value& O : C.Items()) {
      uint64_t V = 0;
      O.GetUint64(&V);
      Chain.push_back(V);
    }
  }
  ASSERT_EQ(Chain.size(), 3u);
  size_t Current = 0;
  for (const emu::json::Value& R : A0.Find("records")->Items()) {
    if (Str(R, "state") != "newer version" || !R.Find("chainHead")) continue;
    if (Num(R, "chainHead") != HeadOff) continue;
    if (R.Find("current")->AsBool()) {
      ++Current;
      EXPECT_EQ(Num(R, "offset"), Chain.back());
      EXPECT_EQ(Num(R, "dataSize"), 3u);
    }
  }
  EXPECT_EQ(Current, 1u);
  EXPECT_FALSE(Head->Find("current")->AsBool());

  // Every GUID slot in use, with its users counted.
  bool Setup = false;
  for (const emu::json::Value& G : A0.Find("guids")->Items()) {
    if (Str(G, "guidName") == "setup") {
      Setup = true;
      EXPECT_EQ(Num(G, "uses"), 1u);
    }
  }
  EXPECT_TRUE(Setup);
  EXPECT_TRUE(A0.Find("freeClean")->AsBool());
  EXPECT_EQ(Num(A0, "free") + Num(A0, "freeBytes"), Num(A0, "guidTableBottom"));

  // The people's form names the same states and chain.
  const std::string Human = Ok({"dump"});
  for (const char* S : {"superseded", "deleted", "newer version", "update chains:", "GUID table:", "<- selected"}) {
    EXPECT_NE(Human.find(S), std::string::npos) << S;
  }
  // --no-boot reads the file as it is.
  EXPECT_EQ(Ok({"dump", "--no-boot", "--json"}), Ok({"dump", "--json"}));
}

TEST_F(VarstoreTool, DumpShowsNestedDefaultStores) {
  // Builds a complete 0x1000-byte store holding Lang and saves it as the data of an ordinary
  // variable. Lang is never set directly, so reading it back proves that the driver looks inside
  // the nested store.
  emu::StoreVariable Lang;
  Lang.Name = u"Lang";
  Lang.Guid = *vstool::ParseGuid("vendor");
  Lang.Data = {'e', 'n'};
  const std::vector<uint8_t> Nested = emu::BuildMemoryStore(0x1000, {Lang});
  Ok({"set", "StdDefaults", "--guid", "defaults", "--attrs", "nv,bs",
      "--file", File("defaults.bin", std::string(Nested.begin(), Nested.end()))});
  // The default is read behind the main store.
  EXPECT_EQ(Ok({"get", "Lang", "--guid", "vendor", "--text"}), "en\n");

  emu::json::Value D = ParseJson(Ok({"--json", "dump"}));
  // Points into D, which has to outlive it.
  const emu::json::Value* Std = nullptr;
  for (const emu::json::Value& S : D.Find("stores")->Items()) {
    if (Str(S, "label") == "StdDefaults") Std = &S;
  }
  ASSERT_NE(Std, nullptr);
  EXPECT_TRUE(Std->Find("nested")->AsBool());
  EXPECT_EQ(Num(*Std, "size"), 0x1000u);
  const emu::json::Value* R = FindRecord(*Std, "Lang", "visible");
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(Str(*R, "guidName"), "vendor");
  // The nested store lies inside the container's data in area 0.
  const emu::json::Value* Container = FindRecord(D.Find("stores")->Items()[0], "StdDefaults", "visible");
  ASSERT_NE(Container, nullptr);
  // Area 0 starts at offset 0, so record offsets and store offsets count from the same base. For
  // example, a container record at 0x200 whose data begins 0x1C bytes in would put the nested
  // store at 0x21C.
  EXPECT_EQ(Num(*Std, "offset"), Num(*Container, "offset") + Num(*Container, "dataOffset"));

  // Without nested stores only the two flash areas remain.
  emu::json::Value Plain = ParseJson(Ok({"--json", "dump", "--no-nested"}));
  EXPECT_EQ(Plain.Find("stores")->Items().size(), 2u);
}

TEST_F(VarstoreTool, DumpOfDamagedImagesStaysInBounds) {
  // These four writes leave an update chain, a deleted record and two GUIDs, so the random damage
  // below can hit each of these structures.
  Ok({"set", "Alpha", "--guid", "vendor", "--hex", "01020304"});
  Ok({"set", "Alpha", "--guid", "vendor", "--hex", "0506"});
  Ok({"set", "Beta", "--guid", "setup", "--string", "some text"});
  Ok({"delete", "Beta", "--guid", "setup"});
  const std::vector<uint8_t> Base = ImageBytes();
  const std::vector<vstool::DumpArea> Areas = {{0, 0x30000}, {0x30000, 0x30000}};
  // The fixed seed gives the same damage in every run, so a failing round can be reproduced.
  std::mt19937 Rng(7);
  for (int Round = 0; Round < 400; ++Round) {
    std::vector<uint8_t> B = Base;
    const int Flips = 1 + static_cast<int>(Rng() % 6);
    // One to six bytes are damaged per round. The positions lie in 0x20 to 0x13F or in the last 64
    // bytes of area 0, 0x2FFC0 to 0x2FFFF; bytes elsewhere would mostly be unused space.
    for (int I = 0; I < Flips; ++I) {
      // Headers and records at the bottom, the GUID table at the top.
      const size_t At = (Rng() & 1) ? 0x20 + Rng() % 0x120 : 0x30000 - 1 - Rng() % 0x40;
      // Either a random byte or a single flipped bit. A flip always changes the value; a random
      // byte may happen to equal the old one.
      B[At] = (Rng() & 1) ? static_cast<uint8_t>(Rng()) : static_cast<uint8_t>(B[At] ^ (1u << (Rng() % 8)));
    }
    // Eight of the 400 rounds cut the file to less than 0x400 bytes, possibly to nothing, while
    // Areas still describes two areas of 0x30000. The analysis must therefore respect the buffer
    // size and not just the geometry.
    if (Round % 50 == 0) B.resize(Rng() % 0x400);  // a truncated file
    // No particular result is expected from damaged input. Each path has to return without a
    // crash, and the JSON form must still parse.
    vstool::StoreDumpResult R = vstool::AnalyseFlash(B, Areas);
    std::ostringstream Human;
    vstool::PrintDump(R, Human, true, B);
    ParseJson(vstool::DumpJson(R));
    vstool::FindAreas(B);
  }
}

// Head's Size with bit 8 flipped covers the two records behind it: the dump
// names Head as the swallowing record and lists exactly the records starting
// inside its new extent: both Hidden records and the start of After.
TEST_F(VarstoreTool, DumpShowsARecordWhoseSizeSwallowsLaterRecords) {
  Ok({"set", "Head", "--guid", "vendor", "--hex", "01020304"});
  Ok({"set", "Hidden1", "--guid", "vendor", "--string", "first covered record, some length"});
  Ok({"set", "Hidden2", "--guid", "vendor", "--string", "second covered record, some length"});
  Ok({"set", "After", "--guid", "vendor", "--file", File("after.bin", std::string(300, 'a'))});
  std::vector<uint8_t> B = ImageBytes();
  const std::vector<vstool::DumpArea> Areas = {{0, 0x30000}, {0x30000, 0x30000}};
  auto Find = [](const vstool::StoreDumpResult& R, const std::u16string& Name) -> const vstool::DumpRecord* {
    for (const vstool::DumpRecord& D : R.Stores[0].Records) {
      if (D.HasName && D.Name == Name && D.State == vstool::RecordState::Visible) return &D;
    }
    return nullptr;
  };
  const vstool::StoreDumpResult Sound = vstool::AnalyseFlash(B, Areas);
  const vstool::DumpRecord* Head = Find(Sound, u"Head");
  const vstool::DumpRecord* H1 = Find(Sound, u"Hidden1");
  const vstool::DumpRecord* H2 = Find(Sound, u"Hidden2");
  const vstool::DumpRecord* After = Find(Sound, u"After");
  ASSERT_TRUE(Head && H1 && H2 && After);
  for (const vstool::DumpRecord& D : Sound.Stores[0].Records) EXPECT_EQ(D.Note.find("swallows"), std::string::npos);
  const uint16_t Grown = Head->Size | 0x100;
  ASSERT_GT(Grown, After->Offset - Head->Offset);
  ASSERT_LT(Grown, After->Offset + After->Size - Head->Offset);
  const uint64_t H1Off = H1->Offset, H2Off = H2->Offset, AfterOff = After->Offset, HeadOff = Head->Offset;
  B[HeadOff + 4] = static_cast<uint8_t>(Grown);
  B[HeadOff + 5] = static_cast<uint8_t>(Grown >> 8);

  const vstool::StoreDumpResult Damaged = vstool::AnalyseFlash(B, Areas);
  const vstool::DumpRecord* Swallower = Find(Damaged, u"Head");
  ASSERT_NE(Swallower, nullptr);
  EXPECT_EQ(Swallower->Size, Grown);
  EXPECT_EQ(Swallower->Note, "size swallows records at " + vstool::Hex(H1Off, 6) + ", " + vstool::Hex(H2Off, 6) + ", " +
                                 vstool::Hex(AfterOff, 6) + ", which no walk reaches");
  EXPECT_EQ(Find(Damaged, u"Hidden1"), nullptr);
  std::ostringstream Human;
  vstool::PrintDump(Damaged, Human, false, B);
  EXPECT_NE(Human.str().find("size swallows records at " + vstool::Hex(H1Off, 6)), std::string::npos) << Human.str();
  EXPECT_NE(vstool::DumpJson(Damaged).find("size swallows records"), std::string::npos);
}

// ---- Scripts ----

TEST_F(VarstoreTool, ScriptRebootAndPowerCutAtEveryOperation) {
  // The update of A is cut at every flash operation in every mode the
  // power-cut runner tears it with, the script naming the cut (powercut N
  // MODE SEED). Whatever the point, the script prints one line per command,
  // the next boot succeeds and A reads back as the old or the new value; some
  // cut leaves the torn record. The script runs in three parts in one tool
  // session so that the runner sees the update's flash operations alone.
  bool SawIncomplete = false, SawNew = false, SawOld = false;
  vstest::RunFaults({"script: update of A", vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    fs::remove(Image_);
    Ok({"create"});
    vstool::Globals G;
    G.Image = Image_;
    G.ImageGiven = true;
    std::stringstream In;
    std::ostringstream Out, Err;
    vstool::Session S(G, In, Out, Err);
    auto Script = [&](const std::string& Text) {
      In.clear();
      In.str(Text);
      return S.Main("script", {"-"});
    };
    EXPECT_EQ(Script("# power cut during an update\nset A --guid vendor --hex 0102\n"), 0) << Err.str();
    if (!S.M) return vstest::Verdict::Ok;  // the failure is reported
    std::string Cut;
    const vstest::FaultPoint* P = C.Point();
    if (P != nullptr && P->Mode != emu::CutMode::WeakBits) {  // (the tool does not name weak-bit tears)
      Cut = "powercut " + std::to_string(P->Operation) + " " + emu::CutModeName(P->Mode) + " " + std::to_string(P->Seed) + "\n";
    }
    C.Arm(S.M->Flash());
    const int Code = Script(Cut + "set A --guid vendor --hex 03040506\n");
    // The run without a cut (the runner's dry run) is checked alike: the new value.
    const bool Faulted = C.Settle(S.M->Flash());
    EXPECT_EQ(Script("\ndump\nreboot\nget A --guid vendor\n"), 0) << Err.str();

    const std::string Where = Faulted ? P->Text() : "no cut";
    std::vector<std::string> L = Lines(Out.str());
    const size_t Want = Cut.empty() ? 5u : 6u;
    EXPECT_EQ(L.size(), Want) << Where << "\n" << Out.str();
    if (L.size() != Want) return vstest::Verdict::Ok;
    if (!Cut.empty()) {
      L.erase(L.begin() + 1);
      EXPECT_EQ(Lines(Out.str())[1], "powercut: at flash operation " + std::to_string(P->Operation) + " from now (" +
                                         emu::CutModeName(P->Mode) + ")");
    }
    EXPECT_EQ(L[0], "set: A vendor nv,bs,rt 2: EFI_SUCCESS");
    EXPECT_EQ(L[3], "reboot: EFI_SUCCESS") << Where;
    const bool Failed = L[1] == "set: A: EFI_DEVICE_ERROR";
    EXPECT_TRUE(Failed || L[1] == "set: A vendor nv,bs,rt 4: EFI_SUCCESS") << L[1];
    EXPECT_EQ(Code, Failed ? 1 : 0) << Err.str();
    if (L[2].find(" 1 incomplete") != std::string::npos) SawIncomplete = true;
    if (L[4] == "get: A vendor nv,bs,rt 4 03040506") {
      SawNew = true;
    } else {
      EXPECT_EQ(L[4], "get: A vendor nv,bs,rt 2 0102") << Where;
      SawOld = true;
      EXPECT_TRUE(Failed) << Where;
    }
    EXPECT_TRUE(Faulted || !Failed);
    // The flash as the run left it is in the file: a new boot agrees.
    RunResult Again = Run({"get", "A", "--guid", "vendor", "--hex"});
    EXPECT_EQ(Again.Out, L[4].substr(L[4].rfind(' ') + 1) + "\n") << Where;
    return vstest::Verdict::Ok;
  }});
  if (std::getenv("VARSTORE_FAULT") == nullptr) {  // (a replay runs one point)
    EXPECT_TRUE(SawIncomplete);
    EXPECT_TRUE(SawOld);
    EXPECT_TRUE(SawNew);
  }
}

// Lays out a request by hand: function code at 0, GUID at 8, attributes at 24, name size at 32,
// data size at 40, the name at 48 and room for the data behind it. For "Color" the name takes (5 +
// 1) * 2 = 12 bytes, so data starts at 60 and a DataSize of 2 makes 62 bytes. Multi-byte fields
// are copied in host order, which must be little-endian.
std::vector<uint8_t> GetVariableBuffer(const std::u16string& Name, const EFI_GUID& Guid, uint64_t DataSize) {
  std::vector<uint8_t> B(48 + (Name.size() + 1) * 2 + DataSize, 0);
  const uint64_t Fn = 0xC000000000000000ULL, NameSize = (Name.size() + 1) * 2;
  std::memcpy(B.data(), &Fn, 8);
  std::memcpy(B.data() + 8, &Guid, 16);
  std::memcpy(B.data() + 32, &NameSize, 8);
  std::memcpy(B.data() + 40, &DataSize, 8);
  // Copies the characters without a terminator; the zero fill already supplies it, and NameSize
  // counts it.
  std::memcpy(B.data() + 48, Name.data(), Name.size() * 2);
  return B;
}

TEST_F(VarstoreTool, SmiDeliversHandMadeGetVariableBuffers) {
  Ok({"set", "Color", "--guid", "vendor", "--hex", "a1b2"});
  const EFI_GUID Vendor = *vstool::ParseGuid("vendor");
  struct Case {
    uint64_t DataSize;
    uint64_t Status;
    uint64_t DataSizeOut;
    const char* Data;
  };
  const Case Cases[] = {
      {2, 0, 2, "a1b2"},                      // exact room
      {0, 0x8000000000000005ULL, 2, ""},      // size query: EFI_BUFFER_TOO_SMALL with the size needed
      {5, 0, 2, "a1b2000000"},                // more room than needed
  };
  std::string Script;
  for (const Case& C : Cases) Script += "smi varcomm " + vstool::ToHex(GetVariableBuffer(u"Color", Vendor, C.DataSize)) + "\n";
  Script += "smi varcomm 05000000000000c0\n";  // switch to runtime: the function code alone
  std::vector<std::string> L = Lines(Ok({"script", "-"}, Script));
  ASSERT_EQ(L.size(), 4u);
  for (size_t I = 0; I < 3; ++I) {
    ASSERT_EQ(L[I].rfind("smi: ", 0), 0u) << L[I];
    std::optional<std::vector<uint8_t>> B = vstool::ParseHex(L[I].substr(5));
    ASSERT_TRUE(B.has_value());
    // The reply reuses the request's layout and length, so the fields are read at the same
    // offsets. The status takes the place of the function code at 0.
    ASSERT_EQ(B->size(), GetVariableBuffer(u"Color", Vendor, Cases[I].DataSize).size());
    uint64_t Status, Size;
    uint32_t Attr;
    std::memcpy(&Status, B->data(), 8);
    std::memcpy(&Attr, B->data() + 24, 4);
    std::memcpy(&Size, B->data() + 40, 8);
    EXPECT_EQ(Status, Cases[I].Status) << I;
    EXPECT_EQ(Size, Cases[I].DataSizeOut) << I;
    // Attributes are checked only for replies that succeeded, not for the size query.
    if (Status == 0) {
      EXPECT_EQ(Attr, 7u);
    }
    // Skips the 48-byte header and the 12 bytes of the name. In the third case two bytes are
    // filled in and the other three keep the zeros of the request; in the size query no bytes
    // remain, which gives empty text.
    EXPECT_EQ(vstool::ToHex(B->data() + 48 + 12, B->size() - 48 - 12), Cases[I].Data) << I;
  }
  // A request of just the function code gets a reply of just the eight status bytes, here zero for
  // success.
  EXPECT_EQ(L[3], "smi: 0000000000000000");
}

TEST_F(VarstoreTool, InstalledProtocolsReachTheDriver) {
  // A lock request through the communication buffer is refused once the
  // ready-to-lock protocol is installed (its notification set the flag).
  std::vector<uint8_t> Lock(32 + 6, 0);
  // This request has a different layout from the get request: name size at 8, GUID at 16, name at
  // 32. The size of 6 is two characters plus the terminator, which again comes from the zero fill
  // because only 4 bytes are copied.
  const uint64_t Fn = 0xC000000000000004ULL, NameSize = 6;
  const EFI_GUID Vendor = *vstool::ParseGuid("vendor");
  std::memcpy(Lock.data(), &Fn, 8);
  std::memcpy(Lock.data() + 8, &NameSize, 8);
  std::memcpy(Lock.data() + 16, &Vendor, 16);
  std::memcpy(Lock.data() + 32, u"Lk", 4);
  const std::string Hex = vstool::ToHex(Lock);
  std::vector<std::string> L =
      Lines(Ok({"script", "-"}, "smi varcomm " + Hex + "\ninstall readytolock\nsmi varcomm " + Hex + "\nexit-boot-services\n"));
  ASSERT_EQ(L.size(), 4u);
  // Skips "smi: " and takes 16 hex digits, the eight status bytes in little-endian order:
  // 0x800000000000000F appears as 0f00000000000080. The same request must not be denied before the
  // protocol is installed, otherwise the later refusal would prove nothing.
  EXPECT_NE(L[0].substr(5, 16), "0f00000000000080") << L[0];
  EXPECT_EQ(L[1], "install: readytolock: EFI_SUCCESS");
  EXPECT_EQ(L[2].substr(5, 16), "0f00000000000080") << L[2];  // EFI_ACCESS_DENIED
  EXPECT_EQ(L[3].rfind("exit-boot-services: ", 0), 0u);
}

// ---- Setup field map ----

TEST_F(VarstoreTool, SetupVariablesDecodeByField) {
  const setupmap::SetupFieldRecord* Fast = setupdecode::FindField(0, "FastBoot");
  const setupmap::SetupFieldRecord* Delay = setupdecode::FindField(0, "FbDelayTime");
  ASSERT_NE(Fast, nullptr);
  ASSERT_NE(Delay, nullptr);
  // The buffer covers the whole table, so no field can be reported missing later. Field offsets
  // come from the map rather than being written out here.
  std::vector<uint8_t> Data(setupdecode::TableDataSize(0), 0);
  Data[Fast->Offset] = 1;
  // Low byte first: 0x34 then 0x12 decodes as the two-byte value 0x1234.
  Data[Delay->Offset] = 0x34;
  Data[Delay->Offset + 1] = 0x12;
  // "Setup" without --guid takes the GUID the setup map knows.
  Ok({"set", "Setup", "--file", File("setup.bin", std::string(Data.begin(), Data.end()))});
  EXPECT_EQ(Str(ParseJson(Ok({"--json", "get", "Setup"})), "guidName"), "setup");

  // --field limits the result to the named fields, returned here in the order they were asked for.
  emu::json::Value D = ParseJson(Ok({"--json", "get", "--decode", "Setup", "--field", "FastBoot,FbDelayTime"}));
  ASSERT_EQ(D.Find("fields")->Items().size(), 2u);
  const emu::json::Value& F0 = D.Find("fields")->Items()[0];
  const emu::json::Value& F1 = D.Find("fields")->Items()[1];
  EXPECT_EQ(Str(F0, "name"), "FastBoot");
  EXPECT_EQ(Num(F0, "offset"), Fast->Offset);
  EXPECT_EQ(Num(F0, "value"), 1u);
  EXPECT_EQ(Str(F1, "name"), "FbDelayTime");
  EXPECT_EQ(Num(F1, "size"), 2u);
  EXPECT_EQ(Num(F1, "value"), 0x1234u);
  EXPECT_EQ(Num(D, "missingFields"), 0u);

  const std::string Human = Ok({"get", "--decode", "Setup"});
  EXPECT_NE(Human.find("0x1234"), std::string::npos);
  EXPECT_NE(Human.find("ImageRollbackSupport"), std::string::npos);

  // A short variable decodes what it holds; the rest is reported missing.
  Ok({"set", "Short", "--guid", "vendor", "--hex", "0102"});
  // --table picks the map explicitly, which makes decoding possible for a variable that the setup
  // map does not know.
  emu::json::Value S = ParseJson(Ok({"--json", "get", "Short", "--table", "MeSetup"}));
  // The two bytes cover the first two of the table's 53 fields and leave 51 missing. The second
  // field therefore reads 2, the second byte.
  EXPECT_EQ(Num(S, "missingFields"), 53u - 2u);
  EXPECT_EQ(Num(S.Find("fields")->Items()[1], "value"), 2u);
  // Without a table for the variable --decode is refused.
  RunResult R = Run({"get", "Short", "--decode"});
  EXPECT_EQ(R.Code, 2);
  EXPECT_EQ(Lines(R.Err).size(), 1u);
  // "SaSetup" under a GUID other than the one the map fixes has no table either.
  Ok({"set", "SaSetup", "--guid", "vendor", "--hex", "01"});
  // The name alone does not select a table: the GUID has to match as well.
  EXPECT_EQ(Run({"get", "SaSetup", "--guid", "vendor", "--decode"}).Code, 2);

  // A table can be named by its number or by its variable.
  EXPECT_NE(Ok({"fields", "0"}).find("ImageRollbackSupport"), std::string::npos);
  EXPECT_NE(Ok({"fields", "CpuSetup"}).find("Reserved6[43]"), std::string::npos);
}


// ---- The tool never harms a file ----

// The one line a refused run prints, and the file left byte for byte.
void ExpectRefused(const RunResult& R, const std::string& Why, const std::string& Context) {
  EXPECT_NE(R.Code, 0) << Context;
  std::vector<std::string> E = Lines(R.Err);
  ASSERT_EQ(E.size(), 1u) << Context << ": " << R.Err;
  EXPECT_NE(E[0].find(Why), std::string::npos) << Context << ": " << E[0];
}

TEST_F(VarstoreTool, FilesThatHoldNoStoreAreRefusedAndLeftAlone) {
  std::vector<uint8_t> Random(0x60000);
  std::mt19937 Rng(3);
  for (uint8_t& B : Random) B = static_cast<uint8_t>(Rng());
  // A volume of the OVMF layout: a firmware volume header, then a variable store header.
  std::vector<uint8_t> Ovmf(0x60000, 0xFF);
  {
    const std::vector<uint8_t> H = emu::StoreHeader(0x30000, 0xF0);
    std::copy(H.begin(), H.begin() + 72, Ovmf.begin());
    const EFI_GUID NvData = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
    std::memcpy(Ovmf.data() + 0x10, &NvData, 16);
    std::fill(Ovmf.begin() + 72, Ovmf.begin() + 100, 0);
  }
  struct Content {
    const char* What;
    std::vector<uint8_t> Bytes;
    const char* Why;
  };
  const Content Contents[] = {
      {"random", Random, "no store area header"},
      {"zeros", std::vector<uint8_t>(0x60000, 0), "bytes are 0x00"},
      {"erased", std::vector<uint8_t>(0x60000, 0xFF), "an erased flash"},
      {"ovmf", Ovmf, "OVMF layout"},
  };
  const std::vector<std::vector<std::string>> ReadOnly = {{}, {"list"}, {"get", "HwErrRecSupport"}, {"query"}, {"dump"}, {"status"}};
  for (const Content& C : Contents) {
    const std::string Path = File(std::string(C.What) + ".img", std::string(C.Bytes.begin(), C.Bytes.end()));
    for (const auto& Cmd : ReadOnly) {
      std::vector<std::string> Args = {"--image", Path};
      Args.insert(Args.end(), Cmd.begin(), Cmd.end());
      const std::string Context = std::string(C.What) + " " + (Cmd.empty() ? "(overview)" : Cmd[0]);
      ExpectRefused(Run(Args), C.Why, Context);
      EXPECT_EQ(BytesOf(Path), C.Bytes) << Context;
    }
    // A writing command refuses too, until --format says to make a store of it.
    ExpectRefused(Run({"--image", Path, "set", "A", "--guid", "vendor", "--hex", "01"}), C.Why, C.What);
    Ok({"--image", Path, "--format", "set", "A", "--guid", "vendor", "--hex", "01"});
    EXPECT_EQ(Ok({"--image", Path, "get", "A", "--hex"}), "01\n") << C.What;
  }
}

TEST_F(VarstoreTool, RepairsAreReportedAndSavedOnlyByWritingCommands) {
  Ok({"set", "A", "--guid", "vendor", "--hex", "0102"});
  // Area 0 written whole but never marked in force: the boot marks it.
  std::vector<uint8_t> Damaged = ImageBytes();
  Damaged[emu::kStateByteOffset] = 0xF8;
  std::ofstream(Image_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Damaged.data()), Damaged.size());

  RunResult R = Run({"list"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_NE(R.Out.find("A"), std::string::npos);
  ASSERT_EQ(Lines(R.Err).size(), 1u) << R.Err;
  EXPECT_NE(R.Err.find("changed the image at boot (area 0 state 0xF8"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("not saved"), std::string::npos) << R.Err;
  EXPECT_EQ(ImageBytes(), Damaged);
  // A read-only script does not save either.
  Run({"script", "-"}, "get A --guid vendor\nlist\n");
  EXPECT_EQ(ImageBytes(), Damaged);

  emu::json::Value J = ParseJson(Ok({"--json", "repair"}));
  EXPECT_EQ(Str(J, "command"), "repair");
  EXPECT_TRUE(J.Find("repaired")->AsBool());
  EXPECT_EQ(ImageBytes()[emu::kStateByteOffset], 0xF0);
  EXPECT_EQ(Ok({"repair"}), "nothing to repair\n");
  EXPECT_EQ(Ok({"get", "A", "--hex"}), "0102\n");
}

TEST_F(VarstoreTool, OnlyTheDefaultImageIsMadeOnFirstUse) {
  const std::string Typo = (Dir_ / "typo.img").string();
  ExpectRefused(Run({"--image", Typo, "list"}), "no such image", "list");
  ExpectRefused(Run({"--image", Typo, "set", "A", "--guid", "vendor", "--hex", "01"}), "no such image", "set");
  EXPECT_FALSE(fs::exists(Typo));
  // create makes it, and will not make it twice.
  EXPECT_NE(OkOneArea({"create", Typo, "--areas", "1", "--area-size", "0x10000"}).find("1 area of 0x10000"), std::string::npos);
  EXPECT_EQ(fs::file_size(Typo), 0x10000u);
  ExpectRefused(Run({"create", Typo}), "exists", "create again");
  OkOneArea({"--image", Typo, "set", "A", "--guid", "vendor", "--hex", "01"});
  EXPECT_EQ(Ok({"--image", Typo, "get", "A", "--hex"}), "01\n");
  ExpectRefused(Run({"create", (Dir_ / "odd.img").string(), "--area-size", "0x1234"}), "", "odd geometry");
}

TEST_F(VarstoreTool, SavingKeepsTheFilesIdentity) {
  Ok({"set", "A", "--guid", "vendor", "--hex", "01"});
  // Through a symlink: the target changes, the link stays a link.
  const fs::path Link = Dir_ / "link.img";
  fs::create_symlink(Image_, Link);
  Ok({"--image", Link.string(), "set", "B", "--guid", "vendor", "--hex", "02"});
  EXPECT_TRUE(fs::is_symlink(Link));
  EXPECT_EQ(Ok({"get", "B", "--hex"}), "02\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir_), fs::directory_iterator()), 2) << "no temporary file left";

  // The mode stays.
  fs::permissions(Image_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Ok({"set", "C", "--guid", "vendor", "--hex", "03"});
  EXPECT_EQ(fs::status(Image_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Hard links keep sharing one file.
  const fs::path Hard = Dir_ / "hard.img";
  fs::create_hard_link(Image_, Hard);
  Ok({"--image", Hard.string(), "set", "D", "--guid", "vendor", "--hex", "04"});
  EXPECT_EQ(fs::hard_link_count(Image_), 2u);
  EXPECT_EQ(Ok({"get", "D", "--hex"}), "04\n");

  // A read-only file is refused before anything runs, and stays as it was.
  const std::vector<uint8_t> Before = ImageBytes();
  fs::permissions(Image_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ExpectRefused(Run({"set", "E", "--guid", "vendor", "--hex", "05"}), "read-only (mode 0444)", "0444");
  EXPECT_EQ(fs::status(Image_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(ImageBytes(), Before);
  EXPECT_EQ(Ok({"get", "A", "--hex"}), "01\n");  // reading it is fine
}

TEST_F(VarstoreTool, OutputGoesToANewFileAndTheImageStays) {
  Ok({"set", "A", "--guid", "vendor", "--hex", "01"});
  const std::vector<uint8_t> Before = ImageBytes();
  const std::string Edited = (Dir_ / "edited.img").string();
  Ok({"--output", Edited, "set", "B", "--guid", "vendor", "--hex", "02"});
  EXPECT_EQ(ImageBytes(), Before);
  EXPECT_EQ(Ok({"--image", Edited, "get", "B", "--hex"}), "02\n");
  EXPECT_EQ(Ok({"--image", Edited, "get", "A", "--hex"}), "01\n");
  EXPECT_EQ(Run({"get", "B", "--guid", "vendor"}).Code, 1);
  // Scripts too; a read-only command has nothing to write.
  const std::string Scripted = (Dir_ / "scripted.img").string();
  Ok({"script", "-", "--output", Scripted}, "delete A --guid vendor\n");
  EXPECT_EQ(Run({"--image", Scripted, "get", "A", "--guid", "vendor"}).Code, 1);
  const std::string Unwanted = (Dir_ / "unwanted.img").string();
  EXPECT_EQ(Run({"--output", Unwanted, "list"}).Code, 2);
  EXPECT_FALSE(fs::exists(Unwanted));
}

TEST_F(VarstoreTool, HostInputIsBounded) {
  // Folders and devices are refused with a reason, never a crash.
  ExpectRefused(Run({"--image", Dir_.string(), "list"}), "is a folder", "image folder");
  ExpectRefused(Run({"set", "A", "--guid", "vendor", "--file", Dir_.string()}), "is a folder", "file folder");
  ExpectRefused(Run({"--image", "/dev/zero", "list"}), "not a regular file", "image device");
  // An endless or huge source is read up to the variable limit plus one byte.
  emu::json::Value Q = ParseJson(Ok({"--json", "query"}));
  const uint64_t Max = Num(Q.Find("results")->Items()[0], "maximumVariableSize");
  ExpectRefused(Run({"set", "A", "--guid", "vendor", "--file", "/dev/zero"}), "more than " + std::to_string(Max) + " bytes", "zero");
  const std::string Huge = (Dir_ / "huge.bin").string();
  {
    std::ofstream(Huge).close();
    fs::resize_file(Huge, 200u << 20);  // sparse: costs no disk
  }
  ExpectRefused(Run({"set", "A", "--guid", "vendor", "--file", Huge}), "maximum variable size", "huge");
  ExpectRefused(Run({"--image", Huge, "list"}), "larger than", "huge image");
  ExpectRefused(Run({"import", Huge}), "more than", "huge import");
  ExpectRefused(Run({"import", "/dev/zero", "--as", "json"}), "more than", "endless import");
  ExpectRefused(Run({"script", "/dev/zero"}), "the largest script", "script zero");
  ExpectRefused(Run({"--platform", "/dev/zero", "list"}), "no platform description", "platform zero");
  ExpectRefused(Run({"--platform", Dir_.string(), "list"}), "is a folder", "platform folder");
  // Exactly the limit is taken.
  const std::string Fits = File("fits.bin", std::string(64, 'x'));
  Ok({"set", "A", "--guid", "vendor", "--file", Fits});
}

TEST_F(VarstoreTool, ErrorsSayWhatWasMeant) {
  // The GUID the tool chose, and the rule that refused it.
  RunResult R = Run({"set", "Foo", "--hex", "01"});
  ExpectRefused(R, "no --guid and no variable of this name, so the EFI global variable GUID was used; UEFI defines no variable of this name", "Foo");
  ExpectRefused(Run({"set", "BootOrder", "--attrs", "nv,bs", "--hex", "0100"}), "UEFI fixes attributes nv,bs,rt", "BootOrder");
  // A volatile variable outside a script is gone at the end of the run.
  R = Run({"set", "Temp", "--guid", "vendor", "--attrs", "bs,rt", "--hex", "01"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_NE(R.Err.find("volatile"), std::string::npos) << R.Err;
  EXPECT_NE(R.Out.find("gone when this run ends"), std::string::npos) << R.Out;

  // --json failures are JSON objects naming their command and status.
  R = Run({"--json", "get", "Nothing", "--guid", "vendor"});
  EXPECT_EQ(R.Code, 1);
  emu::json::Value J = ParseJson(R.Out);
  EXPECT_EQ(Str(J, "command"), "get");
  EXPECT_EQ(Str(J, "status"), "EFI_NOT_FOUND");
  EXPECT_EQ(Str(J, "error"), "get: Nothing: EFI_NOT_FOUND");
  J = ParseJson(Run({"--json", "frobnicate"}).Out);
  EXPECT_EQ(Str(J, "command"), "frobnicate");
  EXPECT_TRUE(J.Find("status")->Is(emu::json::Type::Null));
  ParseJson(Run({"--json", "--via", "pipe"}).Out);

  // No control byte reaches the terminal, whatever a variable holds.
  Ok({"set", "Esc", "--guid", "vendor", "--hex", "1b5b324a07410d0a7f"});
  const std::string Text = Ok({"get", "Esc", "--text"});
  EXPECT_EQ(Text, "\\x1b[2J\\x07A\\x0d\n\\x7f\n");
  Ok({"set", "Bad\x1b", "--guid", "vendor", "--hex", "01"});
  for (const std::string& Out : {Ok({"list"}), Ok({}), Ok({"dump"})}) EXPECT_EQ(Out.find('\x1b'), std::string::npos);
  ParseJson(Ok({"--json", "get", "Esc", "--text"}));
  Ok({"set", "Bin", "--guid", "vendor", "--hex", "ff80c0"});
  ParseJson(Ok({"--json", "get", "Bin", "--text"}));
  // --raw writes the bytes as they are, but not to a terminal.
  std::istringstream In;
  std::ostringstream Out, Err;
  EXPECT_EQ(vstool::RunVarstore({"--image", Image_, "get", "Esc", "--raw"}, In, Out, Err, true), 2);
  EXPECT_EQ(Out.str(), "");
  EXPECT_EQ(Ok({"get", "Esc", "--raw"}), "\x1b[2J\x07" "A\r\n\x7f");
}

TEST_F(VarstoreTool, VersionAndHeaderlessAreas) {
  EXPECT_EQ(Ok({"--version"}).rfind("varstore ", 0), 0u);
  EXPECT_EQ(Str(ParseJson(Ok({"--json", "--version"})), "command"), "version");
  // The second area is blank: no volume length is made up for it.
  emu::json::Value D = ParseJson(Ok({"--json", "dump"}));
  const emu::json::Value& A1 = D.Find("stores")->Items()[1];
  EXPECT_FALSE(A1.Find("headerValid")->AsBool());
  EXPECT_TRUE(A1.Find("fvLength")->Is(emu::json::Type::Null));
  EXPECT_NE(Ok({"dump"}).find("area 1 at 0x30000, 0x30000 bytes: no valid header"), std::string::npos);
}

// ---- Text forms ----

TEST(VarstoreToolText, GuidsAttributesAndLines) {
  EXPECT_EQ(vstool::FormatGuid(*vstool::ParseGuid("{8be4df61-93ca-11d2-aa0d-00e098032b8c}")), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(vstool::GuidLabel(*vstool::ParseGuid("GLOBAL")), "global");
  EXPECT_EQ(vstool::GuidLabel(*vstool::ParseGuid("defaults")), "defaults");
  EXPECT_EQ(vstool::FormatGuid(*vstool::ParseGuid("defaults")), "4599D26F-1A11-49B8-B91F-858745CFF824");
  EXPECT_FALSE(vstool::ParseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8").has_value());
  EXPECT_FALSE(vstool::ParseGuid("8BE4DF61+93CA-11D2-AA0D-00E098032B8C").has_value());

  EXPECT_EQ(vstool::ParseAttributes("nv,bs,rt"), 7u);
  EXPECT_EQ(vstool::ParseAttributes("NON_VOLATILE|EFI_VARIABLE_BOOTSERVICE_ACCESS"), 3u);
  EXPECT_EQ(vstool::ParseAttributes("0x27"), 0x27u);
  EXPECT_FALSE(vstool::ParseAttributes("nv,,bs").has_value());
  EXPECT_FALSE(vstool::ParseAttributes("").has_value());
  EXPECT_EQ(vstool::FormatAttributes(0x47), "nv,bs,rt,ap");
  EXPECT_EQ(vstool::FormatAttributes(0x101), "nv,0x100");

  EXPECT_EQ(vstool::StatusName(0x800000000000000EULL), "EFI_NOT_FOUND");
  EXPECT_EQ(vstool::StatusName(3), "StoreFormatted");
  EXPECT_EQ(vstool::StatusName(0x80000000000000FFULL), "0x80000000000000FF");

  std::vector<std::string> W;
  std::string E;
  ASSERT_TRUE(vstool::SplitLine("set  A --string \"a \\\"b\\\" # c\" 'x y' # comment", &W, &E));
  EXPECT_EQ(W, (std::vector<std::string>{"set", "A", "--string", "a \"b\" # c", "x y"}));
  EXPECT_FALSE(vstool::SplitLine("set A \"open", &W, &E));

  // Names with their GUID, and the UEFI spellings of known GUIDs.
  std::optional<vstool::GuidName> N = vstool::SplitGuidName("8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder");
  ASSERT_TRUE(N.has_value());
  EXPECT_EQ(N->Name, "BootOrder");
  EXPECT_EQ(vstool::GuidLabel(N->Guid), "global");
  N = vstool::SplitGuidName("db-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  ASSERT_TRUE(N.has_value());
  EXPECT_EQ(N->Name, "db");
  EXPECT_EQ(vstool::GuidLabel(N->Guid), "imagedb");
  EXPECT_FALSE(vstool::SplitGuidName("BootOrder").has_value());
  EXPECT_FALSE(vstool::SplitGuidName("8be4df61-93ca-11d2-aa0d-00e098032b8c").has_value());
  for (const char* Spelling : {"EfiGlobalVariable", "EFI_GLOBAL_VARIABLE", "gEfiGlobalVariableGuid", "EFI_GLOBAL_VARIABLE_GUID"}) {
    EXPECT_EQ(vstool::GuidLabel(*vstool::ParseGuid(Spelling)), "global") << Spelling;
  }
  EXPECT_EQ(vstool::GuidLabel(*vstool::ParseGuid("EfiImageSecurityDatabase")), "imagedb");
  EXPECT_FALSE(vstool::ParseGuid("EfiNoSuchThing").has_value());
}

}  // namespace

namespace {

// What a write cost is shown: a rebuild, and the variables a full store's
// rebuild dropped; a write no store could ever rebuild is refused with why.
TEST_F(VarstoreTool, SetShowsWhatTheWriteCost) {
  const std::string Desc = File("small.json", R"({"flash": {"area_size": "0x4000"}})");
  const std::string Guid = "5B1E2A47-03C4-4F0D-9A61-7E22C8154D90";  // on no preserved list
  const std::string Value(200, 'a');
  auto SetLine = [&](size_t I) { return "set V" + std::to_string(I) + " --guid " + Guid + " --hex " + Value + "\n"; };
  std::string Script;
  for (size_t I = 0; I < 200; ++I) Script += SetLine(I);
  // The first write that finds the store full costs every variable that is
  // not essential, these among them.
  fs::remove(Image_);
  Ok({"--platform", Desc, "create"});
  const std::vector<std::string> Out = Lines(Ok({"--platform", Desc, "script", "-"}, Script));
  size_t First = Out.size();
  for (size_t I = 0; I < Out.size() && First == Out.size(); ++I) {
    if (Out[I].find(" dropped ") != std::string::npos) First = I;
  }
  ASSERT_LT(First, Out.size());
  const std::string Cost = ": EFI_SUCCESS rebuilt dropped ";
  const size_t At = Out[First].find(Cost);
  ASSERT_NE(At, std::string::npos) << Out[First];
  const unsigned long Dropped = std::stoul(Out[First].substr(At + Cost.size()));
  EXPECT_GE(Dropped, First);
  EXPECT_EQ(Out[First + 1].find("rebuilt"), std::string::npos) << Out[First + 1];

  // The same write on its own, on a store filled up to it.
  fs::remove(Image_);
  Ok({"--platform", Desc, "create"});
  Script.clear();
  for (size_t I = 0; I < First; ++I) Script += SetLine(I);
  EXPECT_EQ(Ok({"--platform", Desc, "script", "-"}, Script).find("rebuilt"), std::string::npos);
  EXPECT_EQ(Ok({"--platform", Desc, "set", "V" + std::to_string(First), "--guid", Guid, "--hex", Value}),
            "set V" + std::to_string(First) + " (" + Guid + "): 100 bytes, nv,bs,rt; the store was full: rebuilding it dropped " +
                std::to_string(Dropped) + " variables that are not essential\n");
  EXPECT_EQ(Run({"--platform", Desc, "get", "V0", "--guid", Guid}).Code, 1);
  emu::json::Value J = ParseJson(Ok({"--platform", Desc, "--json", "set", "Next", "--guid", Guid, "--hex", "01"}));
  EXPECT_EQ(Num(J, "dropped"), 0u);

  // Also as an update, whose data-only record alone would still fit.
  // As hex: a --file this large is refused by the tool's own bound first.
  const std::string Huge = std::string(2 * 65520, 'a');
  for (bool Exists : {false, true}) {
    if (!Exists) {
      fs::remove(Image_);
      Ok({"create"});
    }
    if (Exists) Ok({"set", "Huge", "--guid", Guid, "--hex", "01"});
    RunResult R = Run({"set", "Huge", "--guid", Guid, "--hex", Huge});
    EXPECT_EQ(R.Code, 1);
    EXPECT_EQ(R.Err, "varstore: set: Huge: EFI_OUT_OF_RESOURCES: its record would take 65536 bytes, more than the 65534 a "
                     "record can hold; a store holding it could never be rebuilt\n");
  }
}

}  // namespace

namespace {

// An area of an image the tool made is a store other firmware can adopt:
// its file carries the name the store update protocol requires.
TEST_F(VarstoreTool, RelocationAdoptsAnAreaTheToolFormatted) {
  const std::string Guid = "5B1E2A47-03C4-4F0D-9A61-7E22C8154D90";
  Ok({"set", "Moved", "--guid", Guid, "--hex", "0102"});
  const std::vector<uint8_t> Tool = ImageBytes();
  constexpr size_t kArea = 0x30000;
  ASSERT_EQ(Tool.size(), 2 * kArea);

  emu::MachineConfig C;
  C.Flash.AreaSize = kArea;
  C.Flash.FlashSize = 4 * kArea;
  emu::Machine M(C);
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  std::memcpy(M.Flash().Data() + 2 * kArea, Tool.data(), kArea);
  vs::StoreUpdateProtocol* P = &vs::gStoreUpdateProtocol;
  ASSERT_EQ(P->RelocateStoreAreas(P, M.Flash().AddressOf(2 * kArea), M.Flash().AddressOf(3 * kArea), kArea), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  EFI_GUID G{0x5B1E2A47, 0x03C4, 0x4F0D, {0x9A, 0x61, 0x7E, 0x22, 0xC8, 0x15, 0x4D, 0x90}};
  EXPECT_EQ(M.GetVariable(u"Moved", G, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
