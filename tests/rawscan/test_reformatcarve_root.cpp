// Files by their contents on a stick formatted over with another file
// system (tests/fixtures/reformat_fixtures.sh): NTFS filled by ntfs-3g, then
// made exFAT, whose tables took the whole MFT, so nothing names the old
// files any more. The raw scan of the partition, as a user runs it there,
// finds every old picture, PDF, gzip file and sound whose bytes the reformat
// left in place (the fixture's survivors.py), each whole and exact, deleted
// ones as well as live ones (PhotoRec, on the same image, finds no more of
// them).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "carvetestutil.h"
#include "disk/disks.h"
#include "tests/common/unixkit.h"

namespace vantrel::rawtest {
namespace {

TEST(ReformattedCarving,
     EveryOldFileOfAKindWithAnEndThatSurvivedIsFoundExactly) {
  const std::string &dir = fixturesOf("reformat_fixtures.sh", "reformat");
  ASSERT_FALSE(dir.empty());
  const std::string image = dir + "/ntfs-exfat.img";
  unixkit::ImageUnchanged unchanged(image);
  vantrel::testing::LogCapture log;
  auto disk = unixkit::openImage(image);
  ASSERT_NE(disk, nullptr);
  TDisk *partition = unixkit::partitionStartingAt(disk.get(), 2048);
  ASSERT_NE(partition, nullptr);

  RawScan scan(partition);
  scan.engine->doScan();
  std::set<std::string> found;
  for (const auto &[path, item] : scan.found(true))
    found.insert(unixkit::sha256Of(readWhole(*item)));

  const std::set<std::string> kinds = {"png", "jpg", "gif", "pdf", "gz", "wav"};
  std::map<std::string, int> checked;
  std::ifstream intact(dir + "/ntfs-exfat.intact");
  for (std::string path; std::getline(intact, path);) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || !kinds.count(path.substr(dot + 1)))
      continue;
    EXPECT_TRUE(found.count(unixkit::fileSha256(dir + "/src/" + path)))
        << "not found whole: " << path;
    ++checked[path.substr(dot + 1)];
  }
  // The tree the fixture copies holds each kind (pictures, documents and
  // manual pages of the host's /usr/share).
  for (const char *kind : {"png", "jpg", "pdf", "gz"})
    EXPECT_GT(checked[kind], 3) << kind;
  EXPECT_EQ(complaints(log), std::vector<std::string>());
}

} // namespace
} // namespace vantrel::rawtest
