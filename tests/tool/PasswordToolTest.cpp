// The varstore tool's password, mailbox and setup-field commands, one
// invocation per call as a shell runs them; no output ever carries a password.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "emu/Json.h"
#include "emu/StoreImage.h"
#include "tools/lib/Secrets.h"
#include "tools/lib/SetupDecode.h"
#include "tools/lib/VarstoreCli.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/platform/PasswordLock.h"
#include "varstore/platform/PlatformSettings.h"
#include "varstore/store/VarStore.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int Code;
  std::string Out;
  std::string Err;
};

const char* const kAdmin = "Adm1n-Secret";
const char* const kUser = "us3r-Phrase";
const char* const kStoreGuid = "C811FA38-42C8-4579-A9BB-60E94EDDFB34";

class PasswordTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir_ = fs::temp_directory_path() / ("varstore-pw-" + std::to_string(getpid()) + "-" + Info->name());
    fs::remove_all(Dir_);
    fs::create_directories(Dir_);
    Image_ = (Dir_ / "v.img").string();
    // A named image is not made on first use.
    ASSERT_EQ(Run({"create"}).Code, 0);
  }
  void TearDown() override { fs::remove_all(Dir_); }

  RunResult Run(std::vector<std::string> Args, const std::string& Stdin = "") {
    Args.insert(Args.begin(), {"--image", Image_});
    std::istringstream In(Stdin);
    std::ostringstream Out, Err;
    int Code = vstool::RunVarstore(Args, In, Out, Err);
    RunResult R{Code, Out.str(), Err.str()};
    All_ += R.Out + R.Err;
    return R;
  }
  std::string File(const std::string& Name, const std::string& Content) {
    std::string P = (Dir_ / Name).string();
    std::ofstream(P, std::ios::binary) << Content;
    return P;
  }
  // The setup browser's empty password variable.
  void CreatePasswordStore() {
    ASSERT_EQ(Run({"set", "ZULVEMSetup", "--guid", kStoreGuid, "--hex", std::string(162, '0')}).Code, 0);
  }
  // Neither the text, its UCS-2 bytes nor its stored form, in any of the
  // ways the tool prints bytes: hex strings, hex dumps (bytes apart, lines
  // of 16, an ASCII column). Every window of the secret is looked for (4
  // bytes of the stored form, 8 of the UCS-2 one, which shorter would find
  // "Se" in "Setup"), so a dump line that holds part of it is found too.
  void ExpectNoSecret(const std::string& Password) {
    std::vector<uint8_t> Wide;
    for (char C : Password) Wide.insert(Wide.end(), {static_cast<uint8_t>(C), 0});
    std::vector<uint8_t> Stored(vs::PASSWORD_FIELD_SIZE, 0);
    vs::ScramblePassword(Wide.data(), Wide.size(), Stored.data());
    Stored.resize(Wide.size());
    std::string Lower = All_;
    for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    EXPECT_EQ(All_.find(Password), std::string::npos);
    std::string Dotted;  // the ASCII column of its UCS-2 form
    for (char C : Password.substr(0, 4)) Dotted += std::string(1, C) + ".";
    EXPECT_EQ(All_.find(Dotted), std::string::npos) << Dotted;
    for (const std::vector<uint8_t>* Form : {&Wide, &Stored}) {
      const size_t Window = Form == &Wide ? 8 : 4;
      for (size_t At = 0; At + Window <= Form->size(); ++At) {
        std::string Joined, Spaced;
        for (size_t I = At; I < At + Window; ++I) {
          const std::string H = vstool::ToHex(Form->data() + I, 1);
          Joined += H;
          Spaced += (I == At ? "" : " ") + H;
        }
        EXPECT_EQ(Lower.find(Joined), std::string::npos) << Password << " at " << At << ": " << Joined;
        EXPECT_EQ(Lower.find(Spaced), std::string::npos) << Password << " at " << At << ": " << Spaced;
      }
    }
  }
  // "ZULVEMSetup" as the driver stores it with kAdmin as the administrator
  // password and no user password, as hex.
  static std::string StoredWithAdmin(const std::string& Password) {
    std::vector<uint8_t> Wide;
    for (char C : Password) Wide.insert(Wide.end(), {static_cast<uint8_t>(C), 0});
    std::vector<uint8_t> Store(vs::PASSWORD_STORE_SIZE, 0);
    vs::ScramblePassword(Wide.data(), Wide.size(), Store.data() + vs::PASSWORD_ADMIN_OFFSET);
    return vstool::ToHex(Store);
  }

  fs::path Dir_;
  std::string Image_;
  std::string All_;  // everything every run printed
};

// A GetVariable communication buffer for NAME under GUID (registry form)
// with room for Room data bytes.
std::string GetVariableBuffer(const std::u16string& Name, const char* Guid, uint64_t Room) {
  std::vector<uint8_t> B(48, 0);
  const uint64_t Function = 0xC000000000000000ULL, NameSize = 2 * (Name.size() + 1);
  std::memcpy(B.data(), &Function, 8);
  const EFI_GUID G = *vstool::ParseGuid(Guid);
  std::memcpy(B.data() + 8, &G, 16);
  std::memcpy(B.data() + 32, &NameSize, 8);
  std::memcpy(B.data() + 40, &Room, 8);
  for (char16_t C : Name) B.insert(B.end(), {static_cast<uint8_t>(C), static_cast<uint8_t>(C >> 8)});
  B.insert(B.end(), 2 + Room, 0);
  return vstool::ToHex(B);
}

emu::json::Value Json(const std::string& Text) {
  emu::json::Value V;
  std::string Error;
  EXPECT_TRUE(emu::json::Parse(Text, &V, &Error)) << Error << "\n" << Text;
  return V;
}

std::string Str(const emu::json::Value& Obj, const char* Key) {
  const emu::json::Value* V = Obj.Find(Key);
  return V && V->Is(emu::json::Type::String) ? V->Text() : std::string("<missing>");
}

TEST_F(PasswordTool, AdministratorPasswordAcrossRebootsAndNothingSecretPrinted) {
  CreatePasswordStore();
  RunResult Set = Run({"password", "set-admin"}, std::string(kAdmin) + "\n");
  ASSERT_EQ(Set.Code, 0) << Set.Err;
  EXPECT_NE(Set.Out.find("administrator password set"), std::string::npos);

  // The next run boots the image again: a wrong attempt locks, the right one unlocks.
  const std::string Wrong = File("wrong.txt", "not-the-one\n");
  const std::string Right = File("right.txt", std::string(kAdmin) + "\r\n");
  const std::string Script = File("s.txt",
                                  "mailbox\n"
                                  "password attempt --file " + Wrong + "\n"
                                  "mailbox\n"
                                  "password attempt --file " + Right + "\n"
                                  "mailbox\n");
  RunResult S = Run({"script", Script});
  EXPECT_EQ(S.Code, 1) << "the wrong attempt fails the script";
  std::vector<std::string> L;
  std::stringstream Lines(S.Out);
  for (std::string X; std::getline(Lines, X);) L.push_back(X);
  ASSERT_EQ(L.size(), 5u) << S.Out;
  EXPECT_EQ(L[0].rfind("mailbox never-written; passwords: administrator set, user not set", 0), 0u) << L[0];
  EXPECT_EQ(L[1], "password: attempt: wrong password; the mailbox is locked (EFI_SECURITY_VIOLATION)");
  EXPECT_EQ(L[2].rfind("mailbox locked;", 0), 0u) << L[2];
  EXPECT_EQ(L[3], "password accepted; mailbox unlocked");
  EXPECT_EQ(L[4].rfind("mailbox unlocked;", 0), 0u) << L[4];

  RunResult J = Run({"--json", "password", "attempt"}, std::string(kAdmin) + "\n");
  ASSERT_EQ(J.Code, 0) << J.Err;
  emu::json::Value V = Json(J.Out);
  EXPECT_EQ(Str(V, "action"), "attempt");
  EXPECT_EQ(Str(V, "mailbox"), "unlocked");
  RunResult JM = Run({"--json", "mailbox"});
  ASSERT_EQ(JM.Code, 0);
  EXPECT_EQ(Str(Json(JM.Out), "mailbox"), "never-written");
  // Reading the store variable back is the store's business, but no command
  // above may have shown the password or its stored form.
  ExpectNoSecret(kAdmin);
  ExpectNoSecret("not-the-one");
}

TEST_F(PasswordTool, PasswordsAreNeverTakenFromTheCommandLine) {
  CreatePasswordStore();
  struct Case {
    std::vector<std::string> Args;
    std::string Stdin;
    int Code;
  };
  const Case Cases[] = {
      {{"password", "attempt", "Hunter2-cmdline"}, "", 2},
      {{"password", "set-admin", "Hunter2-cmdline"}, "x\n", 2},
      {{"password", "attempt"}, "", 2},  // nothing on standard input
      {{"password", "attempt", "--file", (Dir_ / "missing").string()}, "", 1},
      {{"password", "guess"}, "abc\n", 2},
      {{"password", "set-user", "--any"}, "abc\n", 2},
  };
  for (const Case& C : Cases) {
    RunResult R = Run(C.Args, C.Stdin);
    EXPECT_EQ(R.Code, C.Code) << R.Err;
  }
  ExpectNoSecret("Hunter2-cmdline");
  // A script read from standard input cannot also carry the password.
  RunResult R = Run({"script", "-"}, "password attempt\n");
  EXPECT_NE((R.Out + R.Err).find("give the password with --file"), std::string::npos) << R.Out << R.Err;
}

TEST_F(PasswordTool, RefusalsAreExplained) {
  // Without the browser's variable nothing can be stored.
  RunResult R = Run({"password", "set-admin"}, "abcdef\n");
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("ZULVEMSetup"), std::string::npos) << R.Err;
  CreatePasswordStore();
  R = Run({"password", "set-user"}, "ab\n");
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("3 to 20 characters"), std::string::npos) << R.Err;
  R = Run({"password", "attempt"}, "anything\n");
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("no password is installed"), std::string::npos) << R.Err;
  ExpectNoSecret("anything");
}

TEST_F(PasswordTool, SetOneSetupFieldByName) {
  // A Setup of the size the field map describes, all zero.
  const uint64_t Size = setupdecode::TableDataSize(0);
  ASSERT_GT(Size, vs::LOCK_SWITCH_OFFSET);
  ASSERT_EQ(Run({"set", "Setup", "--hex", std::string(2 * Size, '0')}).Code, 0);
  RunResult R = Run({"set", "Setup", "--field", "NvLockSetupControl", "1"});
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out, "set Setup NvLockSetupControl (offset 3184, 1 bytes): 0x00 -> 0x01\n");
  RunResult G = Run({"--json", "get", "Setup", "--decode", "--field", "NvLockSetupControl"});
  ASSERT_EQ(G.Code, 0) << G.Err;
  EXPECT_NE(G.Out.find("\"value\":1}"), std::string::npos) << G.Out;
  // The other bytes stay as they were.
  RunResult H = Run({"get", "Setup", "--hex"});
  std::string Expected(2 * Size, '0');
  Expected[2 * 3184 + 1] = '1';
  EXPECT_EQ(H.Out.substr(0, Expected.size()), Expected);

  struct Bad {
    std::vector<std::string> Args;
    int Code;
  };
  const Bad Cases[] = {
      {{"set", "Setup", "--field", "NoSuchField", "1"}, 2},
      {{"set", "Setup", "--field", "NvLockSetupControl", "256"}, 2},
      {{"set", "Setup", "--field", "NvLockSetupControl", "many"}, 2},
      {{"set", "Setup", "--field", "NvLockSetupControl"}, 2},
      {{"set", "Setup", "--field", "NvLockSetupControl", "1", "--hex", "00"}, 2},
      {{"set", "Color", "--field", "NvLockSetupControl", "1"}, 2},  // not a setup variable
  };
  ASSERT_EQ(Run({"set", "Color", "--guid", "11111111-2222-3333-4455-667788990011", "--hex", "01"}).Code, 0);
  for (const Bad& C : Cases) EXPECT_EQ(Run(C.Args).Code, C.Code) << C.Args[2] << " " << C.Args.back();
}

TEST_F(PasswordTool, FieldPastTheEndOfAShortVariableIsRefused) {
  ASSERT_EQ(Run({"set", "Setup", "--hex", "00000000"}).Code, 0);
  RunResult R = Run({"set", "Setup", "--field", "NvLockSetupControl", "1"});
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("end before NvLockSetupControl"), std::string::npos) << R.Err;
  EXPECT_EQ(Run({"get", "Setup", "--hex"}).Out.substr(0, 8), "00000000");
}

// ---- Password fields in what the tool prints ----

TEST_F(PasswordTool, EveryPrintedViewHidesThePasswordFields) {
  CreatePasswordStore();
  const std::string Before = (Dir_ / "before.img").string();
  fs::copy_file(Image_, Before);
  ASSERT_EQ(Run({"password", "set-admin"}, std::string(kAdmin) + "\n").Code, 0);
  ASSERT_EQ(Run({"password", "set-user"}, std::string(kUser) + "\n").Code, 0);

  const std::string Script = File("views.txt", "get ZULVEMSetup\nget ZULVEMSetup --hex\n");
  const std::string Smi = GetVariableBuffer(u"ZULVEMSetup", kStoreGuid, 81);
  struct View {
    std::vector<std::string> Args;
    int Code;
  };
  const View Views[] = {
      {{"get", "ZULVEMSetup"}, 0},
      {{"get", "ZULVEMSetup", "--hex"}, 0},
      {{"--json", "get", "ZULVEMSetup"}, 0},
      {{"--via", "comm", "get", "ZULVEMSetup", "--hex"}, 0},
      {{"get", "ZULVEMSetup", "--text"}, 2},
      {{"get", "ZULVEMSetup", "--utf16"}, 2},
      {{"get", "ZULVEMSetup", "--table", "Setup"}, 2},
      {{"dump", "--data"}, 0},
      {{"dump", "--data", "--no-boot"}, 0},
      {{"script", Script}, 0},
      {{"--json", "script", Script}, 0},
      {{"diff", Before, Image_}, 0},
      {{"--json", "diff", Before, Image_}, 0},
      {{"smi", "varcomm", Smi}, 0},
      {{"--json", "smi", "varcomm", Smi}, 0},
      {{"list"}, 0},
      {{}, 0},
  };
  for (const View& V : Views) {
    RunResult R = Run(V.Args);
    EXPECT_EQ(R.Code, V.Code) << (V.Args.empty() ? "overview" : V.Args[0] + " " + V.Args.back()) << ": " << R.Err;
  }
  ExpectNoSecret(kAdmin);
  ExpectNoSecret(kUser);

  // What stays visible: which fields are set, and the byte the browser owns.
  RunResult G = Run({"get", "ZULVEMSetup"});
  EXPECT_NE(G.Out.find("user password set, administrator password set (80 bytes hidden; --show-secrets shows them)"),
            std::string::npos) << G.Out;
  EXPECT_NE(G.Out.find("0050: 00 "), std::string::npos) << G.Out;
  EXPECT_EQ(Run({"get", "ZULVEMSetup", "--hex"}).Out, std::string(160, '*') + "00\n");
  // The dump names the newer versions through their chain: only the fields are hidden.
  const std::string Dump = Run({"dump", "--data"}).Out;
  EXPECT_EQ(Dump.find("an update no chain names"), std::string::npos);
  EXPECT_NE(Dump.find("            0050: 00 "), std::string::npos) << Dump;
  emu::json::Value J = Json(Run({"--json", "get", "ZULVEMSetup"}).Out);
  ASSERT_NE(J.Find("redacted"), nullptr);
  ASSERT_EQ(J.Find("redacted")->Items().size(), 2u);
  EXPECT_EQ(Str(J.Find("redacted")->Items()[1], "field"), "administrator password");
  EXPECT_TRUE(J.Find("redacted")->Items()[1].Find("set")->AsBool());
  // The GUID and the name come back as they are; only the data is hidden.
  RunResult S = Run({"smi", "varcomm", Smi});
  ASSERT_EQ(S.Out.size(), 5 + Smi.size() + 1) << S.Out;
  EXPECT_EQ(S.Out.substr(5 + 16, 32), Smi.substr(16, 32)) << S.Out;
  EXPECT_EQ(S.Out.substr(5 + 96, 48), Smi.substr(96, 48)) << S.Out;
  EXPECT_NE(S.Out.find(std::string(160, '*') + "00"), std::string::npos) << S.Out;
}

TEST_F(PasswordTool, ShowSecretsAndFilesKeepTheStoredForm) {
  CreatePasswordStore();
  ASSERT_EQ(Run({"password", "set-admin"}, std::string(kAdmin) + "\n").Code, 0);
  const std::string Stored = StoredWithAdmin(kAdmin);
  // Asked for, before or after the command.
  EXPECT_EQ(Run({"--show-secrets", "get", "ZULVEMSetup", "--hex"}).Out, Stored + "\n");
  EXPECT_EQ(Run({"get", "ZULVEMSetup", "--hex", "--show-secrets"}).Out, Stored + "\n");
  EXPECT_NE(Run({"--show-secrets", "get", "ZULVEMSetup", "--text"}).Code, 2);
  EXPECT_NE(Run({"--help"}).Out.find("--show-secrets"), std::string::npos);

  // Files are not screens: get --out and export keep every byte, and an
  // export imported into a new image gives the same variable back.
  const std::string Out = (Dir_ / "zul.bin").string();
  ASSERT_EQ(Run({"get", "ZULVEMSetup", "--out", Out}).Code, 0);
  std::ifstream F(Out, std::ios::binary);
  const std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
  EXPECT_EQ(vstool::ToHex(Bytes), Stored);
  const std::string Exported = (Dir_ / "vars.json").string();
  ASSERT_EQ(Run({"export", Exported}).Code, 0);
  const std::string Copy = (Dir_ / "copy.img").string();
  std::ostringstream CreateOut, CreateErr, ImportOut, ImportErr, GetOut, GetErr;
  ASSERT_EQ(vstool::RunVarstore({"--image", Copy, "create"}, CreateOut, CreateErr), 0);
  EXPECT_EQ(vstool::RunVarstore({"--image", Copy, "import", Exported}, ImportOut, ImportErr), 0) << ImportErr.str();
  EXPECT_EQ(vstool::RunVarstore({"--image", Copy, "--show-secrets", "get", "ZULVEMSetup", "--hex"}, GetOut, GetErr), 0);
  EXPECT_EQ(GetOut.str(), Stored + "\n");

  // export - is the same format: to a pipe it keeps the bytes, a terminal
  // is refused unless asked for.
  std::istringstream In;
  std::ostringstream Pipe, PipeErr, Tty, TtyErr;
  EXPECT_EQ(vstool::RunVarstore({"--image", Image_, "export", "-"}, In, Pipe, PipeErr, false), 0);
  EXPECT_NE(Pipe.str().find(Stored), std::string::npos);
  EXPECT_EQ(vstool::RunVarstore({"--image", Image_, "export", "-"}, In, Tty, TtyErr, true), 2);
  EXPECT_EQ(Tty.str(), "");
  EXPECT_NE(TtyErr.str().find("ZULVEMSetup holds setup passwords"), std::string::npos) << TtyErr.str();
  std::ostringstream Asked, AskedErr;
  EXPECT_EQ(vstool::RunVarstore({"--image", Image_, "--show-secrets", "export", "-"}, In, Asked, AskedErr, true), 0);
  EXPECT_EQ(Asked.str(), Pipe.str());
}

TEST_F(PasswordTool, DefaultStoresAndUnlinkedUpdatesHideThemToo) {
  // A board whose defaults carry an administrator password.
  const std::string Default = "Default-Pw1";
  emu::StoreVariable Zul;
  Zul.Name = u"ZULVEMSetup";
  Zul.Guid = *vstool::ParseGuid(kStoreGuid);
  std::optional<std::vector<uint8_t>> Data = vstool::ParseHex(StoredWithAdmin(Default));
  Zul.Data = *Data;
  const std::vector<uint8_t> Nested = emu::BuildMemoryStore(0x1000, {Zul});
  ASSERT_EQ(Run({"set", "StdDefaults", "--guid", "defaults", "--attrs", "nv,bs", "--file",
                 File("defaults.bin", std::string(Nested.begin(), Nested.end()))}).Code, 0);
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {"get", "StdDefaults", "--hex"}, {"get", "StdDefaults"}, {"get", "ZULVEMSetup"}, {"dump", "--data"}}) {
    RunResult R = Run(Args);
    EXPECT_EQ(R.Code, 0) << Args[0] << " " << Args[1] << ": " << R.Err;
  }
  ExpectNoSecret(Default);
  EXPECT_NE(Run({"get", "StdDefaults"}).Out.find("StdDefaults/ZULVEMSetup administrator password set"), std::string::npos);
  std::ostringstream Raw, RawErr;
  EXPECT_EQ(vstool::RunVarstore({"--image", Image_, "--show-secrets", "get", "StdDefaults", "--hex"}, Raw, RawErr), 0);
  EXPECT_NE(Raw.str().find(StoredWithAdmin(Default).substr(80, 40)), std::string::npos);

  // A newer version whose link was torn names no variable: in a store
  // holding passwords its data is hidden as a whole.
  fs::remove(Image_);
  ASSERT_EQ(Run({"create"}).Code, 0);
  CreatePasswordStore();
  ASSERT_EQ(Run({"password", "set-admin"}, std::string(kAdmin) + "\n").Code, 0);
  emu::json::Value D = Json(Run({"--json", "dump"}).Out);
  const emu::json::Value& Area = D.Find("stores")->Items()[0];
  uint64_t Head = 0;
  for (const emu::json::Value& R : Area.Find("records")->Items()) {
    if (Str(R, "name") == "ZULVEMSetup") R.Find("offset")->GetUint64(&Head);
  }
  ASSERT_NE(Head, 0u);
  std::vector<uint8_t> Image;
  {
    std::ifstream In(Image_, std::ios::binary);
    Image.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  uint64_t AreaOffset = 0;
  Area.Find("offset")->GetUint64(&AreaOffset);
  for (int I = 0; I < 3; ++I) Image[AreaOffset + Head + 6 + I] = 0xFF;  // the head's Next: never programmed
  std::ofstream(Image_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Image.data()),
                                                                  static_cast<std::streamsize>(Image.size()));
  RunResult Torn = Run({"dump", "--data", "--no-boot"});
  ASSERT_EQ(Torn.Code, 0) << Torn.Err;
  EXPECT_NE(Torn.Out.find("not linked from any chain"), std::string::npos) << Torn.Out;
  EXPECT_NE(Torn.Out.find("an update no chain names"), std::string::npos) << Torn.Out;
  ExpectNoSecret(kAdmin);
}

// Which variables hold passwords, and where.
TEST(SecretSpans, NameTheFieldsOfThePasswordVariables) {
  const std::vector<uint8_t> Data(81, 0x11);
  struct Case {
    std::u16string Name;
    EFI_GUID Guid;
    std::vector<std::pair<uint64_t, uint64_t>> Spans;  // offset, size
  };
  const Case Cases[] = {
      {u"ZULVEMSetup", vs::gPasswordStoreGuid, {{0, 40}, {40, 40}}},
      {u"ZULVEMSetup", vs::gPasswordGuid, {}},
      {u"$SETUPPASSWD", vs::gPasswordGuid, {{0, 81}}},
      {u"$SETUPPASSWDANY", vs::gPasswordGuid, {{0, 81}}},
      {u"$SETADMINPASSWD", vs::gPasswordGuid, {{0, 81}}},
      {u"$SETUSERPASSWD", vs::gPasswordGuid, {{0, 81}}},
      {u"$SETUSERPASSWD", vs::gPasswordStoreGuid, {}},
      {u"Setup", vs::gSetupVariableGuid, {}},
  };
  for (const Case& C : Cases) {
    std::vector<std::pair<uint64_t, uint64_t>> Got;
    for (const vstool::SecretSpan& S : vstool::SecretSpans(C.Name, C.Guid, Data.data(), Data.size())) {
      Got.push_back({S.Offset, S.Size});
      EXPECT_TRUE(S.Set);
    }
    EXPECT_EQ(Got, C.Spans) << vstool::Ucs2ToUtf8(C.Name);
  }
  // A short "ZULVEMSetup": the fields as far as its data goes, an all-zero one not set.
  const std::vector<uint8_t> Short(50, 0);
  std::vector<vstool::SecretSpan> S = vstool::SecretSpans(u"ZULVEMSetup", vs::gPasswordStoreGuid, Short.data(), Short.size());
  ASSERT_EQ(S.size(), 2u);
  EXPECT_EQ(S[1].Size, 10u);
  EXPECT_FALSE(S[0].Set);
  EXPECT_EQ(vstool::SecretSummary(S), "user password not set, administrator password not set (50 bytes hidden; --show-secrets shows them)");
}

// The spans a default store yields lie inside the container's data and
// inside the nested record's own data, whatever the bytes hold.
TEST(SecretSpans, StayInsideTheDataOfHostileContainers) {
  emu::StoreVariable Short;  // shorter than the user field
  Short.Name = u"ZULVEMSetup";
  Short.Guid = vs::gPasswordStoreGuid;
  Short.Data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  emu::StoreVariable Other;
  Other.Name = u"Lang";
  Other.Guid = vs::gPasswordStoreGuid;
  Other.Data = {'e', 'n'};
  const std::vector<uint8_t> Nested = emu::BuildMemoryStore(0x400, {Other, Short});
  std::vector<vstool::SecretSpan> Spans = vstool::SecretSpans(u"StdDefaults", vs::gDefaultsContainerGuid, Nested.data(), Nested.size());
  ASSERT_EQ(Spans.size(), 1u);
  EXPECT_EQ(Spans[0].Field, "StdDefaults/ZULVEMSetup user password");
  ASSERT_EQ(Spans[0].Size, 10u);
  ASSERT_LE(Spans[0].Offset + 10, Nested.size());
  for (uint8_t I = 0; I < 10; ++I) EXPECT_EQ(Nested[Spans[0].Offset + I], I + 1);
  EXPECT_TRUE(Spans[0].Set);
  // Under another GUID the same bytes hold nothing secret.
  EXPECT_TRUE(vstool::SecretSpans(u"StdDefaults", vs::gPasswordStoreGuid, Nested.data(), Nested.size()).empty());

  std::mt19937 Rng(11);
  for (int Round = 0; Round < 2000; ++Round) {
    std::vector<uint8_t> B(Nested.begin(), Nested.begin() + 0x100);  // the records, not the blank rest
    for (int I = 1 + static_cast<int>(Rng() % 4); I > 0; --I) B[Rng() % B.size()] ^= static_cast<uint8_t>(1u << (Rng() % 8));
    B.resize(Rng() % (B.size() + 1));
    const std::vector<uint8_t> Exact(B);  // sized to the byte: a read past it is seen
    for (const vstool::SecretSpan& S : vstool::SecretSpans(u"StdDefaults", vs::gDefaultsContainerGuid, Exact.data(), Exact.size())) {
      EXPECT_LE(S.Offset + S.Size, Exact.size()) << Round;
    }
  }
}

}  // namespace
