/*
 * Decides whether a variable name and its attribute set form one of the pairs listed for two
 * GUIDs, using constant tables that the code only reads. A global variable name is first looked up
 * whole; the patterns are tried only when no entry has both that name and those attributes. A
 * security database name gets the whole-name lookup alone. Neither function sees the GUID, so the
 * caller must pick the right one.
 */
#include "varstore/policy/StandardVars.h"

#include "smmenv/BaseLib.h"

namespace vs {

// Order matters only for the patterns (first one of matching length and
// attributes decides).
constinit const StandardVarEntry gStandardGlobalNames[STANDARD_GLOBAL_NAME_COUNT] = {
    {u"LangCodes", STD_ATTR_BS_RT},
    {u"Lang", STD_ATTR_NV_BS_RT},
    {u"Timeout", STD_ATTR_NV_BS_RT},
    {u"PlatformLangCodes", STD_ATTR_BS_RT},
    {u"PlatformLang", STD_ATTR_NV_BS_RT},
    {u"ConIn", STD_ATTR_NV_BS_RT},
    {u"ConOut", STD_ATTR_NV_BS_RT},
    {u"ErrOut", STD_ATTR_NV_BS_RT},
    {u"ConInDev", STD_ATTR_BS_RT},
    {u"ConOutDev", STD_ATTR_BS_RT},
    {u"ErrOutDev", STD_ATTR_BS_RT},
    {u"BootOrder", STD_ATTR_NV_BS_RT},
    {u"BootNext", STD_ATTR_NV_BS_RT},
    {u"BootCurrent", STD_ATTR_BS_RT},
    {u"BootOptionSupport", STD_ATTR_BS_RT},
    {u"DriverOrder", STD_ATTR_NV_BS_RT},
    {u"SysPrepOrder", STD_ATTR_NV_BS_RT},
    {u"HwErrRecSupport", STD_ATTR_NV_BS_RT},
    {u"OsIndicationsSupported", STD_ATTR_BS_RT},
    {u"OsIndications", STD_ATTR_NV_BS_RT},
    {u"SetupMode", STD_ATTR_BS_RT},
    {u"KEK", STD_ATTR_NV_BS_RT_TIMEAUTH},
    {u"PK", STD_ATTR_NV_BS_RT_TIMEAUTH},
    {u"SignatureSupport", STD_ATTR_BS_RT},
    {u"SecureBoot", STD_ATTR_BS_RT},
    {u"KEKDefault", STD_ATTR_BS_RT},
    {u"PKDefault", STD_ATTR_BS_RT},
    {u"dbDefault", STD_ATTR_BS_RT},
    {u"dbxDefault", STD_ATTR_BS_RT},
    {u"dbtDefault", STD_ATTR_BS_RT},
    {u"VendorKeys", STD_ATTR_BS_RT},
    {u"dbrDefault", STD_ATTR_BS_RT},
    {u"OsRecoveryOrder", STD_ATTR_NV_BS_RT_TIMEAUTH},
    {u"AuditMode", STD_ATTR_BS_RT},
    {u"DeployedMode", STD_ATTR_BS_RT},
};

// The stars are never compared; they only give the entry its length, and exactly
// PATTERN_HEX_DIGITS of them must stand at the end. The lengths 8, 10, 7, 11 and 20 all differ, so
// a name can fit one pattern at most.
constinit const StandardVarEntry gStandardGlobalPatterns[STANDARD_GLOBAL_PATTERN_COUNT] = {
    {u"Boot****", STD_ATTR_NV_BS_RT},
    {u"Driver****", STD_ATTR_NV_BS_RT},
    {u"Key****", STD_ATTR_NV_BS_RT},
    {u"SysPrep****", STD_ATTR_NV_BS_RT},
    {u"PlatformRecovery****", STD_ATTR_BS_RT},
};

constinit const StandardVarEntry gStandardSecurityDbNames[STANDARD_SECURITY_DB_COUNT] = {
    {u"db", STD_ATTR_NV_BS_RT_TIMEAUTH},
    {u"dbx", STD_ATTR_NV_BS_RT_TIMEAUTH},
    {u"dbt", STD_ATTR_NV_BS_RT_TIMEAUTH},
    {u"dbr", STD_ATTR_NV_BS_RT_TIMEAUTH},
};

namespace {

constexpr UINTN PATTERN_HEX_DIGITS = 4;

// An entry with the right name but other attributes does not end the scan.
bool InExactTable(const StandardVarEntry* Table, UINTN Count, const CHAR16* Name, UINT32 Attributes) {
  for (UINTN I = 0; I < Count; ++I) {
    // Attributes must match in full, so db passes with 0x27 but fails with 0x67, where the append
    // bit was left in.
    if (Table[I].Attributes == Attributes && smmenv::StrEqual(Table[I].Name, Name)) return true;
  }
  return false;
}

bool IsHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
}

}  // namespace

bool IsStandardGlobalVariable(const CHAR16* Name, UINT32 Attributes) {
  if (Name == nullptr) return false;
  if (InExactTable(gStandardGlobalNames, STANDARD_GLOBAL_NAME_COUNT, Name, Attributes)) return true;

  const UINTN Length = smmenv::StrLen(Name);
  // Keeps the subtraction below from wrapping and rules out an empty prefix.
  if (Length <= PATTERN_HEX_DIGITS) return false;
  const UINTN PrefixLength = Length - PATTERN_HEX_DIGITS;

  for (UINTN I = 0; I < STANDARD_GLOBAL_PATTERN_COUNT; ++I) {
    const StandardVarEntry& P = gStandardGlobalPatterns[I];
    if (P.Attributes != Attributes || smmenv::StrLen(P.Name) != Length) continue;
    // CompareMem counts bytes, so for Boot0001 the four-character prefix is 8 bytes, and the
    // digits 0001 are left to the loop.
    if (smmenv::CompareMem(P.Name, Name, PrefixLength * sizeof(CHAR16)) != 0) continue;
    // The first pattern that fits decides; later ones are not tried.
    for (UINTN J = PrefixLength; J < Length; ++J) {
      if (!IsHexDigit(Name[J])) return false;
    }
    return true;
  }
  return false;
}

bool IsStandardSecurityDbVariable(const CHAR16* Name, UINT32 Attributes) {
  if (Name == nullptr) return false;
  return InExactTable(gStandardSecurityDbNames, STANDARD_SECURITY_DB_COUNT, Name, Attributes);
}

}  // namespace vs
