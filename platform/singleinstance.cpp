#include "platform/singleinstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/unicodestream.h"

namespace vantrel {

std::string TSingleInstanceLock::lockFileFor(const std::string& folder, const std::string& instanceName) {
  std::string name = MakeSafeFileName(instanceName.empty() ? std::string("VNTAPP") : instanceName, true);
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name + ".lock";
}

TSingleInstanceLock::~TSingleInstanceLock() { release(); }

TSingleInstanceLock::TResult TSingleInstanceLock::acquire() {
  if (fd_ >= 0) return TResult::Acquired;
  // Close-on-exec: a program started from here must not keep the lock after we end.
  const int fd = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = std::string("cannot open the lock file: ") + std::strerror(errno);
    return TResult::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return TResult::HeldElsewhere;
    error_ = std::string("cannot lock the lock file: ") + std::strerror(err);
    return TResult::Failed;
  }
  fd_ = fd;
  // The holder's process id, for a person who looks.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    const ssize_t w = ::pwrite(fd_, pid.data(), pid.size(), 0);
    (void)w;
  }
  return TResult::Acquired;
}

void TSingleInstanceLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vantrel
