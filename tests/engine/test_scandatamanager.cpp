/*
 * Exercises a block-based scan store from the outside, through its public calls and the raw bytes
 * of the file it leaves behind. Space is handed out in units of whole 256-byte blocks. A unit
 * starts with a header, and the rest holds item data or 16-byte list entries that name other units
 * by block number. The tests build lists and items, then check block numbers, unit sizes, chaining
 * of full lists, reuse of freed units and the state after reopening. Many expected numbers depend
 * on the exact order of allocations, since new units are taken from block 201 upwards, so an extra
 * call early in a test shifts the later ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/scandatamanager.h"
#include "foundation/unicodestream.h"
#include "storetestutil.h"

using namespace vantrel;
using storetest::TempDir;

namespace {

constexpr uint32_t NoBlock = ScanStoreNoBlock;

// Starts each test with a new writable store on disk. The helpers address an item by the block
// number of its list and its index there; list 0 is the main list.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<TFileScanDataManager>(3);
    store_->SetFileName(dir_.file("sub/folder/scan.dat"));
    store_->CreateStore(scanDeletedFiles, false);
  }
  void TearDown() override {
    // The pointer is null when a test has already released the store, as the byte layout test
    // does.
    if (store_) store_->CloseStore();
  }
  TScanStoreEntry entry(uint32_t list, uint32_t index) {
    TScanStoreEntry e;
    store_->GetListEntry(list, index, e);
    return e;
  }
  uint32_t blockOf(uint32_t list, uint32_t index) { return store_->GetEntryBlock(entry(list, index)); }
  // Passing the text length as the wanted size can grow the item and even move it to another unit,
  // so a block number taken before this call may be stale afterwards.
  void fill(uint32_t list, uint32_t index, const std::string& text) {
    auto s = store_->GetDataBlockStream(list, index, static_cast<int64_t>(text.size()));
    s->writeBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  // A wanted size of 0 asks for no growth, which is why this also works on a store opened
  // read-only.
  std::string read(uint32_t list, uint32_t index, size_t n) {
    auto s = store_->GetDataBlockStream(list, index, 0);
    std::string text(n, '\0');
    s->readBuffer(text.data(), static_cast<int64_t>(n));
    return text;
  }
  // Closes first, because a writer that is still open would make the new one fail. The fresh
  // object has nothing cached, so what tests see afterwards comes from the file.
  void reopen(bool readOnly = false) {
    store_->CloseStore();
    store_ = std::make_unique<TFileScanDataManager>(3);
    store_->SetFileName(dir_.file("sub/folder/scan.dat"));
    store_->OpenStore(readOnly);
  }
  std::string fileName() const { return dir_.file("sub/folder/scan.dat"); }

  // Declared before the store so that it is destroyed after it: members go in reverse order.
  TempDir dir_;
  std::unique_ptr<TFileScanDataManager> store_;
};

// Passes when the call throws a std::exception whose message contains the text. The match is on a
// part of the message and the exception type is not checked; any other thrown type escapes to the
// test runner.
void expectRaises(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

TEST_F(StoreFixture, NewFileLayoutIsByteExact) {
  // Blocks 0 to 100 belong to the main list and 101 to 200 to the free list, so the first unit for
  // data is 201.
  EXPECT_EQ(store_->nextAvailableBlock(), 201u);
  const TScanStoreBlockHeader freeList = store_->GetBlock(101);
  EXPECT_EQ(freeList.Kind, skIndex);
  EXPECT_EQ(freeList.name(), "FileDM.FreeList");
  EXPECT_EQ(freeList.ParentList, NoBlock);
  // The span counts the blocks after the first one, so 99 means a unit of 100 blocks.
  EXPECT_EQ(freeList.BlockSpan, 99);
  EXPECT_EQ(freeList.ExtentOffset, 101u * 256 + 64);
  // 100 blocks of 256 bytes less the 64-byte header: 25600 - 64 = 25536, room for 1596 entries.
  EXPECT_EQ(freeList.ExtentSize, 25536u);

  const uint32_t index = store_->NewList(0, 5, false, 100, "rec");
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(blockOf(0, 0), 201u);
  // Close before reading the raw bytes, so that the file holds all that was written.
  store_->CloseStore();

  const std::vector<uint8_t> f = storetest::readFile(fileName());
  using storetest::get32;
  EXPECT_EQ(get32(f, 0), 1u);        // NrOfItems
  EXPECT_EQ(get32(f, 4), 1u);        // LocalNrOfItems
  EXPECT_EQ(get32(f, 8), 96u);       // HeaderSize
  EXPECT_EQ(get32(f, 12), 0u);       // ParentList
  EXPECT_EQ(get32(f, 20), 96u);      // Extent.Offset (low)
  EXPECT_EQ(get32(f, 24), 0u);       // Extent.Offset (high)
  // The main list has 101 blocks and a longer header of 96 bytes: 25856 - 96 = 25760, room for
  // 1610 entries.
  EXPECT_EQ(get32(f, 28), 25760u);   // Extent.Size
  EXPECT_EQ(get32(f, 32), NoBlock);  // MoreExtents
  EXPECT_EQ(f[36] | (f[37] << 8), 100);
  EXPECT_EQ(f[38] | (f[39] << 8), 18);
  EXPECT_EQ(get32(f, 40), NoBlock);  // FastTable
  EXPECT_EQ(f[66], 0);               // FileSystem as written by CreateStore
  EXPECT_EQ(f[67], 1);               // ScanType
  // This byte is the save flag; it becomes 1 after SetSavingFlag(true).
  EXPECT_EQ(f[70], 0);
  EXPECT_EQ(get32(f, 80), 256u);
  EXPECT_EQ(get32(f, 84), 101u);
  // The next block to hand out has moved from 201 to 202, because the 100-byte item took one
  // block.
  EXPECT_EQ(get32(f, 88), 202u);
  EXPECT_EQ(get32(f, 92), NoBlock);
  // The entry: Kind 16, SubKind 5, Size 100, Data 201.
  EXPECT_EQ(f[96] | (f[97] << 8), 16);
  EXPECT_EQ(f[98] | (f[99] << 8), 5);
  EXPECT_EQ(get32(f, 100), 100u);
  // The block number is the low half of a 64-bit field; the next check covers the high half.
  EXPECT_EQ(get32(f, 104), 201u);
  EXPECT_EQ(get32(f, 108), 0u);
  store_.reset();
}

TEST(ScanStore, InMemoryFormHasTheSameLayout) {
  TFileScanDataManager store(2);
  // With true as the second argument the store lives in memory and needs no file name.
  store.CreateStore(scanLostVolumes, true);
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(store.nextAvailableBlock(), 201u);
  store.NewList(0, 1, false, 10, "x");
  TScanStoreEntry e;
  store.GetListEntry(0, 0, e);
  EXPECT_EQ(e.Data, 201u);
  TScanStoreHeader h;
  store.ReadMainHeader(h, false);
  EXPECT_EQ(h.ScanType, 0);
  EXPECT_EQ(TCustomScanDataManager::ScanTypeOfHeader(h), scanLostVolumes);
  store.CloseStore();
}

// The mapping loses information: scanWipe and scanBrowse are both stored as 1 and come back as
// scanDeletedFiles. An unknown stored value such as 9 reads as scanBrowse.
TEST(ScanStore, ScanTypeMapping) {
  struct Case {
    TScanType in;
    uint8_t stored;
    TScanType back;
  };
  for (const Case c : {Case{scanDeletedFiles, 1, scanDeletedFiles}, Case{scanLostFiles, 2, scanLostFiles},
                       Case{scanLostVolumes, 0, scanLostVolumes}, Case{scanWipe, 1, scanDeletedFiles},
                       Case{scanBrowse, 1, scanDeletedFiles}}) {
    EXPECT_EQ(TCustomScanDataManager::HeaderScanType(c.in), c.stored);
    TScanStoreHeader h;
    h.ScanType = c.stored;
    EXPECT_EQ(TCustomScanDataManager::ScanTypeOfHeader(h), c.back);
  }
  TScanStoreHeader h;
  h.ScanType = 9;
  EXPECT_EQ(TCustomScanDataManager::ScanTypeOfHeader(h), scanBrowse);
}

TEST_F(StoreFixture, UnitSizes) {
  struct Case {
    int64_t size;
    uint32_t blocks;
  };
  // A unit of n blocks holds n * 256 - 64 bytes, so 192 fits in one block and 193 needs two, 448
  // fits in two and 449 needs three. Zero and negative sizes still take one block. The largest
  // size needs 65536 blocks, whose span of 65535 is the most that the two-byte span field can
  // hold.
  for (const Case c : {Case{192, 1}, Case{193, 2}, Case{448, 2}, Case{449, 3}, Case{0, 1}, Case{-1, 1},
                       Case{ScanStoreMaxItemSize, 65536}}) {
    const uint32_t before = store_->nextAvailableBlock();
    const uint32_t index = store_->NewList(0, 0, false, c.size, "");
    EXPECT_EQ(store_->nextAvailableBlock() - before, c.blocks) << c.size;
    EXPECT_EQ(blockOf(0, index), before);
    EXPECT_EQ(store_->GetBlock(before).BlockSpan + 1u, c.blocks) << c.size;
    EXPECT_EQ(store_->GetItemCapacity(0, index), c.blocks * 256 - 64);
  }
}

// A unit that ends at the next available block can be extended without moving. 250 bytes plus the
// 64-byte header need two blocks, so unit 201 takes in block 202 and its data stays where it was.
TEST_F(StoreFixture, LastUnitGrowsInPlace) {
  store_->NewList(0, 0, false, 192, "");
  fill(0, 0, std::string(192, 'a'));
  const uint32_t block = blockOf(0, 0);
  auto s = store_->GetDataBlockStream(0, 0, 250);
  EXPECT_EQ(blockOf(0, 0), block);
  EXPECT_EQ(entry(0, 0).Size, 250u);
  EXPECT_EQ(store_->GetBlock(block).BlockSpan, 1);
  EXPECT_EQ(store_->GetBlock(block).ExtentSize, 448u);
  EXPECT_EQ(store_->nextAvailableBlock(), 203u);
  EXPECT_EQ(read(0, 0, 192), std::string(192, 'a'));
}

// Here another unit follows directly, so growth means a new unit at the end, a copy of the data
// and an entry for the old unit in the free list at block 101.
TEST_F(StoreFixture, ItemThatIsNotLastMovesAndFreesItsUnit) {
  store_->NewList(0, 7, false, 100, "first");
  store_->NewList(0, 0, false, 100, "second");
  const std::string text = "payload that must survive the move";
  fill(0, 0, text);
  const uint32_t old = blockOf(0, 0);
  const uint32_t end = store_->nextAvailableBlock();
  store_->GetDataBlockStream(0, 0, 500);
  EXPECT_EQ(blockOf(0, 0), end);
  EXPECT_EQ(store_->GetBlock(end).name(), "FileDM.Expanded");
  EXPECT_EQ(store_->GetBlock(end).Kind, skData);
  // 500 + 64 = 564 bytes need three blocks, hence a span of 2.
  EXPECT_EQ(store_->GetBlock(end).BlockSpan, 2);
  EXPECT_EQ(store_->GetBlock(old).Kind, skDataIndexDeleted);
  EXPECT_EQ(read(0, 0, text.size()), text);
  ASSERT_EQ(store_->GetItemCount(101), 1u);
  TScanStoreEntry f = entry(101, 0);
  EXPECT_EQ(f.Kind, skInline);
  // The free list entry takes over the sub-kind of the item that owned the unit.
  EXPECT_EQ(f.SubKind, 7);
  EXPECT_EQ(f.Size, 0u);  // the freed unit's BlockSpan
  EXPECT_EQ(f.Data, old);
  EXPECT_EQ(store_->freeUnitCount(), 1);
}

// Freed units behave like a stack: the last one freed is the first one reused. A reused unit is
// not split, so a 5-byte item here occupies all three blocks of the old one.
TEST_F(StoreFixture, FreedUnitIsReusedWholeMostRecentFirst) {
  store_->NewList(0, 0, false, 449, "three");  // 3 blocks
  store_->NewList(0, 0, false, 10, "one");
  store_->NewList(0, 0, false, 10, "keep");
  const uint32_t three = blockOf(0, 0);
  const uint32_t one = blockOf(0, 1);
  store_->RemoveItem(0, 1);
  store_->RemoveItem(0, 0);
  EXPECT_EQ(entry(0, 0).Kind, skDataIndexDeleted);
  EXPECT_EQ(store_->freeUnitCount(), 2);
  const uint32_t nab = store_->nextAvailableBlock();
  // The last freed (the 3-block unit) comes back first, keeping its size.
  const uint32_t a = store_->NewList(0, 0, false, 5, "reuse");
  EXPECT_EQ(blockOf(0, a), three);
  EXPECT_EQ(store_->GetBlock(three).BlockSpan, 2);
  EXPECT_EQ(store_->GetBlock(three).name(), "reuse");
  const uint32_t b = store_->NewList(0, 0, false, 5, "reuse2");
  EXPECT_EQ(blockOf(0, b), one);
  EXPECT_EQ(store_->nextAvailableBlock(), nab);
  EXPECT_EQ(store_->freeUnitCount(), 0);
  EXPECT_EQ(store_->GetItemCount(101), 0u);
  // Requests of more than one block never take a freed unit.
  store_->RemoveItem(0, b);
  // 300 + 64 = 364 bytes need two blocks, so the freed one stays in the free list and a new unit
  // is made at the end.
  store_->NewList(0, 0, false, 300, "big");
  EXPECT_EQ(store_->freeUnitCount(), 1);
}

// A full list goes on in a chained unit, which is made only when an entry no longer fits. Each
// entry stores its own index as data, so a wrong step along the chain shows up as a wrong value.
TEST_F(StoreFixture, ExtentsUnitsAppearAtTheEntryCounts) {
  for (uint32_t i = 0; i < 1610; ++i) store_->AddInlineItem(0, 1, i, "", i);
  EXPECT_EQ(store_->nextAvailableBlock(), 201u);
  EXPECT_EQ(store_->GetBlock(0).MoreExtents, NoBlock);
  // Entry 1610 is the 1611th and the first that does not fit in the main list's own unit, so a
  // 100-block unit is taken at 201.
  store_->AddInlineItem(0, 1, 1610, "", 1610);
  EXPECT_EQ(store_->GetBlock(0).MoreExtents, 201u);
  const TScanStoreBlockHeader x = store_->GetBlock(201);
  EXPECT_EQ(x.Kind, skExtents);
  EXPECT_EQ(x.name(), "Extents");
  EXPECT_EQ(x.BlockSpan, 99);
  EXPECT_EQ(x.ParentList, 0u);
  EXPECT_EQ(store_->nextAvailableBlock(), 301u);
  for (uint32_t i = 1611; i < 1610 + 1596; ++i) store_->AddInlineItem(0, 1, i, "", i);
  EXPECT_EQ(store_->nextAvailableBlock(), 301u);
  // Index 3206 is one past 1610 + 1596, so it opens the third unit, at 301.
  store_->AddInlineItem(0, 1, 0, "", 1610 + 1596);
  EXPECT_EQ(store_->GetBlock(201).MoreExtents, 301u);
  EXPECT_EQ(store_->GetItemCount(0), 1610u + 1597);
  EXPECT_EQ(store_->GetBlock(0).LocalNrOfItems, 1610u);
  EXPECT_EQ(store_->GetBlock(201).LocalNrOfItems, 1596u);
  EXPECT_EQ(store_->GetBlock(301).LocalNrOfItems, 1u);
  // The indexes lie on both sides of each unit boundary: 1609 and 1610, then 3205 and 3206.
  for (uint32_t i : {0u, 1609u, 1610u, 3205u, 3206u}) EXPECT_EQ(entry(0, i).Data, i);
  EXPECT_EQ(store_->GetEntriesPerBlock(true), 28);
  EXPECT_EQ(store_->GetEntriesPerBlock(false), 26);
}

// The fast table records the continuation units of a long list. It is enabled here on an empty
// list, so it has to be extended as the list grows.
TEST_F(StoreFixture, FastTableFindsEntries) {
  const uint32_t idx = store_->CreateList(0, 0, 0, "big");
  const uint32_t list = blockOf(0, idx);
  store_->EnableFastTable(list);
  const uint32_t ftBlock = store_->GetBlock(list).FastTable;
  ASSERT_NE(ftBlock, NoBlock);
  EXPECT_EQ(store_->GetBlock(ftBlock).BlockSpan, 999);
  const int n = 10000;
  for (int i = 0; i < n; ++i) store_->AddInlineItem(list, 2, 0, "", static_cast<uint64_t>(i) * 3);
  for (int i = 0; i < n; ++i) ASSERT_EQ(entry(list, i).Data, static_cast<uint64_t>(i) * 3) << i;
  const TFastTableHeader ft = store_->GetFastTableBlock(ftBlock);
  // 12 entries in the 1-block head, 1596 per continuation unit.
  EXPECT_EQ(ft.NrOfExtents, 7u);
  EXPECT_EQ(ft.NrOfExtents_Local, 7u);
  EXPECT_EQ(ft.SizeOfExtent, 25536u);
  EXPECT_EQ(ft.IsClosed, 0);
  EXPECT_EQ(ft.ListNr, 0u);
  EXPECT_EQ(ft.capacity(), 63976u);
  std::vector<std::string> lines;
  store_->Dump(lines);
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind(" [FastTable] ", 0) == 0; });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(*it, Format(" [FastTable] ListNr=$0 NrOfExtents=$7 SizeOfExtent=$63c0 NrOfExtents_Local=$7 "
                        "LastExtentInList=%s IsClosed=<false>",
                        Format("$%x", ft.LastExtentInList)));
  // The line after the table's header names the recorded units, one dollar sign for each of the
  // seven.
  EXPECT_EQ(std::count(it[1].begin(), it[1].end(), '$'), 7);
}

// When the table is enabled, 2988 entries already lie outside the head, in two continuation units.
// The table must pick those up as well as the ones added later.
TEST_F(StoreFixture, FastTableEnabledLateStillFindsEntries) {
  const uint32_t list = blockOf(0, store_->CreateList(0, 0, 0, "late"));
  for (int i = 0; i < 3000; ++i) store_->AddInlineItem(list, 0, 0, "", i);
  store_->EnableFastTable(list);
  for (int i = 3000; i < 6000; ++i) store_->AddInlineItem(list, 0, 0, "", i);
  for (int i = 0; i < 6000; i += 7) ASSERT_EQ(entry(list, i).Data, static_cast<uint64_t>(i));
  // 6000 - 12 = 5988 entries need four units of 1596, two from before the table was enabled and
  // two from after.
  EXPECT_EQ(store_->GetFastTableBlock(store_->GetBlock(list).FastTable).NrOfExtents_Local, 4u);
}

TEST_F(StoreFixture, DoubleFreeRaises) {
  store_->NewList(0, 0, false, 10, "");
  store_->SetListEntry(0, 1, entry(0, 0));  // two entries naming one unit
  store_->RemoveItem(0, 0);
  expectRaises([&] { store_->RemoveItem(0, 1); }, "[TFileScanDataManager.FreeItem] Freeing block already freed");
}

TEST_F(StoreFixture, CountsAndEntriesPastTheCount) {
  EXPECT_EQ(store_->GetItemCount(NoBlock), 0u);
  store_->AddInlineItem(0, 3, 4, "", 5);
  EXPECT_EQ(store_->GetItemCount(0), 1u);
  const TScanStoreEntry past = entry(0, 1);
  // An index at or past the count gives a zeroed entry instead of raising, if nothing was ever
  // stored there.
  EXPECT_EQ(past.Kind, 0);
  EXPECT_EQ(past.Data, 0u);
  // Reading far past the chain reads nothing and makes nothing.
  const TScanStoreEntry far = entry(0, 100000);
  EXPECT_EQ(far.Kind, 0);
  EXPECT_EQ(store_->nextAvailableBlock(), 201u);
}

TEST_F(StoreFixture, ListsStringsAndRemoval) {
  const uint32_t sub = blockOf(0, store_->CreateList(0, 9, 4, "sub"));
  store_->AddStringItem(sub, 1, "hello", "str");
  store_->EnsureSubList(sub, 1, true, 0);
  store_->EnsureSubList(sub, 1, true, 0);  // already there
  // The list has two entries at this point, so the new one gets index 2.
  store_->EnsureSubList(sub, 5, true, 0);  // appends at the end, not at index 5
  EXPECT_EQ(store_->GetItemCount(sub), 3u);
  EXPECT_EQ(read(sub, 0, 5), "hello");
  const uint32_t inner = store_->GetItemBlock(sub, 1);
  store_->NewList(inner, 0, false, 20, "");
  store_->NewList(inner, 0, false, 20, "");
  EXPECT_EQ(store_->freeUnitCount(), 0);
  // Removing the sub-list frees its unit, its items and their sub-lists.
  store_->RemoveItem(0, 0);
  // The six are the unit of the list itself, the string, the two sub-lists and the two items in
  // the first of them.
  EXPECT_EQ(store_->freeUnitCount(), 6);
  EXPECT_EQ(store_->GetItemCount(sub), 0u);
  EXPECT_EQ(store_->GetItemCount(inner), 0u);
  // The removed entry is still in place but no longer names a usable block, so asking for its
  // block raises.
  expectRaises([&] { store_->GetItemBlock(0, 0); }, "Corrupted scan resume file");
}

TEST_F(StoreFixture, ClearListRemovesEveryItemAndZeroesCounts) {
  const uint32_t list = blockOf(0, store_->CreateList(0, 0, 0, "l"));
  for (int i = 0; i < 2000; ++i) store_->AddInlineItem(list, 0, 0, "", i);
  store_->NewList(list, 0, false, 10, "");
  store_->ClearList(list);
  EXPECT_EQ(store_->GetItemCount(list), 0u);
  EXPECT_EQ(store_->GetBlock(list).LocalNrOfItems, 0u);
  const uint32_t next = store_->GetBlock(list).MoreExtents;
  ASSERT_NE(next, NoBlock);
  EXPECT_EQ(store_->GetBlock(next).LocalNrOfItems, 0u);
  // Only the data unit of the last item is freed. The continuation units stay chained to the list
  // although their counts are zero.
  EXPECT_EQ(store_->freeUnitCount(), 1);
  // Removed entries keep their place.
  EXPECT_EQ(entry(list, 0).Kind, skInlineDeleted);
}

TEST_F(StoreFixture, ReopenedStoreReadsBackAndReusesFreedUnits) {
  const uint32_t sub = blockOf(0, store_->CreateList(0, 0, 0, "sub"));
  for (int i = 0; i < 5; ++i) store_->AddStringItem(sub, static_cast<uint16_t>(i), "text" + std::to_string(i), "");
  store_->RemoveItem(sub, 2);
  // Worked out from the neighbour, because asking for the block of the removed item itself would
  // raise.
  const uint32_t freed = store_->GetItemBlock(sub, 1) + 1;  // item 2's unit follows item 1's
  reopen();
  EXPECT_EQ(store_->GetItemCount(0), 1u);
  // Removing one item marks its entry but does not lower the count, so the indexes of later items
  // stay valid.
  EXPECT_EQ(store_->GetItemCount(sub), 5u);
  EXPECT_EQ(read(sub, 4, 5), "text4");
  EXPECT_EQ(store_->freeUnitCount(), 1);
  const uint32_t again = store_->NewList(0, 0, false, 1, "");
  EXPECT_EQ(blockOf(0, again), freed);
  TScanStoreHeader h;
  EXPECT_TRUE(TCustomScanDataManager::ReadHeaderFromFile(fileName(), h));
  EXPECT_EQ(h.HeaderSize, 96u);
  EXPECT_FALSE(TCustomScanDataManager::ReadHeaderFromFile(dir_.file("missing.dat"), h));
}

// A store closed with the save flag still set is taken as incomplete, and its contents are dropped
// on the next open. Only a writable open carries that reset through to the file.
TEST_F(StoreFixture, SaveInProgressOpensEmpty) {
  for (int i = 0; i < 10; ++i) store_->NewList(0, 0, false, 100, "");
  store_->SetSavingFlag(true);
  store_->CloseStore();
  const std::vector<uint8_t> before = storetest::readFile(fileName());
  ASSERT_EQ(before[70], 1);

  // Read-only: the state in memory is reset, the file stays as it is.
  reopen(true);
  EXPECT_TRUE(store_->IsOpen());
  EXPECT_EQ(store_->GetItemCount(0), 0u);
  store_->CloseStore();
  EXPECT_EQ(storetest::readFile(fileName()), before);

  reopen(false);
  EXPECT_EQ(store_->GetItemCount(0), 0u);
  EXPECT_EQ(store_->nextAvailableBlock(), 201u);
  TScanStoreHeader h;
  ASSERT_TRUE(store_->ReadMainHeader(h, true));
  EXPECT_EQ(h.SaveInProgress, 0);
  EXPECT_EQ(h.FreeList, 101u);
  // The first new item gets block 201 again, so the ten earlier units are simply overwritten, not
  // put in the free list.
  store_->NewList(0, 0, false, 1, "");
  EXPECT_EQ(blockOf(0, 0), 201u);
}

TEST_F(StoreFixture, ReadOnlyStoreNeverWrites) {
  store_->NewList(0, 0, false, 10, "a");
  store_->NewList(0, 0, false, 10, "b");
  fill(0, 0, "0123456789");
  store_->CloseStore();
  const std::vector<uint8_t> before = storetest::readFile(fileName());
  reopen(true);
  ASSERT_TRUE(store_->isReadOnly());
  EXPECT_EQ(read(0, 0, 10), "0123456789");
  // The last two differ: asking for a larger item raises at once, while a stream without growth
  // can be had and raises only on the write.
  const std::vector<std::function<void()>> writes = {
      [&] { store_->NewList(0, 0, false, 10, ""); },
      [&] { store_->AddInlineItem(0, 0, 0, "", 0); },
      [&] { store_->SetListEntry(0, 0, TScanStoreEntry()); },
      [&] { store_->RemoveItem(0, 0); },
      [&] { store_->ClearList(0); },
      [&] { store_->EnableFastTable(0); },
      [&] { store_->GetDataBlockStream(0, 1, 1000); },
      [&] { store_->GetDataBlockStream(0, 0, 0)->writeBuffer("x", 1); },
  };
  for (const auto& w : writes) expectRaises(w, "read-only");
  // Setting the flag is not in the list above because it raises nothing here; it just has no
  // effect on the file.
  store_->SetSavingFlag(true);
  store_->CloseStore();
  EXPECT_EQ(storetest::readFile(fileName()), before);
  // A missing file opened read-only leaves the store closed.
  TFileScanDataManager missing(0);
  missing.SetFileName(dir_.file("none.dat"));
  missing.OpenStore(true);
  EXPECT_FALSE(missing.IsOpen());
  // A writable open of a missing file throws; it does not create one. That is left to CreateStore.
  EXPECT_THROW(missing.OpenStore(false), EFOpenError);
}

// The limit is the capacity of the unit, not the size of the item: this 10-byte item accepts up to
// 192 bytes. Byte 193 would fall on the header of the next unit, whose name is checked below.
TEST_F(StoreFixture, WritesPastTheCapacityRaiseBeforeWriting) {
  store_->NewList(0, 0, false, 10, "");
  store_->NewList(0, 0, false, 10, "next");
  store_->CloseStore();
  reopen();
  const std::vector<uint8_t> before = storetest::readFile(fileName());
  auto s = store_->GetDataBlockStream(0, 0, 10);
  const std::string big(193, 'x');  // capacity 192
  expectRaises([&] { s->writeBuffer(big.data(), 193); }, "Write past the capacity of the item");
  // The stream is released before the comparison, so that a write made on its release would show
  // too.
  s.reset();
  EXPECT_EQ(storetest::readFile(fileName()), before);
  EXPECT_EQ(store_->GetBlock(blockOf(0, 1)).name(), "next");

  // More than one unit can span: refused before anything changes.
  const uint32_t nab = store_->nextAvailableBlock();
  // This item has the last unit, which could otherwise grow in place, so the refusal comes from
  // the size alone. Its recorded size must still be 10 afterwards.
  expectRaises([&] { store_->GetDataBlockStream(0, 1, ScanStoreMaxItemSize + 1); }, "Item too large");
  expectRaises([&] { store_->NewList(0, 0, false, ScanStoreMaxItemSize + 1, ""); }, "Item too large");
  EXPECT_EQ(store_->nextAvailableBlock(), nab);
  EXPECT_EQ(store_->GetItemCount(0), 2u);
  EXPECT_EQ(entry(0, 1).Size, 10u);
}

// The lock is held from opening or creating for writing until CloseStore. A refused writer stays
// closed and can try again with the same object, as the end of the test does.
TEST_F(StoreFixture, OneWriterAtATime) {
  TFileScanDataManager other(3);
  other.SetFileName(fileName());
  store_->NewList(0, 0, false, 10, "");
  expectRaises([&] { other.OpenStore(false); }, "in use by another writer");
  EXPECT_FALSE(other.IsOpen());
  expectRaises([&] { other.CreateStore(scanDeletedFiles, false); }, "in use by another writer");
  // The refused create did not empty the file of the writer.
  EXPECT_GT(storetest::readFile(fileName()).size(), 201u * 256 - 256);
  other.OpenStore(true);  // readers take no lock
  EXPECT_TRUE(other.IsOpen());
  other.CloseStore();
  store_->CloseStore();
  other.OpenStore(false);
  EXPECT_EQ(other.GetItemCount(0), 1u);
  other.CloseStore();
}

// Pins the exact text: the main header line, then each unit in block order with its entries below
// it. Numbers after a dollar sign are hexadecimal, so $c9 is block 201 and $64a0 is 25760.
TEST_F(StoreFixture, DumpLines) {
  store_->NewList(0, 5, false, 100, "");
  std::vector<std::string> lines;
  store_->Dump(lines);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "[Main Header] Version=0 FileSystem=0 ScanType=scanDeletedFiles NrOfItems=1 LocalNrOfItems=1 "
            "MoreExtents=<none> ScanEnded=0 ScanCurOffset=$0 FastTable=<none>");
  EXPECT_EQ(lines[1],
            "[Block=0=$0] Kind=Index Name=<empty> NrOfItems=1 LocalNrOfItems=1 HeaderSize=96 ParentList=$0 "
            "IndexIn_ParentList=0 Extent.Offset=$60 Extent.Size=$64a0 MoreExtents=<none> BlockSpan=100 "
            "FastTable=<none>");
  EXPECT_EQ(lines[2], " [0] Kind=Data SubKind=5 Size=$64 Data=$c9");
  EXPECT_EQ(lines[3],
            "[Block=101=$65] Kind=Index Name=FileDM.FreeList NrOfItems=0 LocalNrOfItems=0 HeaderSize=64 "
            "ParentList=<none> IndexIn_ParentList=0 Extent.Offset=$6540 Extent.Size=$63c0 MoreExtents=<none> "
            "BlockSpan=99 FastTable=<none>");
  EXPECT_EQ(lines[4],
            "[Block=201=$c9] Kind=Data Name=<empty> NrOfItems=0 LocalNrOfItems=0 HeaderSize=64 ParentList=$0 "
            "IndexIn_ParentList=0 Extent.Offset=$c940 Extent.Size=$c0 MoreExtents=<none> BlockSpan=0 "
            "FastTable=<none>");
}

TEST(ScanStore, DumpStopsAtBlock3000) {
  TFileScanDataManager store(0);
  store.CreateStore(scanLostFiles, true);
  // 25536 bytes plus the header fill exactly 100 blocks, so the units start at 201, 301 and so on,
  // and 40 of them run well past block 3000.
  for (int i = 0; i < 40; ++i) store.NewList(0, 0, false, 100 * 256 - 64, "");  // 100 blocks each
  std::vector<std::string> lines;
  store.Dump(lines);
  size_t blocks = 0;
  for (const auto& l : lines)
    if (l.rfind("[Block=", 0) == 0) ++blocks;
  // Units start at 0, 101, 201, 301 ... 2901; 3001 is past the limit.
  EXPECT_EQ(blocks, 1u + 1 + 28);
  store.CloseStore();
}

}  // namespace
