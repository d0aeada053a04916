// Booting VarStoreSmm on the emulated machine as firmware does: the platform
// pieces the entry needs, their absence, the store geometries, the HOBs, the
// communication buffer, reboots and power cuts.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/HobBuilder.h"
#include "emu/Machine.h"
#include "varstore/access/ScratchPool.h"
#include "varstore/access/StoreHeader.h"
#include "varstore/comm/CommBuffer.h"
#include "varstore/entry/BringUp.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/services/Variables.h"

namespace {

using Bytes = std::vector<uint8_t>;

const EFI_GUID kVendor = {0x5B1E2A47, 0x03C4, 0x4F0D, {0x9A, 0x61, 0x7E, 0x22, 0xC8, 0x15, 0x4D, 0x90}};
constexpr uint32_t kNvBs = 0x03;
constexpr uint32_t kNvBsRt = 0x07;

// Copies the bytes instead of casting, because the offsets read in the HOB and message buffers
// carry no alignment promise. The result is in host byte order.
uint32_t U32(const uint8_t* P) { uint32_t V; std::memcpy(&V, P, 4); return V; }
uint64_t U64(const uint8_t* P) { uint64_t V; std::memcpy(&V, P, 8); return V; }

// State defaults to 0x3F, the value of an entry that is replayed at start. Tests pass 0x3C or 0x7F
// for entries the replay must skip.
emu::HobVariable HobVar(const std::u16string& Name, uint32_t Attributes, const Bytes& Data, uint8_t State = 0x3F) {
  emu::HobVariable V;
  V.Name = Name;
  V.Guid = kVendor;
  V.Attributes = Attributes;
  V.Data = Data;
  V.State = State;
  return V;
}

TEST(MachineBoot, BlankDefaultImageBootsAndVariablesSurviveReboot) {
  emu::Machine M;
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  ASSERT_NE(M.SmmVariable(), nullptr);
  EXPECT_EQ(M.Plat().SmiHandlerCount(vs::gVarCommGuid), 1u);
  ASSERT_EQ(M.SetVariable(u"Color", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M.GetVariable(u"Color", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(Attr, kNvBsRt);

  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(M.BootCount(), 2u);
  // Emptied so that the bytes compared below can only come from the read after the reboot.
  Data.clear();
  ASSERT_EQ(M.GetVariable(u"Color", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{1, 2, 3}));
  // The first area stayed in force: the write was appended, not rebuilt.
  EXPECT_EQ(vs::ImageState(M.Flash().Data()), 0x0F);
  // 0xFF is erased flash: no rebuild into the second area was even begun.
  EXPECT_EQ(M.Flash().Data()[0x30000 + emu::kStateByteOffset], 0xFF);
}

TEST(MachineBoot, EntryFindsItsPlatformPieces) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  vs::VarDriver* D = M.Driver();
  ASSERT_NE(D, nullptr);
  // The driver's state has to live in SMRAM, out of reach of code running outside SMM.
  EXPECT_TRUE(M.Plat().IsInSmram(reinterpret_cast<uint64_t>(D)));
  EXPECT_EQ(D->StoreSet.StoreSetFlags, 0u);
  ASSERT_NE(D->StoreSet.Main, nullptr);
  EXPECT_EQ(D->StoreSet.Main->Size, 0x30000u);
  EXPECT_EQ(D->StoreSet.Main->HeaderSize, 96u);
  EXPECT_EQ(D->FlashOps.MainArea, M.AreaAddress(0));
  EXPECT_EQ(D->FlashOps.BackupArea, M.AreaAddress(1));
  EXPECT_EQ(D->FlashWindowBase, M.Flash().Base()) << "the DXE services give the whole device by default";
  // Two areas of 0x30000 bytes make up the whole default device: 2 * 0x30000 = 0x60000.
  EXPECT_EQ(D->FlashWindowLength, 0x60000u);
  EXPECT_NE(D->CommBufferCheck, nullptr);
  // The SMM runtime-services table is the one in force; the system table's
  // GetVariable still reads the mailbox.
  EXPECT_EQ(M.RuntimeServicesInForce(), M.SmmRuntimeServices());
  EXPECT_EQ(M.SmmRuntimeServices()->GetVariable, M.SmmVariable()->GetVariable);
  // With an SMM runtime-services table present, the driver patches that one and leaves the system
  // table alone. The next test covers the other choice.
  EXPECT_EQ(M.Plat().RuntimeServices()->GetVariable, &emu::BootSide::GetVariable);
  EXPECT_NE(M.Plat().SmmConfigurationTable(vs::gRuntimeAttributeSwitchGuid), nullptr);
}

TEST(MachineBoot, WithoutSmmRuntimeServicesTheSystemTableIsPatched) {
  emu::MachineConfig C;
  C.SmmRuntimeServices = false;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.RuntimeServicesInForce(), M.Plat().RuntimeServices());
  EXPECT_EQ(M.Plat().RuntimeServices()->GetVariable, M.SmmVariable()->GetVariable);
  ASSERT_EQ(M.SetVariable(u"A", kVendor, kNvBs, {1}), EFI_SUCCESS);
  // The patched entries serve the same stores.
  std::u16string N = u"A";
  EFI_GUID G = kVendor;
  UINTN Size = 8;
  uint8_t Buf[8];
  // Called through the table itself and not through the machine's helper, so the patched pointer
  // is what gets tested. The attributes pointer may be null, and Size goes in as 8 and comes back
  // as the 1 byte stored.
  EXPECT_EQ(M.Plat().RuntimeServices()->GetVariable(N.data(), &G, nullptr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Size, 1u);
  // Rebooting brings the mailbox reader back.
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
}

TEST(MachineBoot, GeometriesBootAndKeepTheirVariables) {
  struct Case {
    const char* What;
    emu::FlashGeometry G;
  };
  const Case Cases[] = {
      {"small areas", {0, 0x8000, 2, 0}},
      {"one area", {0, 0x30000, 1, 0}},
      {"areas inside a larger device", {0x200000, 0x10000, 2, 0x100000}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::MachineConfig Cfg;
    Cfg.Flash = C.G;
    emu::Machine M(Cfg);
    ASSERT_TRUE(M.Valid()) << M.Error();
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.Driver()->StoreSet.Main->Size, C.G.AreaSize);
    // The scratch block must hold the larger of the main area and 0x10000 bytes. With areas of
    // 0x8000 the second value sets the floor; with 0x30000 the area does.
    EXPECT_GE(vs::ScratchBlockSize(&M.Driver()->Scratch), std::max<uint64_t>(C.G.AreaSize, 0x10000));
    ASSERT_EQ(M.SetVariable(u"Geo", kVendor, kNvBs, {9}), EFI_SUCCESS);
    // Reading back after a reboot proves that the write reached the flash of this geometry,
    // including the one with a single area and so no second one to rebuild into.
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"Geo", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes{9});
  }
}

TEST(MachineBoot, FlashContentsAtFirstPowerOn) {
  struct Case {
    const char* What;
    emu::AreaContent First, Second;
    int InForceAfterBoot;  // area whose state byte is InForceByte afterwards
    uint8_t InForceByte;
  };
  const Case Cases[] = {
      {"never formatted", emu::AreaContent::Blank, emu::AreaContent::Blank, -1, 0xF0},
      {"second in force, first retired", emu::AreaContent::Retired, emu::AreaContent::InForce, 1, 0xF0},
      // The unfinished rebuild is voided and the area kept marked retired, as
      // its retirement may be the program a cut tore.
      {"interrupted rebuild into the second", emu::AreaContent::InForce, emu::AreaContent::Rebuilding, 0, 0xE0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::MachineConfig Cfg;
    Cfg.FirstArea = C.First;
    Cfg.SecondArea = C.Second;
    emu::Machine M(Cfg);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const uint8_t* F = M.Flash().Data();
    if (C.InForceAfterBoot >= 0) {
      EXPECT_EQ(F[C.InForceAfterBoot * 0x30000 + emu::kStateByteOffset], C.InForceByte);
    } else {
      EXPECT_TRUE(F[emu::kStateByteOffset] == 0xF0 || F[0x30000 + emu::kStateByteOffset] == 0xF0)
          << "the repair formatted one area";
    }
    ASSERT_EQ(M.SetVariable(u"X", kVendor, kNvBs, {1}), EFI_SUCCESS);
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    Bytes Data;
    EXPECT_EQ(M.GetVariable(u"X", kVendor, &Data), EFI_SUCCESS);
  }
}

// A complete image another writer left in the second area is adopted at
// start; what is written afterwards must still be there after a reboot.
// Disabled while LoadStore marks the adopted area for update without retiring
// the area it left: both then read 0xF0 and the next start takes the first.
TEST(MachineBoot, AdoptedCompleteImageKeepsLaterWritesAcrossReboot) {
  emu::MachineConfig C;
  C.SecondArea = emu::AreaContent::Complete;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.Driver()->FlashOps.MainArea, M.AreaAddress(1)) << "the complete image wins";
  ASSERT_EQ(M.SetVariable(u"After", kVendor, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(M.Flash().Data()[emu::kStateByteOffset], vs::STATE_BYTE_RETIRED) << "the area left behind";
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  Bytes Data;
  EXPECT_EQ(M.GetVariable(u"After", kVendor, &Data), EFI_SUCCESS);
}

TEST(MachineBoot, VariablesLaidOutInFlashAreServed) {
  emu::MachineConfig C;
  // Placed in the image before the first boot, so this checks reading an existing store without
  // going through SetVariable.
  C.FlashVariables = {{u"Lang", kVendor, kNvBsRt, {'e', 'n', 'g'}}};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M.GetVariable(u"Lang", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{'e', 'n', 'g'}));
  EXPECT_EQ(Attr, kNvBsRt);
}

TEST(MachineBoot, MissingOrBrokenPlatformPiecesFailTheLoad) {
  struct Case {
    const char* What;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They receive
    // a fresh configuration for each row and change it before the machine is built.
    void (*Set)(emu::MachineConfig&);
    EFI_STATUS Expected;
  };
  // The status tells the kind of failure: a flash protocol that cannot be had gives EFI_NOT_FOUND,
  // an unusable flash-area HOB gives EFI_INVALID_PARAMETER, and a missing SMM environment gives
  // EFI_LOAD_ERROR. The 0x20000 row disagrees with the 0x30000 the volume is built with.
  const Case Cases[] = {
      {"no flash protocol", [](emu::MachineConfig& C) { C.FlashProtocol = false; }, EFI_NOT_FOUND},
      {"flash protocol call fails",
       [](emu::MachineConfig& C) { C.FlashProtocolBehaviour = emu::FlashProtocolMode::CallFails; }, EFI_NOT_FOUND},
      {"flash protocol yields no interface",
       [](emu::MachineConfig& C) { C.FlashProtocolBehaviour = emu::FlashProtocolMode::NullInterface; }, EFI_NOT_FOUND},
      {"HOB main address 0", [](emu::MachineConfig& C) { C.HobMainAreaOffset = emu::MachineConfig::kZeroAddress; },
       EFI_INVALID_PARAMETER},
      {"HOB area size 0", [](emu::MachineConfig& C) { C.HobAreaSize = 0; }, EFI_INVALID_PARAMETER},
      {"HOB area size not the volume's", [](emu::MachineConfig& C) { C.HobAreaSize = 0x20000; }, EFI_INVALID_PARAMETER},
      {"memory only over two blank areas",
       [](emu::MachineConfig& C) {
         // Flag 0x08 is also what the driver ends up with when the flash-area HOB is missing, and
         // then it boots. Here the HOB is present and names two blank areas, so there is no image
         // to load and the start fails.
         C.StoreSetFlags = 0x08;
         C.FirstArea = emu::AreaContent::Blank;
       },
       EFI_VOLUME_CORRUPTED},
      {"not in SMM", [](emu::MachineConfig& C) { C.Platform.InSmm = false; }, EFI_LOAD_ERROR},
      {"no SMM base protocol", [](emu::MachineConfig& C) { C.Platform.InstallSmmBase = false; }, EFI_LOAD_ERROR},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::MachineConfig Cfg;
    C.Set(Cfg);
    emu::Machine M(Cfg);
    EXPECT_EQ(M.Boot(), C.Expected);
    // A failed start must not leave a protocol behind that callers could find and use.
    EXPECT_EQ(M.SmmVariable(), nullptr);
  }
}

TEST(MachineBoot, OptionalPlatformPiecesMayBeAbsent) {
  struct Case {
    const char* What;
    void (*Set)(emu::MachineConfig&);
  };
  // The counterpart of the table above: each row takes away or varies one piece, and both the load
  // and a first write must still work.
  const Case Cases[] = {
      {"no status code protocol", [](emu::MachineConfig& C) { C.Platform.InstallStatusCode = false; }},
      {"no DXE services", [](emu::MachineConfig& C) { C.Platform.InstallDxeServices = false; }},
      {"no communication-buffer check", [](emu::MachineConfig& C) { C.CommBufferCheck = false; }},
      {"SMRAM in three ranges", [](emu::MachineConfig& C) { C.Platform.SmramDescriptorCount = 3; }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::MachineConfig Cfg;
    C.Set(Cfg);
    emu::Machine M(Cfg);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.SetVariable(u"A", kVendor, kNvBs, {1}), EFI_SUCCESS);
  }
}

TEST(MachineBoot, FlashWindowComesFromTheDescriptor) {
  emu::MachineConfig C;
  C.Flash.FlashSize = 0x100000;
  // The pair is an offset from the flash base and a length. The two areas end at 0x60000, so a
  // window of 0x80000 covers both and is adopted as it stands.
  C.FlashWindow = std::make_pair(uint64_t{0}, uint64_t{0x80000});
  {
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.Driver()->FlashWindowBase, M.Flash().Base());
    EXPECT_EQ(M.Driver()->FlashWindowLength, 0x80000u);
  }
  C.FlashWindow = std::make_pair(uint64_t{0}, uint64_t{0x50000});  // ends inside the second area
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  // The second area spans 0x30000 to 0x60000, so a window ending at 0x50000 cuts it. The driver
  // then records no window at all, neither base nor length, and still boots.
  EXPECT_EQ(M.Driver()->FlashWindowBase, 0u);
  EXPECT_EQ(M.Driver()->FlashWindowLength, 0u);
}

TEST(MachineBoot, WithoutFlashAreaHobTheStoreLivesInMemoryOnly) {
  emu::MachineConfig C;
  C.FlashAreaHob = false;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  // A missing HOB is not an error: the driver switches to the memory-only flag and keeps the usual
  // store size.
  EXPECT_EQ(M.Driver()->StoreSet.StoreSetFlags, 0x08u);
  EXPECT_EQ(M.Driver()->StoreSet.Main->Size, 0x30000u);
  // Taken after the boot, so that flash operations made during start-up do not count against the
  // write below.
  const uint64_t FlashOps = M.Flash().Stats().Operations;
  ASSERT_EQ(M.SetVariable(u"Ram", kVendor, kNvBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(M.Flash().Stats().Operations, FlashOps) << "no flash behind the store";
  Bytes Data;
  ASSERT_TRUE(M.BootTime().ReadMainCopy(u"Ram", kVendor, &Data)) << "mirrored to the boot-time copy";
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  // Nothing was written to flash, so the variable ends with the boot that created it.
  EXPECT_EQ(M.GetVariable(u"Ram", kVendor, &Data), EFI_NOT_FOUND);

  // Goes one step further: not just the flash-area HOB but the entire HOB list is absent, and the
  // load must still succeed.
  C.HobList = false;
  emu::Machine NoList(C);
  EXPECT_EQ(NoList.Boot(), EFI_SUCCESS);
}

TEST(MachineHobs, FlashAreaHobBytes) {
  // The two addresses share no byte value, so a swapped field, a truncation or a wrong byte order
  // shows up in the comparisons below.
  emu::FlashAreaHob H{0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL, 0x30000, 0x0D};
  const Bytes B = emu::FlashAreaHobData(H);
  ASSERT_EQ(B.size(), 32u);
  EXPECT_EQ(U64(&B[0]), H.MainAreaAddress);
  EXPECT_EQ(U64(&B[8]), H.BackupAreaAddress);
  EXPECT_EQ(U32(&B[16]), 0x30000u);
  // The four bytes after the area size, like those after the flags at 28, must be written as zero
  // and not left undefined.
  EXPECT_EQ(U32(&B[20]), 0u);
  EXPECT_EQ(U32(&B[24]), 0x0Du);
  EXPECT_EQ(U32(&B[28]), 0u);

  emu::Machine M;
  const emu::FlashAreaHob Published = M.AreaHob();
  EXPECT_EQ(Published.MainAreaAddress, M.Flash().Base());
  EXPECT_EQ(Published.BackupAreaAddress, M.Flash().Base() + 0x30000);
  EXPECT_EQ(Published.AreaSize, 0x30000u);
}

TEST(MachineHobs, PreMemoryEntryBytes) {
  emu::PreMemoryEntry E{kVendor, u"Ab", {0xC1, 0xC2}, std::nullopt};
  const Bytes B = emu::PreMemoryEntryData(E);
  // 18 is the 2-byte EntryLength plus the 16-byte GUID, 6 is "Ab" with its terminator in 16-bit
  // characters, and 2 is the data. EntryLength is therefore 26 - 18 = 8.
  ASSERT_EQ(B.size(), 18u + 6 + 2);
  EXPECT_EQ(B[0] | B[1] << 8, 8) << "EntryLength counts the bytes after the GUID";
  EXPECT_EQ(std::memcmp(&B[2], &kVendor, 16), 0);
  EXPECT_EQ(Bytes(B.begin() + 18, B.end()), (Bytes{'A', 0, 'b', 0, 0, 0, 0xC1, 0xC2}));
  // An explicit length replaces the computed one, which lets a test build a malformed entry: this
  // one claims 64 bytes and carries 8.
  E.EntryLength = 0x40;
  const Bytes Bad = emu::PreMemoryEntryData(E);
  EXPECT_EQ(Bad[0], 0x40);
}

TEST(MachineHobs, VariableHobBytesInBothFormats) {
  for (auto Format : {emu::VariableHobFormat::Authenticated, emu::VariableHobFormat::Plain}) {
    const bool Auth = Format == emu::VariableHobFormat::Authenticated;
    SCOPED_TRACE(Auth ? "authenticated" : "plain");
    emu::VariableHob H;
    H.Format = Format;
    H.Variables = {HobVar(u"A", kNvBs, {1, 2, 3, 4, 5}), HobVar(u"Bc", kNvBsRt, {6}, 0x3C)};
    const Bytes B = emu::VariableHobData(H);
    const size_t Header = Auth ? 60 : 32;
    // The authenticated header has 28 more bytes ahead of the name size, which shifts all three
    // offsets by 28. In both formats the GUID is the last field, so the header ends 16 bytes after
    // it: 44 + 16 = 60 and 16 + 16 = 32.
    const size_t NameAt = Auth ? 36 : 8, DataAt = Auth ? 40 : 12, GuidAt = Auth ? 44 : 16;
    EXPECT_EQ(std::memcmp(&B[0], &emu::VariableHobGuid(Format), 16), 0);
    EXPECT_EQ(U32(&B[16]), B.size()) << "StoreSize covers the whole store";
    // The first header starts right after the 28-byte store header.
    const uint8_t* V = &B[28];
    EXPECT_EQ(V[0] | V[1] << 8, 0x55AA);
    EXPECT_EQ(V[2], 0x3F);
    EXPECT_EQ(U32(V + 4), kNvBs);
    // The name size is in bytes and includes the terminator: "A" takes 2 * 2 = 4.
    EXPECT_EQ(U32(V + NameAt), 4u);
    EXPECT_EQ(U32(V + DataAt), 5u);
    EXPECT_EQ(std::memcmp(V + GuidAt, &kVendor, 16), 0);
    // Name and data follow the header with no gap between them: 4 name bytes, then 5 data bytes.
    EXPECT_EQ(Bytes(V + Header, V + Header + 9), (Bytes{'A', 0, 0, 0, 1, 2, 3, 4, 5}));
    // The second header starts at the next offset divisible by 4.
    const size_t Second = (28 + Header + 9 + 3) & ~size_t{3};
    // Authenticated: 28 + 60 + 9 = 97, rounded up to 100. Plain: 28 + 32 + 9 = 69, rounded up to
    // 72.
    EXPECT_EQ(B[Second] | B[Second + 1] << 8, 0x55AA);
    EXPECT_EQ(B[Second + 2], 0x3C);
    // The last variable gets no padding, so the store ends right after its 6 name bytes and 1 data
    // byte: 167 bytes authenticated, 111 plain.
    EXPECT_EQ(B.size(), Second + Header + 6 + 1);
  }
}

TEST(MachineHobs, VariableHobIsReplayedAtStart) {
  emu::MachineConfig C;
  C.VarHob = emu::VariableHob{};
  // The order matters. The entry to skip comes first, so the replay must carry on past it. Its
  // name and data take 16 + 1 = 17 bytes, and the walk has to round that up to 20 to find the next
  // header.
  C.VarHob->Variables = {
      HobVar(u"Deleted", kNvBs, {1}, 0x3C),
      HobVar(u"Five", kNvBsRt, {1, 2, 3, 4, 5}),
      HobVar(u"Header", kNvBs, {7}, 0x7F),
  };
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M.GetVariable(u"Five", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(Attr, kNvBsRt);
  EXPECT_EQ(M.GetVariable(u"Deleted", kVendor, &Data), EFI_NOT_FOUND);
  EXPECT_EQ(M.GetVariable(u"Header", kVendor, &Data), EFI_NOT_FOUND);

  // A store whose first header lacks the start id replays nothing.
  emu::MachineConfig P;
  P.VarHob = emu::VariableHob{emu::VariableHobFormat::Plain, {HobVar(u"Five", kNvBs, {5})}, std::nullopt};
  P.VarHob->Variables[0].StartId = 0x1234;
  emu::Machine Q(P);
  ASSERT_EQ(Q.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Q.GetVariable(u"Five", kVendor, &Data), EFI_NOT_FOUND);
}

TEST(MachineHobs, PreMemoryListIsCollectedIntoOneVariable) {
  emu::MachineConfig C;
  // The first two entries share GUID and name but not data, so duplicates are judged by identity
  // alone and the first one, 0xAA, is kept. The third has no data at all and still counts.
  C.PreMemoryList = {{kVendor, u"One", {0xAA}, std::nullopt}, {kVendor, u"One", {0xBB}, std::nullopt},
                     {kVendor, u"Two", {}, std::nullopt}};
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  ASSERT_EQ(M.GetVariable(u"ZulPeiVarStr", vs::gFirmwareVendorGuid, &Data), EFI_SUCCESS);
  Bytes Want = {2, 0};  // two entries: the duplicate is dropped
  // The kept entries follow the 2-byte count in list order and without padding: 27 bytes for One
  // and 26 for Two, so the variable is 55 bytes long.
  for (const auto& E : {C.PreMemoryList[0], C.PreMemoryList[2]}) {
    const Bytes B = emu::PreMemoryEntryData(E);
    Want.insert(Want.end(), B.begin(), B.end());
  }
  EXPECT_EQ(Data, Want);
}

// Builds the variable communication buffer for SetVariable / GetVariable.
Bytes VariableMessage(uint64_t Function, const std::u16string& Name, uint32_t Attributes, const Bytes& Data) {
  // The 48-byte header holds the function at 0, the GUID at 8, the attributes at 24, the name size
  // at 32 and the data size at 40. Bytes 28 to 31 are not set and stay zero.
  Bytes M(48, 0);
  std::memcpy(&M[0], &Function, 8);
  std::memcpy(&M[8], &kVendor, 16);
  std::memcpy(&M[24], &Attributes, 4);
  // Both sizes are in bytes, and the name's includes its terminator: "Comm" gives (4 + 1) * 2 =
  // 10.
  const uint64_t NameSize = (Name.size() + 1) * 2, DataSize = Data.size();
  std::memcpy(&M[32], &NameSize, 8);
  std::memcpy(&M[40], &DataSize, 8);
  const size_t At = M.size();
  M.resize(At + NameSize, 0);
  // Just the characters are copied. The terminator is the zero pair that the resize above left
  // behind them.
  std::memcpy(&M[At], Name.data(), Name.size() * 2);
  M.insert(M.end(), Data.begin(), Data.end());
  return M;
}

TEST(MachineComm, CommunicationBufferReachesTheHandler) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  uint8_t* Buffer = static_cast<uint8_t*>(M.CommBuffer(0x1000));
  // The message comes from outside SMM, so its buffer has to lie in ordinary memory.
  EXPECT_FALSE(M.Plat().IsInSmram(reinterpret_cast<uint64_t>(Buffer)));
  Bytes Msg = VariableMessage(vs::VarCommFnSetVariable, u"Comm", kNvBs, {4, 2});
  std::memcpy(Buffer, Msg.data(), Msg.size());
  size_t Size = Msg.size();
  ASSERT_EQ(M.Communicate(Buffer, &Size), EFI_SUCCESS);
  // Two results have to be checked: Communicate's return value for the delivery, and the handler's
  // own status, which replaces the function number in the first 8 bytes. That is why the next
  // request copies a whole new message in.
  EXPECT_EQ(U64(Buffer), EFI_SUCCESS);
  Bytes Data;
  ASSERT_EQ(M.GetVariable(u"Comm", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{4, 2}));

  // The two zero bytes set the data size to 2, which is the room offered for the answer.
  Msg = VariableMessage(vs::VarCommFnGetVariable, u"Comm", 0, {0, 0});
  std::memcpy(Buffer, Msg.data(), Msg.size());
  Size = Msg.size();
  ASSERT_EQ(M.Communicate(Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(U64(Buffer), EFI_SUCCESS);
  // The data follows the 48-byte header and the 10 name bytes, so it starts at offset 58.
  EXPECT_EQ(Buffer[48 + 10], 4);
  EXPECT_EQ(Buffer[48 + 11], 2);
}

TEST(MachineComm, NotificationsAndEventsReachTheDriver) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(M.Driver()->ReadyToLock);
  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(M.Driver()->ReadyToLock);
  // The two notifications set separate flags, and ready-to-lock must not be taken for the end of
  // boot services.
  EXPECT_FALSE(M.Driver()->ExitBootServices);
  M.SignalExitBootServices();
  EXPECT_TRUE(M.Driver()->ExitBootServices);
}

// A cut armed before Reboot() lands inside the boot: at every operation of
// it, the next boot starts and the store reads as before.
TEST(MachinePower, CutArmedAcrossARebootLandsInsideTheBoot) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  ASSERT_EQ(M.SetVariable(u"Kept", kVendor, kNvBs, Bytes(40, 0x11)), EFI_SUCCESS);
  const uint64_t Before = M.Flash().Sequence();
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  const uint64_t BootOperations = M.Flash().Sequence() - Before;
  ASSERT_GT(BootOperations, 0u);
  for (uint64_t N = 1; N <= BootOperations; ++N) {
    SCOPED_TRACE(N);
    M.Flash().CutPowerAt(N, emu::CutMode::Prefix, N, /*AcrossRestart=*/true);
    M.Reboot();
    EXPECT_TRUE(M.Flash().PowerLost()) << "the cut did not land inside the boot";
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"Kept", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes(40, 0x11));
  }
}

TEST(MachinePower, CutDuringAWriteLeavesOldOrNewValueAfterReboot) {
  // Cut the power at every flash operation of one update and check the
  // variable reads back whole after the reboot.
  for (uint64_t N = 1;; ++N) {
    SCOPED_TRACE(N);
    // Each pass starts from a new machine, so the N-th flash operation falls at the same point of
    // the same update and nothing is left from the previous cut.
    emu::Machine M;
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    ASSERT_EQ(M.SetVariable(u"Cut", kVendor, kNvBs, Bytes(40, 0x11)), EFI_SUCCESS);
    const uint64_t Before = M.Flash().Sequence();
    // Armed after the first write, so that N counts operations of the update alone. The update's
    // status is not checked when the power fails, because the cut may fall before or after the new
    // value takes effect.
    M.CutPowerAt(N);
    const EFI_STATUS Status = M.SetVariable(u"Cut", kVendor, kNvBs, Bytes(40, 0x22));
    const bool Cut = M.Flash().PowerLost();
    if (!Cut) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      // Ends the loop at the first N beyond the update's last operation. If the update takes 5,
      // passes 1 to 5 are cut and pass 6 completes, with 6 > 5.
      EXPECT_GT(N, M.Flash().Sequence() - Before);
      break;
    }
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"Cut", kVendor, &Data), EFI_SUCCESS);
    // Each value is one byte repeated 40 times, so a torn mixture of old and new equals neither.
    EXPECT_TRUE(Data == Bytes(40, 0x11) || Data == Bytes(40, 0x22));
    ASSERT_EQ(M.SetVariable(u"Cut", kVendor, kNvBs, Bytes(40, 0x33)), EFI_SUCCESS) << "writable after the reboot";
  }
}

TEST(MachinePower, RefusingFlashFailsTheWriteAndKeepsTheOldValue) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  ASSERT_EQ(M.SetVariable(u"F", kVendor, kNvBs, {1}), EFI_SUCCESS);
  // Arms far more failures than a single one, so that further attempts within the same update are
  // refused as well.
  for (uint64_t N = 1; N <= 1000; ++N) M.FailFlashOperation(N);
  EXPECT_TRUE(EFI_ERROR(M.SetVariable(u"F", kVendor, kNvBs, {2})));
  Bytes Data;
  ASSERT_EQ(M.GetVariable(u"F", kVendor, &Data), EFI_SUCCESS);
  // Checked before the reboot as well as after it: the refused write must not show in the store
  // being served, nor in what is loaded from flash later.
  EXPECT_EQ(Data, Bytes{1});
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  ASSERT_EQ(M.GetVariable(u"F", kVendor, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Bytes{1});
}

TEST(MachineConfigCheck, GeometryThatDoesNotFitIsReported) {
  emu::MachineConfig C;
  C.Flash.AreaCount = 3;
  emu::Machine M(C);
  EXPECT_FALSE(M.Valid());
  // Looks for the allowed area counts and not for the full message, so the wording around them can
  // change.
  EXPECT_NE(M.Error().find("1 or 2"), std::string::npos);
  // Starts again from the defaults, so that the bad area count does not carry over and each
  // machine is refused for its own reason.
  C = emu::MachineConfig{};
  C.Flash.AreaSize = 0x1000;
  // 0x2000 data bytes cannot fit into an area of 0x1000, so laying out the image fails while the
  // machine is built.
  C.FlashVariables = {{u"Big", kVendor, kNvBs, Bytes(0x2000, 1)}};
  emu::Machine N(C);
  EXPECT_FALSE(N.Valid());
  // Booting an invalid machine is allowed and returns EFI_NOT_READY, so a test that forgets to
  // check Valid() fails with a status.
  EXPECT_EQ(N.Boot(), EFI_NOT_READY);

  C = emu::MachineConfig{};
  C.VarHob = emu::VariableHob{};
  // The data alone is 0x10000 bytes, one more than the 0xFFFF a 16-bit length can express.
  C.VarHob->Variables = {HobVar(u"Huge", kNvBs, Bytes(0x10000, 1))};
  emu::Machine H(C);
  EXPECT_FALSE(H.Valid()) << "a HOB longer than its 16-bit length field";
  EXPECT_EQ(H.Boot(), EFI_NOT_READY);
  EXPECT_EQ(H.Driver(), nullptr) << "the entry did not run";
}

}  // namespace
