// Free-space cleanup: the free space of a mounted volume is overwritten with
// zeros by filling it through the file system with filler files until it is
// full, then deleting them. The big filler goes around the page cache
// (O_DIRECT) and every filler is written through (O_DSYNC): a filler whose
// bytes were still in the cache when it was deleted would never reach the
// blocks it was meant to cover. The filler folder and files are opened
// without following links, inside the volume only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

constexpr int64_t kCleanupBufferSize = 4194304;
constexpr int kProgressSeconds = 2;
const char* const kStoreFolder = "cufiles";
const char* const kBigFile = "cufile.bin";
const char* const kSmallFilePrefix = "cufile.";

struct TAlignedFree {
  void operator()(void* p) const { std::free(p); }
};

std::string withSlash(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path : path + "/";
}

// The folder of the filler files, opened without following a link and only
// when it lies on the volume itself (a folder mounted over it, or a link to
// elsewhere, would have the job fill another file system). -1 when not.
int openStoreFolder(const std::string& mountPoint, const std::string& storePath) {
  struct stat root{}, store{};
  if (::stat(mountPoint.c_str(), &root) != 0) return -1;
  // Without its trailing separator: a trailing "/" would have the open
  // follow a link in the last component despite O_NOFOLLOW.
  std::string folder = storePath;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &store) != 0 || store.st_dev != root.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A filler file in the store folder, written through; the big one also
// around the page cache where the file system allows it.
int createFiller(int folder, const std::string& name, bool direct) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_DSYNC;
  if (direct) {
    const int fd = ::openat(folder, name.c_str(), flags | O_DIRECT, 0600);
    // Some file systems (tmpfs, some FUSE ones) refuse direct I/O.
    if (fd >= 0 || errno != EINVAL) return fd;
  }
  return ::openat(folder, name.c_str(), flags, 0600);
}

// Writes size bytes; a file system that took the direct open but refuses a
// direct write of this size is written through the cache instead. The byte
// count written, -1 on an error (a full volume among them; errno tells).
int64_t writePiece(int fd, const uint8_t* buffer, int64_t size) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t n = ::write(fd, buffer, static_cast<size_t>(size));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    if (errno != EINVAL || flags < 0 || !(flags & O_DIRECT)) return -1;
    if (::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) return -1;
  }
  return -1;
}

// A write that failed because the volume (or the file, at the file
// system's largest size) is full ends a phase as planned; any other failure
// (an I/O error, a volume gone read-only) leaves free space unwritten.
bool fullVolume(int error) { return error == ENOSPC || error == EFBIG; }

class TCleanupProgress {
 public:
  // The first report comes with the first write; later ones every 2 seconds.
  bool due() {
    watch_.stop();
    return !started_ || watch_.elapsedSeconds() >= kProgressSeconds;
  }
  bool report(TRecovery& engine, double percent) {
    started_ = true;
    const bool answer = engine.fireProgressEvent(true, percent);
    watch_.start();
    return answer;
  }

 private:
  TStopWatch watch_;
  bool started_ = false;
};

}  // namespace

bool TRecovery::doCleanupDisk(TDisk* disk) {
  bool result = false;
  if (!disk) return false;
  if (disk->isWhole()) {
    logFmt(TLogLevel::ERROR, "Cannot cleanup a physical disk!");
    return false;
  }
  const std::string mountPoint = disk->getMountPoint();
  if (mountPoint.empty() || !DirectoryExistsUNC(mountPoint)) {
    logFmt(TLogLevel::ERROR, "Cannot cleanup an unmounted volume!");
    return false;
  }
  const std::string storePath = withSlash(mountPoint) + kStoreFolder + "/";
  int64_t total = 0, freeBytes = 0;
  GetDiskFreeSpaceUNC(mountPoint, total, freeBytes);
  logFmt(TLogLevel::INFO, "disk=%s (%s); freeSpace=%d (%s); disk.whole=%d; mountpoint=%s; storePath=%s",
         disk->getName(), FormatSize(disk->getSize()), freeBytes, FormatSize(freeBytes), disk->isWhole() ? 1 : 0,
         mountPoint, storePath);

  void* raw = nullptr;
  if (::posix_memalign(&raw, 4096, kCleanupBufferSize) != 0 || !raw) {
    logFmt(TLogLevel::ERROR, "Could not allocate %d bytes page aligned mem. Exiting", kCleanupBufferSize);
    return false;
  }
  std::unique_ptr<uint8_t, TAlignedFree> buffer(static_cast<uint8_t*>(raw));
  std::memset(buffer.get(), 0, kCleanupBufferSize);

  ForceDirectoriesUNC(storePath);
  const int folder = openStoreFolder(mountPoint, storePath);
  if (folder < 0) {
    logFmt(TLogLevel::ERROR, "Error creating file %s", storePath + kBigFile);
    logFmt(TLogLevel::ERROR, "%s is no folder of the volume mounted at %s", storePath, mountPoint);
    return false;
  }
  struct TFolder {
    int fd;
    ~TFolder() { ::close(fd); }
  } folderGuard{folder};

  const int64_t blockSize = std::max<int64_t>(disk->getBlockSize(), 512);
  bool error = false, cancelled = false;
  int64_t written = 0;
  double lastPercent = 0;
  TCleanupProgress progress;
  auto percentOf = [&](int64_t bytes) {
    if (freeBytes <= 0) return 0.0;
    return std::min(80.0, static_cast<double>(bytes) * 80.0 / static_cast<double>(freeBytes));
  };

  // Phase 1: the big file, in 4 MiB pieces and then in blocks, until the volume is full.
  ::unlinkat(folder, kBigFile, 0);
  const int big = createFiller(folder, kBigFile, true);
  if (big < 0) {
    logFmt(TLogLevel::ERROR, "Error creating file %s", storePath + kBigFile);
    ::rmdir(storePath.c_str());
    return false;
  }
  for (const int64_t piece : {kCleanupBufferSize, blockSize}) {
    if (cancelled || error) break;
    try {
      for (;;) {
        const int64_t n = writePiece(big, buffer.get(), piece);
        if (n > 0) written += n;
        if (n < 0 && !fullVolume(errno)) {
          logFmt(TLogLevel::ERROR, "Error writing %s: %s", storePath + kBigFile, std::string(std::strerror(errno)));
          error = true;
        }
        if (n != piece) break;
        if (progress.due()) {
          lastPercent = percentOf(written);
          if (!progress.report(*this, lastPercent)) {
            logFmt(TLogLevel::INFO, "User canceled cleanup operation (bigfile)");
            cancelled = true;
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      logCaughtException(e);
      error = true;
      break;
    }
  }
  ::close(big);
  logFmt(TLogLevel::INFO, "Big file write operation finished. %d bytes (%s) written.", written, FormatSize(written));

  // Phase 2: one-block files for the space the big file could not take.
  int64_t smallCount = 0;
  if (!cancelled && !error) {
    try {
      for (;;) {
        const int fd = createFiller(folder, kSmallFilePrefix + std::to_string(smallCount), false);
        if (fd < 0) break;
        ++smallCount;
        const int64_t n = writePiece(fd, buffer.get(), blockSize);
        const int writeError = errno;
        ::close(fd);
        if (n > 0) written += n;
        if (n < 0 && !fullVolume(writeError)) {
          logFmt(TLogLevel::ERROR, "Error writing %s: %s", storePath + kSmallFilePrefix + std::to_string(smallCount - 1),
                 std::string(std::strerror(writeError)));
          error = true;
          break;
        }
        if (progress.due() && !progress.report(*this, lastPercent)) {
          logFmt(TLogLevel::INFO, "User canceled cleanup operation (smallfiles)");
          cancelled = true;
          break;
        }
        if (n != blockSize) break;
      }
    } catch (const std::exception& e) {
      logCaughtException(e);
      error = true;
    }
  }
  // Everything written reaches the disk before the files go.
  ::syncfs(folder);

  fireProgressEvent(true, 90);
  logFmt(TLogLevel::INFO,
         "All write operations finished. %d bytes (%s) written. SmallFileCount=%d. Deleting created files now.",
         written, FormatSize(written), smallCount);

  try {
    if (::unlinkat(folder, kBigFile, 0) != 0) {
      logFmt(TLogLevel::ERROR, "Error deleting %s", storePath + kBigFile);
      error = true;
    }
    for (int64_t k = 0; k < smallCount; ++k) {
      const std::string name = kSmallFilePrefix + std::to_string(k);
      if (::unlinkat(folder, name.c_str(), 0) != 0) {
        logFmt(TLogLevel::ERROR, "Error deleting %s", storePath + name);
        error = true;
      }
      // After a cancel of the writing the answer stays "cancel": the fillers
      // written go all the same, or the volume would be left full of them.
      if (progress.due() &&
          !progress.report(*this, 90.0 + static_cast<double>(k + 1) * 10.0 / static_cast<double>(smallCount)) &&
          !cancelled) {
        logFmt(TLogLevel::INFO, "User canceled cleanup operation (smallfiles)");
        cancelled = true;
        break;
      }
    }
    // Removed only when empty: files of someone else in it stay, and so does the folder.
    ::syncfs(folder);
    ::rmdir(storePath.c_str());
  } catch (const std::exception& e) {
    logCaughtException(e);
    error = true;
  }

  result = !error && !cancelled;
  logFmt(TLogLevel::INFO, "All created files deleted. Cleanup finished.");
  logFmt(TLogLevel::INFO, "Result=%d; userCancel=%d", result ? 1 : 0, cancelled ? 1 : 0);
  return result;
}

bool TRecovery::cleanupTestWrite(const std::string& mountPoint) {
  // A name of our own, made with O_EXCL: a file the user keeps there under
  // any name is never opened, emptied or deleted.
  std::string path = withSlash(mountPoint) + "cleanuptest-XXXXXX.bin";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  LogFmt(TLogLevel::INFO, "Testfile: %s", path);
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    LogFmt(TLogLevel::ERROR, "Testfile creation/deletion eror. Exiting cleanup.");
    return false;
  }
  ::close(fd);
  path.assign(name.data());
  const bool deleted = ::unlink(path.c_str()) == 0;
  struct stat st{};
  if (!deleted || ::lstat(path.c_str(), &st) == 0) {
    LogFmt(TLogLevel::ERROR, "Testfile creation/deletion eror. Exiting cleanup.");
    return false;
  }
  return true;
}

}  // namespace vantrel
