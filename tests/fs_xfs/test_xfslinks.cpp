// The XFS reader on a version-4 volume whose symbolic links, FIFO and device
// the Linux kernel's own driver removed (tests/fs_xfs/data/make_kernel_links.sh):
// a freed link inode keeps its target and its length, so each removed link is
// listed as "[Deleted] name", a file that reads as its target, never as a
// folder; the rest of the tree as the kernel listed it; nothing logged as
// damage.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

TEST(XfsKernelLinks, RemovedLinksReadAsTheirTargetsAndNodesAsEmptyFiles) {
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/xfs_kernel_fixtures.sh", "xfskernel", failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/xfs4-kernel-links.img";
  const Manifest manifest = readManifest(image + ".manifest");
  const auto& before = manifest.before;
  const auto& after = manifest.after;
  ASSERT_EQ(before.size(), 42u);
  vantrel::testing::LogCapture log;
  ImageUnchanged guard(image);
  Mounted m = mountXfs(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* root = m.volume->RootItem();

  // Every removed entry once, as the file it was: a link with its target
  // where the inode held it, a FIFO or a device empty.
  int removed = 0;
  for (const auto& [path, e] : before) {
    if (after.count(path)) continue;
    ++removed;
    SCOPED_TRACE(path);
    TVolumeItem* item = itemAt(root, "[Deleted] " + path);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isDeleted());
    EXPECT_FALSE(item->isContainer());
    bool ok = false;
    const std::string data = readItem(item, ok);
    EXPECT_TRUE(ok);
    if (e.type == 'l' && e.target.size() <= 150)
      EXPECT_EQ(data, e.target);
    else if (e.type == 'l')  // its block: the target first, then what the block holds after it
      EXPECT_EQ(data.substr(0, e.target.size()), e.target);
    else
      EXPECT_EQ(data, "");
  }
  EXPECT_EQ(removed, 8);

  // What stayed: each name once, links as their targets.
  Tree ours;
  DumpOptions o;
  dumpTree(root, ours, o);
  Tree want;
  for (const auto& [path, e] : after) {
    TreeEntry& w = want[path];
    w.folder = e.type == 'd';
    w.id = e.inode;
    if (w.folder) continue;
    w.size = e.type == 'l' ? static_cast<int64_t>(e.target.size()) : e.size;
    if (e.type == 'l') w.sha256 = sha256Of(e.target);
  }
  CompareOptions c;
  c.times = false;
  EXPECT_EQ(compareTrees(ours, want, c), "");
  EXPECT_EQ(log.problems(), "");
}

}  // namespace
