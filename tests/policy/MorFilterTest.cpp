// The MOR filter once armed: the rules for the two variables, and the lock
// with and without key, driven through the real SetVariable entries.
#include <optional>

#include "tests/policy/MorFixture.h"
#include "varstore/policy/SetVariableEntries.h"

namespace {

using mortest::A_MOR;
using mortest::Bytes;
using mortest::kLock;
using mortest::kMor;
using mortest::kOtherGuid;
using mortest::MorEnv;

// ---- Each rule, on a freshly armed filter (unlocked) ----

struct RuleCase {
  // Becomes part of the test's name, so it must be unique in the suite and use just letters,
  // digits and underscores, or GoogleTest rejects the instantiation.
  const char* Label;
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  // In a success case this is also the value the store must return under Name and Guid.
  Bytes Data;
  std::optional<UINTN> NullDataSize;  // set: Data is null with this DataSize
  EFI_STATUS Expected;
};

// Lets GoogleTest print a failing parameter by its label instead of dumping the struct as raw
// bytes. It has to sit in RuleCase's own namespace so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& O, const RuleCase& C) { return O << C.Label; }

class MorFilterRule : public ::testing::TestWithParam<RuleCase> {};

// Calls vs::SetVariable directly, not through MorEnv's helpers, so that a case can pass a non-zero
// size with a null pointer. Each case builds its own MorEnv and so sees no variable left by
// another case.
TEST_P(MorFilterRule, OutcomeAndStore) {
  const RuleCase& C = GetParam();
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  // Taken after Ready, because the ready-to-lock handler itself writes the lock and a missing MOR;
  // an earlier snapshot would count those writes against the request.
  const size_t Used = E.W.MainUsed();
  const Bytes MorBefore = E.Mor();
  const Bytes LockBefore = E.Lock();

  // The entry takes non-const pointers while the parameter is const, so the request is made from
  // copies.
  std::u16string Name = C.Name;
  EFI_GUID Guid = C.Guid;
  Bytes Data = C.Data;
  // Three request forms come out of this. Data {0x01} gives size 1 and a real pointer; empty Data
  // without NullDataSize gives size 0 and null, a deletion; empty Data with NullDataSize 1 gives
  // size 1 and null, as in MorSizeWithoutData.
  const UINTN Size = C.NullDataSize ? *C.NullDataSize : Data.size();
  VOID* Ptr = C.NullDataSize || Data.empty() ? nullptr : Data.data();
  EXPECT_EQ(vs::SetVariable(E.D(), Name.data(), &Guid, C.Attributes, Size, Ptr), C.Expected);

  // A refusal must have no side effect on the main store's fill level, MOR or the lock. A success
  // is read back under the case's own name and GUID, so a look-alike name is checked as the
  // separate variable it is.
  if (EFI_ERROR(C.Expected)) {
    EXPECT_EQ(E.W.MainUsed(), Used) << "a refused request wrote to the store";
    EXPECT_EQ(E.Mor(), MorBefore);
    EXPECT_EQ(E.Lock(), LockBefore);
  } else {
    EXPECT_EQ(E.W.Value(C.Name, C.Guid), C.Data);
  }
  // Holds for LockZero too, the one accepted write to the real lock variable in this table: it
  // asks for the unlocked state.
  EXPECT_EQ(E.D().Mor.Locked, 0) << "no rule here locks";
}

const EFI_GUID kMorGuid = gMorControlGuid;
const EFI_GUID kLockGuid = gMorLockGuid;

// Attributes 0x03 lack runtime access and 0x06 lack non-volatile, so each misses one bit of the
// required 0x07. For the lock, size 0 or attributes 0 counts as a deletion and is write protected,
// but size 1 with null data is an invalid parameter. The look-alike cases send 0x10 or 0x02,
// values the filter refuses for the real variables, so their success shows that it stepped aside.
// The short and long names are one character off, which catches a prefix comparison.
INSTANTIATE_TEST_SUITE_P(
    MorRules, MorFilterRule,
    ::testing::Values(
        // MOR values: 0x00, 0x01 and 0x11 only.
        RuleCase{"MorZero", kMor, kMorGuid, A_MOR, {0x00}, {}, EFI_SUCCESS},
        RuleCase{"MorClear", kMor, kMorGuid, A_MOR, {0x01}, {}, EFI_SUCCESS},
        RuleCase{"MorClearWithAutoDetectOff", kMor, kMorGuid, A_MOR, {0x11}, {}, EFI_SUCCESS},
        RuleCase{"MorAutoDetectOffAlone", kMor, kMorGuid, A_MOR, {0x10}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorUndefinedBit", kMor, kMorGuid, A_MOR, {0x03}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorTopBit", kMor, kMorGuid, A_MOR, {0x81}, {}, EFI_INVALID_PARAMETER},
        // MOR shape: exactly 1 byte with 0x07; it cannot be deleted.
        RuleCase{"MorNotRuntime", kMor, kMorGuid, 0x03, {0x01}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorVolatile", kMor, kMorGuid, 0x06, {0x01}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorAppend", kMor, kMorGuid, A_MOR | EFI_VARIABLE_APPEND_WRITE, {0x01}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorTwoBytes", kMor, kMorGuid, A_MOR, {0x01, 0x00}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorDelete", kMor, kMorGuid, 0, {}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"MorSizeWithoutData", kMor, kMorGuid, A_MOR, {}, 1, EFI_INVALID_PARAMETER},
        // Lock: 1-byte values 0 and 1 only, or an 8-byte key.
        RuleCase{"LockZero", kLock, kLockGuid, A_MOR, {0x00}, {}, EFI_SUCCESS},
        RuleCase{"LockValueTwo", kLock, kLockGuid, A_MOR, {0x02}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"LockValueFF", kLock, kLockGuid, A_MOR, {0xFF}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"LockFourBytes", kLock, kLockGuid, A_MOR, {1, 2, 3, 4}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"LockNineBytes", kLock, kLockGuid, A_MOR, Bytes(9, 1), {}, EFI_INVALID_PARAMETER},
        RuleCase{"LockNotRuntime", kLock, kLockGuid, 0x03, {0x01}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"LockAppend", kLock, kLockGuid, A_MOR | EFI_VARIABLE_APPEND_WRITE, {0x01}, {}, EFI_INVALID_PARAMETER},
        RuleCase{"LockKeyNotRuntime", kLock, kLockGuid, 0x03, Bytes(8, 7), {}, EFI_INVALID_PARAMETER},
        // Lock deletions in any form.
        RuleCase{"LockDelete", kLock, kLockGuid, 0, {}, {}, EFI_WRITE_PROTECTED},
        RuleCase{"LockDeleteWithAttributes", kLock, kLockGuid, A_MOR, {}, {}, EFI_WRITE_PROTECTED},
        RuleCase{"LockDeleteWithData", kLock, kLockGuid, 0, {0x01}, {}, EFI_WRITE_PROTECTED},
        RuleCase{"LockSizeWithoutData", kLock, kLockGuid, A_MOR, {}, 1, EFI_INVALID_PARAMETER},
        // Names and GUIDs go together; anything else is not the filter's.
        RuleCase{"MorNameOtherGuid", kMor, kOtherGuid, A_MOR, {0x10}, {}, EFI_SUCCESS},
        RuleCase{"MorNameLockGuid", kMor, kLockGuid, A_MOR, {0x10}, {}, EFI_SUCCESS},
        RuleCase{"LockNameMorGuid", kLock, kMorGuid, A_MOR, {0x02}, {}, EFI_SUCCESS},
        RuleCase{"LockNameShort", u"MemoryOverwriteRequestControlLoc", kLockGuid, A_MOR, {0x02}, {}, EFI_SUCCESS},
        RuleCase{"LockNameLong", u"MemoryOverwriteRequestControlLockX", kLockGuid, A_MOR, {0x02}, {}, EFI_SUCCESS},
        RuleCase{"LockNameOtherCase", u"memoryOverwriteRequestControlLock", kLockGuid, A_MOR, {0x02}, {}, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<RuleCase>& I) { return std::string(I.param.Label); });

// ---- Lock without key ----

TEST(MorLock, WithoutKeyHoldsForTheBoot) {
  // MOR is set to 0x01 before locking because Ready creates it as 0x00; the final read can then
  // tell a kept value from the refused writes of 0x00.
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  ASSERT_EQ(E.SetMor(0x01), EFI_SUCCESS);
  ASSERT_EQ(E.SetLock({vs::MOR_LOCK_WITHOUT_KEY}), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{1});

  EXPECT_EQ(E.SetMor(0x00), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.W.SetTrusted(kMor, gMorControlGuid, A_MOR, {0x00}), EFI_ACCESS_DENIED) << "trusted callers too";
  // No value opens it: neither 1-byte values nor any key, all zeros included.
  EXPECT_EQ(E.SetLock({0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.SetLock({1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.SetLock(Bytes(8, 0)), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.SetLock(Bytes(8, 0xA5)), EFI_ACCESS_DENIED);
  // Rule violations are still reported as such.
  EXPECT_EQ(E.SetMor(0x10), EFI_INVALID_PARAMETER);
  // The same value with the right attributes was denied access above. With 0x03 the status
  // changes, so the shape of a request is judged ahead of the lock state.
  EXPECT_EQ(E.SetLock({1}, 0x03), EFI_INVALID_PARAMETER);
  EXPECT_EQ(E.W.Delete(kLock, gMorLockGuid), EFI_WRITE_PROTECTED);

  EXPECT_EQ(E.SetMor(0x01), EFI_ACCESS_DENIED) << "even the value it holds";
  EXPECT_EQ(E.Mor(), Bytes{0x01});
  EXPECT_EQ(E.Lock(), Bytes{1});
  // A lock without key puts nothing in the slot, and the two 8-byte attempts above must not have
  // left their bytes there either.
  EXPECT_TRUE(E.KeySlotClear());
}

// ---- Lock with key: every key, the all-zero one included ----

struct KeyCase {
  const char* Label;
  Bytes Key;
  Bytes Wrong;  // differs from Key in its last bit only
};

std::ostream& operator<<(std::ostream& O, const KeyCase& C) { return O << C.Label; }

class MorLockKey : public ::testing::TestWithParam<KeyCase> {};

// An 8-byte write means two things depending on state: while open it stores the key and locks,
// while locked it is compared with the stored key and opens on a match. The test walks through
// lock, open, lock, open with one key to cover both meanings.
TEST_P(MorLockKey, OpensWithTheSameKeyOnly) {
  const KeyCase& C = GetParam();
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  ASSERT_EQ(E.SetLock(C.Key), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{vs::MOR_LOCK_WITH_KEY}) << "the variable holds the state, never the key";
  EXPECT_EQ(E.LockAttributes(), A_MOR);
  EXPECT_EQ(E.SetMor(0x01), EFI_ACCESS_DENIED);

  // Requests that are not a key do not spend it.
  EXPECT_EQ(E.SetLock({0}), EFI_ACCESS_DENIED);
  // Value 1 would be a valid lock request on an open lock; here it must not turn a keyed lock into
  // one without key.
  EXPECT_EQ(E.SetLock({1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.SetLock({1, 2, 3, 4}), EFI_INVALID_PARAMETER);
  // Even the correct key is refused when its attributes are wrong, and that refusal neither opens
  // the lock nor uses up the key, as the next unlock proves.
  EXPECT_EQ(E.SetLock(C.Key, 0x03), EFI_INVALID_PARAMETER);

  ASSERT_EQ(E.SetLock(C.Key), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{vs::MOR_LOCK_UNLOCKED});
  // Opening empties the slot, so the next 8-byte write is taken as a new key and not compared with
  // the old one.
  EXPECT_TRUE(E.KeySlotClear());
  EXPECT_EQ(E.SetMor(0x11), EFI_SUCCESS);
  EXPECT_EQ(E.Mor(), Bytes{0x11});

  // The same key closes the lock again, and opens it again.
  ASSERT_EQ(E.SetLock(C.Key), EFI_SUCCESS);
  EXPECT_EQ(E.SetMor(0x00), EFI_ACCESS_DENIED);
  ASSERT_EQ(E.SetLock(C.Key), EFI_SUCCESS);
  EXPECT_EQ(E.SetMor(0x00), EFI_SUCCESS);
}

// There is a single attempt: a mismatch wipes the key but leaves the lock closed, so from then on
// no key can match, the right one included.
TEST_P(MorLockKey, OneWrongKeySpendsIt) {
  const KeyCase& C = GetParam();
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  ASSERT_EQ(E.SetMor(0x01), EFI_SUCCESS);
  ASSERT_EQ(E.SetLock(C.Key), EFI_SUCCESS);

  EXPECT_EQ(E.SetLock(C.Wrong), EFI_ACCESS_DENIED);
  EXPECT_TRUE(E.KeySlotClear()) << "the key must be gone after a wrong attempt";
  EXPECT_EQ(E.SetLock(C.Key), EFI_ACCESS_DENIED) << "the spent key must not open the lock";
  // Most telling for the Zero case, where the wiped slot holds the same eight bytes as the real
  // key. KeyPresent has to decide, since comparing bytes alone would open the lock.
  EXPECT_EQ(E.SetLock(Bytes(8, 0)), EFI_ACCESS_DENIED) << "a cleared slot must not read as a zero key";
  EXPECT_EQ(E.SetMor(0x00), EFI_ACCESS_DENIED);
  EXPECT_EQ(E.Lock(), Bytes{vs::MOR_LOCK_WITH_KEY});
  EXPECT_EQ(E.Mor(), Bytes{0x01});
}

// The wrong keys differ at either end of the eight bytes: B6 against B7 in the last byte, 1
// against 0 in the first. A comparison that stops early or skips the start would accept one of
// them. The all-zero key checks that zero is an ordinary key and not a mark for "no key".
INSTANTIATE_TEST_SUITE_P(MorKeys, MorLockKey,
                         ::testing::Values(KeyCase{"Zero", Bytes(8, 0), {0, 0, 0, 0, 0, 0, 0, 1}},
                                           KeyCase{"Mixed", {0x5A, 0xC3, 0x17, 0x8E, 0x42, 0x99, 0x0D, 0xB6},
                                                   {0x5A, 0xC3, 0x17, 0x8E, 0x42, 0x99, 0x0D, 0xB7}},
                                           KeyCase{"AllOnes", Bytes(8, 0xFF), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
                                           KeyCase{"FirstByteDiffers", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 2, 3, 4, 5, 6, 7, 8}}),
                         [](const ::testing::TestParamInfo<KeyCase>& I) { return std::string(I.param.Label); });

// ---- The key stays in its slot ----

class MorLockKeyStorage : public ::testing::TestWithParam<bool> {};

// Runs with the main store in memory and in flash. The key is a distinctive byte sequence because
// a run of equal bytes, such as zeros, could turn up in a store by chance and give a false hit.
TEST_P(MorLockKeyStorage, KeyReachesNoStoreNoCopyNoFlash) {
  const Bytes Key = {0x5A, 0xC3, 0x17, 0x8E, 0x42, 0x99, 0x0D, 0xB6};
  MorEnv E(GetParam());
  // The boot-time side's copies, as the entry took them over.
  emu::BootSide& Boot = E.W.B->BootTime();
  const uint8_t* BootMain = Boot.MainCopy();
  const size_t BootMainSize = Boot.MainInfo().Size;
  UINT8* Sync = Boot.SyncStatus();
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  // Cleared after Ready, whose own writes set the flag as well; the check further down then speaks
  // for the lock write alone.
  Sync[1] = 0;

  // Searches each place for the eight bytes in sequence. The driver's key slot is left out on
  // purpose, as it has to hold the key while the lock is closed.
  auto ExpectNowhere = [&](const char* When) {
    const vs::VarStoreInfo& Main = E.W.Main();
    const vs::VarStoreInfo& Vol = E.W.Volatile();
    const vs::ScratchPool& Scratch = E.D().Scratch;
    EXPECT_FALSE(mortest::Contains(Main.Begin, Main.Size, Key)) << When << ": main image";
    EXPECT_FALSE(mortest::Contains(Vol.Begin, Vol.Size, Key)) << When << ": volatile image";
    EXPECT_FALSE(mortest::Contains(Scratch.Base, Scratch.Size, Key)) << When << ": scratch blocks";
    EXPECT_FALSE(mortest::Contains(BootMain, BootMainSize, Key)) << When << ": boot-time main copy";
    EXPECT_FALSE(mortest::Contains(Boot.VolatileCopy(), Boot.VolatileInfo().Size, Key)) << When << ": boot-time volatile copy";
    EXPECT_FALSE(mortest::Contains(E.W.Flash->Data(), E.W.Flash->Size(), Key)) << When << ": flash";
  };

  ASSERT_EQ(E.SetLock(Key), EFI_SUCCESS);
  ExpectNowhere("locked");
  // The lock's new value reached the boot-time copy through the entry's mirroring.
  EXPECT_EQ(Bytes(BootMain, BootMain + BootMainSize), E.W.MainBytes());
  EXPECT_TRUE(Sync[1] & 0x01);
  ASSERT_EQ(E.SetLock(Key), EFI_SUCCESS);
  // Checked a second time because the unlock request carries the key through the write path again.
  ExpectNowhere("unlocked");
  EXPECT_TRUE(E.KeySlotClear());
  EXPECT_EQ(E.Lock(), Bytes{0});
}

INSTANTIATE_TEST_SUITE_P(MorStores, MorLockKeyStorage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Flash" : "Memory"; });

// ---- A lock-variable write that fails changes no state ----

TEST(MorLock, FailedKeyLockLeavesItOpen) {
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  const Bytes Key = {9, 8, 7, 6, 5, 4, 3, 2};
  // MorEnv registered the refusing handler before Ready, since registration is denied afterwards;
  // this flag merely switches it on. EFI_DEVICE_ERROR differs from the filter's own statuses, so
  // the failure is known to come from the write.
  mortest::gRefuseWrites = true;
  EXPECT_EQ(E.SetLock(Key), EFI_DEVICE_ERROR);
  mortest::gRefuseWrites = false;
  // The lock state and the key may take effect only together with the variable. If either survived
  // the failed write, MOR would be closed while the variable reads 0.
  EXPECT_EQ(E.D().Mor.Locked, 0);
  EXPECT_TRUE(E.KeySlotClear());
  EXPECT_EQ(E.Lock(), Bytes{0});
  EXPECT_EQ(E.SetMor(0x01), EFI_SUCCESS) << "the caller was told the lock failed";
  // A retry with the same key locks (and does not open a lock left behind).
  ASSERT_EQ(E.SetLock(Key), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{2});
  EXPECT_EQ(E.SetMor(0x00), EFI_ACCESS_DENIED);
}

TEST(MorLock, FailedUnlockKeepsLockAndKey) {
  MorEnv E;
  ASSERT_EQ(E.Ready(), EFI_SUCCESS);
  const Bytes Key = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(E.SetLock(Key), EFI_SUCCESS);
  mortest::gRefuseWrites = true;
  // The key is right but the write of the unlocked value fails. Unlike a wrong key, this must not
  // use the key up, or the retry below could not open the lock.
  EXPECT_EQ(E.SetLock(Key), EFI_DEVICE_ERROR);
  mortest::gRefuseWrites = false;
  EXPECT_EQ(E.Lock(), Bytes{2});
  EXPECT_EQ(E.SetMor(0x01), EFI_ACCESS_DENIED) << "the variable and the state both still say locked";
  // A retry opens it (and does not close a lock that was already open).
  ASSERT_EQ(E.SetLock(Key), EFI_SUCCESS);
  EXPECT_EQ(E.Lock(), Bytes{0});
  EXPECT_EQ(E.SetMor(0x01), EFI_SUCCESS);
  EXPECT_TRUE(E.KeySlotClear());
}

}  // namespace
