// A raw disk image file read as a disk. Opened read-only, always: it can be
// the source of a scan, and a source is never opened writable.
#pragma once

#include <cstdint>
#include <string>

#include "disk/disks.h"

namespace vantrel {

class TRawFileDisk : public TDisk {
 public:
  // The file's size is taken now; a tail shorter than one block is not part of the disk.
  explicit TRawFileDisk(const std::string& fileName, uint32_t blockSize = 512);
  ~TRawFileDisk() override;

  const std::string& fileName() const { return fileName_; }
  // The open file (read-only); -1 when closed.
  int fileHandle() const { return fd_; }

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  std::string fileName_;
  int fd_ = -1;
};

}  // namespace vantrel
