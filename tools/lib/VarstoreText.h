// Text forms the varstore tool reads and prints: GUIDs and their short names,
// status names, variable attributes, hex data, UCS-2 names, and a small JSON
// writer. The plain forms come from emu/HostText.h; these add the tool's
// names and looser input. Host-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/HostText.h"
#include "uefi/UefiBase.h"

namespace vstool {

// ---- GUIDs ----

struct KnownGuid {
  const char* Short;  // accepted on the command line, printed in tables
  const char* Description;
  EFI_GUID Guid;
};

const std::vector<KnownGuid>& KnownGuids();
// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (registry form, upper case).
using emu::FormatGuid;
// The short name when known, else the registry form.
std::string GuidLabel(const EFI_GUID& G);
const KnownGuid* FindKnownGuid(const EFI_GUID& G);
// Registry form with or without braces, a short name (case-insensitive), or
// a UEFI spelling of a known GUID (EfiGlobalVariable, EFI_IMAGE_SECURITY_DATABASE_GUID).
std::optional<EFI_GUID> ParseGuid(std::string_view Text);

// A variable written with its GUID: "GUID-Name" (efivar's form) or
// "Name-GUID" (the file names of efivarfs), GUID in registry form.
struct GuidName {
  EFI_GUID Guid;
  std::string Name;
};
std::optional<GuidName> SplitGuidName(std::string_view Text);

// ---- Status ----

// "EFI_NOT_FOUND", the driver's own values by name, else "0x8000000000000063".
std::string StatusName(EFI_STATUS Status);

// ---- Attributes ----

// "nv,bs,rt" (0 prints as "none"); unknown bits are added as hex.
std::string FormatAttributes(uint32_t Attributes);
std::vector<std::string> AttributeNames(uint32_t Attributes);
// A number (decimal or 0x hex) or names joined by ',' or '|': nv, bs, rt, hw,
// aw (authenticated write), at (time-based authenticated write), ap (append),
// plus the UEFI spellings (NON_VOLATILE, ...). Empty or unknown: nullopt.
std::optional<uint32_t> ParseAttributes(std::string_view Text);

// ---- Numbers and data ----

// Decimal or 0x hex.
inline std::optional<uint64_t> ParseNumber(std::string_view Text) { return emu::ParseUnsigned(Text); }
// Hex digits, optionally with a 0x prefix, spaces, ':' or '-' between bytes.
// Odd digit counts and other characters are refused.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view Text);
// Why ParseHex refuses Text ("odd number of hex digits (3)..."); "" when it does not.
std::string HexProblem(std::string_view Text);
using emu::ToHex;
// Hex dump lines: "0000: 41 42 ...  |AB..|". Bytes Hidden marks (one flag
// per byte of Data) print as "**" and '*'.
std::vector<std::string> HexDumpLines(const uint8_t* Data, size_t Size, const std::vector<bool>* Hidden = nullptr);
using emu::Hex;  // "0x1F" / "0x001F"

// ---- Names ----

// UTF-8 to UCS-2 and back (emu/HostText.h).
using emu::Utf8ToUcs2;
using emu::Ucs2ToUtf8;
// A UCS-2 string with its terminator, as the variable services take it.
std::vector<CHAR16> ToChar16z(const std::u16string& Name);

// ---- JSON ----

// A JSON string literal; bytes that are not UTF-8 become U+FFFD, control
// characters (DEL and C1 included) \u escapes.
std::string JsonQuote(std::string_view Text);
// Text safe for a terminal: control characters other than newline and tab,
// and bytes that are not UTF-8, shown as \xHH.
std::string Printable(std::string_view Text);

// Builds one JSON value; Begin/End pairs nest, Key names the next value.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view K);
  JsonWriter& String(std::string_view V);
  JsonWriter& Number(uint64_t V);
  JsonWriter& Signed(int64_t V);
  JsonWriter& Bool(bool V);
  JsonWriter& Null();
  // Key + value shorthands.
  JsonWriter& Field(std::string_view K, std::string_view V) { return Key(K).String(V); }
  JsonWriter& Field(std::string_view K, const char* V) { return Key(K).String(V); }
  JsonWriter& Field(std::string_view K, uint64_t V) { return Key(K).Number(V); }
  JsonWriter& Field(std::string_view K, uint32_t V) { return Key(K).Number(V); }
  JsonWriter& Field(std::string_view K, int V) { return Key(K).Signed(V); }
  JsonWriter& Field(std::string_view K, bool V) { return Key(K).Bool(V); }
  const std::string& Text() const { return Out_; }

 private:
  void Separate();
  std::string Out_;
  std::vector<bool> First_;  // per open container: no element yet
  bool AfterKey_ = false;
};

}  // namespace vstool
