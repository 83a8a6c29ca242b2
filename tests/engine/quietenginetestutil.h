// An engine that opens image files as the program does (the disk list takes
// the image, the engine selects it), its listener one that keeps quiet: the
// whole-image saves, the item search over real volumes and the name tests
// share it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "quietscantestutil.h"
#include "tests/common/quietlistener.h"

namespace enginetest {

struct QuietEngine {
  QuietEngine() { engine.setListener(&listener); }
  ~QuietEngine() { engine.setListener(nullptr); }
  QuietEngine(const QuietEngine&) = delete;
  QuietEngine& operator=(const QuietEngine&) = delete;

  vantrel::testing::QuietListener listener;
  // Before the engine: the engine closes its disk when it goes, so the
  // manager that owns the disk must outlive it.
  vantrel::TDiskManager manager;
  vantrel::TRecovery engine;
};

// Opens the image as the user does (the disk manager lists it, the engine
// selects it, or one of its partitions, and automounts it), runs a
// deleted-files scan when asked, and hands the engine and the items at the
// top of the volume but the file system's own ("$..."; "$Orphaned" kept when
// asked) to use. False where no volume opened.
template <typename Use>
bool withTopItems(const std::string& image, bool partitioned, int partition, bool deletedScan, bool withOrphaned,
                  Use use) {
  bool opened = false;
  QuietEngine quiet;
  vantrel::TRecovery& engine = quiet.engine;
  vantrel::TDisk* disk = quiet.manager.addImageDisk(image, true, false);
  if (disk && partitioned) disk = disk->getPartitionCount() > partition ? disk->getPartition(partition) : nullptr;
  if (disk && engine.setDisk(disk)) {
    engine.openDiskAsVolume(true, true);
    if (deletedScan) {
      engine.FAvailableFileSystems = kAllButRaw;
      engine.FScanType = vantrel::scanDeletedFiles;
      engine.doScan();
    }
    if (vantrel::TVolumeItem* root = engine.getRootItem()) {
      if (root->needsChildren()) root->addChildren(0);
      vantrel::TVolumeItemList list;
      for (uint32_t i = 0; i < root->children.count(); ++i) {
        vantrel::TVolumeItem* child = root->children.get(i);
        const std::string& name = child->getName();
        if (name.empty() || name[0] != '$' || (withOrphaned && name == "$Orphaned")) list.push(child);
      }
      use(engine, list);
      opened = true;
    }
  }
  engine.setDisk(nullptr);
  return opened;
}

// A test over such an engine: every reader registered and the item states
// named for each test, all put back after.
class QuietEngineTest : public ::testing::Test, protected QuietEngine {
 protected:
  void SetUp() override {
    registerAllReaders();
    vantrel::InitItemStatusNames();
  }
  void TearDown() override {
    engine.setListener(nullptr);
    vantrel::ClearFileSystemRegistry();
    vantrel::ReleaseItemStatusNames();
  }
  // The search's hits as paths below the folder (the parents they stay in);
  // hits, when given, takes how many items the search listed (a path listed
  // twice is one path).
  std::set<std::string> searchPaths(const std::string& keyword, vantrel::TVolumeItem* below, size_t* hits = nullptr) {
    engine.doSearchItems(keyword);
    std::set<std::string> paths;
    vantrel::TVolumeItem* results = engine.getSearchResultsFolder();
    if (hits) *hits = results ? results->children.count() : 0;
    if (!results) return paths;
    for (uint32_t i = 0; i < results->children.count(); ++i) {
      std::string path;
      for (vantrel::TVolumeItem* at = results->children.get(i); at && at != below; at = at->parent)
        path = at->getName() + (path.empty() ? "" : "/") + path;
      paths.insert(path);
    }
    return paths;
  }
};

}  // namespace enginetest
