// ZFS labels and vdev records: the pools zfs-fuse wrote (a mirror and a
// raidz1, read through the disk layer and compared with `zdb -l`), and labels
// of our own XDR writer for what zfs-fuse cannot make (version 5000 with
// features_for_read, log devices, destroyed pools, damaged lists, devices
// under 1 MiB).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "foundation/bytes.h"
#include "fs/zfs/zfslabel.h"
#include "tests/zfs/nvwriter.h"
#include "tests/zfs/zfsfixtures.h"

using namespace vantrel;
using namespace vantrel::zfs;
using namespace vantrel::zfs::testing;

namespace {

// "key=value" of every scalar line, per label: zdb's "key: value" lines and
// our viewer lines "[key]=value" (quotes dropped, nested lists flattened).
std::vector<std::vector<std::string>> zdbLabels(const std::string& text) {
  std::vector<std::vector<std::string>> labels;
  std::istringstream in(text);
  std::string line;
  // The leading \s+ keeps unindented headings out, and the lazy group with an optional quote after
  // it strips zdb's quoting: "    name: 'tank'" becomes name=tank.
  const std::regex pair(R"(^\s+([A-Za-z_0-9.:]+): '?(.*?)'?$)");
  std::smatch m;
  while (std::getline(in, line)) {
    // A heading opens a new label, so pairs printed before the first heading are dropped; without
    // the empty() test below, back() would be called on an empty vector.
    if (line.rfind("LABEL ", 0) == 0) labels.emplace_back();
    else if (!labels.empty() && std::regex_match(line, m, pair) && !m[2].str().empty())
      labels.back().push_back(m[1].str() + "=" + m[2].str());
  }
  return labels;
}

// Brings the lines of label_dump_all into the shape zdbLabels returns, so the two compare with ==,
// order of pairs included. List headings such as "[vdev_tree]=DATA_TYPE_NVLIST" are skipped by
// their value, and "Array[0]=" fails the pattern because it does not begin with a bracket.
std::vector<std::vector<std::string>> ourLabels(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> labels;
  // The backslash before the second quote is needed: a bare )" after the second group would end
  // the raw string literal there.
  const std::regex pair(R"(^\s*\[(.+)\]=\"?(.*?)\"?$)");
  std::smatch m;
  for (const std::string& line : lines) {
    if (line.rfind("'===Label #", 0) == 0) labels.emplace_back();
    else if (!labels.empty() && std::regex_match(line, m, pair) && m[2].str().rfind("DATA_TYPE_", 0) != 0)
      labels.back().push_back(m[1].str() + "=" + m[2].str());
  }
  return labels;
}

// Members are destroyed in reverse order: the records with their vdev pointers go before the pool,
// and the pool before the disks it was read from.
struct Pool {
  std::vector<std::unique_ptr<TRawFileDisk>> disks;
  std::unique_ptr<freebsd_spa_t> pool;
  std::vector<TZfsLabelRecord> records;
  std::vector<std::string> trace;
  int contributed = 0;

  // The ASSERT macros return from this function alone, so a member that is missing or cannot be
  // opened leaves contributed at 0 and the calling test runs on. That is why callers assert
  // contributed before they look at the pool.
  void mount(const std::vector<std::string>& members) {
    for (const std::string& name : members) {
      const std::string path = zfsMember(name);
      ASSERT_FALSE(path.empty()) << name;
      disks.push_back(std::make_unique<TRawFileDisk>(path, 512));
      ASSERT_TRUE(disks.back()->open(false));
    }
    records.resize(disks.size());
    for (size_t i = 0; i < disks.size(); ++i)
      contributed += mountReadLabel(pool, &trace, zfsDeviceOf(*disks[i]), nullptr, static_cast<int>(i), records[i]);
  }
};

// A label list as a v5000 pool's single disk describes itself.
NvList diskLabel(uint64_t state = 0) {
  // A single disk is its own top-level vdev, so top_guid, guid and the guid inside vdev_tree are
  // all 77. The pool guid, txg 9, path and ashift 12 are expected values in
  // StateFeatureLogAndDetailRules and have to change together with it.
  return NvList()
      .u64("version", 5000)
      .str("name", "p5")
      .u64("state", state)
      .u64("txg", 9)
      .u64("pool_guid", 0xABCDEF)
      .u64("top_guid", 77)
      .u64("guid", 77)
      .u64("vdev_children", 1)
      .list("vdev_tree", NvList().str("type", "disk").u64("id", 0).u64("guid", 77).str("path", "/dev/sdx1").u64(
                             "ashift", 12));
}

// An in-memory device with the label area at every label offset.
std::unique_ptr<TMemoryDisk> deviceWith(const std::vector<uint8_t>& area, int64_t size = 8 << 20) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
  // With the default 8 MiB the four copies start at 0x4000, 0x44000, 0x7C4000 and 0x784000.
  // std::copy checks no bounds, so the size must leave room for the whole area at the highest
  // offset.
  for (int l = 0; l < 4; ++l) {
    const int64_t at = label_area_offset(size, l);
    std::copy(area.begin(), area.end(), bytes.begin() + at);
  }
  return std::make_unique<TMemoryDisk>(std::move(bytes), 512);
}

bool readsLabel(const std::vector<uint8_t>& area, std::unique_ptr<freebsd_spa_t>& pool, TZfsLabelRecord& rec) {
  // The disk dies when this helper returns, so callers may look at fields of pool and rec
  // afterwards but not read the device through them. A pool from an earlier call can be passed in
  // again, and a second label then adds to it.
  auto disk = deviceWith(area);
  disk->open(false);
  return mountReadLabel(pool, nullptr, zfsDeviceOf(*disk), nullptr, 0, rec);
}

}  // namespace

TEST(ZfsLabel, AreaOffsets) {
  const int64_t s = 64 << 20;
  EXPECT_EQ(label_area_offset(s, 0), 0x4000);
  EXPECT_EQ(label_area_offset(s, 1), 0x44000);
  // Both back offsets are a label start plus 0x4000: s - 0x40000 for label 2 and s - 0x80000 for
  // label 3. The 100000 bytes added further down are less than one label of 262144 bytes, so they
  // round away.
  EXPECT_EQ(label_area_offset(s, 2), s - 0x3C000);
  EXPECT_EQ(label_area_offset(s, 3), s - 0x7C000);
  // ZFS places the back labels from the size in whole 256 KiB labels.
  EXPECT_EQ(label_area_offset(s + 100000, 2), s - 0x3C000);
  const int64_t small = 800 << 10;
  for (int l : {0, 2, 3}) EXPECT_EQ(label_area_offset(small, l), 0x4000) << l;
  EXPECT_EQ(label_area_offset(small, 1), 0x44000);
}

TEST(ZfsLabel, DeviceUnderOneMebibyteIsReadAtTheFrontOffsets) {
  // One copy of the area serves three labels: on an 800 KiB device labels 0, 2 and 3 all map to
  // 0x4000, so three reads succeed while label 1 finds zeros.
  std::vector<uint8_t> bytes(800 << 10, 0);
  const auto good = diskLabel().labelArea();
  std::copy(good.begin(), good.end(), bytes.begin() + 0x4000);
  TMemoryDisk disk(std::move(bytes), 512);
  ASSERT_TRUE(disk.open(false));
  const TZfsDevice dev = zfsDeviceOf(disk);
  std::vector<uint8_t> area;
  EXPECT_TRUE(label_read(dev, 0, area));
  EXPECT_FALSE(label_read(dev, 1, area));  // 0x44000 holds nothing
  EXPECT_TRUE(label_read(dev, 2, area));
  EXPECT_TRUE(label_read(dev, 3, area));
  std::vector<std::string> dump;
  label_dump_all(dev, dump);
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.front(), "'===Label #0===");
  EXPECT_EQ(std::count(dump.begin(), dump.end(), std::string("'===Label #1===")), 0);
}

TEST(ZfsLabel, MirrorMembersClaimOneVdevAndMatchZdb) {
  Pool p;
  p.mount({"mirror-m1", "mirror-m2"});
  ASSERT_EQ(p.contributed, 2);
  ASSERT_TRUE(p.pool);
  EXPECT_EQ(p.pool->name, "tank");
  ASSERT_EQ(p.pool->vdevs.size(), 1u);
  TVdev* v = p.pool->vdevs[0];
  // The second member has to join the vdev the first one created: both records hold the same
  // pointer and the pool's list stays at one entry.
  EXPECT_EQ(p.records[0].vdev, v);
  EXPECT_EQ(p.records[1].vdev, v);
  EXPECT_EQ(v->name, "mirror");
  EXPECT_EQ(v->id, 0u);
  EXPECT_EQ(v->ashift, 9);
  EXPECT_EQ(v->childrenCount, 2);
  EXPECT_EQ(v->labelState, 1u);  // exported
  EXPECT_EQ(vdev_find_by_disk(*p.pool, 0), v);
  EXPECT_EQ(vdev_find_by_disk(*p.pool, 1), v);
  EXPECT_EQ(vdev_find_by_disk(*p.pool, 2), nullptr);
  EXPECT_EQ(v->children[0].diskIndex, 0);
  EXPECT_EQ(v->children[1].diskIndex, 1);
  EXPECT_EQ(vdev_disk_of(*v), 0);
  EXPECT_EQ(vdev_list_by_id(*p.pool, 0).size(), 1u);
  EXPECT_TRUE(vdev_list_by_id(*p.pool, 1).empty());
  // The trace runs over both disks in mount order, so its first two lines belong to disk 0: the
  // four leading bytes, then the first pair of the list.
  EXPECT_EQ(p.trace.front(), "[mountReadLabel] Disk=0 initial 4 Bytes [0]=1 [1]=1 [2]=0 [3]=0");
  EXPECT_EQ(p.trace[1], "[0] DATA_TYPE_UINT64 name=\"version\" val=23");

  // The pool GUID and every label as zdb -l shows them.
  for (int m = 0; m < 2; ++m) {
    const std::string name = m == 0 ? "mirror-m1" : "mirror-m2";
    SCOPED_TRACE(name);
    const auto expected = zdbLabels(readText(zfsDataDir() + "/" + name + ".zdb"));
    ASSERT_EQ(expected.size(), 4u);
    std::vector<std::string> dump;
    label_dump_all(zfsDeviceOf(*p.disks[static_cast<size_t>(m)]), dump);
    EXPECT_EQ(ourLabels(dump), expected);
    EXPECT_NE(std::find(expected[0].begin(), expected[0].end(), "pool_guid=" + std::to_string(p.pool->guid)),
              expected[0].end());
    EXPECT_EQ(p.records[static_cast<size_t>(m)].guid, v->children[static_cast<size_t>(m)].guid);
  }
}

TEST(ZfsLabel, RaidzMembersShareOneRaidz1Record) {
  Pool p;
  p.mount({"raidz-r1", "raidz-r2", "raidz-r3"});
  ASSERT_EQ(p.contributed, 3);
  ASSERT_EQ(p.pool->vdevs.size(), 1u);
  TVdev* v = p.pool->vdevs[0];
  EXPECT_EQ(v->name, "raidz1");
  EXPECT_EQ(v->nparity, 1);
  EXPECT_EQ(v->childrenCount, 3);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(vdev_find_by_disk(*p.pool, d), v) << d;
  std::vector<std::string> dump;
  label_dump_all(zfsDeviceOf(*p.disks[2]), dump);
  EXPECT_EQ(ourLabels(dump), zdbLabels(readText(zfsDataDir() + "/raidz-r3.zdb")));
}

// Labels of writers other than zfs-fuse, each member read alone and compared
// with `zdb -l` of OpenZFS 2.1: util-linux's blkid test image (Solaris,
// pool version 8; only labels 0 and 1 and their uberblocks were kept) and
// members of the pools the OpenZFS kernel module wrote.
TEST(ZfsLabel, OtherWritersLabelsMatchZdb) {
  struct Case {
    const char* member;
    const char* pool;
    uint64_t version;
    const char* vdevType;
    int ashift;
    size_t labels;
  };
  // The vdevType column holds the name the vdev gets: a single device takes its path, a mirror its
  // type, a raidz its type with the parity, so ozraidz2-r4 gives "raidz2". The last column counts
  // the labels our dump must show.
  const Case cases[] = {
      {"solaris-d1", "tank", 8, "/dev/dsk/c1d1s0", 9, 2},
      // The OpenZFS 2.1 kernel module (make_zfs_kernel_pools.sh), version 5000.
      {"ozsingle-d1", "ozsingle", 5000, "/pools/ozsingle-d1", 9, 4},
      {"ozmirror-m2", "ozmirror", 5000, "mirror", 12, 4},
      {"ozraidz1-r3", "ozraidz1", 5000, "raidz1", 9, 4},
      {"ozraidz2-r4", "ozraidz2", 5000, "raidz2", 12, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Pool p;
    p.mount({c.member});
    ASSERT_EQ(p.contributed, 1);
    ASSERT_TRUE(p.pool);
    EXPECT_EQ(p.pool->name, c.pool);
    EXPECT_EQ(p.trace[1], "[0] DATA_TYPE_UINT64 name=\"version\" val=" + std::to_string(c.version));
    ASSERT_EQ(p.pool->vdevs.size(), 1u);
    EXPECT_EQ(p.pool->vdevs[0]->name, c.vdevType);
    EXPECT_EQ(p.pool->vdevs[0]->ashift, c.ashift);
    EXPECT_EQ(p.pool->vdevs[0]->labelState, 1u);  // exported
    // This zdb shows labels that are alike once ("labels = 0 1 2 3").
    const auto expected = zdbLabels(readText(zfsDataDir() + "/" + c.member + ".zdb"));
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_NE(std::find(expected[0].begin(), expected[0].end(), "pool_guid=" + std::to_string(p.pool->guid)),
              expected[0].end());
    std::vector<std::string> dump;
    label_dump_all(zfsDeviceOf(*p.disks[0]), dump);
    const auto ours = ourLabels(dump);
    // Our dump repeats each readable label while this zdb prints one, so solaris-d1 yields two
    // entries and the others four, all held against the same expected list.
    ASSERT_EQ(ours.size(), c.labels);
    for (const auto& label : ours) EXPECT_EQ(label, expected[0]);
  }
}

// The rules of the label reader on labels of our own writer.
TEST(ZfsLabel, StateFeatureLogAndDetailRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> area;
    bool accepted;
    std::string lastError;
  };
  auto withFeatures = [](const NvList& features) { return diskLabel().list("features_for_read", features); };
  const std::vector<Case> cases = {
      {"active v5000 disk", diskLabel().labelArea(), true, ""},
      {"exported", diskLabel(1).labelArea(), true, ""},
      {"destroyed", diskLabel(2).labelArea(), false, ""},
      {"lz4 feature", withFeatures(NvList().u64("org.illumos:lz4_compress", 1)).labelArea(), true, ""},
      {"unknown feature",
       withFeatures(NvList().u64("org.illumos:lz4_compress", 1).u64("com.example:fancy", 1)).labelArea(), false,
       "ZFS: unsupported feature: com.example:fancy"},
      {"log device", diskLabel().u64("is_log", 1).labelArea(), false, ""},
      {"no txg", NvList().str("name", "x").u64("state", 0).u64("pool_guid", 1).u64("guid", 1).labelArea(), false, ""},
      {"no guid", NvList().str("name", "x").u64("state", 0).u64("txg", 1).u64("pool_guid", 1).labelArea(), false, ""},
      {"encoding byte 2", diskLabel().labelArea(2), false, ""},
      {"no vdev id",
       NvList().str("name", "x").u64("state", 0).u64("txg", 1).u64("pool_guid", 1).u64("guid", 1).list(
           "vdev_tree", NvList().str("type", "disk")).labelArea(),
       false, "ZFS: can't find vdev ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last error outlives a call, so it is cleared first; otherwise a text left by an earlier
    // case could be taken for the one this case must set.
    zfs_last_error_clear();
    std::unique_ptr<freebsd_spa_t> pool;
    TZfsLabelRecord rec;
    EXPECT_EQ(readsLabel(c.area, pool, rec), c.accepted);
    // An empty lastError means that the message is not compared, not that it must be empty.
    if (!c.lastError.empty()) {
      EXPECT_EQ(zfs_last_error_get(), c.lastError);
    }
    if (c.accepted) {
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->guid, 0xABCDEFu);
      EXPECT_EQ(pool->txg, 9u);
      ASSERT_NE(rec.vdev, nullptr);
      EXPECT_EQ(rec.vdev->name, "/dev/sdx1");
      EXPECT_EQ(rec.vdev->ashift, 12);
    }
  }
}

// Negative sizes or counts and type codes above 26 make the label unreadable:
// the decoder's exception ends at the label reader, which refuses the label.
TEST(ZfsLabel, DamagedListIsRefusedAndTheExceptionCaught) {
  const auto good = diskLabel().labelArea();
  // The first pair ("version") starts at 4 + 8; its type word at +20, count at +24.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  for (const Case& c : {Case{"negative size", 12, 0xFFFFFF00u}, Case{"type 27", 12 + 20, 27},
                        Case{"negative count", 12 + 24, 0x80000000u}}) {
    SCOPED_TRACE(c.what);
    auto area = good;
    // Guards the offsets above: the pair starts at 12, its name length is at +8, and "version",
    // padded from 7 to 8 bytes, puts the type word at 8 + 4 + 8 = 20. With another pair in front
    // the patch would hit a different word.
    ASSERT_EQ(GetBe32(area.data() + 12 + 8), 7u);  // name length of "version"
    PutBe32(area.data() + c.at, c.value);
    std::unique_ptr<freebsd_spa_t> pool;
    TZfsLabelRecord rec;
    EXPECT_FALSE(readsLabel(area, pool, rec));
    EXPECT_FALSE(pool);
  }
}

TEST(ZfsLabel, NewerLabelRaisesThePoolTxgAndFallbacksMapEveryDisk) {
  std::unique_ptr<freebsd_spa_t> pool;
  TZfsLabelRecord rec;
  ASSERT_TRUE(readsLabel(diskLabel().labelArea(), pool, rec));
  // This label has the same pool_guid but another vdev id and guid, a higher txg and no path. Read
  // into the pool of the first call, it raises the txg from 9 to 20 and adds a second vdev, which
  // is named by its type "disk" for want of a path.
  auto newer = NvList()
                   .str("name", "p5")
                   .u64("state", 0)
                   .u64("txg", 20)
                   .u64("pool_guid", 0xABCDEF)
                   .u64("guid", 88)
                   .list("vdev_tree", NvList().str("type", "disk").u64("id", 1).u64("guid", 88));
  ASSERT_TRUE(readsLabel(newer.labelArea(), pool, rec));
  EXPECT_EQ(pool->txg, 20u);
  EXPECT_EQ(pool->vdevs.size(), 2u);
  EXPECT_EQ(vdev_list_by_id(*pool, 1).front()->name, "disk");

  std::unique_ptr<freebsd_spa_t> none;
  // With no pool at all the call has to create one and give disks 0 to 2 a vdev each, whose id
  // equals the disk index.
  vdev_add_fallbacks(none, 3, nullptr);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->vdevs.size(), 3u);
  EXPECT_EQ(none->vdevs[2]->name, "fallback");
  EXPECT_EQ(vdev_find_by_disk(*none, 2)->id, 2u);
  EXPECT_STREQ(vdev_state_name(7), "Potentially Active");
  EXPECT_STREQ(vdev_state_name(8), "Unknown");
}
