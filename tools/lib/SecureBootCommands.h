// The tool's Secure Boot commands, in the ecosystem's terms:
//   secureboot                      the mode, SetupMode/SecureBoot/VendorKeys and
//                                   which key variables are enrolled
//   secureboot show NAME [--guid G] the signature lists of a variable: type,
//                                   owner; X.509 subject, issuer, serial,
//                                   validity; hashes
//   secureboot enroll NAME FILE [--guid G] [--attrs A] [--append] [--time T] [--pre-boot]
//                                   write a key variable from an .auth file
//                                   (sign-efi-sig-list), an .esl file or a
//                                   DER/PEM certificate (these two unsigned,
//                                   as Setup mode takes them)
// They reach the machine only through the callbacks below, so any front end
// (protocol or communication buffer) can serve them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "uefi/UefiBase.h"

namespace emu {
class Machine;
}

namespace vstool {

struct SecureBootIo {
  std::function<EFI_STATUS(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data)> Get;
  std::function<EFI_STATUS(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data)> Set;
  // Ends the pre-boot window, as the firmware does before the OS runs.
  std::function<void()> EndPreBootWindow;
};

struct SecureBootOutcome {
  int Code = 0;
  std::string Error;  // "secureboot: ..." without the program name
  bool Wrote = false;
};

// Args after "secureboot". Json: one object.
SecureBootOutcome RunSecureBootCommand(SecureBootIo& Io, const std::vector<std::string>& Args, bool Json, std::ostream& Out);

extern const char* const SECURE_BOOT_SYNOPSIS;
extern const char* const SECURE_BOOT_HELP;

// What an enrollment file holds, and the payload it gives.
enum class KeyFileKind { Auth, Esl, Certificate };
// False with *Error (one line) when the bytes are none of the three.
bool ClassifyKeyFile(const std::vector<uint8_t>& Bytes, KeyFileKind* Kind, std::vector<uint8_t>* Payload, std::string* Error);

}  // namespace vstool
