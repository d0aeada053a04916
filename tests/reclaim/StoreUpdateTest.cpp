// Store update protocol: merging preserved variables into a caller's image
// (and committing it), and moving the main store to other flash areas.
#include "tests/reclaim/ReclaimFixture.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/store/StoreAccessOps.h"

namespace reclaimtest {
namespace {

using vs::VarDriver;

const EFI_GUID kGlobal = gEfiGlobalVariableGuid;
const EFI_GUID kImageDb = gEfiImageSecurityDatabaseGuid;

Bytes Order(std::initializer_list<uint16_t> Numbers) {
  Bytes B;
  for (uint16_t N : Numbers) {
    B.push_back(static_cast<uint8_t>(N));
    B.push_back(static_cast<uint8_t>(N >> 8));
  }
  return B;
}

using VarList = std::vector<std::tuple<std::u16string, EFI_GUID, Bytes>>;

// A store image of Size bytes with the given variables; StateByte for its file header.
Bytes MakeImage(VarDriver& D, size_t Size, const VarList& Vars, uint8_t StateByte = 0xF0) {
  Bytes Buf(Size, 0xFF);
  WriteImageHeader(Buf.data(), Size, StateByte);
  vs::VarStoreInfo S{};
  S.Begin = Buf.data();
  S.Size = Size;
  S.HeaderSize = STORE_HEADER_SIZE;
  S.Flags = vs::STORE_NV;
  S.Ops = &D.RamOps.Ops;
  vs::InitStore(&S);
  for (const auto& [Name, G, Data] : Vars) {
    EXPECT_EQ(vs::AppendRecord(Name.c_str(), &G, NV_BS_RT, Data.size(), Data.data(), &S, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  }
  return Buf;
}

VarMap VariablesOf(VarDriver& D, Bytes& Image) {
  vs::VarStoreInfo S{};
  S.Begin = Image.data();
  S.Size = Image.size();
  S.HeaderSize = vs::StoreHeaderLength(Image.data()) + 24;
  S.Flags = vs::STORE_NV;
  S.Ops = &D.RamOps.Ops;
  vs::InitStore(&S);
  vs::ScanStore(&S);
  return AllVariables(&S);
}

void WriteMainVariables(Rig& R) {
  ASSERT_EQ(R.Write(u"PK", kGlobal, Pattern(40, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"KEK", kGlobal, Pattern(40, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"db", kImageDb, Pattern(40, 3)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"BootOrder", kGlobal, Order({3})), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Boot0003", kGlobal, Pattern(30, 4)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Boot0004", kGlobal, Pattern(30, 5)), EFI_SUCCESS);
  ASSERT_EQ(R.Write(u"Setup", Guid(1), Pattern(100, 6)), EFI_SUCCESS);
}

TEST(StoreUpdateImage, RefusesBadArguments) {
  Rig R;
  VarDriver& D = *R.D;
  WriteMainVariables(R);
  Bytes Good = MakeImage(D, R.Opt.AreaSize, {});
  EXPECT_EQ(vs::UpdateStoreImage(D, nullptr, Good.size(), FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vs::UpdateStoreImage(D, Good.data(), 0, FALSE), EFI_INVALID_PARAMETER);

  Bytes Other = MakeImage(D, R.Opt.AreaSize / 2, {});
  Bytes Copy = Other;
  EXPECT_EQ(vs::UpdateStoreImage(D, Other.data(), Other.size(), TRUE), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Other, Copy);  // untouched

  Bytes NoHeader(R.Opt.AreaSize, 0xFF);
  EXPECT_EQ(vs::UpdateStoreImage(D, NoHeader.data(), NoHeader.size(), FALSE), EFI_VOLUME_CORRUPTED);
  Bytes WrongLength = Good;
  smmenv::WriteU64(WrongLength.data() + 0x20, Good.size() + 0x1000);
  EXPECT_EQ(vs::UpdateStoreImage(D, WrongLength.data(), WrongLength.size(), FALSE), EFI_VOLUME_CORRUPTED);
  Bytes Tiny = MakeImage(D, 0x100, {});  // too small to hold a header and a record
  EXPECT_EQ(vs::UpdateStoreImage(D, Tiny.data(), Tiny.size(), FALSE), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(R.ScratchAllFree());
}

TEST(StoreUpdateImage, MergesPreservedVariablesAndBootOptions) {
  Rig R;
  VarDriver& D = *R.D;
  WriteMainVariables(R);
  VarMap MainBefore = R.All();
  Bytes MainImage(R.Image, R.Image + R.Opt.AreaSize);
  Bytes Image = MakeImage(D, R.Opt.AreaSize, {{u"PK", kGlobal, Pattern(20, 9)}, {u"Fresh", Guid(2), Pattern(20, 8)}});

  ASSERT_EQ(vs::UpdateStoreImage(D, Image.data(), Image.size(), FALSE), EFI_SUCCESS);
  VarMap Want = {
      {{u"PK", kGlobal}, Pattern(20, 9)},  // the image's own PK stays
      {{u"Fresh", Guid(2)}, Pattern(20, 8)},
      {{u"KEK", kGlobal}, Pattern(40, 2)},  // preserved, missing in the image
      {{u"db", kImageDb}, Pattern(40, 3)},
      {{u"BootOrder", kGlobal}, Order({3})},
      {{u"Boot0003", kGlobal}, Pattern(30, 4)},  // the option BootOrder names, not Boot0004
  };
  Want = R.WithPreservedBootVars(Want);
  EXPECT_EQ(Show(VariablesOf(D, Image)), Show(Want));
  // Without commit the main store is unchanged.
  EXPECT_EQ(Bytes(R.Image, R.Image + R.Opt.AreaSize), MainImage);
  EXPECT_EQ(Show(R.All()), Show(MainBefore));
  EXPECT_TRUE(R.ScratchAllFree());
}

TEST(StoreUpdateImage, ProtocolEntriesReachTheDriver) {
  Rig R;
  WriteMainVariables(R);
  vs::StoreUpdateProtocol* P = &vs::gStoreUpdateProtocol;
  Bytes Image = MakeImage(*R.D, R.Opt.AreaSize, {});
  EXPECT_EQ(P->UpdateStoreImage(P, nullptr, Image.size(), FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->UpdateStoreImage(P, Image.data(), Image.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(VariablesOf(*R.D, Image).count({u"PK", kGlobal}), 1u);
  EXPECT_EQ(P->RelocateStoreAreas(P, R.AreaA, 0, 0), EFI_INVALID_PARAMETER);
  vs::VarDriver* Saved = vs::gVarDriver;
  vs::gVarDriver = nullptr;
  EXPECT_EQ(P->UpdateStoreImage(P, Image.data(), Image.size(), FALSE), EFI_NOT_READY);
  EXPECT_EQ(P->RelocateStoreAreas(P, R.AreaA, 0, R.Opt.AreaSize), EFI_NOT_READY);
  vs::gVarDriver = Saved;
}

TEST(StoreUpdateImage, CommitMakesTheMergedImageTheMainStore) {
  for (bool TwoAreas : {true, false}) {
    SCOPED_TRACE(TwoAreas ? "two areas" : "one area");
    RigOptions O;
    O.TwoAreas = TwoAreas;
    Rig R(O);
    VarDriver& D = *R.D;
    WriteMainVariables(R);
    // An image whose volume header carries an extension: its records start later than Main's.
    Bytes Image(R.Opt.AreaSize, 0xFF);
    WriteImageHeader(Image.data(), Image.size(), 0xF0);
    smmenv::WriteU16(Image.data() + 0x34, 0x48);
    smmenv::WriteU32(Image.data() + 0x48 + 16, 0x14);
    UINT32 L = vs::StoreHeaderLength(Image.data());
    ASSERT_EQ(L, 0x60u);
    std::memset(Image.data() + 0x48, 0, 0x60 - 0x48);
    smmenv::WriteU32(Image.data() + 0x48 + 16, 0x14);
    std::memcpy(Image.data() + L, &vs::gNvarStoreFileGuid, 16);
    Image[L + 18] = 1;
    smmenv::WriteU24(Image.data() + L + 20, static_cast<UINT32>(Image.size() - L));
    Image[L + 23] = 0xF0;
    vs::VarStoreInfo S{};
    S.Begin = Image.data();
    S.Size = Image.size();
    S.HeaderSize = L + 24;
    S.Flags = vs::STORE_NV;
    S.Ops = &D.RamOps.Ops;
    vs::InitStore(&S);
    Bytes Data = Pattern(64, 7);
    const EFI_GUID G3 = Guid(3);
    ASSERT_EQ(vs::AppendRecord(u"FromImage", &G3, NV_BS_RT, Data.size(), Data.data(), &S, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);

    ASSERT_EQ(vs::UpdateStoreImage(D, Image.data(), Image.size(), TRUE), EFI_SUCCESS);
    EXPECT_TRUE(R.ScratchAllFree());
    EXPECT_TRUE(R.ImageMatchesFlash());
    VarMap Got = R.All();
    EXPECT_EQ(Got.count({u"FromImage", Guid(3)}), 1u);
    EXPECT_EQ(Got.count({u"PK", kGlobal}), 1u);
    EXPECT_EQ(Got.count({u"Boot0003", kGlobal}), 1u);
    EXPECT_EQ(Got.count({u"Setup", Guid(1)}), 0u);  // not preserved: the image decides
    EXPECT_EQ(Got.count({u"Boot0004", kGlobal}), 0u);
    EXPECT_EQ(R.Main()->HeaderSize, STORE_HEADER_SIZE);  // Main keeps its own header
    ASSERT_FALSE(EFI_ERROR(R.Boot()));
    EXPECT_EQ(Show(R.All()), Show(R.Rebooted(Got)));
  }
}

// A rig with room after its two areas for two more areas of NewSize bytes.
struct RelocRig {
  explicit RelocRig(size_t Size, bool TwoAreas = true) : R(Options(Size, TwoAreas)), NewSize(Size) {
    // The entry takes the window from the flash device's memory-space descriptor.
    EXPECT_EQ(R.D->FlashWindowBase, R.Flash->Base());
    EXPECT_EQ(R.D->FlashWindowLength, R.Flash->Size());
    NewMain = R.Flash->AddressOf(2 * R.Opt.AreaSize);
    NewBackup = R.Flash->AddressOf(2 * R.Opt.AreaSize + NewSize);
    WriteMainVariables(R);
  }
  static RigOptions Options(size_t Size, bool TwoAreas) {
    RigOptions O;
    O.TwoAreas = TwoAreas;
    O.FlashSlack = 2 * Size;
    return O;
  }
  void Plant(const Bytes& Image, UINTN At) { std::memcpy(R.Flash->Data() + R.Flash->OffsetOf(At), Image.data(), Image.size()); }
  // Everything relocation could change, for "nothing changed" checks.
  struct Saved {
    UINTN Main, Backup;
    INTN Delta;
    UINT8* Begin;
    UINT64 Size;
    Bytes Image, Flash;
    bool operator==(const Saved& O) const {
      return Main == O.Main && Backup == O.Backup && Delta == O.Delta && Begin == O.Begin && Size == O.Size && Image == O.Image && Flash == O.Flash;
    }
  };
  Saved Save() {
    vs::VarStoreInfo* M = R.Main();
    return {R.D->FlashOps.MainArea, R.D->FlashOps.BackupArea, R.D->FlashOps.FlashDelta, M->Begin, M->Size,
            Bytes(M->Begin, M->Begin + M->Size), R.Flash->Snapshot()};
  }
  // After a successful relocation the platform names the new areas at the
  // next boots.
  void Adopt() {
    R.PublishAreas(NewMain, NewBackup, NewSize);
    R.Image = R.Main()->Begin;
    R.Opt.AreaSize = NewSize;
    R.AreaA = NewMain;
    R.AreaB = NewBackup;
  }

  Rig R;
  size_t NewSize;
  UINTN NewMain = 0, NewBackup = 0;
};

TEST(StoreUpdateRelocate, RefusesAreasOutsideTheWindowOrUnfit) {
  RelocRig X(0x4000);
  VarDriver& D = *X.R.D;
  X.Plant(MakeImage(D, X.NewSize, {{u"Other", Guid(5), Pattern(10, 1)}}), X.NewMain);
  const UINTN End = X.R.Flash->Base() + X.R.Flash->Size();
  const UINTN S = X.NewSize;
  struct Case {
    const char* What;
    UINTN Main, Backup, Size;
    EFI_STATUS Want;
  } Cases[] = {
      {"size 0", X.NewMain, X.NewBackup, 0, EFI_INVALID_PARAMETER},
      {"main one byte beyond the window", End - S + 1, 0, S, EFI_SECURITY_VIOLATION},
      {"main below the window", X.R.Flash->Base() - S, 0, S, EFI_SECURITY_VIOLATION},
      {"main wraps", ~UINTN{0} - 0x100, 0, S, EFI_SECURITY_VIOLATION},
      {"backup beyond the window", X.NewMain, End - S + 1, S, EFI_SECURITY_VIOLATION},
      {"areas overlap", X.NewMain, X.NewMain + S / 2, S, EFI_SECURITY_VIOLATION},
      {"same area twice", X.NewMain, X.NewMain, S, EFI_SECURITY_VIOLATION},
      {"backup holds the store", X.NewBackup, X.NewMain, S, EFI_SECURITY_VIOLATION},
      {"no store image at main", X.NewBackup, 0, S, EFI_SECURITY_VIOLATION},
  };
  auto Before = X.Save();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(vs::RelocateStoreAreas(D, C.Main, C.Backup, C.Size), C.Want);
    EXPECT_TRUE(X.Save() == Before);
    EXPECT_TRUE(X.R.ScratchAllFree());
  }

  // A backup area with one byte that is not erased.
  X.R.Flash->Data()[X.R.Flash->OffsetOf(X.NewBackup) + 0x123] = 0x7F;
  Before = X.Save();
  EXPECT_EQ(vs::RelocateStoreAreas(D, X.NewMain, X.NewBackup, S), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(X.Save() == Before);
  X.R.Flash->Data()[X.R.Flash->OffsetOf(X.NewBackup) + 0x123] = 0xFF;

  // Bad file headers after the volume header.
  for (int Field = 0; Field < 3; ++Field) {
    Bytes Img = MakeImage(D, S, {});
    if (Field == 0) Img[STORE_FILE_HEADER + 3] ^= 1;           // name
    if (Field == 1) Img[STORE_FILE_HEADER + 18] = 0x02;        // type
    if (Field == 2) Img[STORE_FILE_HEADER + 20] ^= 0x10;       // size
    X.Plant(Img, X.NewMain);
    Before = X.Save();
    EXPECT_EQ(vs::RelocateStoreAreas(D, X.NewMain, X.NewBackup, S), EFI_SECURITY_VIOLATION) << Field;
    EXPECT_TRUE(X.Save() == Before);
  }

  // Three blocks of this size overflow the 32-bit pool size (the product wraps to 2).
  D.FlashWindowLength = UINT64{1} << 40;
  Before = X.Save();
  EXPECT_EQ(vs::RelocateStoreAreas(D, X.NewMain, 0, UINTN{0x55555556}), EFI_UNSUPPORTED);
  EXPECT_TRUE(X.Save() == Before);
  D.FlashWindowLength = X.R.Flash->Size();

  // No flash behind the main store, or no window.
  vs::VarStoreInfo* M = X.R.Main();
  vs::StoreAccessOps* Ops = M->Ops;
  M->Ops = &D.RamOps.Ops;
  EXPECT_EQ(vs::RelocateStoreAreas(D, X.NewMain, X.NewBackup, S), EFI_UNSUPPORTED);
  M->Ops = Ops;
  D.FlashWindowLength = 0;
  EXPECT_EQ(vs::RelocateStoreAreas(D, X.NewMain, X.NewBackup, S), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(X.R.ScratchAllFree());
}

TEST(StoreUpdateRelocate, AdoptsTheNewAreasAndCarriesPreservedVariables) {
  struct Case {
    const char* What;
    size_t NewSize;
    bool WithBackup;
  } Cases[] = {
      {"same size, two areas", 0x4000, true},
      {"larger, new image buffer", 0x8000, true},
      {"larger than a scratch block: the pool grows", 0x20000, true},
      {"same size, one area", 0x4000, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    RelocRig X(C.NewSize);
    VarDriver& D = *X.R.D;
    ASSERT_NE(D.Index, nullptr) << "the entry makes the name index";
    X.Plant(MakeImage(D, C.NewSize, {{u"Other", Guid(5), Pattern(10, 1)}, {u"KEK", kGlobal, Pattern(12, 2)}}), X.NewMain);
    UINTN Backup = C.WithBackup ? X.NewBackup : 0;
    uint32_t PoolBefore = D.Scratch.Size;
    Bytes OldAreas(X.R.Flash->Data(), X.R.Flash->Data() + 2 * X.R.Opt.AreaSize);

    ASSERT_EQ(vs::RelocateStoreAreas(D, X.NewMain, Backup, C.NewSize), EFI_SUCCESS);
    EXPECT_TRUE(X.R.ScratchAllFree());
    EXPECT_EQ(D.FlashOps.MainArea, X.NewMain);
    EXPECT_EQ(D.FlashOps.BackupArea, Backup);
    EXPECT_EQ(X.R.Main()->Size, C.NewSize);
    EXPECT_GE(D.Scratch.Size, 3 * C.NewSize);
    if (3 * C.NewSize > PoolBefore) {
      EXPECT_EQ(D.Scratch.Size, 3 * C.NewSize);
    }
    VarMap Want = {
        {{u"Other", Guid(5)}, Pattern(10, 1)},    {{u"KEK", kGlobal}, Pattern(12, 2)},
        {{u"PK", kGlobal}, Pattern(40, 1)},       {{u"db", kImageDb}, Pattern(40, 3)},
        {{u"BootOrder", kGlobal}, Order({3})},    {{u"Boot0003", kGlobal}, Pattern(30, 4)},
    };
    Want = X.R.WithPreservedBootVars(Want);
    EXPECT_EQ(Show(X.R.All()), Show(Want));
    // The index was rebuilt over the new image.
    vs::VarLocation Found{};
    const EFI_GUID G5 = Guid(5);
    ASSERT_TRUE(vs::FindVariable(D, u"Other", &G5, false, &Found, nullptr));
    EXPECT_EQ(Found.Store, X.R.Main());
    EXPECT_TRUE(Found.Record >= X.R.Main()->Begin && Found.Record < X.R.Main()->Begin + C.NewSize);
    // The old areas are left alone; writes and reclaims go to the new ones.
    EXPECT_EQ(Bytes(X.R.Flash->Data(), X.R.Flash->Data() + OldAreas.size()), OldAreas);
    X.Adopt();
    EXPECT_TRUE(X.R.ImageMatchesFlash());
    ASSERT_EQ(X.R.Write(u"After", Guid(6), Pattern(20, 3)), EFI_SUCCESS);
    Want[{u"After", Guid(6)}] = Pattern(20, 3);
    const EFI_GUID G6 = Guid(6);
    Bytes Big = Pattern(200, 4);
    ASSERT_EQ(vs::ReclaimAndWrite(D, X.R.Main(), vs::FindInStore(u"After", &G6, X.R.Main(), nullptr), u"After", &G6,
                                  NV_BS_RT, Big.size(), Big.data(), nullptr, nullptr, 20),
              EFI_SUCCESS);
    Want[{u"After", Guid(6)}] = Big;
    EXPECT_TRUE(X.R.ScratchAllFree());
    EXPECT_EQ(Bytes(X.R.Flash->Data(), X.R.Flash->Data() + OldAreas.size()), OldAreas);
    ASSERT_FALSE(EFI_ERROR(X.R.Boot()));
    EXPECT_EQ(Show(X.R.All()), Show(X.R.Rebooted(Want)));
  }
}

// The boot-time copies follow a relocation: refreshed while the new main store
// has the shape they were taken with, else mirroring stops for the boot.
TEST(StoreUpdateRelocate, RefreshesTheBootTimeCopiesOrStopsMirroring) {
  for (size_t NewSize : {size_t{0x4000}, size_t{0x8000}}) {
    SCOPED_TRACE(NewSize);
    RelocRig X(NewSize);
    VarDriver& D = *X.R.D;
    X.Plant(MakeImage(D, NewSize, {{u"Other", Guid(5), Pattern(10, 1)}}), X.NewMain);
    // The copies the entry set up with the boot-time side.
    vs::BootCopyInfo& B = D.BootCopy;
    ASSERT_NE(B.MainBegin, nullptr);
    ASSERT_NE(B.SyncStatus, nullptr);
    ASSERT_EQ(B.MirrorDisabled, 0);
    ASSERT_EQ(B.MainSize, X.R.Main()->Size);
    B.SyncStatus[1] = 0;  // the boot-time side has taken what was mirrored so far
    const Bytes BootMainBefore(B.MainBegin, B.MainBegin + B.MainSize);

    ASSERT_EQ(vs::RelocateStoreAreas(D, X.NewMain, X.NewBackup, NewSize), EFI_SUCCESS);
    const Bytes BootMain(B.MainBegin, B.MainBegin + B.MainSize);
    if (NewSize == B.MainSize) {
      EXPECT_EQ(B.SyncStatus[0], 0);
      EXPECT_EQ(B.SyncStatus[1], 0x03);
      EXPECT_NE(BootMain, BootMainBefore);
      EXPECT_EQ(BootMain, Bytes(X.R.Main()->Begin, X.R.Main()->Begin + NewSize));
      const vs::VarStoreInfo* Vol = D.StoreSet.Volatile;
      EXPECT_EQ(Bytes(B.VolatileBegin, B.VolatileBegin + B.VolatileSize), Bytes(Vol->Begin, Vol->Begin + Vol->Size));
    } else {
      EXPECT_EQ(B.SyncStatus[0], 1) << "the boot-time side is told to stop";
      EXPECT_EQ(B.MirrorDisabled, 1);
      EXPECT_EQ(BootMain, BootMainBefore);
    }
  }
}

TEST(StoreUpdateRelocate, FailedLoadPutsEverythingBack) {
  // Larger size: the new image buffer is already Main's image when the load fails.
  for (size_t NewSize : {size_t{0x4000}, size_t{0x8000}}) {
    SCOPED_TRACE(NewSize);
    RelocRig X(NewSize);
    ASSERT_EQ(X.R.Write(u"StdDefaults", vs::gDefaultsGuid, [&] {
      RamStore N(*X.R.D, 0x100);
      EXPECT_EQ(N.Put(u"Setup", Guid(1), Pattern(4, 1), NV_BS), EFI_SUCCESS);
      return N.Mem;
    }(), NV_BS), EFI_SUCCESS);
    ASSERT_FALSE(EFI_ERROR(X.R.Boot()));
    VarDriver& D = *X.R.D;
    ASSERT_NE(D.Index, nullptr) << "the entry makes the name index";
    VarMap Before = X.R.All();
    UINTN Main = D.FlashOps.MainArea, Backup = D.FlashOps.BackupArea;
    // The file header fits, but the volume's length does not: the load refuses it.
    Bytes Img = MakeImage(D, NewSize, {{u"Other", Guid(5), Pattern(10, 1)}});
    smmenv::WriteU64(Img.data() + 0x20, NewSize * 2);
    X.Plant(Img, X.NewMain);

    EXPECT_EQ(vs::RelocateStoreAreas(D, X.NewMain, X.NewBackup, NewSize), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(X.R.ScratchAllFree());
    EXPECT_EQ(D.FlashOps.MainArea, Main);
    EXPECT_EQ(D.FlashOps.BackupArea, Backup);
    EXPECT_EQ(X.R.Main()->Size, X.R.Opt.AreaSize);
    EXPECT_EQ(X.R.Main()->HeaderSize, STORE_HEADER_SIZE);
    EXPECT_EQ(Show(X.R.All()), Show(Before));
    // The flash delta follows the image wherever it now lives: the memory image
    // is still the image of the old area in force.
    X.R.Image = X.R.Main()->Begin;
    EXPECT_TRUE(X.R.ImageMatchesFlash());
    EXPECT_EQ(static_cast<UINTN>(D.FlashOps.FlashDelta + reinterpret_cast<INTN>(X.R.Main()->Begin)), Main);
    // The defaults store and the index point into the live image.
    ASSERT_EQ(DefaultsStores(D), 1u);
    const vs::VarStoreInfo* StdP = nullptr;
    for (UINT32 I = 0; I < D.StoreSet.Count; ++I) {
      if (D.StoreSet.Stores[I].Flags & vs::STORE_DEFAULTS) StdP = &D.StoreSet.Stores[I];
    }
    ASSERT_NE(StdP, nullptr);
    const vs::VarStoreInfo& Std = *StdP;
    EXPECT_TRUE(Std.Begin >= X.R.Main()->Begin && Std.Begin < X.R.Main()->Begin + X.R.Main()->Size);
    vs::VarLocation Found{};
    const EFI_GUID G1 = Guid(1);
    ASSERT_TRUE(vs::FindVariable(D, u"Setup", &G1, false, &Found, nullptr));
    EXPECT_TRUE(Found.Record >= X.R.Main()->Begin && Found.Record < X.R.Main()->Begin + X.R.Main()->Size);
    // Writes still reach the old areas.
    ASSERT_EQ(X.R.Write(u"After", Guid(6), Pattern(20, 3)), EFI_SUCCESS);
    Before[{u"After", Guid(6)}] = Pattern(20, 3);
    ASSERT_FALSE(EFI_ERROR(X.R.Boot()));
    EXPECT_EQ(Show(X.R.All()), Show(X.R.Rebooted(Before)));
  }
}

// An area whose size is not a whole number of pages leaves room in Main's
// image pages; a larger new area that still fits those pages needs no new
// image, but the scratch pool must still grow to three blocks of the new size.
TEST(ConformanceWriteRelocate, PoolGrowsForALargerAreaThatFitsTheImagePages) {
  // Above the smallest scratch block, so the entry's pool is three blocks of
  // the old area size exactly. The platform names an area of that size in
  // its HOB; the device is laid out in whole blocks around it.
  constexpr size_t Old = 0x10800, New = 0x11000;
  emu::MachineConfig C = vstest::FlashConfig(2, New);
  C.Platform.SmramSize = 16u << 20;
  C.Flash.FlashSize = 4 * New;
  C.HobMainAreaOffset = 0;
  C.HobBackupAreaOffset = New;
  C.HobAreaSize = Old;
  Bytes Contents(C.Flash.FlashSize, 0xFF);
  WriteImageHeader(Contents.data(), Old, 0xF0);
  Rig R(C, Contents);
  VarDriver& D = *R.D;
  ASSERT_EQ(R.Main()->Size, Old);
  ASSERT_EQ(D.Scratch.Size, 3 * Old);
  ASSERT_EQ(D.MainImageCapacity, New);
  WriteMainVariables(R);
  const UINTN NewMain = R.Flash->AddressOf(2 * New), NewBackup = R.Flash->AddressOf(3 * New);
  Bytes Img = MakeImage(D, New, {{u"Other", Guid(5), Pattern(10, 1)}});
  std::memcpy(R.Flash->Data() + R.Flash->OffsetOf(NewMain), Img.data(), Img.size());

  ASSERT_EQ(vs::RelocateStoreAreas(D, NewMain, NewBackup, New), EFI_SUCCESS);
  EXPECT_TRUE(R.ScratchAllFree());
  EXPECT_EQ(D.Scratch.Size, 3 * New);
  EXPECT_EQ(R.Main()->Size, New);
  EXPECT_EQ(R.Main()->Begin, R.Image) << "the image pages already hold the new size";
  EXPECT_EQ(R.Read(u"Other", Guid(5)), Pattern(10, 1));
  EXPECT_EQ(R.Read(u"PK", kGlobal), Pattern(40, 1));
  // A rebuild of the new size needs blocks of that size.
  const EFI_GUID G5 = Guid(5);
  Bytes Big = Pattern(300, 7);
  EXPECT_EQ(vs::ReclaimAndWrite(D, R.Main(), vs::FindInStore(u"Other", &G5, R.Main(), nullptr), u"Other", &G5, NV_BS_RT,
                                Big.size(), Big.data(), nullptr, nullptr, 10),
            EFI_SUCCESS);
  EXPECT_EQ(R.Read(u"Other", Guid(5)), Big);
  EXPECT_TRUE(R.ScratchAllFree());
}

}  // namespace
}  // namespace reclaimtest
