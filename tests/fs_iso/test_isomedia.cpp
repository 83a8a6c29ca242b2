// The ISO 9660 reader on images other projects made for their own tests:
// libarchive 3.7.4's (its writer and mkisofs, Nero and xorriso; Joliet, long
// Joliet names, Rock Ridge with continuation areas and a relocated deep
// folder, zisofs, a file of three extents, and the deep tree of its fuzz
// case), dfvfs's (genisoimage) and libcdio 2.2.0's (K3b's Joliet, a Rock
// Ridge tree relocated below its eighth level, xorriso's files of seven
// extents with and without Joliet and with the copy of the descriptors it
// keeps at an image's start, a UDF disc's ISO 9660 bridge; and images broken
// on purpose), and on images NetBSD's makefs writes at test time
// (tests/fixtures/iso_makefs.sh: a folder of 1,600 entries, a tree 12 deep,
// files of whole sectors). The oracle is osirrox reading the same tree the
// reader shows, Rock Ridge left aside (-read_fs norock): the Joliet names
// where the image has Joliet, else the ISO names without ";1". What
// libarchive's, dfvfs's and libcdio's own tests state about each image is a
// second oracle in the tables below.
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
#include <fstream>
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
  std::string md5 = {};  // of all its bytes, when stated
};

struct Image {
  const char* file;  // under tests/fs_iso/data, xz-compressed; "makefs/..." built by iso_makefs.sh
  const char* name;  // the volume's name
  bool joliet;
  std::vector<Fact> facts;
};

// libcdio's data/multi_extent_file, which its multi-extent images hold.
const char* const kMultiExtentMd5 = "ee016c30365a290b32cc9c4401f1459d";
const char* const kMultiExtentHead = "\n/* xorriso - creates, loads, manipulate";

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
      // libcdio: sizes and times as its *.right listings give them (UTC),
      // bytes as its data/ files hold them.
      {"libcdio/copying.iso", "CDROM", false, {{"COPYING", 18002, "", 1136497590}}},
      // Rock Ridge links are the empty files their records give.
      {"libcdio/copying-rr.iso", "Rock Ridge Copy test", false,
       {{"COPYING", 17992, "", 1110036351}, {"COPY2", 0, "", -1}, {"COPY/COPYING", 0, "", -1}}},
      {"libcdio/deep-directory.iso", "ISO Label", false,
       {{"1/2/3/4/5/6/7/7.TXT", 7, "", 1590682556},
        {"RR_MOVED/8/8.TXT", 7, "level 8", 1590682575},
        {"RR_MOVED/14/14.TXT", 8, "level 14", 1590682641},
        {"1/2/3/4/5/6/7/8", 0, "", -1}}},
      {"libcdio/joliet.iso", "K3b data project", true,
       {{"libcdio/COPYING", 17992, "", 1079075883},
        {"libcdio/README", 2156, "", 1088244069},
        {"libcdio/README.libcdio", 2849, "", 1092302543},
        {"libcdio/test/isofs-m1.cue", 74, "", -1}}},
      {"libcdio/multi_extent_8k.iso", "ISOIMAGE", false,
       {{"MULTI_EXTENT_FILE", 54305, kMultiExtentHead, 1592422192, kMultiExtentMd5}}},
      {"libcdio/multi_extent_8k_emul_toc_padded.iso", "ISOIMAGE", false,
       {{"MULTI_EXTENT_FILE", 54305, kMultiExtentHead, 1528653178, kMultiExtentMd5}}},
      {"libcdio/multi_extent_8k_joliet.iso", "ISOIMAGE", true,
       {{"multi_extent_file", 54305, kMultiExtentHead, 1592422192, kMultiExtentMd5}}},
      // The ISO 9660 bridge of a UDF disc (genisoimage -udf): Joliet names.
      {"libcdio/test-udf1.iso", "CDROM", true, {{"COPYING", 35147, "", 1327371336}, {"README", 3843, "", 1327371336}}},
      // makefs (no Joliet): 1,600 entries in one folder, names cut to 30
      // characters, the tree relocated below its eighth level or kept deep.
      {"makefs/rr.iso", "MAKEFS_RR", false,
       {{"BIG/ENTRY_NUMBER_1600_WITH_A_LONG_", 11, "entry 1600\n", 1614834367},
        {"RR_MOVED/00000001/D9/D10/D11/D12/DEEP.TXT", 5, "deep\n", 1614834367},
        {"D1/D2/D3/D4/D5/D6/D7/SEVEN.TXT", 6, "seven\n", 1614834367},
        {"LARGE.BIN", 5000000, "large-00000000\n", 1614834367},
        {"EXACT37.BIN", 75776, "thirty-seven-00000000\n", 2064816550},
        {"EMPTY.DAT", 0, "", 1614834367},
        {"NOEXT", 13, "no extension\n", 946684799}}},
      {"makefs/deep.iso", "MAKEFS_DEEP", false,
       {{"BIG/ENTRY_NUMBER_1_WITH_A_LONG_NAM", 8, "entry 1\n", 1614834367},
        {"D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12/DEEP.TXT", 5, "deep\n", 1614834367},
        {"MULTI.DOT.NAME.TAR.GZ", 5, "dots\n", 1614834367},
        {"EXACT1.BIN", 2048, "one-00000000\n", 1614834367},
        {"EXACT2.BIN", 4096, "two-00000000\n", 1614834367}}},
      {"makefs/noperiod.iso", "MAKEFS_NOPERIOD", false,
       {{"NOEXT", 13, "no extension\n", 946684799}, {"A_VERY_LONG_FILE_NAME_THAT_GOE", 5, "long\n", 1614834367}}},
  };
  return all;
}

// The image unpacked, and osirrox's extraction of the tree the reader shows.
struct Unpacked {
  TempDir dir;
  std::string image;
  std::string oracle;
};

// Without an oracle for an image osirrox cannot read (one broken on purpose).
std::unique_ptr<Unpacked> unpack(const Image& img, bool withOracle = true) {
  auto u = std::make_unique<Unpacked>();
  const std::string base = std::filesystem::path(img.file).filename().string();
  u->image = u->dir / base;
  u->oracle = u->dir / (base + ".x");
  std::string output;
  const std::string file = img.file;
  const std::string unpacking =
      file.rfind("makefs/", 0) == 0
          ? "cp '" + makefsDir() + "/" + base + "' '" + u->image + "'"
          : "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fs_iso/data/" + file + ".xz' > '" + u->image + "'";
  EXPECT_EQ(vantrel::testing::runProgram({"sh", "-c", unpacking}, output), 0) << output;
  if (!withOracle) return u;
  EXPECT_EQ(vantrel::testing::runProgram({"osirrox", "-no_rc", "-read_fs", "norock", "-indev", u->image,
                                          "-ecma119_map", "stripped", "-extract", "/", u->oracle},
                                         output),
            0)
      << output;
  std::filesystem::create_directories(u->oracle);  // an empty volume extracts nothing
  return u;
}

// The image three sectors past 1 MiB in a larger file of zeros (the dump of
// a disk whose volume starts at an odd sector); the file's path.
constexpr int64_t kOddSector = (1 << 20) + 3 * 512;
std::string dumpAtOddSector(const Unpacked& u) {
  const std::vector<uint8_t> image = readBytes(u.image);
  std::vector<uint8_t> bytes(kOddSector + image.size() + 64 * 1024, 0);
  std::copy(image.begin(), image.end(), bytes.begin() + kOddSector);
  const std::string dump = u.dir / "disk.img";
  std::ofstream(dump, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return dump;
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
    const std::string data = readItem(it->second, 4096);
    EXPECT_EQ(data.substr(0, f.head.size()), f.head);
    if (!f.md5.empty()) {
      EXPECT_EQ(md5Hex(data), f.md5);
    }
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
  // A scan of the disk for ISO volumes alone; false where the engine does
  // not take the disk.
  bool scan(TDisk* disk, TScanType type) {
    if (!engine.setDisk(disk)) return false;
    engine.FAvailableFileSystems = FileSystemBit(fsISO);
    engine.FScanType = type;
    engine.doScan();
    return true;
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

// The extent of the root whose tree the image's mount shows (Joliet's where
// the image has Joliet): the lost-files scan names that orphan after it.
void shownRootExtent(std::vector<uint8_t> image, int64_t& extent) {
  TMemoryDisk disk(std::move(image), 2048);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(false, false));
  extent = volume.rootExtent;
}

// What a scan found of the image `at` bytes into a disk of 512-byte sectors.
// The lost-volumes scan: one lost partition there, named as the volume, its
// mount the oracle's tree path for path. The lost-files scan: one lost
// volume there whose only orphans are the roots of its trees (ISO and
// Joliet), the tree the mount shows under its root's extent path for path.
// Checked as well where the caller asks: the partition's length in sectors,
// its mount's Joliet names, the lost volume's name.
struct AlsoChecked {
  int64_t sectors = -1;
  bool joliet = false;
  bool name = false;
};
void expectFoundByScan(TScanType type, TRecovery& engine, TDisk* disk, int64_t at, const Image& img,
                       const Tree& oracle, int64_t shownRoot, const AlsoChecked& also) {
  if (type == scanLostVolumes) {
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(part->isLost());
    EXPECT_EQ(part->firstBlock, at / 512);
    if (also.sectors >= 0) {
      EXPECT_EQ(part->lastBlock - part->firstBlock + 1, also.sectors);
    }
    EXPECT_EQ(part->getName(), img.name);
    TISOVolume volume(part, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false));
    if (also.joliet) {
      EXPECT_EQ(volume.jolietNames, img.joliet);
    }
    expectSameTree(itemTree(volume.RootItem()), oracle, "lost partition");
  } else {
    ASSERT_EQ(engine.FVolumes.size(), 1u);
    TVolume* lost = engine.FVolumes[0].get();
    EXPECT_EQ(lost->DiskOffset, at);
    if (also.name) {
      EXPECT_EQ(lost->Name, img.name);
    }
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

      TempDir out;
      EXPECT_EQ(saveFolder(root, out.path), 0);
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
    ASSERT_NO_FATAL_FAILURE(shownRootExtent(image, shownRoot));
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
      ASSERT_TRUE(e.scan(disk.get(), type));
      AlsoChecked also;
      also.sectors = volumeBlocks * 4;
      ASSERT_NO_FATAL_FAILURE(expectFoundByScan(type, e.engine, disk.get(), kAt, img, oracle, shownRoot, also));
      EXPECT_EQ(readerProblems(log), 0) << log.dump();
    }
  }
}

// Each image three sectors past 1 MiB in a larger file of zeros (the dump of
// a disk whose volume starts at an odd sector), its descriptors intact, the
// file opened in the disk manager, which offers it as a disk of 512-byte
// sectors. The lost-volumes scan adds one partition, at that sector, read as
// osirrox reads the image; the lost-files scan one lost volume at that offset
// whose only orphans are the roots of its trees (ISO and Joliet), the tree
// the mount shows under its root's extent path for path. The file is left as
// it was and nothing is logged as a problem.
TEST(IsoMedia, ScansOfAnImageAtAnOddSectorOfALargerFile) {
  constexpr int64_t kAt = kOddSector;
  for (const Image& img : images()) {
    SCOPED_TRACE(img.file);
    auto u = unpack(img);
    const Tree oracle = withinDepth(folderTree(u->oracle), kCollectDepth);
    int64_t shownRoot = 0;
    ASSERT_NO_FATAL_FAILURE(shownRootExtent(readBytes(u->image), shownRoot));
    const std::string dump = dumpAtOddSector(*u);
    const std::string before = vantrel::testing::md5Of(dump);

    for (const TScanType type : {scanLostVolumes, scanLostFiles}) {
      SCOPED_TRACE(type == scanLostVolumes ? "lost volumes" : "lost files");
      LogCapture log;
      TDiskManager manager;  // outlives the engine that holds its disk
      Engine e;
      TDisk* disk = manager.addImageDisk(dump, true, false);
      ASSERT_NE(disk, nullptr);
      ASSERT_EQ(disk->getBlockSize(), 512u);
      ASSERT_EQ(disk->getPartitionCount(), 0);
      ASSERT_TRUE(e.scan(disk, type));
      AlsoChecked also;
      also.joliet = true;
      also.name = true;
      ASSERT_NO_FATAL_FAILURE(expectFoundByScan(type, e.engine, disk, kAt, img, oracle, shownRoot, also));
      EXPECT_EQ(readerProblems(log), 0) << log.dump();
      e.engine.setDisk(nullptr);
    }
    EXPECT_EQ(vantrel::testing::md5Of(dump), before);
  }
}

namespace {

// A tree as lines "D <path>" and "F <path> <size>", in path order.
std::vector<std::string> listing(TVolumeItem* root) {
  std::vector<std::string> lines;
  std::map<std::string, TVolumeItem*> items;
  collect(root, "", items);
  for (const auto& [path, item] : items)
    lines.push_back(item->isContainer() ? "D " + path : "F " + path + " " + std::to_string(item->getFileSize()));
  return lines;
}

}  // namespace

// libcdio's images broken on purpose, and discs that hold no ISO 9660 volume
// the reader can open (a UDF disc without a bridge; raw 2352-byte CD sectors,
// no image format this program opens), explored through the disk manager,
// saved, and scanned for lost volumes and lost files three sectors into a
// larger file: nothing crashes or hangs, what is readable is shown, and a
// disc with nothing broken logs no problem.
TEST(IsoMedia, BrokenAndForeignImages) {
  struct Case {
    const char* file;
    bool mounts;
    std::vector<std::string> tree;  // as the mount shows it
    int saveErrors;
    int lostPartitions;
    std::vector<std::string> lostFiles;  // the lost volume's tree; empty: no lost volume
    bool quiet;                          // no warning or error of the reader
  } cases[] = {
      // The root's records begin three bytes late: the sector reads as
      // padding, an empty folder (iso-info lists nothing either), told
      // damaged since no directory begins so.
      {"libcdio/bad-dir.iso", true, {}, 0, 1, {}, false},
      // A primary descriptor of "0" digits: no block size, no volume.
      {"libcdio/malformed.iso", false, {}, 0, 0, {}, false},
      // The root's self record has length 2; the records after it are sound
      // (libcdio's malformed2.right: /a and /b.txt). A/C.TXT lies past the
      // image's end: it cannot be saved. The lost-files scan does not know
      // the root for a directory: A's entries are orphans.
      {"libcdio/malformed2.iso",
       true,
       {"D A", "F A/C.TXT 3", "F B.TXT 0"},
       1,
       1,
       {"D ISO_OrphanedFolders", "D ISO_OrphanedFolders/Extent 24", "F ISO_OrphanedFolders/Extent 24/C.TXT 3"},
       false},
      {"libcdio/udf102.iso", false, {}, 0, 0, {}, true},
      {"libcdio/isofs-m1.bin", false, {}, 0, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto u = unpack({c.file, "", false, {}}, false);
    const std::string before = vantrel::testing::md5Of(u->image);
    LogCapture log;
    {
      TDiskManager manager;
      Engine e;
      TDisk* disk = manager.addImageDisk(u->image, true, false);
      ASSERT_NE(disk, nullptr);
      ASSERT_TRUE(e.engine.setDisk(disk));
      e.engine.openDiskAsVolume(true, false);
      EXPECT_EQ(e.engine.FVolumeFS == fsISO, c.mounts);
      if (c.mounts) {
        TVolumeItem* root = e.engine.getRootItem();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(listing(root), c.tree);
        TempDir out;
        EXPECT_EQ(saveFolder(root, out.path), c.saveErrors);
      }
      e.engine.setDisk(nullptr);
    }
    const std::string dump = dumpAtOddSector(*u);
    for (const TScanType type : {scanLostVolumes, scanLostFiles}) {
      SCOPED_TRACE(type == scanLostVolumes ? "lost volumes" : "lost files");
      TDiskManager manager;
      Engine e;
      TDisk* disk = manager.addImageDisk(dump, true, false);
      ASSERT_NE(disk, nullptr);
      ASSERT_TRUE(e.scan(disk, type));
      if (type == scanLostVolumes) {
        ASSERT_EQ(disk->getPartitionCount(), c.lostPartitions);
        if (c.lostPartitions > 0) {
          auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
          ASSERT_NE(part, nullptr);
          EXPECT_EQ(part->firstBlock, kOddSector / 512);
          TISOVolume volume(part, nullptr, nullptr);
          ASSERT_TRUE(volume.mount(true, false));
          EXPECT_EQ(listing(volume.RootItem()), c.tree);
        }
      } else if (c.lostFiles.empty()) {
        EXPECT_TRUE(e.engine.FVolumes.empty());
      } else {
        ASSERT_EQ(e.engine.FVolumes.size(), 1u);
        EXPECT_EQ(e.engine.FVolumes[0]->DiskOffset, kOddSector);
        ASSERT_NE(e.engine.FVolumes[0]->RootItem(), nullptr);
        EXPECT_EQ(listing(e.engine.FVolumes[0]->RootItem()), c.lostFiles);
      }
      e.engine.setDisk(nullptr);
    }
    EXPECT_EQ(vantrel::testing::md5Of(u->image), before);
    if (c.quiet) {
      EXPECT_EQ(readerProblems(log), 0) << log.dump();
    }
    if (std::string(c.file) == "libcdio/bad-dir.iso") {
      EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"CDROM\" at block 23 is damaged")) << log.dump();
    }
  }
}

// An image cut short (a disc copied up to a scratch, a download broken off)
// still holds the start of the file it ends in: a read hands the bytes of
// the whole sectors the image holds, and a save keeps them in the file
// marked incomplete, whether the cut falls in a file of one extent or in
// the third of seven.
TEST(IsoMedia, AnImageCutShortKeepsTheBytesItHolds) {
  struct Case {
    const char* file;
    const char* path;
    int64_t cutAt;  // bytes of the image kept
    int64_t held;   // bytes of the file in whole sectors before the cut
  } cases[] = {
      {"libcdio/copying.iso", "COPYING", 24 * 2048 + 10000, 4 * 2048},
      {"libcdio/multi_extent_8k.iso", "MULTI_EXTENT_FILE", 43 * 2048 + 1000, 2 * 8192 + 2 * 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto u = unpack({c.file, "", false, {}});
    const std::string whole = readText(u->oracle + "/" + c.path);
    ASSERT_GT(static_cast<int64_t>(whole.size()), c.held);
    const std::string cut = u->dir / "cut.iso";
    std::filesystem::copy_file(u->image, cut);
    std::filesystem::resize_file(cut, static_cast<uintmax_t>(c.cutAt));
    TDiskManager manager;
    Engine e;
    TDisk* disk = manager.addImageDisk(cut, true, false);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(e.engine.setDisk(disk));
    e.engine.openDiskAsVolume(true, false);
    ASSERT_EQ(e.engine.FVolumeFS, fsISO);
    TVolumeItem* root = e.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    std::map<std::string, TVolumeItem*> items;
    collect(root, "", items);
    ASSERT_TRUE(items.count(c.path));
    TVolumeItem* item = items[c.path];
    EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(whole.size()));
    const std::string held = whole.substr(0, static_cast<size_t>(c.held));
    const std::string read = readItem(item);
    EXPECT_EQ(read.size(), held.size());
    EXPECT_EQ(md5Hex(read), md5Hex(held));

    TVolumeItemList list;
    list.push(item);
    TempDir out;
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = out.path;
    saveItemList(list, params);
    EXPECT_EQ(params.errorCounter, 1);
    const std::string saved = readText(out.path + "/" + c.path + ".incomplete");
    EXPECT_EQ(saved.size(), held.size());
    EXPECT_EQ(md5Hex(saved), md5Hex(held));
    e.engine.setDisk(nullptr);
  }
}

// Two images on one disk of 512-byte sectors, the first at its start, the
// second at an odd sector past 1 MiB: two volumes, each where it is with its
// own tree, though the second's root has the number of a directory of the
// first (a later session of the first would have its root in itself, past
// its descriptors; the second was taken for one and lost).
TEST(IsoMedia, TwoImagesOnOneDiskAreTwoVolumes) {
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {
      {"libcdio/copying.iso", "libcdio/copying-rr.iso"},
      {"libcdio/joliet.iso", "libcdio/joliet.iso"},
      {"dfvfs/iso9660.raw", "libcdio/deep-directory.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    auto first = unpack({c.first, "", false, {}});
    auto second = unpack({c.second, "", false, {}});
    const std::vector<uint8_t> a = readBytes(first->image);
    const std::vector<uint8_t> b = readBytes(second->image);
    ASSERT_LT(a.size(), static_cast<size_t>(kOddSector));
    std::vector<uint8_t> bytes(kOddSector + b.size() + 64 * 1024, 0);
    std::copy(a.begin(), a.end(), bytes.begin());
    std::copy(b.begin(), b.end(), bytes.begin() + kOddSector);
    auto disk = std::make_unique<TMemoryDisk>(std::move(bytes), 512);  // outlives the engine
    LogCapture log;
    Engine e;
    disk->setWhole(true);
    ASSERT_TRUE(e.scan(disk.get(), scanLostVolumes));
    ASSERT_EQ(disk->getPartitionCount(), 2);
    const struct {
      int64_t at;
      const Unpacked* image;
    } want[] = {{0, first.get()}, {kOddSector / 512, second.get()}};
    for (int i = 0; i < 2; ++i) {
      auto* part = dynamic_cast<TPartition*>(disk->getPartition(i));
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(part->firstBlock, want[i].at);
      EXPECT_EQ(part->getFileSystemOffset(), 0);
      TISOVolume volume(part, nullptr, nullptr);
      ASSERT_TRUE(volume.mount(true, false));
      expectSameTree(itemTree(volume.RootItem()), folderTree(want[i].image->oracle), "volume " + std::to_string(i));
    }
    EXPECT_EQ(readerProblems(log), 0) << log.dump();
  }
}
