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

#include "emu/HostText.h"  // GUID, status and hex text forms the descriptions use
#include "emu/Machine.h"

namespace emu {

// False with *Error = "line L, column C: key.path: what" (or the JSON error).
bool ParsePlatformDescription(std::string_view Text, MachineConfig* Out, std::string* Error);
// A description file larger than this is refused unread.
constexpr size_t kMaxDescriptionBytes = 16u << 20;
// Reads the file at Path, then as above; a read failure names the path.
bool LoadPlatformDescription(const std::string& Path, MachineConfig* Out, std::string* Error);

}  // namespace emu
