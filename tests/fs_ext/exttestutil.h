// Helpers of the ext reader's tests: the fixture images (built once per
// version of tests/fixtures/ext_fixtures.sh and kept in the build tree) and
// the ext volume mounted on one of them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"

namespace vantrel::exttest {

inline const std::string& extFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_fixtures.sh", "ext", failure);
  if (error) *error = failure;
  return dir;
}

// genext2fs's volumes and the folder copied onto them
// (tests/fixtures/ext_writers.sh), built once; error is set to the build's
// failure, "(77)" in it when genext2fs is missing.
inline const std::string& extWritersDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_writers.sh", "ext_writers", failure);
  *error = failure;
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

// The tree of the ext volume on image, as the reader lists it (deleted
// entries left out).
inline void mountedTree(const std::string& image, unixkit::Tree& tree) {
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  unixkit::dumpTree(m.volume->RootItem(), tree, unixkit::DumpOptions{});
}

// The image opened as the program opens a disk (the whole disk automounted
// as one volume); its root handed to visit; no ERROR or WARNING on the way.
inline void visitAutomountedRoot(const std::string& image, const std::function<void(TVolumeItem*)>& visit) {
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  registerFileSystems();
  {
    TRecovery engine;
    TRawFileDisk disk(image, 512);
    ASSERT_TRUE(disk.open(false));
    vantrel::testing::LogCapture log;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsEXT);
    visit(engine.FVolume->RootItem());
    engine.setDisk(nullptr);
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump().substr(0, 4000);
  }
  SetReaderRegistration(TReaderModule::EXT, {});
}

using unixkit::savedName;
using unixkit::savedNames;

// Bytes of a seeded pattern, different for every seed.
inline std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Appends a piece and forces it to the disk, so the kernel allocates its blocks now.
inline void appendSynced(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::fsync(fd);
  ::close(fd);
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
