// The XFS reader where a data fork is unusual or damaged: holes and
// unwritten extents read as zeros, extents longer than 4 GiB, and an inode
// whose extent count runs past its fork, on copies of the mkfs.xfs image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "foundation/bytes.h"
#include "fs/xfs/xfsitems.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

TEST_F(XfsFixture, HolesAndUnwrittenExtentsReadAsZeros) {
  Mounted m = mountXfs(dir_ + "/xfs4-4k.img");
  ASSERT_NE(m.volume, nullptr);
  TXFSVolume* v = m.xfs();
  auto* big = dynamic_cast<TXFSVolumeItem*>(itemAt(v->RootItem(), "docs/big.bin"));
  ASSERT_NE(big, nullptr);
  big->getInode()->loadForks();
  ASSERT_FALSE(big->getInode()->extents.empty());
  const uint64_t start = big->getInode()->extents[0].startBlock;
  bool ok = false;
  const std::string original = readItem(big, ok);
  ASSERT_TRUE(ok);

  // Block 0 mapped, blocks 1-2 a hole, blocks 3-4 mapped, block 5 unwritten,
  // and 100 bytes of hole at the end.
  TXFSVolumeItem item("sparse", v, false, 0, false, false);
  auto* inode = new TXFSInode(v, 0, &item);
  item.setInode(inode, true);
  inode->core.mode = 0x81A4;
  inode->core.format = xfs::fmtExtents;
  inode->core.size = 6 * 4096 + 100;
  inode->loadForks();
  inode->extents = {{false, 0, start, 1}, {false, 3, start + 1, 2}, {true, 5, start + 3, 1}};
  item.copyInodeFields();
  const std::string data = readItem(&item, ok);
  EXPECT_TRUE(ok);
  const std::string expected = original.substr(0, 4096) + std::string(8192, '\0') + original.substr(4096, 8192) +
                               std::string(4096 + 100, '\0');
  EXPECT_TRUE(data == expected);

  // An extent of 2^21 - 1 blocks (8 GiB) maps in 64 bits.
  inode->extents = {{false, 0, start, (uint64_t{1} << 21) - 1}};
  bool mapped = false;
  int64_t position = 0;
  int64_t run = 0;
  ASSERT_TRUE(inode->mapOffset(5000000000LL, false, mapped, position, run));
  EXPECT_TRUE(mapped);
  EXPECT_EQ(run, ((int64_t{1} << 21) - 1) * 4096 - 5000000000LL);
}

TEST_F(XfsFixture, ExtentCountBeyondTheForkIsCut) {
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "copy.img";
  std::filesystem::copy_file(dir_ + "/xfs4-4k.img", copy);
  uint64_t position = 0;
  {
    Mounted m = mountXfs(copy);
    ASSERT_NE(m.volume, nullptr);
    auto* report = dynamic_cast<TXFSVolumeItem*>(itemAt(m.volume->RootItem(), "docs/report.txt"));
    ASSERT_NE(report, nullptr);
    position = static_cast<uint64_t>(report->getInode()->bytePosition);
  }
  {
    // The inode claims 100,000 extents; its fork holds 9 records.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t count[4];
    PutBe32(count, 100000);
    f.seekp(static_cast<std::streamoff>(position + 76));
    f.write(reinterpret_cast<char*>(count), 4);
  }
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(copy);
  ASSERT_NE(m.volume, nullptr);
  auto* report = dynamic_cast<TXFSVolumeItem*>(itemAt(m.volume->RootItem(), "docs/report.txt"));
  ASSERT_NE(report, nullptr);
  bool ok = false;
  EXPECT_EQ(readItem(report, ok), readWholeFile(dir_ + "/tree/docs/report.txt"));
  EXPECT_LE(report->getInode()->extents.size(), 9u);
  EXPECT_TRUE(log.contains("claims 100000 extents; its fork holds 9")) << log.dump();
}

}  // namespace
