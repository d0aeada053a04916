// Files on the host: bounded reads of anything a user names, and saving an
// image without breaking the file's identity. Also the geometry of an image
// made elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/Machine.h"

namespace vstool {

enum class PathKind { Missing, Regular, Folder, Other };
PathKind KindOf(const std::string& Path);

// Reads at most Limit bytes. A source holding more (a larger file, a device,
// a pipe) is refused with *TooLarge set after reading Limit + 1 bytes, so no
// input costs more than Limit + 1 bytes of memory. False with *Error
// ("is a folder", "cannot read: ...") otherwise.
bool ReadBounded(const std::string& Path, uint64_t Limit, std::vector<uint8_t>* Out, bool* TooLarge, std::string* Error);

// Saves Bytes as the file Path names, keeping its identity: a symlink is
// written through to its target, the mode stays, a file the user may not
// write is refused. The new contents replace the old atomically (a
// temporary file beside the target, flushed, renamed over it); where a
// rename would split the file (hard links, another owner, a folder the user
// may not write) the file is rewritten in place. A missing Path is made as
// a new file (mode 0666 less the umask).
bool SaveFile(const std::string& Path, const std::vector<uint8_t>& Bytes, std::string* Error);
// Empty when Path may be saved (or made); else why not.
std::string WhyNotWritable(const std::string& Path);

// The areas by their volume headers: one, or two of one size back to back.
std::optional<emu::FlashGeometry> InferGeometry(const std::vector<uint8_t>& Bytes);

}  // namespace vstool
