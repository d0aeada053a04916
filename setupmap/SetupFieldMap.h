// SetupFieldMap: publishes the byte layout of the five setup variables through
// one SMM protocol. Rows are constant data; nothing changes after loading.
#pragma once

#include "uefi/PiSmm.h"

namespace setupmap {

constexpr UINTN SETUP_FIELD_NAME_SIZE = 48;

// One row of a field table as outside callers read it.
struct SetupFieldRecord {
  CHAR8 Name[SETUP_FIELD_NAME_SIZE];  // ASCII, NUL-terminated, zero-filled
  UINT64 Offset;                      // byte offset in the variable's data
  UINT64 Size;                        // 1, 2, 4 or 8
};
static_assert(sizeof(SetupFieldRecord) == 64);
static_assert(offsetof(SetupFieldRecord, Name) == 0);
static_assert(offsetof(SetupFieldRecord, Offset) == 48);
static_assert(offsetof(SetupFieldRecord, Size) == 56);

enum SetupFieldTableType : UINT8 {
  SetupFieldTableSetup = 0,     // "Setup"
  SetupFieldTableCpuSetup = 1,  // "CpuSetup"
  SetupFieldTableMeSetup = 2,   // "MeSetup"
  SetupFieldTableSaSetup = 3,   // "SaSetup"
  SetupFieldTablePchSetup = 4,  // "PchSetup"
};
constexpr UINTN SETUP_FIELD_TABLE_COUNT = 5;

// Only the low 8 bits of Type count. Types 0 to 4 store the row count and the
// first row; any other type leaves both outputs untouched. Always EFI_SUCCESS.
// Takes no protocol pointer.
using SETUP_FIELD_GET_TABLE = EFI_STATUS(EFIAPI*)(UINTN Type, UINT16* RowCount, const SetupFieldRecord** Rows);

struct SetupFieldMapProtocol {
  SETUP_FIELD_GET_TABLE GetSetupFieldTable;
};
static_assert(sizeof(SetupFieldMapProtocol) == 8);

// {3B423276-EAC6-49A5-BCAE-65CCCA4EA07C}
constexpr EFI_GUID gSetupFieldMapProtocolGuid = {0x3B423276, 0xEAC6, 0x49A5, {0xBC, 0xAE, 0x65, 0xCC, 0xCA, 0x4E, 0xA0, 0x7C}};

struct SetupFieldTableRef {
  const SetupFieldRecord* Rows;
  UINT16 RowCount;
  UINT64 DataSize;  // last row's offset plus its size
};

// Indexed by SetupFieldTableType.
extern const SetupFieldTableRef FIELD_TABLES[SETUP_FIELD_TABLE_COUNT];

EFI_STATUS EFIAPI GetSetupFieldTable(UINTN Type, UINT16* RowCount, const SetupFieldRecord** Rows);

// The image entry: installs SetupFieldMapProtocol when running in SMM.
extern "C" EFI_STATUS EFIAPI SetupFieldMapEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

}  // namespace setupmap
