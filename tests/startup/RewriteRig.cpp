#include "tests/startup/RewriteRig.h"

namespace startup {

RewriteTotals& ProcessRewriteTotals() {
  static RewriteTotals T;
  return T;
}

namespace {

// Prints the totals of every rewrite campaign once every test has run.
class RewriteTotalsPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    const RewriteTotals& T = ProcessRewriteTotals();
    if (T.Requests == 0) return;
    std::printf("[ rewrite ] all requests: %llu requests, %llu cases, %llu inconsistent\n",
                static_cast<unsigned long long>(T.Requests), static_cast<unsigned long long>(T.Cases),
                static_cast<unsigned long long>(T.Inconsistent));
  }
};
[[maybe_unused]] ::testing::Environment* const kPrinter = ::testing::AddGlobalTestEnvironment(new RewriteTotalsPrinter);

}  // namespace

}  // namespace startup
