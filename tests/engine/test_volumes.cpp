/*
 * Exercises a volume first in memory, then as a serialized record, then as a whole item tree kept
 * in a file store. Reads are addressed relative to DiskOffset and can mark allocation blocks on
 * their way. A root item is tied to both its volume and a possible parent item, so much of the
 * checking is about which of them frees it and whose pointer must be cleared. The store tests
 * write a volume to list 0, read it back through the CreateFromStream factory and compare record
 * and tree with the original.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containerstreams.h"
#include "engine/volumes.h"
#include "foundation/streamforms.h"
#include "volumetestutil.h"

using namespace vantrel;
using namespace vantrel::voltest;

namespace {

// Repeatable bytes starting 7, 38, 69. The sequence repeats every 251 bytes, which does not divide
// the 512-byte sector, so data taken from a neighbouring sector does not compare equal.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
  return v;
}

TEST(Volume, CreationDefaultsAndLifeLines) {
  // Declared before the volume and outside its block, so it is still capturing when the volume's
  // destructor logs its line.
  LogCapture log;
  TMemoryDisk disk(std::vector<uint8_t>(8 * 4096), 4096);
  {
    TTestVolume volume(&disk);
    EXPECT_EQ(volume.Name, "Unknown");
    EXPECT_EQ(volume.allocBlockSize, 4096);
    EXPECT_EQ(volume.getAllocBlockSize(), 4096);
    EXPECT_EQ(volume.flags, flag_notyetmounted);
    EXPECT_EQ(volume.sortColumn, 1);
    EXPECT_EQ(volume.sortDirection, 0);
    EXPECT_EQ(volume.DiskOffset, 0);
    EXPECT_EQ(volume.RootItem(), nullptr);
    EXPECT_FALSE(volume.IsStorable());
    EXPECT_TRUE(volume.SetStorable(true));
    EXPECT_TRUE(volume.IsStorable());
    EXPECT_EQ(volume.getVolumeSize(), 0);
    EXPECT_FALSE(volume.checkBlock(5));
    TRangeCollection ranges;
    EXPECT_FALSE(volume.addMetadataRanges(ranges));
    EXPECT_TRUE(log.contains("TTestVolume > Create "));

    // Set by hand first, to show that a mount which returns false also clears the success flag.
    volume.setFlag(flag_mountSuccess, true);
    EXPECT_FALSE(volume.mount(true, false));
    EXPECT_FALSE(volume.hasFlag(flag_mountSuccess));
    EXPECT_TRUE(log.contains("TVolume::mount: addRootItem=1"));
    volume.setDataManagerRef("raw.dat", 17);
    std::string name;
    int32_t record = 0;
    volume.getDataManagerRef(name, record);
    EXPECT_EQ(name, "raw.dat");
    EXPECT_EQ(record, 17);
  }
  EXPECT_TRUE(log.contains("Destroy Unknown (TTestVolume)"));
}

TEST(Volume, SetDiskOffsetStaysInsideTheDisk) {
  LogCapture log;
  TMemoryDisk disk(std::vector<uint8_t>(64 * 512), 512);
  TTestVolume volume(&disk);
  // 64 * 512 = 32768 is one past the last byte, so it is refused and the old offset stays. 32767
  // is the highest value accepted.
  volume.setDiskOffset(64 * 512);
  EXPECT_EQ(volume.DiskOffset, 0);
  EXPECT_TRUE(log.contains("setDiskOffset - offset out of disk range! (32768)"));
  volume.setDiskOffset(64 * 512 - 1);
  EXPECT_EQ(volume.DiskOffset, 64 * 512 - 1);
  volume.setDiskOffset(-1);
  EXPECT_EQ(volume.DiskOffset, 64 * 512 - 1);
  volume.setDiskOffset(0);
  EXPECT_EQ(volume.DiskOffset, 0);

  // With no disk there is no upper limit to check against, but a negative offset is still refused
  // and the earlier value kept.
  TTestVolume loose(nullptr);
  loose.setDiskOffset(int64_t{1} << 50);
  EXPECT_EQ(loose.DiskOffset, int64_t{1} << 50);
  loose.setDiskOffset(-5);
  EXPECT_EQ(loose.DiskOffset, int64_t{1} << 50);
}

TEST(Volume, ReadsUpToTheLastByteOfTheDisk) {
  LogCapture log;
  const std::vector<uint8_t> bytes = pattern(64 * 512);
  TMemoryDisk disk(bytes, 512);
  TTestVolume volume(&disk);
  volume.setDiskOffset(1024);
  // Volume offsets count from DiskOffset, so 32768 - 1024 = 31744 bytes can be reached. A read of
  // 512 at 31232 therefore ends exactly on the disk's last byte.
  const int64_t volumeBytes = 64 * 512 - 1024;

  // One byte longer than the largest read that fits at that offset. The 0xEE fill tells untouched
  // bytes apart from bytes that were zeroed.
  std::vector<uint8_t> buffer(513, 0xEE);
  EXPECT_TRUE(volume.read(buffer.data(), 512, volumeBytes - 512));
  EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + bytes.size() - 512, 512));
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  // 31232 + 513 = 31745 is one byte too far. The whole read is refused instead of being shortened,
  // and all 513 bytes of the buffer are zeroed.
  EXPECT_FALSE(volume.read(buffer.data(), 513, volumeBytes - 512));
  EXPECT_EQ(buffer, std::vector<uint8_t>(513, 0));  // refused reads hand back no stale bytes
  EXPECT_FALSE(volume.read(buffer.data(), 1, -1));
  EXPECT_FALSE(volume.read(buffer.data(), 1, volumeBytes));
  EXPECT_FALSE(volume.read(buffer.data(), -1, 0));
  // An unaligned read in the middle.
  EXPECT_TRUE(volume.read(buffer.data(), 100, 333));
  // Volume offset 333 is disk offset 1357, which is not a multiple of the 512-byte sector.
  EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 1024 + 333, 100));

  TTestVolume noDisk(nullptr);
  EXPECT_FALSE(noDisk.read(buffer.data(), 4, 0));
  EXPECT_TRUE(log.contains("read - error: no disk assigned!"));
}

TEST(Volume, MarkedReadsFillTheBlockBitmap) {
  TMemoryDisk disk(std::vector<uint8_t>(256 * 512), 512);
  TTestVolume volume(&disk);
  volume.setAllocBlockSize(4096);
  // Allocation block n now starts at volume offset 1024 + n * 4096, so block 0 covers 1024 to 5119
  // and block 2 starts at 9216.
  volume.allocBlockBaseOffset = 1024;
  uint8_t buffer[16];
  EXPECT_TRUE(volume.read(buffer, 16, 1024));
  EXPECT_EQ(volume.markedBlockCount(), 0);  // the flag is off

  volume.setFlag(flag_markReads, true);
  // Lands 5 bytes into block 2. The next read starts 4000 bytes into the same block and ends at
  // 4016, below 4096, so it does not spill into block 3.
  EXPECT_TRUE(volume.read(buffer, 16, 1024 + 2 * 4096 + 5));
  EXPECT_TRUE(volume.read(buffer, 16, 1024 + 2 * 4096 + 4000));
  EXPECT_TRUE(volume.read(buffer, 16, 1024));
  EXPECT_TRUE(volume.read(buffer, 16, 100));  // before allocation block 0
  // 256 * 512 is the first offset past the disk. The read fails, and the count below shows that a
  // failed read marks nothing.
  EXPECT_FALSE(volume.read(buffer, 16, 256 * 512));
  // Blocks 2 and 0: the second read of block 2 is not counted again, and the read at offset 100
  // succeeds without marking a block.
  EXPECT_EQ(volume.markedBlockCount(), 2);
  EXPECT_TRUE(volume.isBlockMarked(0));
  EXPECT_FALSE(volume.isBlockMarked(1));
  EXPECT_TRUE(volume.isBlockMarked(2));
  // Block numbers outside the bitmap, negative or huge, answer false instead of being used as an
  // index.
  EXPECT_FALSE(volume.isBlockMarked(-1));
  EXPECT_FALSE(volume.isBlockMarked(int64_t{1} << 40));
  // Clearing drops the marks but leaves flag_markReads set, as the text at the end shows.
  volume.clearBlockBitmap();
  EXPECT_EQ(volume.markedBlockCount(), 0);
  EXPECT_FALSE(volume.isBlockMarked(2));
  EXPECT_NE(volume.flagsToText().find("flag_markReads"), std::string::npos);
}

TEST(Volume, FlagsToText) {
  TTestVolume volume(nullptr);
  // The text is the decimal value in brackets, then the names of the set bits from the lowest up.
  // For example 0x102 is 256 + 2, giving 258 and two names.
  const struct {
    uint64_t flags;
    const char* text;
  } cases[] = {
      {0, "(0)"},
      {flag_notyetmounted, "(8), flag_notyetmounted"},
      {0x102, "(258), flag_mountSuccess, flag_fsreconstructed"},
      {0x7FF,
       "(2047), flag_bsrebuilt, flag_mountSuccess, flag_bsondisk, flag_notyetmounted, flag_rootEmpty, "
       "flag_fsoriginal, flag_addToGUI, flag_addedToGUI, flag_fsreconstructed, flag_bsvalid, flag_bsInvalid"},
      {0x40000, "(262144)"},  // reader-private bits show only in the number
  };
  for (const auto& c : cases) {
    volume.flags = c.flags;
    EXPECT_EQ(volume.flagsToText(), c.text);
  }
}

TEST(Volume, RootItemsAndWhoKeepsThem) {
  LogCapture log;
  // The counter runs on across tests, so only the difference from this starting value means
  // anything.
  const int64_t frees = TVolumeItem::volumeItemFrees.load();
  {
    TTestVolume volume(nullptr);
    TVolumeItem* root = volume.createRootItem("Root");
    EXPECT_EQ(volume.RootItem(), root);
    EXPECT_TRUE(root->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
    EXPECT_TRUE(root->isContainer());
    EXPECT_NE(dynamic_cast<TDummyVolumeItem*>(root), nullptr);
    EXPECT_EQ(root->volume, &volume);
    EXPECT_TRUE(log.contains("createRootItem: Root (TDummyVolumeItem"));

    auto* other = new TTestItem("other", true, &volume);
    // The raw-pointer form leaves a refused item with the caller, which is why other can still be
    // wrapped and passed again below. The unique_ptr form takes ownership even when it refuses,
    // and frees the item.
    EXPECT_FALSE(volume.setRootItem(other));
    EXPECT_TRUE(log.contains("rootitem is already assigned! (volume name: Unknown)"));
    EXPECT_FALSE(volume.setRootItem(std::unique_ptr<TVolumeItem>(other)));  // refused and freed

    // A second root: the first loses its volume and is freed with the volume.
    TVolumeItem* second = volume.createRootItem("Second");
    // createRootItem replaces an existing root where setRootItem refuses. The replaced item's back
    // pointer is cleared, but its memory stays valid until the volume goes, so root can still be
    // read here.
    EXPECT_EQ(root->volume, nullptr);
    EXPECT_EQ(volume.RootItem(), second);
  }
  // Three frees: the first root, the second root and the refused item.
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load() - frees, 3);

  // A root hung under the result tree belongs to it: the volume only forgets it.
  TDummyVolumeItem results("results", true, nullptr);
  {
    TTestVolume volume(nullptr);
    TVolumeItem* root = volume.createRootItem("Root");
    // From here the result tree owns the item, while the volume still names it as its root.
    results.addChild(root);
    EXPECT_EQ(root->parent, &results);
  }
  ASSERT_EQ(results.children.count(), 1u);
  // The volume this item belonged to has been destroyed, so a pointer left in place would dangle.
  EXPECT_EQ(results.children.get(0)->volume, nullptr);
  EXPECT_FALSE(results.children.get(0)->isVolumeRoot());

  // Freeing the root first leaves the volume without one.
  {
    TTestVolume volume(nullptr);
    auto root = std::make_unique<TTestItem>("mine", true, &volume);
    // Taken before the move, because root is empty once setRootItem has received it.
    TVolumeItem* raw = root.get();
    EXPECT_TRUE(volume.setRootItem(std::move(root)));
    EXPECT_TRUE(raw->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
    results.addChild(raw);
    // Frees the item through its parent. The volume has to be told, or RootItem would go on
    // handing out a freed item.
    results.deleteChild(raw);
    EXPECT_EQ(volume.RootItem(), nullptr);
    EXPECT_TRUE(log.contains("is rootitem"));
  }

  // Detaching hands a kept root to the caller.
  TTestVolume volume(nullptr);
  TVolumeItem* root = volume.createRootItem("Root");
  std::unique_ptr<TVolumeItem> taken = volume.detachRootItem();
  EXPECT_EQ(taken.get(), root);
  EXPECT_EQ(volume.RootItem(), nullptr);
  // With nothing left to detach the call returns null, and the volume is then free to receive a
  // new root.
  EXPECT_EQ(volume.detachRootItem(), nullptr);
  volume.createDefaultRootItem();
  EXPECT_EQ(volume.RootItem()->Name, "Root");
}

TEST(Volume, DumpPropertiesPrintsProfilingAndAssociatedVolumes) {
  TTestVolume volume(nullptr);
  // Each timer gets its own value, 1 for the first slot, 2 for the second and so on, so swapped
  // labels would show up in the printed line.
  for (size_t i = 0; i < volume.prefetchTimes.size(); ++i) volume.prefetchTimes[i] = static_cast<int64_t>(i + 1);
  volume.profDirListSaves = 3;
  volume.profItemWrites = 40;
  volume.profItemWriteBaseMs = 5;
  volume.profItemWriteReaderMs = 6;
  TTestVolume inner(nullptr);
  // The result is the index of the new entry, the same number that appears in the heading of the
  // dump.
  EXPECT_EQ(volume.addAssociatedVolume(&inner), 0);
  std::vector<std::string> lines;
  volume.dumpProperties(lines);
  // Two profiling lines for the volume, an empty line and a heading for the associated one, then
  // the two profiling lines of that volume.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "[Prefetch Profiling] Total_time=1 ms DiskRead_time=2 ms Scan_Time=3 ms Scan_Save=4 ms Scan_End=5 ms "
            "NPP_Time_1=6 ms NPP_Time_2=7 ms NPP_Time_3=8 ms NPP_Time_4=9 ms");
  EXPECT_EQ(lines[1], "[Stream Profiling] DirList_Saves=3 Item_Writes=40 ItemWrite_Base=5 ms ItemWrite_FS=6 ms");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "[Associated Volume Nr=0]");
  EXPECT_EQ(lines[4].rfind("[Prefetch Profiling] Total_time=0 ms", 0), 0u);

  // Volumes that name each other end after a bounded nesting.
  inner.addAssociatedVolume(&volume);
  lines.clear();
  volume.dumpProperties(lines);
  // More than six lines shows that the circle is followed at least once. The upper limit is loose
  // on purpose of this check: it proves an end without fixing the depth.
  EXPECT_GT(lines.size(), 6u);
  EXPECT_LT(lines.size(), 200u);
  volume.clearAssociatedVolumes();
  EXPECT_EQ(volume.associatedVolumes.count(), 0u);
}

// ---------------------------------------------------------------------------
// The volume record

void fillVolume(TTestVolume& v) {
  // Values are chosen to differ from the defaults checked in the creation test, so a field that is
  // not carried over shows up as a default.
  v.reservedValue1 = 0x1122334455667788LL;
  v.sortColumn = 3;
  v.sortDirection = 1;
  // Assigned directly, not through setDiskOffset, which would refuse this value on the 32768-byte
  // disk used by the store test.
  v.DiskOffset = 1048576;
  v.reservedText = "reserved";
  v.Name = "DATA volume";
  v.reservedValue2 = -2;
  v.allocBlockSize = 32768;
  // 0x40000 has no name in flagsToText. It is included to prove that the record keeps such bits
  // too.
  v.flags = flag_mountSuccess | flag_fsoriginal | 0x40000;
  v.setDataManagerRef("scan-raw.dat", 123);
}

// Compares the record's own fields only. The disk and the root item are not looked at, so tests
// that care about them check them separately.
void expectSameRecord(const TTestVolume& a, const TTestVolume& b) {
  EXPECT_EQ(a.reservedValue1, b.reservedValue1);
  EXPECT_EQ(a.sortColumn, b.sortColumn);
  EXPECT_EQ(a.sortDirection, b.sortDirection);
  EXPECT_EQ(a.DiskOffset, b.DiskOffset);
  EXPECT_EQ(a.reservedText, b.reservedText);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.reservedValue2, b.reservedValue2);
  EXPECT_EQ(a.allocBlockSize, b.allocBlockSize);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.storeRecord, b.storeRecord);
  EXPECT_EQ(a.storeName, b.storeName);
}

TEST(VolumeRecord, RoundTripKeepsEveryField) {
  TMountedDisk disk("/mnt/x", "disk one");
  TTestVolume volume(&disk);
  fillVolume(volume);
  TMemoryStream stream;
  volume.WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  // The announced size has to match the bytes really written, including the variable-length texts.
  EXPECT_EQ(stream.size(), volume.GetStreamSize());
  EXPECT_EQ(stream.bytes()[8], 3);  // the sort column as 16 bits after reservedValue1
  EXPECT_EQ(stream.bytes()[10], 1);

  // This volume has no disk, yet the reader must still consume the source name "disk one", or the
  // fields behind it would be read from the wrong place.
  TTestVolume back(nullptr);
  stream.setPosition(0);
  back.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  expectSameRecord(volume, back);
  EXPECT_EQ(stream.position(), stream.size());

  // Without a disk the source name is empty: 44 bytes and four texts.
  TTestVolume plain(nullptr);
  // 44 + 4 + 4 + 14 + 4 = 70 bytes. An empty text still costs its 4-byte length, and the volume
  // name takes 3 bytes beyond its length and the seven characters of "Unknown".
  EXPECT_EQ(plain.GetStreamSize(), 44 + 4 + 4 + (4 + 7 + 3) + 4);
}

TEST(VolumeRecord, DamagedRecordsRaiseAndChangeNothing) {
  TTestVolume good(nullptr);
  fillVolume(good);
  TMemoryStream stream;
  good.WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  const std::vector<uint8_t> bytes = stream.bytes();

  // The offsets used below follow the record layout: sort column at 8, sort direction at 10, the
  // top byte of the 64-bit disk offset at 19, source-name length at 20 to 23. Numbers are
  // little-endian, so 0x80 in a top byte sets the sign.
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 3); }},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
      {"huge source-name length",
       [](std::vector<uint8_t>& b) {
         // The source name is empty, so its length bytes start as zero. The two changes make the
         // length 0x7F0000F0, over two billion, far more than the stream holds.
         b[20] = 0xF0;
         b[23] = 0x7F;
       }},
      {"negative source-name length", [](std::vector<uint8_t>& b) { b[23] = 0x80; }},
      {"sort column out of range", [](std::vector<uint8_t>& b) { b[8] = 9; }},
      {"sort direction out of range", [](std::vector<uint8_t>& b) { b[10] = 7; }},
      {"negative disk offset", [](std::vector<uint8_t>& b) { b[19] = 0x80; }},
      {"garbage", [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0xFF); }},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so the cases do not add up.
    std::vector<uint8_t> damaged = bytes;
    c.damage(damaged);
    TTestVolume target(nullptr);
    target.Name = "untouched";
    TMemoryStream in;
    in.bytes() = damaged;
    EXPECT_ANY_THROW(target.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, in, nullptr)) << c.what;
    // The record cut by 3 bytes fails only in its last text, after a valid name and offset have
    // gone by. Those must not have reached the target, so values may be applied only once the
    // whole record has been read.
    EXPECT_EQ(target.Name, "untouched") << c.what;
    EXPECT_EQ(target.DiskOffset, 0) << c.what;
  }
  // An allocation block size of 0 is no volume either.
  std::vector<uint8_t> zeroBlocks = bytes;
  // Counted back from the end: 16 bytes of storeName, 4 of storeRecord, 8 of flags and the 4 of
  // the field itself make 32. Working from the end keeps the position independent of the texts
  // further forward.
  const size_t at = bytes.size() - 4 - (4 + 12) - 8 - 4;  // allocBlockSize before flags, storeRecord, storeName
  std::memset(zeroBlocks.data() + at, 0, 4);
  TTestVolume target(nullptr);
  TMemoryStream in;
  in.bytes() = zeroBlocks;
  EXPECT_THROW(target.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, in, nullptr), ECorruptedStreamData);
  EXPECT_EQ(target.Name, "Unknown");
}

class VolumeStoreTest : public ::testing::Test {
 protected:
  // The order matters: the store needs its file name before it is created, and list 0 must exist
  // before a test writes item 0 into it.
  void SetUp() override {
    store_.SetFileName(dir_.file("volumes.dat"));
    store_.CreateStore(scanLostVolumes, false);
    store_.CreateList(0, 0, 4, "volume");
  }
  void TearDown() override { store_.CloseStore(); }
  // Declared before store_, so it is destroyed after it and the directory outlasts the store that
  // has a file in it.
  TempDir dir_;
  TFileScanDataManager store_{6};
};

TEST_F(VolumeStoreTest, VolumeAndItsTreeComeBack) {
  TMemoryDisk disk(std::vector<uint8_t>(64 * 512), 512);
  TTestVolume volume(&disk);
  fillVolume(volume);
  // Volumes start out as not storable, so this is switched on before writing, and again on the
  // volume that is read into.
  volume.SetStorable(true);
  TVolumeItem* root = volume.createRootItem("DATA");
  for (int i = 0; i < 3; ++i) {
    // The tree owns the item after addChild, but the raw pointer stays valid, so a child can still
    // be hung below it.
    auto* d = new TTestItem("dir" + std::to_string(i), true, &volume);
    root->addChild(d);
    d->addChild(std::make_unique<TTestItem>("file.bin", false, &volume));
  }
  TDataManagerObject::WriteToDataManager(&volume, store_, 0, 0);

  // Held as a base pointer because ReadFromDataManager takes the holder itself and could put
  // another object in it. The check after the read shows that the same object was filled, so back
  // is still valid.
  std::unique_ptr<TDataManagerObject> object = std::make_unique<TTestVolume>(&disk);
  auto* back = static_cast<TTestVolume*>(object.get());
  back->SetStorable(true);
  TDataManagerObject::ReadFromDataManager(object, &TTestVolume::CreateFromStream, &disk, store_, 0, 0);
  ASSERT_EQ(object.get(), back);
  expectSameRecord(volume, *back);
  ASSERT_NE(back->RootItem(), nullptr);
  EXPECT_TRUE(back->RootItem()->IsEqual(*root));
  EXPECT_TRUE(back->RootItem()->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
  // Third directory, first file: deep enough to check the item class, the volume pointer and both
  // parent links after loading.
  TVolumeItem* file = back->RootItem()->children.get(2)->children.get(0);
  EXPECT_NE(dynamic_cast<TTestItem*>(file), nullptr);
  EXPECT_EQ(file->volume, back);
  EXPECT_EQ(file->parent->parent, back->RootItem());

  // Read again into the same volume: the root is emptied first, not doubled.
  TDataManagerObject::ReadFromDataManager(object, &TTestVolume::CreateFromStream, &disk, store_, 0, 0);
  EXPECT_EQ(back->RootItem()->children.count(), 3u);
}

TEST_F(VolumeStoreTest, VolumeWithoutARootComesBackWithAnEmptyDefaultRoot) {
  TTestVolume volume(nullptr);
  volume.SetStorable(true);
  TDataManagerObject::WriteToDataManager(&volume, store_, 0, 0);
  std::unique_ptr<TDataManagerObject> object = std::make_unique<TTestVolume>(nullptr);
  auto* back = static_cast<TTestVolume*>(object.get());
  back->SetStorable(true);
  TDataManagerObject::ReadFromDataManager(object, &TTestVolume::CreateFromStream, nullptr, store_, 0, 0);
  // No root was written, so reading supplies one of its own, with the default name and no
  // children.
  ASSERT_NE(back->RootItem(), nullptr);
  EXPECT_EQ(back->RootItem()->Name, "Root");
  EXPECT_EQ(back->RootItem()->children.count(), 0u);
}

TEST_F(VolumeStoreTest, ADamagedSessionRaisesWithoutACrash) {
  TTestVolume volume(nullptr);
  fillVolume(volume);
  volume.SetStorable(true);
  volume.createRootItem("R")->addChild(std::make_unique<TTestItem>("child", false, &volume));
  TDataManagerObject::WriteToDataManager(&volume, store_, 0, 0);
  // Overwrite the start of the volume record with garbage lengths.
  const uint32_t own = store_.GetItemBlock(0, 0);
  {
    // The inner block ends the stream before the store is read again. Offset 20 is the source-name
    // length of the record, which starts at the beginning of the item's block.
    auto s = store_.GetDataBlockStream(own, 0, 0);
    s->seek(20, TSeekOrigin::soBeginning);
    writeLE32(*s, 0x7FFFFFFF);
  }
  std::unique_ptr<TDataManagerObject> object = std::make_unique<TTestVolume>(nullptr);
  auto* back = static_cast<TTestVolume*>(object.get());
  back->SetStorable(true);
  LogCapture log;
  EXPECT_ANY_THROW(
      TDataManagerObject::ReadFromDataManager(object, &TTestVolume::CreateFromStream, nullptr, store_, 0, 0));
  ASSERT_EQ(object.get(), back);
  // "DATA volume" was stored, so finding the default name proves that nothing from the damaged
  // record was taken over.
  EXPECT_EQ(back->Name, "Unknown");
  EXPECT_TRUE(log.contains("Corrupted scan resume file"));
}

TEST_F(VolumeStoreTest, FoundVolumesKeptAsAnObjectVectorComeBackWithTheirTrees) {
  TMemoryDisk disk(std::vector<uint8_t>(64 * 512), 512);
  TDataManagerObjectVector found;
  for (int v = 0; v < 3; ++v) {
    auto volume = std::make_unique<TTestVolume>(&disk);
    volume->Name = "found " + std::to_string(v);
    // Gives the volumes offsets 0, 512 and 1024, so a mix-up in their order is noticed.
    volume->DiskOffset = 512 * v;
    TVolumeItem* root = volume->createRootItem("R" + std::to_string(v));
    // Volume v gets v + 1 files, that is 1, 2 and 3, so a tree attached to the wrong volume would
    // have the wrong count.
    for (int i = 0; i <= v; ++i)
      root->addChild(std::make_unique<TTestItem>("f" + std::to_string(i), false, volume.get()));
    // Only the holder moves, not the volume itself, so the items' pointers to it stay valid.
    found.push_back(std::move(volume));
  }
  saveObjectVectorToDataManager(found, store_, 0, 0);

  TDataManagerObjectVector back;
  // Unlike the tests above, no target volumes are prepared here: the factory creates them, and the
  // disk passed along as owner becomes the disk of each one.
  loadObjectVectorFromDataManager(back, store_, 0, &disk, &TTestVolume::CreateFromStream, 0);
  ASSERT_EQ(back.size(), 3u);
  for (int v = 0; v < 3; ++v) {
    auto* original = static_cast<TTestVolume*>(found[v].get());
    auto* restored = dynamic_cast<TTestVolume*>(back[v].get());
    ASSERT_NE(restored, nullptr);
    expectSameRecord(*original, *restored);
    EXPECT_EQ(restored->disk, &disk);
    ASSERT_NE(restored->RootItem(), nullptr);
    EXPECT_TRUE(restored->RootItem()->IsEqual(*original->RootItem()));
    EXPECT_EQ(restored->RootItem()->children.count(), static_cast<uint32_t>(v + 1));
  }
}

}  // namespace
