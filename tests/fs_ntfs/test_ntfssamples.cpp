// The NTFS reader on Debian's forensic sample disk (forensics-samples-ntfs:
// a 50 MiB disk, one partition at sector 2048, its "*2" folders deleted; the
// files were copied on with their times, so each record's file-name times
// are those of the copy while $STANDARD_INFORMATION keeps the files' own).
// The Sleuth Kit is the oracle: paths as fls lists them, bytes as icat
// reads them, times as istat shows $STANDARD_INFORMATION. Skipped when the
// package is not installed (scripts/setup installs it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <iomanip>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "foundation/datetime.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/utcenvironment.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new vantrel::testing::UtcEnvironment);

constexpr const char* kSample = "/usr/share/forensics-samples/fs.ntfs.xz";

// The modification time istat shows in $STANDARD_INFORMATION (TZ is UTC).
int64_t istatModified(const std::string& image, int64_t mftNo) {
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("File Modified:\t", 0) == 0) {
      std::tm parts{};
      std::istringstream(line.substr(15)) >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
      return static_cast<int64_t>(timegm(&parts));
    }
  return -1;
}

// The Unix modification time of the one file the engine's save of the item writes into folder.
int64_t savedModified(TVolumeItem* item, const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
  save.destinationFolder = folder;
  save.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };
  TVolumeItemList list;
  list.push(item);
  saveItemList(list, save);
  EXPECT_EQ(save.errorCounter, 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      return st.st_mtime;
    }
  ADD_FAILURE() << "nothing saved";
  return -1;
}

// The ERROR and WARNING lines of the log (the raw signature file is no part of a test build).
std::string problems(const vantrel::testing::LogCapture& log) {
  std::string out;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        text.find("Cannot find resource (dezud") == std::string::npos)
      out += text + "\n";
  return out;
}

class NtfsSampleDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSample)) GTEST_SKIP() << kSample << " is missing (scripts/setup installs it)";
    std::string out;
    // The partition's bytes, as a volume image.
    ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                                            "xz -dc '" + std::string(kSample) + "' | dd of='" + image() +
                                                "' bs=512 skip=2048 status=none"},
                                           out),
              0)
        << out;
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string image() const { return dir_.path + "/volume.img"; }

  TempDir dir_;
};

}  // namespace

// Browsing: every path as fls, every file as icat, each time as istat's,
// and a saved file dated as shown; nothing logged at WARNING or above.
TEST_F(NtfsSampleDisk, TheTreeIsFlsAndIcatAndSavedFilesKeepTheirModificationTimes) {
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image(), 512);
  ASSERT_TRUE(disk.open(false));
  TNTFSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, true));
  expectTreeEqualsFls(volume.RootItem(), image(), 20);
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(volume.RootItem(), "", tree);
  int files = 0;
  for (const FlsEntry& e : runFls(image())) {
    if (e.folder || e.deleted || e.path[0] == '$' || !tree.count(e.path)) continue;
    SCOPED_TRACE(e.path);
    const int64_t modified = istatModified(image(), e.mftNo);
    EXPECT_EQ(tree.at(e.path)->getModifiedTime(), modified);
    if (files++ < 3) {
      EXPECT_EQ(savedModified(tree.at(e.path), dir_.path + "/saved/" + e.path), modified);
    }
  }
  EXPECT_EQ(files, 18);
  EXPECT_EQ(problems(log), "");
}

// The deleted-files scan: every deleted name fls lists is there with the
// bytes icat reads (the files as they were copied on) and its own times.
TEST_F(NtfsSampleDisk, TheDeletedFilesScanListsEveryDeletedFileWithItsBytesAndTimes) {
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image(), 512);
  ASSERT_TRUE(disk.open(false));
  NtfsScan scan(&disk);
  scan.run();
  TVolumeItem* root = scan.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.count(), 1u);
  std::map<std::string, TNTFSVolumeItem*> tree;
  collectTree(root->children.get(0), "", tree);
  int deleted = 0;
  for (const FlsEntry& e : runFls(image())) {
    if (!e.deleted || e.path[0] == '$') continue;
    SCOPED_TRACE(e.path);
    ++deleted;
    ASSERT_EQ(tree.count(e.path), 1u);
    TNTFSVolumeItem* item = tree.at(e.path);
    EXPECT_TRUE(item->isDeleted());
    EXPECT_EQ(item->isContainer(), e.folder);
    if (e.folder) continue;
    EXPECT_TRUE(itemData(*item) == toolOutput({"icat", image(), e.address}));
    const int64_t modified = istatModified(image(), e.mftNo);
    EXPECT_EQ(item->getModifiedTime(), modified);
    EXPECT_EQ(savedModified(item, dir_.path + "/deleted/" + e.path), modified);
  }
  EXPECT_EQ(deleted, 22);  // the four folders and their 18 files
  EXPECT_EQ(problems(log), "");
}

// NTFS keeps UTC: an item's times are the same instants (Unix seconds) in
// any time zone, as FAT's local times and exFAT's are turned into them, and
// a saved file is dated with them.
TEST_F(NtfsSampleDisk, TimesAreTheSameInstantsInEveryTimeZone) {
  std::map<std::string, int64_t> modified;
  for (const FlsEntry& e : runFls(image()))
    if (!e.folder && !e.deleted && e.path.rfind("audio1/", 0) == 0) modified[e.path] = istatModified(image(), e.mftNo);
  ASSERT_EQ(modified.size(), 3u);
  for (const char* zone : {"UTC", "XST-3", "YST+5"}) {  // three hours east, five west; no summer time
    SCOPED_TRACE(zone);
    vantrel::testing::TimeZoneScope tz(zone);
    TRawFileDisk disk(image(), 512);
    ASSERT_TRUE(disk.open(false));
    TNTFSVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(true, true));
    std::map<std::string, TVolumeItem*> tree;
    collectOpened(volume.RootItem(), "", tree);
    for (const auto& [path, time] : modified) {
      SCOPED_TRACE(path);
      ASSERT_EQ(tree.count(path), 1u);
      EXPECT_EQ(tree.at(path)->getModifiedTime(), time);
      EXPECT_EQ(savedModified(tree.at(path), dir_.path + "/" + zone + "/" + path), time);
    }
  }
}
