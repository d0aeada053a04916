// Address arithmetic for the read side. Area contents and descriptor-derived
// addresses are compared as integers, never formed as out-of-range pointers,
// and every test is written so that it cannot wrap.
#pragma once

#include "varstore/store/VarStore.h"

namespace vs {

constexpr UINTN ADDR_MAX = ~static_cast<UINTN>(0);

inline UINTN Addr(const void* P) { return reinterpret_cast<UINTN>(P); }
inline UINT8* Ptr(UINTN A) { return reinterpret_cast<UINT8*>(A); }

inline UINTN AreaBegin(const VarStoreInfo* S) { return Addr(S->Begin); }

// One past the last byte of the area (saturated; a descriptor that wraps the
// address space is cut at its top).
inline UINTN AreaEnd(const VarStoreInfo* S) {
  UINTN B = Addr(S->Begin);
  return S->Size > ADDR_MAX - B ? ADDR_MAX : B + S->Size;
}

// The free pointer clamped into [Begin, End]: records end at or below it.
inline UINTN UsedEnd(const VarStoreInfo* S) {
  UINTN B = AreaBegin(S), E = AreaEnd(S), F = Addr(S->Free);
  return F < B ? B : (F > E ? E : F);
}

// [P, P + N) lies inside [Lo, Hi).
inline bool Within(UINTN P, UINTN N, UINTN Lo, UINTN Hi) { return P >= Lo && P <= Hi && N <= Hi - P; }

// Size of the record at R when its header and its whole claimed size lie in
// [Begin, Limit) and the size is 11 to 0xFFFE; 0 otherwise. Reads nothing at R
// unless a whole header fits.
UINT16 RecordSpan(const UINT8* R, const VarStoreInfo* S, UINTN Limit);

// GUID slot Index as seen from the record [R, R + RecSize): null unless the
// slot lies wholly inside the area and above the record.
const UINT8* GuidSlot(const UINT8* R, UINTN RecSize, UINT8 Index, const VarStoreInfo* S);

// The address the record's Next links to when it reaches a well-formed
// data-only record inside the used part, else 0: no link, or a link torn by a
// power cut (the chain ends at R).
UINTN LinkTarget(const UINT8* R, const VarStoreInfo* S);
// A link that is programmed (not blank) but not followed.
bool LinkIsTorn(const UINT8* R, const VarStoreInfo* S);

}  // namespace vs
