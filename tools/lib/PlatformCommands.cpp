#include "tools/lib/PlatformCommands.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "tools/lib/SetupDecode.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/entry/VarDriver.h"
#include "varstore/platform/PasswordLock.h"

namespace vstool {

const char* const PASSWORD_HELP_SYNOPSIS = "password (attempt [--any] | set-admin | set-user) [--file PATH]";
const char* const PASSWORD_HELP_TEXT =
    "Prove a setup password to the lock mailbox (attempt: \"$SETUPPASSWD\", --any: \"$SETUPPASSWDANY\"),\n"
    "or set the administrator or user password while the mailbox is unlocked. The password is the\n"
    "first line of standard input, or of the file given with --file; it is never taken from the\n"
    "command line and never printed. In a script read from standard input, use --file.";
const char* const MAILBOX_HELP_SYNOPSIS = "mailbox";
const char* const MAILBOX_HELP_TEXT =
    "The lock mailbox: \"NvLockMailbox\" (locked, unlocked or never written), which setup passwords\n"
    "are installed, and the driver's lock switch, lock state and failed attempts.";

namespace {

CommandResult Failed(std::string Error, int Code = 1) { return {Code, std::move(Error)}; }

// Overwrites a string that held a password before it is released.
void Scrub(std::string& S) {
  std::fill(S.begin(), S.end(), '\0');
  S.clear();
}
void Scrub(std::vector<uint8_t>& B) {
  std::fill(B.begin(), B.end(), 0);
  B.clear();
}

// The first line of In, without its line end.
bool ReadPasswordLine(std::istream& In, std::string* Out) {
  if (!std::getline(In, *Out)) return false;
  if (!Out->empty() && Out->back() == '\r') Out->pop_back();
  return true;
}

// The password as UCS-2 bytes without terminator. Error messages never
// include what was read.
CommandResult ReadPassword(const std::string* File, std::istream* Stdin, std::vector<uint8_t>* Out) {
  std::string Line;
  if (File) {
    std::ifstream F(*File, std::ios::binary);
    if (!F) return Failed("password: cannot read " + *File);
    if (!ReadPasswordLine(F, &Line)) return Failed("password: " + *File + " is empty", 2);
  } else {
    if (!Stdin) return Failed("password: standard input carries the script; give the password with --file", 2);
    if (!ReadPasswordLine(*Stdin, &Line)) return Failed("password: no password on standard input", 2);
  }
  std::optional<std::u16string> Wide = Utf8ToUcs2(Line);
  Scrub(Line);
  if (!Wide) return Failed("password: not UTF-8 text within UCS-2", 2);
  if (Wide->empty()) return Failed("password: the password is empty", 2);
  Out->clear();
  for (char16_t C : *Wide) {
    Out->push_back(static_cast<uint8_t>(C & 0xFF));
    Out->push_back(static_cast<uint8_t>(C >> 8));
  }
  std::fill(Wide->begin(), Wide->end(), u'\0');
  return {};
}

std::string MailboxState(VariableIo& V) {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  EFI_STATUS S = V.Get(u"NvLockMailbox", vs::gNvLockMailboxGuid, &Attributes, &Data);
  if (S == EFI_NOT_FOUND) return "never-written";
  if (EFI_ERROR(S)) return "unreadable";
  if (Data.size() != 8) return "malformed";
  uint64_t Value = 0;
  std::copy(Data.begin(), Data.end(), reinterpret_cast<uint8_t*>(&Value));
  if (Value == vs::MAILBOX_LOCKED) return "locked";
  if (Value == vs::MAILBOX_UNLOCKED) return "unlocked";
  return "value " + Hex(Value);
}

// What a password request's status means, for people.
std::string Explain(EFI_STATUS S, bool Attempt) {
  if (S == EFI_SECURITY_VIOLATION) {
    return Attempt ? "wrong password; the mailbox is locked" : "the mailbox is locked: unlock it with a password attempt first";
  }
  if (S == EFI_ACCESS_DENIED) return "too many wrong attempts: refused until the platform restarts";
  if (S == EFI_NOT_READY) return "no password is installed and this is not the unlock value; the mailbox is locked";
  if (S == EFI_NOT_STARTED) return "the lock switch in Setup is off: setup passwords are not in use";
  if (S == EFI_INVALID_PARAMETER && !Attempt) return "a password has 3 to 20 characters";
  if (S == EFI_NOT_FOUND && !Attempt) return "no \"ZULVEMSetup\" to store it in (the setup browser has not created it)";
  if (S == EFI_BAD_BUFFER_SIZE) return "\"ZULVEMSetup\" is too short to hold the password field";
  if (S == EFI_SUCCESS) return "the driver stored the request as a variable instead of handling it";
  return StatusName(S);
}

}  // namespace

CommandResult CmdPassword(const std::vector<std::string>& Args, bool Json, VariableIo& V, std::istream* Stdin, std::ostream& Out) {
  std::string Action;
  std::optional<std::string> File;
  bool Any = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A == "--file") {
      if (I + 1 >= Args.size()) return Failed("password: option --file needs a value", 2);
      File = Args[++I];
    } else if (A.rfind("--file=", 0) == 0) {
      File = A.substr(7);
    } else if (A == "--any") {
      Any = true;
    } else if (A.rfind("--", 0) == 0) {
      return Failed("password: unknown option " + A.substr(0, A.find('=')), 2);
    } else if (Action.empty()) {
      Action = A;
    } else {
      // Never echo it: it may be a password given where none is taken.
      return Failed("password: the password is read from standard input or --file, never from the command line", 2);
    }
  }
  const bool Attempt = Action == "attempt";
  if (!Attempt && Action != "set-admin" && Action != "set-user") {
    return Failed("password: give attempt, set-admin or set-user", 2);
  }
  if (Any && !Attempt) return Failed("password: --any goes with attempt", 2);
  const std::u16string Name = Attempt ? (Any ? u"$SETUPPASSWDANY" : u"$SETUPPASSWD")
                                      : (Action == "set-admin" ? u"$SETADMINPASSWD" : u"$SETUSERPASSWD");

  std::vector<uint8_t> Password;
  if (CommandResult R = ReadPassword(File ? &*File : nullptr, Stdin, &Password); R.Code) return R;
  EFI_STATUS S = V.Set(Name, vs::gPasswordGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Password);
  Scrub(Password);
  const bool Handled = S == vs::StatusPasswordHandled;
  const std::string Mailbox = MailboxState(V);
  if (!Handled) return Failed("password: " + Action + ": " + Explain(S, Attempt) + " (" + StatusName(S) + ")");
  const std::string What = Attempt ? "password accepted" : (Action == "set-admin" ? "administrator password set" : "user password set");
  if (Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "password").Field("action", Action).Field("handled", true);
    J.Field("status", StatusName(S)).Field("mailbox", Mailbox).EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << What << "; mailbox " << Mailbox << "\n";
  }
  return {};
}

CommandResult CmdMailbox(const std::vector<std::string>& Args, bool Json, VariableIo& V, const vs::VarDriver* D, std::ostream& Out) {
  if (!Args.empty()) return Failed("mailbox: takes no arguments", 2);
  const std::string Mailbox = MailboxState(V);
  // Which fields hold a password: only whether they are empty, never their bytes.
  uint32_t Attributes = 0;
  std::vector<uint8_t> Store;
  EFI_STATUS S = V.Get(u"ZULVEMSetup", vs::gPasswordStoreGuid, &Attributes, &Store);
  const bool Readable = !EFI_ERROR(S) && Store.size() >= vs::PASSWORD_ADMIN_OFFSET + vs::PASSWORD_FIELD_SIZE;
  auto Installed = [&](size_t Offset) {
    return Readable && std::any_of(Store.begin() + Offset, Store.begin() + Offset + vs::PASSWORD_FIELD_SIZE,
                                   [](uint8_t B) { return B != 0; });
  };
  const bool Admin = Installed(vs::PASSWORD_ADMIN_OFFSET);
  const bool User = Installed(vs::PASSWORD_USER_OFFSET);
  Scrub(Store);
  std::string Switch = "unknown";
  if (D) Switch = D->Password.SwitchCache == 0 ? "off" : D->Password.SwitchCache == 0xFF ? "on (Setup not read yet)" : "on";
  if (Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "mailbox").Field("mailbox", Mailbox);
    J.Field("passwordStore", Readable ? "present" : "absent").Field("adminPassword", Admin).Field("userPassword", User);
    if (D) {
      J.Field("lockSwitch", Switch).Field("locked", D->Password.LockedMirror != 0);
      J.Field("failedAttempts", static_cast<uint32_t>(D->Password.FailureCount));
      J.Field("runtimeLock", D->Password.RuntimeLockApplied != 0);
    }
    J.EndObject();
    Out << J.Text() << "\n";
    return {};
  }
  Out << "mailbox " << Mailbox << "; passwords: "
      << (Readable ? std::string("administrator ") + (Admin ? "set" : "not set") + ", user " + (User ? "set" : "not set")
                   : std::string("no readable \"ZULVEMSetup\""));
  if (D) {
    Out << "; lock switch " << Switch << "; driver " << (D->Password.LockedMirror ? "locked" : "unlocked") << ", "
        << D->Password.FailureCount << " of " << vs::MAX_FAILED_ATTEMPTS << " failed attempts"
        << (D->Password.RuntimeLockApplied ? ", locked at the switch to runtime" : "");
  }
  Out << "\n";
  return {};
}

CommandResult SetSetupField(const std::u16string& Name, const EFI_GUID& Guid, const std::string& Field,
                            const std::string& Value, bool Json, VariableIo& V, std::ostream& Out) {
  const std::string N8 = Ucs2ToUtf8(Name);
  std::optional<uint8_t> Type = setupdecode::TableTypeForVariable(Name, Guid);
  if (!Type) return Failed("set: " + N8 + " (" + GuidLabel(Guid) + "): not a setup variable of the field map", 2);
  const setupmap::SetupFieldRecord* Row = setupdecode::FindField(*Type, Field);
  if (!Row) return Failed("set: " + N8 + ": no field " + Field + " (see: varstore fields " + N8 + ")", 2);
  std::optional<uint64_t> Number = ParseNumber(Value);
  if (!Number) return Failed("set: " + N8 + " " + Field + ": " + Value + ": not a number", 2);
  if (Row->Size < 8 && *Number >> (8 * Row->Size) != 0) {
    return Failed("set: " + N8 + " " + Field + ": " + Value + " does not fit in " + std::to_string(Row->Size) + " bytes", 2);
  }
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  EFI_STATUS S = V.Get(Name, Guid, &Attributes, &Data);
  if (EFI_ERROR(S)) return Failed("set: " + N8 + ": " + StatusName(S));
  if (Data.size() < Row->Offset + Row->Size) {
    return Failed("set: " + N8 + ": " + std::to_string(Data.size()) + " bytes end before " + Field + " (offset " +
                  std::to_string(Row->Offset) + ", " + std::to_string(Row->Size) + " bytes)");
  }
  uint64_t Old = 0;
  for (uint64_t I = 0; I < Row->Size; ++I) Old |= uint64_t{Data[Row->Offset + I]} << (8 * I);
  for (uint64_t I = 0; I < Row->Size; ++I) Data[Row->Offset + I] = static_cast<uint8_t>(*Number >> (8 * I));
  S = V.Set(Name, Guid, Attributes, Data);
  if (EFI_ERROR(S)) return Failed("set: " + N8 + " " + Field + ": " + StatusName(S));
  if (Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "set").Field("name", N8).Field("guid", FormatGuid(Guid)).Field("field", Field);
    J.Field("offset", Row->Offset).Field("size", Row->Size).Field("old", setupdecode::FormatValue(Old, Row->Size));
    J.Field("new", setupdecode::FormatValue(*Number, Row->Size)).Field("status", StatusName(S)).EndObject();
    Out << J.Text() << "\n";
  } else {
    Out << "set " << N8 << " " << Field << " (offset " << Row->Offset << ", " << Row->Size << " bytes): "
        << setupdecode::FormatValue(Old, Row->Size) << " -> " << setupdecode::FormatValue(*Number, Row->Size) << "\n";
  }
  return {};
}

}  // namespace vstool
