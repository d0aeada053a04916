// Finding the delete a store's last record marks (see DeleteMarker.h).
#include "varstore/store/DeleteMarker.h"

#include "varstore/store/StoreBounds.h"

namespace vs {

UINT8* TrailingDeletedRecord(const VarStoreInfo* S) {
  if (S == nullptr || S->LastRecordSize == 0) return nullptr;
  UINTN First = Addr(S->FirstRecord), Free = UsedEnd(S);
  if (Free != Addr(S->Free) || Free < First || Free - First < S->LastRecordSize) return nullptr;
  UINT8* L = Ptr(Free - S->LastRecordSize);
  // A size that differs from LastRecordSize: the scan stepped over damaged
  // bytes behind L, so L is not what the last write left.
  if (!IsWellFormed(L, S) || RecSize(L) != S->LastRecordSize) return nullptr;
  if (RecFlags(L) & (REC_VALID | REC_DATA_ONLY)) return nullptr;
  return L;
}

UINT8* EarlierRecordOf(const VarStoreInfo* S, const UINT8* Marker, UINT8* After) {
  if (S == nullptr || Marker == nullptr) return nullptr;
  // From the start of the record area: FirstRecord skips the deleted records
  // in front of the first visible one, and the torn one may be among them.
  UINT8* R = After;
  if (R == nullptr) {
    UINTN B = AreaBegin(S), E = AreaEnd(S);
    R = Ptr(S->HeaderSize > E - B ? E : B + S->HeaderSize);
    if (!IsWellFormed(R, S)) R = NextWellFormed(R, S);
  } else {
    R = NextWellFormed(R, S);
  }
  for (; R != nullptr && Addr(R) < Addr(Marker); R = NextWellFormed(R, S)) {
    if (!(RecFlags(R) & REC_DATA_ONLY) && SameVariable(R, S, Marker, S)) return R;
  }
  return nullptr;
}

}  // namespace vs
