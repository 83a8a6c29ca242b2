// The JFS reader on crafted structures patched into an empty mkfs.jfs
// volume: holes read as zeros, a read more than 2 GiB into one extent,
// extent and directory trees whose pages name themselves or an ancestor,
// and a sorted entry table at a page's last slot that claims more entries
// than the page holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/bytes.h"
#include "fs/jfs/jfs_items.h"
#include "jfstestutil.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::jfstest;
using namespace vantrel::unixkit;

namespace {

constexpr int64_t kBlock = 4096;

// A copy of an empty volume, patched in place.
class Patched {
 public:
  Patched(const std::string& source, const std::string& path, int64_t size = 0) : path_(path) {
    std::filesystem::copy_file(source, path);
    if (size) std::filesystem::resize_file(path, size);
    Mounted m = mountJfs(path);
    EXPECT_NE(m.volume, nullptr);
    if (!m.volume) return;
    rootPos_ = m.jfs()->getInode(0, 2, false)->FDiskPos;
    // Inodes 4..31 share the root's inode extent; mkfs leaves them unused.
    extentPos_ = rootPos_ - 2 * 512;
  }
  int64_t inodePos(int64_t n) const { return extentPos_ + n * 512; }
  int64_t rootPos() const { return rootPos_; }
  void write(int64_t pos, const std::string& bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(pos);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A file or folder inode n; its tree root (288 bytes) follows at offset 224.
  void inode(int64_t n, bool folder, uint64_t size, const std::string& treeRoot) {
    std::string raw(512, '\0');
    auto* p = reinterpret_cast<uint8_t*>(raw.data());
    Put32(p + 4, 16);
    Put32(p + 8, static_cast<uint32_t>(n));
    Put32(p + 12, 1);
    Put64(p + 24, size);
    Put32(p + 52, folder ? 0x41ED : 0x81A4);
    raw.replace(224, treeRoot.size(), treeRoot);
    write(inodePos(n), raw);
  }

 private:
  std::string path_;
  int64_t rootPos_ = 0;
  int64_t extentPos_ = 0;
};

std::string xad(int64_t offset, uint32_t length, int64_t address) {
  std::string x(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(x.data());
  p[3] = static_cast<uint8_t>(offset >> 32);
  Put32(p + 4, static_cast<uint32_t>(offset));
  p[8] = length & 0xFF;
  p[9] = (length >> 8) & 0xFF;
  p[10] = (length >> 16) & 0xFF;
  p[11] = static_cast<uint8_t>(address >> 32);
  Put32(p + 12, static_cast<uint32_t>(address));
  return x;
}

// An extent-tree page (the 288-byte root, or a 4096-byte page) holding the entries.
std::string xtPage(bool internal, const std::vector<std::string>& entries, size_t bytes) {
  std::string page(bytes, '\0');
  auto* p = reinterpret_cast<uint8_t*>(page.data());
  p[16] = internal ? 0x04 : 0x02;
  Put16(p + 18, static_cast<uint16_t>(2 + entries.size()));
  Put16(p + 20, static_cast<uint16_t>(bytes / 16));
  for (size_t i = 0; i < entries.size(); ++i) page.replace(16 * (2 + i), 16, entries[i]);
  return page;
}

// A leaf directory slot naming inode n.
std::string leafSlot(uint32_t n, const std::u16string& name) {
  std::string s(32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  Put32(p, n);
  p[4] = 0xFF;
  p[5] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size() && i < 11; ++i) Put16(p + 6 + 2 * i, name[i]);
  return s;
}

// An internal directory slot pointing to the page at block.
std::string internalSlot(int64_t block) {
  std::string s(32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  p[0] = 1;
  Put32(p + 4, static_cast<uint32_t>(block));
  p[8] = 0xFF;
  p[9] = 1;
  Put16(p + 10, 'a');
  return s;
}

// A directory page: slots from 1 on, its sorted table at tableSlot.
std::string dirPage(bool internal, const std::vector<std::string>& slots, int tableSlot, const std::string& table,
                    int entries) {
  std::string page(kBlock, '\0');
  auto* p = reinterpret_cast<uint8_t*>(page.data());
  p[16] = internal ? 0x04 : 0x02;
  p[17] = static_cast<uint8_t>(entries);
  p[21] = static_cast<uint8_t>(tableSlot);
  for (size_t i = 0; i < slots.size(); ++i) page.replace(32 * (1 + i), 32, slots[i]);
  page.replace(32 * tableSlot, table.size(), table);
  return page;
}

// A folder's root inside its inode: slots 1.. and their order.
std::string dirRoot(bool internal, const std::vector<std::string>& slots) {
  std::string root(288, '\0');
  auto* p = reinterpret_cast<uint8_t*>(root.data());
  p[16] = internal ? 0x05 : 0x03;
  p[17] = static_cast<uint8_t>(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    root.replace(32 * (1 + i), 32, slots[i]);
    p[24 + i] = static_cast<uint8_t>(1 + i);
  }
  return root;
}

class JfsBadInput : public JfsFixture {
 protected:
  std::string empty() { return dir_ + "/nolabel.img"; }
};

TEST_F(JfsBadInput, HolesReadAsZeros) {
  vantrel::testing::TempDir tmp;
  Patched v(empty(), tmp / "holes.img");
  const std::string a(kBlock, 'A');
  const std::string b(kBlock, 'B');
  v.write(2000 * kBlock, a);
  v.write(2001 * kBlock, b);
  // Blocks 0 and 2 are mapped; block 1 and everything after block 2 are holes.
  const uint64_t size = 5 * kBlock + 10;
  v.inode(5, false, size, xtPage(false, {xad(0, 1, 2000), xad(2, 1, 2001)}, 288));
  v.write(v.rootPos() + 224, dirRoot(false, {leafSlot(5, u"holes.bin")}));
  Mounted m = mountJfs(tmp / "holes.img");
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* item = itemAt(m.volume->RootItem(), "holes.bin");
  ASSERT_NE(item, nullptr);
  bool ok = false;
  const std::string data = readItem(item, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(data, a + std::string(kBlock, '\0') + b + std::string(2 * kBlock + 10, '\0'));
  // A read never runs past the file's end.
  char buf[64];
  EXPECT_EQ(item->readFileAt(buf, 64, static_cast<int64_t>(size) - 4), 4);
  EXPECT_EQ(item->readFileAt(buf, 64, static_cast<int64_t>(size)), 0);
}

TEST_F(JfsBadInput, ReadMoreThanTwoGiBIntoOneExtent) {
  vantrel::testing::TempDir tmp;
  const int64_t diskSize = int64_t{3} << 30;
  Patched v(empty(), tmp / "big.img", diskSize);
  const int64_t first = 100000;
  const uint32_t blocks = 600000;  // 2.29 GiB in one extent
  const int64_t at = (int64_t{2} << 30) + 5 * kBlock + 123;
  v.write(first * kBlock + at, "marker beyond 2 GiB");
  v.inode(5, false, uint64_t{blocks} * kBlock, xtPage(false, {xad(0, blocks, first)}, 288));
  v.write(v.rootPos() + 224, dirRoot(false, {leafSlot(5, u"big.bin")}));
  Mounted m = mountJfs(tmp / "big.img");
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* item = itemAt(m.volume->RootItem(), "big.bin");
  ASSERT_NE(item, nullptr);
  char buf[19] = {};
  ASSERT_EQ(item->readFileAt(buf, sizeof buf, at), 19);
  EXPECT_EQ(std::string(buf, sizeof buf), "marker beyond 2 GiB");
}

TEST_F(JfsBadInput, ExtentPagesNamingThemselvesOrAnAncestorAreWalkedOnce) {
  vantrel::testing::TempDir tmp;
  Patched v(empty(), tmp / "xtloop.img");
  // Root -> P (2100). P -> P itself, Q (2101), L (2102). Q -> P (an ancestor). L: one extent.
  v.write(2100 * kBlock, xtPage(true, {xad(0, 1, 2100), xad(0, 1, 2101), xad(0, 1, 2102)}, kBlock));
  v.write(2101 * kBlock, xtPage(true, {xad(0, 1, 2100)}, kBlock));
  v.write(2102 * kBlock, xtPage(false, {xad(0, 1, 2000)}, kBlock));
  v.write(2000 * kBlock, std::string(kBlock, 'D'));
  v.inode(5, false, kBlock, xtPage(true, {xad(0, 1, 2100)}, 288));
  v.write(v.rootPos() + 224, dirRoot(false, {leafSlot(5, u"loop.bin")}));
  Mounted m = mountJfs(tmp / "xtloop.img");
  ASSERT_NE(m.volume, nullptr);
  auto* item = dynamic_cast<TJFSVolumeItem*>(itemAt(m.volume->RootItem(), "loop.bin"));
  ASSERT_NE(item, nullptr);
  item->inode->load();
  ASSERT_EQ(item->inode->Extents.size(), 1u);
  EXPECT_EQ(item->inode->Extents[0].address, 2000);
  bool ok = false;
  EXPECT_EQ(readItem(item, ok), std::string(kBlock, 'D'));
}

TEST_F(JfsBadInput, DirectoryPagesNamingThemselvesOrAnAncestorAreReadOnce) {
  vantrel::testing::TempDir tmp;
  Patched v(empty(), tmp / "dtloop.img");
  v.inode(5, false, 3, xtPage(false, {xad(0, 1, 2000)}, 288));
  v.write(2000 * kBlock, "abc");
  // Folder 6: root -> D1 (2200). D1 -> D1, D2 (2201), D3 (2202). D2 -> D1. D3: one entry.
  const std::string order = std::string("\x01\x02\x03", 3);
  v.write(2200 * kBlock, dirPage(true, {internalSlot(2200), internalSlot(2201), internalSlot(2202)}, 5, order, 3));
  v.write(2201 * kBlock, dirPage(true, {internalSlot(2200)}, 5, std::string("\x01", 1), 1));
  v.write(2202 * kBlock, dirPage(false, {leafSlot(5, u"ok.txt")}, 5, std::string("\x01", 1), 1));
  v.inode(6, true, 0, dirRoot(true, {internalSlot(2200)}));
  v.write(v.rootPos() + 224, dirRoot(false, {leafSlot(6, u"loops")}));
  Mounted m = mountJfs(tmp / "dtloop.img");
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* folder = itemAt(m.volume->RootItem(), "loops");
  ASSERT_NE(folder, nullptr);
  folder->addChildren(0);
  ASSERT_EQ(folder->getChildrenCount(true), 1);
  EXPECT_EQ(folder->getChild(0, true)->getName(), "ok.txt");
  EXPECT_EQ(folder->getChild(0, true)->getFileSize(), 3);
}

// The table at the page's last slot claims 255 entries: only the 32 bytes
// of that slot belong to the page, never the next block's bytes.
TEST_F(JfsBadInput, SortedTableStaysInsideItsPage) {
  vantrel::testing::TempDir tmp;
  Patched v(empty(), tmp / "stbl.img");
  v.inode(5, false, 3, xtPage(false, {xad(0, 1, 2000)}, 288));
  v.write(2000 * kBlock, "abc");
  v.write(2300 * kBlock, dirPage(false, {leafSlot(5, u"dup")}, 127, std::string(32, '\x01'), 255));
  // The next block is all slot numbers too.
  v.write(2301 * kBlock, std::string(kBlock, '\x01'));
  v.inode(6, true, 0, dirRoot(true, {internalSlot(2300)}));
  v.write(v.rootPos() + 224, dirRoot(false, {leafSlot(6, u"table")}));
  Mounted m = mountJfs(tmp / "stbl.img");
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* folder = itemAt(m.volume->RootItem(), "table");
  ASSERT_NE(folder, nullptr);
  folder->addChildren(0);
  EXPECT_EQ(folder->getChildrenCount(true), 32);
}

}  // namespace
