// The exFAT analyser on volumes the Linux kernel's exfat driver wrote
// (tests/fixtures/fat_kernel.sh, through the shared kernel-fixtures tools;
// skipped where they are absent), with The Sleuth Kit's fls as the oracle:
// deleted-files scans of 4 KiB and 32 KiB clusters with a folder of 1,500
// files, and a lost-volumes scan of a volume whose main boot sector is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "exfatscantestutil.h"
#include "foundation/stream.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::exfattest;
using vantrel::fattest::LogCapture;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new fattest::UtcEnvironment);

std::unique_ptr<TDisk> memoryDisk(const std::string& path, size_t zeroedBytes = 0) {
  const std::string s = fattest::readFile(path);
  std::vector<uint8_t> bytes(s.begin(), s.end());
  std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(zeroedBytes, bytes.size())), 0);
  auto d = std::make_unique<TMemoryDisk>(std::move(bytes));
  d->setWhole(true);
  return d;
}

std::string itemData(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  return out.text();
}

class ExfatKernelImages : public ScriptImagesTest {
 protected:
  void SetUp() override {
    if (!fattest::kernelImageMakerPresent()) GTEST_SKIP() << "the kernel-fixtures image maker is absent";
    useScript("fat_kernel.sh");
  }
};

}  // namespace

// Every path of the deleted-files scan's tree is one fls lists, as a folder
// or a file of its size, deleted or not, and each only once: a directory
// cluster that the root reaches is never listed again as an orphan. The
// kernel's deleted files save as they were written; the log holds no ERROR
// or WARNING line.
TEST_F(ExfatKernelImages, DeletedFilesScanEqualsFlsPathForPath) {
  for (const char* name : {"kexfat4k.img", "kexfat32k.img"}) {
    SCOPED_TRACE(name);
    fattest::ProgramResources resources;
    LogCapture log;
    ExfatScan scan(memoryDisk(image(name)), scanDeletedFiles, plan_);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.volumeRoots();
    ASSERT_EQ(roots.size(), 1u);
    std::map<std::string, TVolumeItem*> items;
    collectOpened(roots[0], "", items);
    fattest::PathTable ours;
    for (const auto& [path, item] : items)
      ours[path] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
    const fattest::PathTable theirs = fattest::pathTable(fattest::runFls(image(name)));
    EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
    for (const char* gone : {"docs/doc2.bin", "docs/doc4.bin"}) {
      SCOPED_TRACE(gone);
      ASSERT_EQ(items.count(gone), 1u);
      EXPECT_TRUE(itemData(*items.at(gone)) == fattest::readFile(dir_ + "/tree/" + gone));
    }
    const std::string problems = fattest::problemLines(log);
    EXPECT_TRUE(problems.empty()) << problems;
  }
}

// mkfs.exfat -c 32K, the main boot sector zeroed: the lost-volumes scan
// offers the volume at block 0, read through its backup boot region, and
// never a volume at the backup region's block 12. The partition mounts and
// lists what fls lists on the undamaged image.
TEST_F(ExfatKernelImages, LostVolumesScanPutsALoneBackupBootRegionsVolumeTwelveSectorsBefore) {
  auto disk = memoryDisk(image("kexfat32k.img"), 512);
  TDisk* base = disk.get();
  fattest::ProgramResources resources;
  LogCapture log;
  ExfatScan scan(std::move(disk), scanLostVolumes, plan_);
  scan.run();
  ASSERT_EQ(base->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(base->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, 0);
  EXPECT_EQ(p->lastBlock, (64 << 20) / 512 - 1);
  TExFATVolume volume(p, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, true));
  std::map<std::string, TVolumeItem*> items;
  collectOpened(volume.RootItem(), "", items);
  fattest::PathTable ours;
  for (const auto& [path, item] : items)
    ours[path] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
  const fattest::PathTable theirs = fattest::pathTable(fattest::runFls(image("kexfat32k.img")));
  EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
  const std::string problems = fattest::problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}
