// The caller rewrites its communication buffer while the handler serves it:
// at the buffer check, at every SMM pool allocation and at every flash
// operation of a request, one field at a time (function code, GUID,
// attributes, sizes, name, data). The reply and what the store holds
// afterwards must be those of one single view of the request: the bytes as
// one front-to-back pass over header, name and data found them (each field as
// sent or as rewritten, never a field taken twice); and once the store is
// being written (a flash operation), the request as sent. Requests of
// GetVariable, SetVariable and GetNextVariableName.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/startup/RewriteRig.h"
#include "tests/startup/StartupFixture.h"
#include "testsupport/BootFixture.h"

namespace startup {
namespace {

void Set64(uint8_t* P, UINT64 V) { std::memcpy(P, &V, 8); }
void Set32(uint8_t* P, UINT32 V) { std::memcpy(P, &V, 4); }

// Rewrites of a code 0/2 request (48-byte header, name, data).
std::vector<Rewrite> VariableRewrites() {
  return {
      {"function code to GetVariable", [](uint8_t* M, size_t) { Set64(M, vs::VarCommFnGetVariable); }},
      {"function code to SetVariable", [](uint8_t* M, size_t) { Set64(M, vs::VarCommFnSetVariable); }},
      {"GUID", [](uint8_t* M, size_t) { M[8] ^= 0x5A; }},
      {"attributes to a delete", [](uint8_t* M, size_t) { Set32(M + 24, 0); }},
      {"attributes without runtime access", [](uint8_t* M, size_t) { Set32(M + 24, A_NV_BS); }},
      {"name size raised", [](uint8_t* M, size_t) { Set64(M + 32, 0x3000); }},
      {"name size lowered", [](uint8_t* M, size_t) { Set64(M + 32, 4); }},
      {"data size raised", [](uint8_t* M, size_t) { Set64(M + 40, 0x3000); }},
      {"data size lowered", [](uint8_t* M, size_t) { Set64(M + 40, 2); }},
      {"name", [](uint8_t* M, size_t) { M[48] = 'O'; }},
      {"every data byte", [](uint8_t* M, size_t Size) {
         for (size_t I = 48 + 12; I < Size; ++I) M[I] ^= 0xFF;
       }},
      {"whole request zeroed", [](uint8_t* M, size_t Size) { std::memset(M, 0, Size); }},
  };
}

// The store as GetNextVariableName and GetVariable show it, and whether a
// boot keeps it.
std::string StoreState(emu::Machine& M) {
  std::string Error;
  const vstest::VarSet Now = vstest::ReadAll(M, &Error);
  EXPECT_EQ(Error, "");
  std::string S = vstest::Show(Now);
  EXPECT_EQ(M.Reboot(), EFI_SUCCESS);
  const vstest::VarSet Again = vstest::ReadAll(M, &Error);
  if (Again != Now) S += "and after a boot:\n" + vstest::Show(Again);
  return S;
}

emu::MachineConfig RewriteConfig() {
  emu::MachineConfig C = SmallConfig();
  C.FlashVariables = {Var(u"Color", {1, 2, 3, 4}), Var(u"Other", {5}), Var(u"ShadeOfBlue", {6, 7})};
  return C;
}

// Codes 0 and 2: the status, for a read that succeeded the data size and
// data area, and the store.
Layout VariableLayout() {
  Layout L;
  L.Handler = vs::gVarCommGuid;
  L.Config = RewriteConfig();
  L.State = StoreState;
  L.Read = [](const Served& Run, const Bytes& Asked) {
    Outcome O;
    O.Status = Run.RawWord(0);
    if (O.Status == EFI_SUCCESS && Get64(Asked.data()) == vs::VarCommFnGetVariable) {
      const UINT64 DataSize = Run.RawWord(40);
      const UINT64 At = 48 + Get64(Asked.data() + 32);
      O.Reply = Run.Raw(40, 8);
      if (At <= Asked.size() && DataSize <= Asked.size() - At) {
        const Bytes Data = Run.Raw(At, DataSize);
        O.Reply.insert(O.Reply.end(), Data.begin(), Data.end());
      }
    }
    O.State = Run.State;
    return O;
  };
  L.Splits = [](const Bytes& Msg) {
    return std::vector<size_t>{0, 48, 48 + static_cast<size_t>(Get64(Msg.data() + 32))};
  };
  return L;
}

// Rewrites of a code 1 request (32-byte header, name area).
std::vector<Rewrite> NameRewrites() {
  return {
      {"function code to GetVariable", [](uint8_t* M, size_t) { Set64(M, vs::VarCommFnGetVariable); }},
      {"function code to a lock request", [](uint8_t* M, size_t) { Set64(M, vs::VarCommFnLockVariable); }},
      {"function code unknown", [](uint8_t* M, size_t) { Set64(M, 0xC000000000000009ULL); }},
      {"name size raised", [](uint8_t* M, size_t) { Set64(M + 8, 0x3000); }},
      {"name size lowered", [](uint8_t* M, size_t) { Set64(M + 8, 2); }},
      {"name size one less", [](uint8_t* M, size_t Size) { Set64(M + 8, Size - 32 - 1); }},
      {"GUID", [](uint8_t* M, size_t) { M[16] ^= 0x5A; }},
      {"name", [](uint8_t* M, size_t) { M[32] = 'O'; }},
      {"name emptied", [](uint8_t* M, size_t) { M[32] = M[33] = 0; }},
      {"terminator taken away", [](uint8_t* M, size_t Size) {
         for (size_t I = 32; I + 1 < Size; I += 2) {
           if (M[I] == 0 && M[I + 1] == 0) M[I] = 'Z';
         }
       }},
      {"every name byte", [](uint8_t* M, size_t Size) {
         for (size_t I = 32; I < Size; ++I) M[I] ^= 0xFF;
       }},
      {"whole request zeroed", [](uint8_t* M, size_t Size) { std::memset(M, 0, Size); }},
  };
}

// Code 1: the status; the name size wherever the service ran; on success the
// next GUID and name; and the store.
Layout NameLayout() {
  Layout L;
  L.Handler = vs::gVarCommGuid;
  L.Config = RewriteConfig();
  L.State = StoreState;
  L.Read = [](const Served& Run, const Bytes& Asked) {
    const size_t Size = Asked.size();
    Outcome O;
    O.Status = Run.RawWord(0);
    if (O.Status == EFI_SUCCESS || O.Status == EFI_BUFFER_TOO_SMALL || O.Status == EFI_NOT_FOUND) {
      const UINT64 NameSize = Run.RawWord(8);
      O.Reply = Run.Raw(8, 8);
      if (O.Status == EFI_SUCCESS) {
        const Bytes Guid = Run.Raw(16, 16);
        O.Reply.insert(O.Reply.end(), Guid.begin(), Guid.end());
        if (NameSize <= Size - 32) {
          const Bytes Name = Run.Raw(32, NameSize);
          O.Reply.insert(O.Reply.end(), Name.begin(), Name.end());
        } else {
          O.Reply.push_back(0xEE);  // a name larger than its area
        }
      }
    }
    O.State = Run.State;
    return O;
  };
  L.Splits = [](const Bytes&) { return std::vector<size_t>{0, 32}; };
  return L;
}

void Campaign(const char* What, const Bytes& Msg) { RewriteCampaign(What, VariableLayout(), Msg, VariableRewrites()); }

void NameCampaign(const char* What, const Bytes& Msg) { RewriteCampaign(What, NameLayout(), Msg, NameRewrites()); }

TEST(CommRewrite, SetVariableUpdate) {
  Campaign("update", VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT, {0x51, 0x52, 0x53, 0x54, 0x55, 0x56}));
}

TEST(CommRewrite, SetVariableNew) {
  Campaign("new variable", VariableMsg(vs::VarCommFnSetVariable, u"Fresh", A_NV_BS_RT, Bytes(40, 0x61)));
}

TEST(CommRewrite, SetVariableAppend) {
  Campaign("append", VariableMsg(vs::VarCommFnSetVariable, u"Color", A_NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, {9, 9, 9}));
}

TEST(CommRewrite, GetVariable) {
  Campaign("read", VariableMsg(vs::VarCommFnGetVariable, u"Color", 0, Bytes(16, 0)));
}

TEST(CommRewrite, GetNextVariableName) {
  NameCampaign("first name", NameMsg(vs::VarCommFnGetNextVariableName, Bytes(64, 0)));
  NameCampaign("name after Color", NameMsg(vs::VarCommFnGetNextVariableName, [] {
                 Bytes B = NameBytes(u"Color");
                 B.resize(24, 0);
                 return B;
               }()));
  // Room for the terminator only: the size needed comes back.
  NameCampaign("name area too small", NameMsg(vs::VarCommFnGetNextVariableName, NameBytes(u"Other")));
}

}  // namespace
}  // namespace startup
