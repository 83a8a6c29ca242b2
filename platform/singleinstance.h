// One running program per user: a lock file held with flock() while the
// program runs. The kernel drops the lock when the process ends, however it
// ends, so a crashed program never blocks the next start.
#pragma once

#include <string>

namespace vantrel {

class TSingleInstanceLock {
 public:
  // The lock file of the configured instance name in the folder: the name
  // made safe for a file name, then ".lock".
  static std::string lockFileFor(const std::string& folder, const std::string& instanceName);

  explicit TSingleInstanceLock(std::string lockFile) : lockFile_(std::move(lockFile)) {}
  ~TSingleInstanceLock();
  TSingleInstanceLock(const TSingleInstanceLock&) = delete;
  TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

  enum class TResult { Acquired, HeldElsewhere, Failed };
  // Takes the lock without waiting. HeldElsewhere: another process (or
  // another lock object) holds it. Failed: the file cannot be opened or
  // locked; error() says why.
  TResult acquire();
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& fileName() const { return lockFile_; }
  const std::string& error() const { return error_; }

 private:
  std::string lockFile_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace vantrel
