// Platform description files: a JSON object that sets up a MachineConfig.
// Every key is optional; an absent key keeps the MachineConfig default.
// Unknown keys, wrong types and out-of-range values are errors. The keys and
// their defaults are listed in docs/platform.md.
//
// Integers may be written as JSON numbers or as strings holding a decimal or
// 0x-prefixed hexadecimal value ("0x30000"). Status values are integers or
// UEFI names ("EFI_DEVICE_ERROR"). GUIDs are strings in registry format,
// braces optional. Byte strings ("data", "extra") are hexadecimal, two digits
// per byte, spaces allowed between bytes.
#pragma once

#include <string>
#include <string_view>

#include "emu/Machine.h"

namespace emu {

// False with *Error = "line L, column C: key.path: what" (or the JSON error).
bool ParsePlatformDescription(std::string_view Text, MachineConfig* Out, std::string* Error);
// Reads the file at Path, then as above; a read failure names the path.
bool LoadPlatformDescription(const std::string& Path, MachineConfig* Out, std::string* Error);

// Helpers shared with the command-line tool.
bool ParseGuid(std::string_view Text, EFI_GUID* Out);
std::string FormatGuid(const EFI_GUID& Guid);
// UEFI status names (EFI_SUCCESS, EFI_NOT_FOUND, ...), both ways; null/false when unknown.
const char* StatusName(EFI_STATUS Status);
bool ParseStatusName(std::string_view Name, EFI_STATUS* Out);
// Hexadecimal byte string, optionally with spaces between bytes.
bool ParseHexBytes(std::string_view Text, std::vector<uint8_t>* Out);

}  // namespace emu
