// Damaged ext volumes: real images with one structure broken in memory. Each
// mounts or is refused cleanly, its whole tree walks and reads without a
// crash, what cannot be read is a save error, and the disk's bytes stay as
// they were (the reader never writes).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "exttestutil.h"
#include "foundation/bytes.h"
#include "fs/ext/extformat.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

// Where debugfs places an inode: "located at block B, offset 0xO".
int64_t inodeOffset(const std::string& image, const std::string& path, uint32_t blockSize) {
  const std::string out = toolOutput({"debugfs", "-R", "imap \"" + path + "\"", image});
  const size_t at = out.find("located at block ");
  const size_t off = out.find("offset 0x");
  if (at == std::string::npos || off == std::string::npos) return -1;
  return std::stoll(out.substr(at + 17)) * blockSize + std::stoll(out.substr(off + 9), nullptr, 16);
}

// The inode at offset (of the path) given the checksum of its changed bytes,
// where the volume keeps checksums: a case of a damaged map or attribute
// area whose inode is otherwise whole, as a writer's fault leaves it; else
// the inode would be refused before its map is read.
void restampInode(std::vector<uint8_t>& b, const std::string& image, const std::string& path, int64_t offset) {
  ext::TExtSuperblock sb;
  std::string why;
  ASSERT_TRUE(ext::parseSuperblock(&b[1024], 1024, sb, why)) << why;
  if (!sb.inodeChecksums) return;
  const std::string out = toolOutput({"debugfs", "-R", "imap \"" + path + "\"", image});
  const size_t at = out.find("Inode ");
  ASSERT_NE(at, std::string::npos) << out;
  const auto number = static_cast<uint32_t>(std::stoul(out.substr(at + 6)));
  uint8_t* p = &b[static_cast<size_t>(offset)];
  const uint32_t c = ext::inodeChecksum(p, sb.inodeSize, number, sb.checksumSeed);
  Put16(p + 124, static_cast<uint16_t>(c));
  if (ext::inodeChecksumHasHigh(p, sb.inodeSize)) Put16(p + 130, static_cast<uint16_t>(c >> 16));
}

int64_t firstBlock(const std::string& image, const std::string& path) {
  std::istringstream in(toolOutput({"debugfs", "-R", "blocks \"" + path + "\"", image}));
  int64_t b = -1;
  in >> b;
  return b;
}

struct BadCase {
  const char* what;
  const char* image;
  uint32_t blockSize;
  // Breaks the bytes of the image (its file is there for debugfs).
  std::function<void(std::vector<uint8_t>&, const std::string&)> damage;
  bool mounts;
  const char* unreadable;  // a file whose save must fail, or nullptr
};

class ExtBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(ExtBadInput, CleanFailureNoCrashNoWrite) {
  const BadCase& c = GetParam();
  std::string error;
  const std::string dir = extFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/" + c.image;
  const std::string original = readWholeFile(image);
  std::vector<uint8_t> bytes(original.begin(), original.end());
  c.damage(bytes, image);
  const std::vector<uint8_t> damaged = bytes;

  ClearFileSystemRegistry();
  ext4volume::registerFS();
  TMemoryDisk disk(std::move(bytes));
  ASSERT_TRUE(disk.open(false));
  {
    std::unique_ptr<TVolume> volume = mountAs(&disk, fsEXT);
    ASSERT_EQ(volume != nullptr, c.mounts);
    if (volume) {
      for (int64_t b = 0; b < 64; ++b) volume->isAllocationBlockUsed(b);
      Tree tree;
      DumpOptions o;
      o.withData = false;
      dumpTree(volume->RootItem(), tree, o);
      EXPECT_GT(tree.size(), 3u);

      vantrel::testing::TempDir out;
      const int32_t errors = saveTree(volume->RootItem(), out.path);
      if (c.unreadable) {
        EXPECT_GT(errors, 0) << "a file that cannot be read was saved as whole";
        // The file's own read stops short.
        TVolumeItem* at = itemAt(volume->RootItem(), c.unreadable);
        ASSERT_NE(at, nullptr) << c.unreadable;
        bool ok = true;
        const std::string data = readItem(at, ok);
        EXPECT_FALSE(ok);
        EXPECT_LT(static_cast<int64_t>(data.size()), at->getFileSize());
      }
    }
  }
  EXPECT_TRUE(disk.bytes() == damaged) << "the disk was written";
}

INSTANTIATE_TEST_SUITE_P(
    Ext, ExtBadInput,
    ::testing::Values(
        BadCase{"blocks_per_group_1_with_a_huge_block_count", "ext2-1k.img", 1024,
                [](auto& b, auto&) {
                  Put32(&b[1024 + 32], 1);
                  Put32(&b[1024 + 4], 0xFFFFFFF0);
                },
                false, nullptr},
        BadCase{"blocks_per_group_8_with_a_huge_block_count", "ext2-1k.img", 1024,
                [](auto& b, auto&) {
                  Put32(&b[1024 + 32], 8);
                  Put32(&b[1024 + 4], 0xFFFFFFF0);
                },
                false, nullptr},
        BadCase{"inode_size_above_the_block", "ext4-4k.img", 4096, [](auto& b, auto&) { Put16(&b[1024 + 88], 8192); },
                false, nullptr},
        BadCase{"descriptor_table_beyond_the_disk", "ext4-4k.img", 4096,
                [](auto& b, auto&) { b.resize(4096); }, false, nullptr},
        BadCase{"truncated_image", "ext2-1k.img", 1024, [](auto& b, auto&) { b.resize(700 * 1024); }, true,
                "double.bin"},
        BadCase{"extent_child_pointing_to_itself", "ext4-4k.img", 4096,
                [](auto& b, const std::string& image) {
                  // double.bin gets an index node at the last block, which names itself.
                  const int64_t inode = inodeOffset(image, "/double.bin", 4096);
                  ASSERT_GT(inode, 0);
                  const uint32_t self = static_cast<uint32_t>(b.size() / 4096 - 1);
                  uint8_t* root = &b[static_cast<size_t>(inode) + 40];
                  Put16(root + 2, 1);  // one entry
                  Put16(root + 6, 2);  // depth 2
                  Put32(root + 12, 0);
                  Put32(root + 16, self);
                  Put16(root + 20, 0);
                  uint8_t* node = &b[static_cast<size_t>(self) * 4096];
                  Put16(node, 0xF30A);
                  Put16(node + 2, 1);
                  Put16(node + 4, 340);
                  Put16(node + 6, 1);
                  Put32(node + 12, 0);
                  Put32(node + 16, self);
                  Put16(node + 20, 0);
                  restampInode(b, image, "/double.bin", inode);
                },
                true, "double.bin"},
        BadCase{"extent_child_outside_the_volume", "ext4-4k.img", 4096,
                [](auto& b, const std::string& image) {
                  const int64_t inode = inodeOffset(image, "/double.bin", 4096);
                  ASSERT_GT(inode, 0);
                  uint8_t* root = &b[static_cast<size_t>(inode) + 40];
                  Put16(root + 2, 1);
                  Put16(root + 6, 1);
                  Put32(root + 12, 0);
                  Put32(root + 16, 0xFFFFFF00);
                  Put16(root + 20, 0xFFFF);
                  restampInode(b, image, "/double.bin", inode);
                },
                true, "double.bin"},
        BadCase{"indirect_block_outside_the_volume", "ext2-1k.img", 1024,
                [](auto& b, const std::string& image) {
                  const int64_t inode = inodeOffset(image, "/double.bin", 1024);
                  ASSERT_GT(inode, 0);
                  Put32(&b[static_cast<size_t>(inode) + 40 + 4 * 13], 0x7FFFFFFF);  // the double indirect block
                },
                true, "double.bin"},
        BadCase{"record_length_0", "ext2-1k.img", 1024,
                [](auto& b, const std::string& image) {
                  // The third entry of /docs (after "." and "..") gets record length 0.
                  const int64_t block = firstBlock(image, "/docs");
                  ASSERT_GT(block, 0);
                  uint8_t* p = &b[static_cast<size_t>(block) * 1024];
                  const uint16_t dot = Get16(p + 4);
                  const uint16_t dotdot = Get16(p + dot + 4);
                  Put16(p + dot + dotdot + 4, 0);
                },
                true, nullptr},
        BadCase{"oversized_attribute_value", "ext4-inline.img", 4096,
                [](auto& b, const std::string& image) {
                  // The "system.data" entry of medium.txt, right after the
                  // in-inode magic, claims 16 MiB.
                  const int64_t inode = inodeOffset(image, "/medium.txt", 4096);
                  ASSERT_GT(inode, 0);
                  const size_t area = static_cast<size_t>(inode) + 128 + Get16(&b[static_cast<size_t>(inode) + 128]);
                  ASSERT_EQ(Get32(&b[area]), 0xEA020000u);
                  Put32(&b[area + 4 + 8], 0xFFFFFF);
                  restampInode(b, image, "/medium.txt", inode);
                },
                true, "medium.txt"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
