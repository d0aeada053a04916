// Signature lists (EFI_SIGNATURE_LIST sequences) of PK, KEK and the image
// security databases: bounded walking, validation before a write, and the
// removal of already-stored signatures from an append.
#pragma once

#include "smmenv/SmmEnv.h"
#include "uefi/UefiSignature.h"

namespace vs {

constexpr UINT32 SIGNATURE_LIST_FIXED_SIZE = sizeof(EFI_SIGNATURE_LIST);  // 28
// An owner GUID and at least one byte of data.
constexpr UINT32 SIGNATURE_MIN_SIZE = EFI_SIGNATURE_OWNER_SIZE + 1;  // 17
constexpr UINT32 SIGNATURE_LIST_MIN_SIZE = SIGNATURE_LIST_FIXED_SIZE + SIGNATURE_MIN_SIZE;  // 45
constexpr UINTN SIGNATURE_LISTS_MAX_SIZE = 0x30000;

// One list as a walk sees it; the pointers lie inside the walked buffer.
struct SignatureListView {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
  const UINT8* List;        // the list's first byte
  const UINT8* Signatures;  // its first EFI_SIGNATURE_DATA
  // Whole signatures in the list; 0 when SignatureSize is below 17, so such a
  // list is passed over by every loop over its signatures.
  UINTN SignatureCount;
};

// A walk over stored or caller-supplied lists that never reads outside
// [Buffer, Buffer + Size) and always ends. It stops at a list whose fixed
// part or SignatureListSize does not fit the bytes left, whose
// SignatureListSize is below the fixed part, or whose signature header does
// not fit in the list; the bytes from there on are not lists.
struct SignatureListWalk {
  const UINT8* Next;
  UINTN Left;
};

inline SignatureListWalk BeginSignatureLists(const VOID* Buffer, UINTN Size) {
  return SignatureListWalk{static_cast<const UINT8*>(Buffer), Buffer == nullptr ? 0 : Size};
}

// The list at the walk's position, then moves past it; false at the end.
bool NextSignatureList(SignatureListWalk* Walk, SignatureListView* List);

// SignatureData of signature Index (< SignatureCount) and its length.
inline const UINT8* SignatureDataOf(const SignatureListView& L, UINTN Index) {
  return L.Signatures + Index * L.SignatureSize + EFI_SIGNATURE_OWNER_SIZE;
}
inline UINTN SignatureDataSize(const SignatureListView& L) { return L.SignatureSize - EFI_SIGNATURE_OWNER_SIZE; }

// Checks a payload of lists before it is stored: EFI_SECURITY_VIOLATION for
// a null or empty buffer, one above 0x30000 bytes, or a first list that does
// not fit; EFI_INVALID_PARAMETER for a list of an unknown type, of size below
// 45 or above 0x30000, with a signature header, with SignatureSize below 17
// or not dividing its signature bytes, or an X.509 list whose first
// certificate the DER reader refuses. Bytes after the last whole list are
// accepted and not counted. *ListCount (optional) gets the count on success.
EFI_STATUS ValidateSignatureLists(smmenv::SmmEnv& Env, const VOID* Buffer, UINTN Size, UINTN* ListCount);

// Drops from the payload (in place; *PayloadSize shrinks) every signature
// that Stored already holds in a list of the same type and signature size;
// owners are not compared. A match in a list that held one signature when
// the search reached it removes the whole list; a list emptied signature by
// signature keeps its 28-byte header.
// EFI_ALREADY_STARTED when nothing of the payload is left, else EFI_SUCCESS.
EFI_STATUS RemoveDuplicateSignatures(VOID* Payload, UINTN* PayloadSize, const VOID* Stored, UINTN StoredSize);

}  // namespace vs
