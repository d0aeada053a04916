// Appends, updates and deletes on a two-area flash store through FlashStoreOps.
// After every operation, failed ones included, the memory image must equal
// what the flash holds, and a fresh load of the flash must show the same variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/access/AccessFixture.h"
#include "testsupport/PowerCut.h"
#include "varstore/access/StoreStatus.h"
#include "varstore/store/StoreAccessOps.h"

using namespace accesstest;

namespace {

const EFI_GUID G0 = MakeGuid(10);
const EFI_GUID G1 = MakeGuid(11);
const EFI_GUID G2 = MakeGuid(12);

std::vector<uint8_t> Bytes(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

class AppendFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    Fs = std::make_unique<FlashStore>(Drv, 0x4000, true);
    ASSERT_EQ(Fs->Load(), vs::StoreFormatted);
  }

  EFI_STATUS Add(const char16_t* Name, const EFI_GUID& Guid, const std::string& Data) {
    return vs::AppendRecord(Name, &Guid, NV_BS_RT, Data.size(), Data.data(), &Fs->Store, nullptr, nullptr, nullptr, 0);
  }
  EFI_STATUS Change(const char16_t* Name, const EFI_GUID& Guid, const std::string& Data, UINT32 Extra = 0) {
    UINTN Len = 0;
    UINT8* Full = vs::FindInStore(Name, &Guid, &Fs->Store, &Len);
    if (!Full) return EFI_NOT_FOUND;
    return vs::AppendUpdate(Full, Len, NV_BS_RT | Extra, Data.size(), Data.data(), vs::Newest(Full, &Fs->Store), nullptr,
                            &Fs->Store, Fs->Store.Ops);
  }
  // Deletion clears REC_VALID in place through the store's operations.
  bool Delete(const char16_t* Name, const EFI_GUID& Guid) {
    UINTN Len = 0;
    UINT8* Full = vs::FindInStore(Name, &Guid, &Fs->Store, &Len);
    if (!Full) return false;
    vs::StoreAccessOps* Ops = Fs->Store.Ops;
    UINT8 Flags = static_cast<UINT8>(vs::RecFlags(Full) & ~vs::REC_VALID);
    bool Ok = Ops->BeginUpdate(Ops, Fs->Store.Begin, Fs->Store.Size) && Ops->ProgramRange(Ops, Full + vs::NVAR_OFF_FLAGS, 1, &Flags);
    Ops->EndUpdate(Ops, Fs->Store.Begin, Fs->Store.Size);
    return Ok;
  }

  // Every variable of the store, by name.
  static std::map<std::u16string, std::vector<uint8_t>> Contents(const vs::VarStoreInfo* S) {
    std::map<std::u16string, std::vector<uint8_t>> Out;
    for (const char16_t* Name : {u"Alpha", u"Beta", u"Gamma", u"Delta"}) {
      const EFI_GUID* Guids[] = {&G0, &G1, &G2};
      for (int I = 0; I < 3; ++I) {
        bool Found = false;
        std::vector<uint8_t> D = ReadVar(S, Name, *Guids[I], &Found);
        if (Found) Out[std::u16string(Name) + u"/" + static_cast<char16_t>(u'0' + I)] = D;
      }
    }
    return Out;
  }

  // The image equals the flash, and loading the flash afresh gives the same variables.
  void Check(const char* Step) {
    SCOPED_TRACE(Step);
    ASSERT_TRUE(Fs->ImageMatchesFlash()) << Fs->Mismatch();
    TestDriver Other;
    FlashStore Fresh(Other, Fs->Flash, Fs->AreaSize, true);
    ASSERT_EQ(Fresh.Load(true), EFI_SUCCESS);
    EXPECT_EQ(Contents(&Fresh.Store), Contents(&Fs->Store));
    EXPECT_EQ(Other->Scratch.InUse, 0);
    EXPECT_EQ(Drv->Scratch.InUse, 0);
  }

  TestDriver Drv;
  std::unique_ptr<FlashStore> Fs;
};

TEST_F(AppendFlash, AppendUpdateDeleteWithAFailedWriteInTheMiddle) {
  ASSERT_EQ(Fs->Ops().MainArea, Fs->AreaB);
  ASSERT_EQ(Add(u"Alpha", G0, "a1"), EFI_SUCCESS);
  Check("append Alpha");
  ASSERT_EQ(Add(u"Beta", G1, "b1"), EFI_SUCCESS);
  EXPECT_EQ(Fs->Store.GuidCount, 2);
  Check("append Beta with a new GUID");
  ASSERT_EQ(Change(u"Alpha", G0, "a2"), EFI_SUCCESS);
  Check("update Alpha");
  ASSERT_EQ(Change(u"Alpha", G0, "+x", EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  Check("append-write Alpha");
  ASSERT_TRUE(Delete(u"Beta", G1));
  Check("delete Beta");
  EXPECT_EQ(Contents(&Fs->Store), (std::map<std::u16string, std::vector<uint8_t>>{{u"Alpha/0", Bytes("a2+x")}}));

  // Flash operations of an append: enable, [GUID slot], record, signature, disable.
  UINT8* P = Fs->Store.Free;
  Fs->Flash->FailOperation(2);
  EXPECT_EQ(Add(u"Gamma", G0, "g1"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fs->Store.Free, P) << "nothing reached the flash";
  Check("append Gamma, record write fails");

  Fs->Flash->FailOperation(3);
  EXPECT_EQ(Add(u"Gamma", G0, "g1"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fs->Store.Free, P + 10 + 1 + 6 + 2) << "abandoned record stepped over";
  EXPECT_EQ(Fs->Store.LastRecordSize, 0);
  Check("append Gamma, signature write fails");

  Fs->Flash->FailOperation(2);
  EXPECT_EQ(Add(u"Gamma", G2, "g1"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fs->Store.GuidCount, 3) << "a failed slot is still taken";
  Check("append Gamma, GUID slot write fails");

  ASSERT_EQ(Add(u"Gamma", G0, "g1"), EFI_SUCCESS);
  Check("append Gamma");
  ASSERT_EQ(Change(u"Gamma", G0, "g2"), EFI_SUCCESS);
  Check("update Gamma");
  ASSERT_EQ(Add(u"Delta", G2, "d1"), EFI_SUCCESS);
  EXPECT_EQ(Fs->Store.GuidCount, 4) << "the half-written slot is not handed out again";
  Check("append Delta with a new GUID");
  ASSERT_TRUE(Delete(u"Gamma", G0));
  Check("delete Gamma");

  // Update operations: enable, record, signature, link, disable. A failed link
  // leaves a complete record nothing points to; the old data stays current.
  UINT8* Q = Fs->Store.Free;
  Fs->Flash->FailOperation(4);
  EXPECT_EQ(Change(u"Alpha", G0, "a3"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fs->Store.Free, Q);
  EXPECT_EQ(Fs->Store.LastRecordSize, 12);
  Check("update Alpha, link write fails");
  EXPECT_EQ(Contents(&Fs->Store),
            (std::map<std::u16string, std::vector<uint8_t>>{{u"Alpha/0", Bytes("a2+x")}, {u"Delta/2", Bytes("d1")}}));
  // The store now needs a rebuild: nothing more is programmed at Free.
  Fs->Flash->ResetStats();
  EXPECT_EQ(Add(u"Beta", G1, "b2"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fs->Flash->Stats().Writes, 0u);
  Check("refused append");
}

TEST_F(AppendFlash, TornLinkOnFlashIsLeftAlone) {
  ASSERT_EQ(Add(u"Alpha", G0, "a1"), EFI_SUCCESS);
  ASSERT_EQ(Change(u"Alpha", G0, "a2"), EFI_SUCCESS);
  UINT8* U = Fs->Store.Free - Fs->Store.LastRecordSize;
  // Part of the next link's bits were cleared by a cut: program that state.
  const UINT8 Torn[3] = {0xF7, 0xFF, 0x7F};
  vs::StoreAccessOps* Ops = Fs->Store.Ops;
  ASSERT_TRUE(Ops->BeginUpdate(Ops, Fs->Store.Begin, Fs->Store.Size));
  ASSERT_TRUE(Ops->ProgramRange(Ops, U + vs::NVAR_OFF_NEXT, 3, Torn));
  Ops->EndUpdate(Ops, Fs->Store.Begin, Fs->Store.Size);
  std::vector<uint8_t> Before = Fs->Flash->Snapshot();
  Fs->Flash->ResetStats();
  EXPECT_EQ(Change(u"Alpha", G0, "a3"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fs->Flash->Stats().Writes, 0u);
  EXPECT_EQ(Fs->Flash->Snapshot(), Before);
  Check("torn link");
}

// A power cut at any flash operation of an update leaves the old or the new
// value readable after a reset, never anything else. The next update lands
// when the reloaded store's free space is erased flash and the link it must
// program is unset, and otherwise asks for a rebuild without programming
// anything; a further reset reads what it left.
TEST(AppendFlashPowerCut, UpdateIsAtomicAcrossAReset) {
  const std::string Old = "old value", New = "new!", Third = "third";
  std::set<std::string> Seen;
  vstest::RunFaults({"update", vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    TestDriver Drv;
    FlashStore Fs(Drv, 0x4000, true);
    EXPECT_EQ(Fs.Load(), vs::StoreFormatted);
    EXPECT_EQ(vs::AppendRecord(u"V", &G0, NV_BS_RT, Old.size(), Old.data(), &Fs.Store, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    UINTN Len = 0;
    UINT8* Full = vs::FindInStore(u"V", &G0, &Fs.Store, &Len);
    C.Arm(*Fs.Flash);
    EFI_STATUS St = vs::AppendUpdate(Full, Len, NV_BS_RT, New.size(), New.data(), Full, nullptr, &Fs.Store, Fs.Store.Ops);
    if (!C.Settle(*Fs.Flash)) {
      EXPECT_EQ(St, EFI_SUCCESS);
      return vstest::Verdict::Ok;
    }
    Fs.Flash->Restart();
    TestDriver Drv2;
    FlashStore Again(Drv2, Fs.Flash, 0x4000, true);
    EXPECT_EQ(Again.Load(), EFI_SUCCESS);
    bool Found = false;
    std::vector<uint8_t> Got = ReadVar(&Again.Store, u"V", G0, &Found);
    EXPECT_TRUE(Found);
    EXPECT_TRUE(Got == Bytes(Old) || Got == Bytes(New));
    Seen.insert(std::string(Got.begin(), Got.end()));
    if (Fs.Flash->WeakBytes() != 0) {
      // The torn bytes read differently at each read: the scan must keep the
      // store from being appended to (the write path rebuilds it), unless the
      // update read back whole, signature and link included.
      EXPECT_TRUE(Again.Store.NeedsRebuild || Got == Bytes(New)) << "a store with unsettled bytes is open for appends";
      return vstest::Verdict::Ok;
    }

    UINTN Len2 = 0;
    UINT8* Full2 = vs::FindInStore(u"V", &G0, &Again.Store, &Len2);
    const UINT8* FreeBegin = Again.Store.Free;
    const UINT8* FreeEnd = Again.Store.GuidTop + 16 - 16 * Again.Store.GuidCount;
    const UINT8* Link = vs::Newest(Full2, &Again.Store) + vs::NVAR_OFF_NEXT;
    auto AllErased = [](const UINT8* From, const UINT8* To) { return std::all_of(From, To, [](UINT8 B) { return B == 0xFF; }); };
    const bool Erased = AllErased(FreeBegin, FreeEnd) && AllErased(Link, Link + 3);
    const std::vector<uint8_t> Recovered = Fs.Flash->Snapshot();
    EXPECT_EQ(vs::AppendUpdate(Full2, Len2, NV_BS_RT, Third.size(), Third.data(), Full2, nullptr, &Again.Store,
                               Again.Store.Ops),
              Erased ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Again.ImageMatchesFlash()) << Again.Mismatch();
    if (!Erased) {
      EXPECT_EQ(Fs.Flash->Snapshot(), Recovered) << "a refused update programmed the flash";
    }
    const std::vector<uint8_t> Want = Erased ? Bytes(Third) : Got;
    EXPECT_EQ(ReadVar(&Again.Store, u"V", G0), Want);

    // What the third update left survives another reset.
    TestDriver Drv3;
    FlashStore Reset(Drv3, Fs.Flash, 0x4000, true);
    EXPECT_EQ(Reset.Load(), EFI_SUCCESS);
    EXPECT_EQ(ReadVar(&Reset.Store, u"V", G0), Want);
    return vstest::Verdict::Ok;
  }});
  EXPECT_EQ(Seen, (std::set<std::string>{Old, New}));
}

}  // namespace
