// The XFS image of dfvfs: a version 5 (CRC) file system the Linux kernel
// wrote files, a folder, a symbolic link and extended attributes into. The
// reader reads version 4 only: the disk manager, the automount and every
// scan of the image, and of a copy without its superblock (the volume has
// one allocation group, so no other copy), must find no XFS volume, make up
// none from the kernel's inodes and folder blocks, and log no XFS problem.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "disk/disks.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

TEST(XfsDfvfs, VersionFiveImageGivesNoVolumeToTheMountOrTheScans) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "xfs.raw";
  std::string output;
  ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                                          "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) +
                                              "/tests/fs_xfs/data/dfvfs/xfs.raw.xz' > '" + image + "'"},
                                         output),
            0)
      << output;
  // The image is what the kernel made: xfs_db sees version 5 and the tree
  // dfvfs's tests state.
  EXPECT_NE(toolOutput({"xfs_db", "-r", "-c", "version", image}).find("CRC"), std::string::npos);
  const std::string root = toolOutput({"xfs_db", "-r", "-c", "ls /", image});
  for (const char* name : {" a_directory ", " passwords.txt ", " a_link "})
    EXPECT_NE(root.find(name), std::string::npos) << name;

  const std::string bare = tmp / "nosb.raw";
  std::filesystem::copy_file(image, bare);
  {
    std::fstream f(bare, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(512, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }

  for (const std::string& path : {image, bare}) {
    SCOPED_TRACE(path);
    ImageUnchanged guard(path);
    vantrel::testing::LogCapture log;
    ClearFileSystemRegistry();
    xfsvolume::registerFS();
    {
      TDiskManager manager;
      TDisk* disk = manager.addImageDisk(path, true, false);
      ASSERT_NE(disk, nullptr);
      EXPECT_EQ(disk->getPartitionCount(), 0);
      TRecoveryMounter mounter(nullptr);
      TFileSystemKind kind = fsNone;
      std::unique_ptr<TVolume> volume;
      EXPECT_FALSE(mounter.automount(disk, true, kind, volume, false));
      EXPECT_EQ(volume, nullptr);
    }
    auto disk = openImage(path);
    ASSERT_NE(disk, nullptr);
    for (TScanType type : {scanLostVolumes, scanLostFiles, scanDeletedFiles}) {
      XfsScan s(disk.get(), type);
      s.run();
      EXPECT_NE(s.engine.FVolumeFS, fsXFS) << type;
      EXPECT_EQ(s.rootNames(), std::set<std::string>{}) << type;
    }
    EXPECT_EQ(disk->getPartitionCount(), 0);
    EXPECT_EQ(readerProblems(log), "");
  }
}

}  // namespace
