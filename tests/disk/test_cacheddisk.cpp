// The block cache: line arithmetic, LRU replacement, the locked line of
// getOfsData, limits, write-through, sub-disks, failed line reads, threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "disk/cacheddisk.h"
#include "disktestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Device reads that start at blk.
int readsAt(const TFaultDisk& disk, int64_t blk) {
  int n = 0;
  for (const auto& c : disk.calls)
    if (c.first == blk) ++n;
  return n;
}

// A set of two members of different contents; the selected one answers.
class TTwoMemberDisk : public TDisk {
 public:
  TTwoMemberDisk(int64_t blocks) : TDisk("TTwoMemberDisk") {
    members_[0] = patternBytes(blocks, 512);
    members_[1] = patternBytes(blocks, 512);
    for (auto& b : members_[1]) b ^= 0xFF;
    setBlockCount(blocks);
  }
  ~TTwoMemberDisk() override { freePartitions(); }
  bool hasSubDisks() override { return true; }
  int32_t getSubDiskCount() override { return 2; }
  int64_t getSubDiskSize() override { return static_cast<int64_t>(members_[0].size()); }
  uint32_t getSubDiskBlockSize() override { return 512; }
  std::vector<uint8_t> members_[2];

 protected:
  bool openImpl(bool) override { return true; }
  void closeImpl() override {}
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    std::memcpy(buffer, members_[getSelectedSubDisk()].data() + first * 512, static_cast<size_t>(count * 512));
    return true;
  }
  bool writeBlocksImpl(int64_t, int64_t, const void*) override { return false; }
};

}  // namespace

TEST(CachedDisk, LineArithmetic) {
  TMemoryDisk disk(patternBytes(100, 512));
  struct Case {
    int64_t cacheSize, readAhead;
    uint32_t lines, perRead;
  } cases[] = {
      {40960, 4096, 10, 8},        // the partition-table reader's cache
      {40960, 100, 80, 1},         // read-ahead below one block: one block per line
      {64 << 20, 1 << 20, 64, 2048},
      {0, 4096, 2, 8},             // too small for one line: two lines all the same
      {4096, 4096, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cacheSize << "/" << c.readAhead);
    TCachedDisk cache(&disk, c.cacheSize, c.readAhead);
    EXPECT_EQ(cache.getCacheLines(), c.lines);
    EXPECT_EQ(cache.getBlocksPerRead(), c.perRead);
    EXPECT_EQ(cache.getBlockSize(), 512u);
    EXPECT_EQ(cache.getBlockCount(), 100);
  }
}

TEST(CachedDisk, ReadsLinesAndReplacesTheLeastRecentlyUsed) {
  auto media = patternBytes(64, 512);
  TFaultDisk disk(media);
  TCachedDisk cache(&disk, 3 * 4096, 4096);  // 3 lines of 8 blocks
  ASSERT_EQ(cache.getCacheLines(), 3u);
  std::vector<uint8_t> buf(512);

  for (int64_t line : {0, 1, 2}) ASSERT_TRUE(cache.readBlocks(line * 8 + 3, 1, buf.data()));
  EXPECT_EQ(disk.calls.size(), 3u);
  EXPECT_EQ(disk.calls[1], std::make_pair(int64_t{8}, int64_t{8}));  // whole lines from the device
  // Hits and repeated reads in one line cost no device read.
  for (int64_t b = 0; b < 8; ++b) ASSERT_TRUE(cache.readBlocks(b, 1, buf.data()));
  EXPECT_EQ(disk.calls.size(), 3u);
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 7 * 512, 512));

  // Use order now 1, 2, 0: line 3 replaces line 1.
  ASSERT_TRUE(cache.readBlocks(24, 1, buf.data()));
  EXPECT_FALSE(cache.holdsLineOf(8));
  EXPECT_TRUE(cache.holdsLineOf(0));
  EXPECT_TRUE(cache.holdsLineOf(16));
  EXPECT_TRUE(cache.holdsLineOf(24));
  EXPECT_EQ(cache.getLineCount(), 3u);
  // Touch 2, then line 1 comes back in place of line 0.
  ASSERT_TRUE(cache.readBlocks(17, 1, buf.data()));
  ASSERT_TRUE(cache.readBlocks(9, 1, buf.data()));
  EXPECT_EQ(readsAt(disk, 8), 2);
  EXPECT_FALSE(cache.holdsLineOf(0));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 9 * 512, 512));

  // A read across several lines copies each piece from its line.
  std::vector<uint8_t> big(30 * 512);
  ASSERT_TRUE(cache.readBlocks(5, 30, big.data()));
  EXPECT_EQ(0, std::memcmp(big.data(), media.data() + 5 * 512, big.size()));
  EXPECT_TRUE(cache.readBlocks(63, 1, buf.data()));
  EXPECT_FALSE(cache.readBlocks(63, 2, buf.data()));
  EXPECT_FALSE(cache.readBlocks(64, 1, buf.data()));
}

// Line buffers come from chunks of several lines and are reused after the
// lines are dropped: whatever the order of misses, evictions and drops, every
// read gives the medium's bytes, and no more lines are held than the cache has.
TEST(CachedDisk, ReusedLineBuffersServeTheMediumsBytes) {
  struct Case {
    int64_t blocks, cacheSize, lineBytes;
  } cases[] = {
      {400, 40 * 4096, 4096},                // 50 lines over a cache of 40: one chunk of the whole cache
      {16384, 5 * (1 << 20), 4096},         // 4 KiB lines over 5 MiB: chunks of 2 and 3 MiB
      {12288, 5 * (1 << 20), 1 << 20},      // 1 MiB lines: chunks of 2 and 3 MiB (huge-page aligned)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lineBytes);
    // The second cache, over a medium of other bytes, takes up the chunks the first released.
    for (const uint8_t flip : {uint8_t{0}, uint8_t{0xFF}}) {
      auto media = patternBytes(c.blocks, 512);
      for (uint8_t& byte : media) byte ^= flip;
      TMemoryDisk disk(media);
      TCachedDisk cache(&disk, c.cacheSize, c.lineBytes);
      const int64_t perLine = c.lineBytes / 512;
      std::vector<uint8_t> buf(512);
      for (int pass = 0; pass < 3; ++pass) {
        // Forward, backward, then every third line; dropped between passes.
        for (int64_t i = 0; i < c.blocks; i += perLine / 2) {
          const int64_t b = pass == 1 ? c.blocks - 1 - i : (pass == 2 ? (i * 3) % c.blocks : i);
          ASSERT_TRUE(cache.readBlocks(b, 1, buf.data()));
          ASSERT_EQ(0, std::memcmp(buf.data(), media.data() + b * 512, 512))
              << "medium " << int{flip} << " pass " << pass << " block " << b;
        }
        EXPECT_LE(cache.getLineCount(), cache.getCacheLines());
        cache.invalidate();
        EXPECT_EQ(cache.getLineCount(), 0u);
      }
    }
  }
}

TEST(CachedDisk, ShortLastLine) {
  LogCapture log;
  auto media = patternBytes(20, 512);
  TFaultDisk disk(media);
  TCachedDisk cache(&disk, 40960, 4096);
  std::vector<uint8_t> buf(4 * 512);
  ASSERT_TRUE(cache.readBlocks(16, 4, buf.data()));
  EXPECT_EQ(disk.calls.back(), std::make_pair(int64_t{16}, int64_t{4}));
  // Normal for any disk whose size is no whole number of lines: no warning.
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "limiting cache reading by disk size"));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 16 * 512, buf.size()));
}

TEST(CachedDisk, GetOfsDataWrapsInsideALineAndCopiesAcrossLines) {
  auto media = patternBytes(64, 512);
  TFaultDisk disk(media);
  TCachedDisk cache(&disk, 3 * 4096, 4096);
  TDataBlock block;

  // Inside one line: a pointer into the cache, no copy.
  ASSERT_TRUE(cache.getOfsData(8 * 512 + 100, 3000, block));
  EXPECT_FALSE(block.owned());
  EXPECT_EQ(block.getSize(), 3000);
  EXPECT_EQ(0, std::memcmp(block.data(), media.data() + 8 * 512 + 100, 3000));
  // Exactly to the line's end still wraps.
  ASSERT_TRUE(cache.getOfsData(8 * 512, 4096, block));
  EXPECT_FALSE(block.owned());

  // The locked line survives while other lines come and go.
  const uint8_t* wrapped = block.data();
  std::vector<uint8_t> buf(512);
  for (int64_t line : {0, 2, 3, 4, 5}) ASSERT_TRUE(cache.readBlocks(line * 8, 1, buf.data()));
  EXPECT_TRUE(cache.holdsLineOf(8));
  EXPECT_EQ(block.data(), wrapped);
  EXPECT_EQ(0, std::memcmp(block.data(), media.data() + 8 * 512, 4096));

  // Across a line boundary: copied into memory the block owns; the lock is cleared.
  ASSERT_TRUE(cache.getOfsData(8 * 512 + 4000, 200, block));
  EXPECT_TRUE(block.owned());
  EXPECT_EQ(0, std::memcmp(block.data(), media.data() + 8 * 512 + 4000, 200));
  ASSERT_TRUE(cache.getOfsData(3 * 512 + 1, 5 * 4096, block));
  EXPECT_TRUE(block.owned());
  EXPECT_EQ(0, std::memcmp(block.data(), media.data() + 3 * 512 + 1, 5 * 4096));
  for (int64_t line : {0, 1, 2, 3, 4, 5, 6}) ASSERT_TRUE(cache.readBlocks(line * 8, 1, buf.data()));
  EXPECT_FALSE(cache.holdsLineOf(8));
}

TEST(CachedDisk, RequestLimits) {
  LogCapture log;
  const int64_t blocks = 20 * 2048;  // 20 MiB
  auto media = patternBytes(blocks, 512);
  TMemoryDisk disk(media);
  TCachedDisk cache(&disk, 16 << 20, 1 << 20);
  const int64_t size = cache.getSize();
  TDataBlock block;

  ASSERT_TRUE(cache.getOfsData(size - 1, 1, block));
  EXPECT_EQ(block.data()[0], media.back());
  EXPECT_FALSE(cache.getOfsData(size, 1, block));
  EXPECT_TRUE(log.contains(Format("getOfsData: incorrect parameters (ofs=%d, cnt=%d)", size, 1)));
  EXPECT_FALSE(cache.getOfsData(-1, 1, block));

  ASSERT_TRUE(cache.getOfsData(777, 0x800000, block));
  EXPECT_EQ(0, std::memcmp(block.data(), media.data() + 777, 0x800000));
  log.clear();
  EXPECT_FALSE(cache.getOfsData(0, 0x800001, block));
  EXPECT_TRUE(log.contains("getOfsData: incorrect parameters (ofs=0, cnt=8388609)"));

  std::vector<uint8_t> buf(0x800001, 0xAA);
  ASSERT_TRUE(cache.read(size - 0x800000, 0x800000, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + size - 0x800000, 0x800000));
  EXPECT_FALSE(cache.read(0, 0x800001, buf.data()));
  // Across the end: the disk's bytes before it, zeros past it; nothing stale comes back.
  std::fill(buf.begin(), buf.end(), 0xAA);
  EXPECT_FALSE(cache.read(size - 10, 11, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + size - 10, 10));
  EXPECT_EQ(buf[10], 0);
  std::fill(buf.begin(), buf.end(), 0xAA);
  EXPECT_FALSE(cache.read(size, 11, buf.data()));
  for (int i = 0; i < 11; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_FALSE(cache.read(0, 1, nullptr));
  EXPECT_TRUE(log.contains("CachedDisk::read parameter mismatch"));
  ASSERT_TRUE(cache.read(511, 2, buf.data()));
  EXPECT_EQ(buf[0], media[511]);
  EXPECT_EQ(buf[1], media[512]);
}

TEST(CachedDisk, WritesGoThroughAndDropTheCache) {
  auto media = patternBytes(64, 512);
  TMemoryDisk disk(media);
  TCachedDisk cache(&disk, 40960, 4096);
  ASSERT_TRUE(cache.open(true));
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(cache.readBlocks(10, 1, buf.data()));
  ASSERT_TRUE(cache.readBlocks(30, 1, buf.data()));
  EXPECT_EQ(cache.getLineCount(), 2u);

  std::vector<uint8_t> fresh(1024, 0x42);
  ASSERT_TRUE(cache.writeBlocks(10, 2, fresh.data()));
  EXPECT_EQ(cache.getLineCount(), 0u);
  EXPECT_EQ(disk.bytes()[10 * 512], 0x42);
  ASSERT_TRUE(cache.readBlocks(11, 1, buf.data()));
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_FALSE(cache.writeBlocks(63, 2, fresh.data()));

  // A byte write through the cache is seen by the next read as well.
  ASSERT_TRUE(cache.write(30 * 512 + 5, 3, "xyz"));
  ASSERT_TRUE(cache.read(30 * 512 + 4, 5, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data() + 1, "xyz", 3));
  EXPECT_EQ(buf[0], media[30 * 512 + 4]);
  cache.close();
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST(CachedDisk, SubDiskLinesAreKeptApart) {
  TTwoMemberDisk disk(32);
  TCachedDisk cache(&disk, 40960, 4096);
  EXPECT_TRUE(cache.hasSubDisks());
  std::vector<uint8_t> a(512), b(512);
  cache.selectSubDisk(0);
  ASSERT_TRUE(cache.readBlocks(3, 1, a.data()));
  cache.selectSubDisk(1);
  EXPECT_EQ(cache.getSelectedSubDisk(), 1);
  ASSERT_TRUE(cache.readBlocks(3, 1, b.data()));
  EXPECT_EQ(0, std::memcmp(a.data(), disk.members_[0].data() + 3 * 512, 512));
  EXPECT_EQ(0, std::memcmp(b.data(), disk.members_[1].data() + 3 * 512, 512));
  EXPECT_EQ(cache.getLineCount(), 2u);
  cache.selectSubDisk(0);
  ASSERT_TRUE(cache.readBlocks(3, 1, b.data()));
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 512));
}

TEST(CachedDisk, FailedLineReadServesNoStaleBytes) {
  LogCapture log;
  auto media = patternBytes(64, 512);
  TFaultDisk disk(media);
  disk.AutoAddBadBlocks = false;
  for (int64_t b = 16; b < 24; ++b) disk.failing.insert(b);  // all of line 2
  TCachedDisk cache(&disk, 2 * 4096, 4096);
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(cache.readBlocks(0, 1, buf.data()));
  ASSERT_TRUE(cache.readBlocks(8, 1, buf.data()));

  // Line 2 replaces line 0 and fails: neither line 0's bytes nor garbage come back.
  std::vector<uint8_t> out(2 * 512, 0xAA);
  EXPECT_FALSE(cache.readBlocks(16, 2, out.data()));
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_FALSE(cache.holdsLineOf(16));
  EXPECT_TRUE(cache.holdsLineOf(8));

  TDataBlock block;
  EXPECT_FALSE(cache.getOfsData(16 * 512 + 3, 100, block));
  ASSERT_EQ(block.getSize(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block.data()[i], 0);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_FALSE(cache.read(16 * 512 - 10, 20, out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), media.data() + 16 * 512 - 10, 10));  // from line 1, which reads
  for (int i = 10; i < 20; ++i) ASSERT_EQ(out[i], 0) << i;

  // The lines that were read are still right, and line 0 reads anew.
  ASSERT_TRUE(cache.readBlocks(0, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data(), 512));
  ASSERT_TRUE(cache.readBlocks(9, 1, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 9 * 512, 512));
}

// Blocks read once (a file's contents being saved) come from the lines held
// and, for the rest, straight from the disk in one request per gap; they take
// no line, so the lines held stay; a failing gap reads as zeros.
TEST(CachedDisk, ReadOnceServesHeldLinesAndKeepsNoOther) {
  LogCapture log;
  auto media = patternBytes(64, 512);
  TFaultDisk disk(media);
  disk.AutoAddBadBlocks = false;
  TCachedDisk cache(&disk, 2 * 4096, 4096);  // 2 lines of 8 blocks
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(cache.readBlocks(8, 1, buf.data()));
  ASSERT_TRUE(cache.readBlocks(32, 1, buf.data()));
  disk.calls.clear();

  std::vector<uint8_t> out(40 * 512);
  ASSERT_TRUE(cache.readBlocksOnce(3, 40, out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), media.data() + 3 * 512, out.size()));
  // Blocks 3-7, 16-31 and 40-42 from the disk; 8-15 and 32-39 from the lines.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{3, 5}, {16, 16}, {40, 3}};
  EXPECT_EQ(disk.calls, expected);
  EXPECT_EQ(cache.getLineCount(), 2u);
  EXPECT_TRUE(cache.holdsLineOf(8));
  EXPECT_TRUE(cache.holdsLineOf(32));
  EXPECT_FALSE(cache.holdsLineOf(16));

  for (int64_t b = 16; b < 24; ++b) disk.failing.insert(b);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_FALSE(cache.readBlocksOnce(12, 12, out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), media.data() + 12 * 512, 4 * 512));  // from line 8-15
  for (size_t i = 4 * 512; i < 12 * 512; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_FALSE(cache.readBlocksOnce(60, 5, out.data()));  // past the end
}

TEST(CachedDisk, OneCacheServesTwoThreads) {
  const int64_t blocks = 4096;
  auto media = patternBytes(blocks, 512);
  TMemoryDisk disk(media);
  TCachedDisk cache(&disk, 8 * 4096, 4096);
  std::atomic<int> wrong{0};
  auto reader = [&](int seed) {
    std::vector<uint8_t> buf(3000);
    TDataBlock block;
    uint32_t x = static_cast<uint32_t>(seed);
    for (int i = 0; i < 3000; ++i) {
      x = x * 1664525u + 1013904223u;
      const int64_t ofs = (x >> 4) % (blocks * 512 - 3000);
      if (!cache.read(ofs, 3000, buf.data()) || std::memcmp(buf.data(), media.data() + ofs, 3000) != 0) ++wrong;
      if (i % 3 == 0) {
        // Copied across lines: the copy is the caller's own.
        const int64_t across = ((ofs / 4096) + 1) * 4096 - 10;
        if (across + 20 <= blocks * 512 &&
            (!cache.getOfsData(across, 20, block) || std::memcmp(block.data(), media.data() + across, 20) != 0))
          ++wrong;
      }
    }
  };
  std::thread t1(reader, 1), t2(reader, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Blocks past the medium's end (an image cut short, a partition whose table
// claims more than its disk holds) are never on the medium: each read that
// reaches them counts them unread, as unreadable sectors are, so that a save
// does not take the file for whole; a read on the medium counts nothing.
// Before, these reads failed without a count and the NTFS reader saved the
// files of a cut image as whole files of zeros.
TEST(CachedDisk, ReadsPastTheMediumsEndCountAsUnread) {
  LogCapture log;
  auto media = patternBytes(64, 512);
  TMemoryDisk disk(media);
  TPartition over("over", &disk, 32, 127);  // claims 96 blocks, 32 on the medium
  TCachedDisk cache(&disk, 2 * 4096, 4096);
  TCachedDisk partCache(&over, 2 * 4096, 4096);
  std::vector<uint8_t> buf(8 * 512);
  struct Row {
    const char* what;
    std::function<bool()> read;
    bool ok;
  };
  const Row rows[] = {
      {"disk: last blocks", [&] { return disk.readBlocks(60, 4, buf.data()); }, true},
      {"disk: across the end", [&] { return disk.readBlocks(60, 8, buf.data()); }, false},
      {"disk: bytes across the end", [&] { return disk.read(64 * 512 - 10, 20, buf.data()); }, false},
      {"partition: past its disk", [&] { return over.readBlocks(30, 4, buf.data()); }, false},
      {"cache: last line", [&] { return cache.readBlocks(56, 8, buf.data()); }, true},
      {"cache: across the end", [&] { return cache.readBlocks(60, 8, buf.data()); }, false},
      {"cache: once, across the end", [&] { return cache.readBlocksOnce(62, 4, buf.data()); }, false},
      {"cache: bytes across the end", [&] { return cache.read(64 * 512 - 10, 20, buf.data()); }, false},
      {"cache over the partition: line past its disk", [&] { return partCache.readBlocks(40, 2, buf.data()); }, false},
      {"cache over the partition: once, past its disk", [&] { return partCache.readBlocksOnce(28, 8, buf.data()); },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int64_t before = UnreadBytesOnThisThread();
    EXPECT_EQ(r.read(), r.ok);
    EXPECT_EQ(UnreadBytesOnThisThread() != before, !r.ok);
  }
  // What the medium holds before its end is still read whole.
  ASSERT_TRUE(partCache.readBlocksOnce(24, 8, buf.data()));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 56 * 512, 8 * 512));
  // Not a failing medium: no ERROR or WARNING line.
  EXPECT_EQ(log.problems(), "");
}

// A byte read across the medium's end (a file's run over the cut of an image)
// gives every byte the medium has and zeros past it, and counts only those
// zeros unread. Before, the cache gave zeros for the whole request, and a
// partition claiming more than its disk gave zeros for the whole piece it
// read the end with.
TEST(CachedDisk, ByteReadsAcrossTheMediumsEndKeepTheBytesBeforeIt) {
  LogCapture log;
  auto media = patternBytes(64, 512);
  TMemoryDisk disk(media);
  TPartition over("over", &disk, 32, 127);  // claims 96 blocks, 32 on the medium
  TCachedDisk cache(&disk, 2 * 4096, 4096);
  TCachedDisk partCache(&over, 2 * 4096, 4096);
  struct Row {
    const char* what;
    TDisk* d;
    int64_t end;  // the medium's end, in the disk's bytes
  };
  for (const Row& r : {Row{"disk", &disk, 64 * 512}, Row{"partition", &over, 32 * 512},
                       Row{"cache", &cache, 64 * 512}, Row{"cache over the partition", &partCache, 32 * 512}}) {
    SCOPED_TRACE(r.what);
    // Across the end, from inside a block and from the first block of a line.
    for (const int64_t before : {int64_t{10}, int64_t{4096 + 700}}) {
      std::vector<uint8_t> buf(before + 3000, 0xAA);
      const int64_t unread = UnreadBytesOnThisThread();
      EXPECT_FALSE(r.d->read(r.end - before, static_cast<int64_t>(buf.size()), buf.data()));
      EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 64 * 512 - before, static_cast<size_t>(before)));
      EXPECT_TRUE(std::all_of(buf.begin() + before, buf.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(UnreadBytesOnThisThread() - unread, 3000);
    }
  }
  EXPECT_EQ(log.problems(), "");
}
