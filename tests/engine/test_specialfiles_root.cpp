// Needs root (the fixture makes device nodes, a socket and files of another
// owner, and lets the kernel delete on a loop mount). Volumes that hold
// symbolic links of every shape, hard links, FIFOs, sockets and device
// nodes, each written by its file system's own tools
// (tests/fixtures/special_files.sh): every name is listed once at its place
// with its kind, a link reads as its target and a node as an empty file,
// compared path for path with the source folder and The Sleuth Kit; a save
// of everything makes only folders and regular files, none set-user-id,
// inside the destination; the deleted-files scan lists no bytes the volume no longer
// holds; and none of it logs a WARNING or an ERROR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "disk/cacheddisk.h"
#include "disk/spanneddisk.h"
#include "engine/recovery.h"
#include "foundation/format.h"
#include "fs/readermodules.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"
#include "tests/engine/quietscantestutil.h"

namespace {
using namespace vantrel;
using namespace vantrel::unixkit;
namespace fs = std::filesystem;

class SpecialFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string failure;
    folder_ = vantrel::testing::buildFixturesOnce(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/special_files.sh",
                                                  "special_files", failure);
    failure_ = failure;
  }
  void SetUp() override {
    ASSERT_FALSE(folder_.empty()) << failure_;
    enginetest::registerAllReaders();
  }
  static std::string folder_;
  static std::string failure_;
};
std::string SpecialFilesTest::folder_;
std::string SpecialFilesTest::failure_;

// What a reader should list for the source folder: a folder as a folder, a
// symbolic link as a file holding its target, a FIFO, socket or device node
// as an empty file (never opened here), a regular file with its bytes.
// Only the paths kept (all when keep is empty) and not left out.
void expectedTree(const std::string& root, const std::set<std::string>& keep, const std::set<std::string>& leftOut,
                  bool times, Tree& tree) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    if ((!keep.empty() && !keep.count(path)) || leftOut.count(path)) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << path;
    TreeEntry& e = tree[path];
    e.folder = S_ISDIR(st.st_mode);
    e.mtime = times ? st.st_mtime : 0;
    if (e.folder) continue;
    std::string data;
    if (S_ISLNK(st.st_mode))
      data = fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      data = readWholeFile(it->path().string());
    e.size = static_cast<int64_t>(data.size());
    e.sha256 = sha256Of(data);
  }
}

// The word the properties give an entry's kind.
std::string kindWord(mode_t mode) {
  if (S_ISDIR(mode)) return ", directory";
  if (S_ISLNK(mode)) return ", symbolic link";
  if (S_ISFIFO(mode)) return ", fifo";
  if (S_ISSOCK(mode)) return ", socket";
  if (S_ISCHR(mode)) return ", character device";
  if (S_ISBLK(mode)) return ", block device";
  return ", regular file";
}

struct VolumeCase {
  const char* image;
  TFileSystemKind kind;
  std::set<std::string> keep;     // the paths the writer copies (empty: all)
  std::set<std::string> leftOut;  // the paths the writer leaves out
  bool times;                     // the writer keeps the tree's modification times
  bool withFls;                   // The Sleuth Kit reads the file system
  const char* flsType = "";       // its name for it, where it cannot tell
};

const std::set<std::string> kLinksAndNodes = {"rel",  "abs",    "dangling", "parent", "self",         "dirlink",
                                              "up",   "fast59", "slow60",   "fifo",   "chr",          "blk",
                                              "sock", "long4000", "deep/a/b/uplink"};

std::vector<VolumeCase> volumeCases() {
  return {
      {"ext4.img", fsEXT, {}, {}, true, true},
      {"ext2.img", fsEXT, {}, {}, true, true},
      // makefs copies no socket.
      {"ufs1.img", fsUFS, {}, {"sock"}, true, false},
      {"ufs2.img", fsUFS, {}, {"sock"}, true, false},
      {"ufs2-64k.img", fsUFS, {}, {"sock"}, true, true, "ufs2"},
      // The protofile names its entries; mkfs.xfs gives them the time of writing.
      {"xfs4.img",
       fsXFS,
       {"a.txt", "empty", "rel", "abs", "self", "parent", "fifo", "chr", "blk", "suid", "owned", "dir1", "dir1/hl.txt",
        "up", "dirlink"},
       {},
       false,
       false},
      // The Joliet tree holds folders and regular files only (the reader
      // leaves Rock Ridge unread); its times are compared elsewhere.
      {"iso.img", fsISO, {}, kLinksAndNodes, false, true},
  };
}

// The items the volume lists at its root, lost+found left out.
TVolumeItemList topItems(TVolumeItem* root) {
  TVolumeItemList list;
  root->addChildren(0);
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
    if (root->getChild(i, true)->getName() != "lost+found") list.push(root->getChild(i, true));
  return list;
}

// A save of a volume's top items into a fresh folder in the home directory.
// The destination lies alone in a folder of its own: after the save that
// folder holds nothing else (an absolute link, one to its parent or above it
// led nowhere outside). The folder goes at the end.
struct HomeSave {
  std::string outer = vantrel::testing::makeTempFolder("vantrel-special", std::getenv("HOME"));
  std::string dest = outer + "/dest";
  ~HomeSave() { vantrel::testing::removeTree(outer); }

  void run(TVolumeItem* root) {
    ASSERT_FALSE(outer.empty());
    fs::create_directory(dest);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
    save.destinationFolder = dest;
    save.recursive = true;
    save.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };  // yes to all
    save.onDiskFull = [](TBaseObject*, TGeneralParams&) { return 1; };      // cancel
    saveItemList(topItems(root), save);
    EXPECT_EQ(save.errorCounter, 0);
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(outer)) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{"dest"});
  }
};

// The tree below a folder on the host as a save left it; anything but a
// folder or a regular file is a failure.
Tree savedTree(const std::string& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << path << " saved as mode " << std::oct << st.st_mode;
    // A set-user-id file of the volume never becomes one on the user's disk.
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << path << " saved as mode " << std::oct << st.st_mode;
    TreeEntry& e = tree[path];
    e.folder = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      e.size = st.st_size;
      e.sha256 = fileSha256(it->path().string());
    }
  }
  return tree;
}

TEST_F(SpecialFilesTest, EveryEntryListedOnceWithItsKindAndBytes) {
  const std::string source = folder_ + "/tree";
  for (const VolumeCase& c : volumeCases()) {
    SCOPED_TRACE(c.image);
    const std::string image = folder_ + "/" + c.image;
    vantrel::testing::LogCapture log;
    ImageUnchanged unchanged(image);
    auto disk = openImage(image);
    ASSERT_TRUE(disk);
    auto volume = mountAs(disk.get(), c.kind);
    ASSERT_TRUE(volume);
    Tree ours;
    DumpOptions dump;
    dump.skipNames = {"lost+found"};
    ASSERT_NO_FATAL_FAILURE(dumpTree(volume->RootItem(), ours, dump));
    Tree want;
    ASSERT_NO_FATAL_FAILURE(expectedTree(source, c.keep, c.leftOut, c.times, want));
    EXPECT_EQ(compareTrees(ours, want, {true, c.times, true, false}), "");
    if (c.kind == fsEXT) {
      // The properties name each entry's kind, owner and set-user-id bit as the tree has them.
      for (const auto& [path, e] : want) {
        struct stat st {};
        ASSERT_EQ(::lstat((source + "/" + path).c_str(), &st), 0);
        TVolumeItem* item = itemAt(volume->RootItem(), path);
        ASSERT_NE(item, nullptr) << path;
        const std::string text = item->getAttributesText();
        EXPECT_NE(text.find(kindWord(st.st_mode)), std::string::npos) << path << ": " << text;
        EXPECT_NE(text.find(Format("UID=%d GID=%d,", st.st_uid, st.st_gid)), std::string::npos) << path << ": " << text;
        EXPECT_EQ(text.find("user id set") != std::string::npos, (st.st_mode & S_ISUID) != 0) << path << ": " << text;
      }
    }
    if (c.withFls) {
      // The Sleuth Kit's kinds and inode numbers: the three names of a hard
      // link carry one number, and no special file passes for a folder.
      Tree tsk = flsTree(image, false, 0, c.flsType);
      tsk.erase("lost+found");
      for (auto it = tsk.begin(); it != tsk.end();)
        it = it->first.rfind("lost+found/", 0) == 0 ? tsk.erase(it) : std::next(it);
      EXPECT_EQ(compareTrees(ours, tsk, {false, false, false, c.kind != fsISO}), "");
    }
    EXPECT_EQ(log.problems(), "");
  }
}

TEST_F(SpecialFilesTest, SaveMakesOnlyFoldersAndFilesInsideTheDestination) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home == '/');
  const std::string source = folder_ + "/tree";
  for (const VolumeCase& c : volumeCases()) {
    SCOPED_TRACE(c.image);
    vantrel::testing::LogCapture log;
    auto disk = openImage(folder_ + "/" + c.image);
    ASSERT_TRUE(disk);
    auto volume = mountAs(disk.get(), c.kind);
    ASSERT_TRUE(volume);
    HomeSave home;
    ASSERT_NO_FATAL_FAILURE(home.run(volume->RootItem()));
    const std::string& dest = home.dest;

    Tree want;
    ASSERT_NO_FATAL_FAILURE(expectedTree(source, c.keep, c.leftOut, false, want));
    const Tree saved = savedTree(dest);
    EXPECT_EQ(compareTrees(saved, savedNames(want), {true, false, true, false}), "");
    EXPECT_EQ(log.problems(), "");
  }
}

// The bytes of every deleted file the ext deleted-files scan lists on the image.
void deletedFilesListed(const std::string& image, std::vector<std::string>& found) {
  vantrel::testing::LogCapture log;
  ImageUnchanged unchanged(image);
  auto disk = openImage(image);
  ASSERT_TRUE(disk);
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.run(disk.get(), FileSystemBit(fsEXT), scanDeletedFiles));
  std::function<void(TVolumeItem*, int)> walk = [&](TVolumeItem* item, int depth) {
    ASSERT_LT(depth, 32);
    item->addChildren(0);
    for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
      TVolumeItem* child = item->getChild(i, true);
      if (child->isContainer()) {
        walk(child, depth + 1);
      } else if (child->isDeleted()) {
        bool ok = false;
        found.push_back(readItem(child, ok));
        EXPECT_TRUE(ok) << child->getName();
      }
    }
  };
  walk(scan.engine.getRootItem(), 0);
  EXPECT_EQ(log.problems(), "");
}

// After the kernel's deletions the scan lists no bytes the volume lost (the
// kernel wipes a fast link's target); after debugfs's, which leave the
// target in the inode, it lists the links with their targets.
TEST_F(SpecialFilesTest, DeletedFilesScanListsNoBytesTheVolumeLost) {
  // Every byte string of the tree (files and link targets): a deleted item
  // may read as one of these, never as something the volume does not hold.
  std::set<std::string> known = {sha256Of("")};
  Tree tree;
  ASSERT_NO_FATAL_FAILURE(expectedTree(folder_ + "/tree", {}, {}, false, tree));
  for (const auto& [path, e] : tree)
    if (!e.folder) known.insert(e.sha256);
  std::vector<std::string> found;
  ASSERT_NO_FATAL_FAILURE(deletedFilesListed(folder_ + "/ext4-del.img", found));
  for (const std::string& data : found)
    EXPECT_TRUE(known.count(sha256Of(data))) << "a deleted file reads " << data.size() << " bytes the tree never held";

  found.clear();
  ASSERT_NO_FATAL_FAILURE(deletedFilesListed(folder_ + "/ext4-debugfs-del.img", found));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.txt", std::string(59, 't')}));
}

// A ZFS pool resolves its links (a link to a folder lists as that folder):
// folders whose links lead into each other, a link to itself and links to
// each other list and save once round and end, absolute links lead nowhere
// outside the pool, and nodes read as empty files.
TEST(SpecialFilesZfs, LinkLoopsEndAndNothingLeavesThePoolOrTheDestination) {
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/special_zfs.sh", "special_zfs", failure);
  if (failure.find("failed (77)") != std::string::npos) GTEST_SKIP() << "no zfs-fuse: " << failure;
  ASSERT_TRUE(failure.empty()) << failure;
  enginetest::registerAllReaders();
  vantrel::testing::LogCapture log;
  const std::string image = dir + "/pool.img";
  ImageUnchanged unchanged(image);
  TSpannedDisk set(std::vector<std::string>{image}, "", 0, false);
  TCachedDisk cache(&set, 4 << 20, 64 << 10);
  TRecoveryMounter mounter(nullptr);
  std::unique_ptr<TVolume> volume;
  TFileSystemKind kind = fsNone;
  ASSERT_TRUE(mounter.automount(&cache, true, kind, volume, false));
  ASSERT_EQ(kind, fsZFS);

  std::string hl;
  for (int i = 0; i < 70000; ++i) hl += static_cast<char>(i * 7 & 255);
  const std::map<std::string, std::string> files = {
      {"a/x.txt", "in a\n"}, {"a/l1/y.txt", "in b\n"}, {"b/y.txt", "in b\n"}, {"b/l2/x.txt", "in a\n"},
      {"a.txt", "hello\n"},  {"rel", "hello\n"},        {"dir1/hl.txt", hl},     {"dir2/hl_b.txt", hl},
      {"self", ""},           {"loop1", ""},             {"loop2", ""},          {"abs", ""},
      {"outside", ""},        {"dangling", ""},          {"fifo", ""},           {"chr", ""},
      {"blk", ""},            {"sock", ""}};
  Tree want;
  for (const char* folder : {"a", "a/l1", "b", "b/l2", "dir1", "dir2"}) want[folder].folder = true;
  for (const auto& [path, data] : files) {
    want[path].size = static_cast<int64_t>(data.size());
    want[path].sha256 = sha256Of(data);
  }
  Tree ours;
  ASSERT_NO_FATAL_FAILURE(dumpTree(volume->RootItem(), ours, DumpOptions{}));
  EXPECT_EQ(compareTrees(ours, want, {true, false, true, false}), "");

  HomeSave home;
  ASSERT_NO_FATAL_FAILURE(home.run(volume->RootItem()));
  EXPECT_EQ(compareTrees(savedTree(home.dest), want, {true, false, true, false}), "");
  EXPECT_EQ(log.problems(), "");
}

}  // namespace
