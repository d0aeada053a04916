// The caller rewrites its communication buffer while the handler serves it:
// at every SMM pool allocation and at every flash operation of a request,
// one field at a time (function code, GUID, attributes, sizes, name, data).
// The reply and what the store holds afterwards must be those of one single
// view of the request: the bytes as one front-to-back pass over header, name
// and data found them (each field as sent or as rewritten, never a field
// taken twice); and once the store is being written (a flash operation), the
// request as sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/startup/StartupFixture.h"
#include "testsupport/BootFixture.h"

namespace startup {
namespace {

constexpr size_t kRegion = 0x4000;

struct Rewrite {
  const char* What;
  std::function<void(uint8_t* Msg, size_t Size)> Apply;
};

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

// What a request left: the reply fields the handler owns and the store.
struct Outcome {
  UINT64 Status = 0;
  Bytes Reply;  // data size and data area (code 0) on success
  vstest::VarSet Store;
  bool operator==(const Outcome& O) const = default;
};

std::string Show(const Outcome& O) {
  return "status " + std::to_string(O.Status) + ", reply " + std::to_string(O.Reply.size()) + " bytes, store:\n" +
         vstest::Show(O.Store);
}

enum class Trigger { Pool, Flash };

class CommRewrite {
 public:
  explicit CommRewrite(const Bytes& Msg) : Msg_(Msg) {
    emu::MachineConfig C = SmallConfig();
    C.FlashVariables = {Var(u"Color", {1, 2, 3, 4}), Var(u"Other", {5})};
    M = std::make_unique<emu::Machine>(C);
    EXPECT_EQ(M->Boot(), EFI_SUCCESS);
    Region = static_cast<uint8_t*>(M->CommBuffer(kRegion));
  }

  // Sends the request; Change runs at the N-th pool allocation or flash
  // operation of it (N = 0: never). Counts both kinds when asked.
  Outcome Send(Trigger T, uint64_t N, const Rewrite* Change, uint64_t* Pools = nullptr, uint64_t* Flashes = nullptr,
               bool* Fired = nullptr) {
    std::memcpy(Region, Msg_.data(), Msg_.size());
    uint64_t PoolCount = 0;
    const uint64_t FlashBefore = M->Flash().Sequence();
    bool Done = false;
    auto Act = [&] {
      if (Change) Change->Apply(Region, Msg_.size());
      Done = true;
    };
    {
      Hooks H(*M);
      H.AtPool = [&](UINTN) {
        ++PoolCount;
        if (T == Trigger::Pool && PoolCount == N) Act();
      };
      if (T == Trigger::Flash && N != 0) M->Flash().AtOperation(N, Act);
      size_t Size = Msg_.size();
      EXPECT_EQ(M->Communicate(Region, &Size), EFI_SUCCESS);
      M->Flash().AtOperation(0, nullptr);
    }
    EXPECT_EQ(M->Plat().Smram().DamagedGuards(), 0u);
    EXPECT_EQ(M->Plat().Smram().GuardViolations(), 0u);
    if (Pools) *Pools = PoolCount;
    if (Flashes) *Flashes = M->Flash().Sequence() - FlashBefore;
    if (Fired) *Fired = Done;
    Outcome O;
    O.Status = Get64(Region);
    if (O.Status == EFI_SUCCESS && Get64(Msg_.data()) == vs::VarCommFnGetVariable) {
      const UINT64 DataSize = Get64(Region + 40);
      const size_t At = 48 + Get64(Msg_.data() + 32);
      O.Reply.assign(Region + 40, Region + 48);
      if (DataSize <= Msg_.size() - At) O.Reply.insert(O.Reply.end(), Region + At, Region + At + DataSize);
    }
    std::string Error;
    O.Store = vstest::ReadAll(*M, &Error);
    EXPECT_EQ(Error, "");
    return O;
  }

  std::unique_ptr<emu::Machine> M;
  uint8_t* Region = nullptr;

 private:
  Bytes Msg_;
};

// Every rewrite at every trigger point of the request Msg.
void Campaign(const char* What, const Bytes& Msg) {
  SCOPED_TRACE(What);
  uint64_t Pools = 0, Flashes = 0;
  const Outcome Sent = CommRewrite(Msg).Send(Trigger::Pool, 0, nullptr, &Pools, &Flashes);
  ASSERT_GT(Pools, 0u);
  size_t Cases = 0;
  for (const Rewrite& R : VariableRewrites()) {
    Bytes Changed = Msg;
    R.Apply(Changed.data(), Changed.size());
    // The views of one pass: sent up to a field boundary, rewritten from there.
    std::vector<Outcome> Views;
    const size_t NameEnd = 48 + static_cast<size_t>(Get64(Msg.data() + 32));
    for (size_t Split : {size_t{0}, size_t{48}, NameEnd}) {
      Bytes View(Msg.begin(), Msg.begin() + Split);
      View.insert(View.end(), Changed.begin() + Split, Changed.end());
      Views.push_back(CommRewrite(View).Send(Trigger::Pool, 0, nullptr));
    }
    for (Trigger T : {Trigger::Pool, Trigger::Flash}) {
      for (uint64_t N = 1; N <= (T == Trigger::Pool ? Pools : Flashes); ++N) {
        SCOPED_TRACE(std::string(R.What) + (T == Trigger::Pool ? " at pool allocation " : " at flash operation ") +
                     std::to_string(N));
        CommRewrite C(Msg);
        bool Fired = false;
        const Outcome Got = C.Send(T, N, &R, nullptr, nullptr, &Fired);
        EXPECT_TRUE(Fired);
        ++Cases;
        if (T == Trigger::Flash) {
          EXPECT_EQ(Got, Sent) << "got " << Show(Got) << "sent as " << Show(Sent);
        } else {
          bool OneView = Got == Sent;
          std::string Seen = "sent as " + Show(Sent);
          for (const Outcome& V : Views) {
            OneView |= Got == V;
            Seen += "a view " + Show(V);
          }
          EXPECT_TRUE(OneView) << "got " << Show(Got) << Seen;
        }
        // What was stored survives a boot.
        ASSERT_EQ(C.M->Reboot(), EFI_SUCCESS);
        std::string Error;
        EXPECT_EQ(vstest::ReadAll(*C.M, &Error), Got.Store) << Error;
      }
    }
  }
  std::printf("[ rewrite ] %s: %llu pool allocations, %llu flash operations, %zu cases\n", What,
              static_cast<unsigned long long>(Pools), static_cast<unsigned long long>(Flashes), Cases);
}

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

}  // namespace
}  // namespace startup
