// Format-conformance tests of our own writer: the reader's block kinds,
// block cache and directory tables over images that tests/fs_refs/refsbuilder.h
// writes. They show that reader and writer agree on the layouts; no other
// ReFS writer exists on this machine.
#include <gtest/gtest.h>

#include "foundation/stream.h"
#include "fs/refs/refsformat.h"
#include "tests/common/logcapture.h"
#include "tests/fs_refs/refstestutil.h"

namespace vantrel {
namespace {

using namespace refstest;

// A boot sector counts as ReFS when the 8-byte field at byte 3 reads "ReFS" up to its first zero,
// so "ReFS\0xyz" matches while "ReFSX" and "ReF" do not. The sector size at byte 32 matters too:
// 700 is refused, but 0 is accepted and gives a volume size of 0.
TEST(ReFSFormat, BootSectorOEMIsANulTerminatedText) {
  struct Case {
    const char* oem;
    uint32_t bytesPerSector;
    bool matches;
  };
  const Case cases[] = {
      {"ReFS\0\0\0\0", 512, true},  {"ReFS\0xyz", 4096, true}, {"ReFSX\0\0\0", 512, false},
      {"ReF\0\0\0\0\0", 512, false}, {"ReFS\0\0\0\0", 0, true},  {"ReFS\0\0\0\0", 700, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s(512, 0);
    // Copies a fixed 8 bytes, because a string copy would stop at the first zero and lose the
    // "xyz" behind it.
    std::memcpy(s.data() + 3, c.oem, 8);
    // The low byte of the sector count. The expected size is the product of the two fields, for
    // example 10 * 4096 = 40960 bytes.
    s[24] = 10;
    std::memcpy(s.data() + 32, &c.bytesPerSector, 4);
    uint64_t bytes = 0;
    EXPECT_EQ(refs::isReFSBootSector(s.data(), s.size(), &bytes), c.matches) << c.oem << " " << c.bytesPerSector;
    if (c.matches) { EXPECT_EQ(bytes, 10u * c.bytesPerSector); }
  }
  std::vector<uint8_t> shortSector(100, 0);
  EXPECT_FALSE(refs::isReFSBootSector(shortSector.data(), shortSector.size()));
}

TEST(ReFSFormat, NameTerminators) {
  // The samples sit on both edges of the upper range: 0x701 and 0x7FF end a name, while their
  // neighbours 0x700 and 0x800 belong to it.
  for (char16_t c : {u'\0', char16_t(1), char16_t(0x701), char16_t(0x7FF)}) EXPECT_TRUE(refs::isNameTerminator(c));
  for (char16_t c : {char16_t(0x700), char16_t(0x800), u'a'}) EXPECT_FALSE(refs::isNameTerminator(c));
  // A name without terminator stops at the end given.
  const uint8_t text[] = {'a', 0, 'b', 0, 'c', 0};
  // The end is an exclusive byte offset. 'c' occupies bytes 4 and 5, so with an end of 5 only half
  // of it lies inside and it is left out.
  EXPECT_EQ(refs::readTerminatedName(text, 0, 5), u"ab");
}

// SetUp opens the standard image but does not mount it. A test that needs what mounting finds,
// such as the partition or master file table block, has to call mount() itself.
class ReFSBlocks : public ::testing::Test {
 protected:
  void SetUp() override { m = openImage(makeStandardImage().bytes); }
  MountedImage m;
};

// The block is written with six entries, then its count field is overwritten. A count just above
// the limit and a huge one must both leave exactly these six, so the count on disk never drives
// the loop alone.
TEST_F(ReFSBlocks, MasterOffsetCountsAreCapped) {
  for (uint32_t count : {7u, 0x12345u}) {
    Builder b(60);
    b.momb(40, {50, 51, 52, 53, 54, 55});
    std::memcpy(b.at(40, 88), &count, 4);
    MountedImage img = openImage(b.img);
    TReFSBlock_MOMB momb(img.volume.get(), 40);
    EXPECT_TRUE(momb.Valid);
    EXPECT_EQ(momb.entries.size(), 6u) << count;
    EXPECT_EQ(momb.entries[5].blockNr, 55u);
  }
}

// Both blocks get a count of 65536, far above what was written. The object list stops at six of
// the ten entries, while the partition list is bounded by its first empty entry.
TEST_F(ReFSBlocks, MasterFileTableAndPartitionCountsAreCapped) {
  Builder b(120);
  std::vector<std::pair<uint32_t, uint64_t>> objects;
  for (uint32_t i = 0; i < 10; ++i) objects.emplace_back(0x700 + i, 60 + i);
  b.mftmb(50, objects, {{0x900, 99}});
  const uint64_t big = 0x10000;
  std::memcpy(b.at(50, 80), &big, 8);
  b.pmb(55, u"Label");
  std::memcpy(b.at(55, 80), &big, 8);
  MountedImage img = openImage(b.img);
  TReFSBlock_MFTMB mft(img.volume.get(), 50);
  // The object list is checked only after this explicit call, whereas the partition block below
  // has its entries right after construction.
  mft.readContent();
  EXPECT_EQ(mft.objectEntries.size(), 6u);
  // The seventh object entry has no secondary signature: the secondary list is empty.
  EXPECT_TRUE(mft.secondaryEntries.empty());
  TReFSBlock_PMB pmb(img.volume.get(), 55);
  EXPECT_EQ(pmb.entries.size(), 2u);  // both real entries; the walk ends at the first empty one
  EXPECT_EQ(pmb.label, "Label");
}

// Byte 312 holds the length of the first partition entry, which is also the step to the next one.
// A length of 0 would keep the walk on the same entry for good, so a bad length ends the walk and
// the entry itself is not kept.
TEST_F(ReFSBlocks, PartitionEntryWalkStopsAtShortOrOverlongEntries) {
  for (uint32_t length : {0u, 10u, 20000u}) {
    Builder b(60);
    b.pmb(55, u"Label");
    std::memcpy(b.at(55, 312), &length, 4);
    MountedImage img = openImage(b.img);
    TReFSBlock_PMB pmb(img.volume.get(), 55);
    EXPECT_TRUE(pmb.entries.empty()) << length;
    EXPECT_EQ(pmb.labelEntry(), nullptr);
  }
}

// The master file table holds one entry per object id. A later entry for the same id takes its
// place only if its weight is strictly greater.
TEST_F(ReFSBlocks, AddObjectEntryReplacesOnlyByGreaterWeight) {
  TReFSBlock_MFTMB mft(m.volume.get(), 50);
  TReFS_MasterFileTableEntry e;
  e.setObjectId(0x800);
  e.setBlockNr(1);
  e.replaceFlag = 1;
  e.weight = 5;
  mft.addObjectEntry(e);
  // Starting from weight 5 at block 1: weight 6 moves the object to block 2, an equal 6 does not
  // move it to 3, a lower 4 does not move it to 4, and 7 moves it to 5.
  for (auto [weight, block, expected] : {std::tuple{6u, 2u, 2u}, {6u, 3u, 2u}, {4u, 4u, 2u}, {7u, 5u, 5u}}) {
    e.weight = weight;
    e.setBlockNr(block);
    mft.addObjectEntry(e);
    ASSERT_NE(mft.findEntry(false, 0x800), nullptr);
    EXPECT_EQ(mft.findEntry(false, 0x800)->blockNr(), expected) << weight << " " << block;
  }
  // Replacing happens in place; five calls for one id leave one entry.
  EXPECT_EQ(mft.objectEntries.size(), 1u);
}

// The cache is keyed by block kind and number together. Each getBlock adds a reference that needs
// its own releaseBlock, and the block leaves the cache with the last one.
TEST_F(ReFSBlocks, CacheCountsReferences) {
  TReFSVolume& v = *m.volume;
  TReFSBlock* a = v.getBlock(rbkMetadata_DataBlockLink, true, 61);
  TReFSBlock* b = v.getBlock(rbkMetadata_DataBlockLink, true, 61);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->RefCount, 2);
  // The same number as another kind is another block.
  TReFSBlock* other = v.getBlock(rbkMetadata_Partition, true, 61);
  EXPECT_NE(other, a);
  EXPECT_EQ(v.getCachedBlockIndex(a), 0);
  v.releaseBlock(a);
  EXPECT_EQ(a, b);  // still held once: the caller's variable keeps it
  EXPECT_EQ(b->RefCount, 1);
  // The last reference goes here, so releaseBlock clears the variable it was given. It cannot
  // clear a, which still has the old address and must not be followed from here on.
  v.releaseBlock(b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(v.cachedBlockCount(), 1);
  v.releaseBlock(other);
  EXPECT_EQ(v.cachedBlockCount(), 0);
  // Generic blocks: a metadata block names itself, a zero block is none, other values are data.
  TReFSBlock* meta = v.getBlock(rbkUnknown, false, 30);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->Kind, rbkMetadata_Generic);
  v.releaseBlock(meta);
  EXPECT_EQ(v.getBlock(rbkUnknown, false, 399 - 1), nullptr);
  TReFSBlock* data = v.getBlock(rbkUnknown, false, 100);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Kind, rbkCluster_Generic);
  v.releaseBlock(data);
  EXPECT_EQ(v.getBlock(rbkMetadata_DataBlockLink, true, 400), nullptr);  // past the last block
}

// Every block kind written, read back and written again gives the same bytes.
TEST_F(ReFSBlocks, StreamRecordsRoundTripByteForByte) {
  TReFSVolume& v = *m.volume;
  ASSERT_TRUE(v.mount(true, false));
  std::vector<TReFSBlock*> blocks = {v.partitionOffsetBlock.get(), v.masterOffsetBlock.get(),
                                     v.masterFileTableBlock.get(), v.partitionBlock.get()};
  // This takes a reference of its own, given back after the loop; the four blocks above belong to
  // the volume and are not released.
  TReFSBlock_DBL* root = v.getDataBlockLink(true, 60);
  blocks.push_back(root);
  TReFSBlock plain(&v, 100, rbkCluster_Generic);
  blocks.push_back(&plain);
  for (TReFSBlock* b : blocks) {
    ASSERT_NE(b, nullptr);
    TMemoryStream first;
    b->WriteToStream(0, 0, first, nullptr);
    EXPECT_EQ(first.size(), b->GetStreamSize()) << b->className();
    std::unique_ptr<TDataManagerObject> copy;
    // CreateFromStream is a static function of each class, so the copy's class must be picked from
    // the block's real type. The plain TReFSBlock comes last, as the fallback for a block that is
    // none of the special kinds.
    if (dynamic_cast<TReFSBlock_POMB*>(b)) copy = TReFSBlock_POMB::CreateFromStream(nullptr);
    else if (dynamic_cast<TReFSBlock_MOMB*>(b)) copy = TReFSBlock_MOMB::CreateFromStream(nullptr);
    else if (dynamic_cast<TReFSBlock_MFTMB*>(b)) copy = TReFSBlock_MFTMB::CreateFromStream(nullptr);
    else if (dynamic_cast<TReFSBlock_PMB*>(b)) copy = TReFSBlock_PMB::CreateFromStream(nullptr);
    else if (dynamic_cast<TReFSBlock_DBL*>(b)) copy = TReFSBlock_DBL::CreateFromStream(nullptr);
    else copy = TReFSBlock::CreateFromStream(nullptr);
    // Writing left the position at the end of the stream, so the copy would find nothing to read
    // without this.
    first.seek(0, TSeekOrigin::soBeginning);
    copy->ReadFromStream(0, 0, first, nullptr);
    TMemoryStream second;
    copy->WriteToStream(0, 0, second, nullptr);
    EXPECT_EQ(first.bytes(), second.bytes()) << b->className();
  }
  v.releaseBlock(root);
}

// ---------------------------------------------------------------------------
// Directory tables

TEST_F(ReFSBlocks, RootTableEntriesMergesAndGhosts) {
  TReFSBlock_DBL* t = m.volume->getDataBlockLink(true, 60);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->hasFolderHeader());
  ASSERT_EQ(t->folderNames.size(), 2u);
  EXPECT_EQ(t->folderNames[0], u"Docs");
  EXPECT_EQ(t->folderValues[1].objectId(), 0x702u);
  // Files of the table, the reference entry, the ghosts, and the files merged from blocks 62 and 64.
  std::vector<std::u16string> names(t->fileNames.begin(), t->fileNames.end());
  auto has = [&](const std::u16string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has(u"readme.txt"));
  EXPECT_TRUE(has(u"[Reference item] more-tables"));
  // The number in a ghost's name is the length of its entry in hexadecimal: $28 is 40 and $40 is
  // 64.
  EXPECT_TRUE(has(u"[Ghost Reference item $28]"));
  EXPECT_TRUE(has(u"[Ghost Reference item $40]"));
  EXPECT_TRUE(has(u"extra.dat"));
  EXPECT_TRUE(has(u"ghosted.txt"));
  EXPECT_EQ(std::count(names.begin(), names.end(), u"readme.txt"), 1);  // the duplicate was skipped
  // These lists run in parallel: one index names the same file in each of them, which is why the
  // result of findFileByName can index fileRecords below.
  EXPECT_EQ(t->nameEntries.size(), t->fileHeads.size());
  const int32_t big = t->findFileByName(u"big.bin");
  // A name that is not found gives a negative index, which the cast to size_t would turn into a
  // huge one, so this has to stop the test.
  ASSERT_GE(big, 0);
  const auto& r = t->fileRecords[static_cast<size_t>(big)];
  EXPECT_EQ(r.fileSize, static_cast<uint64_t>(3 * kBlock + 123));
  ASSERT_GE(r.extents.size(), 3u);  // two leaves and the terminating node
  EXPECT_EQ(r.extents[0].length(), 48u);
  EXPECT_EQ(r.extents[1].firstFileBlock(), 2u);
  const int32_t gone = t->findFileByName(u"gone.txt");
  ASSERT_GE(gone, 0);
  EXPECT_EQ(t->fileRecords[static_cast<size_t>(gone)].marker, 184u);
  EXPECT_EQ(t->fileRecords[static_cast<size_t>(gone)].extents[0].leafFlags(), 0x100004u);
  m.volume->releaseBlock(t);
}

// The volume is not mounted here, so the name, the parent and the object id can only come from the
// header in block 61, not from the folder entry that leads to it.
TEST_F(ReFSBlocks, NamedFolderHeader) {
  TReFSBlock_DBL* t = m.volume->getDataBlockLink(true, 61);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->hasFolderHeader());
  EXPECT_EQ(t->folderName, u"Docs");
  EXPECT_EQ(t->parentObjectId(), 0x600u);
  EXPECT_EQ(t->headerObjectId, 0x701u);
  EXPECT_EQ(t->fileNames.size(), 2u);
  m.volume->releaseBlock(t);
}

// Small tables built case by case.
class ReFSTables : public ::testing::Test {
 protected:
  Builder b{80};
  // Opens the builder's current bytes as a new image, so parse() must be called again after each
  // change to b. The new image replaces the volume in m, and tables from an earlier call must not
  // be used afterwards.
  TReFSBlock_DBL* parse(uint64_t nr = 60) {
    m = openImage(b.img);
    return m.volume->getDataBlockLink(true, static_cast<int64_t>(nr));
  }
  // Kept as a member so that the volume outlives parse(); the table it returns belongs to that
  // volume's cache.
  MountedImage m;
};

// A name entry counts only when its file entry comes next. Were "lonely" kept, it would take index
// 0 and every later name would stand beside the wrong file.
TEST_F(ReFSTables, NameEntryFollowedByFolderEntryIsDropped) {
  size_t pos = b.table(60, 0x701, true, u"T", 0x600);
  pos = b.nameEntry(60, pos, u"lonely");
  pos = b.folderEntry(60, pos, u"Sub", 0x702);
  pos = b.nameEntry(60, pos, u"kept");
  pos = b.fileEntry(60, pos, u"kept", {}, {});
  TReFSBlock_DBL* t = parse();
  ASSERT_EQ(t->nameEntries.size(), 1u);
  EXPECT_EQ(t->nameEntryNames[0], u"kept");
  EXPECT_EQ(t->fileNames[0], u"kept");
  EXPECT_EQ(t->folderNames.size(), 1u);
}

TEST_F(ReFSTables, NameAt60AndGhost40OfTypeFolder) {
  size_t pos = b.table(60, 0x701, true, u"T", 0x600);
  pos = b.nameEntry(60, pos, u"moved", true);
  pos = b.fileEntry(60, pos, u"moved", {}, {});
  pos = b.ghost40(60, pos, {61}, /*type=*/2);
  // The ghost refers to this empty table, so merging it adds no files and the count below stays at
  // two.
  b.table(61, 0x701, false, u"", 0);
  TReFSBlock_DBL* t = parse();
  EXPECT_EQ(t->nameEntryNames[0], u"moved");
  EXPECT_TRUE(t->folderNames.empty());  // the length-40 entry is a ghost whatever its type
  ASSERT_EQ(t->fileNames.size(), 2u);
  EXPECT_EQ(t->fileNames[1], u"[Ghost Reference item $28]");
}

// The last argument of table() decides what happens after a bad length: with 0 the table ends
// there and "after" is lost, with 100 the parser searches on and finds it.
TEST_F(ReFSTables, ImplausibleEntryEndsTableOrResynchronises) {
  for (uint64_t limit : {0ull, 100ull}) {
    // The builder is shared by both rounds, so it starts afresh each time.
    b = Builder(80);
    size_t pos = b.table(60, 0x701, true, u"T", 0x600, 0, limit);
    const uint32_t huge = 9000;
    b.put32(b.at(60, pos), huge);  // implausible length, no plausible head at its own place
    // Leaves a gap before the next real entry, which the parser can only cross by searching, since
    // the length it read is useless.
    pos += 24;
    pos = b.nameEntry(60, pos, u"after");
    pos = b.fileEntry(60, pos, u"after", {}, {});
    TReFSBlock_DBL* t = parse();
    EXPECT_EQ(t->fileNames.size(), limit == 0 ? 0u : 1u) << limit;
  }
}

TEST_F(ReFSTables, EntriesPastTheBlockEndTheTable) {
  size_t pos = b.table(60, 0x701, true, u"T", 0x600);
  pos = b.nameEntry(60, pos, u"pad", false, 7000);  // dropped (no file entry follows), moves far on
  pos = b.nameEntry(60, pos, u"a");
  pos = b.fileEntry(60, pos, u"a", {}, {});
  // An entry whose length runs past the block, and one shorter than a head.
  for (uint32_t length : {8000u, 12u}) {
    // pos does not move, so the second round overwrites the head of the first. The file "a" before
    // it must survive both.
    b.head(b.at(60, pos), length, 1);
    TReFSBlock_DBL* t = parse();
    EXPECT_EQ(t->fileNames.size(), 1u) << length;
    // Released while its volume still exists; the next parse() replaces that volume.
    m.volume->releaseBlock(t);
  }
}

// Block 60 gives "same" and the reference entry. Merging block 61 then skips its "same" and
// appends "new", which therefore lands at index 2.
TEST_F(ReFSTables, ShortReferenceMergesWithoutDuplicates) {
  size_t pos = b.table(60, 0x701, true, u"T", 0x600);
  pos = b.nameEntry(60, pos, u"same");
  pos = b.fileEntry(60, pos, u"same", {}, {});
  pos = b.nameEntry(60, pos, u"ref");
  pos = b.referenceEntry(60, pos, u"ref", {61});
  pos = b.table(61, 0x701, false, u"", 0);
  pos = b.nameEntry(61, pos, u"same");
  pos = b.fileEntry(61, pos, u"same", {}, {});
  pos = b.nameEntry(61, pos, u"new");
  pos = b.fileEntry(61, pos, u"new", {}, {});
  TReFSBlock_DBL* t = parse();
  ASSERT_EQ(t->fileNames.size(), 3u);
  EXPECT_EQ(t->fileNames[1], u"[Reference item] ref");
  // The reference entry stays in the lists to keep the indexes in step, and this mark makes
  // addItemsToFolder leave it out: three entries, two items.
  EXPECT_EQ(t->nameEntries[1].notListed(), 1u);
  EXPECT_EQ(t->fileNames[2], u"new");
  std::vector<std::unique_ptr<TReFSVolumeItem>> items;
  t->addItemsToFolder(items);
  ASSERT_EQ(items.size(), 2u);  // the reference entry is not listed
  EXPECT_EQ(items[0]->Name, "same");
  EXPECT_EQ(items[1]->Name, "new");
}

// Two loops in one image: tables 60 and 61 refer to each other, and extent node 62 names itself as
// its child. Without a stop, parse() would not return, so reaching the checks at the end is the
// main result.
TEST_F(ReFSTables, CyclicReferencesAndExtentIndexesEnd) {
  size_t pos = b.table(60, 0x701, true, u"T", 0x600);
  pos = b.nameEntry(60, pos, u"r");
  pos = b.referenceEntry(60, pos, u"r", {61});
  pos = b.nameEntry(60, pos, u"f");
  // An extent index entry whose child block is the table itself.
  const size_t fileAt = pos;
  pos = b.fileEntry(60, pos, u"f", {}, {{0, 0, 0, 0}});
  // The file's value starts after the 20 bytes before the name and the name itself, rounded up to
  // a multiple of 8. With fileAt = 200, the one-letter name ends at 222 and the value starts at
  // 224. A longer name needs a larger factor than 1.
  const size_t valueAt = (fileAt + 20 + 2 * 1 + 7) & ~size_t{7};
  uint8_t* e = b.at(60, valueAt + 400);
  // Turns the extent written above into an index entry: length 40 at its start, and at byte 16 the
  // child block, 62.
  b.put32(e, 40);
  b.put64(e + 16, 62);
  b.table(61, 0x701, false, u"", 0);
  b.referenceEntry(61, b.table(61, 0x701, false, u"", 0), u"back", {60});
  // Child block 62 points back to itself.
  b.put32(b.at(62, 48), 0);
  b.put32(b.at(62, 48 + 0), 8);
  b.put32(b.at(62, 56), 8);
  // The node's only entry sits at byte 64 and has the same layout as the one above, so its child
  // number goes to 64 + 16 = 80.
  b.put32(b.at(62, 64), 40);
  b.put64(b.at(62, 80), 62);
  TReFSBlock_DBL* t = parse();
  ASSERT_NE(t, nullptr);
  EXPECT_GE(t->fileNames.size(), 2u);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

using namespace refstest;

// Folder entries that lead back to the root's table or to a table another
// folder lists already make no endless tree.
TEST(ReFSTablesCycles, AFolderTableIsListedByOneFolderOnly) {
  Builder b(120);
  b.bootSector(120 * kBlock);
  b.pomb(40, 41);
  b.momb(40, {50});
  b.momb(41, {50});
  // Folder entries carry object ids, and this table turns them into blocks: 0x600 is the root's
  // table in block 60, 0x701 is A in 61 and 0x702 is B in 62.
  b.mftmb(50, {{0x500, 55}, {0x600, 60}, {0x701, 61}, {0x702, 62}});
  b.pmb(55, u"Loop");
  size_t pos = b.table(60, 0x600, false, u"", 0);
  pos = b.folderEntry(60, pos, u"A", 0x701);
  pos = b.folderEntry(60, pos, u"B", 0x702);
  pos = b.folderEntry(60, pos, u"Self", 0x600);
  pos = b.table(61, 0x701, true, u"A", 0x600);
  pos = b.folderEntry(61, pos, u"Up!", 0x600);
  // The root lists B as well, and its claim wins: B is expected at the top, not as "A/B again".
  // The root's own folders are thus claimed before A's table is gone through.
  pos = b.folderEntry(61, pos, u"B again", 0x702);
  b.table(62, 0x702, true, u"B", 0x600);
  // Must exist before mounting and browsing, so that the message checked at the end is captured.
  vantrel::testing::LogCapture log;
  MountedImage m = openImage(b.img);
  ASSERT_TRUE(m.volume->mount(true, false));
  std::map<std::string, TVolumeItem*> all;
  collect(m.volume->RootItem(), "", all);
  std::vector<std::string> paths;
  for (auto& [p, item] : all) paths.push_back(p);
  // The map sorts its paths, so the comparison does not depend on the order of browsing. "Self",
  // "Up!" and "B again" leave no item at all, not even an empty folder.
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(log.contains("is listed by another folder already"));
}

}  // namespace
}  // namespace vantrel
