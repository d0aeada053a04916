// The boot-time side: its mailbox answers, its store copies, and what the
// driver does with them at start (merge, mirroring, callback, refusals).
#include <gtest/gtest.h>

#include <cstring>

#include "emu/BootSide.h"
#include "emu/Machine.h"
#include "varstore/comm/CommBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

const EFI_GUID kVendor = {0x4E8B13D0, 0x6A2F, 0x47C1, {0xB5, 0x3E, 0x90, 0x0D, 0x7C, 0x21, 0xE4, 0x6A}};
constexpr uint32_t kNvBsRt = 0x07;
constexpr uint32_t kBsRt = 0x06;

// Carries one read's outcome. Size is the in/out size as the call left it, and Data is the whole
// test buffer with its guard bytes, so a caller can check both the answer and what lies behind it.
struct MailboxRead {
  EFI_STATUS Status;
  UINTN Size;
  Bytes Data;
};

// Allocates 16 bytes more than it announces and fills everything with 0xEE, so an overrun shows as
// a changed byte and does not corrupt the heap. With BufferSize 32 the vector holds 48 bytes and
// Data[32] is the first guard byte. GetVariable is static and answers for the BootSide made
// current, so MakeCurrent has to come first.
MailboxRead ReadMailbox(UINTN BufferSize, const char16_t* Name = u"NvramMailBox", EFI_GUID Guid = vs::gVarCommGuid) {
  std::u16string N = Name;
  Bytes Buffer(BufferSize + 16, 0xEE);
  UINTN Size = BufferSize;
  UINT32 Attr = 0;
  MailboxRead R;
  R.Status = emu::BootSide::GetVariable(N.data(), &Guid, &Attr, &Size, Buffer.data());
  R.Size = Size;
  R.Data = Buffer;
  return R;
}

TEST(BootSideMailbox, NormalMailboxPointsAtContextCallbackAndSync) {
  emu::BootSide B;
  B.Prepare({});
  B.MakeCurrent();
  const MailboxRead R = ReadMailbox(32);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Size, 32u);
  EXPECT_EQ(R.Data[32], 0xEE) << "nothing written behind the mailbox";
  vs::NvramMailBox Box;
  std::memcpy(&Box, R.Data.data(), 32);
  EXPECT_EQ(Box.BootContext, reinterpret_cast<uint64_t>(B.Context()));
  EXPECT_EQ(Box.BootCallback, reinterpret_cast<uint64_t>(&emu::BootSide::BootCallback));
  EXPECT_EQ(Box.SyncStatus, reinterpret_cast<uint64_t>(B.SyncStatus()));
  EXPECT_EQ(Box.MergeRequested, 0);
  uint64_t Main, Vol;
  // The context is raw bytes, so the two 8-byte pointers at 0x2E0 and 0x2E8 are copied out instead
  // of being read through a cast.
  std::memcpy(&Main, B.Context() + 0x2E0, 8);
  std::memcpy(&Vol, B.Context() + 0x2E8, 8);
  EXPECT_EQ(Main, reinterpret_cast<uint64_t>(&B.MainInfo()));
  EXPECT_EQ(Vol, reinterpret_cast<uint64_t>(&B.VolatileInfo()));
  // Without a flash store: a memory-only main store without header.
  EXPECT_EQ(B.MainInfo().Begin, B.MainCopy());
  EXPECT_EQ(B.MainInfo().Size, 0x30000u);
  EXPECT_EQ(B.MainInfo().HeaderSize, 0u);
  EXPECT_EQ(B.MainInfo().Free, B.MainCopy());
  // The top GUID slot starts one 16-byte EFI_GUID below the end of the store: 0x30000 - 16 =
  // 0x2FFF0.
  EXPECT_EQ(B.MainInfo().GuidTop, B.MainCopy() + 0x30000 - 16);
  EXPECT_EQ(B.VolatileInfo().Size, 0x10000u);
  EXPECT_EQ(B.SourceArea(), -1);
  EXPECT_EQ(B.MailboxReads(), 1u);
}

TEST(BootSideMailbox, AnswersPerMode) {
  // Size goes into MailboxSize, where 0 leaves the mode its own length: 40 for TooLarge and 16 for
  // TooShort. Buffer is the size offered to the call, and SizeOut is what the call must leave in
  // the size argument.
  struct Case {
    const char* What;
    emu::MailboxMode Mode;
    size_t Size;
    UINTN Buffer;
    EFI_STATUS Status;
    UINTN SizeOut;
  };
  // A refusal for lack of room reports the size needed, so 32 bytes offered to a 40-byte mailbox
  // return 40, and 31 offered to the normal one return 32. The absent and error rows leave the
  // offered 32 unchanged.
  const Case Cases[] = {
      {"absent", emu::MailboxMode::Absent, 0, 32, EFI_NOT_FOUND, 32},
      {"error", emu::MailboxMode::Error, 0, 32, EFI_NO_RESPONSE, 32},
      {"too large", emu::MailboxMode::TooLarge, 0, 32, EFI_BUFFER_TOO_SMALL, 40},
      {"too large, sized", emu::MailboxMode::TooLarge, 64, 32, EFI_BUFFER_TOO_SMALL, 64},
      {"too large, big buffer", emu::MailboxMode::TooLarge, 0, 48, EFI_SUCCESS, 40},
      {"too short", emu::MailboxMode::TooShort, 0, 32, EFI_SUCCESS, 16},
      {"too short, sized", emu::MailboxMode::TooShort, 25, 32, EFI_SUCCESS, 25},
      {"normal, small buffer", emu::MailboxMode::Normal, 0, 31, EFI_BUFFER_TOO_SMALL, 32},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::BootSideConfig Cfg;
    Cfg.Mailbox = C.Mode;
    Cfg.MailboxSize = C.Size;
    // Set for every row, but it shows up just in the error row. EFI_NO_RESPONSE appears in no
    // other row, which proves that the configured status is passed through.
    Cfg.MailboxStatus = EFI_NO_RESPONSE;
    emu::BootSide B(Cfg);
    B.Prepare({});
    B.MakeCurrent();
    const MailboxRead R = ReadMailbox(C.Buffer);
    EXPECT_EQ(R.Status, C.Status);
    EXPECT_EQ(R.Size, C.SizeOut);
    if (R.Status == EFI_SUCCESS) {
      EXPECT_EQ(R.Data[R.Size], 0xEE) << "only the answered size is written";
      // Even the shortest answer, 16 bytes, holds the 8-byte context pointer at its start, so this
      // check works for truncated mailboxes too.
      uint64_t Context;
      std::memcpy(&Context, R.Data.data(), 8);
      EXPECT_EQ(Context, reinterpret_cast<uint64_t>(B.Context()));
    }
  }
}

TEST(BootSideMailbox, OtherNamesAndBadArgumentsAreRefused) {
  emu::BootSide B;
  B.Prepare({});
  B.MakeCurrent();
  // Differs from the real name only in the lower-case b, so the name comparison must be
  // case-sensitive.
  EXPECT_EQ(ReadMailbox(32, u"NvramMailbox").Status, EFI_NOT_FOUND);
  EXPECT_EQ(ReadMailbox(32, u"NvramMailBox", kVendor).Status, EFI_NOT_FOUND);
  EXPECT_EQ(ReadMailbox(32, u"Lang").Status, EFI_NOT_FOUND);
  std::u16string N = u"NvramMailBox";
  EFI_GUID G = vs::gVarCommGuid;
  UINTN Size = 32;
  // The three calls lack the size, the name and the data buffer in turn. In the last one Size is
  // 32, large enough for the mailbox, so the missing buffer is an invalid argument and not a size
  // query.
  EXPECT_EQ(emu::BootSide::GetVariable(N.data(), &G, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu::BootSide::GetVariable(nullptr, &G, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu::BootSide::GetVariable(N.data(), &G, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
}

TEST(BootSideMailbox, CallbackCountsAndReturnsItsStatus) {
  emu::BootSideConfig Cfg;
  Cfg.CallbackStatus = EFI_ABORTED;
  emu::BootSide B(Cfg);
  B.Prepare({});
  B.MakeCurrent();
  // A recognisable value, so that SyncAtCallback(1) shows the byte was captured when the callback
  // ran.
  B.SyncStatus()[1] = 3;
  EXPECT_EQ(emu::BootSide::BootCallback(), EFI_ABORTED);
  EXPECT_EQ(B.CallbackCalls(), 1u);
  EXPECT_EQ(B.SyncAtCallback(1), 3);
  Cfg.NoCallback = true;
  emu::BootSide NoCb(Cfg);
  // MakeCurrent is not needed here, because Mailbox() is read from the object and not through the
  // static entry points.
  NoCb.Prepare({});
  EXPECT_EQ(NoCb.Mailbox().BootCallback, 0u);
}

// ---- Through the driver ----

emu::MachineConfig WithBoot(const emu::BootSideConfig& B) {
  emu::MachineConfig C;
  C.BootSide = B;
  return C;
}

TEST(BootSideStart, MailboxFailuresFailTheLoadAndInstallNothing) {
  struct Case {
    const char* What;
    emu::MailboxMode Mode;
    EFI_STATUS Expected;
  };
  // The expected values are what the load returns. A short mailbox is read successfully, as the
  // mode table above shows, so EFI_INVALID_PARAMETER there comes from the driver's own length
  // check.
  const Case Cases[] = {
      {"absent", emu::MailboxMode::Absent, EFI_NOT_FOUND},
      {"larger than 32 bytes", emu::MailboxMode::TooLarge, EFI_BUFFER_TOO_SMALL},
      {"read error", emu::MailboxMode::Error, EFI_DEVICE_ERROR},
      {"shorter than 32 bytes", emu::MailboxMode::TooShort, EFI_INVALID_PARAMETER},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    emu::BootSideConfig B;
    B.Mailbox = C.Mode;
    emu::Machine M(WithBoot(B));
    EXPECT_EQ(M.Boot(), C.Expected);
    EXPECT_EQ(M.SmmVariable(), nullptr);
    EXPECT_EQ(M.Plat().SmiHandlerCount(vs::gVarCommGuid), 0u);
    EXPECT_EQ(M.BootTime().CallbackCalls(), 0u);
    EXPECT_EQ(M.BootTime().MailboxReads(), 1u) << "read once, through the system table";
  }
}

TEST(BootSideStart, CallbackRunsOnceAfterMirroringAndItsFailureFailsTheLoad) {
  {
    emu::Machine M;
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.BootTime().CallbackCalls(), 1u);
    EXPECT_EQ(M.BootTime().SyncAtCallback(0), 0);
    EXPECT_EQ(M.BootTime().SyncAtCallback(1), 0x03) << "both copies refreshed before the callback";
  }
  {
    emu::BootSideConfig B;
    B.CallbackStatus = EFI_ACCESS_DENIED;
    emu::Machine M(WithBoot(B));
    EXPECT_EQ(M.Boot(), EFI_ACCESS_DENIED);
    EXPECT_EQ(M.BootTime().CallbackCalls(), 1u);
    // The protocol pointer is dereferenced, so this case relies on the SMM variable protocol being
    // installed before the callback runs, unlike the mailbox failures, which leave it null.
    EXPECT_NE(M.RuntimeServicesInForce()->GetVariable, M.SmmVariable()->GetVariable)
        << "the runtime-services entries stay unpatched";
  }
}

TEST(BootSideStart, VolatileStoreOfAnotherSizeFailsTheLoad) {
  emu::BootSideConfig B;
  // Half of the 0x10000 bytes the volatile store has by default. This mismatch fails the load,
  // while a main copy of the wrong size just turns mirroring off.
  B.VolatileSize = 0x8000;
  emu::Machine M(WithBoot(B));
  EXPECT_EQ(M.Boot(), EFI_INVALID_PARAMETER);
}

TEST(BootSideStart, VolatileCopyBecomesTheVolatileStore) {
  emu::BootSideConfig B;
  // Attributes without the non-volatile bit (0x06) place it in the volatile store, and nothing
  // else in this setup supplies it, so a successful read proves the copy was taken over.
  B.VolatileVariables = {{u"Temp", kVendor, kBsRt, {4, 5}}};
  emu::Machine M(WithBoot(B));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  Bytes Data;
  uint32_t Attr = 0;
  ASSERT_EQ(M.GetVariable(u"Temp", kVendor, &Data, &Attr), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{4, 5}));
  EXPECT_EQ(Attr, kBsRt);
}

TEST(BootSideStart, MainCopyIsReadFromTheAreaInForce) {
  emu::MachineConfig C;
  C.FirstArea = emu::AreaContent::Retired;
  C.SecondArea = emu::AreaContent::InForce;
  emu::Machine M(C);
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.BootTime().SourceArea(), 1);
  EXPECT_EQ(M.BootTime().MainInfo().HeaderSize, 96u);
  EXPECT_EQ(M.BootTime().MainInfo().Size, 0x30000u);
  // Area 1 starts at flash offset 0x30000. Comparing the raw 96-byte header shows that the copy
  // came from that area and not from the retired first one.
  EXPECT_EQ(std::memcmp(M.BootTime().MainCopy(), M.Flash().Data() + 0x30000, 96), 0);
}

TEST(BootSideStart, MergeCommitsTheBootTimeChangesAndOnlyWhenRequested) {
  emu::MachineConfig C;
  C.FlashVariables = {{u"Kept", kVendor, kNvBsRt, {1}}, {u"Changed", kVendor, kNvBsRt, {1}}};
  // Together the three names separate the outcomes: Kept is in flash alone, Changed is in both
  // with different values, and New exists just in the boot-time copy.
  C.BootSide.MainChanges = {{u"Changed", kVendor, kNvBsRt, {2}}, {u"New", kVendor, kNvBsRt, {3}}};
  for (bool Merge : {false, true}) {
    SCOPED_TRACE(Merge ? "merge requested" : "no merge");
    C.BootSide.MergeRequested = Merge;
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(M.GetVariable(u"Kept", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes{1});
    ASSERT_EQ(M.GetVariable(u"Changed", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes{static_cast<uint8_t>(Merge ? 2 : 1)});
    EXPECT_EQ(M.GetVariable(u"New", kVendor, &Data), Merge ? EFI_SUCCESS : EFI_NOT_FOUND);

    // A merge reaches the flash: it holds after a boot that asks for none.
    M.Config().BootSide.MergeRequested = false;
    // With the changes gone from the boot-time side, New can be found after the reboot only if the
    // merge wrote it to flash.
    M.Config().BootSide.MainChanges.clear();
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(M.GetVariable(u"New", kVendor, &Data), Merge ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
}

TEST(BootSideMirroring, WritesReachTheBootTimeCopies) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  emu::BootSide& B = M.BootTime();
  // Start-up already set both bits, so the byte is cleared to make the next value show this
  // write's effect.
  B.SyncStatus()[1] = 0;
  ASSERT_EQ(M.SetVariable(u"Nv", kVendor, kNvBsRt, {7}), EFI_SUCCESS);
  EXPECT_EQ(B.SyncStatus()[1], 0x01) << "a non-volatile write refreshes the main copy only";
  Bytes Data;
  ASSERT_TRUE(B.ReadMainCopy(u"Nv", kVendor, &Data));
  EXPECT_EQ(Data, Bytes{7});
  EXPECT_EQ(std::memcmp(B.MainCopy(), M.Driver()->StoreSet.Main->Begin, B.MainInfo().Size), 0);

  ASSERT_EQ(M.SetVariable(u"Vol", kVendor, kBsRt, {8}), EFI_SUCCESS);
  // The byte was not cleared after the previous write, so bit 0x01 is left over and the volatile
  // write adds 0x02.
  EXPECT_EQ(B.SyncStatus()[1], 0x03);
  ASSERT_TRUE(B.ReadVolatileCopy(u"Vol", kVendor, &Data));
  EXPECT_EQ(Data, Bytes{8});

  B.SyncStatus()[1] = 0;
  // Empty data deletes the variable. The byte was cleared just before, so both bits come from this
  // delete.
  ASSERT_EQ(M.SetVariable(u"Nv", kVendor, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(B.SyncStatus()[1], 0x03) << "a delete refreshes both copies";
  EXPECT_FALSE(B.ReadMainCopy(u"Nv", kVendor, &Data));
}

TEST(BootSideMirroring, StopByteEndsMirroringForTheBoot) {
  emu::Machine M;
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  emu::BootSide& B = M.BootTime();
  B.SyncStatus()[0] = 1;
  // The write itself must succeed, since stopping the mirroring affects the boot-time copies and
  // not the driver's own stores.
  ASSERT_EQ(M.SetVariable(u"Late", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
  B.SyncStatus()[0] = 0;  // too late: the driver stopped for good
  ASSERT_EQ(M.SetVariable(u"Later", kVendor, kNvBsRt, {2}), EFI_SUCCESS);
  Bytes Data;
  EXPECT_FALSE(B.ReadMainCopy(u"Late", kVendor, &Data));
  EXPECT_FALSE(B.ReadMainCopy(u"Later", kVendor, &Data));
  ASSERT_EQ(M.GetVariable(u"Later", kVendor, &Data), EFI_SUCCESS);
}

TEST(BootSideMirroring, MainCopyOfAnotherSizeDisablesMirroringAtStart) {
  emu::BootSideConfig Cfg;
  // The driver's main store is 0x30000 bytes, so a copy of 0x20000 cannot mirror it. The load
  // still succeeds, and byte 1 stays 0 because no refresh took place.
  Cfg.MainSize = 0x20000;
  emu::Machine M(WithBoot(Cfg));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  EXPECT_EQ(M.BootTime().SyncStatus()[0], 1) << "the driver tells the boot-time side it stopped";
  EXPECT_EQ(M.BootTime().SyncStatus()[1], 0);
}

}  // namespace
