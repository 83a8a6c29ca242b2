// The exFAT volume, directory parser and items on volumes made entry by entry
// in memory: boot-sector checks, the second FAT, directory walks that must
// end, deleted sets, names that need the up-case table, chain reads that end
// or fail, the store record, and the engine's unmounted stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"
#include "exfatbuilder.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatdirparser.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::exfattest;
using vantrel::fattest::LogCapture;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new fattest::UtcEnvironment);

struct Mounted {
  explicit Mounted(std::vector<uint8_t> bytes) : disk(std::make_unique<TMemoryDisk>(std::move(bytes))) {
    disk->open(false);
    volume = std::make_unique<TExFATVolume>(disk.get(), nullptr, nullptr);
    mounted = volume->mount(true, true);
  }
  TExFATVolumeItem* root() { return dynamic_cast<TExFATVolumeItem*>(volume->RootItem()); }
  TExFATVolumeItem* child(TVolumeItem* folder, const std::string& name) {
    if (folder->needsChildren()) folder->addChildren(0);
    return dynamic_cast<TExFATVolumeItem*>(folder->findChild(name));
  }
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TExFATVolume> volume;
  bool mounted = false;
};

void fillCluster(ExfatBuilder& b, uint32_t c, char seed) {
  for (uint32_t i = 0; i < b.clusterSize(); ++i) b.cluster(c)[i] = static_cast<uint8_t>(seed + i % 13);
}

std::string clusterText(ExfatBuilder& b, uint32_t c, uint32_t from, uint32_t n) {
  return std::string(reinterpret_cast<char*>(b.cluster(c)) + from, n);
}

}  // namespace

TEST(ExfatBoot, DamagedBootSectorsAreRefusedWithALogLine) {
  struct Case {
    const char* what;
    int offset;
    uint8_t value;
    const char* line;  // nullptr: refused silently (not exFAT at all)
  };
  const Case cases[] = {
      {"revision 1.1", 104, 1, "unsupported version minor 1"},
      {"revision 2.0", 105, 2, "unsupported version major 2"},
      {"swapped signature", 510, 0xAA, "wrong signature (<>0x55AA): 0xaa55"},
      {"three FATs", 110, 3, "unsupported number of FATs 3"},
      {"no FAT", 110, 0, "unsupported number of FATs 0"},
      {"sector shift 8", 108, 8, "unsupported bytes-per-sector shift 8"},
      {"sector shift 13", 108, 13, "unsupported bytes-per-sector shift 13"},
      {"cluster shift sum 26", 109, 17, "unsupported cluster size: sector shift 9 + cluster shift 17 above 25"},
      {"cluster shift 255", 109, 255, "unsupported cluster size"},
      {"other file system", 3, 'N', nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExfatBuilder b;
    b.build();
    b.boot()[c.offset] = c.value;
    if (c.offset == 510) b.boot()[511] = 0x55;
    LogCapture log;
    Mounted m(b.bytes);
    EXPECT_FALSE(m.mounted);
    EXPECT_TRUE(m.volume->hasFlag(flag_bsInvalid));
    EXPECT_FALSE(m.volume->hasFlag(flag_mountSuccess));
    EXPECT_EQ(m.volume->RootItem(), nullptr);
    // The volume keeps a fresh default geometry: nothing of the refused sector is used.
    EXPECT_EQ(m.volume->superBlock->ClusterSize, 32768u);
    if (c.line) {
      EXPECT_TRUE(log.has(TLogLevel::DEBUG, c.line));
    }
  }
}

TEST(ExfatBoot, AGoodVolumeMountsWithItsGeometryAndLabel) {
  ExfatBuilder b;
  b.build("CRAFTED");
  Mounted m(b.bytes);
  ASSERT_TRUE(m.mounted);
  EXPECT_TRUE(m.volume->hasFlag(flag_bsvalid));
  EXPECT_TRUE(m.volume->hasFlag(flag_mountSuccess));
  EXPECT_EQ(m.volume->Name, "CRAFTED");
  EXPECT_EQ(m.volume->getAllocBlockSize(), 4096);
  EXPECT_EQ(m.volume->bitmapClus, 2u);
  EXPECT_EQ(m.volume->bitmapLength, 32);
  EXPECT_EQ(m.volume->rootOfs, static_cast<int64_t>(b.heapOffset()) * 512 + 2 * 4096);
  EXPECT_EQ(m.root()->Name, "Root");
  EXPECT_TRUE(m.root()->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
  EXPECT_EQ(m.root()->firstCluster, 4u);
  // The bitmap is located, not loaded: every block reads as free.
  for (int64_t block : {0, 2, 4, 100}) EXPECT_FALSE(m.volume->isAllocationBlockUsed(block));
  // Clusters 0, 1 and 2 all lie at the heap start.
  EXPECT_EQ(m.volume->clusterToOffset(0), m.volume->clusterToOffset(2));
}

// A boot sector whose FAT offset lies past the end of the disk: every entry
// fails. Before, each one logged an ERROR line (a file's save, one per
// cluster); now the table says once where it cannot be read.
TEST(ExfatBoot, ATableTheDiskDoesNotHoldIsToldOnceNotPerEntry) {
  ExfatBuilder b;
  b.build("CRAFTED");
  const uint32_t pastTheEnd = static_cast<uint32_t>(b.bytes.size() / 512) + 1000;
  b.boot()[80] = static_cast<uint8_t>(pastTheEnd);
  b.boot()[81] = static_cast<uint8_t>(pastTheEnd >> 8);
  b.boot()[82] = static_cast<uint8_t>(pastTheEnd >> 16);
  b.boot()[83] = static_cast<uint8_t>(pastTheEnd >> 24);
  LogCapture log;
  Mounted m(b.bytes);
  ASSERT_TRUE(m.mounted) << log.dump().substr(0, 3000);
  for (uint32_t c = 2; c < 258; ++c) EXPECT_EQ(m.volume->getNextFatCluster(c), 0u) << c;
  EXPECT_EQ(log.count("exFAT FAT cannot be read at byte"), 1) << log.dump().substr(0, 3000);
  EXPECT_TRUE(log.contains("exFAT FAT cannot be read at byte " + std::to_string(int64_t{pastTheEnd} * 512 + 2 * 4)))
      << log.dump().substr(0, 3000);
}

TEST(ExfatBoot, TheSecondFatFollowsTheFirstWhenItIsTheActiveOne) {
  ExfatBuilder b;
  b.fatCount = 2;
  b.fatLength();
  b.build();
  // A file whose chain differs between the copies: 10 -> 11 in the first, 10 -> 20 in the second.
  b.putEntries(b.rootCluster, 2, ExfatBuilder::fileSet({u"two.bin", 10, 2 * 4096}));
  b.setFat(10, 11, 0);
  b.setFat(11, 0xFFFFFFFF, 0);
  b.setFat(10, 20, 1);
  b.setFat(20, 0xFFFFFFFF, 1);
  fillCluster(b, 11, 'a');
  fillCluster(b, 20, 'k');
  // The second allocation bitmap, after the first one's entry.
  Entry bitmap2{};
  bitmap2[0] = 0x81;
  bitmap2[1] = 1;
  Put32(bitmap2.data() + 20, 3);
  Put64(bitmap2.data() + 24, 32);
  b.putEntry(b.rootCluster, 5, bitmap2);
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second FAT active" : "first FAT active");
    Put16(b.boot() + 106, second ? 1 : 0);
    LogCapture log;
    Mounted m(b.bytes);
    ASSERT_TRUE(m.mounted);
    EXPECT_EQ(m.volume->bitmapClus, second ? 3u : 2u);
    EXPECT_EQ(log.count("Second bitmap found, but volumeStateFlag_ScndFATactive is not set"), second ? 0 : 1);
    const int64_t first = 128 * 512;
    EXPECT_EQ(m.volume->fatStart(), second ? first + b.fatLength() * 512 : first);
    TExFATVolumeItem* f = m.child(m.root(), "two.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getAllocEntryOffset(), m.volume->fatStart() + 10 * 4);
    std::string data(4096, '\0');
    ASSERT_EQ(f->readFileAt(data.data(), 4096, 4096), 4096);
    EXPECT_EQ(data, clusterText(b, second ? 20 : 11, 0, 4096));
  }
}

TEST(ExfatDirectory, EntrySetsNamesAndDeletedSets) {
  ExfatBuilder b;
  b.build();
  const std::u16string name15 = u"fifteen_chars.x";
  const std::u16string name40 = u"a_name_of_exactly_forty_characters_1.txt";
  ASSERT_EQ(name15.size(), 15u);
  ASSERT_EQ(name40.size(), 40u);
  int i = 2;
  i = b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({u"café.txt", 10, 100}));
  i = b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({u"Привет.txt", 11, 200, false, true}));
  i = b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({name15, 12, 15}));
  i = b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({name40, 13, 40}));
  i = b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({u"gone.bin", 14, 5000, false, true, true}));
  // A set whose stream extension was overwritten by an entry of another type: dropped.
  auto broken = ExfatBuilder::fileSet({u"broken.txt", 16, 1});
  broken[1][0] = 0xA0;
  i = b.putEntries(b.rootCluster, i, broken);
  // A set with a hash that does not match its name: dropped.
  auto badHash = ExfatBuilder::fileSet({u"badhash.txt", 17, 1});
  badHash[1][4] ^= 0x5A;
  i = b.putEntries(b.rootCluster, i, badHash);
  // A label of 12 characters is invalid and renames nothing.
  auto longLabel = ExfatBuilder::labelEntry("TWELVE_CHARS");
  b.putEntry(b.rootCluster, i++, longLabel);
  i = b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({u"Folder", 18, 4096, true, true}));
  b.chain({10});
  b.chain({12});
  b.chain({13});
  Mounted m(b.bytes);
  ASSERT_TRUE(m.mounted);
  EXPECT_EQ(m.volume->Name, "CRAFTED");
  m.root()->addChildren(0);
  std::vector<std::string> names;
  for (uint32_t k = 0; k < m.root()->children.count(); ++k) names.push_back(m.root()->children.get(k)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"café.txt", "Привет.txt", "fifteen_chars.x",
                                             "a_name_of_exactly_forty_characters_1.txt", "gone.bin", "Folder"}));
  TExFATVolumeItem* cafe = m.child(m.root(), "café.txt");
  EXPECT_FALSE(cafe->isDeleted());
  EXPECT_FALSE(cafe->hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS));
  EXPECT_EQ(cafe->getFileSize(), 100);
  EXPECT_EQ(cafe->entryOffset, m.volume->clusterToOffset(4) + 2 * 32);
  EXPECT_TRUE(m.child(m.root(), "Привет.txt")->hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS));
  EXPECT_EQ(m.child(m.root(), "Привет.txt")->getAllocEntryOffset(), 0);
  TExFATVolumeItem* gone = m.child(m.root(), "gone.bin");
  EXPECT_TRUE(gone->isDeleted());
  TExFATVolumeItem* folder = m.child(m.root(), "Folder");
  EXPECT_TRUE(folder->isContainer());
  // Its first entry is the end entry: no children, and no walk beyond.
  EXPECT_TRUE(folder->addChildren(0));
  EXPECT_EQ(folder->children.count(), 0u);
}

namespace {

// The compressed form of a table that up-cases the ASCII letters first..last
// (128 units, written out whole).
std::vector<uint8_t> asciiUpcaseTable(uint16_t first, uint16_t last) {
  std::vector<uint8_t> table;
  for (uint32_t u = 0; u < 128; ++u) {
    const uint16_t v = (u >= first && u <= last) ? static_cast<uint16_t>(u - 32) : static_cast<uint16_t>(u);
    table.push_back(static_cast<uint8_t>(v));
    table.push_back(static_cast<uint8_t>(v >> 8));
  }
  return table;
}

// The table in cluster 3 and its up-case entry as the root's entry 2.
void putUpcaseTable(ExfatBuilder& b, const std::vector<uint8_t>& table) {
  std::memcpy(b.cluster(3), table.data(), table.size());
  b.chain({3});
  Entry upcase{};
  upcase[0] = 0x82;
  Put32(upcase.data() + 20, 3);
  Put64(upcase.data() + 24, table.size());
  b.putEntry(b.rootCluster, 2, upcase);
}

}  // namespace

TEST(ExfatDirectory, TheVolumesUpcaseTableDecidesTheNameHash) {
  // A volume whose own table up-cases ASCII only: a name hashed with the
  // default table (é up-cased) fails on it, one hashed with its table passes.
  ExfatBuilder b;
  b.build();
  const std::vector<uint8_t> table = asciiUpcaseTable('a', 'z');
  putUpcaseTable(b, table);
  auto defaultHashed = ExfatBuilder::fileSet({u"café.txt", 10, 1});
  auto ownHashed = ExfatBuilder::fileSet({u"résumé.txt", 11, 1});
  TExFATUpcaseTable own;
  ASSERT_TRUE(own.decompress(table.data(), static_cast<int64_t>(table.size())));
  Put16(ownHashed[1].data() + 4, exfatNameHash(u"résumé.txt", own));
  int i = b.putEntries(b.rootCluster, 3, defaultHashed);
  b.putEntries(b.rootCluster, i, ownHashed);
  Mounted m(b.bytes);
  ASSERT_TRUE(m.mounted);
  EXPECT_EQ(m.volume->upcaseClus, 3u);
  EXPECT_EQ(m.volume->upcaseTable().changedCount(), 26);
  EXPECT_EQ(m.child(m.root(), "café.txt"), nullptr);
  EXPECT_NE(m.child(m.root(), "résumé.txt"), nullptr);

  // Without a table on the volume the published default stands in.
  ExfatBuilder plain;
  plain.build();
  plain.putEntries(plain.rootCluster, 2, defaultHashed);
  Mounted p(plain.bytes);
  ASSERT_TRUE(p.mounted);
  EXPECT_EQ(p.volume->upcaseTable().changedCount(), 874);
  EXPECT_NE(p.child(p.root(), "café.txt"), nullptr);
}

TEST(ExfatDirectory, VolumesMountedInTurnKeepTheirOwnUpcaseTables) {
  // Tables of the same length and different contents, mounted in turn and
  // held at once: a table decompressed for one volume never serves another
  // whose bytes differ, and a volume's table stays its own while others mount.
  auto volumeWith = [](const std::vector<uint8_t>& table) {
    ExfatBuilder b;
    b.build();
    putUpcaseTable(b, table);
    return b.bytes;
  };
  const struct {
    std::vector<uint8_t> table;
    int32_t changed;
  } cases[] = {
      {asciiUpcaseTable('a', 'z'), 26},
      {asciiUpcaseTable('a', 'c'), 3},
      {asciiUpcaseTable('a', 'z'), 26},
      {asciiUpcaseTable(1, 0), 0},
  };
  std::vector<std::unique_ptr<Mounted>> held;
  for (const auto& c : cases) {
    held.push_back(std::make_unique<Mounted>(volumeWith(c.table)));
    ASSERT_TRUE(held.back()->mounted);
    for (size_t k = 0; k < held.size(); ++k)
      EXPECT_EQ(held[k]->volume->upcaseTable().changedCount(), cases[k].changed) << "volume " << k;
  }
  EXPECT_EQ(held[0]->volume->upcaseTable().upcase(u'q'), u'Q');
  EXPECT_EQ(held[1]->volume->upcaseTable().upcase(u'q'), u'q');
}

TEST(ExfatDirectory, WalksEndOnCyclesInvalidEntriesAndTheVolumeSize) {
  // A folder of three clusters whose chain comes back to its first cluster,
  // full of valid sets and without an end entry.
  {
    ExfatBuilder b;
    b.build();
    b.putEntries(b.rootCluster, 2, ExfatBuilder::fileSet({u"Loop", 20, 3 * 4096, true}));
    b.setFat(20, 21);
    b.setFat(21, 22);
    b.setFat(22, 20);
    int n = 0;
    for (uint32_t c : {20u, 21u, 22u})
      for (int i = 0; i + 3 <= 128; i += 3)
        b.putEntries(c, i, ExfatBuilder::fileSet({u"f" + std::u16string(1, static_cast<char16_t>(u'A' + n++ % 26)), 0, 0}));
    // The last two entries of each cluster: labels, valid entries that are no end entry.
    for (uint32_t c : {20u, 21u, 22u})
      for (int i = 126; i < 128; ++i) b.putEntry(c, i, ExfatBuilder::labelEntry("L"));
    LogCapture log;
    Mounted m(b.bytes);
    ASSERT_TRUE(m.mounted);
    TExFATVolumeItem* loop = m.child(m.root(), "Loop");
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(loop->addChildren(0));
    EXPECT_EQ(loop->children.count(), 3u * 42u);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "cluster 20 read already"));
  }
  // The same cycle walked by a parser directly: each cluster once.
  {
    ExfatBuilder b;
    b.build();
    b.setFat(30, 31);
    b.setFat(31, 30);
    for (uint32_t c : {30u, 31u}) b.putEntries(c, 0, ExfatBuilder::fileSet({u"x", 0, 0}));
    b.putEntry(30, 3, ExfatBuilder::labelEntry("A"));  // keeps the entries valid, never an end entry
    for (uint32_t c : {30u, 31u})
      for (int i = 4; i < 128; ++i) b.putEntry(c, i, ExfatBuilder::labelEntry("B"));
    Mounted m(b.bytes);
    ASSERT_TRUE(m.mounted);
    auto parser = TExFATDirectoryParser::forCluster(m.volume.get(), false, 30);
    parser->parse(nullptr, true);
    EXPECT_EQ(parser->clustersRead, (std::vector<uint32_t>{30, 31}));
    EXPECT_EQ(parser->filesFound, 2);
  }
  // A longer chain, past the clusters a parser looks through one by one,
  // that comes back into its middle: each cluster once all the same.
  {
    ExfatBuilder b;
    b.build();
    std::vector<uint32_t> chain;
    for (uint32_t c = 30; c < 60; ++c) {
      chain.push_back(c);
      b.setFat(c, c + 1 < 60 ? c + 1 : 45);
      b.putEntries(c, 0, ExfatBuilder::fileSet({u"x", 0, 0}));
      for (int i = 3; i < 128; ++i) b.putEntry(c, i, ExfatBuilder::labelEntry("B"));
    }
    Mounted m(b.bytes);
    ASSERT_TRUE(m.mounted);
    auto parser = TExFATDirectoryParser::forCluster(m.volume.get(), false, 30);
    parser->parse(nullptr, true);
    EXPECT_EQ(parser->clustersRead, chain);
    EXPECT_EQ(parser->filesFound, 30);
  }
  // A folder without a chain has no other end than its size.
  {
    ExfatBuilder b;
    b.build();
    b.putEntries(b.rootCluster, 2, ExfatBuilder::fileSet({u"Packed", 40, 4096, true, true}));
    for (int i = 0; i + 3 <= 128; i += 3) b.putEntries(40, i, ExfatBuilder::fileSet({u"in", 0, 0}));
    b.putEntries(41, 0, ExfatBuilder::fileSet({u"beyond", 0, 0}));
    Mounted m(b.bytes);
    TExFATVolumeItem* packed = m.child(m.root(), "Packed");
    ASSERT_NE(packed, nullptr);
    packed->addChildren(0);
    EXPECT_EQ(packed->children.count(), 42u);
    EXPECT_EQ(packed->findChild("beyond"), nullptr);
  }
  // Eight invalid entries end a parse, even with good sets after them.
  {
    ExfatBuilder b;
    b.build();
    int i = b.putEntries(b.rootCluster, 2, ExfatBuilder::fileSet({u"before", 0, 0}));
    Entry unknown{};
    unknown[0] = 0xE5;
    for (int k = 0; k < 8; ++k) b.putEntry(b.rootCluster, i++, unknown);
    b.putEntries(b.rootCluster, i, ExfatBuilder::fileSet({u"after", 0, 0}));
    LogCapture log;
    Mounted m(b.bytes);
    ASSERT_TRUE(m.mounted);
    m.root()->addChildren(0);
    EXPECT_NE(m.root()->findChild("before"), nullptr);
    EXPECT_EQ(m.root()->findChild("after"), nullptr);
    EXPECT_TRUE(log.contains("8 invalid entries: parse ended"));
  }
}

TEST(ExfatItems, ReadsFollowTheChainAndStopWhereItEndsOrFails) {
  ExfatBuilder b;
  b.build();
  b.putEntries(b.rootCluster, 2, ExfatBuilder::fileSet({u"chain.bin", 10, 4 * 4096}));
  b.putEntries(b.rootCluster, 5, ExfatBuilder::fileSet({u"packed.bin", 30, 6 * 4096, false, true}));
  b.putEntries(b.rootCluster, 8, ExfatBuilder::fileSet({u"badmark.bin", 50, 2 * 4096}));
  // chain.bin: 10 -> 12 -> 11 and the end: three clusters for a size of four.
  b.setFat(10, 12);
  b.setFat(12, 11);
  b.setFat(11, 0xFFFFFFFF);
  // badmark.bin: a bad-cluster mark inside the chain is read as the next cluster.
  b.setFat(50, 0xFFFFFFF7);
  b.setFat(51, 0xFFFFFFFF);
  for (uint32_t c : {10u, 11u, 12u, 30u, 35u, 50u, 51u}) fillCluster(b, c, static_cast<char>('a' + c % 20));
  Mounted m(b.bytes);
  ASSERT_TRUE(m.mounted);

  TExFATVolumeItem* chain = m.child(m.root(), "chain.bin");
  std::string data(4 * 4096, 'z');
  EXPECT_EQ(chain->readFileAt(data.data(), 0, 0), 0);
  EXPECT_EQ(chain->readFileAt(data.data(), 4 * 4096, 0), 3 * 4096);
  EXPECT_EQ(data.substr(0, 4096), clusterText(b, 10, 0, 4096));
  EXPECT_EQ(data.substr(4096, 4096), clusterText(b, 12, 0, 4096));
  EXPECT_EQ(data.substr(8192, 4096), clusterText(b, 11, 0, 4096));
  EXPECT_EQ(data.substr(3 * 4096), std::string(4096, '\0'));
  // From inside the second cluster, across into the third.
  EXPECT_EQ(chain->readFileAt(data.data(), 4096, 4096 + 100), 4096);
  EXPECT_EQ(data.substr(0, 3996), clusterText(b, 12, 100, 3996));
  EXPECT_EQ(data.substr(3996, 100), clusterText(b, 11, 0, 100));

  TExFATVolumeItem* packed = m.child(m.root(), "packed.bin");
  EXPECT_EQ(packed->readFileAt(data.data(), 50, 5 * 4096 + 10), 50);
  EXPECT_EQ(data.substr(0, 50), clusterText(b, 35, 10, 50));
  // The file ends at its size, chained or not: no bytes of the cluster's slack.
  EXPECT_EQ(packed->readFileAt(data.data(), 100, 6 * 4096 - 1), 1);
  EXPECT_EQ(packed->readFileAt(data.data(), 100, 6 * 4096), 0);
  EXPECT_EQ(m.child(m.root(), "badmark.bin")->readFileAt(data.data(), 100, 2 * 4096 - 1), 1);

  TExFATVolumeItem* badmark = m.child(m.root(), "badmark.bin");
  EXPECT_EQ(badmark->readFileAt(data.data(), 2 * 4096, 0), 2 * 4096);
  EXPECT_EQ(data.substr(4096, 4096), clusterText(b, 51, 0, 4096));

  // A chain read whose cluster lies beyond the disk's end but inside the
  // volume (an image cut short): the bytes before it, and zeros in its place
  // counted unread, so that a save keeps the file as incomplete and goes on
  // to the clusters after it; never zeros passed off as read.
  b.setFat(11, 0xFFFFFFFE);  // a reserved value: read as the next cluster, 12
  b.setFat(12, 200);         // a cluster the memory disk below no longer holds
  b.setFat(200, 0xFFFFFFFF);
  std::vector<uint8_t> cut(b.bytes.begin(), b.bytes.begin() + (b.cluster(100) - b.bytes.data()));
  LogCapture log;
  Mounted short_(cut);
  ASSERT_TRUE(short_.mounted);
  TExFATVolumeItem* chain2 = short_.child(short_.root(), "chain.bin");
  std::string partial(4 * 4096, 'z');
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  EXPECT_EQ(chain2->readFileAt(partial.data(), 4 * 4096, 0), 3 * 4096);
  EXPECT_EQ(partial.substr(0, 4096), clusterText(b, 10, 0, 4096));
  EXPECT_EQ(partial.substr(4096, 4096), clusterText(b, 12, 0, 4096));
  EXPECT_EQ(partial.substr(2 * 4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(UnreadBytesOnThisThread() - unreadBefore, 4096);
  // A contiguous read past the disk's end reports what it read too.
  TExFATVolumeItem* packed2 = short_.child(short_.root(), "packed.bin");
  EXPECT_EQ(packed2->readFileAt(partial.data(), 4096, 80 * 4096), 0);
}

TEST(ExfatItems, TheStoreRecordReadsBackEqual) {
  ExfatBuilder b;
  b.build();
  b.putEntries(b.rootCluster, 2,
               ExfatBuilder::fileSet({u"stored.bin", 10, 12345, false, true, false, 0x52640000 | (10u << 11), 0x84}));
  Mounted m(b.bytes);
  ASSERT_TRUE(m.mounted);
  TExFATVolumeItem* item = m.child(m.root(), "stored.bin");
  ASSERT_NE(item, nullptr);
  TMemoryStream stream;
  item->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(stream.size(), item->GetStreamSize());
  stream.setPosition(0);
  auto copy = TExFATVolumeItem::CreateFromStream(m.volume.get());
  copy->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_TRUE(copy->IsEqual(*item));
  EXPECT_TRUE(item->IsEqual(*copy));
  auto* typed = dynamic_cast<TExFATVolumeItem*>(copy.get());
  EXPECT_EQ(typed->size, 12345);
  EXPECT_EQ(typed->modified, item->modified);

  TMemoryStream vstream;
  m.volume->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, vstream, nullptr);
  EXPECT_EQ(vstream.size(), m.volume->GetStreamSize());
  vstream.setPosition(0);
  TExFATVolume restored(m.disk.get(), nullptr, nullptr);
  restored.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, vstream, nullptr);
  EXPECT_EQ(restored.superBlock->clustercount, 256);
  EXPECT_EQ(restored.getAllocBlockSize(), 4096);
  EXPECT_EQ(restored.bitmapClus, m.volume->bitmapClus);
  restored.createDefaultRootItem();
  ASSERT_NE(restored.RootItem(), nullptr);
  EXPECT_STREQ(restored.RootItem()->className(), "TExFATVolumeItem");
}

TEST(ExfatEngine, WhenNothingMountsAnUnmountedExfatVolumeStandsIn) {
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
  registerFileSystems();
  {
    TRecovery engine;
    TMemoryDisk disk(std::vector<uint8_t>(1 << 20, 0));
    engine.setDisk(&disk);
    engine.openDiskAsVolume(false, false);
    ASSERT_NE(engine.FVolume, nullptr);
    auto* v = dynamic_cast<TExFATVolume*>(engine.FVolume.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsNone);
    EXPECT_FALSE(v->hasFlag(flag_mountSuccess));
    EXPECT_EQ(v->owner, &engine);
    // Unmounted it still answers: every block free, reads from the disk, no root.
    EXPECT_FALSE(v->isAllocationBlockUsed(0));
    EXPECT_EQ(v->getAllocBlockSize(), 512);
    uint8_t sector[512];
    EXPECT_TRUE(v->read(sector, 512, 0));
    EXPECT_EQ(v->getNextFatCluster(5), 0u);
    EXPECT_EQ(v->RootItem(), nullptr);
    engine.setDisk(nullptr);
  }
  ClearFileSystemRegistry();
}

// The creation and modification stamps count two seconds at a time; the 10 ms
// count beside each (bytes 20 and 21 of the file entry, 0 to 199) holds the
// odd second, which the kernel's exfat driver and exfat-fuse write for a file
// dated at an odd second. The UTC offset applies after it; a count out of
// range adds nothing.
TEST(ExfatItems, TimesTakeTheirOddSecondFromTheTenMillisecondCounts) {
  struct Row {
    uint8_t created10ms, modified10ms, utcOffset;
    uint32_t created, modified;
  };
  // 2021-03-04 05:06:06 in both stamps: 1614834366 as UTC.
  const Row rows[] = {
      {0, 0, 0, 1614834366, 1614834366},      {0, 100, 0, 1614834366, 1614834367},
      {199, 99, 0, 1614834367, 1614834366},   {150, 150, 0x84, 1614834367 - 3600, 1614834367 - 3600},
      {200, 255, 0x80, 1614834366, 1614834366},
  };
  const uint32_t stamp = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 3u;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.created10ms) + " " + std::to_string(r.modified10ms));
    ExfatBuilder b;
    b.build();
    std::vector<Entry> set = ExfatBuilder::fileSet({u"odd.txt", 10, 100});
    Put32(set[0].data() + 8, stamp);
    Put32(set[0].data() + 12, stamp);
    set[0][20] = r.created10ms;
    set[0][21] = r.modified10ms;
    set[0][22] = r.utcOffset;
    set[0][23] = r.utcOffset;
    b.putEntries(b.rootCluster, 2, set);
    Mounted m(b.bytes);
    ASSERT_TRUE(m.mounted);
    TExFATVolumeItem* f = m.child(m.root(), "odd.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->created, r.created);
    EXPECT_EQ(f->modified, r.modified);
  }
}
