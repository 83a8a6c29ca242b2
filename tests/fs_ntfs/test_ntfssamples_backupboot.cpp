// Debian's forensic NTFS sample disk (forensics-samples-ntfs: a 50 MiB disk,
// its table listing one partition at sector 2048) with the partition's first
// sector zeroed, as a boot sector overwritten leaves it. Its partition does
// not open until the lost-volumes scan has found the volume through its
// backup boot sector; then it opens with the tree The Sleuth Kit reads from
// a copy whose boot sector was restored from that backup (paths as fls,
// bytes as icat), and the disk image is not changed. Skipped when the
// package is not installed (scripts/setup installs it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/parttables.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "fs/exfat/exfatvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

constexpr const char* kSample = "/usr/share/forensics-samples/fs.ntfs.xz";
constexpr int64_t kFirst = 2048;

}  // namespace

TEST(NtfsSampleDiskWithoutItsBootSector, ItsPartitionOpensFromTheBackupTheLostVolumesScanFound) {
  if (!std::filesystem::exists(kSample)) GTEST_SKIP() << kSample << " is missing (scripts/setup installs it)";
  TempDir dir;
  const std::string image = dir.path + "/disk.img", restored = dir.path + "/restored.img";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                                          "xz -dc '" + std::string(kSample) + "' >'" + image +
                                              "' && dd if=/dev/zero of='" + image + "' bs=512 seek=" +
                                              std::to_string(kFirst) + " count=1 conv=notrunc status=none"},
                                         out),
            0)
      << out;
  vantrel::unixkit::ImageUnchanged unchanged(image);

  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  vantrel::testing::LogCapture log;
  auto disk = vantrel::unixkit::openImage(image);
  ASSERT_NE(disk, nullptr);
  {
    TPartitionTableParser parser;
    ASSERT_TRUE(parser.parsePartitionTable(disk.get()));
    for (auto& listed : parser.takePartitions()) ASSERT_TRUE(disk->addPartition(std::move(listed)));
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* partition = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(partition, nullptr);
  ASSERT_EQ(partition->firstBlock, kFirst);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  EXPECT_FALSE(mounter.automount(partition, true, kind, volume, true)) << "no boot sector, no scan yet";

  {
    NtfsScan scan(disk.get(), scanLostVolumes);
    scan.run();
  }
  // The volume is the partition the table lists: nothing more is offered,
  // and that partition now knows where its backup boot sector lies.
  ASSERT_EQ(disk->getPartitionCount(), 1);
  EXPECT_FALSE(partition->isLost());
  const int64_t backup = partition->getFileSystemOffset();
  ASSERT_EQ(backup, (partition->lastBlock - partition->firstBlock) * 512) << log.dump();

  // The oracle's copy: the volume with its boot sector restored from the backup.
  {
    std::vector<uint8_t> bytes = fileBytes(image);
    std::vector<uint8_t> vol(bytes.begin() + kFirst * 512, bytes.begin() + kFirst * 512 + backup + 512);
    std::copy(vol.end() - 512, vol.end(), vol.begin());
    std::ofstream(restored, std::ios::binary).write(reinterpret_cast<const char*>(vol.data()), vol.size());
  }

  const size_t scanLines = log.lines().size();
  ASSERT_TRUE(mounter.automount(partition, true, kind, volume, true)) << log.dump();
  EXPECT_EQ(kind, fsNTFS);
  expectTreeEqualsFls(volume->RootItem(), restored, 20);
  volume.reset();
  const auto lines = log.lines();
  for (size_t i = scanLines; i < lines.size(); ++i)
    EXPECT_FALSE(lines[i].first == TLogLevel::ERROR || lines[i].first == TLogLevel::WARNING) << lines[i].second;
  ClearFileSystemRegistry();
}
