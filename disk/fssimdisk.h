// Two disk kinds that exist only as test media for the disk list's test mode:
// - TFileSystemSimDisk: a read-only 64 GiB disk holding no file, whose blocks
//   read as zeros or as pseudo-random bytes;
// - TSparseDisk: a read-only 4 GiB disk that shows a small image file 2 GiB
//   into the disk and zeros everywhere else, so that the search for lost
//   partitions can be tried on a large, mostly empty disk.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "disk/disks.h"
#include "disk/imagedisk.h"

namespace vantrel {

class TFileSystemSimDisk : public TDisk {
 public:
  static constexpr int64_t kSimBytes = int64_t{1} << 36;

  TFileSystemSimDisk(uint8_t number, bool randomFill);
  ~TFileSystemSimDisk() override;

  std::string getID() override;

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override {}
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override { return false; }

 private:
  bool randomFill;
  uint8_t simNumber;
  std::mt19937_64 random_;
};

class TSparseDisk : public TImageDisk {
 public:
  static constexpr int64_t kSparseBytes = int64_t{1} << 32;
  static constexpr int64_t kImagePlace = int64_t{1} << 31;

  explicit TSparseDisk(const std::string& fileName);
  ~TSparseDisk() override;

  std::string getID() override;

  int64_t sparseStartBlock = 0;
  int64_t sparseEndBlock = -1;
  int64_t imageSize = 0;
  int64_t imageBlocks = 0;

 protected:
  bool openImpl(bool writable) override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override { return false; }

 private:
  // The image as the file holds it now, shown at the fixed place of a 4 GiB disk.
  void layOut();
  void placeImage(int64_t startBlock);
};

}  // namespace vantrel
