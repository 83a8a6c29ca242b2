// The ext reader on images made by mke2fs -d (tests/fixtures/ext_fixtures.sh),
// with The Sleuth Kit (fls, icat), debugfs and dumpe2fs as the independent
// readers: every path and inode against fls, every file's bytes against icat
// and the source tree, the root against debugfs ls, times and modes against
// debugfs stat, the block bitmaps against dumpe2fs, and a save through the
// engine against the source tree. No image may change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "foundation/bytes.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "exttestutil.h"
#include "fs/ext/ext4inode.h"
#include "fs/ext/ext4items.h"
#include "tests/common/countingdisk.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

struct ImageCase {
  const char* file;
  uint32_t blockSize;
  bool extents;
};

std::string caseName(const ::testing::TestParamInfo<ImageCase>& info) {
  std::string n = info.param.file;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// The fields of `debugfs -R "stat <path>"`.
struct DebugfsStat {
  uint32_t mtime = 0, atime = 0, ctime = 0, flags = 0;
  uint32_t mode = 0;
  int64_t inode = 0;
};

DebugfsStat debugfsStat(const std::string& image, const std::string& path) {
  DebugfsStat s;
  std::istringstream lines(toolOutput({"debugfs", "-R", "stat \"" + path + "\"", image}));
  std::string line;
  auto hexAfter = [&](const std::string& key) -> uint32_t {
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(line.substr(at + key.size()), nullptr, 16));
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Inode: ", 0) == 0) {
      s.inode = std::stoll(line.substr(7));
      const size_t m = line.find("Mode:");
      s.mode = static_cast<uint32_t>(std::stoul(line.substr(m + 5), nullptr, 8));
      s.flags = hexAfter("Flags: 0x");
    }
    // " mtime: 0x..." with large inodes, "mtime: 0x..." with 128-byte ones.
    const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (trimmed.rfind("mtime: 0x", 0) == 0) s.mtime = hexAfter("mtime: 0x");
    if (trimmed.rfind("atime: 0x", 0) == 0) s.atime = hexAfter("atime: 0x");
    if (trimmed.rfind("ctime: 0x", 0) == 0) s.ctime = hexAfter("ctime: 0x");
  }
  return s;
}

class ExtImage : public ::testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = extFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().file;
    guard_ = std::make_unique<ImageUnchanged>(image_);
    m_ = mountExt(image_);
    ASSERT_NE(m_.volume, nullptr) << image_;
    ASSERT_NE(m_.volume->RootItem(), nullptr);
  }
  void TearDown() override {
    m_.volume.reset();
    m_.disk.reset();
    guard_.reset();
    ClearFileSystemRegistry();
  }
  bool inlineImage() const { return std::string(GetParam().file) == "ext4-inline.img"; }
  bool bigallocImage() const { return std::string(GetParam().file) == "ext4-bigalloc.img"; }
  bool metaBgImage() const { return std::string(GetParam().file) == "ext4-metabg.img"; }
  // The tree mke2fs copied. On inline-data volumes it drops the hole at the
  // end of a sparse file (the inode says 217088 bytes; fls and icat agree
  // with us there), so that file is left out.
  Tree sourceTree() {
    Tree t = manifestOfFolder(dir_ + "/tree");
    if (inlineImage()) t.erase("sparse.bin");
    return t;
  }
  Tree ourTree(bool withData) {
    Tree t;
    DumpOptions o;
    o.withData = withData;
    dumpTree(m_.volume->RootItem(), t, o);
    return t;
  }

  std::string dir_;
  std::string image_;
  std::unique_ptr<ImageUnchanged> guard_;
  Mounted m_;
};

TEST_P(ExtImage, GeometryFromTheSuperblock) {
  Text4Volume* v = m_.ext();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->getAllocBlockSize(), static_cast<int32_t>(GetParam().blockSize));
  EXPECT_EQ(v->getVolumeSize() * v->getAllocBlockSize(), m_.disk->getSize()) << "counted in blocks";
  EXPECT_TRUE(v->hasFlag(flag_mountSuccess));
}

TEST_P(ExtImage, HealthyImageLogsNoWarningOrError) {
  vantrel::testing::LogCapture log;
  Mounted m = mountExt(image_);
  ASSERT_NE(m.volume, nullptr);
  Tree t;
  dumpTree(m.volume->RootItem(), t, DumpOptions{});
  for (int64_t b = 0; b < 4096; ++b) m.volume->isAllocationBlockUsed(b);
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump().substr(0, 4000);
}

TEST_P(ExtImage, EveryPathAndInodeAsFlsAndEveryFileAsIcat) {
  if (bigallocImage()) GTEST_SKIP() << "The Sleuth Kit does not read bigalloc volumes; the source tree and debugfs do";
  // fls and icat stop at group 16 ("descriptor block locations too large").
  if (metaBgImage()) GTEST_SKIP() << "The Sleuth Kit reads no group past the first meta group; the source tree and debugfs do";
  const Tree ours = ourTree(true);
  Tree fls = flsTree(image_, false);
  // icat for everything but the thousand small files of the big folder, which
  // the source-tree comparison covers.
  for (auto& [path, e] : fls) {
    // Without entry types fls marks a link by its inode only ("-/l"), and
    // icat reads a fast link's target as block numbers: links are the
    // source tree's.
    if (std::filesystem::is_symlink(dir_ + "/tree/" + path)) e.link = true;
    if (e.folder || e.link || path.rfind("big/", 0) == 0) continue;
    const std::string data = toolOutput({"icat", image_, std::to_string(e.id)});
    e.size = static_cast<int64_t>(data.size());
    e.sha256 = sha256Of(data);
  }
  EXPECT_GT(fls.size(), 1000u);
  CompareOptions o;
  o.sizes = false;  // icat's sizes are checked through the data; fls gives none for big/
  EXPECT_EQ(compareTrees(ours, fls, o), "");
  for (const auto& [path, e] : fls) {
    if (!e.folder && !e.sha256.empty()) {
      EXPECT_EQ(ours.at(path).size, e.size) << path;
    }
  }
}

TEST_P(ExtImage, FilesSizesAndTimesAsTheSourceTree) {
  Tree ours = ourTree(true);
  ours.erase("lost+found");
  if (inlineImage()) ours.erase("sparse.bin");
  EXPECT_EQ(compareTrees(ours, sourceTree()), "");
}

TEST_P(ExtImage, RootListingEqualsDebugfsLs) {
  std::set<std::pair<std::string, int64_t>> theirs;
  std::istringstream lines(toolOutput({"debugfs", "-R", "ls -p /", image_}));
  std::string line;
  while (std::getline(lines, line)) {
    // "/ino/mode/uid/gid/name/size/"
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string p; std::getline(parts, p, '/');) f.push_back(p);
    if (f.size() < 6 || f[5] == "." || f[5] == "..") continue;
    theirs.insert({f[5], std::stoll(f[1])});
  }
  std::set<std::pair<std::string, int64_t>> ours;
  TVolumeItem* root = m_.volume->RootItem();
  root->addChildren(0);
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
    ours.insert({root->getChild(i, true)->getName(), root->getChild(i, true)->getID()});
  EXPECT_EQ(ours, theirs);
  EXPECT_GT(ours.size(), 10u);
}

TEST_P(ExtImage, TimesAndModeTextsAsDebugfsStat) {
  TVolumeItem* root = m_.volume->RootItem();
  for (const char* path : {"hello.txt", "docs/report.txt", "run.sh", "readonly.txt", "big", "link", "double.bin"}) {
    const DebugfsStat s = debugfsStat(image_, std::string("/") + path);
    TVolumeItem* item = itemAt(root, path);
    ASSERT_NE(item, nullptr) << path;
    EXPECT_EQ(item->getID(), s.inode) << path;
    EXPECT_EQ(static_cast<uint32_t>(item->getModifiedTime()), s.mtime) << path;
    EXPECT_EQ(static_cast<uint32_t>(item->getAccessTime()), s.atime) << path;
    EXPECT_EQ(static_cast<uint32_t>(item->getCreationTime()), s.ctime) << path;
    EXPECT_EQ(static_cast<Text4VolumeItem*>(item)->mode & 07777, s.mode) << path;
  }
  // A time before 1970 is none to the views (their times are unsigned), not
  // one in 2106; a save gives it back (SaveKeepsBytesTimesAndReadOnly).
  EXPECT_EQ(itemAt(root, "old-1969.txt")->getModifiedTime(), 0);
  const std::string head = "UID=0 GID=0, (ACL=0), ";
  EXPECT_EQ(itemAt(root, "run.sh")->getAttributesText(),
            head + "regular file, user may: , read, write, execute, group may: , read, execute, other may: , read, "
                   "execute");
  EXPECT_EQ(itemAt(root, "readonly.txt")->getAttributesText(),
            head + "regular file, user may: , read, group may: , read, other may: , read");
  EXPECT_EQ(itemAt(root, "link")->getAttributesText(),
            head + "symbolic link, user may: , read, write, execute, group may: , read, write, execute, other may: , "
                   "read, write, execute");
  EXPECT_EQ(itemAt(root, "docs")->getAttributesText().substr(0, head.size() + 9), head + "directory");
}

TEST_P(ExtImage, BlocksInUseAsDumpe2fsFreeRanges) {
  Text4Volume* v = m_.ext();
  std::set<uint64_t> free;
  std::istringstream lines(toolOutput({"dumpe2fs", image_}));
  std::string line;
  // On bigalloc volumes a range names its clusters by their first blocks.
  uint64_t clusterBlocks = 1;
  while (std::getline(lines, line)) {
    if (line.rfind("Cluster size:", 0) == 0) clusterBlocks = std::stoull(line.substr(13)) / GetParam().blockSize;
    const size_t at = line.find("  Free blocks: ");
    if (at == std::string::npos) continue;
    std::istringstream ranges(line.substr(at + 15));
    for (std::string r; std::getline(ranges, r, ',');) {
      const size_t dash = r.find('-');
      const uint64_t a = std::stoull(r);
      const uint64_t b = (dash == std::string::npos ? a : std::stoull(r.substr(dash + 1))) + clusterBlocks - 1;
      for (uint64_t x = a; x <= b; ++x) free.insert(x);
    }
  }
  ASSERT_GT(free.size(), 100u);
  int64_t wrong = 0;
  for (uint64_t b = 0; b < v->blockCount(); ++b)
    if (v->isAllocationBlockUsed(static_cast<int64_t>(b)) == (free.count(b) != 0)) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(v->isAllocationBlockUsed(static_cast<int64_t>(v->blockCount())));
}

TEST_P(ExtImage, HtreeFolderListsEveryEntry) {
  const DebugfsStat s = debugfsStat(image_, "/big");
  EXPECT_NE(s.flags & 0x1000, 0u) << "the big folder is not indexed";
  TVolumeItem* big = itemAt(m_.volume->RootItem(), "big");
  ASSERT_NE(big, nullptr);
  big->addChildren(0);
  std::set<std::string> names;
  for (int32_t i = 0; i < big->getChildrenCount(true); ++i) names.insert(big->getChild(i, true)->getName());
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_EQ(big->getChildrenCount(true), 1000);
  EXPECT_TRUE(names.count("file000.txt") && names.count("file999.txt"));
}

// An indexed folder lists its entries in the order of their names' hashes,
// which scatters their inodes. Opened on the user's path with a cache far
// smaller than the folder's part of the inode tables, each piece of those
// tables is read about once; read in the folder's order, nearly every inode
// missed the cache and cost a read of its own (on a folder of 200,000 files,
// a cache line each).
TEST_P(ExtImage, IndexedFolderReadsEachPieceOfItsInodesOnce) {
  // Without the filetype feature the listing itself reads each entry's inode
  // to tell a folder, in the folder's order: not covered here.
  if (std::string(GetParam().file) == "ext2-nofiletype.img") GTEST_SKIP() << "no entry types on this volume";
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  registerFileSystems();
  {
    TRecovery engine;
    for (int32_t type = 0; type < CacheTableSize; ++type) {
      engine.setCacheSize(type, 0, 2 * 4096);
      engine.setCacheSize(type, 1, 4096);
    }
    vantrel::testing::CountingDisk<TRawFileDisk> disk(image_, 512);
    ASSERT_TRUE(disk.open(false));
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true, false);
    auto* ext = dynamic_cast<Text4Volume*>(engine.FVolume.get());
    ASSERT_NE(ext, nullptr);
    TVolumeItem* big = itemAt(ext->RootItem(), "big");
    ASSERT_NE(big, nullptr);
    const int64_t before = disk.reads;
    big->addChildren(0);
    const int64_t reads = disk.reads - before;
    EXPECT_EQ(big->getChildrenCount(true), 1000);
    // The folder's own blocks, then its files' inodes in pieces of 4 KiB.
    const int64_t inodePieces = 1000 * static_cast<int64_t>(ext->sb.inodeSize) / 4096 + 1;
    EXPECT_LE(reads, 2 * inodePieces + 40) << "pieces of the inode tables: " << inodePieces;
    engine.setDisk(nullptr);
  }
  SetReaderRegistration(TReaderModule::EXT, {});
  ClearFileSystemRegistry();
}

TEST_P(ExtImage, FirstDataBlockAsDebugfsBlocks) {
  std::istringstream blocks(toolOutput({"debugfs", "-R", "blocks /double.bin", image_}));
  int64_t first = 0;
  blocks >> first;
  TVolumeItem* item = itemAt(m_.volume->RootItem(), "double.bin");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getDataOffset(), first);
  EXPECT_EQ(itemAt(m_.volume->RootItem(), "docs")->getDataOffset(), 0);
}

TEST_P(ExtImage, SaveKeepsBytesTimesAndReadOnly) {
  vantrel::testing::TempDir out;
  EXPECT_EQ(saveTree(m_.volume->RootItem(), out.path), 0);
  std::string savedRoot;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.path))
    if (e.path().filename() == "run.sh") savedRoot = e.path().parent_path().string();
  ASSERT_FALSE(savedRoot.empty());
  // Before anything reads the saved files (which may move their access times).
  struct stat st {};
  ASSERT_EQ(::stat((savedRoot + "/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint32_t>(st.st_atime), debugfsStat(image_, "/hello.txt").atime);
  EXPECT_NE(st.st_mode & 0200, 0u);
  Tree saved = manifestOfFolder(savedRoot);
  saved.erase("lost+found");
  if (inlineImage()) saved.erase("sparse.bin");
  Tree source = sourceTree();
  // Saved names are made safe: blanks become "_".
  const Tree expected = savedNames(source);
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(saved, expected, o), "");
  ASSERT_EQ(::stat((savedRoot + "/readonly.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Read-only files are made writable again so the temporary folder goes.
  ::chmod((savedRoot + "/readonly.txt").c_str(), 0644);
}

INSTANTIATE_TEST_SUITE_P(Ext, ExtImage,
                         ::testing::Values(ImageCase{"ext2-1k.img", 1024, false},
                                           ImageCase{"ext2-nofiletype.img", 1024, false},
                                           ImageCase{"ext3-1k.img", 1024, false},
                                           ImageCase{"ext4-4k.img", 4096, true},
                                           ImageCase{"ext4-inline.img", 4096, true},
                                           ImageCase{"ext4-small.img", 1024, false},
                                           ImageCase{"ext4-inode1k.img", 2048, true},
                                           ImageCase{"ext4-bigalloc.img", 1024, true},
                                           ImageCase{"ext4-sparse2.img", 1024, true},
                                           ImageCase{"ext4-metabg.img", 1024, true}),
                         caseName);

// --- single behaviours

TEST_F(ExtFixture, DoubleIndirectFileOnOneKiBlocksReadsWhole) {
  const std::string image = dir_ + "/ext2-1k.img";
  ImageUnchanged guard(image);
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* item = itemAt(m.volume->RootItem(), "double.bin");
  ASSERT_NE(item, nullptr);
  auto inode = m.ext()->getInode(static_cast<uint32_t>(item->getID()));
  ASSERT_NE(inode, nullptr);
  EXPECT_FALSE(inode->usesExtents());
  // 300 blocks: 12 direct, 256 single indirect, the rest double indirect.
  ASSERT_EQ(item->getFileSize(), 307200);
  const uint32_t dind = Get32(inode->blockArea() + 4 * 13);
  EXPECT_NE(dind, 0u);
  uint64_t block = 0;
  EXPECT_TRUE(inode->getBlockByOfs(block, 299 * 1024));
  bool ok = false;
  EXPECT_EQ(readItem(item, ok), readWholeFile(dir_ + "/tree/double.bin"));
  EXPECT_TRUE(ok);
}

TEST_F(ExtFixture, HolesReadAsZeros) {
  for (const char* file : {"ext2-1k.img", "ext4-4k.img"}) {
    Mounted m = mountExt(dir_ + "/" + file);
    ASSERT_NE(m.volume, nullptr);
    TVolumeItem* item = itemAt(m.volume->RootItem(), "sparse.bin");
    ASSERT_NE(item, nullptr);
    auto inode = m.ext()->getInode(static_cast<uint32_t>(item->getID()));
    const auto hole = inode->mapBlocks(100000 / m.ext()->blockSize(), 4);
    EXPECT_EQ(hole.kind, Text4Inode::TRunKind::zeros) << file;
    bool ok = false;
    EXPECT_EQ(readItem(item, ok), readWholeFile(dir_ + "/tree/sparse.bin")) << file;
    EXPECT_TRUE(ok);
  }
}

TEST_F(ExtFixture, InlineDataOnlyForInodesThatCarryTheFlag) {
  const std::string image = dir_ + "/ext4-inline.img";
  ImageUnchanged guard(image);
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* root = m.volume->RootItem();
  for (const char* path : {"tiny.txt", "medium.txt", "inline-dir"}) {
    auto inode = m.ext()->getInode(static_cast<uint32_t>(itemAt(root, path)->getID()));
    ASSERT_NE(inode, nullptr);
    EXPECT_TRUE(inode->hasInlineData()) << path;
  }
  bool ok = false;
  EXPECT_EQ(readItem(itemAt(root, "medium.txt"), ok), readWholeFile(dir_ + "/tree/medium.txt"));
  EXPECT_NE(itemAt(root, "inline-dir/b.txt"), nullptr);
  // A block-mapped file on the same volume: a short read at its start is its own data.
  TVolumeItem* big = itemAt(root, "double.bin");
  auto inode = m.ext()->getInode(static_cast<uint32_t>(big->getID()));
  EXPECT_FALSE(inode->hasInlineData());
  char head[40];
  ASSERT_EQ(big->readFileAt(head, 40, 0), 40);
  EXPECT_EQ(std::string(head, 40), readWholeFile(dir_ + "/tree/double.bin").substr(0, 40));
}

// Offsets and block numbers past 32 bits: a 5 GiB file that is a hole but
// for 20 bytes at 4 GiB + 5000.
TEST_F(ExtFixture, FilesLargerThanFourGibibytes) {
  for (const char* file : {"ext4-large.img", "ext2-large.img"}) {
    Mounted m = mountExt(dir_ + "/" + file);
    ASSERT_NE(m.volume, nullptr) << file;
    TVolumeItem* item = itemAt(m.volume->RootItem(), "huge.bin");
    ASSERT_NE(item, nullptr) << file;
    EXPECT_EQ(item->getFileSize(), 5ll << 30) << file;
    const int64_t at = (4ll << 30) + 5000;
    std::string piece(100, 'x');
    ASSERT_EQ(item->readFileAt(piece.data(), 100, at - 40), 100) << file;
    EXPECT_EQ(piece, std::string(40, '\0') + "past four gibibytes\n" + std::string(40, '\0')) << file;
    // The end of the file, and a hole just below 4 GiB.
    EXPECT_EQ(item->readFileAt(piece.data(), 100, (5ll << 30) - 10), 10) << file;
    EXPECT_EQ(piece.substr(0, 10), std::string(10, '\0')) << file;
    ASSERT_EQ(item->readFileAt(piece.data(), 100, (4ll << 30) - 50), 100) << file;
    EXPECT_EQ(piece, std::string(100, '\0')) << file;
    EXPECT_EQ(item->readFileAt(piece.data(), 100, 5ll << 30), 0) << file;
  }
}

TEST_F(ExtFixture, PropertiesListEveryGroupAndInodesEndAtTheCount) {
  Mounted m = mountExt(dir_ + "/ext4-4k.img");
  ASSERT_NE(m.volume, nullptr);
  Text4Volume* v = m.ext();
  std::vector<std::string> lines;
  v->dumpProperties(lines);
  int groups = 0;
  for (const std::string& l : lines) groups += l.rfind("Group Descriptor Nr=", 0) == 0;
  EXPECT_EQ(groups, 4);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");
  EXPECT_NE(v->getInode(v->sb.inodesCount), nullptr);
  EXPECT_EQ(v->getInode(v->sb.inodesCount + 1), nullptr);
  EXPECT_EQ(v->getInode(0), nullptr);
}

// The volume is found through a backup superblock when the primary one and
// its descriptor table are gone: group 1 starts at first-data-block +
// blocks-per-group, and its table copy follows in the next block. With meta
// groups only the first meta group's block follows it; each other block's
// copy starts the second group of its meta group.
TEST_F(ExtFixture, BackupSuperblockAndItsDescriptorTable) {
  struct Row {
    const char* file;
    int64_t backupBlock;  // the superblock copy of group 1
    uint32_t blockSize;
  };
  for (const Row& r :
       {Row{"ext2-1k.img", 8193, 1024}, Row{"ext4-4k.img", 2048, 4096}, Row{"ext4-metabg.img", 1025, 1024}}) {
    const std::string image = dir_ + "/" + r.file;
    std::string bytes = readWholeFile(image);
    DumpOptions listing;
    listing.withData = false;
    const Tree want = [&] {
      Mounted m = mountExt(image);
      Tree t;
      dumpTree(m.volume->RootItem(), t, listing);
      return t;
    }();
    // Wipe the primary superblock and the primary descriptor table.
    const int64_t primaryTable = r.blockSize == 1024 ? 2048 : 4096;
    std::fill(bytes.begin() + 1024, bytes.begin() + 2048, '\0');
    std::fill(bytes.begin() + primaryTable, bytes.begin() + primaryTable + r.blockSize, '\0');
    ClearFileSystemRegistry();
    ext4volume::registerFS();
    TMemoryDisk disk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    disk.open(false);
    EXPECT_EQ(mountAs(&disk, fsEXT), nullptr) << r.file << " mounted without its superblock";
    disk.setFileSystemOffset(r.backupBlock * r.blockSize);
    std::unique_ptr<TVolume> v = mountAs(&disk, fsEXT);
    ASSERT_NE(v, nullptr) << r.file;
    EXPECT_EQ(dynamic_cast<Text4Volume*>(v.get())->superblockGroup, 1u);
    Tree t;
    dumpTree(v->RootItem(), t, listing);
    EXPECT_EQ(compareTrees(t, want), "") << r.file;
  }
}

// Files removed by debugfs: the folders list as fls lists them, and the
// removed inodes still read what icat reads from them.
TEST_F(ExtFixture, FilesRemovedByDebugfs) {
  for (const char* base : {"ext2-1k", "ext4-4k"}) {
    const std::string original = dir_ + "/" + base + ".img";
    const std::string image = dir_ + "/" + base + "-del.img";
    ImageUnchanged guard(image);
    Mounted m = mountExt(image);
    ASSERT_NE(m.volume, nullptr);
    Tree ours;
    dumpTree(m.volume->RootItem(), ours, DumpOptions{});
    EXPECT_EQ(compareTrees(ours, flsTree(image, false)), "") << base;
    const Tree before = flsTree(original, false);
    std::istringstream removed(readWholeFile(dir_ + "/deleted.txt"));
    for (std::string path; std::getline(removed, path);) {
      path.erase(0, 1);
      EXPECT_EQ(ours.count(path), 0u) << path;
      const int64_t ino = before.at(path).id;
      auto inode = m.ext()->getInode(static_cast<uint32_t>(ino));
      ASSERT_NE(inode, nullptr) << path;
      std::string data(inode->fileSize(), '\0');
      bool failed = false;
      data.resize(static_cast<size_t>(inode->readData(data.data(), static_cast<int64_t>(data.size()), 0, &failed)));
      EXPECT_FALSE(failed) << path;
      EXPECT_TRUE(data == toolOutput({"icat", image, std::to_string(ino)})) << base << " " << path;
    }
  }
}

// The road of the explore scenario: the engine opens the disk and its
// automount finds the ext volume among the registered readers.
TEST_F(ExtFixture, AutomountOfTheEngineFindsTheVolume) {
  const std::string image = dir_ + "/ext4-4k.img";
  ImageUnchanged guard(image);
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  registerFileSystems();
  {
    TRecovery engine;
    TRawFileDisk disk(image, 512);
    engine.setDisk(&disk);
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsEXT);
    ASSERT_NE(engine.FVolume->RootItem(), nullptr);
    EXPECT_NE(childNamed(engine.FVolume->RootItem(), "hello.txt"), nullptr);
    engine.setDisk(nullptr);
  }
  SetReaderRegistration(TReaderModule::EXT, {});
}

// Images placed in a partitioned raw disk: each partition mounts and lists as fls lists it there.
TEST_F(ExtFixture, VolumesInsideAPartitionedDisk) {
  vantrel::testing::TempDir tmp;
  const std::string diskPath = tmp / "disk.img";
  const std::vector<int64_t> starts = assembleDisk(diskPath, {dir_ + "/ext2-1k.img", dir_ + "/ext4-inline.img"});
  ASSERT_EQ(starts.size(), 2u);
  ImageUnchanged guard(diskPath);
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  auto disk = openImage(diskPath);
  disk->scanForPartitions();
  ASSERT_EQ(disk->getPartitionCount(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    std::unique_ptr<TVolume> v = mountAs(disk->getPartition(i), fsEXT);
    ASSERT_NE(v, nullptr) << i;
    Tree t;
    DumpOptions o;
    o.withData = false;
    dumpTree(v->RootItem(), t, o);
    EXPECT_EQ(compareTrees(t, flsTree(diskPath, false, starts[static_cast<size_t>(i)])), "") << i;
  }
}

}  // namespace
