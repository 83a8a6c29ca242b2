#include "disk/memorydisk.h"

#include <cstring>

namespace vantrel {

TMemoryDisk::TMemoryDisk(std::vector<uint8_t> bytes, uint32_t blockSize, uint32_t physicalBlockSize)
    : TMemoryDisk("TMemoryDisk", std::move(bytes), blockSize, physicalBlockSize) {}

TMemoryDisk::TMemoryDisk(const char* className, std::vector<uint8_t> bytes, uint32_t blockSize,
                         uint32_t physicalBlockSize)
    : TDisk(className), bytes_(std::move(bytes)) {
  name = "MemoryDisk";
  if (physicalBlockSize != 0) {
    setPhysicalBlockSize(physicalBlockSize);
  } else {
    setBlockSize(blockSize);
  }
  setBlockCount(static_cast<int64_t>(bytes_.size() / deviceBlockSize()));
}

TMemoryDisk::~TMemoryDisk() { freePartitions(); }

bool TMemoryDisk::openImpl(bool writable) {
  deviceOpen_ = true;
  openedWritable = writable;
  ++deviceOpens;
  return true;
}

void TMemoryDisk::closeImpl() {
  deviceOpen_ = false;
  ++deviceCloses;
}

bool TMemoryDisk::span(int64_t first, int64_t count, size_t& offset, size_t& length) {
  const uint64_t dbs = deviceBlockSize();
  if (first < 0 || count < 0) return false;
  const uint64_t end = (static_cast<uint64_t>(first) + static_cast<uint64_t>(count)) * dbs;
  if (end > bytes_.size()) return false;
  offset = static_cast<size_t>(static_cast<uint64_t>(first) * dbs);
  length = static_cast<size_t>(static_cast<uint64_t>(count) * dbs);
  return true;
}

bool TMemoryDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  size_t offset = 0;
  size_t length = 0;
  if (!span(first, count, offset, length)) return false;
  std::memcpy(buffer, bytes_.data() + offset, length);
  return true;
}

bool TMemoryDisk::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  size_t offset = 0;
  size_t length = 0;
  if (!deviceOpen_ || !openedWritable || !span(first, count, offset, length)) return false;
  std::memcpy(bytes_.data() + offset, buffer, length);
  return true;
}

}  // namespace vantrel
