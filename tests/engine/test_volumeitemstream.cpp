/*
 * Drives a read-only, seekable stream laid over an in-memory volume item. Each test builds the
 * item first and gives the stream its address, so item and stream share state: changing the item's
 * fixedSize or forcedRead midway changes what the stream answers next. Bytes come back through
 * read, which moves the position on by what was delivered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/volumeitemstream.h"
#include "volumetestutil.h"

using namespace vantrel;
using namespace vantrel::voltest;

namespace {

TEST(VolumeItemStream, ReadsToTheEndThenNothing) {
  TTestItem item("ten.bin", false, nullptr, bytesOf("0123456789"));
  TVolumeItemStream stream(&item);
  EXPECT_EQ(stream.size(), 10);
  // Larger than the item and prefilled with 'x', so index 10 shows that nothing is written past
  // the ten bytes delivered.
  std::vector<char> buffer(100, 'x');
  EXPECT_EQ(stream.read(buffer.data(), 100), 10);
  EXPECT_EQ(std::string(buffer.data(), 10), "0123456789");
  EXPECT_EQ(buffer[10], 'x');
  EXPECT_EQ(stream.read(buffer.data(), 100), 0);
  EXPECT_EQ(stream.position(), 10);
}

TEST(VolumeItemStream, SeeksFromEveryOrigin) {
  TTestItem item("ten.bin", false, nullptr, bytesOf("0123456789"));
  TVolumeItemStream stream(&item);
  char buffer[8] = {};
  // 10 - 4 = 6, which leaves four bytes for the request of eight that follows.
  EXPECT_EQ(stream.seek(-4, TSeekOrigin::soEnd), 6);
  EXPECT_EQ(stream.read(buffer, 8), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(stream.seek(2, TSeekOrigin::soBeginning), 2);
  EXPECT_EQ(stream.seek(3, TSeekOrigin::soCurrent), 5);
  EXPECT_EQ(stream.read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "56");
  // Beyond either end the position stays where it was put, and reads give nothing.
  EXPECT_EQ(stream.seek(50, TSeekOrigin::soBeginning), 50);
  EXPECT_EQ(stream.read(buffer, 8), 0);
  EXPECT_EQ(stream.seek(-20, TSeekOrigin::soEnd), -10);
  EXPECT_EQ(stream.read(buffer, 8), 0);
  // The size is asked anew: a fixed size moves the end.
  item.fixedSize = 5;
  // The end is now 5, so 5 - 1 = 4 and a single byte is left, although the item still holds ten.
  EXPECT_EQ(stream.seek(-1, TSeekOrigin::soEnd), 4);
  EXPECT_EQ(stream.read(buffer, 8), 1);
  EXPECT_EQ(buffer[0], '4');
}

TEST(VolumeItemStream, AReaderAnsweringNothingEndsTheData) {
  TTestItem item("broken.bin", false, nullptr, bytesOf("0123456789"));
  TVolumeItemStream stream(&item);
  char buffer[10];
  // forcedRead points at this loop variable, so it has to be reset after the loop before the item
  // is read again.
  for (const int32_t answer : {0, -1, -100}) {
    item.forcedRead = &answer;
    stream.seek(0, TSeekOrigin::soBeginning);
    EXPECT_EQ(stream.read(buffer, 10), 0) << answer;
    EXPECT_EQ(stream.position(), 0) << answer;
  }
  // A short read would leave readBuffer short: it raises instead of looping.
  item.forcedRead = nullptr;
  // The item claims 20 bytes but holds ten, so readBuffer cannot fill its request.
  item.fixedSize = 20;
  stream.seek(0, TSeekOrigin::soBeginning);
  char big[20];
  EXPECT_THROW(stream.readBuffer(big, 20), EReadError);
}

TEST(VolumeItemStream, WritesNothing) {
  TTestItem item("ten.bin", false, nullptr, bytesOf("0123456789"));
  TVolumeItemStream stream(&item);
  EXPECT_EQ(stream.write("abc", 3), 0);
  stream.setSize(2);
  EXPECT_EQ(stream.size(), 10);
  EXPECT_EQ(stream.position(), 0);
  char buffer[10];
  EXPECT_EQ(stream.read(buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // Copying the whole item through the stream gives its data.
  stream.seek(0, TSeekOrigin::soBeginning);
  TMemoryStream copy;
  // A count of 0 stands for the whole source, hence the result of 10.
  EXPECT_EQ(copy.copyFrom(stream, 0), 10);
  EXPECT_EQ(copy.text(), "0123456789");
}

}  // namespace
