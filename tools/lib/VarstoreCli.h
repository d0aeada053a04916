// The varstore tool's command layer. One call is one invocation: it boots the
// emulated platform once on the flash image, runs the command (or a script of
// commands) through the interfaces a machine uses, and saves the flash back
// when the run changed it.
//
// Exit status: 0 success, 1 a request or the boot failed, 2 a usage error.
// Failures print one line "varstore: <command>: <reason>" to Err.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vstool {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* TOOL_VERSION = "1.1.0";

// Args excludes the program name. In serves "script -". OutIsTerminal:
// Out is a terminal, which never gets raw data bytes.
int RunVarstore(const std::vector<std::string>& Args, std::istream& In, std::ostream& Out, std::ostream& Err,
                bool OutIsTerminal = false);
int RunVarstore(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);

// Splits a script line into words: blanks separate, '...' and "..." quote
// (backslash escapes \" \\ \n \t inside double quotes), '#' outside quotes
// starts a comment. False with *Error on an unterminated quote.
bool SplitLine(std::string_view Line, std::vector<std::string>* Words, std::string* Error);

}  // namespace vstool
