// Reads each input as an X.509 certificate, a DER header, an OID and a
// validity time, from an exactly sized heap copy (a read past the input is an
// address-sanitizer report). An accepted certificate must describe itself
// with pointers inside the input and texts inside the scratch heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smmenv/SmmEnv.h"
#include "testsupport/CertHeapEnv.h"
#include "varstore/secureboot/Der.h"

namespace {

struct World : vstest::CertHeapEnv {
  World() : vstest::CertHeapEnv(false) {
    if (Status != EFI_SUCCESS) abort();
  }
};

void Inside(const void* P, uint64_t N, const uint8_t* Begin, size_t Size) {
  const uint8_t* B = static_cast<const uint8_t*>(P);
  if (B < Begin || N > Size || B > Begin + (Size - N)) abort();
}

void CheckName(const vs::X509NameInfo& N, const smmenv::CertHeapHeader* Heap) {
  if (N.Count > vs::X509_NAME_MAX_ENTRIES) abort();
  const uint8_t* Lo = Heap->DataBase;
  const uint8_t* Hi = Heap->DataBase + Heap->DataSize;
  for (uint64_t I = 0; I < N.Count; ++I) {
    const uint8_t* T = reinterpret_cast<const uint8_t*>(N.Entries[I].Text);
    if (T < Lo || T >= Hi || N.Entries[I].Kind < 1 || N.Entries[I].Kind > 7) abort();
    if (std::memchr(T, 0, static_cast<size_t>(Hi - T)) == nullptr) abort();
  }
  if (N.Email != nullptr) {
    const uint8_t* T = reinterpret_cast<const uint8_t*>(N.Email);
    if (T < Lo || T >= Hi) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static World* W = new World;
  std::vector<uint8_t> In(Data, Data + Size);
  const uint8_t* B = In.empty() ? nullptr : In.data();
  const uint8_t* E = B ? B + Size : nullptr;

  smmenv::CertHeapReset(W->Env);
  if (const vs::X509CertInfo* C = vs::ReadX509Certificate(W->Env, B, Size)) {
    Inside(C->Encoded, C->EncodedLength, B, Size);
    Inside(C->Tbs, C->TbsLength, B, Size);
    Inside(C->PublicKey, C->PublicKeyLength, B, Size);
    Inside(C->Signature, C->SignatureLength, B, Size);
    if (C->Version > 2 || C->SerialLength > 20) abort();
    if (C->TbsSignatureAlgorithm.Count > vs::OID_MAX_ARCS || C->SignatureAlgorithm.Count > vs::OID_MAX_ARCS) abort();
    CheckName(C->Issuer, W->Env.CertHeap);
    CheckName(C->Subject, W->Env.CertHeap);
  }
  smmenv::CertHeapReset(W->Env);

  vs::DerTlv T;
  if (vs::ReadDerHeader(B, Size, &T) == 0) Inside(T.Content, T.Length, B, Size);
  vs::OidArcs O;
  const uint8_t* Next = nullptr;
  if (B && vs::DerReadOid(B, E, &O, &Next) == 0 && (O.Count > vs::OID_MAX_ARCS || Next <= B || Next > E)) abort();
  INT64 S;
  for (UINT32 Tag : {vs::DER_TAG_UTC_TIME, vs::DER_TAG_GENERALIZED_TIME}) {
    if (B && vs::DerTimeToSeconds(reinterpret_cast<const CHAR8*>(B), Size, Tag, &S) == 0 && S < 0) abort();
  }
  return 0;
}
