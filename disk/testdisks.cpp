// The developer test disks of TDiskManager: the images of the test root,
// sparse disks, file-system simulation disks and RAID sets made of them.
#include <algorithm>
#include <cstdlib>

#include "disk/disks.h"
#include "disk/fssimdisk.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

// The test images of which a sparse 4 GiB disk is added as well.
constexpr const char* kSparseTestImages[] = {"fat_ok.img", "ntfs_2048_ok.img", "hfs_ok.img", "ext3_ok.img"};

}  // namespace

void TDiskManager::scanForPhysDisks() {
  logFmt(TLogLevel::INFO, "scanForPhysDisks - entered");
  beginScan();
  logFmt(TLogLevel::INFO, "scanForPhysDisks: looking for test images (in folder specified by VNTTESTROOT env var)");
  const std::string testRoot = GetTestRootDir();
  if (!testRoot.empty()) scanTestRoot(testRoot);
  addSampleDisks();
  endScan();
  logFmt(TLogLevel::INFO, "scanForPhysDisks - done");
}

void TDiskManager::addSampleDisks() {
  // The bundled sample disks a first start offers: image files and nothing
  // else (the test root's simulated and sparse disks are for tests).
  const char* folder = std::getenv("VANTREL_SAMPLE_DISKS");
  if (!folder || !*folder || !DirectoryExistsUNC(folder)) return;
  std::vector<std::string> files;
  FindFiles(files, folder, "*.img", false);
  std::sort(files.begin(), files.end());
  logFmt(TLogLevel::INFO, "adding %d sample disks from %s", files.size(), std::string(folder));
  for (const auto& f : files) addImageDisk(f, fScanForPartitions, false);
}

void TDiskManager::scanTestRoot(const std::string& testRoot) {
  // The test root ends with its delimiter.
  const std::string imagesPath = testRoot + "images";
  logFmt(TLogLevel::INFO, "ENV VNTTESTROOT=%s, imagesPath=%s", testRoot, imagesPath);
  if (!DirectoryExistsUNC(imagesPath)) {
    logFmt(TLogLevel::ERROR, "imagesPath=%s does not exist", imagesPath);
    return;
  }
  std::vector<std::string> files;
  FindFiles(files, imagesPath, "*.?mg", false);
  logFmt(TLogLevel::INFO, "imagesPath exists. Adding %d test images and internal simDisks.", files.size());
  for (const auto& f : files) addImageDisk(f, fScanForPartitions, true);

  for (const char* image : kSparseTestImages) {
    const std::string path = imagesPath + "/" + image;
    if (!FileExistsUNC(path)) continue;
    std::unique_ptr<TDisk> sparse = std::make_unique<TSparseDisk>(path);
    logFmt(TLogLevel::INFO, "Adding sparse testdisk \"%s\", path=%s", sparse->getName(), path);
    if (!addDisk(std::move(sparse))) disposeDisk(std::move(sparse));
  }

  if (TDisk* hfs = getDiskByID("ImageDisk_hfs_2partitions.dmg")) {
    struct SimSet {
      const char* name;
      TRAIDType type;
      uint8_t members;
      TParityRotation rotation;
    };
    const SimSet sets[] = {{"winraid0", TRAIDType::RAID0, 2, TParityRotation::none},
                           {"winraid5", TRAIDType::RAID5, 3, TParityRotation::backwarddyn}};
    for (const SimSet& set : sets) {
      auto simulator = std::make_unique<TRAIDSimulator>(
          this, hfs, std::make_unique<TRAIDParameters>(set.type, set.members, 63, 128, set.rotation));
      // The members carry the simulator's own name, whatever RAID disks were made before.
      const std::string simName = simulator->getName();
      keepObject(std::move(simulator));
      auto raidDisk = std::make_unique<TRAIDDisk>(set.name);
      raidDisk->setName(set.name);
      TRAIDParameters placed(set.type, set.members, 63, 128, set.rotation);
      for (uint8_t i = 0; i < set.members; ++i) {
        TDisk* member = getDiskByID(Format("%s_%.2d", simName, i));
        if (member) raidDisk->setDisk(i, member);
      }
      raidDisk->setParameters(placed);
      addRAIDDisk(std::move(raidDisk), true);
    }
  }

  auto sim1 = std::make_unique<TFileSystemSimDisk>(1, true);
  if (!addDisk(std::move(sim1))) disposeDisk(std::move(sim1));
  auto sim2 = std::make_unique<TFileSystemSimDisk>(2, true);
  sim2->setName("FSSIM W/PART");
  std::unique_ptr<TDisk> part0 = std::make_unique<TPartition>("Part0", sim2.get(), 0, sim2->getBlockCount() - 1);
  sim2->addPartition(std::move(part0));
  std::unique_ptr<TDisk> sim2Disk = std::move(sim2);
  if (!addDisk(std::move(sim2Disk))) disposeDisk(std::move(sim2Disk));

  addTestRAIDSets(imagesPath);
}

void TDiskManager::addTestRAIDSets(const std::string& imagesPath) {
  struct ImageSet {
    const char* prefix;
    const char* name;
    const char* found;
    int64_t firstSector;
    TParityRotation rotation;
  };
  const ImageSet sets[] = {{"win", "winraid5", "winraid5 image found", 63, TParityRotation::backwarddyn},
                           {"sil", "sil5", "sil5 image found", 0, TParityRotation::forward}};
  for (const ImageSet& set : sets) {
    const std::string firstID = Format("ImageDisk_%s_raid5_1.img", set.prefix);
    if (!getDiskByID(firstID)) continue;
    logFmt(TLogLevel::INFO, "%s - %s", Format("%s_raid5_1.img", set.prefix), std::string(set.found));
    auto raidDisk = std::make_unique<TRAIDDisk>(set.name);
    raidDisk->setName(set.name);
    TRAIDParameters layout(TRAIDType::RAID5, 3, set.firstSector, 128, set.rotation);
    for (uint8_t i = 0; i < 3; ++i)
      if (TDisk* member = getDiskByID(Format("ImageDisk_%s_raid5_%d.img", set.prefix, i + 1)))
        raidDisk->setDisk(i, member);
    raidDisk->setParameters(layout);
    raidDisk->refDisk = getDiskByID(Format("ImageDisk_%s_raid5_disk.img", set.prefix));
    raidDisk->determineRefDiskLayout();
    addRAIDDisk(std::move(raidDisk), true);
  }
}

}  // namespace vantrel
