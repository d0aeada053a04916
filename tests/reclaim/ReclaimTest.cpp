// Store reclaim: compaction, the two attempts of a full store, the commit's
// flash cost, and VerifyStore's repairs of a store whose image and flash
// disagree.
#include "tests/reclaim/ReclaimFixture.h"
#include "testsupport/PowerCut.h"

namespace reclaimtest {
namespace {

using vs::VarDriver;

const EFI_GUID kGlobal = gEfiGlobalVariableGuid;
const EFI_GUID kImageDb = gEfiImageSecurityDatabaseGuid;
const EFI_GUID kVendor = vs::gFirmwareVendorGuid;
const EFI_GUID kDefaults = vs::gDefaultsGuid;
const EFI_GUID kPreservedOnly = vs::gPreservedOnlyGuid;
const EFI_GUID kJunk = Guid(100);

size_t RecordOverhead(const std::string& Name) { return 10 + 1 + Name.size() + 1; }

// Writes junk variables until no more than Left bytes stay free.
void FillUntil(Rig& R, size_t Left, size_t Chunk = 2000) {
  for (int I = 0;; ++I) {
    std::string Name = "Junk" + std::to_string(I);
    size_t Over = RecordOverhead(Name) + (I == 0 ? 16 : 0);
    size_t Free = R.FreeBytes();
    if (Free < Over + Left + 1) return;
    size_t Size = std::min(Chunk, Free - Over - Left);
    ASSERT_EQ(R.Write(U(Name), kJunk, Pattern(Size, static_cast<uint8_t>(I)), NV_BS), EFI_SUCCESS);
    if (Size < Chunk) return;
  }
}

size_t CountWithGuid(const VarMap& M, const EFI_GUID& G) {
  size_t N = 0;
  for (const auto& [K, V] : M) N += SameGuid(K.Guid, G) ? 1 : 0;
  return N;
}

Bytes NestedStore(VarDriver& D, const std::vector<std::pair<std::u16string, EFI_GUID>>& Vars) {
  RamStore S(D, 0x200);
  for (const auto& [Name, G] : Vars) EXPECT_EQ(S.Put(Name, G, Pattern(8, 0x40), NV_BS), EFI_SUCCESS);
  return S.Mem;
}

// The main store as flash would give it back after a reset.
VarMap AfterReboot(Rig& R) {
  EXPECT_FALSE(EFI_ERROR(R.Boot()));
  return R.All();
}

TEST(ReclaimCompaction, UpdatesDeletionsAndDebrisDoNotSurvive) {
  Rig R;
  ASSERT_EQ(R.Write(u"Counter", Guid(1), {0}), EFI_SUCCESS);
  for (uint8_t I = 1; I < 100; ++I) ASSERT_EQ(R.Write(u"Counter", Guid(1), {I, 0x55}), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Gone", Guid(2), Pattern(100, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Gone", Guid(2), Pattern(100, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Delete(u"Gone", Guid(2)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Kept", Guid(3), Pattern(300, 3)), EFI_SUCCESS);
  EXPECT_EQ(RecordCount(R.Main()), R.BootRecords + 103u);

  // An interrupted append left a header and part of its bytes behind Free;
  // the scan steps over them and the next append goes behind them.
  vs::VarStoreInfo* S = R.Main();
  Bytes Torn = Pattern(40, 9);
  std::memset(Torn.data(), 0xFF, 4);
  smmenv::WriteU16(Torn.data() + 4, 60);
  ASSERT_TRUE(S->Ops->BeginUpdate(S->Ops, S->Begin, S->Size));
  ASSERT_TRUE(S->Ops->ProgramRange(S->Ops, S->Free, Torn.size(), Torn.data()));
  S->Ops->EndUpdate(S->Ops, S->Begin, S->Size);
  vs::InitStore(S);
  vs::ScanStore(S);
  ASSERT_EQ(S->LastRecordSize, vs::RecSize(S->Free - S->LastRecordSize) + 60);

  const EFI_GUID G4 = Guid(4);
  Bytes NewData = Pattern(20, 4);
  ASSERT_EQ(vs::ReclaimAndWrite(*R.D, S, nullptr, u"New", &G4, NV_BS_RT, NewData.size(), NewData.data(), nullptr, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_TRUE(R.ScratchAllFree());
  EXPECT_TRUE(R.ImageMatchesFlash());
  EXPECT_TRUE(Rig::IsClean(R.Main()));
  VarMap Want = R.WithBootVars(
      {{{u"Counter", Guid(1)}, {99, 0x55}}, {{u"Kept", Guid(3)}, Pattern(300, 3)}, {{u"New", Guid(4)}, Pattern(20, 4)}});
  EXPECT_EQ(Show(R.All()), Show(Want));
  EXPECT_EQ(RecordCount(R.Main()), R.BootRecords + 3u);
  EXPECT_EQ(R.Main()->GuidCount, R.BootGuids + 3);  // the deleted variable's GUID is gone from the table
  EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Want)));
}

TEST(ReclaimStoreFull, PlainRebuildMakesRoom) {
  Rig R;
  ASSERT_EQ(R.Write(u"Big", Guid(1), Pattern(3000, 1)), EFI_SUCCESS);
  for (uint8_t I = 2; I <= 4; ++I) ASSERT_EQ(R.Write(u"Big", Guid(1), Pattern(3000, I)), EFI_SUCCESS);
  FillUntil(R, 100);
  VarMap Before = R.All();
  ASSERT_EQ(R.Reclaims, 0);

  ASSERT_EQ(R.Write(u"Big", Guid(1), Pattern(3000, 5)), EFI_SUCCESS);
  EXPECT_EQ(R.Reclaims, 1);
  Before[{u"Big", Guid(1)}] = Pattern(3000, 5);
  EXPECT_EQ(Show(R.All()), Show(Before));  // nothing dropped
  EXPECT_TRUE(R.ScratchAllFree());
  EXPECT_TRUE(R.ImageMatchesFlash());
  EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Before)));
}

// A full store of essential and other variables: PK, a vendor variable, a
// variable with a default, "db", a preserved-but-unprotected variable, a
// 4000-byte Target and junk up to 50 free bytes.
void FillEssentialStore(Rig& R) {
  ASSERT_EQ(R.Write(u"StdDefaults", kDefaults, NestedStore(*R.D, {{u"Setup", Guid(1)}}), NV_BS), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(R.Boot()));
  ASSERT_EQ(R.Write(u"PK", kGlobal, Pattern(300, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"VendorThing", kVendor, Pattern(300, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Setup", Guid(1), Pattern(300, 3)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"db", kImageDb, Pattern(200, 4)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Anything", kPreservedOnly, Pattern(200, 5)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Target", Guid(2), Pattern(4000, 6)), EFI_SUCCESS);
  FillUntil(R, 50);
  ASSERT_EQ(R.Reclaims, 0);
  ASSERT_LE(R.FreeBytes(), 50u);
}

TEST(ReclaimStoreFull, SecondAttemptKeepsOnlyEssentialVariables) {
  Rig R;
  FillEssentialStore(R);
  VarMap Before = R.All();
  ASSERT_GT(CountWithGuid(Before, kJunk), 3u);

  // 100 bytes of growth: the plain rebuild has no room, the second attempt is allowed.
  ASSERT_EQ(R.Write(u"Target", Guid(2), Pattern(4100, 7)), EFI_SUCCESS);
  EXPECT_EQ(R.Reclaims, 1);
  EXPECT_TRUE(R.ScratchAllFree());
  EXPECT_TRUE(R.ImageMatchesFlash());
  VarMap Want;
  for (const auto& [K, V] : Before) {
    if (SameGuid(K.Guid, kJunk) || SameGuid(K.Guid, kPreservedOnly)) continue;
    Want[K] = V;
  }
  // The error-record flag the boot wrote is on neither list (the next boot writes it again).
  Want.erase({u"HwErrRecSupport", kGlobal});
  Want[{u"Target", Guid(2)}] = Pattern(4100, 7);
  EXPECT_EQ(Show(R.All()), Show(Want));
  // Junk and the unprotected preserved variable are gone; the default store is back in the list.
  EXPECT_EQ(DefaultsStores(*R.D), 1u);
  const EFI_GUID G1 = Guid(1);
  EXPECT_TRUE(vs::IsDefaultsVariable(*R.D, u"Setup", &G1));
  EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Want)));
}

TEST(ReclaimStoreFull, NoRoomEvenAfterRebuildChangesNothing) {
  struct Case {
    const char* What;
    std::u16string Name;
    EFI_GUID Guid;
    size_t Size;
  } Cases[] = {
      {"new 2000-byte variable on neither list: no second attempt", u"Fresh", Guid(3), 2000},
      {"4000 bytes grow to 6000: no second attempt", u"Target", Guid(2), 6000},
      {"vendor variable: second attempt runs and has no room either", u"VendorBig", kVendor, 16000},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R;
    FillEssentialStore(R);
    VarMap Before = R.All();
    Bytes Image(R.Image, R.Image + R.Opt.AreaSize);
    emu::EmuFlash::Counters Stats = R.Flash->Stats();
    UINT8* Old = vs::FindInStore(C.Name.c_str(), &C.Guid, R.Main(), nullptr);

    EXPECT_EQ(R.Write(C.Name, C.Guid, Pattern(C.Size, 8)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(R.Reclaims, 1);
    EXPECT_TRUE(R.ScratchAllFree());
    EXPECT_EQ(Show(R.All()), Show(Before));
    if (Old != nullptr) {
      EXPECT_NE(Old[vs::NVAR_OFF_FLAGS] & vs::REC_VALID, 0);  // set back in memory
    }
    EXPECT_EQ(Bytes(R.Image, R.Image + R.Opt.AreaSize), Image);
    EXPECT_EQ(R.Flash->Stats().BytesProgrammed, Stats.BytesProgrammed);
    EXPECT_EQ(R.Flash->Stats().BlocksErased, Stats.BlocksErased);
    EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Before)));
  }
}

TEST(ReclaimStoreFull, RecordThatCanNeverFitIsRefusedAtOnce) {
  Rig R;
  ASSERT_EQ(R.Write(u"Target", Guid(2), Pattern(100, 1)), EFI_SUCCESS);
  VarDriver& D = *R.D;
  vs::VarStoreInfo* S = R.Main();
  const EFI_GUID G = Guid(2);
  UINT8* Rec = vs::FindInStore(u"Target", &G, S, nullptr);
  Bytes Image(R.Image, R.Image + R.Opt.AreaSize);
  uint64_t Ops = R.Flash->Sequence();
  Bytes Huge(0xFFF0, 0x11);
  // Beyond the 16-bit record size, and beyond an empty store of this shape.
  for (size_t Size : {size_t{0xFFF0}, size_t{0x3F80}}) {
    SCOPED_TRACE(Size);
    EXPECT_EQ(vs::ReclaimAndWrite(D, S, Rec, u"Target", &G, NV_BS_RT, Size, Huge.data(), nullptr, nullptr, 100),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(R.Flash->Sequence(), Ops);  // no rebuild, no flash operation
    EXPECT_EQ(Bytes(R.Image, R.Image + R.Opt.AreaSize), Image);
    EXPECT_TRUE(R.ScratchAllFree());
  }
  // An appending write counts the current value too.
  EXPECT_EQ(vs::ReclaimAndWrite(D, S, Rec, u"Target", &G, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 0xFFE0, Huge.data(),
                                nullptr, Huge.data(), 100),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(R.Flash->Sequence(), Ops);
}

TEST(ReclaimStoreFull, RecordCouldFitBounds) {
  // Header 10, GUID index 1, ASCII name "A" 2: 13 bytes besides the data.
  EXPECT_EQ(vs::FullRecordSize(u"A", NV_BS, 7, 0), 20u);
  EXPECT_TRUE(vs::RecordCouldFit(nullptr, u"A", NV_BS, 0xFFFE - 13, 0));
  EXPECT_FALSE(vs::RecordCouldFit(nullptr, u"A", NV_BS, 0xFFFE - 12, 0));
  // UCS-2 name: two bytes per character; authenticated: 43 more; old data counts.
  const char16_t Wide[] = {0x0101, 0};
  EXPECT_EQ(vs::FullRecordSize(Wide, NV_BS, 0, 0), 15u);
  EXPECT_EQ(vs::FullRecordSize(u"A", NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 0, 0), 13u + 43u);
  EXPECT_FALSE(vs::RecordCouldFit(nullptr, u"A", NV_BS, 0x8000, 0x8000));
  EXPECT_EQ(vs::FullRecordSize(u"A", NV_BS, ~UINTN{0}, 1), 0u);  // overflow
  EXPECT_FALSE(vs::RecordCouldFit(nullptr, nullptr, NV_BS, 1, 0));
  // Against a store: header, record, two GUID slots and the gap.
  vs::VarStoreInfo S{};
  S.Size = 0x1000;
  S.HeaderSize = 96;
  EXPECT_TRUE(vs::RecordCouldFit(&S, u"A", NV_BS, 0x1000 - 96 - 13 - 42, 0));
  EXPECT_FALSE(vs::RecordCouldFit(&S, u"A", NV_BS, 0x1000 - 96 - 13 - 41, 0));
}

// Bytes a commit may program: the live records and GUID slots in use of the
// new contents, the store header, and one state byte in each area.
void ExpectCommitCost(Rig& R, const emu::EmuFlash::Counters& Before, UINTN OldArea, const Bytes& OldBytes) {
  const emu::EmuFlash::Counters& After = R.Flash->Stats();
  vs::VarStoreInfo* S = R.Main();
  uint64_t Bound = (S->Free - S->FirstRecord) + 16 * static_cast<uint64_t>(S->GuidCount) + STORE_HEADER_SIZE + 2;
  EXPECT_LE(After.BytesProgrammed - Before.BytesProgrammed, Bound);
  EXPECT_EQ(After.BlocksErased - Before.BlocksErased, R.Opt.AreaSize / 4096);  // each block of the new area, once
  // The old area is untouched but for its state byte (retired).
  const uint8_t* Now = R.AreaBytes(OldArea);
  size_t StateAt = STORE_FILE_HEADER + 23;
  for (size_t I = 0; I < OldBytes.size(); ++I) {
    if (I == StateAt) continue;
    ASSERT_EQ(Now[I], OldBytes[I]) << "old area offset " << I;
  }
  EXPECT_EQ(Now[StateAt], 0xE0);
  EXPECT_NE(R.D->FlashOps.MainArea, OldArea);
}

TEST(ReclaimCommit, ProgramsOnlyLiveBytesAndErasesEachBlockOnce) {
  for (size_t AreaSize : {size_t{0x10000}, size_t{0x30000}}) {
    SCOPED_TRACE(AreaSize);
    RigOptions O;
    O.AreaSize = AreaSize;
    Rig R(O);
    for (int Round = 0; Round < 3; ++Round) {
      // Twenty variables rewritten until the store is nearly full: most of it is superseded data.
      for (int I = 0; R.FreeBytes() > 1500; ++I) {
        ASSERT_EQ(R.Write(U("Var" + std::to_string(I % 20)), Guid(I % 20 % 7), Pattern(1000, static_cast<uint8_t>(I + Round))), EFI_SUCCESS);
      }
      // Each round's first write after the fill goes through a reclaim.
      UINTN OldArea = R.D->FlashOps.MainArea;
      Bytes OldBytes(R.AreaBytes(OldArea), R.AreaBytes(OldArea) + AreaSize);
      emu::EmuFlash::Counters Before = R.Flash->Stats();
      VarMap Want = R.All();
      int Reclaims = R.Reclaims;
      ASSERT_EQ(R.Write(u"Var0", Guid(0), Pattern(3000, 0xEE)), EFI_SUCCESS);
      ASSERT_EQ(R.Reclaims, Reclaims + 1);
      ExpectCommitCost(R, Before, OldArea, OldBytes);
      Want[{u"Var0", Guid(0)}] = Pattern(3000, 0xEE);
      EXPECT_EQ(Show(R.All()), Show(Want));
      EXPECT_TRUE(R.ScratchAllFree());
    }
  }
}

TEST(ReclaimCommit, ImageThatDoesNotFitTheStoreIsRefusedBeforeTheErase) {
  Rig R;
  VarDriver& D = *R.D;
  ASSERT_EQ(R.Write(u"Keep", Guid(1), Pattern(50, 1)), EFI_SUCCESS);
  VarMap Before = R.All();
  uint64_t Ops = R.Flash->Sequence();

  // Records laid out from offset 0 of an image as large as the store: more
  // than fits behind the store's own header.
  RamStore Headerless(D, R.Opt.AreaSize);
  int N = 0;
  for (size_t Chunk : {1000, 100, 10, 1}) {
    while (Headerless.Put(U("F" + std::to_string(N)), Guid(2), Pattern(Chunk, static_cast<uint8_t>(N))) == EFI_SUCCESS) ++N;
  }
  ASSERT_GT(Headerless.Info.Free - Headerless.Info.FirstRecord, R.Opt.AreaSize - STORE_HEADER_SIZE - 32);
  EXPECT_EQ(vs::CommitImage(D, R.Main(), &Headerless.Info), EFI_BAD_BUFFER_SIZE);

  // Descriptors that do not describe their own area.
  RamStore Small(D, 0x1000);
  ASSERT_EQ(Small.Put(u"A", Guid(3), Pattern(10, 2)), EFI_SUCCESS);
  vs::VarStoreInfo Bad = Small.Info;
  Bad.Free = Bad.Begin + Bad.Size + 1;
  EXPECT_EQ(vs::CommitImage(D, R.Main(), &Bad), EFI_BAD_BUFFER_SIZE);
  Bad = Small.Info;
  Bad.GuidCount = 0x8000;
  EXPECT_EQ(vs::CommitImage(D, R.Main(), &Bad), EFI_BAD_BUFFER_SIZE);
  Bad = Small.Info;
  Bad.GuidTop += 16;
  EXPECT_EQ(vs::CommitImage(D, R.Main(), &Bad), EFI_BAD_BUFFER_SIZE);

  EXPECT_EQ(R.Flash->Sequence(), Ops);  // nothing erased, nothing written
  EXPECT_EQ(Show(R.All()), Show(Before));
  // A memory image of another size that fits is committed.
  EXPECT_EQ(vs::CommitImage(D, R.Main(), &Small.Info), EFI_SUCCESS);
  EXPECT_EQ(Show(R.All()), Show(Small.All()));
  EXPECT_TRUE(R.ImageMatchesFlash());
  EXPECT_TRUE(R.ScratchAllFree());
}

TEST(ReclaimVerify, ConsistentStoreReadsOnlyStateBytes) {
  Rig R;
  ASSERT_EQ(R.Write(u"A", Guid(1), Pattern(10, 1)), EFI_SUCCESS);
  R.Flash->ResetStats();
  EXPECT_EQ(vs::VerifyStore(*R.D, R.Main()), EFI_SUCCESS);
  const auto& St = R.Flash->Stats();
  EXPECT_EQ(St.Writes + St.Erases, 0u);
  EXPECT_LE(St.BytesRead, 10u);  // signature and state byte of each area
  EXPECT_TRUE(R.ScratchAllFree());
  EXPECT_EQ(vs::VerifyStore(*R.D, nullptr), EFI_UNSUPPORTED);
}

// Lays a valid store image with the given state byte and variables into Area.
void PlantImage(Rig& R, UINTN Area, uint8_t StateByte, const std::vector<std::tuple<std::u16string, EFI_GUID, Bytes>>& Vars) {
  Bytes Buf(R.Opt.AreaSize, 0xFF);
  WriteImageHeader(Buf.data(), Buf.size(), StateByte);
  vs::VarStoreInfo S{};
  S.Begin = Buf.data();
  S.Size = Buf.size();
  S.HeaderSize = STORE_HEADER_SIZE;
  S.Flags = vs::STORE_NV;
  S.Ops = &R.D->RamOps.Ops;
  vs::InitStore(&S);
  for (const auto& [Name, G, Data] : Vars) {
    ASSERT_EQ(vs::AppendRecord(Name.c_str(), &G, NV_BS_RT, Data.size(), Data.data(), &S, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  }
  std::memcpy(R.Flash->Data() + R.Flash->OffsetOf(Area), Buf.data(), Buf.size());
}

Bytes Order(std::initializer_list<uint16_t> Numbers) {
  Bytes B;
  for (uint16_t N : Numbers) {
    B.push_back(static_cast<uint8_t>(N));
    B.push_back(static_cast<uint8_t>(N >> 8));
  }
  return B;
}

TEST(ReclaimVerify, ImageAnotherWriterPutInTheSecondAreaIsAdopted) {
  Rig R;
  ASSERT_EQ(R.Write(u"PK", kGlobal, Pattern(40, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"KEK", kGlobal, Pattern(40, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"db", kImageDb, Pattern(40, 3)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"BootOrder", kGlobal, Order({1, 2})), EFI_SUCCESS);
  for (const char16_t* N : {u"Boot0001", u"Boot0002", u"Boot0003"}) ASSERT_EQ(R.Write(N, kGlobal, Pattern(30, 4)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Plain", Guid(5), Pattern(40, 5)), EFI_SUCCESS);
  PlantImage(R, R.AreaB, 0xF8, {{u"Other", Guid(6), Pattern(50, 6)}, {u"KEK", kGlobal, Pattern(40, 7)}});

  EXPECT_EQ(vs::VerifyStore(*R.D, R.Main()), vs::STORE_SWITCHED);
  EXPECT_TRUE(R.ScratchAllFree());
  EXPECT_EQ(R.D->FlashOps.MainArea, R.AreaB);
  VarMap Want = {
      {{u"Other", Guid(6)}, Pattern(50, 6)},    {{u"KEK", kGlobal}, Pattern(40, 7)},  // the new image's own
      {{u"PK", kGlobal}, Pattern(40, 1)},       {{u"db", kImageDb}, Pattern(40, 3)},  // preserved, carried over
      {{u"BootOrder", kGlobal}, Order({1, 2})}, {{u"Boot0001", kGlobal}, Pattern(30, 4)},
      {{u"Boot0002", kGlobal}, Pattern(30, 4)},
  };
  Want = R.WithPreservedBootVars(Want);
  EXPECT_EQ(Show(R.All()), Show(Want));
  EXPECT_TRUE(R.ImageMatchesFlash());
  EXPECT_EQ(R.AreaBytes(R.AreaB)[STORE_FILE_HEADER + 23], 0xF0);  // kept area marked for update

  // The write goes on, on the new image.
  ASSERT_EQ(R.Write(u"After", Guid(7), Pattern(10, 8)), EFI_SUCCESS);
  Want[{u"After", Guid(7)}] = Pattern(10, 8);
  EXPECT_EQ(Show(R.All()), Show(Want));
  EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Want)));
}

TEST(ReclaimVerify, ErasedAreasAreRebuiltFromTheImage) {
  for (bool TwoAreas : {true, false}) {
    SCOPED_TRACE(TwoAreas ? "two areas" : "one area");
    RigOptions O;
    O.TwoAreas = TwoAreas;
    Rig R(O);
    for (int I = 0; I < 10; ++I) ASSERT_EQ(R.Write(U("V" + std::to_string(I)), Guid(I % 3), Pattern(200, I)), EFI_SUCCESS);
    ASSERT_EQ(R.Write(u"V1", Guid(1), Pattern(200, 77)), EFI_SUCCESS);
    VarMap Before = R.All();
    std::memset(R.Flash->Data(), 0xFF, 2 * O.AreaSize);

    EXPECT_EQ(vs::VerifyStore(*R.D, R.Main()), vs::STORE_RESYNCED);
    EXPECT_TRUE(R.ScratchAllFree());
    EXPECT_EQ(Show(R.All()), Show(Before));
    EXPECT_TRUE(R.ImageMatchesFlash());
    EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Before)));
  }
}

// A store fixture whose next write of Target needs a reclaim; returns the
// flash contents to start every case from.
Bytes PrepareFullStore(Rig& R) {
  EXPECT_EQ(R.Write(u"PK", kGlobal, Pattern(100, 1)), EFI_SUCCESS);
  EXPECT_EQ(R.Write(u"Target", Guid(2), Pattern(1500, 2)), EFI_SUCCESS);
  EXPECT_EQ(R.Write(u"Target", Guid(2), Pattern(1500, 3)), EFI_SUCCESS);
  for (int I = 0; R.FreeBytes() > 1600; ++I) {
    EXPECT_EQ(R.Write(U("Other" + std::to_string(I)), Guid(3 + I % 2), Pattern(900, static_cast<uint8_t>(I))), EFI_SUCCESS);
  }
  return R.Flash->Snapshot();
}

// After a failed write: every variable but Target has its old value; Target
// its old or its new one.
void ExpectOldOrNew(const VarMap& Got, const VarMap& Old, const VarKey& Target, const Bytes& New, bool MayLose, const std::string& Where) {
  for (const auto& [K, V] : Got) {
    auto It = Old.find(K);
    if (K.Name == Target.Name && SameGuid(K.Guid, Target.Guid)) {
      EXPECT_TRUE((It != Old.end() && V == It->second) || V == New) << Where << ": " << Describe(K) << " has neither value";
    } else {
      EXPECT_TRUE(It != Old.end() && V == It->second) << Where << ": " << Describe(K) << " is new or changed";
    }
  }
  if (MayLose) return;
  for (const auto& [K, V] : Old) EXPECT_EQ(Got.count(K), 1u) << Where << ": " << Describe(K) << " lost";
}

TEST(ReclaimVerify, FlashFailureAtEveryOperationOfAReclaim) {
  for (bool TwoAreas : {true, false}) {
    RigOptions O;
    O.TwoAreas = TwoAreas;
    Rig R(O);
    Bytes Start = PrepareFullStore(R);
    VarMap Old = R.All();
    const VarKey Target{u"Target", Guid(2)};
    const Bytes New = Pattern(1500, 9);
    size_t FailedWrites = 0;

    vstest::RunFaults({TwoAreas ? "reclaim, two areas" : "reclaim, one area", vstest::Faults::Failures(),
                       [&](vstest::FaultCase& C) {
      EXPECT_TRUE(R.Flash->RestoreSnapshot(Start));
      R.Flash->Restart();
      EXPECT_FALSE(EFI_ERROR(R.Boot()));
      const int Reclaims = R.Reclaims;
      C.Arm(*R.Flash);
      EFI_STATUS St = R.Write(Target.Name, Target.Guid, New);
      if (!C.Settle(*R.Flash)) {
        EXPECT_EQ(St, EFI_SUCCESS);
        EXPECT_EQ(R.Reclaims, Reclaims + 1);
        return vstest::Verdict::Ok;
      }
      FailedWrites += EFI_ERROR(St) ? 1 : 0;
      EXPECT_TRUE(R.ScratchAllFree());
      // The next write's verification brings image and flash back together.
      EFI_STATUS V = vs::VerifyStore(*R.D, R.Main());
      EXPECT_FALSE(EFI_ERROR(V));
      EXPECT_TRUE(R.ImageMatchesFlash());
      VarMap Got = R.All();
      // One area: a failure after the in-place erase loses what was not yet rewritten.
      ExpectOldOrNew(Got, Old, Target, New, !TwoAreas, "");
      if (!EFI_ERROR(St)) {
        EXPECT_EQ(Got.at(Target), New);
      }
      const bool Lost = Got.size() < Old.size();
      EXPECT_EQ(R.Write(u"Next", Guid(8), Pattern(10, 1)), EFI_SUCCESS);
      VarMap Now = R.All();
      EXPECT_EQ(Show(AfterReboot(R)), Show(R.Rebooted(Now)));
      return Lost ? vstest::Verdict::Loss : vstest::Verdict::Ok;
    }});
    std::printf("[ reclaim ] %s: %zu writes reported the failure\n", TwoAreas ? "two areas" : "one area", FailedWrites);
  }
}

}  // namespace
}  // namespace reclaimtest
