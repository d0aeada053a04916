// SetVariable: argument checks, create/update/append/delete, variables that
// exist only as defaults, the store orders of the platform modes, reclaim on a
// full store, and the index kept current by the write path. Every store-level
// case runs twice: with the name index and scanning without it.
#include <gtest/gtest.h>

#include "testsupport/PowerCut.h"
#include "tests/write/WriteFixture.h"
#include "varstore/defaults/FilteredRebuild.h"
#include "varstore/policy/SetVariableEntries.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/services/QueryInfo.h"

namespace writetest {
namespace {

// kG and kH stand for ordinary GUIDs whose variables have no entry in the checks on well-known
// names. The other three GUIDs belong to families whose names and attributes are judged, so the
// same name can pass under one GUID and fail under another: HwErrRec0001 is refused under kG.
const EFI_GUID kG = TestGuid(0x51);
const EFI_GUID kH = TestGuid(0x52);
const EFI_GUID kGlobal = gEfiGlobalVariableGuid;
const EFI_GUID kHwErr = gEfiHardwareErrorVariableGuid;
const EFI_GUID kDb = gEfiImageSecurityDatabaseGuid;

// ---------------------------------------------------------------------------
// Argument checks. Each row is one request against an empty store.

struct ArgCase {
  const char* What;
  const char16_t* Name;  // null: no name
  const EFI_GUID* Guid;  // null: no GUID
  UINT32 Attributes;
  size_t DataSize;
  // Only the pointer becomes null. DataSize still goes through as given, so the "size without
  // data" row claims 4 bytes and hands over none.
  bool NullData;
  EFI_STATUS Expected;
};

// Every row runs in its own environment, so the order is free and the deletion rows find nothing
// to delete. Two rows work out as follows: 0x47 without the append bit 0x40 is 0x07, which
// BootOrder accepts, and a hardware error name must be the 8 letters of HwErrRec plus exactly 4
// hexadecimal digits, so G as a digit or a 13th character fails.
const ArgCase kArgCases[] = {
    {"null name", nullptr, &kG, A_NV_BS, 1, false, EFI_INVALID_PARAMETER},
    {"empty name", u"", &kG, A_NV_BS, 1, false, EFI_INVALID_PARAMETER},
    {"null GUID", u"Var", nullptr, A_NV_BS, 1, false, EFI_INVALID_PARAMETER},
    {"attribute bit above 0x40", u"Var", &kG, 0x80 | A_NV_BS, 1, false, EFI_INVALID_PARAMETER},
    {"runtime without boot-service access", u"Var", &kG, 0x04, 1, false, EFI_INVALID_PARAMETER},
    {"size without data", u"Var", &kG, A_NV_BS, 4, true, EFI_INVALID_PARAMETER},
    {"BootOrder with 0x06", u"BootOrder", &kGlobal, A_BS_RT, 2, false, EFI_INVALID_PARAMETER},
    {"BootOrder with 0x07", u"BootOrder", &kGlobal, A_NV_BS_RT, 2, false, EFI_SUCCESS},
    {"BootOrder with 0x47 (append bit aside)", u"BootOrder", &kGlobal, A_NV_BS_RT | A_APPEND, 2, false, EFI_SUCCESS},
    {"deleting BootOrder is not judged by the table", u"BootOrder", &kGlobal, 0, 0, true, EFI_NOT_FOUND},
    {"unknown global name", u"Foo", &kGlobal, A_NV_BS_RT, 1, false, EFI_INVALID_PARAMETER},
    {"db with 0x07", u"db", &kDb, A_NV_BS_RT, 1, false, EFI_INVALID_PARAMETER},
    {"db with 0x27 needs the crypto service", u"db", &kDb, 0x27, 40, false, EFI_UNSUPPORTED},
    {"HwErrRec000G", u"HwErrRec000G", &kHwErr, 0x0F, 1, false, EFI_INVALID_PARAMETER},
    {"HwErrRec00af", u"HwErrRec00af", &kHwErr, 0x0F, 1, false, EFI_SUCCESS},
    {"HwErrRec0001 with another GUID", u"HwErrRec0001", &kG, 0x0F, 1, false, EFI_INVALID_PARAMETER},
    {"HwErrRec00001 (13 characters)", u"HwErrRec00001", &kHwErr, 0x0F, 1, false, EFI_INVALID_PARAMETER},
    {"count-based authenticated write", u"Var", &kG, A_NV_BS | 0x10, 8, false, EFI_UNSUPPORTED},
    {"time-based authenticated write without crypto", u"Var", &kG, A_NV_BS | 0x20, 64, false, EFI_UNSUPPORTED},
    {"time-based authenticated write without data", u"Var", &kG, A_NV_BS | 0x20, 0, true, EFI_SECURITY_VIOLATION},
    {"deleting an absent variable", u"Var", &kG, 0, 0, true, EFI_NOT_FOUND},
    {"attributes without boot-service access act as a deletion", u"Var", &kG, EFI_VARIABLE_NON_VOLATILE, 4, false,
     EFI_NOT_FOUND},
};

// Drives the full SetVariable entry once per row and compares the status. The fill level of the
// main store is taken before the call, so a request that is refused after part of a record was
// written would also show up.
TEST(SetVariableArgs, EachCheckAndItsStatus) {
  for (const ArgCase& C : kArgCases) {
    WriteEnv E;
    size_t Before = E.MainUsed();
    // The name and the GUID are copied because the entry takes pointers to modifiable data. A null
    // name is passed as a null pointer and not as this empty string, since the table has separate
    // rows for the two.
    std::u16string Name = C.Name ? C.Name : u"";
    EFI_GUID Guid = C.Guid ? *C.Guid : EFI_GUID{};
    Bytes Data(C.DataSize, 0x5C);
    // The length field takes bytes 16 to 19, so it is set only where the data has at least 20.
    // With 24 in it the descriptor ends at 16 + 24 = 40: the 40-byte row then carries no payload
    // and the 64-byte row carries 24 bytes.
    if (C.DataSize >= 20) smmenv::WriteU32(Data.data() + 16, 24);  // a descriptor-shaped start
    EFI_STATUS St = vs::SetVariable(E.Drv(), C.Name ? Name.data() : nullptr, C.Guid ? &Guid : nullptr, C.Attributes,
                                    C.DataSize, C.NullData ? nullptr : Data.data());
    EXPECT_EQ(St, C.Expected) << C.What;
    if (EFI_ERROR(St)) {
      EXPECT_EQ(E.MainUsed(), Before) << C.What << ": a refused request writes nothing";
    }
  }
}

// Calls WriteVariable directly to pin the order of its checks. Each request carries a second
// fault, a bad attribute bit or a null name, and the status tells which check came first.
TEST(SetVariableArgs, OversizedDataIsRefusedBeforeAnyOtherCheck) {
  WriteEnv E;
  Bytes Data(0x10000, 1);
  std::u16string Name = u"Var";
  EFI_GUID G = kG;
  // Even with attributes that ValidateSetVariable would refuse.
  EXPECT_EQ(vs::WriteVariable(E.Drv(), Name.data(), &G, 0x80, Data.size(), Data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vs::WriteVariable(E.Drv(), nullptr, &G, A_NV_BS, Data.size(), Data.data()), EFI_OUT_OF_RESOURCES);
  // One byte less passes the size check, so the bad attribute is what decides now. The limit
  // therefore lies between 0xFFFF and 0x10000.
  EXPECT_EQ(vs::WriteVariable(E.Drv(), Name.data(), &G, 0x80, 0xFFFF, Data.data()), EFI_INVALID_PARAMETER);
}

// The volatile and the boot-only variable are created while Runtime is still 0, because the same
// requests are refused once it is 1. The later deletions need them in place.
TEST(SetVariableArgs, RuntimeRules) {
  WriteEnv E;
  ASSERT_EQ(E.Set(u"Vol", kG, A_BS_RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(E.Set(u"BootOnly", kG, A_NV_BS, {1}), EFI_SUCCESS);
  E.Drv().Runtime = 1;
  EXPECT_EQ(E.Set(u"New", kG, A_NV_BS, {1}), EFI_INVALID_PARAMETER) << "runtime access required";
  EXPECT_EQ(E.Set(u"New", kG, A_BS_RT, {1}), EFI_INVALID_PARAMETER) << "non-volatile required";
  EXPECT_EQ(E.Set(u"New", kG, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(E.Delete(u"Vol", kG), EFI_INVALID_PARAMETER) << "a volatile variable cannot be deleted at runtime";
  EXPECT_EQ(E.Delete(u"BootOnly", kG), EFI_INVALID_PARAMETER) << "invisible at runtime: no REC_RUNTIME";
  // Lifts only the demand for runtime access. New2 is created with the very attributes that New
  // was refused with above, and BootOnly, which could not be deleted a moment ago, now can be.
  vs::DisableRuntimeAttributeCheck(TRUE);
  EXPECT_EQ(E.Set(u"New2", kG, A_NV_BS, {1}), EFI_SUCCESS) << "runtime-attribute check off";
  EXPECT_EQ(E.Delete(u"BootOnly", kG), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------
// The time-based descriptor and the payload the property checks see.

struct LockedChecks {
  // Registers a property with a maximum data size for one variable and then locks the checks. The
  // property goes in before the lock. The object holds no state of its own; the effect stays in
  // the driver of the environment it was given, so it must be built before the validation calls
  // that rely on it.
  explicit LockedChecks(WriteEnv& E, const std::u16string& Name, const EFI_GUID& G, UINT64 MaxSize) {
    vs::VarProperty P{vs::VAR_PROPERTY_REVISION, 0, 0, 0, MaxSize};
    EXPECT_EQ(vs::SetVarProperty(E.Drv(), Name.c_str(), &G, &P), EFI_SUCCESS);
    vs::LockVarChecks(E.Drv());
  }
};

// Builds 16 leading bytes, then a certificate whose length field at offset 16 counts itself, then
// the payload. The payload therefore starts at 16 + CertLength: Auth2(4) is 44 bytes long and
// Auth2(5) is 45. The filler 0x33 has no meaning to these checks.
Bytes Auth2(size_t Payload, UINT32 CertLength = 24) {
  Bytes B(16 + CertLength + Payload, 0x33);
  smmenv::WriteU32(B.data() + 16, CertLength);
  return B;
}

// Calls the validation step alone, because a time-based write through SetVariable ends in
// EFI_UNSUPPORTED here for want of the crypto service. The limit is 4: 44 bytes less the 40 of the
// descriptor fit, 45 leave 5 and do not. Without bit 0x20 the same 44 bytes count in full and are
// refused.
TEST(SetVariableValidate, TimeBasedWriteIsJudgedByItsPayload) {
  WriteConfig C;
  WriteEnv E(C);
  LockedChecks L(E, u"Limited", kG, 4);
  std::u16string N = u"Limited";
  EFI_GUID G = kG;
  Bytes Fits = Auth2(4), TooLarge = Auth2(5);
  EXPECT_EQ(vs::ValidateSetVariable(E.Drv(), N.c_str(), &G, A_NV_BS | 0x20, Fits.size(), Fits.data()), EFI_SUCCESS);
  EXPECT_EQ(vs::ValidateSetVariable(E.Drv(), N.c_str(), &G, A_NV_BS | 0x20, TooLarge.size(), TooLarge.data()),
            EFI_INVALID_PARAMETER);
  // Without the time-based bit the whole data is the payload.
  EXPECT_EQ(vs::ValidateSetVariable(E.Drv(), N.c_str(), &G, A_NV_BS, Fits.size(), Fits.data()), EFI_INVALID_PARAMETER);
}

// Malformed descriptors count as having no payload and so pass the size limit of 4. Success here
// means only that the property checks do not object; the authentication of such a write is decided
// elsewhere.
TEST(SetVariableValidate, ShortDescriptorReadsNothingOutsideTheData) {
  WriteConfig C;
  WriteEnv E(C);
  LockedChecks L(E, u"Limited", kG, 4);
  std::u16string N = u"Limited";
  EFI_GUID G = kG;
  // Exactly-sized heap blocks: a read of the length field at offset 16 of data
  // shorter than 20 bytes would run past them.
  for (size_t Size : {1u, 8u, 16u, 19u}) {
    std::unique_ptr<UINT8[]> Data(new UINT8[Size]);
    std::memset(Data.get(), 0xEE, Size);
    EXPECT_EQ(vs::ValidateSetVariable(E.Drv(), N.c_str(), &G, A_NV_BS | 0x20, Size, Data.get()), EFI_SUCCESS)
        << Size << " bytes: no payload, within the size limit";
  }
  // A length field claiming more than the data holds: no payload either.
  Bytes Claims = Auth2(0, 24);
  // The data has 40 bytes, 24 of them from offset 16 on. Subtracting this length from 24 without a
  // bounds check would wrap to 0x118 in 32 bits, or to a far larger number in 64, and either
  // exceeds the limit of 4. Success therefore shows that the claim was compared with the data
  // first.
  smmenv::WriteU32(Claims.data() + 16, 0xFFFFFF00);
  EXPECT_EQ(vs::ValidateSetVariable(E.Drv(), N.c_str(), &G, A_NV_BS | 0x20, Claims.size(), Claims.data()), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------
// Store-level behaviour, with and without the index.

class SetVariableStore : public ::testing::TestWithParam<bool> {
 protected:
  // Cases of this suite must start from this configuration and not from a plain WriteConfig.
  // Otherwise the suite parameter has no effect and both runs test the same lookup path.
  WriteConfig Config() {
    WriteConfig C;
    C.Index = GetParam();
    return C;
  }
};

// Follows one variable through its life and checks both the value read back and the bytes
// consumed. An update costs the 10-byte record header plus its data, with no name or GUID, because
// it is chained to the record that holds them.
TEST_P(SetVariableStore, CreateUpdateAppendDelete) {
  WriteEnv E(Config());
  ASSERT_EQ(E.Set(u"Var", kG, A_NV_BS_RT, {1, 2, 3}), EFI_SUCCESS);
  UINT32 Attr = 0;
  Bytes V;
  ASSERT_EQ(E.Get(u"Var", kG, &V, &Attr), EFI_SUCCESS);
  EXPECT_EQ(V, (Bytes{1, 2, 3}));
  EXPECT_EQ(Attr, A_NV_BS_RT);

  size_t Used = E.MainUsed();
  ASSERT_EQ(E.Set(u"Var", kG, A_NV_BS_RT, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(E.MainUsed(), Used) << "the same value again writes nothing";

  ASSERT_EQ(E.Set(u"Var", kG, A_NV_BS_RT, {9, 8}), EFI_SUCCESS);
  EXPECT_EQ(E.MainUsed(), Used + 10 + 2) << "a new value is a data-only record";
  EXPECT_EQ(E.Value(u"Var", kG), (Bytes{9, 8}));

  ASSERT_EQ(E.Set(u"Var", kG, A_NV_BS_RT | A_APPEND, {7}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Var", kG), (Bytes{9, 8, 7}));
  Used = E.MainUsed();
  // An empty write with the append bit is a successful no-op. The same empty write without that
  // bit, further down, deletes the variable.
  ASSERT_EQ(E.Set(u"Var", kG, A_NV_BS_RT | A_APPEND, {}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Var", kG), (Bytes{9, 8, 7})) << "appending nothing keeps the value";

  ASSERT_EQ(E.Delete(u"Var", kG), EFI_SUCCESS);
  EXPECT_EQ(E.Get(u"Var", kG), EFI_NOT_FOUND);
  EXPECT_EQ(E.Delete(u"Var", kG), EFI_NOT_FOUND);
  E.ExpectIndexAgrees(u"Var", kG);

  // Deleting with attributes but no data.
  ASSERT_EQ(E.Set(u"Var", kG, A_NV_BS_RT, {4}), EFI_SUCCESS);
  EXPECT_EQ(E.Set(u"Var", kG, A_NV_BS_RT, {}), EFI_SUCCESS);
  EXPECT_EQ(E.Get(u"Var", kG), EFI_NOT_FOUND);
  E.ExpectIndexAgrees(u"Var", kG);
}

// The attributes of a write must match those of the stored variable, which also keeps a name from
// existing in the volatile and the main store at once. The values are read back afterwards to show
// that the refused writes changed nothing.
TEST_P(SetVariableStore, AttributesMustAgreeWithTheStoredVariable) {
  WriteEnv E(Config());
  ASSERT_EQ(E.Set(u"Nv", kG, A_NV_BS_RT, {1}), EFI_SUCCESS);
  ASSERT_EQ(E.Set(u"Vol", kG, A_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_GT(E.VolatileUsed(), 0u);
  EXPECT_EQ(E.Set(u"Nv", kG, A_BS_RT, {2}), EFI_INVALID_PARAMETER) << "non-volatile to volatile";
  EXPECT_EQ(E.Set(u"Vol", kG, A_NV_BS_RT, {2}), EFI_INVALID_PARAMETER) << "volatile to non-volatile";
  EXPECT_EQ(E.Set(u"Nv", kG, A_NV_BS, {2}), EFI_INVALID_PARAMETER) << "runtime access dropped";
  EXPECT_EQ(E.Value(u"Nv", kG), (Bytes{1}));
  EXPECT_EQ(E.Value(u"Vol", kG), (Bytes{1}));
  // Once the volatile copy is gone the name is free for a non-volatile variable.
  EXPECT_EQ(E.Delete(u"Vol", kG), EFI_SUCCESS);
  EXPECT_EQ(E.Set(u"Vol", kG, A_NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Vol", kG), (Bytes{3}));
  E.ExpectIndexAgrees(u"Vol", kG);
}

TEST_P(SetVariableStore, NameLongerThanTheStoreIsRefused) {
  WriteEnv E(Config());
  ASSERT_EQ(E.Volatile().Size, vs::VOLATILE_STORE_SIZE);
  // With a store of 0x10000 bytes this is 0x8000 characters, or 0x10000 bytes in 16-bit form and
  // 0x10002 with the terminator. It is the 16-bit form that is too long; at one byte a character
  // the name would need only 0x8001.
  std::u16string Long(vs::VOLATILE_STORE_SIZE / 2, u'x');  // two bytes more with the terminator
  EXPECT_EQ(E.Set(Long, kG, A_BS, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(E.VolatileUsed(), E.BootVolatileUsed);
}

// Normal mode: main, then "StdDefaults".
StoreBuilder NormalMain(const WriteConfig& C) {
  // The values show where a read was answered: 0xB1 is the main copy of "Both" and 0xB0 its
  // default. "Def" exists only inside the container, so a write to it has to create a main record.
  StoreBuilder B = MainLayout(C);
  B.Add(StdDefaults(NestedStore({Rec::Var(u"Def", kG, {0xD0, 0xD1}), Rec::Var(u"Both", kG, {0xB0}),
                                 Rec::Var(u"DefRt", kG, {5}).Runtime()})));
  B.Add(Rec::Var(u"Both", kG, {0xB1}));
  return B;
}

// Writes and deletions act on the main copy, while the default in the container stays untouched. A
// deletion without a main copy therefore finds nothing, and one with a main copy uncovers the
// default again. The comparison that skips an unchanged value is made against the default when
// that is the value in force.
TEST_P(SetVariableStore, VariableWithOnlyADefault) {
  WriteConfig C = Config();
  StoreBuilder B = NormalMain(C);
  WriteEnv E(C, &B);
  EXPECT_EQ(E.Value(u"Def", kG), (Bytes{0xD0, 0xD1}));
  EXPECT_EQ(E.Value(u"Both", kG), (Bytes{0xB1})) << "main stands before the defaults";

  size_t Used = E.MainUsed();
  EXPECT_EQ(E.Delete(u"Def", kG), EFI_NOT_FOUND) << "a default cannot be deleted";
  EXPECT_EQ(E.Set(u"Def", kG, A_NV_BS, {0xD0, 0xD1}), EFI_SUCCESS);
  EXPECT_EQ(E.MainUsed(), Used) << "the default value again writes no record";
  EXPECT_EQ(E.Set(u"Def", kG, A_BS, {1}), EFI_INVALID_PARAMETER) << "a default variable cannot become volatile";

  ASSERT_EQ(E.Set(u"Def", kG, A_NV_BS, {0xEE}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Def", kG), (Bytes{0xEE})) << "the main store's value wins";
  E.ExpectIndexAgrees(u"Def", kG);

  ASSERT_EQ(E.Delete(u"Def", kG), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Def", kG), (Bytes{0xD0, 0xD1})) << "deleting brings the default back";
  E.ExpectIndexAgrees(u"Def", kG);

  ASSERT_EQ(E.Delete(u"Both", kG), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Both", kG), (Bytes{0xB0}));
  E.ExpectIndexAgrees(u"Both", kG);
}

// The main store holds no copy at the first append, so the new record must start with the default:
// D0 D1, then A1. The second append finds that main record and must extend it without putting the
// default in front again.
TEST_P(SetVariableStore, AppendToADefaultKeepsTheDefaultInFront) {
  WriteConfig C = Config();
  StoreBuilder B = NormalMain(C);
  WriteEnv E(C, &B);
  ASSERT_EQ(E.Set(u"Def", kG, A_NV_BS | A_APPEND, {0xA1}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Def", kG), (Bytes{0xD0, 0xD1, 0xA1}));
  E.ExpectIndexAgrees(u"Def", kG);
  ASSERT_EQ(E.Set(u"Def", kG, A_NV_BS | A_APPEND, {0xA2}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Def", kG), (Bytes{0xD0, 0xD1, 0xA1, 0xA2}));
}

// The container is itself a variable of the main store, and its removal would take the nested
// defaults with it. The second check shows that the refusal left them readable.
TEST_P(SetVariableStore, DefaultsContainersCannotBeDeleted) {
  WriteConfig C = Config();
  StoreBuilder B = NormalMain(C);
  WriteEnv E(C, &B);
  EXPECT_EQ(E.Delete(u"StdDefaults", gDefaultsContainerGuid), EFI_WRITE_PROTECTED);
  EXPECT_EQ(E.Value(u"Def", kG), (Bytes{0xD0, 0xD1}));
}

// The readers' answer after writing a variable whose only copy is a default,
// by platform mode: the main store's new record wins only where main stands
// before the default that held it.
struct ModeCase {
  const char* What;
  UINT32 Flags;
  const char16_t* Name;
  Bytes ExpectedAfterWrite;
};

TEST_P(SetVariableStore, WritingADefaultUnderEachStoreOrder) {
  // The written value 0x99 differs from both defaults, which are the letters of their names: 0x53
  // for S and 0x4D for M. So M under 0x01 still reads 0x4D, because its container stands before
  // main, while S under the same flag reads 0x99, because StdDefaults stands behind it.
  const ModeCase Cases[] = {
      {"normal, StdDefaults only", 0x00, u"S", {0x99}},
      {"manufacturing, StdDefaults only", 0x01, u"S", {0x99}},
      {"manufacturing, MfgDefaults", 0x01, u"M", {0x4D}},
      {"defaults first, StdDefaults only", 0x04, u"S", {0x53}},
      {"manufacturing and defaults first, StdDefaults only", 0x05, u"S", {0x53}},
      {"manufacturing and defaults first, MfgDefaults", 0x05, u"M", {0x4D}},
  };
  for (const ModeCase& M : Cases) {
    WriteConfig C = Config();
    C.StoreSetFlags = M.Flags;
    StoreBuilder B = MainLayout(C);
    B.Add(StdDefaults(NestedStore({Rec::Var(u"S", kG, {0x53})})));
    B.Add(MfgDefaults(NestedStore({Rec::Var(u"M", kG, {0x4D})})));
    WriteEnv E(C, &B);
    // The write must succeed even where the default goes on hiding the result. The deletion below
    // confirms that a main record was really created, since a default alone would give
    // EFI_NOT_FOUND.
    ASSERT_EQ(E.Set(M.Name, kG, A_NV_BS, {0x99}), EFI_SUCCESS) << M.What;
    EXPECT_EQ(E.Value(M.Name, kG), M.ExpectedAfterWrite) << M.What;
    EXPECT_EQ(E.ScannedValue(M.Name, kG), M.ExpectedAfterWrite) << M.What << " (scan)";
    // Whatever the order, deleting the main copy leaves the default.
    ASSERT_EQ(E.Delete(M.Name, kG), EFI_SUCCESS) << M.What;
    EXPECT_NE(E.Value(M.Name, kG), (Bytes{0x99})) << M.What;
    E.ExpectIndexAgrees(M.Name, kG);
  }
}

// Here a main copy already exists behind the manufacturing default, unlike in the case above where
// the write creates it. The update must reach that hidden copy, and the index must go on pointing
// readers to the default.
TEST_P(SetVariableStore, ManufacturingDefaultsHideTheMainStore) {
  WriteConfig C = Config();
  C.StoreSetFlags = 0x01;
  StoreBuilder B = MainLayout(C);
  B.Add(MfgDefaults(NestedStore({Rec::Var(u"X", kG, {0x4D})})));
  B.Add(Rec::Var(u"X", kG, {0x11}));
  WriteEnv E(C, &B);
  EXPECT_EQ(E.Value(u"X", kG), (Bytes{0x4D}));
  ASSERT_EQ(E.Set(u"X", kG, A_NV_BS, {0x22}), EFI_SUCCESS) << "the main copy is the one written";
  EXPECT_EQ(E.Value(u"X", kG), (Bytes{0x4D}));
  E.ExpectIndexAgrees(u"X", kG);
}

// Each update takes 10 + 300 bytes, so a store of 0x1000 bytes is full after 13 at the latest and
// 40 rounds are ample. A drop in the used bytes is the sign that the store was compacted. "Keep"
// has another GUID, so its record and its GUID slot both have to survive the move.
TEST_P(SetVariableStore, FullStoreIsReclaimedOnTheWay) {
  for (bool OnFlash : {false, true}) {
    WriteConfig C = Config();
    C.MainSize = 0x1000;
    C.FlashMain = OnFlash;
    WriteEnv E(C);
    ASSERT_EQ(E.Set(u"Keep", kH, A_NV_BS, Bytes(100, 0x4B)), EFI_SUCCESS);
    // Updates fill the store with superseded data-only records.
    Bytes V(300, 0);
    int Writes = 0;
    for (; Writes < 40; ++Writes) {
      // Changes the value in each round. An identical value would write nothing and the store
      // would not fill.
      V[0] = static_cast<uint8_t>(Writes);
      size_t Before = E.MainUsed();
      ASSERT_EQ(E.Set(u"Churn", kG, A_NV_BS, V), EFI_SUCCESS) << Writes;
      if (E.MainUsed() < Before) break;  // rebuilt on the way
    }
    EXPECT_LT(Writes, 40) << "the store never needed a rebuild";
    EXPECT_EQ(E.Value(u"Churn", kG), V);
    EXPECT_EQ(E.Value(u"Keep", kH), Bytes(100, 0x4B));
    E.ExpectIndexAgrees(u"Churn", kG);
    E.ExpectIndexAgrees(u"Keep", kH);
    EXPECT_EQ(E.Drv().StoreSet.EnumStoreIndex, 0u);
    if (OnFlash) {
      EXPECT_TRUE(E.ImageMatchesFlash()) << "image and flash agree";
    }
  }
}

TEST_P(SetVariableStore, DebrisAtTheFreePointerIsRebuiltAway) {
  // An interrupted write left bytes at the free pointer whose size field reads
  // 0xFFFF, so the scan cannot step over them: the store is not clean, and
  // the write goes through a rebuild instead of programming over them. (Left
  // in flash before the boot, the entry's own first write would rebuild them
  // away; they are put into flash and image after it, as a write of this boot
  // that failed half-way leaves them, and the store is scanned again.)
  WriteConfig C = Config();
  C.FlashMain = true;
  StoreBuilder B = MainLayout(C);
  B.Add(Rec::Var(u"Old", kG, {1, 2}));
  WriteEnv E(C, &B);
  const size_t Junk = E.MainUsed();
  Bytes Debris(24, 0x00);
  // The first four bytes stay zero, so they do not form a record signature, and the size field at
  // offset 4 reads 0xFFFF. The bytes go into image and flash alike, so the two still agree before
  // the write under test.
  Debris[4] = Debris[5] = 0xFF;
  std::memcpy(E.Main().Begin + Junk, Debris.data(), Debris.size());
  std::memcpy(E.Flash->Data() + E.Flash->OffsetOf(E.Drv().FlashOps.MainArea) + Junk, Debris.data(), Debris.size());
  vs::InitStore(&E.Main());
  vs::ScanStore(&E.Main());
  // The fresh scan must stop exactly where the debris begins. Otherwise the later check at offset
  // Junk would look at the wrong place.
  ASSERT_EQ(E.MainUsed(), Junk);
  ASSERT_EQ(E.Set(u"New", kH, A_NV_BS, {3}), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"New", kH), (Bytes{3}));
  EXPECT_EQ(E.Value(u"Old", kG), (Bytes{1, 2}));
  // "Old" and the boot's records are still live, so compaction drops nothing in front of Junk and
  // the new record lands at that same offset.
  EXPECT_EQ(smmenv::ReadU32(E.Main().Begin + Junk), vs::NVAR_SIGNATURE) << "the debris is gone: the new record took its place";
  EXPECT_TRUE(E.ImageMatchesFlash()) << "image and flash agree";
  E.ExpectIndexAgrees(u"New", kH);
}

TEST_P(SetVariableStore, NewVariableFitsAfterTheRebuildFreesRoom) {
  WriteConfig C = Config();
  C.MainSize = 0x1000;
  WriteEnv E(C);
  // The record area the boot left: below its records, above its GUID slots.
  const size_t Room = WriteEnv::FreeBytes(E.Main()) + 16;
  // About 300 bytes stay free behind a deleted 2000-byte variable.
  ASSERT_EQ(E.Set(u"Old", kG, A_NV_BS, Bytes(2000, 1)), EFI_SUCCESS);
  // "Old" takes 2015 bytes with header, GUID index and name, and "Fill" takes Room - 2364, so 349
  // are left before the GUID slot is counted. "New" needs 10 + 1 + 4 + 600 = 615 and fits only
  // once the 2015 bytes of the deleted "Old" are recovered.
  ASSERT_EQ(E.Set(u"Fill", kG, A_NV_BS, Bytes(Room - 2000 - 300 - 80, 2)), EFI_SUCCESS);
  ASSERT_EQ(E.Delete(u"Old", kG), EFI_SUCCESS);
  ASSERT_EQ(E.Set(u"New", kG, A_NV_BS, Bytes(600, 3)), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"New", kG), Bytes(600, 3));
  EXPECT_EQ(E.Get(u"Old", kG), EFI_NOT_FOUND);
  E.ExpectIndexAgrees(u"Old", kG);
  E.ExpectIndexAgrees(u"New", kG);
}

// The store is far larger than the record, so the refusal comes from the record's size field and
// not from lack of space. The deleted "Gone" record serves as a witness: a rebuild would remove it
// and change the snapshot.
TEST_P(SetVariableStore, RecordBeyondTheRecordSizeIsRefusedWithoutARebuild) {
  WriteConfig C = Config();
  C.MainSize = 0x30000;
  WriteEnv E(C);
  ASSERT_EQ(E.Set(u"Gone", kG, A_NV_BS, Bytes(64, 1)), EFI_SUCCESS);
  ASSERT_EQ(E.Delete(u"Gone", kG), EFI_SUCCESS);
  size_t Used = E.MainUsed();
  Bytes Snapshot = E.MainBytes();
  // 0xFFF0 data bytes, a 20-character name and the header: above 0xFFFE.
  std::u16string Name(20, u'n');
  // The record would take 0xFFF0 + 10 + 1 + 21 = 0x10010 bytes. The data alone is below 0x10000,
  // so the early check on the data size lets it through and the limit on the record has to catch
  // it.
  EXPECT_EQ(E.Set(Name, kG, A_NV_BS, Bytes(0xFFF0, 7)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(E.MainUsed(), Used);
  EXPECT_EQ(E.MainBytes(), Snapshot) << "nothing was rebuilt: the deleted record is still there";

  // An append that would push an existing variable past the limit.
  ASSERT_EQ(E.Set(u"Big", kG, A_NV_BS, Bytes(0xFF00, 1)), EFI_SUCCESS);
  Snapshot = E.MainBytes();
  // The 0x100 new bytes are small by themselves. The combined value of 0xFF00 + 0x100 = 0x10000
  // bytes is what breaks the limit, so the sum must be judged before anything is written.
  EXPECT_EQ(E.Set(u"Big", kG, A_NV_BS | A_APPEND, Bytes(0x100, 2)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(E.MainBytes(), Snapshot);
  EXPECT_EQ(E.Value(u"Big", kG).size(), 0xFF00u);
}

TEST_P(SetVariableStore, DefaultsContainerCreationAfterReadyToLock) {
  WriteConfig C = Config();
  Bytes Nested = NestedStore({Rec::Var(u"D", kG, {1})});
  {
    WriteEnv Early(C);
    EXPECT_EQ(Early.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, Nested), EFI_SUCCESS)
        << "before the ready-to-lock point every request is trusted";
  }
  WriteEnv E(C);
  // From here on a plain request counts as untrusted and may not create a container, while the
  // trusted entry still may. The environment is a new one, so the container created by the block
  // above does not turn this creation into an update.
  E.Drv().ReadyToLock = 1;
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, Nested), EFI_WRITE_PROTECTED);
  EXPECT_EQ(E.Get(u"StdDefaults", gDefaultsContainerGuid), EFI_NOT_FOUND);
  EXPECT_EQ(E.SetTrusted(u"MfgDefaults", gDefaultsContainerGuid, A_NV_BS, Nested), EFI_SUCCESS);
  EXPECT_EQ(E.Get(u"MfgDefaults", gDefaultsContainerGuid), EFI_SUCCESS);
  EXPECT_EQ(vs::GetRequestSource(E.Drv()), vs::REQUEST_SOURCE_UNTRUSTED) << "the trusted entry restores the byte";
}

// A new value of an existing container is checked against the current one.
struct ContainerCase {
  const char* What;
  std::vector<Rec> Records;
  EFI_STATUS Expected;
};

TEST_P(SetVariableStore, ContainerUpdateIsValidated) {
  auto Current = [] {
    return std::vector<Rec>{Rec::Var(u"A", kG, {1, 2}), Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', 0}).Runtime()};
  };
  std::vector<ContainerCase> Cases = {
      {"same variables, new values", {Rec::Var(u"A", kG, {3, 4}), Rec::Var(u"PlatformLang", kGlobal, {'d', 'e', 0}).Runtime()},
       EFI_SUCCESS},
      {"a size change", {Rec::Var(u"A", kG, {3}), Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', 0}).Runtime()},
       EFI_ACCESS_DENIED},
      {"an attribute change", {Rec::Var(u"A", kG, {1, 2}).Runtime(), Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', 0}).Runtime()},
       EFI_ACCESS_DENIED},
      {"a variable the current container lacks", {Rec::Var(u"A", kG, {1, 2}), Rec::Var(u"B", kG, {1})}, EFI_ACCESS_DENIED},
      {"a value the table refuses", {Rec::Var(u"A", kG, {1, 2}), Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', 0})},
       EFI_ACCESS_DENIED},
  };
  for (const ContainerCase& K : Cases) {
    WriteConfig C = Config();
    StoreBuilder B = MainLayout(C);
    // Current and new container are both 512 bytes, so the container's own size does not change
    // and the outcome depends on the records inside.
    StoreBuilder Cur(512);
    for (const Rec& R : Current()) Cur.Add(R);
    B.Add(StdDefaults(Cur.Area()));
    WriteEnv E(C, &B);
    StoreBuilder New(512);
    for (const Rec& R : K.Records) New.Add(R);
    EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, New.Area()), K.Expected) << K.What;
    // "A" is read through the defaults store, not from the container variable. A refused update
    // must leave that view at 1, 2, and an accepted one must move it to the new container's 3, 4.
    Bytes Expect = K.Expected == EFI_SUCCESS ? Bytes{3, 4} : Bytes{1, 2};
    EXPECT_EQ(E.Value(u"A", kG), Expect) << K.What << ": the defaults store follows the container";
    E.ExpectIndexAgrees(u"A", kG);
  }
}

// "PlatformLang" is exempt from the fixed-size rule that denies a size change of "A" above, but
// only if the container changes by the same amount. Growing from 3 to 5 value bytes goes with 512
// to 514 container bytes.
TEST_P(SetVariableStore, PlatformLangMayChangeSizeWithTheContainer) {
  WriteConfig C = Config();
  StoreBuilder B = MainLayout(C);
  StoreBuilder Cur(512);
  Cur.Add(Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', 0}).Runtime());
  B.Add(StdDefaults(Cur.Area()));
  WriteEnv E(C, &B);
  StoreBuilder Grown(514);  // two more bytes of container for two more bytes of value
  Grown.Add(Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', '-', 'U', 0}).Runtime());
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, Grown.Area()), EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"PlatformLang", kGlobal), (Bytes{'e', 'n', '-', 'U', 0}));
  StoreBuilder Mismatch(520);  // the container grows more than the value
  // The container in force is now the 514-byte one with a 5-byte value. Against it this one is 6
  // bytes larger while its value is 2 bytes shorter, so the two changes do not match.
  Mismatch.Add(Rec::Var(u"PlatformLang", kGlobal, {'e', 'n', 0}).Runtime());
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, Mismatch.Area()), EFI_ACCESS_DENIED);
}

TEST_P(SetVariableStore, WriteProtectedDefaultKeepsItsValue) {
  WriteConfig C = Config();
  StoreBuilder B = MainLayout(C);
  B.Add(StdDefaults(NestedStore({Rec::Var(u"Ro", kG, {1}), Rec::Var(u"Rw", kG, {1})})));
  WriteEnv E(C, &B);
  vs::VarProperty P{vs::VAR_PROPERTY_REVISION, vs::VAR_PROPERTY_READ_ONLY, 0, 0, 0xFFFF};
  ASSERT_EQ(vs::SetVarProperty(E.Drv(), u"Ro", &kG, &P), EFI_SUCCESS);
  vs::LockVarChecks(E.Drv());
  // Makes plain requests untrusted, as requests before this point count as trusted. The read-only
  // property of "Ro" then has to be enforced on the nested records too: one changed protected
  // value refuses the whole container, while a change to "Rw" alone passes.
  E.Drv().ReadyToLock = 1;
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, NestedStore({Rec::Var(u"Ro", kG, {2}), Rec::Var(u"Rw", kG, {1})})),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(E.Set(u"StdDefaults", gDefaultsContainerGuid, A_NV_BS, NestedStore({Rec::Var(u"Ro", kG, {1}), Rec::Var(u"Rw", kG, {2})})),
            EFI_SUCCESS);
  EXPECT_EQ(E.Value(u"Rw", kG), (Bytes{2}));
  EXPECT_EQ(E.Value(u"Ro", kG), (Bytes{1}));
}

// A flash store gets every change; a memory-only one gives the flash none,
// from the boot on.
TEST_P(SetVariableStore, FlashStoreGetsEveryChange) {
  for (bool OnFlash : {true, false}) {
    WriteConfig C = Config();
    C.FlashMain = OnFlash;
    WriteEnv E(C);
    ASSERT_EQ(E.Set(u"A", kG, A_NV_BS, {1, 2, 3}), EFI_SUCCESS);
    ASSERT_EQ(E.Set(u"A", kG, A_NV_BS, {4, 5, 6}), EFI_SUCCESS);
    ASSERT_EQ(E.Set(u"B", kG, A_NV_BS, {7}), EFI_SUCCESS);
    ASSERT_EQ(E.Delete(u"B", kG), EFI_SUCCESS);
    if (OnFlash) {
      EXPECT_TRUE(E.ImageMatchesFlash()) << "image and flash agree";
    } else {
      EXPECT_EQ(E.Main().Ops, &E.Drv().RamOps.Ops);
      // FlashImage is the layout from before the boot, so this also covers the writes the boot
      // makes on its own, not only the four requests above.
      EXPECT_EQ(E.Flash->Snapshot(), E.FlashImage) << "the flash is as laid out";
    }
  }
}

TEST_P(SetVariableStore, FailedFlashOperationLeavesOldOrNewValue) {
  // Fail each flash operation of an update in turn: the request reports what
  // happened, the variable reads as before or as after, and the next write
  // brings image and flash back together.
  vstest::RunFaults({"update", vstest::Faults::Failures(), [&](vstest::FaultCase& C) {
    WriteConfig Cfg = Config();
    Cfg.FlashMain = true;
    // The environment is built anew for every fault, so one failure does not carry over into the
    // next. The fault is armed only after the two setup writes, so it can hit only the update of
    // "A".
    WriteEnv E(Cfg);
    EXPECT_EQ(E.Set(u"A", kG, A_NV_BS, {1, 2, 3}), EFI_SUCCESS);
    EXPECT_EQ(E.Set(u"B", kG, A_NV_BS, {5}), EFI_SUCCESS);
    C.Arm(*E.Flash);
    EFI_STATUS St = E.Set(u"A", kG, A_NV_BS, {4, 5, 6});
    C.Settle(*E.Flash);
    // The reported status must match what a reader sees: success means the new value, and an error
    // means the old one. A partly programmed record must not be visible in either case.
    Bytes Expect = St == EFI_SUCCESS ? Bytes{4, 5, 6} : Bytes{1, 2, 3};
    EXPECT_EQ(E.Value(u"A", kG), Expect) << "status " << std::hex << St;
    // This write runs without a fault and must succeed whatever state the failed one left behind.
    // "B" was not part of the update and is checked to show that the recovery kept it.
    EXPECT_EQ(E.Set(u"A", kG, A_NV_BS, {7, 8, 9}), EFI_SUCCESS);
    EXPECT_EQ(E.Value(u"A", kG), (Bytes{7, 8, 9}));
    EXPECT_EQ(E.Value(u"B", kG), (Bytes{5}));
    E.ExpectIndexAgrees(u"A", kG);
    EXPECT_TRUE(E.ImageMatchesFlash()) << "image and flash agree";
    return vstest::Verdict::Ok;
  }});
}

// Bool() yields false and true, so each case above runs once by scanning and once with the index.
// IndexName supplies the suffix that tells the two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(IndexOrScan, SetVariableStore, ::testing::Bool(), IndexName);

}  // namespace
}  // namespace writetest
