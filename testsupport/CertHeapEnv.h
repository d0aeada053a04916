// An SMM environment on a small emulated platform with its certificate
// scratch heap set up, for the readers that allocate from it (tests and
// fuzz targets). Status says whether the set-up succeeded.
#pragma once

#include "emu/Platform.h"
#include "smmenv/SmmEnv.h"

namespace vstest {

class CertHeapEnv {
 public:
  // PoisonSmram off for fuzz targets, which reuse one environment for every input.
  explicit CertHeapEnv(bool PoisonSmram = true) : P_(Small(PoisonSmram)) {
    Env.SystemTable = P_.SystemTable();
    Env.Smst = P_.Smst();
    Status = smmenv::InitSmmEnv(Env);
    if (Status == EFI_SUCCESS) Status = smmenv::CertHeapInit(Env);
  }
  // No block in use and nothing ever handed out since the last reset.
  bool HeapIsReset() const {
    const smmenv::CertHeapHeader* H = Env.CertHeap;
    return H->DescTop == H->DescEnd && H->DescTop->Units == 0 && H->HighWater == H->DataBase;
  }
  smmenv::SmmEnv Env{};
  EFI_STATUS Status = EFI_NOT_READY;

 private:
  static emu::PlatformConfig Small(bool PoisonSmram) {
    emu::PlatformConfig C;
    C.SmramSize = 2 << 20;
    C.PoisonSmram = PoisonSmram;
    return C;
  }
  emu::Platform P_;
};

}  // namespace vstest
