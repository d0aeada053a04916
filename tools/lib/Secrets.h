// Setup passwords in what the tool prints. "ZULVEMSetup" keeps the user and
// administrator passwords in a scramble anyone can undo, so its password
// fields are shown to a person only with --show-secrets; everywhere else the
// bytes read as "**" and a line says whether each field is set. Files the
// tool writes (images, export files, get --out) keep every byte: they must
// round-trip. Host-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/UefiBase.h"

namespace vstool {

// Bytes [Offset, Offset + Size) of a variable's data hold a password.
struct SecretSpan {
  std::string Field;  // "user password", "StdDefaults/ZULVEMSetup administrator password"
  uint64_t Offset = 0;
  uint64_t Size = 0;
  bool Set = false;   // not all zero (an unset field is all zero)
};

// The password bytes of a variable's data: the two fields of "ZULVEMSetup",
// the whole data of a password variable (never stored by the driver, but a
// flash image may hold one), and such bytes inside the default stores a
// defaults container holds. Data is read within [Data, Data + Size) only.
std::vector<SecretSpan> SecretSpans(const std::u16string& Name, const EFI_GUID& Guid, const uint8_t* Data, uint64_t Size);

// Per byte of Size: true where a span hides it.
std::vector<bool> SecretMask(const std::vector<SecretSpan>& Spans, uint64_t Size);
// Hex as ToHex prints it, each hidden byte as "**".
std::string MaskedHex(const uint8_t* Data, uint64_t Size, const std::vector<bool>& Mask);
// "user password set, administrator password not set (80 bytes hidden; --show-secrets shows them)".
std::string SecretSummary(const std::vector<SecretSpan>& Spans);

// Why a view that cannot hide single bytes is refused ("" when nothing is hidden).
std::string SecretRefusal(const std::string& Command, const std::string& Name, const std::vector<SecretSpan>& Spans,
                          const char* View);

}  // namespace vstool
