// The raw scan over libarchive's test archives (zip by WinZip, Info-ZIP,
// 7-Zip, PKWARE and jar writers, zip64, encrypted (also in their directory) and commented zips, RAR 2.9 to 4
// with multi-volume pieces, LHA of every header level, gzip, ar, rpm and
// cabinets), deleted from a FAT volume with broken, self-extracting and
// unknown archives between them: every archive of a kind the scan knows is
// found whole under its type, no found file runs into the file after it, and
// the scan logs no warning or error.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "tests/common/logcapture.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string& fixtures() { return rawtest::fixturesOf("libarchive_carve.sh", "libarchivecarve"); }

TEST(LibarchiveCarve, EveryKnownArchiveIsFoundWholeAndNothingRunsIntoItsNeighbour) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  const auto sound = rawtest::readPlacedFiles(dir + "/archives.manifest", true);
  const auto others = rawtest::readPlacedFiles(dir + "/others.manifest", false);
  ASSERT_EQ(sound.size(), 45u);
  ASSERT_EQ(others.size(), 16u);
  std::set<int64_t> starts;
  for (const auto& l : sound) starts.insert(l.start);
  for (const auto& l : others) starts.insert(l.start);

  vantrel::testing::LogCapture log;
  TRawFileDisk disk(dir + "/archives.img");
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  scan.engine->doScan();
  std::map<int64_t, std::pair<std::string, TRawVolumeItem*>> byStart;
  for (const auto& [path, item] : scan.found()) byStart[item->dataStartByte()] = {path, item};

  for (const auto& l : sound) {
    SCOPED_TRACE(l.source);
    auto it = byStart.find(l.start);
    ASSERT_NE(it, byStart.end()) << "not found";
    const auto& [path, item] = it->second;
    EXPECT_EQ(path.substr(0, path.rfind('\\')), l.folder);
    EXPECT_EQ(item->getFileSize(), l.length);
    EXPECT_TRUE(item->hasStatus(TVolumeItemStatus::DELETED));
    const std::string source = rawtest::readBytes(dir + "/sources/" + l.source);
    EXPECT_TRUE(rawtest::readWhole(*item) == source.substr(0, static_cast<size_t>(l.length))) << "not byte-identical";
  }
  // Broken and unknown archives may be found or not, but no found file,
  // of theirs or of another, takes in the start of the file after it.
  rawtest::expectNoneRunsIntoTheNext(byStart, starts);
  disk.close();

  EXPECT_EQ(log.problems(), "");
}

}  // namespace
}  // namespace vantrel
