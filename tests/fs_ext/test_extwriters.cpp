// The ext reader and analyser on volumes genext2fs wrote
// (tests/fixtures/ext_writers.sh): a formatter with its own layout (no
// filetype feature, no resize inode, backup superblock places left
// unwritten, holes kept or written out), at 1, 2 and 4 KiB blocks. The tree
// opened through the engine's automount is compared path for path with fls
// (inodes, icat's bytes, all three times of fls -m) and with the folder that
// was copied; the engine's save gives back bytes and times; the scans find
// the volume again and list what debugfs removed. No image may change. The
// same tree copied by mke2fs -d onto layouts its options make
// (tests/fixtures/ext_layouts.sh) goes through the same checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

struct WriterCase {
  const char* image;
  const char* name;
  // The script of tests/fixtures/ that builds the image.
  const char* script = "ext_writers.sh";
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.image; }

// The images of a fixture script, built once; error is set to the build's
// failure.
const std::string& scriptImages(const std::string& script, std::string* error) {
  if (script == "ext_writers.sh") return extWritersDir(error);
  const auto& built = vantrel::testing::scriptFixturesOnce(script, script.substr(0, script.rfind('.')));
  *error = built.failure;
  return built.dir;
}

// Access, modification and change times by path, as fls -m gives them
// (atime, mtime, ctime of each body line; a link's name ends at " -> ").
struct Times {
  int64_t access = 0, modified = 0, changed = 0;
  bool operator==(const Times& o) const {
    return access == o.access && modified == o.modified && changed == o.changed;
  }
};

std::map<std::string, Times> flsTimes(const std::string& image) {
  std::map<std::string, Times> times;
  std::istringstream lines(toolOutput({"fls", "-r", "-p", "-m", "/", image}));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
    if (f.size() < 11 || f[1].size() < 2 || f[1].find("(deleted") != std::string::npos) continue;
    std::string path = f[1].substr(1);
    if (path.rfind("$OrphanFiles", 0) == 0) continue;
    const size_t arrow = path.find(" -> ");
    if (arrow != std::string::npos) path.resize(arrow);
    times[path] = {std::stoll(f[7]), std::stoll(f[8]), std::stoll(f[9])};
  }
  return times;
}

// The items' times; a save hands back the change time as the creation time.
void ourTimes(TVolumeItem* item, std::map<std::string, Times>& times, const std::string& prefix = "") {
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    if (child->isDeleted()) continue;
    const std::string path = prefix + child->getName();
    times[path] = {child->getAccessTime(), child->getModifiedTime(), child->getCreationTime()};
    if (child->isContainer()) ourTimes(child, times, path + "/");
  }
}

class ExtWriters : public ::testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = scriptImages(GetParam().script, &error);
    if (error.find("(77)") != std::string::npos) GTEST_SKIP() << error;
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().image;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  // The copied folder as its paths read on the volume.
  Tree sourceTree() const { return manifestOfFolder(dir_ + "/tree"); }
  std::string dir_;
  std::string image_;
};

// The explore road: automount, the tree as fls and as the copied folder,
// every time as fls -m, and no warning on the way.
TEST_P(ExtWriters, AutomountedTreeAsFlsIcatAndTheCopiedFolder) {
  ImageUnchanged guard(image_);
  Tree ours;
  std::map<std::string, Times> times;
  ASSERT_NO_FATAL_FAILURE(visitAutomountedRoot(image_, [&](TVolumeItem* root) {
    dumpTree(root, ours, DumpOptions{});
    ourTimes(root, times);
  }));

  // fls: every path with its inode (hard links share one), icat's bytes but
  // for the big folder (the copied folder covers it) and links (without
  // entry types fls reads a fast link's target as block numbers).
  const Tree source = sourceTree();
  Tree fls = flsTree(image_, false);
  for (auto& [path, e] : fls) {
    if (e.folder || path.rfind("big/", 0) == 0 || path.rfind("dev/", 0) == 0) continue;
    if (std::filesystem::is_symlink(dir_ + "/tree/" + path)) continue;
    const std::string data = toolOutput({"icat", image_, std::to_string(e.id)});
    e.size = static_cast<int64_t>(data.size());
    e.sha256 = sha256Of(data);
  }
  EXPECT_GT(fls.size(), 1600u);
  EXPECT_EQ(compareTrees(ours, fls), "");
  EXPECT_EQ(ours.at("docs/hardlink.txt").id, ours.at("hello.txt").id);

  // The copied folder: sizes, modification times, bytes (links: their
  // targets); the device table's nodes are the only other paths.
  Tree mine = ours;
  mine.erase("lost+found");
  for (const char* node : {"dev/null", "dev/sda", "dev/tty"}) {
    ASSERT_EQ(mine.count(node), 1u) << node;
    EXPECT_FALSE(mine.at(node).folder) << node;
    EXPECT_EQ(mine.at(node).size, 0) << node;
    mine.erase(node);
  }
  mine.erase("dev");
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(mine, source, o), "");

  const std::map<std::string, Times> theirs = flsTimes(image_);
  int differing = 0;
  for (const auto& [path, t] : theirs) {
    const auto it = times.find(path);
    if (it == times.end() || !(it->second == t))
      if (++differing <= 10) ADD_FAILURE() << "times of " << path << " differ from fls -m";
  }
  EXPECT_EQ(times.size(), theirs.size());
}

// The engine's save of the whole volume: every file's bytes and times as the
// copied folder holds them.
TEST_P(ExtWriters, SaveGivesBackBytesAndTimes) {
  ImageUnchanged guard(image_);
  Mounted m = mountExt(image_);
  ASSERT_NE(m.volume, nullptr);
  vantrel::testing::TempDir out;
  EXPECT_EQ(saveTree(m.volume->RootItem(), out.path), 0);
  std::string savedRoot;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.path))
    if (e.path().filename() == "hello.txt" && e.path().parent_path().filename() != "docs")
      savedRoot = e.path().parent_path().string();
  ASSERT_FALSE(savedRoot.empty());
  // Access and modification times as fls -m gives them, before anything
  // reads the saved files.
  const std::map<std::string, Times> theirs = flsTimes(image_);
  for (const char* path : {"sparse.bin", "docs/double.bin", "triple.bin", "ünï/ĉödé 名前/inner.bin"}) {
    struct stat saved {};
    const std::string savedPath = savedRoot + "/" + savedName(path);
    ASSERT_EQ(::stat(savedPath.c_str(), &saved), 0) << path;
    EXPECT_EQ(saved.st_atime, theirs.at(path).access) << path;
    EXPECT_EQ(saved.st_mtime, theirs.at(path).modified) << path;
  }
  // The nodes of the device table are saved as what they are not: left out here.
  std::filesystem::remove_all(savedRoot + "/dev");
  Tree saved = manifestOfFolder(savedRoot);
  saved.erase("lost+found");
  const Tree expected = savedNames(sourceTree());
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(saved, expected, o), "");
}

// A lost-volumes scan of a disk whose partition table lost the volume's entry
// finds it; a lost-files scan of the image rebuilds its whole tree, one
// volume, without a warning. genext2fs leaves the backup superblock places
// unwritten: its primary copy has no backup to be confirmed by.
TEST_P(ExtWriters, LostVolumeAndLostFilesScansFindTheVolume) {
  Tree live;
  ASSERT_NO_FATAL_FAILURE(mountedTree(image_, live));
  ASSERT_NO_FATAL_FAILURE(expectQuietLostFilesRebuildOfImage(image_, live));
  vantrel::testing::TempDir tmp;
  const std::string diskPath = tmp / "disk.img";
  ASSERT_EQ(assembleDisk(diskPath, {image_}), std::vector<int64_t>{2048});
  {
    std::fstream f(diskPath, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(16, '\0');
    f.seekp(446);
    f.write(zeros.data(), 16);
  }
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanLostVolumes);
  s.run();
  expectOnePartition(disk.get(), 2048, 2048 + static_cast<int64_t>(std::filesystem::file_size(image_) / 512) - 1);
}

// A genext2fs volume of several groups (no backup copies to confirm its
// primary one) whose first group descriptor puts the inode table past the
// volume's end: the lost scans look for the root folder there, find none,
// and warn of nothing.
TEST_P(ExtWriters, RootLookedForQuietlyWhereTheDescriptorsPointOutside) {
  // mke2fs's volumes keep backup descriptors: there the damaged primary one
  // is damage the log tells of.
  if (std::string(GetParam().script) != "ext_writers.sh") GTEST_SKIP() << "a volume with backup descriptors";
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "outside.img";
  std::filesystem::copy_file(image_, image);
  uint32_t blockSize = 0;
  {
    Mounted m = mountExt(image);
    ASSERT_NE(m.ext(), nullptr);
    blockSize = m.ext()->sb.blockSize;
    // With one group there are no backup places: the copy is taken as it
    // is, and the volume's damage is told when its inodes are read.
    if (m.ext()->sb.groupCount == 1) return;
  }
  {
    // The descriptor table follows the superblock's block; the inode table's
    // block number is at byte 8 of a descriptor.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(blockSize == 1024 ? 2048 : blockSize) + 8);
    const uint8_t past[4] = {0xF0, 0xFF, 0xFF, 0x0F};
    f.write(reinterpret_cast<const char*>(past), 4);
  }
  for (const TScanType type : {scanLostFiles, scanLostVolumes}) {
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), type);
    s.runQuietly();
  }
}

// What debugfs removed from genext2fs volumes (rm of two files; a folder
// unlinked and its inode freed) is listed by the deleted-files scan, each
// once, with the bytes icat and the copied folder give; the folder with the
// files its block still names. The untouched volume lists nothing.
TEST_P(ExtWriters, DeletedFilesScanListsWhatDebugfsRemoved) {
  const std::string base = std::string(GetParam().image).substr(0, std::string(GetParam().image).size() - 4);
  const std::string removed = dir_ + "/" + base + "-del.img";
  ASSERT_TRUE(std::filesystem::exists(removed)) << removed;
  const Tree before = flsTree(image_, false);
  std::map<std::string, std::string> files;  // item name -> path
  std::istringstream paths(readWholeFile(dir_ + "/deleted.txt"));
  for (std::string p; std::getline(paths, p);) files["inode " + std::to_string(before.at(p.substr(1)).id)] = p.substr(1);
  std::string folder = readWholeFile(dir_ + "/deleted-folder.txt");
  folder = folder.substr(1, folder.find('\n') - 1);
  const std::string folderName = "inode " + std::to_string(before.at(folder).id);
  std::set<std::string> expected = {folderName};
  for (const auto& [name, path] : files) expected.insert(name);
  ASSERT_EQ(expected.size(), 3u);

  ImageUnchanged guard(removed);
  auto disk = openImage(removed);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanDeletedFiles);
  s.runQuietly();
  EXPECT_EQ(s.rootNames(), expected);
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  Tree listed;
  DumpOptions all;
  all.skipDeleted = false;
  dumpTree(root, listed, all);  // fails on a name listed twice
  for (const auto& [name, path] : files) {
    ASSERT_EQ(listed.count(name), 1u) << path;
    EXPECT_EQ(listed.at(name).sha256, sha256Of(toolOutput({"icat", removed, name.substr(6)}))) << path;
    EXPECT_EQ(listed.at(name).sha256, fileSha256(dir_ + "/tree/" + path)) << path;
  }
  for (const char* inner : {"fïlé ✓.txt", "inner.bin"}) {
    const std::string at = folderName + "/" + inner;
    ASSERT_EQ(listed.count(at), 1u) << at;
    EXPECT_EQ(listed.at(at).sha256, fileSha256(dir_ + "/tree/" + folder + "/" + inner)) << at;
  }

  auto untouched = openImage(image_);
  ExtScan clean(untouched.get(), scanDeletedFiles);
  clean.run();
  EXPECT_EQ(clean.rootNames(), std::set<std::string>{}) << "live files listed as deleted";
}

INSTANTIATE_TEST_SUITE_P(Genext2fs, ExtWriters,
                         ::testing::Values(WriterCase{"gen-1k.img", "blocks1024"}, WriterCase{"gen-2k.img", "blocks2048"},
                                           WriterCase{"gen-4k.img", "blocks4096"},
                                           WriterCase{"gen-1k-filled.img", "blocks1024HolesWritten"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Layouts mke2fs's options make (tests/fixtures/ext_layouts.sh), with the
// same tree copied by mke2fs -d: 2 KiB blocks with 128-byte inodes, 1 KiB
// blocks and inodes, folders without an index, ext3 of 2 KiB blocks, groups
// of 1,024 blocks, no flex_bg, 60,000 inodes in 64 MiB, one inode for 32 KiB,
// metadata packed at the start, and a superblock copy in every group.
INSTANTIATE_TEST_SUITE_P(Mke2fs, ExtWriters,
                         ::testing::Values(WriterCase{"b2k.img", "blocks2048inodes128", "ext_layouts.sh"},
                                           WriterCase{"i1k.img", "blocks1024inodes1024", "ext_layouts.sh"},
                                           WriterCase{"noidx.img", "noDirIndex", "ext_layouts.sh"},
                                           WriterCase{"ext3b2k.img", "ext3blocks2048", "ext_layouts.sh"},
                                           WriterCase{"g1k.img", "groupsOf1024", "ext_layouts.sh"},
                                           WriterCase{"noflex.img", "noFlexBg", "ext_layouts.sh"},
                                           WriterCase{"manyino.img", "inodes60000", "ext_layouts.sh"},
                                           WriterCase{"fewino.img", "inodeFor32K", "ext_layouts.sh"},
                                           WriterCase{"packed.img", "packedMetaBlocks", "ext_layouts.sh"},
                                           WriterCase{"nosparse.img", "noSparseSuper", "ext_layouts.sh"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
