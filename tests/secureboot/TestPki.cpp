/*
 * Makes keys, certificates, signature lists and signed variable updates with OpenSSL, so tests
 * need no stored key files. Keys are generated once for each index and size and kept in a locked
 * cache; certificates built on them hold references of their own. SignedUpdate joins the steps of
 * an update: it lays out the bytes to be signed, signs them as a detached PKCS#7 and puts time and
 * signature in front of the payload. Any OpenSSL failure becomes an exception with the reason, so
 * callers don't check for errors.
 */
#include "tests/secureboot/TestPki.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace testpki {

namespace {

// Takes the first queued OpenSSL error for the message and clears the rest, so a later failure
// doesn't report an old one.
[[noreturn]] void Fail(const std::string& What) {
  unsigned long E = ERR_get_error();
  char Buf[256] = "";
  if (E != 0) ERR_error_string_n(E, Buf, sizeof(Buf));
  ERR_clear_error();
  throw std::runtime_error("testpki: " + What + (E != 0 ? std::string(": ") + Buf : std::string()));
}

// Hands the pointer back, so it can be wrapped around the call that makes the object.
template <class T>
T* Check(T* P, const char* What) {
  if (P == nullptr) Fail(What);
  return P;
}

// Only 1 is success. OpenSSL reports failure with 0 and in some calls with a negative number, so
// testing for nonzero would not do.
void CheckOk(int R, const char* What) {
  if (R != 1) Fail(What);
}

// Kept for the whole run, released at exit.
struct KeyMap {
  // The key is index and RSA bits; EC keys use -1 for the bits.
  std::map<std::pair<int, int>, EVP_PKEY*> Keys;
  ~KeyMap() {
    // Drops the cache's own reference only. An Identity that still lives holds another one.
    for (auto& [Index, Key] : Keys) EVP_PKEY_free(Key);
  }
};
// Built on first use, so it also works for callers that run during static initialization. Callers
// hold gKeyLock while they use the map.
std::map<std::pair<int, int>, EVP_PKEY*>& KeyCache() {
  static KeyMap Cache;
  return Cache.Keys;
}
std::mutex gKeyLock;

void AddNameEntries(X509_NAME* Name, const std::vector<std::pair<std::string, std::string>>& Entries) {
  for (const auto& [Field, Value] : Entries) {
    // A plain string type (not MBSTRING_*) keeps OpenSSL from applying its length limits.
    int Type = Field == "C" || Field == "countryName" ? V_ASN1_PRINTABLESTRING
               : Field == "emailAddress"               ? V_ASN1_IA5STRING
                                                       : V_ASN1_UTF8STRING;
    // The length is passed explicitly, so a value may contain zero bytes. The -1 and 0 add each
    // entry at the end as a part of its own, which keeps the order of Entries.
    CheckOk(X509_NAME_add_entry_by_txt(Name, Field.c_str(), Type, reinterpret_cast<const unsigned char*>(Value.data()),
                                       static_cast<int>(Value.size()), -1, 0),
            "name entry");
  }
}

Bytes DerOf(X509* Cert) {
  unsigned char* Der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int N = i2d_X509(Cert, &Der);
  if (N <= 0) Fail("i2d_X509");
  Bytes Out(Der, Der + N);
  OPENSSL_free(Der);
  return Out;
}

// Builds and signs one certificate. A null IssuerCert means self-signed: the subject is then also
// the issuer name, and the caller passes the certificate's own key as IssuerKey.
Identity Make(const CertSpec& Spec, EVP_PKEY* Key, X509* IssuerCert, EVP_PKEY* IssuerKey) {
  std::shared_ptr<X509> Cert(Check(X509_new(), "X509_new"), X509_free);
  X509* C = Cert.get();
  // X.509 stores the version counted from 0, so version 3 is written as 2.
  CheckOk(X509_set_version(C, Spec.Version - 1), "version");
  std::shared_ptr<ASN1_INTEGER> Serial(Check(ASN1_INTEGER_new(), "serial"), ASN1_INTEGER_free);
  // Written as given so tests can place leading zero octets.
  CheckOk(ASN1_STRING_set(Serial.get(), Spec.Serial.data(), static_cast<int>(Spec.Serial.size())), "serial bytes");
  CheckOk(X509_set_serialNumber(C, Serial.get()), "set serial");
  std::shared_ptr<X509_NAME> Subject(Check(X509_NAME_new(), "name"), X509_NAME_free);
  AddNameEntries(Subject.get(), Spec.Subject);
  CheckOk(X509_set_subject_name(C, Subject.get()), "subject");
  CheckOk(X509_set_issuer_name(C, IssuerCert ? X509_get_subject_name(IssuerCert) : Subject.get()), "issuer");
  std::shared_ptr<ASN1_TIME> T(Check(ASN1_TIME_new(), "time"), ASN1_TIME_free);
  CheckOk(ASN1_TIME_set_string(T.get(), Spec.NotBefore.c_str()), "notBefore");
  // The set1 calls copy the time, so T can be filled again for notAfter.
  CheckOk(X509_set1_notBefore(C, T.get()), "set notBefore");
  CheckOk(ASN1_TIME_set_string(T.get(), Spec.NotAfter.c_str()), "notAfter");
  CheckOk(X509_set1_notAfter(C, T.get()), "set notAfter");
  CheckOk(X509_set_pubkey(C, Key), "pubkey");
  // Only version 3 certificates can carry extensions; for other versions Spec.Extensions is passed
  // over.
  if (Spec.Version == 3) {
    X509V3_CTX Ctx;
    // Extensions built from the issuer's data look it up through this context; a self-signed
    // certificate is its own issuer.
    X509V3_set_ctx(&Ctx, IssuerCert ? IssuerCert : C, C, nullptr, nullptr, 0);
    for (const auto& [ExtName, Value] : Spec.Extensions) {
      X509_EXTENSION* Ext = Check(X509V3_EXT_nconf(nullptr, &Ctx, ExtName.c_str(), Value.c_str()), "extension");
      int R = X509_add_ext(C, Ext, -1);
      // X509_add_ext stored a copy. Ext is freed before R is checked, because CheckOk may throw
      // and would leak it.
      X509_EXTENSION_free(Ext);
      CheckOk(R, "add extension");
    }
  }
  // Signing comes last, since the signature covers every field set above. X509_sign returns the
  // signature's size, not 1, so CheckOk doesn't fit.
  if (X509_sign(C, IssuerKey, Spec.Digest ? Spec.Digest : EVP_sha256()) <= 0) Fail("X509_sign");
  // The caller's pointer is borrowed, so the Identity needs a reference of its own to free.
  EVP_PKEY_up_ref(Key);
  return Identity{std::shared_ptr<EVP_PKEY>(Key, EVP_PKEY_free), Cert, DerOf(C)};
}

}  // namespace

// The cache owns the result, so callers must not free it. The same index and size give the same
// key again, so two identities made with one index share a key. If generation throws, the null
// entry stays and the next call tries again.
EVP_PKEY* RsaKey(int Index, int Bits) {
  std::lock_guard<std::mutex> G(gKeyLock);
  EVP_PKEY*& K = KeyCache()[{Index, Bits}];
  if (K == nullptr) K = Check(EVP_RSA_gen(static_cast<unsigned>(Bits)), "EVP_RSA_gen");
  return K;
}

EVP_PKEY* EcKey(int Index) {
  std::lock_guard<std::mutex> G(gKeyLock);
  // No RSA size is -1, so an EC key never takes the place of an RSA key with the same index.
  EVP_PKEY*& K = KeyCache()[{Index, -1}];
  if (K == nullptr) K = Check(EVP_EC_gen("P-256"), "EVP_EC_gen");
  return K;
}

Identity SelfSigned(const CertSpec& Spec, EVP_PKEY* Key) { return Make(Spec, Key, nullptr, Key); }

// The issuer gives its subject as issuer name and its key for the signature; Key is only the
// public key that gets certified.
Identity Issued(const CertSpec& Spec, EVP_PKEY* Key, const Identity& Issuer) {
  return Make(Spec, Key, Issuer.Cert.get(), Issuer.Key.get());
}

// A self-signed CA certificate that may also sign data directly, so a test can use it as the
// signer of an update.
Identity Root(const std::string& CommonName, int KeyIndex) {
  CertSpec S;
  S.Subject = {{"CN", CommonName}};
  S.Extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "keyCertSign,cRLSign,digitalSignature"}};
  return SelfSigned(S, RsaKey(KeyIndex));
}

Identity Leaf(const std::string& CommonName, int KeyIndex, const Identity& Issuer) {
  CertSpec S;
  S.Subject = {{"CN", CommonName}};
  // Two octets, the second being the key index: index 5 gives serial 10 05, so leaves with
  // different small indexes differ in serial.
  S.Serial = {0x10, static_cast<uint8_t>(KeyIndex)};
  S.Extensions = {{"basicConstraints", "CA:FALSE"}, {"keyUsage", "critical,digitalSignature"}};
  return Issued(S, RsaKey(KeyIndex), Issuer);
}

Bytes SignPkcs7(const Identity& Signer, const Bytes& Content, const SignOptions& O) {
  // The content stays outside the signature, and binary mode leaves its line ends alone.
  // PKCS7_PARTIAL puts off the signing, so a signer with a chosen digest and more certificates can
  // be added before PKCS7_final.
  int Flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
  // Without attributes the signature covers the content's digest directly; with them it covers the
  // attributes, which hold that digest.
  if (!O.SignedAttributes) Flags |= PKCS7_NOATTR;
  if (!O.IncludeSigner) Flags |= PKCS7_NOCERTS;
  std::shared_ptr<PKCS7> P7(Check(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, Flags), "PKCS7_sign"), PKCS7_free);
  Check(PKCS7_sign_add_signer(P7.get(), Signer.Cert.get(), Signer.Key.get(), O.Digest ? O.Digest : EVP_sha256(), Flags),
        "add signer");
  for (const Identity* E : O.Extra) CheckOk(PKCS7_add_certificate(P7.get(), E->Cert.get()), "add certificate");
  std::shared_ptr<BIO> In(Check(BIO_new_mem_buf(Content.data(), static_cast<int>(Content.size())), "BIO"), BIO_free);
  CheckOk(PKCS7_final(P7.get(), In.get(), Flags), "PKCS7_final");
  unsigned char* Der = nullptr;
  // Bare gives the SignedData alone; otherwise it is wrapped in a ContentInfo that names its type.
  int N = O.Bare ? i2d_PKCS7_SIGNED(P7->d.sign, &Der) : i2d_PKCS7(P7.get(), &Der);
  if (N <= 0) Fail("i2d PKCS7");
  Bytes Out(Der, Der + N);
  OPENSSL_free(Der);
  return Out;
}

Bytes Digest(const EVP_MD* Md, const Bytes& Data) {
  Bytes Out(static_cast<size_t>(EVP_MD_get_size(Md)));
  CheckOk(EVP_Digest(Data.data(), Data.size(), Out.data(), nullptr, Md, nullptr), "EVP_Digest");
  return Out;
}

// Digest32 is already a SHA-256 digest and is not hashed again. Setting the digest type makes
// OpenSSL put the matching DigestInfo around it before the padding.
Bytes RsaSignSha256Digest(EVP_PKEY* Key, const Bytes& Digest32) {
  std::shared_ptr<EVP_PKEY_CTX> Ctx(Check(EVP_PKEY_CTX_new(Key, nullptr), "ctx"), EVP_PKEY_CTX_free);
  CheckOk(EVP_PKEY_sign_init(Ctx.get()), "sign init");
  CheckOk(EVP_PKEY_CTX_set_rsa_padding(Ctx.get(), RSA_PKCS1_PADDING), "padding");
  CheckOk(EVP_PKEY_CTX_set_signature_md(Ctx.get(), EVP_sha256()), "md");
  size_t N = 0;
  // The first call, without a buffer, only asks for the largest size; the second signs and sets N
  // to the real one.
  CheckOk(EVP_PKEY_sign(Ctx.get(), nullptr, &N, Digest32.data(), Digest32.size()), "sign size");
  Bytes Out(N);
  CheckOk(EVP_PKEY_sign(Ctx.get(), Out.data(), &N, Digest32.data(), Digest32.size()), "sign");
  Out.resize(N);
  return Out;
}

Bytes RsaModulus(EVP_PKEY* Key, size_t Size) {
  BIGNUM* N = nullptr;
  CheckOk(EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &N), "modulus");
  Bytes Out(Size);
  // Writes the modulus big-endian with leading zeros up to Size and returns -1 if it doesn't fit.
  // N is freed before that is checked, since Fail throws.
  int R = BN_bn2binpad(N, Out.data(), static_cast<int>(Size));
  BN_free(N);
  if (R != static_cast<int>(Size)) Fail("modulus size");
  return Out;
}

// Builds a well-formed list with every size derived: two 32-byte hashes give signature size 48 and
// list size 28 + 96 = 124. The signature header is left out, so its size is 0.
Bytes SignatureList(const EFI_GUID& Type, const EFI_GUID& Owner, const std::vector<Bytes>& Data) {
  if (Data.empty()) Fail("a signature list needs a signature");
  const uint32_t SigSize = static_cast<uint32_t>(16 + Data[0].size());
  EFI_SIGNATURE_LIST H{Type, static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + SigSize * Data.size()), 0, SigSize};
  Bytes Out(sizeof(H));
  std::memcpy(Out.data(), &H, sizeof(H));
  for (const Bytes& D : Data) {
    // The list has a single size field for all its signatures, so data of mixed lengths can't be
    // written.
    if (D.size() + 16 != SigSize) Fail("signatures of one list differ in size");
    const uint8_t* O = reinterpret_cast<const uint8_t*>(&Owner);
    Out.insert(Out.end(), O, O + 16);
    Out.insert(Out.end(), D.begin(), D.end());
  }
  return Out;
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// The bytes a time-based update signs: name, vendor GUID, attributes, time and payload, with
// nothing between them. Order and widths must stay as they are, because the verifier builds the
// same bytes again.
Bytes TimeBasedSignedContent(const std::u16string& Name, const EFI_GUID& Vendor, uint32_t Attributes,
                             const EFI_TIME& Time, const Bytes& Payload) {
  Bytes Out;
  // Low byte first and without the terminating zero: u"db" becomes 64 00 62 00.
  for (char16_t C : Name) {
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(static_cast<uint8_t>(C >> 8));
  }
  const uint8_t* G = reinterpret_cast<const uint8_t*>(&Vendor);
  Out.insert(Out.end(), G, G + 16);
  for (int I = 0; I < 4; ++I) Out.push_back(static_cast<uint8_t>(Attributes >> (8 * I)));
  const uint8_t* T = reinterpret_cast<const uint8_t*>(&Time);
  Out.insert(Out.end(), T, T + sizeof(EFI_TIME));
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

Bytes TimeBasedAuthData(const EFI_TIME& Time, const Bytes& Pkcs7, const Bytes& Payload) {
  Bytes Out(sizeof(EFI_TIME) + 24);
  std::memcpy(Out.data(), &Time, sizeof(EFI_TIME));
  // The length counts itself and the rest of the certificate header, but not the time before it or
  // the payload behind it. A PKCS#7 of 1000 bytes gives 1024, so the payload starts at 16 + 1024 =
  // 1040.
  const uint32_t Length = static_cast<uint32_t>(24 + Pkcs7.size());
  std::memcpy(Out.data() + 16, &Length, 4);
  const uint16_t Revision = 0x0200, CertType = 0x0EF1;
  std::memcpy(Out.data() + 20, &Revision, 2);
  std::memcpy(Out.data() + 22, &CertType, 2);
  std::memcpy(Out.data() + 24, &kCertTypePkcs7, 16);
  Out.insert(Out.end(), Pkcs7.begin(), Pkcs7.end());
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

// Name, Vendor and Attributes go into the signed bytes but not into the result, so the update
// verifies only when it is written with the same three. Time goes into both and must be the same
// value.
Bytes SignedUpdate(const Identity& Signer, const std::u16string& Name, const EFI_GUID& Vendor, uint32_t Attributes,
                   const EFI_TIME& Time, const Bytes& Payload, const SignOptions& Options) {
  Bytes P7 = SignPkcs7(Signer, TimeBasedSignedContent(Name, Vendor, Attributes, Time, Payload), Options);
  return TimeBasedAuthData(Time, P7, Payload);
}

EFI_TIME Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute, uint8_t Second) {
  // The fields not set here, such as nanoseconds and time zone, stay 0, as UEFI requires for
  // time-based updates. The whole structure is signed byte for byte, so its padding has to be set
  // as well.
  EFI_TIME T{};
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = Hour;
  T.Minute = Minute;
  T.Second = Second;
  return T;
}

}  // namespace testpki
