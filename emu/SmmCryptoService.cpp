#include "emu/SmmCryptoService.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/Platform.h"

namespace emu {

namespace {

struct Free {
  void operator()(PKCS7* P) const { PKCS7_free(P); }
  void operator()(X509* P) const { X509_free(P); }
  void operator()(X509_STORE* P) const { X509_STORE_free(P); }
  void operator()(X509_STORE_CTX* P) const { X509_STORE_CTX_free(P); }
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
  void operator()(EVP_PKEY_CTX* P) const { EVP_PKEY_CTX_free(P); }
  void operator()(EVP_MD_CTX* P) const { EVP_MD_CTX_free(P); }
  void operator()(BIGNUM* P) const { BN_free(P); }
  void operator()(OSSL_PARAM_BLD* P) const { OSSL_PARAM_BLD_free(P); }
  void operator()(OSSL_PARAM* P) const { OSSL_PARAM_free(P); }
  void operator()(unsigned char* P) const { OPENSSL_free(P); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

bool SameGuid(const EFI_GUID* A, const EFI_GUID& B) { return A != nullptr && std::memcmp(A, &B, sizeof(EFI_GUID)) == 0; }

// What a call hands back through *Data: lives until the next call.
std::vector<uint8_t>& Result() {
  static std::vector<uint8_t> R;
  return R;
}

// DER header length field (definite form).
void PutLength(std::vector<uint8_t>& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back(static_cast<uint8_t>(Length));
    return;
  }
  uint8_t Bytes[8];
  int N = 0;
  for (size_t L = Length; L != 0; L >>= 8) Bytes[N++] = static_cast<uint8_t>(L);
  Out.push_back(static_cast<uint8_t>(0x80 | N));
  while (N > 0) Out.push_back(Bytes[--N]);
}

// Encoded size of the element at P (identifier 0x30, definite length), or 0.
size_t ElementSize(const uint8_t* P, size_t Size, size_t* HeaderSize) {
  if (Size < 2 || P[0] != 0x30) return 0;
  size_t H = 2, L = P[1];
  if (L & 0x80) {
    size_t N = L & 0x7F;
    if (N == 0 || N > 4 || Size < 2 + N) return 0;
    L = 0;
    for (size_t I = 0; I < N; ++I) L = (L << 8) | P[2 + I];
    H += N;
  }
  if (L > Size - H) return 0;
  *HeaderSize = H;
  return H + L;
}

// The message as a PKCS7 object: a ContentInfo is taken as it is, a bare
// SignedData is wrapped in one first.
Owned<PKCS7> ParseMessage(const UINT8* Data, UINTN Size) {
  if (Data == nullptr || Size == 0 || Size > INT_MAX / 2) return nullptr;
  size_t H = 0;
  size_t Whole = ElementSize(Data, Size, &H);
  std::vector<uint8_t> Wrapped;
  const uint8_t* In = Data;
  long InSize = static_cast<long>(Size);
  if (Whole != 0 && H < Whole && Data[H] == 0x02) {
    static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> Explicit = {0xA0};
    PutLength(Explicit, Whole);
    Explicit.insert(Explicit.end(), Data, Data + Whole);
    Wrapped.push_back(0x30);
    PutLength(Wrapped, sizeof(kSignedDataOid) + Explicit.size());
    Wrapped.insert(Wrapped.end(), kSignedDataOid, kSignedDataOid + sizeof(kSignedDataOid));
    Wrapped.insert(Wrapped.end(), Explicit.begin(), Explicit.end());
    In = Wrapped.data();
    InSize = static_cast<long>(Wrapped.size());
  }
  Owned<PKCS7> P7(d2i_PKCS7(nullptr, &In, InSize));
  if (!P7 || !PKCS7_type_is_signed(P7.get()) || P7->d.sign == nullptr) return nullptr;
  return P7;
}

// The one signer of the message; messages with several signers are refused,
// since the answers of codes 9 and 11 would not be defined.
PKCS7_SIGNER_INFO* OnlySigner(PKCS7* P7) {
  STACK_OF(PKCS7_SIGNER_INFO)* Infos = PKCS7_get_signer_info(P7);
  if (Infos == nullptr || sk_PKCS7_SIGNER_INFO_num(Infos) != 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(Infos, 0);
}

const EVP_MD* SignerDigest(PKCS7_SIGNER_INFO* Si) {
  if (Si->digest_alg == nullptr) return nullptr;
  switch (OBJ_obj2nid(Si->digest_alg->algorithm)) {
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The signer certificate: from the message, else the trusted certificate
// when that is the one the signer info names.
X509* SignerCert(PKCS7* P7, PKCS7_SIGNER_INFO* Si, X509* Trusted) {
  if (X509* C = PKCS7_cert_from_signer_info(P7, Si)) return C;
  PKCS7_ISSUER_AND_SERIAL* Ias = Si->issuer_and_serial;
  if (Trusted != nullptr && Ias != nullptr && X509_NAME_cmp(X509_get_issuer_name(Trusted), Ias->issuer) == 0 &&
      ASN1_INTEGER_cmp(X509_get0_serialNumber(Trusted), Ias->serial) == 0) {
    return Trusted;
  }
  return nullptr;
}

// The signature of Si by Signer over the content whose digest is Digest: with
// signed attributes, their messageDigest must be Digest and the signature
// covers their DER; without, it covers the content itself.
bool SignatureMatches(PKCS7_SIGNER_INFO* Si, X509* Signer, const EVP_MD* Md, const UINT8* Digest, UINTN DigestSize) {
  if (Digest == nullptr || DigestSize != static_cast<UINTN>(EVP_MD_get_size(Md))) return false;
  EVP_PKEY* Key = X509_get0_pubkey(Signer);
  if (Key == nullptr || Si->enc_digest == nullptr) return false;
  const unsigned char* Sig = ASN1_STRING_get0_data(Si->enc_digest);
  size_t SigSize = static_cast<size_t>(ASN1_STRING_length(Si->enc_digest));
  STACK_OF(X509_ATTRIBUTE)* Attrs = PKCS7_get_signed_attributes(Si);
  if (Attrs != nullptr && sk_X509_ATTRIBUTE_num(Attrs) != 0) {
    ASN1_OCTET_STRING* Md1 = PKCS7_digest_from_attributes(Attrs);
    if (Md1 == nullptr || static_cast<UINTN>(ASN1_STRING_length(Md1)) != DigestSize ||
        std::memcmp(ASN1_STRING_get0_data(Md1), Digest, DigestSize) != 0) {
      return false;
    }
    unsigned char* Der = nullptr;
    int DerSize = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(Attrs), &Der, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    Owned<unsigned char> DerOwner(Der);
    if (DerSize <= 0) return false;
    Owned<EVP_MD_CTX> Ctx(EVP_MD_CTX_new());
    return Ctx && EVP_DigestVerifyInit(Ctx.get(), nullptr, Md, nullptr, Key) == 1 &&
           EVP_DigestVerify(Ctx.get(), Sig, SigSize, Der, static_cast<size_t>(DerSize)) == 1;
  }
  Owned<EVP_PKEY_CTX> Ctx(EVP_PKEY_CTX_new(Key, nullptr));
  return Ctx && EVP_PKEY_verify_init(Ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(Ctx.get(), Md) == 1 &&
         EVP_PKEY_verify(Ctx.get(), Sig, SigSize, Digest, DigestSize) == 1;
}

// Signer up to Trusted, through the certificates the message carries. No
// clock checks; Trusted is an anchor even when it is not self-signed.
bool ChainsTo(PKCS7* P7, X509* Signer, X509* Trusted) {
  Owned<X509_STORE> Store(X509_STORE_new());
  Owned<X509_STORE_CTX> Ctx(X509_STORE_CTX_new());
  if (!Store || !Ctx || X509_STORE_add_cert(Store.get(), Trusted) != 1) return false;
  STACK_OF(X509)* Untrusted = P7->d.sign->cert;
  if (X509_STORE_CTX_init(Ctx.get(), Store.get(), Signer, Untrusted) != 1) return false;
  X509_VERIFY_PARAM* Param = X509_STORE_CTX_get0_param(Ctx.get());
  X509_VERIFY_PARAM_set_flags(Param, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  return X509_verify_cert(Ctx.get()) == 1;
}

EFI_STATUS SetResult(const uint8_t* Bytes, size_t Size, VOID** Data, UINTN* DataSize) {
  std::vector<uint8_t>& R = Result();
  R.assign(Bytes, Bytes + Size);
  *Data = R.data();
  if (DataSize != nullptr) *DataSize = R.size();
  return EFI_SUCCESS;
}

EFI_STATUS DigestAlgorithm(const UINT8* Pkcs7, UINTN Pkcs7Size, VOID** Data, UINTN* DataSize) {
  Owned<PKCS7> P7 = ParseMessage(Pkcs7, Pkcs7Size);
  if (!P7) return EFI_SECURITY_VIOLATION;
  PKCS7_SIGNER_INFO* Si = OnlySigner(P7.get());
  if (Si == nullptr) return EFI_SECURITY_VIOLATION;
  const EVP_MD* Md = SignerDigest(Si);
  if (Md == nullptr) return EFI_UNSUPPORTED;
  uint8_t Code = Md == EVP_sha256() ? vs::PKCS7_DIGEST_SHA256
                                    : (Md == EVP_sha384() ? vs::PKCS7_DIGEST_SHA384 : vs::PKCS7_DIGEST_SHA512);
  return SetResult(&Code, 1, Data, DataSize);
}

EFI_STATUS SignedOperation(const UINT8* Pkcs7, UINTN Pkcs7Size, const UINT8* TrustedCert, UINTN TrustedCertSize,
                           VOID** Data, UINTN* DataSize, UINT8 Operation) {
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const bool NeedsTrusted = Operation == vs::PKCS7_OP_VERIFY || Operation == vs::PKCS7_OP_VERIFY_TRUSTED_SIGNER;
  Owned<X509> Trusted;
  if (NeedsTrusted) {
    if (TrustedCert == nullptr || TrustedCertSize == 0 || TrustedCertSize > INT_MAX) return EFI_INVALID_PARAMETER;
    const unsigned char* P = TrustedCert;
    Trusted.reset(d2i_X509(nullptr, &P, static_cast<long>(TrustedCertSize)));
    if (!Trusted) return EFI_SECURITY_VIOLATION;
  }
  Owned<PKCS7> P7 = ParseMessage(Pkcs7, Pkcs7Size);
  if (!P7) return EFI_SECURITY_VIOLATION;
  PKCS7_SIGNER_INFO* Si = OnlySigner(P7.get());
  if (Si == nullptr) return EFI_SECURITY_VIOLATION;
  const EVP_MD* Md = SignerDigest(Si);
  if (Md == nullptr) return EFI_SECURITY_VIOLATION;
  X509* Signer = SignerCert(P7.get(), Si, Trusted.get());
  if (Signer == nullptr) return EFI_SECURITY_VIOLATION;
  if (!SignatureMatches(Si, Signer, Md, static_cast<const UINT8*>(*Data), *DataSize)) return EFI_SECURITY_VIOLATION;

  switch (Operation) {
    case vs::PKCS7_OP_VERIFY:
      return ChainsTo(P7.get(), Signer, Trusted.get()) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    case vs::PKCS7_OP_VERIFY_TRUSTED_SIGNER:
      if (!ChainsTo(P7.get(), Signer, Trusted.get())) return EFI_SECURITY_VIOLATION;
      return SetResult(TrustedCert, TrustedCertSize, Data, DataSize);
    case vs::PKCS7_OP_SIGNER_ID: {
      unsigned char* Der = nullptr;
      int DerSize = i2d_X509(Signer, &Der);
      Owned<unsigned char> DerOwner(Der);
      uint8_t Id[32];
      if (DerSize <= 0 || EVP_Digest(Der, static_cast<size_t>(DerSize), Id, nullptr, EVP_sha256(), nullptr) != 1) {
        return EFI_SECURITY_VIOLATION;
      }
      return SetResult(Id, sizeof(Id), Data, DataSize);
    }
    case vs::PKCS7_OP_SIGNER_RSA_KEY: {
      EVP_PKEY* Key = X509_get0_pubkey(Signer);
      BIGNUM* N = nullptr;
      if (Key == nullptr || EVP_PKEY_get_base_id(Key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(Key) != 2048 ||
          EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &N) != 1) {
        return EFI_SECURITY_VIOLATION;
      }
      Owned<BIGNUM> NOwner(N);
      uint8_t Modulus[vs::CRYPTO_RSA2048_SIZE];
      if (BN_bn2binpad(N, Modulus, sizeof(Modulus)) != static_cast<int>(sizeof(Modulus))) return EFI_SECURITY_VIOLATION;
      return SetResult(Modulus, sizeof(Modulus), Data, DataSize);
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI Pkcs7Operation(vs::SmmCryptoService* This, const UINT8* Pkcs7, UINTN Pkcs7Size,
                                 const UINT8* TrustedCert, UINTN TrustedCertSize, VOID** Data, UINTN* DataSize,
                                 UINT8 Operation, UINT32 Flags) {
  if (This == nullptr || Pkcs7 == nullptr || Pkcs7Size == 0 || Data == nullptr || *Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Operation) {
    case vs::PKCS7_OP_DIGEST_ALGORITHM:
      if (Flags != vs::PKCS7_FLAGS_QUERY) return EFI_INVALID_PARAMETER;
      return DigestAlgorithm(Pkcs7, Pkcs7Size, Data, DataSize);
    case vs::PKCS7_OP_VERIFY:
    case vs::PKCS7_OP_VERIFY_TRUSTED_SIGNER:
    case vs::PKCS7_OP_SIGNER_ID:
    case vs::PKCS7_OP_SIGNER_RSA_KEY:
      if (Flags != vs::PKCS7_FLAGS_DIGEST) return EFI_INVALID_PARAMETER;
      return SignedOperation(Pkcs7, Pkcs7Size, TrustedCert, TrustedCertSize, Data, DataSize, Operation);
    default:
      return EFI_UNSUPPORTED;
  }
}

// RSA-2048 public key with the exponent 65537 that EFI_CERT_RSA2048 implies.
Owned<EVP_PKEY> Rsa2048Key(const UINT8* Modulus) {
  Owned<BIGNUM> N(BN_bin2bn(Modulus, static_cast<int>(vs::CRYPTO_RSA2048_SIZE), nullptr));
  Owned<BIGNUM> E(BN_new());
  Owned<OSSL_PARAM_BLD> Bld(OSSL_PARAM_BLD_new());
  if (!N || !E || !Bld || BN_set_word(E.get(), 65537) != 1 ||
      OSSL_PARAM_BLD_push_BN(Bld.get(), OSSL_PKEY_PARAM_RSA_N, N.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(Bld.get(), OSSL_PKEY_PARAM_RSA_E, E.get()) != 1) {
    return nullptr;
  }
  Owned<OSSL_PARAM> Params(OSSL_PARAM_BLD_to_param(Bld.get()));
  Owned<EVP_PKEY_CTX> Ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* Key = nullptr;
  if (!Params || !Ctx || EVP_PKEY_fromdata_init(Ctx.get()) != 1 ||
      EVP_PKEY_fromdata(Ctx.get(), &Key, EVP_PKEY_PUBLIC_KEY, Params.get()) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(Key);
}

EFI_STATUS EFIAPI VerifyRsa(vs::SmmCryptoService* This, const vs::CryptoBlob* PublicKey, const vs::CryptoBlob* Hash,
                            const UINT8* Signature, UINTN SignatureSize, UINT32 Flags) {
  if (This == nullptr || PublicKey == nullptr || Hash == nullptr || Signature == nullptr ||
      Flags != vs::RSA_VERIFY_FLAGS) {
    return EFI_INVALID_PARAMETER;
  }
  if (!SameGuid(&PublicKey->Algorithm, vs::gCryptoRsa2048KeyGuid) || PublicKey->Size != vs::CRYPTO_RSA2048_SIZE ||
      PublicKey->Data == nullptr || !SameGuid(&Hash->Algorithm, vs::gCryptoHashSha256Guid) ||
      Hash->Size != vs::CRYPTO_SHA256_SIZE || Hash->Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SignatureSize != vs::CRYPTO_RSA2048_SIZE) return EFI_SECURITY_VIOLATION;
  Owned<EVP_PKEY> Key = Rsa2048Key(PublicKey->Data);
  if (!Key) return EFI_SECURITY_VIOLATION;
  Owned<EVP_PKEY_CTX> Ctx(EVP_PKEY_CTX_new(Key.get(), nullptr));
  bool Ok = Ctx && EVP_PKEY_verify_init(Ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(Ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(Ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(Ctx.get(), Signature, SignatureSize, Hash->Data, Hash->Size) == 1;
  return Ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI HashData(vs::SmmCryptoService* This, const EFI_GUID* HashAlgorithm, UINTN Count,
                           const VOID* const* Elements, const UINTN* Sizes, UINT8* Digest) {
  if (This == nullptr || HashAlgorithm == nullptr || Digest == nullptr || (Count != 0 && (Elements == nullptr || Sizes == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  const EVP_MD* Md = SameGuid(HashAlgorithm, vs::gCryptoHashSha256Guid)   ? EVP_sha256()
                     : SameGuid(HashAlgorithm, vs::gCryptoHashSha384Guid) ? EVP_sha384()
                     : SameGuid(HashAlgorithm, vs::gCryptoHashSha512Guid) ? EVP_sha512()
                                                                          : nullptr;
  if (Md == nullptr) return EFI_UNSUPPORTED;
  Owned<EVP_MD_CTX> Ctx(EVP_MD_CTX_new());
  if (!Ctx || EVP_DigestInit_ex(Ctx.get(), Md, nullptr) != 1) return EFI_DEVICE_ERROR;
  for (UINTN I = 0; I < Count; ++I) {
    if (Sizes[I] != 0 && Elements[I] == nullptr) return EFI_INVALID_PARAMETER;
    if (Sizes[I] != 0 && EVP_DigestUpdate(Ctx.get(), Elements[I], Sizes[I]) != 1) return EFI_DEVICE_ERROR;
  }
  return EVP_DigestFinal_ex(Ctx.get(), Digest, nullptr) == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

vs::SmmCryptoService gService = {VerifyRsa, Pkcs7Operation, HashData};

}  // namespace

vs::SmmCryptoService* CryptoService() { return &gService; }

EFI_STATUS InstallCryptoService(Platform& P) { return P.InstallSmmProtocol(vs::gSmmCryptoServiceProtocolGuid, &gService); }

}  // namespace emu
