// Test PKI made in-process with OpenSSL: RSA keys, X.509 certificates (self-
// signed or issued, versions 1 and 3, any extensions, names and validity),
// PKCS#7 SignedData over any content, RSA-2048 PKCS#1 v1.5 signatures, and
// the byte layouts that carry them into variables (signature lists, the
// time-based authentication descriptor). Every failure throws
// std::runtime_error, so a test never runs on with a half-made fixture.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "uefi/UefiSignature.h"

namespace testpki {

using Bytes = std::vector<uint8_t>;

// RSA keys, made once per process and index (key generation is slow), so
// the same index gives the same key throughout a test run.
EVP_PKEY* RsaKey(int Index, int Bits = 2048);
// The other key kind a message may carry.
EVP_PKEY* EcKey(int Index);

struct CertSpec {
  // Subject name entries in order, e.g. {{"CN", "PK"}, {"O", "Example"}}. Any
  // OpenSSL short or long name or dotted OID; values are not length-limited.
  std::vector<std::pair<std::string, std::string>> Subject = {{"CN", "Test"}};
  int Version = 3;           // 1, 2 or 3
  Bytes Serial = {0x01};     // INTEGER content as written (leading zeros kept)
  std::string NotBefore = "20200101000000Z";  // 13 chars: UTCTime, 15: GeneralizedTime
  std::string NotAfter = "20400101000000Z";
  // X.509 v3 extensions as in an OpenSSL config: {"basicConstraints", "critical,CA:TRUE"}.
  // Ignored for versions 1 and 2.
  std::vector<std::pair<std::string, std::string>> Extensions = {{"basicConstraints", "critical,CA:TRUE"}};
  const EVP_MD* Digest = nullptr;  // null: SHA-256
};

struct Identity {
  std::shared_ptr<EVP_PKEY> Key;  // not owned when it came from RsaKey/EcKey
  std::shared_ptr<X509> Cert;
  Bytes Der;  // the certificate's encoding
};

Identity SelfSigned(const CertSpec& Spec, EVP_PKEY* Key);
Identity Issued(const CertSpec& Spec, EVP_PKEY* Key, const Identity& Issuer);
// A CA (self-signed, CA:TRUE) with one common name, key RsaKey(KeyIndex).
Identity Root(const std::string& CommonName, int KeyIndex);
// A leaf issued by Issuer (CA:FALSE, digitalSignature), key RsaKey(KeyIndex).
Identity Leaf(const std::string& CommonName, int KeyIndex, const Identity& Issuer);

struct SignOptions {
  const EVP_MD* Digest = nullptr;   // null: SHA-256
  bool SignedAttributes = false;    // UEFI signers (sign-efi-sig-list) use none
  bool Bare = true;                 // SignedData alone, as UEFI carries it; false: in a ContentInfo
  bool IncludeSigner = true;        // the signer certificate in the message
  std::vector<const Identity*> Extra;  // further certificates in the message (intermediates)
};

// Detached PKCS#7 signature of Content by Signer.
Bytes SignPkcs7(const Identity& Signer, const Bytes& Content, const SignOptions& Options = {});

Bytes Digest(const EVP_MD* Md, const Bytes& Data);
inline Bytes Sha256(const Bytes& Data) { return Digest(EVP_sha256(), Data); }
// RSA PKCS#1 v1.5 signature of a SHA-256 digest (RSA-2048: 256 bytes).
Bytes RsaSignSha256Digest(EVP_PKEY* Key, const Bytes& Digest32);
// RSA modulus, big-endian, padded to Size bytes.
Bytes RsaModulus(EVP_PKEY* Key, size_t Size = 256);

// One EFI_SIGNATURE_LIST of Type with one signature per element of Data, all
// of the same size, each owned by Owner; no signature header.
Bytes SignatureList(const EFI_GUID& Type, const EFI_GUID& Owner, const std::vector<Bytes>& Data);
Bytes Concat(std::initializer_list<Bytes> Parts);

// The bytes a time-based signer signs: name (without its NUL), vendor GUID,
// attributes (4 bytes LE), TimeStamp, payload.
Bytes TimeBasedSignedContent(const std::u16string& Name, const EFI_GUID& Vendor, uint32_t Attributes,
                             const EFI_TIME& Time, const Bytes& Payload);
// EFI_VARIABLE_AUTHENTICATION_2 with CertData = Pkcs7, followed by Payload.
Bytes TimeBasedAuthData(const EFI_TIME& Time, const Bytes& Pkcs7, const Bytes& Payload);
// A variable update signed by Signer as sign-efi-sig-list makes it: content
// per TimeBasedSignedContent, bare SignedData, no signed attributes.
Bytes SignedUpdate(const Identity& Signer, const std::u16string& Name, const EFI_GUID& Vendor, uint32_t Attributes,
                   const EFI_TIME& Time, const Bytes& Payload, const SignOptions& Options = {});

EFI_TIME Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour = 0, uint8_t Minute = 0, uint8_t Second = 0);

// WIN_CERTIFICATE_UEFI_GUID CertType of a PKCS#7 descriptor.
constexpr EFI_GUID kCertTypePkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
constexpr EFI_GUID kTestOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

}  // namespace testpki
