// The shared certificate-heap environment, checked as a test expects.
#pragma once

#include <gtest/gtest.h>

#include "testsupport/CertHeapEnv.h"

namespace testpki {

class CertHeapEnv : public vstest::CertHeapEnv {
 public:
  CertHeapEnv() { EXPECT_EQ(Status, EFI_SUCCESS); }
};

}  // namespace testpki
