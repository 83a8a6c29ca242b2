// The building blocks on their own: the size tables, fork parsing and
// mapping, node records of damaged nodes, the comparators, and the stored
// forms of forks, trees and items.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "disk/memorydisk.h"
#include "foundation/bytes.h"
#include "foundation/stream.h"
#include "fs/hfs/hfsformat.h"
#include "fs/hfs/hfsitems.h"
#include "fs/hfs/hfsvolume.h"
#include "tests/fs_hfs/hfstestutil.h"

namespace vantrel {
namespace {

using hfstest::LogCapture;

// Checks the parsing and storing layer of the HFS+ code on byte buffers built in memory, so no
// volume has to be mounted. Helpers write big-endian forks and leaf or index nodes; the tests hand
// them to the parsers and compare extents, mapped offsets and record counts with values worked out
// by hand. The comparators then run on a record parsed from such a node and on a handmade extents
// key. The last tests write forks, a tree and an item to a stream and read them back, and check
// the texts, times and sizes an item reports.
TEST(HfsFormat, NodeAndAllocationBlockSizeTables) {
  for (int64_t n : {512, 1024, 2048, 4096, 8192, 16384, 32768}) EXPECT_TRUE(isValidNodeSize(n)) << n;
  // 1536 is a multiple of 512 but no power of two, which rules it out as a node size; as an
  // allocation block size the same number is accepted below.
  for (int64_t n : {0, 256, 1536, 65536, -512}) EXPECT_FALSE(isValidNodeSize(n)) << n;

  TMemoryDisk disk512(std::vector<uint8_t>(4096), 512);
  TMemoryDisk disk2048(std::vector<uint8_t>(8192), 2048);
  const struct {
    int64_t size;
    TDisk* disk;
    bool valid;
  } cases[] = {
      {512, &disk512, true},   {1536, &disk512, true},  {65536, &disk512, true},   {1000, &disk512, false},
      {256, &disk512, false},  {131072, &disk512, false}, {4096, &disk2048, true},
      // Reads go by the byte: blocks smaller than the disk's are read too.
      {512, &disk2048, true},  {1024, &disk2048, true},  {1000, &disk2048, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(THFSVolume::isValidAllocBlockSize(c.size, c.disk), c.valid) << c.size << " on " << c.disk->getBlockSize();
}

// Builds the 80 bytes of a fork: logical size at 0, total blocks at 12, then eight pairs of start
// block and block count from 16. Unused pairs stay zero, and pairs past the eighth are dropped
// because the buffer ends there.
std::vector<uint8_t> forkData(uint64_t logical, uint32_t totalBlocks,
                              std::vector<std::pair<uint32_t, uint32_t>> extents) {
  std::vector<uint8_t> f(80);
  PutBe64(f.data(), logical);
  PutBe32(f.data() + 12, totalBlocks);
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    PutBe32(f.data() + 16 + 8 * i, extents[i].first);
    PutBe32(f.data() + 20 + 8 * i, extents[i].second);
  }
  return f;
}

TEST(HfsFormat, ForkParseAndMapping) {
  TMemoryDisk disk(std::vector<uint8_t>(1 << 16), 512);
  THFSVolume volume(&disk, nullptr);
  // The volume is never mounted, so the block size that turns block numbers into byte offsets has
  // to be set by hand.
  volume.allocBlockSize = 1024;
  // The capture has to exist before the fork is built, since the correction of totalBlocks is
  // logged while parsing.
  LogCapture log;
  // An extent of 0 blocks is left out; totalBlocks above the sum is cut to it.
  const auto raw = forkData(5000, 99, {{10, 2}, {50, 0}, {20, 3}});
  THFSForkData fork(&volume, raw.data());
  ASSERT_EQ(fork.extents->size(), 2u);
  EXPECT_EQ(fork.totalBlocks, 5u);
  EXPECT_TRUE(log.contains("parse correcting totalBlocks (5 instead 99)"));

  int64_t at = 0;
  int64_t run = 0;
  // The run is what is left of the extent holding the offset, not of the whole fork: offset 0
  // gives 2048 bytes although the fork maps 5120.
  ASSERT_TRUE(fork.getVolumeOfs(at, run, 0));
  EXPECT_EQ(at, 10 * 1024);
  EXPECT_EQ(run, 2 * 1024);
  // The last byte of the first extent, then the first of the second.
  ASSERT_TRUE(fork.getVolumeOfs(at, run, 2 * 1024 - 1));
  EXPECT_EQ(at, 12 * 1024 - 1);
  EXPECT_EQ(run, 1);
  // Offset 2053 lies 5 bytes into the second extent, so it maps to 20 * 1024 + 5 = 20485 with 3072
  // - 5 = 3067 bytes left.
  ASSERT_TRUE(fork.getVolumeOfs(at, run, 2 * 1024 + 5));
  EXPECT_EQ(at, 20 * 1024 + 5);
  EXPECT_EQ(run, 3 * 1024 - 5);
  // The first block after the last extent is not mapped.
  EXPECT_FALSE(fork.getVolumeOfs(at, run, 5 * 1024));
  EXPECT_TRUE(log.contains("tried to map behind physical end of file"));

  // In an extent record both numbers must be non-zero.
  std::vector<uint8_t> record(64);
  // The pairs are (7,1), (0,4), (9,0) and (30,2), followed by four of zeros. Only the first and
  // the fourth have both numbers set, which leaves two extents and 1 + 2 = 3 blocks.
  PutBe32(record.data(), 7);
  PutBe32(record.data() + 4, 1);
  PutBe32(record.data() + 8, 0);
  PutBe32(record.data() + 12, 4);
  PutBe32(record.data() + 16, 9);
  PutBe32(record.data() + 20, 0);
  PutBe32(record.data() + 24, 30);
  PutBe32(record.data() + 28, 2);
  THFSForkData overflow;
  overflow.parseExtentRecord(&volume, record.data(), 8);
  ASSERT_EQ(overflow.extents->size(), 2u);
  EXPECT_EQ(overflow.totalBlocks, 3u);
  EXPECT_EQ(overflow.vol, &volume);
}

// A leaf node of 512 bytes with the given records (key, data) laid out after
// the descriptor; the offset table is written as laid out unless a test
// changes it afterwards.
struct NodeBuilder {
  std::vector<uint8_t> node = std::vector<uint8_t>(512);
  int at = 14;
  int count = 0;
  // Appends one record and its entry in the offset table, which grows backwards from the node's
  // end: record 0 at byte 510, record 1 at 508. The key length leaves out its own two bytes, so
  // the name "a" gives 8 and the data starts 10 bytes after the record. Nothing checks for room;
  // the caller must keep the records inside the 512 bytes.
  void add(int64_t parent, const std::u16string& name, const std::vector<uint8_t>& data) {
    const int keyLength = 6 + 2 * static_cast<int>(name.size());
    PutBe16(&node[at], static_cast<uint16_t>(keyLength));
    PutBe32(&node[at + 2], static_cast<uint32_t>(parent));
    PutBe16(&node[at + 6], static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) PutBe16(&node[at + 8 + 2 * i], name[i]);
    PutBe16(&node[512 - 2 * (count + 1)], static_cast<uint16_t>(at));
    at += 2 + keyLength;
    std::memcpy(&node[at], data.data(), data.size());
    at += static_cast<int>(data.size());
    ++count;
    // Marks the node as a leaf (-1 as a signed byte) on every call, so a test that wants an index
    // node must set the byte back to 0 after its last add.
    node[8] = 0xFF;
    PutBe16(&node[10], static_cast<uint16_t>(count));
  }
};

std::vector<uint8_t> threadRecord() {
  std::vector<uint8_t> r(10);
  PutBe16(r.data(), 3);
  return r;
}

TEST(HfsFormat, DamagedNodesStopInsideTheNode) {
  THFSNodeFormat format;
  format.nodeSize = 512;
  std::vector<uint8_t> folder(88);
  PutBe16(folder.data(), 1);
  std::vector<uint8_t> file(248);
  PutBe16(file.data(), 2);

  // The records start at 14, 32 and 130 and the last ends at 388, well before the offset table at
  // 506.
  NodeBuilder good;
  good.add(2, u"", threadRecord());
  good.add(2, u"a", folder);
  good.add(2, u"b", file);
  std::vector<TKeyedRecord> records;
  EXPECT_TRUE(parseNodeRecords(good.node.data(), -1, 3, format, records, nullptr));
  EXPECT_EQ(records.size(), 3u);

  struct Case {
    const char* what;
    uint32_t numRecords;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t kept;
  };
  // Byte 508 holds the offset of record 1, so the damage there leaves record 0 readable and one
  // record is kept. An offset of 511 has no room for the two-byte key length, and a key of 500
  // bytes at offset 32 would end at 534. A table for 60000 records cannot fit in the node, so none
  // is kept.
  const Case cases[] = {
      {"huge numRecords", 60000, [](std::vector<uint8_t>&) {}, 0},
      {"offset inside the descriptor", 3, [](std::vector<uint8_t>& n) { PutBe16(&n[508], 4); }, 1},
      {"offset outside the node", 3, [](std::vector<uint8_t>& n) { PutBe16(&n[508], 600); }, 1},
      {"offset on the last byte", 3, [](std::vector<uint8_t>& n) { PutBe16(&n[508], 511); }, 1},
      {"key length reaching the node end", 3, [](std::vector<uint8_t>& n) { PutBe16(&n[GetBe16(&n[508])], 500); }, 1},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so one case's damage does not reach the next.
    std::vector<uint8_t> n = good.node;
    c.damage(n);
    records.clear();
    EXPECT_FALSE(parseNodeRecords(n.data(), -1, c.numRecords, format, records, nullptr)) << c.what;
    EXPECT_EQ(records.size(), c.kept) << c.what;
  }

  // A file record cut short by the node's end: the record before it stays.
  NodeBuilder shortFile;
  shortFile.add(2, u"", threadRecord());
  // The record starts at 412 and its data at 422, which leaves 90 bytes of the 248 a file record
  // needs.
  shortFile.at = 512 - 100;
  shortFile.add(2, u"c", std::vector<uint8_t>{0, 2});
  records.clear();
  EXPECT_FALSE(parseNodeRecords(shortFile.node.data(), -1, 2, format, records, nullptr));
  EXPECT_EQ(records.size(), 1u);

  // An index record must hold its 4-byte child.
  NodeBuilder index;
  index.add(2, u"x", std::vector<uint8_t>{0, 0, 0, 5});
  index.node[8] = 0;
  records.clear();
  EXPECT_TRUE(parseNodeRecords(index.node.data(), 0, 1, format, records, nullptr));
  EXPECT_EQ(records.size(), 1u);
  // The key of "y" takes 10 bytes from 500, so only 2 bytes remain for the 4-byte child.
  index.at = 512 - 2 - 10;
  index.add(2, u"y", {});
  index.node[8] = 0;
  records.clear();
  EXPECT_FALSE(parseNodeRecords(index.node.data(), 0, 2, format, records, nullptr));
  EXPECT_EQ(records.size(), 1u);
}

TEST(HfsFormat, Comparators) {
  NodeBuilder n;
  n.add(5, u"name", threadRecord());
  THFSNodeFormat format;
  format.nodeSize = 512;
  std::vector<TKeyedRecord> records;
  ASSERT_TRUE(parseNodeRecords(n.node.data(), -1, 1, format, records, nullptr));
  TCatalogFileComparator cat;
  const struct {
    int64_t parent;
    const char* name;
    int32_t sign;
  } catCases[] = {{5, "", 0}, {4, "", -1}, {6, "", 1}, {5, "name", 0}, {5, "nam", -1}, {5, "names", 1}, {5, "z", 1}};
  // The sign tells where the search key stands relative to the record: parent 4 sorts before 5. An
  // empty name matches on the parent alone, and a prefix such as "nam" sorts before "name".
  for (const auto& c : catCases) {
    cat.setKey(c.parent);
    cat.setName(c.name);
    EXPECT_EQ(cat.compare(records[0]), c.sign) << c.parent << " " << c.name;
  }

  std::vector<uint8_t> key(12);
  PutBe16(key.data(), 10);
  key[2] = 0;
  PutBe32(key.data() + 4, 16);
  PutBe32(key.data() + 8, 8);
  TKeyedRecord r;
  r.keyLength = 10;
  // The key pointer skips the length field, so the fork type is its byte 0, the file number starts
  // at 2 and the block at 6. It points into the vector, which must outlive the record.
  r.key = key.data() + 2;
  TExtentsFileComparator ext;
  const struct {
    int64_t file;
    uint8_t type;
    int64_t block;
    int32_t sign;
  } extCases[] = {{16, 0, 8, 0}, {16, 0, 9, 1}, {16, 0, 7, -1}, {15, 0, 100, -1}, {17, 0, 0, 1}, {16, 0xFF, 0, 1}};
  // The block decides last: file 15 sorts before 16 even with block 100, and fork type 0xFF sorts
  // after 0 even with block 0.
  for (const auto& c : extCases) {
    ext.setKey(c.file, c.type, c.block);
    EXPECT_EQ(ext.compare(r), c.sign) << c.file << "/" << int(c.type) << "/" << c.block;
  }
  // A key shorter than an extents key ends a search.
  r.keyLength = 6;
  EXPECT_LT(ext.compare(r), 0);
}

TEST(HfsFormat, StoredForms) {
  TMemoryDisk disk(std::vector<uint8_t>(1 << 16), 512);
  THFSVolume volume(&disk, nullptr);
  const auto raw = forkData(3000, 3, {{10, 2}, {20, 1}});
  THFSForkData fork(&volume, raw.data());
  {
    TMemoryStream s;
    fork.WriteToStream(0, 0, s, nullptr);
    EXPECT_EQ(s.size(), 8 + 8 * 2 + 24);
    EXPECT_EQ(fork.GetStreamSize(), s.size());
    s.setPosition(0);
    THFSForkData back;
    back.ReadFromStream(0, 0, s, nullptr);
    // The volume is not part of the stored form, and equality holds without it.
    EXPECT_TRUE(back.IsEqual(fork));
    EXPECT_EQ(back.vol, nullptr);
  }
  {
    THFSForkData noList;
    noList.extents.reset();
    TMemoryStream s;
    noList.WriteToStream(0, 0, s, nullptr);
    // A missing extent list is stored in 4 bytes, where a list takes 8 plus 8 for each extent.
    EXPECT_EQ(s.size(), 4 + 24);
    EXPECT_EQ(noList.GetStreamSize(), 4 + 24);
  }
  {
    THFSBTree tree(std::make_unique<THFSForkData>(&volume, raw.data()), "CatalogFile", 4);
    tree.nodeSize = 4096;
    tree.rootNode = 7;
    tree.attributes = 6;
    TMemoryStream s;
    tree.WriteToStream(0, 0, s, nullptr);
    EXPECT_EQ(s.size(), tree.GetStreamSize());
    EXPECT_EQ(tree.GetStreamSize(), 4 + fork.GetStreamSize() + TDataManagerObject::GetStringStreamSize("CatalogFile") + 8 + 42);
    s.setPosition(0);
    auto back = THFSBTree::CreateFromStream(nullptr);
    back->ReadFromStream(0, 0, s, nullptr);
    EXPECT_TRUE(back->IsEqual(tree));
  }
  {
    THFSVolumeItem item("file.bin", 42, false, &volume);
    // 5 sets two bits, 1 and 4, and the attribute text checked below has two phrases.
    item.flags = 5;
    // The value is above 2147483647, so it would not survive a signed 32-bit field unchanged.
    item.contentModDate = 3000000000u;
    item.dataFork = std::make_unique<THFSForkData>(&volume, raw.data());
    // The temporary buffer is gone after this statement, so the fork must have taken over its
    // values by then.
    item.resourceFork = std::make_unique<THFSForkData>(&volume, forkData(100, 1, {{30, 1}}).data());
    TMemoryStream s;
    item.WriteToStream(0, 0, s, nullptr);
    EXPECT_EQ(s.size(), item.GetStreamSize());
    s.setPosition(0);
    auto back = THFSVolumeItem::CreateFromStream(&volume);
    back->ReadFromStream(0, 0, s, nullptr);
    EXPECT_TRUE(back->IsEqual(item));
    // A restored item reads through the volume it was restored into.
    auto* restored = dynamic_cast<THFSVolumeItem*>(back.get());
    EXPECT_EQ(restored->dataFork->vol, &volume);
    EXPECT_EQ(item.getAttributesText(), "file is locked and cannot be written to, object has extended attributes");
  }
}

TEST(HfsFormat, ShownValues) {
  THFSVolumeItem item("x", 20, false, nullptr);
  item.dataFork = std::make_unique<THFSForkData>();
  item.resourceFork = std::make_unique<THFSForkData>();
  item.resourceFork->logicalSize = 100;
  // The data fork exists but has size 0, and an empty fork is left out of the text.
  EXPECT_EQ(item.getStreamsText(), "Resource fork (100 bytes)");
  item.dataFork->logicalSize = 7;
  EXPECT_EQ(item.getStreamsText(), "Data fork (7 bytes), Resource fork (100 bytes)");
  item.attributeModDate = 2082844800u;
  item.contentModDate = 2082844801u;
  // A stored time of 2082844800 reads as 0 and one second more as 1, so that number is the
  // distance between the stored and the reported epoch.
  EXPECT_EQ(item.getModifiedTime(), 0);
  EXPECT_EQ(item.getChangeTime(), 1);
  // The size is that of the data fork alone; the 100 bytes of the resource fork do not count.
  EXPECT_EQ(item.getFileSize(), 7);
  // The folder has no forks set, so size and text must cope with their absence.
  THFSVolumeItem folder("d", 30, true, nullptr);
  EXPECT_EQ(folder.getFileSize(), 0);
  EXPECT_EQ(folder.getStreamsText(), "");
}

}  // namespace
}  // namespace vantrel
