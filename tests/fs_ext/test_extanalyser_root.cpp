// Files removed by the Linux kernel's ext4 driver: the kernel truncates a
// removed file before it frees the inode, so the inode keeps no size and no
// block and the deleted-files scan has nothing to list. This records that
// expectation, with icat as the witness that nothing of the data is left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

TEST(ExtAnalyserKernel, FilesRemovedByTheKernelAreNotListed) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", image, "32M"}), 0);
  std::vector<uint64_t> removed;
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    std::filesystem::create_directories(point + "/folder/inner");
    std::ofstream(point + "/keep.txt") << "kept\n";
    std::ofstream(point + "/one.bin") << std::string(100000, 'a');
    std::ofstream(point + "/two.txt") << "second removed file\n";
    std::ofstream(point + "/folder/inner/three.txt") << "in the removed folder\n";
    ::sync();
    for (const char* p : {"/one.bin", "/two.txt", "/folder", "/folder/inner/three.txt"}) {
      struct stat st {};
      ASSERT_EQ(::stat((point + p).c_str(), &st), 0) << p;
      removed.push_back(st.st_ino);
    }
    std::filesystem::remove(point + "/one.bin");
    std::filesystem::remove(point + "/two.txt");
    std::filesystem::remove_all(point + "/folder");
    ::sync();
  }
  for (uint64_t ino : removed) EXPECT_EQ(toolOutput({"icat", image, std::to_string(ino)}), "") << ino;

  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanDeletedFiles);
  s.run();
  EXPECT_EQ(s.rootNames(), std::set<std::string>{});
}

}  // namespace
