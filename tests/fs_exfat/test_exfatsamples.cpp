// The exFAT reader on Debian's forensic sample disk (forensics-samples-exfat:
// a 50 MiB disk, one partition at sector 2048, its "*2" folders deleted),
// whose writer left the root's first entry an empty volume label not in use
// (type 0x03, no characters). The Sleuth Kit is the oracle of paths, sizes
// and bytes. Skipped when the package is not installed (scripts/setup
// installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "exfatscantestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::fattest;
using namespace vantrel::exfattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

constexpr const char* kSample = "/usr/share/forensics-samples/fs.exfat.xz";
constexpr int64_t kFirstSector = 2048;

bool haveTool(const std::string& name) {
  std::string out;
  return runProgram({"sh", "-c", "command -v " + name}, out) == 0;
}

// The sample's volume (the partition's bytes) in a folder of the test's own.
class ExfatSampleDisk : public ScriptImagesTest {
 protected:
  void SetUp() override {
    InitItemStatusNames();
    registerPlannedReader(plan_);
    if (!std::filesystem::exists(kSample)) GTEST_SKIP() << kSample << " is missing (scripts/setup installs it)";
    for (const char* tool : {"xz", "fls", "icat", "tune.exfat"})
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    std::string out;
    ASSERT_EQ(runProgram({"sh", "-c",
                          "xz -dc '" + std::string(kSample) + "' | dd of='" + volume() + "' bs=512 skip=" +
                              std::to_string(kFirstSector) + " status=none"},
                         out),
              0)
        << out;
  }
  std::string volume() const { return dir_.path + "/volume.img"; }
  // The label tune.exfat (exfatprogs) reads from the volume ("" without one,
  // which it answers with a failure code).
  std::string tuneLabel() {
    std::string out;
    runProgram({"tune.exfat", "-l", volume()}, out);
    const size_t at = out.find("label: ");
    return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
  }
  std::unique_ptr<TRawFileDisk> disk() {
    auto d = std::make_unique<TRawFileDisk>(volume(), 512);
    EXPECT_TRUE(d->open(false));
    return d;
  }

  TempDir dir_;
};

// Debian's sample disk of four partitions (forensics-samples-multiple): its
// third (sector 309248) holds an exFAT volume of two files in the root, no
// folder, whose allocation bitmap has too few bits set to be told from other
// data: its clusters are as large as its boot sector (or the backup) says.
// The deleted-files scan of the partition, and lost-files scans of the whole
// disk as it is and with the volume's main boot region zeroed.
TEST(ExfatSampleMultiple, TheScansReadAVolumeOfTwoFilesWithItsBootSectorsClusters) {
  constexpr const char* kDisk = "/usr/share/forensics-samples/fs.multiple.xz";
  constexpr const char* kFiles = "/usr/share/forensics-samples/original-multiple";
  constexpr int64_t kFirst = 309248;
  if (!std::filesystem::exists(kDisk)) GTEST_SKIP() << kDisk << " is missing (scripts/setup installs it)";
  for (const char* tool : {"xz", "fls", "icat"})
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  TempDir dir;
  const std::string image = dir.path + "/disk.img";
  std::string out;
  ASSERT_EQ(runProgram({"sh", "-c", "xz -dc '" + std::string(kDisk) + "' >'" + image + "'"}, out), 0) << out;
  const std::map<std::string, FlsEntry> fls = runFls(image, kFirst);
  ASSERT_EQ(fls.size(), 2u);
  std::map<std::string, std::string> icat;
  for (const auto& [path, e] : fls)
    ASSERT_EQ(runProgram({"icat", "-o", std::to_string(kFirst), image, std::to_string(e.inode)}, icat[path]), 0);
  // The partition's bytes, as a volume image.
  ASSERT_EQ(runProgram({"dd", "if=" + image, "of=" + dir.path + "/volume.img", "bs=512",
                        "skip=" + std::to_string(kFirst), "count=81920", "status=none"},
                       out),
            0)
      << out;
  InitItemStatusNames();
  ScanPlan plan;
  registerPlannedReader(plan);
  struct Case {
    const char* what;
    std::string file;
    TScanType type;
    bool zeroMainBootRegion;
  };
  const Case cases[] = {
      {"deleted-files scan of the partition", dir.path + "/volume.img", scanDeletedFiles, false},
      {"lost-files scan of the disk", image, scanLostFiles, false},
      {"lost-files scan, main boot region zeroed", image, scanLostFiles, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.zeroMainBootRegion) {
      ASSERT_EQ(runProgram({"dd", "if=/dev/zero", "of=" + c.file, "bs=512", "seek=" + std::to_string(kFirst),
                            "count=12", "conv=notrunc", "status=none"},
                           out),
                0)
          << out;
    }
    auto disk = std::make_unique<TRawFileDisk>(c.file, 512);
    ASSERT_TRUE(disk->open(false));
    ExfatScan scan(std::move(disk), c.type, plan);
    scan.run();
    TVolumeItem* root = nullptr;
    for (TVolumeItem* r : scan.volumeRoots())
      if (r->getName() == "noname") root = r;
    ASSERT_NE(root, nullptr);
    std::map<std::string, TVolumeItem*> items;
    collectOpened(root, "", items);
    for (const auto& [path, e] : fls) {
      SCOPED_TRACE(path);
      ASSERT_EQ(items.count(path), 1u);
      TMemoryStream data;
      EXPECT_TRUE(items.at(path)->SaveFileToStream(data));
      EXPECT_TRUE(data.text() == icat.at(path));
      EXPECT_TRUE(data.text() == readFile(std::string(kFiles) + "/" + path));
    }
  }
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}

// The names a user meets for the volume: the mounted volume's, the root's
// of the deleted-files and lost-files scans, and the lost partition's.
struct VolumeNames {
  std::string mounted, deletedScan, lostScan, lostPartition;
};

}  // namespace

TEST_F(ExfatSampleDisk, TheLabelInUseNamesTheVolumeAndAnEmptyOneGivesNoname) {
  const auto names = [&] {
    VolumeNames n;
    {
      auto d = disk();
      TExFATVolume v(d.get(), nullptr, nullptr);
      EXPECT_TRUE(v.mount(true, true));
      n.mounted = v.Name;
    }
    for (TScanType type : {scanDeletedFiles, scanLostFiles}) {
      ExfatScan scan(disk(), type, plan_);
      scan.run();
      const std::vector<TVolumeItem*> roots = scan.volumeRoots();
      EXPECT_EQ(roots.size(), 1u) << ScanTypeName(type);
      (type == scanDeletedFiles ? n.deletedScan : n.lostScan) = roots.empty() ? "" : roots[0]->getName();
    }
    ExfatScan scan(disk(), scanLostVolumes, plan_);
    scan.run();
    EXPECT_EQ(scan.disk->getPartitionCount(), 1);
    if (scan.disk->getPartitionCount() > 0) n.lostPartition = scan.disk->getPartition(0)->getName();
    return n;
  };
  // As the writer left it: no label in use.
  ASSERT_EQ(tuneLabel(), "");
  VolumeNames n = names();
  for (const std::string& name : {n.mounted, n.deletedScan, n.lostScan, n.lostPartition}) EXPECT_EQ(name, "noname");
  // tune.exfat puts the label into a free entry after the file entries and
  // leaves the empty one first; it and blkid read the one in use.
  std::string out;
  ASSERT_EQ(runProgram({"tune.exfat", "-L", "SAMPLES", volume()}, out), 0) << out;
  ASSERT_EQ(tuneLabel(), "SAMPLES");
  const std::string first = readFile(volume()).substr(256 * 512, 1);  // the root's first entry
  ASSERT_EQ(first, std::string(1, '\x03'));
  n = names();
  EXPECT_EQ(n.mounted, "SAMPLES");
  EXPECT_EQ(n.deletedScan, "SAMPLES");
  EXPECT_EQ(n.lostScan, "SAMPLES");
  EXPECT_EQ(n.lostPartition, "SAMPLES");
}
