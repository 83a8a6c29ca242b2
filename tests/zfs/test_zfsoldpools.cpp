// Pools of every old on-disk version from OpenZFS's upgrade and import test
// blockfiles (tests/zfs/data/openzfs): one that a big-endian host wrote, the
// same pool after a little-endian host went on writing to it (blocks of both
// byte orders, lzjb, fletcher2 and sha256, gang blocks), a raidz2 of version
// 3, and the odd ones (version 999, a broken mirror, an unclean export).
// Each is compared with what the OpenZFS kernel module showed, path for path
// with sizes, MD5 and modification times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "engine/recovery.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "tests/zfs/zfspools.h"

namespace vantrel::zfs::testing {
namespace {

using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

using ZfsOldPools = ZfsReaderTest;

// The kernel's manifest: "<F|D|L> <md5|-> <size> <mtime> <links> <inode>
// <path>[ -> <target>]".
struct KernelManifest {
  Manifest entries;
  std::map<std::string, int64_t> mtimes;
};

KernelManifest readKernelManifest(const std::string& pool) {
  KernelManifest k;
  std::istringstream in(readText(zfsDataDir() + "/openzfs/" + pool + ".manifest"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    ManifestEntry e;
    int64_t mtime = 0, links = 0, inode = 0;
    std::string rest;
    l >> e.kind >> e.md5 >> e.size >> mtime >> links >> inode;
    std::getline(l, rest);
    rest.erase(0, 1);
    if (e.kind == 'L') {
      const size_t arrow = rest.find(" -> ");
      e.target = rest.substr(arrow + 4);
      rest = rest.substr(0, arrow);
    }
    k.entries[rest] = e;
    k.mtimes[rest] = mtime;
  }
  return k;
}

std::unique_ptr<PoolDisk> openOld(const std::string& pool, const std::vector<std::string>& members) {
  return openPool("openzfs/" + pool, members);
}

// The tree as the kernel showed it, and every file's and folder's time.
void expectKernelTree(TVolumeItem* root, const KernelManifest& k) {
  EXPECT_EQ(unixkit::compareTrees(mountedTree(root), expectedTree(k.entries)), "");
  for (const auto& [path, e] : k.entries) {
    if (e.kind == 'L') continue;
    TVolumeItem* item = unixkit::itemAt(root, path);
    ASSERT_TRUE(item) << path;
    EXPECT_EQ(item->getModifiedTime(), k.mtimes.at(path)) << path;
  }
}

struct OldCase {
  const char* pool;
  std::vector<std::string> members;
  const char* manifest;
  const char* volumeName;
};

const OldCase kOldPools[] = {
    // Every block big-endian: the uberblocks, object sets, dnodes, znodes and
    // a micro ZAP of 19 KiB (300 entries), a size no power of two.
    {"solaris-v1", {"d1"}, "solaris-v1", "v1-pool"},
    // The newest uberblocks little-endian, the older ones big-endian with
    // txgs that read as huge numbers; objects of either order side by side.
    {"v1", {"d1"}, "v1", "v1-pool"},
    {"v3raidz2", {"r1", "r2", "r3"}, "v3raidz2", "pool-v3raidz2"},
    {"vbroken", {"d1"}, "vbroken", "v3-pool.dat"},
    {"unclean", {"d1"}, "unclean", "unclean_export"},
    // The first member is cut short; the kernel goes on with the second.
    {"brokenmirror", {"m1", "m2"}, "brokenmirror", "zfs-broken-mirror"},
    {"brokenmirror", {"m2"}, "brokenmirror", "zfs-broken-mirror"},
};

TEST_F(ZfsOldPools, ShowWhatTheKernelShowed) {
  for (const OldCase& c : kOldPools) {
    SCOPED_TRACE(std::string(c.pool) + " with " + std::to_string(c.members.size()) + " members");
    auto pool = openOld(c.pool, c.members);
    ASSERT_TRUE(pool);
    unixkit::ImageUnchanged guard(memberPath("openzfs/" + std::string(c.pool), c.members[0]));
    LogCapture log;
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(pool->disk(), kind);
    ASSERT_TRUE(volume);
    EXPECT_EQ(kind, fsZFS);
    EXPECT_EQ(volume->Name, c.volumeName);
    expectKernelTree(volume->RootItem(), readKernelManifest(c.manifest));
    EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
    EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
  }
  // The pools that hold files are not empty (an unread pool shows an empty root).
  EXPECT_EQ(readKernelManifest("solaris-v1").entries.size(), 301u);
  EXPECT_GT(readKernelManifest("v1").entries.size(), 400u);
}

// raidz2 rebuilds any two lost members: over three members from P or Q
// alone, over four (two data columns) from P and Q together.
TEST_F(ZfsOldPools, Raidz2ReadsWithAnyTwoMembersGone) {
  struct Layout {
    std::string pool;
    std::vector<std::string> members;
    unixkit::Tree expected;
  };
  std::vector<Layout> layouts = {
      {"openzfs/v3raidz2", {"r1", "r2", "r3"}, expectedTree(readKernelManifest("v3raidz2").entries)},
      {"ozraidz2", {"r1", "r2", "r3", "r4"}, expectedTree(poolManifest("ozraidz2"))},
  };
  for (const Layout& l : layouts) {
    ASSERT_GT(l.expected.size(), 50u);
    const size_t n = l.members.size();
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a; b < n; ++b) {
        std::vector<std::string> left;
        for (size_t k = 0; k < n; ++k)
          if (k != a && k != b) left.push_back(l.members[k]);
        SCOPED_TRACE(l.pool + " without " + l.members[a] + " and " + l.members[b]);
        auto pool = openPool(l.pool, left);
        ASSERT_TRUE(pool);
        LogCapture log;
        TFileSystemKind kind = fsNone;
        auto volume = automountZfs(pool->disk(), kind);
        ASSERT_TRUE(volume);
        EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()), l.expected), "");
        EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
      }
    }
  }
}

TEST_F(ZfsOldPools, SaveWritesEveryFileOfAPoolOfBothByteOrders) {
  auto pool = openOld("v1", {"d1"});
  ASSERT_TRUE(pool);
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(pool->disk(), kind);
  ASSERT_TRUE(volume);
  TempDir out;
  EXPECT_EQ(unixkit::saveTree(volume->RootItem(), out.path), 0);
  // The save names the root's own folder; the tree is below it.
  std::string base;
  for (const auto& entry : std::filesystem::directory_iterator(out.path)) base = entry.path().string();
  ASSERT_FALSE(base.empty());
  const KernelManifest k = readKernelManifest("v1");
  int files = 0;
  for (const auto& [path, e] : k.entries) {
    if (e.kind != 'F') continue;
    ++files;
    // The save writes a space in a name as "_".
    std::string name = path;
    std::replace(name.begin(), name.end(), ' ', '_');
    const std::string saved = base + "/" + name;
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_size, e.size) << path;
    EXPECT_EQ(st.st_mtime, k.mtimes.at(path)) << path;
    EXPECT_EQ(md5Hex(readText(saved)), e.md5) << path;
  }
  EXPECT_GT(files, 380);
}

// A version the kernel refuses is read all the same (a recovery reads what
// it can); it mounts at once and shows the pool's empty root.
TEST_F(ZfsOldPools, UnknownVersionMountsWithoutHarm) {
  auto pool = openOld("v999", {"d1"});
  ASSERT_TRUE(pool);
  LogCapture log;
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(pool->disk(), kind);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->Name, "v999-pool");
  EXPECT_EQ(unixkit::compareTrees(mountedTree(volume->RootItem()), {}), "");
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
}

// The lost-file scan of the member finds the files deleted after an export,
// each once, among no more files than the pool ever held.
TEST_F(ZfsOldPools, LostFileScanFindsTheDeletedFilesOnce) {
  const std::string member = memberPath("openzfs/v1", "d1");
  ASSERT_FALSE(member.empty());
  auto disk = unixkit::openImage(member);
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  engine.setDisk(disk.get());
  engine.FAvailableFileSystems = FileSystemBit(fsZFS);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  std::map<std::string, int> found;
  int files = 0;
  TVolumeItem* root = engine.getRootItem();
  ASSERT_TRUE(root);
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i) {
    TVolumeItem* lost = root->getChild(i, true)->findChild("Lost Files");
    if (!lost) continue;
    for (int32_t k = 0; k < lost->getChildrenCount(true); ++k) {
      bool ok = false;
      ++found[md5Hex(unixkit::readItem(lost->getChild(k, true), ok))];
      EXPECT_TRUE(ok);
      ++files;
    }
  }
  // gone1.txt (20000 bytes), docs/gone2.bin (300000), names/gone3.txt (50).
  for (const char* md5 : {"4a2c5a525551ce9805e261a4ecd1f829", "aa8aca034e08630cdb41f6782365160c",
                          "d5898bac3f25de6ca84e4b9898173459"})
    EXPECT_EQ(found[md5], 1) << md5;
  EXPECT_GT(files, 100);
  EXPECT_LT(files, 420);
}

}  // namespace
}  // namespace vantrel::zfs::testing
