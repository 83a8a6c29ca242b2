// The ISO 9660 volume on crafted images: which descriptor names the volume,
// logical blocks other than the device's, directories over several sectors,
// and damaged directories (records whose halves disagree, identifiers that
// overrun their record, folders that lead back to a folder above them),
// which end their listing cleanly.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/ranges.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "fs/iso/isoitems.h"
#include "fs/iso/isovolume.h"
#include "tests/fs_iso/isobuilder.h"
#include "tests/fs_iso/isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

std::vector<std::string> childNames(TVolumeItem* folder) {
  if (folder->needsChildren()) folder->addChildren(0);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < folder->children.count(); ++i) names.push_back(folder->children.get(i)->Name);
  return names;
}

TVolumeItem* child(TVolumeItem* folder, const std::string& name) {
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i)
    if (folder->children.get(i)->Name == name) return folder->children.get(i);
  return nullptr;
}

// Primary descriptor at 16, root directory at 20 holding A.TXT (sector 22).
IsoBuilder simpleImage() {
  IsoBuilder b(30);
  b.descriptor(16, 1, "SIMPLE VOLUME   ", 20, 2048);
  b.terminator(17);
  b.directory(20, {selfRecord(20, 2048), parentRecord(20, 2048), dirRecord("A.TXT;1", 22, 5, 0)});
  b.put(22, "hello");
  return b;
}

}  // namespace

TEST(IsoVolume, TheDescriptorThatNamesTheVolume) {
  struct Case {
    const char* what;
    std::function<void(IsoBuilder&)> build;
    bool mounts;
    std::string name;
    bool joliet;
    int64_t root;
    uint8_t lastType;  // the type of the descriptor kept
  } cases[] = {
      {"primary, Joliet and terminator",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.supplementary(17, "%/E", u"J\u00f6liet name", 21, 2048);
         b.terminator(18);
       },
       true, "J\u00f6liet name", true, 21, 2},
      {"primary and terminator",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.terminator(17);
       },
       true, "PRIMARY NAME", false, 20, 255},
      {"a boot record before the primary",
       [](IsoBuilder& b) {
         b.descriptor(16, 0, "", 0, 0);
         b.descriptor(17, 1, "AFTER BOOT", 20, 2048);
         b.terminator(18);
       },
       true, "AFTER BOOT", false, 20, 255},
      {"a supplementary descriptor that is no Joliet",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.supplementary(17, "%/F", u"other", 21, 2048);
         b.terminator(18);
       },
       true, "PRIMARY NAME", false, 21, 2},
      // libarchive's writer at ISO level 4 puts the ISO 9660:1999 descriptor
      // (version 2, no escape sequences, its names bytes without a character
      // set) before the Joliet one; the Joliet names are the ones written.
      {"an ISO 9660:1999 descriptor before the Joliet one",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.descriptor(17, 2, "ENHANCED NAME", 21, 2048);
         b.sector(17)[6] = 2;
         b.supplementary(18, "%/E", u"J\u00f6liet name", 22, 2048);
         b.terminator(19);
       },
       true, "J\u00f6liet name", true, 22, 2},
      {"two supplementary descriptors that are no Joliet",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.supplementary(17, "%/F", u"other", 21, 2048);
         b.supplementary(18, "%/G", u"third", 22, 2048);
         b.terminator(19);
       },
       true, "PRIMARY NAME", false, 21, 2},
      // A damaged Joliet descriptor leaves the primary tree to read.
      {"a Joliet descriptor whose root record is damaged",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.supplementary(17, "%/E", u"J\u00f6liet name", 21, 2048);
         b.sector(17)[156 + 6] ^= 0x40;  // the extent's big-endian half disagrees
         b.terminator(18);
       },
       true, "PRIMARY NAME", false, 20, 2},
      {"a Joliet descriptor of a block size no volume has",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "PRIMARY NAME", 20, 2048);
         b.supplementary(17, "%/E", u"J\u00f6liet name", 21, 2048);
         both16(b.sector(17) + 128, 3000);
         b.terminator(18);
       },
       true, "PRIMARY NAME", false, 20, 2},
      {"no primary descriptor",
       [](IsoBuilder& b) {
         b.supplementary(16, "%/E", u"only joliet", 21, 2048);
         b.terminator(17);
       },
       false, "", false, 0, 0},
      {"no standard identifier", [](IsoBuilder&) {}, false, "", false, 0, 0},
      {"a logical block size no volume has",
       [](IsoBuilder& b) {
         b.descriptor(16, 1, "ODD", 20, 2048, 3000);
         b.terminator(17);
       },
       false, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    IsoBuilder b(30);
    c.build(b);
    b.directory(20, {selfRecord(20, 2048), parentRecord(20, 2048)});
    b.directory(21, {selfRecord(21, 2048), parentRecord(21, 2048)});
    b.directory(22, {selfRecord(22, 2048), parentRecord(22, 2048)});
    TMemoryDisk disk(b.img, 512);
    TISOVolume volume(&disk, nullptr, nullptr);
    EXPECT_EQ(volume.mount(true, false), c.mounts) << c.what;
    EXPECT_EQ(volume.hasFlag(flag_mountSuccess), c.mounts) << c.what;
    if (!c.mounts) continue;
    EXPECT_EQ(volume.Name, c.name) << c.what;
    EXPECT_EQ(volume.jolietNames, c.joliet) << c.what;
    ASSERT_NE(volume.RootItem(), nullptr);
    EXPECT_EQ(volume.RootItem()->getID(), c.root) << c.what;
    EXPECT_EQ(volume.RootItem()->Name, c.name) << c.what;
    EXPECT_TRUE(volume.RootItem()->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
    EXPECT_EQ(volume.volumeDescriptor[0], c.lastType) << c.what;
    EXPECT_EQ(volume.primDescOfs >= 0, true) << c.what;
  }
}

// Extents count in the volume's logical block, whatever the device's block.
TEST(IsoVolume, PositionsCountInTheLogicalBlock) {
  for (const uint16_t lbs : {2048, 512}) {
    const uint32_t per = 2048 / lbs;
    IsoBuilder b(30);
    b.descriptor(16, 1, "LBS", 20 * per, 2048, lbs);
    b.terminator(17);
    b.directory(20, {selfRecord(20 * per, 2048), parentRecord(20 * per, 2048), dirRecord("A.TXT;1", 22 * per, 5, 0),
                     dirRecord("SUB", 21 * per, 2048, 2)});
    b.directory(21, {selfRecord(21 * per, 2048), parentRecord(20 * per, 2048), dirRecord("B.TXT;1", 23 * per, 3, 0)});
    b.put(22, "hello");
    b.put(23, "bye");
    for (const uint32_t deviceBlock : {512u, 2048u}) {
      TMemoryDisk disk(b.img, deviceBlock);
      TISOVolume volume(&disk, nullptr, nullptr);
      ASSERT_TRUE(volume.mount(true, false));
      EXPECT_EQ(volume.logicalBlockSize, lbs);
      TVolumeItem* a = child(volume.RootItem(), "A.TXT");
      ASSERT_NE(a, nullptr) << lbs << "/" << deviceBlock;
      EXPECT_EQ(readItem(a), "hello");
      TVolumeItem* sub = child(volume.RootItem(), "SUB");
      ASSERT_NE(sub, nullptr);
      TVolumeItem* bfile = child(sub, "B.TXT");
      ASSERT_NE(bfile, nullptr);
      EXPECT_EQ(readItem(bfile), "bye");
    }
  }
}

TEST(IsoVolume, ADirectoryOverThreeSectors) {
  IsoBuilder b(40);
  b.descriptor(16, 1, "BIG", 20, 3 * 2048);
  b.terminator(17);
  std::vector<std::vector<uint8_t>> records = {selfRecord(20, 3 * 2048), parentRecord(20, 3 * 2048)};
  for (int i = 0; i < 90; ++i) records.push_back(dirRecord("FILE_WITH_A_LONG_NAME_" + std::to_string(100 + i) + ".TXT;1", 30, 1, 0));
  b.directory(20, records);
  // The third sector holds entries; the fourth belongs to the next directory.
  ASSERT_NE(b.sector(22)[0], 0);
  b.directory(23, {selfRecord(23, 2048), parentRecord(20, 2048), dirRecord("OTHER.TXT;1", 30, 1, 0)});
  TMemoryDisk disk(b.img, 512);

  struct Case {
    int64_t dataLength;
    size_t want;
    const char* what;
  } cases[] = {
      {3 * 2048, 90, "the length known: every sector"},
      {0, 0, "the length unknown: the first sector only"},
      {8 * 2048, 90, "a length too long: the next directory ends it"},
  };
  std::vector<std::unique_ptr<TISOVolumeItem>> firstOnly;
  ASSERT_TRUE(parseDir(&disk, firstOnly, 0, 20 * 2048, TISONames::perRecord));
  ASSERT_GT(firstOnly.size(), 10u);
  ASSERT_LT(firstOnly.size(), 90u);
  cases[1].want = firstOnly.size();
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<TISOVolumeItem>> items;
    EXPECT_TRUE(parseDir(&disk, items, c.dataLength, 20 * 2048, TISONames::perRecord)) << c.what;
    EXPECT_EQ(items.size(), c.want) << c.what;
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i]->Name, "FILE_WITH_A_LONG_NAME_" + std::to_string(100 + i) + ".TXT") << c.what;
  }
}

TEST(IsoVolume, DamagedRecordsEndTheListingCleanly) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"extent halves disagree", [](std::vector<uint8_t>& r) { r[8] ^= 0x40; }},
      {"length halves disagree", [](std::vector<uint8_t>& r) { r[12] ^= 0x01; }},
      {"identifier overruns its record", [](std::vector<uint8_t>& r) { r[32] = 200; }},
      {"record longer than its sector", [](std::vector<uint8_t>& r) { r[0] = 255; }},
  };
  for (const Case& c : cases) {
    IsoBuilder b(30);
    b.descriptor(16, 1, "DAMAGED", 20, 2048);
    b.terminator(17);
    std::vector<uint8_t> bad = dirRecord("BAD.TXT;1", 23, 3, 0);
    c.spoil(bad);
    // The damaged record is the directory's last: "record longer" must cross the sector's end.
    std::vector<std::vector<uint8_t>> records = {selfRecord(20, 2048), parentRecord(20, 2048),
                                                 dirRecord("A.TXT;1", 22, 5, 0)};
    int64_t used = 0;
    for (const auto& r : records) used += static_cast<int64_t>(r.size());
    b.directory(20, records);
    std::memcpy(b.sector(20) + (c.what[0] == 'r' ? 2048 - 100 : used), bad.data(), bad.size());
    b.directory(21, {});
    b.put(22, "hello");
    TMemoryDisk disk(b.img, 512);
    TISOVolume volume(&disk, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false)) << c.what;
    const std::vector<std::string> names = childNames(volume.RootItem());
    EXPECT_EQ(names, std::vector<std::string>{"A.TXT"}) << c.what;
  }
}

// A damaged record hides none of the sound records after it in its sector,
// nor the sectors of the directory after that: a bit flipped in a folder's
// first record (libcdio's malformed2.iso breaks the length of the root's
// self record so) must not lose the folder's whole listing. What the damage
// covers is skipped with a warning; nothing is made up from its bytes.
TEST(IsoVolume, RecordsAfterADamagedOneAreListed) {
  struct Case {
    const char* what;
    size_t damaged;  // which record of the root directory (0 is self)
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"the self record's length", 0, [](std::vector<uint8_t>& r) { r[0] = 2; }},
      {"the self record's extent halves", 0, [](std::vector<uint8_t>& r) { r[8] ^= 0x40; }},
      {"the parent record's length", 1, [](std::vector<uint8_t>& r) { r[0] = 0x11; }},
      {"a file's length halves", 3, [](std::vector<uint8_t>& r) { r[12] ^= 0x01; }},
      {"a file's identifier length", 3, [](std::vector<uint8_t>& r) { r[32] = 200; }},
      {"a file's length byte, too long for its sector", 3, [](std::vector<uint8_t>& r) { r[0] = 255; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsoBuilder b(40);
    b.descriptor(16, 1, "DAMAGED", 20, 2 * 2048);
    b.terminator(17);
    std::vector<std::vector<uint8_t>> records = {selfRecord(20, 2 * 2048), parentRecord(20, 2 * 2048),
                                                 dirRecord("A", 24, 2048, 2), dirRecord("D.TXT;1", 23, 3, 0),
                                                 dirRecord("B.TXT;1", 22, 5, 0)};
    // Records up to near the first sector's end; the second holds LAST.TXT.
    for (int i = 0; i < 38; ++i) records.push_back(dirRecord("FILLER_" + std::to_string(10 + i) + ".TXT;1", 22, 5, 0));
    c.spoil(records[c.damaged]);
    if (c.damaged == 3 && records[3][0] == 255) {
      // The record too long for its sector is the sector's last.
      std::vector<uint8_t> bad = records[3];
      records.erase(records.begin() + 3);
      b.directory(20, records);
      int64_t used = 0;
      for (const auto& r : records) used += static_cast<int64_t>(r.size());
      ASSERT_GT(used + 255, 2048);
      std::memcpy(b.sector(20) + used, bad.data(), bad.size());
    } else {
      b.directory(20, records);
    }
    ASSERT_EQ(b.sector(21)[0], 0);
    b.directory(21, {dirRecord("LAST.TXT;1", 22, 5, 0)});
    b.put(22, "hello");
    b.directory(24, {selfRecord(24, 2048), parentRecord(20, 2 * 2048), dirRecord("C.TXT;1", 22, 5, 0)});
    TMemoryDisk disk(b.img, 512);
    TISOVolume volume(&disk, nullptr, nullptr);
    LogCapture log;
    ASSERT_TRUE(volume.mount(true, false));
    // D.TXT is the damaged file where a file is damaged; the others are all there.
    std::vector<std::string> want = {"A", "D.TXT", "B.TXT"};
    if (c.damaged == 3) want.erase(want.begin() + 1);
    for (int i = 0; i < 38; ++i) want.push_back("FILLER_" + std::to_string(10 + i) + ".TXT");
    want.push_back("LAST.TXT");
    EXPECT_EQ(childNames(volume.RootItem()), want);
    TVolumeItem* a = child(volume.RootItem(), "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(childNames(a), std::vector<std::string>{"C.TXT"});
    EXPECT_EQ(readItem(child(volume.RootItem(), "LAST.TXT")), "hello");
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "damaged directory record")) << log.dump();
  }
}

// A damaged directory can give one name hundreds of thousands of records,
// each flagged as continued: they make one file, listed at once (adding up
// the extents anew for each record kept such a folder open for minutes),
// read to the last byte of its last extent.
TEST(IsoVolume, AFileOfManyExtentsIsListedAtOnce) {
  constexpr int kRecords = 400000;
  constexpr int64_t kPerSector = 2048 / 36;  // records of "F;1" in a sector
  constexpr int64_t kDirSectors = kRecords / kPerSector + 2;
  IsoBuilder b(24 + kDirSectors);
  b.descriptor(16, 1, "EXTENTS", 20, static_cast<uint32_t>(kDirSectors * 2048));
  b.terminator(17);
  b.put(18, "ab");
  std::vector<std::vector<uint8_t>> records = {selfRecord(20, static_cast<uint32_t>(kDirSectors * 2048)),
                                               parentRecord(20, 2048)};
  // Every extent the first byte of sector 18, the last two bytes long.
  for (int i = 0; i < kRecords; ++i) records.push_back(dirRecord("F;1", 18, i + 1 < kRecords ? 1 : 2, i + 1 < kRecords ? 0x80 : 0));
  b.directory(20, records);
  ASSERT_EQ(b.sector(20 + kDirSectors - 1)[0], 0);  // the last sector left for padding
  TMemoryDisk disk(b.img, 2048);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(childNames(volume.RootItem()), std::vector<std::string>{"F"});
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  auto* f = dynamic_cast<TISOVolumeItem*>(volume.RootItem()->children.get(0));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->extents.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(f->getFileSize(), kRecords + 1);
  char tail[4] = {};
  EXPECT_EQ(f->readFileAt(tail, 4, kRecords - 2), 3);
  EXPECT_EQ(std::string(tail, 3), "aab");
}

// A folder whose extent is that of a folder above it would make every walk
// over the tree endless: it is skipped with a warning, and saves and size
// walks end.
TEST(IsoVolume, AFolderLeadingBackIsSkipped) {
  IsoBuilder b(30);
  b.descriptor(16, 1, "LOOPS", 20, 2048);
  b.terminator(17);
  b.directory(20, {selfRecord(20, 2048), parentRecord(20, 2048), dirRecord("SUB", 21, 2048, 2)});
  b.directory(21, {selfRecord(21, 2048), parentRecord(20, 2048), dirRecord("BACK_TO_ROOT", 20, 2048, 2),
                   dirRecord("BACK_TO_SELF", 21, 2048, 2), dirRecord("F.TXT;1", 22, 5, 0)});
  b.put(22, "hello");
  TMemoryDisk disk(b.img, 512);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  LogCapture log;
  TVolumeItem* sub = child(volume.RootItem(), "SUB");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(childNames(sub), std::vector<std::string>{"F.TXT"});
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"BACK_TO_ROOT\" at block 20 repeats the extent of a folder above it"));
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"BACK_TO_SELF\" at block 21 repeats the extent"));

  TVolumeItemList items;
  items.push(volume.RootItem());
  TCalcOverAllSizeParams sizes;
  sizes.recursive = true;
  traverseItemList(items, sizes);
  EXPECT_EQ(sizes.overallCount, 1);
  EXPECT_EQ(sizes.overallSize, 5);
  TempDir out;
  saveFolder(volume.RootItem(), out.path, 1 << 16);
  const Tree saved = folderTree(out.path);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.begin()->first, "LOOPS");
  EXPECT_TRUE(saved.count("LOOPS/SUB/F.TXT"));
}

TEST(IsoVolume, MetadataRangesInDiskBlocks) {
  IsoBuilder b = simpleImage();
  TMemoryDisk disk(b.img, 512);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TRangeCollection ranges;
  EXPECT_FALSE(volume.addMetadataRanges(ranges));
  int64_t left = 0;
  // The primary descriptor (512-byte blocks 64-67) and the root directory (80-83).
  for (const int64_t block : {64, 67, 80, 83}) EXPECT_GE(ranges.findRange(block, left), 0) << block;
  for (const int64_t block : {63, 72, 84, 88}) EXPECT_LT(ranges.findRange(block, left), 0) << block;
}

TEST(IsoVolume, ItemRecordsRoundTrip) {
  TISOVolumeItem item("SPLIT.BIN", false, 0, 22, nullptr);
  item.appendExtent(22, 4096);
  item.appendExtent(21, 1500);
  item.recordingTime = 1614834367;
  EXPECT_EQ(item.getFileSize(), 5596);
  TMemoryStream stream;
  item.WriteToStream(0, 0, stream, nullptr);
  EXPECT_EQ(stream.size(), item.GetStreamSize());
  stream.seek(0, TSeekOrigin::soBeginning);
  TISOVolumeItem back("", false, 0, 0, nullptr);
  back.ReadFromStream(0, 0, stream, nullptr);
  EXPECT_TRUE(back.IsEqual(item));
  EXPECT_EQ(back.extents.size(), 2u);
}

// A saved file takes the volume's one time as its modification and its last
// access (no access time of 1970).
TEST(IsoVolume, SavedFileTakesTheRecordingTimeForBothTimes) {
  TempDir dir("vantrel-isotimes");
  const std::string path = dir / "A.TXT";
  std::ofstream(path) << "x";
  TISOVolumeItem item("A.TXT", false, 1, 22, nullptr);
  item.recordingTime = 1614834367;
  item.PostSave(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);
  EXPECT_EQ(st.st_atime, 1614834367);
}

// genisoimage -apple writes a file's resource fork as an associated file:
// a record of the file's name, flagged 0x04, just before the file's own.
// The name leads to the file's own bytes, in the listing and in a save of
// the folder; the fork stays, after it, and is saved under a name of its own.
TEST(IsoVolume, AnAssociatedFileComesAfterItsFile) {
  IsoBuilder b(30);
  b.descriptor(16, 1, "FORKS", 20, 2048);
  b.terminator(17);
  b.directory(20, {selfRecord(20, 2048), parentRecord(20, 2048), dirRecord("A.TXT;1", 24, 2, 0),
                   dirRecord("FILE.TXT;1", 23, 4, 0x04), dirRecord("FILE.TXT;1", 22, 5, 0),
                   dirRecord("OTHER.TXT;1", 24, 2, 0)});
  b.put(22, "hello");
  b.put(23, "RSRC");
  b.put(24, "ok");
  TMemoryDisk disk(b.img, 512);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* root = volume.RootItem();
  EXPECT_EQ(childNames(root), (std::vector<std::string>{"A.TXT", "FILE.TXT", "FILE.TXT", "OTHER.TXT"}));
  ASSERT_EQ(root->children.count(), 4u);
  EXPECT_EQ(readItem(root->children.get(1)), "hello");
  EXPECT_EQ(readItem(root->children.get(2)), "RSRC");

  TempDir out;
  EXPECT_EQ(saveFolder(root, out.path, 1 << 16), 0);
  EXPECT_EQ(readText(out.path + "/FORKS/FILE.TXT"), "hello");
  const Tree saved = folderTree(out.path + "/FORKS");
  EXPECT_EQ(saved.size(), 4u);
  size_t forks = 0;
  for (const auto& [path, e] : saved) forks += e.size == 4 ? 1 : 0;
  EXPECT_EQ(forks, 1u);
}

// A folder listed by two directories: shown once, where it was met first.
// Otherwise a chain of such directories lets a small image make a tree of
// millions of paths.
TEST(IsoVolume, AFolderListedTwiceIsShownOnce) {
  IsoBuilder b(30);
  b.descriptor(16, 1, "TWICE", 20, 2048);
  b.terminator(17);
  b.directory(20, {selfRecord(20, 2048), parentRecord(20, 2048), dirRecord("A", 21, 2048, 2),
                   dirRecord("B", 22, 2048, 2)});
  b.directory(21, {selfRecord(21, 2048), parentRecord(20, 2048), dirRecord("X", 23, 2048, 2)});
  b.directory(22, {selfRecord(22, 2048), parentRecord(20, 2048), dirRecord("X_AGAIN", 23, 2048, 2),
                   dirRecord("F.TXT;1", 24, 5, 0)});
  b.directory(23, {selfRecord(23, 2048), parentRecord(21, 2048), dirRecord("INNER.TXT;1", 24, 5, 0)});
  b.put(24, "inner");
  TMemoryDisk disk(b.img, 512);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  LogCapture log;
  TVolumeItem* a = child(volume.RootItem(), "A");
  TVolumeItem* bfolder = child(volume.RootItem(), "B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(bfolder, nullptr);
  EXPECT_EQ(childNames(a), std::vector<std::string>{"X"});
  EXPECT_EQ(childNames(bfolder), std::vector<std::string>{"F.TXT"});
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"X_AGAIN\" at block 23 is listed in another folder already"));
  // Listed again (a view that dropped the children), A keeps its folder.
  a->clearChildren();
  EXPECT_EQ(childNames(a), std::vector<std::string>{"X"});
  EXPECT_EQ(childNames(child(a, "X")), std::vector<std::string>{"INNER.TXT"});
}

// The automount tries ISO on every disk: one that ends before the
// descriptors (a partition or image of a few sectors, such as blkid's test
// images of LUKS headers or a cramfs of 4 KiB) is no ISO volume and no
// failure, while a disk large enough whose descriptor cannot be read still
// says so.
TEST(IsoVolume, ADiskEndingBeforeTheDescriptorsIsNoIsoAndNoError) {
  for (const size_t bytes : {size_t{512}, size_t{4096}, size_t{16 * 2048}, size_t{17 * 2048 - 512}}) {
    SCOPED_TRACE(bytes);
    LogCapture log;
    TMemoryDisk disk(std::vector<uint8_t>(bytes), 512);
    TISOVolume volume(&disk, nullptr, nullptr);
    EXPECT_FALSE(volume.mount(true, false));
    EXPECT_FALSE(volume.hasFlag(flag_mountSuccess));
    EXPECT_EQ(readerProblems(log), 0);
  }
  // A volume whose first block lies further on: the descriptor's place counts from there.
  IsoBuilder b(30);
  b.descriptor(16, 1, "SHIFTED", 20, 2048);
  b.terminator(17);
  b.directory(20, {selfRecord(20, 2048), parentRecord(20, 2048)});
  std::vector<uint8_t> shifted(2048, 0);
  shifted.insert(shifted.end(), b.img.begin(), b.img.end());
  TMemoryDisk whole(shifted, 512);
  TISOVolume atStart(&whole, nullptr, nullptr);
  EXPECT_FALSE(atStart.mount(true, false));
  TISOVolume further(&whole, nullptr, nullptr);
  further.setDiskOffset(2048);
  EXPECT_TRUE(further.mount(true, false));
  EXPECT_EQ(further.Name, "SHIFTED");
  shifted.resize(2048 + 16 * 2048);
  TMemoryDisk cut(shifted, 512);
  LogCapture log;
  TISOVolume past(&cut, nullptr, nullptr);
  past.setDiskOffset(2048);
  EXPECT_FALSE(past.mount(true, false));
  EXPECT_EQ(readerProblems(log), 0);

  // Inside the disk a descriptor that cannot be read is an error.
  class Unreadable : public TMemoryDisk {
   public:
    using TMemoryDisk::TMemoryDisk;

   protected:
    bool readBlocksImpl(int64_t, int64_t, void*) override { return false; }
  } unreadable(b.img, 512);
  TISOVolume failing(&unreadable, nullptr, nullptr);
  EXPECT_FALSE(failing.mount(true, false));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "error reading ISO volume descriptor"));
}
