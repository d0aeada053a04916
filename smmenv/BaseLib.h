// Memory primitives and byte-copy accessors for driver code. Stored formats are
// packed and unaligned; every multi-byte stored field is read and written
// through these helpers, never through a misaligned pointer.
#pragma once

#include "uefi/UefiBase.h"

namespace smmenv {

inline void CopyMem(void* Dst, const void* Src, UINTN Size) { if (Size) __builtin_memmove(Dst, Src, Size); }
inline void SetMem(void* Dst, UINTN Size, UINT8 Value) { if (Size) __builtin_memset(Dst, Value, Size); }
inline void ZeroMem(void* Dst, UINTN Size) { SetMem(Dst, Size, 0); }
inline int CompareMem(const void* A, const void* B, UINTN Size) { return Size ? __builtin_memcmp(A, B, Size) : 0; }

// Clears memory in a way the optimiser may not drop (secrets, keys).
inline void SecureZeroMem(void* Dst, UINTN Size) {
  volatile UINT8* P = static_cast<volatile UINT8*>(Dst);
  for (UINTN I = 0; I < Size; ++I) P[I] = 0;
}

// Compares without an early exit, so timing does not tell where a difference lies.
inline bool ConstantTimeEqual(const void* A, const void* B, UINTN Size) {
  const volatile UINT8* Pa = static_cast<const volatile UINT8*>(A);
  const volatile UINT8* Pb = static_cast<const volatile UINT8*>(B);
  UINT8 Diff = 0;
  for (UINTN I = 0; I < Size; ++I) Diff = static_cast<UINT8>(Diff | (Pa[I] ^ Pb[I]));
  return Diff == 0;
}

inline UINT16 ReadU16(const void* P) { UINT16 V; __builtin_memcpy(&V, P, 2); return V; }
inline UINT32 ReadU24(const void* P) {
  const UINT8* B = static_cast<const UINT8*>(P);
  return static_cast<UINT32>(B[0]) | (static_cast<UINT32>(B[1]) << 8) | (static_cast<UINT32>(B[2]) << 16);
}
inline UINT32 ReadU32(const void* P) { UINT32 V; __builtin_memcpy(&V, P, 4); return V; }
inline UINT64 ReadU64(const void* P) { UINT64 V; __builtin_memcpy(&V, P, 8); return V; }
inline void WriteU16(void* P, UINT16 V) { __builtin_memcpy(P, &V, 2); }
inline void WriteU24(void* P, UINT32 V) {
  UINT8* B = static_cast<UINT8*>(P);
  B[0] = static_cast<UINT8>(V);
  B[1] = static_cast<UINT8>(V >> 8);
  B[2] = static_cast<UINT8>(V >> 16);
}
inline void WriteU32(void* P, UINT32 V) { __builtin_memcpy(P, &V, 4); }
inline void WriteU64(void* P, UINT64 V) { __builtin_memcpy(P, &V, 8); }
inline EFI_GUID ReadGuid(const void* P) { EFI_GUID G; __builtin_memcpy(&G, P, 16); return G; }

// Length in characters of a NUL-terminated UCS-2 string.
inline UINTN StrLen(const CHAR16* S) { UINTN N = 0; while (S[N] != 0) ++N; return N; }
// Size in bytes including the terminator.
inline UINTN StrSize(const CHAR16* S) { return (StrLen(S) + 1) * sizeof(CHAR16); }
inline bool StrEqual(const CHAR16* A, const CHAR16* B) {
  UINTN I = 0;
  for (; A[I] != 0 && A[I] == B[I]; ++I) {}
  return A[I] == B[I];
}

}  // namespace smmenv
