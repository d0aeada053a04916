// Store-access layer: header rules, scratch pool, memory store operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "emu/StoreImage.h"
#include "tests/access/AccessFixture.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/StoreAccessOps.h"

using namespace accesstest;
using Bytes = std::vector<uint8_t>;

namespace {

// The pool cuts its buffer into three equal blocks, here 0x30002 / 3 = 0x10000 bytes each. InUse
// holds one bit per block, so that single field shows the whole allocation state.
TEST(StoreAccessScratch, BlocksAreHandedOutInOrderAndOnlyExactFreesCount) {
  std::vector<uint8_t> Buf(3 * 0x10000 + 2);  // the two spare bytes belong to no block
  vs::ScratchPool Pool{Buf.data(), static_cast<UINT32>(Buf.size()), 0};
  EXPECT_EQ(vs::ScratchBlockSize(&Pool), 0x10000u);
  // One byte more than a block is refused although all three blocks are free: a request cannot
  // span neighbouring blocks.
  EXPECT_EQ(vs::ScratchAlloc(&Pool, 0x10001), nullptr);

  UINT8* A = vs::ScratchAlloc(&Pool, 0x10000);
  UINT8* B = vs::ScratchAlloc(&Pool, 1);
  // A request for 0 bytes still takes a whole block, which is why the next request finds none
  // left.
  UINT8* C = vs::ScratchAlloc(&Pool, 0);
  EXPECT_EQ(A, Buf.data());
  EXPECT_EQ(B, Buf.data() + 0x10000);
  EXPECT_EQ(C, Buf.data() + 0x20000);
  EXPECT_EQ(vs::ScratchAlloc(&Pool, 16), nullptr) << "fourth concurrent request";

  vs::ScratchFree(&Pool, B + 1);
  // 0x30000 is where a fourth block would start. The spare bytes put it inside the buffer, so a
  // check against the buffer's end alone would not reject it.
  vs::ScratchFree(&Pool, Buf.data() + 0x30000);
  EXPECT_EQ(vs::ScratchAlloc(&Pool, 16), nullptr) << "addresses that start no block are ignored";
  vs::ScratchFree(&Pool, B);
  EXPECT_EQ(vs::ScratchAlloc(&Pool, 16), B);
  vs::ScratchFree(&Pool, A);
  vs::ScratchFree(&Pool, B);
  vs::ScratchFree(&Pool, C);
  EXPECT_EQ(Pool.InUse, 0);

  vs::ScratchPool Absent{nullptr, 0x30000, 0};
  EXPECT_EQ(vs::ScratchAlloc(&Absent, 1), nullptr);
  vs::ScratchPool Tiny{Buf.data(), 2, 0};  // blocks of 0 bytes
  // 2 / 3 rounds down to 0, and a pool with empty blocks refuses even a 0-byte request.
  EXPECT_EQ(vs::ScratchAlloc(&Tiny, 0), nullptr);
}

struct HeaderCase {
  UINT16 ExtOffset;
  UINT32 ExtSize;
  UINT32 Expected;
};

// Without an extension (offset 0) the length is the fixed 72 bytes. Otherwise it is offset plus
// size, rounded up to a multiple of 8: 72 + 20 = 92 gives 96, and 212 + 160 = 372 gives 376.
// Offsets outside 72 to 212 and sizes outside 20 to 160 give 0, meaning no usable header.
TEST(StoreAccessHeader, HeaderLengthFollowsTheExtensionHeader) {
  // In the last row 212 + 0xFFFFFFFF wraps to 211 in 32 bits, so the size has to be checked by
  // itself and not only through the sum.
  const HeaderCase Cases[] = {
      {0, 0, 72},        {0x48, 0x14, 0x60}, {72, 20, 96},  {100, 21, 128}, {212, 160, 376},
      {71, 20, 0},       {213, 20, 0},       {72, 19, 0},   {72, 161, 0},   {212, 0xFFFFFFFF, 0},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Image(0x1000, 0xFF);
    WriteStoreHeader(Image.data(), Image.size(), 0xF0, C.ExtOffset, C.ExtSize);
    EXPECT_EQ(vs::StoreHeaderLength(Image.data()), C.Expected) << C.ExtOffset << "/" << C.ExtSize;
  }

  std::vector<uint8_t> Image(0x1000, 0xFF);
  WriteStoreHeader(Image.data(), Image.size(), 0xF0);
  smmenv::WriteU32(Image.data() + 0x28, 0x4856465E);
  EXPECT_EQ(vs::StoreHeaderLength(Image.data()), 0u) << "signature";
  // The header is written anew so that the length field is the only damage in the second check.
  WriteStoreHeader(Image.data(), Image.size(), 0xF0);
  smmenv::WriteU16(Image.data() + 0x30, 0x50);
  EXPECT_EQ(vs::StoreHeaderLength(Image.data()), 0u) << "header length";
}

TEST(StoreAccessHeader, BoundedLengthNeedsTheFileHeaderInsideTheImage) {
  std::vector<uint8_t> Image(0x1000, 0xFF);
  WriteStoreHeader(Image.data(), Image.size(), 0xF0);
  // The 24-byte file header follows the volume header, so the image must hold 72 + 24 = 96 bytes;
  // 95 is one short. With the largest extension the limit becomes 376 + 24 = 400.
  EXPECT_EQ(vs::StoreHeaderLengthIn(Image.data(), 95), 0u);
  EXPECT_EQ(vs::StoreHeaderLengthIn(Image.data(), 96), 72u);
  EXPECT_EQ(vs::StoreHeaderLengthIn(Image.data(), 0x30), 0u) << "fixed fields not inside";

  WriteStoreHeader(Image.data(), Image.size(), 0xF0, 212, 160);
  EXPECT_EQ(vs::StoreHeaderLengthIn(Image.data(), 399), 0u);
  EXPECT_EQ(vs::StoreHeaderLengthIn(Image.data(), 400), 376u);
  // The extension starts at 212 and its size field ends at 232, so an image of 230 bytes must be
  // refused before that field is read.
  EXPECT_EQ(vs::StoreHeaderLengthIn(Image.data(), 230), 0u) << "extension size field not inside";
}

TEST(StoreAccessHeader, ImageStateAndStatePointer) {
  std::vector<uint8_t> Image(0x1000, 0xFF);
  EXPECT_EQ(vs::ImageState(Image.data()), vs::STATE_HEADER_INVALID) << "no header";
  WriteStoreHeader(Image.data(), Image.size(), 0xFF);
  EXPECT_EQ(vs::ImageState(Image.data()), vs::STATE_HEADER_INVALID) << "no state";
  WriteStoreHeader(Image.data(), Image.size(), 0xF0);
  // ImageState returns the complement of the stored byte, so 0xF0 reads as 0x0F. The byte sits 23
  // bytes into the file header, at 72 + 23 = 95 here and at 376 + 23 = 399 for the largest header.
  EXPECT_EQ(vs::ImageState(Image.data()), 0x0F);
  // The largest header puts the state byte at the last probed offset.
  WriteStoreHeader(Image.data(), Image.size(), 0xF8, 212, 160);
  EXPECT_EQ(Image[399], 0xF8);
  EXPECT_EQ(vs::ImageState(Image.data()), 0x07);

  struct {
    UINT8 Byte, Mask, Expected;
  } Cases[] = {{0xF8, 0x08, 0xF0}, {0xFC, 0x1C, 0xE0}, {0xFC, 0x0C, 0xF0}, {0xF0, 0x1C, 0xE0}};
  // StatePointer only computes the new value, by clearing the mask bits. The last case tells this
  // from toggling: 0xF0 with mask 0x1C gives 0xE0, while an exclusive-or would give 0xEC.
  for (const auto& C : Cases) {
    WriteStoreHeader(Image.data(), Image.size(), C.Byte, 0x48, 0x14);
    UINT8* P = nullptr;
    UINT8 V = 0;
    ASSERT_EQ(vs::StatePointer(Image.data(), C.Mask, &P, &V), EFI_SUCCESS);
    EXPECT_EQ(P, Image.data() + 0x60 + 23);
    EXPECT_EQ(V, C.Expected);
    EXPECT_EQ(*P, C.Byte) << "the image is not changed";
  }
  std::vector<uint8_t> Blank(0x1000, 0xFF);
  UINT8* P = nullptr;
  UINT8 V = 0;
  EXPECT_EQ(vs::StatePointer(Blank.data(), 0x08, &P, &V), EFI_DEVICE_ERROR);
}

// A header the driver writes when it formats is the one a firmware build
// lays out, byte for byte: readers that check the volume checksum or adopt
// the store by its file name take it. A sound header is never touched.
TEST(StoreAccessHeader, EnsureHeaderWritesTheWholeAreaHeaderOnlyWhenNeeded) {
  constexpr size_t kSize = 0x1000;
  const Bytes Full = emu::StoreHeader(kSize, vs::STATE_BYTE_IN_FORCE);
  auto Header = [&](const std::vector<uint8_t>& Image) { return Bytes(Image.begin(), Image.begin() + Full.size()); };
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Make;
  };
  const Case Rewritten[] = {
      {"blank", [](std::vector<uint8_t>&) {}},
      {"volume header of another length", [&](std::vector<uint8_t>& I) {
         Bytes H = emu::StoreHeader(kSize / 2, vs::STATE_BYTE_IN_FORCE);
         std::memcpy(I.data(), H.data(), H.size());
       }},
      {"a torn header write: block map, checksums and state blank", [&](std::vector<uint8_t>& I) {
         std::memcpy(I.data(), Full.data(), Full.size());
         std::memset(I.data() + 0x38, 0xFF, Full.size() - 0x38);
       }},
      {"an area left being rebuilt", [](std::vector<uint8_t>& I) {
         Bytes H = emu::StoreHeader(kSize, vs::STATE_BYTE_REBUILDING);
         std::memcpy(I.data(), H.data(), H.size());
       }},
      {"minimal header with an extension, wrong length", [](std::vector<uint8_t>& I) {
         WriteStoreHeader(I.data(), kSize / 2, 0xF8, 0x48, 0x14);
       }},
  };
  for (const Case& C : Rewritten) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> Image(kSize, 0xFF);
    C.Make(Image);
    EXPECT_FALSE(vs::EnsureHeader(Image.data(), Image.size()));
    EXPECT_EQ(Header(Image), Full);
    EXPECT_TRUE(vs::EnsureHeader(Image.data(), Image.size()));
  }

  // A size that is no multiple of the block size is one block; the volume
  // checksum and the file size still hold.
  {
    std::vector<uint8_t> Image(0x1234, 0xFF);
    EXPECT_FALSE(vs::EnsureHeader(Image.data(), Image.size()));
    EXPECT_EQ(emu::Sum16(Image.data(), 72), 0);
    EXPECT_EQ(smmenv::ReadU32(Image.data() + 0x38), 1u);
    EXPECT_EQ(smmenv::ReadU32(Image.data() + 0x3C), 0x1234u);
    EXPECT_EQ(smmenv::ReadU24(Image.data() + 72 + 20), 0x1234u - 72);
  }

  // An extended volume header of the right length with a blank state keeps
  // its volume header; the file header behind it is written whole.
  {
    std::vector<uint8_t> Image(kSize, 0xFF);
    const UINT32 L = WriteStoreHeader(Image.data(), kSize, 0xFF, 0x48, 0x14);
    ASSERT_EQ(L, 0x60u);
    const Bytes Volume(Image.begin(), Image.begin() + L);
    EXPECT_FALSE(vs::EnsureHeader(Image.data(), Image.size()));
    EXPECT_EQ(Bytes(Image.begin(), Image.begin() + L), Volume);
    const uint8_t* F = Image.data() + L;
    EXPECT_EQ(std::memcmp(F, &vs::gNvarStoreFileGuid, 16), 0);
    EXPECT_EQ(F[18], vs::FFS_TYPE_RAW);
    EXPECT_EQ(smmenv::ReadU24(F + 20), kSize - L);
    EXPECT_EQ(F[23], vs::STATE_BYTE_IN_FORCE);
    Bytes Summed(F, F + 24);
    Summed[17] = Summed[23] = 0;
    EXPECT_EQ(emu::Sum8(Summed.data(), Summed.size()), 0);
  }

  // Sound headers are kept as they are: the tool's, an extended one, and the
  // minimal one earlier formats wrote (no file name, no checksums).
  {
    std::vector<uint8_t> Image(kSize, 0xFF);
    std::memcpy(Image.data(), Full.data(), Full.size());
    std::vector<uint8_t> Before = Image;
    EXPECT_TRUE(vs::EnsureHeader(Image.data(), Image.size()));
    EXPECT_EQ(Image, Before);
    WriteStoreHeader(Image.data(), Image.size(), 0xF8, 0x48, 0x14);
    Before = Image;
    EXPECT_TRUE(vs::EnsureHeader(Image.data(), Image.size()));
    EXPECT_EQ(Image, Before);
    std::fill(Image.begin(), Image.end(), 0xFF);
    smmenv::WriteU64(Image.data() + 0x20, kSize);
    smmenv::WriteU32(Image.data() + 0x28, 0x4856465F);
    smmenv::WriteU16(Image.data() + 0x30, 72);
    smmenv::WriteU16(Image.data() + 0x34, 0);
    Image[95] = 0xF0;
    Before = Image;
    EXPECT_TRUE(vs::EnsureHeader(Image.data(), Image.size()));
    EXPECT_EQ(Image, Before);
  }
}

// The arguments are complemented states as ImageState returns them. A state is valid when bits 0
// to 2 are all set and 0x20 is clear. If one side is valid it wins; if both are, the lower value
// wins and a tie goes to main, so 0x0F against 0x07 picks the backup.
TEST(StoreAccessHeader, MainIsCurrentTable) {
  struct {
    UINT8 Main, Backup;
    bool Current, BackupValid;
  } Cases[] = {
      {0x0F, 0x1F, true, true},   // backup retired
      {0x1F, 0x0F, false, true},  // main retired
      {0x0F, 0x07, false, true},  // main marked for update, backup complete
      {0x0F, 0x0F, true, true},   // both marked: main
      {0x03, 0x0F, false, true},  // main being rebuilt
      {0x07, 0x0F, true, true},   // main complete
      {0x07, 0x07, true, true},
      {0x1F, 0x1F, true, true},
      {0x0F, 0x20, true, false},
      {0x0F, 0x03, true, false},
      {0x20, 0x0F, false, true},
      {0x20, 0x20, false, false},
      {0x0B, 0x20, false, false},  // data-valid bit clear
      {0x2F, 0x0F, false, true},   // header-invalid bit set
  };
  for (const auto& C : Cases) {
    // Starting from the opposite of the expected value proves that the function writes its output
    // in each case.
    bool BackupValid = !C.BackupValid;
    EXPECT_EQ(vs::MainIsCurrent(C.Main, C.Backup, &BackupValid), C.Current) << std::hex << int(C.Main) << "/" << int(C.Backup);
    EXPECT_EQ(BackupValid, C.BackupValid) << std::hex << int(C.Main) << "/" << int(C.Backup);
  }
  EXPECT_TRUE(vs::IsValidState(0x07));
  EXPECT_FALSE(vs::IsValidState(0x3F));
}

TEST(StoreAccessRam, OperationsWorkOnTheImageAlone) {
  TestDriver Drv;
  vs::StoreAccessOps* Ops = &Drv->RamOps.Ops;
  std::vector<uint8_t> Image(0x1000, 0x11);
  EXPECT_TRUE(Ops->BeginUpdate(Ops, Image.data(), Image.size()));
  EXPECT_TRUE(Ops->EraseRange(Ops, Image.data() + 0x10, 0x20));
  EXPECT_EQ(Image[0x0F], 0x11);
  EXPECT_EQ(Image[0x10], 0xFF);
  EXPECT_EQ(Image[0x2F], 0xFF);
  EXPECT_EQ(Image[0x30], 0x11);
  const UINT8 Src[3] = {1, 2, 3};
  EXPECT_TRUE(Ops->ProgramRange(Ops, Image.data() + 0x40, 3, Src));
  EXPECT_EQ(std::memcmp(Image.data() + 0x40, Src, 3), 0);
  // Source and destination may be the same address, as when a record is assembled in the image and
  // then programmed from there.
  EXPECT_TRUE(Ops->ProgramRange(Ops, Image.data() + 0x40, 3, Image.data() + 0x40));
  EXPECT_TRUE(Ops->EndUpdate(Ops, Image.data(), Image.size()));
  UINT32 HeaderSize = 7;
  EXPECT_EQ(Ops->FinishFormat(Ops, FALSE, Image.data()), EFI_SUCCESS);
  EXPECT_EQ(Ops->CheckStore(Ops, Image.data()), EFI_SUCCESS);
  EXPECT_EQ(Ops->LoadStore(Ops, Image.data(), Image.size(), FALSE, &HeaderSize), EFI_SUCCESS);
  EXPECT_EQ(HeaderSize, 7u) << "nothing is loaded";
  EXPECT_EQ(Ops->ConvertStorePointers(Ops, Image.data()), EFI_SUCCESS);
}

TEST(StoreAccessRam, FormatKeepsAHeaderAndReportsOutsideRuntime) {
  TestDriver Drv;
  vs::StoreAccessOps* Ops = &Drv->RamOps.Ops;

  std::vector<uint8_t> Image(0x1000, 0x22);
  WriteStoreHeader(Image.data(), Image.size(), 0xF0, 0x48, 0x14);
  std::memset(Image.data() + 0x200, 0x22, 0x100);
  std::vector<uint8_t> Before = Image;
  EXPECT_EQ(Ops->FormatStore(Ops, Image.data(), Image.size()), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Image.data(), Before.data(), 0x60 + 24), 0) << "volume and file header kept";
  // Formatting keeps 0x60 + 24 = 0x78 bytes, the volume header with its extension and the file
  // header, and erases the rest.
  EXPECT_EQ(std::vector<uint8_t>(Image.begin() + 0x78, Image.end()), std::vector<uint8_t>(Image.size() - 0x78, 0xFF));
  EXPECT_EQ(FormatReports(), 1u);

  // Without a header, the whole image is emptied; at runtime nothing is reported.
  Drv->Runtime = 1;
  std::vector<uint8_t> Plain(0x100, 0x33);
  EXPECT_EQ(Ops->FormatStore(Ops, Plain.data(), Plain.size()), EFI_SUCCESS);
  EXPECT_EQ(Plain, std::vector<uint8_t>(0x100, 0xFF));
  EXPECT_EQ(FormatReports(), 1u);

  // A header whose file header would not fit is no header: nothing is kept, nothing read beyond.
  std::vector<uint8_t> Small(0x60, 0x44);
  WriteStoreHeader(Small.data(), 0x60, 0xF0);
  // The header needs 72 + 24 = 0x60 bytes but the call passes 0x5F, so it does not count and all
  // bytes passed are erased.
  EXPECT_EQ(Ops->FormatStore(Ops, Small.data(), 0x5F), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Small.begin(), Small.begin() + 0x5F), std::vector<uint8_t>(0x5F, 0xFF));
}

}  // namespace
