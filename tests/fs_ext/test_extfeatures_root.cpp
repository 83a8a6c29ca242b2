// The ext reader and analyser on volumes of the features e2fsprogs 1.47
// offers that the other fixtures leave out, filled by the Linux kernel's
// ext4 driver (tests/fixtures/ext_kernel_features.sh): casefolded names,
// a hashed folder of three levels (large_dir), encrypted folders, attribute
// values in inodes of their own (ea_inode), inline data, 64bit with
// metadata checksums and a sparse file past 2 TiB, flex groups of 64, ext3
// with a hashed folder, extent trees of depth 2 and 3, and bigalloc. The
// tree is compared path for path with the kernel's read-only mount and with
// fls and icat, and saved; the deleted-files scan lists what the kernel left
// recoverable; the lost-files scan rebuilds each with its primary superblock
// zeroed. No image may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>
#include <sstream>
#include <string>
#include <tuple>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "extscantestutil.h"
#include "exttestutil.h"
#include "fs/ext/ext4inode.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

const std::string& featuresDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_kernel_features.sh", "ext_kernel_features", failure);
  *error = failure;
  return dir;
}

// The image added to the disk list as the program adds an image file, opened
// as a volume (automount) and its root handed to visit; no ERROR or WARNING
// on the way.
void visitThroughDiskManager(const std::string& image, const std::function<void(TVolumeItem*)>& visit) {
  TRecovery engine;
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->getPartitionCount(), 0);
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  registerFileSystems();
  ASSERT_TRUE(engine.setDisk(disk));
  engine.openDiskAsVolume(true, false);
  ASSERT_NE(engine.FVolume, nullptr);
  EXPECT_EQ(engine.FVolumeFS, fsEXT);
  ASSERT_NE(engine.FVolume->RootItem(), nullptr);
  visit(engine.FVolume->RootItem());
  engine.setDisk(nullptr);
  SetReaderRegistration(TReaderModule::EXT, {});
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.problems();
}

// A name as fls prints it: it ends at a NUL byte (an encrypted name's
// bytes may hold one, and a "/" too), other control characters become "^".
std::string flsName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '\0') break;
    out += static_cast<unsigned char>(c) < 0x20 ? '^' : c;
  }
  return out;
}

// One listed name: its path as fls prints it, inode and folder flag. An
// encrypted folder's names are random bytes: cut at a NUL, two of them can
// print alike, so such a folder is compared as a sorted list, not a map.
using FlsLine = std::tuple<std::string, int64_t, bool>;

// The allocated names below item, each name as fls prints it.
void flsLinesOf(TVolumeItem* item, const std::string& prefix, std::vector<FlsLine>& lines, int depth = 0) {
  ASSERT_LT(depth, 64);
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    if (child->isDeleted()) continue;
    const std::string path = prefix + flsName(child->getName());
    lines.emplace_back(path, child->getID(), child->isContainer());
    if (child->isContainer()) flsLinesOf(child, path + "/", lines, depth + 1);
  }
}

// The allocated names of `fls -r -p -u` below folder (its own path as fls
// prints it, "secret").
std::vector<FlsLine> flsLinesBelow(const std::string& image, const std::string& folder) {
  std::vector<FlsLine> out;
  std::istringstream lines(toolOutput({"fls", "-r", "-p", "-u", image}));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string head = line.substr(0, tab);  // "r/r 12:", a deleted name "r/r * 12:"
    const size_t space = head.rfind(' ');
    if (head.find(" * ") != std::string::npos || space == std::string::npos || head.back() != ':') continue;
    const std::string path = line.substr(tab + 1);
    if (path.rfind(folder + "/", 0) != 0) continue;
    out.emplace_back(path, std::stoll(head.substr(space + 1, head.size() - space - 2)), head[0] == 'd' || head[2] == 'd');
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct FeatureCase {
  const char* name;  // the image is <name>.img
  bool kernelMounts = true;  // this host's kernel has no Unicode tables for casefold
  bool flsReads = true;      // The Sleuth Kit does not read bigalloc volumes
  // A folder whose names and bytes only the key shows (the mount without it
  // shows other names; fls shows the names as they lie on the disk).
  const char* encrypted = nullptr;
  // tsk_recover of a folder of 40,000 names takes as long again as fls: the
  // bytes come from the kernel alone.
  bool flsData = true;
};

class ExtFeatures : public ::testing::TestWithParam<FeatureCase> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    std::string failure;
    dir_ = featuresDir(&failure);
    if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_TRUE(failure.empty()) << failure;
    image_ = dir_ + "/" + GetParam().name + ".img";
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  // The tree the kernel shows through a read-only mount, lost+found and
  // an encrypted folder left out.
  Tree kernelTree() {
    vantrel::testing::TempDir tmp;
    const std::string point = tmp / "mnt";
    std::filesystem::create_directory(point);
    vantrel::testing::LoopDevice loop(image_, vantrel::testing::LoopDevice::Kind::ReadOnly);
    EXPECT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "ro");
    EXPECT_TRUE(mount.ok());
    Tree tree = manifestOfFolder(point);
    return withoutHidden(tree);
  }
  Tree withoutHidden(Tree tree) const {
    tree.erase("lost+found");
    if (const char* e = GetParam().encrypted)
      for (auto it = tree.begin(); it != tree.end();)
        it = it->first.rfind(std::string(e) + "/", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
  }

  std::string dir_;
  std::string image_;
};

// The disk list and automount, the tree with every file's bytes as the kernel's read-only
// mount and fls/icat show it, and the save of the whole tree: names, bytes
// and times as the mount shows them; no warning on the way. An encrypted
// folder's names are fls's.
TEST_P(ExtFeatures, TreeReadsAndSavesAsTheMountAndFlsShowIt) {
  ImageUnchanged guard(image_);
  Tree ours;
  Tree withDeleted;  // deleted names that kept their entry (no inode) too
  std::vector<FlsLine> encryptedLines;  // the encrypted folder's names as fls prints them
  vantrel::testing::TempDir out;
  ASSERT_NO_FATAL_FAILURE(visitThroughDiskManager(image_, [&](TVolumeItem* root) {
    if (const char* e = GetParam().encrypted) {
      TVolumeItem* folder = itemAt(root, e);
      ASSERT_NE(folder, nullptr);
      flsLinesOf(folder, std::string(e) + "/", encryptedLines);
      std::sort(encryptedLines.begin(), encryptedLines.end());
    }
    // Reading an encrypted file warns that its bytes are still encrypted:
    // those bytes are compared with icat's by the test below.
    DumpOptions options;
    options.withData = !GetParam().encrypted;
    dumpTree(root, ours, options);
    DumpOptions all;
    all.withData = false;
    all.skipDeleted = false;
    dumpTree(root, withDeleted, all);
    if (!GetParam().encrypted) {
      EXPECT_EQ(saveTree(root, out.path), 0);
    }
  }));
  const Tree mine = withoutHidden(ours);
  EXPECT_GE(mine.size(), 4u);
  CompareOptions o;
  o.ids = false;
  Tree kernel;
  if (GetParam().kernelMounts) {
    kernel = kernelTree();
    EXPECT_EQ(compareTrees(mine, kernel, o), "");
  }
  if (GetParam().flsReads) {
    Tree fls = GetParam().flsData ? flsTreeWithTskBytes(image_) : flsTree(image_, false);
    fls.erase("lost+found");
    // fls reads the index blocks of a hashed folder as entries too: only
    // the names the kernel shows count.
    if (GetParam().kernelMounts)
      for (auto it = fls.begin(); it != fls.end();)
        it = !kernel.count(it->first) && withoutHidden(Tree{{it->first, {}}}).size() == 1 ? fls.erase(it) : std::next(it);
    if (const char* e = GetParam().encrypted) {
      const std::vector<FlsLine> want = flsLinesBelow(image_, e);
      EXPECT_GE(want.size(), 5u);
      EXPECT_TRUE(encryptedLines == want);
      for (size_t i = 0; i < std::max(want.size(), encryptedLines.size()); ++i) {
        const auto show = [](const std::vector<FlsLine>& v, size_t i) {
          return i < v.size() ? std::get<0>(v[i]) + " " + std::to_string(std::get<1>(v[i])) : std::string("-");
        };
        if (i >= want.size() || i >= encryptedLines.size() || want[i] != encryptedLines[i]) {
          ADD_FAILURE() << "first difference: ours " << show(encryptedLines, i) << ", fls " << show(want, i);
          break;
        }
      }
    }
    // The other names are compared path for path (an encrypted folder's
    // names were compared above).
    Tree named = withoutHidden(ours);
    for (auto it = named.begin(); it != named.end();)
      it = it->first.rfind("lost+found/", 0) == 0 ? named.erase(it) : std::next(it);
    fls = withoutHidden(fls);
    EXPECT_EQ(compareTrees(named, fls), "");
    if (!GetParam().kernelMounts) kernel = fls;
  }
  if (GetParam().encrypted) return;
  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(out.path)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  Tree saved = manifestOfFolder(savedRoot);
  saved.erase("lost+found");
  // A deleted name that kept its entry is saved as an empty file.
  for (const auto& [path, e] : withDeleted)
    if (!ours.count(path)) {
      const auto it = saved.find(savedName(path));
      if (it != saved.end() && it->second.size == 0) saved.erase(it);
    }
  EXPECT_EQ(compareTrees(saved, savedNames(kernel), o), "");
}

// The deleted-files scan lists, by inode, each file or folder fls lists as
// deleted whose inode still has a size (the kernel clears the size and the
// map of the files it removes; a folder kept in its inode keeps its size;
// debugfs leaves both), and warns of nothing. The lost-files scan with the
// primary superblock zeroed rebuilds the tree from a backup copy.
TEST_P(ExtFeatures, ScansListTheRecoverableAndRebuildWithoutThePrimary) {
  std::set<std::string> expectedDeleted;
  if (GetParam().flsReads) expectedDeleted = deletedInodesWithASize(image_);
  {
    ImageUnchanged guard(image_);
    auto disk = openImage(image_);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), scanDeletedFiles);
    s.runQuietly();
    if (GetParam().flsReads) {
      EXPECT_EQ(s.rootNames(), expectedDeleted);
    }
  }

  Tree live;
  ASSERT_NO_FATAL_FAILURE(mountedTree(image_, live));
  ASSERT_NO_FATAL_FAILURE(expectQuietLostFilesRebuildWithoutPrimary(image_, live));
}

// A sparse file of 2.5 TiB on a 64bit volume with metadata checksums: its
// size, and its bytes at the start, across the data past 2 TiB and at the
// end, as the kernel's read-only mount reads them.
TEST(ExtHugeFile, SparseFilePast2TiBReadsAsTheMountReadsIt) {
  REQUIRE_ROOT();
  std::string failure;
  const std::string& dir = featuresDir(&failure);
  if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/hugefile.img";
  constexpr int64_t kSize = (5ll << 40) / 2;
  constexpr int64_t kMiddle = (2ll << 40) + 5 * 4096;
  const std::vector<std::pair<int64_t, int64_t>> ranges = {
      {0, 12000}, {kMiddle - 4196, 20000}, {kMiddle + 9000, 5000}, {kSize - 7000, 7000}, {kSize - 1, 1}};
  std::vector<std::string> want;
  {
    vantrel::testing::TempDir tmp;
    const std::string point = tmp / "mnt";
    std::filesystem::create_directory(point);
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::ReadOnly);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "ro");
    ASSERT_TRUE(mount.ok());
    ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(point + "/sparse.bin")), kSize);
    std::ifstream in(point + "/sparse.bin", std::ios::binary);
    for (const auto& [at, n] : ranges) {
      std::string bytes(static_cast<size_t>(n), '\0');
      in.seekg(at);
      in.read(bytes.data(), n);
      ASSERT_EQ(in.gcount(), n);
      want.push_back(bytes);
    }
  }
  EXPECT_NE(want[1].find_first_not_of('\0'), std::string::npos);
  ImageUnchanged guard(image);
  ASSERT_NO_FATAL_FAILURE(visitAutomountedRoot(image, [&](TVolumeItem* root) {
    TVolumeItem* file = itemAt(root, "sparse.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getFileSize(), kSize);
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string got(static_cast<size_t>(ranges[i].second), '\0');
      EXPECT_EQ(file->readFileAt(got.data(), static_cast<int32_t>(got.size()), ranges[i].first), ranges[i].second);
      EXPECT_TRUE(got == want[i]) << "bytes at " << ranges[i].first;
    }
  }));
}

// Files of a folder encrypted by the kernel (under a key the reader does not
// have): a save writes their bytes as they lie on the disk (icat's), never
// the plain bytes, and the log says of each that it is still encrypted;
// nothing is an error.
TEST(ExtEncrypted, SaveTellsTheBytesAreStillEncrypted) {
  REQUIRE_ROOT();
  std::string failure;
  const std::string& dir = featuresDir(&failure);
  if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/encrypt.img";
  std::set<std::string> plainSha;
  {
    std::istringstream lines(readWholeFile(dir + "/plain.txt"));
    for (std::string size, sha, path; lines >> size >> sha && std::getline(lines, path);) plainSha.insert(sha);
  }
  ASSERT_EQ(plainSha.size(), 3u);
  ImageUnchanged guard(image);
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* secret = itemAt(m.volume->RootItem(), "secret");
  ASSERT_NE(secret, nullptr);
  Tree files;
  DumpOptions names;
  names.withData = false;
  dumpTree(secret, files, names);
  vantrel::testing::TempDir out;
  vantrel::testing::LogCapture log;
  EXPECT_EQ(saveTree(secret, out.path), 0);
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  std::set<std::string> saved;
  for (const auto& f : std::filesystem::recursive_directory_iterator(out.path))
    if (f.is_regular_file()) {
      saved.insert(fileSha256(f.path().string()));
      EXPECT_EQ(plainSha.count(fileSha256(f.path().string())), 0u) << "plain bytes saved";
    }
  int regular = 0;
  for (const auto& [path, e] : files) {
    if (e.folder) continue;
    SCOPED_TRACE(e.id);
    auto inode = m.ext()->getInode(static_cast<uint32_t>(e.id));
    ASSERT_NE(inode, nullptr);
    if ((inode->fields.mode & ext::kModeTypeMask) != ext::kModeRegular) continue;
    ++regular;
    const std::string onDisk = toolOutput({"icat", image, std::to_string(e.id)});
    EXPECT_EQ(saved.count(sha256Of(onDisk)), 1u);
    bool told = false;
    for (const auto& [level, text] : log.lines())
      told = told || (level == TLogLevel::WARNING && text.find("inode " + std::to_string(e.id) + ")") != std::string::npos &&
                      text.find("encrypted") != std::string::npos);
    EXPECT_TRUE(told) << log.dump();
  }
  EXPECT_EQ(regular, 3);
}

INSTANTIATE_TEST_SUITE_P(Ext, ExtFeatures,
                         ::testing::Values(FeatureCase{"casefold", false}, FeatureCase{"largedir", true, true, nullptr, false},
                                           FeatureCase{"encrypt", true, true, "secret"}, FeatureCase{"eainode"},
                                           FeatureCase{"inline"}, FeatureCase{"csum64"}, FeatureCase{"flex64"},
                                           FeatureCase{"ext3"}, FeatureCase{"extents"},
                                           FeatureCase{"bigalloc", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
