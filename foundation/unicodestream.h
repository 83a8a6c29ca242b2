// File access for everything the program itself creates, reads, lists, moves
// or deletes. Paths are UTF-8 with "/" separators; a leading "\\?\" is accepted
// and ignored.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/stream.h"

namespace vantrel {

// File modes as the streams take them: bits 0-1 access, bits 4-7 sharing, a
// non-zero high byte creates (an existing file is emptied).
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class THandleStreamUNC : public TStream {
 public:
  explicit THandleStreamUNC(int fd) : fd_(fd) {}
  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void* buffer, int64_t count) override;
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  void setSize(int64_t newSize) override;
  int handle() const { return fd_; }
  // fsync; false when the system reports a failure.
  bool flush();

 protected:
  int fd_;
};

class TFileStreamUNC : public THandleStreamUNC {
 public:
  // Raises EFOpenError "Unable to open file \"%s\"" or, for mode fmCreate,
  // EFCreateError "Unable to create file \"%s\"".
  TFileStreamUNC(const std::string& fileName, uint16_t mode);
  ~TFileStreamUNC() override;
  const std::string& fileName() const { return fileName_; }

 private:
  std::string fileName_;
};

// The path as the system takes it: a leading "\\?\" removed.
std::string SysPath(const std::string& path);

bool FileExistsUNC(const std::string& path);
bool DirectoryExistsUNC(const std::string& path);
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectoriesUNC(const std::string& folder);

}  // namespace vantrel
