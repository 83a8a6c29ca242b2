// Sticks and partitions formatted over with another file system
// (tests/fixtures/reformat_fixtures.sh: each old volume filled by its real
// writer with real files, a folder of 1,600, files written in turns, files
// deleted; then mkfs of another kind without discard, a few new files on it;
// an XFS version 4 that mkfs.xfs fills too). A user opens the partition and
// runs the lost-files scan: the old volume comes back beside the new one,
// and every old file whose bytes the reformat left in place (the fixture's
// survivors.py, from the image before and after) is listed at its path with
// those bytes, each file the new volume holds with its own. Nothing on these
// disks is worth a warning but the old volume's own loss.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext/ext4volume.h"
#include "fs/fat/fat.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fs/xfs/xfsvolume.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"
#include "tests/engine/quietscantestutil.h"

namespace {

using namespace vantrel;
using namespace vantrel::unixkit;

constexpr int64_t kPartitionStart = 2048 * 512;

struct ReformatCase {
  const char *name;
  TFileSystemKind oldKind;
  // Where the old root's entries are listed below the rebuilt volume's root:
  // FAT's lost-files scan names the root folder after its first cluster.
  const char *rootFolder;
  bool deletedListed; // the old file system keeps a deleted file's name and
                      // place
  // The old root's own entries went with the reformat: each folder below it
  // is listed under a name of the reader's making (XFS: after its inode), the
  // same one for all its files.
  bool placeholderFolders;
  TFileSystemKind
      newKind; // fsNone: the new volume is one no reader opens (XFS version 5)
  const char *newFile; // one file written on the new volume
  // The one line the old volume's damage is worth (the root inode the new
  // file system wrote over); empty when none.
  const char *damage;
};
void PrintTo(const ReformatCase &c, std::ostream *os) { *os << c.name; }

std::string fixtureDir() {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/reformat_fixtures.sh",
      "reformat", failure);
  EXPECT_EQ(failure, "");
  return dir;
}

TFileSystemKind kindOf(TVolume *v) {
  if (dynamic_cast<Text4Volume *>(v))
    return fsEXT;
  if (dynamic_cast<TNTFSVolume *>(v))
    return fsNTFS;
  if (dynamic_cast<TExFATVolume *>(v))
    return fsExFAT;
  if (dynamic_cast<TFATVolume *>(v))
    return fsFAT;
  if (dynamic_cast<TXFSVolume *>(v))
    return fsXFS;
  return fsNone;
}

std::vector<std::string> lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);)
    if (!l.empty())
      out.push_back(l);
  return out;
}

// NTFS: the MFT number of every path of the old volume (fls of the image
// before the reformat), and whether that record is still there after it.
struct NtfsRecords {
  NtfsRecords(const std::string &before, const std::string &after) {
    std::istringstream fls(
        toolOutput({"fls", "-r", "-p", "-o", "2048", before}));
    for (std::string l; std::getline(fls, l);) {
      const size_t colon = l.find(':');
      const size_t tab = l.find('\t');
      if (colon == std::string::npos || tab == std::string::npos ||
          l.find(" * ") != std::string::npos)
        continue;
      const size_t num = l.find_last_of(' ', colon) + 1;
      numberOf[l.substr(tab + 1)] = std::stoll(l.substr(num, colon - num));
    }
    std::istringstream stat(toolOutput({"fsstat", "-o", "2048", before}));
    int64_t mftCluster = -1;
    for (std::string l; std::getline(stat, l);)
      if (l.rfind("First Cluster of MFT:", 0) == 0)
        mftCluster = std::stoll(l.substr(21));
    EXPECT_GT(mftCluster, 0);
    mftOffset = kPartitionStart + mftCluster * 4096;
    beforeBytes = readWholeFile(before);
    afterBytes = readWholeFile(after);
  }
  bool survived(const std::string &path) const {
    auto it = numberOf.find(path);
    if (it == numberOf.end())
      return false;
    const size_t at = static_cast<size_t>(mftOffset + it->second * 1024);
    return beforeBytes.compare(at, 1024, afterBytes, at, 1024) == 0 &&
           beforeBytes.compare(at, 4, "FILE") == 0;
  }
  std::map<std::string, int64_t> numberOf;
  int64_t mftOffset = 0;
  std::string beforeBytes;
  std::string afterBytes;
};

// Every file below item by its path, deleted ones too.
void listFiles(TVolumeItem *item, const std::string &prefix,
               std::multimap<std::string, TVolumeItem *> &out, int depth = 0) {
  ASSERT_LT(depth, 32);
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem *child = item->getChild(i, true);
    if (child->isContainer())
      listFiles(child, prefix + child->getName() + "/", out, depth + 1);
    else
      out.emplace(prefix + child->getName(), child);
  }
}

class AVolumeFormattedOverWithAnother
    : public ::testing::TestWithParam<ReformatCase> {};

TEST_P(AVolumeFormattedOverWithAnother,
       GivesBackEveryOldFileWhoseBytesSurvived) {
  const ReformatCase &c = GetParam();
  const std::string dir = fixtureDir();
  ASSERT_FALSE(dir.empty());
  const std::string image = dir + "/" + c.name + ".img";
  ImageUnchanged unchanged(image);

  vantrel::testing::LogCapture log;
  enginetest::registerAllReaders();
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  TDisk *partition = partitionStartingAt(disk.get(), 2048);
  ASSERT_NE(partition, nullptr);
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(
      scan.run(partition, enginetest::kAllButRaw, scanLostFiles));

  std::map<TFileSystemKind, std::vector<TVolumeItem *>> roots;
  for (const auto &v : scan.engine.FVolumes)
    if (v->RootItem())
      roots[kindOf(v.get())].push_back(v->RootItem());
  ASSERT_EQ(roots[c.oldKind].size(), 1u) << "the old volume, once";

  // The old tree: every file, deleted ones too where the kind keeps them.
  std::multimap<std::string, TVolumeItem *> ours;
  listFiles(roots[c.oldKind][0], "", ours);

  std::set<std::string> deleted;
  for (const std::string &l : lines(dir + "/" + c.name + ".files"))
    if (l.rfind("deleted ", 0) == 0)
      deleted.insert(l.substr(8));
  std::unique_ptr<NtfsRecords> records;
  if (c.oldKind == fsNTFS)
    records = std::make_unique<NtfsRecords>(dir + "/" + c.name + ".before.img",
                                            image);
  int64_t checked = 0;
  std::map<std::string, std::string>
      placeholders; // old folder -> the path it is listed at
  for (const std::string &path : lines(dir + "/" + c.name + ".intact")) {
    SCOPED_TRACE(path);
    if (deleted.count(path) && !c.deletedListed)
      continue;
    std::string at = c.rootFolder + path;
    if (records) {
      // A file comes back with its own record; below its folder's name where
      // that folder's record survived too, else among the orphans under the
      // folder's number.
      if (!records->survived(path))
        continue;
      const std::string folder = path.substr(0, path.find('/'));
      if (!records->survived(folder))
        at = "$Orphaned/MFT " + std::to_string(records->numberOf.at(folder)) +
             path.substr(folder.size());
    }
    if (deleted.count(path) && c.oldKind == fsFAT)
      at = c.rootFolder + std::string("_one") + path.substr(4);
    const std::string want = readWholeFile(dir + "/src/" + path);
    if (c.placeholderFolders) {
      const std::string folder = path.substr(0, path.find('/'));
      const std::string inFolder = path.substr(folder.size());
      std::string &named = placeholders[folder];
      for (auto it = ours.begin(); it != ours.end() && named.empty(); ++it) {
        bool ok = false;
        if (it->first.size() > inFolder.size() &&
            it->first.compare(it->first.size() - inFolder.size(),
                              inFolder.size(), inFolder) == 0 &&
            readItem(it->second, ok) == want && ok)
          named = it->first.substr(0, it->first.size() - inFolder.size());
      }
      ASSERT_FALSE(named.empty()) << "no folder holds " << inFolder;
      at = named + inFolder;
    }
    // A name may be listed twice where a deleted entry beside it kept the
    // same one (FAT's "_ad02.bin" of two deleted files): one of them holds the
    // bytes.
    const auto [first, end] = ours.equal_range(at);
    if (first == end) {
      ADD_FAILURE() << "not listed at " << at;
      continue;
    }
    bool same = false;
    for (auto it = first; it != end && !same; ++it) {
      bool ok = false;
      same = readItem(it->second, ok) == want && ok;
    }
    EXPECT_TRUE(same) << "other bytes at " << at;
    ++checked;
  }
  EXPECT_GT(checked, 100) << "too few survivors to tell anything";
  RecordProperty("survivors_checked", static_cast<int>(checked));

  if (c.newKind != fsNone) {
    ASSERT_EQ(roots[c.newKind].size(), 1u) << "the new volume, once";
    TVolumeItem *item = itemAt(roots[c.newKind][0], c.newFile);
    ASSERT_NE(item, nullptr) << c.newFile;
    bool ok = false;
    EXPECT_TRUE(readItem(item, ok) ==
                readWholeFile(dir + "/new/" +
                              std::string(c.newFile).substr(
                                  std::string(c.newFile).rfind('/') + 1)));
    EXPECT_TRUE(ok);
  }

  for (const auto &[level, text] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        text.find("Cannot find resource (dezud") == std::string::npos &&
        (!*c.damage || text.find(c.damage) == std::string::npos))
      ADD_FAILURE() << text;
  scan.release();
  ClearFileSystemRegistry();
}

const ReformatCase kCases[] = {
    {"ext4-xfs", fsEXT, "", false, false, fsNone, "", ""},
    {"ext4-ntfs", fsEXT, "", false, false, fsNTFS, "new/new1.txt", ""},
    {"ntfs-ext4", fsNTFS, "", true, false, fsEXT, "new/new1.txt", ""},
    {"fat32-ntfs", fsFAT, "Cluster 2/", true, false, fsNTFS, "new/new1.txt",
     ""},
    {"exfat-fat32", fsExFAT, "", true, false, fsFAT, "new1.txt", ""},
    // mkfs.ext4's first group wrote over the XFS root inode's chunk.
    {"xfs4-ext4", fsXFS, "", false, true, fsEXT, "new/new1.txt",
     "TXFSInode > inode 128 has no inode magic"},
};

INSTANTIATE_TEST_SUITE_P(Reformatted, AVolumeFormattedOverWithAnother,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReformatCase> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (ch == '-')
                               ch = '_';
                           return n;
                         });

} // namespace
