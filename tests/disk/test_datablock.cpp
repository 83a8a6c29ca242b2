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
