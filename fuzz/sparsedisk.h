// The disk of one fuzz input, served from the input's own bytes: nothing of
// the disk is copied or zero-filled ahead of the reads. A disk of 32 MiB that
// a seed describes in 40 KiB costs what its reads cost, not a 32 MiB buffer
// per input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "disk/disks.h"

namespace vantrel::fuzz {

// The bytes of a disk as runs of the input (the rest reads as zeros). An
// input that starts with "VSPARSE1" is a disk written sparsely: a u32
// little-endian block count (at most 65536 blocks of 512 bytes), then records
// of a u32 first block, a u16 byte count and those bytes, written from that
// block on in order (a later record covers an earlier one); what lies past
// the disk's end is dropped. Any other input is the disk itself, its size
// rounded up to whole 512-byte blocks. The image points into the input: it is
// valid while the input is.
class TSparseImage {
 public:
  // Whether the input is in the sparse form.
  static bool isSparse(const uint8_t* data, size_t size);
  void load(const uint8_t* data, size_t size);
  // The input as the disk itself, whatever it starts with, its size rounded
  // up to whole units (the block size of the disk made of it).
  void loadPlain(const uint8_t* data, size_t size, uint32_t unit);
  // The disk ends where the input's bytes end (the last run of the sparse
  // form, the input itself otherwise), and at limit bytes at most: a scan
  // visits every block of its disk, so a scan target's disk is no larger
  // than what its input holds, whatever block count the input declares.
  void endAtData(uint64_t limit);
  uint64_t size() const { return size_; }
  // length bytes from offset; zeros where no run lies and past the end.
  void read(uint64_t offset, size_t length, uint8_t* out) const;

 private:
  struct Run {
    uint64_t end;
    const uint8_t* data;
  };
  // [start, end) written from data, the latest record winning.
  void overlay(uint64_t start, uint64_t end, const uint8_t* data);

  std::map<uint64_t, Run> runs_;  // by start; never overlapping
  uint64_t size_ = 0;
};

// One image as a disk of blockSize-byte blocks (its size a multiple of
// blockSize), read only: writes fail. Made per input, so nothing one input's
// scan adds to the disk (partitions, bad blocks) meets the next.
class TSparseDisk : public TDisk {
 public:
  explicit TSparseDisk(const TSparseImage& image, uint32_t blockSize = 512);
  ~TSparseDisk() override;

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override {}
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t, int64_t, const void*) override { return false; }

 private:
  const TSparseImage& image_;
};

// The image of the current input (load), one per process and reused: the
// disks of the input are made over it.
TSparseImage& inputImage(const uint8_t* data, size_t size);
// The same for a scan target: the image ends at the input's data
// (endAtData), 2 MiB at most.
TSparseImage& scanImage(const uint8_t* data, size_t size);

// Lets go of the input image's runs when the input ends. libFuzzer takes an
// input that ends holding more memory than it took for a possible leak and
// runs it again with a whole-heap leak check: runs kept for the next input
// set that off whenever an input had more runs than the one before it.
class TInputImageRelease {
 public:
  TInputImageRelease() = default;
  TInputImageRelease(const TInputImageRelease&) = delete;
  TInputImageRelease& operator=(const TInputImageRelease&) = delete;
  ~TInputImageRelease() { inputImage(nullptr, 0); }
};

}  // namespace vantrel::fuzz
