// The search by contents over sparse disks (tests/fixtures/big_carve.sh, in
// a tmpfs): JPEG, PNG, PDF and zip files written by real tools before,
// across and after the 4 GiB and the 8 GiB marks of a 10 GiB disk, and
// around sector 2^32 of a 3 TiB one, are each found at the byte where they
// lie, with their own length, and read and saved byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/bigmedia.h"
#include "tests/common/unixkit.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

class BigCarve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_carve.sh", "1G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
  }
  static inline std::unique_ptr<vantrel::testing::BigMedia> media_;
};

// Scans the fixture's disk (name.img) with only the raw analyser, over the
// byte range [from, to) where to is not 0, and checks what it found against
// name.placed: every file at its byte, with its length, read and saved byte
// for byte; nothing else found; a quiet log.
void expectPlacedFilesFoundAndSaved(const vantrel::testing::BigMedia& media, const std::string& name,
                                    size_t count, int64_t from = 0, int64_t to = 0) {
  const auto placed = rawtest::readPlacedFiles(media.file(name + ".placed"), false);
  ASSERT_EQ(placed.size(), count);
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(media.file(name + ".img"));
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  if (to != 0) scan.engine->FScanParams->setScanRangeOfs(&disk, from, to);
  scan.engine->doScan();
  const auto byStart = rawtest::foundByStart(scan);
  for (const auto& p : placed) {
    SCOPED_TRACE(p.source + " at " + std::to_string(p.start));
    const std::string bytes = rawtest::readBytes(media.file("sources/" + p.source));
    const auto it = byStart.find(p.start);
    if (it == byStart.end()) {
      ADD_FAILURE() << "nothing found there";
      continue;
    }
    TRawVolumeItem* item = it->second.second;
    EXPECT_EQ(item->getID(), p.start / 512);
    EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(bytes.size()));
    const std::string saved = media.scratch() + "/" + p.source;
    std::filesystem::create_directory(saved);
    unixkit::expectReadAndSaved(item, bytes, saved);
    std::filesystem::remove_all(saved);
  }
  for (const auto& [start, found] : byStart) {
    bool known = false;
    for (const auto& p : placed) known = known || p.start == start;
    EXPECT_TRUE(known) << "found a file the disk does not hold: " << found.first << " at " << start;
  }
  EXPECT_EQ(rawtest::complaints(log), std::vector<std::string>{});
  disk.close();
}

TEST_F(BigCarve, FilesAcrossThe4And8GiBMarksAreFoundWhereTheyLieAndSavedWhole) {
  expectPlacedFilesFoundAndSaved(*media_, "carve", 6);
}

// The whole 3 TiB disk takes about 5 minutes to scan (11 GiB a second over
// its holes): the scan region is the 64 MiB around sector 2^32.
TEST_F(BigCarve, FilesBeforeAcrossAndPastSector2Pow32AreFoundWhereTheyLieAndSavedWhole) {
  const int64_t mark = int64_t{1} << 41;
  expectPlacedFilesFoundAndSaved(*media_, "far", 3, mark - (int64_t{32} << 20), mark + (int64_t{32} << 20));
}

}  // namespace
}  // namespace vantrel
