// Partition tables: images made by sfdisk, sgdisk and parted, checked against
// the tools' own listings and The Sleuth Kit's mmls; crafted tables that loop,
// nest, overlap or lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/parttables.h"
#include "disk/rawfiledisk.h"
#include "disktestutil.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "tests/common/filebytes.h"
#include "tests/fs_fat/fattestutil.h"
#include "parttabletestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

std::vector<TPartition*> partitionsOf(TDisk& disk) {
  std::vector<TPartition*> out;
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i) out.push_back(dynamic_cast<TPartition*>(disk.getPartition(i)));
  return out;
}

std::vector<ListedPartition> listed(TDisk& disk) {
  std::vector<ListedPartition> out;
  for (TPartition* p : partitionsOf(disk)) out.push_back({p->firstBlock, p->getBlockCount(), p->getName()});
  return out;
}

std::vector<std::pair<int64_t, int64_t>> rangesOf(TDisk& disk) {
  std::vector<std::pair<int64_t, int64_t>> out;
  TRangeCollection& r = disk.getTableRanges();
  for (uint32_t i = 0; i < r.getCount(); ++i) out.emplace_back(r.getItem(i)->first, r.getItem(i)->last);
  return out;
}

// sfdisk's listing of an image (MBR or GPT), in table order: start, length
// and type; an MBR's extended containers are tables, not partitions, and are
// left out.
std::vector<ListedPartition> sfdiskListing(const std::string& image) {
  std::string dump;
  EXPECT_EQ(runProgram({"sfdisk", "-d", image}, dump), 0) << dump;
  std::vector<ListedPartition> out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    long long start = 0, size = 0;
    char type[40] = {};
    const auto at = line.find("start=");
    if (at == std::string::npos) continue;
    const int got = std::sscanf(line.c_str() + at, "start=%lld, size=%lld, type=%39[0-9a-fA-F-]", &start, &size, type);
    EXPECT_EQ(got, 3) << line;
    const std::string id = type;
    if (got == 3 && id != "5" && id != "f" && id != "85") out.push_back({start, size, type});
  }
  return out;
}

// One image made by the fixture script in a folder of its own.
class ToolFixture : public ::testing::Test {
 protected:
  std::string make(const std::string& kind) {
    const std::string image = dir_.file(kind + ".img");
    std::string out;
    const int rc = runProgram({fixtureScript(), kind, image}, out);
    EXPECT_EQ(rc, 0) << "fixture " << kind << " failed:\n" << out;
    return image;
  }
  std::vector<ListedPartition> mmls(const std::string& image) {
    std::string out;
    const int rc = runProgram({"mmls", "-a", image}, out);
    EXPECT_EQ(rc, 0) << "mmls (sleuthkit) failed:\n" << out;
    return parseMmls(out);
  }
  TempDir dir_;
  LogCapture log_;
};

// --- MBR with extended boot records -----------------------------------------

TEST_F(ToolFixture, SfdiskMBRWithLogicalPartitions) {
  const std::string image = make("mbr");
  TRawFileDisk disk(image);
  disk.scanForPartitions();

  // sfdisk's own view: the extended container is a table, not a partition of ours.
  const std::vector<ListedPartition> sfdisk = sfdiskListing(image);
  ASSERT_EQ(sfdisk.size(), 5u);

  const auto ours = listed(disk);
  EXPECT_EQ(ours, sfdisk);
  const std::vector<std::string> names = {"Part00 (Linux_Data)", "Part01 (NTFS/HPFS/exFAT/ReFS)",
                                          "Part02 (Linux_Swap)", "Part03 (FAT)", "Part04"};
  ASSERT_EQ(ours.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ours[i].description, names[i]);

  const auto parts = partitionsOf(disk);
  EXPECT_EQ(parts[4]->partitionType, TPartitionType::Unknown);  // id 0x0D has no type
  EXPECT_EQ(parts[0]->partitionType, TPartitionType::Linux_Data);
  for (TPartition* p : parts) {
    EXPECT_TRUE(p->getFlags() & dfMBRpart);
    EXPECT_EQ(p->parentDisk, &disk);
  }
  // Primaries sit in the MBR; each logical in its own EBR.
  EXPECT_EQ(parts[0]->tableEntryBlock, 0);
  EXPECT_EQ(parts[2]->tableEntryBlock, 18432);
  EXPECT_EQ(parts[3]->tableEntryBlock, 24576);
  EXPECT_EQ(parts[4]->tableEntryBlock, 30720);
  EXPECT_EQ(parts[4]->tableEntryOfs, 30720 * 512);
  EXPECT_TRUE(disk.getFlags() & dfMBR);
  EXPECT_FALSE(disk.getFlags() & dfLDM);

  // The MBR and the three EBRs are table blocks.
  const std::vector<std::pair<int64_t, int64_t>> tables = {{0, 0}, {18432, 18432}, {24576, 24576}, {30720, 30720}};
  EXPECT_EQ(rangesOf(disk), tables);
  EXPECT_EQ(mmls(image), ours);
}

// Extended chains of real writers, each partition holding a FAT volume:
// fourteen logical partitions at odd sectors, a chain out of disk order
// (fdisk leaves one when a logical partition is made in a gap before
// others), parted's chain in a 0x0F container, and a table with three
// entries marked bootable. Every partition is listed where sfdisk has it, and the disk
// list's partition shows the volume The Sleuth Kit finds at that sector
// (fls -o), labelled with its start sector.
TEST_F(ToolFixture, SfdiskExtendedChainsListEveryLogicalPartition) {
  const struct {
    const char* kind;
    size_t partitions;
  } rows[] = {{"mbrmany", 15}, {"mbrorder", 4}, {"mbrparted", 5}, {"mbrboot", 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    log_.clear();
    const std::string image = make(row.kind);
    const std::vector<ListedPartition> sfdisk = sfdiskListing(image);
    ASSERT_EQ(sfdisk.size(), row.partitions);
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, true);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(listed(*disk), sfdisk);
    const auto parts = partitionsOf(*disk);
    ASSERT_EQ(parts.size(), sfdisk.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string start = std::to_string(sfdisk[i].start);
      SCOPED_TRACE(start);
      // A logical partition's entry is in an EBR before it (sfdisk leaves 1 to 2048 sectors between).
      if (i > 0) {
        EXPECT_LT(parts[i]->tableEntryBlock, parts[i]->firstBlock);
        EXPECT_GE(parts[i]->tableEntryBlock, parts[i]->firstBlock - 2048);
      }
      const auto theirs = fattest::pathTable(fattest::runFls(image, sfdisk[i].start));
      ASSERT_EQ(theirs.size(), 1u);
      EXPECT_EQ(theirs.begin()->first, "at" + start + ".txt");
      TFATVolume volume(parts[i], nullptr);
      ASSERT_TRUE(volume.mount(true, true));
      EXPECT_EQ(volume.Name, "S" + start);
      const fattest::PathTable ours = fattest::mountedPathTable(volume.RootItem());
      EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
    }
    EXPECT_EQ(fattest::problemLines(log_), "");
  }
}

// An MBR with two extended partitions, each heading a chain of two logical
// partitions (sfdisk's chains, the second copied in): both chains are
// listed where mmls has them, each partition's FAT volume with fls's tree,
// and the second extended entry is no table problem.
TEST_F(ToolFixture, MBRWithTwoExtendedPartitionsListsBothChains) {
  const std::string image = make("mbrtwoext");
  std::vector<ListedPartition> theirs = mmls(image);
  ASSERT_EQ(theirs.size(), 5u);
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, true);
  ASSERT_NE(disk, nullptr);
  std::vector<ListedPartition> ours = listed(*disk);
  std::sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  EXPECT_EQ(ours, theirs);
  for (TPartition* p : partitionsOf(*disk)) {
    const std::string start = std::to_string(p->firstBlock);
    SCOPED_TRACE(start);
    const auto fls = fattest::pathTable(fattest::runFls(image, p->firstBlock));
    EXPECT_EQ(fls.count("at" + start + ".txt"), 1u);
    TFATVolume volume(p, nullptr);
    ASSERT_TRUE(volume.mount(true, true));
    const fattest::PathTable tree = fattest::mountedPathTable(volume.RootItem());
    EXPECT_TRUE(tree == fls) << fattest::pathDifferences(tree, fls);
  }
  EXPECT_EQ(fattest::problemLines(log_), "");
}

// The image of a disk of 4 KiB logical sectors whose MBR fdisk wrote in
// those sectors, read in blocks of 512 bytes: its primary and logical
// partitions lie where mmls -b 4096 has them, eight blocks a sector, and
// their FAT volumes list what fls lists there. The volumes that tell the
// sector size may lie in the logical partitions alone, beside an ext4
// primary one that tells none.
TEST_F(ToolFixture, FdiskMBROfFourKiBSectorsOnADiskOfFiveHundredTwelveByteBlocks) {
  const struct {
    const char* kind;
    std::vector<const char*> labels;  // of each partition's FAT volume; null: ext4
    std::vector<int64_t> tableSectors;  // where each partition's entry lies, in 4 KiB sectors
  } rows[] = {
      {"mbr4k", {"BIG", "LOG"}, {0, 8448}},
      {"mbr4kext4", {nullptr, "ONE", "TWO"}, {0, 8448, 10752}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    log_.clear();
    const std::string image = make(row.kind);
    std::string out;
    ASSERT_EQ(runProgram({"mmls", "-a", "-b", "4096", image}, out), 0) << out;
    std::vector<ListedPartition> theirs;
    for (const ListedPartition& p : parseMmls(out)) theirs.push_back({p.start * 8, p.length * 8, p.description});
    ASSERT_EQ(theirs.size(), row.labels.size()) << out;
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, true);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(listed(*disk), theirs);
    const auto parts = partitionsOf(*disk);
    ASSERT_EQ(parts.size(), row.labels.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i]->tableEntryBlock, row.tableSectors[i] * 8);
      if (!row.labels[i]) continue;
      const auto fls = fattest::pathTable(fattest::runFls(image, theirs[i].start));
      ASSERT_EQ(fls.size(), 1u);
      TFATVolume volume(parts[i], nullptr);
      ASSERT_TRUE(volume.mount(true, true));
      EXPECT_EQ(volume.Name, row.labels[i]);
      const fattest::PathTable ours = fattest::mountedPathTable(volume.RootItem());
      EXPECT_TRUE(ours == fls) << fattest::pathDifferences(ours, fls);
    }
    EXPECT_EQ(fattest::problemLines(log_), "");
  }
}

// --- GPT ---------------------------------------------------------------------

// A table of 256 entries with partitions in entries 1, 129, 200 and 256:
// each is listed (as sfdisk and the kernel number them), and the table's
// 64 blocks of entries are table blocks.
TEST_F(ToolFixture, SgdiskPartitionsInEntriesPastTheHundredTwentyEighth) {
  const std::string image = make("gptfar");
  const std::vector<ListedPartition> sfdisk = sfdiskListing(image);
  ASSERT_EQ(sfdisk.size(), 4u);
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(listed(*disk), sfdisk);
  const auto parts = partitionsOf(*disk);
  ASSERT_EQ(parts.size(), 4u);
  const std::vector<std::string> names = {"Part00 (Win_Basic_Data)", "Part01 (Unknown)", "Part02 (Linux_Swap)",
                                          "Part03 (Win_Basic_Data)"};
  const int entries[] = {0, 128, 199, 255};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]->getName(), names[i]);
    EXPECT_EQ(parts[i]->tableEntryOfs, 1024 + 128 * entries[i]);
  }
  std::vector<std::pair<int64_t, int64_t>> tables = {{0, 0}};
  for (int64_t b = 2; b <= 65; ++b) tables.emplace_back(b, b);
  EXPECT_EQ(rangesOf(*disk), tables);
  EXPECT_EQ(fattest::problemLines(log_), "");
}

TEST_F(ToolFixture, SgdiskGPTTypesAndA300EntryTable) {
  const std::string image = make("gpt");
  TRawFileDisk disk(image);
  disk.scanForPartitions();

  const std::vector<std::string> names = {
      "Part00 (Win_Basic_Data)", "Part01 (Linux_Swap)", "Part02 (Linux_RAID)",  "Part03 (Linux_LVM)",
      "Part04 (Win_Reserved)",   "Part05 (Apple_HFS)",  "Part06 (Apple_RAID)",  "Part07 (Win_LVM_Meta)",
      "Part08 (Unknown)",        "Part09 (Win_LVM_Data)"};
  const auto ours = listed(disk);
  ASSERT_EQ(ours.size(), names.size());  // no protective MBR entry among them
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ours[i].description, names[i]);
    EXPECT_EQ(ours[i].start, 2048 + 4096 * static_cast<int64_t>(i));
    EXPECT_EQ(ours[i].length, 4096);
  }
  const auto parts = partitionsOf(disk);
  for (TPartition* p : parts) {
    EXPECT_TRUE(p->getFlags() & dfGUIDpart);
    EXPECT_FALSE(p->getFlags() & dfMBRpart);
  }
  // Entry i lies in block 2 + i / 4, at byte 1024 + 128 i; the partition's GUID is its type GUID.
  EXPECT_EQ(parts[9]->tableEntryOfs, 1024 + 128 * 9);
  EXPECT_EQ(parts[9]->tableEntryBlock, 4);
  EXPECT_EQ(GUIDToString(parts[0]->getGUID()), "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
  EXPECT_TRUE(disk.getFlags() & dfGUID);
  EXPECT_FALSE(disk.getFlags() & dfMBR);

  // The disk GUID is the one sgdisk reports.
  std::string info;
  ASSERT_EQ(runProgram({"sgdisk", "-p", image}, info), 0) << info;
  const auto at = info.find("Disk identifier (GUID): ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(GUIDToString(disk.getGUID()), "{" + info.substr(at + 24, 36) + "}");

  // 300 entries are declared and read (75 blocks of entries from block 2).
  EXPECT_TRUE(log_.contains("parseGUIDPartitionMap - entryCount=300"));
  EXPECT_FALSE(log_.contains("Corrected to"));
  std::vector<std::pair<int64_t, int64_t>> tables = {{0, 0}};
  for (int64_t b = 2; b <= 76; ++b) tables.emplace_back(b, b);
  EXPECT_EQ(rangesOf(disk), tables);
  // The metadata partition was searched for a dynamic-disk database.
  EXPECT_TRUE(log_.contains("LDM parsing on \"Part07 (Win_LVM_Meta)\" - done. Result=0"));
  EXPECT_EQ(mmls(image), ours);
}

// The image of a disk of 4 KiB sectors, read in blocks of 512 bytes: the
// header at byte 4096, the entries' LBAs in 4 KiB sectors, each partition
// eight times as many blocks; mmls told the sector size lists the same.
TEST_F(ToolFixture, GPTOfFourKiBSectorsOnADiskOfFiveHundredTwelveByteBlocks) {
  const std::string image = make("gpt4k");
  TRawFileDisk disk(image);
  ASSERT_EQ(disk.getBlockSize(), 512);
  disk.scanForPartitions();
  const auto ours = listed(disk);
  const std::vector<ListedPartition> expected = {{256 * 8, 4096 * 8, "Part00 (Unknown)"},
                                                 {4352 * 8, 2048 * 8, "Part01 (Linux_Swap)"}};
  EXPECT_EQ(ours, expected);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].description, expected[0].description);
  EXPECT_EQ(ours[1].description, expected[1].description);
  EXPECT_TRUE(disk.getFlags() & dfGUID);
  EXPECT_TRUE(log_.contains("header of 4096-byte sectors on a disk of 512-byte blocks"));
  // Block 0 and the entries' 4 KiB sector (blocks 16-23) as table blocks.
  std::vector<std::pair<int64_t, int64_t>> tables = {{0, 0}};
  for (int64_t b = 16; b <= 16 + 127 / 4; ++b) tables.emplace_back(b, b);
  EXPECT_EQ(rangesOf(disk), tables);
  std::string out;
  ASSERT_EQ(runProgram({"mmls", "-a", "-b", "4096", image}, out), 0) << out;
  std::vector<ListedPartition> theirs;
  for (ListedPartition p : parseMmls(out)) {
    p.start *= 8;
    p.length *= 8;
    theirs.push_back(p);
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(theirs[i].start, ours[i].start);
    EXPECT_EQ(theirs[i].length, ours[i].length);
  }
}

// A hybrid ISO image (the disk of 2048-byte blocks the ISO 9660 tree makes
// of it) whose MBR or GPT counts 512-byte sectors, as the USB sticks it
// boots from have them: each partition where mmls puts it, the ISO's own
// partition holding its volume descriptor, the EFI partition the bytes
// mkfs.fat wrote; no error or warning.
TEST_F(ToolFixture, HybridIsoImagesCountTheirPartitionsInFiveHundredTwelveByteSectors) {
  for (const char* kind : {"hybridmbr", "hybridgpt"}) {
    SCOPED_TRACE(kind);
    log_.clear();
    const std::string image = make(kind);
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, false);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->getBlockSize(), 2048);
    std::vector<ListedPartition> theirs;
    for (ListedPartition p : mmls(image)) {
      if (p.description.find("Unallocated") != std::string::npos || p.description.find("Table") != std::string::npos ||
          p.description.find("Safety") != std::string::npos || p.description.find("GPT Header") != std::string::npos)
        continue;
      p.start /= 4;
      p.length /= 4;
      theirs.push_back(p);
    }
    ASSERT_GE(theirs.size(), 2u);
    const auto ours = listed(*disk);
    EXPECT_EQ(ours, theirs);
    ASSERT_GE(ours.size(), 2u);
    std::vector<uint8_t> block(2048);
    ASSERT_TRUE(disk->getPartition(0)->readBlocks(16, 1, block.data()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()) + 1, 5), "CD001");
    ASSERT_TRUE(disk->getPartition(1)->readBlocks(0, 1, block.data()));
    const std::vector<uint8_t> efi = readImage(image + ".efi");
    EXPECT_TRUE(std::equal(block.begin(), block.end(), efi.begin()));
    for (const auto& [level, text] : log_.lines())
      EXPECT_TRUE(level != TLogLevel::ERROR && level != TLogLevel::WARNING) << text;
  }
}

// The layout of Debian's installer images: the El Torito EFI image is an
// entry of an MBR (whose entry for the volume has type 0), of a GPT without
// a protective entry and of an Apple map of 2048-byte blocks. Opened as an
// image file (2048-byte blocks) the Apple map lists it; on a stick of
// 512-byte sectors the GPT lists the volume's partition and the EFI image;
// both as xorriso reports its tables. Each time the EFI partition holds the
// bytes mkfs.fat wrote, and no error or warning is logged.
TEST_F(ToolFixture, DebianStyleHybridImageAsAnImageFileAndOnAStick) {
  const std::string image = make("hybriddebian");
  const std::vector<uint8_t> efi = readImage(image + ".efi");
  // xorriso's "<table> start and size :   N  start  size" lines of a table.
  auto reported = [&](const std::string& table) {
    std::vector<ListedPartition> out;
    std::istringstream lines(readText(image + ".sa"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(table + " start and size", 0) != 0) continue;
      std::istringstream fields(line.substr(line.find(':') + 1));
      int64_t n = 0, start = 0, size = 0;
      fields >> n >> start >> size;
      out.push_back({start, size, ""});
    }
    return out;
  };
  std::vector<uint8_t> block(2048);
  {
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, false);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->getBlockSize(), 2048);
    const std::vector<ListedPartition> apple = reported("APM");
    ASSERT_EQ(apple.size(), 1u);
    EXPECT_EQ(listed(*disk), apple);
    EXPECT_TRUE(disk->getFlags() & dfAppleMAP);
    ASSERT_EQ(disk->getPartitionCount(), 1);
    ASSERT_TRUE(disk->getPartition(0)->readBlocks(0, 1, block.data()));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), efi.begin()));
  }
  {
    TRawFileDisk disk(image);
    disk.scanForPartitions();
    const std::vector<ListedPartition> gpt = reported("GPT");
    ASSERT_EQ(gpt.size(), 2u);
    EXPECT_EQ(listed(disk), gpt);
    EXPECT_TRUE(disk.getFlags() & dfGUID);
    ASSERT_EQ(disk.getPartitionCount(), 2);
    ASSERT_TRUE(disk.getPartition(1)->readBlocks(0, 4, block.data()));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), efi.begin()));
  }
  for (const auto& [level, text] : log_.lines())
    EXPECT_TRUE(level != TLogLevel::ERROR && level != TLogLevel::WARNING) << text;
}

// --- Apple partition map -----------------------------------------------------

TEST_F(ToolFixture, PartedMacMapListsOnlyHFSWithMapNames) {
  const std::string image = make("mac");
  TRawFileDisk disk(image);
  disk.scanForPartitions();

  const auto ours = listed(disk);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].description, "MacData (Apple_HFS)");
  EXPECT_EQ(ours[1].description, "Backup (Apple_HFS)");
  for (TPartition* p : partitionsOf(disk)) {
    EXPECT_TRUE(p->getFlags() & dfAppleMapPart);
    EXPECT_EQ(p->partitionType, TPartitionType::Apple_HFS);
  }
  EXPECT_EQ(partitionsOf(disk)[0]->tableEntryBlock, 2);
  EXPECT_EQ(partitionsOf(disk)[1]->tableEntryOfs, 3 * 512);
  EXPECT_TRUE(disk.getFlags() & dfAppleMAP);
  EXPECT_FALSE(disk.getFlags() & dfMBR);

  std::vector<ListedPartition> hfs;
  for (const auto& p : mmls(image))
    if (p.description == "Apple_HFS") hfs.push_back(p);
  EXPECT_EQ(hfs, ours);
  // The driver descriptor and the six map entries parted wrote.
  const std::vector<std::pair<int64_t, int64_t>> tables = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  EXPECT_EQ(rangesOf(disk), tables);
}

// --- IRIX volume header ------------------------------------------------------

TEST_F(ToolFixture, PartedDvhGivesIrixEntries) {
  const std::string image = make("dvh");
  TRawFileDisk disk(image);
  disk.scanForPartitions();

  const auto ours = listed(disk);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].description, "Part00 (SGI XFS)");
  EXPECT_EQ(ours[1].description, "Part01");  // parted's raw type is Other: no suffix
  EXPECT_EQ(partitionsOf(disk)[1]->partitionType, TPartitionType::Other);
  for (TPartition* p : partitionsOf(disk)) EXPECT_TRUE(p->getFlags() & dfIRIXpart);
  EXPECT_TRUE(disk.getFlags() & dfIRIX);
  const std::vector<std::pair<int64_t, int64_t>> tables = {{0, 0}};
  EXPECT_EQ(rangesOf(disk), tables);

  // mmls has no SGI support; parted's machine-readable listing is the oracle.
  // Its entries at block 0 (volume header) are not partitions.
  std::string out;
  ASSERT_EQ(runProgram({"parted", "-s", "-m", image, "unit", "s", "print"}, out), 0) << out;
  std::vector<ListedPartition> parted;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    long long n = 0, start = 0, end = 0, size = 0;
    if (std::sscanf(line.c_str(), "%lld:%llds:%llds:%llds:", &n, &start, &end, &size) == 4 && start != 0)
      parted.push_back({start, size, ""});
  }
  EXPECT_EQ(parted, ours);
}

// --- crafted tables ----------------------------------------------------------

constexpr int64_t kBlocks = 8192;

void putEntry(std::vector<uint8_t>& img, int64_t sectorBlock, int slot, uint8_t boot, uint8_t id, uint32_t start,
              uint32_t count) {
  uint8_t* e = img.data() + sectorBlock * 512 + 446 + 16 * slot;
  e[0] = boot;
  e[4] = id;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
    e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  img[static_cast<size_t>(sectorBlock * 512 + 510)] = 0x55;
  img[static_cast<size_t>(sectorBlock * 512 + 511)] = 0xAA;
}

struct Scanned {
  std::unique_ptr<TMemoryDisk> disk;
  std::vector<ListedPartition> parts;
};

Scanned scan(std::vector<uint8_t> img) {
  Scanned s;
  s.disk = std::make_unique<TMemoryDisk>(std::move(img));
  s.disk->scanForPartitions();
  s.parts = listed(*s.disk);
  return s;
}

TEST(CraftedMBR, SelfReferencingAndLoopingEBRsEnd) {
  LogCapture log;
  // EBR at 100 links to itself (start 0 from the first EBR).
  std::vector<uint8_t> img(kBlocks * 512);
  putEntry(img, 0, 0, 0, 0x83, 10, 10);
  putEntry(img, 0, 1, 0, 0x05, 100, 1000);
  putEntry(img, 100, 0, 0, 0x83, 5, 5);
  putEntry(img, 100, 1, 0, 0x05, 0, 1);
  auto s = scan(img);
  ASSERT_EQ(s.parts.size(), 2u);
  EXPECT_EQ(s.parts[1].start, 105);
  EXPECT_TRUE(log.contains("block 100 already read"));

  // Two EBRs that link to each other.
  log.clear();
  putEntry(img, 100, 1, 0, 0x05, 200, 1);
  putEntry(img, 300, 0, 0, 0x83, 5, 5);
  putEntry(img, 300, 1, 0, 0x05, 0, 1);
  s = scan(img);
  ASSERT_EQ(s.parts.size(), 3u);
  EXPECT_EQ(s.parts[2].start, 305);
  EXPECT_EQ(log.count(", reclevel="), 4);  // MBR, 100, 300, and the refused 100
}

// A disk with no partition table is healthy (a volume straight on the disk):
// the table probes that find nothing say so at DEBUG only.
TEST(CraftedMBR, ADiskWithoutATableLogsNoWarning) {
  LogCapture log;
  std::vector<uint8_t> img(kBlocks * 512);
  // The start of an XFS volume, whose magic the IRIX probe reads.
  const uint8_t xfsMagic[] = {'X', 'F', 'S', 'B'};
  std::copy(std::begin(xfsMagic), std::end(xfsMagic), img.begin());
  const auto s = scan(img);
  EXPECT_TRUE(s.parts.empty());
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0);
}

TEST(CraftedMBR, TwelveLogicalPartitionsAndAChainPastTheCap) {
  {
    LogCapture log;
    std::vector<uint8_t> img(kBlocks * 512);
    putEntry(img, 0, 0, 0, 0x05, 100, 4000);
    // Twelve EBRs, 100 blocks apart, each with one logical partition: all listed.
    for (int k = 0; k < 12; ++k) {
      const int64_t ebr = 100 + 100 * k;
      putEntry(img, ebr, 0, 0, 0x83, 10, 20);
      if (k < 11) putEntry(img, ebr, 1, 0, 0x05, static_cast<uint32_t>(100 * (k + 1)), 100);
    }
    auto s = scan(img);
    ASSERT_EQ(s.parts.size(), 12u);
    EXPECT_EQ(s.parts.back().start, 100 + 100 * 11 + 10);
    EXPECT_EQ(s.disk->getTableRanges().getCount(), 13u);
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0);
  }
  {
    // A chain of links without partitions, one EBR a block, longer than any
    // disk's: the walk stops at the cap.
    LogCapture log;
    std::vector<uint8_t> img(kBlocks * 512);
    putEntry(img, 0, 0, 0, 0x05, 100, 4000);
    for (int k = 0; k < kMaxMBRRecursion + 20; ++k)
      putEntry(img, 100 + k, 1, 0, 0x05, static_cast<uint32_t>(k + 1), 1);
    auto s = scan(img);
    EXPECT_TRUE(s.parts.empty());
    EXPECT_TRUE(log.contains("max. recursion level reached"));
    EXPECT_EQ(log.count(", reclevel="), kMaxMBRRecursion + 2);  // levels 0..cap and the refused one
  }
}

TEST(CraftedMBR, OneExtendedEntryFollowedPerSector) {
  LogCapture log;
  std::vector<uint8_t> img(kBlocks * 512);
  putEntry(img, 0, 0, 0, 0x05, 100, 4000);
  // Every EBR from 100 to 199 holds four links to the next four EBRs: followed
  // all, the walk would branch fourfold at every level.
  for (int k = 0; k < 100; ++k)
    for (int slot = 0; slot < 4; ++slot)
      putEntry(img, 100 + k, slot, 0, slot % 2 ? 0x0F : 0x05, static_cast<uint32_t>(k + 1 + slot), 1);
  auto s = scan(img);
  EXPECT_TRUE(s.parts.empty());
  EXPECT_TRUE(log.contains("further extended entry 1 in block 100 ignored"));
  // One walk down the chain: the MBR, the EBRs of blocks 100..199 and block 200, which holds none.
  EXPECT_EQ(log.count(", reclevel="), 102);
}

TEST(CraftedMBR, EntryChecksRefuseTheTable) {
  struct Case {
    const char* what;
    uint8_t boot0, boot1;
    uint32_t start1;
    const char* message;
  } cases[] = {
      {"boot flag 0x01", 0x01, 0x00, 100, "invalid boot flag entry: 0"},
      {"overlapping entries", 0x00, 0x00, 30, "partition entries overlap: 0, 1"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<uint8_t> img(kBlocks * 512);
    putEntry(img, 0, 0, c.boot0, 0x83, 10, 50);
    putEntry(img, 0, 1, c.boot1, 0x07, c.start1, 50);
    auto s = scan(img);
    EXPECT_TRUE(s.parts.empty()) << c.what;
    // A table (no volume's boot record) refused is worth a warning.
    EXPECT_TRUE(log.has(TLogLevel::WARNING, c.message)) << c.what;
    EXPECT_TRUE(log.contains("parseIrixPartitionMap on")) << c.what;  // the next reader ran
    EXPECT_FALSE(s.disk->getFlags() & dfMBR) << c.what;
  }
}

TEST(CraftedMBR, ExtendedLinksAreRelativeToTheFirstEBR) {
  std::vector<uint8_t> img(kBlocks * 512);
  putEntry(img, 0, 0, 0x80, 0x0C, 63, 100);
  putEntry(img, 0, 1, 0, 0x0F, 1000, 3000);
  putEntry(img, 1000, 0, 0, 0x07, 63, 500);   // logical at 1063
  putEntry(img, 1000, 1, 0, 0x05, 600, 600);  // next EBR at 1000 + 600
  putEntry(img, 1600, 0, 0, 0x42, 63, 200);   // logical at 1663
  auto s = scan(img);
  const std::vector<ListedPartition> expected = {{63, 100, ""}, {1063, 500, ""}, {1663, 200, ""}};
  EXPECT_EQ(s.parts, expected);
  EXPECT_EQ(s.parts[2].description, "Part02 (Win_LVM_Data)");

  // A second scan finds the same partitions listed already; a lost disk's partitions are lost too.
  s.disk->setLost(true);
  s.disk->scanForPartitions();
  EXPECT_EQ(listed(*s.disk), expected);
  EXPECT_EQ(s.disk->getTableRanges().getCount(), 3u);  // MBR and two EBRs, not doubled
  TMemoryDisk lost(img);
  lost.setLost(true);
  lost.scanForPartitions();
  ASSERT_EQ(lost.getPartitionCount(), 3);
  EXPECT_TRUE(lost.getPartition(0)->isLost());
  EXPECT_EQ(lost.getLockCount(), 3u);  // one open per partition, none left by the reader
}

// A protective MBR and a GPT header at block 1 with entries at block 2.
std::vector<uint8_t> gptImage(uint32_t count, uint32_t entrySize) {
  std::vector<uint8_t> img(kBlocks * 512);
  putEntry(img, 0, 0, 0, 0xEE, 1, kBlocks - 1);
  uint8_t* h = img.data() + 512;
  std::memcpy(h, "EFI PART", 8);
  h[72] = 2;
  for (int i = 0; i < 4; ++i) {
    h[80 + i] = static_cast<uint8_t>(count >> (8 * i));
    h[84 + i] = static_cast<uint8_t>(entrySize >> (8 * i));
  }
  return img;
}

void putGptEntry(std::vector<uint8_t>& img, int64_t ofs, uint8_t typeByte, uint64_t first, uint64_t last) {
  uint8_t* e = img.data() + ofs;
  std::memset(e, typeByte, 16);
  for (int i = 0; i < 8; ++i) {
    e[32 + i] = static_cast<uint8_t>(first >> (8 * i));
    e[40 + i] = static_cast<uint8_t>(last >> (8 * i));
  }
}

TEST(CraftedGPT, EntrySizesThatWalkOutOfStepAreRefused) {
  for (uint32_t size : {0u, 8u, 120u, 132u}) {
    LogCapture log;
    auto img = gptImage(4, size);
    putGptEntry(img, 1024, 0x11, 100, 199);
    auto s = scan(img);
    EXPECT_TRUE(log.contains(Format("invalid entry size %d", size))) << size;
    EXPECT_FALSE(s.disk->getFlags() & dfGUID) << size;
    // The next readers run: the protective entry is all the MBR holds.
    ASSERT_EQ(s.parts.size(), 1u) << size;
    EXPECT_EQ(s.parts[0].description, "Part00");
  }
  // A larger multiple of 8 is a valid stride.
  auto img = gptImage(2, 256);
  putGptEntry(img, 1024, 0x11, 100, 199);
  putGptEntry(img, 1024 + 256, 0x11, 200, 299);
  auto s = scan(img);
  const std::vector<ListedPartition> expected = {{100, 100, ""}, {200, 100, ""}};
  EXPECT_EQ(s.parts, expected);
}

TEST(CraftedGPT, ReversedAndImpossibleLBAsAreDropped) {
  LogCapture log;
  auto img = gptImage(4, 128);
  putGptEntry(img, 1024, 0x11, 100, 199);
  putGptEntry(img, 1024 + 128, 0x11, 500, 400);
  putGptEntry(img, 1024 + 256, 0x11, 1ULL << 63, ~0ULL);
  putGptEntry(img, 1024 + 384, 0x11, 300, 300);
  auto s = scan(img);
  const std::vector<ListedPartition> expected = {{100, 100, ""}, {300, 1, ""}};
  EXPECT_EQ(s.parts, expected);
  EXPECT_EQ(s.parts[1].description, "Part01 (Unknown)");
  EXPECT_TRUE(log.contains("entry 1 dropped"));
  EXPECT_TRUE(log.contains("entry 2 dropped"));
}

// A header at byte 4096 counts only behind a protective MBR entry, and only
// where none is at block 1.
TEST(CraftedGPT, HeaderOfFourKiBSectorsOnlyBehindAProtectiveEntry) {
  for (bool protective : {true, false}) {
    SCOPED_TRACE(protective);
    std::vector<uint8_t> img(kBlocks * 512);
    putEntry(img, 0, 0, 0, protective ? 0xEE : 0x83, 1, kBlocks - 1);
    uint8_t* h = img.data() + 4096;
    std::memcpy(h, "EFI PART", 8);
    h[72] = 2;      // entries in 4 KiB sector 2: byte 8192
    h[80] = 1;      // one entry
    h[84] = 128;    // entry size
    putGptEntry(img, 8192, 0x11, 10, 19);
    auto s = scan(img);
    if (protective) {
      const std::vector<ListedPartition> expected = {{80, 80, ""}};
      EXPECT_EQ(s.parts, expected);
      EXPECT_TRUE(s.disk->getFlags() & dfGUID);
    } else {
      ASSERT_EQ(s.parts.size(), 1u);  // the MBR's own entry
      EXPECT_EQ(s.parts[0].start, 1);
      EXPECT_FALSE(s.disk->getFlags() & dfGUID);
    }
  }
}

TEST(CraftedGPT, CountZeroAndEntriesOutsideTheDisk) {
  {
    LogCapture log;
    auto s = scan(gptImage(0, 128));
    EXPECT_TRUE(s.parts.empty());
    EXPECT_FALSE(s.disk->getFlags() & dfGUID);
    EXPECT_FALSE(log.contains("parseMBRPartitionTable on"));
    EXPECT_FALSE(log.contains("parseIrixPartitionMap on"));
  }
  {
    LogCapture log;
    auto img = gptImage(4, 128);
    img[512 + 79] = 0x7F;  // entry LBA near 2^63: its byte offset would overflow
    auto s = scan(img);
    EXPECT_TRUE(log.contains("lie outside the disk"));
    ASSERT_EQ(s.parts.size(), 1u);  // the protective entry, read as MBR
  }
}

// --- Apple map ---------------------------------------------------------------

void putBE16(std::vector<uint8_t>& img, size_t ofs, uint16_t v) {
  img[ofs] = static_cast<uint8_t>(v >> 8);
  img[ofs + 1] = static_cast<uint8_t>(v);
}
void putBE32(std::vector<uint8_t>& img, size_t ofs, uint32_t v) {
  for (int i = 0; i < 4; ++i) img[ofs + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(CraftedApple, BrokenFirstEntryAndPartitionCap) {
  {
    LogCapture log;
    std::vector<uint8_t> img(kBlocks * 512);
    putBE16(img, 0, 0x4552);
    putBE16(img, 2, 512);
    auto s = scan(img);  // entry 1 is not "PM": mapblocks stays 0
    EXPECT_TRUE(s.parts.empty());
    EXPECT_TRUE(log.contains("invalid map entry signature (0000)"));
    EXPECT_TRUE(log.contains("parseMBRPartitionTable on"));
  }
  {
    // 300 HFS entries: the listing stops at the cap.
    LogCapture log;
    std::vector<uint8_t> img(kBlocks * 512);
    putBE16(img, 0, 0x4552);
    putBE16(img, 2, 512);
    for (uint32_t b = 1; b <= 300; ++b) {
      const size_t o = b * 512;
      putBE16(img, o, 0x504D);
      putBE32(img, o + 4, 300);
      putBE32(img, o + 8, 1000 + b);
      putBE32(img, o + 12, 1);
      std::memcpy(img.data() + o + 16, "v", 1);
      std::memcpy(img.data() + o + 48, "Apple_HFS", 9);
    }
    auto s = scan(img);
    EXPECT_EQ(s.parts.size(), static_cast<size_t>(kMaxTablePartitions));
    EXPECT_TRUE(log.contains("partition limit of 256 reached"));
  }
}

}  // namespace
