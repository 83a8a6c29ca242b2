// Helpers of the ext reader's tests: the fixture images (built once per
// version of tests/fixtures/ext_fixtures.sh and kept in the build tree) and
// the ext volume mounted on one of them.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// The modification times of `fls -m` (a body file: md5|name|inode|mode|uid|gid|size|atime|mtime|ctime|crtime)
// put into the entries of tree that hold the same path and inode.
inline void addFlsTimes(unixkit::Tree& tree, const std::string& image, int64_t start) {
  std::istringstream lines(unixkit::toolOutput({"fls", "-r", "-p", "-m", "/", "-o", std::to_string(start), image}));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
    if (f.size() < 11 || f[1].size() < 2) continue;
    auto it = tree.find(f[1].substr(1));
    if (it != tree.end() && it->second.id == std::stoll(f[2])) it->second.mtime = std::stoll(f[8]);
  }
}

}  // namespace vantrel::exttest
