// The varstore tool's Secure Boot commands on an image across runs (each run
// boots the machine again): enrollment from sign-efi-sig-list files through
// the communication buffer, the views, and files that are no key files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "emu/Json.h"
#include "tools/lib/SecureBootCommands.h"
#include "tools/lib/VarstoreCli.h"
#include "uefi/UefiSignature.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits a byte, high half first, so 0xA5 becomes a5: the form the tool's --hex option takes
// in the last test.
std::string ToHexString(const Bytes& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t V : B) {
    S += D[V >> 4];
    S += D[V & 15];
  }
  return S;
}

// The shell's exit status is the answer: command -v gives 0 only when it finds the tool on the
// PATH.
bool Have(const char* Tool) { return std::system((std::string("command -v ") + Tool + " >/dev/null 2>&1").c_str()) == 0; }

struct RunResult {
  int Code;
  std::string Out, Err;
};

// Each test gets a directory and an image of its own. Every Run opens that same image again, so
// the image file is what carries state from one command to the next.
class SecureBootTool : public testing::Test {
 protected:
  void SetUp() override {
    // The check comes before Dir is set. TearDown still runs after a skip and then finds an empty
    // path, with nothing to remove.
    if (!Have("openssl") || !Have("cert-to-efi-sig-list") || !Have("sign-efi-sig-list"))
      GTEST_SKIP() << "openssl or efitools not installed";
    const auto* Info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep tests that run side by side apart. What an earlier
    // process with the same id left behind is removed first.
    Dir = fs::temp_directory_path() / ("vs-sbtool-" + std::to_string(getpid()) + "-" + Info->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Image = (Dir / "v.img").string();
    // Each name gets a self-signed certificate with its key and a one-certificate .esl file. The
    // owner GUID given here is the one the show command must print later.
    for (const char* K : {"PK", "KEK", "DB", "OTHER"}) {
      Sh(std::string("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=") + K +
         "/O=Example Corp/' -keyout " + K + ".key -out " + K + ".crt");
      Sh(std::string("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 ") + K + ".crt " + K + ".esl");
    }
    Sh("openssl x509 -in DB.crt -outform DER -out DB.der");
    // A named image is not made on first use.
    ASSERT_EQ(Run({"create"}).Code, 0);
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
  }

  // Commands run inside Dir, so they can name files without a path. Their output is dropped, and a
  // failure reports the command itself. The function returns nothing because ASSERT_EQ needs a
  // void function; a failure leaves only this helper, not the test that called it.
  void Sh(const std::string& C) {
    ASSERT_EQ(std::system(("cd '" + Dir.string() + "' && " + C + " >/dev/null 2>&1").c_str()), 0) << C;
  }
  // Signs Esl for Var and returns the full path of the .auth file. Count keeps the names apart
  // when one signer updates the same variable twice: the first file could be db-KEK-0.auth and a
  // later one db-KEK-4.auth. Append must agree with the --append given to the enroll command,
  // because the signature covers the variable's attributes.
  std::string Auth(const std::string& Signer, const std::string& Var, const std::string& Esl, const std::string& Time,
                   bool Append = false) {
    std::string Out = Var + "-" + Signer + "-" + std::to_string(Count++) + ".auth";
    Sh("sign-efi-sig-list " + std::string(Append ? "-a " : "") + "-t '" + Time + "' -k " + Signer + ".key -c " + Signer +
       ".crt " + Var + " " + Esl + " " + Out);
    return (Dir / Out).string();
  }
  std::string P(const std::string& Name) { return (Dir / Name).string(); }

  // The image and transport options go in front of the command, so tests pass only the command and
  // its arguments. Standard input is empty.
  RunResult Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--image", Image, "--via", "comm"});
    std::istringstream In;
    std::ostringstream Out, Err;
    int Code = vstool::RunVarstore(Args, In, Out, Err);
    return {Code, Out.str(), Err.str()};
  }
  // For commands that must succeed. It uses EXPECT_EQ because a function that returns a value
  // can't use ASSERT_EQ, so the output comes back even after a failure.
  std::string Ok(std::vector<std::string> Args) {
    RunResult R = Run(Args);
    EXPECT_EQ(R.Code, 0) << R.Err;
    return R.Out;
  }
  Bytes ImageBytes() {
    std::ifstream F(Image, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(F), {});
  }

  fs::path Dir;
  std::string Image;
  int Count = 0;
};

TEST_F(SecureBootTool, ChainFromAuthFilesOnAFreshImageThenUserModeAfterReboot) {
  // PK comes last. Once it is enrolled unsigned writes are refused, as the second half of the test
  // checks, so the unsigned dbx has to go in before it.
  Ok({"secureboot", "enroll", "db", Auth("KEK", "db", "DB.esl", "2024-01-01 00:00:00")});
  Ok({"secureboot", "enroll", "dbx", P("OTHER.esl"), "--time", "2024-01-01 00:00:00"});  // Setup mode: unsigned
  Ok({"secureboot", "enroll", "KEK", Auth("PK", "KEK", "KEK.esl", "2024-01-01 00:00:00")});
  Ok({"secureboot", "enroll", "PK", Auth("PK", "PK", "PK.esl", "2024-01-01 00:00:00")});
  Ok({"reboot"});

  emu::json::Value V;
  std::string Error;
  ASSERT_TRUE(emu::json::Parse(Ok({"--json", "secureboot"}), &V, &Error)) << Error;
  EXPECT_EQ(V.Find("mode")->Text(), "User");
  // Checks both directions: the four variables written above are enrolled, and any other key the
  // tool lists is not.
  for (const emu::json::Value& K : V.Find("keys")->Items()) {
    const std::string Name = K.Find("name")->Text();
    EXPECT_EQ(K.Find("enrolled")->AsBool(), Name == "PK" || Name == "KEK" || Name == "db" || Name == "dbx") << Name;
  }

  // Unsigned writes are refused now; an append signed by KEK is taken.
  const Bytes Before = ImageBytes();
  RunResult R = Run({"secureboot", "enroll", "db", P("OTHER.esl")});
  EXPECT_EQ(R.Code, vstool::EXIT_FAILED);
  EXPECT_NE(R.Err.find("EFI_SECURITY_VIOLATION"), std::string::npos) << R.Err;
  R = Run({"secureboot", "enroll", "db", P("DB.der"), "--append"});
  EXPECT_EQ(R.Code, vstool::EXIT_FAILED);
  // Neither refused write, the replacement or the append, may change a single byte of the image.
  EXPECT_EQ(ImageBytes(), Before);
  Ok({"secureboot", "enroll", "db", Auth("KEK", "db", "OTHER.esl", "2024-02-01 00:00:00", true), "--append"});

  const std::string Show = Ok({"secureboot", "show", "db"});
  // The append puts the OTHER list behind the DB list instead of replacing it, so both subjects
  // must show up below.
  EXPECT_NE(Show.find("2 signature lists"), std::string::npos) << Show;
  // The subject is printed last part first: the certificate was made with /CN=DB/O=Example Corp.
  EXPECT_NE(Show.find("subject  O=Example Corp,CN=DB"), std::string::npos) << Show;
  EXPECT_NE(Show.find("subject  O=Example Corp,CN=OTHER"), std::string::npos) << Show;
  EXPECT_NE(Show.find("owner 11111111-2222-3333-4444-555555555555"), std::string::npos) << Show;

  // PK removed with a signed empty file: Setup mode again.
  std::ofstream(P("empty.esl")).close();
  // PK signs its own removal. The March time is later than the January time of the enrollment, as
  // UEFI asks of a time-based update that replaces a variable.
  Ok({"secureboot", "enroll", "PK", Auth("PK", "PK", "empty.esl", "2024-03-01 00:00:00")});
  ASSERT_TRUE(emu::json::Parse(Ok({"--json", "secureboot"}), &V, &Error)) << Error;
  EXPECT_EQ(V.Find("mode")->Text(), "Setup");
}

TEST_F(SecureBootTool, CertificatesAndListsInSetupModeAndHashLists) {
  Ok({"secureboot", "enroll", "db", P("DB.crt")});  // PEM
  Ok({"secureboot", "enroll", "db", P("DB.der"), "--append"});  // already stored: nothing added
  std::string Show = Ok({"secureboot", "show", "db"});
  // The newline is part of the search, so the plural "lists" can't match.
  EXPECT_NE(Show.find("1 signature list\n"), std::string::npos) << Show;
  // A dbx of two SHA-256 hashes, shown as hashes.
  Bytes Esl(28);
  const EFI_GUID Sha256 = gEfiCertSha256Guid;
  // A signature is a 16-byte owner and a 32-byte hash, 48 bytes. The list is its 28-byte fixed
  // part and two of them, 124 bytes.
  const uint32_t SigSize = 48, ListSize = 28 + 2 * 48;
  // The type is at offset 0, the list size at 16 and the signature size at 24. The header size at
  // 20 stays 0 from the vector's initial value.
  std::memcpy(Esl.data(), &Sha256, 16);
  std::memcpy(Esl.data() + 16, &ListSize, 4);
  std::memcpy(Esl.data() + 24, &SigSize, 4);
  for (uint8_t H : {0xA1, 0xB2}) {
    Esl.insert(Esl.end(), 16, 0x11);
    Esl.insert(Esl.end(), 32, H);
  }
  std::ofstream(P("hashes.esl"), std::ios::binary).write(reinterpret_cast<const char*>(Esl.data()), Esl.size());
  Ok({"secureboot", "enroll", "dbx", P("hashes.esl"), "--time", "2024-01-01 00:00:00"});
  Show = Ok({"secureboot", "show", "dbx"});
  EXPECT_NE(Show.find("SHA256, 2 signatures of 48 bytes"), std::string::npos) << Show;
  std::string A1;
  for (int I = 0; I < 32; ++I) A1 += "a1";
  EXPECT_NE(Show.find(A1), std::string::npos) << Show;
}

TEST_F(SecureBootTool, FilesThatAreNoKeyFilesAreRefusedWithOneLine) {
  // Runs once before the bytes are taken, so anything a first plain run writes to the image is
  // already in Before.
  Ok({"secureboot"});
  const Bytes Before = ImageBytes();
  std::string Good = Auth("PK", "KEK", "KEK.esl", "2024-01-01 00:00:00");
  std::ifstream G(Good, std::ios::binary);
  Bytes AuthBytes(std::istreambuf_iterator<char>(G), {});
  auto Write = [&](const std::string& Name, Bytes B) {
    std::ofstream(P(Name), std::ios::binary).write(reinterpret_cast<const char*>(B.data()), B.size());
    return P(Name);
  };
  Bytes Huge = AuthBytes;
  const uint32_t Big = 0xFFFFFFF0;
  // Offset 16, right after the 16-byte time, holds the length of the certificate block. It now
  // claims almost 4 GiB in a small file.
  std::memcpy(Huge.data() + 16, &Big, 4);
  Bytes Esl;
  std::ifstream E(P("KEK.esl"), std::ios::binary);
  Esl.assign(std::istreambuf_iterator<char>(E), {});
  Bytes ZeroList = Esl;
  // Offset 16 of a signature list is its size. At 0, a walk that trusted it would never move on.
  std::memset(ZeroList.data() + 16, 0, 4);
  Bytes Unknown = Esl;
  // Changes the first byte of the type GUID only; the sizes stay right, so the type alone is the
  // reason to refuse it.
  Unknown[0] ^= 0xFF;
  // The truncated file ends after 30 bytes, inside the 40 bytes of time and certificate header.
  // The PEM file stops in its first line, and missing.auth is never written.
  const std::vector<std::string> Files = {
      Write("junk.bin", Bytes(3000, 0x5A)),
      Write("trunc.auth", Bytes(AuthBytes.begin(), AuthBytes.begin() + 30)),
      Write("huge.auth", Huge),
      Write("zero.esl", ZeroList),
      Write("unknown.esl", Unknown),
      Write("pem.crt", Bytes{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'X'}),
      P("missing.auth"),
  };
  for (const std::string& F : Files) {
    SCOPED_TRACE(F);
    RunResult R = Run({"secureboot", "enroll", "KEK", F});
    EXPECT_NE(R.Code, 0);
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    // Position 0 means nothing is printed before the prefix. With the count of one newline this
    // makes the whole error a single line.
    EXPECT_EQ(R.Err.rfind("varstore: secureboot: enroll: ", 0), 0u) << R.Err;
  }
  EXPECT_EQ(ImageBytes(), Before);
  // A variable of hostile lists is shown as far as it is lists, then its trailing bytes.
  std::string Hex = ToHexString(ZeroList) + "a5c059a194e44aa787b5ab155c2bf072" "2d000000" "00000000" "11000000" +
                    std::string(34, '0');
  // The list behind the zero-size one is well formed by itself: size 0x2d is 45, the 28-byte fixed
  // part and one 17-byte signature, written as 34 zero digits.
  Ok({"set", "Hostile", "--guid", "11111111-2222-3333-4444-555555555555", "--hex", Hex});
  std::string Show = Ok({"secureboot", "show", "Hostile", "--guid", "11111111-2222-3333-4444-555555555555"});
  EXPECT_NE(Show.find("trailing bytes are not a signature list"), std::string::npos) << Show;
  RunResult R = Run({"secureboot", "enroll", "Custom", Good});
  // Wrong usage has its own exit code, apart from the EXIT_FAILED of a refused write.
  EXPECT_EQ(R.Code, vstool::EXIT_USAGE) << "a variable outside the table needs --guid and --attrs";
  R = Run({"secureboot", "frobnicate"});
  EXPECT_EQ(R.Code, vstool::EXIT_USAGE);
}

}  // namespace
