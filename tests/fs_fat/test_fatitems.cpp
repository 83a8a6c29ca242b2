// The directory parser and the FAT items on volumes built byte by byte:
// which entries become items and under which names, where directory walks
// end, entry offsets, the item record, restored times, the wipe of deleted
// entries, and folders whose entry leads back to a folder above them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "fatbuilder.h"
#include "fattestutil.h"
#include "foundation/datetime.h"
#include "foundation/stream.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

using Entry = std::array<uint8_t, 32>;

struct Mounted {
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TFATVolume> volume;
};

Mounted mountImage(const FatBuilder& b) {
  Mounted m;
  m.disk = b.disk();
  m.volume = std::make_unique<TFATVolume>(m.disk.get(), nullptr);
  EXPECT_TRUE(m.volume->mount(true, true));
  return m;
}

// Writes entries one after the other from index at of the directory at dirOfs; the next index.
int putAll(FatBuilder& b, int64_t dirOfs, int at, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) b.putEntry(dirOfs, at++, e);
  return at;
}

std::vector<Entry> named(const std::u16string& longName, const std::string& short11, uint8_t attr, uint32_t cluster,
                         uint32_t size) {
  std::vector<Entry> out = FatBuilder::longEntries(longName, short11);
  out.push_back(FatBuilder::shortEntry(short11, attr, cluster, size));
  return out;
}

// Marks entries deleted (first byte 0xE5).
std::vector<Entry> deleted(std::vector<Entry> entries) {
  for (Entry& e : entries) e[0] = 0xE5;
  return entries;
}

std::vector<std::string> childNames(TVolumeItem* folder) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < folder->children.count(); ++i) names.push_back(folder->children.get(i)->Name);
  return names;
}

TFATVolumeItem* child(TVolumeItem* folder, const std::string& name) {
  return dynamic_cast<TFATVolumeItem*>(folder->findChild(name));
}

}  // namespace

// ---------------------------------------------------------------------------
// Which entries become items

TEST(FatDirParser, EntriesThatBecomeItems) {
  FatBuilder b(TFatType::FAT16, 5000);
  int at = 0;
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("ZERO    TXT", 0x20, 10, 0)});
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("CLUS0   TXT", 0x20, 0, 10)});
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("CLUS1   TXT", 0x20, 1, 10)});
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("DIRSIZE    ", 0x10, 11, 5)});
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("RESERVEDTXT", 0x60, 12, 10)});
  at = putAll(b, b.rootOfs(), at, named(u"a long name.txt", "ALONGN~1TXT", 0x20, 13, 10));
  // The long name of a live entry whose checksum does not match is not used.
  std::vector<Entry> wrong = named(u"not my name.txt", "OTHER   TXT", 0x20, 14, 10);
  wrong.back() = FatBuilder::shortEntry("LIVE    TXT", 0x21, 14, 10);
  at = putAll(b, b.rootOfs(), at, wrong);
  // A deleted entry keeps its long name although its checksum no longer matches.
  at = putAll(b, b.rootOfs(), at, deleted(named(u"deleted long name.txt", "DELETE~1TXT", 0x20, 15, 10)));
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("\xE5" "HORT   TXT", 0x20, 16, 10)});
  at = putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("SUBDIR     ", 0x10, 17, 0)});
  putAll(b, b.rootOfs(), at, {FatBuilder::shortEntry("UNLISTEDTXT", 0x20, 18, 10)});
  b.putEntry(b.rootOfs(), at, Entry{});  // the end entry hides what follows

  Mounted m = mountImage(b);
  TVolumeItem* root = m.volume->RootItem();
  ASSERT_TRUE(root->addChildren(0));
  EXPECT_EQ(childNames(root), (std::vector<std::string>{"a long name.txt", "LIVE.TXT", "deleted long name.txt",
                                                        "_HORT.TXT", "SUBDIR"}));
  EXPECT_TRUE(child(root, "deleted long name.txt")->isDeleted());
  EXPECT_TRUE(child(root, "SUBDIR")->isContainer());
  EXPECT_EQ(child(root, "LIVE.TXT")->attributes, 0x21);
  EXPECT_EQ(child(root, "a long name.txt")->entryIndex, 7);  // after its two long-name entries

  m.volume->parseDeleted = false;
  root->clearChildren();
  ASSERT_TRUE(root->addChildren(0));
  EXPECT_EQ(childNames(root), (std::vector<std::string>{"a long name.txt", "LIVE.TXT", "SUBDIR"}));
}

TEST(FatDirParser, EntryFieldsAndTimes) {
  FatBuilder b(TFatType::FAT16, 5000);
  // 2021-03-04 05:06:08, created 2020-09-13 12:26:40, accessed 2020-09-13.
  Entry e = FatBuilder::shortEntry("TIMES   TXT", 0x01, 0x0042, 1234);
  fatPut16(e.data() + 24, static_cast<uint16_t>((41 << 9) | (3 << 5) | 4));
  fatPut16(e.data() + 22, static_cast<uint16_t>((5 << 11) | (6 << 5) | 4));
  fatPut16(e.data() + 16, static_cast<uint16_t>((40 << 9) | (9 << 5) | 13));
  fatPut16(e.data() + 14, static_cast<uint16_t>((12 << 11) | (26 << 5) | 20));
  fatPut16(e.data() + 18, static_cast<uint16_t>((40 << 9) | (9 << 5) | 13));
  b.putEntry(b.rootOfs(), 0, e);
  Mounted m = mountImage(b);
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  TFATVolumeItem* item = child(m.volume->RootItem(), "TIMES.TXT");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->firstCluster, 0x42u);
  EXPECT_EQ(item->getID(), 0x42);
  EXPECT_EQ(item->size, 1234);
  EXPECT_EQ(item->getSize(), 1234);
  EXPECT_EQ(item->getParentID(), 0);
  EXPECT_EQ(item->getAttributesText(), "(1) , Read only");
  // Local time with the start-up bias, which is none here.
  ASSERT_EQ(TimeZoneBias(), 0);
  EXPECT_EQ(item->getModifiedTime(), 1614834368);
  EXPECT_EQ(item->getCreationTime(), 1600000000);
  EXPECT_EQ(item->getAccessTime(), 1599998400);  // noon of the access day
}

// The creation time's 10 ms count (byte 13, 0 to 199) holds the odd second
// the two-second time field cannot; the kernel's vfat driver writes it for
// every entry it makes. A count out of range adds nothing.
TEST(FatDirParser, CreationTimeTakesItsOddSecondFromTheTenMillisecondCount) {
  const std::pair<uint8_t, uint32_t> rows[] = {
      {0, 1600000000}, {99, 1600000000}, {100, 1600000001}, {150, 1600000001}, {199, 1600000001}, {200, 1600000000}};
  for (const auto& [tenMs, created] : rows) {
    SCOPED_TRACE(static_cast<int>(tenMs));
    FatBuilder b(TFatType::FAT16, 5000);
    // Created 2020-09-13 12:26:40 and the count.
    Entry e = FatBuilder::shortEntry("TIMES   TXT", 0x20, 0x0042, 10);
    fatPut16(e.data() + 16, static_cast<uint16_t>((40 << 9) | (9 << 5) | 13));
    fatPut16(e.data() + 14, static_cast<uint16_t>((12 << 11) | (26 << 5) | 20));
    e[13] = tenMs;
    b.putEntry(b.rootOfs(), 0, e);
    Mounted m = mountImage(b);
    ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
    TFATVolumeItem* item = child(m.volume->RootItem(), "TIMES.TXT");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->created, created);
  }
}

TEST(FatDirParser, DotEntriesAndParentClusters) {
  FatBuilder b(TFatType::FAT16, 5000);
  b.putEntry(b.rootOfs(), 0, FatBuilder::shortEntry("FOLDER     ", 0x10, 50, 0));
  b.setEntry(50, b.eoc());
  const int64_t dir = b.clusterOfs(50);
  putAll(b, dir, 0,
         {FatBuilder::shortEntry(".          ", 0x10, 50, 0), FatBuilder::shortEntry("..         ", 0x10, 0, 0),
          FatBuilder::shortEntry("INNER   TXT", 0x20, 51, 10)});
  b.setEntry(51, b.eoc());
  Mounted m = mountImage(b);
  TFATDirParser parser(m.volume.get(), 512, 50, 0, true, true);
  EXPECT_EQ(parser.dotCluster, 50u);
  EXPECT_EQ(parser.dotDotCluster, 0u);  // ".." names cluster 0, which fails the first-cluster test
  ASSERT_EQ(parser.records.size(), 1u);
  EXPECT_EQ(parser.records[0].item->dirCluster, 50u);
  EXPECT_EQ(parser.records[0].item->parentCluster, 0u);

  ASSERT_TRUE(m.volume->RootItem()->addChildren(1));
  TFATVolumeItem* folder = child(m.volume->RootItem(), "FOLDER");
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(folder->children.count(), 1u);  // depth 1 listed the folder too
  auto* inner = dynamic_cast<TFATVolumeItem*>(folder->children.get(0));
  EXPECT_EQ(inner->parentCluster, 50u);
  EXPECT_EQ(inner->getParentID(), 50);
  EXPECT_EQ(inner->getEntryOffset(), dir + 2 * 32);
}

// ---------------------------------------------------------------------------
// Where directory walks end

TEST(FatDirParser, RootDirectoryWithoutEndIsReadOn) {
  FatBuilder b(TFatType::FAT16, 5000, 1, 16);  // a root of one sector
  for (int i = 0; i < 16; ++i) {
    char name[12];
    std::snprintf(name, sizeof name, "ROOT%02d  TXT", i);
    b.putEntry(b.rootOfs(), i, FatBuilder::shortEntry(name, 0x20, 100 + i, 10));
  }
  b.putEntry(b.dataOfs(), 0, FatBuilder::shortEntry("AFTER   TXT", 0x20, 200, 10));
  Mounted m = mountImage(b);
  TFATDirParser parser(m.volume.get(), 512, 0, b.rootOfs(), true, true);
  EXPECT_EQ(parser.records.size(), 17u);
  EXPECT_EQ(parser.records.back().item->Name, "AFTER.TXT");
  EXPECT_EQ(parser.dirEndOfs, b.rootOfs() + 17 * 32);
  // The mount's label pass reads the first block only.
  TFATDirParser first(m.volume.get(), 512, 0, b.rootOfs(), true, false);
  EXPECT_EQ(first.records.size(), 16u);
}

TEST(FatDirParser, ChainEndsAtEndFreeOrBadEntriesAndLoopsEnd) {
  // A folder of two full clusters; what follows the chain's end must not be read.
  auto fullCluster = [](FatBuilder& b, uint32_t c, const char* prefix) {
    for (int i = 0; i < 16; ++i) {
      char name[12];
      std::snprintf(name, sizeof name, "%s%02d   TXT", prefix, i);
      b.putEntry(b.clusterOfs(c), i, FatBuilder::shortEntry(name, 0x20, 1000 + i, 10));
    }
  };
  struct Case {
    const char* what;
    uint32_t endValue;  // entry of cluster 51
    size_t expected;
  };
  for (const Case& c : {Case{"end of chain", 0xFFFF, 32}, Case{"free", 0, 32}, Case{"bad", 0xFFF7, 32},
                        Case{"back to the start", 50, 32}, Case{"onto itself", 51, 32},
                        Case{"past the last cluster", 5002, 32}, Case{"below 2", 1, 32}}) {
    SCOPED_TRACE(c.what);
    FatBuilder b(TFatType::FAT16, 5000);
    fullCluster(b, 50, "AAA");
    fullCluster(b, 51, "BBB");
    fullCluster(b, 52, "CCC");
    b.setEntry(50, 51);
    b.setEntry(51, c.endValue);
    b.setEntry(52, b.eoc());
    if (c.endValue == 5002) {
      // The disk goes on past the volume, with entries where a cluster 5002 would lie.
      b.img.resize(b.img.size() + 512);
      fullCluster(b, 5002, "DDD");
    }
    Mounted m = mountImage(b);
    LogCapture log;
    TFATDirParser parser(m.volume.get(), 512, 50, 0, true, true);
    EXPECT_EQ(parser.records.size(), c.expected);
    if (c.endValue == 50 || c.endValue == 51) {
      EXPECT_TRUE(log.has(TLogLevel::WARNING, "directory chain comes back to cluster")) << log.dump();
    }
  }
}

TEST(FatDirParser, EntriesPastTheFirstClusterKnowWhereTheyLie) {
  FatBuilder b(TFatType::FAT16, 5000);
  b.putEntry(b.rootOfs(), 0, FatBuilder::shortEntry("FOLDER     ", 0x10, 50, 0));
  // The folder runs 50 -> 70; its second cluster holds a deleted long-name file.
  b.chain({50, 70});
  putAll(b, b.clusterOfs(50), 0,
         {FatBuilder::shortEntry(".          ", 0x10, 50, 0), FatBuilder::shortEntry("..         ", 0x10, 0, 0)});
  for (int i = 2; i < 16; ++i) {
    char name[12];
    std::snprintf(name, sizeof name, "FILE%02d  TXT", i);
    b.putEntry(b.clusterOfs(50), i, FatBuilder::shortEntry(name, 0x20, 100 + i, 10));
  }
  putAll(b, b.clusterOfs(70), 0, {FatBuilder::shortEntry("KEEP    TXT", 0x20, 200, 10)});
  putAll(b, b.clusterOfs(70), 1, deleted(named(u"second cluster.txt", "SECOND~1TXT", 0x20, 201, 10)));
  Mounted m = mountImage(b);
  ASSERT_TRUE(m.volume->RootItem()->addChildren(1));
  TVolumeItem* folder = m.volume->RootItem()->children.get(0);
  TFATVolumeItem* gone = child(folder, "second cluster.txt");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->entryIndex, 16 + 3);
  EXPECT_EQ(gone->getEntryOffset(), b.clusterOfs(70) + 3 * 32);

  // And its wipe reaches it there.
  TWipeParams params(nullptr, 0);
  EXPECT_EQ(gone->wipe(params), 0);
  const std::vector<uint8_t>& after = m.disk->bytes();
  for (int k = 1; k <= 3; ++k) {
    const uint8_t* e = after.data() + b.clusterOfs(70) + k * 32;
    EXPECT_EQ(e[0], 0xE5);
    EXPECT_TRUE(std::all_of(e + 1, e + 32, [](uint8_t x) { return x == 0; })) << k;
  }
  EXPECT_EQ(after[b.clusterOfs(70) + 1], 'E');  // KEEP.TXT untouched
}

// ---------------------------------------------------------------------------
// Items

TEST(FatItem, AttributesText) {
  struct Case {
    uint16_t attr;
    const char* text;
  };
  const Case cases[] = {{0x21, "(33) , Read only, Archive"},
                        {0x0F, "(15) , Long filename"},
                        {0x00, "(0) "},
                        {0x3F, "(63) , Long filename"},
                        {0x16, "(22) , Hidden, System, SubDir"},
                        {0x08, "(8) , Volume"}};
  for (const Case& c : cases) {
    TFATVolumeItem item("x", false, nullptr);
    item.attributes = c.attr;
    EXPECT_EQ(item.getAttributesText(), c.text);
  }
}

TEST(FatItem, StoreRecordRoundTrip) {
  FatBuilder b(TFatType::FAT16, 5000);
  Mounted m = mountImage(b);
  TFATVolumeItem item("a file.txt", false, m.volume.get());
  item.dataOfs = 0x123456789;
  item.firstCluster = 0x0ABCDEF1;
  item.dirCluster = 7;
  item.parentCluster = 8;
  item.modified = -5;  // beyond 2038 as unsigned seconds
  item.created = 1600000000;
  item.accessed = 1600041600;
  item.size = 0xFFFFFFFF;
  item.attributes = 0x27;
  item.entryIndex = 65535;
  item.setStatus(TVolumeItemStatus::DELETED, true);
  item.statisticsVolume = m.volume.get();

  TMemoryStream stream;
  item.WriteToStream(0, 0, stream, nullptr);
  EXPECT_EQ(stream.size(), item.GetStreamSize());
  TDummyVolumeItem plain("a file.txt", false, nullptr);
  plain.setStatus(TVolumeItemStatus::DELETED, true);
  EXPECT_EQ(item.GetStreamSize(), plain.GetStreamSize() + 44);
  EXPECT_EQ(m.volume->profItemWrites, 1);
  stream.seek(0, TSeekOrigin::soBeginning);
  TFATVolumeItem back("", false, m.volume.get());
  back.ReadFromStream(0, 0, stream, nullptr);
  EXPECT_TRUE(back.IsEqual(item));
  EXPECT_TRUE(item.IsEqual(back));
  back.entryIndex = 1;
  EXPECT_FALSE(back.IsEqual(item));

  // Without a statistics volume the counters stay.
  TFATVolumeItem quiet("q", false, m.volume.get());
  TMemoryStream s2;
  quiet.WriteToStream(0, 0, s2, nullptr);
  EXPECT_EQ(m.volume->profItemWrites, 1);
  EXPECT_EQ(s2.size(), quiet.GetStreamSize());
}

TEST(FatItem, PostSaveRestoresTimesAndReadOnly) {
  TempDir dir;
  const std::string path = dir.file("saved.txt");
  writeFile(path, "data");
  TFATVolumeItem item("saved.txt", false, nullptr);
  item.modified = 1614834368;  // 2021-03-04 05:06:08 UTC
  item.accessed = 1599998400;
  item.created = 1600000000;
  item.attributes = faReadOnlyAttr | faArchiveAttr;
  item.PostSave(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834368);
  EXPECT_EQ(st.st_atime, 1599998400);
  EXPECT_EQ(st.st_mode & 0222, 0u);

  // Times beyond 2038 are unsigned 32-bit seconds.
  const std::string late = dir.file("late.txt");
  writeFile(late, "x");
  TFATVolumeItem lateItem("late.txt", false, nullptr);
  lateItem.modified = static_cast<int32_t>(static_cast<uint32_t>(4102444800u));  // 2100-01-01
  lateItem.attributes = faArchiveAttr;
  lateItem.PostSave(late);
  ASSERT_EQ(::stat(late.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 4102444800);
  EXPECT_NE(st.st_mode & 0200, 0u);
}

// ---------------------------------------------------------------------------
// Wipe

TEST(FatWipe, EntryInBufferMatchesNameAndDeletionMark) {
  std::vector<uint8_t> buffer(512, 0);
  auto entries = deleted(named(u"deleted long name.txt", "DELETE~1TXT", 0x20, 15, 10));
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(buffer.data() + 64 + 32 * i, entries[i].data(), 32);
  const int64_t shortAt = 64 + 2 * 32;
  std::memcpy(buffer.data() + 32, FatBuilder::shortEntry("OTHER   TXT", 0x20, 9, 9).data(), 32);

  TFATVolumeItem wrongName("another name.txt", false, nullptr);
  EXPECT_EQ(wrongName.wipeEntryInBuffer(buffer.data(), 512, shortAt), 0);
  TFATVolumeItem item("deleted long name.txt", false, nullptr);
  EXPECT_EQ(item.wipeEntryInBuffer(buffer.data(), 512, shortAt - 32), 0);  // a long-name entry
  EXPECT_EQ(item.wipeEntryInBuffer(buffer.data(), 512, 500), 0);           // no room for an entry
  EXPECT_EQ(item.wipeEntryInBuffer(buffer.data(), 512, shortAt), 3);
  for (int k = 0; k < 3; ++k) {
    const uint8_t* e = buffer.data() + 64 + 32 * k;
    EXPECT_EQ(e[0], 0xE5);
    EXPECT_TRUE(std::all_of(e + 1, e + 32, [](uint8_t x) { return x == 0; }));
  }
  EXPECT_EQ(buffer[33], 'T');  // the entry before the long name is not touched

  // A live entry, and a deleted "." entry, are never cleared.
  std::vector<uint8_t> live(64, 0);
  std::memcpy(live.data(), FatBuilder::shortEntry("LIVE    TXT", 0x20, 3, 3).data(), 32);
  TFATVolumeItem liveItem("LIVE.TXT", false, nullptr);
  EXPECT_EQ(liveItem.wipeEntryInBuffer(live.data(), 64, 0), 0);
  // A deleted short name alone is matched by its display name.
  live[0] = 0xE5;
  TFATVolumeItem shortItem("_IVE.TXT", false, nullptr);
  EXPECT_EQ(shortItem.wipeEntryInBuffer(live.data(), 64, 0), 1);
}

TEST(FatWipe, DeletedFolderAndItsChildren) {
  FatBuilder b(TFatType::FAT16, 5000);
  putAll(b, b.rootOfs(), 0, deleted(named(u"Old Folder", "OLDFOL~1   ", 0x10, 50, 0)));
  putAll(b, b.clusterOfs(50), 0,
         {FatBuilder::shortEntry(".          ", 0x10, 50, 0), FatBuilder::shortEntry("..         ", 0x10, 0, 0)});
  putAll(b, b.clusterOfs(50), 2, deleted(named(u"inner one.txt", "INNERO~1TXT", 0x20, 60, 10)));
  putAll(b, b.clusterOfs(50), 4, deleted({FatBuilder::shortEntry("INNER2  TXT", 0x20, 61, 10)}));
  putAll(b, b.rootOfs(), 2, {FatBuilder::shortEntry("LIVE    TXT", 0x20, 70, 10)});
  b.setEntry(70, b.eoc());

  // First with one child that cannot be wiped: the folder keeps its entry.
  {
    Mounted m = mountImage(b);
    ASSERT_TRUE(m.volume->RootItem()->addChildren(1));
    TVolumeItem* folder = m.volume->RootItem()->findChild("Old Folder");
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(folder->children.count(), 2u);
    folder->children.get(1)->Name = "renamed";
    TWipeParams params(nullptr, 0);
    LogCapture log;
    EXPECT_NE(folder->wipe(params), 0);
    EXPECT_TRUE(log.has(TLogLevel::INFO, "wiping deleted or lost FAT folder: "));
    EXPECT_EQ(folder->children.count(), 1u);
    EXPECT_EQ(m.disk->bytes()[b.rootOfs() + 1], 'O');  // the folder's long-name entry is still there
    EXPECT_EQ(params.itemsProcessed, 1);
  }
  // Then all of it.
  Mounted m = mountImage(b);
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  TVolumeItem* folder = m.volume->RootItem()->findChild("Old Folder");
  int reports = 0;
  TWipeParams params(nullptr, 0);
  params.onItemReport = [&](TBaseObject*, TGeneralParams&) { ++reports; };
  EXPECT_EQ(folder->wipe(params), 0);  // loads its children itself
  EXPECT_TRUE(folder->hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_EQ(folder->children.count(), 0u);
  EXPECT_EQ(params.itemsProcessed, 3);
  EXPECT_EQ(params.bytesProcessed, 20);
  EXPECT_EQ(reports, 3);
  const auto& bytes = m.disk->bytes();
  for (int64_t at : {b.rootOfs(), b.rootOfs() + 32, b.clusterOfs(50) + 64, b.clusterOfs(50) + 96,
                     b.clusterOfs(50) + 128}) {
    EXPECT_EQ(bytes[at], 0xE5) << at;
    EXPECT_TRUE(std::all_of(bytes.begin() + at + 1, bytes.begin() + at + 32, [](uint8_t x) { return x == 0; })) << at;
  }
  EXPECT_EQ(bytes[b.rootOfs() + 64], 'L');

  // A live item goes to the wipe of the running system, which refuses it here.
  LogCapture log;
  TVolumeItem* live = m.volume->RootItem()->findChild("LIVE.TXT");
  ASSERT_NE(live, nullptr);
  TWipeParams liveParams(nullptr, 0);
  EXPECT_EQ(live->wipe(liveParams), 20);
  EXPECT_TRUE(log.contains("wiping item with OS methods"));
}

// A folder whose children all went but whose own entry no longer holds its
// name (or cannot be read) keeps that entry: its row says not wiped.
TEST(FatWipe, FolderWhoseEntryIsNotItsOwnIsNotReportedWiped) {
  FatBuilder b(TFatType::FAT16, 5000);
  putAll(b, b.rootOfs(), 0, deleted(named(u"Old Folder", "OLDFOL~1   ", 0x10, 50, 0)));
  putAll(b, b.clusterOfs(50), 0,
         {FatBuilder::shortEntry(".          ", 0x10, 50, 0), FatBuilder::shortEntry("..         ", 0x10, 0, 0)});
  putAll(b, b.clusterOfs(50), 2, deleted({FatBuilder::shortEntry("INNER2  TXT", 0x20, 61, 10)}));
  Mounted m = mountImage(b);
  ASSERT_TRUE(m.volume->RootItem()->addChildren(1));
  TVolumeItem* folder = m.volume->RootItem()->findChild("Old Folder");
  ASSERT_NE(folder, nullptr);
  folder->Name = "Another Folder";
  std::vector<int32_t> rows;
  TWipeParams params(nullptr, 0);
  params.onItemReport = [&](TBaseObject*, TGeneralParams& p) { rows.push_back(static_cast<TWipeParams&>(p).itemError); };
  EXPECT_EQ(folder->wipe(params), 20);
  EXPECT_FALSE(folder->hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_EQ(folder->children.count(), 0u);  // the child itself went
  EXPECT_EQ(rows, (std::vector<int32_t>{0, 20}));
  EXPECT_EQ(m.disk->bytes()[b.rootOfs() + 1], 'O');  // the folder's long-name entry is still there
  EXPECT_EQ(params.itemsProcessed, 1);
}

TEST(FatWipe, ReadOnlyDiskReportsCode3) {
  FatBuilder b(TFatType::FAT16, 5000);
  putAll(b, b.rootOfs(), 0, deleted({FatBuilder::shortEntry("GONE    TXT", 0x20, 60, 10)}));
  TempDir dir;
  writeFile(dir.file("ro.img"), std::string(b.img.begin(), b.img.end()));
  TRawFileDisk disk(dir.file("ro.img"));
  ASSERT_TRUE(disk.open(false));
  TFATVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, true));
  ASSERT_TRUE(volume.RootItem()->addChildren(0));
  TVolumeItem* gone = volume.RootItem()->findChild("_ONE.TXT");
  ASSERT_NE(gone, nullptr);
  LogCapture log;
  TWipeParams params(nullptr, 0);
  EXPECT_EQ(gone->wipe(params), 3);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Wipe error: Could not write FAT entries to disk"));
  EXPECT_FALSE(gone->hasStatus(TVolumeItemStatus::WIPED));
  disk.close();
  EXPECT_EQ(readFile(dir.file("ro.img")), std::string(b.img.begin(), b.img.end()));

  // A cancelled job does nothing.
  TWipeParams cancelled(nullptr, 0);
  cancelled.cancelled = true;
  cancelled.itemError = 20;
  EXPECT_EQ(gone->wipe(cancelled), 20);
}

// ---------------------------------------------------------------------------
// A folder entry that points at its own folder (found by fuzzing): LOOP holds
// FILE.TXT and SUB, and SUB's first cluster is LOOP's.

namespace {

std::vector<uint8_t> loopImage() {
  std::string bytes;
  std::string err;
  const std::string gz = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_fat/data/fatsave-dir-cycle.img.gz";
  EXPECT_EQ(runProgram({"gzip", "-dc", gz}, bytes, &err), 0) << err;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TVolumeItem* childNamed(TVolumeItem& folder, const std::string& name) {
  for (uint32_t i = 0; i < folder.children.count(); ++i)
    if (folder.children.get(i)->Name == name) return folder.children.get(i);
  return nullptr;
}

// Regular files under a folder, by path relative to it.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), folder).string());
  return out;
}

// The reproducer mounted, with LOOP listed in its root.
class FatLoopFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(volume.mount(true, true));
    ASSERT_TRUE(volume.RootItem()->addChildren(0));
    loop = childNamed(*volume.RootItem(), "LOOP");
    ASSERT_NE(loop, nullptr);
  }
  TMemoryDisk disk{loopImage()};
  TFATVolume volume{&disk, nullptr};
  TVolumeItem* loop = nullptr;
};

}  // namespace

TEST_F(FatLoopFolder, FolderLeadingBackIsNotListedAgain) {
  LogCapture log;
  // Listed eagerly many levels deep: SUB is listed, but not SUB's contents.
  ASSERT_TRUE(loop->addChildren(50));
  TVolumeItem* sub = childNamed(*loop, "SUB");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(childNamed(*loop, "FILE.TXT"), nullptr);
  EXPECT_EQ(sub->children.count(), 0u);
  EXPECT_EQ(volume.loopingFolders(), 1);
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder SUB leads back to LOOP"));
  // Opened by hand (a view expanding it), it stays empty.
  EXPECT_FALSE(sub->addChildren(0));
  EXPECT_EQ(volume.loopingFolders(), 2);
}

TEST_F(FatLoopFolder, SavingAFolderLeadingBackWritesEachFileOnce) {
  TVolumeItemList items;
  items.push(loop);
  LogCapture log;

  // The size walk before a save.
  TCalcOverAllSizeParams sizes;
  traverseItemList(items, sizes);
  EXPECT_EQ(sizes.overallCount, 1);
  EXPECT_EQ(sizes.overallSize, childNamed(*loop, "FILE.TXT")->getSize());
  EXPECT_EQ(sizes.foldersLeadingBack, 1);
  EXPECT_TRUE(sizes.folderPath.empty());

  TempDir out;
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = out.path;
  saveItemList(items, params);
  EXPECT_EQ(filesUnder(out.path), std::vector<std::string>{"LOOP/FILE.TXT"});
  EXPECT_FALSE(std::filesystem::exists(out.file("LOOP/SUB")));
  EXPECT_EQ(params.foldersLeadingBack, 1);
  EXPECT_EQ(params.errorCounter, 0);
  EXPECT_EQ(params.depth, 0);
  EXPECT_TRUE(params.folderPath.empty());
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "leads back to a folder above it: not entered"));
  // The file's bytes, as The Sleuth Kit reads them.
  const std::string image = out.file("image.img");
  const std::vector<uint8_t> bytes = loopImage();
  writeFile(image, std::string(bytes.begin(), bytes.end()));
  std::string icat;
  ASSERT_EQ(runProgram({"icat", image, "518"}, icat), 0);
  EXPECT_EQ(readFile(out.file("LOOP/FILE.TXT")), icat);
}
