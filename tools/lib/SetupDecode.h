// Host-side reading of setup variables through the field map: which table
// describes a variable, and the variable's data decoded field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setupmap/SetupFieldMap.h"

namespace setupdecode {

struct SetupVariable {
  uint8_t Type;                 // SetupFieldTableType
  const char* Name;             // "Setup", "CpuSetup", ...
  const char16_t* Name16;       // the same as a UCS-2 variable name
  std::optional<EFI_GUID> Guid; // vendor GUID where the platform fixes one
};

// The five variables, indexed by table type.
std::span<const SetupVariable> SetupVariables();
const SetupVariable* VariableForType(uint8_t Type);

// Table type for a variable name (exact, as variable names compare).
std::optional<uint8_t> TableTypeForName(std::string_view Name);
std::optional<uint8_t> TableTypeForName(std::u16string_view Name);
// As above, and where the platform fixes the vendor GUID, the GUID must match.
std::optional<uint8_t> TableTypeForVariable(std::u16string_view Name, const EFI_GUID& Guid);
// A table type given on a command line: a number 0..4 (decimal or 0x hex) or
// a variable name.
std::optional<uint8_t> ParseTableType(std::string_view Text);

// The rows GetSetupFieldTable hands out for Type; empty for an unknown type.
std::span<const setupmap::SetupFieldRecord> FieldTable(uint8_t Type);
// Bytes the table of Type describes (last offset plus size); 0 when unknown.
uint64_t TableDataSize(uint8_t Type);

std::string FieldName(const setupmap::SetupFieldRecord& Row);
const setupmap::SetupFieldRecord* FindField(uint8_t Type, std::string_view Name);

struct DecodedField {
  std::string Name;
  uint64_t Offset;
  uint64_t Size;
  uint64_t Value;  // little-endian; 0 when not present
  bool Present;    // false: the data ends before the field does
};

struct DecodedSetup {
  std::vector<DecodedField> Fields;  // one per table row, in row order
  uint64_t TableSize = 0;            // bytes the table describes
  uint64_t DataSize = 0;             // bytes given
  // Bytes given beyond the last field (0 when the data is not longer).
  uint64_t TrailingBytes() const { return DataSize > TableSize ? DataSize - TableSize : 0; }
  // Fields not (fully) inside the data.
  size_t MissingFields() const;
};

// Decodes Data against the table of Type. Never reads outside [Data, Data + Size).
// Unknown type: no fields.
DecodedSetup DecodeSetupData(uint8_t Type, const uint8_t* Data, size_t Size);
// One field's value; nullopt when the name is unknown or the data too short.
std::optional<uint64_t> ReadField(uint8_t Type, std::string_view Name, const uint8_t* Data, size_t Size);

// "0x" and two hex digits per byte of the field: "0x01", "0x00FF".
std::string FormatValue(uint64_t Value, uint64_t Size);

}  // namespace setupdecode
