// GetSetupFieldTable: hands out the constant field tables.
#include "setupmap/SetupFieldMap.h"

namespace setupmap {

EFI_STATUS EFIAPI GetSetupFieldTable(UINTN Type, UINT16* RowCount, const SetupFieldRecord** Rows) {
  const UINT8 Index = static_cast<UINT8>(Type);  // only the low byte selects
  if (Index >= SETUP_FIELD_TABLE_COUNT) return EFI_SUCCESS;
  // A caller may ask for one output only; a null pointer is never written.
  if (RowCount != nullptr) *RowCount = FIELD_TABLES[Index].RowCount;
  if (Rows != nullptr) *Rows = FIELD_TABLES[Index].Rows;
  return EFI_SUCCESS;
}

}  // namespace setupmap
