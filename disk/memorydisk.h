// A disk held in memory: the simplest concrete disk, for tests and for code
// that needs a small scratch medium. Reads and writes are plain copies.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/disks.h"

namespace vantrel {

class TMemoryDisk : public TDisk {
 public:
  // bytes.size() / blockSize blocks. With a physicalBlockSize (2352 for raw CD
  // sectors) the bytes are physical blocks and the logical size follows it.
  explicit TMemoryDisk(std::vector<uint8_t> bytes, uint32_t blockSize = 512, uint32_t physicalBlockSize = 0);
  ~TMemoryDisk() override;

  std::vector<uint8_t>& bytes() { return bytes_; }
  bool isDeviceOpen() const { return deviceOpen_; }
  // How often the device itself was opened and closed (not the counted opens).
  int deviceOpens = 0;
  int deviceCloses = 0;

 protected:
  TMemoryDisk(const char* className, std::vector<uint8_t> bytes, uint32_t blockSize, uint32_t physicalBlockSize);
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  bool span(int64_t first, int64_t count, size_t& offset, size_t& length);

  std::vector<uint8_t> bytes_;
  bool deviceOpen_ = false;
};

}  // namespace vantrel
