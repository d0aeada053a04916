// The "VCPC" SMI handler: dispatcher-level refusals, the five commands, paged
// dumps and hostile messages.
#include "tests/policy/PolicyFixture.h"
#include "varstore/comm/VcpcHandler.h"

using namespace policytest;

namespace {

Bytes RegisterMessage(const Bytes& Entry) { return VcpcMessage(vs::VCPC_CMD_REGISTER, Entry); }

// A dump reply decoded from the message. Data stays empty when PageSize claims more than one page
// can hold.
struct Page {
  EFI_STATUS Result;
  uint32_t TotalSize, PageSize;
  uint8_t HasMore;
  Bytes Data;
};

}  // namespace

// Black-box: messages go through the SMI dispatcher and the table is read
// through the policy protocol, so the tests also run on the loaded image.
class VarPolicyVcpc : public VarPolicyTest {
 protected:
  void SetUp() override { Start(true, false); }

  // Registers entries of about Each bytes until the table holds at least Total bytes.
  void FillTable(size_t Total, size_t Each) {
    for (int I = 0; Table().size() < Total; ++I) {
      std::u16string Name = u"Filler" + std::u16string(1, u'A' + I % 26) + std::u16string(1, u'A' + I / 26);
      Name.resize((Each - 44) / 2 - 1, u'x');
      const Bytes E = Encode(Named(Name));
      ASSERT_EQ(PolicyProto->RegisterPolicy(reinterpret_cast<const vs::PolicyEntry*>(E.data())), EFI_SUCCESS);
    }
  }

  // Page 0 starts a dump and the numbered pages are served from it, so a test calls Dump(0) before
  // the others. The reply is read from fixed offsets: total at 24, page size at 28, the flag for
  // more at 32, data from 33.
  Page Dump(uint32_t N) {
    Bytes M = DumpRequest(N);
    EXPECT_EQ(Send(M), EFI_SUCCESS);
    Page Pg{Result(M), Get32(M.data() + 24), Get32(M.data() + 28), M[32], {}};
    // A wrong count from the handler must fail an expectation, not make the test read past the end
    // of the message.
    if (Pg.PageSize <= vs::VCPC_DUMP_PAGE_SIZE) Pg.Data.assign(M.begin() + 33, M.begin() + 33 + Pg.PageSize);
    return Pg;
  }
};

TEST_F(VarPolicyVcpc, RefusedBeforeReadingLeavesBufferUntouched) {
  struct Case {
    const char* What;
    size_t Length;
    std::optional<size_t> Declared;
  };
  const Case Cases[] = {
      {"shorter than the header", 19, std::nullopt},
      {"empty", 0, std::nullopt},
      {"declared above the region", 64, 0x4001},
  };
  for (const auto& C : Cases) {
    Bytes M = VcpcMessage(vs::VCPC_CMD_LOCK);
    M.resize(C.Length, 0x3C);
    const Bytes Before = M;
    Bytes Buf(M);
    Buf.resize(std::max<size_t>(M.size(), C.Declared.value_or(0)), 0x3C);  // declared bytes exist
    size_t Size = C.Declared.value_or(M.size());
    EXPECT_EQ(Deliver(Buf.data(), &Size), EFI_INVALID_PARAMETER) << C.What;
    EXPECT_EQ(Bytes(Buf.begin(), Buf.begin() + Before.size()), Before) << C.What;
    EXPECT_FALSE(InterfaceLocked()) << C.What;
  }
  size_t Size = 20;
  EXPECT_EQ(Deliver(nullptr, &Size), EFI_INVALID_PARAMETER);
  Bytes M = VcpcMessage(vs::VCPC_CMD_LOCK);
  EXPECT_EQ(Deliver(M.data(), nullptr), EFI_INVALID_PARAMETER);

  // A buffer inside SMRAM is refused by the check protocol.
  void* Inside = nullptr;
  ASSERT_EQ(P->Smst()->SmmAllocatePool(EfiRuntimeServicesData, 64, &Inside), EFI_SUCCESS);
  std::memcpy(Inside, M.data(), M.size());
  Size = M.size();
  EXPECT_EQ(Deliver(Inside, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get64(static_cast<uint8_t*>(Inside) + 12), 0u);
  EXPECT_FALSE(InterfaceLocked());
}

TEST_F(VarPolicyVcpc, RefusedWithoutCheckProtocol) {
  // A second machine whose SMM database lacks the check protocol.
  Start(false, false);
  VOID* Check = nullptr;
  ASSERT_NE(P->Smst()->SmmLocateProtocol(&gCommBufferCheckProtocolGuid, nullptr, &Check), EFI_SUCCESS);
  Bytes M = VcpcMessage(vs::VCPC_CMD_LOCK);
  const Bytes Before = M;
  EXPECT_EQ(Send(M), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M, Before);
  EXPECT_FALSE(InterfaceLocked());
}

TEST_F(VarPolicyVcpc, WrongSignatureOrRevisionRunsNothing) {
  FillTable(100, 100);
  ASSERT_EQ(Dump(0).HasMore, 1);

  for (Bytes M : {VcpcMessage(vs::VCPC_CMD_LOCK, {}, 0x43504357), VcpcMessage(vs::VCPC_CMD_LOCK, {}, vs::VCPC_SIGNATURE, 2)}) {
    EXPECT_EQ(Send(M), EFI_SUCCESS);
    EXPECT_EQ(Result(M), EFI_INVALID_PARAMETER);
  }
  EXPECT_FALSE(InterfaceLocked());
  // Nor was the dump in progress discarded.
  EXPECT_EQ(Dump(1).Result, EFI_SUCCESS);
}

TEST_F(VarPolicyVcpc, DisableIsEnabledLockAndUnknown) {
  // Refused although the interface is not locked yet, so the answer does not depend on the lock.
  Bytes M = VcpcMessage(vs::VCPC_CMD_DISABLE);
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_WRITE_PROTECTED);

  // The State byte starts as 0xEE, so the 1 read back must come from the handler.
  M = VcpcMessage(vs::VCPC_CMD_IS_ENABLED, {0xEE});
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_SUCCESS);
  EXPECT_EQ(M[20], 1);

  M = VcpcMessage(vs::VCPC_CMD_IS_ENABLED);  // no room for State
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_INVALID_PARAMETER);

  M = VcpcMessage(vs::VCPC_CMD_LOCK);
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_SUCCESS);
  // Sends the same buffer again; the success left in its result field must be overwritten by the
  // new refusal.
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_WRITE_PROTECTED);

  M = RegisterMessage(Encode(Named(u"Late")));
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_WRITE_PROTECTED);

  // Sent after the lock on purpose: an unknown command is still reported as unsupported, not as
  // write protected.
  for (uint32_t Cmd : {0u, 6u, 0xFFFFFFFFu}) {
    M = VcpcMessage(Cmd);
    EXPECT_EQ(Send(M), EFI_SUCCESS);
    EXPECT_EQ(Result(M), EFI_UNSUPPORTED) << Cmd;
  }
}

TEST_F(VarPolicyVcpc, RegisterAndHostileEntries) {
  const Bytes Good = Encode(Named(u"ViaSmi"));
  Bytes M = RegisterMessage(Good);
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_SUCCESS);
  Bytes Want = BootTable;
  Want.insert(Want.end(), Good.begin(), Good.end());
  EXPECT_EQ(Table(), Want);
  // Nothing but the result is written back.
  Bytes Expect = RegisterMessage(Good);
  Put32(Expect, 12, 0);
  Put32(Expect, 16, 0);
  EXPECT_EQ(Bytes(M.begin() + 20, M.end()), Bytes(Expect.begin() + 20, Expect.end()));

  const Bytes Nameless = Encode(PolicySpec{});  // 44 bytes: a 64-byte message
  const Bytes State = Encode([] {
    PolicySpec S = Named(u"Gated");
    S.Type = vs::POLICY_LOCK_ON_VAR_STATE;
    S.StateName = u"Gate";
    return S;
  }());
  auto Tweak = [](Bytes B, size_t Off, uint16_t V) {
    Put16(B, Off, V);
    return B;
  };
  auto Cut = [](Bytes B, size_t N) {
    B.resize(B.size() - N);
    return B;
  };
  Bytes NameRunsOut = Good;
  Put16(NameRunsOut, NameRunsOut.size() - 2, u'Q');
  Bytes StateRunsOut = State;
  for (size_t I = 62; I < StateRunsOut.size(); I += 2) Put16(StateRunsOut, I, u'S');

  struct Case {
    const char* What;
    Bytes Message;
  };
  const Case Cases[] = {
      {"message below 64 bytes", Cut(RegisterMessage(Nameless), 1)},
      {"entry larger than the message", RegisterMessage(Tweak(Good, 4, static_cast<uint16_t>(Good.size() + 2)))},
      {"entry size 0xFFFF in a short message", RegisterMessage(Tweak(Good, 4, 0xFFFF))},
      {"entry size below 44", RegisterMessage(Tweak(Good, 4, 40))},
      {"entry size 0", RegisterMessage(Tweak(Good, 4, 0))},
      {"wrong version", RegisterMessage(Tweak(Tweak(Good, 0, 0), 2, 2))},
      {"name offset lies", RegisterMessage(Tweak(Good, 6, 50))},
      {"name offset past the entry", RegisterMessage(Tweak(Good, 6, 0xFFFE))},
      {"name without terminator", RegisterMessage(NameRunsOut)},
      {"state name without terminator", RegisterMessage(StateRunsOut)},
      {"entry shorter than it says, message cut", Cut(RegisterMessage(Good), 2)},
  };
  for (const auto& C : Cases) {
    Bytes Msg = C.Message;
    EXPECT_EQ(Send(Msg), EFI_SUCCESS) << C.What;
    EXPECT_EQ(Result(Msg), EFI_INVALID_PARAMETER) << C.What;
  }
  EXPECT_EQ(Count(Table()), BootCount + 1);

  // A longer message than the entry needs is fine; bytes behind it are ignored.
  M = RegisterMessage(Nameless);
  M.resize(200, 0xAB);
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(Result(M), EFI_SUCCESS);
  EXPECT_EQ(Count(Table()), BootCount + 2);
}

TEST_F(VarPolicyVcpc, PagedDumpAcrossThreePages) {
  FillTable(2 * vs::VCPC_DUMP_PAGE_SIZE + 1000, 4000);
  const Bytes Whole = Table();
  ASSERT_GT(Whole.size(), 2 * vs::VCPC_DUMP_PAGE_SIZE);
  ASSERT_LE(Whole.size(), 3 * vs::VCPC_DUMP_PAGE_SIZE);

  Page P0 = Dump(0);
  EXPECT_EQ(P0.Result, EFI_SUCCESS);
  EXPECT_EQ(P0.TotalSize, Whole.size());
  EXPECT_EQ(P0.PageSize, 0u);
  EXPECT_EQ(P0.HasMore, 1);

  Bytes Joined;
  for (uint32_t N = 1; N <= 3; ++N) {
    Page Pg = Dump(N);
    ASSERT_EQ(Pg.Result, EFI_SUCCESS) << N;
    EXPECT_EQ(Pg.TotalSize, Whole.size());
    EXPECT_EQ(Pg.PageSize, N < 3 ? vs::VCPC_DUMP_PAGE_SIZE : Whole.size() - 2 * vs::VCPC_DUMP_PAGE_SIZE);
    EXPECT_EQ(Pg.HasMore, N < 3 ? 1 : 0);
    Joined.insert(Joined.end(), Pg.Data.begin(), Pg.Data.end());
  }
  EXPECT_EQ(Joined, Whole);

  // The last page ended the dump.
  Page After = Dump(1);
  EXPECT_EQ(After.Result, EFI_TIMEOUT);
  EXPECT_EQ(After.TotalSize, 0u);
  EXPECT_EQ(After.HasMore, 0);
}

TEST_F(VarPolicyVcpc, DumpOfExactlyTwoPages) {
  // One entry that, behind the entry's own, makes the table two pages.
  const Bytes E = Encode(Named(std::u16string((2 * vs::VCPC_DUMP_PAGE_SIZE - BootTable.size() - 44) / 2 - 1, u'N')));
  ASSERT_EQ(BootTable.size() + E.size(), 2 * vs::VCPC_DUMP_PAGE_SIZE);
  ASSERT_EQ(PolicyProto->RegisterPolicy(reinterpret_cast<const vs::PolicyEntry*>(E.data())), EFI_SUCCESS);
  const Bytes Whole = Table();
  ASSERT_EQ(Dump(0).TotalSize, Whole.size());
  EXPECT_EQ(Dump(3).Result, EFI_INVALID_PARAMETER);  // beyond the last page; the dump stays
  EXPECT_EQ(Dump(0xFFFFFFFF).Result, EFI_INVALID_PARAMETER);
  Page P1 = Dump(1), P2 = Dump(2);
  EXPECT_EQ(P1.PageSize, vs::VCPC_DUMP_PAGE_SIZE);
  EXPECT_EQ(P1.HasMore, 1);
  EXPECT_EQ(P2.PageSize, vs::VCPC_DUMP_PAGE_SIZE);
  EXPECT_EQ(P2.HasMore, 0);
  EXPECT_EQ(Bytes(Whole.begin(), Whole.begin() + vs::VCPC_DUMP_PAGE_SIZE), P1.Data);
  EXPECT_EQ(Bytes(Whole.begin() + vs::VCPC_DUMP_PAGE_SIZE, Whole.end()), P2.Data);
}

TEST_F(VarPolicyVcpc, DumpDiscardedByAnotherCommand) {
  FillTable(100, 100);
  const size_t Blocks = P->Smram().PoolBlocksInUse();
  ASSERT_EQ(Dump(0).HasMore, 1);
  EXPECT_EQ(P->Smram().PoolBlocksInUse(), Blocks + 1);
  Bytes M = VcpcMessage(vs::VCPC_CMD_IS_ENABLED, {0});
  EXPECT_EQ(Send(M), EFI_SUCCESS);
  EXPECT_EQ(P->Smram().PoolBlocksInUse(), Blocks);  // dump buffer released
  EXPECT_EQ(Dump(1).Result, EFI_TIMEOUT);

  // A new page-0 request replaces a dump in progress.
  ASSERT_EQ(Dump(0).HasMore, 1);
  ASSERT_EQ(Dump(0).HasMore, 1);
  EXPECT_EQ(P->Smram().PoolBlocksInUse(), Blocks + 1);
}

TEST_F(VarPolicyVcpc, DumpEdgeCases) {
  // The table the entry leaves is under one page: page 0 gives its size,
  // page 1 all of it, and then the dump is over.
  ASSERT_LT(BootTable.size(), vs::VCPC_DUMP_PAGE_SIZE);
  Page Head = Dump(0);
  EXPECT_EQ(Head.Result, EFI_SUCCESS);
  EXPECT_EQ(Head.TotalSize, BootTable.size());
  EXPECT_EQ(Head.HasMore, 1);
  Page Only = Dump(1);
  EXPECT_EQ(Only.Result, EFI_SUCCESS);
  EXPECT_EQ(Only.HasMore, 0);
  EXPECT_EQ(Only.Data, BootTable);
  EXPECT_EQ(Dump(2).Result, EFI_TIMEOUT);

  // A dump request shorter than a whole page frame.
  Bytes Short = DumpRequest(0);
  Short.resize(vs::VCPC_DUMP_MESSAGE_SIZE - 1);
  EXPECT_EQ(Send(Short), EFI_SUCCESS);
  EXPECT_EQ(Result(Short), EFI_INVALID_PARAMETER);

  // No pool for the dump buffer: no dump is held afterwards.
  FillTable(100, 100);
  const size_t Blocks = P->Smram().PoolBlocksInUse();
  P->Smram().FailAllocation(1);
  Page Failed = Dump(0);
  EXPECT_EQ(Failed.Result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Failed.HasMore, 0);
  EXPECT_EQ(P->Smram().PoolBlocksInUse(), Blocks);
  EXPECT_EQ(Dump(1).Result, EFI_TIMEOUT);
}

TEST_F(VarPolicyVcpc, DeliveredThroughTheSmiDispatcher) {
  // The entry registered the handler once.
  EXPECT_EQ(P->SmiHandlerCount(vs::gVarPolicySmiHandlerGuid), 1u);
  const Bytes M = VcpcMessage(vs::VCPC_CMD_IS_ENABLED, {0});
  void* Buf = P->SmiBuffer(M.size());
  std::memcpy(Buf, M.data(), M.size());
  size_t Size = M.size();
  Boot->M().Communicate(vs::gVarPolicySmiHandlerGuid, Buf, &Size);
  EXPECT_EQ(P->LastHandlerStatus(), EFI_SUCCESS);
  EXPECT_EQ(Get64(static_cast<uint8_t*>(Buf) + 12), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(Buf)[20], 1);
}
