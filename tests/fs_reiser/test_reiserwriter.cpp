// Volumes that mkreiserfs made (formats 3.5 and 3.6) with items the tests'
// own writer put in. The format-conformance tests check the writer against
// debugreiserfs first: what the reader then lists proves the reader reads
// what ReiserFS tools read. Then the cases no kernel volume shows at will:
// 3.5 stat data and keys, holes (block pointers of 0), a tail split over two
// direct items, and damaged trees whose pointers or entries run in circles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/reiserfs/reiseritems.h"
#include "reisertestutil.h"
#include "reiserwriter.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::reisertest;
using namespace vantrel::unixkit;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

namespace {

constexpr uint16_t kFile = 0x81A4;
constexpr uint16_t kDir = 0x41ED;
constexpr uint32_t kTime = 1700000000;

std::string pattern(const std::string& seed, size_t n) {
  std::string s;
  while (s.size() < n) s += seed + std::to_string(s.size()) + ";";
  s.resize(n);
  return s;
}

// The files every written volume holds.
struct Written {
  std::string small = pattern("small", 300);
  std::string five = pattern("five", 5000);
  std::string holes = pattern("holes", 3 * 4096 + 100);
  std::string split = pattern("split", 1000);
  std::string inner = pattern("inner", 77);
};

// Fills a copy of an empty mkreiserfs volume: in the root "small.txt"
// (direct), "five.bin" (one block and a 904-byte tail), "holes.bin" (block
// pointers 0, b, 0 and a tail), "split.txt" (a tail in two direct items),
// folder "sub" with "inner.txt"; block 0 of the volume is filled with 'B'
// so that a pointer of 0 read as a block shows.
std::string writeVolume(const std::string& empty, const std::string& folder, const std::string& name,
                        const Written& w) {
  const std::string image = folder + "/" + name;
  std::filesystem::copy_file(empty, image, std::filesystem::copy_options::overwrite_existing);
  ReiserWriter wr(image);
  wr.writeBlock(0, std::vector<uint8_t>(wr.blockSize, 'B'));
  std::vector<ReiserWriter::Item> items;
  items.push_back(wr.statData(1, 2, kDir, 48, kTime));
  items.push_back(ReiserWriter::directory(1, 2, 1,
                                          {{".", 1, 2},
                                           {"..", 0, 1},
                                           {"small.txt", 2, 100},
                                           {"five.bin", 2, 101},
                                           {"holes.bin", 2, 102},
                                           {"split.txt", 2, 103},
                                           {"sub", 2, 104}}));
  items.push_back(wr.statData(2, 100, kFile, w.small.size(), kTime + 1));
  items.push_back(ReiserWriter::direct(2, 100, 1, w.small));
  items.push_back(wr.statData(2, 101, kFile, w.five.size(), kTime + 2));
  items.push_back(ReiserWriter::indirect(2, 101, 1, {wr.writeDataBlock(w.five.substr(0, 4096))}));
  items.push_back(ReiserWriter::direct(2, 101, 4097, w.five.substr(4096)));
  items.push_back(wr.statData(2, 102, kFile, w.holes.size(), kTime + 3));
  items.push_back(ReiserWriter::indirect(2, 102, 1, {0, wr.writeDataBlock(w.holes.substr(4096, 4096)), 0}));
  items.push_back(ReiserWriter::direct(2, 102, 3 * 4096 + 1, w.holes.substr(3 * 4096)));
  items.push_back(wr.statData(2, 103, kFile, w.split.size(), kTime + 4));
  items.push_back(ReiserWriter::direct(2, 103, 1, w.split.substr(0, 600)));
  items.push_back(ReiserWriter::direct(2, 103, 601, w.split.substr(600)));
  items.push_back(wr.statData(2, 104, kDir, 0, kTime + 5));
  items.push_back(ReiserWriter::directory(2, 104, 1, {{".", 2, 104}, {"..", 1, 2}, {"inner.txt", 104, 105}}));
  items.push_back(wr.statData(104, 105, kFile, w.inner.size(), kTime + 6));
  items.push_back(ReiserWriter::direct(104, 105, 1, w.inner));
  EXPECT_TRUE(wr.writeLeaf(wr.rootBlock, items));
  return image;
}

class ReiserWriterTest : public ReiserFixture {
 protected:
  TempDir tmp_;
};

// Format conformance of the tests' writer: debugreiserfs reads every folder
// entry it wrote, in both formats, and the reader lists exactly those.
TEST_F(ReiserWriterTest, WriterFormatConformsToDebugreiserfs) {
  const Written w;
  for (const char* fmt : {"35", "36"}) {
    SCOPED_TRACE(fmt);
    const std::string image =
        writeVolume(dir_ + "/empty" + fmt + ".img", tmp_.path, std::string("w") + fmt + ".img", w);
    const DirEntrySet oracle = debugreiserfsEntries(image);
    const DirEntrySet written = {{2, "small.txt", 100}, {2, "five.bin", 101}, {2, "holes.bin", 102},
                                 {2, "split.txt", 103}, {2, "sub", 104},      {104, "inner.txt", 105}};
    ASSERT_EQ(oracle, written);
    // debugreiserfs names the key format of every item as the writer meant it.
    const std::string dump = toolOutput({"debugreiserfs", "-d", image});
    EXPECT_EQ(dump.find("format new") != std::string::npos, std::string(fmt) == "36");
    Mounted m = mountReiser(image);
    ASSERT_NE(m.volume, nullptr);
    DirEntrySet ours;
    readerEntries(m.volume->RootItem(), ours);
    EXPECT_EQ(ours, written);
  }
}

TEST_F(ReiserWriterTest, FilesOfBothFormatsReadWithHolesAndSplitTails) {
  const Written w;
  for (const char* fmt : {"35", "36"}) {
    SCOPED_TRACE(fmt);
    const std::string image =
        writeVolume(dir_ + "/empty" + fmt + ".img", tmp_.path, std::string("r") + fmt + ".img", w);
    ImageUnchanged guard(image);
    LogCapture log;
    Mounted m = mountReiser(image);
    ASSERT_NE(m.volume, nullptr);
    TVolumeItem* root = m.volume->RootItem();
    const std::pair<const char*, const std::string*> files[] = {{"small.txt", &w.small},
                                                                {"five.bin", &w.five},
                                                                {"holes.bin", &w.holes},
                                                                {"split.txt", &w.split},
                                                                {"sub/inner.txt", &w.inner}};
    for (const auto& [path, want] : files) {
      SCOPED_TRACE(path);
      TVolumeItem* item = itemAt(root, path);
      ASSERT_NE(item, nullptr);
      EXPECT_FALSE(item->isContainer());
      EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(want->size()));
      bool ok = false;
      std::string got = readItem(item, ok);
      EXPECT_TRUE(ok);
      std::string expected = *want;
      // The holes read as zeros, never as volume block 0 (all 'B').
      if (std::string(path) == "holes.bin") {
        std::fill(expected.begin(), expected.begin() + 4096, '\0');
        std::fill(expected.begin() + 8192, expected.begin() + 3 * 4096, '\0');
      }
      EXPECT_TRUE(got == expected);
    }
    // Reads in one call cross from the indirect block into the tail.
    TVolumeItem* five = itemAt(root, "five.bin");
    std::string buf(5000, '\0');
    EXPECT_EQ(five->readFileAt(buf.data(), 5000, 0), 5000);
    EXPECT_EQ(buf, w.five);
    EXPECT_EQ(five->readFileAt(buf.data(), 100, 4990), 10);
    EXPECT_EQ(itemAt(root, "sub")->getModifiedTime(), static_cast<int32_t>(kTime + 5));
    EXPECT_EQ(itemAt(root, "split.txt")->getModifiedTime(), static_cast<int32_t>(kTime + 4));
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
  }
}

// A root node (level 2) whose pointers lead to two leaves, to itself and to
// one leaf twice: the search ends, and every entry is listed once.
TEST_F(ReiserWriterTest, TreeSearchEndsOnPointersThatRunInCircles) {
  const std::string image = tmp_.path + "/cycle.img";
  std::filesystem::copy_file(dir_ + "/empty36.img", image);
  ReiserWriter wr(image);
  using Item = ReiserWriter::Item;
  std::vector<ReiserWriter::Entry> entries = {{".", 1, 2}, {"..", 0, 1}};
  std::vector<Item> leftItems = {wr.statData(1, 2, kDir, 0, kTime)};
  std::vector<Item> rightItems;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t obj = 200 + i;
    entries.push_back({"f" + std::to_string(i), 2, obj});
    (i < 20 ? leftItems : rightItems).push_back(wr.statData(2, obj, kFile, 3, kTime));
    (i < 20 ? leftItems : rightItems).push_back(ReiserWriter::direct(2, obj, 1, "abc"));
  }
  leftItems.push_back(ReiserWriter::directory(1, 2, 1, entries));
  const uint32_t left = wr.allocBlock();
  const uint32_t right = wr.allocBlock();
  const uint32_t top = wr.allocBlock();
  ASSERT_TRUE(wr.writeLeaf(left, leftItems));
  ASSERT_TRUE(wr.writeLeaf(right, rightItems));
  // Every key is the right leaf's first: child 0 holds what lies before it,
  // children 1 to 3 are searched for that very object only.
  const Item k = rightItems.front();
  wr.writeInternal(top, 2, {k, k, k}, {left, top, right, right});
  wr.setRoot(top, 3);
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* root = m.volume->RootItem();
  root->addChildren(0);
  EXPECT_EQ(root->getChildrenCount(true), 40);
  for (int i : {0, 19, 20, 39}) {
    TVolumeItem* f = childNamed(root, "f" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->getFileSize(), 3);
    char buf[3] = {};
    EXPECT_EQ(f->readFileAt(buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
  }
}

// A folder entry naming a folder above it is left out (with a WARNING), so
// listing and saving end.
TEST_F(ReiserWriterTest, FolderEntriesLeadingBackUpAreLeftOut) {
  const std::string image = tmp_.path + "/loop.img";
  std::filesystem::copy_file(dir_ + "/empty35.img", image);
  ReiserWriter wr(image);
  std::vector<ReiserWriter::Item> items = {
      wr.statData(1, 2, kDir, 0, kTime), ReiserWriter::directory(1, 2, 1, {{".", 1, 2}, {"..", 0, 1}, {"a", 2, 300}}),
      wr.statData(2, 300, kDir, 0, kTime),
      ReiserWriter::directory(2, 300, 1, {{".", 2, 300}, {"..", 1, 2}, {"up", 1, 2}, {"self", 2, 300}})};
  ASSERT_TRUE(wr.writeLeaf(wr.rootBlock, items));
  LogCapture log;
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  Tree tree;
  dumpTree(m.volume->RootItem(), tree, DumpOptions{});
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.count("a"), 1u);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 2);
}

}  // namespace
