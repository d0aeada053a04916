// Authenticated writes end to end: keys and signed updates made in-process
// with OpenSSL, sent through the driver's SetVariable on a machine whose
// crypto service is the emulator's OpenSSL one. No "SystemAccess" variable:
// the pre-boot window never grants unsigned key changes here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "tests/secureboot/SecureBootFixture.h"
#include "tests/secureboot/TestPki.h"

using namespace sbtest;
using testpki::Identity;

namespace {

const Identity& PkId() { static Identity I = testpki::Root("Test PK", 1); return I; }
const Identity& KekId() { static Identity I = testpki::Root("Test KEK", 2); return I; }
const Identity& DbId() { static Identity I = testpki::Root("Test DB", 3); return I; }
const Identity& OtherId() { static Identity I = testpki::Root("Unrelated", 4); return I; }
const Identity& ExtraId(int N) {
  static std::map<int, Identity> Ids;
  auto It = Ids.find(N);
  if (It == Ids.end()) It = Ids.emplace(N, testpki::Root("Extra " + std::to_string(N), 5 + N % 3)).first;
  return It->second;
}

Bytes CertList(const Identity& I) { return SigList(gEfiCertX509Guid, {I.Der}); }

Bytes Signed(const Identity& Signer, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes,
             const EFI_TIME& Time, const Bytes& Payload) {
  return testpki::SignedUpdate(Signer, Name, Guid, Attributes, Time, Payload);
}

class AuthenticatedWrite : public testing::Test {
 protected:
  void SetUp() override {
    MachineOptions O;
    O.SystemAccessZero = false;
    M = std::make_unique<emu::Machine>(SecureBootConfig(O));
    ASSERT_TRUE(M->Valid()) << M->Error();
    ASSERT_EQ(M->Boot(), EFI_SUCCESS);
    ASSERT_NE(State(*M).Crypto, nullptr);
  }

  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, const Bytes& Data) {
    return M->SetVariable(Name, Guid, Attributes, Data);
  }

  // KEK and db in Setup mode, then PK: the machine ends in User mode.
  void EnrollChain() {
    ASSERT_EQ(Set(u"KEK", kGlobal, A_KEY, Signed(PkId(), u"KEK", kGlobal, A_KEY, At(2024, 1, 1), CertList(KekId()))),
              EFI_SUCCESS);
    ASSERT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 1, 1), CertList(DbId()))),
              EFI_SUCCESS);
    ASSERT_EQ(Mode(*M), 1);
    ASSERT_EQ(Set(u"PK", kGlobal, A_KEY, Signed(PkId(), u"PK", kGlobal, A_KEY, At(2024, 1, 1), CertList(PkId()))),
              EFI_SUCCESS);
    ASSERT_EQ(Mode(*M), 0);
    ASSERT_EQ(Byte(*M, u"SetupMode"), 0);
  }

  const UINT8* MainFree() { return M->Driver()->StoreSet.Main->Free; }

  std::unique_ptr<emu::Machine> M;
};

TEST_F(AuthenticatedWrite, EnrolledChainSignsKekAndDbUpdatesAndAppends) {
  EnrollChain();
  EXPECT_EQ(*Read(*M, u"PK", kGlobal), CertList(PkId()));

  // KEK update signed by PK.
  Bytes NewKek = testpki::Concat({CertList(KekId()), CertList(OtherId())});
  ASSERT_EQ(Set(u"KEK", kGlobal, A_KEY, Signed(PkId(), u"KEK", kGlobal, A_KEY, At(2024, 2, 1), NewKek)), EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"KEK", kGlobal), NewKek);

  // db update and append signed by KEK.
  ASSERT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 2, 1), CertList(DbId()))),
            EFI_SUCCESS);
  Bytes Added = CertList(ExtraId(1));
  ASSERT_EQ(Set(u"db", kImageDb, A_KEY_APPEND, Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2024, 3, 1), Added)),
            EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"db", kImageDb), testpki::Concat({CertList(DbId()), Added}));

  // A db update signed by PK is also accepted (KEK first, then PK).
  ASSERT_EQ(Set(u"db", kImageDb, A_KEY, Signed(PkId(), u"db", kImageDb, A_KEY, At(2024, 4, 1), CertList(DbId()))),
            EFI_SUCCESS);

  // dbx of SHA-256 hashes, signed by KEK, then appended to.
  Bytes Hashes = SigList(gEfiCertSha256Guid, {Hash(1), Hash(2), Hash(3)});
  ASSERT_EQ(Set(u"dbx", kImageDb, A_KEY, Signed(KekId(), u"dbx", kImageDb, A_KEY, At(2024, 1, 1), Hashes)), EFI_SUCCESS);
  Bytes More = SigList(gEfiCertSha256Guid, {Hash(3), Hash(4)});
  ASSERT_EQ(Set(u"dbx", kImageDb, A_KEY_APPEND, Signed(KekId(), u"dbx", kImageDb, A_KEY_APPEND, At(2024, 1, 2), More)),
            EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"dbx", kImageDb), testpki::Concat({Hashes, SigList(gEfiCertSha256Guid, {Hash(4)})}))
      << "the stored hash is dropped from the append";

  // The chain holds across a reboot.
  ASSERT_EQ(M->Reboot(), EFI_SUCCESS);
  EXPECT_EQ(State(*M).Mode, vs::SECURE_BOOT_MODE_USER);
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Auth2(At(2030), {}, CertList(OtherId()))), EFI_SECURITY_VIOLATION);
}

TEST_F(AuthenticatedWrite, AppendOfStoredSignaturesWritesNothingOrOnlyAdvancesTheTime) {
  EnrollChain();
  // The db holds DbId since 2024-01-01.
  Bytes Same = CertList(DbId());
  const UINT8* Before = MainFree();
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY_APPEND, Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2024, 1, 1), Same)),
            EFI_SUCCESS);
  EXPECT_EQ(MainFree(), Before) << "nothing written";

  EXPECT_EQ(Set(u"db", kImageDb, A_KEY_APPEND, Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2025, 1, 1), Same)),
            EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"db", kImageDb), Same);
  // The stored time advanced to 2025: an update stamped 2024-06 is now stale.
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 6, 1), Same)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2025, 6, 1), Same)), EFI_SUCCESS);
}

TEST_F(AuthenticatedWrite, AppendTimeRules) {
  EnrollChain();
  // A time zone is refused on a replacement but taken on an append.
  EFI_TIME Zoned = At(2024, 6, 1);
  Zoned.TimeZone = 60;
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, Zoned, CertList(ExtraId(5)))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY_APPEND, Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, Zoned, CertList(ExtraId(5)))),
            EFI_SUCCESS);
  // An older append is taken and keeps the stored time (2024-06-01).
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY_APPEND,
                Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2020, 1, 1), CertList(ExtraId(6)))),
            EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"db", kImageDb), testpki::Concat({CertList(DbId()), CertList(ExtraId(5)), CertList(ExtraId(6))}));
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 5, 1), CertList(DbId()))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 7, 1), CertList(DbId()))),
            EFI_SUCCESS);
}

TEST_F(AuthenticatedWrite, AnAppendsSignaturesAreRemovedFromACopyNotFromTheCallersBytes) {
  EnrollChain();
  // The stored list first: removing it would move the new one down in place.
  Bytes Data = Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2024, 5, 1),
                      testpki::Concat({CertList(DbId()), CertList(ExtraId(4))}));
  Bytes Copy = Data;
  auto* Smm = M->SmmVariable();
  CHAR16 Name[] = u"db";
  EFI_GUID Guid = kImageDb;
  ASSERT_EQ(Smm->SetVariable(Name, &Guid, A_KEY_APPEND, Data.size(), Data.data()), EFI_SUCCESS);
  EXPECT_EQ(Data, Copy);
  EXPECT_EQ(*Read(*M, u"db", kImageDb), testpki::Concat({CertList(DbId()), CertList(ExtraId(4))}));
}

TEST_F(AuthenticatedWrite, BadUpdatesAreRefusedAndWriteNothing) {
  EnrollChain();
  const Bytes Payload = CertList(OtherId());
  const Bytes Good = Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 6, 1), Payload);
  struct Case {
    const char* What;
    Bytes Data;
    UINT32 Attributes;
  };
  auto WithLength = [&](UINT32 Length) {
    Bytes B = Good;
    std::memcpy(B.data() + 16, &Length, 4);
    return B;
  };
  Bytes Tampered = Good;
  Tampered.back() ^= 0x01;
  Bytes WithZone = Good;
  WithZone[12] = 0x3C;  // TimeZone low byte: a valid zone, still refused on a non-append
  Case Cases[] = {
      {"signed by an unrelated key", Signed(OtherId(), u"db", kImageDb, A_KEY, At(2024, 6, 1), Payload), A_KEY},
      {"signed by the db key itself", Signed(DbId(), u"db", kImageDb, A_KEY, At(2024, 6, 1), Payload), A_KEY},
      {"replayed time stamp", Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 1, 1), Payload), A_KEY},
      {"older time stamp", Signed(KekId(), u"db", kImageDb, A_KEY, At(2023, 1, 1), Payload), A_KEY},
      {"signed for another name", Signed(KekId(), u"dbx", kImageDb, A_KEY, At(2024, 6, 1), Payload), A_KEY},
      {"signed without the append bit", Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 6, 1), Payload), A_KEY_APPEND},
      {"tampered payload", Tampered, A_KEY},
      {"time zone set", WithZone, A_KEY},
      {"dwLength 23", WithLength(23), A_KEY},
      {"dwLength past the data", WithLength(static_cast<UINT32>(Good.size() - 15)), A_KEY},
      {"dwLength huge", WithLength(0xFFFFFFF0u), A_KEY},
      {"truncated to 39 bytes", Bytes(Good.begin(), Good.begin() + 39), A_KEY},
      {"no certificate data", Auth2(At(2024, 6, 1), {}, Payload), A_KEY},
  };
  const Bytes DbBefore = *Read(*M, u"db", kImageDb);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const UINT8* Before = MainFree();
    EXPECT_EQ(Set(u"db", kImageDb, C.Attributes, C.Data), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(MainFree(), Before);
    EXPECT_EQ(*Read(*M, u"db", kImageDb), DbBefore);
  }
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Good), EFI_SUCCESS) << "the good update still goes through after them";
}

TEST_F(AuthenticatedWrite, KeyVariableAttributeAndShapeErrors) {
  EnrollChain();
  // A second list in PK, verified first.
  Bytes TwoLists = testpki::Concat({CertList(PkId()), CertList(KekId())});
  EXPECT_EQ(Set(u"PK", kGlobal, A_KEY, Signed(PkId(), u"PK", kGlobal, A_KEY, At(2024, 2, 1), TwoLists)),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"PK", kGlobal, A_KEY_APPEND, Signed(PkId(), u"PK", kGlobal, A_KEY_APPEND, At(2024, 2, 1), CertList(PkId()))),
            EFI_INVALID_PARAMETER);
  // Deleting PK with attributes 0 lacks the NV bit.
  EXPECT_EQ(Set(u"PK", kGlobal, 0, Signed(PkId(), u"PK", kGlobal, EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                                          At(2024, 2, 1), {})),
            EFI_INVALID_PARAMETER);
  // Payloads of key variables must be signature lists of known types.
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 2, 1), Bytes(60, 0x5A))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", kImageDb, A_KEY,
                Signed(KekId(), u"db", kImageDb, A_KEY, At(2024, 2, 1), SigList(gEfiCertSha1Guid, {Bytes(20, 1)}))),
            EFI_INVALID_PARAMETER);
  // Counter-based writes are not accepted.
  EXPECT_EQ(Set(u"Counter", kVendor, A_NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, Bytes(600, 0)),
            EFI_UNSUPPORTED);
  EXPECT_EQ(*Read(*M, u"PK", kGlobal), CertList(PkId()));
}

TEST_F(AuthenticatedWrite, PkDeletedBySignedEmptyPayloadReturnsToSetup) {
  EnrollChain();
  EXPECT_EQ(Set(u"PK", kGlobal, A_KEY, Signed(OtherId(), u"PK", kGlobal, A_KEY, At(2024, 2, 1), {})),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Mode(*M), 0);
  ASSERT_EQ(Set(u"PK", kGlobal, A_KEY, Signed(PkId(), u"PK", kGlobal, A_KEY, At(2024, 2, 1), {})), EFI_SUCCESS);
  EXPECT_FALSE(Read(*M, u"PK", kGlobal));
  EXPECT_EQ(Mode(*M), 1);
  EXPECT_EQ(Byte(*M, u"SetupMode"), 1);
  // Setup mode: KEK is written without a signature check again.
  EXPECT_EQ(Set(u"KEK", kGlobal, A_KEY, Auth2(At(2025), {}, CertList(OtherId()))), EFI_SUCCESS);
}

TEST_F(AuthenticatedWrite, PrivateVariableBelongsToItsFirstSigner) {
  const UINT32 A = A_NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const Bytes V1 = {1, 2, 3};
  ASSERT_EQ(Set(u"Owned", kVendor, A, Signed(DbId(), u"Owned", kVendor, A, At(2024, 1, 1), V1)), EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"Owned", kVendor), V1);
  EXPECT_EQ(Set(u"Owned", kVendor, A, Signed(OtherId(), u"Owned", kVendor, A, At(2024, 2, 1), {9})),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(u"Owned", kVendor, A, Signed(DbId(), u"Owned", kVendor, A, At(2024, 2, 1), {4})), EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"Owned", kVendor), Bytes{4});
  // Written without the authenticated bit, or deleted by another signer: refused.
  EXPECT_EQ(Set(u"Owned", kVendor, A_NV_BS_RT, {5}), EFI_SECURITY_VIOLATION);
  const UINT32 T = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  EXPECT_EQ(Set(u"Owned", kVendor, 0, Signed(OtherId(), u"Owned", kVendor, T, At(2024, 3, 1), {})), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(u"Owned", kVendor, 0, Signed(DbId(), u"Owned", kVendor, T, At(2024, 3, 1), {})), EFI_SUCCESS);
  EXPECT_FALSE(Read(*M, u"Owned", kVendor));

  // An all-zero time stamp is time 0: accepted once, then not newer.
  EFI_TIME Zero{};
  ASSERT_EQ(Set(u"Zero", kVendor, A, Signed(DbId(), u"Zero", kVendor, A, Zero, {1})), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Zero", kVendor, A, Signed(DbId(), u"Zero", kVendor, A, Zero, {2})), EFI_SECURITY_VIOLATION);
}

TEST_F(AuthenticatedWrite, OsRecoveryIsSignedByDbrBeforeKek) {
  EnrollChain();
  ASSERT_EQ(Set(u"dbr", kImageDb, A_KEY, Signed(KekId(), u"dbr", kImageDb, A_KEY, At(2024, 1, 1), CertList(OtherId()))),
            EFI_SUCCESS);
  const Bytes Payload = {0xAB, 0xCD};
  EXPECT_EQ(Set(u"OsRecovery0001", kVendor, A_KEY,
                Signed(OtherId(), u"OsRecovery0001", kVendor, A_KEY, At(2024, 1, 1), Payload)),
            EFI_SUCCESS);
  EXPECT_EQ(*Read(*M, u"OsRecovery0001", kVendor), Payload) << "not a signature list: stored as it is";
  EXPECT_EQ(Set(u"OsRecovery0002", kVendor, A_KEY,
                Signed(DbId(), u"OsRecovery0002", kVendor, A_KEY, At(2024, 1, 1), Payload)),
            EFI_SECURITY_VIOLATION);
}

TEST_F(AuthenticatedWrite, ThroughTheCommunicationBuffer) {
  EnrollChain();
  EXPECT_EQ(CommSetVariable(*M, u"db", kImageDb, A_KEY_APPEND,
                            Signed(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2024, 7, 1), CertList(ExtraId(2)))),
            EFI_SUCCESS);
  EXPECT_EQ(CommSetVariable(*M, u"db", kImageDb, A_KEY_APPEND,
                            Signed(OtherId(), u"db", kImageDb, A_KEY_APPEND, At(2024, 8, 1), CertList(ExtraId(3)))),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(*Read(*M, u"db", kImageDb), testpki::Concat({CertList(DbId()), CertList(ExtraId(2))}));
}

TEST(CryptoServiceLocation, ALateServiceIsTakenThroughItsNotificationAndNoneRefusesSignedWrites) {
  for (auto Mode : {emu::CryptoServiceMode::Late, emu::CryptoServiceMode::Absent}) {
    MachineOptions O;
    O.SystemAccessZero = false;
    emu::MachineConfig C = SecureBootConfig(O);
    C.CryptoService = Mode;
    emu::Machine M(C);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const UINT32 A = A_NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    EFI_STATUS Status = M.SetVariable(u"Owned", kVendor, A, Signed(DbId(), u"Owned", kVendor, A, At(2024), {1}));
    if (Mode == emu::CryptoServiceMode::Late) {
      EXPECT_NE(State(M).Crypto, nullptr);
      EXPECT_EQ(Status, EFI_SUCCESS);
    } else {
      EXPECT_EQ(State(M).Crypto, nullptr);
      EXPECT_EQ(Status, EFI_UNSUPPORTED);
    }
  }
}

}  // namespace

namespace {

Bytes ListWith(const Bytes& List, size_t Offset, UINT32 Value) {
  Bytes B = List;
  std::memcpy(B.data() + Offset, &Value, 4);
  return B;
}

// Stored key lists are hostile too: a walk over them ends, stays inside them,
// and passes over lists it cannot use.
TEST(StoredKeyLists, HostileListsEndTheWalkOrArePassedOver) {
  const Bytes Good = CertList(KekId());
  struct Case {
    const char* What;
    Bytes Kek;
    bool KekSigns;  // a db update signed by the KEK key is accepted
  };
  const Case Cases[] = {
      {"list size 0", testpki::Concat({ListWith(Good, 16, 0), Good}), false},
      {"list size below the fixed part", testpki::Concat({ListWith(Good, 16, 27), Good}), false},
      {"list size past the data", ListWith(Good, 16, static_cast<UINT32>(Good.size() + 1)), false},
      {"header past the list", ListWith(Good, 20, 0xFFFFFFF0u), false},
      {"signature size 0, then a good list", testpki::Concat({ListWith(Good, 24, 0), Good}), true},
      {"signature size 16, then a good list", testpki::Concat({ListWith(Good, 24, 16), Good}), true},
      {"signature size past the list", ListWith(Good, 24, 0x7FFFFFFF), false},
      {"fixed part cut short", Bytes(Good.begin(), Good.begin() + 20), false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    MachineOptions O;
    O.SystemAccessZero = false;
    O.Flash.push_back(Var(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {0}));
    O.Flash.push_back(Var(u"PK", kGlobal, A_KEY, CertList(PkId())));
    O.Flash.push_back(Var(u"KEK", kGlobal, A_KEY, C.Kek));
    emu::Machine M(SecureBootConfig(O));
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.SetVariable(u"db", kImageDb, A_KEY, Signed(KekId(), u"db", kImageDb, A_KEY, At(2024), CertList(DbId()))),
              C.KekSigns ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
    // PK still signs for db after any KEK.
    EXPECT_EQ(M.SetVariable(u"db", kImageDb, A_KEY, Signed(PkId(), u"db", kImageDb, A_KEY, At(2025), CertList(DbId()))),
              EFI_SUCCESS);
  }
}

TEST(StoredKeyLists, APkThatCannotBeWalkedOrIsNotACertificateSignsNothing) {
  const Bytes Good = CertList(PkId());
  const Bytes Cases[] = {
      ListWith(Good, 16, 0),
      ListWith(Good, 16, static_cast<UINT32>(Good.size() + 100)),
      ListWith(Good, 24, 10),
      SigList(gEfiCertSha256Guid, {Hash(9)}),
      // A list of its fixed part alone holds no signature, even with the
      // right certificate behind it.
      ListWith(Good, 16, 28),
  };
  for (const Bytes& Pk : Cases) {
    MachineOptions O;
    O.SystemAccessZero = false;
    O.Flash.push_back(Var(u"DeploymentModeNv", vs::gDeploymentModeNvGuid, A_NV_BS_RT, {0}));
    O.Flash.push_back(Var(u"PK", kGlobal, A_KEY, Pk));
    emu::Machine M(SecureBootConfig(O));
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    EXPECT_EQ(M.SetVariable(u"KEK", kGlobal, A_KEY, Signed(PkId(), u"KEK", kGlobal, A_KEY, At(2024), CertList(KekId()))),
              EFI_SECURITY_VIOLATION);
  }
}

}  // namespace

#include "emu/SmmCryptoService.h"

namespace {

// Counter-based (EFI_VARIABLE_AUTHENTICATION) rules, on the verifier itself:
// no store can hold such a variable's key digest but one written earlier.
class CounterBased : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(&S, 0, sizeof(S));
    vs::InitSecureBootState(S);
    S.Crypto = emu::CryptoService();
    Key = testpki::RsaKey(1);
    const Bytes Modulus = testpki::RsaModulus(Key);
    const Bytes KeyDigest = testpki::Sha256(Modulus);
    Stored.AuthFlags = 1 | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    Stored.AuthStamp = 5;
    std::memcpy(Stored.KeyDigest, KeyDigest.data(), 32);
  }

  // EFI_VARIABLE_AUTHENTICATION: count, WIN_CERTIFICATE_UEFI_GUID, public key, signature.
  Bytes Descriptor(UINT64 Count, const Bytes& Payload, EVP_PKEY* Signer) {
    Bytes B(560, 0);
    std::memcpy(B.data(), &Count, 8);
    const UINT32 Length = 552;
    const UINT16 Revision = 0x0200, Type = 0x0EF1;
    std::memcpy(B.data() + 8, &Length, 4);
    std::memcpy(B.data() + 12, &Revision, 2);
    std::memcpy(B.data() + 14, &Type, 2);
    std::memcpy(B.data() + 16, &vs::gEfiCertTypeRsa2048Sha256Guid, 16);
    const Bytes Modulus = testpki::RsaModulus(Signer);
    std::memcpy(B.data() + 48, Modulus.data(), 256);
    Bytes Signed = Payload;
    Signed.insert(Signed.end(), reinterpret_cast<const uint8_t*>(&Count), reinterpret_cast<const uint8_t*>(&Count) + 8);
    const Bytes Sig = testpki::RsaSignSha256Digest(Signer, testpki::Sha256(Signed));
    std::memcpy(B.data() + 304, Sig.data(), 256);
    B.insert(B.end(), Payload.begin(), Payload.end());
    return B;
  }

  EFI_STATUS Verify(const std::u16string& Name, UINT32 Attributes, Bytes& Data, vs::VarAuthInfo& Auth, UINTN* Left = nullptr) {
    VOID* P = Data.data();
    UINTN Size = Data.size();
    const UINT8 Old = 1;
    EFI_STATUS St = vs::VerifyAuthenticatedWrite(S, reinterpret_cast<const CHAR16*>(Name.c_str()), &kVendor, &Attributes,
                                                 &P, &Size, &Old, 1, &Auth);
    if (Left) *Left = Size;
    return St;
  }

  vs::SecureBootState S;
  vs::VarAuthInfo Stored{};
  EVP_PKEY* Key = nullptr;
};

TEST_F(CounterBased, DeleteNeedsANewerCountAndTheStoredKey) {
  Bytes Good = Descriptor(6, {}, Key);
  vs::VarAuthInfo Auth = Stored;
  UINTN Left = 1;
  EXPECT_EQ(Verify(u"Counted", 0, Good, Auth, &Left), EFI_SUCCESS);
  EXPECT_EQ(Left, 0u) << "the 560-byte descriptor is stripped";
  EXPECT_EQ(Auth.AuthStamp, 6u);

  struct Case {
    const char* What;
    Bytes Data;
    EFI_STATUS Expected;
  };
  Bytes WrongType = Good;
  WrongType[14] = 0x02;
  Bytes WrongGuid = Good;
  WrongGuid[16] ^= 1;
  Bytes BadSig = Good;
  BadSig[400] ^= 1;
  const Case Cases[] = {
      {"count not newer", Descriptor(5, {}, Key), EFI_SECURITY_VIOLATION},
      {"another key", Descriptor(6, {}, testpki::RsaKey(2)), EFI_SECURITY_VIOLATION},
      {"bad signature", BadSig, EFI_SECURITY_VIOLATION},
      {"certificate type", WrongType, EFI_SECURITY_VIOLATION},
      {"cert GUID", WrongGuid, EFI_SECURITY_VIOLATION},
      {"559 bytes", Bytes(Good.begin(), Good.begin() + 559), EFI_SECURITY_VIOLATION},
      {"39 bytes", Bytes(Good.begin(), Good.begin() + 39), EFI_SECURITY_VIOLATION},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes D = C.Data;
    vs::VarAuthInfo A = Stored;
    EXPECT_EQ(Verify(u"Counted", 0, D, A), C.Expected);
  }
}

TEST_F(CounterBased, AttributeRules) {
  Bytes Good = Descriptor(6, {}, Key);
  vs::VarAuthInfo A = Stored;
  // A new counter-based write, whatever its data.
  EXPECT_EQ(Verify(u"Counted", 0x07 | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, Good, A), EFI_UNSUPPORTED);
  // A stored counter-based variable rewritten as time-based.
  A = Stored;
  EXPECT_EQ(Verify(u"Counted", 0x07 | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, Good, A), EFI_SECURITY_VIOLATION);
  // Key variables are never counter-based.
  A = Stored;
  Bytes D = Good;
  VOID* P = D.data();
  UINTN Size = D.size();
  UINT32 Zero = 0;
  const UINT8 Old = 1;
  EXPECT_EQ(vs::VerifyAuthenticatedWrite(S, u"db", &gEfiImageSecurityDatabaseGuid, &Zero, &P, &Size, &Old, 1, &A),
            EFI_INVALID_PARAMETER);
  // No data at all.
  A = Stored;
  Bytes Empty;
  EXPECT_EQ(Verify(u"Counted", 0, Empty, A), EFI_SECURITY_VIOLATION);
  // No crypto service.
  S.Crypto = nullptr;
  A = Stored;
  EXPECT_EQ(Verify(u"Counted", 0, Good, A), EFI_UNSUPPORTED);
}

}  // namespace

namespace {

// An OS enrolling PK at runtime after a reboot in Setup mode: the mode moves
// and the request succeeds, though no boot-time code made "SetupMode" this boot.
TEST(RuntimeEnrollment, PkEnrolledAtRuntimeAfterAReboot) {
  MachineOptions O;
  O.SystemAccessZero = false;
  emu::Machine M(SecureBootConfig(O));
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
  ASSERT_EQ(Mode(M), 1);
  SwitchToRuntime(M);
  EXPECT_EQ(CommSetVariable(M, u"KEK", kGlobal, A_KEY, Signed(PkId(), u"KEK", kGlobal, A_KEY, At(2024), CertList(KekId()))),
            EFI_SUCCESS);
  EXPECT_EQ(CommSetVariable(M, u"PK", kGlobal, A_KEY, Signed(PkId(), u"PK", kGlobal, A_KEY, At(2024), CertList(PkId()))),
            EFI_SUCCESS);
  EXPECT_EQ(Mode(M), 0);
  EXPECT_EQ(Byte(M, u"SetupMode"), 0);
}

}  // namespace
