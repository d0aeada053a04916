// Signed appends through SetVariable on an emulated machine in User mode: a db
// append of 100 certificates onto 100 stored, and a dbx append of 500 SHA-256
// hashes onto 500 stored. The crypto service is wrapped so the time spent in
// it is reported apart ("crypto_ms"); the rest ("driver_ms") is the driver's
// own work: descriptor checks, list validation, duplicate removal, the write.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "varstore/secureboot/SecureBoot.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// 0x27 is non-volatile (0x01), boot service (0x02) and runtime (0x04) access plus time-based
// authenticated write (0x20), so a write with these attributes carries the signed header that
// Signed() builds.
constexpr UINT32 kKey = 0x27;
constexpr UINT32 kAppend = kKey | EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kOwner = {0x0B0B0B0B, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};

struct Id {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  Bytes Der;
};

// Type only selects between two cases: EVP_PKEY_RSA gives a 2048-bit RSA key, and every other
// value gives Ed25519.
EVP_PKEY* NewKey(int Type) {
  EVP_PKEY* K = Type == EVP_PKEY_RSA ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!K) throw std::runtime_error("key generation");
  return K;
}

// Self-signed; Ed25519 keys keep certificates small (about 250 bytes), so 200
// of them fit one variable.
Id SelfSigned(const std::string& Name, int Type, long Serial) {
  Id I;
  I.Key = NewKey(Type);
  I.Cert = X509_new();
  // X.509 versions are encoded from zero, so 2 means v3.
  X509_set_version(I.Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(I.Cert), Serial);
  X509_NAME* N = X509_NAME_new();
  X509_NAME_add_entry_by_txt(N, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Name.c_str()), -1, -1, 0);
  X509_set_subject_name(I.Cert, N);
  X509_set_issuer_name(I.Cert, N);
  // Both setters copied the name, so the local one can be freed here.
  X509_NAME_free(N);
  ASN1_TIME_set_string(X509_getm_notBefore(I.Cert), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(I.Cert), "20491231235959Z");
  X509_set_pubkey(I.Cert, I.Key);
  // Signing covers the encoded fields, so it comes after the last of them is set. Ed25519 has its
  // hash built in and OpenSSL expects a null digest for it.
  if (!X509_sign(I.Cert, I.Key, Type == EVP_PKEY_RSA ? EVP_sha256() : nullptr)) throw std::runtime_error("sign cert");
  int Len = i2d_X509(I.Cert, nullptr);
  I.Der.resize(static_cast<size_t>(Len));
  // i2d_X509 advances the pointer it is given past the bytes written, so it gets a copy and not
  // the vector's own pointer. The earlier call with null only returned the length.
  unsigned char* P = I.Der.data();
  i2d_X509(I.Cert, &P);
  return I;
}

void Put(Bytes& B, const void* P, size_t N) {
  const uint8_t* S = static_cast<const uint8_t*>(P);
  B.insert(B.end(), S, S + N);
}

// Builds one EFI_SIGNATURE_LIST. Data must not be empty, and each element must be as long as the
// first, because the list holds a single entry size. The 28 bytes are the type GUID and three
// 32-bit sizes; each entry is a 16-byte owner GUID and its data. For 500 hashes of 32 bytes,
// SigSize is 48 and ListSize is 28 + 48 * 500 = 24028.
Bytes List(const EFI_GUID& Type, const std::vector<Bytes>& Data) {
  Bytes B;
  UINT32 SigSize = static_cast<UINT32>(16 + Data[0].size());
  UINT32 ListSize = static_cast<UINT32>(28 + SigSize * Data.size());
  UINT32 Zero = 0;
  Put(B, &Type, 16);
  Put(B, &ListSize, 4);
  Put(B, &Zero, 4);
  Put(B, &SigSize, 4);
  for (const Bytes& D : Data) {
    Put(B, &kOwner, 16);
    Put(B, D.data(), D.size());
  }
  return B;
}

// EFI_VARIABLE_AUTHENTICATION_2 signed by Signer over the time-based content.
Bytes Signed(const Id& Signer, const std::u16string& Name, const EFI_GUID& Guid, UINT32 Attributes, uint16_t Year,
             const Bytes& Payload) {
  // The fields not set below stay zero; UEFI requires that of the nanosecond, time zone, daylight
  // and pad fields in a time-based authenticated write.
  EFI_TIME T{};
  T.Year = Year;
  T.Month = 1;
  T.Day = 1;
  Bytes Content;
  // The order of these five parts is fixed by UEFI, and the name goes in without its terminating
  // null. Attributes must equal those later passed to SetVariable, append bit included, or the
  // signature does not match.
  Put(Content, Name.data(), Name.size() * 2);
  Put(Content, &Guid, 16);
  Put(Content, &Attributes, 4);
  Put(Content, &T, 16);
  Put(Content, Payload.data(), Payload.size());
  BIO* In = BIO_new_mem_buf(Content.data(), static_cast<int>(Content.size()));
  // Detached leaves the content out of the signature, binary prevents line-end translation, and
  // without signed attributes the signature is made directly over the content's digest.
  PKCS7* P7 = PKCS7_sign(Signer.Cert, Signer.Key, nullptr, In, PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR);
  BIO_free(In);
  if (!P7) throw std::runtime_error("PKCS7_sign");
  int Len = i2d_PKCS7(P7, nullptr);
  Bytes Der(static_cast<size_t>(Len));
  unsigned char* P = Der.data();
  i2d_PKCS7(P7, &P);
  PKCS7_free(P7);
  Bytes B;
  Put(B, &T, 16);
  // The length counts its own 8-byte header, the 16-byte type GUID and the DER signature, but
  // neither the timestamp before it nor the payload after it. A signature of 1000 bytes gives
  // 1024.
  UINT32 Length = static_cast<UINT32>(24 + Der.size());
  UINT16 Revision = 0x0200, Type = 0x0EF1;
  Put(B, &Length, 4);
  Put(B, &Revision, 2);
  Put(B, &Type, 2);
  Put(B, &vs::gEfiCertPkcs7Guid, 16);
  Put(B, Der.data(), Der.size());
  Put(B, Payload.data(), Payload.size());
  return B;
}

// The crypto service with the time spent inside it counted.
struct TimedCrypto {
  vs::SmmCryptoService Table;  // first: the driver calls through it
  vs::SmmCryptoService* Real;
  Clock::duration Spent{};

  // The cast from the table pointer back to the wrapper holds only while Table sits at offset
  // zero.
  static TimedCrypto* Self(vs::SmmCryptoService* T) { return reinterpret_cast<TimedCrypto*>(T); }
  static EFI_STATUS EFIAPI VerifyRsa(vs::SmmCryptoService* T, const vs::CryptoBlob* K, const vs::CryptoBlob* H,
                                     const UINT8* S, UINTN N, UINT32 F) {
    auto Start = Clock::now();
    // The real service receives its own table pointer, not the wrapper's, since it may find its
    // state through it. The other two wrappers do the same.
    EFI_STATUS R = Self(T)->Real->VerifyRsa(Self(T)->Real, K, H, S, N, F);
    Self(T)->Spent += Clock::now() - Start;
    return R;
  }
  static EFI_STATUS EFIAPI Pkcs7(vs::SmmCryptoService* T, const UINT8* P, UINTN PS, const UINT8* C, UINTN CS, VOID** D,
                                 UINTN* DS, UINT8 Op, UINT32 F) {
    auto Start = Clock::now();
    EFI_STATUS R = Self(T)->Real->Pkcs7Operation(Self(T)->Real, P, PS, C, CS, D, DS, Op, F);
    Self(T)->Spent += Clock::now() - Start;
    return R;
  }
  static EFI_STATUS EFIAPI Hash(vs::SmmCryptoService* T, const EFI_GUID* A, UINTN N, const VOID* const* E, const UINTN* S,
                                UINT8* D) {
    auto Start = Clock::now();
    EFI_STATUS R = Self(T)->Real->HashData(Self(T)->Real, A, N, E, S, D);
    Self(T)->Spent += Clock::now() - Start;
    return R;
  }
};

// After Restart() the driver holds a pointer to Timed.Table inside this object, so a Rig must stay
// where it is while its machine runs.
struct Rig {
  Id Pk = SelfSigned("Bench PK", EVP_PKEY_RSA, 1);
  Id Kek = SelfSigned("Bench KEK", EVP_PKEY_RSA, 2);
  std::unique_ptr<emu::Machine> M;
  Bytes Snapshot;
  TimedCrypto Timed{};

  static emu::MachineConfig Config() {
    emu::MachineConfig C;
    C.Platform.SmramSize = 32u << 20;
    C.FlashVariables.push_back(emu::DefaultSecureBootSetup());  // no "SystemAccess": every key write is verified
    C.SecureBootSettings = false;
    return C;
  }

  void Set(const std::u16string& Name, const EFI_GUID& Guid, UINT32 A, const Bytes& Data) {
    if (M->SetVariable(Name, Guid, A, Data) != EFI_SUCCESS) throw std::runtime_error("set up write refused");
  }

  // KEK, then the stored database, then PK; the flash is kept for restarts.
  Rig(const std::u16string& Name, const Bytes& Stored) {
    M = std::make_unique<emu::Machine>(Config());
    if (M->Boot() != EFI_SUCCESS) throw std::runtime_error("boot");
    // With no PK enrolled the platform is in setup mode; writing PK ends that, so it comes last.
    // The 2024 timestamps leave room for the later one on the append.
    Set(u"KEK", gEfiGlobalVariableGuid, kKey, Signed(Pk, u"KEK", gEfiGlobalVariableGuid, kKey, 2024, List(gEfiCertX509Guid, {Kek.Der})));
    Set(Name, gEfiImageSecurityDatabaseGuid, kKey, Signed(Kek, Name, gEfiImageSecurityDatabaseGuid, kKey, 2024, Stored));
    Set(u"PK", gEfiGlobalVariableGuid, kKey, Signed(Pk, u"PK", gEfiGlobalVariableGuid, kKey, 2024, List(gEfiCertX509Guid, {Pk.Der})));
    Snapshot = M->Flash().Snapshot();
  }

  // Back to the stored state (a fresh boot on the kept flash), with the timed service.
  void Restart() {
    M->Flash().RestoreSnapshot(Snapshot);
    if (M->Reboot() != EFI_SUCCESS) throw std::runtime_error("reboot");
    vs::SecureBootState& S = M->Driver()->SecureBoot;
    // Real must never become the wrapper itself, or each forwarded call would call itself without
    // end.
    if (S.Crypto != &Timed.Table) Timed.Real = S.Crypto;
    Timed.Table = {&TimedCrypto::VerifyRsa, &TimedCrypto::Pkcs7, &TimedCrypto::Hash};
    S.Crypto = &Timed.Table;
  }
};

void RunAppend(benchmark::State& State, Rig& R, const std::u16string& Name, const Bytes& Data, size_t Expected) {
  Clock::duration Total{}, Crypto{};
  for (auto _ : State) {
    State.PauseTiming();
    R.Restart();
    // Spent accumulates across calls. Without this reset, two iterations of 3 ms each would be
    // summed as 3 + 6 = 9 ms.
    R.Timed.Spent = {};
    State.ResumeTiming();
    // A separate clock brackets just the SetVariable call, so that Spent can be subtracted from
    // the same interval to give driver_ms.
    auto Start = Clock::now();
    EFI_STATUS S = R.M->SetVariable(Name, gEfiImageSecurityDatabaseGuid, kAppend, Data);
    Total += Clock::now() - Start;
    Crypto += R.Timed.Spent;
    if (S != EFI_SUCCESS) {
      State.SkipWithError("append refused");
      return;
    }
  }
  std::vector<uint8_t> After;
  R.M->GetVariable(Name, gEfiImageSecurityDatabaseGuid, &After);
  // Stored and added entries are all distinct, so the result should be exactly their combined
  // size. A smaller one would mean that entries were dropped. Only the last iteration's result is
  // read back.
  if (After.size() != Expected) State.SkipWithError("unexpected stored size");
  const double N = static_cast<double>(State.iterations());
  const double TotalMs = std::chrono::duration<double, std::milli>(Total).count() / N;
  const double CryptoMs = std::chrono::duration<double, std::milli>(Crypto).count() / N;
  State.counters["crypto_ms"] = CryptoMs;
  State.counters["driver_ms"] = TotalMs - CryptoMs;
  State.counters["stored_bytes"] = static_cast<double>(After.size());
}

void DbAppend100Onto100(benchmark::State& State) {
  std::vector<Bytes> Stored, Added;
  // Each certificate gets a list of its own, because DER lengths may differ while one list allows
  // a single entry size.
  for (int I = 0; I < 100; ++I) Stored.push_back(List(gEfiCertX509Guid, {SelfSigned("db " + std::to_string(1000 + I), EVP_PKEY_ED25519, 1000 + I).Der}));
  for (int I = 0; I < 100; ++I) Added.push_back(List(gEfiCertX509Guid, {SelfSigned("db " + std::to_string(2000 + I), EVP_PKEY_ED25519, 2000 + I).Der}));
  Bytes StoredBytes, AddedBytes;
  for (const Bytes& B : Stored) StoredBytes.insert(StoredBytes.end(), B.begin(), B.end());
  for (const Bytes& B : Added) AddedBytes.insert(AddedBytes.end(), B.begin(), B.end());
  Rig R(u"db", StoredBytes);
  // The 2025 timestamp is later than the stored 2024 one, and the signer is the KEK enrolled by
  // the Rig.
  Bytes Data = Signed(R.Kek, u"db", gEfiImageSecurityDatabaseGuid, kAppend, 2025, AddedBytes);
  RunAppend(State, R, u"db", Data, StoredBytes.size() + AddedBytes.size());
}

Bytes Hash(uint32_t Seed) {
  Bytes H(32);
  for (size_t I = 0; I < H.size(); ++I) H[I] = static_cast<uint8_t>((Seed * 2654435761u) >> (I % 4 * 8)) ^ static_cast<uint8_t>(I);
  std::memcpy(H.data(), &Seed, 4);
  return H;
}

void DbxAppend500Onto500(benchmark::State& State) {
  std::vector<Bytes> Stored, Added;
  for (uint32_t I = 0; I < 500; ++I) Stored.push_back(Hash(I));
  // Seeds 500 to 999 do not overlap the stored 0 to 499, so duplicate removal has to compare the
  // entries but finds none to drop.
  for (uint32_t I = 500; I < 1000; ++I) Added.push_back(Hash(I));
  Bytes StoredBytes = List(gEfiCertSha256Guid, Stored);
  Bytes AddedBytes = List(gEfiCertSha256Guid, Added);
  Rig R(u"dbx", StoredBytes);
  Bytes Data = Signed(R.Kek, u"dbx", gEfiImageSecurityDatabaseGuid, kAppend, 2025, AddedBytes);
  // Both lists are 24028 bytes, so 48056 are expected: the appended list keeps its own header and
  // is not merged into the stored one.
  RunAppend(State, R, u"dbx", Data, StoredBytes.size() + AddedBytes.size());
}

BENCHMARK(DbAppend100Onto100)->Unit(benchmark::kMillisecond);
BENCHMARK(DbxAppend500Onto500)->Unit(benchmark::kMillisecond);

}  // namespace
