// Scans of disks through the engine with the exFAT reader registered, for the
// exFAT analyser's tests: a scan that can be cancelled at an offset and
// resumed, the analyser's trial figures, and the rebuilt tree by path.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryevents.h"
#include "engine/recoverystatistic.h"
#include "fs/exfat/exfatanalyser.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/quietlistener.h"
#include "tests/common/scansessions.h"
#include "tests/fs_fat/fattestutil.h"

namespace vantrel::exfattest {

// What the analyser of the last scan did; the plan may cancel the scan once it passed an offset.
struct ScanPlan {
  int64_t cancelAt = -1;
  int64_t firstOffset = -1;
  int64_t lastOffset = -1;
  int64_t trials = 0;
  int64_t trialBytes = 0;
  int64_t scannedBytes = 0;
  std::atomic<bool> cancelNow{false};
};

class PlannedAnalyser : public TexFATAnalyser {
 public:
  PlannedAnalyser(TRecovery* engine, ScanPlan& plan) : TexFATAnalyser(engine), plan_(plan) {}
  void scan() override {
    if (plan_.firstOffset < 0) plan_.firstOffset = engine->scanDiskOfs;
    plan_.lastOffset = engine->scanDiskOfs;
    plan_.scannedBytes += engine->scanEngineBlockSize;
    TexFATAnalyser::scan();
    if (plan_.cancelAt >= 0 && engine->scanDiskOfs >= plan_.cancelAt) {
      plan_.cancelNow = true;
      engine->FStatTimer.setStamps(0, 0);  // the next statistics point asks the listener
      plan_.cancelAt = -1;
    }
  }
  void ScanEnd() override {
    TexFATAnalyser::ScanEnd();
    plan_.trials = trialCount;
    plan_.trialBytes = trialDiskBytes;
  }

 private:
  ScanPlan& plan_;
};

// Registers the exFAT reader with the planned analyser.
inline void registerPlannedReader(ScanPlan& plan) {
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  RegisterAnalyserClass(fsExFAT, [&plan](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<PlannedAnalyser>(engine, plan);
  });
}

// A scan of a disk through the engine; the disk outlives the engine's hold on it.
struct ExfatScan {
  ExfatScan(std::unique_ptr<TDisk> d, TScanType type, ScanPlan& plan) : listener(plan.cancelNow), disk(std::move(d)) {
    plan.cancelNow = false;
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk.get()));
    engine.FAvailableFileSystems = FileSystemBit(fsExFAT);
    engine.FScanType = type;
  }
  ~ExfatScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  void useSessions(bool resume, const std::string& folder) {
    vantrel::testing::useScanSessions(engine, fsExFAT, resume, folder);
  }
  void run() { engine.doScan(); }
  std::vector<TVolumeItem*> volumeRoots() {
    std::vector<TVolumeItem*> roots;
    if (TVolumeItem* root = engine.getRootItem())
      for (uint32_t i = 0; i < root->children.count(); ++i) roots.push_back(root->children.get(i));
    return roots;
  }
  std::vector<std::string> dump() {
    std::vector<std::string> lines;
    if (TVolumeItem* root = engine.getRootItem()) root->dumpTree(lines, 0);
    return lines;
  }
  vantrel::testing::CancellingListener listener;
  std::unique_ptr<TDisk> disk;
  TRecovery engine;
};

// Every item below a folder by its path, folders opened as a view opens them.
inline void collectOpened(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                          int depth = 0) {
  if (depth > 16) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    // A second item at one path is a fault the comparison must see.
    if (out.count(path)) out[path + " (twice)"] = item;
    out[path] = item;
    if (item->isContainer()) collectOpened(item, path, out, depth + 1);
  }
}

// Scans of the images a fixture script of tests/fixtures/ builds, with the
// planned reader registered: SetUp of a test calls useScript.
class ScriptImagesTest : public ::testing::Test {
 protected:
  void useScript(const std::string& script) {
    std::string error;
    dir_ = fattest::scriptFixtureDir(script, &error);
    ASSERT_TRUE(error.empty()) << error;
    InitItemStatusNames();
    registerPlannedReader(plan_);
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
  std::string image(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  ScanPlan plan_;
};

}  // namespace vantrel::exfattest
