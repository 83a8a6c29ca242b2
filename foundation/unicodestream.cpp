#include "foundation/unicodestream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/format.h"

namespace vantrel {

std::string SysPath(const std::string& path) {
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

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
  const std::string path = SysPath(fileName);
  const bool create = (mode & 0xFF00) != 0;
  const int access = mode & 3;
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else if (access == 0) {
    flags |= O_RDONLY;
  } else if (access == 1) {
    flags |= O_WRONLY;
  } else if (access == 2) {
    flags |= O_RDWR;
  } else {
    throw EFOpenError(Format("Unable to open file \"%s\"", fileName));
  }
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) {
    if (mode == fmCreate) throw EFCreateError(Format("Unable to create file \"%s\"", fileName));
    throw EFOpenError(Format("Unable to open file \"%s\"", fileName));
  }
}

TFileStreamUNC::~TFileStreamUNC() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileExistsUNC(const std::string& path) {
  struct stat st{};
  return ::stat(SysPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExistsUNC(const std::string& path) {
  struct stat st{};
  return ::stat(SysPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectoriesUNC(const std::string& folder) {
  std::string path = SysPath(folder);
  if (path.empty()) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DirectoryExistsUNC(path)) return true;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectoriesUNC(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0777) == 0 || DirectoryExistsUNC(path);
}

}  // namespace vantrel
