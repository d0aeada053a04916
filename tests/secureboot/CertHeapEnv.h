// An SMM environment on a small emulated platform with its certificate
// scratch heap set up, for the readers that allocate from it.
#pragma once

#include <gtest/gtest.h>

#include "emu/Platform.h"
#include "smmenv/SmmEnv.h"

namespace testpki {

class CertHeapEnv {
 public:
  CertHeapEnv() : P_(Small()) {
    Env.SystemTable = P_.SystemTable();
    Env.Smst = P_.Smst();
    EXPECT_EQ(smmenv::InitSmmEnv(Env), EFI_SUCCESS);
    EXPECT_EQ(smmenv::CertHeapInit(Env), EFI_SUCCESS);
  }
  // No block in use and nothing ever handed out since the last reset.
  bool HeapIsReset() const {
    const smmenv::CertHeapHeader* H = Env.CertHeap;
    return H->DescTop == H->DescEnd && H->DescTop->Units == 0 && H->HighWater == H->DataBase;
  }
  smmenv::SmmEnv Env{};

 private:
  static emu::PlatformConfig Small() {
    emu::PlatformConfig C;
    C.SmramSize = 2 << 20;
    return C;
  }
  emu::Platform P_;
};

}  // namespace testpki
