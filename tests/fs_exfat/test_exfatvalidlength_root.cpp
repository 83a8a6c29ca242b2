// Files whose valid data length stops short of their size: a file extended
// ahead of its writes (the kernel's exfat driver and Windows leave such files
// after a truncate up or a preallocation), or cut off while written. The
// clusters past the valid data length are allocated but were never written
// for the file: it reads as zeros there. The images are real ones (mkfs.exfat
// filled through exfat-fuse, and the kernel's exfat driver) with one file's
// valid data length lowered in its entry set and the set's checksum made
// anew; fsck.exfat checks the edit. Neither exfat-fuse nor The Sleuth Kit
// reads the field, so the bytes wanted are the file's with zeros from the
// valid data length on.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

struct ValidLengthCase {
  const char* script;  // the fixture script that makes the image
  const char* image;
  const char* path;
  int64_t valid;  // -1: a third of the file
};
void PrintTo(const ValidLengthCase& c, std::ostream* os) { *os << c.image << " " << c.path << " " << c.valid; }

// Sets the valid data length of the entry set whose file entry lies at
// entryOffset and makes its checksum anew (the set checksum of the file entry:
// every byte of the set but the checksum's own two).
void setValidLength(const std::string& image, int64_t entryOffset, int64_t valid) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  uint8_t head[32];
  f.seekg(entryOffset);
  f.read(reinterpret_cast<char*>(head), 32);
  std::string set(32 * (head[1] + 1u), '\0');
  f.seekg(entryOffset);
  f.read(set.data(), static_cast<std::streamsize>(set.size()));
  for (int i = 0; i < 8; ++i) set[32 + 8 + i] = static_cast<char>(static_cast<uint64_t>(valid) >> (8 * i));
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i)
    if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum << 15) | (sum >> 1)) + static_cast<uint8_t>(set[i]));
  set[2] = static_cast<char>(sum & 0xFF);
  set[3] = static_cast<char>(sum >> 8);
  f.seekp(entryOffset);
  f.write(set.data(), static_cast<std::streamsize>(set.size()));
}

class ExfatValidLength : public ::testing::TestWithParam<ValidLengthCase> {};

TEST_P(ExfatValidLength, ReadsAndSavesZerosPastIt) {
  const ValidLengthCase& c = GetParam();
  const bool kernel = std::string(c.script) == "fat_kernel.sh";
  if (kernel && !fattest::kernelImageMakerPresent()) GTEST_SKIP() << "the kernel-fixtures image maker is absent";
  std::string error;
  const std::string dir = fattest::scriptFixtureDir(c.script, &error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string work = makeTempFolder("vantrel-exfatvalid");
  const std::string image = work + "/edited.img";
  ASSERT_EQ(runChecked({"cp", "--sparse=always", dir + "/" + c.image, image}), 0);

  exfatvolume::registerFS();
  std::string original;
  int64_t entryOffset = 0;
  {
    auto disk = unixkit::openImage(image);
    ASSERT_TRUE(disk);
    auto volume = unixkit::mountAs(disk.get(), fsExFAT);
    ASSERT_TRUE(volume);
    auto* item = dynamic_cast<TExFATVolumeItem*>(unixkit::itemAt(volume->RootItem(), c.path));
    ASSERT_NE(item, nullptr) << c.path;
    bool ok = false;
    original = unixkit::readItem(item, ok);
    ASSERT_TRUE(ok);
    entryOffset = item->entryOffset;
  }
  if (kernel) {
    ASSERT_TRUE(original == unixkit::readWholeFile(dir + "/tree/" + c.path)) << "the file as written";
  }
  const int64_t valid = c.valid >= 0 ? c.valid : static_cast<int64_t>(original.size()) / 3;
  ASSERT_LT(valid, static_cast<int64_t>(original.size()));
  setValidLength(image, entryOffset, valid);
  std::string out;
  ASSERT_EQ(runProgram({"fsck.exfat", "-n", image}, out), 0) << out;

  std::string want = original;
  std::memset(want.data() + valid, 0, want.size() - static_cast<size_t>(valid));
  auto disk = unixkit::openImage(image);
  ASSERT_TRUE(disk);
  auto volume = unixkit::mountAs(disk.get(), fsExFAT);
  ASSERT_TRUE(volume);
  TVolumeItem* item = unixkit::itemAt(volume->RootItem(), c.path);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(original.size()));
  unixkit::expectReadAndSaved(item, want, work);

  // An item whose valid data length is not known (one a stored scan gives
  // back) reads it from its entry set on the disk.
  auto* exfatItem = dynamic_cast<TExFATVolumeItem*>(item);
  ASSERT_NE(exfatItem, nullptr);
  exfatItem->validSize = -1;
  bool ok = false;
  EXPECT_TRUE(unixkit::readItem(item, ok) == want) << "read, the length from the disk";
  volume.reset();
  disk.reset();
  removeTree(work);
}

// big.bin lies without a FAT chain; "frag a.bin" is chained in pieces; the
// kernel wrote doc1.bin.
INSTANTIATE_TEST_SUITE_P(
    Files, ExfatValidLength,
    ::testing::Values(ValidLengthCase{"exfat_fixtures.sh", "exfat4k.img", "Level One/Level Two/big.bin", 100000},
                      ValidLengthCase{"exfat_fixtures.sh", "exfat32k.img", "Level One/Level Two/big.bin", 0},
                      ValidLengthCase{"exfat_fixtures.sh", "exfat4k.img", "frag a.bin", 4096 * 2 + 5},
                      ValidLengthCase{"fat_kernel.sh", "kexfat4k.img", "docs/doc1.bin", -1}));

}  // namespace
