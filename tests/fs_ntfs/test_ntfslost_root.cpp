// The NTFS lost-volume search on a disk partitioned by sfdisk whose two
// partitions mkntfs formatted (tests/fixtures/ntfs_lost_fixtures.sh): with
// the partition table gone each volume comes back as one lost partition over
// exactly the blocks its partition had, and opens as the volume it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/parttables.h"
#include "fs/exfat/exfatvolume.h"
#include "disk/datablock.h"
#include "foundation/bytes.h"
#include "foundation/stream.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsindex.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

std::unique_ptr<TMemoryDisk> memoryDisk(std::vector<uint8_t> bytes) {
  auto d = std::make_unique<TMemoryDisk>(std::move(bytes));
  d->setWhole(true);
  return d;
}

// A lost-files scan of the bytes with the NTFS reader, its log, and the
// roots of the NTFS volumes the engine then holds.
struct LostFilesRun {
  explicit LostFilesRun(std::vector<uint8_t> bytes) : disk(memoryDisk(std::move(bytes))) {
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();
    scan = std::make_unique<NtfsScan>(disk.get(), scanLostFiles);
    scan->run();
  }
  std::vector<TVolumeItem*> ntfsRoots() const { return scan->ntfsRoots(); }
  vantrel::testing::LogCapture log;
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<NtfsScan> scan;
};

struct Found {
  std::string name;
  int64_t first = 0;
  int64_t last = 0;
  bool lost = false;
};

// A lost-volumes scan of the bytes; the partitions the disk then holds.
std::vector<Found> lostVolumes(std::vector<uint8_t> bytes, std::unique_ptr<TMemoryDisk>* keep = nullptr) {
  NtfsScanLog scanLog;
  registerLoggedReader(scanLog);
  // The engine scans a disk nothing mounts on through an unmounted exFAT volume.
  exfatvolume::registerFS();
  auto disk = memoryDisk(std::move(bytes));
  {
    NtfsScan scan(disk.get(), scanLostVolumes);
    scan.run();
  }
  std::vector<Found> out;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)))
      out.push_back({p->getName(), p->firstBlock, p->lastBlock, (p->getFlags() & dfisLost) != 0});
  if (keep) *keep = std::move(disk);
  return out;
}

// The analyser with a check around each scan call: the engine's data block
// holds the same bytes after the detectors as before. It notes the disk
// offset of every call.
class BlockGuardAnalyser : public TNTFSAnalyser {
 public:
  BlockGuardAnalyser(TRecovery* engine, int64_t& changed, std::set<int64_t>& scanned)
      : TNTFSAnalyser(engine), changed_(changed), scanned_(scanned) {}
  void scan() override {
    const TDataBlock* b = engine->FDataBlock.get();
    std::vector<uint8_t> before;
    if (b && b->data()) before.assign(b->data(), b->data() + b->getSize());
    TNTFSAnalyser::scan();
    scanned_.insert(engine->scanDiskOfs);
    if (b && b->data() && !std::equal(before.begin(), before.end(), b->data())) ++changed_;
  }

 private:
  int64_t& changed_;
  std::set<int64_t>& scanned_;
};

// The analyser as it was before the lost searches let blocks of zeros be
// passed: every block is handed to it.
class EveryBlockAnalyser : public TNTFSAnalyser {
 public:
  explicit EveryBlockAnalyser(TRecovery* engine) : TNTFSAnalyser(engine) {}
  bool ignoresZeroBlock() override { return false; }
};

// What a lost scan of the bytes leaves: the analyser's log lines (addresses
// masked), the tree of every NTFS volume the engine holds and the partitions
// the disk then has.
std::vector<std::string> lostScanOutcome(std::vector<uint8_t> bytes, TScanType type, bool everyBlock) {
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  if (everyBlock)
    RegisterAnalyserClass(fsNTFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
      return std::make_unique<EveryBlockAnalyser>(engine);
    });
  std::vector<std::string> out;
  auto disk = memoryDisk(std::move(bytes));
  {
    vantrel::testing::LogCapture log;
    NtfsScan scan(disk.get(), type);
    scan.run();
    const std::regex address("0x[0-9a-fA-F]+|\\b[0-9a-fA-F]{12}\\b");
    for (const auto& [level, line] : log.lines())
      if (const size_t at = line.find("TNTFSAnalyser > "); at != std::string::npos)
        out.push_back(std::to_string(static_cast<int>(level)) + " " + std::regex_replace(line.substr(at), address, "ADDR"));
    for (const auto& v : scan.engine.FVolumes)
      if (auto* n = dynamic_cast<TNTFSVolume*>(v.get()); n && n->RootItem()) {
        std::map<std::string, TVolumeItem*> tree;
        collectOpened(n->RootItem(), "", tree);
        out.push_back("volume " + std::to_string(n->DiskOffset) + " " + n->Name);
        for (const auto& [path, item] : tree) out.push_back(path + " " + std::to_string(item->getFileSize()));
      }
  }
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)))
      out.push_back("partition " + p->getName() + " " + std::to_string(p->firstBlock) + "-" + std::to_string(p->lastBlock));
  return out;
}

class NtfsLostVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = lostFixtures(&error);
    ASSERT_TRUE(error.empty()) << error;
    std::ifstream parts(dir_ + "/parts.txt");
    int64_t first = 0, last = 0;
    while (parts >> first >> last) parts_.push_back({first, last});
    ASSERT_EQ(parts_.size(), 2u);
  }
  std::string dir_;
  std::vector<std::pair<int64_t, int64_t>> parts_;
};

}  // namespace

// The MBR is zeroed: each NTFS volume is one lost partition from its boot
// sector to its backup boot sector (the partition sfdisk made, block for
// block), named after its label or, without one, after its first block; the
// backup boot sectors at the volumes' ends are no further volumes; the
// labelled partition opens with its files.
TEST_F(NtfsLostVolumes, EachVolumeIsOneLostPartitionOverItsWholePartition) {
  std::vector<uint8_t> bytes = fileBytes(dir_ + "/part.img");
  ASSERT_EQ(bytes.size(), 40u << 20);
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  vantrel::testing::LogCapture log;
  std::unique_ptr<TMemoryDisk> disk;
  const std::vector<Found> found = lostVolumes(std::move(bytes), &disk);
  ASSERT_EQ(found.size(), 2u) << log.dump();
  const std::string names[] = {"LOSTNTFS", "NTFS BS at block " + std::to_string(parts_[1].first)};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].name, names[i]);
    EXPECT_EQ(found[i].first, parts_[i].first);
    EXPECT_EQ(found[i].last, parts_[i].second);
    EXPECT_TRUE(found[i].lost);
  }
  EXPECT_TRUE(log.contains("FindLostVolumesScan: NTFS bootsector found. Trying to mount volume at startblock 2048, "
                           "endblock 32767"));
  EXPECT_TRUE(log.contains("FindLostVolumesScan: Mount successfull. Volume name=LOSTNTFS"));
  EXPECT_TRUE(log.contains("backup bootsector at " + std::to_string(parts_[0].second * 512)));
  EXPECT_FALSE(log.contains("FindLostVolumesScan: mount error!"));

  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  TNTFSVolume volume(p, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  EXPECT_EQ(volume.Name, "LOSTNTFS");
  ASSERT_TRUE(volume.RootItem()->addChildren(1));
  std::vector<std::string> names0;
  for (uint32_t i = 0; i < volume.RootItem()->children.count(); ++i)
    names0.push_back(volume.RootItem()->children.get(i)->getName());
  EXPECT_NE(std::find(names0.begin(), names0.end(), "top.txt"), names0.end());
  EXPECT_NE(std::find(names0.begin(), names0.end(), "a"), names0.end());
}

// A volume whose first sector is zeroed is found through its backup boot
// sector alone: the volume starts total sectors before it, and the mount
// proves its MFT is there. On a whole volume image, and at 1 MiB of a disk
// whose partition table is gone as well.
TEST_F(NtfsLostVolumes, AVolumeWithoutItsFirstSectorIsFoundThroughItsBackup) {
  struct Case {
    const char* what;
    std::string image;
    int64_t zeroedSector;
    std::string name;
    int64_t first;
    int64_t last;
  };
  const Case cases[] = {
      {"volume image, sector 0 zeroed", "files.img", 0, "LOSTFILES", 0, 32767},
      {"partition at 1 MiB, table and first sector zeroed", "part.img", parts_[0].first, "LOSTNTFS", parts_[0].first,
       parts_[0].second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = fileBytes(dir_ + "/" + c.image);
    std::fill(bytes.begin(), bytes.begin() + 512, 0);
    std::fill(bytes.begin() + c.zeroedSector * 512, bytes.begin() + c.zeroedSector * 512 + 512, 0);
    vantrel::testing::LogCapture log;
    const std::vector<Found> found = lostVolumes(std::move(bytes));
    ASSERT_FALSE(found.empty()) << log.dump();
    EXPECT_EQ(found[0].name, c.name);
    EXPECT_EQ(found[0].first, c.first);
    EXPECT_EQ(found[0].last, c.last);
    EXPECT_TRUE(log.contains("FindLostVolumesScan: backup bootsector at " + std::to_string(c.last * 512) +
                             " gives the volume at startblock " + std::to_string(c.first)));
  }
}

// The partition the lost-volumes scan offers for a volume whose first sector
// is gone opens from its backup boot sector, with the tree fls reads from a
// copy whose boot sector was restored from that backup: a lost partition (a
// volume image, a disk whose table is gone too) and the partition the table
// still lists. Before the scan, and with the hint pointing at a sector that
// does not count exactly the sectors before it, that partition opens not; a
// listed partition the table types as Linux's is left as it is (it may hold
// a healthy volume whose first sector is zeros as well).
TEST_F(NtfsLostVolumes, APartitionFoundThroughItsBackupOpensWithItsTree) {
  struct Case {
    const char* what;
    std::string image;
    bool keepTable;
    int64_t first;
    int64_t last;
    size_t minEntries;
    uint8_t retype = 0;  // the table's type byte for the partition, 0: as sfdisk wrote it
  };
  const Case cases[] = {
      {"volume image, sector 0 zeroed", "files.img", false, 0, 32767, 25},
      {"table and first sector zeroed", "part.img", false, parts_[0].first, parts_[0].second, 2},
      {"first sector zeroed, the table lists the partition", "part.img", true, parts_[0].first, parts_[0].second, 2},
      {"first sector zeroed, the table lists it as Linux", "part.img", true, parts_[0].first, parts_[0].second, 2,
       0x83},
  };
  vantrel::testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = fileBytes(dir_ + "/" + c.image);
    if (!c.keepTable) std::fill(bytes.begin(), bytes.begin() + 512, 0);
    if (c.retype) bytes[446 + 4] = c.retype;
    const size_t first = c.first * 512, backup = c.last * 512;
    std::fill(bytes.begin() + first, bytes.begin() + first + 512, 0);
    // The oracle's copy: the volume with its boot sector restored from the backup.
    const std::string restored = tmp.path + "/restored.img";
    {
      std::vector<uint8_t> volume(bytes.begin() + first, bytes.begin() + backup + 512);
      std::copy(volume.end() - 512, volume.end(), volume.begin());
      std::ofstream(restored, std::ios::binary).write(reinterpret_cast<const char*>(volume.data()), volume.size());
    }
    vantrel::testing::LogCapture log;
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();
    auto disk = memoryDisk(std::move(bytes));
    if (c.keepTable) {
      TPartitionTableParser parser;
      ASSERT_TRUE(parser.parsePartitionTable(disk.get()));
      for (auto& listed : parser.takePartitions()) ASSERT_TRUE(disk->addPartition(std::move(listed)));
    }
    auto partitionAt = [&]() -> TPartition* {
      for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
        if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->firstBlock == c.first) return p;
      return nullptr;
    };
    if (c.keepTable) {
      TNTFSVolume before(partitionAt(), nullptr);
      EXPECT_FALSE(before.mount(true, false)) << "a zeroed first sector mounts only once the scan found the backup";
    }
    {
      NtfsScan scan(disk.get(), scanLostVolumes);
      scan.run();
    }
    TPartition* p = partitionAt();
    ASSERT_NE(p, nullptr) << log.dump();
    EXPECT_EQ(p->lastBlock, c.last);
    EXPECT_EQ(p->isLost(), !c.keepTable);
    if (c.retype) {
      EXPECT_EQ(p->getFileSystemOffset(), 0);
      TNTFSVolume volume(p, nullptr);
      EXPECT_FALSE(volume.mount(true, false));
      continue;
    }
    EXPECT_EQ(p->getFileSystemOffset(), (c.last - c.first) * 512);
    // The scan tried the backup as a first sector too; the partition's mount logs no fault.
    const size_t scanLines = log.lines().size();
    {
      TNTFSVolume volume(p, nullptr);
      ASSERT_TRUE(volume.mount(true, false)) << log.dump();
      EXPECT_EQ(volume.ntfsparams->BootSecOfs, 0);
      expectTreeEqualsFls(volume.RootItem(), restored, c.minEntries);
    }
    EXPECT_TRUE(log.contains("mountFS: first sector is no boot sector; the backup boot sector at " +
                             std::to_string((c.last - c.first) * 512) + " is read"));
    const auto lines = log.lines();
    for (size_t i = scanLines; i < lines.size(); ++i)
      EXPECT_FALSE(lines[i].first == TLogLevel::ERROR || lines[i].first == TLogLevel::WARNING) << lines[i].second;
    // A hint at a sector that is no backup for the sectors before it is not taken.
    for (const int64_t wrong : {int64_t{512}, (c.last - c.first - 8) * 512}) {
      p->setFileSystemOffset(wrong);
      TNTFSVolume volume(p, nullptr);
      EXPECT_FALSE(volume.mount(true, false)) << wrong;
    }
  }
}

// What is not an NTFS volume adds nothing: a FAT image, random bytes, and a
// boot sector whose volume does not mount (its MFT is zeroed), which is
// logged as a mount error.
TEST_F(NtfsLostVolumes, NoPartitionWithoutAVolumeThatMounts) {
  {
    SCOPED_TRACE("fat");
    EXPECT_TRUE(lostVolumes(fileBytes(dir_ + "/fat.img")).empty());
  }
  {
    SCOPED_TRACE("random");
    std::vector<uint8_t> bytes(8 << 20);
    std::mt19937 rng(30);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    EXPECT_TRUE(lostVolumes(std::move(bytes)).empty());
  }
  {
    SCOPED_TRACE("boot sector only");
    std::vector<uint8_t> image = fileBytes(dir_ + "/part.img");
    std::vector<uint8_t> bytes(8 << 20);
    std::copy(image.begin() + 2048 * 512, image.begin() + 2049 * 512, bytes.begin() + 4096);
    vantrel::testing::LogCapture log;
    EXPECT_TRUE(lostVolumes(std::move(bytes)).empty());
    EXPECT_TRUE(log.contains("FindLostVolumesScan: mount error!"));
  }
}

// Both boot sectors of the volume (the first and the backup after its last
// counted sector) are zeroed: the lost-files scan meets the run of system
// records at the start of the MFT, rebuilds the volume at the offset the
// $MFT record's position and first cluster give, and hands it to the engine
// under its label. Its tree equals `fls -r -p` of the undamaged image path
// for path, every file saves as `icat` reads it, and no scan call changed a
// byte of the engine's data block (the fixups are applied to a copy): among
// them the call of every block that begins a FILE record or an INDX block.
// The blocks of zeros between them are passed without a call.
TEST_F(NtfsLostVolumes, VolumeWithoutBootSectorsIsRebuiltFromItsSystemRecords) {
  const std::string image = dir_ + "/files.img";
  std::vector<uint8_t> bytes = fileBytes(image);
  ASSERT_EQ(bytes.size(), 16u << 20);
  const int64_t totalSec = static_cast<int64_t>(bytes[0x28] | (bytes[0x29] << 8) | (bytes[0x2A] << 16));
  ASSERT_GT(totalSec, 0);
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  std::fill(bytes.begin() + totalSec * 512, bytes.begin() + totalSec * 512 + 512, 0);

  std::vector<int64_t> structures;
  for (size_t ofs = 0; ofs + 512 <= bytes.size(); ofs += 512)
    if (std::memcmp(&bytes[ofs], "FILE", 4) == 0 || std::memcmp(&bytes[ofs], "INDX", 4) == 0)
      structures.push_back(static_cast<int64_t>(ofs));
  ASSERT_GT(structures.size(), 50u);
  const int64_t blocks = static_cast<int64_t>(bytes.size() / 512);
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  int64_t changed = 0;
  std::set<int64_t> scanned;
  RegisterAnalyserClass(fsNTFS, [&](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<BlockGuardAnalyser>(engine, changed, scanned);
  });
  vantrel::testing::LogCapture log;
  auto disk = memoryDisk(std::move(bytes));
  NtfsScan scan(disk.get(), scanLostFiles);
  scan.run();
  for (int64_t ofs : structures) EXPECT_TRUE(scanned.count(ofs)) << "no scan call at " << ofs;
  EXPECT_LT(static_cast<int64_t>(scanned.size()), blocks / 2);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(log.contains("DetectAndSaveFileRecords: adding volume \"LOSTFILES\" (rebuilt from sysfilelist)"));

  std::vector<TVolumeItem*> roots;
  TVolumeItem* engineRoot = scan.engine.getRootItem();
  for (const auto& v : scan.engine.FVolumes)
    if (dynamic_cast<TNTFSVolume*>(v.get()) && v->RootItem() && engineRoot && engineRoot->hasChild(v->RootItem()))
      roots.push_back(v->RootItem());
  ASSERT_EQ(roots.size(), 1u) << log.dump();
  auto* volume = dynamic_cast<TNTFSVolume*>(roots[0]->volume);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->Name, "LOSTFILES");
  EXPECT_EQ(volume->DiskOffset, 0);
  EXPECT_TRUE(volume->hasFlag(flag_bsrebuilt));
  EXPECT_TRUE(roots[0]->isLost());

  expectTreeEqualsFls(roots[0], image, 25);
}

// The volume formatted as FAT16 (mkfs.fat, 4 KiB clusters): the format's
// boot sector, FATs and root folder lie over the NTFS boot sector and the
// first MFT records, $MFT's and the root folder's among them. The lost-files
// scan mounts the volume through its backup boot sector and $MFTMirr, and
// every file comes back below its folders with its bytes (the records of the
// files lie past what the format wrote), as fls listed the volume before.
TEST_F(NtfsLostVolumes, AVolumeFormattedAsFatComesBackThroughItsBackupBootSector) {
  const std::string image = dir_ + "/files.img";
  vantrel::testing::TempDir tmp;
  const std::string formatted = tmp.path + "/formatted.img";
  std::filesystem::copy_file(image, formatted);
  toolOutput({"mkfs.fat", "-F", "16", "-s", "8", formatted});
  std::vector<uint8_t> bytes = fileBytes(formatted);
  ASSERT_EQ(bytes.size(), 16u << 20);
  // $MFT starts at cluster 4: its record 0 and the root folder's record 5 are gone.
  ASSERT_NE(std::memcmp(&bytes[4 * 4096], "FILE", 4), 0);
  ASSERT_NE(std::memcmp(&bytes[4 * 4096 + 5 * 1024], "FILE", 4), 0);
  const LostFilesRun run(std::move(bytes));
  const std::vector<TVolumeItem*> roots = run.ntfsRoots();
  ASSERT_EQ(roots.size(), 1u) << run.log.dump();
  EXPECT_EQ(roots[0]->volume->DiskOffset, 0);
  expectTreeEqualsFls(roots[0], image, 25);
}

// The same on the volume the kernel's ntfs3 driver filled (300 MiB: 1,500
// files in many/, gone/ deleted by the driver). FAT16's tables reach further
// into its MFT: the records of keep/, many/ and their first files go with
// the format. Every live file fls lists whose record survived comes back
// with the bytes it was written with: at its path when its folder's record
// survived too, in "$Orphaned/MFT <folder's number>" when not.
TEST(NtfsLostFiles, AKernelWrittenVolumeFormattedAsFatKeepsTheFilesWhoseRecordsSurvived) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/ntfs3.img";
  if (!std::filesystem::exists(image)) GTEST_SKIP() << "no ntfs3.img (the kernel-fixtures tool did not run)";
  vantrel::testing::TempDir tmp;
  const std::string formatted = tmp.path + "/formatted.img";
  std::filesystem::copy_file(image, formatted);
  toolOutput({"mkfs.fat", "-F", "16", "-s", "32", formatted});
  std::vector<uint8_t> bytes = fileBytes(formatted);
  // $MFT starts at cluster 4 (4 KiB clusters); the first record the format left.
  int64_t firstKept = -1;
  for (int64_t n = 0; 4 * 4096 + (n + 1) * 1024 <= static_cast<int64_t>(bytes.size()) && firstKept < 0; ++n)
    if (std::memcmp(&bytes[4 * 4096 + n * 1024], "FILE", 4) == 0) firstKept = n;
  ASSERT_GT(firstKept, 5) << "the root folder's record is gone";

  const std::vector<FlsEntry> fls = runFls(image);
  std::map<std::string, int64_t> numberOf;
  for (const FlsEntry& e : fls) numberOf[e.path] = e.mftNo;
  std::map<std::string, const FlsEntry*> expected;
  for (const FlsEntry& e : fls) {
    if (e.deleted || e.folder || e.path[0] == '$' || e.path.find(':') != std::string::npos || e.mftNo < firstKept)
      continue;
    const size_t slash = e.path.rfind('/');
    ASSERT_EQ(e.path.find('/'), slash) << "one folder level: " << e.path;
    std::string path = e.path;
    if (slash != std::string::npos && numberOf[e.path.substr(0, slash)] < firstKept)
      path = "$Orphaned/MFT " + std::to_string(numberOf[e.path.substr(0, slash)]) + e.path.substr(slash);
    expected[path] = &e;
  }
  ASSERT_GT(expected.size(), 1400u);

  const LostFilesRun run(std::move(bytes));
  const std::vector<TVolumeItem*> roots = run.ntfsRoots();
  ASSERT_EQ(roots.size(), 1u) << run.log.dump();
  // The folder of orphans too, which the walk of the root leaves out with the system files.
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(roots[0], "", tree);
  TVolumeItem* orphans = nullptr;
  for (uint32_t i = 0; i < roots[0]->children.count(); ++i)
    if (roots[0]->children.get(i)->getName() == "$Orphaned") orphans = roots[0]->children.get(i);
  ASSERT_NE(orphans, nullptr);
  collectOpened(orphans, "$Orphaned", tree);
  for (const auto& [path, e] : expected) {
    SCOPED_TRACE(path);
    auto it = tree.find(path);
    ASSERT_TRUE(it != tree.end());
    // The bytes of the tree the volume was filled from (icat of 1,400 files takes a minute).
    const std::vector<uint8_t> written = fileBytes(dir + "/ntfs3.tree/" + e->path);
    EXPECT_TRUE(itemData(*it->second) == std::string(written.begin(), written.end()));
  }
}

// Files ntfs-3g deleted (deleted512.img and deleted4k.img: files of a live
// folder, a folder with its files, a file of the root) on a volume the
// lost-files scan mounts: from its boot sector, whole or at 1 MiB of a disk
// whose partition table is gone, through the backup boot sector when the
// first is zeroed, or rebuilt from its system records when both are. The
// records ntfs-3g freed lie in the MFT that the scan mounted, and no folder
// of the mount lists them: they come back below their folders all the same.
// The tree equals fls of the undamaged image path for path, the deleted
// entries included, every file with the bytes icat reads, and nothing is
// logged as an ERROR or a WARNING.
TEST_F(NtfsLostVolumes, DeletedFilesOfAMountedVolumeComeBackBelowTheirFolders) {
  enum Damage { kNone, kFirstBootSector, kBothBootSectors, kPartitionTable };
  const struct {
    const char* what;
    Damage damage;
  } damages[] = {{"undamaged", kNone},
                 {"first boot sector zeroed", kFirstBootSector},
                 {"both boot sectors zeroed", kBothBootSectors},
                 {"at 1 MiB of a disk without a partition table", kPartitionTable}};
  for (const char* name : {"deleted512.img", "deleted4k.img"}) {
    const std::string image = dir_ + "/" + name;
    const std::vector<uint8_t> original = fileBytes(image);
    ASSERT_EQ(original.size(), 16u << 20);
    const int64_t totalSec = static_cast<int64_t>(Get64(original.data() + 0x28));
    std::map<std::string, std::string> icat;
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(name) + ", " + d.what);
      std::vector<uint8_t> bytes = original;
      int64_t volumeAt = 0;
      if (d.damage == kFirstBootSector || d.damage == kBothBootSectors) std::fill(bytes.begin(), bytes.begin() + 512, 0);
      if (d.damage == kBothBootSectors)
        std::fill(bytes.begin() + totalSec * 512, bytes.begin() + totalSec * 512 + 512, 0);
      if (d.damage == kPartitionTable) {
        volumeAt = 1 << 20;
        bytes.insert(bytes.begin(), static_cast<size_t>(volumeAt), 0);
      }
      ClearFileSystemRegistry();
      ntfsvolume::registerFS();
      exfatvolume::registerFS();
      auto disk = memoryDisk(std::move(bytes));
      NtfsScan scan(disk.get(), scanLostFiles);
      vantrel::testing::LogCapture log;
      scan.run();
      const std::vector<TVolumeItem*> roots = scan.ntfsRoots();
      ASSERT_EQ(roots.size(), 1u) << log.dump();
      EXPECT_EQ(roots[0]->volume->Name, "DELETED");
      EXPECT_EQ(roots[0]->volume->DiskOffset, volumeAt);
      expectTreeEqualsFls(roots[0], image, 55, &icat);
      std::string problems;
      for (const auto& [level, line] : log.lines())
        if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) problems += line + "\n";
      EXPECT_EQ(problems, "");
    }
  }
}

// The clusters of a file's unnamed $DATA by `istat`; empty for a resident one.
std::vector<int64_t> dataClusters(const std::string& image, int64_t mftNo) {
  std::vector<int64_t> clusters;
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  bool inData = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Type: ", 0) == 0) {
      inData = line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos &&
               line.find("Non-Resident") != std::string::npos;
      continue;
    }
    if (!inData) continue;
    std::istringstream numbers(line);
    for (int64_t c; numbers >> c;) clusters.push_back(c);
  }
  return clusters;
}

// deleted4k.img quick-formatted over with 1 KiB clusters (mkntfs -Q): the
// new volume mounts at the old one's start, and the old MFT's records past
// the new MFT are no records of it. Each file of the old volume whose
// record and clusters the new format left alone saves as icat reads it from
// the old image: through the old 4 KiB clusters, not the new volume's.
TEST_F(NtfsLostVolumes, FilesOfAVolumeQuickFormattedOverReadThroughTheirOwnClusters) {
  const std::string old = dir_ + "/deleted4k.img";
  const std::vector<uint8_t> bytes = fileBytes(dir_ + "/reformat.img");
  ASSERT_EQ(bytes.size(), 16u << 20);
  const LostFilesRun run(bytes);
  std::multimap<int64_t, TVolumeItem*> byNumber;
  for (TVolumeItem* root : run.ntfsRoots()) {
    std::map<std::string, TVolumeItem*> tree;
    collectOpened(root, "", tree);
    for (const auto& [path, item] : tree)
      if (auto* n = dynamic_cast<TNTFSVolumeItem*>(item); n && !item->isContainer()) byNumber.emplace(n->getID(), item);
  }
  int compared = 0, nonResident = 0;
  for (const FlsEntry& e : runFls(old)) {
    if (e.folder || e.path[0] == '$' || e.path.find(':') != std::string::npos) continue;
    SCOPED_TRACE(e.path);
    const std::string want = toolOutput({"icat", old, e.address});
    const std::vector<int64_t> clusters = dataClusters(old, e.mftNo);
    std::string there;
    for (int64_t c : clusters) there.append(reinterpret_cast<const char*>(bytes.data()) + c * 4096, 4096);
    if (!clusters.empty() && there.compare(0, want.size(), want) != 0) continue;  // the new format wrote over it
    // Every item of that record and name, in whichever volume the scan put it.
    const std::string name = e.path.substr(e.path.rfind('/') + 1);
    bool listed = false;
    for (auto [it, end] = byNumber.equal_range(e.mftNo); it != end; ++it) {
      if (it->second->getName() != name) continue;
      listed = true;
      EXPECT_EQ(it->second->getFileSize(), e.size);
      EXPECT_TRUE(itemData(*it->second) == want);
    }
    compared += listed;
    nonResident += listed && !clusters.empty();
  }
  EXPECT_GT(compared, 40);
  EXPECT_GT(nonResident, 10);
}

// The lost searches find nothing in a block of zeros and change nothing for
// the blocks after it: a scan that passes runs of zeros logs the same lines,
// finds the same volumes and trees and adds the same partitions as one that
// hands the analyser every block. Both scans of a disk whose partition table
// and first boot sector are gone, and the lost-files scan of a volume
// without its boot sectors (rebuilt from its system records).
TEST_F(NtfsLostVolumes, PassingBlocksOfZerosChangesNothingTheSearchesFind) {
  std::vector<uint8_t> part = fileBytes(dir_ + "/part.img");
  std::fill(part.begin(), part.begin() + 512, 0);
  std::fill(part.begin() + parts_[0].first * 512, part.begin() + parts_[0].first * 512 + 512, 0);
  std::vector<uint8_t> files = fileBytes(dir_ + "/files.img");
  const int64_t totalSec = static_cast<int64_t>(files[0x28] | (files[0x29] << 8) | (files[0x2A] << 16));
  std::fill(files.begin(), files.begin() + 512, 0);
  std::fill(files.begin() + totalSec * 512, files.begin() + totalSec * 512 + 512, 0);
  const struct {
    const char* what;
    const std::vector<uint8_t>& bytes;
    TScanType type;
  } cases[] = {{"lost volumes of a disk", part, scanLostVolumes},
               {"lost files of a disk", part, scanLostFiles},
               {"lost files of a volume without boot sectors", files, scanLostFiles}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> everyBlock = lostScanOutcome(c.bytes, c.type, true);
    const std::vector<std::string> passing = lostScanOutcome(c.bytes, c.type, false);
    EXPECT_GT(everyBlock.size(), 10u);
    EXPECT_EQ(passing, everyBlock);
  }
}

// A volume without a label is named after where it was found, its root
// folder too, not after the root record's ".": rebuilt from its system
// records when both boot sectors are gone, or mounted from its boot sector
// at 1 MiB of a disk whose table is gone.
TEST(NtfsLostFiles, AVolumeWithoutALabelIsNamedAfterWhereItWasFound) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::vector<uint8_t> image = fileBytes(dir + "/nolabel.img");
  ASSERT_EQ(image.size(), 16u << 20);
  struct Case {
    const char* what;
    bool bootSectors;
    const char* name;
  };
  for (const Case& c : {Case{"rebuilt", false, "NTFS BS rebuilt at block 0"},
                        Case{"mounted from its boot sector", true, "NTFS BS at block 2048"}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = image;
    if (!c.bootSectors) {
      std::fill(bytes.begin(), bytes.begin() + 512, 0);
      std::fill(bytes.end() - 512, bytes.end(), 0);
    } else {
      bytes.insert(bytes.begin(), 1 << 20, 0);
    }
    const LostFilesRun run(std::move(bytes));
    const std::vector<TVolumeItem*> roots = run.ntfsRoots();
    ASSERT_FALSE(roots.empty()) << run.log.dump();
    TVolumeItem* root = roots.back();
    EXPECT_EQ(root->volume->Name, c.name);
    EXPECT_EQ(root->getName(), c.name);
  }
}

// A lost-files scan of what holds no NTFS volume hands no volume to the
// engine: a FAT image, random bytes, and FILE records whose allocated sizes
// are wrong (1000, 0, 1 MiB), which are skipped.
TEST_F(NtfsLostVolumes, LostFilesScanWithoutNtfsGivesNoVolume) {
  std::vector<uint8_t> random(4 << 20);
  std::mt19937 rng(31);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> badSizes(1 << 20);
  const uint32_t sizes[] = {1000, 0, 1u << 20};
  for (size_t i = 0; i < 3; ++i) {
    uint8_t* p = badSizes.data() + 65536 * (i + 1);
    std::memcpy(p, "FILE", 4);
    for (int k = 0; k < 4; ++k) p[0x1C + k] = static_cast<uint8_t>(sizes[i] >> (8 * k));
  }
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"fat", fileBytes(dir_ + "/fat.img")}, {"random", random}, {"bad record sizes", badSizes}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    NtfsScanLog scanLog;
    registerLoggedReader(scanLog);
    exfatvolume::registerFS();
    vantrel::testing::LogCapture log;
    auto disk = memoryDisk(bytes);
    NtfsScan scan(disk.get(), scanLostFiles);
    scan.run();
    for (const auto& v : scan.engine.FVolumes) EXPECT_EQ(dynamic_cast<TNTFSVolume*>(v.get()), nullptr) << v->Name;
    if (std::string(name) == "bad record sizes") {
      EXPECT_TRUE(log.contains("readRecordSize=1000 @65536 is invalid"));
      EXPECT_TRUE(log.contains("readRecordSize=0 @131072 is invalid"));
      EXPECT_TRUE(log.contains("readRecordSize=1048576 @196608 is invalid"));
    }
  }
}

// Two NTFS volumes on a disk whose MBR is zeroed: the lost-files scan mounts
// each from its boot sector; the one with files is handed to the engine once
// (the records inside its mounted MFT add nothing), with its own files; the
// one whose root holds nothing is kept back, not shown.
TEST_F(NtfsLostVolumes, LostFilesScanMountsEachVolumeOnceFromItsBootSector) {
  std::vector<uint8_t> bytes = fileBytes(dir_ + "/part.img");
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  NtfsScanLog scanLog;
  registerLoggedReader(scanLog);
  exfatvolume::registerFS();
  vantrel::testing::LogCapture log;
  auto disk = memoryDisk(std::move(bytes));
  NtfsScan scan(disk.get(), scanLostFiles);
  scan.run();
  std::map<int64_t, TNTFSVolume*> byOffset;
  for (const auto& v : scan.engine.FVolumes)
    if (auto* n = dynamic_cast<TNTFSVolume*>(v.get())) {
      EXPECT_EQ(byOffset.count(n->DiskOffset), 0u) << n->DiskOffset;
      byOffset[n->DiskOffset] = n;
    }
  ASSERT_EQ(byOffset.size(), 1u) << log.dump();
  ASSERT_EQ(byOffset.count(parts_[0].first * 512), 1u);
  TNTFSVolume* first = byOffset.at(parts_[0].first * 512);
  EXPECT_EQ(first->Name, "LOSTNTFS");
  EXPECT_TRUE(first->fOnScanDisk);
  std::map<std::string, TVolumeItem*> one;
  collectOpened(first->RootItem(), "", one);
  EXPECT_EQ(one.size(), 3u);
  ASSERT_EQ(one.count("top.txt"), 1u);
  ASSERT_EQ(one.count("a/inner.txt"), 1u);
  EXPECT_EQ(itemData(*one.at("a/inner.txt")), "inner\n");
  EXPECT_EQ(log.count("DetectAndSaveBootSectors: volume at " + std::to_string(parts_[0].first * 512) +
                      " successfully mounted: name=LOSTNTFS, rootEmpty=0"),
            1);
  EXPECT_EQ(log.count("DetectAndSaveBootSectors: volume at " + std::to_string(parts_[1].first * 512) +
                      " successfully mounted: name=NTFS BS at block " + std::to_string(parts_[1].first) +
                      ", rootEmpty=1"),
            1);
}

// A record freed the way the Linux ntfs3 driver frees them (not in use, its
// $FILE_NAME gone, $STANDARD_INFORMATION and $DATA kept), on a volume whose
// boot sectors and $MFT record are gone, so that the lost-files scan meets
// the record on its own: it is listed by its number in the root's folder of
// orphans, with the data icat reads by that number.
TEST(NtfsLostFiles, ANamelessFreedRecordIsListedByItsNumber) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/nolabel.img";
  std::vector<uint8_t> bytes = fileBytes(image);
  ASSERT_EQ(bytes.size(), 16u << 20);
  const int64_t bpc = static_cast<int64_t>(bytes[0x0B] | (bytes[0x0C] << 8)) * bytes[0x0D];
  auto lcnAt = [&](size_t at) {
    int64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<size_t>(i)];
    return v;
  };
  const int64_t mft = lcnAt(0x30) * bpc, mirror = lcnAt(0x38) * bpc;
  int64_t top = -1;
  for (const FlsEntry& e : runFls(image))
    if (e.path == "top.txt") top = e.mftNo;
  ASSERT_GT(top, 15);
  const std::string icat = toolOutput({"icat", image, std::to_string(top)});
  ASSERT_EQ(icat, "top\n");
  // The record: not in use, and its $FILE_NAME (type 0x30) made an attribute no reader lists.
  uint8_t* rec = bytes.data() + mft + top * 1024;
  rec[0x16] = 0;
  bool renamed = false;
  for (uint32_t at = rec[0x14] | (rec[0x15] << 8); at + 8 < 1024;) {
    const uint32_t type = rec[at] | (rec[at + 1] << 8) | (rec[at + 2] << 16) | (static_cast<uint32_t>(rec[at + 3]) << 24);
    const uint32_t length = rec[at + 4] | (rec[at + 5] << 8) | (rec[at + 6] << 16);
    if (type == 0xFFFFFFFFu || length == 0) break;
    if (type == 0x30) {
      rec[at] = 0x40;  // $OBJECT_ID
      renamed = true;
    }
    at += length;
  }
  ASSERT_TRUE(renamed);
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  std::fill(bytes.end() - 512, bytes.end(), 0);
  std::fill(bytes.begin() + mft, bytes.begin() + mft + 1024, 0);
  std::fill(bytes.begin() + mirror, bytes.begin() + mirror + 1024, 0);

  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  vantrel::testing::LogCapture log;
  auto disk = memoryDisk(std::move(bytes));
  NtfsScan scan(disk.get(), scanLostFiles);
  scan.run();
  const std::string wanted = "$Orphaned/MFT " + std::to_string(top);
  int found = 0;
  for (const auto& v : scan.engine.FVolumes) {
    auto* n = dynamic_cast<TNTFSVolume*>(v.get());
    if (!n || !n->RootItem()) continue;
    std::map<std::string, TVolumeItem*> tree;
    TVolumeItem* root = n->RootItem();
    if (root->needsChildren()) root->addChildren(0);
    for (uint32_t i = 0; i < root->children.count(); ++i)
      if (TVolumeItem* c = root->children.get(i); c->getName() == "$Orphaned") collectOpened(c, "$Orphaned", tree);
    if (!tree.count(wanted)) continue;
    ++found;
    TVolumeItem* item = tree.at(wanted);
    EXPECT_FALSE(item->isContainer());
    EXPECT_EQ(item->getSize(), 4);
    EXPECT_GT(item->getModifiedTime(), 0);
    EXPECT_EQ(itemData(*item), icat);
  }
  EXPECT_EQ(found, 1) << log.dump();
}

// What a parsed record holds, for comparing two parses of the same bytes.
std::string describeRecord(TFileRecord& r) {
  std::ostringstream s;
  s << r.GetValid() << ' ' << r.mftNo << ' ' << r.GetName() << ' ' << r.GetParentMftNo() << ' ' << r.GetIsDir() << ' '
    << r.status << ' ' << r.volIdx << ' ' << r.baseRef << ' ' << r.diskOffset << ' ' << r.loadKind << ' '
    << r.parseMode << ' ' << (r.attrList != nullptr) << ' ' << r.GetHasIdxRoot() << ' ' << r.GetHasIdxAlloc() << ' '
    << r.GetFNFlags() << ' ' << r.GetFNModifiedTime() << ' ' << r.streams.size() << '\n';
  for (const auto& a : r.fAttributes) {
    s << a->attrType << ' ' << a->attrName << ' ' << a->IsValid() << ' ' << a->GetDataSize() << ' '
      << a->GetAllocSize() << ' ' << a->GetLowVCN() << ' ' << a->GetHighVCN() << ' ' << (a->record == &r) << ':';
    for (const uint8_t b : a->value()) s << int{b} << ',';
    s << '|';
    for (const uint8_t b : a->runs()) s << int{b} << ',';
    s << (a.get() == r.data) << (a.get() == r.fileName) << (a.get() == r.indexRoot) << '\n';
  }
  for (const auto& [name, a] : r.streams) s << "stream " << name << ' ' << a->GetDataSize() << '\n';
  if (r.indexRoot)
    for (TIdxDirEntry* e : r.indexRoot->entries.all()) s << "entry " << e->deMftNo << ' ' << e->deName << '\n';
  return s.str();
}

// The lost-file search parses each record into the record it last did not
// keep. Every FILE record of a volume mkntfs formatted and ntfs-3g filled
// (system records, folders with their index roots, files), parsed one after
// another into one reused record, comes out as a fresh parse of its bytes.
TEST_F(NtfsLostVolumes, ARecordParsedIntoAReusedOneIsAFreshParse) {
  const std::vector<uint8_t> image = fileBytes(dir_ + "/files.img");
  constexpr uint32_t kRecord = 1024;
  std::unique_ptr<TFileRecord> spare;
  int64_t records = 0, folders = 0, files = 0;
  for (size_t ofs = 0; ofs + kRecord <= image.size(); ofs += kRecord) {
    if (std::memcmp(image.data() + ofs, "FILE", 4) != 0 || Get32(image.data() + ofs + 0x1C) != kRecord) continue;
    std::vector<uint8_t> bytes(image.begin() + ofs, image.begin() + ofs + kRecord);
    if (!ApplyFixups(bytes.data(), kRecord)) continue;
    // The modes of the search's first parse and of its pool, in turn.
    const int32_t mode = records % 2 == 0 ? pmAttributes : pmIndexRoot | pmAttributes;
    std::unique_ptr<TFileRecord> fresh = TFileRecord::CreateFromBuffer(bytes.data(), kRecord, nullptr, mode, ofs);
    TFileRecord* const held = spare.get();
    std::unique_ptr<TFileRecord> reused =
        TFileRecord::CreateFromBuffer(bytes.data(), kRecord, nullptr, mode, ofs, std::move(spare));
    if (held) {
      ASSERT_EQ(reused.get(), held);
    }
    ASSERT_EQ(describeRecord(*reused), describeRecord(*fresh)) << "record at " << ofs;
    ++records;
    if (fresh->GetValid() && fresh->indexRoot) ++folders;
    if (fresh->GetValid() && fresh->data && !fresh->GetIsDir()) ++files;
    // A record the search kept would leave with the pools: then a fresh one follows.
    if (records % 7 != 0) spare = std::move(reused);
  }
  // The volume's own records, its folders and its files were all met.
  EXPECT_GT(records, 30);
  EXPECT_GT(folders, 5);
  EXPECT_GT(files, 20);
}

// The deleted-file search loads each unused record into the record of the
// last one that gave no item: every record of the mounted volume, loaded by
// its number one after another into one reused record (folders with their
// index allocation read), comes out as a fresh load.
TEST_F(NtfsLostVolumes, ARecordLoadedByNumberIntoAReusedOneIsAFreshLoad) {
  auto disk = memoryDisk(fileBytes(dir_ + "/files.img"));
  ASSERT_TRUE(disk->open(false));
  auto volume = std::make_unique<TNTFSVolume>(disk.get(), nullptr);
  ASSERT_TRUE(volume->mount(true, false));
  ASSERT_TRUE(volume->LoadMFTBitmap());
  ASSERT_GT(volume->fMFTEntriesCount, 40);
  constexpr int32_t kMode = pmIndexRoot | pmIndexAlloc | pmAttributes;
  std::unique_ptr<TFileRecord> spare;
  int64_t valid = 0;
  for (int64_t n = 1; n < volume->fMFTEntriesCount; ++n) {
    std::unique_ptr<TFileRecord> fresh = TFileRecord::CreateFromMFTNo(volume.get(), n, kMode);
    TFileRecord* const held = spare.get();
    std::unique_ptr<TFileRecord> reused = TFileRecord::CreateFromMFTNo(volume.get(), n, kMode, std::move(spare));
    if (held) {
      ASSERT_EQ(reused.get(), held);
    }
    ASSERT_EQ(describeRecord(*reused), describeRecord(*fresh)) << "MFT number " << n;
    if (fresh->GetValid()) ++valid;
    spare = std::move(reused);
  }
  EXPECT_GT(valid, 35);
  spare.reset();
  volume.reset();
  disk->close();
}
