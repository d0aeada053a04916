// Input: a 16-bit little-endian payload length, the payload, then the stored
// data. Validates the payload, walks both, and removes the stored signatures
// from the payload, each on an exactly sized heap copy (a read or write past
// either buffer is an address-sanitizer report).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smmenv/SmmEnv.h"
#include "testsupport/CertHeapEnv.h"
#include "varstore/secureboot/SignatureList.h"

namespace {

struct World : vstest::CertHeapEnv {
  World() : vstest::CertHeapEnv(false) {
    if (Status != EFI_SUCCESS) abort();
  }
};

// Every list the walk yields lies inside the buffer, and the walk ends.
size_t Walk(const std::vector<uint8_t>& B) {
  vs::SignatureListWalk W = vs::BeginSignatureLists(B.empty() ? nullptr : B.data(), B.size());
  vs::SignatureListView L;
  size_t N = 0;
  while (vs::NextSignatureList(&W, &L)) {
    if (++N > B.size() / 28) abort();
    if (L.List < B.data() || L.SignatureListSize > static_cast<size_t>(B.data() + B.size() - L.List)) abort();
    if (L.SignatureCount != 0) {
      const uint8_t* Last = vs::SignatureDataOf(L, L.SignatureCount - 1) + vs::SignatureDataSize(L);
      if (Last > L.List + L.SignatureListSize) abort();
    }
  }
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static World* W = new World;
  if (Size < 2) return 0;
  size_t Split = static_cast<size_t>(Data[0] | (Data[1] << 8));
  if (Split > Size - 2) Split = Size - 2;
  std::vector<uint8_t> Payload(Data + 2, Data + 2 + Split);
  const std::vector<uint8_t> Stored(Data + 2 + Split, Data + Size);

  UINTN Count = 0;
  const EFI_STATUS V = vs::ValidateSignatureLists(W->Env, Payload.empty() ? nullptr : Payload.data(), Payload.size(), &Count);
  if (V == EFI_SUCCESS && (Count == 0 || Count > Walk(Payload))) abort();
  if (V != EFI_SUCCESS && V != EFI_SECURITY_VIOLATION && V != EFI_INVALID_PARAMETER) abort();
  Walk(Stored);

  UINTN Left = Payload.size();
  const EFI_STATUS R = vs::RemoveDuplicateSignatures(Payload.empty() ? nullptr : Payload.data(), &Left,
                                                     Stored.empty() ? nullptr : Stored.data(), Stored.size());
  if (Left > Payload.size() || (R != EFI_SUCCESS && R != EFI_ALREADY_STARTED)) abort();
  // With nothing stored (or no payload) nothing changes; otherwise "nothing
  // left" is reported exactly when the payload became empty.
  const bool Ran = !Payload.empty() && !Stored.empty();
  if (Ran ? (R == EFI_ALREADY_STARTED) != (Left == 0) : (R != EFI_SUCCESS || Left != Payload.size())) abort();
  Payload.resize(Left);
  Walk(Payload);
  return 0;
}
