// The data block: owned and wrapped memory, resizing, copying in, limits.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "disk/datablock.h"
#include "disktestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

TEST(DataBlock, ReallocOwnsAndKeepsContents) {
  TDataBlock block;
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(block.getSize(), 0);
  ASSERT_TRUE(block.realloc(512, 8));
  EXPECT_EQ(block.getSize(), 4096);
  EXPECT_TRUE(block.owned());
  for (int i = 0; i < 4096; ++i) block.data()[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(block.realloc(512, 16));
  EXPECT_EQ(block.getSize(), 8192);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block.data()[i], static_cast<uint8_t>(i * 7)) << i;
  // Shrinking keeps what fits.
  ASSERT_TRUE(block.realloc(1, 100));
  EXPECT_EQ(block.getSize(), 100);
  EXPECT_EQ(block.data()[99], static_cast<uint8_t>(99 * 7));
  block.free();
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_FALSE(block.owned());
  EXPECT_EQ(block.memsize(), 0);
  EXPECT_EQ(block.memcount(), 0);
}

TEST(DataBlock, WrappedBuffersAreNeverFreed) {
  // Under AddressSanitizer a free of the wrapped vector's memory, or a leak of
  // the owned memory that setPtr replaces, fails the run.
  std::vector<uint8_t> foreign(64, 0x5A);
  {
    TDataBlock block;
    ASSERT_TRUE(block.realloc(1, 1000));
    block.setPtr(foreign.data(), 1, 64);
    EXPECT_FALSE(block.owned());
    EXPECT_EQ(block.data(), foreign.data());
    EXPECT_EQ(block.getSize(), 64);
    // Owning again leaves the foreign buffer alone.
    ASSERT_TRUE(block.realloc(1, 32));
    EXPECT_TRUE(block.owned());
    EXPECT_NE(block.data(), foreign.data());
    block.setPtr(foreign.data(), 2, 16);
  }
  EXPECT_EQ(foreign[0], 0x5A);
}

TEST(DataBlock, KeepsItsMemoryWhileWrapping) {
  // A scan alternates between windows wrapped in the cache's lines and
  // windows copied across two lines: the copies reuse one allocation.
  std::vector<uint8_t> foreign(64, 0x5A);
  TDataBlock block;
  ASSERT_TRUE(block.realloc(1, 4096));
  uint8_t* own = block.data();
  for (int round = 0; round < 3; ++round) {
    block.setPtr(foreign.data(), 1, 64);
    EXPECT_EQ(block.data(), foreign.data());
    EXPECT_FALSE(block.owned());
    ASSERT_TRUE(block.realloc(1, round == 2 ? 4096 : 1000));
    EXPECT_TRUE(block.owned());
    EXPECT_EQ(block.data(), own);
  }
  // Owned and growing: the contents move with it.
  std::memset(block.data(), 0x33, 4096);
  ASSERT_TRUE(block.realloc(1, 100000));
  EXPECT_EQ(block.getSize(), 100000);
  EXPECT_EQ(block.data()[4095], 0x33);
  // Kept aside and too small: new memory, the old released (ASan sees a leak otherwise).
  block.setPtr(foreign.data(), 1, 64);
  ASSERT_TRUE(block.realloc(1, 200000));
  EXPECT_EQ(block.getSize(), 200000);
  block.data()[199999] = 1;
  block.free();
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(foreign[0], 0x5A);
}

#if defined(__SANITIZE_ADDRESS__)
#define DATABLOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DATABLOCK_ASAN 1
#endif
#endif

#ifdef DATABLOCK_ASAN
TEST(DataBlockDeathTest, MemoryPastTheSizeStaysUnusable) {
  // Reused memory is larger than the block: bytes past its size, and all of
  // it while a foreign buffer is wrapped, are reported as freed memory was.
  TDataBlock block;
  ASSERT_TRUE(block.realloc(1, 4096));
  ASSERT_TRUE(block.realloc(1, 100));
  volatile uint8_t* past = block.data() + 200;
  EXPECT_DEATH(static_cast<void>(*past), "use-after-poison");
  uint8_t* own = block.data();
  uint8_t byte = 0;
  block.setPtr(&byte, 1, 1);
  volatile uint8_t* stale = own;
  EXPECT_DEATH(static_cast<void>(*stale), "use-after-poison");
}
#endif

TEST(DataBlock, InitWithDataChecksTheRoom) {
  LogCapture log;
  TDataBlock block;
  ASSERT_TRUE(block.realloc(16, 4));
  std::vector<uint8_t> src(100);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);

  // 0 for both sizes: exactly the block's own size from offset 0.
  std::memset(block.data(), 0, 64);
  EXPECT_TRUE(block.initWithData(src.data(), 0, 0, 0));
  EXPECT_EQ(0, std::memcmp(block.data(), src.data(), 64));

  // One byte further does not fit: nothing is copied, the size error is logged.
  std::memset(block.data(), 0, 64);
  EXPECT_FALSE(block.initWithData(src.data(), 1, 0, 0));
  EXPECT_EQ(block.data()[1], 0);
  EXPECT_TRUE(log.contains("initWithData"));

  EXPECT_TRUE(block.initWithData(src.data(), 60, 1, 4));
  EXPECT_EQ(block.data()[63], 4);
  EXPECT_FALSE(block.initWithData(src.data(), -1, 1, 1));
  EXPECT_FALSE(block.initWithData(src.data(), 61, 1, 4));

  TDataBlock empty;
  EXPECT_FALSE(empty.initWithData(src.data(), 0, 1, 1));
}

TEST(DataBlock, ParameterLimits) {
  LogCapture log;
  TDataBlock block;
  // Above 0x800000 is logged and still honoured.
  ASSERT_TRUE(block.realloc(1, 0x800001));
  EXPECT_TRUE(log.contains("realloc: incorrect parameters! (memsize=1, memcount=8388609)"));
  EXPECT_EQ(block.getSize(), 0x800001);
  block.data()[0x800000] = 1;

  // Negative values are refused and leave the block as it was.
  log.clear();
  EXPECT_FALSE(block.realloc(-1, 16));
  EXPECT_TRUE(log.contains("realloc: incorrect parameters! (memsize=-1, memcount=16)"));
  EXPECT_EQ(block.getSize(), 0x800001);

  // A byte size beyond 32 signed bits is an overflow, not a small allocation.
  EXPECT_THROW(block.realloc(0x800000, 0x800000), std::overflow_error);
  EXPECT_EQ(block.getSize(), 0x800001);

  // A null pointer or a negative size wraps nothing.
  log.clear();
  block.setPtr(nullptr, 1, 10);
  EXPECT_TRUE(log.contains("setPtr: incorrect parameters!"));
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(block.getSize(), 0);
  uint8_t byte = 0;
  block.setPtr(&byte, -1, 10);
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(block.getSize(), 0);
}
