// The request-source byte of the variable-check protocol after the trusted
// SetVariable entry, through the real entry points: another SMM driver that
// left the byte at trusted and then wrote through the SMM variable protocol
// must not make later requests from the operating system trusted.
#include <gtest/gtest.h>

#include "tests/startup/StartupFixture.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/policy/VarCheck.h"

namespace startup {
namespace {

TEST(RequestSource, TrustedEntryEndsUntrustedWhateverTheByteHeld) {
  emu::Machine M(SmallConfig());
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  vs::VarCheckProtocol& Checks = M.Driver()->Checks->Protocol;
  ASSERT_EQ(Checks.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);

  CHAR16 Name[] = u"Sealed";
  EFI_GUID Guid = kVendor;
  vs::VarProperty ReadOnly{vs::VAR_PROPERTY_REVISION, vs::VAR_PROPERTY_READ_ONLY, 0, 0, ~0ULL};
  ASSERT_EQ(Checks.SetVarProperty(Name, &Guid, &ReadOnly), EFI_SUCCESS);

  Checks.RequestSource = vs::REQUEST_SOURCE_TRUSTED;  // a peer's stray write
  ASSERT_EQ(M.SetVariable(u"Other", kVendor, A_NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(Checks.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);

  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  UINT8 Value = 2;
  EFI_RUNTIME_SERVICES* Rt = M.RuntimeServicesInForce();
  EXPECT_EQ(Rt->SetVariable(Name, &Guid, A_NV_BS_RT, 1, &Value), EFI_WRITE_PROTECTED);
  // The trusted entry still writes it, and leaves the byte untrusted.
  EXPECT_EQ(M.SetVariable(u"Sealed", kVendor, A_NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(Checks.RequestSource, vs::REQUEST_SOURCE_UNTRUSTED);
  EXPECT_EQ(Rt->SetVariable(Name, &Guid, A_NV_BS_RT, 1, &Value), EFI_WRITE_PROTECTED);
}

}  // namespace
}  // namespace startup
