#include "foundation/unicodestream.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/openfilescope.h"
#include "foundation/utf8.h"

namespace vantrel {

namespace {

// Walks deeper than this are refused by the tree deletion.
constexpr int kMaxTreeDepth = 4096;

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// A path split into a folder descriptor and its last component for the *at
// calls. Short paths go to the system as they are; a path at or beyond
// PATH_MAX is opened one folder at a time, so its length is limited only by
// the 255 bytes of each name.
class TPathAt {
 public:
  explicit TPathAt(const std::string& path) {
    std::string p = SysPath(path);
    if (p.empty()) {
      error_ = ENOENT;
      return;
    }
    if (p.find('\0') != std::string::npos) {
      error_ = EINVAL;
      return;
    }
    if (p.size() < PATH_MAX - 1) {
      name_ = std::move(p);
      return;
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {  // one name longer than any file system allows
      error_ = ENAMETOOLONG;
      return;
    }
    name_ = p.substr(slash + 1);
    int fd = ::open(p[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    size_t pos = 0;
    while (pos < slash) {
      size_t next = p.find('/', pos);
      if (next == std::string::npos || next > slash) next = slash;
      const std::string component = p.substr(pos, next - pos);
      pos = next + 1;
      if (component.empty()) continue;
      const int child = ::openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int err = errno;
      ::close(fd);
      if (child < 0) {
        error_ = err;
        return;
      }
      fd = child;
    }
    dir_ = ownedFd_ = fd;
  }
  ~TPathAt() {
    if (ownedFd_ >= 0) ::close(ownedFd_);
  }
  TPathAt(const TPathAt&) = delete;
  TPathAt& operator=(const TPathAt&) = delete;

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }

 private:
  int dir_ = AT_FDCWD;
  int ownedFd_ = -1;
  std::string name_;
  int error_ = 0;
};

bool statPath(const std::string& path, struct stat& st, bool follow = true) {
  TPathAt at(path);
  if (!at.ok()) {
    errno = at.error();
    return false;
  }
  return ::fstatat(at.dir(), at.name(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

THandle openPath(const std::string& path, int flags, mode_t mode = 0666) {
  TPathAt at(path);
  if (!at.ok()) {
    errno = at.error();
    return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    fd = ::openat(at.dir(), at.name(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int32_t attributesOf(const std::string& name, const struct stat& st) {
  int32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  if ((st.st_mode & 0222) == 0) attr |= faReadOnly;
  if (!name.empty() && name[0] == '.') attr |= faHidden;
  return attr;
}

// The base name of a path; "" for "/".
std::string baseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int32_t dosDateTime(time_t t) {
  std::tm tmv{};
  if (!localtime_r(&t, &tmv)) return 0;
  const int year = tmv.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(tmv.tm_mon + 1) << 5) |
                        static_cast<uint32_t>(tmv.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(tmv.tm_hour) << 11) | (static_cast<uint32_t>(tmv.tm_min) << 5) |
                        static_cast<uint32_t>(tmv.tm_sec / 2);
  return static_cast<int32_t>((date << 16) | time);
}

void fillSearchRec(TSearchRecUNC& rec, const std::string& name, const struct stat& st) {
  rec.Name = name;
  rec.FindData = st;
  rec.Attr = attributesOf(name, st);
  rec.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  rec.Time = dosDateTime(st.st_mtim.tv_sec);
}

// Windows wildcards: "*" any run of bytes, "?" one character; nothing else is special.
bool wildcardMatch(const char* pattern, const char* name) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '?') {
      ++pattern;
      ++name;
      while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80) ++name;  // the rest of a UTF-8 character
    } else if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == *name) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The mount a descriptor lies on: bind mounts of one file system share st_dev
// but not the mount id. 0 when the kernel does not tell.
uint64_t mountIdOf(int fd) {
#ifdef STATX_MNT_ID
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
#endif
  return 0;
}

struct TTreeRoot {
  dev_t dev;
  uint64_t mountId;
};

bool sameFileSystem(int fd, const TTreeRoot& root) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_dev != root.dev) return false;
  return mountIdOf(fd) == root.mountId;
}

// Removes what the open folder holds; false when anything stayed.
bool deleteContents(int dirFd, const TTreeRoot& root, int depth) {
  if (depth > kMaxTreeDepth) return false;
  const int readFd = ::dup(dirFd);
  if (readFd < 0) return false;
  DIR* dir = ::fdopendir(readFd);
  if (!dir) {
    ::close(readFd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);

  bool ok = true;
  for (const std::string& name : names) {
    if (name[0] == '.') {  // hidden: left in place, as the enumeration skips it
      ok = false;
      continue;
    }
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {  // files and symbolic links alike: the entry itself goes
      if (::unlinkat(dirFd, name.c_str(), 0) != 0) ok = false;
      continue;
    }
    const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      ok = false;
      continue;
    }
    if (!sameFileSystem(sub, root)) {
      LogFmt(TLogLevel::WARNING, "DeleteDirTreeUNC: not entering %s (another file system)", name);
      ::close(sub);
      ok = false;
      continue;
    }
    const bool subOk = deleteContents(sub, root, depth + 1);
    ::close(sub);
    if (!subOk || ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  return ok;
}

// The home folders a tree deletion must never take: $HOME, the account's and
// that of the user who ran sudo or pkexec.
std::vector<std::string> homeFolders() {
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h && *h) homes.emplace_back(h);
  auto addUser = [&homes](uid_t uid) {
    struct passwd pw{};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir) homes.emplace_back(pw.pw_dir);
  };
  addUser(::getuid());
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    if (const char* v = std::getenv(var); v && *v) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(v, &end, 10);
      if (end && *end == 0) addUser(static_cast<uid_t>(uid));
    }
  }
  return homes;
}

timespec fileTimeToTimespec(int64_t fileTime) {
  timespec ts{};
  if (fileTime == 0) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const int64_t ticks = fileTime - kFileTimeUnixEpoch;  // 100 ns since 1970
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

// A time no FILETIME can hold (a damaged inode's 64-bit field) gives 0, which
// leaves the file's time as it is, instead of a wrapped product.
int64_t unixToFileTime(int64_t seconds) {
  constexpr int64_t kLatest = (INT64_MAX - kFileTimeUnixEpoch) / 10000000;
  constexpr int64_t kEarliest = -kFileTimeUnixEpoch / 10000000;
  if (seconds > kLatest || seconds < kEarliest) return 0;
  return seconds * 10000000 + kFileTimeUnixEpoch;
}

// Read-only clears every write bit; writable gives the owner the write bit
// back when the file has none.
int applyReadOnly(const std::string& path, bool readOnly) {
  TOpenFileScope* scope = TOpenFileScope::scopeFor(path);
  const int open = scope ? scope->handle() : -1;
  std::optional<TPathAt> at;
  if (open < 0) {
    at.emplace(path);
    if (!at->ok()) return at->error();
  }
  struct stat st{};
  if (scope && scope->mode() >= 0)
    st.st_mode = S_IFREG | static_cast<mode_t>(scope->mode());  // a file just made: its bits are known
  else if ((open >= 0 ? ::fstat(open, &st) : ::fstatat(at->dir(), at->name(), &st, 0)) != 0)
    return errno;
  // A recovered folder stays writable: a read-only folder would refuse the
  // files a later save or a resumed one puts into it (Windows sets the flag
  // on folders it customises, which says nothing about their contents).
  if (readOnly && S_ISDIR(st.st_mode)) return 0;
  mode_t mode = st.st_mode & 07777;
  if (readOnly) {
    mode &= ~static_cast<mode_t>(0222);
  } else if ((mode & 0222) == 0) {
    mode |= S_IWUSR;
  }
  if (mode == (st.st_mode & 07777)) return 0;
  if (open >= 0) {
    if (::fchmod(open, mode) != 0) return errno;
    if (scope->mode() >= 0) scope->setMode(static_cast<int>(mode));
    return 0;
  }
  return ::fchmodat(at->dir(), at->name(), mode, 0) == 0 ? 0 : errno;
}

// Position of the extension's dot in a path (npos when the file name has none).
size_t extensionDot(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return dot;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > dot) return std::string::npos;
  return dot;
}

}  // namespace

std::string SysPath(const std::string& path) {
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// ---------------------------------------------------------------------------
// Streams

int64_t THandleStreamUNC::read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStreamUNC::write(const void* buffer, int64_t count) {
  int64_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStreamUNC::seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) throw EStreamError("Seek failed");
  return r;
}

void THandleStreamUNC::setSize(int64_t newSize) {
  if (::ftruncate(fd_, newSize) != 0) throw EStreamError("Cannot set the file size");
  if (position() > newSize) setPosition(newSize);
}

bool THandleStreamUNC::flush() { return ::fsync(fd_) == 0; }

TFileStreamUNC::TFileStreamUNC(const std::string& fileName, uint16_t mode) : THandleStreamUNC(-1), fileName_(fileName) {
  fd_ = (mode & 0xFF00) != 0 ? FileCreateUNC(fileName, mode, 0) : FileOpenUNC(fileName, mode);
  if (fd_ < 0) {
    if (mode == fmCreate) throw EFCreateError(Format("Unable to create file \"%s\"", fileName));
    throw EFOpenError(Format("Unable to open file \"%s\"", fileName));
  }
}

TFileStreamUNC::~TFileStreamUNC() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Handles

THandle FileOpenUNC(const std::string& path, uint16_t mode) {
  static constexpr int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR};
  const int access = mode & 3;
  if (access == 3) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return openPath(path, kAccess[access]);
}

THandle FileCreateUNC(const std::string& path) { return FileCreateUNC(path, fmShareExclusive, 0); }

THandle FileCreateUNC(const std::string& path, uint16_t mode, uint32_t) {
  if (((mode >> 4) & 0xF) > 4) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return openPath(path, O_RDWR | O_CREAT | O_TRUNC);
}

THandle FileCreateUnbufferedUNC(const std::string& path) {
  THandle fd = openPath(path, O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_SYNC);
  // Some file systems (tmpfs) refuse direct I/O: written through is the nearest.
  if (fd < 0 && errno == EINVAL) fd = openPath(path, O_RDWR | O_CREAT | O_TRUNC | O_SYNC);
  return fd;
}

void FileCloseUNC(THandle handle) {
  if (handle >= 0) ::close(handle);
}

// ---------------------------------------------------------------------------
// Queries

bool FileExistsUNC(const std::string& path) {
  struct stat st{};
  return statPath(path, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExistsUNC(const std::string& path) {
  struct stat st{};
  return statPath(path, st) && S_ISDIR(st.st_mode);
}

bool PathExistsUNC(const std::string& path) {
  struct stat st{};
  return statPath(path, st, false);
}

int64_t FileSizeUNC(const std::string& path) {
  struct stat st{};
  if (!statPath(path, st) || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

int64_t FileDateUNC(const std::string& path) {
  struct stat st{};
  if (!statPath(path, st)) return 0;
  return st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
}

int32_t FileGetAttrUNC(const std::string& path) {
  struct stat st{};
  if (!statPath(path, st)) {
    const int err = errno;
    throw EInOutError(err, Format("Cannot read the attributes of \"%s\": %s", path, std::strerror(err)));
  }
  return attributesOf(baseName(SysPath(path)), st);
}

bool GetDiskFreeSpaceUNC(const std::string& path, int64_t& total, int64_t& free) {
  total = 0;
  free = 0;
  const THandle fd = openPath(path, O_PATH);
  if (fd < 0) return false;
  struct statvfs sv{};
  const bool ok = ::fstatvfs(fd, &sv) == 0;
  ::close(fd);
  if (!ok) return false;
  total = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
  free = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  return true;
}

std::vector<std::string> GetLogicalDriveRoots() {
  std::vector<std::string> roots{"/"};
  std::ifstream mounts("/proc/self/mounts");
  std::string source, target, rest;
  while (mounts >> source >> target && std::getline(mounts, rest)) {
    if (source.rfind("/dev/", 0) != 0) continue;
    std::string decoded;  // the mount table writes blanks and the like as \ooo
    for (size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '\\' && i + 3 < target.size() && std::isdigit(static_cast<unsigned char>(target[i + 1]))) {
        decoded.push_back(static_cast<char>(std::strtol(target.substr(i + 1, 3).c_str(), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(target[i]);
      }
    }
    bool known = false;
    for (const auto& r : roots) known = known || r == decoded;
    if (!known) roots.push_back(decoded);
  }
  return roots;
}

// ---------------------------------------------------------------------------
// Changes

bool DeleteFileUNC(const std::string& path) {
  TPathAt at(path);
  return at.ok() && ::unlinkat(at.dir(), at.name(), 0) == 0;
}

bool RenameFileUNC(const std::string& oldPath, const std::string& newPath) {
  TPathAt from(oldPath);
  TPathAt to(newPath);
  if (!from.ok() || !to.ok()) return false;
  if (::renameat2(from.dir(), from.name(), to.dir(), to.name(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: the check and the move are two
  // steps, a hard link is one where it works.
  if (::linkat(from.dir(), from.name(), to.dir(), to.name(), 0) == 0) {
    if (::unlinkat(from.dir(), from.name(), 0) == 0) return true;
    ::unlinkat(to.dir(), to.name(), 0);
    return false;
  }
  if (errno == EEXIST) return false;
  struct stat st{};
  if (::fstatat(to.dir(), to.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return ::renameat(from.dir(), from.name(), to.dir(), to.name()) == 0;
}

bool CreateDirUNC(const std::string& path) {
  TPathAt at(path);
  return at.ok() && ::mkdirat(at.dir(), at.name(), 0777) == 0;
}

bool RemoveDirUNC(const std::string& path) {
  TPathAt at(path);
  return at.ok() && ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0;
}

bool DeleteDirTreeUNC(const std::string& folder) {
  try {
    std::string path = SysPath(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();  // a trailing "/" would follow a link
    if (path.empty()) return false;
    TPathAt at(path);
    if (!at.ok()) return false;
    // O_NOFOLLOW: a link given as the folder is not a folder to empty.
    const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool refused = ::fstat(fd, &st) != 0;
    struct stat other{};
    if (!refused && ::stat("/", &other) == 0 && sameObject(st, other)) refused = true;
    for (const std::string& home : homeFolders())
      if (!refused && ::stat(home.c_str(), &other) == 0 && sameObject(st, other)) refused = true;
    if (refused) {
      LogFmt(TLogLevel::ERROR, "DeleteDirTreeUNC: refusing to delete %s", folder);
      ::close(fd);
      return false;
    }
    const TTreeRoot root{st.st_dev, mountIdOf(fd)};
    const bool ok = deleteContents(fd, root, 0);
    ::close(fd);
    return ok && ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0;
  } catch (...) {
    return false;
  }
}

bool ForceDirectoriesUNC(const std::string& folder) {
  if (folder.empty()) throw EInOutError(3, "Cannot create empty directory");
  std::string path = SysPath(folder);
  if (path.find('\0') != std::string::npos) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DirectoryExistsUNC(path)) return true;
  // Every prefix that ends before a "/" is made in turn; failures on the way
  // (a parent that exists but may not be written) only count at the end.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    CreateDirUNC(path.substr(0, slash));
  }
  CreateDirUNC(path);
  return DirectoryExistsUNC(path);
}

std::vector<std::string> MissingDirectoriesUNC(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string at = folder;;) {
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    if (at.empty() || DirectoryExistsUNC(at)) break;
    missing.push_back(at);
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    at.resize(slash);
  }
  return {missing.rbegin(), missing.rend()};
}

int FileSetAttrUNC(const std::string& path, int32_t attributes) {
  if (attributes < 0) return EINVAL;
  return applyReadOnly(path, (attributes & faReadOnly) != 0);
}

void TruncateAtPosition(TStream& stream) { stream.setSize(stream.position()); }

// ---------------------------------------------------------------------------
// Enumeration

TSearchRecUNC::TSearchRecUNC(TSearchRecUNC&& other) noexcept { *this = std::move(other); }

TSearchRecUNC& TSearchRecUNC::operator=(TSearchRecUNC&& other) noexcept {
  if (this == &other) return *this;
  FindCloseUNC(*this);
  Time = other.Time;
  Size = other.Size;
  Attr = other.Attr;
  Name = std::move(other.Name);
  ExcludeAttr = other.ExcludeAttr;
  FindHandle = other.FindHandle;
  other.FindHandle = nullptr;
  FindData = other.FindData;
  folder_ = std::move(other.folder_);
  pattern_ = std::move(other.pattern_);
  single_ = other.single_;
  return *this;
}

TSearchRecUNC::~TSearchRecUNC() { FindCloseUNC(*this); }

int FindFirstUNC(const std::string& path, int32_t attr, TSearchRecUNC& searchRec) {
  FindCloseUNC(searchRec);
  searchRec.ExcludeAttr = ~attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  const std::string p = SysPath(path);
  if (p.empty() || p.find('\0') != std::string::npos) return ENOENT;
  const size_t slash = p.rfind('/');
  searchRec.folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  searchRec.pattern_ = slash == std::string::npos ? p : p.substr(slash + 1);
  if (searchRec.pattern_.empty()) return ENOENT;
  if (searchRec.pattern_ == "*.*") searchRec.pattern_ = "*";

  if (!hasWildcard(searchRec.pattern_)) {
    // A plain name: the entry itself, once.
    searchRec.single_ = true;
    struct stat st{};
    if (!statPath(p, st) && !statPath(p, st, false)) return errno ? errno : ENOENT;
    fillSearchRec(searchRec, searchRec.pattern_, st);
    return (searchRec.Attr & searchRec.ExcludeAttr) ? ERROR_NO_MORE_FILES : 0;
  }
  const THandle fd = openPath(searchRec.folder_, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  searchRec.FindHandle = dir;
  return FindNextUNC(searchRec);
}

int FindNextUNC(TSearchRecUNC& searchRec) {
  if (!searchRec.FindHandle) return ERROR_NO_MORE_FILES;
  DIR* dir = static_cast<DIR*>(searchRec.FindHandle);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) return errno ? errno : ERROR_NO_MORE_FILES;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!wildcardMatch(searchRec.pattern_.c_str(), e->d_name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 &&
        ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone since it was listed
    const std::string name = e->d_name;
    if (attributesOf(name, st) & searchRec.ExcludeAttr) continue;
    fillSearchRec(searchRec, name, st);
    return 0;
  }
}

void FindCloseUNC(TSearchRecUNC& searchRec) {
  if (searchRec.FindHandle) ::closedir(static_cast<DIR*>(searchRec.FindHandle));
  searchRec.FindHandle = nullptr;
  searchRec.single_ = false;
}

// ---------------------------------------------------------------------------
// Time stamps and attributes of saved files

namespace {

// Sets a saved file's access and modification times: through the handle the
// save holds open where it has one, else by its path. False when the path
// does not lead to the file or the times cannot be set.
bool setFileTimes(const std::string& path, const timespec (&times)[2], int64_t creationTime) {
  const int open = TOpenFileScope::handleFor(path);
  std::optional<TPathAt> at;
  if (open < 0) {
    at.emplace(path);
    if (!at->ok()) return false;
  }
  if (creationTime != 0)
    LogFmt(TLogLevel::DEBUG, "SetFileDateWIN: the creation time of %s cannot be set on Linux, skipped", path);
  if (open >= 0) return ::futimens(open, times) == 0;
  return ::utimensat(at->dir(), at->name(), times, 0) == 0;
}

}  // namespace

bool SetFileDateWIN(const std::string& path, int64_t creationTime, int64_t accessTime, int64_t writeTime) {
  try {
    const timespec times[2] = {fileTimeToTimespec(accessTime), fileTimeToTimespec(writeTime)};
    return setFileTimes(path, times, creationTime);
  } catch (...) {
    throw std::runtime_error("SetFileDateWIN - Exception");
  }
}

bool SetFileDateUnix(const std::string& path, int64_t modified, int64_t created, int64_t accessed,
                     uint32_t modifiedNanoseconds, uint32_t accessedNanoseconds) {
  try {
    // The seconds go through FILETIME (its range decides what is set); the
    // nanoseconds are put on afterwards, as FILETIME keeps only 100 ns steps.
    timespec times[2] = {fileTimeToTimespec(unixToFileTime(accessed)), fileTimeToTimespec(unixToFileTime(modified))};
    const uint32_t nanoseconds[2] = {accessedNanoseconds, modifiedNanoseconds};
    for (int i = 0; i < 2; ++i)
      if (times[i].tv_nsec != UTIME_OMIT && nanoseconds[i] < 1000000000u)
        times[i].tv_nsec = nanoseconds[i];
    return setFileTimes(path, times, unixToFileTime(created));
  } catch (...) {
    throw std::runtime_error("SetFileDateUnix - Exception");
  }
}

bool SetFileDateKnownUnix(const std::string& path, uint32_t modified, uint32_t accessed) {
  try {
    return SetFileDateWIN(path, 0, accessed != 0 ? unixToFileTime(accessed) : 0,
                          modified != 0 ? unixToFileTime(modified) : 0);
  } catch (...) {
    throw std::runtime_error("SetFileDateKnownUnix - Exception");
  }
}

bool SetFileAttrWIN(const std::string& path, int32_t attributes) {
  try {
    return applyReadOnly(path, (attributes & 0x31A7 & faReadOnly) != 0) == 0;
  } catch (...) {
    throw std::runtime_error("SetFileAttrWIN - Exception");
  }
}

bool SetFileACLUnix(const std::string& path, uint32_t mode) {
  try {
    return applyReadOnly(path, (mode & 0x80) == 0) == 0;
  } catch (...) {
    throw std::runtime_error("SetFileACLUnix - Exception");
  }
}

// ---------------------------------------------------------------------------
// Names

std::string MakeSafeFileName(const std::string& name, bool dotNames) {
  std::string out = name;
  for (char& c : out) {
    switch (c) {
      case '(': c = '['; break;
      case ')': c = ']'; break;
      case '/': case ':': case '?': case '\\': case '*': case '<': case '>': case '|': case '"': case '\0': case ' ':
        c = '_';
        break;
      default: break;
    }
  }
  if (dotNames) {
    if (out == ".") return "_dot_";
    if (out == "..") return "_dotdot_";
  }
  return out;
}

bool MakeUniqueFileName(std::string& path) {
  const size_t dot = extensionDot(path);
  const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
  for (int64_t n = 0; n <= 2147483647; ++n) {
    std::string candidate = stem + std::to_string(n) + ext;
    // Anything at the name (a folder, a dangling link) makes it taken.
    if (!PathExistsUNC(candidate)) {
      path = std::move(candidate);
      return true;
    }
  }
  return false;
}

std::string RemoveFileExt(const std::string& path) {
  const size_t dot = extensionDot(path);
  return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string ExtractFileNameOnly(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;  // ".profile": the extension is the whole name
  return name.substr(0, dot);
}

std::string ShortenPath(const std::string& path, int maximum) {
  const int64_t length = static_cast<int64_t>(path.size());
  if (length <= maximum) return path;  // it fits: nothing to cut
  int64_t first = -1;
  int64_t last = -1;
  int64_t cut = 0;
  for (int64_t i = 0; i < length; ++i) {
    if (maximum >= length - cut + 5) break;
    if (path[i] != '/') continue;
    if (first < 0) {
      first = i;
    } else {
      last = i;
      cut = last - first + 1;
    }
  }
  if (last < 0) return path;
  return path.substr(0, first + 1) + "..." + path.substr(last);
}

std::string SplitLongPath(const std::string& path) {
  std::string text = path;
  if (text.size() > 50) {
    // A break at the first "/" from character 50 on when it comes within 8 more, else at 50.
    const size_t slash = text.find('/', 49);
    const size_t at = (slash != std::string::npos && slash <= 57) ? slash : 49;
    text.insert(at, "\n");
  }
  if (text.size() > 100) text = text.substr(0, 97) + "...";
  return text;
}

std::string QuoteStr(const std::string& text) { return text.empty() ? text : "\"" + text + "\""; }

std::string Cp850ToAnsi(const std::string& text) { return CP850ToUTF8(text); }

// ---------------------------------------------------------------------------
// The file a save holds open

namespace {
thread_local TOpenFileScope* tlsOpenFile = nullptr;
}  // namespace

TOpenFileScope::TOpenFileScope(const std::string& path, int handle, int mode)
    : path_(&path), handle_(handle), mode_(mode), outer_(tlsOpenFile) {
  tlsOpenFile = this;
}

TOpenFileScope::~TOpenFileScope() { tlsOpenFile = outer_; }

int TOpenFileScope::handleFor(const std::string& path) {
  const TOpenFileScope* scope = scopeFor(path);
  return scope ? scope->handle_ : -1;
}

TOpenFileScope* TOpenFileScope::scopeFor(const std::string& path) {
  TOpenFileScope* scope = tlsOpenFile;
  return scope && scope->handle_ >= 0 && *scope->path_ == path ? scope : nullptr;
}

}  // namespace vantrel
