#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bufstream.h"
#include "foundation/stream.h"
#include "foundation/substream.h"
#include "foundation/textreader.h"

using namespace vantrel;

namespace {

TEST(TBufMemoryStream, ReadsTheCallersBlockOnly) {
  uint8_t block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i);
  TBufMemoryStream s(block, 16);
  EXPECT_EQ(s.size(), 16);
  uint8_t out[32] = {};
  EXPECT_EQ(s.read(out, 32), 16);
  EXPECT_EQ(std::memcmp(out, block, 16), 0);
  EXPECT_EQ(s.read(out, 1), 0);  // at the end
  EXPECT_EQ(s.position(), 16);

  s.setPosition(0);
  const uint8_t junk[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(s.write(junk, 4), 0);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(s.position(), 0);
  EXPECT_THROW(s.writeBuffer(junk, 4), EWriteError);

  EXPECT_EQ(s.seek(-4, TSeekOrigin::soEnd), 12);
  EXPECT_EQ(s.read(out, 10), 4);
  EXPECT_EQ(s.seek(100, TSeekOrigin::soBeginning), 100);  // beyond the end reads nothing
  EXPECT_EQ(s.read(out, 1), 0);
  EXPECT_THROW(s.seek(-1, TSeekOrigin::soBeginning), EStreamError);
  EXPECT_THROW(s.seek(std::numeric_limits<int64_t>::max(), TSeekOrigin::soEnd), EStreamError);
  EXPECT_THROW(s.setSize(4), EStreamError);
}

TEST(TBufMemoryStream, SizeMustFitThirtyTwoBits) {
  uint8_t b = 0;
  EXPECT_THROW(TBufMemoryStream(&b, int64_t{1} << 31), EStreamError);
  EXPECT_THROW(TBufMemoryStream(&b, -1), EStreamError);
  EXPECT_THROW(TBufMemoryStream(nullptr, 10), EStreamError);
  TBufMemoryStream empty(nullptr, 0);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.read(&b, 1), 0);
}

class SubStreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) bytes_.push_back(static_cast<uint8_t>(i % 251));
    parent_ = std::make_unique<TBufMemoryStream>(bytes_.data(), 1000);
    sub_ = std::make_unique<TSubStream>(parent_.get(), 100);
  }
  std::vector<uint8_t> bytes_;
  std::unique_ptr<TBufMemoryStream> parent_;
  std::unique_ptr<TSubStream> sub_;
};

TEST_F(SubStreamFixture, PositionsAreRelativeToTheOffset) {
  EXPECT_EQ(sub_->size(), 900);
  EXPECT_EQ(sub_->seek(0, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(parent_->position(), 100);
  uint8_t buf[10];
  EXPECT_EQ(sub_->read(buf, 10), 10);
  EXPECT_EQ(buf[0], bytes_[100]);
  EXPECT_EQ(sub_->position(), 10);
  EXPECT_EQ(parent_->position(), 110);

  EXPECT_EQ(sub_->seek(-50, TSeekOrigin::soEnd), 850);
  EXPECT_EQ(parent_->position(), 950);
  EXPECT_EQ(sub_->seek(-800, TSeekOrigin::soCurrent), 50);
  EXPECT_EQ(parent_->position(), 150);
}

TEST_F(SubStreamFixture, ReadsEndWhereTheParentEnds) {
  std::vector<uint8_t> buf(1000);
  sub_->setPosition(0);
  EXPECT_EQ(sub_->read(buf.data(), 1000), 900);
  EXPECT_EQ(std::memcmp(buf.data(), bytes_.data() + 100, 900), 0);
  EXPECT_EQ(sub_->read(buf.data(), 10), 0);

  sub_->setPosition(895);
  EXPECT_THROW(sub_->readBuffer(buf.data(), 10), EReadError);  // all-or-nothing read past the end
  sub_->setPosition(2000);
  EXPECT_EQ(sub_->read(buf.data(), 10), 0);
  EXPECT_EQ(sub_->position(), 2000);
}

TEST_F(SubStreamFixture, SeeksBeforeTheStartAndWritesAreRefused) {
  sub_->setPosition(10);
  EXPECT_THROW(sub_->seek(-1, TSeekOrigin::soBeginning), EStreamError);
  EXPECT_THROW(sub_->seek(-11, TSeekOrigin::soCurrent), EStreamError);
  EXPECT_THROW(sub_->seek(-901, TSeekOrigin::soEnd), EStreamError);
  EXPECT_THROW(sub_->seek(std::numeric_limits<int64_t>::max(), TSeekOrigin::soBeginning), EStreamError);
  EXPECT_EQ(sub_->position(), 10);  // a refused seek moves nothing
  EXPECT_EQ(sub_->seek(-900, TSeekOrigin::soEnd), 0);

  const uint8_t junk[2] = {1, 2};
  EXPECT_EQ(sub_->write(junk, 2), 0);
  EXPECT_EQ(sub_->position(), 0);

  // A parent moved before the window by its owner: the position says so, it does not raise.
  parent_->setPosition(40);
  EXPECT_EQ(sub_->position(), -60);
}

TEST(TSubStream, OffsetBeyondTheParentIsEmpty) {
  TMemoryStream parent;
  parent.writeString("abc");
  TSubStream sub(&parent, 10);
  EXPECT_EQ(sub.size(), 0);
  char c = 0;
  sub.setPosition(0);
  EXPECT_EQ(sub.read(&c, 1), 0);
  TMemoryStream copy;
  EXPECT_EQ(copy.copyFrom(sub, 0), 0);
  EXPECT_THROW(TSubStream(nullptr, 0), EStreamError);
  EXPECT_THROW(TSubStream(&parent, -1), EStreamError);
}

TEST(TSubStream, TextReaderSeesTheSubStreamAsAFile) {
  TMemoryStream parent;
  parent.writeString("HEADERline one\r\nline two");
  TSubStream sub(&parent, 6);
  sub.setPosition(0);
  TTextReaderWriter reader(&sub, false);
  std::string line;
  EXPECT_TRUE(reader.readLine(line));
  EXPECT_EQ(line, "line one");
  EXPECT_FALSE(reader.readLine(line));
  EXPECT_EQ(line, "line two");
  EXPECT_TRUE(reader.eof());
}

}  // namespace
