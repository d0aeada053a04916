// Exchange with the tools and files users already have: the JSON of VM
// varstore tools, OVMF-style varstores (the tests' own and Debian's), diff,
// and names written with their GUID.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/tool/ToolFixture.h"
#include "emu/StoreImage.h"
#include "tools/lib/Exchange.h"
#include "tools/lib/VarstoreText.h"

namespace {

using namespace tooltest;

std::string ReadText(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
}

// A store as people have them: boot options, a Setup variable, and (within
// the script) a volatile variable.
const char* const kEverydayStore =
    "set BootOrder --hex 01000000\n"
    "set 8be4df61-93ca-11d2-aa0d-00e098032b8c-Boot0000 --hex 0100000010004400690073006b0000007fff0400\n"
    "set Boot0001-8BE4DF61-93CA-11D2-AA0D-00E098032B8C --hex 01000000100055005300420000007fff0400\n"
    "set Timeout --guid EfiGlobalVariable --hex 0500\n"
    "set Setup --hex 0102030405060708\n"
    "set Temp --guid vendor --attrs bs,rt --hex 99\n";

TEST_F(VarstoreTool, JsonRoundTripIsByteIdentical) {
  const std::string A = (Dir_ / "a.json").string(), B = (Dir_ / "b.json").string();
  Ok({"script", "-"}, std::string(kEverydayStore) + "export " + A + "\n");
  const std::string First = ReadText(A);
  emu::json::Value J = ParseJson(First);
  EXPECT_EQ(Num(J, "version"), 2u);
  bool SawTemp = false, SawSetup = false;
  for (const emu::json::Value& V : J.Find("variables")->Items()) {
    ASSERT_TRUE(V.Find("name") && V.Find("guid") && V.Find("attr") && V.Find("data"));
    if (Str(V, "name") == "Temp") SawTemp = Num(V, "attr") == 6 && Str(V, "data") == "99";
    if (Str(V, "name") == "Setup") SawSetup = Str(V, "guid") == "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
  }
  EXPECT_TRUE(SawTemp);
  EXPECT_TRUE(SawSetup);

  // Into a new image and out again, the volatile one within the same run.
  const std::string Other = (Dir_ / "other.img").string();
  Ok({"create", Other});
  Ok({"--image", Other, "script", "-"}, "import " + A + "\nexport " + B + "\n");
  EXPECT_EQ(ReadText(B), First);
  // The non-volatile ones stay in the image.
  EXPECT_EQ(Ok({"--image", Other, "get", "Boot0001", "--hex"}), "01000000100055005300420000007fff0400\n");
  EXPECT_EQ(Run({"--image", Other, "get", "Temp", "--guid", "vendor"}).Code, 1);
  // To standard output as well.
  EXPECT_EQ(Ok({"--image", Other, "export", "-"}).find("\"version\": 2"), 4u);
}

TEST_F(VarstoreTool, ImportLargerThanOneHobTakesSeveralBoots) {
  // A HOB's length is 16 bits: 30 variables of 3000 bytes need two of them.
  std::string J = "{\"version\": 2, \"variables\": [";
  for (int I = 0; I < 30; ++I) {
    J += std::string(I ? "," : "") + "{\"name\": \"Big" + std::to_string(I) +
         "\", \"guid\": \"01368881-c4ad-4b1d-b631-d57a8ec8db6b\", \"attr\": 3, \"data\": \"" + std::string(6000, 'a') + "\"}";
  }
  J += ",{\"name\": \"Huge\", \"guid\": \"01368881-c4ad-4b1d-b631-d57a8ec8db6b\", \"attr\": 3, \"data\": \"" +
       std::string(2 * 70000, 'b') + "\"}]}";
  RunResult R = Run({"import", File("big.json", J)});
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Out.find("imported 30 of 31"), std::string::npos) << R.Out;
  EXPECT_NE(R.Err.find("vendor:Huge (larger than a variable HOB carries)"), std::string::npos) << R.Err;
  EXPECT_EQ(Ok({"get", "Big29", "--guid", "vendor", "--hex"}), std::string(6000, 'a') + "\n");
}

TEST_F(VarstoreTool, JsonImportNamesWhatIsWrong) {
  struct Case {
    const char* Json;
    const char* Why;
  };
  const Case Cases[] = {
      {"[]", "not a JSON object"},
      {R"({"version": 3, "variables": []})", "\"version\""},
      {R"({"version": 2})", "\"variables\""},
      {R"({"version": 2, "variables": [{"name": "A", "guid": "x", "attr": 7, "data": ""}]})", "variables[0].guid"},
      {R"({"version": 2, "variables": [{"name": "A", "guid": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "attr": 7, "data": "123"}]})",
       "variables[0].data: expected hex bytes (odd number"},
      {R"({"version": 2, "variables": [{"name": "", "guid": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "attr": 7, "data": ""}]})",
       "variables[0].name"},
      {R"({"version": 2, "variables": [{"name": "A", "guid": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "attr": 7, "data": "", "time": "00"}]})",
       "variables[0].time"},
      {"{\"version\": 2, \"variables\": [", "line 1"},
  };
  const std::vector<uint8_t> Before = ImageBytes();
  for (const Case& C : Cases) {
    const std::string F = File("bad.json", C.Json);
    RunResult R = Run({"import", F});
    EXPECT_EQ(R.Code, 1) << C.Json;
    ASSERT_EQ(Lines(R.Err).size(), 1u) << R.Err;
    EXPECT_NE(R.Err.find(C.Why), std::string::npos) << C.Json << ": " << R.Err;
  }
  EXPECT_EQ(ImageBytes(), Before);
}

TEST_F(VarstoreTool, OvmfVarstoreRoundTripThroughTheDriver) {
  // Export to a new varstore, import it into a fresh image: the same variables.
  const std::string Fd = (Dir_ / "vm.fd").string();
  Ok({"script", "-"}, std::string(kEverydayStore) + "export " + Fd + "\n");
  vstool::OvmfStore Store;
  std::vector<uint8_t> Bytes = BytesOf(Fd);
  ASSERT_EQ(vstool::FindOvmfStore(Bytes, &Store), "");
  EXPECT_EQ(Bytes.size(), 0x40000u);
  EXPECT_EQ(Store.StoreOffset % 4, 0u);
  size_t Skipped = 0;
  std::vector<vstool::ExchangeVar> Vars = vstool::ReadOvmfVariables(Bytes, Store, &Skipped);
  EXPECT_EQ(Skipped, 0u);
  EXPECT_GE(Vars.size(), 7u);

  const std::string Other = (Dir_ / "other.img").string();
  Ok({"create", Other});
  RunResult R = Run({"--image", Other, "import", Fd});
  EXPECT_EQ(R.Code, 0) << R.Err;
  // Volatile variables arrive volatile: gone after that run; the rest matches.
  EXPECT_EQ(Ok({"--json", "diff", Image_, Other}), Ok({"--json", "diff", Image_, Image_}));

  // Deleted (0x3C) and header-only (0x7F) entries are stepped over.
  std::vector<uint8_t> Edited = Bytes;
  const size_t First = Store.StoreOffset + 28;
  Edited[First + 2] = 0x3C;
  const std::string EditedFd = File("edited.fd", std::string(Edited.begin(), Edited.end()));
  const std::string Third = (Dir_ / "third.img").string();
  Ok({"create", Third});
  R = Run({"--image", Third, "--json", "import", EditedFd});
  EXPECT_EQ(Num(ParseJson(R.Out), "skippedHeaders"), 1u);
}

TEST_F(VarstoreTool, DebianOvmfVarstoresImportAndExportBack) {
  const std::string Installed = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
  if (!fs::exists(Installed)) GTEST_SKIP() << "Debian's ovmf package is not installed";
  // A copy: the package's file stays out of reach whatever the tool does.
  const std::string Debian = (Dir_ / "OVMF_VARS_4M.ms.fd").string();
  fs::copy_file(Installed, Debian);
  const std::vector<uint8_t> Pristine = BytesOf(Debian);
  RunResult R = Run({"--json", "import", Debian});
  emu::json::Value J = ParseJson(Lines(R.Out)[0]);
  EXPECT_GE(Num(J, "imported"), 10u);
  EXPECT_NE(Ok({"get", "Boot0000", "--guid", "global", "--hex"}), "");
  // The key variables arrive enrolled, PK last, and the mode follows; what
  // the driver does not take (the VM firmware's private variables) is named.
  for (const char* Key : {"PK", "KEK"}) EXPECT_EQ(Run({"get", Key, "--guid", "global", "--hex"}).Code, 0) << Key;
  for (const char* Key : {"db", "dbx"}) EXPECT_EQ(Run({"get", Key, "--guid", "imagedb", "--hex"}).Code, 0) << Key;
  EXPECT_EQ(R.Err.find("global:PK"), std::string::npos) << R.Err;
  if (R.Code != 0) {
    EXPECT_NE(R.Err.find("did not take"), std::string::npos) << R.Err;
  }
  EXPECT_NE(Ok({"secureboot"}).find("User"), std::string::npos);

  // The whole set, enrolled keys with their times included, plus a Setup
  // variable and a volatile one: out and in again through either layout
  // gives the same JSON byte for byte.
  const std::string J1 = (Dir_ / "one.json").string(), Fd1 = (Dir_ / "one.fd").string();
  Ok({"script", "-"}, "set Setup --hex 0102030405060708\nset Temp --guid vendor --attrs bs,rt --hex 77\nexport " + J1 +
                          "\nexport " + Fd1 + " --size 0x80000\n");
  EXPECT_NE(ReadText(J1).find("\"name\": \"PK\""), std::string::npos);
  EXPECT_NE(ReadText(J1).find("\"time\""), std::string::npos);
  for (const std::string& Source : {J1, Fd1}) {
    const std::string Again = (Dir_ / "again.img").string(), J2 = (Dir_ / "again.json").string();
    fs::remove(Again);
    Ok({"create", Again});
    Ok({"--image", Again, "script", "-"}, "import " + Source + "\nexport " + J2 + "\n");
    EXPECT_EQ(ReadText(J2), ReadText(J1)) << Source;
  }

  // Edited and written back into the VM's own file: only the variables change.
  Ok({"set", "Timeout", "--guid", "global", "--hex", "0a00"});
  const std::string Back = (Dir_ / "back.fd").string();
  Ok({"export", Back, "--template", Debian});
  const std::vector<uint8_t> Orig = BytesOf(Debian), New = BytesOf(Back);
  ASSERT_EQ(New.size(), Orig.size());
  vstool::OvmfStore Store;
  ASSERT_EQ(vstool::FindOvmfStore(New, &Store), "");
  EXPECT_TRUE(std::equal(Orig.begin(), Orig.begin() + Store.StoreOffset + 28, New.begin()));
  EXPECT_TRUE(std::equal(Orig.begin() + Store.StoreOffset + Store.StoreSize, Orig.end(), New.begin() + Store.StoreOffset + Store.StoreSize));
  size_t Skipped = 0;
  bool Timeout = false;
  for (const vstool::ExchangeVar& V : vstool::ReadOvmfVariables(New, Store, &Skipped)) {
    if (V.Name == u"Timeout") Timeout = V.Data == std::vector<uint8_t>{0x0a, 0x00};
  }
  EXPECT_TRUE(Timeout);
  // The tool's own images are not varstores, and a varstore is no image.
  EXPECT_NE(Run({"--image", Debian, "list"}).Err.find("OVMF layout"), std::string::npos);
  EXPECT_EQ(BytesOf(Debian), Pristine);
}

TEST(VarstoreExchange, HostileVarstoresStayInBounds) {
  vstool::OvmfStore Store;
  std::vector<uint8_t> Base = vstool::NewOvmfFile(0x2000, &Store);
  std::vector<vstool::ExchangeVar> Vars(3);
  for (size_t I = 0; I < Vars.size(); ++I) {
    Vars[I].Name = u"V" + std::u16string(1, static_cast<char16_t>(u'0' + I));
    Vars[I].Attributes = 0x27;
    Vars[I].Data.assign(5 + I, static_cast<uint8_t>(I));
    Vars[I].Time = vstool::SecondsToTime(1700000000 + I);
  }
  ASSERT_TRUE(vstool::WriteOvmfVariables(&Base, Store, Vars));
  size_t Skipped = 0;
  std::vector<vstool::ExchangeVar> Back = vstool::ReadOvmfVariables(Base, Store, &Skipped);
  ASSERT_EQ(Back.size(), 3u);
  EXPECT_EQ(Back[2].Data, Vars[2].Data);
  EXPECT_EQ(vstool::TimeToSeconds(*Back[1].Time), 1700000001u);
  // Every cut and many flips: parsed or refused, never read beyond the bytes.
  std::mt19937 Rng(11);
  for (int Round = 0; Round < 2000; ++Round) {
    std::vector<uint8_t> B = Base;
    for (int K = 0; K < 4; ++K) B[Rng() % 0x200] = static_cast<uint8_t>(Rng());
    if (Round % 7 == 0) B.resize(Rng() % B.size());
    vstool::OvmfStore S;
    if (vstool::FindOvmfStore(B, &S).empty()) vstool::ReadOvmfVariables(B, S, &Skipped);
  }
  EXPECT_FALSE(vstool::WriteOvmfVariables(&Base, Store, std::vector<vstool::ExchangeVar>(200, Vars[0])));
}

TEST(VarstoreExchange, TimeConversionMatchesTheCalendar) {
  struct Case {
    uint64_t Seconds;
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second;
  };
  const Case Cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},   // leap day of a year divisible by 400
      {1709164800, 2024, 2, 29, 0, 0, 0},
      {1735689599, 2024, 12, 31, 23, 59, 59},
      {4107542400, 2100, 3, 1, 0, 0, 0},   // 2100 is no leap year
  };
  for (const Case& C : Cases) {
    std::array<uint8_t, 16> T = vstool::SecondsToTime(C.Seconds);
    EXPECT_EQ(T[0] | T[1] << 8, C.Year) << C.Seconds;
    EXPECT_EQ(T[2], C.Month) << C.Seconds;
    EXPECT_EQ(T[3], C.Day) << C.Seconds;
    EXPECT_EQ(T[4] * 3600 + T[5] * 60 + T[6], C.Hour * 3600 + C.Minute * 60 + C.Second) << C.Seconds;
    EXPECT_EQ(vstool::TimeToSeconds(T), C.Seconds);
  }
}

TEST_F(VarstoreTool, DiffNamesAddedRemovedAndChanged) {
  Ok({"set", "Keep", "--guid", "vendor", "--hex", "01"});
  Ok({"set", "Gone", "--guid", "vendor", "--hex", "02"});
  Ok({"set", "Edit", "--guid", "vendor", "--hex", "0304"});
  const std::string Other = (Dir_ / "other.img").string();
  fs::copy_file(Image_, Other);
  const std::vector<uint8_t> Before = ImageBytes();
  Ok({"--image", Other, "script", "-"},
     "delete Gone --guid vendor\ndelete Edit --guid vendor\nset Edit --guid vendor --attrs nv,bs --hex 0305\nset New --guid vendor --hex 05\n");
  const std::string Human = Ok({"diff", Image_, Other});
  EXPECT_NE(Human.find("- vendor:Gone"), std::string::npos) << Human;
  EXPECT_NE(Human.find("+ vendor:New"), std::string::npos) << Human;
  EXPECT_NE(Human.find("~ vendor:Edit: attributes nv,bs,rt -> nv,bs; data 2 -> 2 bytes, first difference at 0x1;"), std::string::npos)
      << Human;
  emu::json::Value J = ParseJson(Ok({"--json", "diff", Image_, Other}));
  EXPECT_EQ(Str(J, "command"), "diff");
  ASSERT_EQ(J.Find("changed")->Items().size(), 1u);
  EXPECT_EQ(Str(J.Find("changed")->Items()[0], "dataBefore"), "0304");
  EXPECT_EQ(Num(J.Find("changed")->Items()[0], "attributesBefore"), 7u);
  EXPECT_EQ(J.Find("added")->Items().size(), 1u);
  EXPECT_EQ(J.Find("removed")->Items().size(), 1u);
  EXPECT_EQ(ImageBytes(), Before);
  EXPECT_EQ(Run({"diff", Image_, (Dir_ / "absent.img").string()}).Code, 1);
}

TEST_F(VarstoreTool, EveryCommandsJsonParsesAndNamesItsCommand) {
  const std::string J = (Dir_ / "x.json").string();
  const std::vector<std::vector<std::string>> Commands = {
      {}, {"list"}, {"set", "A", "--guid", "vendor", "--hex", "01"}, {"get", "vendor-A"}, {"get", "A", "--decode", "--table", "0"},
      {"query"}, {"dump"}, {"fields"}, {"fields", "0"}, {"guids"}, {"export", J}, {"import", J}, {"diff", Image_, Image_},
      {"repair"}, {"delete", "A", "--guid", "vendor"}, {"get", "A", "--guid", "vendor"}, {"nonsense"}, {"--version"},
      {"smi", "varcomm", "05000000000000c0"}, {"reboot"}, {"install", "readytolock"}, {"ready-to-lock"}, {"exit-boot-services"},
      {"powercut", "100"}, {"fail-flash", "100"}, {"counters"}, {"runtime-check", "off"}, {"flash-write", "0x30000", "ff"},
      {"flash-erase", "0x30000", "0x10"}, {"create"}, {"set", "Foo", "--hex", "zz"},
  };
  for (const auto& C : Commands) {
    std::vector<std::string> Args = {"--json"};
    Args.insert(Args.end(), C.begin(), C.end());
    RunResult R = Run(Args);
    std::vector<std::string> L = Lines(R.Out);
    ASSERT_EQ(L.size(), 1u) << (C.empty() ? "status" : C[0]) << ": " << R.Out << R.Err;
    emu::json::Value V = ParseJson(L[0]);
    EXPECT_NE(V.Find("command"), nullptr) << L[0];
  }
}

}  // namespace

namespace {

using namespace tooltest;

std::string GetVariableHex(const std::u16string& Name, const EFI_GUID& Guid, uint64_t DataSize) {
  std::vector<uint8_t> B(48 + (Name.size() + 1) * 2 + DataSize, 0);
  const uint64_t Fn = 0xC000000000000000ULL, NameSize = (Name.size() + 1) * 2;
  std::memcpy(B.data(), &Fn, 8);
  std::memcpy(B.data() + 8, &Guid, 16);
  std::memcpy(B.data() + 32, &NameSize, 8);
  std::memcpy(B.data() + 40, &DataSize, 8);
  std::memcpy(B.data() + 48, Name.data(), Name.size() * 2);
  return vstool::ToHex(B);
}

TEST_F(VarstoreTool, ScriptsReachTheDriversOtherInterfaces) {
  const EFI_GUID Vendor = *vstool::ParseGuid("vendor");
  const std::string Get = GetVariableHex(u"Hid", Vendor, 1);
  const std::vector<std::string> L = Lines(Run({"--json", "script", "-"},
                                              "counters\n"
                                              "set Hid --guid vendor --attrs nv,bs --hex 02\n"
                                              "counters\n"
                                              "counters\n"
                                              "smi varcomm 0000000000" + Get + " --offset 3\n"
                                              "smi varcomm " + Get + " --null-buffer\n"
                                              "smi varcomm " + Get + " --null-size\n"
                                              "smi varcomm 05000000000000c0\n"  // switch to runtime
                                              "get Hid --guid vendor\n"
                                              "runtime-check off\n"
                                              "get Hid --guid vendor\n"
                                              "runtime-check on\n").Out);
  ASSERT_EQ(L.size(), 12u);
  EXPECT_GT(Num(ParseJson(L[2]), "writes"), 0u) << "the set programmed the flash";
  EXPECT_GT(Num(ParseJson(L[2]), "bytesProgrammed"), 0u);
  EXPECT_EQ(Num(ParseJson(L[3]), "operations"), 0u) << "counted since the previous counters";
  // A buffer 3 bytes past a boundary is served from the next 8-byte one (5
  // bytes on); null pointers are refused, not followed.
  EXPECT_EQ(Str(ParseJson(L[4]), "returnStatus"), "EFI_SUCCESS");
  EXPECT_EQ(Str(ParseJson(L[4]), "buffer").substr(0, 10), "0000000000");
  EXPECT_EQ(Str(ParseJson(L[4]), "buffer").substr(2 * (5 + 48 + 8), 2), "02");
  EXPECT_EQ(Str(ParseJson(L[5]), "buffer"), Get);
  EXPECT_EQ(Str(ParseJson(L[6]), "buffer"), Get);
  EXPECT_EQ(Str(ParseJson(L[8]), "error"), "get: Hid: EFI_NOT_FOUND");
  EXPECT_EQ(Str(ParseJson(L[10]), "data"), "02");

  // Bytes changed behind the driver's back are what the next boot finds.
  Ok({"set", "A", "--guid", "vendor", "--hex", "01"});
  std::vector<std::string> R = Lines(Ok({"script", "-"}, "flash-write 0x5f f8\nreboot\ndump\n"));
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(ImageBytes()[emu::kStateByteOffset], 0xF0) << "the driver marked the area in force again";
  RunResult E = Run({"script", "-"}, "flash-erase 0 0x1000\nreboot\nget A --guid vendor\n");
  EXPECT_EQ(Lines(E.Out).back(), "get: A: EFI_NOT_FOUND");
  EXPECT_EQ(Run({"flash-write", "0x60000", "00"}).Code, 2);
  EXPECT_EQ(Run({"flash-write", "0x5ffff", "0000"}).Code, 2);

  // The store update protocol answers with its own status.
  const std::string Area = File("area.bin", std::string(0x30000, '\xFF'));
  RunResult U = Run({"update-store", Area});
  EXPECT_NE(U.Out + U.Err, "");
  EXPECT_NE((U.Out + U.Err).find("EFI_"), std::string::npos) << U.Out << U.Err;
  RunResult Rel = Run({"relocate", "0x30000", "0x30000"});
  EXPECT_NE((Rel.Out + Rel.Err).find("EFI_"), std::string::npos) << Rel.Out << Rel.Err;

  // Setup field tables by the protocol's type values.
  EXPECT_EQ(Ok({"fields", "0x104"}), Ok({"fields", "4"}));
  EXPECT_EQ(Run({"fields", "0x105"}).Code, 2);
}

TEST_F(VarstoreTool, PlatformDescriptionGivesTheDefaultsImage) {
  const std::string Desc = File("defaults.json", R"({"defaults_image": {
      "std_defaults": [{"name": "Lang", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "data": "656e"}],
      "mfg_defaults": [{"name": "Lang", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "data": "6d66"}]}})");
  fs::remove(Image_);
  Ok({"--platform", Desc, "create"});
  // The new store has no "StdDefaults": the driver takes both from the image.
  EXPECT_EQ(Ok({"--platform", Desc, "get", "Lang", "--guid", "vendor", "--text"}), "en\n");
  const std::string Listed = Ok({"--platform", Desc, "list", "--guid", "defaults"});
  EXPECT_NE(Listed.find("StdDefaults"), std::string::npos) << Listed;
  EXPECT_NE(Listed.find("MfgDefaults"), std::string::npos) << Listed;
  // In manufacturing mode the manufacturing default answers first.
  const std::string Mfg = File("mfg.json", R"({"flash_area_hob": {"store_set_flags": 1}})");
  EXPECT_EQ(Ok({"--platform", Mfg, "get", "Lang", "--guid", "vendor", "--text"}), "mf\n");
  // Mistakes in the description are named.
  RunResult R = Run({"--platform", File("bad.json", R"({"defaults_image": {"data": "00", "std_defaults": []}})"), "list"});
  EXPECT_EQ(R.Code, 2);
  EXPECT_NE(R.Err.find("defaults_image"), std::string::npos) << R.Err;
}

TEST_F(VarstoreTool, SecureBootVariablesTravelWithTheirTime) {
  // PK, KEK, db and dbx as a firmware build lays them into the store.
  const std::string Desc = File("sb.json", R"({"flash": {"variables": [
      {"name": "PK", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "attributes": 39, "data": "a1a2"},
      {"name": "KEK", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "attributes": 39, "data": "b1"},
      {"name": "db", "guid": "D719B2CB-3D3A-4596-A3BC-DAD00E67656F", "attributes": 39, "data": "c1"},
      {"name": "dbx", "guid": "D719B2CB-3D3A-4596-A3BC-DAD00E67656F", "attributes": 39, "data": "d1"}]}})");
  const std::string Sb = (Dir_ / "sb.img").string();
  Ok({"--image", Sb, "--platform", Desc, "create"});
  const std::string J = (Dir_ / "sb.json.out").string(), Fd = (Dir_ / "sb.fd").string();
  Ok({"--image", Sb, "export", J, "--as", "json"});
  Ok({"--image", Sb, "export", Fd});
  size_t Timed = 0;
  const emu::json::Value Doc = ParseJson(ReadText(J));
  for (const emu::json::Value& V : Doc.Find("variables")->Items()) {
    if (Num(V, "attr") == 39) {
      ++Timed;
      EXPECT_EQ(Str(V, "time"), "b2070101000000000000000000000000") << Str(V, "name");  // 1970-01-01: never written with a time
    } else {
      EXPECT_EQ(V.Find("time"), nullptr);
    }
  }
  EXPECT_EQ(Timed, 4u);
  vstool::OvmfStore Store;
  const std::vector<uint8_t> Bytes = BytesOf(Fd);
  ASSERT_EQ(vstool::FindOvmfStore(Bytes, &Store), "");
  size_t Skipped = 0;
  for (const vstool::ExchangeVar& V : vstool::ReadOvmfVariables(Bytes, Store, &Skipped)) {
    EXPECT_EQ(V.Time.has_value(), V.Attributes == 39) << vstool::Ucs2ToUtf8(V.Name);
  }
  // Through the driver: each arrives, or is named; none is dropped silently.
  for (const std::string& Source : {J, Fd}) {
    const std::string Target = (Dir_ / "target.img").string();
    fs::remove(Target);
    Ok({"create", Target});
    RunResult R = Run({"--image", Target, "import", Source});
    for (const char* N : {"global:PK", "global:KEK", "imagedb:db", "imagedb:dbx"}) {
      const std::string Name = std::string(N).substr(std::string(N).find(':') + 1);
      const bool Arrived = Run({"--image", Target, "get", Name, "--hex"}).Code == 0;
      EXPECT_TRUE(Arrived || R.Err.find(N) != std::string::npos) << Source << " " << N << ": " << R.Err;
    }
  }
}

}  // namespace
