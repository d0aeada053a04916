/*
 * Replays a scenario once for each chosen flash fault and counts how it fares. A dry run records
 * the flash operations the body issues, Slots turns that trace into points to cut or fail, and
 * Runner calls the case again for each point. The case must call Arm before the body and Settle
 * after it; Settle's result tells it whether there is a state to check. Seeds are computed, not
 * random, so a point's text replays the same fault. Totals gather in one process-wide object,
 * which nested runs also use to report double faults to the run around them.
 */
#include "testsupport/PowerCut.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vstest {

using Kind = emu::EmuFlash::CutReport::Kind;

namespace {

FaultTotals& Process() {
  // A function-local static is built on first use, so it does not depend on the order in which
  // static objects are initialised.
  static FaultTotals T;
  return T;
}

// Prints the process totals once every test has run.
class TotalsPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (Process().Points != 0) std::printf("[ power-cut ] all scenarios: %s\n", Process().Text().c_str());
  }
};
// Registered during static initialisation, before the tests run; GoogleTest owns the object and
// deletes it, so it must not be freed here.
[[maybe_unused]] ::testing::Environment* const kPrinter = ::testing::AddGlobalTestEnvironment(new TotalsPrinter);

const char* KindName(Kind K) {
  switch (K) {
    case Kind::Read: return "read";
    case Kind::Erase: return "erase";
    case Kind::Write: return "write";
    case Kind::WriteEnable: return "write-enable";
    case Kind::WriteDisable: return "write-disable";
  }
  return "?";
}

uint64_t Hash(const uint8_t* P, size_t N) {
  uint64_t H = 1469598103934665603ULL;
  for (size_t I = 0; I < N; ++I) H = (H ^ P[I]) * 1099511628211ULL;
  return H;
}

// A Distinct scenario checks no state twice, so it affords more seeds.
unsigned DefaultSeeds(bool Distinct) {
  // A positive count overrides even a soak run; zero, negative or non-numeric text falls through
  // to the defaults.
  if (const char* E = std::getenv("VARSTORE_CUT_SEEDS")) {
    const long V = std::strtol(E, nullptr, 10);
    if (V > 0) return static_cast<unsigned>(V);
  }
  if (SoakRun()) return 50;
  return Distinct ? 32 : 4;
}

// Writes also tear with unsettled bits (weak-bit mode), in every run with the
// same seeds per mode as the other modes; VARSTORE_WEAK_BITS=0 leaves them out.
bool WeakBitsWanted() {
  const char* E = std::getenv("VARSTORE_WEAK_BITS");
  return E == nullptr || *E == 0 || *E != '0';
}

// The point VARSTORE_FAULT selects, if any.
struct Selection {
  uint64_t Operation = 0;
  std::string Mode;
  std::optional<uint64_t> Seed;
};
// Parses operation, mode and seed separated by colons, the form FaultPoint::Text prints. Later
// parts may be left out or the mode left empty: "7" selects every point of operation 7, while
// "7::5" leaves Mode empty and selects the cuts with seed 5 in any mode, besides a failure of that
// operation.
std::optional<Selection> Selected() {
  const char* E = std::getenv("VARSTORE_FAULT");
  if (E == nullptr || *E == 0) return std::nullopt;
  Selection S;
  std::string T = E;
  const size_t A = T.find(':');
  S.Operation = std::strtoull(T.substr(0, A).c_str(), nullptr, 10);
  if (A != std::string::npos) {
    const size_t B = T.find(':', A + 1);
    S.Mode = T.substr(A + 1, B == std::string::npos ? std::string::npos : B - A - 1);
    if (B != std::string::npos) S.Seed = std::strtoull(T.substr(B + 1).c_str(), nullptr, 10);
  }
  return S;
}

bool Matches(const Selection& S, const FaultPoint& P) {
  if (S.Operation != P.Operation) return false;
  const std::string Mode = P.Cut ? emu::CutModeName(P.Mode) : "fail";
  if (!S.Mode.empty() && S.Mode != Mode) return false;
  // A failing operation has no seed, so a given seed does not exclude it.
  return !S.Seed || !P.Cut || *S.Seed == P.Seed;
}

// Counts the failures so far, fatal or not, in the running test. Run compares the count before and
// after a case, so a failure inside a nested scenario also fails the outer point. It needs a test
// in progress.
int FailedParts() {
  const ::testing::TestResult* R = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int N = 0;
  for (int I = 0; I < R->total_part_count(); ++I) N += R->GetTestPartResult(I).failed() ? 1 : 0;
  return N;
}

std::string CurrentTest() {
  const ::testing::TestInfo* I = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(I->test_suite_name()) + "." + I->name();
}

// The points of one operation in one mode: Wanted of them, drawn from
// seed index 0 upwards, at most Draws draws.
struct Slot {
  FaultPoint First;  // seed index 0
  unsigned Wanted = 1;
  unsigned Draws = 1;
};

// Depends on nothing but its arguments, which is what makes replay possible. Operation 3 with
// index 2 gives 3000009 + 15838 + 1 = 3015848, plus the mode's numeric value.
uint64_t SeedOf(uint64_t Operation, emu::CutMode M, unsigned Index) {
  return Operation * 1000003ULL + Index * 7919ULL + static_cast<uint64_t>(M) + 1;
}

// Every slot of a body whose operations have the kinds in Trace.
std::vector<Slot> Slots(const Scenario& S, const std::vector<Kind>& Trace) {
  const Faults& F = S.What;
  const unsigned Seeds = F.Seeds != 0 ? F.Seeds : DefaultSeeds(S.Distinct);
  std::vector<Slot> Out;
  for (uint64_t N = 1; N <= Trace.size(); ++N) {
    const Kind K = Trace[N - 1];
    Slot One;
    One.First.Operation = N;
    One.First.Kind = K;
    if (F.Fail) {
      One.First.Cut = false;
      Out.push_back(One);
      One.First.Cut = true;
    }
    if (!F.Cut) continue;
    std::vector<emu::CutMode> Modes;
    if (K == Kind::Write) Modes = {emu::CutMode::Prefix, emu::CutMode::RandomBits};
    if (K == Kind::Write && WeakBitsWanted()) Modes.push_back(emu::CutMode::WeakBits);
    if (K == Kind::Erase) Modes = {emu::CutMode::Prefix, emu::CutMode::RandomBits, emu::CutMode::PartialErase};
    const unsigned PerMode = Modes.empty() ? 1 : Seeds;
    if (Modes.empty()) Modes = {emu::CutMode::Prefix};  // tears nothing: one cut
    for (emu::CutMode M : Modes) {
      Slot Sl = One;
      Sl.First.Mode = M;
      Sl.First.Seed = SeedOf(N, M, 0);
      Sl.Wanted = PerMode;
      // Distinct scenarios may draw more seeds than they want points, since draws that repeat a
      // torn state do not count towards Wanted.
      Sl.Draws = S.Distinct && PerMode > 1 ? PerMode * kDrawsPerSeed : PerMode;
      // Weak-bit states cannot be told apart, so every draw is checked: they
      // keep the seeds of a scenario that checks every draw.
      if (M == emu::CutMode::WeakBits) Sl.Wanted = Sl.Draws = F.Seeds != 0 ? F.Seeds : DefaultSeeds(false);
      Out.push_back(Sl);
    }
  }
  return Out;
}

}  // namespace

std::string FaultPoint::Text() const {
  if (!Cut) return std::to_string(Operation) + ":fail";
  return std::to_string(Operation) + ":" + emu::CutModeName(Mode) + ":" + std::to_string(Seed);
}

// Must come right before the body under test: the trace and the operation numbers count from here.
// Without a point this is the dry run, which only records; otherwise one cut or one failure is
// scheduled.
void FaultCase::Arm(emu::EmuFlash& Flash) {
  Armed_ = true;
  Start_ = Flash.Sequence();
  if (Point_ == nullptr) {
    Trace_.clear();
    Flash.TraceOperations(&Trace_);
  } else if (Point_->Cut) {
    Flash.CutPowerAt(Point_->Operation, Point_->Mode, Point_->Seed);
  } else {
    Flash.FailOperation(Point_->Operation);
  }
}

// Returns true when the case has a faulted state to check, false for the dry run and for a torn
// state already checked. After a failed operation the faults are cleared, so the checks that
// follow meet a working flash.
bool FaultCase::Settle(emu::EmuFlash& Flash) {
  EXPECT_TRUE(Armed_) << "Settle() before Arm()";
  Settled_ = true;
  if (Point_ == nullptr) {
    Flash.TraceOperations(nullptr);
    return false;
  }
  const uint64_t Issued = Flash.Sequence() - Start_;
  EXPECT_GE(Issued, Point_->Operation) << "the body no longer reaches the fault point (it issued " << Issued
                                       << " operations)";
  if (Point_->Cut) {
    EXPECT_TRUE(Flash.PowerLost()) << "the cut never happened";
    StateHash_ = Hash(Flash.Data(), Flash.Size());
    HasState_ = true;
    Weak_ = Flash.WeakBytes() != 0;
    // Weak bytes may read differently each time, so a hash cannot prove two such states equal and
    // they are never skipped. Checked_ is null when every draw has to be checked.
    Repeat_ = Checked_ != nullptr && !Weak_ && Checked_->count(StateHash_) != 0;
    if (Repeat_) return false;
  } else {
    Flash.ClearFaults();
  }
  return true;
}

class Runner {
 public:
  // Runs the dry case, then every slot's points, and returns the totals. Single faults inside the
  // body are followed by S.Case itself; the runner only sees failures, the verdict and what the
  // FaultCase recorded.
  static FaultTotals Run(const Scenario& S) {
    SCOPED_TRACE(S.Name);
    FaultTotals T;
    const uint64_t DoubleBefore = Process().DoubleFaults;
    FaultCase Dry;
    S.Case(Dry);
    // HasFatalFailure covers the whole current test, so a fatal failure from before this call also
    // ends the run here, with empty totals.
    if (::testing::Test::HasFatalFailure()) return T;
    EXPECT_TRUE(Dry.Armed_ && Dry.Settled_) << S.Name << ": the case never armed or settled the fault";
    EXPECT_FALSE(Dry.Trace_.empty()) << S.Name << ": the body issues no flash operation";
    T.Operations = Dry.Trace_.size();

    // A nested scenario ignores the selection, which names a point of the outer one, and so runs
    // all its points during a replay.
    const std::optional<Selection> Only = S.Nested ? std::nullopt : Selected();
    std::set<uint64_t> States;
    bool Stop = false;
    // Torn states checked at the current operation, in every mode; a replayed
    // point is always checked.
    std::set<uint64_t> Checked;
    // States are forgotten when the operation changes: an image checked at operation 3 is checked
    // again if operation 4 leaves it too.
    uint64_t CheckedAt = 0;
    for (const Slot& Sl : Slots(S, Dry.Trace_)) {
      if (Stop) break;
      if (Sl.First.Operation != CheckedAt) {
        Checked.clear();
        CheckedAt = Sl.First.Operation;
      }
      unsigned Got = 0, RepeatsInARow = 0;
      for (unsigned Draw = 0; Draw < Sl.Draws && Got < Sl.Wanted && !Stop; ++Draw) {
        // A small write has few ways to tear; stop once they seem exhausted.
        if (RepeatsInARow >= kRepeatsToGiveUp) break;
        FaultPoint P = Sl.First;
        if (P.Cut) P.Seed = SeedOf(P.Operation, P.Mode, Draw);
        // Counts the points already checked in this slot, not the draws. A replay of one exact
        // seed therefore has index 0, and WantsDoubleFaults accepts it if it is a cut.
        P.SeedIndex = Got;
        if (Only && !Matches(*Only, P)) continue;
        const std::string Where = S.Name + ": " + (P.Cut ? "cut" : "failure") + " at operation " +
                                  std::to_string(P.Operation) + " (" + KindName(P.Kind) + ")";
        const int Before = FailedParts();
        FaultCase C;
        C.Point_ = &P;
        if (S.Distinct && P.Cut && !Only) C.Checked_ = &Checked;
        Verdict V = Verdict::Ok;
        {
          SCOPED_TRACE(Where + ", replay: VARSTORE_FAULT=" + P.Text() + " --gtest_filter=" + CurrentTest());
          V = S.Case(C);
          EXPECT_TRUE(C.Settled_) << "the case returned before settling the fault";
        }
        // A repeat counts as skipped only if nothing failed, so a failed expectation in Settle is
        // still reported as a failing point.
        if (C.Repeat_ && FailedParts() == Before) {
          ++T.Repeats;
          ++RepeatsInARow;
          continue;
        }
        RepeatsInARow = 0;
        ++Got;
        ++T.Points;
        if (P.Cut) {
          ++T.Cuts;
          T.Modes.insert(emu::CutModeName(P.Mode));
          if (C.HasState_) {
            States.insert(C.StateHash_);
            if (!C.Weak_) Checked.insert(C.StateHash_);
          }
        } else {
          T.Modes.insert("failing operation");
        }
        if (FailedParts() != Before) {
          ++T.Failed;
          // A nested run gives up after 3 failing points and prints no replay line, as the outer
          // point it belongs to is the one to replay.
          if (S.Nested) {
            if (T.Failed >= 3) Stop = true;
            continue;
          }
          std::printf("[ power-cut ] FAILED %s: replay with VARSTORE_FAULT=%s --gtest_filter=%s\n", Where.c_str(),
                      P.Text().c_str(), CurrentTest().c_str());
          if (::testing::Test::HasFatalFailure() || T.Failed >= 20) {
            ADD_FAILURE() << S.Name << ": stopped after " << T.Failed << " failing points";
            Stop = true;
          }
        } else if (V == Verdict::Loss) {
          ++T.Losses;
        }
      }
    }
    T.TornStates = States.size();
    if (S.Nested) {
      // Nested points enter the process totals only as double faults; the rest of the nested
      // totals goes back to the caller alone.
      Process().DoubleFaults += T.Points;
      return T;
    }
    T.DoubleFaults = Process().DoubleFaults - DoubleBefore;
    // Put back because Add counts T.DoubleFaults again. With 10 before and 6 from nested runs, the
    // total stands at 16, returns to 10 and is 16 once more after Add.
    Process().DoubleFaults = DoubleBefore;
    std::printf("[ power-cut ] %s: %s\n", S.Name.c_str(), T.Text().c_str());
    Process().Add(T);
    return T;
  }
};

FaultTotals RunFaults(const Scenario& S) { return Runner::Run(S); }

const FaultTotals& ProcessFaultTotals() { return Process(); }

bool SoakRun() {
  const char* E = std::getenv("VARSTORE_SOAK");
  return E != nullptr && *E != 0 && *E != '0';
}

// Outside a soak run only the first two checked points of each slot qualify, which bounds the cost
// of running a scenario within a scenario. Failing operations never do.
bool WantsDoubleFaults(const FaultPoint& Point) { return Point.Cut && (SoakRun() || Point.SeedIndex < 2); }

void FaultTotals::Add(const FaultTotals& O) {
  Operations += O.Operations;
  Points += O.Points;
  Cuts += O.Cuts;
  // Distinct within each scenario only: a state that two scenarios share is counted twice in the
  // sum.
  TornStates += O.TornStates;
  Failed += O.Failed;
  Losses += O.Losses;
  DoubleFaults += O.DoubleFaults;
  Repeats += O.Repeats;
  Modes.insert(O.Modes.begin(), O.Modes.end());
}

std::string FaultTotals::Text() const {
  std::string M;
  for (const std::string& S : Modes) M += (M.empty() ? "" : ", ") + S;
  char Line[400];
  std::snprintf(Line, sizeof(Line),
                "%llu operations, %llu points (%llu cuts, %llu distinct torn states, %llu repeated states skipped), "
                "%llu double faults, modes: %s; %llu accepted one-area losses, %llu failed",
                static_cast<unsigned long long>(Operations), static_cast<unsigned long long>(Points),
                static_cast<unsigned long long>(Cuts), static_cast<unsigned long long>(TornStates),
                static_cast<unsigned long long>(Repeats), static_cast<unsigned long long>(DoubleFaults), M.c_str(),
                static_cast<unsigned long long>(Losses), static_cast<unsigned long long>(Failed));
  return Line;
}

}  // namespace vstest
