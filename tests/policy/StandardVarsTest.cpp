#include "varstore/policy/StandardVars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char16_t* Name;
  UINT32 Attributes;
  bool Allowed;
};

std::string Narrow(const char16_t* S) {
  std::string Out;
  for (; *S; ++S) Out.push_back(*S < 0x80 ? static_cast<char>(*S) : '?');
  return Out;
}

TEST(StandardVarsGlobal, NamesAndPatterns) {
  const Case Cases[] = {
      {u"BootOrder", 0x7, true},
      {u"BootOrder", 0x6, false},
      {u"BootOrder", 0x47, false},  // the caller strips the append bit first
      {u"BootOrder", 0x27, false},
      {u"bootorder", 0x7, false},   // names are case-sensitive
      {u"BootOrde", 0x7, false},
      {u"BootOrderX", 0x7, false},
      {u"LangCodes", 0x6, true},
      {u"LangCodes", 0x7, false},
      {u"PK", 0x27, true},
      {u"PK", 0x7, false},
      {u"KEK", 0x27, true},
      {u"OsRecoveryOrder", 0x27, true},
      {u"DeployedMode", 0x6, true},
      {u"dbDefault", 0x6, true},
      {u"db", 0x27, false},         // security-database name, not a global one
      {u"Boot0001", 0x7, true},
      {u"Boot000a", 0x7, true},     // lower-case hex is accepted
      {u"BootFFFF", 0x7, true},
      {u"Boot00G1", 0x7, false},
      {u"Boot0001", 0x6, false},
      {u"Boot00001", 0x7, false},   // five digits: no pattern has that length
      {u"Boot001", 0x7, false},
      {u"Driver12aB", 0x7, true},
      {u"Key0000", 0x7, true},
      {u"Key000", 0x7, false},
      {u"SysPrep0A0B", 0x7, true},
      {u"PlatformRecovery0000", 0x6, true},
      {u"PlatformRecovery0000", 0x7, false},
      {u"Foo", 0x7, false},         // four characters or fewer fail at once
      {u"Boot", 0x7, false},
      {u"", 0x7, false},
      {u"Unknown1", 0x7, false},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(vs::IsStandardGlobalVariable(C.Name, C.Attributes), C.Allowed)
        << Narrow(C.Name) << " attrs 0x" << std::hex << C.Attributes;
  }
}

TEST(StandardVarsGlobal, FirstFittingPatternDecides) {
  // "BootOrder" is a table name, but a non-hex tail after a fitting prefix of
  // pattern length must not fall through to a later pattern.
  EXPECT_FALSE(vs::IsStandardGlobalVariable(u"Boot-001", 0x7));
  EXPECT_FALSE(vs::IsStandardGlobalVariable(u"Boot 001", 0x7));
  EXPECT_FALSE(vs::IsStandardGlobalVariable(u"Boot\u0660001", 0x7));  // non-ASCII digit
}

TEST(StandardVarsGlobal, EveryTableEntryPassesOnlyWithItsAttributes) {
  for (const vs::StandardVarEntry& E : vs::gStandardGlobalNames) {
    EXPECT_TRUE(vs::IsStandardGlobalVariable(E.Name, E.Attributes)) << Narrow(E.Name);
    for (UINT32 A = 0; A < 0x40; ++A) {
      if (A == E.Attributes) continue;
      EXPECT_FALSE(vs::IsStandardGlobalVariable(E.Name, A)) << Narrow(E.Name) << " 0x" << std::hex << A;
    }
  }
}

TEST(StandardVarsSecurityDb, ExactNamesWithTimeAuth) {
  const Case Cases[] = {
      {u"db", 0x27, true},  {u"dbx", 0x27, true}, {u"dbt", 0x27, true}, {u"dbr", 0x27, true},
      {u"db", 0x7, false},  {u"db", 0x37, false}, {u"dbx", 0x17, false}, {u"DB", 0x27, false},
      {u"dbDefault", 0x27, false}, {u"d", 0x27, false}, {u"", 0x27, false}, {u"PK", 0x27, false},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(vs::IsStandardSecurityDbVariable(C.Name, C.Attributes), C.Allowed)
        << Narrow(C.Name) << " attrs 0x" << std::hex << C.Attributes;
  }
  EXPECT_FALSE(vs::IsStandardSecurityDbVariable(nullptr, 0x27));
  EXPECT_FALSE(vs::IsStandardGlobalVariable(nullptr, 0x7));
}

}  // namespace
