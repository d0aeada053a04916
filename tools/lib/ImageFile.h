// Flash image files on the host: reading, saving, and the geometry of an
// image made elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/Machine.h"

namespace vstool {

bool ReadFile(const std::string& Path, std::vector<uint8_t>* Out);
// Writes Path + ".tmp" and renames it over Path.
bool WriteFileAtomic(const std::string& Path, const std::vector<uint8_t>& Bytes, std::string* Error);
bool FileExists(const std::string& Path);
// The areas by their volume headers: one, or two of one size back to back.
std::optional<emu::FlashGeometry> InferGeometry(const std::vector<uint8_t>& Bytes);

}  // namespace vstool
