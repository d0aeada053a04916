// The emulated platform's SMM crypto service: what each call lets the driver
// rely on, checked with keys, certificates and messages made in-process.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/Machine.h"
#include "emu/PlatformDescription.h"
#include "emu/SmmCryptoService.h"
#include "tests/secureboot/TestPki.h"
#include "varstore/entry/DriverEntry.h"

namespace {

using namespace testpki;
using vs::SmmCryptoService;

struct Pki {
  Identity Root = testpki::Root("Test Root", 0);
  Identity Intermediate = Issued(CaSpec("Test Intermediate", {0x02}), RsaKey(1), Root);
  Identity Signer = Leaf("Test Signer", 2, Intermediate);
  Identity Other = testpki::Root("Unrelated Root", 3);

  static CertSpec CaSpec(const std::string& Cn, Bytes Serial) {
    CertSpec S;
    S.Subject = {{"CN", Cn}};
    S.Serial = std::move(Serial);
    S.Extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "keyCertSign,digitalSignature"}};
    return S;
  }
};

const Pki& P() {
  static const Pki* K = new Pki;
  return *K;
}

const Bytes kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'};

struct Call {
  EFI_STATUS Status;
  Bytes Out;
};

// Pkcs7Operation with *Data pointing at Digest (or a zero byte for code 6).
Call Pkcs7(UINT8 Op, const Bytes& Message, const Bytes* Trusted, Bytes Digest) {
  SmmCryptoService* S = emu::CryptoService();
  UINT8 Zero = 0;
  VOID* Data = Op == vs::PKCS7_OP_DIGEST_ALGORITHM ? static_cast<VOID*>(&Zero) : static_cast<VOID*>(Digest.data());
  UINTN Size = Op == vs::PKCS7_OP_DIGEST_ALGORITHM ? 1 : Digest.size();
  UINT32 Flags = Op == vs::PKCS7_OP_DIGEST_ALGORITHM ? vs::PKCS7_FLAGS_QUERY : vs::PKCS7_FLAGS_DIGEST;
  EFI_STATUS St = S->Pkcs7Operation(S, Message.data(), Message.size(), Trusted ? Trusted->data() : nullptr,
                                    Trusted ? Trusted->size() : 0, &Data, &Size, Op, Flags);
  Call C{St, {}};
  if (!EFI_ERROR(St)) {
    const UINT8* D = static_cast<const UINT8*>(Data);
    C.Out.assign(D, D + (Op == vs::PKCS7_OP_DIGEST_ALGORITHM ? 1 : Size));
  }
  return C;
}

TEST(CryptoServicePkcs7, VerifiesEveryMessageFormUpToTheTrustedCertificate) {
  struct Case {
    const char* Name;
    const EVP_MD* Md;
    bool Attrs;
    bool Bare;
    UINT8 Algorithm;
  };
  const Case Cases[] = {
      {"bare, no attributes, SHA-256", EVP_sha256(), false, true, vs::PKCS7_DIGEST_SHA256},
      {"bare, signed attributes, SHA-256", EVP_sha256(), true, true, vs::PKCS7_DIGEST_SHA256},
      {"ContentInfo, no attributes, SHA-384", EVP_sha384(), false, false, vs::PKCS7_DIGEST_SHA384},
      {"ContentInfo, signed attributes, SHA-512", EVP_sha512(), true, false, vs::PKCS7_DIGEST_SHA512},
      {"bare, signed attributes, SHA-512", EVP_sha512(), true, true, vs::PKCS7_DIGEST_SHA512},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SignOptions O;
    O.Digest = C.Md;
    O.SignedAttributes = C.Attrs;
    O.Bare = C.Bare;
    O.Extra = {&P().Intermediate};
    const Bytes Msg = SignPkcs7(P().Signer, kContent, O);
    const Bytes D = Digest(C.Md, kContent);

    Call Alg = Pkcs7(vs::PKCS7_OP_DIGEST_ALGORITHM, Msg, nullptr, {});
    ASSERT_EQ(Alg.Status, EFI_SUCCESS);
    EXPECT_EQ(Alg.Out, Bytes{C.Algorithm});

    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &P().Root.Der, D).Status, EFI_SUCCESS) << "root as anchor";
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &P().Intermediate.Der, D).Status, EFI_SUCCESS) << "intermediate as anchor";
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &P().Signer.Der, D).Status, EFI_SUCCESS) << "signer as anchor";
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &P().Other.Der, D).Status, EFI_SECURITY_VIOLATION);

    Bytes Wrong = D;
    Wrong[0] ^= 1;
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &P().Root.Der, Wrong).Status, EFI_SECURITY_VIOLATION) << "other content";
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &P().Root.Der, Sha256(kContent)).Status,
              C.Md == EVP_sha256() ? EFI_SUCCESS : EFI_SECURITY_VIOLATION)
        << "the digest must be the signer's algorithm";
  }
}

TEST(CryptoServicePkcs7, ChainRules) {
  const Bytes D = Sha256(kContent);
  SignOptions NoIntermediate;
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, SignPkcs7(P().Signer, kContent, NoIntermediate), &P().Root.Der, D).Status,
            EFI_SECURITY_VIOLATION)
      << "the chain to the root needs the intermediate";

  // A signer certificate long expired (and one not yet valid) still verifies: no clock.
  CertSpec Old;
  Old.Subject = {{"CN", "Expired"}};
  Old.NotBefore = "990101000000Z";
  Old.NotAfter = "010101000000Z";
  Old.Extensions = {{"basicConstraints", "CA:FALSE"}};
  Identity Expired = Issued(Old, RsaKey(4), P().Root);
  CertSpec Future = Old;
  Future.Subject = {{"CN", "Future"}};
  Future.NotBefore = "20900101000000Z";
  Future.NotAfter = "20990101000000Z";
  Identity NotYet = Issued(Future, RsaKey(4), P().Root);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, SignPkcs7(Expired, kContent), &P().Root.Der, D).Status, EFI_SUCCESS);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, SignPkcs7(NotYet, kContent), &P().Root.Der, D).Status, EFI_SUCCESS);

  // A message without the signer certificate verifies only when the trusted
  // certificate is the signer itself.
  SignOptions NoSigner;
  NoSigner.IncludeSigner = false;
  const Bytes Bare = SignPkcs7(P().Root, kContent, NoSigner);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Bare, &P().Root.Der, D).Status, EFI_SUCCESS);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_SIGNER_ID, Bare, nullptr, D).Status, EFI_SECURITY_VIOLATION);

  // A non-CA certificate in the middle breaks the chain.
  Identity LeafAsCa = Leaf("Not a CA", 5, P().Root);
  Identity Below = Leaf("Below a leaf", 6, LeafAsCa);
  SignOptions Through;
  Through.Extra = {&LeafAsCa};
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, SignPkcs7(Below, kContent, Through), &P().Root.Der, D).Status,
            EFI_SECURITY_VIOLATION);
}

TEST(CryptoServicePkcs7, SignerResults) {
  SignOptions O;
  O.Extra = {&P().Intermediate};
  const Bytes Msg = SignPkcs7(P().Signer, kContent, O);
  const Bytes D = Sha256(kContent);

  Call Trusted = Pkcs7(vs::PKCS7_OP_VERIFY_TRUSTED_SIGNER, Msg, &P().Root.Der, D);
  ASSERT_EQ(Trusted.Status, EFI_SUCCESS);
  EXPECT_EQ(Trusted.Out, P().Root.Der) << "code 8 hands back the trusted certificate";
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY_TRUSTED_SIGNER, Msg, &P().Other.Der, D).Status, EFI_SECURITY_VIOLATION);

  Call Id = Pkcs7(vs::PKCS7_OP_SIGNER_ID, Msg, nullptr, D);
  ASSERT_EQ(Id.Status, EFI_SUCCESS);
  EXPECT_EQ(Id.Out, Sha256(P().Signer.Der));
  Call OtherId = Pkcs7(vs::PKCS7_OP_SIGNER_ID, SignPkcs7(P().Intermediate, kContent), nullptr, D);
  ASSERT_EQ(OtherId.Status, EFI_SUCCESS);
  EXPECT_NE(OtherId.Out, Id.Out);

  Call Key = Pkcs7(vs::PKCS7_OP_SIGNER_RSA_KEY, Msg, nullptr, D);
  ASSERT_EQ(Key.Status, EFI_SUCCESS);
  EXPECT_EQ(Key.Out, RsaModulus(RsaKey(2)));

  // Codes 9 and 11 still verify the signature.
  Bytes Wrong = D;
  Wrong[31] ^= 0x80;
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_SIGNER_ID, Msg, nullptr, Wrong).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_SIGNER_RSA_KEY, Msg, nullptr, Wrong).Status, EFI_SECURITY_VIOLATION);

  // Only an RSA-2048 signer has an answer for code 11.
  CertSpec S;
  S.Subject = {{"CN", "RSA-3072"}};
  Identity Big = SelfSigned(S, RsaKey(7, 3072));
  S.Subject = {{"CN", "P-256"}};
  Identity Ec = SelfSigned(S, EcKey(0));
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_SIGNER_RSA_KEY, SignPkcs7(Big, kContent), nullptr, D).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_SIGNER_RSA_KEY, SignPkcs7(Ec, kContent), nullptr, D).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, SignPkcs7(Ec, kContent), &Ec.Der, D).Status, EFI_SUCCESS)
      << "other key kinds still verify";
}

TEST(CryptoServicePkcs7, RefusesMalformedMessagesAndArguments) {
  const Bytes Msg = SignPkcs7(P().Root, kContent);
  const Bytes D = Sha256(kContent);
  Bytes Tampered = Msg;
  Tampered[Tampered.size() - 10] ^= 0x01;  // inside the signature value
  Bytes Truncated(Msg.begin(), Msg.end() - 1);
  Bytes Garbage(200, 0x30);
  const Bytes* Cases[] = {&Tampered, &Truncated, &Garbage};
  for (const Bytes* M : Cases) {
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, *M, &P().Root.Der, D).Status, EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Pkcs7(vs::PKCS7_OP_SIGNER_ID, *M, nullptr, D).Status, EFI_SECURITY_VIOLATION);
  }
  Bytes GarbageCert(P().Root.Der.begin(), P().Root.Der.begin() + 40);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, &GarbageCert, D).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_VERIFY, Msg, nullptr, D).Status, EFI_INVALID_PARAMETER) << "code 1 needs a trusted cert";

  SmmCryptoService* S = emu::CryptoService();
  Bytes Dg = D;
  VOID* Data = Dg.data();
  UINTN Size = Dg.size();
  EXPECT_EQ(S->Pkcs7Operation(S, Msg.data(), Msg.size(), nullptr, 0, &Data, &Size, 7, vs::PKCS7_FLAGS_DIGEST),
            EFI_UNSUPPORTED);
  EXPECT_EQ(S->Pkcs7Operation(S, Msg.data(), Msg.size(), nullptr, 0, &Data, &Size, vs::PKCS7_OP_SIGNER_ID, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->Pkcs7Operation(S, nullptr, 0, nullptr, 0, &Data, &Size, vs::PKCS7_OP_SIGNER_ID, vs::PKCS7_FLAGS_DIGEST),
            EFI_INVALID_PARAMETER);

  SignOptions Sha1;
  Sha1.Digest = EVP_sha1();
  EXPECT_EQ(Pkcs7(vs::PKCS7_OP_DIGEST_ALGORITHM, SignPkcs7(P().Root, kContent, Sha1), nullptr, {}).Status,
            EFI_UNSUPPORTED);
}

TEST(CryptoServiceRsa, VerifiesPkcs1Sha256UnderAModulus) {
  SmmCryptoService* S = emu::CryptoService();
  const Bytes D = Sha256(kContent);
  const Bytes Sig = RsaSignSha256Digest(RsaKey(0), D);
  const Bytes N = RsaModulus(RsaKey(0));
  const Bytes OtherN = RsaModulus(RsaKey(1));
  auto Verify = [&](const Bytes& Modulus, const EFI_GUID& KeyType, const Bytes& Digest32, const Bytes& Signature) {
    vs::CryptoBlob Key{KeyType, static_cast<UINT32>(Modulus.size()), Modulus.data()};
    vs::CryptoBlob Hash{vs::gCryptoHashSha256Guid, static_cast<UINT32>(Digest32.size()), Digest32.data()};
    return S->VerifyRsa(S, &Key, &Hash, Signature.data(), Signature.size(), vs::RSA_VERIFY_FLAGS);
  };
  EXPECT_EQ(Verify(N, vs::gCryptoRsa2048KeyGuid, D, Sig), EFI_SUCCESS);
  EXPECT_EQ(Verify(OtherN, vs::gCryptoRsa2048KeyGuid, D, Sig), EFI_SECURITY_VIOLATION);
  Bytes Bad = Sig;
  Bad[100] ^= 4;
  EXPECT_EQ(Verify(N, vs::gCryptoRsa2048KeyGuid, D, Bad), EFI_SECURITY_VIOLATION);
  Bytes WrongDigest = D;
  WrongDigest[0] ^= 1;
  EXPECT_EQ(Verify(N, vs::gCryptoRsa2048KeyGuid, WrongDigest, Sig), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Verify(N, gEfiCertX509Guid, D, Sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Verify(Bytes(N.begin(), N.end() - 1), vs::gCryptoRsa2048KeyGuid, D, Sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Verify(N, vs::gCryptoRsa2048KeyGuid, D, Bytes(Sig.begin(), Sig.end() - 1)), EFI_SECURITY_VIOLATION);
}

TEST(CryptoServiceHash, HashesTheConcatenationOfItsElements) {
  SmmCryptoService* S = emu::CryptoService();
  const Bytes A = {1, 2, 3}, B = {}, C(300, 0x5A);
  const VOID* Elements[] = {A.data(), B.data(), C.data()};
  const UINTN Sizes[] = {A.size(), B.size(), C.size()};
  struct Case {
    const EFI_GUID* Guid;
    const EVP_MD* Md;
  };
  for (const Case& K : {Case{&vs::gCryptoHashSha256Guid, EVP_sha256()}, Case{&vs::gCryptoHashSha384Guid, EVP_sha384()},
                        Case{&vs::gCryptoHashSha512Guid, EVP_sha512()}}) {
    UINT8 Out[64] = {};
    ASSERT_EQ(S->HashData(S, K.Guid, 3, Elements, Sizes, Out), EFI_SUCCESS);
    const Bytes Want = Digest(K.Md, Concat({A, B, C}));
    EXPECT_EQ(Bytes(Out, Out + Want.size()), Want);
  }
  UINT8 Out[64];
  EXPECT_EQ(S->HashData(S, &gEfiCertSha1Guid, 3, Elements, Sizes, Out), EFI_UNSUPPORTED);
}

size_t HandleIndex(emu::Platform& Plat, const EFI_GUID& Guid) {
  std::vector<EFI_HANDLE> All = Plat.SmmProtocols().HandlesFor(nullptr);
  std::vector<EFI_HANDLE> With = Plat.SmmProtocols().HandlesFor(&Guid);
  if (With.empty()) return SIZE_MAX;
  for (size_t I = 0; I < All.size(); ++I) {
    if (All[I] == With[0]) return I;
  }
  return SIZE_MAX;
}

TEST(CryptoServicePlatform, PresentAbsentOrLate) {
  struct Case {
    const char* Description;
    bool Located;
    bool BeforeDriver;
  };
  const Case Cases[] = {
      {"{}", true, true},
      {R"({"crypto_service": "present"})", true, true},
      {R"({"crypto_service": "absent"})", false, false},
      {R"({"crypto_service": "late"})", true, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Description);
    emu::MachineConfig Config;
    std::string Error;
    ASSERT_TRUE(emu::ParsePlatformDescription(C.Description, &Config, &Error)) << Error;
    emu::Machine M(Config);
    ASSERT_EQ(M.Boot(), EFI_SUCCESS);
    const size_t Crypto = HandleIndex(M.Plat(), vs::gSmmCryptoServiceProtocolGuid);
    ASSERT_EQ(Crypto != SIZE_MAX, C.Located);
    if (!C.Located) continue;
    EXPECT_EQ(M.Plat().LocateSmmProtocol(vs::gSmmCryptoServiceProtocolGuid), emu::CryptoService());
    const size_t Driver = HandleIndex(M.Plat(), vs::gEfiSmmVariableProtocolGuid);
    ASSERT_NE(Driver, SIZE_MAX);
    EXPECT_EQ(Crypto < Driver, C.BeforeDriver);
    ASSERT_EQ(M.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(HandleIndex(M.Plat(), vs::gSmmCryptoServiceProtocolGuid) < HandleIndex(M.Plat(), vs::gEfiSmmVariableProtocolGuid),
              C.BeforeDriver)
        << "again at every boot";
  }
  emu::MachineConfig Config;
  std::string Error;
  EXPECT_FALSE(emu::ParsePlatformDescription(R"({"crypto_service": "sometimes"})", &Config, &Error));
  EXPECT_NE(Error.find("crypto_service"), std::string::npos) << Error;
}

}  // namespace
