// In the runs against a loaded image every test is also a ready-to-lock
// check: when the image called a function outside SMRAM after the lock during
// a test, the run fails naming the test and the functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/ImageBoot.h"

namespace {

std::vector<std::string> gFound;

class LockCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { emu::ImageRuntime::ClearLockViolations(); }
  void OnTestEnd(const ::testing::TestInfo& Info) override {
    std::string Calls;
    for (const auto& [Name, Count] : emu::ImageRuntime::LockViolations()) Calls += " " + Name + " x" + std::to_string(Count);
    if (!Calls.empty()) gFound.push_back(std::string(Info.test_suite_name()) + "." + Info.name() + ":" + Calls);
  }
};

class LockCheckEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(new LockCheck); }
  void TearDown() override {
    for (const std::string& F : gFound) ADD_FAILURE() << "the image called outside SMRAM after ready-to-lock in " << F;
  }
};

const bool kRegistered = [] {
  if (emu::DriverImageFromEnvironment().empty()) return false;
  ::testing::AddGlobalTestEnvironment(new LockCheckEnvironment);
  return true;
}();

}  // namespace
