// The raw scan over Debian's forensic sample disks (forensics-samples-*:
// ext2, ext4, NTFS, FAT32 and exFAT, 50 MiB each), written by tools nobody
// here chose. The package ships the files copied onto them, deleted ones
// too, so the truth is known byte for byte: every shipped file of a type the
// scan carves that lies in one piece on the disk is found at its first byte,
// under its type, and saves identical. On ext2 (1 KiB blocks) most files lie
// in 16 KiB pieces; its small files must come out whole all the same, and
// the first piece of every other one is found.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using rawtest::RawScan;

const std::string kSamples = "/usr/share/forensics-samples";

// The type folder each carved kind of the shipped files is found under. The
// PNG files are left out: the package's build rewrote the shipped copies
// after the disks were made. PPM, XCF and shell scripts have no analyser.
const std::map<std::string, std::string> kFolders = {
    {".mp3", "audio\\mp3"},        {".ogg", "audio\\ogg"},          {".wav", "audio\\wav"},
    {".mp4", "video\\mp4"},        {".avi", "video\\avi"},          {".mpeg", "video\\mpeg"},
    {".jpg", "image\\jpeg"},       {".JPG", "image\\jpeg"},         {".pdf", "document\\pdf"},
    {".docx", "application\\zip-msword"}, {".odt", "application\\zip-compressed"},
};

class SampleCarve : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleCarve, ShippedFilesAreFoundWholeOrByTheirFirstPiece) {
  const std::string xz = kSamples + "/" + GetParam();
  if (!std::filesystem::exists(xz)) GTEST_SKIP() << xz << " is not installed (Debian's forensics-samples packages)";
  vantrel::testing::TempDir tmp("vantrel-samplecarve");
  const std::string imageFile = tmp / "disk.img";
  ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c", "xz -dc '" + xz + "' > '" + imageFile + "'"}), 0);
  const std::string image = rawtest::readBytes(imageFile);

  TRawFileDisk disk(imageFile);
  ASSERT_TRUE(disk.open(false));
  RawScan scan(&disk);
  scan.engine->doScan();
  std::map<int64_t, std::pair<std::string, TRawVolumeItem*>> byStart;
  for (const auto& [path, item] : scan.found()) byStart[item->dataStartByte()] = {path, item};

  int whole = 0;
  std::map<int64_t, std::string> taken;  // a start already given to a shipped file
  std::vector<std::filesystem::path> shipped;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSamples + "/original-files"))
    if (e.is_regular_file()) shipped.push_back(e.path());
  std::sort(shipped.begin(), shipped.end());
  for (const auto& file : shipped) {
    const auto folder = kFolders.find(file.extension().string());
    if (folder == kFolders.end()) continue;
    SCOPED_TRACE(file.string());
    const std::string bytes = rawtest::readBytes(file.string());
    // Where the disk holds the whole file in one piece, at a sector start (the
    // copy of a file shipped twice that is not taken yet).
    int64_t at = -1;
    for (size_t p = image.find(bytes.substr(0, 512)); p != std::string::npos; p = image.find(bytes.substr(0, 512), p + 1))
      if (p % 512 == 0 && !taken.count(static_cast<int64_t>(p)) && image.compare(p, bytes.size(), bytes) == 0) {
        at = static_cast<int64_t>(p);
        break;
      }
    if (at < 0) {
      // In pieces: its first piece is still found, under its type, where the
      // disk holds its first sector.
      const size_t first = image.find(bytes.substr(0, 512));
      if (first == std::string::npos || first % 512 != 0) continue;
      const auto it = byStart.find(static_cast<int64_t>(first));
      ASSERT_NE(it, byStart.end()) << "the first piece at " << first << " is not found";
      EXPECT_EQ(it->second.first.substr(0, it->second.first.rfind('\\')), folder->second);
      continue;
    }
    taken[at] = file.string();
    ++whole;
    const auto it = byStart.find(at);
    ASSERT_NE(it, byStart.end()) << "nothing found at " << at;
    EXPECT_EQ(it->second.first.substr(0, it->second.first.rfind('\\')), folder->second);
    EXPECT_EQ(it->second.second->getFileSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes) << "not byte-identical";
  }
  // Each disk holds some: the search for them works.
  EXPECT_GE(whole, 5);
  disk.close();
}

INSTANTIATE_TEST_SUITE_P(Disks, SampleCarve,
                         ::testing::Values("fs.ext2.xz", "fs.ext4.xz", "fs.ntfs.xz", "fs.vfat.xz", "fs.exfat.xz"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(3, n.size() - 6);
                         });

}  // namespace
}  // namespace vantrel
