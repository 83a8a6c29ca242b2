#include "disk/fssimdisk.h"

#include <algorithm>
#include <cstring>

namespace vantrel {

// --- synthetic disk ----------------------------------------------------------

TFileSystemSimDisk::TFileSystemSimDisk(uint8_t number, bool fill)
    : TDisk("TFileSystemSimDisk"), randomFill(fill), simNumber(number), random_(number) {
  diskType = TDiskType::Unknown;
  flags &= ~dfisWhole;
  openImpl(false);
  name = "FSSIM";
}

TFileSystemSimDisk::~TFileSystemSimDisk() { freePartitions(); }

std::string TFileSystemSimDisk::getID() { return Format("FSSIM#%d", simNumber); }

bool TFileSystemSimDisk::openImpl(bool writable) {
  if (writable) return false;  // nothing to write to
  setPhysicalBlockSize(512);
  blockCount = kSimBytes / blockSize;
  openedWritable = false;
  return true;
}

bool TFileSystemSimDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  const int64_t bs = deviceBlockSize();
  if (first < 0 || count < 0 || first > kSimBytes / bs - count) return false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const size_t bytes = static_cast<size_t>(count * bs);
  if (!randomFill) {
    std::memset(out, 0, bytes);
    return true;
  }
  // Each 8-byte group one integer below 2^63 - 1, little-endian; the tail bytes below 255.
  std::uniform_int_distribution<uint64_t> word(0, (uint64_t{1} << 63) - 2);
  std::uniform_int_distribution<int> tail(0, 254);
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    const uint64_t v = word(random_);
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  for (; i < bytes; ++i) out[i] = static_cast<uint8_t>(tail(random_));
  return true;
}

// --- sparse disk -------------------------------------------------------------

TSparseDisk::TSparseDisk(const std::string& fileName)
    : TImageDisk("TSparseDisk", fileName, 0, TImageCompression::RAW, false) {
  name = "Sparse image (" + baseName() + ")";
  layOut();
}

TSparseDisk::~TSparseDisk() { freePartitions(); }

std::string TSparseDisk::getID() { return "SparseDisk_" + baseName(); }

bool TSparseDisk::openImpl(bool writable) {
  // The image disk sizes itself from the file; a sparse disk keeps its 4 GiB on every open.
  if (!TImageDisk::openImpl(writable)) return false;
  layOut();
  return true;
}

void TSparseDisk::layOut() {
  imageSize = isFileOpen() ? getSize() : 0;
  blockCount = kSparseBytes / blockSize;
  placeImage(kImagePlace / blockSize);
}

void TSparseDisk::placeImage(int64_t startBlock) {
  if (startBlock * blockSize + imageSize <= getSize()) sparseStartBlock = startBlock;
  imageBlocks = imageSize / blockSize;
  sparseEndBlock = sparseStartBlock + imageBlocks - 1;
}

bool TSparseDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  if (!isFileOpen() || first < 0 || count < 0 || first > blockCount - count) return false;
  const int64_t bs = deviceBlockSize();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // What the disk does not hold reads as zeros; the part over the image comes from the file.
  std::memset(out, 0, static_cast<size_t>(count * bs));
  const int64_t from = std::max(first, sparseStartBlock);
  const int64_t to = std::min(first + count - 1, sparseEndBlock);
  if (from > to) return true;
  return TImageDisk::readBlocksImpl(from - sparseStartBlock, to - from + 1, out + (from - first) * bs);
}

}  // namespace vantrel
