// Helpers of the JFS reader's tests: the fixture images (tests/fixtures/
// jfs_fixtures.sh, once per version of the script), the volume mounted on
// one of them, the kernel fixture's manifest as a tree, and jfs_debugfs as
// the oracle of folder listings.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/jfs/jfs_volume.h"
#include "tests/common/filebytes.h"
#include "tests/common/guestlist.h"
#include "tests/common/quietlistener.h"
#include "tests/common/fixturecache.h"
#include "tests/common/unixkit.h"

namespace vantrel::jfstest {

inline const std::string& jfsFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/jfs_fixtures.sh", "jfs", failure);
  if (error) *error = failure;
  return dir;
}

struct Mounted {
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TVolume> volume;
  TJFSVolume* jfs() const { return dynamic_cast<TJFSVolume*>(volume.get()); }
};

inline Mounted mountJfs(const std::string& image) {
  ClearFileSystemRegistry();
  jfs_volume::registerFS();
  Mounted m;
  m.disk = unixkit::openImage(image);
  m.volume = unixkit::mountAs(m.disk.get(), fsJFS);
  return m;
}

using vantrel::testing::md5Hex;
using vantrel::testing::GuestEntry;
using vantrel::testing::GuestList;
using vantrel::testing::md5Range;
using vantrel::testing::readGuestList;

using unixkit::dumpWithMd5;
using unixkit::manifestTree;

// `jfs_debugfs` "dir <inode>": the names of a folder with their inode numbers.
inline std::map<std::string, int64_t> debugfsDir(const std::string& image, int64_t inode) {
  std::string out;
  std::string err;
  const std::string script = "printf 'dir " + std::to_string(inode) + "\\nquit\\n' | jfs_debugfs '" + image + "'";
  vantrel::testing::runProgramTo({"bash", "-c", script}, out, &err);
  std::map<std::string, int64_t> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "<inode>\t<name>" lines; the prompt and headers have no number first.
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && isdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (j == i || j >= line.size() || (line[j] != '\t' && line[j] != ' ')) continue;
    size_t k = j;
    while (k < line.size() && (line[k] == '\t' || line[k] == ' ')) ++k;
    if (k >= line.size()) continue;
    names[line.substr(k)] = std::stoll(line.substr(i, j - i));
  }
  return names;
}

// The symbolic links of a make-image manifest's section: path and target.
inline std::map<std::string, std::string> manifestLinks(const std::string& manifest, const std::string& section) {
  std::map<std::string, std::string> targets;
  std::istringstream in(unixkit::readWholeFile(manifest));
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) current = line;
    // inode type mode links uid gid size mtime ./path target
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
    if (current.rfind(section, 0) == 0 && f.size() == 10 && f[1] == "l" && f[8].rfind("./", 0) == 0)
      targets[f[8].substr(2)] = f[9];
  }
  return targets;
}

// Overwrites count bytes of a file at offset with zeros.
inline void zeroBytes(const std::string& path, int64_t offset, size_t count) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(offset);
  const std::string zeros(count, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

class JfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = jfsFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_;
};

// One engine scan of a disk for JFS alone, with the readers the program
// registers (the exFAT reader gives the engine its plain volume when nothing
// mounts); run() or engine.doScan() runs it.
struct JfsScan {
  JfsScan(TDisk* disk, TScanType type) {
    ClearFileSystemRegistry();
    exfatvolume::registerFS();
    jfs_volume::registerFS();
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = FileSystemBit(fsJFS);
    engine.FScanType = type;
  }
  ~JfsScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  void run() { engine.doScan(); }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

}  // namespace vantrel::jfstest
