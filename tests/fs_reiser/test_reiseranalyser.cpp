// The ReiserFS analyser through the engine's scans: files the Linux driver
// deleted come back under their folder's name with the bytes the manifest
// recorded before the deletion; volumes found by their superblocks are
// rebuilt as "Volume 1" and "Volume 2", unnamed objects in "Lost Files and
// Folders"; lost partitions start where their superblock says, 64 KiB (3.6)
// or 8 KiB (old 3.5 layout) before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/reiserfs/reiseranalyser.h"
#include "fs/reiserfs/reiseritems.h"
#include "reisertestutil.h"
#include "reiserwriter.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::reisertest;
using namespace vantrel::unixkit;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

namespace {

struct ReiserScan {
  ReiserScan(TDisk* disk, TScanType type) {
    ClearFileSystemRegistry();
    exfatvolume::registerFS();
    reiservolume::registerFS();
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = FileSystemBit(fsReiser);
    engine.FScanType = type;
  }
  ~ReiserScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  // The scan; a healthy volume logs no warning and no error.
  void runHealthy() {
    LogCapture log;
    engine.doScan();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  std::set<std::string> rootNames() {
    std::set<std::string> names;
    if (TVolumeItem* root = engine.getRootItem())
      for (uint32_t i = 0; i < root->children.count(); ++i) names.insert(root->children.get(i)->getName());
    return names;
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

class ReiserAnalyser : public ReiserFixture {
 protected:
  TempDir tmp_;
};

// The rebuilt tree below the scan's root with the " <=>Parent=2" of the
// folders of the root folder taken off, so that its paths are the volume's.
Tree rebuiltTree(TVolumeItem* root) {
  Tree raw;
  DumpOptions all;
  all.skipDeleted = false;
  dumpTree(root, raw, all);
  Tree t;
  const std::string suffix = " <=>Parent=2";
  for (auto& [path, e] : raw) {
    std::string p = path;
    const size_t at = p.find(suffix);
    if (at != std::string::npos && p.find('/') > at) p.erase(at, suffix.size());
    t[p] = e;
  }
  return t;
}

// Paths of the manifest's objects, with the MD5 of every file's bytes.
std::map<std::string, std::string> md5ByPath(const std::map<std::string, ManifestEntry>& table) {
  std::map<std::string, std::string> out;
  for (const auto& [p, e] : table) out[p] = e.type == 'f' ? e.md5 : e.type == 'l' ? md5Hex(e.target) : "";
  return out;
}

std::map<std::string, std::string> md5ByPath(TVolumeItem* root, const Tree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [p, e] : tree) out[p] = "";
  std::vector<std::pair<TVolumeItem*, std::string>> todo = {{root, ""}};
  while (!todo.empty()) {
    auto [item, prefix] = todo.back();
    todo.pop_back();
    for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
      TVolumeItem* c = item->getChild(i, true);
      std::string name = c->getName();
      const size_t at = name.find(" <=>Parent=2");
      if (prefix.empty() && at != std::string::npos) name.erase(at);
      if (c->isContainer()) {
        todo.emplace_back(c, prefix + name + "/");
      } else {
        bool ok = false;
        out[prefix + name] = md5Hex(readItem(c, ok));
      }
    }
  }
  return out;
}

// After the kernel deleted two files and a folder with a subfolder, the
// deleted-files scan lists exactly those, under their folders' names and
// with the bytes the manifest recorded before the deletion; nothing the live
// tree still reaches is listed.
TEST_F(ReiserAnalyser, FilesTheKernelDeletedComeBackUnderTheirFolder) {
  const std::vector<std::string> images = kernelImages();
  if (images.empty()) GTEST_SKIP() << "no kernel-written image committed";
  for (const std::string& name : images) {
    SCOPED_TRACE(name);
    const std::string image = dir_ + "/" + name;
    const Manifest manifest = readManifest(image + ".manifest");
    ImageUnchanged guard(image);
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ReiserScan s(disk.get(), scanDeletedFiles);
    s.runHealthy();
    TVolumeItem* root = s.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(s.rootNames().count("docs <=>Parent=2"));
    const Tree tree = rebuiltTree(root);
    std::map<std::string, std::string> expected;
    const std::map<std::string, std::string> before = md5ByPath(manifest.before);
    for (const auto& [type, path] : manifest.deleted) {
      const std::string p = path.substr(2);
      for (const auto& [q, md5] : before)
        if (q == p || q.rfind(p + "/", 0) == 0) expected[q] = md5;
    }
    expected["docs"] = "";
    expected["Lost Files and Folders"] = "";
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(md5ByPath(root, tree), expected);
    // Shown as deleted, down to the files listed in the rebuilt folders.
    TVolumeItem* docs = childNamed(root, "docs <=>Parent=2");
    ASSERT_NE(docs, nullptr);
    EXPECT_TRUE(docs->isDeleted());
    TVolumeItem* deleted = childNamed(docs, "deleted.bin");
    ASSERT_NE(deleted, nullptr);
    EXPECT_TRUE(deleted->isDeleted());
  }
}

// The paths without the kernel's private folder of extended attributes,
// which the manifest does not list.
std::map<std::string, std::string> withoutPrivate(std::map<std::string, std::string> paths) {
  for (auto it = paths.begin(); it != paths.end();)
    it = it->first.rfind(".reiserfs_priv", 0) == 0 ? paths.erase(it) : std::next(it);
  return paths;
}

// A lost-files scan of the same volume rebuilds the whole tree from its
// leaves: every file the manifest recorded before the deletion, with its
// bytes, and nothing unnamed.
TEST_F(ReiserAnalyser, LostFilesRebuildTheKernelVolumeWithItsDeletedFiles) {
  const std::vector<std::string> images = kernelImages();
  if (images.empty()) GTEST_SKIP() << "no kernel-written image committed";
  for (const std::string& name : images) {
    SCOPED_TRACE(name);
    const std::string image = dir_ + "/" + name;
    const Manifest manifest = readManifest(image + ".manifest");
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ReiserScan s(disk.get(), scanLostFiles);
    s.runHealthy();
    EXPECT_EQ(s.rootNames(), (std::set<std::string>{"Volume 1"}));
    TVolumeItem* vol = childNamed(s.engine.getRootItem(), "Volume 1");
    ASSERT_NE(vol, nullptr);
    const Tree tree = rebuiltTree(vol);
    const std::map<std::string, std::string> ours = withoutPrivate(md5ByPath(vol, tree));
    std::map<std::string, std::string> expected = md5ByPath(manifest.before);
    expected["Lost Files and Folders"] = "";
    EXPECT_EQ(ours.size(), expected.size());
    for (const auto& [p, md5] : expected) {
      auto it = ours.find(p);
      EXPECT_TRUE(it != ours.end() && it->second == md5) << "missing or different: " << p;
    }
    for (const auto& [p, md5] : ours) EXPECT_TRUE(expected.count(p)) << "extra: " << p;
  }
}

TEST_F(ReiserAnalyser, DeletedScanOfAnotherFileSystemIsCancelled) {
  auto disk = openImage(dir_ + "/empty36.img");
  ASSERT_NE(disk, nullptr);
  ReiserScan s(disk.get(), scanDeletedFiles);
  s.engine.FVolume.reset();
  TRFSAnalyser analyser(&s.engine);
  s.engine.FScanType = scanDeletedFiles;
  LogCapture log;
  analyser.ScanBegin();
  EXPECT_TRUE(analyser.AnalyserHasFinished);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "ScanBegin: Analysevolume must be TRFSVolume."));
  EXPECT_EQ(analyser.GetPreferredAnalyseSize(), 512);
}

// Two volumes back to back, each with a named file in its root, a named file
// in a folder and an object no folder names.
std::string twoVolumeDisk(const std::string& empty, const std::string& folder, std::vector<int64_t>& starts) {
  std::vector<std::string> images;
  for (int v = 1; v <= 2; ++v) {
    const std::string image = folder + "/vol" + std::to_string(v) + ".img";
    std::filesystem::copy_file(empty, image, std::filesystem::copy_options::overwrite_existing);
    ReiserWriter wr(image);
    using W = ReiserWriter;
    const std::string root = "root file of volume " + std::to_string(v);
    std::vector<W::Item> items = {
        wr.statData(1, 2, 0x41ED, 0, 1700000000),
        W::directory(1, 2, 1, {{".", 1, 2}, {"..", 0, 1}, {"top.txt", 2, 100}, {"dir", 2, 101}}),
        wr.statData(2, 100, 0x81A4, root.size(), 1700000001),
        W::direct(2, 100, 1, root),
        wr.statData(2, 101, 0x41ED, 0, 1700000002),
        W::directory(2, 101, 1, {{".", 2, 101}, {"..", 1, 2}, {"in.txt", 101, 102}}),
        wr.statData(101, 102, 0x81A4, 5, 1700000003),
        W::direct(101, 102, 1, "inner"),
        wr.statData(101, 103, 0x81A4, 4, 1700000004),
        W::direct(101, 103, 1, "lost"),
    };
    EXPECT_TRUE(wr.writeLeaf(wr.rootBlock, items));
    images.push_back(image);
  }
  const std::string disk = folder + "/two.img";
  starts = assembleDisk(disk, images);
  return disk;
}

TEST_F(ReiserAnalyser, LostFilesRebuildTwoVolumesBackToBack) {
  std::vector<int64_t> starts;
  const std::string image = twoVolumeDisk(dir_ + "/empty36.img", tmp_.path, starts);
  ASSERT_EQ(starts.size(), 2u);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ReiserScan s(disk.get(), scanLostFiles);
  s.runHealthy();
  EXPECT_EQ(s.rootNames(), (std::set<std::string>{"Volume 1", "Volume 2"}));
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  for (int v = 1; v <= 2; ++v) {
    SCOPED_TRACE(v);
    TVolumeItem* vol = childNamed(root, "Volume " + std::to_string(v));
    ASSERT_NE(vol, nullptr);
    ASSERT_NE(vol->volume, nullptr);
    EXPECT_EQ(vol->volume->DiskOffset, starts[v - 1] * 512);
    Tree tree;
    dumpTree(vol, tree, DumpOptions{});
    const std::string rootText = "root file of volume " + std::to_string(v);
    EXPECT_EQ(tree.count("top.txt"), 1u);
    EXPECT_EQ(tree["top.txt"].sha256, sha256Of(rootText));
    EXPECT_TRUE(childNamed(vol, "top.txt")->isLost());
    EXPECT_EQ(tree.count("dir <=>Parent=2/in.txt"), 1u);
    EXPECT_EQ(tree["dir <=>Parent=2/in.txt"].sha256, sha256Of("inner"));
    EXPECT_EQ(tree.count("Lost Files and Folders/Object Nr 103 <=>Parent=101"), 1u)
        << ::testing::PrintToString(tree.size());
    EXPECT_EQ(tree["Lost Files and Folders/Object Nr 103 <=>Parent=101"].sha256, sha256Of("lost"));
  }
}

TEST_F(ReiserAnalyser, LostVolumesStartWhereTheirSuperBlockSays) {
  std::vector<int64_t> starts;
  const std::string image = twoVolumeDisk(dir_ + "/empty36.img", tmp_.path, starts);
  // The second volume in the old 3.5 layout: its superblock at 8 KiB.
  std::string sb(204, '\0');
  {
    std::ifstream in(image, std::ios::binary);
    in.seekg(starts[1] * 512 + 65536);
    in.read(sb.data(), 204);
  }
  patch(image, starts[1] * 512 + 65536, std::string(204, '\0'));
  patch(image, starts[1] * 512 + 8192, sb);
  // The partition table loses both entries.
  patch(image, 446, std::string(32, '\0'));
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ReiserScan s(disk.get(), scanLostVolumes);
  s.runHealthy();
  std::vector<int64_t> found;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "reiserfs");
    EXPECT_TRUE(p->isLost());
    found.push_back(p->firstBlock);
    // Each found partition mounts and lists its files.
    reiservolume::registerFS();
    auto volume = mountAs(p, fsReiser);
    ASSERT_NE(volume, nullptr);
    Tree tree;
    dumpTree(volume->RootItem(), tree, DumpOptions{});
    EXPECT_EQ(tree.count("top.txt"), 1u);
    EXPECT_EQ(tree.count("dir/in.txt"), 1u);
  }
  EXPECT_EQ(found, starts);
}

// A folder that names a folder above it, and a file named only by a folder
// other than the one it was created in: the deleted-files scan's walk of the
// live tree ends, and the lost-files scan still finds the file's name.
TEST_F(ReiserAnalyser, LoopsEndAndMovedFilesKeepTheirNames) {
  const std::string image = tmp_.path + "/moved.img";
  std::filesystem::copy_file(dir_ + "/empty35.img", image);
  ReiserWriter wr(image);
  using W = ReiserWriter;
  std::vector<W::Item> items = {
      wr.statData(1, 2, 0x41ED, 0, 1700000000),
      W::directory(1, 2, 1, {{".", 1, 2}, {"..", 0, 1}, {"a", 2, 300}}),
      wr.statData(2, 300, 0x41ED, 0, 1700000000),
      W::directory(2, 300, 1, {{".", 2, 300}, {"..", 1, 2}, {"up", 1, 2}, {"moved.txt", 2, 400}}),
      wr.statData(2, 400, 0x81A4, 5, 1700000000),
      W::direct(2, 400, 1, "moved"),
  };
  ASSERT_TRUE(wr.writeLeaf(wr.rootBlock, items));
  {
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ReiserScan s(disk.get(), scanDeletedFiles);
    s.engine.doScan();
    EXPECT_EQ(s.rootNames(), (std::set<std::string>{"Lost Files and Folders"}));
  }
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ReiserScan s(disk.get(), scanLostFiles);
  s.engine.doScan();
  TVolumeItem* vol = childNamed(s.engine.getRootItem(), "Volume 1");
  ASSERT_NE(vol, nullptr);
  Tree tree;
  dumpTree(vol, tree, DumpOptions{});
  EXPECT_EQ(tree.count("a <=>Parent=2/moved.txt"), 1u);
  EXPECT_EQ(tree["a <=>Parent=2/moved.txt"].sha256, sha256Of("moved"));
  EXPECT_EQ(tree.count("Lost Files and Folders"), 1u);
  // "up" names the root folder: it is listed, but not "a" again below it.
  EXPECT_EQ(tree.count("a <=>Parent=2/up"), 1u);
  EXPECT_EQ(tree.size(), 4u);
}

}  // namespace

// Every transaction of a mounted volume's journal may hold a copy of its
// superblock. With the volume at 1 MiB of a disk that has room after it, the
// lost-volumes scan offers exactly one partition, at the volume's start, with
// its superblock in place or zeroed; the lost-files scan rebuilds the one
// volume there with every file's bytes. With the journal header gone as well,
// nothing places the copies: no volume is offered rather than one at a copy,
// whose block numbers would all point at the wrong bytes.
struct ReiserJournalCase {
  const char* name;
  const char* image;
  bool zeroSuperBlock;
  bool zeroJournalHeader = false;
};

class ReiserJournalCopies : public ReiserFixture, public ::testing::WithParamInterface<ReiserJournalCase> {
 protected:
  TempDir tmp_;
};

TEST_P(ReiserJournalCopies, OneVolumeAtItsStartWhateverItsJournalHolds) {
  const std::string image = dir_ + "/" + GetParam().image;
  if (!std::ifstream(image).good()) GTEST_SKIP() << "no kernel-written image committed";
  const std::string bytes = readWholeFile(image);
  int copies = 0;
  for (size_t p = 65536 + 512; p + 62 <= bytes.size(); p += 512) copies += bytes.compare(p + 52, 6, "ReIsEr") == 0;
  ASSERT_GT(copies, 0) << "the journal holds no copy of the superblock";

  const Manifest manifest = readManifest(image + ".manifest");
  const std::string diskPath = tmp_.path + "/disk.img";
  const std::vector<int64_t> starts = assembleDisk(diskPath, {image});
  ASSERT_EQ(starts, std::vector<int64_t>{2048});
  patch(diskPath, 446, std::string(64, '\0'));
  if (GetParam().zeroSuperBlock) patch(diskPath, 2048 * 512 + 65536, std::string(1024, '\0'));
  if (GetParam().zeroJournalHeader) {
    // The block after the journal: its first block and size in the superblock.
    const uint32_t blockSize = Get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 65536 + 44);
    const uint32_t header = Get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 65536 + 12) +
                            Get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 65536 + 20);
    patch(diskPath, 2048 * 512 + int64_t{header} * blockSize, std::string(blockSize, '\0'));
  }
  std::filesystem::resize_file(diskPath, 2048 * 512 + 3 * bytes.size());
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  if (GetParam().zeroJournalHeader) {
    for (const TScanType type : {scanLostVolumes, scanLostFiles}) {
      ReiserScan s(disk.get(), type);
      s.runHealthy();
      EXPECT_EQ(disk->getPartitionCount(), 0);
      EXPECT_EQ(s.rootNames(), std::set<std::string>{});
    }
    return;
  }
  {
    ReiserScan s(disk.get(), scanLostVolumes);
    s.runHealthy();
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstBlock, 2048);
    EXPECT_EQ(p->getBlockCount() * 512, static_cast<int64_t>(bytes.size()));
    // It mounts (from a copy in the journal when its own superblock is
    // gone) and lists the live files with their bytes.
    reiservolume::registerFS();
    auto volume = mountAs(p, fsReiser);
    ASSERT_NE(volume, nullptr);
    Tree tree;
    dumpTree(volume->RootItem(), tree, DumpOptions{});
    EXPECT_EQ(withoutPrivate(md5ByPath(volume->RootItem(), tree)), md5ByPath(manifest.after));
  }
  ReiserScan s(disk.get(), scanLostFiles);
  s.runHealthy();
  EXPECT_EQ(s.rootNames(), (std::set<std::string>{"Volume 1"}));
  TVolumeItem* vol = childNamed(s.engine.getRootItem(), "Volume 1");
  ASSERT_NE(vol, nullptr);
  ASSERT_NE(vol->volume, nullptr);
  EXPECT_EQ(vol->volume->DiskOffset, 2048 * 512);
  std::map<std::string, std::string> expected = md5ByPath(manifest.before);
  expected["Lost Files and Folders"] = "";
  EXPECT_EQ(withoutPrivate(md5ByPath(vol, rebuiltTree(vol))), expected);
}

INSTANTIATE_TEST_SUITE_P(Reiser, ReiserJournalCopies,
                         ::testing::Values(ReiserJournalCase{"FourKiB", "kernel-36-4k.img", false},
                                           ReiserJournalCase{"OneKiB", "kernel-36-1k.img", false},
                                           ReiserJournalCase{"FourKiBSuperBlockZeroed", "kernel-36-4k.img", true},
                                           ReiserJournalCase{"OneKiBSuperBlockZeroed", "kernel-36-1k.img", true},
                                           ReiserJournalCase{"FourKiBJournalHeaderZeroed", "kernel-36-4k.img", true, true},
                                           ReiserJournalCase{"OneKiBJournalHeaderZeroed", "kernel-36-1k.img", true, true},
                                           ReiserJournalCase{"TwoKiB", "layout-2k.img", false},
                                           ReiserJournalCase{"TwoKiBSuperBlockZeroed", "layout-2k.img", true},
                                           ReiserJournalCase{"TwoKiBJournalHeaderZeroed", "layout-2k.img", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
