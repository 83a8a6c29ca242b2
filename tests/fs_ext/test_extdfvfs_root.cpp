// The ext images of dfvfs and plaso (tests/fs_ext/data, and the ext volumes
// of the partition tables in tests/disk/data) against the Linux kernel's
// view of them: each mounted read-only (no journal replay) through a loop
// device at its partition's offset. The tree the ext reader mounts equals
// the mount path for path (sizes, modification times, bytes, link
// targets), and saving the whole tree gives back those files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exttestutil.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

struct KernelImage {
  const char* name;
  const char* xz;    // below tests/
  int64_t start;     // the volume's first sector
  bool journal;      // ext3/4: mounted without replaying the journal (ext2 refuses the option)
};
void PrintTo(const KernelImage& c, std::ostream* os) { *os << c.name; }

class ExtDfvfsKernel : public ::testing::TestWithParam<KernelImage> {};

}  // namespace

TEST_P(ExtDfvfsKernel, TreeAndSavedFilesAsTheReadOnlyMountShowsThem) {
  REQUIRE_ROOT();
  const KernelImage& c = GetParam();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "image.raw";
  ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c",
                                          "xz -dc '" + std::string(VANTREL_SOURCE_DIR) + "/tests/" + c.xz + "' > '" +
                                              image + "'"}),
            0);
  // The kernel reads a copy: the reader's image stays as it came.
  const std::string copy = tmp / "kernel.raw";
  std::filesystem::copy_file(image, copy);
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  Tree kernel;
  {
    vantrel::testing::Mount mount(copy, point, std::string(c.journal ? "ro,noload" : "ro") + ",loop,offset=" + std::to_string(c.start * 512));
    ASSERT_TRUE(mount.ok());
    kernel = manifestOfFolder(point);
  }
  ASSERT_FALSE(kernel.empty());

  ImageUnchanged unchanged(image);
  auto whole = openImage(image);
  ASSERT_NE(whole, nullptr);
  TPartition part("volume", whole.get(), c.start, whole->getBlockCount() - 1);
  ASSERT_TRUE(part.open(false));
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  std::unique_ptr<TVolume> volume = mountAs(&part, fsEXT);
  ASSERT_NE(volume, nullptr);
  Tree ours;
  dumpTree(volume->RootItem(), ours, DumpOptions{});
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, kernel, o), "");

  const std::string out = tmp / "saved";
  std::filesystem::create_directory(out);
  EXPECT_EQ(saveTree(volume->RootItem(), out), 0);
  // The root is saved as a folder of its own name.
  std::filesystem::directory_iterator it(out);
  ASSERT_NE(it, std::filesystem::directory_iterator());
  const Tree saved = manifestOfFolder(it->path().string());
  EXPECT_EQ(compareTrees(saved, kernel, o), "");
  volume.reset();
  part.close();
}

INSTANTIATE_TEST_SUITE_P(
    Images, ExtDfvfsKernel,
    ::testing::Values(KernelImage{"dfvfs_ext2", "fs_ext/data/dfvfs/ext2.raw.xz", 0, false},
                      KernelImage{"dfvfs_ext4", "fs_ext/data/dfvfs/ext4.raw.xz", 0, true},
                      KernelImage{"dfvfs_nonascii_name", "fs_ext/data/dfvfs/\xC3\xADmynd.dd.xz", 0, false},
                      KernelImage{"plaso_ext4_with_binaries", "fs_ext/data/plaso/ext4_with_binaries.dd.xz", 0, true},
                      KernelImage{"plaso_syslog_image", "fs_ext/data/plaso/syslog_image.dd.xz", 0, false},
                      KernelImage{"dfvfs_gpt_second", "disk/data/dfvfs/gpt.raw.xz", 4096, true},
                      KernelImage{"dfvfs_gpt_empty_with_mbr", "disk/data/dfvfs/gpt_empty_with_mbr.raw.xz", 48, false},
                      KernelImage{"dfvfs_mbr_logical", "disk/data/dfvfs/mbr.raw.xz", 131, true},
                      KernelImage{"plaso_tsk_volume_system", "disk/data/plaso/tsk_volume_system.raw.xz", 352, false}),
    [](const auto& info) { return std::string(info.param.name); });
