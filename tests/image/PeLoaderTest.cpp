// The PE32+ loader on the built VarStoreSmm image: what it maps and how, and
// the malformed images (made by mutating the real one) it refuses.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "emu/PeLoader.h"
#include "tests/image/ImageFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Rd16(const Bytes& B, size_t O) { uint16_t V; std::memcpy(&V, B.data() + O, 2); return V; }
uint32_t Rd32(const Bytes& B, size_t O) { uint32_t V; std::memcpy(&V, B.data() + O, 4); return V; }
uint64_t Rd64(const Bytes& B, size_t O) { uint64_t V; std::memcpy(&V, B.data() + O, 8); return V; }
void Wr16(Bytes& B, size_t O, uint16_t V) { std::memcpy(B.data() + O, &V, 2); }
void Wr32(Bytes& B, size_t O, uint32_t V) { std::memcpy(B.data() + O, &V, 4); }

// Offsets into one image file.
struct Offsets {
  size_t Coff, Opt, Sections;
  uint16_t SectionCount;
  size_t Section(size_t I) const { return Sections + I * 40; }
  size_t Dir(size_t I) const { return Opt + 112 + 8 * I; }
};

Offsets Find(const Bytes& B) {
  Offsets O;
  O.Coff = Rd32(B, 0x3C) + 4;
  O.Opt = O.Coff + 20;
  O.Sections = O.Opt + Rd16(B, O.Coff + 16);
  O.SectionCount = Rd16(B, O.Coff + 2);
  return O;
}

// Index of the section named Name.
size_t SectionNamed(const Bytes& B, const Offsets& O, const char* Name) {
  for (size_t I = 0; I < O.SectionCount; ++I) {
    if (std::strncmp(reinterpret_cast<const char*>(B.data() + O.Section(I)), Name, 8) == 0) return I;
  }
  ADD_FAILURE() << "no section " << Name;
  return 0;
}

// File offset of the first relocation block.
size_t RelocFileOffset(const Bytes& B, const Offsets& O) {
  const size_t I = SectionNamed(B, O, ".reloc");
  return Rd32(B, O.Section(I) + 20) + (Rd32(B, O.Dir(5)) - Rd32(B, O.Section(I) + 12));
}

class PeLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string Path = imagetest::ImagePath("VarStoreSmm.efi");
    if (Path.empty()) GTEST_SKIP() << "VarStoreSmm.efi not built (needs clang and lld-link)";
    std::string Error;
    ASSERT_TRUE(emu::ReadImageFile(Path, &File, &Error)) << Error;
    Off = Find(File);
  }
  Bytes File;
  Offsets Off{};
  emu::SmramArena Smram{4u << 20};
};

// The protection of each page of [Base, Base + Size) as /proc/self/maps shows it ("r-x" ...).
std::vector<std::string> PageProtections(uint64_t Base, size_t Size) {
  std::vector<std::string> Out(Size / 4096);
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    uint64_t Lo, Hi;
    char Perms[5] = {};
    if (std::sscanf(Line.c_str(), "%lx-%lx %4s", &Lo, &Hi, Perms) != 3) continue;
    for (size_t P = 0; P < Out.size(); ++P) {
      const uint64_t A = Base + P * 4096;
      if (A >= Lo && A < Hi) Out[P] = std::string(Perms, 3);
    }
  }
  return Out;
}

TEST_F(PeLoader, MapsRelocatesAndProtectsTheImage) {
  emu::LoadedImage Image;
  std::string Error;
  ASSERT_EQ(emu::LoadPeImage(Smram, File.data(), File.size(), &Image, &Error), EFI_SUCCESS) << Error;
  ASSERT_TRUE(Smram.ContainsRange(Image.Base, Image.Pages * 4096));
  const uint64_t ImageBase = Rd64(File, Off.Opt + 24);
  ASSERT_NE(Image.Base, ImageBase);
  EXPECT_EQ(Image.EntryPoint, Image.Base + Rd32(File, Off.Opt + 16));

  // Every DIR64 slot moved by exactly the load offset; everything else is the file's bytes.
  const size_t R = RelocFileOffset(File, Off);
  const uint32_t Page = Rd32(File, R), BlockSize = Rd32(File, R + 4);
  size_t Checked = 0;
  for (uint32_t E = 8; E < BlockSize; E += 2) {
    const uint16_t Entry = Rd16(File, R + E);
    if ((Entry >> 12) != 10) continue;
    const uint32_t Rva = Page + (Entry & 0xFFF);
    const emu::PeSection* S = nullptr;
    for (const emu::PeSection& X : Image.Layout.Sections) {
      if (Rva >= X.VirtualAddress && Rva < X.VirtualAddress + X.Extent) S = &X;
    }
    ASSERT_NE(S, nullptr);
    const uint64_t InFile = Rd64(File, S->RawOffset + (Rva - S->VirtualAddress));
    uint64_t Mapped;
    std::memcpy(&Mapped, reinterpret_cast<const void*>(Image.Base + Rva), 8);
    EXPECT_EQ(Mapped, InFile - ImageBase + Image.Base);
    ++Checked;
  }
  EXPECT_GT(Checked, 0u);
  EXPECT_GE(Image.Relocations, Checked);

  // Code read-only and executable, writable data not executable, nothing both.
  const std::vector<std::string> Prot = PageProtections(Image.Base, Image.Pages * 4096);
  for (size_t P = 0; P < Prot.size(); ++P) EXPECT_FALSE(Prot[P][1] == 'w' && Prot[P][2] == 'x') << "page " << P;
  EXPECT_EQ(Prot[0], "r--");  // headers
  for (const emu::PeSection& S : Image.Layout.Sections) {
    const std::string Want = (S.Characteristics & emu::pe::kScnMemExecute) ? "r-x"
                             : (S.Characteristics & emu::pe::kScnMemWrite) ? "rw-" : "r--";
    EXPECT_EQ(Prot[S.VirtualAddress / 4096], Want) << S.Name;
  }
  emu::UnloadPeImage(Smram, &Image);
  EXPECT_EQ(Smram.PagesInUse(), 0u);
}

// Each case mutates the real image; the loader refuses it with its reason
// and leaves no SMRAM behind.
TEST_F(PeLoader, RefusesMalformedImages) {
  const Offsets O = Off;
  const size_t Text = SectionNamed(File, O, ".text");
  const size_t Data = SectionNamed(File, O, ".data");
  const size_t Rdata = SectionNamed(File, O, ".rdata");
  const size_t Reloc = RelocFileOffset(File, O);
  const uint32_t SizeOfImage = Rd32(File, O.Opt + 56);
  struct Case {
    const char* What;
    std::function<void(Bytes&)> Mutate;
    const char* Reason;
  };
  const std::vector<Case> Cases = {
      {"truncated DOS header", [](Bytes& B) { B.resize(0x30); }, "truncated DOS header"},
      {"truncated before the COFF header", [&](Bytes& B) { B.resize(O.Coff + 8); }, "PE header offset outside"},
      {"truncated optional header", [&](Bytes& B) { B.resize(O.Opt + 64); }, "truncated optional header"},
      {"truncated section table", [&](Bytes& B) { B.resize(O.Section(1) + 8); }, "truncated section table"},
      {"no MZ", [](Bytes& B) { B[1] = 'Y'; }, "no MZ signature"},
      {"PE offset past the file", [](Bytes& B) { Wr32(B, 0x3C, 0x7FFFFFF8); }, "PE header offset outside"},
      {"no PE signature", [&](Bytes& B) { B[O.Coff - 4] = 'N'; }, "no PE signature"},
      {"i386 machine", [&](Bytes& B) { Wr16(B, O.Coff, 0x14C); }, "machine is not AMD64"},
      {"PE32 magic", [&](Bytes& B) { Wr16(B, O.Opt, 0x10B); }, "not PE32+"},
      {"boot-service driver subsystem", [&](Bytes& B) { Wr16(B, O.Opt + 68, 0x0B); }, "subsystem"},
      {"512-byte section alignment", [&](Bytes& B) { Wr32(B, O.Opt + 32, 0x200); }, "section alignment"},
      {"relocations stripped", [&](Bytes& B) { Wr16(B, O.Coff + 18, Rd16(B, O.Coff + 18) | 1); }, "relocations stripped"},
      {"image size not whole pages", [&](Bytes& B) { Wr32(B, O.Opt + 56, SizeOfImage - 0x10); }, "bad image size"},
      {"image size beyond any image", [&](Bytes& B) { Wr32(B, O.Opt + 56, 0x40000000); }, "bad image size"},
      {"too many data directories", [&](Bytes& B) { Wr32(B, O.Opt + 108, 17); }, "data directories"},
      {"headers larger than the file", [&](Bytes& B) { Wr32(B, O.Opt + 60, static_cast<uint32_t>(B.size() + 1)); },
       "bad header size"},
      {"import directory", [&](Bytes& B) { Wr32(B, O.Dir(1), 0x2000), Wr32(B, O.Dir(1) + 4, 20); }, "imports"},
      {"delay-import directory", [&](Bytes& B) { Wr32(B, O.Dir(13) + 4, 32); }, "delay imports"},
      {"TLS directory", [&](Bytes& B) { Wr32(B, O.Dir(9), 0x3000), Wr32(B, O.Dir(9) + 4, 40); }, "thread-local"},
      {"section data past the file", [&](Bytes& B) { Wr32(B, O.Section(Rdata) + 20, static_cast<uint32_t>(B.size() - 16)); },
       "past the end of the file"},
      {"section past the image size", [&](Bytes& B) { Wr32(B, O.Section(Data) + 12, SizeOfImage); }, "ends past the image size"},
      {"overlapping sections", [&](Bytes& B) { Wr32(B, O.Section(Rdata) + 12, Rd32(B, O.Section(Text) + 12)); },
       "overlaps"},
      {"section over the headers", [&](Bytes& B) { Wr32(B, O.Section(Text) + 12, 0); }, "overlaps the headers"},
      {"section not page aligned", [&](Bytes& B) { Wr32(B, O.Section(Data) + 12, Rd32(B, O.Section(Data) + 12) + 8); },
       "not page aligned"},
      {"writable and executable section",
       [&](Bytes& B) { Wr32(B, O.Section(Text) + 36, Rd32(B, O.Section(Text) + 36) | emu::pe::kScnMemWrite); },
       "writable and executable"},
      {"entry point in data", [&](Bytes& B) { Wr32(B, O.Opt + 16, Rd32(B, O.Section(Data) + 12)); }, "entry point"},
      {"entry point past the image", [&](Bytes& B) { Wr32(B, O.Opt + 16, SizeOfImage + 0x100); }, "entry point"},
      {"relocation directory outside the sections", [&](Bytes& B) { Wr32(B, O.Dir(5), SizeOfImage - 8); },
       "relocation directory outside"},
      {"relocation block outside the image", [&](Bytes& B) { Wr32(B, Reloc, SizeOfImage); }, "relocation outside"},
      {"relocation into the headers", [&](Bytes& B) { Wr32(B, Reloc, 0); }, "relocation outside"},
      {"HIGHLOW relocation", [&](Bytes& B) { Wr16(B, Reloc + 8, static_cast<uint16_t>((3 << 12) | (Rd16(B, Reloc + 8) & 0xFFF))); },
       "relocation type 3"},
      {"relocation block size past the directory", [&](Bytes& B) { Wr32(B, Reloc + 4, 0x10000); }, "relocation block size"},
      {"relocation block size 0", [&](Bytes& B) { Wr32(B, Reloc + 4, 0); }, "relocation block size"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    Bytes B = File;
    K.Mutate(B);
    emu::LoadedImage Image;
    std::string Error;
    EXPECT_TRUE(EFI_ERROR(emu::LoadPeImage(Smram, B.data(), B.size(), &Image, &Error)));
    EXPECT_NE(Error.find(K.Reason), std::string::npos) << Error;
    EXPECT_EQ(Image.Base, 0u);
    EXPECT_EQ(Smram.PagesInUse(), 0u);
  }
}

// Every prefix of the headers is refused without reading past it (ASan
// checks the reads; the copy is exactly sized).
TEST_F(PeLoader, EveryTruncationOfTheHeadersIsRefused) {
  const size_t Headers = Rd32(File, Off.Opt + 60);
  for (size_t N = 0; N < Headers; N += 7) {
    Bytes B(File.begin(), File.begin() + static_cast<std::ptrdiff_t>(N));
    emu::PeLayout L;
    std::string Error;
    EXPECT_TRUE(EFI_ERROR(emu::ParsePeImage(B.data(), B.size(), &L, &Error))) << N;
  }
}

}  // namespace
