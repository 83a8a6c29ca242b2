// The ReiserFS deleted-files scan on a 3.6 volume from whose root the Linux
// kernel removed files without bytes (an empty file, a FIFO, a character
// device) beside a file and a symbolic link (tests/fs_reiser/data/
// make_kernel_special.sh): each removed name comes back once in the root,
// with the bytes it had (a link its target), never a second time under a
// title of its own; nothing is logged as a problem (the scan helper checks).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "reisertestutil.h"
#include "tests/common/guestlist.h"

using namespace vantrel;
using namespace vantrel::reisertest;
using namespace vantrel::unixkit;

namespace {

// The top-level paths of one table of the make-image manifest, with the
// bytes a reader gives them: a link's target, a FIFO or device nothing.
std::map<std::string, std::string> topLevelEntries(const std::map<std::string, ManifestEntry>& table) {
  const std::map<std::string, std::string> files{{"gone.txt", "gone\n"}};
  std::map<std::string, std::string> entries;
  for (const auto& [path, e] : table) {
    if (path.empty() || path == "." || path.find('/') != std::string::npos) continue;
    const auto file = files.find(path);
    entries[path] = e.type == 'l' ? e.target : file != files.end() ? file->second : std::string();
  }
  return entries;
}

TEST_F(ReiserFixture, DeletedScanListsRemovedFilesWithoutBytesOnceInTheRoot) {
  const std::string image = dir_ + "/kernel-special.img";
  const Manifest manifest = readManifest(image + ".manifest");
  const auto before = topLevelEntries(manifest.before);
  const auto after = topLevelEntries(manifest.after);
  std::map<std::string, std::string> removed;
  for (const auto& [name, data] : before)
    if (!after.count(name)) removed[name] = data;
  ASSERT_EQ(removed.size(), 5u);  // empty-gone, fifo, chr, rel, gone.txt
  ImageUnchanged unchanged(image);
  vantrel::testing::scanVisit(image, fsReiser, reiservolume::registerFS, scanDeletedFiles, [&](TVolumeItem* root) {
    std::map<std::string, std::string> listed;
    std::set<int64_t> ids;
    for (int32_t i = 0; i < root->getChildrenCount(true); ++i) {
      TVolumeItem* item = root->getChild(i, true);
      if (item->getName() == "Lost Files and Folders") continue;
      EXPECT_TRUE(ids.insert(item->getID()).second) << "object " << item->getID() << " twice: " << item->getName();
      EXPECT_FALSE(item->isContainer()) << item->getName();
      EXPECT_TRUE(item->isDeleted()) << item->getName();
      bool ok = false;
      const std::string data = readItem(item, ok);
      EXPECT_TRUE(ok) << item->getName();
      EXPECT_TRUE(listed.emplace(item->getName(), data).second) << "twice: " << item->getName();
    }
    EXPECT_EQ(listed, removed);
  });
}

}  // namespace
