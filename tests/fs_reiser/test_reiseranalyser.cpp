// The ReiserFS analyser through the engine's scans: files the Linux driver
// deleted come back under their folder's name with the bytes the manifest
// recorded before the deletion; volumes found by their superblocks are
// rebuilt as "Volume 1" and "Volume 2", unnamed objects in "Lost Files and
// Folders"; lost partitions start where their superblock says, 64 KiB (3.6)
// or 8 KiB (old 3.5 layout) before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
using vantrel::reiser::isDotEntry;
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
  std::set<std::string> rootNames() {
    std::set<std::string> names;
    if (TVolumeItem* root = engine.getRootItem())
      for (uint32_t i = 0; i < root->children.count(); ++i) names.insert(root->children.get(i)->getName());
    return names;
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

void patch(const std::string& path, int64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ReiserAnalyser : public ReiserFixture {
 protected:
  TempDir tmp_;
};

TEST_F(ReiserAnalyser, FilesTheKernelDeletedComeBackUnderTheirFolder) {
  const std::string name = "kernel-36-4k.img";
  if (!haveKernelImage(name)) GTEST_SKIP() << "no kernel-written image committed";
  const std::string image = dir_ + "/" + name;
  const Manifest manifest = readManifest(image + ".manifest");
  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ReiserScan s(disk.get(), scanDeletedFiles);
  s.engine.doScan();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  const std::set<std::string> names = s.rootNames();
  EXPECT_TRUE(names.count("Lost Files and Folders"));
  ASSERT_TRUE(names.count("docs <=>Parent=2")) << ::testing::PrintToString(names);
  TVolumeItem* docs = childNamed(root, "docs <=>Parent=2");
  ASSERT_NE(docs, nullptr);
  docs->addChildren(0);
  for (const char* path : {"docs/deleted.bin", "docs/deleted-small.txt"}) {
    SCOPED_TRACE(path);
    const std::string leaf = std::string(path).substr(5);
    TVolumeItem* item = childNamed(docs, leaf);
    ASSERT_NE(item, nullptr);
    bool ok = false;
    const std::string data = readItem(item, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(item->getFileSize(), manifest.before.at(path).size);
    EXPECT_EQ(md5Of(data), manifest.before.at(path).md5);
  }
  // Live files of that folder are not listed as deleted.
  EXPECT_EQ(childNamed(docs, "five.bin"), nullptr);
  EXPECT_EQ(childNamed(docs, "hello.txt"), nullptr);
  // Nothing of the live tree alone shows: no folder that leads to no deleted data.
  EXPECT_EQ(names.count("many <=>Parent=2"), 0u);
  EXPECT_EQ(names.count("keep <=>Parent=2"), 0u);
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
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "ScanBegin: Analysevolume must be TRFSVolume."));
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
  s.engine.doScan();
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
  {
    LogCapture log;
    s.engine.doScan();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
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

}  // namespace
