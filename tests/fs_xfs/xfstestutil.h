// Helpers of the XFS reader's tests: the fixture images (built once per
// version of tests/fixtures/xfs_fixtures.sh and kept in the build tree), the
// XFS volume mounted on one of them, and xfs_db as the oracle.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/filesystems.h"
#include "fs/xfs/xfsvolume.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"

namespace vantrel::xfstest {

inline const std::string& xfsFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/xfs_fixtures.sh", "xfs", failure);
  if (error) *error = failure;
  return dir;
}

// An image opened read-only and mounted as an XFS volume with its root.
struct Mounted {
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TVolume> volume;
  TXFSVolume* xfs() const { return dynamic_cast<TXFSVolume*>(volume.get()); }
};

inline Mounted mountXfs(const std::string& image) {
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  Mounted m;
  m.disk = unixkit::openImage(image);
  m.volume = unixkit::mountAs(m.disk.get(), fsXFS);
  return m;
}

// The data extents xfs_db shows for a path: (file offset, fsbno, count) per line.
struct DbExtent {
  uint64_t offset = 0, start = 0, count = 0;
  bool operator==(const DbExtent& o) const { return offset == o.offset && start == o.start && count == o.count; }
};
inline std::vector<DbExtent> xfsDbExtents(const std::string& image, const std::string& path) {
  std::vector<DbExtent> out;
  std::istringstream lines(unixkit::toolOutput({"xfs_db", "-r", "-c", "path " + path, "-c", "bmap", image}));
  for (std::string line; std::getline(lines, line);) {
    // "data offset 0 startblock 867 (0/867) count 74 flag 0"
    DbExtent e;
    if (std::sscanf(line.c_str(), "data offset %lu startblock %lu %*s count %lu", &e.offset, &e.start, &e.count) == 3)
      out.push_back(e);
  }
  return out;
}

// One field of xfs_db's print of a path's inode ("core.format", "core.size").
inline std::string xfsDbField(const std::string& image, const std::string& path, const std::string& field) {
  const std::string out = unixkit::toolOutput({"xfs_db", "-r", "-c", "path " + path, "-c", "p " + field, image});
  const size_t eq = out.find(" = ");
  if (eq == std::string::npos) return "";
  std::string value = out.substr(eq + 3);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// The WARNING and ERROR lines of the XFS classes, one a line ("" when none):
// a healthy image leaves none.
inline std::string readerProblems(const vantrel::testing::LogCapture& log) {
  std::string out;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::WARNING || level == TLogLevel::ERROR) && text.find("XFS") != std::string::npos)
      out += text + "\n";
  return out;
}

class XfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = xfsFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_;
};

// One line of the entries tables of a make-image manifest ("## entries
// before deletion", "## entries after deletion"), by path.
struct ManifestEntry {
  int64_t inode = 0;
  char type = 'f';
  int64_t size = 0;
  int64_t mtime = 0;
  std::string target;
};

struct Manifest {
  std::map<std::string, ManifestEntry> before, after;
  std::map<std::string, std::string> md5;       // path -> md5 before deletion
  std::map<std::string, std::string> md5After;  // path -> md5 after it (where the manifest has them)
};

inline Manifest readManifest(const std::string& path) {
  Manifest m;
  std::istringstream in(unixkit::readWholeFile(path));
  std::map<std::string, ManifestEntry>* table = nullptr;
  std::map<std::string, std::string>* md5 = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      table = line.rfind("## entries before", 0) == 0  ? &m.before
              : line.rfind("## entries after", 0) == 0 ? &m.after
                                                        : nullptr;
      md5 = line.rfind("## md5sum before", 0) == 0  ? &m.md5
            : line.rfind("## md5sum after", 0) == 0 ? &m.md5After
                                                     : nullptr;
      continue;
    }
    if (md5 && line.size() > 36) (*md5)[line.substr(36)] = line.substr(0, 32);
    if (!table) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    if (f.size() < 9 || f[8].rfind("./", 0) != 0) continue;
    ManifestEntry e;
    e.inode = std::stoll(f[0]);
    e.type = f[1][0];
    e.size = std::stoll(f[6]);
    e.mtime = std::stoll(f[7]);
    if (f.size() > 9) e.target = f[9];
    (*table)[f[8].substr(2)] = e;
  }
  return m;
}

}  // namespace vantrel::xfstest

#include <set>

#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/quietlistener.h"

namespace vantrel::xfstest {

// A scan of a disk through the engine with the XFS reader registered.
struct XfsScan {
  XfsScan(TDisk* disk, TScanType type) {
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the engine its plain
    // volume when nothing mounts.
    exfatvolume::registerFS();
    xfsvolume::registerFS();
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = FileSystemBit(fsXFS);
    engine.FScanType = type;
  }
  ~XfsScan() {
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

}  // namespace vantrel::xfstest
