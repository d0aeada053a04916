// Power-cut runner. A scenario is a body (the flash operations under test)
// and a check of the states a fault in it may leave:
//
//   vstest::RunFaults({"update", vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
//     Restore the start state and boot;
//     C.Arm(Flash);            // the fault counts operations from here
//     ...the body...;
//     if (!C.Settle(Flash)) return vstest::Verdict::Ok;  // the dry run ends here
//     Reboot and check; return Verdict::Loss for an accepted one-area loss;
//   }});
//
// The runner calls the case once without a fault to count the body's flash
// operations and their kinds, then once per fault point: every operation
// with a failing operation and/or a power cut in every mode the operation
// can tear, with several seeds. A cut at an operation that programs nothing
// (read, write enable or disable) leaves what a cut just before it leaves,
// so it runs once; a write tears as a prefix, as a random subset of its
// bits or with unsettled bits (VARSTORE_WEAK_BITS=0: not); an erase as a
// prefix of its blocks, random bits or a partly erased block. Distinct torn
// states count the flash contents a cut left, not loop iterations.
//
// A scenario marked Distinct draws each tearing mode's seeds until they leave
// that many torn states not yet checked at the operation (at most
// kDrawsPerSeed draws per seed, and none once kRepeatsToGiveUp draws in a
// row found nothing new): Settle() then returns false for a state
// already checked, whose check would repeat one that ran, and the draw is not
// counted as a point. Such a case does its dry-run work under DryRun(), not
// under a false Settle(). Weak-bit tears leave states the contents do not
// name: they are all checked, with the seeds of a scenario that is not Distinct.
//
// A failing point prints its replay: VARSTORE_FAULT=<op>:<mode>:<seed>
// (mode "fail" for a failing operation) runs that point alone.
// VARSTORE_CUT_SEEDS=<n> sets the seeds per tearing mode; VARSTORE_SOAK=1
// runs the long campaign (see SoakRun()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu/EmuFlash.h"

namespace vstest {

enum class Verdict {
  Ok,
  Loss,  // variables lost as a one-area store's in-place rebuild may lose them
};

struct FaultPoint {
  uint64_t Operation = 0;  // 1-based, counted from Arm()
  bool Cut = true;         // false: the operation fails and the flash carries on
  emu::CutMode Mode = emu::CutMode::Prefix;
  uint64_t Seed = 1;
  unsigned SeedIndex = 0;  // which of the mode's seeds
  emu::EmuFlash::CutReport::Kind Kind = emu::EmuFlash::CutReport::Kind::Read;  // as the dry run saw it
  std::string Text() const;  // as VARSTORE_FAULT takes it
};

struct Faults {
  bool Fail = false;  // a failing operation at every point
  bool Cut = true;    // power cuts at every point
  // Seeds per tearing mode; 0: the runner's default (VARSTORE_CUT_SEEDS, or
  // 4; 32 for a Distinct scenario; 50 in a soak run).
  unsigned Seeds = 0;
  static Faults Cuts(unsigned Seeds = 0) { return Faults{false, true, Seeds}; }
  static Faults Failures() { return Faults{true, false, 0}; }
};

class FaultCase {
 public:
  // Null on the dry run.
  const FaultPoint* Point() const { return Point_; }
  bool DryRun() const { return Point_ == nullptr; }
  // Right before the body: arms the fault on Flash (the dry run starts counting).
  void Arm(emu::EmuFlash& Flash);
  // Right after the body: false when there is nothing to check (the dry run,
  // or in a Distinct scenario a torn state already checked at this
  // operation). For a cut, checks that it happened and notes the torn state;
  // the flash is left powered off (Restart() is the check's business).
  bool Settle(emu::EmuFlash& Flash);
  // Settle() found the torn state already checked.
  bool Repeat() const { return Repeat_; }

 private:
  friend class Runner;
  const FaultPoint* Point_ = nullptr;
  uint64_t Start_ = 0;
  bool Armed_ = false, Settled_ = false;
  std::vector<emu::EmuFlash::CutReport::Kind> Trace_;
  uint64_t StateHash_ = 0;
  bool HasState_ = false;
  bool Weak_ = false;  // unsettled cells: the contents alone do not name the state
  const std::set<uint64_t>* Checked_ = nullptr;  // states checked at this operation (Distinct)
  bool Repeat_ = false;
};

// Draws per wanted seed of a Distinct scenario, and repeats in a row, after
// which a mode gives up on new states.
constexpr unsigned kDrawsPerSeed = 3;
constexpr unsigned kRepeatsToGiveUp = 6;

struct Scenario {
  std::string Name;
  Faults What;
  std::function<Verdict(FaultCase&)> Case;
  // A second fault inside the check of another point (the recovery after a
  // cut): counted as double faults of the scenario around it, not printed.
  bool Nested = false;
  // Check each torn state of an operation once (see above).
  bool Distinct = false;
};

struct FaultTotals {
  uint64_t Operations = 0;   // flash operations of the bodies
  uint64_t Points = 0;       // fault points run
  uint64_t Cuts = 0;         // of which power cuts
  uint64_t TornStates = 0;   // distinct flash contents the cuts left
  uint64_t Failed = 0;       // points whose check failed
  uint64_t Losses = 0;       // accepted one-area losses
  uint64_t DoubleFaults = 0; // second cuts run inside the recovery of a first
  uint64_t Repeats = 0;      // draws that left a state already checked (not points)
  std::set<std::string> Modes;
  void Add(const FaultTotals& O);
  std::string Text() const;
};

// Runs every point of the scenario; failures are reported through gtest.
FaultTotals RunFaults(const Scenario& S);
// Totals of every scenario run so far in this process.
const FaultTotals& ProcessFaultTotals();
// VARSTORE_SOAK=1: every seed of every point gets double faults, and the
// default seeds per mode rise to 50 (the documented long run).
bool SoakRun();
// Whether the check of Point should also run double faults: every point in a
// soak run, else the first two seeds of each mode.
bool WantsDoubleFaults(const FaultPoint& Point);

}  // namespace vstest
