// Key enrollment from the files users make: certificates from the openssl
// command, .esl from cert-to-efi-sig-list, .auth from sign-efi-sig-list
// (Debian's efitools). Skipped when the tools are not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/secureboot/SecureBootFixture.h"

using namespace sbtest;
namespace fs = std::filesystem;

namespace {

bool Have(const char* Tool) { return std::system((std::string("command -v ") + Tool + " >/dev/null 2>&1").c_str()) == 0; }

Bytes Slurp(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(F), {});
}

void Spit(const fs::path& P, const Bytes& B) {
  std::ofstream F(P, std::ios::binary);
  F.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
}

class UserFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (!Have("openssl") || !Have("cert-to-efi-sig-list") || !Have("sign-efi-sig-list"))
      GTEST_SKIP() << "openssl or efitools not installed";
    Dir = fs::temp_directory_path() / ("vs-sbfiles-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    for (const char* K : {"PK", "KEK", "DB", "OTHER"}) {
      Run("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj /CN=" + std::string(K) + "/ -keyout " +
          K + ".key -out " + K + ".crt");
      Run(std::string("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 ") + K + ".crt " + K + ".esl");
    }
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
  }

  void Run(const std::string& Command) {
    std::string Full = "cd '" + Dir.string() + "' && " + Command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(Full.c_str()), 0) << Command;
  }

  // sign-efi-sig-list [-a] -t TIME -k SIGNER.key -c SIGNER.crt VAR ESL OUT.
  Bytes Auth(const std::string& Signer, const std::string& Var, const std::string& Esl, const std::string& Time,
             bool Append = false) {
    std::string Out = Var + "-" + Signer + (Append ? "-a" : "") + ".auth";
    Run(std::string("sign-efi-sig-list ") + (Append ? "-a " : "") + "-t '" + Time + "' -k " + Signer + ".key -c " +
        Signer + ".crt " + Var + " " + Esl + " " + Out);
    return Slurp(Dir / Out);
  }

  fs::path Dir;
};

TEST_F(UserFiles, ChainFromAuthFilesThenSignedUpdatesAcrossAReboot) {
  MachineOptions O;
  O.SystemAccessZero = false;
  emu::Machine M(SecureBootConfig(O));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);

  // Through the communication buffer, as an OS tool sends them.
  ASSERT_EQ(CommSetVariable(M, u"db", kImageDb, A_KEY, Auth("KEK", "db", "DB.esl", "2024-01-01 00:00:00")), EFI_SUCCESS);
  ASSERT_EQ(CommSetVariable(M, u"KEK", kGlobal, A_KEY, Auth("PK", "KEK", "KEK.esl", "2024-01-01 00:00:00")), EFI_SUCCESS);
  ASSERT_EQ(CommSetVariable(M, u"PK", kGlobal, A_KEY, Auth("PK", "PK", "PK.esl", "2024-01-01 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Mode(M), 0);
  EXPECT_EQ(Byte(M, u"SetupMode"), 0);
  EXPECT_EQ(*Read(M, u"db", kImageDb), Slurp(Dir / "DB.esl"));

  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(State(M).Mode, vs::SECURE_BOOT_MODE_USER);
  CloseWindow(M);
  // An unsigned db write, and one signed by a key nobody enrolled: refused.
  EXPECT_EQ(CommSetVariable(M, u"db", kImageDb, A_KEY, Auth2(At(2030), {}, Slurp(Dir / "OTHER.esl"))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(CommSetVariable(M, u"db", kImageDb, A_KEY_APPEND,
                            Auth("OTHER", "db", "OTHER.esl", "2024-02-01 00:00:00", true)),
            EFI_SECURITY_VIOLATION);
  // An append signed by KEK.
  ASSERT_EQ(CommSetVariable(M, u"db", kImageDb, A_KEY_APPEND, Auth("KEK", "db", "OTHER.esl", "2024-02-01 00:00:00", true)),
            EFI_SUCCESS);
  Bytes Expected = Slurp(Dir / "DB.esl");
  Bytes Other = Slurp(Dir / "OTHER.esl");
  Expected.insert(Expected.end(), Other.begin(), Other.end());
  EXPECT_EQ(*Read(M, u"db", kImageDb), Expected);

  // dbx from a list of SHA-256 hashes, signed by KEK.
  Spit(Dir / "dbx.esl", SigList(gEfiCertSha256Guid, {Hash(7), Hash(8)}));
  ASSERT_EQ(CommSetVariable(M, u"dbx", kImageDb, A_KEY, Auth("KEK", "dbx", "dbx.esl", "2024-03-01 00:00:00")),
            EFI_SUCCESS);

  // PK removed with a signed empty update, as users do with /dev/null.
  Spit(Dir / "empty.esl", {});
  ASSERT_EQ(CommSetVariable(M, u"PK", kGlobal, A_KEY, Auth("PK", "PK", "empty.esl", "2024-04-01 00:00:00")), EFI_SUCCESS);
  EXPECT_FALSE(Read(M, u"PK", kGlobal));
  EXPECT_EQ(Mode(M), 1);
  EXPECT_EQ(Byte(M, u"SetupMode"), 1);
}

}  // namespace
