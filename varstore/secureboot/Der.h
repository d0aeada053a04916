// DER reader for X.509 certificates (X.690, X.509): decodes a certificate far
// enough to fill an X509CertInfo and refuses one whose structure breaks the
// rules below. Every reader works on a byte range and never reads outside it;
// no reader recurses. Texts and the record come from the certificate scratch
// heap, which the caller resets before and after each certificate.
//
// The readers return 0 for success and -1 for refusal (ReadX509Certificate:
// the record or null). An inner reader takes the range [P, End) that starts at
// its element and ends with the enclosing element, and on success sets *Next
// to the position after its element.
#pragma once

#include "smmenv/SmmEnv.h"

namespace vs {

struct DerTlv {
  UINT8 Identifier;   // first identifier octet as read
  UINT8 Class;        // 0 universal, 1 application, 2 context-specific, 3 private
  UINT8 Constructed;  // 0 or 1
  UINT32 Tag;
  UINT32 Length;         // content length; 0 for the indefinite form
  const UINT8* Content;  // first content octet
};

constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
constexpr UINT8 DER_CLASS_CONTEXT = 2;
constexpr UINT32 DER_TAG_BOOLEAN = 1;
constexpr UINT32 DER_TAG_INTEGER = 2;
constexpr UINT32 DER_TAG_BIT_STRING = 3;
constexpr UINT32 DER_TAG_OCTET_STRING = 4;
constexpr UINT32 DER_TAG_OID = 6;
constexpr UINT32 DER_TAG_SEQUENCE = 16;
constexpr UINT32 DER_TAG_SET = 17;
constexpr UINT32 DER_TAG_UTC_TIME = 23;
constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

constexpr UINTN OID_MAX_ARCS = 20;
struct OidArcs {
  UINT32 Arcs[OID_MAX_ARCS];
  UINT64 Count;
};

// Name entry kinds.
constexpr UINT32 X509_NAME_DOMAIN_COMPONENT = 1;
constexpr UINT32 X509_NAME_COMMON_NAME = 2;
constexpr UINT32 X509_NAME_COUNTRY = 3;
constexpr UINT32 X509_NAME_LOCALITY = 4;
constexpr UINT32 X509_NAME_STATE = 5;
constexpr UINT32 X509_NAME_ORGANIZATION = 6;
constexpr UINT32 X509_NAME_ORGANIZATIONAL_UNIT = 7;

constexpr UINTN X509_NAME_MAX_ENTRIES = 20;
struct X509NameEntry {
  UINT32 Kind;
  CHAR8* Text;  // NUL-terminated, 0x00 octets of the value dropped
};
struct X509NameInfo {
  X509NameEntry Entries[X509_NAME_MAX_ENTRIES];
  UINT64 Count;
  CHAR8* Email;  // emailAddress as encoded, NUL-terminated; null when absent
};

// ExtFlags bits.
constexpr UINT32 X509_EXT_BASIC_CONSTRAINTS = 0x1;
constexpr UINT32 X509_EXT_PATH_LEN = 0x2;
constexpr UINT32 X509_EXT_KEY_USAGE = 0x4;

struct X509CertInfo {
  UINT32 Version;  // 0, 1 or 2 (X.509 v1, v2, v3)
  UINT8 SerialNumber[20];
  UINT64 SerialLength;  // leading zero octets dropped
  OidArcs TbsSignatureAlgorithm;
  X509NameInfo Issuer;
  X509NameInfo Subject;
  // Seconds since 1970-01-01 00:00:00, signed; 64 bits so that dates past
  // 2038 (common in real certificates) keep their value.
  INT64 NotBefore;
  INT64 NotAfter;
  OidArcs PublicKeyAlgorithm;
  const UINT8* PublicKey;  // subjectPublicKey after its padding-bit octet (in the caller's buffer)
  UINT64 PublicKeyLength;
  OidArcs SignatureAlgorithm;
  const UINT8* Signature;  // signatureValue after its padding-bit octet
  UINT64 SignatureLength;
  UINT32 ExtFlags;
  UINT8 IsCa;  // the cA octet of basicConstraints
  UINT32 PathLen;
  UINT32 KeyUsage;  // bit n: named bit n (digitalSignature is bit 0)
  const UINT8* Encoded;  // whole certificate, header included
  UINT64 EncodedLength;
  const UINT8* Tbs;  // TBSCertificate, header included
  UINT64 TbsLength;
};

// Header of the element at [P, P + Length).
int ReadDerHeader(const UINT8* P, UINTN Length, DerTlv* Out);

int DerReadOid(const UINT8* P, const UINT8* End, OidArcs* Out, const UINT8** Next);
int DerReadAlgorithmIdentifier(const UINT8* P, const UINT8* End, OidArcs* Out, const UINT8** Next);
int DerReadName(smmenv::SmmEnv& Env, const UINT8* P, const UINT8* End, X509NameInfo* Out, const UINT8** Next);
int DerReadValidity(const UINT8* P, const UINT8* End, INT64* NotBefore, INT64* NotAfter, const UINT8** Next);
int DerReadSubjectPublicKeyInfo(const UINT8* P, const UINT8* End, X509CertInfo* Out, const UINT8** Next);
int DerReadTbsCertificate(smmenv::SmmEnv& Env, const UINT8* P, const UINT8* End, X509CertInfo* Out,
                          const UINT8** Next);
int DerReadExtensions(const UINT8* P, const UINT8* End, X509CertInfo* Out, const UINT8** Next);
// Content [P, End) of a basicConstraints extnValue.
int DerReadBasicConstraints(const UINT8* P, const UINT8* End, X509CertInfo* Out, const UINT8** Next);

// UTCTime (tag 23) or GeneralizedTime (tag 24) text to seconds since 1970.
// Out-of-range fields refuse the time when its year is 1970 or later and give
// 0 for earlier years.
int DerTimeToSeconds(const CHAR8* Text, UINTN Length, UINT32 Tag, INT64* Seconds);

// The certificate at [P, P + Length), its record allocated from the scratch
// heap; null on refusal or when the heap is exhausted.
X509CertInfo* ReadX509Certificate(smmenv::SmmEnv& Env, const UINT8* P, UINTN Length);

}  // namespace vs
