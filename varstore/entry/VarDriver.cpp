/*
 * Provides the single driver pointer and an instance's starting state, and counts store writes by
 * the image they fall in.
 */
#include "varstore/entry/VarDriver.h"

namespace vs {

VarDriver* gVarDriver = nullptr;

void InitVarDriver(VarDriver* D) {
  smmenv::ZeroMem(D, sizeof(*D));
  D->RuntimeCheckOn = 1;
}

namespace {
bool InsideStore(const VarStoreInfo* S, const UINT8* Address) {
  // The end is exclusive: with Size 0x100, offset 0xFF is inside and 0x100 is not.
  return S != nullptr && S->Begin != nullptr && Address >= S->Begin && Address - S->Begin < static_cast<INTN>(S->Size);
}
}  // namespace

void NoteStoreWrite(VarDriver& D, const UINT8* Address) {
  if (InsideStore(D.StoreSet.Main, Address)) ++D.MainWrites;
  if (InsideStore(D.StoreSet.Volatile, Address)) ++D.VolatileWrites;
}

}  // namespace vs
