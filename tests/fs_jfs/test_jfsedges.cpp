// JFS volumes at the edges of what the Linux driver writes
// (tests/fixtures/jfs_kernel_edges.sh): names of 255 bytes in several
// scripts, folders whose entries fill the root inside their inode or just
// overflow it, entries removed, added and renamed in turns, a large folder
// of long names, sparse files, modes, owners and set times, deletions of a
// truncated file and of a whole folder's 1,600 files, and a copy of the
// volume taken while it was still mounted. What the guest listed is the
// oracle: the tree, each file's bytes, owners and times.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "foundation/bytes.h"
#include "fs/jfs/jfs_inode.h"
#include "fs/jfs/jfs_items.h"
#include "jfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::jfstest;
using namespace vantrel::unixkit;
using vantrel::testing::describe;
using vantrel::testing::expectTreeAsGuestListed;
using vantrel::testing::listGuestTree;
using vantrel::testing::LogCapture;

namespace {

// A line of the guest's props list: taken before the deletions.
struct Props {
  char type = 'f';
  std::string mode;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
};

std::map<std::string, Props> readProps(const std::string& path) {
  std::map<std::string, Props> out;
  std::istringstream in(readWholeFile(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string type;
    Props p;
    if (!(f >> type >> p.mode >> p.uid >> p.gid >> p.atime >> p.mtime)) continue;
    p.type = type[0];
    const size_t at = line.find(" ./");
    if (at != std::string::npos) out[line.substr(at + 3)] = p;
  }
  return out;
}

// The bytes the guest job's "bytes <count> <seed>" writes.
std::string guestBytes(size_t count, const std::string& seed) {
  std::string out;
  char line[64];
  for (int i = 0; out.size() < count; ++i) {
    snprintf(line, sizeof line, "%s-%08d\n", seed.c_str(), i);
    out += line;
  }
  return out.substr(0, count);
}

bool isJfsLink(TVolumeItem* item) {
  auto* jfsItem = dynamic_cast<TJFSVolumeItem*>(item);
  if (!jfsItem || !jfsItem->inode) return false;
  uint8_t raw[jfs::kInodeSize] = {};
  return jfsItem->inode->readRaw(raw) && jfs::isSymlinkMode(Get32(raw + jfs::kInoMode) & 0xFFFF);
}

class JfsEdges : public JfsFixture {
 protected:
  std::string image(const std::string& name) { return dir_ + "/" + name + ".img"; }
  GuestList guest(const std::string& name) { return readGuestList(dir_ + "/" + name + ".list"); }
  std::map<std::string, Props> props(const std::string& name) { return readProps(dir_ + "/" + name + ".props"); }
};

// The live tree of each volume as the guest listed it (edges after its
// deletions, the copy taken while mounted as it was then), with the owner,
// group and access and modification times of every file and link.
TEST_F(JfsEdges, LiveTreeReadsAsTheGuestListedIt) {
  for (const std::string name : {"edges", "dirty"}) {
    SCOPED_TRACE(name);
    const GuestList g = guest(name);
    const std::map<std::string, GuestEntry>& want = name == "edges" ? g.after : g.before;
    ASSERT_GT(want.size(), 100u);
    const std::map<std::string, Props> p = props(name);
    ImageUnchanged unchanged(image(name));
    LogCapture log;
    Mounted m = mountJfs(image(name));
    ASSERT_NE(m.volume, nullptr);
    std::map<std::string, GuestEntry> ours;
    listGuestTree(m.volume->RootItem(), ours, INT64_MAX, isJfsLink);
    expectTreeAsGuestListed(ours, want);
    for (const auto& [path, e] : want) {
      if (e.type == 'd' || !p.count(path)) continue;
      auto* item = dynamic_cast<TJFSVolumeItem*>(itemAt(m.volume->RootItem(), path));
      ASSERT_NE(item, nullptr) << path;
      const Props& was = p.at(path);
      EXPECT_EQ(item->owner, was.uid) << path;
      EXPECT_EQ(item->group, was.gid) << path;
      EXPECT_EQ(item->accessTime, was.atime) << path;
      EXPECT_EQ(item->modifiedTime, was.mtime) << path;
    }
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
  }
}

// Saving the whole volume writes every file under its name with the
// guest's bytes and its access and modification times; a symbolic link
// becomes a file of its target's text.
TEST_F(JfsEdges, SaveAllGivesTheGuestsFilesAndTimes) {
  const GuestList g = guest("edges");
  const std::map<std::string, Props> p = props("edges");
  LogCapture log;
  Mounted m = mountJfs(image("edges"));
  ASSERT_NE(m.volume, nullptr);
  vantrel::testing::TempDir tmp;
  EXPECT_EQ(saveTree(m.volume->RootItem(), tmp.path), 0);
  const std::string root = tmp.path + "/" + m.volume->RootItem()->getName();
  std::map<std::string, GuestEntry> saved;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    GuestEntry& e = saved[path];
    e.mtime = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.md5 = std::filesystem::read_symlink(it->path()).string();
      e.size = static_cast<int64_t>(e.md5.size());
    } else {
      e.size = st.st_size;
      e.md5 = md5Hex(readWholeFile(it->path().string()));
      if (p.count(path)) {
        EXPECT_EQ(uint32_t(st.st_atime), p.at(path).atime) << path;
      }
    }
  }
  std::map<std::string, GuestEntry> want;
  for (const auto& [path, e] : g.after) {
    std::string safe = path;
    std::replace(safe.begin(), safe.end(), ' ', '_');
    want[safe] = e;
    if (e.type == 'l') want[safe] = {'f', e.size, e.mtime, md5Hex(e.md5)};
  }
  expectTreeAsGuestListed(saved, want);
  EXPECT_EQ(log.problems(), "");
}

// The kernel's deletions: a file, a folder tree, the 1,600 files of a
// folder that stays, 35 of a folder's 40 entries, the folder added while
// mounted; each comes back with the bytes the guest listed. A file truncated
// to 0 before its removal leaves nothing to find; one truncated to 5,000
// bytes comes back as those 5,000 bytes.
TEST_F(JfsEdges, DeletedScanGivesBackEveryDeletedFileWithItsBytes) {
  const GuestList g = guest("edges");
  std::map<std::string, std::string> want;  // MD5: path
  for (const auto& [path, e] : g.before)
    if (e.type == 'f' && e.size > 0 && !g.after.count(path) && path.rfind("gone/trunc", 0) != 0) want[e.md5] = path;
  ASSERT_EQ(want.size(), 1640u);
  ASSERT_EQ(g.before.at("gone/trunc-part.bin").size, 100000);
  std::map<std::string, GuestEntry> found;
  vantrel::testing::deletedScanAsGuestList(image("edges"), fsJFS, jfs_volume::registerFS, INT64_MAX, isJfsLink, found);
  want[md5Hex(guestBytes(5000, "tp"))] = "gone/trunc-part.bin";
  std::set<std::string> given;
  std::vector<std::string> others;
  for (const auto& [path, e] : found) {
    if (e.type == 'd') continue;
    auto it = want.find(e.md5);
    if (it != want.end())
      given.insert(it->second);
    else
      others.push_back(path + " " + describe(e));
  }
  EXPECT_EQ(given.size(), want.size());
  for (const auto& [md5, path] : want) EXPECT_TRUE(given.count(path)) << "not given back: " << path;
  for (const auto& o : others) ADD_FAILURE() << "other: " << o;
}

// The lost-files scan rebuilds each volume from its inodes, edges with its
// superblocks in place and with both zeroed, the copy taken while mounted
// as it was: the live tree as the guest listed it (after the deletions),
// and the deleted files under the scan's own folders with their bytes (the
// one truncated before its removal with what was left of it). A file
// without extents (empty, or only a hole) is not taken: its folder's entry
// shows an empty file.
TEST_F(JfsEdges, LostFilesScanRebuildsTheTree) {
  struct Case {
    const char* name;
    bool zeroSuperblocks;
    size_t notTaken;
    size_t deletedGivenBack;
  };
  for (const Case& c : {Case{"edges", false, 2, 1641}, Case{"edges", true, 2, 1641}, Case{"dirty", false, 3, 0}}) {
    SCOPED_TRACE(std::string(c.name) + (c.zeroSuperblocks ? ", superblocks zeroed" : ""));
    GuestList g = guest(c.name);
    if (g.after.empty()) g.after = g.before;
    std::set<std::string> notTaken;
    for (const auto& [path, e] : g.after)
      if (e.type == 'f' && (e.size == 0 || path == "sparse/only-hole")) notTaken.insert(path);
    ASSERT_EQ(notTaken.size(), c.notTaken);
    for (const std::string& path : notTaken) g.after.erase(path);
    // What the kernel deleted of the file it had cut to 5,000 bytes.
    g.before.at("gone/trunc-part.bin").md5 = md5Hex(guestBytes(5000, "tp"));
    vantrel::testing::TempDir tmp;
    const std::string copy = tmp / "copy.img";
    std::filesystem::copy_file(image(c.name), copy);
    if (c.zeroSuperblocks) {
      zeroBytes(copy, 32768, 4096);
      zeroBytes(copy, 61440, 4096);
    }
    vantrel::testing::lostScanVisit(copy, fsJFS, jfs_volume::registerFS, [&](TVolumeItem* root) {
      TVolumeItem* volume = root->findChild("Volume 1");
      ASSERT_NE(volume, nullptr);
      EXPECT_EQ(root->getChildrenCount(true), 1);
      std::map<std::string, GuestEntry> ours;
      listGuestTree(volume, ours, INT64_MAX, isJfsLink);
      for (const std::string& path : notTaken) {
        ASSERT_EQ(ours.count(path), 1u) << path;
        EXPECT_EQ(describe(ours.at(path)), "f 0 0 " + md5Hex("")) << path;
        ours.erase(path);
      }
      EXPECT_EQ(vantrel::testing::expectRebuiltAsGuestListed(ours, g, {"$Lost Files", "$Lost Folders"}),
                c.deletedGivenBack);
    });
  }
}

}  // namespace
