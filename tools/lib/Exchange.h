// Variable sets in the formats other tools keep them in:
//  - JSON as VM firmware tooling writes it: {"version": 2, "variables":
//    [{"name", "guid", "attr", "data" (hex), "time" (hex EFI_TIME, for
//    time-based authenticated variables)}]};
//  - OVMF-style varstore files: a firmware volume (file system
//    {FFF12B8D-7696-4C8B-A985-2747075B4F50}) holding a variable store: a
//    28-byte store header whose signature GUID says the header format
//    (authenticated {AAF32C78-...}, plain {DDCF3616-...}), then variable
//    headers at 4-byte boundaries, each followed by its name and data.
//    State 0x3F is a variable in force; 0x3C deleted, 0x7F header only.
// Readers treat their input as hostile: nothing is read outside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/UefiBase.h"

namespace vstool {

struct ExchangeVar {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  std::optional<std::array<uint8_t, 16>> Time;  // EFI_TIME bytes
};

// EFI_TIME for seconds since 1970 (UTC, no time zone) and back; nullopt for
// a time before 1970 or invalid fields.
std::array<uint8_t, 16> SecondsToTime(uint64_t Seconds);
std::optional<uint64_t> TimeToSeconds(const std::array<uint8_t, 16>& Time);

std::string ToJson(const std::vector<ExchangeVar>& Vars);
// False with *Error naming the entry and the field.
bool FromJson(std::string_view Text, std::vector<ExchangeVar>* Vars, std::string* Error);

// The variable store inside an OVMF-style file.
struct OvmfStore {
  uint64_t StoreOffset = 0;  // of the 28-byte store header in the file
  uint32_t StoreSize = 0;
  bool Authenticated = true;
};
// Empty when Bytes is such a file (*Store set); else why not.
std::string FindOvmfStore(const std::vector<uint8_t>& Bytes, OvmfStore* Store);
// The variables in force (state 0x3F); *Skipped counts the other headers.
std::vector<ExchangeVar> ReadOvmfVariables(const std::vector<uint8_t>& Bytes, const OvmfStore& Store, size_t* Skipped);
// The store's variable area rewritten with Vars (the rest blank); false
// when they do not fit.
bool WriteOvmfVariables(std::vector<uint8_t>* Bytes, const OvmfStore& Store, const std::vector<ExchangeVar>& Vars);
// A new file: one firmware volume of Size bytes holding an authenticated store.
std::vector<uint8_t> NewOvmfFile(uint64_t Size, OvmfStore* Store);

// Variable HOB data (the hand-over from the pre-memory phase, the same
// layout as the store): authenticated headers, every variable in force.
std::vector<uint8_t> VariableHobBytes(const std::vector<ExchangeVar>& Vars);

}  // namespace vstool
