// Conformance cases for the access rules that the per-component tests leave
// open: lock state against failed writes, and hostile or boundary inputs.
#include "tests/policy/MorFixture.h"
#include "tests/policy/PolicyFixture.h"

namespace {

using mortest::A_MOR;
using mortest::Bytes;
using mortest::MorEnv;

// A plain lock (1-byte value 1) whose write fails must leave MOR open: the
// caller was told the lock did not take, and the variable still reads 0.
TEST(ConformancePolicyMor, FailedPlainLockLeavesItOpen) {
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  mortest::gRefuseWrites = true;
  EXPECT_EQ(E.SetLock({vs::MOR_LOCK_WITHOUT_KEY}), EFI_DEVICE_ERROR);
  mortest::gRefuseWrites = false;
  EXPECT_EQ(E.D().Mor.Locked, 0);
  EXPECT_EQ(E.Lock(), Bytes{0});
  EXPECT_EQ(E.SetMor(0x01), EFI_SUCCESS);
  // A retry locks for good, through both entries.
  ASSERT_EQ(E.SetLock({vs::MOR_LOCK_WITHOUT_KEY}), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{1});
  EXPECT_EQ(E.SetMor(0x00), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.W.SetTrusted(mortest::kMor, gMorControlGuid, A_MOR, {0x00}), EFI_ACCESS_DENIED);
}

}  // namespace
