// A caller that rewrites its communication buffer while a handler serves it.
//
// A request is sent once as is (counting its buffer checks, SMM pool
// allocations and flash operations), once per view of one front-to-back
// pass over it (the bytes as sent up to a field boundary, rewritten from
// there), and then once per rewrite and trigger point: at the k-th buffer
// check, before the k-th instruction that reads the buffer while the handler
// takes its inputs (before its first write there; a page trap), at the k-th
// pool allocation and at the k-th flash operation. What
// the request left (status, the reply fields the handler owns, and what it
// changed) must be that of one view; at a buffer check, before the handler
// has read a byte, that of the whole rewritten request; at a flash
// operation, once the store is being written, that of the request as sent.
// An output the handler wrote before the rewrite overwrote it reads as the
// handler had left it. No byte of the region past the message may change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/CommBufferCheck.h"
#include "tests/startup/AccessTrap.h"
#include "tests/startup/StartupFixture.h"

namespace startup {

struct Rewrite {
  const char* What;
  std::function<void(uint8_t* Msg, size_t Size)> Apply;
};

// What a request left.
struct Outcome {
  UINT64 Status = 0;  // the status word in the buffer (with the dispatcher's, where it has one)
  Bytes Reply;        // the output fields the handler owns, as the status says
  std::string State;  // what the request changed (store, policy engine), as later requests see it
  bool operator==(const Outcome& O) const = default;
};

inline std::string Show(const Outcome& O) {
  std::string R;
  for (size_t I = 0; I < O.Reply.size() && I < 24; ++I) R += (I ? " " : "") + std::to_string(O.Reply[I]);
  return "status " + std::to_string(O.Status) + ", reply " + std::to_string(O.Reply.size()) + " bytes (" + R +
         "), state:\n" + O.State + "\n";
}

// What a run left, before it is read as the answer to one request.
struct Served {
  Bytes Buffer;         // the message bytes after the request
  Bytes Before, After;  // around the rewrite (empty without one)
  EFI_STATUS Dispatch = EFI_SUCCESS;
  std::string State;

  // The bytes after the request: an output the handler writes after every
  // trigger point.
  Bytes Raw(size_t Offset, size_t Size) const {
    if (Offset + Size > Buffer.size()) return {};
    return Bytes(Buffer.begin() + Offset, Buffer.begin() + Offset + Size);
  }
  UINT64 RawWord(size_t Offset) const {
    UINT64 V = 0;
    if (Offset + 8 <= Buffer.size()) std::memcpy(&V, Buffer.data() + Offset, 8);
    return V;
  }
  // An output the handler may write before a trigger point, as the handler
  // left it: a field the rewrite changed and that still holds the rewritten
  // bytes reads as before the rewrite (the caller overwrote an output: its
  // own doing). Ambiguous where the handler writes what the rewrite wrote.
  Bytes Field(size_t Offset, size_t Size) const {
    const auto At = [&](const Bytes& B) { return Bytes(B.begin() + Offset, B.begin() + Offset + Size); };
    if (Offset + Size > Buffer.size()) return {};
    const Bytes Now = At(Buffer);
    if (After.empty() || Now != At(After) || At(After) == At(Before)) return Now;
    return At(Before);
  }
  UINT64 Word(size_t Offset) const {
    UINT64 V = 0;
    const Bytes B = Field(Offset, 8);
    if (B.size() == 8) std::memcpy(&V, B.data(), 8);
    return V;
  }
};

// One handler's wire format.
struct Layout {
  EFI_GUID Handler{};
  emu::MachineConfig Config;
  std::function<void(emu::Machine&)> Prepare;  // after the boot, before each request
  // The outcome of a run read as the answer to the request Asked (which
  // output fields the handler owns depends on it).
  std::function<Outcome(const Served& Run, const Bytes& Asked)> Read;
  // What the request changed, as later requests see it.
  std::function<std::string(emu::Machine&)> State;
  // Field boundaries of a front-to-back pass over Msg (0 and the end included).
  std::function<std::vector<size_t>(const Bytes& Msg)> Splits;
};

enum class Trigger { Check, Access, Pool, Flash };

inline const char* TriggerName(Trigger T) {
  switch (T) {
    case Trigger::Check: return "buffer check";
    case Trigger::Access: return "read of the buffer";
    case Trigger::Pool: return "pool allocation";
    case Trigger::Flash: return "flash operation";
  }
  return "?";
}

struct RewriteTotals {
  uint64_t Requests = 0, Cases = 0, Inconsistent = 0;
};
RewriteTotals& ProcessRewriteTotals();

// Routes the platform's buffer check through a counter while alive.
class CheckCounter {
 public:
  CheckCounter() : Saved_(emu::CommBufferCheck()->CheckBuffer) {
    Active = this;
    emu::CommBufferCheck()->CheckBuffer = Counted;
  }
  ~CheckCounter() {
    emu::CommBufferCheck()->CheckBuffer = Saved_;
    Active = nullptr;
  }
  CheckCounter(const CheckCounter&) = delete;
  CheckCounter& operator=(const CheckCounter&) = delete;
  uint64_t Calls = 0;
  std::function<void()> After;  // after each check, before the handler goes on

 private:
  static EFI_STATUS EFIAPI Counted(const VOID* Buffer, UINTN Size) {
    const EFI_STATUS S = Active->Saved_(Buffer, Size);
    ++Active->Calls;
    if (Active->After) Active->After();
    return S;
  }
  static inline CheckCounter* Active = nullptr;
  EFI_STATUS(EFIAPI* Saved_)(const VOID*, UINTN);
};

class RewriteRig {
 public:
  static constexpr size_t kRegion = 0x4000;
  static constexpr uint8_t kCanary = 0xA5;

  RewriteRig(const Layout& L, const Bytes& Msg) : L_(L), Msg_(Msg) {
    M = std::make_unique<emu::Machine>(L.Config);
    EXPECT_EQ(M->Boot(), EFI_SUCCESS);
    if (L.Prepare) L.Prepare(*M);
    Region = static_cast<uint8_t*>(M->CommBuffer(kRegion));
  }

  struct Counts {
    uint64_t Checks = 0, Accesses = 0, Pools = 0, Flashes = 0;
    uint64_t Of(Trigger T) const {
      return T == Trigger::Check ? Checks : T == Trigger::Access ? Accesses : T == Trigger::Pool ? Pools : Flashes;
    }
  };

  // Sends the request; Change runs at the N-th trigger T (N = 0: never).
  Served Send(Trigger T, uint64_t N, const Rewrite* Change, Counts* Seen = nullptr, bool* Fired = nullptr) {
    EXPECT_LE(Msg_.size(), kRegion);
    std::memset(Region, kCanary, kRegion);
    std::memcpy(Region, Msg_.data(), Msg_.size());
    Counts C;
    bool Done = false;
    Bytes Before, After;  // the message around the rewrite
    auto Act = [&] {
      Before.assign(Region, Region + Msg_.size());
      if (Change) Change->Apply(Region, Msg_.size());
      After.assign(Region, Region + Msg_.size());
      Done = true;
    };
    EFI_STATUS Dispatch = EFI_SUCCESS;
    const uint64_t FlashBefore = M->Flash().Sequence();
    {
      Hooks H(*M);
      CheckCounter Check;
      // Accesses are trapped only where they are counted or trigger: a trap
      // per instruction is slow.
      std::unique_ptr<AccessTrap> Trap;
      if (Seen != nullptr || T == Trigger::Access) Trap = std::make_unique<AccessTrap>(Region, kRegion);
      auto Open = [&](const std::function<void()>& F) { Trap ? Trap->Open(F) : F(); };
      H.AtPool = [&](UINTN) {
        if (++C.Pools == N && T == Trigger::Pool) Open(Act);
      };
      Check.After = [&] {
        if (Check.Calls == N && T == Trigger::Check) Open(Act);
      };
      if (T == Trigger::Flash && N != 0) M->Flash().AtOperation(N, [&] { Open(Act); });
      if (Trap && T == Trigger::Access) {
        Trap->At = N;
        Trap->Action = Act;
      }
      size_t Size = Msg_.size();
      if (Trap) Trap->Arm();
      Dispatch = M->Communicate(L_.Handler, Region, &Size);
      if (Trap) {
        Trap->Disarm();
        C.Accesses = Trap->ReadsBeforeWrite();
      }
      EXPECT_EQ(Size, Msg_.size()) << "the handler changed the buffer size";
      M->Flash().AtOperation(0, nullptr);
      C.Checks = Check.Calls;
    }
    C.Flashes = M->Flash().Sequence() - FlashBefore;
    EXPECT_EQ(M->Plat().Smram().DamagedGuards(), 0u);
    EXPECT_EQ(M->Plat().Smram().GuardViolations(), 0u);
    for (size_t I = Msg_.size(); I < kRegion; ++I) {
      if (Region[I] != kCanary) {
        ADD_FAILURE() << "the handler wrote past the message (" << Msg_.size() << " bytes) at offset " << I;
        break;
      }
    }
    if (Seen) *Seen = C;
    if (Fired) *Fired = Done;
    Served Out;
    Out.Buffer.assign(Region, Region + Msg_.size());
    Out.Before = std::move(Before);
    Out.After = std::move(After);
    Out.Dispatch = Dispatch;
    Out.State = L_.State(*M);
    return Out;
  }

  std::unique_ptr<emu::Machine> M;
  uint8_t* Region = nullptr;

 private:
  const Layout& L_;
  Bytes Msg_;
};

// The reads a rewrite lands before: all of few; of a long copy the first
// ones (the header), the middle and the last two (what is read after it).
inline std::vector<uint64_t> AccessPoints(uint64_t N) {
  std::vector<uint64_t> P;
  for (uint64_t K = 1; K <= N; ++K) {
    if (N <= 64 || K <= 16 || K + 2 > N || K == N / 2) P.push_back(K);
  }
  return P;
}

// Every rewrite at every trigger point of the request Msg.
inline void RewriteCampaign(const char* What, const Layout& L, const Bytes& Msg, const std::vector<Rewrite>& Kinds) {
  SCOPED_TRACE(What);
  RewriteRig::Counts N;
  const Outcome Sent = L.Read(RewriteRig(L, Msg).Send(Trigger::Check, 0, nullptr, &N), Msg);
  ASSERT_GT(N.Checks, 0u) << "the handler never checks the buffer";
  uint64_t Cases = 0, Inconsistent = 0;
  for (const Rewrite& R : Kinds) {
    Bytes Changed = Msg;
    R.Apply(Changed.data(), Changed.size());
    std::vector<std::pair<Bytes, Outcome>> Views;  // each view and what it gets
    for (size_t Split : L.Splits(Msg)) {
      Bytes View(Msg.begin(), Msg.begin() + static_cast<std::ptrdiff_t>(std::min(Split, Msg.size())));
      View.insert(View.end(), Changed.begin() + static_cast<std::ptrdiff_t>(View.size()), Changed.end());
      Views.emplace_back(View, L.Read(RewriteRig(L, View).Send(Trigger::Check, 0, nullptr), View));
    }
    // A rewrite may land in the middle of a copy, which may read its source
    // front to back or back to front: every split at a byte it changes, with
    // the sent bytes before or after it, is a view of one pass (made when
    // needed).
    std::vector<size_t> ByteSplits;
    for (size_t I = 0; I < Msg.size(); ++I) {
      if (Changed[I] != Msg[I]) ByteSplits.push_back(I + 1);
    }
    std::vector<std::pair<Bytes, Outcome>> ByteViews;
    auto MakeByteViews = [&] {
      if (!ByteViews.empty()) return;
      for (size_t Split : ByteSplits) {
        for (bool SentFirst : {true, false}) {
          const Bytes& Head = SentFirst ? Msg : Changed;
          const Bytes& Tail = SentFirst ? Changed : Msg;
          Bytes View(Head.begin(), Head.begin() + static_cast<std::ptrdiff_t>(Split));
          View.insert(View.end(), Tail.begin() + static_cast<std::ptrdiff_t>(Split), Tail.end());
          ByteViews.emplace_back(View, L.Read(RewriteRig(L, View).Send(Trigger::Check, 0, nullptr), View));
        }
      }
    };
    for (Trigger T : {Trigger::Check, Trigger::Access, Trigger::Pool, Trigger::Flash}) {
      std::vector<uint64_t> Points;
      if (T == Trigger::Access) {
        // A rewrite of many bytes has too many views of a torn copy to make.
        if (ByteSplits.size() <= 24) Points = AccessPoints(N.Accesses);
      } else {
        for (uint64_t K = 1; K <= N.Of(T); ++K) Points.push_back(K);
      }
      for (uint64_t K : Points) {
        SCOPED_TRACE(std::string(R.What) + " at " + TriggerName(T) + " " + std::to_string(K));
        RewriteRig C(L, Msg);
        bool Fired = false;
        const Served Run = C.Send(T, K, &R, nullptr, &Fired);
        EXPECT_TRUE(Fired);
        ++Cases;
        bool Fine = false;
        std::string Seen;
        auto Compare = [&](const char* Name, const Bytes& Asked, const Outcome& Want) {
          const Outcome Got = L.Read(Run, Asked);
          Fine |= Got == Want;
          Seen += std::string(Name) + ": got " + Show(Got) + "want " + Show(Want);
        };
        if (T == Trigger::Flash) {
          Compare("as sent", Msg, Sent);
        } else if (T == Trigger::Check) {
          Compare("as rewritten", Views.front().first, Views.front().second);  // split 0
        } else {
          Compare("as sent", Msg, Sent);
          for (const auto& [View, Want] : Views) Compare("a view", View, Want);
          if (!Fine && T == Trigger::Access) {
            MakeByteViews();
            for (const auto& [View, Want] : ByteViews) Compare("a view split in a field", View, Want);
          }
        }
        if (!Fine) ++Inconsistent;
        EXPECT_TRUE(Fine) << Seen;
      }
    }
  }
  ProcessRewriteTotals().Requests += 1;
  ProcessRewriteTotals().Cases += Cases;
  ProcessRewriteTotals().Inconsistent += Inconsistent;
  std::printf("[ rewrite ] %s (status %llx as sent): %llu buffer checks, %llu reads of the buffer, %llu pool "
              "allocations, %llu flash operations, %llu cases, %llu inconsistent\n",
              What, static_cast<unsigned long long>(Sent.Status), static_cast<unsigned long long>(N.Checks),
              static_cast<unsigned long long>(N.Accesses), static_cast<unsigned long long>(N.Pools),
              static_cast<unsigned long long>(N.Flashes), static_cast<unsigned long long>(Cases),
              static_cast<unsigned long long>(Inconsistent));
}

}  // namespace startup
