// The caller rewrites a "VCPC" message while the policy handler serves it: at
// the buffer check, at every SMM pool allocation (a dump's copy of the table,
// a table that grows) and at every flash operation, one field at a time
// (signature, revision, command, parameters). Every command is sent. The
// result, the output fields and what the policy engine holds afterwards (the
// table, a held dump, the lock) must be those of the message as sent or as
// rewritten, never of a mix taken after the handler's one copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/policy/PolicyFixture.h"
#include "tests/startup/RewriteRig.h"
#include "tests/startup/StartupFixture.h"

namespace startup {
namespace {

using policytest::DumpRequest;
using policytest::Encode;
using policytest::Named;
using policytest::VcpcMessage;

constexpr UINT32 kTablePage = 4096;

void Set16(uint8_t* P, uint16_t V) { std::memcpy(P, &V, 2); }
void Set32(uint8_t* P, UINT32 V) { std::memcpy(P, &V, 4); }
UINT32 Get32(const uint8_t* P) { UINT32 V; std::memcpy(&V, P, 4); return V; }

// Sends a "VCPC" message through the region; the buffer as the handler left it.
Bytes Vcpc(emu::Machine& M, const Bytes& Msg, EFI_STATUS* Dispatch = nullptr) {
  uint8_t* B = static_cast<uint8_t*>(M.CommBuffer(Msg.size()));
  std::memcpy(B, Msg.data(), Msg.size());
  size_t Size = Msg.size();
  const EFI_STATUS S = M.Communicate(vs::gVarPolicySmiHandlerGuid, B, &Size);
  if (Dispatch) *Dispatch = S;
  return Bytes(B, B + Msg.size());
}

EFI_STATUS Result(const Bytes& Reply) { return Get64(Reply.data() + vs::VCPC_RESULT_OFFSET); }

// The whole policy table through page-by-page dumps.
Bytes Table(emu::Machine& M) {
  Bytes Page = Vcpc(M, DumpRequest(0));
  EXPECT_EQ(Result(Page), EFI_SUCCESS);
  const UINT32 Total = Get32(Page.data() + vs::VCPC_TOTAL_SIZE_OFFSET);
  Bytes T;
  for (UINT32 N = 1; T.size() < Total && N < 16; ++N) {
    Page = Vcpc(M, DumpRequest(N));
    if (Result(Page) != EFI_SUCCESS) break;
    const UINT32 Size = Get32(Page.data() + vs::VCPC_PAGE_SIZE_OFFSET);
    T.insert(T.end(), Page.begin() + vs::VCPC_PAGE_DATA_OFFSET, Page.begin() + vs::VCPC_PAGE_DATA_OFFSET + Size);
  }
  EXPECT_EQ(T.size(), Total);
  return T;
}

std::string Hex(const uint8_t* P, size_t N) {
  static const char* D = "0123456789ABCDEF";
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    S += D[P[I] >> 4];
    S += D[P[I] & 15];
  }
  return S;
}

// The engine as later requests see it: a held dump (page 1), the table, and
// whether it still takes registrations.
std::string EngineState(emu::Machine& M) {
  const Bytes Held = Vcpc(M, DumpRequest(1));
  std::string S = "held dump: result " + std::to_string(Result(Held)) + ", " +
                  Hex(Held.data() + vs::VCPC_TOTAL_SIZE_OFFSET, 9) + ", " +
                  std::to_string(Get32(Held.data() + vs::VCPC_PAGE_SIZE_OFFSET)) + " bytes\n";
  const Bytes T = Table(M);
  S += "table: " + std::to_string(T.size()) + " bytes " + Hex(T.data(), T.size()) + "\n";
  const Bytes Probe = Vcpc(M, VcpcMessage(vs::VCPC_CMD_REGISTER, Encode(Named(u"Probe"))));
  S += "probe registration: " + std::to_string(Result(Probe));
  return S;
}

Layout VcpcLayout(std::function<void(emu::Machine&)> Prepare) {
  Layout L;
  L.Handler = vs::gVarPolicySmiHandlerGuid;
  L.Config = SmallConfig();
  L.Prepare = std::move(Prepare);
  L.State = EngineState;
  L.Read = [](const Served& Run, const Bytes& Asked) {
    const size_t Size = Asked.size();
    Outcome O;
    O.Status = Run.Dispatch;
    O.State = Run.State;
    if (Run.Dispatch != EFI_SUCCESS) return O;
    O.Reply = Run.Field(vs::VCPC_RESULT_OFFSET, 8);
    const EFI_STATUS R = Run.Word(vs::VCPC_RESULT_OFFSET);
    const UINT32 Command = Get32(Asked.data() + 8);
    auto Add = [&](size_t Offset, size_t N) {
      const Bytes F = Run.Field(Offset, N);
      O.Reply.insert(O.Reply.end(), F.begin(), F.end());
    };
    if (Command == vs::VCPC_CMD_IS_ENABLED && R == EFI_SUCCESS && Size > vs::VCPC_STATE_OFFSET) {
      Add(vs::VCPC_STATE_OFFSET, 1);
    }
    if (Command == vs::VCPC_CMD_DUMP && R != EFI_INVALID_PARAMETER && Size >= vs::VCPC_DUMP_MESSAGE_SIZE) {
      Add(vs::VCPC_TOTAL_SIZE_OFFSET, 4);
      Add(vs::VCPC_PAGE_SIZE_OFFSET, 4);
      Add(vs::VCPC_HAS_MORE_OFFSET, 1);
      const Bytes PageSize = Run.Field(vs::VCPC_PAGE_SIZE_OFFSET, 4);
      const UINT32 Page = std::min<UINT32>(Get32(PageSize.data()), vs::VCPC_DUMP_PAGE_SIZE);
      Add(vs::VCPC_PAGE_DATA_OFFSET, Page);
    }
    return O;
  };
  L.Splits = [](const Bytes& Msg) { return std::vector<size_t>{0, vs::VCPC_HEADER_SIZE, Msg.size()}; };
  return L;
}

std::vector<Rewrite> VcpcRewrites() {
  auto Command = [](UINT32 C) { return [C](uint8_t* M, size_t) { Set32(M + 8, C); }; };
  return {
      {"signature", [](uint8_t* M, size_t) { M[0] ^= 0xFF; }},
      {"revision", [](uint8_t* M, size_t) { Set32(M + 4, 2); }},
      {"command to disable", Command(vs::VCPC_CMD_DISABLE)},
      {"command to is-enabled", Command(vs::VCPC_CMD_IS_ENABLED)},
      {"command to register", Command(vs::VCPC_CMD_REGISTER)},
      {"command to dump", Command(vs::VCPC_CMD_DUMP)},
      {"command to lock", Command(vs::VCPC_CMD_LOCK)},
      {"first parameter word to 1", [](uint8_t* M, size_t Size) {
         if (Size >= 24) Set32(M + 20, 1);
       }},
      {"entry size raised", [](uint8_t* M, size_t Size) {
         if (Size >= 26) Set16(M + 24, 0xFFF0);
       }},
      {"entry maximum size to 0", [](uint8_t* M, size_t Size) {
         if (Size >= 52) Set32(M + 48, 0);
       }},
      {"every parameter byte", [](uint8_t* M, size_t Size) {
         for (size_t I = 20; I < Size; ++I) M[I] ^= 0xFF;
       }},
      {"whole message zeroed", [](uint8_t* M, size_t Size) { std::memset(M, 0, Size); }},
  };
}

void Campaign(const char* What, const Bytes& Msg, std::function<void(emu::Machine&)> Prepare = nullptr) {
  RewriteCampaign(What, VcpcLayout(std::move(Prepare)), Msg, VcpcRewrites());
}

const Bytes kEntry = Encode(Named(u"Rewritten"));

// Fills the policy table so that kEntry no longer fits its page.
void NearlyFullTable(emu::Machine& M) {
  UINT32 Used = static_cast<UINT32>(Table(M).size());
  for (int I = 0; kTablePage - Used >= kEntry.size() + 200; ++I) {
    const Bytes E = Encode(Named(u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + I / 26)) +
                                 std::u16string(1, static_cast<char16_t>(u'A' + I % 26))));
    ASSERT_EQ(Result(Vcpc(M, VcpcMessage(vs::VCPC_CMD_REGISTER, E))), EFI_SUCCESS);
    Used += static_cast<UINT32>(E.size());
  }
  // A pad that leaves two bytes fewer than kEntry needs.
  const size_t Pad = kTablePage - Used - kEntry.size() + 2;
  ASSERT_GE(Pad, 46u);
  const Bytes E = Encode(Named(std::u16string((Pad - 44) / 2 - 1, u'P')));
  ASSERT_EQ(E.size(), Pad);
  ASSERT_EQ(Result(Vcpc(M, VcpcMessage(vs::VCPC_CMD_REGISTER, E))), EFI_SUCCESS);
  ASSERT_EQ(Table(M).size() + kEntry.size(), kTablePage + 2u);
}

TEST(VcpcRewrite, EveryCommand) {
  Campaign("disable", VcpcMessage(vs::VCPC_CMD_DISABLE));
  Campaign("is-enabled", VcpcMessage(vs::VCPC_CMD_IS_ENABLED, {0}));
  Campaign("register", VcpcMessage(vs::VCPC_CMD_REGISTER, kEntry));
  Campaign("lock", VcpcMessage(vs::VCPC_CMD_LOCK));
  Campaign("dump, first page", DumpRequest(0));
  Campaign("dump, next page", DumpRequest(1), [](emu::Machine& M) {
    ASSERT_EQ(Result(Vcpc(M, DumpRequest(0))), EFI_SUCCESS);
  });
}

// The table grows while the entry is being registered: the entry stored is
// the one checked.
TEST(VcpcRewrite, RegisterThatGrowsTheTable) {
  Campaign("register into a full page", VcpcMessage(vs::VCPC_CMD_REGISTER, kEntry), NearlyFullTable);
}

}  // namespace
}  // namespace startup
