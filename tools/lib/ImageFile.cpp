#include "tools/lib/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/lib/StoreDump.h"

namespace vstool {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// The file a path finally names (symlinks followed); the path itself when
// it does not exist yet.
std::string Resolve(const std::string& Path) {
  char Buf[PATH_MAX];
  if (::realpath(Path.c_str(), Buf) != nullptr) return Buf;
  return Path;
}

std::string FolderOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return Path.substr(0, Slash);
}

bool WriteAll(int Fd, const std::vector<uint8_t>& Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Done += static_cast<size_t>(N);
  }
  return true;
}

void SyncFolder(const std::string& Folder) {
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (Fd < 0) return;
  ::fsync(Fd);
  ::close(Fd);
}

bool WriteInPlace(const std::string& Target, const std::vector<uint8_t>& Bytes, std::string* Error) {
  const int Fd = ::open(Target.c_str(), O_WRONLY);
  if (Fd < 0) {
    *Error = "cannot write " + Target + ": " + ErrnoText();
    return false;
  }
  bool Ok = WriteAll(Fd, Bytes) && ::ftruncate(Fd, static_cast<off_t>(Bytes.size())) == 0 && ::fsync(Fd) == 0;
  if (!Ok) *Error = "cannot write " + Target + ": " + ErrnoText();
  ::close(Fd);
  return Ok;
}

bool WriteReplacing(const std::string& Target, const std::vector<uint8_t>& Bytes, mode_t Mode, bool KeepMode,
                    std::string* Error) {
  const std::string Folder = FolderOf(Target);
  const size_t Slash = Target.rfind('/');
  const std::string Base = Slash == std::string::npos ? Target : Target.substr(Slash + 1);
  std::string Tmp = Folder + "/." + Base + ".XXXXXX";
  std::vector<char> Name(Tmp.begin(), Tmp.end());
  Name.push_back(0);
  const int Fd = ::mkstemp(Name.data());
  if (Fd < 0) {
    *Error = "cannot write beside " + Target + ": " + ErrnoText();
    return false;
  }
  Tmp = Name.data();
  if (!KeepMode) {
    // A new file gets what open(0666) would give under the umask.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    Mode = 0666 & ~Mask;
  }
  bool Ok = ::fchmod(Fd, Mode & 07777) == 0 && WriteAll(Fd, Bytes) && ::fsync(Fd) == 0;
  if (!Ok) *Error = "cannot write " + Tmp + ": " + ErrnoText();
  ::close(Fd);
  if (Ok && std::rename(Tmp.c_str(), Target.c_str()) != 0) {
    *Error = "cannot replace " + Target + ": " + ErrnoText();
    Ok = false;
  }
  if (!Ok) {
    ::unlink(Tmp.c_str());
    return false;
  }
  SyncFolder(Folder);
  return true;
}

}  // namespace

PathKind KindOf(const std::string& Path) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return errno == ENOENT ? PathKind::Missing : PathKind::Other;
  if (S_ISDIR(St.st_mode)) return PathKind::Folder;
  if (S_ISREG(St.st_mode)) return PathKind::Regular;
  return PathKind::Other;
}

bool ReadBounded(const std::string& Path, uint64_t Limit, std::vector<uint8_t>* Out, bool* TooLarge, std::string* Error) {
  *TooLarge = false;
  if (KindOf(Path) == PathKind::Folder) {
    *Error = Path + ": is a folder";
    return false;
  }
  const int Fd = ::open(Path.c_str(), O_RDONLY);
  if (Fd < 0) {
    *Error = Path + ": cannot read: " + ErrnoText();
    return false;
  }
  std::vector<uint8_t> Bytes;
  uint8_t Chunk[65536];
  bool Ok = true;
  while (Bytes.size() <= Limit) {
    const size_t Want = static_cast<size_t>(std::min<uint64_t>(sizeof Chunk, Limit + 1 - Bytes.size()));
    const ssize_t N = ::read(Fd, Chunk, Want);
    if (N < 0) {
      if (errno == EINTR) continue;
      *Error = Path + ": cannot read: " + ErrnoText();
      Ok = false;
      break;
    }
    if (N == 0) break;
    Bytes.insert(Bytes.end(), Chunk, Chunk + N);
  }
  ::close(Fd);
  if (!Ok) return false;
  if (Bytes.size() > Limit) {
    *TooLarge = true;
    *Error = Path + ": more than " + std::to_string(Limit) + " bytes";
    return false;
  }
  *Out = std::move(Bytes);
  return true;
}

std::string WhyNotWritable(const std::string& Path) {
  const std::string Target = Resolve(Path);
  struct stat St;
  if (::stat(Target.c_str(), &St) != 0) {
    if (errno != ENOENT) return Target + ": " + ErrnoText();
    if (::access(FolderOf(Target).c_str(), W_OK) != 0) return FolderOf(Target) + ": cannot make a file here: " + ErrnoText();
    return "";
  }
  if (S_ISDIR(St.st_mode)) return Target + ": is a folder";
  if (!S_ISREG(St.st_mode)) return Target + ": not a regular file";
  char Mode[8];
  std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(St.st_mode & 07777));
  // The write bits count even for a user whom access() would let through
  // (root): a file made read-only stays so.
  if ((St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(Target.c_str(), W_OK) != 0) {
    return Target + ": read-only (mode " + Mode + "); not saved";
  }
  return "";
}

bool SaveFile(const std::string& Path, const std::vector<uint8_t>& Bytes, std::string* Error) {
  if (std::string Why = WhyNotWritable(Path); !Why.empty()) {
    *Error = Why;
    return false;
  }
  const std::string Target = Resolve(Path);
  struct stat St;
  if (::stat(Target.c_str(), &St) != 0) return WriteReplacing(Target, Bytes, 0, false, Error);
  // A rename would give hard links their own copies, or hand another user's
  // file to this one.
  const bool InPlace = St.st_nlink > 1 || St.st_uid != ::geteuid() || ::access(FolderOf(Target).c_str(), W_OK) != 0;
  if (InPlace) return WriteInPlace(Target, Bytes, Error);
  return WriteReplacing(Target, Bytes, St.st_mode, true, Error);
}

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
