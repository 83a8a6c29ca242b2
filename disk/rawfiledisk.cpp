#include "disk/rawfiledisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/unicodestream.h"

namespace vantrel {

TRawFileDisk::TRawFileDisk(const std::string& fileName, uint32_t blockSize)
    : TDisk("TRawFileDisk"), fileName_(fileName) {
  devicePath = fileName;
  mountPoint = fileName;
  const size_t slash = fileName.find_last_of('/');
  name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  flags = dfImage | dfisWhole;
  setDiskType(TDiskType::Imagefile);
  setBlockSize(blockSize);
  struct stat st {};
  if (::stat(SysPath(fileName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    sourceSize = st.st_size;
    setBlockCount(st.st_size >> getBlockShift());
  } else {
    logFmt(TLogLevel::ERROR, "cannot stat %s: %s", fileName, std::string(std::strerror(errno)));
  }
}

TRawFileDisk::~TRawFileDisk() {
  freePartitions();
  if (fd_ >= 0) ::close(fd_);
}

bool TRawFileDisk::openImpl(bool writable) {
  if (writable) {
    logFmt(TLogLevel::ERROR, "%s is read-only: refusing a writable open", fileName_);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(SysPath(fileName_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    logFmt(TLogLevel::ERROR, "cannot open %s: %s", fileName_, std::string(std::strerror(errno)));
    return false;
  }
  openedWritable = false;
  return true;
}

void TRawFileDisk::closeImpl() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TRawFileDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  const int32_t shift = getBlockShift();
  const size_t length = static_cast<size_t>(count) << shift;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  int err = 0;
  if (fd_ < 0) err = EBADF;
  while (!err && done < length) {
    const ssize_t got = ::pread(fd_, out + done, length - done, static_cast<off_t>((first << shift) + done));
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      err = EIO;  // the file shrank under us
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  if (!err) return true;
  std::memset(out + done, 0, length - done);
  logFmt(TLogLevel::ERROR, "read error at blk %d, cnt %d of %s: %s", first, count, fileName_,
         std::string(std::strerror(err)));
  incErrorCounter(1);
  return false;
}

bool TRawFileDisk::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) { return false; }

}  // namespace vantrel
