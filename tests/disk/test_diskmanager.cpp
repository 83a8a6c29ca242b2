// The disk list: adding images, refusing duplicates, visiting, finding by
// source name, free-space areas, the tree model and its log dump.
#include <gtest/gtest.h>

#include <stdexcept>

#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "disk/vmdkdisk.h"
#include "disktestutil.h"
#include "imagetestutil.h"
#include "parttabletestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Runs the fixture script with the kind and the target path and returns that path. The exit code
// is checked with EXPECT because gtest's ASSERT macros need a function returning void. A failed
// script is therefore reported here together with its output, while the caller still gets the path
// and stops at its own null check.
std::string makeFixture(TempDir& dir, const std::string& kind, const std::string& name) {
  const std::string image = dir.file(name);
  std::string out;
  const int rc =
      runProgram({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/diskmanager.sh", kind, image}, out);
  EXPECT_EQ(rc, 0) << "fixture " << kind << " failed:\n" << out;
  return image;
}

// A memory disk standing for one of the machine's disks or volumes.
std::unique_ptr<TMemoryDisk> memDisk(const std::string& name, int64_t blocks, TDiskFlags flags) {
  // The vector zero-fills its bytes, so the disk starts out without any partition table. The count
  // is widened to size_t before the multiplication; 100000 blocks really take 51,200,000 bytes of
  // memory.
  auto d = std::make_unique<TMemoryDisk>(std::vector<uint8_t>(static_cast<size_t>(blocks) * 512), 512);
  d->setName(name);
  d->setFlags(flags);
  return d;
}

// Adds a partition covering first to last, both inclusive, and hands its ownership to the disk.
// The returned pointer is only borrowed, for use while the disk keeps the partition.
TPartition* addPart(TDisk* disk, const std::string& name, int64_t first, int64_t last, TDiskFlags flags) {
  auto p = std::make_unique<TPartition>(name, disk, first, last);
  // The kind is OR-ed in, so flags the TPartition constructor may have set are kept.
  p->setFlags(p->getFlags() | flags);
  // Taken before the move below, which leaves p null.
  TPartition* raw = p.get();
  std::unique_ptr<TDisk> asDisk = std::move(p);
  EXPECT_TRUE(disk->addPartition(std::move(asDisk)));
  return raw;
}

// A block range with both ends inclusive: {0, 2047} is 2048 blocks. The equality operator lets
// whole vectors of areas be compared in one EXPECT_EQ.
struct Area {
  int64_t first, last;
  bool operator==(const Area& o) const { return first == o.first && last == o.last; }
};
// gtest picks this up to print areas as 0..2047 in a failure message instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Area& a) { return os << a.first << ".." << a.last; }

// Collects the free-space partitions in the disk's own partition order, so the expected lists in
// the tests also check that order. A kind of 0 takes every area. Otherwise one shared flag bit is
// enough, so an area carrying two kinds shows up in the view of either.
std::vector<Area> freeAreas(TDisk* disk, TDiskFlags kind = 0) {
  std::vector<Area> out;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    // Volumes added as plain memory disks are no TPartition; the cast gives null for them and they
    // are skipped.
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    if (p && (p->getFlags() & dfFreeSpace) && (kind == 0 || (p->getFlags() & kind))) out.push_back({p->firstBlock, p->lastBlock});
  }
  return out;
}

}  // namespace

TEST(DiskManager, AddsAnImageOnceAndRefusesTheSecondAddOfTheSameFile) {
  LogCapture log;
  TempDir dir;
  const std::string image = makeFixture(dir, "mbr2", "two.img");
  // Declared after dir, so it is destroyed first and its disks are let go before the directory
  // object is.
  TDiskManager manager;

  TDisk* disk = manager.addImageDisk(image, true, true);
  ASSERT_NE(disk, nullptr);
  // The ID uses only the file name, while the source name keeps the full path. That keeps the
  // expected ID independent of where the temporary directory lies.
  EXPECT_EQ(disk->getID(), "ImageDisk_two.img");
  EXPECT_EQ(disk->getSourceName(), image);
  EXPECT_TRUE(disk->isWhole());
  EXPECT_EQ(disk->getPartitionCount(), 2);
  EXPECT_TRUE(log.contains("addImageDisk: " + image));
  EXPECT_TRUE(log.contains("addDisk: ID=ImageDisk_two.img"));
  EXPECT_TRUE(log.contains("image has partitions"));

  // Emptied so that the next check can only match a message from the second add.
  log.clear();
  EXPECT_EQ(manager.addImageDisk(image, true, true), nullptr);
  EXPECT_TRUE(log.contains("addDisk - ID=ImageDisk_two.img already exists with name Image file (two.img)"));
  EXPECT_EQ(manager.getDiskCount(), 1);
  EXPECT_EQ(manager.getDisk(0), disk);
  // The listed disk is untouched by the refused one: still open once and readable.
  EXPECT_EQ(disk->getLockCount(), 1u + 2u);  // its own open and one per partition
  std::vector<uint8_t> block(512);
  EXPECT_TRUE(disk->readBlocks(0, 1, block.data()));
  // Byte 510 is the first byte of the 55 AA signature closing an MBR. The buffer started as zeros,
  // so the value proves that the read delivered data.
  EXPECT_EQ(block[510], 0x55);

  // Without a partition scan an image without partitions is listed as it is.
  const std::string plain = dir.file("plain.img");
  writeFile(plain, std::vector<uint8_t>(64 * 512, 0));
  TDisk* second = manager.addImageDisk(plain, false, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getPartitionCount(), 0);
  EXPECT_EQ(manager.getDiskCount(), 2);
}

TEST(DiskManager, AMissingImageFileIsNotListed) {
  LogCapture log;
  TempDir dir;
  TDiskManager manager;
  // The caller learns of the failure only through the null result; the reason goes to the log.
  EXPECT_EQ(manager.addImageDisk(dir.file("nothing.img"), true, true), nullptr);
  EXPECT_EQ(manager.getDiskCount(), 0);
  EXPECT_TRUE(log.contains("cannot be opened"));
}

TEST(DiskManager, AddsASpannedSetNumberedByTheManager) {
  LogCapture log;
  TempDir dir;
  const std::string a = makeFixture(dir, "mbr2", "a.img");
  const std::string b = dir.file("b.img");
  writeFile(b, patternBytes(64, 512));
  TDiskManager manager;
  // Asking uses the number up: this call takes 1, which is why the set below carries 2 in its ID.
  EXPECT_EQ(manager.nextDiskNumber(), 1);

  TDisk* set = manager.addSpannedImageDisk({a, b}, true);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(log.contains("addSpannedImageDisk: " + a + " | " + b + " | "));
  EXPECT_EQ(set->getID(), "SpannedDisk_2(a.img; b.img)");
  EXPECT_EQ(set->getSubDiskCount(), 2);
  // The 32768 blocks are the 16 MiB of a.img alone at 512 bytes each; b.img adds nothing to the
  // count while member 0 is shown.
  EXPECT_EQ(set->getBlockCount(), 32768) << "member 0 is shown";
  EXPECT_EQ(set->getPartitionCount(), 2);
  EXPECT_TRUE(set->isWhole());
  EXPECT_EQ(manager.getDiskByID("SpannedDisk_2(a.img; b.img)"), set);

  // A set whose member cannot be opened is not listed.
  EXPECT_EQ(manager.addSpannedImageDisk({a, dir.file("missing.img")}, true), nullptr);
  EXPECT_EQ(manager.getDiskCount(), 1);
}

TEST(DiskManager, AddsAVMDKByItsExtensionInAnyCaseWhenAsked) {
  TempDir dir;
  // The upper-case extension is deliberate: detection must not depend on case.
  const std::string vmdk = makeFixture(dir, "vmdk", "disk.VMDK");
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(vmdk, true, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(dynamic_cast<TVmdkDisk*>(disk), nullptr);
  // This is the size of the disk described by the VMDK, not of the file holding it.
  EXPECT_EQ(disk->getBlockCount(), 32768);
  EXPECT_EQ(disk->getPartitionCount(), 2);

  // Without detection the file is a plain image of its own bytes.
  TDiskManager plain;
  TDisk* raw = plain.addImageDisk(vmdk, true, false);
  ASSERT_NE(raw, nullptr);
  EXPECT_NE(dynamic_cast<TImageDisk*>(raw), nullptr);
  // The scan was asked for here too, but it looks at the container file's own bytes, where no
  // partition table is found.
  EXPECT_EQ(raw->getPartitionCount(), 0);

  // A file that only bears the name is refused and not listed.
  const std::string fake = dir.file("fake.vmdk");
  writeFile(fake, std::vector<uint8_t>(4096, 'x'));
  // With detection on, the extension decides how the file is opened. Content that is no VMDK leads
  // to a refusal, not to a fallback as a plain image.
  EXPECT_EQ(manager.addImageDisk(fake, true, true), nullptr);
  EXPECT_EQ(manager.getDiskCount(), 1);
}

TEST(DiskManager, ForEachDiskVisitsEachDiskThenItsPartitions) {
  TDiskManager manager;
  auto a = memDisk("A", 4096, dfisWhole);
  addPart(a.get(), "a1", 10, 19, 0);
  addPart(a.get(), "a2", 20, 29, 0);
  auto b = memDisk("B", 4096, dfisWhole);
  auto c = memDisk("C", 4096, dfisWhole);
  addPart(c.get(), "c1", 100, 199, 0);
  // The loop goes over pointers because a unique_ptr cannot be copied into an initializer list.
  // Moving through them leaves a, b and c null afterwards.
  for (auto* d : {&a, &b, &c}) {
    std::unique_ptr<TDisk> asDisk = std::move(*d);
    ASSERT_TRUE(manager.addDisk(std::move(asDisk)));
  }

  std::vector<std::string> seen;
  // A null answer means the walk ran to its end without the visitor returning false.
  EXPECT_EQ(manager.forEachDisk([&](TDisk* d) {
    seen.push_back(d->getName());
    return true;
  }),
            nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "a1", "a2", "B", "C", "c1"}));

  // The first item answered false for ends the walk and is answered.
  seen.clear();
  TDisk* stop = manager.forEachDisk([&](TDisk* d) {
    seen.push_back(d->getName());
    // A, a1 and a2 are visited, then the walk stops inside the first disk, so B and C are never
    // reached and three names are recorded.
    return d->getName() != "a2";
  });
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->getName(), "a2");
  EXPECT_EQ(seen.size(), 3u);

  // An exception ends the visit of that disk only.
  seen.clear();
  EXPECT_EQ(manager.forEachDisk([&](TDisk* d) {
    seen.push_back(d->getName());
    // Thrown at a1, this costs only the visit of a2; the walk goes on with B. The result stays
    // null, so a caller cannot tell from it that a visitor failed.
    if (d->getName() == "a1") throw std::runtime_error("visitor failed");
    return true;
  }),
            nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "a1", "B", "C", "c1"}));
}

TEST(DiskManager, FindsDisksByIDAndBySourceNameLookingAtPartitionsBeforeTheNextDisk) {
  TempDir dir;
  const std::string image = makeFixture(dir, "mbr2", "src.img");
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 2);
  auto other = memDisk("other", 64, dfisWhole);
  std::unique_ptr<TDisk> asDisk = std::move(other);
  ASSERT_TRUE(manager.addDisk(std::move(asDisk)));

  EXPECT_EQ(manager.findDiskBySourceName(image), disk);
  TDisk* part = disk->getPartition(1);
  // A partition has a source name of its own, and the search has to descend into the image disk to
  // find it.
  EXPECT_EQ(manager.findDiskBySourceName(part->getSourceName()), part);
  EXPECT_EQ(manager.findDiskBySourceName(manager.getDisk(1)->getSourceName()), manager.getDisk(1));
  EXPECT_EQ(manager.findDiskBySourceName("/no/such/source"), nullptr);
  EXPECT_EQ(manager.getDiskByID("ImageDisk_src.img"), disk);
  EXPECT_EQ(manager.getDiskByID("ImageDisk_other.img"), nullptr);
  // Two disks are listed, so 2 is the first index past the end. Indexes out of range on either
  // side give null.
  EXPECT_EQ(manager.getDisk(2), nullptr);
  EXPECT_EQ(manager.getDisk(-1), nullptr);

  // Drops the memory disk, which was added last. The pointers disk and part are borrowed from the
  // list and are not used from here on.
  manager.removeLastDisk();
  EXPECT_EQ(manager.getDiskCount(), 1);
  manager.removeAllDisks();
  EXPECT_EQ(manager.getDiskCount(), 0);
}

TEST(DiskManager, FreeSpaceOfAnSfdiskImageIsTheGapBeforeTheFirstAndAfterTheLastPartition) {
  LogCapture log;
  TempDir dir;
  const std::string image = makeFixture(dir, "freespace", "big.img");
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getBlockCount(), 3000000);
  ASSERT_EQ(disk->getPartitionCount(), 2);

  // Areas are created only on this call, not while the image is added: the count is 2 before it
  // and 4 after it.
  manager.createFreeSpaceDisks();
  // The partitions lie within 2048..2097151. The last area ends at 2999999 because 3000000 blocks
  // are numbered from 0.
  EXPECT_EQ(freeAreas(disk), (std::vector<Area>{{0, 2047}, {2097152, 2999999}}));
  EXPECT_EQ(disk->dominantPartitionKind, dfMBRpart);
  // Sorted by start, each area an MBR-kind free-space partition named by its blocks.
  ASSERT_EQ(disk->getPartitionCount(), 4);
  EXPECT_EQ(disk->getPartition(0)->getName(), "Free space 0->2047");
  EXPECT_EQ(disk->getPartition(3)->getName(), "Free space 2097152->2999999");
  // Masking with the three flags and comparing with the same three demands that all of them are
  // set, while other flags may be present.
  EXPECT_EQ(disk->getPartition(0)->getFlags() & (dfMBRpart | dfFreeSpace | dfImage), dfMBRpart | dfFreeSpace | dfImage);
  EXPECT_TRUE(log.contains("creating free space disk from 0->2047"));
  EXPECT_TRUE(log.contains("creating last free space partition from 2097152->2999999"));
  EXPECT_TRUE(log.contains("creating free space extra-disks done"));

  // A second pass adds nothing: the areas are refused as listed already.
  manager.createFreeSpaceDisks();
  EXPECT_EQ(disk->getPartitionCount(), 4);
}

TEST(DiskManager, FreeSpaceRulesPerKindAndAtTheEdges) {
  struct Case {
    const char* what;
    int64_t gapBetween;  // blocks between the two partitions
    int64_t tail;        // blocks after the second partition
    std::vector<Area> expected;
  };
  // 1 MiB is 2048 blocks: a gap between partitions needs 2048 blocks, a trailing area 2047.
  const Case cases[] = {
      {"gap of min-1 between gives none", 2047, 0, {}},
      {"gap of min between gives one", 2048, 0, {{5000, 7047}}},
      {"tail of min-1 gives one", 0, 2047, {{9000, 11046}}},
      {"tail of min-2 gives none", 0, 2046, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDiskManager manager;
    // p1 always fills 0..4999, so no leading area can appear. With a gap of 2048 the second
    // partition starts at 7048, which leaves 5000..7047 free.
    const int64_t secondStart = 5000 + c.gapBetween;
    const int64_t secondEnd = secondStart + 3999;
    // The size is one more than the last block number. With no gap p2 is 5000..8999; a tail of
    // 2047 then makes 11047 blocks, and the free area is 9000..11046.
    auto disk = memDisk("d", secondEnd + 1 + c.tail, dfisWhole | dfMBR);
    addPart(disk.get(), "p1", 0, 4999, dfMBRpart);
    addPart(disk.get(), "p2", secondStart, secondEnd, dfMBRpart);
    TDisk* raw = disk.get();
    std::unique_ptr<TDisk> asDisk = std::move(disk);
    ASSERT_TRUE(manager.addDisk(std::move(asDisk)));
    manager.createFreeSpaceDisks();
    EXPECT_EQ(freeAreas(raw), c.expected);
  }
}

// A damaged table's partition may end near the largest block number: there
// is no room after it, and asking must not overflow.
TEST(DiskManager, FreeSpaceAfterAPartitionEndingAtTheLastBlockNumber) {
  TDiskManager manager;
  auto disk = memDisk("d", 100000, dfisWhole | dfMBR);
  addPart(disk.get(), "p1", 2048, 9999, dfMBRpart);
  // Only 18 more fits into an int64_t after this end, so adding a minimum size of about 2048
  // blocks to it would be signed overflow, which is undefined in C++.
  addPart(disk.get(), "p2", 50000, INT64_MAX - 18, dfMBRpart);
  TDisk* raw = disk.get();
  std::unique_ptr<TDisk> asDisk = std::move(disk);
  ASSERT_TRUE(manager.addDisk(std::move(asDisk)));
  manager.createFreeSpaceDisks();
  // The gaps before each partition are still found: the bad end of p2 suppresses only the trailing
  // area.
  EXPECT_EQ(freeAreas(raw), (std::vector<Area>{{0, 2047}, {10000, 49999}}));
}

TEST(DiskManager, FreeSpaceIsComputedPerPartitionKindAndForVolumesOnTheirParent) {
  LogCapture log;
  TDiskManager manager;
  auto disk = memDisk("both", 100000, dfisWhole | dfMBR | dfLDM | dfOSdisk);
  addPart(disk.get(), "mbr", 2048, 9999, dfMBRpart);
  addPart(disk.get(), "ldm1", 20000, 29999, dfLDMpart);
  addPart(disk.get(), "ldm2", 40000, 99999, dfLDMpart);
  // A volume of the machine placed on its disk: no TPartition, its start is parentBaseBlock.
  auto volume = memDisk("vol", 10000, dfOSpart);
  // With its 10000 blocks the volume covers 50000..59999 of the disk.
  volume->parentBaseBlock = 50000;
  std::unique_ptr<TDisk> v = std::move(volume);
  ASSERT_TRUE(disk->addPartition(std::move(v)));
  // A volume without a known start is passed over.
  auto unplaced = memDisk("unplaced", 10000, dfOSpart);
  std::unique_ptr<TDisk> u = std::move(unplaced);
  ASSERT_TRUE(disk->addPartition(std::move(u)));

  TDisk* raw = disk.get();
  std::unique_ptr<TDisk> asDisk = std::move(disk);
  ASSERT_TRUE(manager.addDisk(std::move(asDisk)));
  // Neither a disk that is not whole nor a RAID disk gets areas.
  auto part = memDisk("notwhole", 100000, dfMBR);
  addPart(part.get(), "x", 50000, 50999, dfMBRpart);
  auto raid = memDisk("raid", 100000, dfisWhole | dfMBR | dfRAID);
  addPart(raid.get(), "y", 50000, 50999, dfMBRpart);
  TDisk* partRaw = part.get();
  TDisk* raidRaw = raid.get();
  std::unique_ptr<TDisk> p1 = std::move(part);
  std::unique_ptr<TDisk> p2 = std::move(raid);
  ASSERT_TRUE(manager.addDisk(std::move(p1)));
  ASSERT_TRUE(manager.addDisk(std::move(p2)));

  manager.createFreeSpaceDisks();
  // Each kind sees only its own partitions. For the MBR kind everything after 9999 counts as free,
  // although the LDM partitions lie there.
  EXPECT_EQ(freeAreas(raw, dfMBRpart), (std::vector<Area>{{0, 2047}, {10000, 99999}}));
  // ldm2 ends on the disk's last block, 99999, so this kind has no trailing area.
  EXPECT_EQ(freeAreas(raw, dfLDMpart), (std::vector<Area>{{0, 19999}, {30000, 39999}}));
  EXPECT_EQ(freeAreas(raw, dfOSpart), (std::vector<Area>{{0, 49999}, {60000, 99999}}));
  EXPECT_TRUE(log.contains("creating last free space disk from 60000->99999"));
  EXPECT_EQ(raw->dominantPartitionKind, dfLDMpart);
  EXPECT_TRUE(freeAreas(partRaw).empty());
  EXPECT_TRUE(freeAreas(raidRaw).empty());
}

// A mounted volume lies on its table's partition, so the table's kind and the
// volumes' kind see the same gaps: each stretch is listed once, in both views,
// and the disk list of a healthy disk logs no warning.
TEST(DiskManager, FreeSpaceSharedByTheTableAndItsMountedVolumesIsListedOnceWithoutWarning) {
  struct Case {
    const char* what;
    TDiskFlags tableDisk, tablePart;
  };
  const Case cases[] = {{"MBR", dfMBR, dfMBRpart}, {"GPT", dfGUID, dfGUIDpart}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case, so that the warning and error counts belong to one table kind
    // only.
    LogCapture log;
    TDiskManager manager;
    auto disk = memDisk("d", 100000, dfisWhole | c.tableDisk | dfOSdisk);
    addPart(disk.get(), "p1", 2048, 49999, c.tablePart);
    addPart(disk.get(), "p2", 50000, 89999, c.tablePart);
    // Both partitions mounted: the volumes sit exactly on them.
    for (int64_t start : {int64_t{2048}, int64_t{50000}}) {
      // The sizes match the partitions exactly: 49999 - 2048 + 1 = 47952 and 89999 - 50000 + 1 =
      // 40000.
      auto volume = memDisk("vol" + std::to_string(start), start == 2048 ? 47952 : 40000, dfOSpart);
      volume->parentBaseBlock = start;
      std::unique_ptr<TDisk> v = std::move(volume);
      ASSERT_TRUE(disk->addPartition(std::move(v)));
    }
    TDisk* raw = disk.get();
    std::unique_ptr<TDisk> asDisk = std::move(disk);
    ASSERT_TRUE(manager.addDisk(std::move(asDisk)));

    manager.createFreeSpaceDisks();
    // p2 follows p1 directly, so only the two ends of the disk are free. The leading 2048 blocks
    // are just enough to count.
    const std::vector<Area> gaps{{0, 2047}, {90000, 99999}};
    // Read without a kind filter, the list would show four entries if table and volumes each got
    // their own copies. The two filtered checks below then show that each area carries both kinds.
    EXPECT_EQ(freeAreas(raw), gaps) << "each free stretch once";
    EXPECT_EQ(freeAreas(raw, c.tablePart), gaps);
    EXPECT_EQ(freeAreas(raw, dfOSpart), gaps);
    EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
    EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
    EXPECT_FALSE(log.contains("already in list"));
  }
}

TEST(DiskManagerTreeModel, AnswersTextsChildrenAndIcons) {
  TDiskManager manager;
  TDiskManagerTreeModel model(&manager, true, true);
  EXPECT_EQ(model.getRoot(), &manager);
  // The root counts as a leaf while the manager is empty; once disks are added the same question
  // is answered with false.
  EXPECT_TRUE(model.isLeaf(&manager));
  std::string text;
  model.getText(&manager, text);
  EXPECT_EQ(text, "Disks");

  auto fixed = memDisk("fixed", 2048, dfisWhole);
  fixed->setDiskType(TDiskType::Fixed);
  TPartition* part = addPart(fixed.get(), "p", 100, 199, 0);
  // Marking the partition lost is what puts the l into its attribute text below.
  part->setLost(true);
  TDisk* fixedRaw = fixed.get();
  auto unnamed = memDisk("", 4, 0);
  TDisk* unnamedRaw = unnamed.get();
  std::unique_ptr<TDisk> d1 = std::move(fixed);
  std::unique_ptr<TDisk> d2 = std::move(unnamed);
  ASSERT_TRUE(manager.addDisk(std::move(d1)));
  ASSERT_TRUE(manager.addDisk(std::move(d2)));

  EXPECT_FALSE(model.isLeaf(&manager));
  EXPECT_EQ(model.getChildCount(&manager), 2);
  EXPECT_EQ(model.getChild(&manager, 0), fixedRaw);
  EXPECT_EQ(model.getChild(&manager, 2), nullptr);
  EXPECT_FALSE(model.isLeaf(fixedRaw));
  EXPECT_EQ(model.getChildCount(fixedRaw), 1);
  EXPECT_EQ(model.getChild(fixedRaw, 0), part);
  EXPECT_TRUE(model.isLeaf(part));
  EXPECT_EQ(model.getChildCount(part), 0);
  EXPECT_TRUE(model.isLeaf(unnamedRaw));

  // Name, size, type, then the attributes without separators.
  model.getText(fixedRaw, text);
  // 2048 blocks of 512 bytes make 1.00Mb. The w comes from the whole flag, and nothing follows
  // mnt= for this memory disk.
  EXPECT_EQ(text, "fixed, 1.00Mb (Fixed), attr=wmnt=");
  model.getText(part, text);
  // Blocks 100 to 199 are 100 blocks, or 51200 bytes, which is 50.00Kb.
  EXPECT_EQ(text, "p, 50.00Kb (Unknown), attr=lmnt=");
  model.getText(unnamedRaw, text);
  // An empty name is shown as Unknown; the second Unknown is the disk type, which was never set.
  EXPECT_EQ(text, "Unknown, 2.00Kb (Unknown), attr=mnt=");
  TDiskManagerTreeModel plain(&manager, false, false);
  plain.getText(fixedRaw, text);
  EXPECT_EQ(text, "fixed, 1.00Mb");
  // The text still holds the previous answer, so this also checks that a null node overwrites it
  // with an empty string.
  plain.getText(nullptr, text);
  EXPECT_EQ(text, "");

  EXPECT_EQ(model.getImageIndex(fixedRaw, false), 9);
  EXPECT_EQ(model.getImageIndex(part, false), 14);
  EXPECT_EQ(model.getImageIndex(unnamedRaw, false), 13);
  EXPECT_EQ(model.getImageIndex(&manager, false), 11);
  EXPECT_EQ(model.getStateIndex(fixedRaw, 0), 0);
}

TEST(DiskManagerTreeModel, DumpsTheDiskTreeIntoTheLog) {
  TempDir dir;
  const std::string image = makeFixture(dir, "mbr2", "tree.img");
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, true);
  ASSERT_NE(disk, nullptr);
  auto fixed = memDisk("fixed", 2048, dfisWhole);
  fixed->setDiskType(TDiskType::Fixed);
  std::unique_ptr<TDisk> asDisk = std::move(fixed);
  ASSERT_TRUE(manager.addDisk(std::move(asDisk)));

  // Capturing starts only after both disks are added, so their own messages stay out of the dump.
  LogCapture log;
  manager.dumpDiskTree();
  std::vector<std::string> dump;
  bool inside = false;
  for (const auto& l : log.texts()) {
    // The title line opens the section. It also contains dashes, so the filter below keeps it as
    // the first entry; of the lines after it only tree nodes and dashed rules are kept.
    if (l.find("-----------tree model dump-----------") != std::string::npos) inside = true;
    if (inside && (l.find("+-[") != std::string::npos || l.find("------") != std::string::npos)) dump.push_back(l);
  }
  // The numbers in brackets are the path from the root, each level counted from 0: 0.0.1 is the
  // second partition of the first disk. Every level is indented by two more spaces.
  const std::vector<std::string> expected = {
      "-----------tree model dump-----------",
      "+-[0]- Disks",
      "  +-[0.0]- Image file (tree.img), 16.00Mb (Unknown), attr=wmnt=" + image,
      "    +-[0.0.0]- Part00 (Linux_Data), 4.00Mb (Unknown), attr=mnt=",
      "    +-[0.0.1]- Part01 (Linux_Data), 10.00Mb (Unknown), attr=mnt=",
      "  +-[0.1]- fixed, 1.00Mb (Fixed), attr=wmnt=",
      "-------------------------------------",
  };
  // Must be an ASSERT, since the loop below indexes dump by the size of expected.
  ASSERT_EQ(dump.size(), expected.size()) << ::testing::PrintToString(log.texts());
  // Matched as a substring, so a prefix added by the logger does no harm, and text following an
  // expected line is not checked.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NE(dump[i].find(expected[i]), std::string::npos) << dump[i];
}

TEST(DiskManager, NextDiskNumberCountsFromOne) {
  TDiskManager manager;
  EXPECT_EQ(manager.nextDiskNumber(), 1);
  EXPECT_EQ(manager.nextDiskNumber(), 2);
}

TEST(DiskManager, RAIDDisksAreWholeOnlyWithPartitions) {
  LogCapture log;
  TDiskManager manager;
  // The whole flag is set here on purpose: addRAIDDisk has to take it away again when the scan
  // finds no partitions.
  auto empty = memDisk("raidA", 64, dfisWhole | dfRAID);
  TDisk* added = manager.addRAIDDisk(std::move(empty), true);
  ASSERT_NE(added, nullptr);
  EXPECT_FALSE(added->isWhole());
  EXPECT_TRUE(log.contains("addRAIDDisk: raidA"));

  TempDir dir;
  const std::string image = makeFixture(dir, "mbr2", "raid.img");
  std::vector<uint8_t> bytes = readFile(image);
  // The image's bytes are served from memory, and no flags are set. The whole flag checked below
  // therefore comes from the add itself, after it found the two partitions.
  auto withTable = std::make_unique<TMemoryDisk>(std::move(bytes), 512);
  withTable->setName("raidB");
  TDisk* b = manager.addRAIDDisk(std::move(withTable), true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getPartitionCount(), 2);
  EXPECT_TRUE(b->isWhole());
  EXPECT_TRUE(log.contains("RAID has partitions"));
}
