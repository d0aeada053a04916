// Authenticated writes with hostile descriptors and payloads, through the SMM
// variable protocol's SetVariable, to a driver booted once in User mode (PK,
// KEK and db enrolled, the pre-boot window closed) with the OpenSSL crypto
// service. Byte 0 picks the variable, bytes 1-4 the attributes (their low 7 bits, the
// time-based bit always added), the rest is the data. Each input's data sits
// at the end of an exactly sized heap block and must come back unchanged.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/Machine.h"
#include "uefi/UefiSignature.h"
#include "varstore/secureboot/SecureBoot.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr EFI_GUID kVendor = {0x5A17C0DE, 0x1234, 0x4321, {0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

Bytes CertDer(const char* Name, long Serial) {
  EVP_PKEY* K = EVP_RSA_gen(2048);
  X509* X = X509_new();
  X509_set_version(X, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(X), Serial);
  X509_NAME* N = X509_NAME_new();
  X509_NAME_add_entry_by_txt(N, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Name), -1, -1, 0);
  X509_set_subject_name(X, N);
  X509_set_issuer_name(X, N);
  X509_NAME_free(N);
  ASN1_TIME_set_string(X509_getm_notBefore(X), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(X), "20491231235959Z");
  X509_set_pubkey(X, K);
  X509_sign(X, K, EVP_sha256());
  Bytes D(static_cast<size_t>(i2d_X509(X, nullptr)));
  unsigned char* P = D.data();
  i2d_X509(X, &P);
  X509_free(X);
  EVP_PKEY_free(K);
  return D;
}

Bytes List(const EFI_GUID& Type, const Bytes& Data) {
  Bytes B(28, 0);
  const uint32_t Sig = static_cast<uint32_t>(16 + Data.size()), Size = 28 + Sig;
  std::memcpy(B.data(), &Type, 16);
  std::memcpy(B.data() + 16, &Size, 4);
  std::memcpy(B.data() + 24, &Sig, 4);
  B.insert(B.end(), 16, 0x33);
  B.insert(B.end(), Data.begin(), Data.end());
  return B;
}

emu::StoreVariable Var(const std::u16string& Name, const EFI_GUID& Guid, Bytes Data) {
  emu::StoreVariable V;
  V.Name = Name;
  V.Guid = Guid;
  V.Attributes = 0x27;
  V.Data = std::move(Data);
  return V;
}

emu::Machine& World() {
  static std::unique_ptr<emu::Machine> M = [] {
    emu::MachineConfig C;
    C.Platform.SmramSize = 16u << 20;
    C.Platform.PoisonSmram = false;
    C.Flash.AreaSize = 0x20000;
    C.Flash.AreaCount = 2;
    Bytes Db = List(gEfiCertX509Guid, CertDer("Fuzz DB", 3));
    Bytes Hashes = List(gEfiCertSha256Guid, Bytes(32, 0x44));
    Db.insert(Db.end(), Hashes.begin(), Hashes.end());
    C.FlashVariables = {
        Var(u"PK", gEfiGlobalVariableGuid, List(gEfiCertX509Guid, CertDer("Fuzz PK", 1))),
        Var(u"KEK", gEfiGlobalVariableGuid, List(gEfiCertX509Guid, CertDer("Fuzz KEK", 2))),
        Var(u"db", gEfiImageSecurityDatabaseGuid, Db),
    };
    auto P = std::make_unique<emu::Machine>(C);
    if (!P->Valid() || P->Boot() != EFI_SUCCESS) abort();
    return P;
  }();
  return *M;
}

void CloseWindow(emu::Machine& M) {
  static uint64_t Token;
  M.InstallSmmProtocol(vs::gPreBootWindowEndGuid, &Token);
}

struct Target {
  const char16_t* Name;
  const EFI_GUID* Guid;
};

const Target kTargets[] = {
    {u"PK", &gEfiGlobalVariableGuid},          {u"KEK", &gEfiGlobalVariableGuid},
    {u"db", &gEfiImageSecurityDatabaseGuid},   {u"dbx", &gEfiImageSecurityDatabaseGuid},
    {u"dbr", &gEfiImageSecurityDatabaseGuid},  {u"OsRecovery0001", &kVendor},
    {u"Owned", &kVendor},                      {u"OsRecoveryOrder", &gEfiGlobalVariableGuid},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 5 || Size - 5 > 0x10000) return 0;
  emu::Machine& M = World();
  static uint64_t Inputs = 0;
  if (Inputs++ % 4096 == 0) {
    if (Inputs > 1 && M.Reboot() != EFI_SUCCESS) abort();
    CloseWindow(M);
  }
  const Target& T = kTargets[Data[0] % (sizeof(kTargets) / sizeof(kTargets[0]))];
  uint32_t Attributes;
  std::memcpy(&Attributes, Data + 1, 4);
  Attributes = (Attributes & 0x7F) | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const size_t Length = Size - 5;
  std::unique_ptr<uint8_t[]> Block(new uint8_t[Length ? Length : 1]);
  std::memcpy(Block.get(), Data + 5, Length);
  std::u16string Name(T.Name);
  EFI_GUID Guid = *T.Guid;
  vs::VariableServicesTable* Smm = M.SmmVariable();
  if (!Smm) abort();
  M.MakeCurrent();
  Smm->SetVariable(reinterpret_cast<CHAR16*>(Name.data()), &Guid, Attributes, Length, Length ? Block.get() : nullptr);
  if (Length && std::memcmp(Block.get(), Data + 5, Length) != 0) abort();  // the caller's bytes are never changed
  return 0;
}
