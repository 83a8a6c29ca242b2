// JFS volumes of other layouts that the Linux kernel wrote
// (tests/fixtures/jfs_kernel_layouts.sh): the smallest inline log on a
// 256 MiB volume (mkfs.jfs -s 1) and a 64 MiB log on an OS/2-compatible
// volume of 1 GiB (-s 64 -O). Each is opened as the explore road opens it
// (automount), its tree compared path for path with the manifest the guest
// recorded and with jfs_debugfs's listing of the large folder, saved
// through the engine, and scanned: the deleted-files scan gives back the
// file the kernel deleted with its bytes, the lost-files scan rebuilds the
// tree, and nothing logs a WARNING or ERROR.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "jfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::jfstest;
using namespace vantrel::unixkit;

namespace {

class JfsLayouts : public JfsFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string image() { return dir_ + "/" + GetParam(); }
  Tree after() { return manifestTree(image() + ".manifest", "## entries after deletion"); }
  Tree before() { return manifestTree(image() + ".manifest", "## entries before deletion"); }
};

TEST_P(JfsLayouts, ExploreAndSaveGiveTheGuestsTree) {
  ImageUnchanged guard(image());
  vantrel::testing::LogCapture log;
  ClearFileSystemRegistry();
  jfs_volume::registerFS();
  auto disk = openImage(image());
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk.get(), true, kind, volume, false));
  ASSERT_EQ(kind, fsJFS);
  const Tree want = after();
  ASSERT_GT(want.size(), 1600u);
  EXPECT_EQ(compareTrees(dumpWithMd5(volume->RootItem()), want), "");

  TVolumeItem* crowd = itemAt(volume->RootItem(), "crowd");
  ASSERT_NE(crowd, nullptr);
  std::map<std::string, int64_t> ours;
  std::set<int64_t> ourInodes, theirInodes;
  for (int32_t i = 0; i < crowd->getChildrenCount(true); ++i) {
    ours[crowd->getChild(i, true)->getName()] = crowd->getChild(i, true)->getID();
    ourInodes.insert(crowd->getChild(i, true)->getID());
  }
  const std::map<std::string, int64_t> theirs = debugfsDir(image(), want.at("crowd").id);
  for (const auto& [name, inode] : theirs) theirInodes.insert(inode);
  EXPECT_EQ(ourInodes, theirInodes);
  // jfs_debugfs reads the first slot of an OS/2-compatible entry as a Linux
  // one (11 characters where it holds 13) and drops two of them; the names
  // are checked against the guest's manifest above.
  if (std::string(GetParam()).find("os2") == std::string::npos) {
    EXPECT_EQ(ours, theirs);
  }

  vantrel::testing::TempDir tmp;
  EXPECT_EQ(saveTree(volume->RootItem(), tmp.path), 0);
  const std::string savedRoot = tmp.path + "/" + volume->RootItem()->getName();
  Tree saved;
  for (auto& [path, e] : manifestOfFolder(savedRoot)) {
    saved[path] = e;
    if (!e.folder) saved[path].sha256 = md5Hex(readWholeFile(savedRoot + "/" + path));
  }
  Tree safe;
  for (const auto& [path, e] : want) {
    std::string p = path;
    std::replace(p.begin(), p.end(), ' ', '_');
    safe[p] = e;
  }
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(saved, safe, o), "");
  EXPECT_EQ(log.problems(), "");
  ClearFileSystemRegistry();
}

TEST_P(JfsLayouts, ScansGiveBackTheDeletedFileAndTheTree) {
  ImageUnchanged guard(image());
  const Tree was = before(), now = after();
  ASSERT_TRUE(was.count("docs/f3.bin"));
  ASSERT_FALSE(now.count("docs/f3.bin"));
  const TreeEntry& gone = was.at("docs/f3.bin");
  vantrel::testing::LogCapture log;
  auto disk = openImage(image());
  {
    JfsScan s(disk.get(), scanDeletedFiles);
    s.engine.doScan();
    TVolumeItem* group = itemAt(s.engine.getRootItem(), "$Lost Files/$Lost Folder #0");
    ASSERT_NE(group, nullptr) << log.dump();
    ASSERT_EQ(group->getChildrenCount(true), 1);
    TVolumeItem* item = group->getChild(0, true);
    EXPECT_EQ(item->getID(), gone.id);
    EXPECT_EQ(item->getFileSize(), gone.size);
    bool ok = false;
    EXPECT_EQ(md5Hex(readItem(item, ok)), gone.sha256);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(log.problems(), "") << "deleted-files scan";
  log.clear();
  JfsScan s(disk.get(), scanLostFiles);
  s.engine.doScan();
  TVolumeItem* volume = itemAt(s.engine.getRootItem(), "Volume 1");
  ASSERT_NE(volume, nullptr) << log.dump();
  Tree t = dumpWithMd5(volume);
  for (auto it = t.begin(); it != t.end();) it = it->first.rfind("$Lost ", 0) == 0 ? t.erase(it) : std::next(it);
  EXPECT_EQ(compareTrees(t, now), "");
  EXPECT_EQ(log.problems(), "") << "lost-files scan";
}

// At 1 MiB of a raw disk whose table lost its entry, with the primary
// superblock in place and zeroed: the lost-volumes scan adds the partition
// back where it was, its log and work space included, and it mounts with
// the guest's tree.
TEST_P(JfsLayouts, LostVolumeIsPlacedWhereItWas) {
  vantrel::testing::TempDir tmp;
  const std::string raw = tmp / "disk.raw";
  const std::vector<int64_t> starts = assembleDisk(raw, {image()});
  ASSERT_EQ(starts, std::vector<int64_t>{2048});
  zeroBytes(raw, 446, 16);
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(image()));
  for (const bool zeroed : {false, true}) {
    SCOPED_TRACE(zeroed ? "primary superblock zeroed" : "superblocks intact");
    if (zeroed) zeroBytes(raw, 2048 * 512 + 32768, 4096);
    auto disk = openImage(raw);
    {
      JfsScan s(disk.get(), scanLostVolumes);
      s.engine.doScan();
    }
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstBlock, 2048);
    EXPECT_EQ(p->getSize(), size);
    ClearFileSystemRegistry();
    jfs_volume::registerFS();
    auto volume = mountAs(p, fsJFS);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(compareTrees(dumpWithMd5(volume->RootItem()), after()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Jfs, JfsLayouts, ::testing::Values("log1.img", "log64-os2.img"),
                         [](const auto& info) {
                           return info.param == std::string("log1.img") ? std::string("SmallLog")
                                                                         : std::string("LargeLogOs2");
                         });

}  // namespace
