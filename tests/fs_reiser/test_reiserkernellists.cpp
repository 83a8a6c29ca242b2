// ReiserFS volumes that the Linux driver wrote in a guest job of its own
// (reiser_kernel_hashes.sh, reiser_kernel_35.sh, reiser_kernel_512.sh): the
// three name hashes with names whose hash values collide, notail and tails,
// 4 KiB, 1 KiB and 512-byte blocks, a sparse file of 5 GiB, files appended
// to in turns, trees of three and four levels of nodes, a 3.5 volume, and
// folders of long names outside ASCII whose tails the driver split between
// leaves and joined again. The live tree is compared path for
// path with what the guest listed after its deletions; the deleted-files
// scan must give back deleted files only, each with the bytes the guest
// listed before the deletion.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/reiserfs/reiseritems.h"
#include "reisertestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;
using namespace vantrel::reisertest;
using namespace vantrel::unixkit;
using vantrel::testing::LogCapture;
using vantrel::testing::describe;
using vantrel::testing::expectTreeAsGuestListed;
using vantrel::testing::deletedScanAsGuestList;
using vantrel::testing::listGuestTree;

namespace {

// Files over this size are compared by the guest's ranges, not whole.
constexpr int64_t kWholeLimit = 2ll << 30;

// A link is what the guest lists as 'l': its bytes are its target.
bool isLink(TVolumeItem* item) {
  auto* r = dynamic_cast<TRFSVolumeItem*>(item);
  return r && (r->mode & 0xF000) == 0xA000;
}

struct Case {
  const char* image;
  const char* list;
  // Deleted files the scan gives back with their bytes: what the driver
  // left of them on this volume.
  size_t recovered;
  // Deleted files of which only a stat data written while deleting them
  // is left: listed with no bytes.
  int emptyLeftovers;
  // Deleted files whose stat data is left but none of their bytes (the
  // leaves that held them were written over): listed with their size,
  // nothing of it readable, so that a save keeps them as incomplete.
  int unreadLeftovers;
  // What the lost-files scan gives back at least, and how many deleted files
  // it lists with their size but not all of their bytes. It counts a deleted
  // file found in its place under that path alone, where the deleted-files
  // scan counts every path of the bytes it found: a file whose hard links
  // the kernel deleted counts once per name whose entry is left.
  size_t lostRecovered;
  int lostUnread;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.image; }

class ReiserKernelLists : public ReiserFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ReiserKernelLists, LiveTreeReadsAsTheGuestListedIt) {
  const Case& c = GetParam();
  const std::string image = dir_ + "/" + c.image;
  const GuestList guest = readGuestList(dir_ + "/" + c.list);
  ASSERT_FALSE(guest.after.empty());
  ImageUnchanged unchanged(image);
  LogCapture log;
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  std::map<std::string, GuestEntry> ours;
  listGuestTree(m.volume->RootItem(), ours, kWholeLimit, isLink);
  for (auto it = ours.begin(); it != ours.end();)
    it = it->first.rfind(".reiserfs_priv", 0) == 0 ? ours.erase(it) : std::next(it);
  expectTreeAsGuestListed(ours, guest.after);
  // The sparse file of 5 GiB: its pieces at the start, across 4 GiB and at the end.
  if (!guest.ranges.empty()) {
    TVolumeItem* big = itemAt(m.volume->RootItem(), "sparse/big.bin");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->getFileSize(), 5ll << 30);
    for (const auto& [offset, length, md5] : guest.ranges)
      EXPECT_EQ(md5Range(big, offset, length), md5) << "range at " << offset;
  }
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
}

// Names whose hash values collide are told apart by generation numbers in
// their entries' offsets: every entry is still listed under its own name.
TEST_P(ReiserKernelLists, EveryFolderEntryAsDebugreiserfsPrintsIt) {
  const std::string image = dir_ + "/" + GetParam().image;
  const DirEntrySet oracle = debugreiserfsEntries(image);
  ASSERT_GT(oracle.size(), 100u);
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  DirEntrySet ours;
  readerEntries(m.volume->RootItem(), ours);
  EXPECT_EQ(ours, oracle);
}

// A rebuilt path without the " <=>Parent=n" of the folders the scan put in the root.
std::string volumePath(const std::string& path) {
  std::string p = path;
  for (size_t at; (at = p.find(" <=>Parent=")) != std::string::npos;) {
    size_t end = at + 11;
    while (end < p.size() && p[end] != '/') ++end;
    p.erase(at, end - at);
  }
  return p;
}

TEST_P(ReiserKernelLists, DeletedScanGivesBackDeletedFilesOnlyWithTheirBytes) {
  const Case& c = GetParam();
  const std::string image = dir_ + "/" + c.image;
  const GuestList guest = readGuestList(dir_ + "/" + c.list);
  // The deleted files by the MD5 of their bytes.
  std::map<std::string, std::set<std::string>> deletedByMd5;
  for (const auto& [path, e] : guest.before)
    if (e.type == 'f' && !guest.after.count(path)) deletedByMd5[e.md5].insert(path);
  ASSERT_FALSE(deletedByMd5.empty());
  std::map<std::string, GuestEntry> found;
  deletedScanAsGuestList(image, fsReiser, reiservolume::registerFS, kWholeLimit, isLink, found);
  std::set<std::string> recovered;
  int empty = 0;
  int unread = 0;
  for (const auto& [path, e] : found) {
    if (e.type == 'd') continue;
    // A file the scan could place is one the guest deleted there.
    const std::string p = volumePath(path);
    EXPECT_EQ(path.find("Parent=-1"), std::string::npos) << "an item of the kernel's save links: " << path;
    if (p.rfind("Lost Files and Folders/", 0) != 0) {
      EXPECT_TRUE(guest.before.count(p) && !guest.after.count(p)) << "not a deleted file: " << path;
    }
    if (e.size == 0) {
      ++empty;
      continue;
    }
    if (e.md5.empty()) {
      ++unread;
      continue;
    }
    auto it = deletedByMd5.find(e.md5);
    if (it == deletedByMd5.end()) {
      ADD_FAILURE() << "bytes of no deleted file: " << path << " (" << describe(e) << ")";
      continue;
    }
    recovered.insert(it->second.begin(), it->second.end());
  }
  EXPECT_EQ(recovered.size(), c.recovered);
  EXPECT_EQ(empty, c.emptyLeftovers);
  EXPECT_EQ(unread, c.unreadLeftovers);
}

// The lost-files scan rebuilds the one volume from its leaves: the live
// tree as the guest listed it after the deletions (the sparse file by its
// pieces; a folder the scan puts in the root named with its parent), and
// any deleted file it brings back in its place, or in its own folder, with the bytes the guest listed before the deletion; at least as
// many as the case says (as many as the deleted-files scan gives back, but
// for hard links counted by name). Neither the scan nor the reads log a
// problem.
TEST_P(ReiserKernelLists, LostFilesScanRebuildsTheTreeAsTheGuestListedIt) {
  const Case& c = GetParam();
  const std::string image = dir_ + "/" + c.image;
  const GuestList guest = readGuestList(dir_ + "/" + c.list);
  ImageUnchanged unchanged(image);
  vantrel::testing::lostScanVisit(image, fsReiser, reiservolume::registerFS, [&](TVolumeItem* root) {
    TVolumeItem* volume = root->findChild("Volume 1");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(root->getChildrenCount(true), 1);
    std::map<std::string, GuestEntry> listed;
    listGuestTree(volume, listed, kWholeLimit, isLink);
    std::map<std::string, GuestEntry> ours;
    int unread = 0;
    for (const auto& [path, e] : listed) {
      // A deleted file with its stat data and not all of its bytes.
      if (e.type == 'f' && e.size > 0 && e.md5.empty() && !guest.after.count(volumePath(path))) {
        ++unread;
        continue;
      }
      EXPECT_TRUE(ours.emplace(volumePath(path), e).second)
          << "twice: " << path << " (" << describe(e) << ", " << describe(ours[volumePath(path)]) << ")";
    }
    EXPECT_EQ(unread, c.lostUnread);
    EXPECT_GE(vantrel::testing::expectRebuiltAsGuestListed(ours, guest, {"Lost Files and Folders", ".reiserfs_priv"}),
              c.lostRecovered);
    if (!guest.ranges.empty()) {
      TVolumeItem* sparse = nullptr;
      for (int32_t i = 0; i < volume->getChildrenCount(true); ++i)
        if (volumePath(volume->getChild(i, true)->getName()) == "sparse") sparse = volume->getChild(i, true);
      ASSERT_NE(sparse, nullptr);
      TVolumeItem* big = itemAt(sparse, "big.bin");
      ASSERT_NE(big, nullptr);
      for (const auto& [offset, length, md5] : guest.ranges)
        EXPECT_EQ(md5Range(big, offset, length), md5) << "range at " << offset;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Reiser, ReiserKernelLists,
                         ::testing::Values(Case{"hash-r5.img", "hash-r5.list", 345, 0, 0, 345, 0},
                                           Case{"hash-tea.img", "hash-tea.list", 345, 0, 0, 345, 0},
                                           Case{"hash-rupasov.img", "hash-rupasov.list", 224, 1, 0, 224, 0},
                                           Case{"format35.img", "format35.list", 5, 0, 0, 5, 0},
                                           Case{"blocks512.img", "blocks512.list", 576, 143, 183, 572, 183}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.image;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
