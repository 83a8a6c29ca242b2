// The ZFS lost-file scan on zfs-fuse and OpenZFS kernel pools whose four
// labels are zeroed (no mount possible): the engine's scan of the first
// member, the analyser's own walk of the others, and "Volume n/Lost Files/File
// m" whose bytes are files the writer was given. Also the pre-tests and the
// scan types that add nothing.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdio>
#include <set>
#include <tuple>

#include "disk/memorydisk.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/zfs/zfsanalyser.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfsitems.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "tests/zfs/zfspools.h"

namespace vantrel::zfs::testing {
namespace {

using vantrel::testing::TempDir;

// A copy of the member with its four labels zeroed.
std::string withoutLabels(const TempDir& dir, const std::string& pool, const std::string& member) {
  const std::string copy = dir.path + "/" + pool + "-" + member + ".img";
  const std::string src = memberPath(pool, member);
  if (src.empty() || std::system(("cp --sparse=always '" + src + "' '" + copy + "'").c_str()) != 0) return "";
  std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  const int64_t size = f.tellg();
  const std::vector<char> zeros(kLabelSize, 0);
  for (int64_t at : {int64_t{0}, kLabelSize, size / kLabelSize * kLabelSize - 2 * kLabelSize,
                     size / kLabelSize * kLabelSize - kLabelSize}) {
    f.seekp(at);
    f.write(zeros.data(), kLabelSize);
  }
  return copy;
}

struct ScanResult {
  std::vector<std::string> volumes;
  std::map<std::string, std::vector<std::string>> md5s;  // by volume
  std::map<std::string, std::vector<int64_t>> sizes;     // by volume, in the order of md5s
  std::map<std::string, int> dumpedDnodes;                // "[TZFSDNode]" lines of each volume's dump
};

ScanResult lostScan(TDisk* disk, TScanType type = scanLostFiles) {
  ScanResult r;
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  engine.setDisk(disk);
  engine.FAvailableFileSystems = FileSystemBit(fsZFS);
  engine.FScanType = type;
  engine.doScan();
  if (TVolumeItem* root = engine.getRootItem()) {
    for (int32_t i = 0; i < root->getChildrenCount(true); ++i) {
      TVolumeItem* v = root->getChild(i, true);
      if (!dynamic_cast<TZFSVolume*>(v->volume)) continue;
      r.volumes.push_back(v->getName());
      std::vector<std::string> dump;
      v->volume->dumpProperties(dump);
      for (const std::string& line : dump) r.dumpedDnodes[v->getName()] += line.rfind("[TZFSDNode] Addr=$", 0) == 0;
      TVolumeItem* lost = v->findChild("Lost Files");
      if (!lost) continue;
      for (int32_t k = 0; k < lost->getChildrenCount(true); ++k) {
        TVolumeItem* file = lost->getChild(k, true);
        EXPECT_EQ(file->getName(), "File " + std::to_string(k + 1));
        bool ok = false;
        const std::string data = unixkit::readItem(file, ok);
        EXPECT_TRUE(ok) << file->getName();
        r.md5s[v->getName()].push_back(md5Hex(data));
        r.sizes[v->getName()].push_back(static_cast<int64_t>(data.size()));
      }
    }
  }
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  return r;
}

class ZfsAnalyser : public ::testing::Test {
 protected:
  void SetUp() override {
    InitItemStatusNames();
    // The engine scans through an unmounted exFAT volume when nothing mounts.
    exfatvolume::registerFS();
    zfsvolume::registerFS();
  }
  void TearDown() override { ClearFileSystemRegistry(); }
};

// The text make_zfs_volumes.sh writes: "<seed> line <i> of a file written by
// zfs-fuse" lines cut to n bytes.
std::string scriptText(size_t n, const std::string& seed) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += seed + " line " + std::to_string(i) + " of a file written by zfs-fuse\n";
  s.resize(n);
  return s;
}

TEST_F(ZfsAnalyser, LostFilesOfAPoolWithoutLabels) {
  // single12: a handful of files; features: 1600 files of 10 bytes that
  // share their size and first bytes ("entry 100" to "entry 109"), and
  // gone.txt, removed after an export.
  for (const char* pool : {"single12", "features"}) {
    SCOPED_TRACE(pool);
    TempDir dir;
    const std::string single = withoutLabels(dir, pool, "d1");
    ASSERT_FALSE(single.empty());
    auto disk = unixkit::openImage(single);
    TFileSystemKind kind = fsNone;
    EXPECT_FALSE(automountZfs(disk.get(), kind));
    const ScanResult r = lostScan(disk.get());
    ASSERT_EQ(r.volumes, std::vector<std::string>{"Volume 1"});
    std::set<std::string> found(r.md5s.at("Volume 1").begin(), r.md5s.at("Volume 1").end());
    std::set<std::string> expected;
    for (const auto& [path, e] : poolManifest(pool))
      if (e.kind == 'F' && e.size > 0) expected.insert(e.md5);
    if (std::string(pool) == "features") expected.insert(md5Hex(scriptText(20000, "gone")));
    // Every file zfs-fuse was given comes back; older copies of a file's dnode
    // (same file, same size, same first bytes) count once.
    int missing = 0;
    for (const std::string& md5 : expected) missing += found.count(md5) == 0;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(r.md5s.at("Volume 1").size(), found.size());
    EXPECT_EQ(r.dumpedDnodes.at("Volume 1"), static_cast<int>(found.size()));
  }
}

// The text make_zfs_kernel_pools.sh's bytes() writes: "<seed>-<i, 8 digits>"
// lines cut to n bytes.
std::string kernelText(size_t n, const std::string& seed) {
  std::string s;
  char line[64];
  for (int i = 0; s.size() < n; ++i) s.append(line, std::snprintf(line, sizeof line, "%s-%08d\n", seed.c_str(), i));
  s.resize(n);
  return s;
}

// Pools the OpenZFS kernel module wrote, their labels zeroed, a member scanned
// alone: every file of the manifest (the child datasets' too) comes back with
// its size and bytes, and so do the three files deleted after an import. The
// kernel's blocks of dnodes of many small files or of files with several
// block pointers compress to more than 2 KiB.
TEST_F(ZfsAnalyser, LostFilesOfKernelPoolsWithoutLabels) {
  struct Case {
    const char* pool;
    const char* member;
  };
  for (const Case& c : {Case{"ozsingle", "d1"}, Case{"ozmirror", "m1"}}) {
    SCOPED_TRACE(c.pool);
    TempDir dir;
    const std::string copy = withoutLabels(dir, c.pool, c.member);
    ASSERT_FALSE(copy.empty());
    auto disk = unixkit::openImage(copy);
    TFileSystemKind kind = fsNone;
    EXPECT_FALSE(automountZfs(disk.get(), kind));
    const ScanResult r = lostScan(disk.get());
    ASSERT_EQ(r.volumes, std::vector<std::string>{"Volume 1"});
    std::set<std::string> found;  // "<size> <md5>" of the files the scan brought back
    for (size_t i = 0; i < r.md5s.at("Volume 1").size(); ++i)
      found.insert(std::to_string(r.sizes.at("Volume 1")[i]) + " " + r.md5s.at("Volume 1")[i]);
    Manifest expected;
    for (const auto& [path, e] : poolManifest(c.pool))
      if (e.kind == 'F' && e.size > 0) expected[path] = e;
    ASSERT_GT(expected.size(), 40u);
    const std::tuple<const char*, int64_t, const char*> deleted[] = {
        {"gone1.txt", 20000, "gone1"}, {"frag/gone2.bin", 300000, "gone2"}, {"small/gone3.txt", 50, "gone3"}};
    for (const auto& [path, size, seed] : deleted) {
      ManifestEntry e;
      e.size = size;
      e.md5 = md5Hex(kernelText(static_cast<size_t>(size), seed));
      expected[path] = e;
    }
    std::string missing;
    for (const auto& [path, e] : expected)
      if (!found.count(std::to_string(e.size) + " " + e.md5)) missing += path + "\n";
    EXPECT_EQ(missing, "");
  }
}

TEST_F(ZfsAnalyser, TwoMembersGiveTwoVolumes) {
  TempDir dir;
  const std::string a = withoutLabels(dir, "stripe", "s1");
  const std::string b = withoutLabels(dir, "stripe", "s2");
  ASSERT_FALSE(a.empty() || b.empty());
  TSpannedDisk set({a, b}, "", 0, false);
  const ScanResult r = lostScan(&set);
  EXPECT_EQ(r.volumes, (std::vector<std::string>{"Volume 1", "Volume 2"}));
  std::set<std::string> expected;
  for (const auto& [path, e] : poolManifest("stripe"))
    if (e.kind == 'F' && e.size > 0) expected.insert(e.md5);
  std::set<std::string> found;
  for (const auto& [volume, md5s] : r.md5s) found.insert(md5s.begin(), md5s.end());
  for (const std::string& md5 : expected) EXPECT_TRUE(found.count(md5)) << md5;
  EXPECT_EQ(set.getSelectedSubDisk(), 0);
}

// A pool whose labels survive, in a partition of a disk scanned whole (its
// member 3 MiB and 3 MiB + 512 bytes in, behind other data), or as the whole
// disk: one volume, and every file comes back with its own bytes. Before, the
// volume of a pool in a partition took its block addresses from the disk's
// start: the files it listed read other bytes (hundreds of the 10-byte
// files alike), and files alike in size and first bytes were dropped as
// copies of one another.
TEST_F(ZfsAnalyser, LostFilesOfAPoolInAPartitionOfTheDiskScannedWhole) {
  const std::string member = memberPath("features", "d1");
  ASSERT_FALSE(member.empty());
  std::set<std::string> expected;
  for (const auto& [path, e] : poolManifest("features"))
    if (e.kind == 'F' && e.size > 0) expected.insert(e.md5);
  for (const int64_t offset : {int64_t{0}, int64_t{3} << 20, (int64_t{3} << 20) + 512}) {
    SCOPED_TRACE(offset);
    TempDir dir;
    const std::string disk = dir.path + "/disk.img";
    {
      std::ofstream out(disk, std::ios::binary);
      // What lies before the partition: bytes of another volume.
      out << std::string(static_cast<size_t>(offset), 'x');
    }
    ASSERT_EQ(std::system(("dd if='" + member + "' of='" + disk + "' bs=512 seek=" + std::to_string(offset / 512) +
                           " conv=notrunc,sparse status=none && truncate -s +1M '" + disk + "'")
                              .c_str()),
              0);
    auto image = unixkit::openImage(disk);
    const ScanResult r = lostScan(image.get());
    ASSERT_EQ(r.volumes.size(), 1u);
    const std::vector<std::string>& md5s = r.md5s.at(r.volumes.front());
    const std::set<std::string> found(md5s.begin(), md5s.end());
    int missing = 0;
    for (const std::string& md5 : expected) missing += found.count(md5) == 0;
    EXPECT_EQ(missing, 0);
    // One entry per file: older copies of a dnode count once.
    EXPECT_EQ(md5s.size(), found.size());
  }
}

// A member where no dnode block turns up gives no volume: a disk of zeros,
// and the disk of another file system (an ext4 image), list none; of two
// members, only the one that holds the pool's files gives one.
TEST_F(ZfsAnalyser, NoDnodeNoVolume) {
  TempDir dir;
  const std::string zeros = dir.path + "/zeros.img";
  { std::ofstream(zeros, std::ios::binary); }
  std::filesystem::resize_file(zeros, 8 << 20);
  const std::string ext = dir.path + "/ext.img";
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext4", ext, "8M"}), 0);
  for (const std::string& image : {zeros, ext}) {
    SCOPED_TRACE(image);
    auto disk = unixkit::openImage(image);
    EXPECT_TRUE(lostScan(disk.get()).volumes.empty());
  }
  const std::string member = withoutLabels(dir, "single12", "d1");
  ASSERT_FALSE(member.empty());
  TSpannedDisk set({zeros, member}, "", 0, false);
  const ScanResult r = lostScan(&set);
  EXPECT_EQ(r.volumes, std::vector<std::string>{"Volume 2"});
}

TEST_F(ZfsAnalyser, OtherScanTypesAddNothing) {
  TempDir dir;
  const std::string single = withoutLabels(dir, "single12", "d1");
  ASSERT_FALSE(single.empty());
  auto disk = unixkit::openImage(single);
  for (TScanType type : {scanDeletedFiles, scanLostVolumes}) EXPECT_TRUE(lostScan(disk.get(), type).volumes.empty());
}

TEST(ZfsAnalyserPretests, Lz4AndLzjb) {
  // The largest prefix a compressed 16 KiB block can have is below 14 KiB.
  const uint8_t lz4[][4] = {{0, 0, 8, 1}, {0, 0, 0x0a, 0x62}, {0, 0, 0x37, 0xff}, {0, 0, 0x38, 0},
                            {0, 0, 0, 0},  {1, 0, 2, 0}};
  const bool lz4Expected[] = {true, true, true, false, false, false};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(TZFSAnalyser::lz4Pretest(lz4[i]), lz4Expected[i]) << i;
  std::vector<uint8_t> block(16384, 0);
  EXPECT_FALSE(TZFSAnalyser::lzjbPretest(block.data()));  // zeros: no compressed bytes
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i * 37 + 1);
  block[100] = block[101] = block[102] = block[103] = 0;
  EXPECT_TRUE(TZFSAnalyser::lzjbPretest(block.data()));
  block[200] = 5;  // the zero run breaks before offset 256
  EXPECT_FALSE(TZFSAnalyser::lzjbPretest(block.data()));
  block[200] = 0;
  block[100] = block[101] = block[102] = block[103] = 7;  // the first equal group is not zeros
  EXPECT_FALSE(TZFSAnalyser::lzjbPretest(block.data()));
}

}  // namespace
}  // namespace vantrel::zfs::testing


namespace vantrel::zfs::testing {
namespace {

// A block no pointer describes, read the way the lost-file scan reads it: an
// LZ4 length prefix larger than the block is refused before any decode.
TEST(ZfsRawRead, Lz4PrefixLargerThanTheBlockIsRefused) {
  std::vector<uint8_t> bytes(5 << 20, 0);
  std::string text;
  for (int i = 0; text.size() < 16384; ++i) text += "dnode block line " + std::to_string(i) + "\n";
  text.resize(16384);
  const int n = LZ4_compress_default(text.data(), reinterpret_cast<char*>(bytes.data() + (4 << 20) + 4), 16384, 16384);
  ASSERT_GT(n, 0);
  PutBe32(bytes.data() + (4 << 20), static_cast<uint32_t>(n));
  TMemoryDisk disk(bytes);
  disk.open(false);
  TZFSVolume volume(&disk, nullptr);
  volume.vdev_add_fallbacks();
  std::vector<uint8_t> out(16384, 0);
  ASSERT_EQ(volume.zfs_raw_read(nullptr, out.size(), 0, out.data(), out.size(), ZIO_COMPRESS_LZ4), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
  for (uint32_t prefix : {16381u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    PutBe32(bytes.data() + (4 << 20), prefix);
    TMemoryDisk bad(bytes);
    bad.open(false);
    TZFSVolume v(&bad, nullptr);
    v.vdev_add_fallbacks();
    EXPECT_NE(v.zfs_raw_read(nullptr, out.size(), 0, out.data(), out.size(), ZIO_COMPRESS_LZ4), 0) << prefix;
  }
}

}  // namespace
}  // namespace vantrel::zfs::testing
