// A raw scan kept in a session: cancelled after three found files and resumed
// by a new engine, it ends with the same files in the same folders as a scan
// that was never interrupted, in memory and in low-memory mode (whose folders
// read their files from the session's store when opened).
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "disk/imagedisk.h"
#include "engine/scandatamanager.h"
#include "rawscan/rawanalyser.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

// Cancels the scan once the given number of found files has been reported.
class CancellingListener : public vantrel::testing::QuietListener {
 public:
  bool recProgress(double percent) override { return percent < 0 || cancelAfter == 0 || reported < cancelAfter; }
  void recItemChanged(TVolumeItem*) override {
    ++reported;
    if (engine && cancelAfter > 0 && reported >= cancelAfter) engine->requestProgressReport();
  }
  TRecovery* engine = nullptr;
  int cancelAfter = 0;
  int reported = 0;
};

struct FoundFile {
  int64_t size;
  int64_t start;
  std::string type;
  bool operator==(const FoundFile&) const = default;
};
using Findings = std::map<std::string, FoundFile>;

class RawResume : public ::testing::Test {
 protected:
  void SetUp() override {
    rawtest::registerRawScan();
    image = rawtest::carvingFixtures() + "/carve.img";
  }

  // One run of a new engine; resumed: the stored session is continued.
  Findings run(bool sessions, bool lowMem, bool resume, int cancelAfter, std::string* lowMemFolderClass = nullptr,
               const std::function<void(TRecovery&)>& beforeScan = {}) {
    CancellingListener listener;
    TRecovery engine;
    listener.engine = &engine;
    listener.cancelAfter = cancelAfter;
    engine.setListener(&listener);
    engine.setResumeOptions(sessions, lowMem, {1LL << 40, folder.path, false});
    TImageDisk disk(image, 0, TImageCompression::RAW, false);
    EXPECT_TRUE(engine.setDisk(&disk));
    engine.FAvailableFileSystems = FileSystemBit(fsRaw);
    engine.FScanType = scanLostFiles;
    TFileSystemSet kinds = FileSystemBit(fsRaw);
    if (resume) {
      EXPECT_TRUE(engine.openResumeSession(kinds));
      resumeOffset = engine.FResumeOffset;
    }
    else if (sessions)
      engine.openScanDataManagers(kinds, false);
    if (beforeScan) beforeScan(engine);
    engine.doScan();
    Findings result;
    std::map<std::string, TRawVolumeItem*> found;
    if (TVolumeItem* root = engine.getRootItem()) {
      if (lowMemFolderClass) {
        TVolumeItem* image = root->findChild("image");
        TVolumeItem* jpeg = image ? image->findChild("jpeg") : nullptr;
        *lowMemFolderClass = jpeg ? std::string(jpeg->className()) : "none";
        // The state saves never opened the folder: its files are still only records.
        if (jpeg) {
          EXPECT_EQ(jpeg->children.count(), 0u);
        }
      }
      rawtest::collectFound(root, "", found, true);
    }
    for (const auto& [path, item] : found) {
      result[path] = {item->getFileSize(), item->dataStartByte(), item->typeText};
      EXPECT_EQ(rawtest::readWhole(*item).size(), static_cast<size_t>(item->getFileSize())) << path;
    }
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    disk.close();
    return result;
  }

  vantrel::testing::TempDir folder{"vantrel-rawresume"};
  int64_t resumeOffset = -1;
  std::string image;
};

TEST_F(RawResume, CancelledAfterThreeFilesAndResumedGivesTheSameFilesInTheSameFolders) {
  const Findings expected = run(false, false, false, 0);
  ASSERT_EQ(expected.size(), rawtest::readManifest(rawtest::carvingFixtures() + "/carve.manifest").size());

  const Findings first = run(true, false, false, 3);
  EXPECT_GE(first.size(), 3u);
  EXPECT_LT(first.size(), expected.size()) << "the scan was cancelled";
  const Findings resumed = run(true, false, true, 0);
  EXPECT_GT(resumeOffset, 0) << "the scan went on where it stopped";
  EXPECT_EQ(resumed, expected);
  // A session whose scan ended gives its files back once each.
  EXPECT_EQ(run(true, false, true, 0), expected);
}

TEST_F(RawResume, LowMemoryFoldersLoadTheirFilesFromTheStore) {
  const Findings expected = run(false, false, false, 0);
  std::string folderClass;
  const Findings whole = run(true, true, false, 0, &folderClass);
  EXPECT_EQ(folderClass, "TRaw_LowMemVolumeItem");
  EXPECT_EQ(whole, expected);

  const Findings first = run(true, true, false, 3);
  EXPECT_LT(first.size(), expected.size());
  const Findings resumed = run(true, true, true, 0, &folderClass);
  EXPECT_GT(resumeOffset, 0);
  EXPECT_EQ(folderClass, "TRaw_LowMemVolumeItem");
  EXPECT_EQ(resumed, expected);
}

// Counts that a damaged session gives back: no larger than 2^62 - 1 (so the
// scan's own counting goes on without overflow), and the scan's closing line
// gives their shares (the product with 100 overflowed).
TEST_F(RawResume, HugeCountsFromTheStoreStillGiveSharesOfAHundred) {
  run(true, false, false, 3);
  vantrel::testing::LogCapture log;
  run(true, false, true, 0, nullptr, [](TRecovery& engine) {
    TCustomScanDataManager* store = engine.getScanDataManager(fsRaw);
    ASSERT_NE(store, nullptr);
    const bool wasOpen = store->IsOpen();
    if (!wasOpen) store->OpenStore(false);
    int patched = 0;
    for (uint32_t i = 0; i < store->GetItemCount(0); ++i) {
      TScanStoreEntry e;
      store->GetListEntry(0, i, e);
      if (e.SubKind != TRawAnalyser::kindNoSigMatch && e.SubKind != TRawAnalyser::kindSigMatch) continue;
      e.Data = e.SubKind == TRawAnalyser::kindNoSigMatch ? 0xBFFFFFFFFFFFFF00ull : 0x2000000000000000ull;
      store->SetListEntry(0, i, e);
      ++patched;
    }
    if (!wasOpen) store->CloseStore();
    EXPECT_EQ(patched, 2);
  });
  const std::regex line(R"(noSigMatchCount=(\d+) \((-?\d+) percent\); SigMatchCount=(\d+) \((-?\d+) percent\); totalMatchCount=(\d+))");
  int lines = 0;
  for (const std::string& text : log.texts()) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    ++lines;
    // The high bit is dropped; the scan counted on from the rest.
    EXPECT_GE(std::stoull(m[1]), 0x3FFFFFFFFFFFFF00ull) << text;
    EXPECT_LT(std::stoull(m[1]), 0x3FFFFFFFFFFFFF00ull + 1000) << text;
    EXPECT_GE(std::stoull(m[3]), 0x2000000000000000ull) << text;
    EXPECT_EQ(m[2], "66") << text;
    EXPECT_EQ(m[4], "33") << text;
    EXPECT_EQ(std::stoull(m[5]), std::stoull(m[1]) + std::stoull(m[3])) << text;
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace vantrel
