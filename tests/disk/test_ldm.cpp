// Windows dynamic disks: the variable-length fields and records of the
// database, and the reader on an sfdisk-made disk into which the test writes
// a database (no Linux tool writes one).
#include <gtest/gtest.h>

#include "disk/ldm.h"
#include "disk/memorydisk.h"
#include "disk/parttables.h"
#include "disk/rawfiledisk.h"
#include "disktestutil.h"
#include "parttabletestutil.h"
#include "tests/common/utcenvironment.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// --- variable-length fields --------------------------------------------------

std::vector<uint8_t> blockWith(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b(kVblkSize, 0);
  std::copy(data.begin(), data.end(), b.begin() + kVblkDataStart);
  return b;
}

TEST(LdmFields, VariableLengthNumbers) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
    bool error;
    size_t advance;
  } cases[] = {
      {{1, 0x7F}, 0x7F, false, 2},
      {{3, 0x01, 0x02, 0x03}, 0x010203, false, 4},
      {{8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFFFFFFFFFEULL, false, 9},
      {{0, 0x11}, 0, true, 0},   // stays on the length byte
      {{9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, true, 9},  // moves by the length only
  };
  for (const auto& c : cases) {
    const auto b = blockWith(c.bytes);
    TVblkCursor cur(b.data(), b.size());
    bool error = false;
    EXPECT_EQ(cur.readVarNumber(error), c.value);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(cur.pos(), kVblkDataStart + c.advance);
    EXPECT_FALSE(cur.overrun());
  }
  // A number whose bytes run past the block.
  std::vector<uint8_t> b(kVblkSize, 0);
  b[kVblkSize - 3] = 8;
  TVblkCursor cur(b.data(), b.size(), kVblkSize - 3);
  bool error = false;
  EXPECT_EQ(cur.readVarNumber(error), 0u);
  EXPECT_TRUE(error);
  EXPECT_TRUE(cur.overrun());
}

TEST(LdmFields, VariableLengthTexts) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
    bool error;
    bool overrun;
  } cases[] = {
      {{3, 'g', 'e', 'n'}, "gen", false, false},
      {{0}, "", true, false},
      {{200, 'x'}, "", true, true},  // above the maximum: skipped by 200, out of the block
      {{110, 'x'}, "", true, true},  // allowed length, but longer than what the block holds
  };
  for (const auto& c : cases) {
    const auto b = blockWith(c.bytes);
    TVblkCursor cur(b.data(), b.size());
    bool error = false;
    EXPECT_EQ(cur.readVarText(kMaxVblkText, error), c.text);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(cur.overrun(), c.overrun);
  }
}

TEST(LdmFields, GuidTexts) {
  TGUID g{};
  ASSERT_TRUE(StringToGUID("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", g));
  // Stored as GPT stores it: the first three groups little-endian.
  EXPECT_EQ(g[0], 0xA2);
  EXPECT_EQ(g[3], 0xEB);
  EXPECT_EQ(g[4], 0xE5);
  EXPECT_EQ(g[8], 0x87);
  EXPECT_EQ(GUIDToString(g), "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
  ASSERT_TRUE(StringToGUID("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", g));
  EXPECT_EQ(GUIDToString(g), "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
  for (const char* bad : {"", "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "EBD0A0A2+B9E5-4433-87C0-68B6B72699C7",
                          "XBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}x"})
    EXPECT_FALSE(StringToGUID(bad, g)) << bad;
  EXPECT_EQ(MediaText(std::string("Vol\xff\x01" "1\xc3\xa9")), "Vol\xEF\xBF\xBD?1\xc3\xa9");
}

// --- records -----------------------------------------------------------------

TEST(LdmRecords, VolumeRecords) {
  TVolInfo vol;
  auto b = volumeRecord(0x105, "Volume1", 1, 40960).block(vkVolume, 1);
  ASSERT_EQ(parseVolumeRecord(b.data(), vol), TVblkResult::kept);
  EXPECT_EQ(vol.id, 0x105);
  EXPECT_EQ(vol.name, "Volume1");
  EXPECT_EQ(vol.volumeType, "gen");
  EXPECT_EQ(vol.volumeTypeCode, 3);
  EXPECT_EQ(vol.numOfChildren, 1);
  EXPECT_EQ(vol.sizeBlks, 40960);
  EXPECT_EQ(vol.GUID[0], 0xA0);
  EXPECT_EQ(vol.GUID[15], 0xAF);

  // Type code 5: stored with id, name and type text only.
  TVolInfo partial;
  b = volumeRecord(7, "Odd", 1, 100, 5).block(vkVolume, 1);
  ASSERT_EQ(parseVolumeRecord(b.data(), partial), TVblkResult::partial);
  EXPECT_EQ(partial.id, 7);
  EXPECT_EQ(partial.name, "Odd");
  EXPECT_EQ(partial.volumeType, "gen");
  EXPECT_EQ(partial.numOfChildren, 0);

  struct Dropped {
    const char* what;
    VblkWriter w;
  } dropped[] = {
      {"id of length 0", VblkWriter().byte(0)},
      {"type text of length 200", VblkWriter().num(1).text("v").byte(200)},
      {"name of length 200", VblkWriter().num(1).byte(200)},
      // The volume GUID would lie past the block's end.
      {"GUID past the block", volumeRecord(1, std::string(40, 'n'), 1, 1)},
  };
  for (auto& d : dropped) {
    TVolInfo v;
    b = d.w.block(vkVolume, 1);
    EXPECT_EQ(parseVolumeRecord(b.data(), v), TVblkResult::dropped) << d.what;
  }
}

TEST(LdmRecords, ComponentRecords) {
  TCompInfo comp;
  auto b = componentRecord(0x106, "Volume1-01", 0x105, 1).num(128).num(2).block(vkComponent, 2);
  ASSERT_EQ(parseComponentRecord(b.data(), comp), TVblkResult::kept);
  EXPECT_EQ(comp.id, 0x106);
  EXPECT_TRUE(comp.active);
  EXPECT_EQ(comp.type, 2);
  EXPECT_EQ(getComponentTypeName(comp.type), "Basic or Spanned");
  EXPECT_EQ(comp.numOfChildren, 1);
  EXPECT_EQ(comp.parentId, 0x105);
  EXPECT_EQ(comp.stripeSize, 128);
  EXPECT_EQ(comp.numOfColumns, 2);
  EXPECT_EQ(getComponentTypeName(1), "Stripe");
  EXPECT_EQ(getComponentTypeName(3), "RAID");
  EXPECT_EQ(getComponentTypeName(9), "");

  // Without stripe size and columns the record is complete.
  TCompInfo plain;
  b = componentRecord(1, "c", 2, 1).block(vkComponent, 2);
  ASSERT_EQ(parseComponentRecord(b.data(), plain), TVblkResult::kept);
  EXPECT_EQ(plain.parentId, 2);

  TCompInfo lower;
  b = componentRecord(1, "c", 2, 1, 2, "Active").block(vkComponent, 2);
  ASSERT_EQ(parseComponentRecord(b.data(), lower), TVblkResult::kept);
  EXPECT_FALSE(lower.active);

  // Non-zero word after the type byte: kept with what was read.
  TCompInfo partial;
  auto w = componentRecord(1, "c", 2, 1);
  w.data[1 + 1 + 1 + 1 + 1 + 6 + 2] = 0xFF;  // a byte of the word after the type
  b = w.block(vkComponent, 2);
  EXPECT_EQ(parseComponentRecord(b.data(), partial), TVblkResult::partial);
  EXPECT_EQ(partial.numOfChildren, 0);

  // Reserved words not zero, or no zero byte after the parent: dropped.
  VblkWriter reserved;
  reserved.num(1).text("c").text("ACTIVE").byte(2).zeros(4).num(1).zeros(8).be(1, 4).zeros(4).num(2).byte(0);
  b = reserved.block(vkComponent, 2);
  TCompInfo c1;
  EXPECT_EQ(parseComponentRecord(b.data(), c1), TVblkResult::dropped);
  VblkWriter noZero;
  noZero.num(1).text("c").text("ACTIVE").byte(2).zeros(4).num(1).zeros(16).num(2).byte(1);
  b = noZero.block(vkComponent, 2);
  TCompInfo c2;
  EXPECT_EQ(parseComponentRecord(b.data(), c2), TVblkResult::dropped);
}

TEST(LdmRecords, PartitionAndDiskRecords) {
  TPartInfo part;
  auto b = partitionRecord(0x107, "Disk1-01", 2048, 40960, 0x106, 0x108, 0).block(vkPartition, 3);
  ASSERT_EQ(parsePartitionRecord(b.data(), part), TVblkResult::kept);
  EXPECT_EQ(part.startBlk, 2048);
  EXPECT_EQ(part.blkSize, 40960);
  EXPECT_EQ(part.parentId, 0x106);
  EXPECT_EQ(part.diskId, 0x108);

  // A missing link ends reading and keeps the record.
  VblkWriter shortLinks;
  shortLinks.num(5).text("p").zeros(12).be(100, 8).be(0, 8).num(50).num(6);
  b = shortLinks.block(vkPartition, 3);
  TPartInfo p2;
  ASSERT_EQ(parsePartitionRecord(b.data(), p2), TVblkResult::kept);
  EXPECT_EQ(p2.parentId, 6);
  EXPECT_EQ(p2.diskId, 0);

  TDiskInfo disk;
  b = diskRecord(0x108, "Disk1", "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b").block(vkDisk, 4);
  ASSERT_EQ(parseDiskRecord(b.data(), disk), TVblkResult::kept);
  EXPECT_EQ(GUIDToString(disk.GUID), "{6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A5B}");
  for (const char* bad : {"6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5", "not a guid at all, 36 characters...."}) {
    TDiskInfo d;
    b = diskRecord(1, "Disk", bad).block(vkDisk, 4);
    EXPECT_EQ(parseDiskRecord(b.data(), d), TVblkResult::dropped) << bad;
  }
}

// --- the reader --------------------------------------------------------------

constexpr int64_t kLdmBlocks = 32768;  // the 16 MiB fixture
const char* const kOtherDisk = "0a0b0c0d-1111-2222-3333-444455556666";

// One simple volume on this disk (4096 blocks at startBlk 2048), one volume
// spanned over this and another disk.
std::vector<std::vector<uint8_t>> simpleAndSpanned(const LdmLayout& l) {
  return {
      volumeRecord(0x10, "Volume1", 1, 4096).block(vkVolume, 1),
      componentRecord(0x11, "Volume1-01", 0x10, 1).block(vkComponent, 2),
      partitionRecord(0x12, "Disk1-01", 2048, 4096, 0x11, 0x20).block(vkPartition, 3),
      volumeRecord(0x30, "Volume2", 1, 4096).block(vkVolume, 4),
      componentRecord(0x31, "Volume2-01", 0x30, 2).block(vkComponent, 5),
      partitionRecord(0x32, "Disk1-02", 6144, 2048, 0x31, 0x20, 0).block(vkPartition, 6),
      partitionRecord(0x33, "Disk2-01", 2048, 2048, 0x31, 0x21, 1).block(vkPartition, 7),
      diskRecord(0x20, "Disk1", l.diskGuid).block(vkDisk, 8),
      diskRecord(0x21, "Disk2", kOtherDisk).block(vkDisk, 9),
      VblkWriter().num(0x40).block(0x35, 10),  // a kind this reader does not know
  };
}

class LdmDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    image_ = dir_.file("ldm.img");
    ASSERT_EQ(runProgram({fixtureScript(), "ldm", image_}, out), 0) << out;
    bytes_ = readImage(image_);
    ASSERT_EQ(static_cast<int64_t>(bytes_.size()), kLdmBlocks * 512);
  }
  // The volume's boot sector: d = 2048 blocks after its start.
  void bootSignatureAt(int64_t block) {
    bytes_[static_cast<size_t>(block * 512 + 510)] = 0x55;
    bytes_[static_cast<size_t>(block * 512 + 511)] = 0xAA;
  }
  std::unique_ptr<TMemoryDisk> memoryDisk() { return std::make_unique<TMemoryDisk>(bytes_); }

  TempDir dir_;
  LogCapture log_;
  std::string image_;
  std::vector<uint8_t> bytes_;
};

TEST_F(LdmDisk, SimpleVolumeBecomesOnePartitionSpannedDoesNot) {
  LdmLayout layout(kLdmBlocks);
  writeLdmDatabase(bytes_, layout, simpleAndSpanned(layout));
  bootSignatureAt(2048 + 2048);
  writeImage(image_, bytes_);

  TRawFileDisk disk(image_);
  disk.scanForPartitions();
  EXPECT_TRUE(disk.getFlags() & dfLDM);
  EXPECT_TRUE(disk.getFlags() & dfMBR);
  ASSERT_EQ(disk.getPartitionCount(), 1);  // the MBR's dynamic-data partition
  EXPECT_EQ(disk.getPartition(0)->getName(), "Part00 (Win_LVM_Data)");

  // The table partition agrees with mmls.
  std::string out;
  ASSERT_EQ(runProgram({"mmls", "-a", image_}, out), 0) << out;
  const auto oracle = parseMmls(out);
  ASSERT_EQ(oracle.size(), 1u) << out;
  auto* basic = dynamic_cast<TPartition*>(disk.getPartition(0));
  EXPECT_EQ(oracle[0].start, basic->firstBlock);
  EXPECT_EQ(oracle[0].length, basic->getBlockCount());

  TLDM* ldm = disk.getPartitionTableParser()->ldmReader.get();
  ASSERT_TRUE(ldm->found());
  EXPECT_EQ(ldm->volumes.size(), 2u);
  EXPECT_EQ(ldm->components.size(), 2u);
  EXPECT_EQ(ldm->partitions.size(), 3u);
  EXPECT_EQ(ldm->disks.size(), 2u);
  EXPECT_TRUE(log_.contains("vblksProcessed=10; vblksSkipped=1; vblksParseError=0; VolInfos=2, CompInfos=2, PartInfos=3, DiskInfos=2"));
  EXPECT_TRUE(log_.contains(Format("VMDB: blk=%d, OFS_VBLK=512, DISKGROUPNAME=TestDg0", layout.vmdbBlock)));
  EXPECT_TRUE(log_.contains("diskGroupName: TestDg0"));

  ldm->createPartitions(&disk);
  ASSERT_EQ(disk.getPartitionCount(), 2);
  auto* vol = dynamic_cast<TPartition*>(disk.getPartition(1));
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->getName(), "Volume1 (gen)");
  // Its boot sector lies 2048 blocks after startBlk; the volume keeps its 4096 blocks.
  EXPECT_EQ(vol->firstBlock, 4096);
  EXPECT_EQ(vol->lastBlock, 4096 + 4096 - 1);
  EXPECT_TRUE(vol->getFlags() & dfLDMpart);
  EXPECT_EQ(disk.getLockCount(), 2u);  // each partition holds its parent open

  // A second pass finds the same volume already listed.
  ldm->createPartitions(&disk);
  EXPECT_EQ(disk.getPartitionCount(), 2);
}

// The header's time is a UTC FILETIME; the log shows it once in local time,
// whatever the zone (three hours east and five west, no summer time).
TEST_F(LdmDisk, HeaderTimeLoggedInLocalTimeOnce) {
  LdmLayout layout(kLdmBlocks);
  writeLdmDatabase(bytes_, layout, simpleAndSpanned(layout));
  // The header's FILETIME 0x01D5000000000000 is 2019-05-01 09:26:47 UTC (date -d @1556702807).
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "time: 2019-05-01 09:26:47"}, {"XST-3", "time: 2019-05-01 12:26:47"}, {"YST+5", "time: 2019-05-01 04:26:47"}};
  for (const auto& [zone, line] : zones) {
    SCOPED_TRACE(zone);
    TimeZoneScope tz(zone);
    LogCapture log;
    auto disk = memoryDisk();
    TLDM ldm(disk.get());
    ASSERT_TRUE(ldm.parse());
    EXPECT_TRUE(log.has(TLogLevel::INFO, line));
  }
}

TEST_F(LdmDisk, StartOffsetAndOtherDisksVolumes) {
  LdmLayout layout(kLdmBlocks);
  auto records = std::vector<std::vector<uint8_t>>{
      volumeRecord(0x10, "Here", 1, 1000).block(vkVolume, 1),
      componentRecord(0x11, "Here-01", 0x10, 1).block(vkComponent, 2),
      partitionRecord(0x12, "Disk1-01", 8000, 1000, 0x11, 0x20).block(vkPartition, 3),
      volumeRecord(0x30, "There", 1, 1000).block(vkVolume, 4),
      componentRecord(0x31, "There-01", 0x30, 1).block(vkComponent, 5),
      partitionRecord(0x32, "Disk2-01", 12000, 1000, 0x31, 0x21).block(vkPartition, 6),
      diskRecord(0x20, "Disk1", layout.diskGuid).block(vkDisk, 7),
      diskRecord(0x21, "Disk2", kOtherDisk).block(vkDisk, 8),
  };
  writeLdmDatabase(bytes_, layout, records);
  bootSignatureAt(8000 + 63);
  auto disk = memoryDisk();
  TLDM ldm(disk.get());
  ASSERT_TRUE(ldm.parse());
  ldm.createPartitions(disk.get());
  ASSERT_EQ(disk->getPartitionCount(), 1);  // the volume of Disk2 is not placed here
  auto* vol = dynamic_cast<TPartition*>(disk->getPartition(0));
  EXPECT_EQ(vol->getName(), "Here (gen)");
  EXPECT_EQ(vol->firstBlock, 8063);
  EXPECT_EQ(vol->lastBlock, 8063 + 999);
  EXPECT_TRUE(log_.contains("volume There lies on another disk of the group"));
}

TEST_F(LdmDisk, OnlySpannedVolumeIsFoundButNotPlaced) {
  LdmLayout layout(kLdmBlocks);
  auto all = simpleAndSpanned(layout);
  std::vector<std::vector<uint8_t>> spanned(all.begin() + 3, all.end());
  writeLdmDatabase(bytes_, layout, spanned);
  auto disk = memoryDisk();
  TLDM ldm(disk.get());
  EXPECT_TRUE(ldm.parse());
  EXPECT_TRUE(disk->getFlags() & dfLDM);
  ldm.createPartitions(disk.get());
  EXPECT_EQ(disk->getPartitionCount(), 0);
}

TEST_F(LdmDisk, PrivateHeaderChecksAndWindow) {
  // No database: the parse logs only its final line.
  {
    auto disk = memoryDisk();
    TLDM ldm(disk.get());
    log_.clear();
    EXPECT_FALSE(ldm.parse());
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_.texts()[0].find("LDM parsing on \"MemoryDisk\" - done. Result=0"), std::string::npos);
  }
  struct Case {
    const char* what;
    uint64_t totalSizeBlks;
    uint64_t configStartBlk;
    uint64_t configSizeBlks;
    bool found;
    const char* message;
  } cases[] = {
      {"total size at the limit", 16777216, kLdmBlocks - 2048, 2048, true, "vblksParseError=0"},
      {"total size above the limit", 16777217, kLdmBlocks - 2048, 2048, false, "totalSizeBlks > 16MB (16777217 > 16777216)"},
      {"database of 2^40 blocks", kLdmBlocks, kLdmBlocks - 2048, 1ULL << 40, false, "LDM database of 1099511627776 blocks refused"},
      {"database of 2^64-1 blocks", kLdmBlocks, kLdmBlocks - 2048, ~0ULL, false, "refused"},
      {"config start past the disk", kLdmBlocks, 1ULL << 62, 2048, false, "read WinLDM VMDB"},
      {"config start past 2^63", kLdmBlocks, ~0ULL - 5, 2048, false, "read WinLDM VMDB"},
  };
  for (const auto& c : cases) {
    auto bytes = bytes_;
    LdmLayout l(kLdmBlocks);
    l.totalSizeBlks = c.totalSizeBlks;
    l.configStartBlk = c.configStartBlk;
    l.configSizeBlks = c.configSizeBlks;
    writeLdmDatabase(bytes, l, simpleAndSpanned(l));
    TMemoryDisk disk(bytes);
    TLDM ldm(&disk);
    log_.clear();
    EXPECT_EQ(ldm.parse(), c.found) << c.what;
    EXPECT_TRUE(log_.contains(c.message)) << c.what;
  }
}

TEST_F(LdmDisk, WindowBelowBlock128StartsAtZero) {
  // A 4 MiB disk whose database area starts at block 100.
  std::vector<uint8_t> bytes(8192 * 512);
  LdmLayout l(8192);
  l.configStartBlk = 100;
  l.configSizeBlks = 8000;
  l.vmdbBlock = 117;
  writeLdmDatabase(bytes, l, simpleAndSpanned(l));
  TMemoryDisk disk(bytes);
  TLDM ldm(&disk);
  EXPECT_TRUE(ldm.parse());
  EXPECT_TRUE(log_.contains("VMDB: blk=117,"));
}

TEST_F(LdmDisk, DamagedRecordsFailTheParse) {
  LdmLayout layout(kLdmBlocks);
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
  } cases[] = {
      {"text length 200", VblkWriter().num(0x50).byte(200).block(vkVolume, 11)},
      {"disk GUID length byte 35", diskRecord(0x22, "Disk3", "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5").block(vkDisk, 11)},
      {"partition id of length 9", VblkWriter().byte(9).zeros(9).block(vkPartition, 11)},
  };
  for (const auto& c : cases) {
    auto bytes = bytes_;
    auto records = simpleAndSpanned(layout);
    records.push_back(c.record);
    writeLdmDatabase(bytes, layout, records);
    TMemoryDisk disk(bytes);
    TLDM ldm(&disk);
    log_.clear();
    EXPECT_FALSE(ldm.parse()) << c.what;
    EXPECT_TRUE(log_.contains("Error parsing VBLK no 11")) << c.what;
    EXPECT_TRUE(log_.contains("vblksParseError=1")) << c.what;
    EXPECT_FALSE(disk.getFlags() & dfLDM) << c.what;
  }
}

TEST_F(LdmDisk, RecordWalkStaysInsideTheWindow) {
  // A database area of 20 blocks: the window ends two blocks after the
  // database header, so 8 of the 10 records lie inside it.
  LdmLayout layout(kLdmBlocks);
  layout.configSizeBlks = 20;
  auto bytes = bytes_;
  writeLdmDatabase(bytes, layout, simpleAndSpanned(layout));
  {
    TMemoryDisk disk(bytes);
    TLDM ldm(&disk);
    EXPECT_TRUE(ldm.parse());
    EXPECT_TRUE(log_.contains("vblksProcessed=8; vblksSkipped=0; vblksParseError=0"));
    EXPECT_EQ(ldm.disks.size(), 1u);  // Disk2 and the unknown record lie past the window
  }
  // A first record far beyond the window.
  LdmLayout far(kLdmBlocks);
  far.ofsVblk = 0xFFFFFF00u;
  bytes = bytes_;
  writeLdmDatabase(bytes, far, {});
  TMemoryDisk disk(bytes);
  TLDM ldm(&disk);
  log_.clear();
  EXPECT_FALSE(ldm.parse());
  EXPECT_TRUE(log_.contains("vblksProcessed=0"));
}

// --- windows that claim blocks past their disk --------------------------------

// A fuzzed disk: a GPT entry of the dynamic-database type from block 0 to
// 0x1010101010101010. The reader must refuse it before any block of it
// becomes a byte offset (which would overflow); the disk manager goes on as
// the fuzz target drives it.
TEST(LdmPastTheDisk, GptEntryFarPastTheEndIsRefused) {
  LogCapture log;
  auto bytes = readImage(std::string(VANTREL_SOURCE_DIR) + "/tests/disk/data/parttables-ldm-overflow.bin");
  ASSERT_EQ(bytes.size(), 1072u);
  bytes.resize((bytes.size() + 511) / 512 * 512);
  TDiskManager manager;
  auto owned = std::make_unique<TMemoryDisk>(bytes);
  TDisk* disk = owned.get();
  disk->setWhole(true);
  ASSERT_TRUE(manager.addDisk(std::move(owned)));
  disk->scanForPartitions();
  manager.processLDMDisks();
  manager.createFreeSpaceDisks();

  ASSERT_GE(disk->getPartitionCount(), 1);
  EXPECT_EQ(disk->getPartition(0)->getName(), "Part00 (Win_LVM_Meta)");
  EXPECT_TRUE(log.contains("LDM on \"Part00 (Win_LVM_Meta)\" refused: its 1157442765409226769 blocks from block 0 "
                           "lie past the end of \"MemoryDisk\" (3 blocks)"));
  EXPECT_FALSE(disk->getPartitionTableParser()->ldmReader->found());
  EXPECT_FALSE(disk->getFlags() & dfLDM);
  // Reads of the window past the disk fail; they do not wrap around.
  std::vector<uint8_t> block(512);
  EXPECT_FALSE(disk->getPartition(0)->readBlocks(disk->getPartition(0)->getBlockCount() - 1, 1, block.data()));
}

TEST(LdmPastTheDisk, WindowsReachingPastTheirDiskAreRefused) {
  // A disk of 64 blocks; windows by first and last block.
  const struct {
    int64_t first, last;
    bool refused;
  } cases[] = {
      {0, 63, false},
      {60, 63, false},
      {0, 64, true},
      {63, 64, true},
      {1, INT64_MAX - 1, true},
      {INT64_MAX - 1, INT64_MAX, true},
  };
  TMemoryDisk disk(std::vector<uint8_t>(64 * 512));
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%d..%d", c.first, c.last));
    LogCapture log;
    TPartition window("window", &disk, c.first, c.last);
    TLDM ldm(&window);
    EXPECT_FALSE(ldm.parse());  // no database in either case
    EXPECT_EQ(log.contains("LDM on \"window\" refused"), c.refused);
  }
}

}  // namespace
