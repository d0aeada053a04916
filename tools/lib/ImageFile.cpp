#include "tools/lib/ImageFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/lib/StoreDump.h"

namespace vstool {

bool ReadFile(const std::string& Path, std::vector<uint8_t>* Out) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) return false;
  Out->assign(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
  return !F.bad();
}

bool WriteFileAtomic(const std::string& Path, const std::vector<uint8_t>& Bytes, std::string* Error) {
  const std::string Tmp = Path + ".tmp";
  {
    std::ofstream F(Tmp, std::ios::binary | std::ios::trunc);
    if (!F) {
      *Error = "cannot write " + Tmp + ": " + std::strerror(errno);
      return false;
    }
    F.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
    if (!F) {
      *Error = "cannot write " + Tmp;
      return false;
    }
  }
  if (std::rename(Tmp.c_str(), Path.c_str()) != 0) {
    *Error = "cannot replace " + Path + ": " + std::strerror(errno);
    std::remove(Tmp.c_str());
    return false;
  }
  return true;
}

bool FileExists(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return static_cast<bool>(F);
}

// Geometry of an image file made elsewhere: its areas by their volume headers.
std::optional<emu::FlashGeometry> InferGeometry(const std::vector<uint8_t>& Bytes) {
  std::vector<DumpArea> Areas = FindAreas(Bytes);
  if (Areas.empty() || Areas.size() > 2) return std::nullopt;
  if (Areas.size() == 2 && (Areas[1].Size != Areas[0].Size || Areas[1].Offset != Areas[0].Offset + Areas[0].Size)) {
    Areas.resize(1);
  }
  emu::FlashGeometry G;
  G.FlashSize = Bytes.size();
  G.AreaSize = Areas[0].Size;
  G.AreaCount = static_cast<uint32_t>(Areas.size());
  G.BaseOffset = Areas[0].Offset;
  // A lone area with room for a second behind it keeps the usual two areas.
  if (G.AreaCount == 1 && G.BaseOffset + 2 * G.AreaSize <= G.FlashSize) G.AreaCount = 2;
  if (!G.Check().empty()) return std::nullopt;
  return G;
}

}  // namespace vstool
