// Names and attribute sets that UEFI allows for variables of
// the EFI global variable GUID and of the image security database GUID. The
// write path refuses any other name or attribute set for those GUIDs.
#pragma once

#include "uefi/UefiBase.h"

namespace vs {

struct StandardVarEntry {
  const CHAR16* Name;  // for a pattern: the name with "****" standing for four hex digits
  UINT32 Attributes;   // the one attribute set allowed
};

constexpr UINT32 STD_ATTR_BS_RT = 0x06;
constexpr UINT32 STD_ATTR_NV_BS_RT = 0x07;
constexpr UINT32 STD_ATTR_NV_BS_RT_TIMEAUTH = 0x27;

constexpr UINTN STANDARD_GLOBAL_NAME_COUNT = 35;
constexpr UINTN STANDARD_GLOBAL_PATTERN_COUNT = 5;
constexpr UINTN STANDARD_SECURITY_DB_COUNT = 4;

extern const StandardVarEntry gStandardGlobalNames[STANDARD_GLOBAL_NAME_COUNT];
extern const StandardVarEntry gStandardGlobalPatterns[STANDARD_GLOBAL_PATTERN_COUNT];
extern const StandardVarEntry gStandardSecurityDbNames[STANDARD_SECURITY_DB_COUNT];

// For the EFI global variable GUID. Attributes must come without the
// append-write bit (0x40); the caller strips it.
bool IsStandardGlobalVariable(const CHAR16* Name, UINT32 Attributes);

// For the image security database GUID; same attribute rule.
bool IsStandardSecurityDbVariable(const CHAR16* Name, UINT32 Attributes);

}  // namespace vs
