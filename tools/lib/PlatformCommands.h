// varstore commands for the board's own rules: setup password attempts and
// settings, the lock mailbox state, and the write of one setup field by name.
// A password is read from standard input or a file, never from the command
// line, and no password (nor its stored form) is ever printed.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "uefi/UefiBase.h"

namespace vs {
struct VarDriver;
}

namespace vstool {

// The session's variable services, through whichever path the run uses.
struct VariableIo {
  std::function<EFI_STATUS(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data)> Get;
  std::function<EFI_STATUS(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data)> Set;
};

// Code: 0 done, 1 refused or failed, 2 usage. Error: one line without the
// "varstore: " prefix.
struct CommandResult {
  int Code = 0;
  std::string Error;
};

// password attempt [--any] [--file PATH] | password set-admin|set-user [--file PATH]
// Stdin null: standard input is not available (it carries the script).
CommandResult CmdPassword(const std::vector<std::string>& Args, bool Json, VariableIo& V, std::istream* Stdin, std::ostream& Out);
// mailbox: the mailbox variable, whether passwords are installed, and (D not
// null) the driver's lock switch, lock state and failed-attempt count.
CommandResult CmdMailbox(const std::vector<std::string>& Args, bool Json, VariableIo& V, const vs::VarDriver* D, std::ostream& Out);
// set NAME --field FIELD VALUE: one field of a setup variable, found through
// the setup field map, changed in place; VALUE a number (or hex bytes for a
// field wider than 8 bytes).
CommandResult SetSetupField(const std::u16string& Name, const EFI_GUID& Guid, const std::string& Field,
                            const std::string& Value, bool Json, VariableIo& V, std::ostream& Out);

extern const char* const PASSWORD_HELP_SYNOPSIS;
extern const char* const PASSWORD_HELP_TEXT;
extern const char* const MAILBOX_HELP_SYNOPSIS;
extern const char* const MAILBOX_HELP_TEXT;

}  // namespace vstool
