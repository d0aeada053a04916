#include "tools/lib/SetupDecode.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "emu/HostText.h"

namespace setupdecode {
namespace {

constexpr EFI_GUID SETUP_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID SA_SETUP_GUID = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// A row's position is its table type, because VariableForType and TableTypeForVariable use the
// type as a subscript. New rows must keep that order; the assertion below compares the counts, not
// the positions.
const SetupVariable VARIABLES[] = {
    {setupmap::SetupFieldTableSetup, "Setup", u"Setup", SETUP_GUID},
    {setupmap::SetupFieldTableCpuSetup, "CpuSetup", u"CpuSetup", std::nullopt},
    {setupmap::SetupFieldTableMeSetup, "MeSetup", u"MeSetup", std::nullopt},
    {setupmap::SetupFieldTableSaSetup, "SaSetup", u"SaSetup", SA_SETUP_GUID},
    {setupmap::SetupFieldTablePchSetup, "PchSetup", u"PchSetup", std::nullopt},
};
static_assert(std::size(VARIABLES) == setupmap::SETUP_FIELD_TABLE_COUNT);

}  // namespace

std::span<const SetupVariable> SetupVariables() { return VARIABLES; }

const SetupVariable* VariableForType(uint8_t Type) {
  return Type < std::size(VARIABLES) ? &VARIABLES[Type] : nullptr;
}

std::optional<uint8_t> TableTypeForName(std::string_view Name) {
  for (const SetupVariable& V : VARIABLES) {
    if (Name == V.Name) return V.Type;
  }
  return std::nullopt;
}

std::optional<uint8_t> TableTypeForName(std::u16string_view Name) {
  for (const SetupVariable& V : VARIABLES) {
    if (Name == V.Name16) return V.Type;
  }
  return std::nullopt;
}

std::optional<uint8_t> TableTypeForVariable(std::u16string_view Name, const EFI_GUID& Guid) {
  std::optional<uint8_t> Type = TableTypeForName(Name);
  if (!Type) return std::nullopt;
  const SetupVariable& V = VARIABLES[*Type];
  if (V.Guid && !GuidEqual(*V.Guid, Guid)) return std::nullopt;
  return Type;
}

std::optional<uint8_t> ParseTableType(std::string_view Text) {
  if (std::optional<uint8_t> Named = TableTypeForName(Text)) return Named;
  std::optional<uint64_t> Value = emu::ParseUnsigned(Text);
  if (!Value) return std::nullopt;
  // The protocol decides which values select a table (only the low byte counts).
  UINT16 Count = 0;
  const setupmap::SetupFieldRecord* Rows = nullptr;
  setupmap::GetSetupFieldTable(static_cast<UINTN>(*Value), &Count, &Rows);
  if (Rows == nullptr) return std::nullopt;
  return static_cast<uint8_t>(*Value & 0xFF);
}

std::span<const setupmap::SetupFieldRecord> FieldTable(uint8_t Type) {
  UINT16 Count = 0;
  const setupmap::SetupFieldRecord* Rows = nullptr;
  setupmap::GetSetupFieldTable(Type, &Count, &Rows);
  if (Rows == nullptr) return {};
  return {Rows, Count};
}

uint64_t TableDataSize(uint8_t Type) {
  std::span<const setupmap::SetupFieldRecord> Rows = FieldTable(Type);
  // Takes the last row as the one that ends furthest, so the rows must be in ascending offset
  // order.
  return Rows.empty() ? 0 : Rows.back().Offset + Rows.back().Size;
}

std::string FieldName(const setupmap::SetupFieldRecord& Row) {
  // The length is bounded because a name that fills the array has no terminating zero.
  return std::string(Row.Name, strnlen(Row.Name, sizeof(Row.Name)));
}

const setupmap::SetupFieldRecord* FindField(uint8_t Type, std::string_view Name) {
  for (const setupmap::SetupFieldRecord& Row : FieldTable(Type)) {
    if (FieldName(Row) == Name) return &Row;
  }
  return nullptr;
}

size_t DecodedSetup::MissingFields() const {
  size_t N = 0;
  for (const DecodedField& F : Fields) N += F.Present ? 0 : 1;
  return N;
}

namespace {

// The field's value when it lies wholly inside the data.
std::optional<uint64_t> ValueAt(const setupmap::SetupFieldRecord& Row, const uint8_t* Data, size_t Size) {
  // Offset is checked first so that Size - Offset cannot wrap. With 8 bytes of data, a 4-byte
  // field at offset 6 fails, as 4 exceeds the 2 bytes left.
  if (Row.Size == 0 || Row.Size > 8 || Row.Offset > Size || Row.Size > Size - Row.Offset) return std::nullopt;
  uint64_t Value = 0;
  // Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234, whatever the host's byte order.
  for (uint64_t I = 0; I < Row.Size; ++I) Value |= static_cast<uint64_t>(Data[Row.Offset + I]) << (8 * I);
  return Value;
}

}  // namespace

DecodedSetup DecodeSetupData(uint8_t Type, const uint8_t* Data, size_t Size) {
  DecodedSetup Out;
  Out.DataSize = Data == nullptr ? 0 : Size;
  Out.TableSize = TableDataSize(Type);
  std::span<const setupmap::SetupFieldRecord> Rows = FieldTable(Type);
  Out.Fields.reserve(Rows.size());
  for (const setupmap::SetupFieldRecord& Row : Rows) {
    // An absent field still gets an entry with value 0; Present tells it from a stored zero.
    std::optional<uint64_t> Value = Data == nullptr ? std::nullopt : ValueAt(Row, Data, Size);
    Out.Fields.push_back({FieldName(Row), Row.Offset, Row.Size, Value.value_or(0), Value.has_value()});
  }
  return Out;
}

std::optional<uint64_t> ReadField(uint8_t Type, std::string_view Name, const uint8_t* Data, size_t Size) {
  const setupmap::SetupFieldRecord* Row = FindField(Type, Name);
  if (Row == nullptr || Data == nullptr) return std::nullopt;
  return ValueAt(*Row, Data, Size);
}

std::string FormatValue(uint64_t Value, uint64_t Size) {
  if (Size == 0 || Size > 8) Size = 8;
  return emu::Hex(Value, static_cast<int>(Size * 2));
}

}  // namespace setupdecode
