// The synthetic disk and the sparse test disk.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "disk/fssimdisk.h"
#include "disktestutil.h"
#include "imagetestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

// The disk has 2^27 blocks of 512 bytes, 64 GiB in all, and makes up its contents: zeros when the
// flag is false, random bytes when it is true.
TEST(SimDisk, GeometryAndContents) {
  TFileSystemSimDisk zeros(1, false);
  EXPECT_EQ(zeros.getBlockSize(), 512u);
  EXPECT_EQ(zeros.getBlockCount(), 134217728);
  EXPECT_EQ(zeros.getSize(), int64_t{1} << 36);
  EXPECT_EQ(zeros.getID(), "FSSIM#1");
  EXPECT_EQ(zeros.getName(), "FSSIM");
  EXPECT_FALSE(zeros.isWhole());
  EXPECT_EQ(zeros.getDiskType(), TDiskType::Unknown);

  std::vector<uint8_t> buf(8 * 512, 0xAA);
  // Block 134217727 is the last one. A request must fit as a whole, so two blocks starting there
  // fail although the first is in range.
  EXPECT_TRUE(zeros.readBlocks(134217727, 1, buf.data()));
  EXPECT_FALSE(zeros.readBlocks(134217728, 1, buf.data()));
  EXPECT_FALSE(zeros.readBlocks(134217727, 2, buf.data()));
  ASSERT_TRUE(zeros.readBlocks(1000, 8, buf.data()));
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
  EXPECT_FALSE(zeros.writeBlocks(0, 1, buf.data()));

  TFileSystemSimDisk noise(2, true);
  EXPECT_EQ(noise.getID(), "FSSIM#2");
  ASSERT_TRUE(noise.readBlocks(5, 8, buf.data()));
  // Every 8-byte group is below 2^63 - 1: the top bit of its last byte is clear.
  int nonZero = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (i % 8 == 7) {
      ASSERT_EQ(buf[i] & 0x80, 0) << i;
    }
    nonZero += buf[i] != 0;
  }
  // About 18 of the 4096 random bytes are expected to be zero. The limit leaves wide room, yet
  // fails if two of the eight blocks keep the zeros of the earlier read.
  EXPECT_GT(nonZero, 3500);
  std::vector<uint8_t> again(buf.size());
  ASSERT_TRUE(noise.readBlocks(5, 8, again.data()));
  // The noise is drawn anew on each read, so a block has no lasting contents to compare with.
  EXPECT_NE(again, buf);
}

TEST(SparseDisk, ShowsTheImageTwoGiBIn) {
  TempDir dir;
  std::mt19937 rng(3);
  std::vector<uint8_t> media(1048576);
  // The low bit makes each image byte nonzero, so the zero fill around the image cannot pass for
  // image data.
  for (auto& b : media) b = static_cast<uint8_t>(rng() | 1);
  writeFile(dir.file("fat_ok.img"), media);

  TSparseDisk disk(dir.file("fat_ok.img"));
  ASSERT_TRUE(disk.isFileOpen());
  EXPECT_EQ(disk.getBlockCount(), 8388608);
  EXPECT_EQ(disk.getID(), "SparseDisk_fat_ok.img");
  EXPECT_EQ(disk.getName(), "Sparse image (fat_ok.img)");
  // Block 4194304 is at 2 GiB. The end block is inclusive: 1 MiB is 2048 blocks, so the image ends
  // at block 4196351.
  EXPECT_EQ(disk.sparseStartBlock, 4194304);
  EXPECT_EQ(disk.sparseEndBlock, 4194304 + 2047);

  std::vector<uint8_t> buf(4 * 512, 0xAA);
  ASSERT_TRUE(disk.readBlocks(4194304, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data(), 512));
  // What the disk does not hold reads as zeros, never as the caller's old bytes.
  std::fill(buf.begin(), buf.end(), 0xAA);
  ASSERT_TRUE(disk.readBlocks(4196352, 1, buf.data()));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), std::vector<uint8_t>(512, 0));
  std::fill(buf.begin(), buf.end(), 0xAA);
  ASSERT_TRUE(disk.readBlocks(12345, 4, buf.data()));
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
  // Requests that reach into the image from either side get its bytes for the overlap.
  ASSERT_TRUE(disk.readBlocks(4194302, 4, buf.data()));
  // Blocks 4194302 and 4194303 lie before the image, so its first 1024 bytes land in the second
  // half of the buffer.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1024), std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(0, std::memcmp(buf.data() + 1024, media.data(), 1024));
  ASSERT_TRUE(disk.readBlocks(4196350, 4, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 1048576 - 1024, 1024));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1024, buf.end()), std::vector<uint8_t>(1024, 0));
  EXPECT_TRUE(disk.readBlocks(8388607, 1, buf.data()));
  EXPECT_FALSE(disk.readBlocks(8388608, 1, buf.data()));
  EXPECT_FALSE(disk.writeBlocks(4194304, 1, buf.data()));

  // A close and a new open keep the 4 GiB layout.
  disk.close();
  ASSERT_TRUE(disk.open(false));
  EXPECT_EQ(disk.getBlockCount(), 8388608);
  ASSERT_TRUE(disk.readBlocks(4194305, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 512, 512));
  disk.close();
  // Closing a closed disk must do no harm.
  disk.close();
  EXPECT_EQ(readFile(dir.file("fat_ok.img")), media);
}

// Placed at 2 GiB, this image would run past the end of a 4 GiB disk, so it is shown from block 0
// instead.
TEST(SparseDisk, LargeImageIsNotPlaced) {
  TempDir dir;
  // A sparse file of 2 GiB + 1 MiB with marks at its start and end.
  const std::string path = dir.file("big.img");
  const int64_t size = (int64_t{1} << 31) + (1 << 20);
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("START", f);
    // Seeking to three bytes before the end gives the file its exact size without writing the gap,
    // which reads as zeros.
    ASSERT_EQ(fseeko(f, size - 3, SEEK_SET), 0);
    fputs("END", f);
    fclose(f);
  }
  TSparseDisk disk(path);
  EXPECT_EQ(disk.sparseStartBlock, 0);
  EXPECT_EQ(disk.imageBlocks, size / 512);
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(disk.readBlocks(0, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), "START", 5));
  ASSERT_TRUE(disk.readBlocks(size / 512 - 1, 1, buf.data()));
  // END fills bytes 509 to 511 of the last block.
  EXPECT_EQ(0, std::memcmp(buf.data() + 509, "END", 3));
  disk.close();
}
