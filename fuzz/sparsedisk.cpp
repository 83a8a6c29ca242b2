#include "fuzz/sparsedisk.h"

#include <algorithm>
#include <cstring>

namespace vantrel::fuzz {

namespace {
constexpr char kSparseMagic[] = "VSPARSE1";
constexpr size_t kSparseMagicLength = sizeof(kSparseMagic) - 1;
// 32 MiB: room for any volume a seed holds, small enough for a fuzzer process.
constexpr uint32_t kSparseMaxBlocks = 65536;
// The largest disk a scan target scans: room for the smallest NTFS volume
// with its backup boot sector (1050 KiB); most seeds' volumes are far smaller.
constexpr uint64_t kScanMaxBytes = uint64_t{2} << 20;

uint32_t loadLE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

bool TSparseImage::isSparse(const uint8_t* data, size_t size) {
  return size >= kSparseMagicLength + 4 && std::memcmp(data, kSparseMagic, kSparseMagicLength) == 0;
}

void TSparseImage::load(const uint8_t* data, size_t size) {
  if (!isSparse(data, size)) {
    loadPlain(data, size, 512);
    return;
  }
  runs_.clear();
  size_ = uint64_t{std::min(loadLE(data + kSparseMagicLength, 4), kSparseMaxBlocks)} * 512;
  size_t at = kSparseMagicLength + 4;
  while (at + 6 <= size) {
    const uint64_t offset = uint64_t{loadLE(data + at, 4)} * 512;
    const size_t length = std::min<size_t>(loadLE(data + at + 4, 2), size - at - 6);
    at += 6;
    if (offset < size_ && length > 0) overlay(offset, std::min<uint64_t>(offset + length, size_), data + at);
    at += length;
  }
}

void TSparseImage::loadPlain(const uint8_t* data, size_t size, uint32_t unit) {
  runs_.clear();
  size_ = (uint64_t{size} + unit - 1) / unit * unit;
  if (size > 0) runs_.emplace(0, Run{size, data});
}

void TSparseImage::endAtData(uint64_t limit) {
  const uint64_t end = runs_.empty() ? 0 : (runs_.rbegin()->second.end + 511) / 512 * 512;
  size_ = std::min({size_, end, limit});
}

void TSparseImage::overlay(uint64_t start, uint64_t end, const uint8_t* data) {
  // The runs the new one covers give way: a run reaching past its end keeps
  // its tail, one starting before it keeps its head.
  auto it = runs_.lower_bound(start);
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    if (before->second.end > start) {
      const Run head = before->second;
      before->second.end = start;
      if (head.end > end) runs_.emplace(end, Run{head.end, head.data + (end - before->first)});
    }
  }
  while (it != runs_.end() && it->first < end) {
    if (it->second.end > end) {
      const Run tail{it->second.end, it->second.data + (end - it->first)};
      it = runs_.erase(it);
      runs_.emplace_hint(it, end, tail);
      break;
    }
    it = runs_.erase(it);
  }
  runs_.emplace(start, Run{end, data});
}

void TSparseImage::read(uint64_t offset, size_t length, uint8_t* out) const {
  uint64_t at = offset;
  const uint64_t stop = offset + length;
  auto it = runs_.upper_bound(at);
  if (it != runs_.begin() && std::prev(it)->second.end > at) --it;
  while (at < stop) {
    if (it == runs_.end() || it->first >= stop) {
      std::memset(out + (at - offset), 0, stop - at);
      return;
    }
    if (it->first > at) {
      std::memset(out + (at - offset), 0, it->first - at);
      at = it->first;
    }
    const uint64_t end = std::min(stop, it->second.end);
    std::memcpy(out + (at - offset), it->second.data + (at - it->first), end - at);
    at = end;
    ++it;
  }
}

TSparseImage& inputImage(const uint8_t* data, size_t size) {
  static TSparseImage image;
  image.load(data, size);
  return image;
}

TSparseImage& scanImage(const uint8_t* data, size_t size) {
  TSparseImage& image = inputImage(data, size);
  image.endAtData(kScanMaxBytes);
  return image;
}

TSparseDisk::TSparseDisk(const TSparseImage& image, uint32_t blockSize) : TDisk("TSparseDisk"), image_(image) {
  name = "MemoryDisk";
  setBlockSize(blockSize);
  setBlockCount(static_cast<int64_t>(image.size() / blockSize));
}

TSparseDisk::~TSparseDisk() { freePartitions(); }

bool TSparseDisk::openImpl(bool writable) {
  openedWritable = writable;
  return true;
}

bool TSparseDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  if (first < 0 || count < 0 || first > blockCount || count > blockCount - first) return false;
  image_.read(static_cast<uint64_t>(first) * blockSize, static_cast<size_t>(count) * blockSize,
              static_cast<uint8_t*>(buffer));
  return true;
}

}  // namespace vantrel::fuzz
