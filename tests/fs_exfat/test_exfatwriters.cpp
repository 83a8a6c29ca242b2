// The exFAT analyser on volumes the Linux kernel's exfat driver wrote
// (tests/fixtures/fat_kernel.sh, through the shared kernel-fixtures tools;
// skipped where they are absent), with The Sleuth Kit's fls as the oracle:
// deleted-files scans of 4 KiB and 32 KiB clusters with a folder of 1,500
// files, and a lost-volumes scan of a volume whose main boot sector is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "exfatscantestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatdirparser.h"
#include "fs/exfat/exfatformat.h"
#include "fs/exfat/exfatvolume.h"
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

// What a parse of the folder at a cluster yields: every set it accepts, field
// by field, the clusters it read and where it ended. The first clusters of
// its subfolders go to subfolders.
class TRecordingVisitor : public TExFATDirectoryVisitor {
 public:
  void visitVolumeLabel(const std::string& name) override { out << "label " << name << "\n"; }
  void visitBitmap() override { out << "bitmap " << parser->firstCluster << "\n"; }
  void visitUpcaseTable(uint32_t checksum) override { out << "upcase " << checksum << "\n"; }
  void visitFile() override {
    const TExFATDirectoryParser& p = *parser;
    out << p.name << " " << p.firstCluster << " " << p.dataLength << " " << p.validDataLength << " " << p.entryOffset
        << " " << p.deleted << " " << p.attributes << " " << p.creationTime << "\n";
    if ((p.attributes & exfatDirectoryAttr) && !p.deleted) subfolders.push_back(p.firstCluster);
  }
  std::ostringstream out;
  std::vector<uint32_t> subfolders;
};

std::string parsedFolder(TExFATVolume& volume, uint32_t cluster, std::vector<uint32_t>* subfolders = nullptr,
                         size_t* clusters = nullptr) {
  auto parser = TExFATDirectoryParser::forCluster(&volume, false, cluster);
  TRecordingVisitor visitor;
  parser->parse(&visitor, true);
  visitor.out << "clusters";
  for (uint32_t c : parser->clustersRead) visitor.out << " " << c;
  visitor.out << "\nfiles " << parser->filesFound << " entries " << parser->entriesParsed << " last good "
              << parser->lastGoodOffset << "\n";
  if (subfolders) *subfolders = visitor.subfolders;
  if (clusters) *clusters = parser->clustersRead.size();
  return visitor.out.str();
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

// A parser keeps its buffer for the next one on the same thread and looks up
// the clusters it read in a list while it is short: the folders of the
// kernel's volumes (one of them a chain of dozens of clusters) parsed one
// after another, in both orders, read as each does when parsed first on a
// thread of its own.
TEST_F(ExfatKernelImages, FoldersParsedOneAfterAnotherReadAsFreshOnes) {
  for (const char* name : {"kexfat4k.img", "kexfat32k.img"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TDisk> disk = memoryDisk(image(name));
    TExFATVolume volume(disk.get(), nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, true));
    std::vector<uint32_t> folders{static_cast<uint32_t>(volume.superBlock->rootdircluster)};
    std::vector<std::string> fresh;
    size_t longest = 0;
    for (size_t i = 0; i < folders.size() && i < 64; ++i) {
      std::vector<uint32_t> below;
      std::string parsed;
      size_t clusters = 0;
      std::thread([&] { parsed = parsedFolder(volume, folders[i], &below, &clusters); }).join();
      fresh.push_back(parsed);
      longest = std::max(longest, clusters);
      folders.insert(folders.end(), below.begin(), below.end());
    }
    ASSERT_GE(fresh.size(), 3u);
    if (std::string(name) == "kexfat4k.img") {
      EXPECT_GT(longest, 16u);
    }
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < fresh.size(); ++k) {
        const size_t i = pass == 0 ? k : fresh.size() - 1 - k;
        EXPECT_EQ(parsedFolder(volume, folders[i]), fresh[i]) << "folder at cluster " << folders[i];
      }
  }
}
