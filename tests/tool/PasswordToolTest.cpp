// The varstore tool's password, mailbox and setup-field commands, one
// invocation per call as a shell runs them; no output ever carries a password.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/Json.h"
#include "tools/lib/SetupDecode.h"
#include "tools/lib/VarstoreCli.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/platform/PlatformSettings.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int Code;
  std::string Out;
  std::string Err;
};

const char* const kAdmin = "Adm1n-Secret";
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
  // Neither the text, its UCS-2 bytes nor (for the stored one) its stored form.
  void ExpectNoSecret(const std::string& Password) {
    std::vector<uint8_t> Wide;
    for (char C : Password) Wide.insert(Wide.end(), {static_cast<uint8_t>(C), 0});
    std::vector<uint8_t> Stored(40, 0);
    std::copy(Wide.begin(), Wide.end(), Stored.begin());
    for (unsigned I = 1; I < 20; ++I) {
      uint16_t C = static_cast<uint16_t>(Stored[2 * I] | (Stored[2 * I + 1] << 8)) ^ static_cast<uint16_t>(I * vs::PASSWORD_SCRAMBLE_KEY);
      Stored[2 * I] = static_cast<uint8_t>(C);
      Stored[2 * I + 1] = static_cast<uint8_t>(C >> 8);
    }
    std::string Lower = All_;
    for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    auto Hex = [](const std::vector<uint8_t>& B, size_t N) {
      std::string H = vstool::ToHex(B.data(), N);
      for (char& C : H) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
      return H;
    };
    EXPECT_EQ(All_.find(Password), std::string::npos);
    EXPECT_EQ(Lower.find(Hex(Wide, 8)), std::string::npos);
    EXPECT_EQ(Lower.find(Hex(Stored, 8).substr(4)), std::string::npos);
  }

  fs::path Dir_;
  std::string Image_;
  std::string All_;  // everything every run printed
};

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

}  // namespace
