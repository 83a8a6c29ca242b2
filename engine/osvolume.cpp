#include "engine/osvolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "foundation/unicodestream.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace vantrel {

namespace {

// An absolute path opened one folder at a time without following any link:
// dir() is the folder that holds the last component, name() that component
// ("." for "/"). A link anywhere on the way makes it fail, so does a relative
// path. Works for paths beyond PATH_MAX.
class TNoFollowPath {
 public:
  explicit TNoFollowPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
      error_ = EINVAL;
      return;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < path.size()) {
      size_t next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      std::string part = path.substr(pos, next - pos);
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      pos = next + 1;
    }
    fd_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    if (parts.empty()) {
      name_ = ".";
      return;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const int child = ::openat(fd_, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      ::close(fd_);
      fd_ = child;
      if (child < 0) {
        error_ = err;
        return;
      }
    }
    name_ = parts.back();
  }
  ~TNoFollowPath() {
    if (fd_ >= 0) ::close(fd_);
  }
  TNoFollowPath(const TNoFollowPath&) = delete;
  TNoFollowPath& operator=(const TNoFollowPath&) = delete;

  bool ok() const { return error_ == 0 && fd_ >= 0; }
  int error() const { return error_; }
  int dir() const { return fd_; }
  const char* name() const { return name_.c_str(); }
  bool isRoot() const { return name_ == "."; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string name_;
};

// What an entry is, seen without following it, and whether it lies on the
// same mount as the folder that holds it.
struct TEntryInfo {
  bool found = false;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uint32_t links = 0;
  bool sameFileSystem = false;
  bool mountRoot = false;
};

bool statxAt(int dir, const char* name, int flags, struct statx& sx) {
  return ::statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0;
}

TEntryInfo examine(int dir, const char* name, bool isRootPath) {
  TEntryInfo info;
  struct statx sx {};
  struct statx dsx {};
  if (!statxAt(dir, name, AT_SYMLINK_NOFOLLOW, sx) || !statxAt(dir, "", AT_EMPTY_PATH, dsx)) return info;
  info.found = true;
  info.mode = sx.stx_mode;
  info.size = static_cast<int64_t>(sx.stx_size);
  info.mtime = sx.stx_mtime.tv_sec;
  info.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.ino = sx.stx_ino;
  info.links = sx.stx_nlink;
  const bool sameDev = sx.stx_dev_major == dsx.stx_dev_major && sx.stx_dev_minor == dsx.stx_dev_minor;
  // Bind mounts of one file system share the device: only the mount id tells them apart.
  const bool bothIds = (sx.stx_mask & STATX_MNT_ID) && (dsx.stx_mask & STATX_MNT_ID);
  info.sameFileSystem = sameDev && (!bothIds || sx.stx_mnt_id == dsx.stx_mnt_id);
  info.mountRoot =
      isRootPath || ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT));
  return info;
}

std::string randomName() {
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> letter(0, 25);
  std::string name(12, 'A');
  for (char& c : name) c = static_cast<char>('A' + letter(random));
  name[8] = '.';
  return name;
}

std::string withDelimiter(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

// Renames the entry to a random name in its folder (keeping the old name when
// that fails) and removes it; true when it is gone. An entry that cannot be
// removed gets its old name back.
bool renameAndRemove(int dir, const std::string& name, bool isFolder) {
  std::string current = name;
  const std::string other = randomName();
  if (::renameat2(dir, name.c_str(), dir, other.c_str(), RENAME_NOREPLACE) == 0) current = other;
  if (::unlinkat(dir, current.c_str(), isFolder ? AT_REMOVEDIR : 0) == 0) return true;
  if (current != name) (void)::renameat2(dir, current.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TOSVolume

TOSVolume::TOSVolume(TDisk* disk, TGeneralParams* jobParams) : TVolume("TOSVolume", disk, jobParams) {
  try {
    if (disk) {
      Name = disk->getName();
      if (Name.empty()) {
        Name = disk->getMountPoint();
        while (Name.size() > 1 && Name.back() == '/') Name.pop_back();
      }
    }
  } catch (const std::exception& e) {
    logException("TOSVolume.Create", e);
  }
}

TOSVolume::~TOSVolume() = default;

bool TOSVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  logFmt(TLogLevel::INFO, "TOSVolume::mount entered");
  bool result = false;
  try {
    std::string path = disk ? disk->getMountPoint() : std::string();
    if (!path.empty() && path != "/") path = withDelimiter(path);
    logFmt(TLogLevel::INFO, "diskPath=%s", path);
    if (!path.empty()) {
      if (addRootItem) assignRootItem(std::make_unique<TOSVolumeItem>(Name, 0, true, this, path));
      result = DirectoryExistsUNC(path);
    }
  } catch (const std::exception& e) {
    logException("TOSVolume.mount", e);
    result = false;
  }
  setFlag(flag_mountSuccess, result);
  logFmt(TLogLevel::DEBUG, "TOSVolume::mount done, result=%d (1=success)", result ? 1 : 0);
  return result;
}

// ---------------------------------------------------------------------------
// TOSVolumeItem

TOSVolumeItem::TOSVolumeItem(const std::string& name, int64_t size, bool isContainer, TVolume* volume,
                             const std::string& folder)
    : TVolumeItem("TOSVolumeItem", name, isContainer, volume) {
  try {
    sortedBy = 0;
    fileSize = size;
    this->folder = withDelimiter(folder);
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.Create1", e);
  }
}

TOSVolumeItem::~TOSVolumeItem() {
  try {
    closeHandle();
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.Destroy", e);
  }
}

int32_t TOSVolumeItem::unixDate(int64_t seconds) {
  if (seconds <= 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

bool TOSVolumeItem::lookupPath(const std::string& path, int64_t& size, int32_t& date) {
  size = 0;
  date = 0;
  TNoFollowPath at(path);
  if (!at.ok()) return false;
  const TEntryInfo info = examine(at.dir(), at.name(), at.isRoot());
  if (!info.found) return false;
  size = S_ISREG(info.mode) ? info.size : 0;
  date = unixDate(info.mtime);
  return true;
}

int64_t TOSVolumeItem::getFileSize() {
  if (fileSize < 0) throw std::range_error("TOSVolumeItem.getFileSize: negative size");
  return fileSize;
}

void TOSVolumeItem::closeHandle() {
  if (handle >= 0) ::close(handle);
  handle = -1;
  handleMode = 0;
}

void TOSVolumeItem::AutoOpenHandle(int32_t mode) {
  if (handle >= 0 && handleMode == mode) return;
  closeHandle();
  try {
    TNoFollowPath at(path());
    if (at.ok()) {
      int fd;
      do {
        fd = ::openat(at.dir(), at.name(),
                      (mode == 1 ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      } while (fd < 0 && errno == EINTR);
      struct stat st {};
      // Only regular files: writing a pattern into a device node or waiting on a pipe is no wipe.
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        handle = fd;
        handleMode = mode;
      }
    }
  } catch (const std::exception&) {
    closeHandle();
  }
  if (handle == -1) logFmt(TLogLevel::ERROR, "TOSVolumeItem.AutoOpenHandle: error creating handle for %s", path());
}

int32_t TOSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || count <= 0 || offset < 0 || !buffer) return 0;
  try {
    AutoOpenHandle(0);
    if (handle < 0) return 0;
    ssize_t n;
    do {
      n = ::pread(handle, buffer, static_cast<size_t>(count), offset);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<int32_t>(n) : 0;
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.readFileAt", e);
    return 0;
  }
}

bool TOSVolumeItem::getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) {
  if (isContainer() || offset < 0) return false;
  try {
    AutoOpenHandle(0);
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.getDataRun", e);
    return false;
  }
  if (handle < 0) return false;
  // The file is its own data: the run goes on to its end.
  fd = handle;
  fileOffset = offset;
  length = getFileSize() - offset;
  return length > 0;
}

bool TOSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (foreignFileSystem) {
    logFmt(TLogLevel::INFO, "TOSVolumeItem.addChildren: %s is on another file system, not entered", path());
    return false;
  }
  logFmt(TLogLevel::DEBUG, "====== TOSVolumeItem.addChildren called for: %s ", Name);
  const std::string listed = (volume && volume->RootItem() == this) ? folder : withDelimiter(path());
  try {
    TNoFollowPath at(listed);
    int fd = -1;
    if (at.ok()) fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      if (fd >= 0) ::close(fd);
      logFmt(TLogLevel::DEBUG, "TOSVolumeItem.addChildren: cannot list %s (%s)", listed,
             std::string(std::strerror(errno)));
    } else {
      struct TDirCloser {
        DIR* d;
        ~TDirCloser() { ::closedir(d); }
      } closer{dir};
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const TEntryInfo info = examine(::dirfd(dir), e->d_name, false);
        if (!info.found) continue;  // gone since it was listed
        const bool isDir = S_ISDIR(info.mode);
        auto child =
            std::make_unique<TOSVolumeItem>(e->d_name, S_ISREG(info.mode) ? info.size : 0, isDir, volume, listed);
        child->fileDate = unixDate(info.mtime);
        child->foreignFileSystem = isDir && (!info.sameFileSystem || info.mountRoot);
        TOSVolumeItem* raw = child.get();
        if (!addChild(std::move(child))) continue;
        logFmt(TLogLevel::DEBUG, "TOSVolumeItem.addChildren: item %s added", raw->Name);
        if (depth > 0) raw->addChildren(depth - 1);
      }
    }
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.addChildren", e);
  }
  logFmt(TLogLevel::DEBUG, "====== TOSVolumeItem.addChildren done");
  return true;
}

int32_t TOSVolumeItem::wipe(TWipeParams& params) {
  int32_t result = wipeResultNotWiped;
  if (!params.patternBuffer || params.patternLength <= 0) return result;
  try {
    if (params.cancelled) {
      result = wipeResultCancelled;
    } else if (volume && volume->RootItem() == this) {
      result = wipeResultRoot;
    } else {
      logFmt(TLogLevel::INFO, "TOSVolumeItem.wipe: wiping %s", Name);
      params.currentItem = this;
      params.currentName = path();
      if (params.onStatusText) params.onStatusText(this, params);
      TNoFollowPath at(path());
      const TEntryInfo info = at.ok() ? examine(at.dir(), at.name(), at.isRoot()) : TEntryInfo{};
      if (info.found && !S_ISDIR(info.mode) && !S_ISREG(info.mode)) {
        // A link (or pipe, socket, device node) holds no data of its own: it
        // is removed, never written through.
        if (!info.sameFileSystem || info.mountRoot) {
          logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s is on another file system, not wiped", path());
        } else {
          result = renameAndRemove(at.dir(), at.name(), false) ? wipeResultWiped : wipeResultNotDeleted;
          if (result == wipeResultWiped) setStatus(TVolumeItemStatus::WIPED, true);
          ++params.itemsProcessed;
        }
      } else if (isContainer()) {
        result = wipeFolder(params);
      } else {
        result = wipeFile(params);
      }
    }
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.wipe", e);
    result = wipeResultNotWiped;
  }
  params.itemError = result;
  params.currentItem = this;
  // A folder's children named themselves meanwhile: the report row is this item's.
  params.currentName = path();
  if (params.onItemReport) params.onItemReport(this, params);
  return result;
}

int32_t TOSVolumeItem::wipeFolder(TWipeParams& params) {
  int32_t result = wipeResultNotWiped;
  try {
    {
      TNoFollowPath at(path());
      const TEntryInfo info = at.ok() ? examine(at.dir(), at.name(), at.isRoot()) : TEntryInfo{};
      if (!info.found || !S_ISDIR(info.mode)) {
        logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s is no folder, not wiped", path());
        return result;
      }
      if (foreignFileSystem || !info.sameFileSystem || info.mountRoot) {
        logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s is on another file system, not wiped", path());
        return result;
      }
    }
    if (children.count() == 0) addChildren(0);
    for (uint32_t i = 0; i < children.count(); ++i) {
      ++params.depth;
      if (params.depth < kItemTreeMaxDepth + 1) {
        try {
          TVolumeItem* child = children.get(i);
          if (child && child->wipe(params) == wipeResultWiped) children.set(i, nullptr);
        } catch (...) {
        }
      } else {
        logFmt(TLogLevel::ERROR, "maximum recursion depth=%d reached. Fatal error- exiting!", params.depth);
        params.cancelled = true;
      }
      --params.depth;
      if (params.onCheckCancel) params.cancelled = params.onCheckCancel(this, params);
      if (params.cancelled) break;
    }
    children.pack();
    if (params.cancelled) return result;
    if (children.count() > 0) return wipeResultFolderNotEmpty;
    // Entries that were not listed (made since) are neither wiped nor deleted
    // unwiped: then the folder stays and the answer says so.
    TNoFollowPath at(path());
    if (at.ok() && renameAndRemove(at.dir(), at.name(), true)) {
      result = wipeResultWiped;
      setStatus(TVolumeItemStatus::WIPED, true);
    } else {
      result = wipeResultFolderNotRemoved;
    }
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.wipe: folder wipe", e);
    result = wipeResultNotWiped;
  }
  return result;
}

int32_t TOSVolumeItem::wipeFile(TWipeParams& params) {
  int32_t result = wipeResultNotWiped;
  try {
    TNoFollowPath at(path());
    const TEntryInfo info = at.ok() ? examine(at.dir(), at.name(), at.isRoot()) : TEntryInfo{};
    if (info.found && (!info.sameFileSystem || info.mountRoot)) {
      logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s is on another file system, not wiped", path());
      return result;
    }
    // Another name of the same file (a hard link) may lie anywhere on the
    // volume, outside what was picked: its data is that file's too, and so is
    // its mode. Neither is touched, and the item is reported as not wiped.
    if (info.found && S_ISREG(info.mode) && info.links > 1) {
      logFmt(TLogLevel::ERROR,
             "TOSVolumeItem.wipe: %s has %d names (hard links), not wiped: its data is the file under its other "
             "names too",
             path(), static_cast<int64_t>(info.links));
      return result;
    }
    // Clears read-only, the way the system allows it for the owner.
    if (info.found && S_ISREG(info.mode) && !(info.mode & S_IWUSR))
      (void)::fchmodat(at.dir(), at.name(), (info.mode | S_IWUSR) & 07777, AT_SYMLINK_NOFOLLOW);
    AutoOpenHandle(1);
    if (handle < 0) return wipeResultCannotOpen;
    struct THandleCloser {
      TOSVolumeItem& item;
      ~THandleCloser() { item.closeHandle(); }
    } closer{*this};
    struct stat st {};
    if (::fstat(handle, &st) != 0 || !info.found || st.st_dev != info.dev || st.st_ino != info.ino ||
        st.st_nlink > 1) {
      logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: %s changed while it was opened, not wiped", path());
      return result;
    }
    // The file as it is now: bytes added since it was listed are wiped too.
    // Only the stretches that hold data: a hole has no blocks to overwrite,
    // and writing into it would allocate new ones, as many as the hole is
    // long; a sparse file larger than the free space would fill the volume
    // before its data further on was reached.
    const int64_t size = static_cast<int64_t>(st.st_size);
    int64_t position = 0;
    bool complete = true;
    while (complete && position < size) {
      int64_t start = ::lseek(handle, position, SEEK_DATA);
      if (start < 0 && errno == ENXIO) break;  // no data after position: the rest is a hole
      int64_t end = start < 0 ? -1 : ::lseek(handle, start, SEEK_HOLE);
      // A file system that cannot tell holes: the rest is taken as data.
      if (start < 0 || end < 0) {
        start = position;
        end = size;
      }
      end = std::min(end, size);
      if (end <= start) break;
      position = start;
      while (position < end) {
        const auto chunk = static_cast<size_t>(std::min<int64_t>(params.patternLength, end - position));
        ssize_t written;
        do {
          written = ::pwrite(handle, params.patternBuffer, chunk, position);
        } while (written < 0 && errno == EINTR);
        if (written <= 0) {
          if (written < 0)
            logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: writing %s failed: %s", path(),
                   std::string(std::strerror(errno)));
          complete = false;
          break;
        }
        position += written;
        params.bytesProcessed += written;
        if (params.onCheckCancel) {
          params.cancelled = params.onCheckCancel(this, params);
          if (params.cancelled) return result;
        }
        if (params.onProgress) params.onProgress(this, params);
      }
    }
    bool overwritten = complete;
    if (overwritten) {
      // The pattern must be on the medium before the data loses its name and
      // blocks; a failed flush leaves the old data possibly in place.
      if (::fdatasync(handle) != 0) {
        logFmt(TLogLevel::ERROR, "TOSVolumeItem.wipe: flushing %s failed: %s", path(),
               std::string(std::strerror(errno)));
        overwritten = false;
      } else if (::ftruncate(handle, 0) != 0) {
        logFmt(TLogLevel::WARNING, "TOSVolumeItem.wipe: truncating %s failed: %s", path(),
               std::string(std::strerror(errno)));
      }
    }
    closeHandle();
    if (!overwritten) {
      result = wipeResultIncomplete;
    } else if (renameAndRemove(at.dir(), at.name(), false)) {
      result = wipeResultWiped;
      setStatus(TVolumeItemStatus::WIPED, true);
    } else {
      result = wipeResultNotDeleted;
    }
    ++params.itemsProcessed;
  } catch (const std::exception& e) {
    logException("TOSVolumeItem.wipe: file wipe", e);
    result = wipeResultNotWiped;
  }
  return result;
}

}  // namespace vantrel
