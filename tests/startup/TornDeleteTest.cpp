// A delete programs one bit, REC_VALID of the variable's full record, and a
// torn program of it leaves the bit unsettled: a record whose bit reads 1
// looks untouched. On flash a delete therefore appends a delete marker first,
// and start-up, seeing the marker as the store's last record, completes the
// delete or has the record's flags programmed again before anything else is
// written. Every boot after a cut anywhere in a delete must read one answer,
// read-only boots and later writes included.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/BootFixture.h"
#include "testsupport/StoreBuilder.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/store/DeleteMarker.h"

namespace {

using vstest::Bytes;
using vstest::HeapStore;
using vstest::kNvBsRt;
using vstest::Rec;
using vstest::StoreBuilder;
using vstest::VarId;
using vstest::VarSet;
using vstest::VarValue;

const EFI_GUID kG = vstest::TestGuid(70);
const EFI_GUID kH = vstest::TestGuid(71);

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 3);
  return B;
}

// The store's record for Name: its offset in the flash device.
size_t FlashOffsetOf(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid) {
  const vs::VarStoreInfo& Main = *M.Driver()->StoreSet.Main;
  const UINT8* R = vs::FindInStore(reinterpret_cast<const CHAR16*>(Name.c_str()), &Guid, &Main, nullptr);
  EXPECT_NE(R, nullptr) << "no record of the variable";
  if (R == nullptr) return 0;
  return M.Flash().OffsetOf(M.Driver()->FlashOps.MainArea) + static_cast<size_t>(R - Main.Begin);
}

// A store with a few variables, "Del" among them, as the flash of a first boot
// leaves it. Recreated: "Del" was deleted once and written again before.
Bytes Prepared(uint32_t Areas, bool Recreated = false) {
  emu::Machine M(vstest::FlashConfig(Areas));
  EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.SetVariable(u"Keep", kG, kNvBsRt, Pattern(40, 1)), EFI_SUCCESS);
  if (Recreated) {
    EXPECT_EQ(M.SetVariable(u"Del", kG, kNvBsRt, Pattern(7, 9)), EFI_SUCCESS);
    EXPECT_EQ(M.SetVariable(u"Del", kG, 0, {}), EFI_SUCCESS);
  }
  EXPECT_EQ(M.SetVariable(u"Del", kG, kNvBsRt, Pattern(9, 2)), EFI_SUCCESS);
  EXPECT_EQ(M.SetVariable(u"Del", kG, kNvBsRt, Pattern(12, 3)), EFI_SUCCESS);  // a chain behind it
  EXPECT_EQ(M.SetVariable(u"Other", kH, kNvBsRt, Pattern(5, 4)), EFI_SUCCESS);
  return M.Flash().Snapshot();
}

void DeleteDel(emu::Machine& M) { M.SetVariable(u"Del", kG, 0, {}); }

// Operation numbers (counted from the start of the delete) of its writes.
std::vector<uint64_t> WritesOfDelete(uint32_t Areas, const Bytes& Start) {
  emu::Machine M(vstest::FlashConfig(Areas));
  M.Flash().RestoreSnapshot(Start);
  EXPECT_EQ(M.Boot(), EFI_SUCCESS);
  std::vector<emu::EmuFlash::CutReport::Kind> Trace;
  M.Flash().TraceOperations(&Trace);
  DeleteDel(M);
  M.Flash().TraceOperations(nullptr);
  std::vector<uint64_t> Out;
  for (size_t I = 0; I < Trace.size(); ++I) {
    if (Trace[I] == emu::EmuFlash::CutReport::Kind::Write) Out.push_back(I + 1);
  }
  return Out;
}

VarSet ReadOrFail(emu::Machine& M) {
  std::string Error;
  VarSet S = vstest::ReadAll(M, &Error);
  EXPECT_EQ(Error, "");
  return S;
}

// Every write of a delete, cut with unsettled bits for many seeds, on both
// geometries. After the cut: the first boot reads the variable as before or
// gone, two boots that only read must agree with it, then a write, then four
// more boots that must read the same, the write included.
TEST(TornDelete, WeakCutOfAnyWriteReadsOneAnswerForGood) {
  for (uint32_t Areas : {2u, 1u}) {
    const Bytes Start = Prepared(Areas);
    VarSet Old;
    {
      emu::Machine M(vstest::FlashConfig(Areas));
      M.Flash().RestoreSnapshot(Start);
      ASSERT_EQ(M.Boot(), EFI_SUCCESS);
      Old = ReadOrFail(M);
    }
    VarSet New = Old;
    New.erase(VarId{u"Del", kG});
    const std::vector<uint64_t> Writes = WritesOfDelete(Areas, Start);
    // The in-force state byte, the marker, its signature, the flags of the record.
    ASSERT_GE(Writes.size(), 3u);
    for (size_t W = 0; W < Writes.size(); ++W) {
      for (uint64_t Seed = 1; Seed <= 40; ++Seed) {
        SCOPED_TRACE(std::to_string(Areas) + " area(s), write " + std::to_string(W + 1) + " of " +
                     std::to_string(Writes.size()) + ", seed " + std::to_string(Seed));
        emu::Machine M(vstest::FlashConfig(Areas));
        M.Flash().RestoreSnapshot(Start);
        ASSERT_EQ(M.Boot(), EFI_SUCCESS);
        M.Flash().CutPowerAt(Writes[W], emu::CutMode::WeakBits, Seed * 104729);
        DeleteDel(M);
        ASSERT_TRUE(M.Flash().PowerLost());
        M.Flash().Restart();
        ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
        VarSet Want = ReadOrFail(M);
        ASSERT_TRUE(Want == Old || Want == New) << "neither before nor after the delete:\n" << vstest::Diff(Old, Want);
        for (int Boot = 0; Boot < 2; ++Boot) {
          ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
          const VarSet Got = ReadOrFail(M);
          ASSERT_EQ(Got, Want) << "read-only boot " << Boot << ":\n" << vstest::Diff(Want, Got);
        }
        ASSERT_EQ(M.SetVariable(u"Later", kH, kNvBsRt, Bytes(21, 0x4C)), EFI_SUCCESS);
        Want[VarId{u"Later", kH}] = VarValue{kNvBsRt, Bytes(21, 0x4C)};
        for (int Boot = 0; Boot < 4; ++Boot) {
          ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
          const VarSet Got = ReadOrFail(M);
          ASSERT_EQ(Got, Want) << "boot " << Boot << " after a write:\n" << vstest::Diff(Want, Got);
        }
      }
    }
  }
}

// Flash writes of one reboot.
uint64_t BootWrites(emu::Machine& M) {
  const uint64_t Before = M.Flash().Stats().Writes;
  EXPECT_EQ(M.Reboot(), EFI_SUCCESS);
  return M.Flash().Stats().Writes - Before;
}

// The flags program torn so that the bit stays unsettled: the first write
// after the boot programs it again before its own record, so that nothing of
// it is left to re-roll, and a boot that finds a delete done writes nothing for it.
TEST(TornDelete, FirstWriteSettlesTheMarkedRecordAndReadOnlyBootsWriteNothing) {
  for (const auto& [Areas, Recreated] : {std::pair{2u, false}, std::pair{1u, false}, std::pair{2u, true}}) {
    const Bytes Start = Prepared(Areas, Recreated);
    const uint64_t FlagsWrite = WritesOfDelete(Areas, Start).back();
    uint64_t Baseline = 0;  // what a boot of the store writes of its own (the start-up requests)
    {
      emu::Machine M(vstest::FlashConfig(Areas));
      M.Flash().RestoreSnapshot(Start);
      ASSERT_EQ(M.Boot(), EFI_SUCCESS);
      Baseline = BootWrites(M);
    }
    int Unsettled = 0;
    for (uint64_t Seed = 1; Seed <= 64; ++Seed) {
      SCOPED_TRACE(std::to_string(Areas) + " area(s)" + (Recreated ? ", deleted and written again before" : "") +
                   ", seed " + std::to_string(Seed));
      emu::Machine M(vstest::FlashConfig(Areas));
      M.Flash().RestoreSnapshot(Start);
      ASSERT_EQ(M.Boot(), EFI_SUCCESS);
      M.Flash().CutPowerAt(FlagsWrite, emu::CutMode::WeakBits, Seed * 7919);
      DeleteDel(M);
      M.Flash().Restart();
      if (M.Flash().WeakBytes() == 0) continue;  // the bit settled either way
      ++Unsettled;
      ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
      std::vector<uint8_t> Data;
      UINT32 Attributes = 0;
      EXPECT_EQ(M.GetVariable(u"Del", kG, &Data, &Attributes), EFI_NOT_FOUND);
      ASSERT_EQ(M.SetVariable(u"Later", kH, kNvBsRt, {1}), EFI_SUCCESS);
      EXPECT_EQ(M.Flash().WeakBytes(), 0u) << "the write landed behind a record that can still re-roll";
      // The marker of a finished delete is the last record again.
      ASSERT_EQ(M.SetVariable(u"Later", kH, 0, {}), EFI_SUCCESS);
      for (int Boot = 0; Boot < 2; ++Boot) {
        EXPECT_EQ(BootWrites(M), Baseline) << "boot " << Boot << " wrote for a delete that was done";
      }
    }
    EXPECT_GT(Unsettled, 8) << "too few seeds left the bit unsettled to show anything";
  }
}

// A delete cut after its marker and before the flags reached the cell (or a
// torn bit that reads 1): the boot finishes the delete, for good.
TEST(TornDelete, BootCompletesADeleteWhoseRecordStillReadsValid) {
  for (uint32_t Areas : {2u, 1u}) {
    SCOPED_TRACE(std::to_string(Areas) + " area(s)");
    emu::Machine M(vstest::FlashConfig(Areas));
    M.Flash().RestoreSnapshot(Prepared(Areas));
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const size_t Flags = FlashOffsetOf(M, u"Del", kG) + vs::NVAR_OFF_FLAGS;
    ASSERT_EQ(M.SetVariable(u"Del", kG, 0, {}), EFI_SUCCESS);
    ASSERT_EQ(M.Flash().Data()[Flags] & vs::REC_VALID, 0);
    M.Flash().Data()[Flags] |= vs::REC_VALID;
    for (int Boot = 0; Boot < 3; ++Boot) {
      ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
      std::vector<uint8_t> Data;
      UINT32 Attributes = 0;
      EXPECT_EQ(M.GetVariable(u"Del", kG, &Data, &Attributes), EFI_NOT_FOUND) << "boot " << Boot;
      EXPECT_EQ(M.Flash().Data()[Flags] & vs::REC_VALID, 0) << "boot " << Boot << " left the delete unfinished";
    }
    // The same bytes with the marker gone: nothing says a delete was under way.
    ASSERT_EQ(M.SetVariable(u"Del", kG, kNvBsRt, {7}), EFI_SUCCESS);
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    std::vector<uint8_t> Data;
    UINT32 Attributes = 0;
    EXPECT_EQ(M.GetVariable(u"Del", kG, &Data, &Attributes), EFI_SUCCESS) << "a later write of it was undone";
    EXPECT_EQ(Data, Bytes{7});
  }
}

// The marker a delete on flash appends: a deleted full record with the same
// GUID field and name bytes, no data, no extension. No marker when it does
// not fit: the delete is the bare program of the flag.
TEST(DeleteMarker, IsADeletedFullRecordOfTheSameNameAndGuidForm) {
  struct Case {
    const char* What;
    std::u16string Name;
    UINT32 Attributes;
  };
  const Case Cases[] = {
      {"one-byte name", u"Del", kNvBsRt},
      {"UCS-2 name", u"D\u0416l", kNvBsRt},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    vstest::Booted B(vstest::FlashConfig());
    vs::VarDriver& D = *B->Driver();
    ASSERT_EQ(B.Set(C.Name, kG, C.Attributes, Pattern(30, 5)), EFI_SUCCESS);
    vs::VarStoreInfo& Main = *D.StoreSet.Main;
    const UINT8* Full = vs::FindInStore(reinterpret_cast<const CHAR16*>(C.Name.c_str()), &kG, &Main, nullptr);
    ASSERT_NE(Full, nullptr);
    const UINT8* At = Main.Free;
    ASSERT_EQ(B.Delete(C.Name, kG), EFI_SUCCESS);
    const UINTN Name = vs::StoredNameLength(Full, &Main);
    ASSERT_EQ(static_cast<size_t>(Main.Free - At), vs::NVAR_OFF_NAME_INDEX + Name);
    EXPECT_TRUE(vs::IsWellFormed(At, &Main));
    EXPECT_EQ(vs::RecFlags(At), vs::RecFlags(Full) & vs::REC_ASCII_NAME) << "only the name form stays";
    EXPECT_EQ(0, std::memcmp(At + vs::NVAR_HEADER_SIZE, Full + vs::NVAR_HEADER_SIZE, 1 + Name)) << "GUID index and name";
    EXPECT_EQ(vs::RecFlags(Full) & vs::REC_VALID, 0);
    EXPECT_EQ(vs::TrailingDeletedRecord(&Main), At);
    EXPECT_EQ(B.All().count(VarId{C.Name, kG}), 0u);
  }

  // A store with no room left for a marker still deletes.
  vstest::Booted B(vstest::FlashConfig(2, 0x4000));
  vs::VarStoreInfo& Main = *B->Driver()->StoreSet.Main;
  ASSERT_EQ(B.Set(u"Del", kG, kNvBsRt, {1}), EFI_SUCCESS);
  // Room for records: the area below the GUID slots in use, one more slot and the gap held back.
  auto Room = [&] { return static_cast<size_t>(Main.GuidTop - Main.Free) - 16 * size_t{Main.GuidCount} - 10; };
  for (char16_t I = u'a'; Room() > 2100; ++I) ASSERT_EQ(B.Set(std::u16string(u"Fill") + I, kG, kNvBsRt, Bytes(2000, 0xEE)), EFI_SUCCESS);
  // "Filler" leaves 5 bytes; the marker of "Del" takes 10 + 1 + 4.
  ASSERT_EQ(B.Set(u"Filler", kG, kNvBsRt, Bytes(Room() - 5 - (10 + 1 + 7), 0xEE)), EFI_SUCCESS);
  ASSERT_EQ(Room(), 5u);
  const UINT8* Free = Main.Free;
  ASSERT_EQ(B.Delete(u"Del", kG), EFI_SUCCESS);
  EXPECT_EQ(Main.Free, Free) << "a marker was written past the room";
  ASSERT_EQ(B.Reboot(), EFI_SUCCESS);
  EXPECT_FALSE(B.Get(u"Del", kG).has_value());
  EXPECT_TRUE(B.Get(u"Filler", kG).has_value());
}

// Which delete the last record of a store marks, on laid-out stores.
TEST(DeleteMarkerScan, FindsTheRecordsOfTheVariableTheLastRecordMarks) {
  struct Case {
    const char* What;
    std::function<std::vector<size_t>(StoreBuilder&)> Build;  // the earlier records expected
    bool Marked;
  };
  const Case Cases[] = {
      {"marker behind the record it deletes",
       [](StoreBuilder& B) {
         size_t V = B.Add(Rec::Var(u"V", kG, {1}));
         B.AddUpdate(V, Rec::Update({2}));
         B.Add(Rec::Var(u"W", kG, {3}));
         B.Add(Rec::Var(u"V", kG).Deleted());
         return std::vector<size_t>{V};
       },
       true},
      {"earlier deletes and markers of the same variable, oldest first",
       [](StoreBuilder& B) {
         size_t A = B.Add(Rec::Var(u"V", kG, {1}).Deleted());
         size_t M = B.Add(Rec::Var(u"V", kG).Deleted());
         size_t C = B.Add(Rec::Var(u"V", kG, {2}));
         B.Add(Rec::Var(u"V", kG).Deleted());
         return std::vector<size_t>{A, M, C};
       },
       true},
      {"same name under another GUID, and another name",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"V", kH, {1}));
         B.Add(Rec::Var(u"VV", kG, {1}));
         B.Add(Rec::Var(u"V", kG).Deleted());
         return std::vector<size_t>{};
       },
       true},
      {"inline GUID marker matches an indexed record of that GUID",
       [](StoreBuilder& B) {
         size_t V = B.Add(Rec::Var(u"V", kG, {1}));
         B.Add(Rec::Var(u"V", kG).Inline().Deleted());
         return std::vector<size_t>{V};
       },
       true},
      {"a record written behind the marker",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"V", kG, {1}));
         B.Add(Rec::Var(u"V", kG).Deleted());
         B.Add(Rec::Var(u"W", kG, {3}));
         return std::vector<size_t>{};
       },
       false},
      {"a visible last record",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"V", kG, {1}).Deleted());
         B.Add(Rec::Var(u"V", kG, {1}));
         return std::vector<size_t>{};
       },
       false},
      {"an update last",
       [](StoreBuilder& B) {
         size_t V = B.Add(Rec::Var(u"V", kG, {1}));
         B.AddUpdate(V, Rec::Update({2}));
         return std::vector<size_t>{};
       },
       false},
      {"torn bytes behind the marker",
       [](StoreBuilder& B) {
         B.Add(Rec::Var(u"V", kG, {1}));
         B.Add(Rec::Var(u"V", kG).Deleted());
         B.AddRaw(Bytes(20, 0x41), 20);
         return std::vector<size_t>{};
       },
       false},
      {"empty store", [](StoreBuilder&) { return std::vector<size_t>{}; }, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    StoreBuilder B(2048);
    const std::vector<size_t> Want = C.Build(B);
    HeapStore S(B);
    UINT8* Marker = vs::TrailingDeletedRecord(&S.Info);
    ASSERT_EQ(Marker != nullptr, C.Marked);
    if (!Marker) continue;
    std::vector<size_t> Got;
    for (UINT8* R = vs::EarlierRecordOf(&S.Info, Marker, nullptr); R; R = vs::EarlierRecordOf(&S.Info, Marker, R)) {
      Got.push_back(S.Off(R));
    }
    EXPECT_EQ(Got, Want);
  }
}

}  // namespace
