// Power cuts at every flash operation of a PK enrollment and of a signed db
// append, in every cut mode with several seeds (each torn state checked
// once): after the next boot the mode agrees with PK and each key variable
// holds its old or its new value. For the first two seeds of each mode
// (every seed in a soak run) a second cut lands at every operation of the
// recovery (the boot and the first write after it).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/secureboot/SecureBootFixture.h"
#include "tests/secureboot/TestPki.h"
#include "testsupport/PowerCut.h"

using namespace sbtest;
using testpki::Identity;

namespace {

const Identity& PkId() { static Identity I = testpki::Root("Cut PK", 1); return I; }
const Identity& KekId() { static Identity I = testpki::Root("Cut KEK", 2); return I; }
const Identity& DbId() { static Identity I = testpki::Root("Cut DB", 3); return I; }
const Identity& AddedId() { static Identity I = testpki::Root("Cut Added", 4); return I; }

Bytes CertList(const Identity& I) { return SigList(gEfiCertX509Guid, {I.Der}); }

struct Keys {
  std::optional<Bytes> Pk, Kek, Db;
  bool operator==(const Keys&) const = default;
};

Keys Snapshot(emu::Machine& M) { return {Read(M, u"PK", kGlobal), Read(M, u"KEK", kGlobal), Read(M, u"db", kImageDb)}; }

emu::MachineConfig Config() {
  MachineOptions O;
  O.SystemAccessZero = false;
  return SecureBootConfig(O);
}

void Enroll(emu::Machine& M, const std::u16string& Name, const EFI_GUID& Guid, const Identity& Signer, const Bytes& P) {
  ASSERT_EQ(M.SetVariable(Name, Guid, A_KEY, testpki::SignedUpdate(Signer, Name, Guid, A_KEY, At(2024), P)), EFI_SUCCESS);
}

// After a boot: each key variable as before or after the write, the mode as PK says.
void ExpectConsistent(emu::Machine& M, const Keys& Old, const Keys& New) {
  const Keys After = Snapshot(M);
  EXPECT_TRUE(After.Pk == Old.Pk || After.Pk == New.Pk);
  EXPECT_TRUE(After.Kek == Old.Kek || After.Kek == New.Kek);
  EXPECT_TRUE(After.Db == Old.Db || After.Db == New.Db);
  const bool Enrolled = vs::IsPkEnrolled(State(M));
  EXPECT_EQ(Enrolled, After.Pk.has_value());
  EXPECT_EQ(State(M).Mode, Enrolled ? vs::SECURE_BOOT_MODE_USER : vs::SECURE_BOOT_MODE_SETUP);
  EXPECT_EQ(Mode(M), static_cast<int>(State(M).Mode)) << "the stored mode agrees";
  EXPECT_EQ(Byte(M, u"SetupMode"), Enrolled ? 0 : 1);
}

// A second cut at every operation of the recovery from Torn: the boot and an
// ordinary write after it.
void RecoveryCuts(const std::string& What, const Bytes& Torn, const Keys& Old, const Keys& New) {
  vstest::RunFaults({What + ", recovery", vstest::Faults::Cuts(vstest::SoakRun() ? 3 : 1),
                     [&](vstest::FaultCase& C) {
                       emu::Machine M(Config());
                       M.Flash().RestoreSnapshot(Torn);
                       C.Arm(M.Flash());
                       M.Boot();
                       M.SetVariable(u"Recovery", sbtest::kVendor, A_NV_BS_RT, {0x52});
                       if (!C.Settle(M.Flash())) return vstest::Verdict::Ok;
                       EXPECT_EQ(M.Reboot(), EFI_SUCCESS) << "the driver does not start after the second cut";
                       if (M.LastBootStatus() != EFI_SUCCESS) return vstest::Verdict::Ok;
                       ExpectConsistent(M, Old, New);
                       return vstest::Verdict::Ok;
                     },
                     true});
}

void RunCampaign(const char* What, const std::function<void(emu::Machine&)>& Prepare,
                 const std::function<void(emu::Machine&)>& Act) {
  Bytes Start;
  Keys Old, New;
  uint64_t Operations = 0;
  {
    emu::Machine M(Config());
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    Prepare(M);
    Start = M.Flash().Snapshot();
    Old = Snapshot(M);
  }
  {
    emu::Machine M(Config());
    M.Flash().RestoreSnapshot(Start);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const uint64_t From = M.Flash().Sequence();
    Act(M);
    Operations = M.Flash().Sequence() - From;
    New = Snapshot(M);
  }
  ASSERT_GT(Operations, 0u);
  ASSERT_NE(Old, New);
  vstest::RunFaults({What, vstest::Faults::Cuts(), [&](vstest::FaultCase& C) {
    emu::Machine M(Config());
    M.Flash().RestoreSnapshot(Start);
    EXPECT_EQ(M.Boot(), EFI_SUCCESS);
    C.Arm(M.Flash());
    Act(M);
    if (!C.Settle(M.Flash())) return vstest::Verdict::Ok;
    if (vstest::WantsDoubleFaults(*C.Point())) RecoveryCuts(What, M.Flash().Snapshot(), Old, New);
    EXPECT_EQ(M.Reboot(), EFI_SUCCESS);
    if (M.LastBootStatus() != EFI_SUCCESS) return vstest::Verdict::Ok;
    ExpectConsistent(M, Old, New);
    return vstest::Verdict::Ok;
  }, false, true});
}

TEST(SecureBootPowerCut, PkEnrollment) {
  RunCampaign(
      "PK enrollment",
      [](emu::Machine& M) {
        Enroll(M, u"KEK", kGlobal, PkId(), CertList(KekId()));
        Enroll(M, u"db", kImageDb, KekId(), CertList(DbId()));
      },
      [](emu::Machine& M) {
        M.SetVariable(u"PK", kGlobal, A_KEY, testpki::SignedUpdate(PkId(), u"PK", kGlobal, A_KEY, At(2024), CertList(PkId())));
      });
}

TEST(SecureBootPowerCut, SignedDbAppend) {
  RunCampaign(
      "db append",
      [](emu::Machine& M) {
        Enroll(M, u"KEK", kGlobal, PkId(), CertList(KekId()));
        Enroll(M, u"db", kImageDb, KekId(), CertList(DbId()));
        Enroll(M, u"PK", kGlobal, PkId(), CertList(PkId()));
      },
      [](emu::Machine& M) {
        M.SetVariable(u"db", kImageDb, A_KEY_APPEND,
                      testpki::SignedUpdate(KekId(), u"db", kImageDb, A_KEY_APPEND, At(2024, 2), CertList(AddedId())));
      });
}

}  // namespace
