// The ISO 9660 reader on images other projects made for their own tests:
// libarchive 3.7.4's (its writer and mkisofs, Nero and xorriso; Joliet, long
// Joliet names, Rock Ridge with continuation areas and a relocated deep
// folder, zisofs, a file of three extents, and the deep tree of its fuzz
// case) and dfvfs's (genisoimage). The oracle is osirrox reading the same
// tree the reader shows, Rock Ridge left aside (-read_fs norock): the Joliet
// names where the image has Joliet, else the ISO names without ";1". What
// libarchive's and dfvfs's own tests state about each image is a second
// oracle in the tables below.
//
// The reader reads ISO 9660 and Joliet, not Rock Ridge: a symbolic link is
// the empty file its record gives, a folder Rock Ridge relocated stays under
// RR_MOVED with an empty file where it belongs, a zisofs file gives its bytes
// as recorded (compressed, with the zisofs header), and times are those of
// the directory records with their own offsets from GMT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/iso/isovolume.h"
#include "tests/common/quietlistener.h"
#include "tests/fs_iso/isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// One thing an image's own tests say: the file at a path, its size, how its
// bytes begin and its time (-1: not stated).
struct Fact {
  const char* path;
  int64_t size;
  std::string head;
  int64_t mtime;
};

struct Image {
  const char* file;  // under tests/fs_iso/data
  const char* name;  // the volume's name
  bool joliet;
  std::vector<Fact> facts;
};

const std::vector<Image>& images() {
  static const std::vector<Image> all = {
      // mkisofs on FreeBSD: the root alone.
      {"libarchive/test_read_format_iso.iso", "CDROM", false, {}},
      // NetBSD's makefs, no volume identifier: A, A/B, C, C/D.
      {"libarchive/test_read_format_iso_2.iso", "", false,
       {{"A/B", 6, "hello\n", 1313381406}, {"C/D", 6, "hello\n", 1313381411}}},
      {"libarchive/test_read_format_iso_joliet.iso", "CDROM", true,
       {{"long-joliet-file-name.textfile", 6, "hello\n", 172802}, {"hardlink", 6, "hello\n", 172802},
        {"symlink", 0, "", 172802}}},
      // Nero: Joliet names with versions, a Chinese volume name.
      {"libarchive/test_read_format_iso_joliet_by_nero.iso", "\xe6\x96\xb0\xe5\xbb\xba", true,
       {{"test/test.txt", 8, "", 1277811649}}},
      {"libarchive/test_read_format_iso_joliet_long.iso", "CDROM", true,
       {{"1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123",
         6, "hello\n", 86401}}},
      {"libarchive/test_read_format_iso_joliet_rockridge.iso", "CDROM", true,
       {{"long-joliet-file-name.textfile", 6, "hello\n", 86401}}},
      // One file of three extents (129024 + 129024 + 4232 bytes).
      {"libarchive/test_read_format_iso_multi_extent.iso", "CDROM", true,
       {{"file", 262280, "head--head--head", 86401}}},
      {"libarchive/test_read_format_iso_rockridge.iso", "CDROM", false,
       {{"FILE", 12345684, "", 86401}, {"HARDLINK", 12345684, "", 86401}, {"SYMLINK", 0, "", 86401}}},
      {"libarchive/test_read_format_iso_rockridge_ce.iso", "CDROM", false, {{"SYM1", 0, "", 86401}}},
      {"libarchive/test_read_format_iso_rockridge_new.iso", "CDROM", false, {{"FILE", 12345684, "", 86401}}},
      // dir1/.../dir10/deep, dir8 and below relocated.
      {"libarchive/test_read_format_iso_rockridge_rr_moved.iso", "CDROM", false,
       {{"RR_MOVED/DIR8/DIR9/DIR10/DEEP", 12345684, "", 86401},
        {"DIR1/DIR2/DIR3/DIR4/DIR5/DIR6/DIR7/DIR8", 0, "", 86401}}},
      // xorriso: the records carry the time of writing, Rock Ridge 86401.
      {"libarchive/test_read_format_iso_xorriso.iso", "ISOIMAGE", false,
       {{"FILE", 6, "hello\n", 1297252940}, {"DIR/FILE2", 7, "", 1297252940}, {"EMPTY", 0, "", 1297252940}}},
      // A file of 12345684 bytes stored compressed: 1590 bytes as recorded.
      {"libarchive/test_read_format_iso_zisofs.iso", "CDROM", false,
       {{"FILE", 1590, "\x37\xe4\x53\x96\xc9\xdb\xd6\x07", 86401}}},
      // A Joliet tree of folders 200 deep.
      {"libarchive/test_fuzz_1.iso", "CDROM", true, {}},
      // genisoimage on Linux, records at +02:00.
      {"dfvfs/iso9660.raw", "CDROM", false,
       {{"A_DIRECTORY/ANOTHER_FILE", 22, "This is another file.\n", 1626962852},
        {"PASSWORDS.TXT", 116, "place,user,password\n", 1626962852}}},
  };
  return all;
}

// The image unpacked, and osirrox's extraction of the tree the reader shows.
struct Unpacked {
  TempDir dir;
  std::string image;
  std::string oracle;
};

std::unique_ptr<Unpacked> unpack(const Image& img) {
  auto u = std::make_unique<Unpacked>();
  const std::string base = std::filesystem::path(img.file).filename().string();
  u->image = u->dir / base;
  u->oracle = u->dir / (base + ".x");
  std::string output;
  EXPECT_EQ(vantrel::testing::runProgram(
                {"sh", "-c",
                 "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fs_iso/data/" + img.file + ".xz' > '" +
                     u->image + "'"},
                output),
            0)
      << output;
  EXPECT_EQ(vantrel::testing::runProgram({"osirrox", "-no_rc", "-read_fs", "norock", "-indev", u->image,
                                          "-ecma119_map", "stripped", "-extract", "/", u->oracle},
                                         output),
            0)
      << output;
  std::filesystem::create_directories(u->oracle);  // an empty volume extracts nothing
  return u;
}

// The entries of a tree no deeper than a view's walk in the tests opens.
Tree withinDepth(const Tree& tree, size_t components) {
  Tree out;
  for (const auto& [path, e] : tree)
    if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) < components) out[path] = e;
  return out;
}
constexpr size_t kCollectDepth = 33;

void expectFacts(const Image& img, const Tree& tree, TVolumeItem* root) {
  std::map<std::string, TVolumeItem*> items;
  collect(root, "", items);
  for (const Fact& f : img.facts) {
    SCOPED_TRACE(std::string(img.file) + ": " + f.path);
    auto it = items.find(f.path);
    ASSERT_NE(it, items.end());
    EXPECT_FALSE(it->second->isContainer());
    EXPECT_EQ(it->second->getFileSize(), f.size);
    EXPECT_EQ(readItem(it->second, 4096).substr(0, f.head.size()), f.head);
    if (f.mtime >= 0) {
      EXPECT_EQ(static_cast<uint32_t>(it->second->getModifiedTime()), f.mtime);
    }
    EXPECT_TRUE(tree.count(f.path));
  }
}

struct Engine {
  Engine() {
    ClearFileSystemRegistry();
    exfatvolume::registerFS();
    isovolume::registerFS();
    engine.setListener(&listener);
  }
  ~Engine() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

// The files of a saved folder under names made safe for the destination.
Tree savedNames(const Tree& oracle) {
  Tree out;
  for (const auto& [path, e] : oracle) {
    if (e.folder) continue;
    std::string safe;
    for (size_t at = 0; at <= path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      safe += (safe.empty() ? "" : "/") + SaveFileName(path.substr(at, slash - at));
      at = slash + 1;
    }
    out[safe] = e;
  }
  return out;
}

}  // namespace

// Each image opened as the explore scenario opens an image file: the disk
// manager offers an ISO disk, the automount reads ISO with the stated name
// and names, the tree is osirrox's path for path (kinds, sizes, bytes,
// times), the facts hold, a save of the root writes every file with its
// bytes and time, the image is left as it was and nothing is logged as a
// problem.
TEST(IsoMedia, ExploredAndSavedAsOsirroxReadsThem) {
  for (const Image& img : images()) {
    SCOPED_TRACE(img.file);
    auto u = unpack(img);
    const Tree oracle = folderTree(u->oracle);
    const std::string before = vantrel::testing::md5Of(u->image);
    LogCapture log;
    {
      TDiskManager manager;  // outlives the engine that holds its disk
      Engine e;
      TDisk* disk = manager.addImageDisk(u->image, true, false);
      ASSERT_NE(disk, nullptr);
      EXPECT_EQ(disk->getBlockSize(), 2048u);
      ASSERT_TRUE(e.engine.setDisk(disk));
      e.engine.openDiskAsVolume(true, false);
      ASSERT_EQ(e.engine.FVolumeFS, fsISO);
      auto* volume = dynamic_cast<TISOVolume*>(e.engine.FVolume.get());
      ASSERT_NE(volume, nullptr);
      EXPECT_EQ(volume->Name, img.name);
      EXPECT_EQ(volume->jolietNames, img.joliet);
      TVolumeItem* root = e.engine.getRootItem();
      ASSERT_NE(root, nullptr);
      expectSameTree(itemTree(root), withinDepth(oracle, kCollectDepth), "explored");
      expectFacts(img, oracle, root);

      TVolumeItemList items;
      items.push(root);
      TempDir out;
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      params.destinationFolder = out.path;
      params.recursive = true;
      saveItemList(items, params);
      EXPECT_EQ(params.errorCounter, 0);
      // Folders get the time of their save; files the recording time.
      Tree files;
      size_t folders = 0;
      for (const auto& [path, entry] : folderTree(out.path + "/" + SaveFileName(volume->Name))) {
        if (entry.folder)
          ++folders;
        else
          files[path] = entry;
      }
      expectSameTree(files, savedNames(oracle), "saved");
      // Every folder, down to the 200th level of test_fuzz_1's.
      size_t oracleFolders = 0;
      for (const auto& [path, entry] : oracle) oracleFolders += entry.folder ? 1 : 0;
      EXPECT_EQ(folders, oracleFolders);
    }
    EXPECT_EQ(vantrel::testing::md5Of(u->image), before);
    EXPECT_EQ(readerProblems(log), 0) << log.dump();
  }
}

// Each image 1 MiB into a disk of 512-byte sectors, the system area before
// its descriptors zeroed. The lost-volumes scan adds one partition from the
// image's start as long as the volume isoinfo reports, read as osirrox reads
// the image. With the primary descriptor zeroed as well, the lost-files scan
// finds every directory: one lost volume at the image's start whose only
// orphans are the roots of its trees (ISO and Joliet), the tree the mount
// shows under its root's extent path for path.
TEST(IsoMedia, LostVolumesAndLostFilesScansFindEverything) {
  constexpr int64_t kAt = 1 << 20;
  for (const Image& img : images()) {
    SCOPED_TRACE(img.file);
    auto u = unpack(img);
    const Tree oracle = withinDepth(folderTree(u->oracle), kCollectDepth);
    std::string info;
    ASSERT_EQ(vantrel::testing::runProgram({"isoinfo", "-d", "-i", u->image}, info), 0);
    const size_t sizeAt = info.find("Volume size is: ");
    ASSERT_NE(sizeAt, std::string::npos);
    const int64_t volumeBlocks = std::stoll(info.substr(sizeAt + 16));
    const std::vector<uint8_t> image = readBytes(u->image);
    int64_t shownRoot = 0;
    {
      TMemoryDisk disk(image, 2048);
      TISOVolume volume(&disk, nullptr, nullptr);
      ASSERT_TRUE(volume.mount(false, false));
      shownRoot = volume.rootExtent;
    }
    std::vector<uint8_t> bytes(kAt + image.size(), 0);
    std::copy(image.begin(), image.end(), bytes.begin() + kAt);
    std::memset(bytes.data() + kAt, 0, 16 * 2048);

    for (const TScanType type : {scanLostVolumes, scanLostFiles}) {
      SCOPED_TRACE(type == scanLostVolumes ? "lost volumes" : "lost files");
      std::vector<uint8_t> scanned = bytes;
      if (type == scanLostFiles) std::memset(scanned.data() + kAt + 16 * 2048, 0, 2048);
      LogCapture log;
      auto disk = std::make_unique<TMemoryDisk>(std::move(scanned), 512);  // outlives the engine
      Engine e;
      disk->setWhole(true);
      ASSERT_TRUE(e.engine.setDisk(disk.get()));
      e.engine.FAvailableFileSystems = FileSystemBit(fsISO);
      e.engine.FScanType = type;
      e.engine.doScan();
      if (type == scanLostVolumes) {
        ASSERT_EQ(disk->getPartitionCount(), 1);
        auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
        ASSERT_NE(part, nullptr);
        EXPECT_TRUE(part->isLost());
        EXPECT_EQ(part->firstBlock, kAt / 512);
        EXPECT_EQ(part->lastBlock - part->firstBlock + 1, volumeBlocks * 4);
        EXPECT_EQ(part->getName(), img.name);
        TISOVolume volume(part, nullptr, nullptr);
        ASSERT_TRUE(volume.mount(true, false));
        expectSameTree(itemTree(volume.RootItem()), oracle, "lost partition");
      } else {
        ASSERT_EQ(e.engine.FVolumes.size(), 1u);
        TVolume* lost = e.engine.FVolumes[0].get();
        EXPECT_EQ(lost->DiskOffset, kAt);
        TVolumeItem* root = lost->RootItem();
        ASSERT_NE(root, nullptr);
        TVolumeItem* orphans = root->findChild("ISO_OrphanedFolders");
        if (oracle.empty()) {
          // The root directory alone holds nothing to find.
          EXPECT_TRUE(orphans == nullptr || orphans->children.count() <= (img.joliet ? 2u : 1u));
        } else {
          ASSERT_NE(orphans, nullptr);
          EXPECT_EQ(root->children.count(), 1u);
          EXPECT_EQ(orphans->children.count(), img.joliet ? 2u : 1u);
          TVolumeItem* shown = orphans->findChild("Extent " + std::to_string(shownRoot));
          ASSERT_NE(shown, nullptr);
          expectSameTree(itemTree(shown), oracle, "lost files");
        }
      }
      EXPECT_EQ(readerProblems(log), 0) << log.dump();
    }
  }
}
