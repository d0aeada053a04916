#include "tests/startup/AccessTrap.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>

namespace startup {

namespace {

AccessTrap* gTrap = nullptr;
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kWriteFault = 0x2;  // page-fault error code: the access was a write

static_assert(sizeof(struct sigaction) <= 256);

}  // namespace

AccessTrap::AccessTrap(void* Base, size_t Size) : Base_(static_cast<uint8_t*>(Base)), Size_(Size) {
  if (gTrap != nullptr) std::abort();
  gTrap = this;
  struct sigaction A {};
  A.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(&OnFault);
  A.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&A.sa_mask);
  sigaction(SIGSEGV, &A, reinterpret_cast<struct sigaction*>(SavedSegv_));
  A.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(&OnStep);
  sigaction(SIGTRAP, &A, reinterpret_cast<struct sigaction*>(SavedTrap_));
}

AccessTrap::~AccessTrap() {
  Disarm();
  sigaction(SIGSEGV, reinterpret_cast<struct sigaction*>(SavedSegv_), nullptr);
  sigaction(SIGTRAP, reinterpret_cast<struct sigaction*>(SavedTrap_), nullptr);
  gTrap = nullptr;
}

void AccessTrap::Protect(bool Closed) {
  if (mprotect(Base_, Size_, Closed ? PROT_NONE : PROT_READ | PROT_WRITE) != 0) std::abort();
}

void AccessTrap::Arm() {
  Accesses_ = ReadsBeforeWrite_ = 0;
  Written_ = false;
  Armed_ = true;
  Protect(true);
}

void AccessTrap::Disarm() {
  Armed_ = false;
  Protect(false);
}

void AccessTrap::Open(const std::function<void()>& F) {
  const bool Was = Armed_;
  if (Was) Protect(false);
  F();
  if (Was && !Stepping_) Protect(true);
}

void AccessTrap::OnFault(int Signal, void* Info, void* Context) {
  AccessTrap* T = gTrap;
  const uint8_t* Addr = static_cast<const uint8_t*>(static_cast<siginfo_t*>(Info)->si_addr);
  if (T == nullptr || !T->Armed_ || Addr < T->Base_ || Addr >= T->Base_ + T->Size_) {
    // Not ours: the fault repeats under the handler installed before.
    if (T != nullptr) sigaction(SIGSEGV, reinterpret_cast<struct sigaction*>(T->SavedSegv_), nullptr);
    else signal(SIGSEGV, SIG_DFL);
    return;
  }
  T->Protect(false);
  ++T->Accesses_;
  if ((static_cast<ucontext_t*>(Context)->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0) T->Written_ = true;
  if (!T->Written_) ++T->ReadsBeforeWrite_;
  if (T->Accesses_ == T->At && T->Action) {
    T->Action();
    // Nothing more to count: the rest runs at full speed.
    T->Armed_ = false;
    return;
  }
  T->Stepping_ = true;
  static_cast<ucontext_t*>(Context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void AccessTrap::OnStep(int Signal, void* Info, void* Context) {
  AccessTrap* T = gTrap;
  if (T == nullptr || !T->Stepping_) {
    if (T != nullptr) sigaction(SIGTRAP, reinterpret_cast<struct sigaction*>(T->SavedTrap_), nullptr);
    else signal(SIGTRAP, SIG_DFL);
    return;
  }
  static_cast<ucontext_t*>(Context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  T->Stepping_ = false;
  if (T->Armed_) T->Protect(true);
}

}  // namespace startup
