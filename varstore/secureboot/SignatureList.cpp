#include "varstore/secureboot/SignatureList.h"

#include "smmenv/BaseLib.h"
#include "varstore/secureboot/Der.h"

namespace vs {

namespace {

using smmenv::CompareMem;
using smmenv::CopyMem;
using smmenv::ReadGuid;
using smmenv::ReadU32;

// Types a key database may hold, in lookup order.
const EFI_GUID* const kAcceptedTypes[] = {
    &gEfiCertX509Sha256Guid, &gEfiCertX509Sha384Guid, &gEfiCertX509Sha512Guid,
    &gEfiCertSha256Guid,     &gEfiCertX509Guid,       &gEfiCertRsa2048Guid,
    &gEfiCertRsa2048Sha256Guid, &gEfiCertRsa2048Sha1Guid, &gEfiCertExternalManagementGuid,
};

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return CompareMem(&A, &B, sizeof(EFI_GUID)) == 0; }

bool IsAcceptedType(const EFI_GUID& Type) {
  for (const EFI_GUID* G : kAcceptedTypes) {
    if (SameGuid(Type, *G)) return true;
  }
  return false;
}

// The list at P with Left bytes from P to the end of its buffer; false when
// it ends a walk (see SignatureListWalk).
bool ListAt(const UINT8* P, UINTN Left, SignatureListView* L) {
  if (Left < SIGNATURE_LIST_FIXED_SIZE) return false;
  L->SignatureType = ReadGuid(P + offsetof(EFI_SIGNATURE_LIST, SignatureType));
  L->SignatureListSize = ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
  L->SignatureHeaderSize = ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
  L->SignatureSize = ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
  if (L->SignatureListSize > Left || L->SignatureListSize < SIGNATURE_LIST_FIXED_SIZE) return false;
  const UINT32 Body = L->SignatureListSize - SIGNATURE_LIST_FIXED_SIZE;
  if (L->SignatureHeaderSize > Body) return false;
  L->List = P;
  L->Signatures = P + SIGNATURE_LIST_FIXED_SIZE + L->SignatureHeaderSize;
  L->SignatureCount = L->SignatureSize < SIGNATURE_MIN_SIZE ? 0 : (Body - L->SignatureHeaderSize) / L->SignatureSize;
  return true;
}

// A filter over the signature data of a payload: a stored signature whose
// bits are not all set has no equal in the payload, so its search is skipped.
// Removals only shrink the payload, so the filter stays a superset of it.
constexpr UINTN DEDUP_FILTER_BITS = 4096;

struct SignatureFilter {
  UINT64 Words[DEDUP_FILTER_BITS / 64];
};

// FNV-1a over the signature size and the data bytes.
UINT64 SignatureHash(UINT32 SignatureSize, const UINT8* Data, UINTN Size) {
  UINT64 H = 0xCBF29CE484222325ULL;
  for (UINTN I = 0; I < sizeof(SignatureSize); ++I) H = (H ^ ((SignatureSize >> (8 * I)) & 0xFF)) * 0x100000001B3ULL;
  for (UINTN I = 0; I < Size; ++I) H = (H ^ Data[I]) * 0x100000001B3ULL;
  return H;
}

void FilterAdd(SignatureFilter* F, UINT64 H) {
  const UINT64 A = H % DEDUP_FILTER_BITS;
  const UINT64 B = (H >> 32) % DEDUP_FILTER_BITS;
  F->Words[A / 64] |= UINT64{1} << (A % 64);
  F->Words[B / 64] |= UINT64{1} << (B % 64);
}

bool FilterMayHold(const SignatureFilter* F, UINT64 H) {
  const UINT64 A = H % DEDUP_FILTER_BITS;
  const UINT64 B = (H >> 32) % DEDUP_FILTER_BITS;
  return ((F->Words[A / 64] >> (A % 64)) & 1) != 0 && ((F->Words[B / 64] >> (B % 64)) & 1) != 0;
}

}  // namespace

bool NextSignatureList(SignatureListWalk* Walk, SignatureListView* List) {
  if (Walk->Next == nullptr || !ListAt(Walk->Next, Walk->Left, List)) {
    Walk->Left = 0;
    return false;
  }
  Walk->Next += List->SignatureListSize;
  Walk->Left -= List->SignatureListSize;
  return true;
}

EFI_STATUS ValidateSignatureLists(smmenv::SmmEnv& Env, const VOID* Buffer, UINTN Size, UINTN* ListCount) {
  if (ListCount != nullptr) *ListCount = 0;
  if (Buffer == nullptr || Size == 0 || Size > SIGNATURE_LISTS_MAX_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT8* P = static_cast<const UINT8*>(Buffer);
  UINTN Left = Size;
  UINTN Count = 0;
  while (Left != 0) {
    if (Left < SIGNATURE_LIST_FIXED_SIZE || ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureListSize)) > Left) {
      if (Count == 0) return EFI_SECURITY_VIOLATION;
      break;
    }
    const EFI_GUID Type = ReadGuid(P);
    const UINT32 ListSize = ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
    const UINT32 HeaderSize = ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
    const UINT32 SigSize = ReadU32(P + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
    if (!IsAcceptedType(Type)) return EFI_INVALID_PARAMETER;
    if (ListSize < SIGNATURE_LIST_MIN_SIZE || ListSize > SIGNATURE_LISTS_MAX_SIZE) return EFI_INVALID_PARAMETER;
    if (HeaderSize != 0) return EFI_INVALID_PARAMETER;
    // A size below 17 holds no data and would make the walks over the
    // stored list misjudge it.
    if (SigSize < SIGNATURE_MIN_SIZE || (ListSize - SIGNATURE_LIST_FIXED_SIZE) % SigSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (SameGuid(Type, gEfiCertX509Guid)) {
      // Only the first certificate is read; the heap is clean around it.
      smmenv::CertHeapReset(Env);
      const X509CertInfo* Cert = ReadX509Certificate(Env, P + SIGNATURE_LIST_FIXED_SIZE + EFI_SIGNATURE_OWNER_SIZE,
                                                     SigSize - EFI_SIGNATURE_OWNER_SIZE);
      smmenv::CertHeapReset(Env);
      if (Cert == nullptr) return EFI_INVALID_PARAMETER;
    }
    ++Count;
    P += ListSize;
    Left -= ListSize;
  }
  if (ListCount != nullptr) *ListCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS RemoveDuplicateSignatures(VOID* Payload, UINTN* PayloadSize, const VOID* Stored, UINTN StoredSize) {
  if (Stored == nullptr || StoredSize == 0 || Payload == Stored || Payload == nullptr || PayloadSize == nullptr) {
    return EFI_SUCCESS;
  }
  UINT8* const Base = static_cast<UINT8*>(Payload);
  UINTN Size = *PayloadSize;

  SignatureFilter Filter{};
  {
    UINTN Offset = 0;
    SignatureListView L;
    while (Offset < Size && ListAt(Base + Offset, Size - Offset, &L)) {
      for (UINTN I = 0; I < L.SignatureCount; ++I) {
        FilterAdd(&Filter, SignatureHash(L.SignatureSize, SignatureDataOf(L, I), SignatureDataSize(L)));
      }
      Offset += L.SignatureListSize;
    }
  }

  SignatureListWalk StoredWalk = BeginSignatureLists(Stored, StoredSize);
  SignatureListView S;
  while (NextSignatureList(&StoredWalk, &S)) {
    const UINTN DataSize = S.SignatureCount != 0 ? SignatureDataSize(S) : 0;
    for (UINTN Si = 0; Si < S.SignatureCount; ++Si) {
      const UINT8* Wanted = SignatureDataOf(S, Si);
      if (!FilterMayHold(&Filter, SignatureHash(S.SignatureSize, Wanted, DataSize))) continue;
      UINTN Offset = 0;
      SignatureListView L;
      while (Offset < Size && ListAt(Base + Offset, Size - Offset, &L)) {
        if (!SameGuid(L.SignatureType, S.SignatureType) || L.SignatureSize != S.SignatureSize) {
          Offset += L.SignatureListSize;
          continue;
        }
        const UINTN N = L.SignatureCount;
        UINTN ListSize = L.SignatureListSize;
        UINTN Count = N;
        UINTN Index = 0;
        bool RemovedWhole = false;
        for (UINTN Compared = 0; Compared < N && Index < Count; ++Compared) {
          UINT8* Sig = Base + Offset + SIGNATURE_LIST_FIXED_SIZE + L.SignatureHeaderSize + Index * L.SignatureSize;
          if (CompareMem(Sig + EFI_SIGNATURE_OWNER_SIZE, Wanted, DataSize) != 0) {
            ++Index;
            continue;
          }
          if (N == 1) {
            // The whole list goes; the list behind it moves into its place.
            CopyMem(Base + Offset, Base + Offset + ListSize, Size - Offset - ListSize);
            Size -= ListSize;
            RemovedWhole = true;
            break;
          }
          UINT8* After = Sig + L.SignatureSize;
          CopyMem(Sig, After, static_cast<UINTN>(Base + Size - After));
          Size -= L.SignatureSize;
          ListSize -= L.SignatureSize;
          --Count;
          smmenv::WriteU32(Base + Offset + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), static_cast<UINT32>(ListSize));
          // An emptied list keeps its header; the next comparison looks at
          // the signature that moved into the freed place.
        }
        if (!RemovedWhole) Offset += ListSize;
      }
    }
  }
  *PayloadSize = Size;
  return Size == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

}  // namespace vs
