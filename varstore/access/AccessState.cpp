#include "varstore/access/AccessState.h"

namespace vs {

namespace {
bool InsideStore(const VarStoreInfo* S, const UINT8* Address) {
  return S != nullptr && S->Begin != nullptr && Address >= S->Begin && Address - S->Begin < static_cast<INTN>(S->Size);
}
}  // namespace

void NoteStoreWrite(AccessState& A, const UINT8* Address) {
  if (InsideStore(A.StoreSet.Main, Address)) ++A.MainWrites;
  if (InsideStore(A.StoreSet.Volatile, Address)) ++A.VolatileWrites;
}

}  // namespace vs
