// Block reads: range checks, bad-block skipping and the reliability counter,
// block-size translation, and the counted open.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "disk/disks.h"
#include "disktestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

using Calls = std::vector<std::pair<int64_t, int64_t>>;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Calls singles(int64_t from, int64_t to) {
  Calls c;
  for (int64_t b = from; b <= to; ++b) c.emplace_back(b, 1);
  return c;
}

Calls join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Read {
  int64_t blk;
  int64_t cnt;
  bool ok;
};

struct ReadCase {
  const char* name;
  int64_t blocks;
  uint32_t physicalBlockSize;  // 0: plain 512-byte blocks
  std::set<int64_t> failing;
  bool autoSkip;
  bool fast;
  uint32_t reliabilityBefore;
  std::vector<Read> reads;
  Calls deviceCalls;  // over all reads
  Ranges badList;
  uint32_t reliabilityAfter;
  int64_t deviceErrors;
  std::vector<std::string> logLines;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

const ReadCase kReadCases[] = {
    {"range checks", 64, 0, {}, true, false, 100,
     {{63, 1, true}, {0, 64, true}, {63, 2, false}, {64, 1, false}, {-1, 1, false}, {0, -1, false},
      {0, kMax, false}, {kMax, 2, false}, {kMax - 1, 1, false}},
     {{63, 1}, {0, 64}}, {}, 100, 0,
     {"readBlocks - beyond the end: blk=63, cnt=2, blockCount=64", "readBlocks - invalid request: blk=-1, cnt=1",
      "readBlocks - invalid request: blk=0, cnt=9223372036854775807"}},

    // The first failure at full reliability is skipped as a zero block; the
    // next failing 1-block request is given up.
    {"one bad block, known-bad skipping off", 64, 0, {5}, false, false, 100,
     {{5, 1, true}, {5, 1, false}},
     {{5, 1}, {5, 1}}, {{5, 5}}, 0, 2,
     {">=1 bad blks between blk 5 and 5. Area marked as bad."}},

    {"a listed bad block is not read again", 64, 0, {5}, true, false, 100,
     {{5, 1, true}, {5, 1, true}, {4, 3, true}},
     {{5, 1}, {4, 1}, {6, 1}}, {{5, 5}}, 4, 1, {}},

    // Without fast skipping: block by block after the first failure, given up
    // at the 8th error (half of 16).
    {"16 bad blocks, plain skipping", 64, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true, false, 100,
     {{0, 16, false}},
     join({{{0, 16}}, singles(0, 6)}), {{0, 15}}, 0, 8,
     {">=8 bad blks between blk 0 and 15. Area marked as bad."}},

    // Fast skipping: steps of 1, 2, 4, 8, then 1 (cut at the request's end).
    {"16 bad blocks, fast skipping", 64, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true, true, 100,
     {{0, 16, true}},
     {{0, 16}, {0, 1}, {1, 1}, {3, 1}, {7, 1}, {15, 1}}, {{0, 15}}, 0, 6, {}},

    // Clean requests earn reliability back by their block count, up to 100;
    // below 100 a request is read whole again, at 0 block by block.
    {"reliability earned back", 128, 0, {5}, true, false, 100,
     {{5, 1, true}, {10, 40, true}, {50, 14, true}, {64, 60, true}, {0, 4, true}},
     join({{{5, 1}}, singles(10, 49), {{50, 14}}, {{64, 60}}, {{0, 4}}}), {{5, 5}}, 100, 1, {}},

    // A whole request that fails below full reliability says nothing about
    // which block is bad: it is retried block by block, not skipped.
    {"failed request below full reliability is retried per block", 64, 0, {12}, true, false, 50,
     {{10, 8, true}},
     join({{{10, 8}}, singles(10, 17)}), {{12, 12}}, 0, 2, {}},

    // Given up at the 4th error: blocks 0, 2 and 4 read correctly and stay off the list.
    {"given-up request lists only failed and unread blocks", 64, 0, {1, 3, 5}, true, false, 100,
     {{0, 8, false}},
     join({{{0, 8}}, singles(0, 5)}), {{1, 1}, {3, 3}, {5, 7}}, 0, 4,
     {">=4 bad blks between blk 1 and 7. Area marked as bad."}},

    // 2352-byte raw CD sectors: 2048 bytes of user data at offset 16; the
    // physical request is cut at the end of the disk.
    {"2352-byte sectors read as 2048", 8, 2352, {}, true, false, 100,
     {{0, 8, true}, {3, 2, true}, {7, 1, true}},
     {{0, 8}, {3, 3}, {7, 1}}, {}, 100, 0, {}},

    {"translated read over 4 MiB refused", 1800, 2352, {}, true, false, 100,
     {{0, 1782, true}, {0, 1784, false}},
     {{0, 1783}}, {}, 100, 0,
     {"readBlocks - physicalBlockSize=2352 * RangeCount=1785 > FAlignedTranslationBufSize=4194304. Use smaller block "
      "sizes."}},

    {"device exceptions count as failed reads", 64, 0, {}, true, false, 100,
     {{20, 1, true}},
     {{20, 1}}, {{20, 20}}, 0, 0, {"Exception in readBlocksImplCaller: device exploded"}},
};

// The user data of a logical block: for raw sectors, bytes 16..2063 of the sector.
std::vector<uint8_t> expectedBlock(const std::vector<uint8_t>& media, uint32_t physical, int64_t block) {
  const uint32_t dbs = physical ? physical : 512;
  const uint32_t ofs = physical == 2352 ? 16 : 0;
  const uint32_t bs = physical == 2352 ? 2048 : dbs;
  const auto* p = media.data() + block * dbs + ofs;
  return std::vector<uint8_t>(p, p + bs);
}

bool listed(const Ranges& list, int64_t b) {
  for (auto [f, t] : list)
    if (b >= f && b <= t) return true;
  return false;
}

TEST(ReadBlocks, TableOfCases) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const uint32_t dbs = c.physicalBlockSize ? c.physicalBlockSize : 512;
    auto media = patternBytes(c.blocks, dbs);
    TFaultDisk disk(media, 512, c.physicalBlockSize);
    if (std::string(c.name) == "device exceptions count as failed reads") disk.throwing = {20};
    disk.failing = c.failing;
    disk.AutoSkipBadBlocks = c.autoSkip;
    disk.FastBadBlockSkipping = c.fast;
    disk.reliability = c.reliabilityBefore;
    const uint32_t bs = disk.getBlockSize();
    ASSERT_TRUE(disk.open(false));

    for (const Read& r : c.reads) {
      SCOPED_TRACE(::testing::Message() << "read " << r.blk << "+" << r.cnt);
      const bool sane = r.blk >= 0 && r.cnt > 0 && r.cnt < 4096 && r.blk <= c.blocks - r.cnt;
      std::vector<uint8_t> buf(sane ? static_cast<size_t>(r.cnt * bs) : 16, 0xAA);
      EXPECT_EQ(disk.readBlocks(r.blk, r.cnt, buf.data()), r.ok);
      if (!sane) continue;
      // Never stale bytes: each block holds its data or zeros; after success
      // exactly the listed bad blocks are zeros.
      for (int64_t i = 0; i < r.cnt; ++i) {
        const std::vector<uint8_t> got(buf.begin() + i * bs, buf.begin() + (i + 1) * bs);
        const bool zero = std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0; });
        if (r.ok && !listed(c.badList, r.blk + i)) {
          EXPECT_EQ(got, expectedBlock(media, c.physicalBlockSize, r.blk + i)) << "block " << r.blk + i;
        } else if (r.ok) {
          EXPECT_TRUE(zero) << "block " << r.blk + i;
        } else {
          EXPECT_TRUE(zero || got == expectedBlock(media, c.physicalBlockSize, r.blk + i)) << "block " << r.blk + i;
        }
      }
    }
    EXPECT_EQ(disk.calls, c.deviceCalls);
    Ranges list;
    for (int64_t i = 0; i < disk.getBadBlockMan().getCount(); ++i)
      list.emplace_back(disk.getBadBlockMan().getEntry(i)->fromBlock, disk.getBadBlockMan().getEntry(i)->toBlock);
    EXPECT_EQ(list, c.badList);
    EXPECT_EQ(disk.reliability, c.reliabilityAfter);
    EXPECT_EQ(disk.getErrorCounter(), c.deviceErrors);
    for (const auto& line : c.logLines) EXPECT_TRUE(log.contains(line)) << "missing log line: " << line;
    disk.close();
  }
}

TEST(ReadBlocks, AutoAddOffLeavesListEmptyButStillSkips) {
  TFaultDisk disk(patternBytes(64, 512));
  disk.failing = {3};
  disk.AutoAddBadBlocks = false;
  std::vector<uint8_t> buf(8 * 512);
  EXPECT_TRUE(disk.readBlocks(0, 8, buf.data()));
  EXPECT_EQ(disk.getBadBlockMan().getCount(), 0);
  EXPECT_TRUE(std::all_of(buf.begin() + 3 * 512, buf.begin() + 4 * 512, [](uint8_t v) { return v == 0; }));
}

TEST(ReadBlocks, ShiftedPhysicalOffsetReadsAcrossPhysicalBlocks) {
  // A logical block that starts 100 bytes into its physical block reaches into the next one.
  auto media = patternBytes(16, 512);
  TFaultDisk disk(media, 512, 512);
  disk.physicalBlockOfs = 100;
  std::vector<uint8_t> buf(2 * 512);
  ASSERT_TRUE(disk.readBlocks(3, 2, buf.data()));
  EXPECT_EQ(disk.calls, (Calls{{3, 3}}));
  EXPECT_EQ(0, std::memcmp(buf.data(), media.data() + 3 * 512 + 100, buf.size()));
  // At the end of the disk nothing follows: zeros, not stale bytes.
  std::vector<uint8_t> endBuf(512, 0xAA);
  ASSERT_TRUE(disk.readBlocks(15, 1, endBuf.data()));
  EXPECT_EQ(0, std::memcmp(endBuf.data(), media.data() + 15 * 512 + 100, 412));
  EXPECT_TRUE(std::all_of(endBuf.begin() + 412, endBuf.end(), [](uint8_t v) { return v == 0; }));
}

TEST(Geometry, BadBlockSizesAreRefused) {
  LogCapture log;
  TMemoryDisk disk(patternBytes(8, 512));
  for (uint32_t bad : {0u, 3u, 1000u, 2352u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(disk.setBlockSize(bad));
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_EQ(disk.getBlockShift(), 9);
    EXPECT_EQ(disk.getBlockMask(), 511u);
  }
  EXPECT_TRUE(log.contains("setBlockSize - invalid block size 1000"));
  EXPECT_FALSE(disk.setPhysicalBlockSize(2000));
  EXPECT_TRUE(disk.setBlockSize(4096));
  EXPECT_EQ(disk.getBlockShift(), 12);
  EXPECT_EQ(disk.getBlockMask(), 4095u);
  EXPECT_TRUE(disk.setPhysicalBlockSize(2352));
  EXPECT_EQ(disk.getBlockSize(), 2048u);
  EXPECT_EQ(disk.physicalBlockOfs, 16);
}

// --- the counted open --------------------------------------------------------

struct LockCase {
  const char* name;
  const char* ops;  // r: open read-only, w: open writable, c: close
  bool refuseWritable;
  std::vector<bool> results;
  uint32_t lockCount;
  int deviceOpens;
  int deviceCloses;
  bool writable;
};

const LockCase kLockCases[] = {
    {"two read-only opens then a writable one", "rrw", false, {true, true, true}, 3, 2, 1, true},
    {"read-only open of a writable disk", "wr", false, {true, true}, 2, 1, 0, true},
    {"every close pairs one open; extra closes do nothing", "rrccc", false, {true, true}, 0, 1, 1, false},
    {"reopened after the last close", "rcr", false, {true, true}, 1, 2, 1, false},
    // A refused upgrade gives the read-only holders their open back.
    {"writable open refused while held read-only", "rrw", true, {true, true, false}, 2, 2, 1, false},
    {"writable open refused on a closed disk", "w", true, {false}, 0, 0, 0, false},
};

TEST(OpenClose, LockCounts) {
  for (const LockCase& c : kLockCases) {
    SCOPED_TRACE(c.name);
    TFaultDisk disk(patternBytes(8, 512));
    disk.refuseWritable = c.refuseWritable;
    std::vector<bool> results;
    for (const char* op = c.ops; *op; ++op) {
      if (*op == 'c')
        disk.close();
      else
        results.push_back(disk.open(*op == 'w'));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(disk.getLockCount(), c.lockCount);
    EXPECT_EQ(disk.deviceOpens, c.deviceOpens);
    EXPECT_EQ(disk.deviceCloses, c.deviceCloses);
    EXPECT_EQ(disk.isOpenWritable(), c.writable);
    EXPECT_EQ(disk.isDeviceOpen(), c.lockCount > 0);
  }
}

}  // namespace
