// The firmware file the build makes from VarStoreSmm.efi: what it holds, the
// damaged files the reader refuses, and booting the driver from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "emu/FirmwareFile.h"
#include "emu/ImageBoot.h"
#include "emu/Machine.h"
#include "tests/image/ImageFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parses the built firmware file, damages copies of it, and boots a machine from it. SetUp loads
// both the .ffs file and the .efi image, so a test can compare the embedded image with its source;
// without the images the fixture's tests are skipped. Tests that patch bytes work on a copy and
// correct the checksum when a later check is the one under test. The dependency evaluator is
// tested apart from the fixture, on short hand-made expressions, and so runs without the images.
class FirmwareFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ffs = imagetest::ImagePath("VarStoreSmm.ffs");
    Efi = imagetest::ImagePath("VarStoreSmm.efi");
    if (Ffs.empty() || Efi.empty()) GTEST_SKIP() << "images not built (needs clang and lld-link)";
    std::string Error;
    ASSERT_TRUE(emu::ReadImageFile(Ffs, &FfsBytes, &Error)) << Error;
    ASSERT_TRUE(emu::ReadImageFile(Efi, &EfiBytes, &Error)) << Error;
  }
  std::string Ffs, Efi;
  Bytes FfsBytes, EfiBytes;
};

TEST_F(FirmwareFileTest, HoldsTheImageAndATrueDependency) {
  emu::FirmwareFile F;
  std::string Error;
  ASSERT_TRUE(emu::ParseFirmwareFile(FfsBytes.data(), FfsBytes.size(), &F, &Error)) << Error;
  EXPECT_EQ(F.Type, emu::kFvFileTypeMm);
  EXPECT_EQ(F.Pe32, EfiBytes);
  EXPECT_TRUE(F.HasDepex);
  EXPECT_EQ(F.Depex, (Bytes{0x06, 0x08}));
  EXPECT_EQ(FfsBytes[23], 0xF8);  // header and data valid, erase polarity 1
}

TEST_F(FirmwareFileTest, RefusesDamagedFiles) {
  struct Case {
    const char* What;
    std::function<void(Bytes&)> Mutate;
    const char* Reason;
  };
  // Each damage has to get past the checks that come before the one it aims at. Changing the type
  // at byte 18 from 0x0A to 0x07 lowers the header sum by 3, so the header checksum at byte 16
  // goes up by 3. State 0xE8 differs from 0xF8 in bit 0x10, the deleted mark, which counts as set
  // when cleared under erase polarity 1.
  const std::vector<Case> Cases = {
      {"shorter than a header", [](Bytes& B) { B.resize(20); }, "too short"},
      {"size past the file", [](Bytes& B) { B.resize(B.size() - 4); }, "size does not match"},
      {"header checksum", [](Bytes& B) { B[0] ^= 1; }, "header checksum"},
      {"data checksum", [](Bytes& B) { B[B.size() - 1] ^= 1; }, "data checksum"},
      {"deleted", [](Bytes& B) { B[23] = 0xE8; }, "state"},
      {"not an MM file", [](Bytes& B) { B[18] = 0x07, B[16] = static_cast<uint8_t>(B[16] + 3); }, "not of type MM"},
      {"section past the file",  // the data checksum kept right
       [](Bytes& B) {
         // The first section starts after the 24-byte file header, and its byte 2 is the high byte
         // of a 24-bit size, so 0x7F claims at least 0x7F0000 bytes. The old value is read first
         // because the data checksum at byte 17 must fall by exactly the amount this byte rises.
         const uint8_t Old = B[24 + 2];
         B[24 + 2] = 0x7F;
         B[17] = static_cast<uint8_t>(B[17] - (0x7F - Old));
       },
       "section runs past the file"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    Bytes B = FfsBytes;
    K.Mutate(B);
    emu::FirmwareFile F;
    std::string Error;
    EXPECT_FALSE(emu::ParseFirmwareFile(B.data(), B.size(), &F, &Error));
    // Matching the reason proves that the intended check refused the file, not an earlier one.
    EXPECT_NE(Error.find(K.Reason), std::string::npos) << Error;
  }
}

TEST(Depex, Evaluation) {
  const EFI_GUID Have = {1, 2, 3, {4}}, Lack = {5, 6, 7, {8}};
  // A lambda without captures converts to the plain function pointer the evaluator takes, so the
  // one GUID that counts as installed comes in through Ctx.
  bool (*Installed)(const EFI_GUID&, void*) = [](const EFI_GUID& G, void* Ctx) { return std::memcmp(&G, Ctx, sizeof G) == 0; };
  auto Push = [](Bytes& B, const EFI_GUID& G) {
    B.push_back(0x02);
    B.insert(B.end(), reinterpret_cast<const uint8_t*>(&G), reinterpret_cast<const uint8_t*>(&G) + sizeof G);
  };
  Bytes And, Or, Not;
  // Operands are pushed before their operator: Have gives true and Lack gives false, so AND (0x03)
  // ends false, OR (0x04) below ends true, and NOT (0x05) turns Lack into true. 0x08 ends each
  // expression.
  Push(And, Have), Push(And, Lack), And.insert(And.end(), {0x03, 0x08});
  Push(Or, Have), Push(Or, Lack), Or.insert(Or.end(), {0x04, 0x08});
  Push(Not, Lack), Not.insert(Not.end(), {0x05, 0x08});
  void* Ctx = const_cast<EFI_GUID*>(&Have);
  EXPECT_TRUE(emu::EvaluateDepex({0x06, 0x08}, Installed, Ctx));
  EXPECT_FALSE(emu::EvaluateDepex({0x07, 0x08}, Installed, Ctx));
  EXPECT_FALSE(emu::EvaluateDepex(And, Installed, Ctx));
  EXPECT_TRUE(emu::EvaluateDepex(Or, Installed, Ctx));
  EXPECT_TRUE(emu::EvaluateDepex(Not, Installed, Ctx));
  EXPECT_FALSE(emu::EvaluateDepex({0x06}, Installed, Ctx));              // no END
  EXPECT_FALSE(emu::EvaluateDepex({0x06, 0x08, 0x06}, Installed, Ctx));  // bytes after END
  EXPECT_FALSE(emu::EvaluateDepex({0x03, 0x08}, Installed, Ctx));        // AND on an empty stack
  EXPECT_FALSE(emu::EvaluateDepex({0x02, 0x01}, Installed, Ctx));        // truncated GUID
  EXPECT_FALSE(emu::EvaluateDepex({0x00, 0x08}, Installed, Ctx));        // BEFORE
}

TEST_F(FirmwareFileTest, MachineBootsTheDriverFromIt) {
  emu::MachineConfig C;
  C.DriverImage = Ffs;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS) << M.ImageError();
  EXPECT_TRUE(M.ImageBooted());
  EXPECT_EQ(M.SetVariable(u"FromFfs", EFI_GUID{9, 9, 9, {9}}, 7, {4}), EFI_SUCCESS);
}

// A dependency that does not hold keeps the driver from being dispatched.
TEST_F(FirmwareFileTest, FalseDependencyIsNotDispatched) {
  Bytes B = FfsBytes;
  // These two checks make sure that the dependency section comes first and starts with TRUE, so
  // the patch below hits the opcode just after the 4-byte section header.
  ASSERT_EQ(B[24 + 3], emu::kSectionMmDepex);
  ASSERT_EQ(B[24 + 4], 0x06);
  B[24 + 4] = 0x07;  // TRUE -> FALSE, data checksum kept right
  // The opcode rose by 1, so the checksum drops by 1; otherwise the file would be refused as
  // damaged before its dependency was evaluated.
  B[17] = static_cast<uint8_t>(B[17] - 1);
  const std::string Path = ::testing::TempDir() + "false-depex-" + std::to_string(getpid()) + ".ffs";
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the machine opens it.
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
  emu::MachineConfig C;
  C.DriverImage = Path;
  emu::Machine M(C);
  EXPECT_EQ(M.Boot(), EFI_NOT_READY);
  EXPECT_NE(M.ImageError().find("dependency"), std::string::npos) << M.ImageError();
  EXPECT_FALSE(M.ImageBooted());
  EXPECT_EQ(M.SmmVariable(), nullptr);
  std::remove(Path.c_str());
}

}  // namespace
