// The ZFS volume on pools zfs-fuse wrote: automount, the tree path for path
// against what zfs-fuse showed (micro and fat ZAP folders, links, a long
// name, a file with an indirect level), every layout the reader maps (one
// disk, a stripe, a mirror, raidz1; ashift 9 and 12), a mirror and a raidz
// with a member gone, an unreadable newest uberblock, and the save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "disk/rawfiledisk.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfsdataset.h"
#include "fs/zfs/zfsitems.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/utcenvironment.h"
#include "tests/zfs/zfspools.h"

namespace vantrel::zfs::testing {
namespace {

using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

using ZfsVolume = ZfsReaderTest;

struct PoolCase {
  const char* pool;
  std::vector<std::string> members;
  std::vector<std::string> childDatasets = {};
  const char* volumeName = nullptr;  // the name the volume must show, when checked
};

const PoolCase kPools[] = {
    {"single9", {"d1"}, {"gz"}},
    {"single12", {"d1"}},
    {"stripe", {"s1", "s2"}},
    {"twoway", {"m1", "m2"}},
    {"parity", {"r1", "r2", "r3"}},
    {"double", {"r1", "r2", "r3", "r4"}},
    // Compressions, record sizes, holes, a micro ZAP of 100 KiB, names, links.
    {"features", {"d1"}, {"gz"}},
    // casesensitivity=insensitive, normalization=formD: folders hash their names' normal forms.
    {"folding", {"d1"}},
};

// A pool opened from its members mounts as ZFS, shows the tree its writer
// listed path for path with sizes and MD5, leaves its members unchanged and
// logs no problem.
void expectPoolShowsItsManifest(const PoolCase& c) {
  auto pool = openPool(c.pool, c.members);
  ASSERT_TRUE(pool);
  unixkit::ImageUnchanged guard(memberPath(c.pool, c.members[0]));
  LogCapture log;
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(pool->disk(), kind);
  ASSERT_TRUE(volume);
  EXPECT_EQ(kind, fsZFS);
  if (c.volumeName) {
    EXPECT_EQ(volume->Name, c.volumeName);
  }
  const Manifest manifest = poolManifest(c.pool);
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()), expectedTree(manifest, c.childDatasets)), "");
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
  EXPECT_EQ(pool->set->getSelectedSubDisk(), 0);
}

TEST_F(ZfsVolume, EveryLayoutMountsAndShowsWhatZfsFuseWrote) {
  for (const PoolCase& c : kPools) {
    SCOPED_TRACE(c.pool);
    expectPoolShowsItsManifest(c);
  }
}

// The pools of tests/zfs/make_zfs_kernel_pools.sh, written by the OpenZFS 2.1
// kernel module with zpool create's default features.
const PoolCase kKernelPools[] = {
    {"ozsingle", {"d1"}, {"gz", "big"}, "ozsingle"},
    {"ozmirror", {"m1", "m2"}, {}, "ozmirror"},
    {"ozraidz1", {"r1", "r2", "r3"}, {}, "ozraidz1"},
    {"ozraidz2", {"r1", "r2", "r3", "r4"}, {}, "ozraidz2"},
};

// Path for path, sizes and MD5 as the kernel showed the tree: embedded
// blocks, 1 MiB records, gzip, zle, lzjb, fat ZAPs, holes, fragmented files,
// and symbolic links, whose targets are system attributes of their own.
// With project quotas every object set, the MOS too, is a 4 KiB block.
TEST_F(ZfsVolume, KernelPoolsShowWhatTheKernelWrote) {
  for (const PoolCase& c : kKernelPools) {
    SCOPED_TRACE(c.pool);
    expectPoolShowsItsManifest(c);
  }
}

// The engine's save of every top-level item of each kernel-written pool:
// every file of the manifest (outside the child datasets, which are volumes
// of their own) is written under its path with the kernel's bytes (embedded
// blocks, 1 MiB records, each compression, holes, fragmented files, a fat
// ZAP folder of 1,600 names), nothing else but the links is written, no
// error is counted and the log holds no ERROR or WARNING line.
TEST_F(ZfsVolume, KernelPoolsSaveEveryFileWithItsBytes) {
  for (const PoolCase& c : kKernelPools) {
    SCOPED_TRACE(c.pool);
    auto pool = openPool(c.pool, c.members);
    ASSERT_TRUE(pool);
    LogCapture log;
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(pool->disk(), kind);
    ASSERT_TRUE(volume);
    TVolumeItem* root = volume->RootItem();
    ASSERT_NE(root, nullptr);
    root->addChildren(0);
    TempDir out;
    for (int32_t i = 0; i < root->getChildrenCount(true); ++i) {
      TVolumeItem* child = root->getChild(i, true);
      EXPECT_EQ(unixkit::saveTree(child, out.path), 0) << child->getName();
    }
    std::map<std::string, std::string> saved;  // the save's path -> MD5
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path))
      if (e.is_regular_file())
        saved[std::filesystem::relative(e.path(), out.path).string()] = md5Hex(readText(e.path().string()));
    const Manifest manifest = poolManifest(c.pool);
    const auto underChild = [&](const std::string& p) {
      for (const auto& d : c.childDatasets)
        if (p == d || p.rfind(d + "/", 0) == 0) return true;
      return false;
    };
    std::string wrong;
    int files = 0;
    for (const auto& [path, e] : manifest) {
      if (underChild(path)) continue;
      const std::string name = unixkit::savedName(path);
      if (e.kind == 'L') {
        // A link is saved as what it leads to: a folder's files below its name.
        saved.erase(name);
        const std::string dir = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/') + 1);
        const std::string target = normalPath(e.target[0] == '/' ? e.target.substr(1) : dir + e.target);
        auto folder = manifest.find(target);
        if (folder == manifest.end() || folder->second.kind != 'D' || path.rfind(target + "/", 0) == 0) continue;
        for (const auto& [inner, f] : manifest) {
          if (f.kind != 'F' || inner.rfind(target + "/", 0) != 0) continue;
          auto it = saved.find(unixkit::savedName(path + inner.substr(target.size())));
          if (it == saved.end() || it->second != f.md5) wrong += "through the link: " + inner + "\n";
          if (it != saved.end()) saved.erase(it);
        }
        continue;
      }
      if (e.kind != 'F') continue;
      ++files;
      auto it = saved.find(name);
      if (it == saved.end()) wrong += "missing: " + path + "\n";
      else if (it->second != e.md5) wrong += "differs: " + path + "\n";
      if (it != saved.end()) saved.erase(it);
    }
    for (const auto& [path, md5] : saved) wrong += "extra: " + path + "\n";
    EXPECT_EQ(wrong.substr(0, 3000), "");
    EXPECT_GT(files, 40);
    EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
    EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
  }
}

TEST_F(ZfsVolume, SingleMemberAsAPlainDisk) {
  const std::string path = memberPath("single12", "d1");
  ASSERT_FALSE(path.empty());
  auto disk = unixkit::openImage(path);
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(disk.get(), kind);
  ASSERT_TRUE(volume);
  EXPECT_EQ(kind, fsZFS);
  EXPECT_EQ(volume->Name.substr(0, 8), "single12");
  TVolumeItem* hello = unixkit::itemAt(volume->RootItem(), "hello.txt");
  ASSERT_TRUE(hello);
  bool ok = false;
  EXPECT_EQ(unixkit::readItem(hello, ok), "hello from zfs-fuse\n");
}

TEST_F(ZfsVolume, FolderFormsLinksAndNames) {
  auto pool = openPool("single9", {"d1"});
  ASSERT_TRUE(pool);
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(pool->disk(), kind);
  ASSERT_TRUE(volume);
  TVolumeItem* root = volume->RootItem();
  // 3000 names make a fat ZAP; a handful stay a micro ZAP.
  TVolumeItem* many = unixkit::itemAt(root, "many");
  ASSERT_TRUE(many);
  many->addChildren(0);
  EXPECT_EQ(many->getChildrenCount(true), 3000);
  TVolumeItem* f = unixkit::itemAt(root, "many/f2999.txt");
  ASSERT_TRUE(f);
  bool ok = false;
  EXPECT_EQ(unixkit::readItem(f, ok), "file 2999\n");
  // A name of 200 bytes does not fit a micro ZAP entry.
  EXPECT_TRUE(unixkit::itemAt(root, "docs/" + std::string(200, 'n') + ".txt"));
  // A link to a folder lists that folder; its own object is the folder's.
  TVolumeItem* linkDir = unixkit::itemAt(root, "link-to-dir");
  TVolumeItem* docs = unixkit::itemAt(root, "docs");
  ASSERT_TRUE(linkDir && docs);
  EXPECT_TRUE(linkDir->isContainer());
  EXPECT_EQ(linkDir->getID(), docs->getID());
  TVolumeItem* dangling = unixkit::itemAt(root, "dangling");
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(dangling->isContainer());
  EXPECT_EQ(dangling->getFileSize(), 0);
  // The child dataset is not mounted: its mount point is an empty folder.
  TVolumeItem* gz = unixkit::itemAt(root, "gz");
  ASSERT_TRUE(gz);
  gz->addChildren(0);
  EXPECT_EQ(gz->getChildrenCount(true), 0);
  // Path lookups: a component over 255 bytes is refused, a file is no folder.
  auto* zv = dynamic_cast<TZFSVolume*>(volume.get());
  ASSERT_TRUE(zv && zv->pool);
  TZfsLookup found;
  EXPECT_EQ(zfs_lookup(*zv->pool, "/docs/" + std::string(256, 'x'), found), 5);
  EXPECT_EQ(zfs_lookup(*zv->pool, "/hello.txt/x", found), 20);
  EXPECT_EQ(zfs_lookup(*zv->pool, "/link-to-dir/sub/c.txt", found), 0);
  EXPECT_EQ(zfs_lookup(*zv->pool, "/nothing-here", found), 2);
  // Times come from the znode.
  TVolumeItem* hello = unixkit::itemAt(root, "hello.txt");
  ASSERT_TRUE(hello);
  EXPECT_GT(static_cast<uint32_t>(hello->getModifiedTime()), 1600000000u);
  EXPECT_GT(static_cast<uint32_t>(hello->getAccessTime()), 1600000000u);
}

TEST_F(ZfsVolume, LinksThroughDotDotHardLinksAndAWideMicroZap) {
  auto pool = openPool("features", {"d1"});
  ASSERT_TRUE(pool);
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(pool->disk(), kind);
  ASSERT_TRUE(volume);
  TVolumeItem* root = volume->RootItem();
  const Manifest manifest = poolManifest("features");
  // "../links/./../links/..." goes up through the folders' parents; the
  // target is too long for the bonus buffer and is read from the link's data.
  TVolumeItem* far = unixkit::itemAt(root, "links/far.txt");
  TVolumeItem* target = unixkit::itemAt(root, "links/target.txt");
  ASSERT_TRUE(far && target);
  bool ok = false;
  EXPECT_EQ(md5Hex(unixkit::readItem(far, ok)), manifest.at("links/target.txt").md5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(far->getID(), target->getID());
  auto* zv = dynamic_cast<TZFSVolume*>(volume.get());
  ASSERT_TRUE(zv && zv->pool);
  TZfsLookup found;
  EXPECT_EQ(zfs_lookup(*zv->pool, "/links/../names/./MixedCase.txt", found), 0);
  EXPECT_EQ(zfs_lookup(*zv->pool, "/../../links/target.txt", found), 0);
  EXPECT_EQ(zfs_lookup(*zv->pool, "/links/target.txt/..", found), 20);
  // A hard link is the same object under a second name.
  TVolumeItem* hard = unixkit::itemAt(root, "links/hard.txt");
  ASSERT_TRUE(hard);
  EXPECT_EQ(hard->getID(), target->getID());
  // 1600 names: a micro ZAP of one block of 100 KiB (1608 slots), not 512 bytes.
  TVolumeItem* wide = unixkit::itemAt(root, "wide");
  ASSERT_TRUE(wide);
  wide->addChildren(0);
  EXPECT_EQ(wide->getChildrenCount(true), 1600);
  // Names that differ by letter case are two files.
  TVolumeItem* mixed = unixkit::itemAt(root, "names/MixedCase.txt");
  TVolumeItem* lower = unixkit::itemAt(root, "names/mixedcase.txt");
  ASSERT_TRUE(mixed && lower);
  EXPECT_NE(mixed->getID(), lower->getID());
  EXPECT_EQ(unixkit::readItem(lower, ok), "lower case\n");
}

TEST_F(ZfsVolume, MirrorAndRaidzWithAMemberGone) {
  const Manifest mirror = poolManifest("twoway");
  for (const std::vector<std::string>& members : {std::vector<std::string>{"m1"}, std::vector<std::string>{"m2"}}) {
    auto pool = openPool("twoway", members);
    ASSERT_TRUE(pool);
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(pool->disk(), kind);
    ASSERT_TRUE(volume) << members[0];
    EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()), expectedTree(mirror)), "") << members[0];
  }
  // raidz1 and raidz2 rebuild the column of the missing member from parity.
  for (const PoolCase& c : {PoolCase{"parity", {"r1", "r2"}}, PoolCase{"parity", {"r2", "r3"}},
                            PoolCase{"double", {"r2", "r3", "r4"}}, PoolCase{"double", {"r1", "r2", "r4"}}}) {
    auto pool = openPool(c.pool, c.members);
    ASSERT_TRUE(pool);
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(pool->disk(), kind);
    ASSERT_TRUE(volume) << c.pool << " " << c.members[0];
    EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()), expectedTree(poolManifest(c.pool))), "")
        << c.pool << " " << c.members[0];
  }
}

// A member whose labels survive but whose blocks read as zeros (wiped,
// or a disk that returns zeros for unreadable sectors), and a zeroed first
// copy of a copies=2 file: every block is taken from the copy, mirror side
// or parity rebuild that matches its checksum.
TEST_F(ZfsVolume, BlocksReadingAsZerosGiveWayToACopyThatMatchesItsChecksum) {
  struct DamageCase {
    PoolCase pool;
    size_t damaged;  // the member
    bool firstCopy;  // only DVA[0] of copies/two.bin (features.blocks), else all but the labels
  };
  const DamageCase cases[] = {
      {{"twoway", {"m1", "m2"}}, 0, false},
      {{"twoway", {"m1", "m2"}}, 1, false},
      {{"parity", {"r1", "r2", "r3"}}, 0, false},
      {{"parity", {"r1", "r2", "r3"}}, 2, false},
      {{"double", {"r1", "r2", "r3", "r4"}}, 1, false},
      {{"features", {"d1"}, {"gz"}}, 0, true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(std::string(c.pool.pool) + " " + c.pool.members[c.damaged]);
    TempDir dir;
    std::vector<std::string> files;
    for (const std::string& m : c.pool.members) {
      files.push_back(dir.path + "/" + m + ".img");
      ASSERT_EQ(std::system(("cp --sparse=always '" + memberPath(c.pool.pool, m) + "' '" + files.back() + "'").c_str()),
                0);
    }
    {
      std::fstream f(files[c.damaged], std::ios::in | std::ios::out | std::ios::binary);
      std::vector<std::pair<int64_t, int64_t>> ranges;  // offset, length
      if (c.firstCopy) {
        for (const FixtureBlock& b : [] {
               std::vector<FixtureBlock> blocks;
               std::istringstream in(readText(zfsDataDir() + "/features.blocks"));
               std::string line;
               while (std::getline(in, line)) {
                 std::istringstream l(line);
                 FixtureBlock b;
                 std::string zero, level, dva;
                 l >> zero >> level >> dva;
                 if (std::sscanf(dva.c_str(), "%lx:%lx:%lx", &b.vdev, &b.offset, &b.asize) == 3) blocks.push_back(b);
               }
               return blocks;
             }())
          ranges.emplace_back(static_cast<int64_t>(b.offset + kVdevLabelStartSize), static_cast<int64_t>(b.asize));
        ASSERT_EQ(ranges.size(), 2u);
      } else {
        // The front labels and boot area (4 MiB) and the back labels (512 KiB) stay.
        ranges.emplace_back(4 << 20, (64 << 20) - (4 << 20) - (512 << 10));
      }
      for (const auto& [offset, length] : ranges) {
        const std::vector<char> zeros(static_cast<size_t>(length), 0);
        f.seekp(offset);
        f.write(zeros.data(), length);
      }
      ASSERT_TRUE(f.good());
    }
    TSpannedDisk set(files, "", 0, false);
    TCachedDisk cache(&set, 4 << 20, 64 << 10);
    LogCapture log;
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(&cache, kind);
    ASSERT_TRUE(volume);
    EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()),
                                    expectedTree(poolManifest(c.pool.pool), c.pool.childDatasets)),
              "");
    EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  }
}

// Points every copy of the newest uberblock's root block at no vdev.
void breakNewestUberblock(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::vector<UberblockSlot> uberblocks = uberblockSlots(f);
  uint64_t newest = 0;
  for (const UberblockSlot& slot : uberblocks) newest = std::max(newest, slot.txg);
  for (const UberblockSlot& slot : uberblocks) {
    if (slot.txg != newest) continue;
    for (int d = 0; d < 3; ++d) {
      uint8_t word[8];
      f.seekg(slot.offset + 40 + 16 * d);
      f.read(reinterpret_cast<char*>(word), 8);
      if (Get64(word) == 0) continue;
      Put64(word, (Get64(word) & 0xFFFFFFFFull) | (uint64_t{99} << 32));
      f.seekp(slot.offset + 40 + 16 * d);
      f.write(reinterpret_cast<const char*>(word), 8);
    }
  }
}

TEST_F(ZfsVolume, UnreadableNewestUberblockFallsBackToThePreviousOne) {
  TempDir dir;
  const std::string copy = dir.path + "/d1.img";
  ASSERT_EQ(std::system(("cp --sparse=always '" + memberPath("single12", "d1") + "' '" + copy + "'").c_str()), 0);
  breakNewestUberblock(copy);
  auto disk = unixkit::openImage(copy);
  LogCapture log;
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(disk.get(), kind);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Invalid spa_mos in the newest SB"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Valid spa_mos found in SB index"));
  TVolumeItem* hello = unixkit::itemAt(volume->RootItem(), "hello.txt");
  ASSERT_TRUE(hello);
  bool ok = false;
  EXPECT_EQ(unixkit::readItem(hello, ok), "hello from zfs-fuse\n");
}

// ZFS keeps signed 64-bit UTC seconds. In UTC, three hours east and five
// west, a file dated 1969 shows no time (the views show 1970 to 2106, as for
// ext) and is saved with its own date, and one of 2020 shows and saves its
// instant. Before, the 1969 date was cut to its low 32 bits: shown and saved
// as 2106.
TEST_F(ZfsVolume, TimesAreTheSameInstantsInEveryZoneAndBefore1970) {
  const std::string member = memberPath("times", "d1");
  ASSERT_FALSE(member.empty());
  const std::pair<const char*, int64_t> files[] = {{"times/old-1969.txt", -100000},
                                                   {"times/plain-2020.txt", 1600000000}};
  for (const char* zone : {"UTC", "XST-3", "YST+5"}) {
    SCOPED_TRACE(zone);
    vantrel::testing::TimeZoneScope tz(zone);
    auto disk = unixkit::openImage(member);
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(disk.get(), kind);
    ASSERT_TRUE(volume);
    for (const auto& [path, when] : files) {
      SCOPED_TRACE(path);
      TVolumeItem* item = unixkit::itemAt(volume->RootItem(), path);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->getModifiedTime(), when < 0 ? 0 : when);
      TempDir out;
      EXPECT_EQ(unixkit::saveTree(item, out.path), 0);
      struct stat st {};
      ASSERT_EQ(::stat((out.path + "/" + std::filesystem::path(path).filename().string()).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, when);
      EXPECT_EQ(st.st_atime, item->getAccessTime());  // the manifest's reads moved it
    }
  }
}

TEST_F(ZfsVolume, SaveWritesEveryFileWithItsMd5AndTimes) {
  auto pool = openPool("parity", {"r1", "r2", "r3"});
  ASSERT_TRUE(pool);
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(pool->disk(), kind);
  ASSERT_TRUE(volume);
  TempDir out;
  EXPECT_EQ(unixkit::saveTree(volume->RootItem(), out.path), 0);
  int files = 0;
  for (const auto& [path, e] : poolManifest("parity")) {
    if (e.kind != 'F') continue;
    ++files;
    // The root's own folder is named by the save; find the file below it.
    std::string saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out.path))
      if (entry.path().generic_string().size() >= path.size() &&
          entry.path().generic_string().compare(entry.path().generic_string().size() - path.size(), path.size(),
                                                path) == 0)
        saved = entry.path().string();
    ASSERT_FALSE(saved.empty()) << path;
    // The times before the check below reads the file (and moves its atime).
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(md5Hex(readText(saved)), e.md5) << path;
    TVolumeItem* item = unixkit::itemAt(volume->RootItem(), path);
    ASSERT_TRUE(item);
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), static_cast<uint32_t>(item->getModifiedTime())) << path;
    EXPECT_EQ(static_cast<uint32_t>(st.st_atime), static_cast<uint32_t>(item->getAccessTime())) << path;
  }
  EXPECT_GT(files, 10);
}

TEST_F(ZfsVolume, DumpShowsTheTraceAndTheUnlinkedDnodeHeading) {
  EXPECT_EQ(AutomountOrder.back(), fsZFS);
  auto disk = unixkit::openImage(memberPath("single12", "d1"));
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(disk.get(), kind);
  ASSERT_TRUE(volume);
  std::vector<std::string> lines;
  volume->dumpProperties(lines);
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(at("[mountReadLabel] Disk=0"), 0);
  EXPECT_GE(at("'===Uberblocks=== Selected="), 0);
  EXPECT_GE(at("Root_ID="), 0);
  const int heading = at("'=======Unlinked DNodes======");
  ASSERT_GE(heading, 0);
  // No lost-file scan: nothing follows the heading but the base volume's lines.
  EXPECT_EQ(at("[TZFSDNode]"), -1);
}

TEST_F(ZfsVolume, NotAPool) {
  TempDir dir;
  const std::string path = dir.path + "/zeros.img";
  ASSERT_EQ(std::system(("truncate -s 8M '" + path + "'").c_str()), 0);
  auto disk = unixkit::openImage(path);
  TFileSystemKind kind = fsNone;
  EXPECT_FALSE(automountZfs(disk.get(), kind));
  EXPECT_EQ(kind, fsNone);
}

}  // namespace
}  // namespace vantrel::zfs::testing

namespace vantrel::zfs::testing {
namespace {

// Pools zfs-fuse writes now (root, /dev/fuse): skipped where it cannot run.
TEST(ZfsFreshPools, WhatZfsFuseWritesNowReadsBack) {
  vantrel::testing::TempDir dir;
  std::string out;
  std::string err;
  const int rc = vantrel::testing::runProgramTo(
      {"bash", std::string(VANTREL_SOURCE_DIR) + "/tests/zfs/make_zfs_volumes.sh", dir.path, "img", "single12", "parity"},
      out, &err);
  if (rc == 77 || ::geteuid() != 0) GTEST_SKIP() << "zfs-fuse cannot run here: " << err;
  ASSERT_EQ(rc, 0) << err;
  zfsvolume::registerFS();
  for (const PoolCase& c : {PoolCase{"single12", {"d1"}}, PoolCase{"parity", {"r1", "r2", "r3"}}}) {
    std::vector<std::string> files;
    for (const auto& m : c.members) files.push_back(dir.path + "/" + c.pool + "-" + m + ".img");
    TSpannedDisk set(files, "", 0, false);
    TCachedDisk cache(&set, 4 << 20, 64 << 10);
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(&cache, kind);
    ASSERT_TRUE(volume) << c.pool;
    const Manifest manifest = readManifest(dir.path + "/" + c.pool + ".manifest");
    EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()), expectedTree(manifest)), "") << c.pool;
  }
  ClearFileSystemRegistry();
}

}  // namespace
}  // namespace vantrel::zfs::testing
