// Images of real file systems, made by mkfs.fat, mke2fs and genisoimage at
// test time: compressed round trips checked with md5sum, raw and ISO opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "disk/imagedisk.h"
#include "disk/rawfiledisk.h"
#include "disktestutil.h"
#include "imagetestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Opens disk images of real file systems through TImageDisk and compares what it reads with the
// source file. SetUp generates the images in dir_ for each test, since gtest builds a new fixture
// object every time. The FAT and ext4 tests write an RLE image, reopen it and dump it back, while
// the raw test opens its image directly and the ISO test does it both ways.
class ImageFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runFixtureScript("imagedisk_fixtures.sh", {dir_.path}));
  }

  // Reads the whole disk into a file, block by block.
  static void dumpDisk(TDisk& disk, const std::string& path) {
    std::vector<uint8_t> all(static_cast<size_t>(disk.getSize()));
    const int64_t perRead = 1000;
    for (int64_t b = 0; b < disk.getBlockCount(); b += perRead) {
      // The last read is shortened to what remains: 2500 blocks are read as 1000, 1000 and 500, so
      // the buffer is never overrun.
      const int64_t n = std::min(perRead, disk.getBlockCount() - b);
      // A failed read returns from this helper only, before the file is written; the caller runs
      // on and fails at its own comparison.
      ASSERT_TRUE(disk.readBlocks(b, n, all.data() + b * disk.getBlockSize()));
    }
    writeFile(path, all);
  }

  void compressedRoundTrip(const std::string& name) {
    const std::string source = dir_.file(name);
    const std::string image = dir_.file(name + ".vnt");
    TRawFileDisk raw(source);
    ASSERT_GT(raw.getBlockCount(), 0);
    ASSERT_TRUE(writeImageOf(raw, image, TImageCompression::RLE));
    EXPECT_LT(fileSize(image), fileSize(source));

    // RAW is passed although the file holds RLE data, so the size and checksum checks below pass
    // only if the open detects the compression itself.
    TImageDisk disk(image, 0, TImageCompression::RAW, false);
    ASSERT_TRUE(disk.isFileOpen());
    EXPECT_EQ(disk.getSize(), fileSize(source));
    const std::string expected = md5sumOf(source);
    EXPECT_EQ(disk.fHdr.md5chksum, expected);
    dumpDisk(disk, dir_.file(name + ".back"));
    EXPECT_EQ(md5sumOf(dir_.file(name + ".back")), expected);
    disk.writeInfo(ImageInfoFileName(image));
    disk.close();
    // The info file's name drops the image's extension: fat.img.vnt gives fat.img_info.txt.
    const std::vector<uint8_t> info = readFile(dir_.file(name + "_info.txt"));
    EXPECT_NE(std::string(info.begin(), info.end()).find("RAW data md5chksum: " + expected), std::string::npos);
  }

  TempDir dir_;
};

}  // namespace

TEST_F(ImageFixtures, FatImageRoundTrip) { compressedRoundTrip("fat.img"); }

TEST_F(ImageFixtures, Ext4ImageRoundTrip) { compressedRoundTrip("ext.img"); }

TEST_F(ImageFixtures, RawImageIsByteIdentical) {
  TImageDisk disk(dir_.file("ext.img"), 0, TImageCompression::RAW, false);
  ASSERT_TRUE(disk.isFileOpen());
  EXPECT_EQ(disk.getBlockSize(), 512u);
  EXPECT_EQ(disk.getSize(), fileSize(dir_.file("ext.img")));
  dumpDisk(disk, dir_.file("ext.back"));
  disk.close();
  EXPECT_TRUE(readFile(dir_.file("ext.back")) == readFile(dir_.file("ext.img")));
}

TEST_F(ImageFixtures, IsoOpensAsOpticalDisk) {
  const std::string iso = dir_.file("cd.iso");
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "raw");
    std::string path = iso;
    if (compressed) {
      // Compressed, the volume descriptor is found in the decoded data.
      TRawFileDisk raw(iso);
      path = dir_.file("cd.vnt");
      ASSERT_TRUE(writeImageOf(raw, path, TImageCompression::RLE));
    }
    TImageDisk disk(path, 0, TImageCompression::RAW, false);
    ASSERT_TRUE(disk.isFileOpen());
    EXPECT_EQ(disk.getDiskType(), TDiskType::CD_DVD);
    EXPECT_EQ(disk.getBlockSize(), 2048u);
    EXPECT_EQ(disk.getBlockCount(), fileSize(iso) / 2048);
    EXPECT_TRUE(disk.isWhole());
    std::vector<uint8_t> block(2048);
    // ISO 9660 reserves the first 16 sectors, so the descriptor starts at byte 16 * 2048 = 32768.
    ASSERT_TRUE(disk.readBlocks(16, 1, block.data()));
    EXPECT_EQ(block[0], 1);  // primary volume descriptor
    EXPECT_EQ(0, std::memcmp(block.data() + 1, "CD001", 5));
    // The volume identifier starts at byte 40 and is space-padded, hence the comparison of 7 bytes
    // only.
    EXPECT_EQ(0, std::memcmp(block.data() + 40, "VANTREL", 7));
    disk.close();
  }
}
