// Helpers of the JFS reader's tests: the fixture images (tests/fixtures/
// jfs_fixtures.sh, once per version of the script), the volume mounted on
// one of them, the kernel fixture's manifest as a tree, and jfs_debugfs as
// the oracle of folder listings.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "engine/filesystems.h"
#include "fs/jfs/jfs_volume.h"
#include "tests/common/filebytes.h"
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

// The manifest of make-image: the entries of one section ("## entries after
// deletion") with inode, folder flag, size and mtime, and the MD5 of every
// file from "## md5sum before deletion" in sha256 (the field the trees compare).
inline unixkit::Tree manifestTree(const std::string& manifest, const std::string& section) {
  unixkit::Tree tree;
  std::map<std::string, std::string> md5;
  std::istringstream in(unixkit::readWholeFile(manifest));
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      current = line;
      continue;
    }
    if (current.rfind("## md5sum before deletion", 0) == 0 && line.size() > 36)
      md5[line.substr(34)] = line.substr(0, 32);  // "<md5>  ./path"
    if (current.rfind(section, 0) != 0) continue;
    // inode type mode links uid gid size mtime ./path [target]
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() < 9 || f[8].rfind("./", 0) != 0) continue;
    unixkit::TreeEntry& e = tree[f[8].substr(2)];
    e.id = std::stoll(f[0]);
    e.folder = f[1] == "d";
    e.size = e.folder ? -1 : std::stoll(f[6]);
    e.mtime = std::stoll(f[7]);
  }
  for (auto& [path, e] : tree)
    if (!e.folder) {
      auto it = md5.find("./" + path);
      if (it != md5.end()) e.sha256 = it->second;
    }
  return tree;
}

// The tree below item with MD5 in place of SHA-256, as the manifest has it.
inline unixkit::Tree dumpWithMd5(TVolumeItem* item, const std::string& prefix = "", int depth = 0) {
  unixkit::Tree tree;
  if (depth > 32) return tree;
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    const std::string path = prefix + child->getName();
    unixkit::TreeEntry& e = tree[path];
    e.folder = child->isContainer();
    e.id = child->getID();
    e.mtime = static_cast<uint32_t>(child->getModifiedTime());
    if (e.folder) {
      unixkit::Tree below = dumpWithMd5(child, path + "/", depth + 1);
      tree.insert(below.begin(), below.end());
    } else {
      e.size = child->getFileSize();
      bool ok = false;
      e.sha256 = md5Hex(unixkit::readItem(child, ok));
      EXPECT_TRUE(ok) << "short read of " << path;
    }
  }
  return tree;
}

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

}  // namespace vantrel::jfstest
