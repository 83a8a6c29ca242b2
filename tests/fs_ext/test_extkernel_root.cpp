// The ext reader on volumes written by the Linux kernel's own ext4 driver
// through a loop mount: a folder of 1,500 entries (indexed by the kernel),
// files written interleaved so that their blocks alternate (fragmented),
// files and a folder deleted by the kernel, at 1 KiB and 4 KiB blocks. The
// tree is compared path for path with what the mount showed before it was
// unmounted (sizes, times, SHA-256) and with fls; no image may change. Also
// with 512-byte inodes, and with bigalloc clusters, on 1 KiB blocks (groups
// from block 0) and 4 KiB blocks, which The Sleuth Kit does not read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exttestutil.h"
#include "fs/ext/ext4inode.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

struct KernelCase {
  const char* name;
  uint32_t blockSize;
  std::vector<std::string> mkfs;  // beyond the block size
  bool flsReads;                  // The Sleuth Kit does not read bigalloc volumes
  const char* size = "48M";       // bigalloc volumes need more: each small file takes a cluster
  uint32_t clusterSize = 0;       // bigalloc: the fragmented files' pieces are clusters
};

class ExtKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ExtKernel, KernelWrittenTreeReadsAsTheMountShowedIt) {
  REQUIRE_ROOT();
  const uint32_t blockSize = GetParam().blockSize;
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  std::vector<std::string> mkfs = {"mke2fs", "-q", "-F", "-t", "ext4", "-b", std::to_string(blockSize)};
  mkfs.insert(mkfs.end(), GetParam().mkfs.begin(), GetParam().mkfs.end());
  mkfs.insert(mkfs.end(), {image, GetParam().size});
  ASSERT_EQ(vantrel::testing::runChecked(mkfs), 0);
  Tree expected;
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    const std::string many = point + "/many entries";
    std::filesystem::create_directory(many);
    for (int i = 0; i < 1500; ++i) writeFile(many + "/entry " + std::to_string(i) + ".txt", "entry " + std::to_string(i) + "\n");
    std::filesystem::create_directories(point + "/frag/deep");
    // Two files written in turns, each piece on the disk before the next:
    // their blocks alternate.
    const uint32_t unit = std::max(blockSize, GetParam().clusterSize);
    for (int i = 0; i < 40; ++i) {
      appendSynced(point + "/frag/a.bin", pattern(3 * unit, i));
      appendSynced(point + "/frag/deep/b.bin", pattern(2 * unit + 100, 1000 + i));
    }
    writeFile(point + "/big.bin", pattern(3 << 20, 7));
    {
      // Space reserved but never written (unwritten extents), with a few bytes written in its middle.
      const int fd = ::open((point + "/reserved.bin").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::posix_fallocate(fd, 0, 1 << 20), 0);
      ASSERT_EQ(::pwrite(fd, "written", 7, 300000), 7);
      ::fsync(fd);
      ::close(fd);
    }
    writeFile(point + "/gone.bin", pattern(50000, 8));
    std::filesystem::create_directories(point + "/gone folder/inner");
    writeFile(point + "/gone folder/inner/x.txt", "x\n");
    ::sync();
    // The kernel deletes: every third entry of the big folder, a file and a folder.
    for (int i = 0; i < 1500; i += 3) std::remove((many + "/entry " + std::to_string(i) + ".txt").c_str());
    std::remove((point + "/gone.bin").c_str());
    std::filesystem::remove_all(point + "/gone folder");
    ::sync();
    expected = manifestOfFolder(point);
    mount.unmount();
  }
  expected.erase("lost+found");

  ImageUnchanged guard(image);
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  Tree ours;
  dumpTree(m.volume->RootItem(), ours, DumpOptions{});
  ours.erase("lost+found");
  EXPECT_EQ(expected.size(), 1000u + 7u);
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, expected, o), "");
  if (GetParam().flsReads) {
    Tree fls = flsTree(image, false);
    fls.erase("lost+found");
    EXPECT_EQ(compareTrees(ours, fls), "");
  }

  // The reserved space reads as zeros from unwritten extents.
  {
    auto inode = m.ext()->getInode(static_cast<uint32_t>(ours.at("reserved.bin").id));
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode->mapBlocks(0, 1).kind, Text4Inode::TRunKind::zeros);
    EXPECT_EQ(inode->mapBlocks(300000 / blockSize, 1).kind, Text4Inode::TRunKind::mapped);
  }
  // The interleaved files lie in many pieces.
  for (const char* path : {"frag/a.bin", "frag/deep/b.bin"}) {
    auto inode = m.ext()->getInode(static_cast<uint32_t>(ours.at(path).id));
    ASSERT_NE(inode, nullptr);
    int runs = 0;
    for (uint64_t l = 0; l * blockSize < inode->fileSize(); ++runs) l += inode->mapBlocks(l, 1u << 20).count;
    EXPECT_GT(runs, 2) << path << " is not fragmented";
  }
}

INSTANTIATE_TEST_SUITE_P(Ext, ExtKernel,
                         ::testing::Values(KernelCase{"blocks1024", 1024, {}, true},
                                           KernelCase{"blocks4096", 4096, {}, true},
                                           KernelCase{"inodes512", 4096, {"-I", "512"}, true},
                                           KernelCase{"bigalloc1024", 1024, {"-O", "bigalloc", "-C", "16384"}, false, "64M", 16384},
                                           KernelCase{"bigalloc4096", 4096, {"-O", "bigalloc", "-C", "65536"}, false, "160M", 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
