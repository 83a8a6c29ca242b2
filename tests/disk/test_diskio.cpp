// Byte-offset reads and writes, the running MD5, partitions, the disk stream,
// the filter chain and the information side file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "disktestutil.h"
#include "imagetestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// A fixed seed gives the same bytes on each run, so a failing image can be reproduced. Only the
// low byte of each 32-bit draw is kept.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The stream is flushed and closed when the function returns, so a disk opened afterwards sees the
// whole file.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Binary mode keeps "\r\n" as it is on disk; the information file test compares those line ends
// literally.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// --- byte-offset reads -------------------------------------------------------

TEST(ByteRead, OffsetsAcrossBlockBoundaries) {
  // 12 MiB: requests larger than one 4 MiB buffer are read in several rounds.
  const int64_t blocks = 12 * 2048;
  auto media = patternBytes(blocks, 512);
  TFaultDisk disk(media);
  const int64_t size = disk.getSize();
  struct Case {
    int64_t offset;
    int64_t size;
    bool ok;
  } cases[] = {
      {0, 1, true},
      {511, 2, true},                      // two blocks for two bytes
      {100, 1000, true},                   // starts and ends inside blocks
      {512 * 3 + 7, 512 * 10, true},       // eleven blocks
      {1024, 4096, true},                  // aligned
      {4 * 1024 * 1024 - 3, 6, true},      // across the first buffer's end
      {77, 5 * 1024 * 1024 + 13, true},    // several rounds
      {size - 1, 1, true},                 // last byte
      {size - 10, 10, true},
      {size - 1, 2, false},                // one byte past the end
      {size, 1, false},
      {size + 4096, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size);
    // The 0xAA fill tells bytes that were never written from bytes that were set to zero.
    std::vector<uint8_t> buf(static_cast<size_t>(c.size), 0xAA);
    EXPECT_EQ(disk.read(c.offset, c.size, buf.data()), c.ok);
    // The number of requested bytes that lie on the disk. For {size - 1, 2} it is min(2, 1) = 1;
    // for {size + 4096, 1} it is min(1, -4096), raised to 0.
    const int64_t have = std::max<int64_t>(0, std::min(c.size, size - c.offset));
    // Capping the offset at size keeps the pointer inside the vector or just past its end; have is
    // 0 there, so nothing is compared.
    EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + std::min(c.offset, size), static_cast<size_t>(have)));
    // What lies beyond the disk is zeros, never stale bytes.
    EXPECT_TRUE(std::all_of(buf.begin() + have, buf.end(), [](uint8_t v) { return v == 0; }));
  }
}

TEST(ByteRead, ReadsExactlyTheBlocksUnderTheBytes) {
  TFaultDisk disk(patternBytes(64, 512));
  std::vector<uint8_t> buf(1024);
  ASSERT_TRUE(disk.read(100, 924, buf.data()));  // bytes 100..1023: blocks 0 and 1
  ASSERT_TRUE(disk.read(512 + 100, 412, buf.data()));  // rest of block 1 only
  // Each recorded call is a first block and a block count. The second read covers bytes 612..1023,
  // so it must ask for block 1 alone and not fetch block 0 again.
  EXPECT_EQ(disk.calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {1, 1}}));
}

TEST(ByteRead, BadInputIsRefusedWithALogLine) {
  LogCapture log;
  TMemoryDisk disk(patternBytes(8, 512));
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(disk.read(0, 4, nullptr));
  EXPECT_TRUE(log.contains("read parameter mismatch"));
  EXPECT_FALSE(disk.read(-1, 4, buf.data()));
  // Here offset + size does not fit into 64 signed bits, so a plain end check would wrap to a
  // negative number and let the request pass.
  EXPECT_FALSE(disk.read(std::numeric_limits<int64_t>::max() - 2, 4, buf.data()));
  EXPECT_TRUE(log.contains("read - invalid request"));
  // Zero bytes at a valid offset is a success, not a bad parameter.
  EXPECT_TRUE(disk.read(100, 0, buf.data()));
}

TEST(ByteRead, LargeReadsOnRawCDSectors) {
  // 2352-byte sectors: a byte read bigger than the translation buffer is split, not refused.
  const int64_t sectors = 2600;
  auto media = patternBytes(sectors, 2352);
  TMemoryDisk disk(media, 512, 2352);
  // 5120005 bytes starting at 20483 end in sector 2510, well inside the 2600 sectors, so a failure
  // here can't come from the disk's end.
  std::vector<uint8_t> buf(static_cast<size_t>(2500 * 2048 + 5));
  ASSERT_TRUE(disk.read(2048 * 10 + 3, static_cast<int64_t>(buf.size()), buf.data()));
  // 997 shares no factor with 2048, so the samples fall on ever different places within the
  // sectors.
  for (int64_t i = 0; i < static_cast<int64_t>(buf.size()); i += 997) {
    const int64_t pos = 2048 * 10 + 3 + i;
    // The 2048 data bytes start 16 bytes into each 2352-byte sector. Position 20483 is byte 3 of
    // sector 10, found at 10 * 2352 + 16 + 3 = 23539.
    ASSERT_EQ(buf[static_cast<size_t>(i)], media[static_cast<size_t>((pos / 2048) * 2352 + 16 + pos % 2048)]) << i;
  }
}

// --- running MD5 --------------------------------------------------------------

TEST(RunningMD5, SequentialReadsMatchMd5sumOfTheFile) {
  TempDir dir;
  const std::string path = dir.file("image.raw");
  writeFile(path, randomBytes(3 * 1024 * 1024 + 512 * 37, 7));
  TRawFileDisk disk(path);
  ASSERT_TRUE(disk.open(false));
  disk.startMD5();
  std::vector<uint8_t> buf(4 * 1024 * 1024);
  int64_t blk = 0;
  // Uneven counts make the digest run across requests of different sizes. Each read starts where
  // the last one ended, as the running MD5 demands.
  for (int64_t cnt : {1, 7, 2048, 999}) {
    ASSERT_TRUE(disk.readBlocks(blk, cnt, buf.data()));
    blk += cnt;
  }
  // The file has 6144 + 37 = 6181 blocks and 3055 are read by now. The remaining 3126 blocks fit
  // the 4 MiB buffer, which holds 8192.
  ASSERT_TRUE(disk.readBlocks(blk, disk.getBlockCount() - blk, buf.data()));
  disk.finishMD5();
  EXPECT_EQ(disk.getMD5Text(), md5sumOf(path));
  disk.close();
}

TEST(RunningMD5, GapOrOverlapGivesTheErrorText) {
  for (int64_t second : {5, 3}) {  // a gap after 0..3, an overlap
    SCOPED_TRACE(second);
    LogCapture log;
    TMemoryDisk disk(patternBytes(16, 512));
    EXPECT_EQ(disk.getMD5Text(), "not calculated");
    std::vector<uint8_t> buf(8 * 512);
    disk.startMD5();
    ASSERT_TRUE(disk.readBlocks(0, 4, buf.data()));
    // Starting at 5 skips block 4; starting at 3 reads block 3 twice. The read itself still
    // succeeds, and only the digest is given up.
    ASSERT_TRUE(disk.readBlocks(second, 4, buf.data()));
    disk.finishMD5();
    EXPECT_EQ(disk.getMD5Text(), "md5 creation error - see log file");
    EXPECT_TRUE(log.contains("Error creating MD5 checksum: read operation not sequential"));
  }
}

TEST(RunningMD5, SkippedBadBlocksEnterAsZeros) {
  // The digest covers what the reads handed back, zero-filled blocks included.
  auto media = patternBytes(16, 512);
  TFaultDisk disk(media);
  disk.failing = {4};
  disk.startMD5();
  std::vector<uint8_t> buf(16 * 512);
  ASSERT_TRUE(disk.readBlocks(0, 16, buf.data()));
  disk.finishMD5();
  // The first digest is finished by now, so changing the media can't affect it. Block 4 becomes
  // the zeros that the faulty disk handed back in its place.
  std::memset(media.data() + 4 * 512, 0, 512);
  TMemoryDisk clean(media);
  clean.startMD5();
  ASSERT_TRUE(clean.readBlocks(0, 16, buf.data()));
  clean.finishMD5();
  EXPECT_EQ(disk.getMD5Text(), clean.getMD5Text());
  // Two equal error texts would also pass the comparison above. 32 characters rule that out: "not
  // calculated" has 14 and the creation error text 33.
  EXPECT_EQ(disk.getMD5Text().size(), 32u);
}

// --- partitions ---------------------------------------------------------------

TEST(Partition, WindowOnItsParent) {
  LogCapture log;
  auto media = patternBytes(8192, 512);
  TFaultDisk parent(media);
  parent.setName("disk0");
  parent.setFlags(dfImage | dfisLost | dfMBR);
  const uint32_t locksBefore = parent.getLockCount();
  {
    // Both bounds are inclusive: 4095 - 2048 + 1 = 2048 blocks, or 1 MiB.
    TPartition part("P1", &parent, 2048, 4095);
    EXPECT_EQ(part.getBlockCount(), 2048);
    EXPECT_EQ(part.getSize(), 1024 * 1024);
    // The ID is built from the parent's ID, the name, both bounds and the block size, so equal
    // partitions of one disk get equal IDs. The duplicate check in addPartition depends on this.
    EXPECT_EQ(part.getID(), parent.getID() + "_Partition_P1_2048_4095_512");
    // The parent's dfMBR is not passed on: it describes the table on the parent, not the
    // partition's own content.
    EXPECT_EQ(part.getFlags(), dfImage | dfisLost);
    // A partition holds one lock on its parent from construction to destruction, which keeps the
    // parent open for as long as the window exists.
    EXPECT_EQ(parent.getLockCount(), locksBefore + 1);
    EXPECT_TRUE(log.contains("Create firstBlock=2048, lastBlock=4095; parentDisk.name: disk0"));

    std::vector<uint8_t> buf(2 * 512, 0xAA);
    ASSERT_TRUE(part.readBlocks(0, 1, buf.data()));
    EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 2048 * 512, 512));
    ASSERT_TRUE(part.readBlocks(2047, 1, buf.data()));
    // Emptying the record lets the check below show that the refused reads were stopped in the
    // partition and never reached the parent.
    parent.calls.clear();
    EXPECT_FALSE(part.readBlocks(2048, 1, buf.data()));  // one block past its end
    // A request that only starts inside is refused as a whole, not shortened to the block that
    // fits.
    EXPECT_FALSE(part.readBlocks(2047, 2, buf.data()));  // running into the neighbour
    EXPECT_TRUE(parent.calls.empty());

    // Byte reads: the last byte yes, one more no.
    uint8_t b = 0;
    EXPECT_TRUE(part.read(1024 * 1024 - 1, 1, &b));
    EXPECT_EQ(b, media[4096 * 512 - 1]);
    uint8_t two[2];
    EXPECT_FALSE(part.read(1024 * 1024 - 1, 2, two));

    // A write can never reach the neighbouring partition.
    ASSERT_TRUE(part.open(true));
    std::vector<uint8_t> ones(2 * 512, 0x11);
    EXPECT_FALSE(part.writeBlocks(2047, 2, ones.data()));
    // Block 4096 of the parent is the first one behind the partition.
    EXPECT_EQ(0, std::memcmp(parent.bytes().data() + 4096 * 512, media.data() + 4096 * 512, 512));
    EXPECT_TRUE(part.writeBlocks(2047, 1, ones.data()));
    // Block 2047 of the partition is block 2048 + 2047 = 4095 of the parent.
    EXPECT_EQ(parent.bytes()[4095 * 512], 0x11);
    part.close();
  }
  EXPECT_EQ(parent.getLockCount(), locksBefore);
}

// The bounds {10, 9} give a length of 0 and {10, 2} one of -7, which must not show as a negative
// count. {-5, 3} starts before the parent, and for the last pair first + count would overflow.
TEST(Partition, EmptyOrReversedBoundsRefuseEveryRead) {
  TMemoryDisk parent(patternBytes(64, 512));
  std::vector<uint8_t> buf(512);
  for (auto [first, last] : std::vector<std::pair<int64_t, int64_t>>{
           {10, 9}, {10, 2}, {-5, 3}, {std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()}}) {
    SCOPED_TRACE(::testing::Message() << first << ".." << last);
    TPartition part("x", &parent, first, last);
    EXPECT_GE(part.getBlockCount(), 0);
    EXPECT_FALSE(part.readBlocks(0, 1, buf.data()));
  }
}

TEST(Partition, AddFindSortAndDuplicates) {
  LogCapture log;
  TMemoryDisk disk(patternBytes(8192, 512));
  disk.setWhole(true);
  ASSERT_TRUE(disk.addPartition(std::make_unique<TPartition>("B", &disk, 4096, 6143)));
  // A starts before B but is added second, so it sits at index 1 until the list is sorted.
  auto runsOS = std::make_unique<TPartition>("A", &disk, 2048, 4095);
  runsOS->setWhole(true);
  runsOS->setFlags(runsOS->getFlags() | dfrunsOS);
  ASSERT_TRUE(disk.addPartition(std::move(runsOS)));
  // Adding a partition passes its dfrunsOS up to the disk.
  EXPECT_TRUE(disk.getFlags() & dfrunsOS);
  // The partition was marked whole before it was added; being put in the list takes that mark
  // away.
  EXPECT_FALSE(disk.getPartition(1)->isWhole());

  // The pointer is declared for TDisk so that the move below binds to it directly. A unique_ptr of
  // TPartition would first be converted to a temporary, which would take the object and leave dup
  // empty even after a refusal.
  std::unique_ptr<TDisk> dup = std::make_unique<TPartition>("A", &disk, 2048, 4095);
  EXPECT_FALSE(disk.addPartition(std::move(dup)));
  ASSERT_NE(dup, nullptr);  // refused: still the caller's
  EXPECT_EQ(disk.getPartitionCount(), 2);
  EXPECT_TRUE(log.contains("addPartition - partition already in list ID="));

  disk.sortPartitionList();
  EXPECT_EQ(static_cast<TPartition*>(disk.getPartition(0))->firstBlock, 2048);
  EXPECT_EQ(disk.findPartitionByID(disk.getPartition(1)->getID()), disk.getPartition(1));
  EXPECT_EQ(disk.getPartition(2), nullptr);
  EXPECT_EQ(disk.getPartitionCount(dfrunsOS), 1);
  // The refused partition still holds its lock on the disk. It has to go, as do those in the list,
  // before the lock count can reach 0.
  dup.reset();
  disk.clearPartitionList();
  EXPECT_EQ(disk.getPartitionCount(), 0);
  EXPECT_EQ(disk.getLockCount(), 0u);
}

// A disk kind that forgets to free its partitions early: the base must not
// call its hooks once it is half destroyed.
class TForgetfulDisk : public TDisk {
 public:
  TForgetfulDisk() : TDisk() { setBlockCount(1024); }
  // Points to a counter owned by the test, because the disk no longer exists when the count is
  // checked. It stays null in kinds that don't count.
  int* closes = nullptr;

 protected:
  bool openImpl(bool writable) override {
    openedWritable = writable;
    return true;
  }
  void closeImpl() override {
    if (closes) ++*closes;
  }
  // Reports success without filling the buffer, so right bytes read through a derived kind must
  // come from elsewhere.
  bool readBlocksImpl(int64_t, int64_t, void*) override { return true; }
  bool writeBlocksImpl(int64_t, int64_t, const void*) override { return true; }
};

TEST(Partition, ParentDestroyedWithItsPartitions) {
  // A well-behaved kind frees its partitions first: its closeImpl runs once.
  auto disk = std::make_unique<TFaultDisk>(patternBytes(8192, 512));
  TFaultDisk* raw = disk.get();
  ASSERT_TRUE(disk->addPartition(std::make_unique<TPartition>("A", raw, 0, 2047)));
  ASSERT_TRUE(disk->addPartition(std::make_unique<TPartition>("B", raw, 2048, 4095)));
  EXPECT_EQ(disk->getLockCount(), 2u);
  disk.reset();  // would abort on a pure virtual call

  auto forgetful = std::make_unique<TForgetfulDisk>();
  int closes = 0;
  forgetful->closes = &closes;
  // The partition holds the disk's only lock. When the base frees its partition list the derived
  // part is already gone, so giving up that lock must not lead to a closeImpl call.
  ASSERT_TRUE(forgetful->addPartition(std::make_unique<TPartition>("A", forgetful.get(), 0, 511)));
  forgetful.reset();
  EXPECT_EQ(closes, 0);
}

// --- filter chain -------------------------------------------------------------

class TPassThrough : public TForgetfulDisk {
 public:
  explicit TPassThrough(TDisk* inner) {
    filteredDisk = inner;
    isFilteredDisk = true;
  }
};

TEST(FilterChain, QuestionsGoToTheInnermostDisk) {
  auto media = patternBytes(64, 512);
  auto* inner = new TFaultDisk(media);
  inner->setName("inner");
  TPassThrough outer(inner);
  outer.setFlags(dfImage);
  // Flags set on the outer disk land on the inner one.
  EXPECT_EQ(inner->getFlags(), dfImage);
  EXPECT_EQ(outer.getName(), "inner");
  EXPECT_EQ(outer.getID(), inner->getID());
  EXPECT_EQ(outer.getBaseDisk(), inner);
  // The outer disk set 1024 blocks for itself in its constructor; the answer is the inner disk's
  // 64.
  EXPECT_EQ(outer.getBlockCount(), 64);
  ASSERT_TRUE(outer.open(false));
  EXPECT_EQ(inner->getLockCount(), 1u);
  std::vector<uint8_t> buf(3 * 512);
  // Bytes 700..1699 lie in blocks 1 to 3. The outer kind's own readBlocksImpl fills nothing, so
  // matching bytes show that the inner disk was read.
  ASSERT_TRUE(outer.read(700, 1000, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 700, 1000));
  outer.incErrorCounter(3);
  EXPECT_EQ(outer.getErrorCounter(), 3);
  outer.close();
  EXPECT_EQ(inner->getLockCount(), 0u);
}

// --- writes -------------------------------------------------------------------

TEST(Write, ByteWriteIsReadModifyWriteOnAWritableDisk) {
  LogCapture log;
  auto media = patternBytes(64, 512);
  TMemoryDisk disk(media);
  const std::vector<uint8_t> data(700, 0x5A);
  EXPECT_FALSE(disk.write(510, 700, data.data()));  // not opened writable
  EXPECT_TRUE(log.contains("is not opened writable"));
  EXPECT_EQ(disk.bytes(), media);

  ASSERT_TRUE(disk.open(true));
  // Bytes 510..1209 take 2 bytes of block 0, all of block 1 and 186 bytes of block 2. The rest of
  // blocks 0 and 2 has to be read first and written back unchanged.
  ASSERT_TRUE(disk.write(510, 700, data.data()));
  std::vector<uint8_t> expected = media;
  std::fill(expected.begin() + 510, expected.begin() + 1210, 0x5A);
  EXPECT_EQ(disk.bytes(), expected);
  // The first of the two bytes would still fit, but the write is refused whole and the last byte
  // keeps its value.
  EXPECT_FALSE(disk.write(disk.getSize() - 1, 2, data.data()));
  EXPECT_EQ(disk.bytes(), expected);
  disk.close();
}

TEST(Write, SourceFilesAreNeverWritten) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("source.img");
  const auto bytes = randomBytes(64 * 512, 3);
  writeFile(path, bytes);
  TRawFileDisk disk(path);
  ASSERT_TRUE(disk.open(false));
  std::vector<uint8_t> block(512, 0);
  EXPECT_FALSE(disk.writeBlocks(3, 1, block.data()));
  // The test write needs a writable disk and this one is open for reading only. Its failure must
  // leave the lock held here in place, as checked below.
  EXPECT_FALSE(disk.PerformTestWrite());
  EXPECT_TRUE(log.contains("Check that you have administrator privileges for writing to destination disk."));
  // Still readable by those who held it.
  EXPECT_EQ(disk.getLockCount(), 1u);
  ASSERT_TRUE(disk.readBlocks(3, 1, block.data()));
  EXPECT_EQ(0, std::memcmp(block.data(), bytes.data() + 3 * 512, 512));
  disk.close();
  EXPECT_EQ(readText(path), std::string(bytes.begin(), bytes.end()));
}

TEST(Write, PerformTestWriteRewritesTheSameBlock) {
  LogCapture log;
  auto media = patternBytes(64, 512);
  TMemoryDisk disk(media);
  EXPECT_TRUE(disk.PerformTestWrite());
  // Of 64 blocks the last but one is used: block 62.
  EXPECT_TRUE(log.contains("Performing test read an re-write operation on disk \"MemoryDisk\" at block 62"));
  EXPECT_EQ(disk.bytes(), media);
  EXPECT_EQ(disk.getLockCount(), 0u);
  EXPECT_TRUE(disk.countErrors);
}

TEST(Write, RawSectorsCannotBeWritten) {
  LogCapture log;
  TMemoryDisk disk(patternBytes(8, 2352), 512, 2352);
  // Opening writable succeeds, so the refusal below comes from the raw sector size and not from a
  // read-only disk.
  ASSERT_TRUE(disk.open(true));
  std::vector<uint8_t> block(2048);
  EXPECT_FALSE(disk.writeBlocks(0, 1, block.data()));
  EXPECT_TRUE(log.contains("writeBlocks - feature not yet supported!"));
  disk.close();
}

// --- disk stream --------------------------------------------------------------

TEST(DiskStream, ReadsSeeksAndKeepsTheDiskOpen) {
  auto media = patternBytes(64, 512);
  TFaultDisk disk(media);
  {
    // The stream opens the disk when built and closes it when destroyed; the inner scope ends its
    // life before the last lock check.
    TDiskStream stream(&disk);
    EXPECT_EQ(disk.getLockCount(), 1u);
    EXPECT_EQ(stream.size(), 64 * 512);
    std::vector<uint8_t> buf(4096);

    EXPECT_EQ(stream.seek(8192, TSeekOrigin::soBeginning), 8192);
    EXPECT_EQ(stream.read(buf.data(), 4096), 4096);  // whole blocks
    // Offset 8192 and length 4096 are both multiples of 512, so the request goes out as blocks: 16
    // and 8.
    EXPECT_EQ(disk.calls.back(), (std::pair<int64_t, int64_t>{16, 8}));
    EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 8192, 4096));

    stream.setPosition(10);
    EXPECT_EQ(stream.read(buf.data(), 100), 100);  // through the byte read
    EXPECT_EQ(disk.calls.back(), (std::pair<int64_t, int64_t>{0, 1}));
    EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 10, 100));
    EXPECT_EQ(stream.position(), 110);

    stream.seek(-300, TSeekOrigin::soEnd);
    // A read over the end is cut to the 300 bytes left; the next one, at the end, returns 0.
    EXPECT_EQ(stream.read(buf.data(), 1000), 300);
    EXPECT_EQ(stream.read(buf.data(), 1000), 0);

    stream.setPosition(512);
    // A seek outside the disk returns the computed target but leaves the position alone. From 512,
    // going back 1000 gives -488, and the read that follows still starts at 512.
    EXPECT_EQ(stream.seek(stream.size() + 1, TSeekOrigin::soBeginning), stream.size() + 1);
    EXPECT_EQ(stream.position(), 512);
    EXPECT_EQ(stream.seek(-1000, TSeekOrigin::soCurrent), -488);
    EXPECT_EQ(stream.read(buf.data(), 16), 16);
    EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 512, 16));

    EXPECT_EQ(stream.write(buf.data(), 16), 0);
    disk.failing = {40};
    stream.setPosition(40 * 512);
    // With skipping on, a bad block would come back as zeros and the read would succeed.
    disk.AutoSkipBadBlocks = false;
    disk.reliability = 0;
    EXPECT_EQ(stream.read(buf.data(), 512), 0);  // failed read: nothing, position kept
    EXPECT_EQ(stream.position(), 40 * 512);
  }
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST(DiskStream, AFailedOpenIsNotClosed) {
  // The stream's open fails; someone opens the disk later; the stream going
  // away must not take that open.
  TFaultDisk disk(patternBytes(8, 512));
  disk.refuseOpen = true;
  auto stream = std::make_unique<TDiskStream>(&disk);
  disk.refuseOpen = false;
  ASSERT_TRUE(disk.open(false));
  stream.reset();
  // The one lock left is the test's own open. A stream that closed without having opened would
  // have brought it to 0.
  EXPECT_EQ(disk.getLockCount(), 1u);
  EXPECT_TRUE(disk.isDeviceOpen());
  disk.close();
}

// --- names, sub-disks, information file ---------------------------------------

TEST(Names, FlagAndTypeNames) {
  EXPECT_EQ(getDiskFlagNames(0), "dfUnknown");
  EXPECT_EQ(getDiskFlagNames(dfMBR | dfisLost), "dfMBR, dfisLost");
  // The names follow the function's own fixed order; OR-ing the flags keeps no order to follow.
  EXPECT_EQ(getDiskFlagNames(dfFreeSpace | dfMBR | dfGUIDpart), "dfMBR, dfGUIDpart, dfFreeSpace");
  // A bit without a name gives an empty text; "dfUnknown" is for 0 only.
  EXPECT_EQ(getDiskFlagNames(TDiskFlags{1} << 40), "");
  EXPECT_STREQ(DiskTypeNames[static_cast<int>(TDiskType::CD_DVD)], "CD_DVD");
  EXPECT_STREQ(PartitionTypeNames[static_cast<int>(TPartitionType::NTFS)], "NTFS/HPFS/exFAT/ReFS");
  EXPECT_STREQ(PartitionTypeNames[static_cast<int>(TPartitionType::SGI_XLV)], "SGI XLV");
  // Each pair ties a flag of the disk to its counterpart on the partitions, and the position in
  // the table matters to this check.
  EXPECT_EQ(PartitionFlagPairs[3].diskFlag, dfLDM);
  EXPECT_EQ(PartitionFlagPairs[3].partitionFlag, dfLDMpart);
  TMemoryDisk disk(patternBytes(4, 512));
  // The test's own disk class is not known to the function, which answers with the base class
  // instead.
  EXPECT_EQ(getDiskClassName(&disk), "TDisk");
  EXPECT_EQ(getDiskClassName(nullptr), "Unknown type");
  EXPECT_EQ(disk.getID(), "Disk__MemoryDisk_4_512_0");
}

TEST(SubDisks, SelectingClearsTheBadBlockList) {
  TMemoryDisk disk(patternBytes(64, 512));
  disk.getBadBlockMan().addEntry(3, 4);
  EXPECT_FALSE(disk.hasSubDisks());
  // A disk without sub-disks counts as one, which makes index 0 valid for selectSubDisk.
  EXPECT_EQ(disk.getSubDiskCount(), 1);
  disk.selectSubDisk(0);
  EXPECT_EQ(disk.getBadBlockMan().getCount(), 0);
  EXPECT_EQ(disk.getBlockCount(), 64);
  EXPECT_EQ(disk.getBlockSize(), 512u);
}

TEST(InfoFile, LinesOfARawImage) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("disk.img");
  writeFile(path, randomBytes(2048, 1));
  TRawFileDisk disk(path);
  disk.writeInfo(dir.file("disk_info.txt"));
  const std::string text = readText(dir.file("disk_info.txt"));
  // The whole text is compared, so the order of the lines, the spacing and the "\r\n" ends are all
  // fixed. No MD5 was started, hence "not calculated" in the last line.
  EXPECT_EQ(text,
            "name: disk.img\r\nid: " + disk.getID() +
                "\r\nraw-size: 2048 (2.00Kb)\r\nblocksize: 512\r\nmountpoint: " + path +
                "\r\nread errors on image creation: 0\r\nImage filesize: 2048 bytes (2.00Kb)\r\n"
                "RAW data md5 hash: not calculated\r\n");
  EXPECT_TRUE(log.contains("RAW data md5 hash: not calculated"));
}

}  // namespace
