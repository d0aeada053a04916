// Authenticated-write verification: the time-based (EFI_VARIABLE_AUTHENTICATION_2)
// check with its signers, the counter-based delete, and duplicate removal on
// appends to the key databases. The cryptography is the crypto service's; every
// byte handed to it, and every stored list walked here, is bounds-checked first.
#include "varstore/secureboot/SecureBoot.h"
#include "varstore/secureboot/SignatureList.h"

namespace vs {

namespace {

constexpr UINT32 ATTR_AUTH_BITS = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// EFI_VARIABLE_AUTHENTICATION_2.
constexpr UINTN AUTH2_MIN_SIZE = 40;
constexpr UINTN AUTH2_OFF_LENGTH = 16;
constexpr UINTN AUTH2_OFF_CERT_TYPE = 22;
constexpr UINTN AUTH2_OFF_CERT_GUID = 24;
constexpr UINTN AUTH2_OFF_CERT_DATA = 40;
constexpr UINT32 WIN_CERT_GUID_HEADER = 24;  // dwLength, wRevision, wCertificateType, CertType

// EFI_VARIABLE_AUTHENTICATION (monotonic count), fixed 560 bytes.
constexpr UINTN AUTH1_SIZE = 560;
constexpr UINTN AUTH1_OFF_CERT_TYPE = 14;
constexpr UINTN AUTH1_OFF_CERT_GUID = 16;
constexpr UINTN AUTH1_OFF_PUBLIC_KEY = 48;
constexpr UINTN AUTH1_OFF_SIGNATURE = 304;

// The row is chosen by leap year and the column by the month number itself, 1 to 12, so column 0
// is filler.
constexpr INT32 kDaysBeforeMonth[2][14] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Century years are leap only when divisible by 400: 2000 is, 2100 is not.
bool IsLeap(UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// The first signature of the first stored list; false when that list cannot
// be walked or holds no whole signature.
bool FirstSignature(const UINT8* Data, UINTN Size, EFI_GUID* Type, const UINT8** SigData, UINTN* SigDataSize) {
  SignatureListWalk Walk = BeginSignatureLists(Data, Size);
  SignatureListView L;
  if (!NextSignatureList(&Walk, &L) || L.SignatureCount == 0) return false;
  *Type = L.SignatureType;
  *SigData = SignatureDataOf(L, 0);
  *SigDataSize = SignatureDataSize(L);
  return true;
}

// An empty value counts as absent, so callers that get true have at least one byte to walk.
bool StoredData(SecureBootState& S, const CHAR16* Name, const EFI_GUID& Guid, const UINT8** Data, UINTN* Size) {
  if (!S.Core.Find) return false;
  UINT32 Attributes = 0;
  if (S.Core.Find(S.Core.Context, Name, &Guid, &Attributes, Data, Size) != EFI_SUCCESS) return false;
  return *Data != nullptr && *Size != 0;
}

// Asks the crypto service which digest the PKCS#7 data uses, then hashes the signed fields with
// it. The result stays in S.Digest and S.DigestSize, which the signer checks read, so this must
// run before them.
EFI_STATUS ComputeSignedDigest(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 F, const UINT8* TimeStamp,
                               const UINT8* CertData, UINTN CertSize, const UINT8* Payload, UINTN PayloadSize) {
  SmmCryptoService* C = S.Crypto;
  UINT8 Zero = 0;
  VOID* Out = &Zero;
  UINTN OutSize = 1;
  EFI_STATUS Status =
      C->Pkcs7Operation(C, CertData, CertSize, nullptr, 0, &Out, &OutSize, PKCS7_OP_DIGEST_ALGORITHM, PKCS7_FLAGS_QUERY);
  if (EFI_ERROR(Status) || !Out) return EFI_UNSUPPORTED;
  const EFI_GUID* Algorithm = nullptr;
  UINTN DigestSize = 0;
  switch (*static_cast<const UINT8*>(Out)) {
    case PKCS7_DIGEST_SHA256: Algorithm = &gCryptoHashSha256Guid; DigestSize = CRYPTO_SHA256_SIZE; break;
    case PKCS7_DIGEST_SHA384: Algorithm = &gCryptoHashSha384Guid; DigestSize = CRYPTO_SHA384_SIZE; break;
    case PKCS7_DIGEST_SHA512: Algorithm = &gCryptoHashSha512Guid; DigestSize = CRYPTO_SHA512_SIZE; break;
    default: return EFI_UNSUPPORTED;
  }
  UINT8 Attributes[4];
  smmenv::WriteU32(Attributes, F);
  const VOID* Elements[5] = {Name, Guid, Attributes, TimeStamp, Payload};
  // The signer hashed these five pieces in this order, so changing the order or a size breaks
  // verification. The name goes in without its terminator: "PK" adds 4 bytes.
  UINTN Sizes[5] = {smmenv::StrLen(Name) * sizeof(CHAR16), sizeof(EFI_GUID), sizeof(Attributes), sizeof(EFI_TIME),
                    PayloadSize};
  Status = C->HashData(C, Algorithm, 5, Elements, Sizes, S.Digest);
  if (EFI_ERROR(Status)) return Status;
  S.DigestSize = DigestSize;
  return EFI_SUCCESS;
}

// Accepts only the key held in the first signature of the stored PK. The PK's type decides whether
// the signer is compared as a bare RSA key or as a certificate.
EFI_STATUS VerifyWithPk(SecureBootState& S, const UINT8* CertData, UINTN CertSize) {
  const UINT8* Pk = nullptr;
  UINTN PkSize = 0;
  if (!StoredData(S, u"PK", gEfiGlobalVariableGuid, &Pk, &PkSize)) return EFI_SECURITY_VIOLATION;
  EFI_GUID Type;
  const UINT8* Key = nullptr;
  UINTN KeySize = 0;
  if (!FirstSignature(Pk, PkSize, &Type, &Key, &KeySize)) return EFI_SECURITY_VIOLATION;
  UINT8 Operation = 0;
  const UINT8* Trusted = nullptr;
  UINTN TrustedSize = 0;
  if (GuidEqual(Type, gEfiCertRsa2048Guid)) {
    // No trusted certificate is passed for a bare key; the comparison below ties the signer to PK.
    Operation = PKCS7_OP_SIGNER_RSA_KEY;
  } else if (GuidEqual(Type, gEfiCertX509Guid)) {
    Operation = PKCS7_OP_VERIFY_TRUSTED_SIGNER;
    Trusted = Key;
    TrustedSize = KeySize;
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  // Out and OutSize carry the digest in and the signer's key or certificate back, so they are read
  // again after the call.
  VOID* Out = S.Digest;
  UINTN OutSize = S.DigestSize;
  SmmCryptoService* C = S.Crypto;
  EFI_STATUS Status = C->Pkcs7Operation(C, CertData, CertSize, Trusted, TrustedSize, &Out, &OutSize, Operation,
                                        PKCS7_FLAGS_DIGEST);
  // Length and bytes must both equal the stored key; comparing lengths first keeps CompareMem
  // within both buffers.
  if (EFI_ERROR(Status) || !Out || OutSize != KeySize || smmenv::CompareMem(Out, Key, KeySize) != 0)
    return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

// Tries each X.509 certificate in the named database as the trust anchor and stops at the first
// that verifies. A missing or empty database is a failure, which lets VerifyTimeBased move on to
// its next authority.
EFI_STATUS VerifyWithKeyDatabase(SecureBootState& S, const CHAR16* Name, const EFI_GUID& Guid, const UINT8* CertData,
                                 UINTN CertSize) {
  const UINT8* Db = nullptr;
  UINTN DbSize = 0;
  if (!StoredData(S, Name, Guid, &Db, &DbSize)) return EFI_SECURITY_VIOLATION;
  SmmCryptoService* C = S.Crypto;
  SignatureListWalk Walk = BeginSignatureLists(Db, DbSize);
  SignatureListView L;
  while (NextSignatureList(&Walk, &L)) {
    if (!GuidEqual(L.SignatureType, gEfiCertX509Guid)) continue;
    for (UINTN I = 0; I < L.SignatureCount; ++I) {
      // Set again for each certificate, because the call takes these by address and may change
      // them.
      VOID* Out = S.Digest;
      UINTN OutSize = S.DigestSize;
      if (C->Pkcs7Operation(C, CertData, CertSize, SignatureDataOf(L, I), SignatureDataSize(L), &Out, &OutSize, PKCS7_OP_VERIFY,
                            PKCS7_FLAGS_DIGEST) == EFI_SUCCESS)
        return EFI_SUCCESS;
    }
  }
  return EFI_SECURITY_VIOLATION;
}

// Private variables have no key database behind them: the signer's identifier is kept in
// Auth->KeyDigest on the first write and compared on later ones.
EFI_STATUS VerifyPrivateSigner(SecureBootState& S, const UINT8* CertData, UINTN CertSize, bool Stored, VarAuthInfo* Auth) {
  VOID* Out = S.Digest;
  UINTN OutSize = S.DigestSize;
  SmmCryptoService* C = S.Crypto;
  EFI_STATUS Status =
      C->Pkcs7Operation(C, CertData, CertSize, nullptr, 0, &Out, &OutSize, PKCS7_OP_SIGNER_ID, PKCS7_FLAGS_DIGEST);
  // The comparison and the copy below both take KEY_DIGEST_SIZE bytes, so a shorter identifier is
  // refused.
  if (EFI_ERROR(Status) || !Out || OutSize < KEY_DIGEST_SIZE) return EFI_SECURITY_VIOLATION;
  // The first signer owns the variable; later writes must come from it.
  if (Stored && !smmenv::ConstantTimeEqual(Out, Auth->KeyDigest, KEY_DIGEST_SIZE)) return EFI_SECURITY_VIOLATION;
  smmenv::CopyMem(Auth->KeyDigest, Out, KEY_DIGEST_SIZE);
  return EFI_SUCCESS;
}

// Checks the older monotonic-count descriptor. VerifyAuthenticatedWrite gets here only for a
// stored counter-based variable written with attributes 0, which is a delete.
EFI_STATUS VerifyCounterBasedDelete(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, VOID** Data,
                                    UINTN* DataSize, bool Stored, VarAuthInfo* Auth) {
  const UINT8* D = static_cast<const UINT8*>(*Data);
  const UINTN Size = *DataSize;
  // The 40-byte test comes first so that the type and GUID, which end at byte 32, can be read. The
  // full 560 bytes are required before the count, key and signature are used.
  if (Size < AUTH2_MIN_SIZE || smmenv::ReadU16(D + AUTH1_OFF_CERT_TYPE) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidEqual(smmenv::ReadGuid(D + AUTH1_OFF_CERT_GUID), gEfiCertTypeRsa2048Sha256Guid) || Size < AUTH1_SIZE)
    return EFI_SECURITY_VIOLATION;
  if (ClassifyKeyVar(Name, Guid) != KEY_VAR_PRIVATE) return EFI_INVALID_PARAMETER;
  UINT64 Count = smmenv::ReadU64(D);
  // The count must rise strictly: with 7 stored, 7 is refused as a replay and 8 goes on to the
  // signature check.
  if (Stored && Auth->AuthStamp >= Count) return EFI_SECURITY_VIOLATION;
  Auth->AuthStamp = Count;

  SmmCryptoService* C = S.Crypto;
  UINT8 CountBytes[8];
  smmenv::WriteU64(CountBytes, Count);
  // The signature covers the bytes after the descriptor followed by the count, so neither can be
  // changed alone.
  const VOID* Elements[2] = {D + AUTH1_SIZE, CountBytes};
  UINTN Sizes[2] = {Size - AUTH1_SIZE, sizeof(CountBytes)};
  if (EFI_ERROR(C->HashData(C, &gCryptoHashSha256Guid, 2, Elements, Sizes, S.Digest))) return EFI_SECURITY_VIOLATION;
  // The public key comes from the request itself, so a good signature only proves that the sender
  // holds the matching private key. The digest comparison below ties that key to the variable's
  // owner.
  CryptoBlob Key = {gCryptoRsa2048KeyGuid, CRYPTO_RSA2048_SIZE, D + AUTH1_OFF_PUBLIC_KEY};
  CryptoBlob Hash = {gCryptoHashSha256Guid, CRYPTO_SHA256_SIZE, S.Digest};
  if (EFI_ERROR(C->VerifyRsa(C, &Key, &Hash, D + AUTH1_OFF_SIGNATURE, CRYPTO_RSA2048_SIZE, RSA_VERIFY_FLAGS)))
    return EFI_SECURITY_VIOLATION;

  const VOID* KeyElement[1] = {D + AUTH1_OFF_PUBLIC_KEY};
  UINTN KeySize[1] = {CRYPTO_RSA2048_SIZE};
  EFI_STATUS Status = C->HashData(C, &gCryptoHashSha256Guid, 1, KeyElement, KeySize, S.KeyDigest);
  if (!EFI_ERROR(Status)) {
    if (Stored && !smmenv::ConstantTimeEqual(S.KeyDigest, Auth->KeyDigest, KEY_DIGEST_SIZE)) return EFI_SECURITY_VIOLATION;
    smmenv::CopyMem(Auth->KeyDigest, S.KeyDigest, KEY_DIGEST_SIZE);
  }
  *Data = const_cast<UINT8*>(D) + AUTH1_SIZE;
  *DataSize = Size - AUTH1_SIZE;
  return Status;
}

// Splits the input into time stamp, PKCS#7 data and payload, checks that the time moves forward,
// verifies the signer for this kind of variable, and points Data at the bare payload. Key database
// payloads are then checked as signature lists.
EFI_STATUS VerifyTimeBased(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid, UINT32 F, VOID** Data,
                           UINTN* DataSize, const VOID* OldData, UINTN OldDataSize, bool Stored, VarAuthInfo* Auth) {
  const UINT8* D = static_cast<const UINT8*>(*Data);
  const UINTN Size = *DataSize;
  if (Size < AUTH2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT32 Length = smmenv::ReadU32(D + AUTH2_OFF_LENGTH);
  // Size is at least 40 here, so the subtraction cannot wrap. The certificate length includes its
  // own 24-byte header and must end within the input.
  if (Length < WIN_CERT_GUID_HEADER || Length > Size - AUTH2_OFF_LENGTH) return EFI_SECURITY_VIOLATION;
  if (smmenv::ReadU16(D + AUTH2_OFF_CERT_TYPE) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidEqual(smmenv::ReadGuid(D + AUTH2_OFF_CERT_GUID), gEfiCertPkcs7Guid))
    return EFI_SECURITY_VIOLATION;
  // With Length 1024 and Size 1140, the payload starts at 1040, the PKCS#7 data takes 1000 bytes
  // and 100 payload bytes remain.
  const UINTN H = static_cast<UINTN>(Length) + AUTH2_OFF_LENGTH;
  const UINT8* CertData = D + AUTH2_OFF_CERT_DATA;
  const UINTN CertSize = Length - WIN_CERT_GUID_HEADER;
  const UINT8* Payload = D + H;
  const UINTN PayloadSize = Size - H;
  const bool Append = (F & EFI_VARIABLE_APPEND_WRITE) != 0;

  const bool Authorized = IsKeyChangeAuthorized(S);
  // An authorised delete of a stored variable needs neither a newer time stamp nor a signature,
  // and leaves the stored stamp alone.
  const bool AdminDelete = Authorized && Stored && PayloadSize == 0;
  const UINT64 OldStamp = Stored ? Auth->AuthStamp : 0;

  if (!AdminDelete) {
    EFI_TIME Time;
    smmenv::CopyMem(&Time, D, sizeof(Time));
    UINT64 T = 0;
    if (EFI_ERROR(TimeToSeconds(Time, &T))) {
      bool AnySet = false;
      // Bytes 0 to 6 are the year, month, day, hour, minute and second. If all are zero the stamp
      // counts as 0, which a replacing write can use only when nothing is stored yet.
      for (UINTN I = 0; I < 7; ++I) AnySet = AnySet || D[I] != 0;
      if (AnySet && !Append) return EFI_SECURITY_VIOLATION;
      T = 0;
    }
    if (Append) {
      // An append may carry an older time, but the stored stamp does not move back: 500 stored and
      // 300 given stays 500.
      if (Stored && Auth->AuthStamp > T) T = Auth->AuthStamp;
    } else {
      // Pad1, Nanosecond, TimeZone, Daylight, Pad2.
      for (UINTN I = 7; I < sizeof(EFI_TIME); ++I) {
        if (D[I] != 0) return EFI_SECURITY_VIOLATION;
      }
      // An equal stamp is refused too, so a signed write cannot be replayed over the value it
      // produced.
      if (Stored && Auth->AuthStamp >= T) return EFI_SECURITY_VIOLATION;
    }
    Auth->AuthStamp = T;
  }

  const KeyVarKind Kind = ClassifyKeyVar(Name, Guid);
  bool Verify = false;
  if (Kind == KEY_VAR_PRIVATE) {
    Verify = !AdminDelete;
  } else {
    if (!(F & EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
    // Without an enrolled PK there is no authority to check against, so key variables are then
    // accepted unsigned, as in Secure Boot setup mode.
    Verify = IsPkEnrolled(S) && !Authorized;
  }

  if (Verify) {
    // Fills S.Digest for whichever signer check the switch selects.
    if (EFI_ERROR(ComputeSignedDigest(S, Name, Guid, F, D, CertData, CertSize, Payload, PayloadSize)))
      return EFI_SECURITY_VIOLATION;
    EFI_STATUS Status = EFI_SECURITY_VIOLATION;
    switch (Kind) {
      case KEY_VAR_PK:
      case KEY_VAR_KEK:
        Status = VerifyWithPk(S, CertData, CertSize);
        break;
      case KEY_VAR_SECURITY_DATABASE:
        // KEK is tried first and PK is the fallback. OS recovery variables put "dbr" ahead of the
        // same two.
        Status = VerifyWithKeyDatabase(S, u"KEK", gEfiGlobalVariableGuid, CertData, CertSize);
        if (EFI_ERROR(Status)) Status = VerifyWithPk(S, CertData, CertSize);
        break;
      case KEY_VAR_OS_RECOVERY:
        Status = VerifyWithKeyDatabase(S, u"dbr", gEfiImageSecurityDatabaseGuid, CertData, CertSize);
        if (EFI_ERROR(Status)) Status = VerifyWithKeyDatabase(S, u"KEK", gEfiGlobalVariableGuid, CertData, CertSize);
        if (EFI_ERROR(Status)) Status = VerifyWithPk(S, CertData, CertSize);
        break;
      case KEY_VAR_PRIVATE:
        Status = VerifyPrivateSigner(S, CertData, CertSize, Stored, Auth);
        break;
    }
    // Every verification failure becomes one status, so the caller does not learn which authority
    // refused.
    if (EFI_ERROR(Status)) return EFI_SECURITY_VIOLATION;
  }

  *Data = const_cast<UINT8*>(Payload);
  *DataSize = PayloadSize;
  // An empty payload has no lists to check, and these two kinds are not required to hold signature
  // lists.
  if (PayloadSize == 0 || Kind == KEY_VAR_OS_RECOVERY || Kind == KEY_VAR_PRIVATE) return EFI_SUCCESS;

  UINTN Lists = 0;
  EFI_STATUS Status = ValidateSignatureLists(*S.Env, Payload, PayloadSize, &Lists);
  if (EFI_ERROR(Status)) return Status;
  // PK is a single key, so it may hold only one list, and the check further down also refuses
  // appending to it.
  if (Kind == KEY_VAR_PK && Lists > 1) return EFI_INVALID_PARAMETER;
  if (!Append) return EFI_SUCCESS;
  if (Kind == KEY_VAR_PK) return EFI_INVALID_PARAMETER;

  // Duplicates are removed from a copy: the caller's bytes stay as given.
  if (PayloadSize > sizeof(S.PayloadCopy)) return EFI_OUT_OF_RESOURCES;
  // The copy lives in S, so the returned Data is valid only until the next append overwrites it.
  smmenv::CopyMem(S.PayloadCopy, Payload, PayloadSize);
  UINTN Left = PayloadSize;
  Status = RemoveDuplicateSignatures(S.PayloadCopy, &Left, static_cast<const UINT8*>(OldData), OldDataSize);
  *Data = S.PayloadCopy;
  *DataSize = Left;
  if (Status == EFI_ALREADY_STARTED) {
    // Every appended signature was already stored. If the stamp moved forward, the write still
    // succeeds with zero bytes so the newer time can be kept; otherwise there is nothing to
    // change.
    if (Auth->AuthStamp != OldStamp) {
      *DataSize = 0;
      return EFI_SUCCESS;
    }
    return EFI_ALREADY_STARTED;
  }
  return Status;
}

}  // namespace

// Gives whole seconds since 1970-01-01. Nanoseconds, time zone and daylight fields do not take
// part, and Seconds is 0 on failure.
EFI_STATUS TimeToSeconds(const EFI_TIME& Time, UINT64* Seconds) {
  *Seconds = 0;
  // These ranges also keep Month inside the table and Day - 1 from going below zero in the sum.
  if (Time.Year < 1970 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31 || Time.Hour > 23 ||
      Time.Minute > 59 || Time.Second > 60)
    return EFI_INVALID_PARAMETER;
  UINT64 Total = 0;
  for (UINT32 Y = 1970; Y < Time.Year; ++Y) Total += (IsLeap(Y) ? 366ULL : 365ULL) * 86400ULL;
  const INT32 Before = kDaysBeforeMonth[IsLeap(Time.Year) ? 1 : 0][Time.Month];
  // For 1972-03-01 00:00:00 the years 1970 and 1971 give 730 days, the leap row gives 60 and Day -
  // 1 gives 0: 790 days, or 68256000 seconds.
  Total += (static_cast<UINT64>(Before) + Time.Day - 1) * 86400ULL + Time.Hour * 3600ULL + Time.Minute * 60ULL + Time.Second;
  *Seconds = Total;
  return EFI_SUCCESS;
}

// Entry point: decides from the requested and the stored attributes whether a write needs
// authentication and which descriptor it must carry. On success Data and DataSize describe the
// payload without its descriptor.
EFI_STATUS VerifyAuthenticatedWrite(SecureBootState& S, const CHAR16* Name, const EFI_GUID* Guid,
                                    const UINT32* Attributes, VOID** Data, UINTN* DataSize, const VOID* OldData,
                                    UINTN OldDataSize, VarAuthInfo* Auth) {
  const UINT32 A = *Attributes;
  const UINT32 K = Auth->AuthFlags & ATTR_AUTH_BITS;
  // New counter-based writes are refused, so the counter path serves only deletes of variables
  // already stored that way.
  if (A & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  // Neither the request nor the stored variable is authenticated, so the data passes through
  // unchanged.
  if (!(A & ATTR_AUTH_BITS) && K == 0) return EFI_SUCCESS;
  // A stored authenticated variable is rewritten with its own kind or deleted with attributes 0.
  if (K != 0 && A != 0 && (A & K) == 0) return EFI_SECURITY_VIOLATION;
  // Even a delete must carry a descriptor, so an authenticated request is never empty.
  if (*DataSize == 0 || !*Data) return EFI_SECURITY_VIOLATION;
  if (!S.Crypto) return EFI_UNSUPPORTED;
  const bool Stored = OldData != nullptr || K != 0;
  // Merging in the stored bits lets a delete with attributes 0 reach the right check. The merged
  // value is also the one hashed by ComputeSignedDigest.
  const UINT32 F = A | K;
  if (F & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
    return VerifyTimeBased(S, Name, Guid, F, Data, DataSize, OldData, OldDataSize, Stored, Auth);
  return VerifyCounterBasedDelete(S, Name, Guid, Data, DataSize, Stored, Auth);
}

}  // namespace vs
