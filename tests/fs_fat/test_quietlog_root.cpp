// A healthy volume leaves no ERROR or WARNING line in the log: the program's
// road over FAT, exFAT and NTFS images made by their own tools (mkfs.fat and
// mtools, mkfs.exfat and exfat-fuse, mkntfs and ntfs-3g, each with files
// removed by its writer; the fixture scripts need root) and by the Linux
// kernel's vfat, exfat and ntfs3 drivers, with every reader
// registered, as the program has them: the disk
// opened as a volume (each reader tries it in turn), every folder browsed and
// every file read, the whole tree saved, then a deleted-files scan and its
// results browsed. The program's resources are found beside it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryoptions.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/ntfs/ntfsvolume.h"
#include "tests/common/browsetree.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct QuietCase {
  const char* what;
  const char* script;
  const char* image;
  TFileSystemKind kind;  // the reader of the deleted-files scan, as the wizard offers it for the volume
  bool kernel = false;   // written by the kernel's own driver through the kernel-fixtures tool
};

class QuietLog : public ::testing::TestWithParam<QuietCase> {
 protected:
  void SetUp() override {
    ClearFileSystemRegistry();
    InitItemStatusNames();
    fat::registerFS();
    exfatvolume::registerFS();
    ntfsvolume::registerFS();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.what; }

}  // namespace

TEST_P(QuietLog, BrowseSaveAndDeletedFilesScanLogNoErrorOrWarning) {
  const QuietCase& c = GetParam();
  if (c.kernel && !kernelImageMakerPresent()) GTEST_SKIP() << "the kernel-fixtures image maker is absent";
  std::string error;
  const std::string dir = scriptFixtureDir(c.script, &error);
  ASSERT_TRUE(error.empty()) << error;
  if (c.kernel && ::access((dir + "/" + c.image).c_str(), R_OK) != 0)
    GTEST_SKIP() << c.image << " was not made here (no QEMU?)";
  TRawFileDisk disk(dir + "/" + c.image);
  ASSERT_TRUE(disk.open(false));
  ProgramResources resources;
  LogCapture log;
  {
    ProgramSession session(&disk);
    ASSERT_TRUE(session.opened);
    TRecovery& engine = session.engine;
    ASSERT_NE(engine.FVolume, nullptr);
    ASSERT_TRUE(engine.FVolume->hasFlag(flag_mountSuccess)) << c.image << " did not mount";
    TVolumeItem* root = engine.FVolume->RootItem();
    ASSERT_NE(root, nullptr);
    int files = 0;
    vantrel::testing::browseAndRead(root, files);
    EXPECT_GT(files, 2);

    TempDir dest;
    engine.FSavePath = dest.path;
    TVolumeItemList list;
    list.push(root);
    engine.doSave(list);

    engine.FScanType = scanDeletedFiles;
    engine.FAvailableFileSystems = FileSystemBit(c.kind);
    engine.doScan();
    int found = 0;
    ASSERT_NE(engine.getRootItem(), nullptr);
    vantrel::testing::browseAndRead(engine.getRootItem(), found);
    EXPECT_GT(found, 0);
  }
  disk.close();
  const std::string problems = problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

INSTANTIATE_TEST_SUITE_P(HealthyImages, QuietLog,
                         ::testing::Values(QuietCase{"FAT32", "fat_fixtures.sh", "fat32.img", fsFAT},
                                           // Its size is no whole number of cache lines.
                                           QuietCase{"FAT12Floppy", "fat_fixtures.sh", "floppy.img", fsFAT},
                                           QuietCase{"exFAT", "exfat_fixtures.sh", "exfat4k.img", fsExFAT},
                                           QuietCase{"NTFS", "ntfs_deleted_fixtures.sh", "del.img", fsNTFS},
                                           // The kernel's vfat, exfat and ntfs3 drivers: folders of 1,500
                                           // files, files the driver deleted.
                                           QuietCase{"KernelVfat", "fat_kernel.sh", "kvfat.img", fsFAT, true},
                                           QuietCase{"KernelExfat", "fat_kernel.sh", "kexfat4k.img", fsExFAT, true},
                                           QuietCase{"KernelNtfs3", "ntfs_writers_fixtures.sh", "ntfs3.img", fsNTFS, true}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.what); });
