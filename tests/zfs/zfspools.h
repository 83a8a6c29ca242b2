// The pools of tests/zfs/make_zfs_volumes.sh (zfs-fuse the writer): their
// members unpacked from tests/zfs/data, opened as a spanned disk behind the
// engine's cache (or a single member as a plain disk), and the manifest that
// zfs-fuse showed while the pool was imported.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/spanneddisk.h"
#include "foundation/bytes.h"
#include "engine/filesystems.h"
#include "engine/volumes.h"
#include "fs/zfs/zfslabel.h"
#include "fs/zfs/zfsvolume.h"
#include "tests/common/filebytes.h"
#include "tests/common/unixkit.h"
#include "tests/zfs/zfsfixtures.h"

namespace vantrel::zfs::testing {

// An uberblock of a member file: where it lies and its transaction group.
struct UberblockSlot {
  int64_t offset;
  uint64_t txg;
};

// The uberblocks of the four labels of the member file f is open on.
inline std::vector<UberblockSlot> uberblockSlots(std::fstream& f) {
  f.clear();
  f.seekg(0, std::ios::end);
  const int64_t size = f.tellg();
  std::vector<UberblockSlot> found;
  for (int label = 0; label < 4; ++label) {
    const int64_t ring = label_area_offset(size, label) - 0x4000 + 128 * 1024;
    for (int j = 0; j < 128; ++j) {
      uint8_t ub[176];
      f.seekg(ring + j * 1024);
      f.read(reinterpret_cast<char*>(ub), sizeof ub);
      if (!f) break;
      if (Get64(ub) == TZFSVolume::kUberblockMagic) found.push_back({ring + j * 1024, Get64(ub + 16)});
    }
    f.clear();
  }
  return found;
}

// A test with the ZFS reader registered as the start-up registers it; the
// registry is emptied after it.
class ZfsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { zfsvolume::registerFS(); }
  void TearDown() override { ClearFileSystemRegistry(); }
};

using vantrel::testing::md5Hex;

struct ManifestEntry {
  char kind = 'F';  // F file, D folder, L symbolic link
  std::string md5;
  int64_t size = 0;
  std::string target;  // of a link
};
using Manifest = std::map<std::string, ManifestEntry>;

inline Manifest readManifest(const std::string& path) {
  Manifest m;
  std::istringstream in(readText(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 6) continue;
    std::istringstream l(line);
    ManifestEntry e;
    std::string md5, rest;
    l >> e.kind >> md5 >> e.size;
    std::getline(l, rest);
    rest.erase(0, 1);
    if (e.kind == 'L') {
      const size_t arrow = rest.find(" -> ");
      e.target = rest.substr(arrow + 4);
      rest = rest.substr(0, arrow);
    }
    e.md5 = md5;
    m[rest] = e;
  }
  return m;
}

// A relative path with its "." and ".." components taken out.
inline std::string normalPath(const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The manifest as the reader should show it: a link to a file is that file,
// a link to a folder that folder's tree (none to a folder above the link), a
// dangling link an empty file; the child dataset is its empty mount-point
// folder (only the root dataset is mounted).
inline unixkit::Tree expectedTree(const Manifest& m, const std::vector<std::string>& childDatasets = {}) {
  unixkit::Tree tree;
  auto underChild = [&](const std::string& p) {
    for (const auto& c : childDatasets)
      if (p.rfind(c + "/", 0) == 0) return true;
    return false;
  };
  for (const auto& [path, e] : m) {
    if (underChild(path)) continue;
    if (e.kind == 'L') continue;
    unixkit::TreeEntry& t = tree[path];
    t.folder = e.kind == 'D';
    t.size = t.folder ? -1 : e.size;
    if (!t.folder) t.sha256 = e.md5;
  }
  for (const auto& [path, e] : m) {
    if (e.kind != 'L') continue;
    const std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/') + 1);
    const std::string target = normalPath(e.target[0] == '/' ? e.target.substr(1) : dir + e.target);
    // A link to its own folder or one above it would repeat the tree without end: it is left out.
    if (target.empty() || path.rfind(target + "/", 0) == 0) continue;
    auto it = m.find(target);
    if (it == m.end() || underChild(target)) {
      unixkit::TreeEntry& t = tree[path];
      t.size = 0;
      t.sha256 = md5Hex("");
      continue;
    }
    if (it->second.kind == 'F') {
      unixkit::TreeEntry& t = tree[path];
      t.size = it->second.size;
      t.sha256 = it->second.md5;
      continue;
    }
    tree[path].folder = true;
    for (const auto& [p2, e2] : m) {
      if (p2.rfind(target + "/", 0) != 0 || e2.kind == 'L') continue;
      unixkit::TreeEntry& t = tree[path + p2.substr(target.size())];
      t.folder = e2.kind == 'D';
      t.size = t.folder ? -1 : e2.size;
      if (!t.folder) t.sha256 = e2.md5;
    }
  }
  return tree;
}

// The mounted tree with the MD5 of every file in the sha256 field (so it
// compares with expectedTree).
inline unixkit::Tree mountedTree(TVolumeItem* root) {
  unixkit::Tree tree;
  unixkit::DumpOptions options;
  options.withData = false;
  unixkit::dumpTree(root, tree, options);
  for (auto& [path, e] : tree) {
    e.mtime = 0;
    e.id = 0;
    if (e.folder) {
      e.size = -1;
      continue;
    }
    TVolumeItem* item = unixkit::itemAt(root, path);
    bool ok = false;
    const std::string data = item ? unixkit::readItem(item, ok) : std::string();
    EXPECT_TRUE(item && ok) << "short read of " << path;
    e.sha256 = md5Hex(data);
  }
  return tree;
}

// A pool's members opened as one spanned disk behind the engine's cache.
struct PoolDisk {
  std::unique_ptr<TSpannedDisk> set;
  std::unique_ptr<TCachedDisk> cache;
  TDisk* disk() { return cache.get(); }
};

inline std::string memberPath(const std::string& pool, const std::string& member) {
  return zfsMember(pool + "-" + member);
}

inline std::unique_ptr<PoolDisk> openPool(const std::string& pool, const std::vector<std::string>& members) {
  std::vector<std::string> files;
  for (const auto& m : members) {
    const std::string path = memberPath(pool, m);
    if (path.empty()) return nullptr;
    files.push_back(path);
  }
  auto p = std::make_unique<PoolDisk>();
  p->set = std::make_unique<TSpannedDisk>(files, "", 0, false);
  p->cache = std::make_unique<TCachedDisk>(p->set.get(), 4 << 20, 64 << 10);
  return p;
}

inline std::unique_ptr<TVolume> automountZfs(TDisk* disk, TFileSystemKind& kind) {
  TRecoveryMounter mounter(nullptr);
  std::unique_ptr<TVolume> volume;
  kind = fsNone;
  mounter.automount(disk, true, kind, volume, false);
  return volume;
}

inline Manifest poolManifest(const std::string& pool) { return readManifest(zfsDataDir() + "/" + pool + ".manifest"); }

}  // namespace vantrel::zfs::testing
