#include "varstore/entry/VarDriver.h"

namespace vs {

VarDriver* gVarDriver = nullptr;

void InitVarDriver(VarDriver* D) {
  smmenv::ZeroMem(D, sizeof(*D));
  D->RuntimeCheckOn = 1;
}

}  // namespace vs
