/*
 * Builds a small real folder tree with symbolic links that lead out of it, mounts it as an OS
 * volume, and checks listing, reading and wiping against the file system itself. Items come from
 * the mounted root, and a folder is listed before a child is looked up by name. The wipe tests
 * pass one parameter block to an item's wipe, then compare its result code, the recorded callbacks
 * and what is left on disk. Two files outside the mounted folder act as witnesses: they must keep
 * their text whatever is done to the links pointing at them. The last test wipes items of another
 * volume class through their paths on the mounted folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/osvolume.h"
#include "engine/volumeitemstream.h"
#include "volumetestutil.h"

using namespace vantrel;
using namespace vantrel::voltest;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file still exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone, and a removed link counts as gone while its target stays.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The wipe parameters with a 4 KiB pattern of 0xAA and a record of the callbacks.
struct Wiper {
  // Both callbacks capture this, so a Wiper must stay where it was built: a copy would still
  // record into the first one.
  Wiper() {
    params.onStatusText = [this](TBaseObject*, TGeneralParams& p) { statusNames.push_back(p.currentName); };
    // A report becomes name=error, such as "a.txt=21". The cast is unchecked and relies on the
    // sender of a report being a volume item.
    params.onItemReport = [this](TBaseObject* sender, TGeneralParams&) {
      reports.push_back(static_cast<TVolumeItem*>(sender)->Name + "=" + std::to_string(params.itemError));
    };
  }
  // Must stay declared before params, which takes the address of these bytes when it is
  // initialised.
  std::vector<uint8_t> pattern = std::vector<uint8_t>(4096, 0xAA);
  TWipeParams params{pattern.data(), 4096};
  std::vector<std::string> statusNames;
  std::vector<std::string> reports;
};

// A folder tree mounted as an OS volume:
//   vol/a.txt  vol/.hidden  vol/empty.bin  vol/sub/{inner.txt, deep/x.bin, link-file, link-dir}
//   outside.txt  outsideDir/keep.txt (reached only through the links)
class OSVolumeTest : public ::testing::Test {
 protected:
  // The tree and its links are complete before the mount, so the listing cannot miss them. A
  // failed ASSERT here keeps the test body from running with a null root_.
  void SetUp() override {
    vol_ = dir_.file("vol");
    fs::create_directories(vol_ + "/sub/deep");
    fs::create_directories(dir_.file("outsideDir"));
    writeFile(vol_ + "/a.txt", "alpha");
    writeFile(vol_ + "/.hidden", "h");
    writeFile(vol_ + "/empty.bin", "");
    writeFile(vol_ + "/sub/inner.txt", std::string(10000, 'i'));
    writeFile(vol_ + "/sub/deep/x.bin", std::string(5000, 'x'));
    writeFile(dir_.file("outside.txt"), "outside data");
    writeFile(dir_.file("outsideDir/keep.txt"), "keep");
    fs::create_symlink(dir_.file("outside.txt"), vol_ + "/sub/link-file");
    fs::create_symlink(dir_.file("outsideDir"), vol_ + "/sub/link-dir");
    disk_ = std::make_unique<TMountedDisk>(vol_);
    volume_ = std::make_unique<TOSVolume>(disk_.get(), nullptr);
    ASSERT_TRUE(volume_->mount(true, false));
    root_ = dynamic_cast<TOSVolumeItem*>(volume_->RootItem());
    ASSERT_NE(root_, nullptr);
  }

  // Lists the folder only while it has no children, so pointers from an earlier listing stay in
  // use. The result is null for an unknown name or an item of another class, and the tests use it
  // without a check.
  TOSVolumeItem* child(TVolumeItem* folder, const std::string& name) {
    if (folder->children.count() == 0) folder->addChildren(0);
    return dynamic_cast<TOSVolumeItem*>(folder->findChild(name));
  }

  // Members are destroyed in reverse order: volume_ goes before the disk it was given a pointer
  // to, and dir_ outlives both.
  TempDir dir_;
  std::string vol_;
  std::unique_ptr<TMountedDisk> disk_;
  std::unique_ptr<TOSVolume> volume_;
  TOSVolumeItem* root_ = nullptr;
};

TEST(OSVolume, ADiskWithoutAMountPointDoesNotMount) {
  LogCapture log;
  TMountedDisk disk("", "usb stick");
  TOSVolume volume(&disk, nullptr);
  EXPECT_EQ(volume.Name, "usb stick");
  EXPECT_FALSE(volume.mount(true, true));
  EXPECT_EQ(volume.RootItem(), nullptr);
  EXPECT_FALSE(volume.hasFlag(flag_mountSuccess));
  EXPECT_TRUE(log.contains("TOSVolume::mount entered"));
  EXPECT_TRUE(log.contains("TOSVolume::mount done, result=0 (1=success)"));
  EXPECT_FALSE(volume.isAllocationBlockUsed(0));

  TMountedDisk gone("/nonexistent-vantrel-folder/");
  TOSVolume missing(&gone, nullptr);
  // The volume's name is the mount path without its trailing slash.
  EXPECT_EQ(missing.Name, "/nonexistent-vantrel-folder");
  EXPECT_FALSE(missing.mount(true, false));
}

TEST_F(OSVolumeTest, MountListsTheFolderWithoutFollowingLinks) {
  EXPECT_TRUE(volume_->hasFlag(flag_mountSuccess));
  EXPECT_EQ(volume_->Name, vol_);
  EXPECT_FALSE(root_->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
  EXPECT_EQ(root_->folder, vol_ + "/");
  EXPECT_EQ(root_->getFullPath(), vol_);
  EXPECT_TRUE(root_->addChildren(1));
  // A directory is read in no fixed order, hence the sort before comparing.
  std::vector<std::string> names = childNames(*root_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "empty.bin", "sub"}));

  TOSVolumeItem* a = child(root_, "a.txt");
  EXPECT_EQ(a->getFileSize(), 5);
  EXPECT_FALSE(a->isContainer());
  EXPECT_GT(a->getModifiedTime(), 0);
  EXPECT_EQ(a->path(), vol_ + "/a.txt");
  EXPECT_EQ(a->getFullPath(), vol_ + "/a.txt");
  TOSVolumeItem* sub = child(root_, "sub");
  EXPECT_TRUE(sub->isContainer());
  ASSERT_EQ(sub->children.count(), 4u);  // depth 1 listed it too
  TOSVolumeItem* linkFile = child(sub, "link-file");
  TOSVolumeItem* linkDir = child(sub, "link-dir");
  EXPECT_FALSE(linkFile->isContainer());
  EXPECT_FALSE(linkDir->isContainer());
  // The size is neither the 12 bytes of the target nor the length of the link's own text.
  EXPECT_EQ(linkFile->getFileSize(), 0);
  EXPECT_EQ(child(sub, "deep")->getFullPath(), vol_ + "/sub/deep");
  // A file lists nothing.
  EXPECT_FALSE(a->addChildren(0));
}

TEST_F(OSVolumeTest, ReadsFilesButNeverThroughALink) {
  TOSVolumeItem* a = child(root_, "a.txt");
  TVolumeItemStream stream(a);
  char buffer[16] = {};
  EXPECT_EQ(stream.read(buffer, 16), 5);
  EXPECT_EQ(std::string(buffer, 5), "alpha");
  // Three bytes from offset 2 of "alpha" are "pha"; offset 99 lies past the 5 bytes and gives 0,
  // not an error.
  EXPECT_EQ(a->readFileAt(buffer, 3, 2), 3);
  EXPECT_EQ(std::string(buffer, 3), "pha");
  EXPECT_EQ(a->readFileAt(buffer, 3, 99), 0);
  EXPECT_EQ(a->handleMode, 0);
  EXPECT_GE(a->handle, 0);

  LogCapture log;
  TOSVolumeItem* sub = child(root_, "sub");
  TOSVolumeItem* linkFile = child(sub, "link-file");
  // With the listed size of 0, a read of 0 bytes could not tell a refused open from the end of the
  // file.
  linkFile->fileSize = 12;  // as if it were listed by its target
  EXPECT_EQ(linkFile->readFileAt(buffer, 12, 0), 0);
  EXPECT_TRUE(log.contains("TOSVolumeItem.AutoOpenHandle: error creating handle for"));
  EXPECT_EQ(sub->readFileAt(buffer, 4, 0), 0);
  // A path that passes through a link is refused as well.
  TOSVolumeItem through("keep.txt", 4, false, nullptr, vol_ + "/sub/link-dir");
  EXPECT_EQ(through.readFileAt(buffer, 4, 0), 0);
  TOSVolumeItem negative("n", -1, false, nullptr, vol_);
  EXPECT_THROW(negative.getFileSize(), std::range_error);
}

TEST_F(OSVolumeTest, TheRootIsNeverWiped) {
  Wiper w;
  EXPECT_EQ(root_->wipe(w.params), wipeResultRoot);
  EXPECT_EQ(w.params.itemError, 22);
  // The refusal is still reported, once, with the same error 22 that stays in the parameters.
  EXPECT_EQ(w.reports, std::vector<std::string>{root_->Name + "=22"});
  EXPECT_TRUE(exists(vol_ + "/a.txt"));
  EXPECT_TRUE(exists(vol_ + "/sub/inner.txt"));
}

TEST_F(OSVolumeTest, NoPatternOrACancelledJobWipesNothing) {
  TOSVolumeItem* a = child(root_, "a.txt");
  TWipeParams noPattern(nullptr, 4096);
  EXPECT_EQ(a->wipe(noPattern), wipeResultNotWiped);
  Wiper w;
  w.params.cancelled = true;
  EXPECT_EQ(a->wipe(w.params), wipeResultCancelled);
  // An item refused because of an earlier cancel is reported too, with error 21.
  EXPECT_EQ(w.reports, std::vector<std::string>{"a.txt=21"});
  EXPECT_EQ(readFile(vol_ + "/a.txt"), "alpha");
}

TEST_F(OSVolumeTest, AnEmptyFileIsRenamedAndDeleted) {
  Wiper w;
  TOSVolumeItem* empty = child(root_, "empty.bin");
  EXPECT_EQ(empty->wipe(w.params), wipeResultWiped);
  EXPECT_TRUE(empty->hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_FALSE(exists(vol_ + "/empty.bin"));
  // An empty file adds no bytes but still counts as one processed item.
  EXPECT_EQ(w.params.bytesProcessed, 0);
  EXPECT_EQ(w.params.itemsProcessed, 1);
  EXPECT_EQ(w.statusNames, std::vector<std::string>{vol_ + "/empty.bin"});
  // Nothing else was touched or left behind under another name.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(vol_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".hidden", "a.txt", "sub"}));
}

TEST_F(OSVolumeTest, AFileIsOverwrittenBeforeItGoes) {
  Wiper w;
  TOSVolumeItem* inner = child(child(root_, "sub"), "inner.txt");
  // Held open, the data stays reachable for a look at each progress report.
  const int fd = ::open((vol_ + "/sub/inner.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<int64_t> overwritten;
  // Counting the 0xAA bytes through the second descriptor shows that the data is already
  // overwritten when progress is reported, and that bytesProcessed matches it.
  w.params.onProgress = [&](TBaseObject*, TGeneralParams& p) {
    std::vector<uint8_t> now(10000);
    const ssize_t n = ::pread(fd, now.data(), now.size(), 0);
    EXPECT_EQ(n, 10000);
    overwritten.push_back(std::count(now.begin(), now.end(), 0xAA));
    EXPECT_EQ(p.bytesProcessed, overwritten.back());
  };
  EXPECT_EQ(inner->wipe(w.params), wipeResultWiped);
  // The 4096-byte pattern covers 10000 bytes in three writes of 4096, 4096 and 1808, so the last
  // one stops at the file's end.
  EXPECT_EQ(overwritten, (std::vector<int64_t>{4096, 8192, 10000}));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);    // cut to 0 after the flush
  EXPECT_EQ(st.st_nlink, 0u);  // and deleted
  ::close(fd);
  EXPECT_EQ(inner->handle, -1);
}

TEST_F(OSVolumeTest, AFolderWipeRemovesItsTreeButNoLinkTarget) {
  Wiper w;
  TOSVolumeItem* sub = child(root_, "sub");
  // A plain open of a pipe waits for its other end, so a wipe that opened it like a file could
  // hang here.
  ASSERT_EQ(::mkfifo((vol_ + "/sub/deep/pipe").c_str(), 0600), 0);
  EXPECT_EQ(sub->wipe(w.params), wipeResultWiped);
  EXPECT_TRUE(sub->hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_FALSE(exists(vol_ + "/sub"));
  EXPECT_EQ(readFile(dir_.file("outside.txt")), "outside data");
  EXPECT_EQ(readFile(dir_.file("outsideDir/keep.txt")), "keep");
  EXPECT_EQ(sub->children.count(), 0u);
  // 10000 bytes of inner.txt and 5000 of x.bin; the two links and the pipe add nothing.
  EXPECT_EQ(w.params.bytesProcessed, 15000);
  EXPECT_EQ(w.params.itemError, 0);
  // Each item reports once, the folder last.
  EXPECT_EQ(w.reports.size(), 7u);
  // The seven are inner.txt, deep, x.bin, pipe, link-file, link-dir and sub.
  EXPECT_EQ(w.reports.back(), "sub=0");
  EXPECT_EQ(w.params.depth, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(vol_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 3u);
}

TEST_F(OSVolumeTest, ACancelLeavesTheRestInPlace) {
  Wiper w;
  TOSVolumeItem* sub = child(root_, "sub");
  int asked = 0;
  // Answers yes only the first time sub itself asks; questions from other senders are not counted.
  // The cancelled flag has to carry the stop from then on.
  w.params.onCheckCancel = [&](TBaseObject* sender, TGeneralParams&) { return sender == sub && ++asked == 1; };
  EXPECT_EQ(sub->wipe(w.params), wipeResultNotWiped);
  EXPECT_TRUE(exists(vol_ + "/sub"));
  EXPECT_EQ(sub->children.count(), 3u);  // the first child went, then the cancel
  EXPECT_TRUE(w.params.cancelled);
}

TEST_F(OSVolumeTest, EntriesMadeAfterTheListingAreNeitherWipedNorDeleted) {
  Wiper w;
  TOSVolumeItem* deep = child(child(root_, "sub"), "deep");
  // Lists deep if that has not happened yet. The listing must hold just x.bin before late.txt is
  // written, or the new file would be part of the wipe.
  ASSERT_EQ(deep->children.count() == 0 ? (deep->addChildren(0), deep->children.count()) : deep->children.count(), 1u);
  writeFile(vol_ + "/sub/deep/late.txt", "late data");
  // The listed x.bin goes, but late.txt keeps the folder from being empty, so the folder stays and
  // the result says so.
  EXPECT_EQ(deep->wipe(w.params), wipeResultFolderNotRemoved);
  EXPECT_EQ(readFile(vol_ + "/sub/deep/late.txt"), "late data");
  EXPECT_FALSE(exists(vol_ + "/sub/deep/x.bin"));
}

TEST_F(OSVolumeTest, ALinkIsRemovedNotWrittenThrough) {
  Wiper w;
  TOSVolumeItem* sub = child(root_, "sub");
  TOSVolumeItem* linkFile = child(sub, "link-file");
  linkFile->setContainer(false);
  EXPECT_EQ(linkFile->wipe(w.params), wipeResultWiped);
  EXPECT_FALSE(exists(vol_ + "/sub/link-file"));
  EXPECT_EQ(readFile(dir_.file("outside.txt")), "outside data");
  // A folder item whose path is a link is removed as a link, too.
  TOSVolumeItem* linkDir = child(sub, "link-dir");
  // Forces the folder branch on a link: listing or wiping through it would reach
  // outsideDir/keep.txt.
  linkDir->setContainer(true);
  EXPECT_EQ(linkDir->wipe(w.params), wipeResultWiped);
  EXPECT_FALSE(exists(vol_ + "/sub/link-dir"));
  EXPECT_EQ(readFile(dir_.file("outsideDir/keep.txt")), "keep");
  // An item reached through a link cannot be opened.
  TOSVolumeItem through("keep.txt", 4, false, nullptr, vol_ + "/sub/link-dir");
  // The wipe above removed this link. Without it the path would merely be missing, and the failed
  // open would prove nothing about links.
  fs::create_symlink(dir_.file("outsideDir"), vol_ + "/sub/link-dir");
  EXPECT_EQ(through.wipe(w.params), wipeResultCannotOpen);
  EXPECT_EQ(readFile(dir_.file("outsideDir/keep.txt")), "keep");
}

TEST_F(OSVolumeTest, AReaderItemIsWipedThroughItsPath) {
  LogCapture log;
  TMountedDisk disk(vol_);
  TTestVolume volume(&disk);
  TVolumeItem* root = volume.createRootItem("Root");
  auto* sub = new TTestItem("sub", true, &volume);
  root->addChild(sub);
  auto* inner = new TTestItem("inner.txt", false, &volume);
  sub->addChild(inner);
  // Has no counterpart on disk, so its wipe below must end as not wiped.
  auto* gone = new TTestItem("not-there.txt", false, &volume);
  sub->addChild(gone);

  Wiper w;
  inner->setStatus(TVolumeItemStatus::DELETED, true);
  EXPECT_EQ(inner->wipe(w.params), wipeResultNotWiped);
  EXPECT_TRUE(log.contains("Cannot wipe deleted or lost item with OS methods."));
  EXPECT_TRUE(exists(vol_ + "/sub/inner.txt"));
  // Cleared again so that the next refusal can come from the reconstructed flag alone.
  inner->setStatus(TVolumeItemStatus::DELETED, false);

  volume.setFlag(flag_fsreconstructed, true);
  EXPECT_EQ(inner->wipe(w.params), wipeResultNotWiped);
  EXPECT_TRUE(log.contains("Cannot wipe files from reconstructed volumes with OS methods."));
  volume.setFlag(flag_fsreconstructed, false);

  EXPECT_EQ(gone->wipe(w.params), wipeResultNotWiped);
  EXPECT_EQ(inner->wipe(w.params), wipeResultWiped);
  EXPECT_TRUE(inner->hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_FALSE(exists(vol_ + "/sub/inner.txt"));
  EXPECT_EQ(w.params.currentItem, inner);
  // The path is the mount point plus the item names below the root; the root's own name "Root" is
  // not part of it.
  EXPECT_TRUE(log.contains("wiping item with OS methods: " + vol_ + "/sub/inner.txt (class=TTestItem; isContainer=0"));

  // The folder of a reader is listed from the running system, not from the reader's tree.
  EXPECT_EQ(sub->wipe(w.params), wipeResultWiped);
  // The reader's tree knows only two names under sub. That the folder could be removed shows that
  // deep and both links were found on disk.
  EXPECT_FALSE(exists(vol_ + "/sub"));
  EXPECT_EQ(readFile(dir_.file("outside.txt")), "outside data");
  // A job cancelled before the item leaves it alone.
  w.params.cancelled = true;
  // A reader's item gives the not-wiped code here, unlike the OS item above, which returns
  // wipeResultCancelled.
  EXPECT_EQ(root->wipe(w.params), wipeResultNotWiped);
  EXPECT_TRUE(exists(vol_ + "/a.txt"));
}

}  // namespace
