// Helpers of the UFS reader's tests: the fixture images (built once per
// version of tests/fixtures/ufs_fixtures.sh and kept in the build tree), the
// images as the tests know them, and the UFS volume mounted on one of them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ufs/ufsvolume.h"
#include "tests/common/fixturecache.h"
#include "tests/common/quietlistener.h"
#include "tests/common/unixkit.h"

namespace vantrel::ufstest {

inline const std::string& ufsFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ufs_fixtures.sh", "ufs", failure);
  if (error) *error = failure;
  return dir;
}

// One image of the fixture set: its name, The Sleuth Kit's type for it
// ("" where fls cannot read it: makefs puts the UFS2 superblock at 8192,
// where The Sleuth Kit looks only for UFS1, and only a block of 64 KiB puts a
// copy at 65536), and whether it holds the 20 MiB file.
struct Image {
  const char* name;
  const char* tskType;
  bool big;
};
inline const std::vector<Image>& images() {
  static const std::vector<Image> all = {
      {"ufs1-le-8k", "ufs1", true},
      {"ufs1-be-16k", "ufs1", false},
      {"ufs2-le-32k", "", false},
      {"ufs2-be-8k", "", true},
      {"ufs1-be-64k", "ufs1", false},
      {"ufs2-le-64k", "ufs2", false},
  };
  return all;
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// An image opened read-only and mounted as a UFS volume with its root.
struct Mounted {
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TVolume> volume;
  TUFSVolume* ufs() const { return dynamic_cast<TUFSVolume*>(volume.get()); }
};

inline Mounted mountUfs(const std::string& image) {
  ClearFileSystemRegistry();
  ufsvolume::registerFS();
  Mounted m;
  m.disk = unixkit::openImage(image);
  m.volume = unixkit::mountAs(m.disk.get(), fsUFS);
  return m;
}

// A test on the fixture images: dir_ is their folder.
class UfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = ufsFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_;
};

// One engine scan of a disk for UFS alone; the caller runs engine.doScan().
struct UfsScan {
  UfsScan(TDisk* disk, TScanType type) {
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the engine its plain
    // volume when nothing mounts.
    exfatvolume::registerFS();
    ufsvolume::registerFS();
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = FileSystemBit(fsUFS);
    engine.FScanType = type;
  }
  ~UfsScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  std::set<std::string> rootNames() {
    std::set<std::string> names;
    if (TVolumeItem* root = engine.getRootItem())
      for (uint32_t i = 0; i < root->children.count(); ++i) names.insert(root->children.get(i)->getName());
    return names;
  }
  TVolumeItem* rootChild(const std::string& name) {
    TVolumeItem* root = engine.getRootItem();
    return root ? root->findChild(name) : nullptr;
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

}  // namespace vantrel::ufstest
