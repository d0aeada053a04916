// Repairs LoadStore and FormatStore make to a flash store's state bytes: an
// image another writer left complete is adopted for good (the area left behind
// is retired, so a later load cannot fall back to it), and a header whose state
// byte a torn write left blank is rewritten in force.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/access/AccessFixture.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/store/StoreAccessOps.h"

using namespace accesstest;

namespace {

const EFI_GUID kGuid = MakeGuid(7);
constexpr size_t kArea = 0x4000;
constexpr UINT8 kBlank = 0xFF;  // no image at all in the area

// Lays an image holding one variable Name into area Index (0: A, 1: B), or
// leaves the area erased when StateByte is kBlank.
void Plant(FlashStore& Fs, int Index, UINT8 StateByte, const char16_t* Name) {
  if (StateByte == kBlank) return;
  std::vector<uint8_t> Buf(kArea, 0xFF);
  WriteStoreHeader(Buf.data(), Buf.size(), StateByte);
  vs::VarStoreInfo S{};
  DescribeMemoryStore(*Fs.Driver, &S, Buf.data(), Buf.size(), 96, vs::STORE_NV);
  ASSERT_EQ(vs::AppendRecord(Name, &kGuid, NV_BS_RT, 4, "data", &S, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  std::memcpy(Fs.Flash->Data() + Index * kArea, Buf.data(), Buf.size());
}

bool Has(FlashStore& Fs, const char16_t* Name) {
  bool Found = false;
  ReadVar(&Fs.Store, Name, kGuid, &Found);
  return Found;
}

// A reset: power back, a fresh FlashStoreOps over the same device, the boot's load.
EFI_STATUS Reboot(FlashStore& Fs) {
  Fs.Flash->Restart();
  Fs.Attach();
  return Fs.Load(false);
}

struct AdoptCase {
  const char* What;
  UINT8 A, B;       // state bytes planted (kBlank: area erased)
  int Kept;         // area the load must keep: 0 A, 1 B
  UINT8 LeftAfter;  // state byte of the other area after the load
};

const AdoptCase kAdoptCases[] = {
    {"B complete, A in force", vs::STATE_BYTE_IN_FORCE, vs::STATE_BYTE_COMPLETE, 1, vs::STATE_BYTE_RETIRED},
    {"both complete", vs::STATE_BYTE_COMPLETE, vs::STATE_BYTE_COMPLETE, 0, vs::STATE_BYTE_RETIRED},
    {"A complete, B in force", vs::STATE_BYTE_COMPLETE, vs::STATE_BYTE_IN_FORCE, 0, vs::STATE_BYTE_RETIRED},
    {"B complete, A already retired", vs::STATE_BYTE_RETIRED, vs::STATE_BYTE_COMPLETE, 1, vs::STATE_BYTE_RETIRED},
    {"B complete, A erased", kBlank, vs::STATE_BYTE_COMPLETE, 1, kBlank},
};

UINTN AreaOf(const FlashStore& Fs, int Index) { return Index == 0 ? Fs.AreaA : Fs.AreaB; }
const char16_t* NameIn(int Index) { return Index == 0 ? u"InA" : u"InB"; }

TEST(FlashStoreRepairAdopt, CompleteImageStaysInForceAfterAWriteAndAReset) {
  for (const AdoptCase& C : kAdoptCases) {
    SCOPED_TRACE(C.What);
    TestDriver Drv;
    FlashStore Fs(Drv, kArea, true);
    Plant(Fs, 0, C.A, u"InA");
    Plant(Fs, 1, C.B, u"InB");
    const UINTN Kept = AreaOf(Fs, C.Kept), Left = AreaOf(Fs, 1 - C.Kept);

    ASSERT_EQ(Fs.Load(false), vs::StoreRemarked);
    EXPECT_EQ(Fs.Ops().MainArea, Kept);
    EXPECT_EQ(Fs.StateByteOf(Kept), vs::STATE_BYTE_IN_FORCE);
    EXPECT_EQ(Fs.Flash->Data()[Fs.Flash->OffsetOf(Left) + 95], C.LeftAfter);
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
    EXPECT_EQ(Fs.AccessOps()->CheckStore(Fs.AccessOps(), Fs.Image.data()), EFI_SUCCESS);
    EXPECT_EQ(FlashErrors(), 0u);

    ASSERT_EQ(vs::AppendRecord(u"Later", &kGuid, NV_BS_RT, 4, "more", &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    // The next boot finds the same area in force, the write in it, nothing to repair.
    Fs.Flash->ResetStats();
    EXPECT_EQ(Reboot(Fs), EFI_SUCCESS);
    EXPECT_EQ(Fs.Flash->Stats().Writes + Fs.Flash->Stats().Erases, 0u);
    EXPECT_EQ(Fs.Ops().MainArea, Kept);
    EXPECT_TRUE(Has(Fs, u"Later"));
    EXPECT_TRUE(Has(Fs, NameIn(C.Kept)));
    EXPECT_FALSE(Has(Fs, NameIn(1 - C.Kept)));
  }
}

// A reset at any step of the adopting load, torn in any mode: the next boot
// keeps the complete image, and from then on it stays in force.
TEST(FlashStoreRepairAdopt, PowerCutAtEveryStepKeepsTheCompleteImage) {
  for (int Row : {0, 1}) {
    const AdoptCase& C = kAdoptCases[Row];
    for (emu::CutMode Mode : {emu::CutMode::Prefix, emu::CutMode::RandomBits, emu::CutMode::PartialErase}) {
      size_t Cuts = 0;
      for (uint64_t N = 1;; ++N) {
        std::string Where = std::string(C.What) + ", " + emu::CutModeName(Mode) + " cut at " + std::to_string(N);
        TestDriver Drv;
        FlashStore Fs(Drv, kArea, true);
        Plant(Fs, 0, C.A, u"InA");
        Plant(Fs, 1, C.B, u"InB");
        const UINTN Kept = AreaOf(Fs, C.Kept);
        Fs.Flash->CutPowerAt(N, Mode, N * 104729 + static_cast<uint64_t>(Mode));
        EFI_STATUS First = Fs.Load(false);
        bool Cut = Fs.Flash->PowerLost();
        if (!Cut) {
          Fs.Flash->ClearFaults();
          EXPECT_EQ(First, vs::StoreRemarked) << Where;
        }
        Cuts += Cut ? 1 : 0;

        EXPECT_FALSE(EFI_ERROR(Reboot(Fs))) << Where;
        EXPECT_EQ(Fs.Ops().MainArea, Kept) << Where;
        EXPECT_TRUE(Has(Fs, NameIn(C.Kept))) << Where;
        EXPECT_FALSE(Has(Fs, NameIn(1 - C.Kept))) << Where;
        ASSERT_EQ(vs::AppendRecord(u"Later", &kGuid, NV_BS_RT, 4, "more", &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS)
            << Where;
        EXPECT_EQ(Reboot(Fs), EFI_SUCCESS) << Where;
        EXPECT_EQ(Fs.Ops().MainArea, Kept) << Where;
        EXPECT_TRUE(Has(Fs, u"Later")) << Where;
        if (!Cut) break;
        ASSERT_LT(N, 50u);
      }
      // Probes, read, retire (enable, write, disable), mark (enable, write, disable).
      EXPECT_EQ(Cuts, 9u) << C.What << ", " << emu::CutModeName(Mode);
    }
  }
}

// The flash refuses a step of the adopting load. Retiring the left area fails:
// reported, the store still loads with the complete image, which keeps winning
// until a later load retires the other area. Marking fails after the retire:
// a device error, and the next boot keeps the complete image.
TEST(FlashStoreRepairAdopt, FailedStateWrites) {
  struct {
    const char* What;
    uint64_t Op;  // 1-based: probe A, probe B, read, enable, retire, disable, enable, mark, disable
    EFI_STATUS Expect;
    UINT8 LeftByte, KeptByte;
  } Cases[] = {
      {"retire: write enable refused", 4, EFI_SUCCESS, vs::STATE_BYTE_IN_FORCE, vs::STATE_BYTE_COMPLETE},
      {"retire: write refused", 5, EFI_SUCCESS, vs::STATE_BYTE_IN_FORCE, vs::STATE_BYTE_COMPLETE},
      {"mark: write enable refused", 7, EFI_DEVICE_ERROR, vs::STATE_BYTE_RETIRED, vs::STATE_BYTE_COMPLETE},
      {"mark: write refused", 8, EFI_DEVICE_ERROR, vs::STATE_BYTE_RETIRED, vs::STATE_BYTE_COMPLETE},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TestDriver Drv;
    FlashStore Fs(Drv, kArea, true);
    Plant(Fs, 0, vs::STATE_BYTE_IN_FORCE, u"InA");
    Plant(Fs, 1, vs::STATE_BYTE_COMPLETE, u"InB");
    Fs.Flash->FailOperation(C.Op);
    EFI_STATUS St = Fs.Load(false);
    Fs.Flash->ClearFaults();
    EXPECT_EQ(St, C.Expect);
    EXPECT_EQ(FlashErrors(), 1u);
    EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaB);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaA), C.LeftByte);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaB), C.KeptByte);
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();

    const bool Loaded = !EFI_ERROR(St);
    if (Loaded) {
      // Consistent and writable as it stands.
      EXPECT_EQ(Fs.Store.HeaderSize, 96u);
      EXPECT_EQ(Fs.AccessOps()->CheckStore(Fs.AccessOps(), Fs.Image.data()), EFI_SUCCESS);
      ASSERT_EQ(vs::AppendRecord(u"Later", &kGuid, NV_BS_RT, 4, "more", &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    }
    // The next boot finishes the adoption.
    EXPECT_EQ(Reboot(Fs), vs::StoreRemarked);
    EXPECT_EQ(Fs.Ops().MainArea, Fs.AreaB);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaA), vs::STATE_BYTE_RETIRED);
    EXPECT_EQ(Fs.StateByteOf(Fs.AreaB), vs::STATE_BYTE_IN_FORCE);
    EXPECT_TRUE(Has(Fs, u"InB"));
    EXPECT_EQ(Has(Fs, u"Later"), Loaded);
  }
}

// A torn header write leaves the volume header whole and the state byte blank.
// The repairing load formats the store with its header kept and the state in
// force, so the store checks consistent and the next load repairs nothing.
TEST(FlashStoreRepairHeader, BlankStateByteIsFormattedInForce) {
  struct {
    const char* What;
    bool TwoAreas;
    UINT16 ExtOffset;
    UINT32 ExtSize;
    UINT32 HeaderLength;
  } Cases[] = {
      {"one area", false, 0, 0, 72},
      {"one area, extension header", false, 0x48, 0x14, 96},
      {"two areas", true, 0, 0, 72},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TestDriver Drv;
    FlashStore Fs(Drv, kArea, C.TwoAreas);
    uint8_t* A = Fs.Flash->Data();
    ASSERT_EQ(WriteStoreHeader(A, kArea, 0xFF, C.ExtOffset, C.ExtSize), C.HeaderLength);
    std::memset(A + C.HeaderLength + 24, 0x5A, 64);  // debris behind the header

    ASSERT_EQ(Fs.Load(false), vs::StoreFormatted);
    EXPECT_EQ(Fs.Store.HeaderSize, C.HeaderLength + 24);
    EXPECT_EQ(Fs.StateByteOf(Fs.Ops().MainArea, C.HeaderLength), vs::STATE_BYTE_IN_FORCE);
    if (C.TwoAreas) {
      EXPECT_EQ(Fs.StateByteOf(Fs.Ops().BackupArea, C.HeaderLength), vs::STATE_BYTE_RETIRED);
    }
    EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
    EXPECT_EQ(Fs.Store.Free, Fs.Store.Begin + C.HeaderLength + 24);
    EXPECT_EQ(Fs.AccessOps()->CheckStore(Fs.AccessOps(), Fs.Image.data()), EFI_SUCCESS);

    ASSERT_EQ(vs::AppendRecord(u"Later", &kGuid, NV_BS_RT, 4, "more", &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    Fs.Flash->ResetStats();
    EXPECT_EQ(Reboot(Fs), EFI_SUCCESS);
    EXPECT_EQ(Fs.Flash->Stats().Writes + Fs.Flash->Stats().Erases, 0u);
    EXPECT_TRUE(Has(Fs, u"Later"));
  }
}

// FormatStore itself, on an image whose header is valid and whose state is
// not: the header it writes carries the in-force state, on one area as on two
// (there on the area left, which FinishFormat then retires).
TEST(FlashStoreRepairHeader, FormatWritesTheInForceStateWhenTheImageHasNone) {
  for (bool TwoAreas : {false, true}) {
    for (UINT8 Byte : {UINT8{0xFF}, UINT8{0xFC}, UINT8{0x00}}) {
      SCOPED_TRACE(std::string(TwoAreas ? "two areas" : "one area") + ", state byte " + std::to_string(Byte));
      TestDriver Drv;
      FlashStore Fs(Drv, kArea, TwoAreas);
      WriteStoreHeader(Fs.Flash->Data(), kArea, Byte);
      ASSERT_EQ(Fs.Load(true), EFI_VOLUME_CORRUPTED);  // the image as the flash holds it
      vs::StoreAccessOps* Ops = Fs.AccessOps();
      EFI_STATUS St = Ops->FormatStore(Ops, Fs.Image.data(), Fs.Image.size());
      EXPECT_EQ(St, TwoAreas ? EFI_SUCCESS : vs::EmptiedInPlace);
      EXPECT_EQ(Fs.StateByteOf(Fs.AreaA), vs::STATE_BYTE_IN_FORCE);
      EXPECT_TRUE(Fs.ImageMatchesFlash()) << Fs.Mismatch();
      if (TwoAreas) {
        EXPECT_EQ(Ops->FinishFormat(Ops, FALSE, Fs.Image.data()), EFI_SUCCESS);
        EXPECT_EQ(Fs.StateByteOf(Fs.AreaA), vs::STATE_BYTE_RETIRED);
        EXPECT_EQ(Fs.StateByteOf(Fs.AreaB), vs::STATE_BYTE_IN_FORCE);
      }
      EXPECT_EQ(Ops->CheckStore(Ops, Fs.Image.data()), EFI_SUCCESS);
    }
  }
}

}  // namespace
