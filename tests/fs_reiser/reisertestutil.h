// Helpers of the ReiserFS reader's tests: the fixture folder (built once per
// version of tests/fixtures/reiser_fixtures.sh), an image mounted as a
// ReiserFS volume, the trees a make-image manifest records, and the folder
// entries that debugreiserfs prints, as oracles.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/filesystems.h"
#include "fs/reiserfs/reiservolume.h"
#include "tests/common/filebytes.h"
#include "tests/common/guestlist.h"
#include "tests/common/fixturecache.h"
#include "tests/common/unixkit.h"

namespace vantrel::reisertest {

inline const std::string& reiserFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/reiser_fixtures.sh", "reiser", failure);
  if (error) *error = failure;
  return dir;
}

struct Mounted {
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TVolume> volume;
  TRFSVolume* rfs() const { return dynamic_cast<TRFSVolume*>(volume.get()); }
};

inline Mounted mountReiser(const std::string& image) {
  ClearFileSystemRegistry();
  reiservolume::registerFS();
  Mounted m;
  m.disk = unixkit::openImage(image);
  m.volume = unixkit::mountAs(m.disk.get(), fsReiser);
  return m;
}

class ReiserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = reiserFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  // The kernel-written images committed (3.6 with 4 KiB and 1 KiB blocks;
  // 2 KiB blocks, and 1 GiB with the default journal and the tea hash).
  std::vector<std::string> kernelImages() {
    std::vector<std::string> out;
    for (const char* name : {"kernel-36-4k.img", "kernel-36-1k.img", "layout-2k.img", "layout-big.img"})
      if (std::ifstream(dir_ + "/" + name).good()) out.emplace_back(name);
    return out;
  }
  std::string dir_;
};

using vantrel::testing::md5Hex;
using vantrel::testing::GuestEntry;
using vantrel::testing::GuestList;
using vantrel::testing::md5Range;
using vantrel::testing::readGuestList;

// One object of a make-image manifest.
struct ManifestEntry {
  char type = 'f';  // f file, d folder, l link
  int64_t inode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string target;  // of a link
  std::string md5;     // of a file, from the md5sum section
};
struct Manifest {
  std::map<std::string, ManifestEntry> before;
  std::map<std::string, ManifestEntry> after;
  std::vector<std::pair<char, std::string>> deleted;
};

// Paths without their leading "./".
inline Manifest readManifest(const std::string& path) {
  Manifest m;
  std::istringstream in(unixkit::readWholeFile(path));
  std::string section;
  std::map<std::string, std::string> md5s;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      continue;
    }
    if (line.empty()) continue;
    if (section.rfind("deleted", 0) == 0) {
      const size_t sp = line.find_first_of(" \t");
      if (sp != std::string::npos) m.deleted.emplace_back(line[0], line.substr(sp + 1));
    } else if (section.rfind("entries", 0) == 0) {
      std::vector<std::string> f;
      std::string cell;
      std::istringstream cells(line);
      while (std::getline(cells, cell, '\t')) f.push_back(cell);
      if (f.size() < 9 || f[8].rfind("./", 0) != 0) continue;
      ManifestEntry e;
      e.inode = std::stoll(f[0]);
      e.type = f[1].empty() ? '?' : f[1][0];
      e.size = std::stoll(f[6]);
      e.mtime = std::stoll(f[7]);
      if (f.size() > 9) e.target = f[9];
      (section.find("after") != std::string::npos ? m.after : m.before)[f[8].substr(2)] = e;
    } else if (section.rfind("md5sum", 0) == 0 && line.size() > 34) {
      std::string p = line.substr(34);
      if (p.rfind("./", 0) == 0) p = p.substr(2);
      md5s[p] = line.substr(0, 32);
    }
  }
  for (auto* table : {&m.before, &m.after})
    for (auto& [p, e] : *table)
      if (md5s.count(p)) e.md5 = md5s[p];
  return m;
}

// A manifest table as a tree of the test kit (sizes, times, ids; data by md5 in md5 fields).
inline unixkit::Tree manifestTree(const std::map<std::string, ManifestEntry>& table) {
  unixkit::Tree t;
  for (const auto& [p, e] : table) {
    if (p.empty() || p == ".") continue;
    unixkit::TreeEntry& te = t[p];
    te.folder = e.type == 'd';
    te.link = e.type == 'l';
    te.size = te.folder ? -1 : (te.link ? static_cast<int64_t>(e.target.size()) : e.size);
    te.mtime = te.folder ? 0 : e.mtime;
    te.id = e.inode;
    te.sha256 = te.link ? md5Hex(e.target) : e.md5;
  }
  return t;
}

// The volume's tree with data hashed by MD5, as the manifests hold it.
inline void dumpWithMd5(TVolumeItem* item, unixkit::Tree& tree, const std::string& prefix = "", int depth = 0) {
  ASSERT_LT(depth, 64);
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    const std::string path = prefix + child->getName();
    EXPECT_EQ(tree.count(path), 0u) << "listed twice: " << path;
    unixkit::TreeEntry& e = tree[path];
    e.folder = child->isContainer();
    e.id = child->getID();
    if (e.folder) {
      dumpWithMd5(child, tree, path + "/", depth + 1);
    } else {
      e.mtime = static_cast<uint32_t>(child->getModifiedTime());
      e.size = child->getFileSize();
      bool ok = false;
      const std::string data = unixkit::readItem(child, ok);
      EXPECT_TRUE(ok) << "short read of " << path;
      e.sha256 = md5Hex(data);
    }
  }
}

// Overwrites bytes of a file at offset.
inline void patch(const std::string& path, int64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry other than "." and ".." of every directory item that
// `debugreiserfs -d` prints: (object id of the folder, name, object id named).
using DirEntrySet = std::set<std::tuple<uint32_t, std::string, uint32_t>>;
inline DirEntrySet debugreiserfsEntries(const std::string& image) {
  DirEntrySet out;
  std::istringstream in(unixkit::toolOutput({"debugreiserfs", "-d", image}));
  static const std::regex item(R"(^\|\s*\d+\|(\d+) (\d+) 0x[0-9a-f]+ DIR \(3\))");
  static const std::regex entry(R"(^\s*\d+: "(.*?) *"\(\s*\d+\)\s+\[(\d+) (\d+)\])");
  uint32_t dir = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, item)) {
      dir = static_cast<uint32_t>(std::stoul(m[2]));
    } else if (line.rfind("|", 0) == 0) {
      dir = 0;
    } else if (dir && std::regex_search(line, m, entry) && !reiser::isDotEntry(m[1].str())) {
      out.emplace(dir, m[1].str(), static_cast<uint32_t>(std::stoul(m[3])));
    }
  }
  return out;
}

// The same triples from the reader: every folder listed from the root down.
inline void readerEntries(TVolumeItem* folder, DirEntrySet& out, int depth = 0) {
  if (depth > 64) return;
  folder->addChildren(0);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    TVolumeItem* c = folder->getChild(i, true);
    out.emplace(static_cast<uint32_t>(folder->getID()), c->getName(), static_cast<uint32_t>(c->getID()));
    if (c->isContainer()) readerEntries(c, out, depth + 1);
  }
}

}  // namespace vantrel::reisertest
