// The SMM crypto service: an SMM protocol of another firmware driver that does
// the RSA, PKCS#7 and hash work for authenticated variables. The driver relies
// only on the calls and results listed here; how the service works inside is
// its own business.
#pragma once

#include "uefi/UefiSignature.h"

namespace vs {

// {91ABC830-16FC-4D9E-A189-5FC8BB411402}
constexpr EFI_GUID gSmmCryptoServiceProtocolGuid = {0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};

// Hash algorithms. {51AA59DE-FDF2-4EA3-BC63-875FB7842EE9}: SHA-256, 32-byte digest.
constexpr EFI_GUID gCryptoHashSha256Guid = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
// {EFA96432-DE33-4DD2-AEE6-328C33DF777A}: SHA-384, 48-byte digest.
constexpr EFI_GUID gCryptoHashSha384Guid = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
// {CAA4381E-750C-4770-B870-7A23B4E42130}: SHA-512, 64-byte digest.
constexpr EFI_GUID gCryptoHashSha512Guid = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};
// Public-key blob type of VerifyRsa: a 256-byte RSA-2048 modulus, exponent 65537.
constexpr EFI_GUID gCryptoRsa2048KeyGuid = gEfiCertRsa2048Guid;

constexpr UINTN CRYPTO_SHA256_SIZE = 32;
constexpr UINTN CRYPTO_SHA384_SIZE = 48;
constexpr UINTN CRYPTO_SHA512_SIZE = 64;
constexpr UINTN CRYPTO_MAX_DIGEST_SIZE = 64;
constexpr UINTN CRYPTO_RSA2048_SIZE = 256;

// Algorithm and bytes of a key or digest. Natural x86-64 layout.
struct CryptoBlob {
  EFI_GUID Algorithm;
  UINT32 Size;
  const UINT8* Data;
};
static_assert(sizeof(CryptoBlob) == 32);
static_assert(__builtin_offsetof(CryptoBlob, Size) == 16);
static_assert(__builtin_offsetof(CryptoBlob, Data) == 24);

// Pkcs7Operation codes. Data and DataSize go in describing the digest of the
// signed content (except PKCS7_OP_DIGEST_ALGORITHM); the PKCS#7 data is a DER
// SignedData as an authentication descriptor carries it. Results handed back
// through *Data live in the service and stay valid until its next call.
//  1, flags 2, trusted = one X.509 certificate: EFI_SUCCESS when the signature
//     verifies over the digest up to that certificate.
//  6, flags 1, no trusted certificate: *Data goes in pointing at one zero byte;
//     on success it points at a byte naming the digest algorithm
//     (PKCS7_DIGEST_SHA256/384/512).
//  8, flags 2, trusted = the PK certificate: verifies as code 1; on success
//     *Data/*DataSize describe a certificate byte-identical to the trusted one.
//  9, flags 2, no trusted certificate: verifies the signature over the digest
//     against the signer certificate carried in the message; on success *Data
//     points at 32 bytes identifying the signer (*DataSize 32).
// 11, flags 2, no trusted certificate: as code 9; on success *Data/*DataSize
//     describe the signer's RSA-2048 modulus (256 bytes, big-endian).
constexpr UINT8 PKCS7_OP_VERIFY = 1;
constexpr UINT8 PKCS7_OP_DIGEST_ALGORITHM = 6;
constexpr UINT8 PKCS7_OP_VERIFY_TRUSTED_SIGNER = 8;
constexpr UINT8 PKCS7_OP_SIGNER_ID = 9;
constexpr UINT8 PKCS7_OP_SIGNER_RSA_KEY = 11;

constexpr UINT32 PKCS7_FLAGS_QUERY = 1;   // code 6
constexpr UINT32 PKCS7_FLAGS_DIGEST = 2;  // codes 1, 8, 9, 11: Data is the digest
constexpr UINT32 RSA_VERIFY_FLAGS = 1;

// Digest-algorithm byte of PKCS7_OP_DIGEST_ALGORITHM.
constexpr UINT8 PKCS7_DIGEST_SHA256 = 1;
constexpr UINT8 PKCS7_DIGEST_SHA384 = 2;
constexpr UINT8 PKCS7_DIGEST_SHA512 = 3;

struct SmmCryptoService;

// EFI_SUCCESS when Signature (PKCS#1 v1.5) is valid for Hash under PublicKey.
// Called with flags 1, key {gCryptoRsa2048KeyGuid, 256, modulus}, hash
// {gCryptoHashSha256Guid, 32, digest}.
using SMM_CRYPTO_VERIFY_RSA = EFI_STATUS(EFIAPI*)(SmmCryptoService* This, const CryptoBlob* PublicKey,
                                                  const CryptoBlob* Hash, const UINT8* Signature,
                                                  UINTN SignatureSize, UINT32 Flags);
// TrustedCert may be null (size 0). *Data and *DataSize are in and out.
using SMM_CRYPTO_PKCS7_OPERATION = EFI_STATUS(EFIAPI*)(SmmCryptoService* This, const UINT8* Pkcs7, UINTN Pkcs7Size,
                                                       const UINT8* TrustedCert, UINTN TrustedCertSize,
                                                       VOID** Data, UINTN* DataSize, UINT8 Operation,
                                                       UINT32 Flags);
// Digest of the concatenation of Count elements into Digest (32, 48 or 64
// bytes as the algorithm says).
using SMM_CRYPTO_HASH_DATA = EFI_STATUS(EFIAPI*)(SmmCryptoService* This, const EFI_GUID* HashAlgorithm, UINTN Count,
                                                 const VOID* const* Elements, const UINTN* Sizes, UINT8* Digest);

struct SmmCryptoService {
  SMM_CRYPTO_VERIFY_RSA VerifyRsa;
  SMM_CRYPTO_PKCS7_OPERATION Pkcs7Operation;
  SMM_CRYPTO_HASH_DATA HashData;
};
static_assert(sizeof(SmmCryptoService) == 24);
static_assert(__builtin_offsetof(SmmCryptoService, Pkcs7Operation) == 8);
static_assert(__builtin_offsetof(SmmCryptoService, HashData) == 16);

}  // namespace vs
