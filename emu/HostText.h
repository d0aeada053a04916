// Text forms the host code (emulator, platform descriptions, the varstore
// tool) reads and prints: hex digits and bytes, numbers, GUIDs in registry
// form, UEFI status names, and UTF-8 <-> UTF-16/UCS-2. One copy for all of
// them. Host-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/UefiBase.h"

namespace emu {

// ---- Hex and numbers ----

// 0-15, or -1 for a character that is no hex digit.
int HexDigit(char C);
// Decimal or 0x-hexadecimal, whole and without sign; overflow is refused.
std::optional<uint64_t> ParseUnsigned(std::string_view Text);
// Two digits per byte; characters in Separators may stand between whole bytes
// (never inside one). With AllowPrefix a leading 0x is skipped. False for odd
// digit counts and any other character.
bool ParseHexBytes(std::string_view Text, std::vector<uint8_t>* Out, std::string_view Separators = " ", bool AllowPrefix = false);
// Lower-case digits, no separators.
std::string ToHex(const uint8_t* Data, size_t Size);
inline std::string ToHex(const std::vector<uint8_t>& Data) { return ToHex(Data.data(), Data.size()); }
// "0x1F" / "0x001F" (upper-case digits, at least Digits of them).
std::string Hex(uint64_t Value, int Digits = 0);

// ---- GUIDs ----

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C": registry form, upper case.
std::string FormatGuid(const EFI_GUID& Guid);
// Registry form, braces optional, either case.
bool ParseGuid(std::string_view Text, EFI_GUID* Out);

// ---- Status ----

// UEFI status names (EFI_SUCCESS, EFI_NOT_FOUND, ...), both ways; null/false when unknown.
const char* StatusName(EFI_STATUS Status);
bool ParseStatusName(std::string_view Name, EFI_STATUS* Out);

// ---- Unicode ----

// Decodes one UTF-8 sequence at Text[*I] and advances *I; false (and *I
// unchanged) when it is malformed, overlong, a surrogate or beyond U+10FFFF.
bool DecodeUtf8(std::string_view Text, size_t* I, uint32_t* CodePoint);
void AppendUtf8(std::string& Out, uint32_t CodePoint);
// UTF-8 to UTF-16 (characters above U+FFFF as surrogate pairs); false for invalid UTF-8.
bool Utf8ToUtf16(std::string_view In, std::u16string* Out);
// UTF-8 to UCS-2 (no terminator added); nullopt for invalid UTF-8 or a
// character above U+FFFF.
std::optional<std::u16string> Utf8ToUcs2(std::string_view Text);
// UCS-2 to UTF-8; surrogates print as U+FFFD.
std::string Ucs2ToUtf8(std::u16string_view Text);

}  // namespace emu
