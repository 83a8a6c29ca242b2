// The ISO 9660 reader on images of three independent writers, genisoimage,
// xorriso and libarchive's (the kernel writes no ISO 9660), built by
// tests/fixtures/iso_fixtures.sh: volume names, trees compared path for path
// with osirrox's extraction (kinds, sizes, bytes, times) and with isoinfo's
// listing (sizes, extents), saves, the newest session of a multi-session
// image, a file in two extents, and a volume on a device of 512-byte blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/iso/isovolume.h"
#include "tests/common/quietlistener.h"
#include "tests/fs_iso/isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct Mounted {
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TISOVolume> volume;
};

Mounted mountPath(const std::string& path, uint32_t blockSize) {
  Mounted m;
  m.disk = std::make_unique<TMemoryDisk>(readBytes(path), blockSize);
  m.volume = std::make_unique<TISOVolume>(m.disk.get(), nullptr, nullptr);
  EXPECT_TRUE(m.volume->mount(true, false)) << path;
  return m;
}

Mounted mountImage(const std::string& name, uint32_t blockSize) { return mountPath(fixture(name), blockSize); }

const char* const kImages[] = {"joliet", "primary", "xorriso", "twosession", "multiextent", "level4"};

}  // namespace

TEST(IsoImages, VolumeNames) {
  struct Case {
    const char* image;
    std::string name;
    bool joliet;
  } cases[] = {
      // Joliet keeps 16 characters of the 23 given; the primary name has all.
      {"joliet", "Vantrel ISO Joli", true},
      {"primary", "PRIMARY_ONLY", false},
      {"xorriso", "XORRISO_VOL", true},
      {"twosession", "SESSION_TWO", true},
      {"multiextent", "MULTI_EXTENT", false},
      // The Joliet descriptor after an ISO 9660:1999 one names the volume.
      {"level4", "LEVEL_FOUR", true},
  };
  for (const Case& c : cases) {
    Mounted m = mountImage(std::string(c.image) + ".iso", 2048);
    EXPECT_EQ(m.volume->Name, c.name) << c.image;
    EXPECT_EQ(m.volume->jolietNames, c.joliet) << c.image;
    ASSERT_NE(m.volume->RootItem(), nullptr);
    EXPECT_EQ(m.volume->RootItem()->Name, c.name);
    EXPECT_EQ(m.volume->volumeDescriptor[0], c.joliet ? 2 : 255) << c.image;
  }
}

// Every image, on devices of 2048- and 512-byte blocks, reads as osirrox
// extracts it: the same paths, kinds, sizes, bytes and times. A healthy
// image leaves no warning or error in the log.
TEST(IsoImages, TreesMatchOsirrox) {
  for (const char* image : kImages) {
    const Tree oracle = folderTree(fixture(std::string(image) + ".x"));
    ASSERT_FALSE(oracle.empty()) << image;
    for (const uint32_t blockSize : {2048u, 512u}) {
      LogCapture log;
      Mounted m = mountImage(std::string(image) + ".iso", blockSize);
      ASSERT_NE(m.volume->RootItem(), nullptr);
      const std::string what = std::string(image) + " on " + std::to_string(blockSize) + "-byte blocks";
      expectSameTree(itemTree(m.volume->RootItem()), oracle, what);
      EXPECT_EQ(readerProblems(log), 0) << what << "\n" << log.dump();
    }
  }
}

// isoinfo's listing: each record's size and extent, for the entries isoinfo
// prints readably (it cannot print names outside Latin-1); makefs's images
// (tests/fixtures/iso_makefs.sh) as well.
TEST(IsoImages, ListingsMatchIsoinfo) {
  for (const std::string& image : {fixture("joliet"), fixture("primary"), fixture("xorriso"), fixture("multiextent"),
                                   makefsDir() + "/rr", makefsDir() + "/deep", makefsDir() + "/noperiod"}) {
    const auto listed = parseIsoinfo(readText(image + ".ls"));
    ASSERT_FALSE(listed.empty()) << image;
    Mounted m = mountPath(image + ".iso", 2048);
    std::map<std::string, TVolumeItem*> items;
    collect(m.volume->RootItem(), "", items);
    int64_t compared = 0;
    for (auto it = listed.begin(); it != listed.end(); it = listed.upper_bound(it->first)) {
      const std::string& path = it->first;
      bool printable = true;
      for (const char ch : path) printable = printable && static_cast<uint8_t>(ch) < 0x80;
      if (!printable || path.find("___") != std::string::npos) continue;
      auto found = items.find(path);
      ASSERT_NE(found, items.end()) << image << ": " << path;
      auto* item = dynamic_cast<TISOVolumeItem*>(found->second);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->isContainer(), it->second.folder) << path;
      EXPECT_EQ(item->extentLBA, it->second.extent) << path;
      // A file of several records: one item, as long as all of them.
      int64_t size = 0;
      for (auto r = listed.lower_bound(path); r != listed.upper_bound(path); ++r) size += r->second.size;
      EXPECT_EQ(item->getFileSize(), size) << image << ": " << path;
      ++compared;
    }
    for (const auto& [path, item] : items) EXPECT_EQ(path.find("(twice)"), std::string::npos) << path;
    EXPECT_GE(compared, 2) << image;
  }
}

// A save of the whole volume writes what osirrox extracts, with the
// recording times as modification times.
TEST(IsoImages, SavedFilesEqualOsirrox) {
  for (const char* image : kImages) {
    Mounted m = mountImage(std::string(image) + ".iso", 512);
    TempDir out;
    EXPECT_EQ(saveFolder(m.volume->RootItem(), out.path), 0) << image;
    const Tree saved = folderTree(out.path + "/" + SaveFileName(m.volume->Name));
    const Tree oracle = folderTree(fixture(std::string(image) + ".x"));
    // Folders get the time of their save; files the recording time.
    Tree files;
    for (const auto& [path, e] : saved)
      if (!e.folder) files[path] = e;
    // Saved names are made safe for the destination (blanks become "_").
    expectSameTree(files, savedNames(oracle), std::string("saved ") + image);
  }
}

// The time zone of the writer (+05:30 for joliet.iso), the last second of a
// century and a date near 2038 come back as the seconds the files had, and
// a saved file is dated with them, whatever the zone of the machine reading
// (UTC, three hours east, five west). (For that date genisoimage records an
// offset of -18:30 and a local time to match; the instant is a day late, and
// osirrox reads it the same.)
TEST(IsoImages, RecordingTimes) {
  struct Case {
    const char* image;
    const char* path;
    int64_t want;
  } cases[] = {{"joliet.iso", "README.TXT", 1614834367},
               {"joliet.iso", "notes.txt", 946684799},
               {"joliet.iso", "docs/deep", 1614834367},
               {"joliet.iso", "docs/guide.txt", 2064816550 + 86400},
               {"xorriso.iso", "docs/guide.txt", 2064816550},
               {"xorriso.iso", "notes.txt", 946684799},
               {"primary.iso", "DOCS/GUIDE.TXT", 1577934245}};
  for (const char* zone : {"UTC", "XST-3", "YST+5"}) {
    SCOPED_TRACE(zone);
    vantrel::testing::TimeZoneScope tz(zone);
    for (const Case& c : cases) {
      Mounted m = mountImage(c.image, 2048);
      std::map<std::string, TVolumeItem*> items;
      collect(m.volume->RootItem(), "", items);
      ASSERT_TRUE(items.count(c.path)) << c.image << ": " << c.path;
      TVolumeItem* item = items[c.path];
      EXPECT_EQ(static_cast<int64_t>(static_cast<uint32_t>(item->getModifiedTime())), c.want) << c.image << ": " << c.path;
      if (item->isContainer()) continue;
      TempDir out;
      std::vector<uint8_t> buffer(1 << 16);
      TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
      save.destinationFolder = out.path;
      TVolumeItemList list;
      list.push(item);
      saveItemList(list, save);
      EXPECT_EQ(save.errorCounter, 0);
      struct stat st {};
      ASSERT_EQ(::stat((out / item->getName()).c_str(), &st), 0) << c.image << ": " << c.path;
      EXPECT_EQ(static_cast<int64_t>(st.st_mtime), c.want) << c.image << ": " << c.path;
    }
  }
}

// Of two sessions the second is read: its new file, its replaced file, and
// not the file it removed.
TEST(IsoImages, TheLastSessionIsRead) {
  Mounted m = mountImage("twosession.iso", 2048);
  std::map<std::string, TVolumeItem*> items;
  collect(m.volume->RootItem(), "", items);
  ASSERT_TRUE(items.count("new.txt"));
  EXPECT_EQ(readItem(items["new.txt"]), "new in session two\n");
  ASSERT_TRUE(items.count("keep.txt"));
  EXPECT_EQ(readItem(items["keep.txt"]), "second keep, longer than the first\n");
  EXPECT_FALSE(items.count("gone.txt"));
  EXPECT_TRUE(items.count("dir/a.txt"));
}

// A file recorded in two extents (the second before the first on the disc)
// is one item whose bytes run on from one extent into the next, whatever
// the pieces it is read in.
TEST(IsoImages, AFileInTwoExtents) {
  const std::string expected = readText(fixture("multiextent.expected"));
  Mounted m = mountImage("multiextent.iso", 512);
  std::map<std::string, TVolumeItem*> items;
  collect(m.volume->RootItem(), "", items);
  EXPECT_EQ(items.size(), 2u);
  ASSERT_TRUE(items.count("SPLIT.BIN"));
  auto* split = dynamic_cast<TISOVolumeItem*>(items["SPLIT.BIN"]);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->getFileSize(), static_cast<int64_t>(expected.size()));
  ASSERT_EQ(split->extents.size(), 2u);
  EXPECT_EQ(split->getID(), 22);
  for (const int32_t piece : {65536, 4096, 1000, 7})
    EXPECT_EQ(readItem(split, piece), expected) << piece;
  // A read across the boundary of the extents, and one past the end.
  char buffer[100];
  ASSERT_EQ(split->readFileAt(buffer, 100, 4046), 100);
  EXPECT_EQ(std::string(buffer, 100), expected.substr(4046, 100));
  EXPECT_EQ(split->readFileAt(buffer, 100, static_cast<int64_t>(expected.size()) - 10), 10);
  EXPECT_EQ(split->readFileAt(buffer, 100, static_cast<int64_t>(expected.size())), 0);
  EXPECT_EQ(readItem(items["PLAIN.TXT"]), "plain text after the split file\n");
}

// genisoimage -apple writes FILE.TXT's resource fork as an associated file,
// its record of FILE.TXT's name first. FILE.TXT is the file's own bytes, in
// the listing and in a save of the volume; the fork follows it and is saved
// under a name of its own, with the bytes osirrox reads for it.
TEST(IsoImages, AResourceForkFollowsItsFile) {
  Mounted m = mountImage("apple.iso", 2048);
  TVolumeItem* root = m.volume->RootItem();
  ASSERT_NE(root, nullptr);
  if (root->needsChildren()) root->addChildren(0);
  ASSERT_EQ(root->children.count(), 3u);
  const std::string file = readText(fixture("apple.x/FILE.TXT"));
  const std::string fork = readText(fixture("apple.x/FILE___.TXT"));
  ASSERT_EQ(file, "data fork bytes\n");
  EXPECT_EQ(root->children.get(0)->Name, "FILE.TXT");
  EXPECT_EQ(readItem(root->children.get(0)), file);
  EXPECT_EQ(root->children.get(1)->Name, "FILE.TXT");
  EXPECT_EQ(readItem(root->children.get(1)), fork);
  EXPECT_EQ(readItem(root->children.get(2)), "other\n");

  TempDir out;
  EXPECT_EQ(saveFolder(root, out.path, 1 << 16), 0);
  const Tree saved = folderTree(out.path + "/APPLE");
  EXPECT_EQ(readText(out.path + "/APPLE/FILE.TXT"), file);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(std::count_if(saved.begin(), saved.end(),
                          [&](const auto& e) { return e.second.md5 == md5Hex(fork); }),
            1);
}

// joliet.iso in a partition from sector 63 of a disk of 512-byte sectors
// (a stick or a hybrid image): the partition mounts as ISO through the
// automount of the engine and reads as osirrox extracts it.
TEST(IsoImages, AVolumeInAPartitionOfA512ByteDisk) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(fixture("onpart.img"), true, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->getBlockSize(), 512u);
  ASSERT_EQ(disk->getPartitionCount(), 1);
  TDisk* part = disk->getPartition(0);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(part, true, kind, volume, false));
  EXPECT_EQ(kind, fsISO);
  ASSERT_NE(volume->RootItem(), nullptr);
  expectSameTree(itemTree(volume->RootItem()), folderTree(fixture("joliet.x")), "onpart.img");
  volume.reset();
  part->close();
  ClearFileSystemRegistry();
}

// The road of the explore scenario: an image file opened in the disk manager
// is offered as an ISO disk (2048-byte blocks), the engine's automount opens
// it as ISO, and the tree the views read is osirrox's.
TEST(IsoImages, ExploringAnImageFile) {
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  isovolume::registerFS();
  {
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(fixture("xorriso.iso"), true, false);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->getBlockSize(), 2048u);
    vantrel::testing::QuietListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(disk));
    engine.openDiskAsVolume(true, false);
    EXPECT_EQ(engine.FVolumeFS, fsISO);
    ASSERT_NE(engine.getRootItem(), nullptr);
    EXPECT_EQ(engine.getRootItem()->Name, "XORRISO_VOL");
    expectSameTree(itemTree(engine.getRootItem()), folderTree(fixture("xorriso.x")), "explored xorriso.iso");
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  ClearFileSystemRegistry();
}
