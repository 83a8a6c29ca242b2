// Scans of disks through the engine with the ext reader registered, for the
// ext analyser's tests. Another analyser may ask for larger scan blocks, as
// the FAT and NTFS analysers do in a scan of every file system.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/quietlistener.h"

namespace vantrel::exttest {

// Finds nothing; only asks for scan blocks of its size.
class BlockSizeAnalyser : public TAbstractAnalyser {
 public:
  BlockSizeAnalyser(TRecovery* engine, int32_t size) : TAbstractAnalyser("BlockSizeAnalyser", engine), size_(size) {}
  void ScanBegin() override {}
  void scan() override {}
  void ScanEnd() override {}
  int32_t GetPreferredAnalyseSize() override { return size_; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }

 private:
  int32_t size_;
};

// A scan of a disk of the given type; scanBlock > 0 adds an analyser (in the
// FAT slot) that asks for scan blocks of that size.
struct ExtScan {
  ExtScan(TDisk* disk, TScanType type, int32_t scanBlock = 0) {
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the engine its plain
    // volume when nothing mounts.
    exfatvolume::registerFS();
    ext4volume::registerFS();
    TFileSystemSet kinds = FileSystemBit(fsEXT);
    if (scanBlock > 0) {
      RegisterAnalyserClass(fsFAT, [scanBlock](TRecovery* e) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<BlockSizeAnalyser>(e, scanBlock);
      });
      kinds |= FileSystemBit(fsFAT);
    }
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = kinds;
    engine.FScanType = type;
  }
  ~ExtScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  void run() { engine.doScan(); }
  std::set<std::string> rootNames() {
    std::set<std::string> names;
    if (TVolumeItem* root = engine.getRootItem())
      for (uint32_t i = 0; i < root->children.count(); ++i) names.insert(root->children.get(i)->getName());
    return names;
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

}  // namespace vantrel::exttest
