// A partition whose table entry claims more sectors than its disk holds: a
// FreeBSD disk in dedicated form (its MBR entry covers 50,000 sectors
// whatever the disk), or an image its maker cut short. The scans cover the
// sectors the disk has and find what lies there; the sectors it lacks are
// reads beyond the end, not failing blocks, and leave no ERROR or WARNING
// line (before, every missing sector logged one: 41,841 lines for dfvfs's
// 4 MiB UFS image, and a scan of a cut image spent itself on them).
#include <gtest/gtest.h>

#include <fstream>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/recovery.h"
#include "fs/readermodules.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace {

using namespace vantrel;
using namespace vantrel::unixkit;

constexpr int64_t kFirst = 2048;        // where the volume lies
constexpr int64_t kClaimed = 1000000;   // what the table entry claims
constexpr int64_t kVolumeSectors = 32768;

// The item of that name (its first letter aside) below folder.
TVolumeItem* findNamed(TVolumeItem* folder, const std::string& name, int depth = 0) {
  if (!folder || depth > 8) return nullptr;
  folder->addChildren(0);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    TVolumeItem* c = folder->getChild(i, true);
    // A deleted short name has lost its first letter.
    const std::string n = c->getName();
    if (n.size() == name.size() && n.compare(1, std::string::npos, name, 1) == 0) return c;
    if (c->isContainer())
      if (TVolumeItem* hit = findNamed(c, name, depth + 1)) return hit;
  }
  return nullptr;
}

class PartitionPastTheEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string volume = tmp_.file("vol.img");
    const std::string kept = tmp_.file("kept.txt"), gone = tmp_.file("gone.txt");
    std::ofstream(kept) << std::string(30000, 'k');
    std::ofstream(gone) << std::string(20000, 'g');
    std::string out;
    ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                                            "mkfs.fat -F 16 -C '" + volume + "' " + std::to_string(kVolumeSectors / 2) +
                                                " && mcopy -i '" + volume + "' '" + kept + "' '" + gone +
                                                "' :: && mdel -i '" + volume + "' ::gone.txt"},
                                           out),
              0)
        << out;
    image_ = tmp_.file("disk.img");
    std::string disk(static_cast<size_t>(kFirst * 512), '\0');
    // One MBR entry, type 0x06 (FAT16), from kFirst for kClaimed sectors.
    unsigned char* e = reinterpret_cast<unsigned char*>(&disk[446]);
    e[4] = 0x06;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<unsigned char>(kFirst >> (8 * i));
      e[12 + i] = static_cast<unsigned char>(kClaimed >> (8 * i));
    }
    disk[510] = 0x55;
    disk[511] = static_cast<char>(0xAA);
    std::ofstream(image_, std::ios::binary) << disk << readWholeFile(volume);
    ClearFileSystemRegistry();
    setReaderModules();
    registerFileSystems();
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  vantrel::testing::TempDir tmp_;
  std::string image_;
};

TEST_F(PartitionPastTheEnd, ScansCoverTheDiskQuietlyAndFindTheVolume) {
  struct Case {
    TScanType type;
    const char* finds;  // a name the scan must list
  };
  for (const Case& c : {Case{scanDeletedFiles, "gone.txt"}, Case{scanLostFiles, "kept.txt"},
                        Case{scanLostVolumes, nullptr}}) {
    SCOPED_TRACE(ScanTypeName(c.type));
    vantrel::testing::LogCapture log;
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image_, true, false);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->getPartitionCount(), 1);
    TDisk* part = disk->getPartition(0);
    ASSERT_EQ(part->getBlockCount(), kClaimed);  // the table's size is kept as it stands
    EXPECT_EQ(BlocksOnMedium(part), kVolumeSectors);
    vantrel::testing::QuietListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(c.type == scanLostVolumes ? disk : part));
    // As the scenario page sets it: the deleted-files scan of the FAT volume mounted.
    if (c.type == scanDeletedFiles) engine.FAvailableFileSystems = FileSystemBit(fsFAT);
    engine.FScanType = c.type;
    engine.doScan();
    EXPECT_LE(engine.FScanEngineBlockCount * engine.diskBlocksPerScanEngineBlock, kFirst + kVolumeSectors);
    if (c.finds) {
      TVolumeItem* hit = findNamed(engine.getRootItem(), c.finds);
      ASSERT_NE(hit, nullptr) << c.finds;
      EXPECT_EQ(hit->getFileSize(), c.type == scanDeletedFiles ? 20000 : 30000);
    } else {
      // The volume is the listed partition's: nothing else is offered.
      for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
        auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->firstBlock, kFirst) << p->getName();
      }
    }
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    EXPECT_EQ(log.problems(), "");
  }
}

// What each layer leaves on the medium: a partition inside a partition, a
// cache over a partition, and a partition wholly past its disk's end.
TEST(BlocksOnMedium, EachLayerNarrowsWhatTheOneBeneathHolds) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp.file("disk.img");
  std::ofstream(image, std::ios::binary) << std::string(1000 * 512, '\0');
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, false, false);
  ASSERT_NE(disk, nullptr);
  TPartition inside("in", disk, 100, 199);
  TPartition over("over", disk, 900, 1899);
  TPartition beyond("beyond", disk, 2000, 2099);
  TPartition nested("nested", &over, 50, 549);
  struct Row {
    TDisk* d;
    int64_t want;
  };
  for (const Row& r : {Row{disk, 1000}, Row{&inside, 100}, Row{&over, 100}, Row{&beyond, 0}, Row{&nested, 50}}) {
    SCOPED_TRACE(r.d->getName());
    EXPECT_EQ(BlocksOnMedium(r.d), r.want);
  }
  TCachedDisk cache(&over, 65536, 4096);
  EXPECT_EQ(BlocksOnMedium(&cache), 100);
  EXPECT_EQ(BlocksOnMedium(nullptr), 0);
}

}  // namespace
