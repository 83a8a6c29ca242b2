// Helpers of the ext reader's tests: the fixture images (built once per
// version of tests/fixtures/ext_fixtures.sh and kept in the build tree) and
// the ext volume mounted on one of them.
#pragma once

#include <memory>
#include <string>

#include "engine/filesystems.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/fixturecache.h"
#include "tests/common/unixkit.h"

namespace vantrel::exttest {

inline const std::string& extFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_fixtures.sh", "ext", failure);
  if (error) *error = failure;
  return dir;
}

// An image opened read-only and mounted as an ext volume with its root.
struct Mounted {
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TVolume> volume;
  Text4Volume* ext() const { return dynamic_cast<Text4Volume*>(volume.get()); }
};

inline Mounted mountExt(const std::string& image) {
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  Mounted m;
  m.disk = unixkit::openImage(image);
  m.volume = unixkit::mountAs(m.disk.get(), fsEXT);
  return m;
}

// A test on the fixture images: dir_ is their folder.
class ExtFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = extFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_;
};

}  // namespace vantrel::exttest
