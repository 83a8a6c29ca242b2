// The UFS analyser through the engine's scan: a lost-files scan hangs a folder
// unlinked from its parent under "UFS Volume" / "Directory 1" and finds the
// folders of an earlier format as a "Formatted Volume"; a lost-volumes scan
// places each file system where its superblock (or two matched copies of
// it) says it starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ufs/ufsitems.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "ufstestutil.h"

using namespace vantrel;
using namespace vantrel::ufstest;
using namespace vantrel::unixkit;

namespace {

std::set<std::string> childNames(TVolumeItem* folder) {
  std::set<std::string> names;
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) names.insert(folder->getChild(i, true)->getName());
  return names;
}

class UfsAnalyser : public UfsFixture {};

TEST_F(UfsAnalyser, UnlinkedFolderAppearsAsDirectoryOneOfTheVolume) {
  for (const char* name : {"ufs1-le-8k", "ufs2-le-32k", "ufs1-be-64k", "ufs2-le-64k"}) {
    SCOPED_TRACE(name);
    const std::string image = dir_ + "/" + name + "-del.img";
    ImageUnchanged guard(image);
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    UfsScan s(disk.get(), scanLostFiles);
    s.engine.doScan();
    EXPECT_EQ(s.rootNames(), std::set<std::string>{"UFS Volume"});
    TVolumeItem* volume = s.rootChild("UFS Volume");
    ASSERT_NE(volume, nullptr);
    // The live tree, and the folder no longer linked from "docs" with what it held.
    EXPECT_NE(itemAt(volume, "hello.txt"), nullptr);
    TVolumeItem* lost = volume->findChild("Directory 1");
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(volume->findChild("Directory 2"), nullptr);
    EXPECT_TRUE(lost->isContainer());
    EXPECT_EQ(childNames(lost), (std::set<std::string>{"deep", "sub.bin"}));
    TVolumeItem* deep = itemAt(lost, "deep/deep.txt");
    ASSERT_NE(deep, nullptr);
    bool ok = false;
    EXPECT_TRUE(readItem(deep, ok) == readWholeFile(dir_ + "/tree/docs/sub/deep/deep.txt"));
    TVolumeItem* sub = lost->findChild("sub.bin");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(readItem(sub, ok) == readWholeFile(dir_ + "/tree/docs/sub/sub.bin"));
  }
}

// A lost folder smaller than a block owns only its first fragments: the
// folder in the fragments after it is a lost folder of its own.
TEST_F(UfsAnalyser, LostFoldersInNeighbouringFragmentsKeepTheirOwnEntries) {
  const std::string image = dir_ + "/siblings.img";
  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  UfsScan s(disk.get(), scanLostFiles);
  s.engine.doScan();
  TVolumeItem* volume = s.rootChild("UFS Volume");
  ASSERT_NE(volume, nullptr);
  std::set<std::set<std::string>> lost;
  for (int32_t i = 0; i < volume->getChildrenCount(true); ++i) {
    TVolumeItem* folder = volume->getChild(i, true);
    if (folder->getName().rfind("Directory ", 0) != 0) continue;
    lost.insert(childNames(folder));
    for (int32_t j = 0; j < folder->getChildrenCount(true); ++j) {
      TVolumeItem* file = folder->getChild(j, true);
      bool ok = false;
      EXPECT_EQ(readItem(file, ok), file->getName().substr(0, file->getName().size() - 4) + "\n");
    }
  }
  EXPECT_EQ(lost, (std::set<std::set<std::string>>{{"alpha.txt"}, {"beta.txt"}, {"gamma.txt"}}));
}

TEST_F(UfsAnalyser, HealthyVolumeHasNoLostFolderAndLogsNoWarning) {
  const std::string image = dir_ + "/ufs1-be-16k.img";
  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  UfsScan s(disk.get(), scanLostFiles);
  s.engine.doScan();
  TVolumeItem* volume = s.rootChild("UFS Volume");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->findChild("Directory 1"), nullptr);
  // The reader's own lines (the engine's test set-up lacks its resource files).
  for (const auto& [level, text] : log.lines())
    if (level == TLogLevel::WARNING || level == TLogLevel::ERROR) { EXPECT_EQ(text.find("UFS"), std::string::npos) << text; }
}

TEST_F(UfsAnalyser, EarlierFormatOfAnotherBlockSizeIsAFormattedVolume) {
  const std::string image = dir_ + "/formatted.img";
  ImageUnchanged guard(image);
  auto disk = openImage(image);
  UfsScan s(disk.get(), scanLostFiles);
  s.engine.doScan();
  EXPECT_EQ(s.rootNames(), (std::set<std::string>{"UFS Volume", "UFS Volume #2"}));
  TVolumeItem* present = s.rootChild("UFS Volume");
  ASSERT_NE(present, nullptr);
  EXPECT_NE(present->findChild("new.txt"), nullptr);
  TVolumeItem* earlier = s.rootChild("UFS Volume #2");
  ASSERT_NE(earlier, nullptr);
  ASSERT_NE(earlier->volume, nullptr);
  EXPECT_EQ(earlier->volume->Name, "Formatted Volume");
  EXPECT_EQ(dynamic_cast<TUFSVolume*>(earlier->volume)->blockSize, 8192u);
  // The earlier root's block still lists its folder and the folder its
  // files (whose data the new format may have overwritten).
  TVolumeItem* keepsake = nullptr;
  for (int32_t i = 0; i < earlier->getChildrenCount(true) && !keepsake; ++i)
    keepsake = itemAt(earlier->getChild(i, true), "keepsake");
  ASSERT_NE(keepsake, nullptr);
  EXPECT_EQ(keepsake->getID(), std::stoll(fileLines(dir_ + "/old-keepsake-ino.txt").at(0)));
  EXPECT_EQ(childNames(keepsake), (std::set<std::string>{"letter.txt", "list.txt"}));
}

TEST_F(UfsAnalyser, LostVolumesStartWhereTheirSuperblocksPlaceThem) {
  // A raw disk: 1 MiB of zeros, a UFS2, then a UFS1 whose primary superblock
  // is gone (its copies in the other groups place it).
  vantrel::testing::TempDir tmp;
  const std::string path = tmp.path + "/disk.img";
  const std::string first = readWholeFile(dir_ + "/ufs2-le-32k.img");
  std::string second = readWholeFile(dir_ + "/groups.img");
  second.replace(8192, 8192, std::string(8192, '\0'));
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(1 << 20, '\0') << first << second << std::string(1 << 20, '\0');
  }
  auto disk = openImage(path);
  ASSERT_NE(disk, nullptr);
  {
    UfsScan s(disk.get(), scanLostVolumes);
    s.engine.doScan();
  }
  std::vector<std::pair<int64_t, int64_t>> found;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i))) found.emplace_back(p->firstBlock, p->lastBlock);
  const int64_t a = 2048;
  const int64_t b = a + static_cast<int64_t>(first.size()) / 512;
  EXPECT_EQ(found, (std::vector<std::pair<int64_t, int64_t>>{{a, b - 1}, {b, b + static_cast<int64_t>(second.size()) / 512 - 1}}));
  // Each mounts as UFS where it was placed.
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    Mounted m;
    ClearFileSystemRegistry();
    ufsvolume::registerFS();
    m.volume = unixkit::mountAs(disk->getPartition(i), fsUFS);
    ASSERT_NE(m.volume, nullptr) << i;
    EXPECT_NE(childNamed(m.volume->RootItem(), "hello.txt"), nullptr);
  }
  // A lost-files scan of the same disk follows both, each under its own root.
  auto again = openImage(path);
  UfsScan s(again.get(), scanLostFiles);
  s.engine.doScan();
  EXPECT_EQ(s.rootNames(), (std::set<std::string>{"UFS Volume #1", "UFS Volume #2"}));
  for (const char* name : {"UFS Volume #1", "UFS Volume #2"}) {
    TVolumeItem* root = s.rootChild(name);
    ASSERT_NE(root, nullptr) << name;
    TVolumeItem* hello = root->findChild("hello.txt");
    ASSERT_NE(hello, nullptr) << name;
    bool ok = false;
    EXPECT_EQ(readItem(hello, ok), "hello\n") << name;
  }
}

}  // namespace
