// Two disks whose MBR was zeroed, each holding an XFS v4, a JFS and a
// ReiserFS volume that the Linux kernel's own drivers wrote (tests/fixtures/
// lost_kernel_disk.sh: a folder of 1,600 files, files written in turns so
// that they lie in pieces, files and a folder the kernel deleted; other mkfs
// options on each disk). The lost-volumes scan must offer each volume once,
// where sfdisk put it and as large, of its kind and with its label, and each
// must browse as the guest listed it after the deletions, every file saved
// with the guest's MD5. The same disks with the first 64 KiB of each volume
// zeroed (and ReiserFS's superblock after them): the lost-files scan must
// list every file whose inode survived, with its bytes, below the folders
// that survived. The deleted-files scan of each volume must give back the
// deleted files the writer left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "foundation/stream.h"
#include "fs/jfs/jfs_volume.h"
#include "fs/readermodules.h"
#include "fs/reiserfs/reiservolume.h"
#include "fs/xfs/xfsvolume.h"
#include "fs/zfs/zfsvolume.h"
#include "tests/common/filebytes.h"
#include "tests/common/fixturecache.h"
#include "tests/common/guestlist.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"
#include "tests/engine/quietscantestutil.h"

namespace {

using namespace vantrel;
using namespace vantrel::unixkit;
using enginetest::Layout;
using enginetest::readLayout;
using enginetest::registerAllReaders;
using vantrel::testing::GuestEntry;
using vantrel::testing::GuestList;

// The kernel fixtures need make-image's cached kernel; without it they are skipped.
bool kernelCachePresent() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = cache && *cache ? cache : std::string(home ? home : "") + "/.cache";
  return ::access((base + "/kernel-fixtures/linux-6.1/vmlinuz").c_str(), R_OK) == 0;
}

std::string fixtureDir(std::string* failure) {
  static std::string error;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/lost_kernel_disk.sh", "lostkerneldisk", error);
  *failure = error;
  return dir;
}

// A file's bytes as a save gives them.
std::string savedMd5(TVolumeItem* item) {
  TMemoryStream out;
  if (!item->SaveFileToStream(out)) return "save failed";
  return vantrel::testing::md5Hex(out.text());
}

// Every item below item as the guest lists it, each file's MD5 through a save.
void listSaved(TVolumeItem* item, std::map<std::string, GuestEntry>& out, const std::string& prefix = "",
               int depth = 0) {
  ASSERT_LT(depth, 32);
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* c = item->getChild(i, true);
    const std::string path = prefix + c->getName();
    GuestEntry& e = out[path];
    e.mtime = static_cast<uint32_t>(c->getModifiedTime());
    if (c->isContainer()) {
      e.type = 'd';
      listSaved(c, out, path + "/", depth + 1);
      continue;
    }
    e.size = c->getFileSize();
    e.md5 = savedMd5(c);
  }
}

std::string problems(const vantrel::testing::LogCapture& log, const std::function<bool(const std::string&)>& allowed) {
  std::string out;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        text.find("Cannot find resource (dezud") == std::string::npos && !(allowed && allowed(text)))
      out += text + "\n";
  return out;
}

// A volume's kind as the layout and the lists name it ("xfs", "jfs2" ...),
// the reader's kind, and the label the fixture gave it ("LOSTJFS2").
TFileSystemKind fsOf(const std::string& kind) {
  return kind.rfind("xfs", 0) == 0 ? fsXFS : kind.rfind("jfs", 0) == 0 ? fsJFS : fsReiser;
}
std::string labelOf(std::string kind) {
  for (char& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return "LOST" + kind;
}

// The two disks of the fixture: the image and its layout file.
struct DiskSet {
  const char* disk;
  const char* layout;
  std::set<std::string> offered;  // the volumes a superblock (or a copy) still places
  std::set<std::string> browsed;  // those whose tree survived whole
};
void PrintTo(const DiskSet& c, std::ostream* os) { *os << c.disk; }

class LostKernelDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernelCachePresent()) GTEST_SKIP() << "make-image's kernel cache is absent";
    std::string failure;
    dir_ = fixtureDir(&failure);
    if (failure.find("failed (77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");
    registerAllReaders();
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  GuestList guest(const std::string& kind) { return vantrel::testing::readGuestList(dir_ + "/" + kind + ".list"); }
  std::string dir_;
};

// What the guest listed after the deletions, less what the reader shows
// beside the files by design (ReiserFS's hidden xattr folder; XFS's removed
// names left in directory blocks, "[Deleted] name").
std::map<std::string, GuestEntry> withoutExtras(std::map<std::string, GuestEntry> ours) {
  for (auto it = ours.begin(); it != ours.end();)
    it = it->first.rfind(".reiserfs_priv", 0) == 0 || it->first.find("[Deleted] ") != std::string::npos
             ? ours.erase(it)
             : std::next(it);
  return ours;
}

class LostKernelDiskVolumes : public LostKernelDisk, public ::testing::WithParamInterface<DiskSet> {};

TEST_P(LostKernelDiskVolumes, LostVolumesScanOffersEachVolumeWhereItWasAndItBrowsesAsTheKernelWroteIt) {
  const std::string image = dir_ + "/" + GetParam().disk + ".img";
  ImageUnchanged unchanged(image);
  const std::vector<Layout> layout = readLayout(dir_ + "/" + GetParam().layout);
  ASSERT_EQ(layout.size(), 3u);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  {
    enginetest::QuietScan scan;
    ASSERT_NO_FATAL_FAILURE(scan.run(disk.get(), enginetest::kAllButRaw, scanLostVolumes));
  }
  std::set<std::tuple<int64_t, int64_t>> found;
  std::map<int64_t, TPartition*> byFirst;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isLost());
    found.emplace(p->firstBlock, p->lastBlock - p->firstBlock + 1);
    byFirst[p->firstBlock] = p;
  }
  std::set<std::tuple<int64_t, int64_t>> expected;
  for (const Layout& l : layout)
    if (GetParam().offered.count(l.kind)) expected.emplace(l.first, l.sectors);
  EXPECT_EQ(found, expected) << "(first sector, sectors) of the partitions found";

  for (size_t i = 0; i < layout.size(); ++i) {
    const Layout& l = layout[i];
    SCOPED_TRACE(l.kind);
    if (!byFirst.count(l.first)) continue;
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(byFirst[l.first], true, kind, volume, false));
    EXPECT_EQ(kind, fsOf(l.kind)) << FileSystemKindName(kind);
    EXPECT_EQ(volume->Name, labelOf(l.kind));
    ASSERT_NE(volume->RootItem(), nullptr);
    if (!GetParam().browsed.count(l.kind)) continue;
    std::map<std::string, GuestEntry> ours;
    listSaved(volume->RootItem(), ours);
    const GuestList g = guest(l.kind);
    ASSERT_GT(g.after.size(), 1600u);
    vantrel::testing::expectTreeAsGuestListed(withoutExtras(ours), g.after);
  }
  // XFS's root folder lay in the zeroed bytes: reading it is damage worth a line.
  EXPECT_EQ(problems(log, [](const std::string& text) { return text.find("TXFSInode > inode 64 has no inode magic") != std::string::npos; }), "");
}

// Without their first 64 KiB, JFS keeps no superblock, nor does an XFS of
// one allocation group; ReiserFS's copy in its journal places it. XFS of
// eight groups is placed by its last secondary superblock but its root
// folder is gone (the lost-files scan shows what it held).
const DiskSet kDiskSets[] = {
    {"disk", "layout", {"xfs", "jfs", "reiser"}, {"xfs", "jfs", "reiser"}},
    {"disk2", "layout2", {"xfs2", "jfs2", "reiser2"}, {"xfs2", "jfs2", "reiser2"}},
    {"headless", "layout", {"xfs", "reiser"}, {"reiser"}},
    {"headless2", "layout2", {"reiser2"}, {"reiser2"}},
};
INSTANTIATE_TEST_SUITE_P(Disks, LostKernelDiskVolumes, ::testing::ValuesIn(kDiskSets),
                         [](const ::testing::TestParamInfo<DiskSet>& info) { return std::string(info.param.disk); });

// The inodes of an XFS volume of 4 KiB blocks and 512-byte inodes that the
// zeroed first 64 KiB held: those of the first allocation group's blocks 0 to
// 15 (the root folder, the big folder and its first files).
bool xfsInodeZeroed(int64_t inode) { return inode < (16 << 3); }

std::map<std::string, int64_t> inodesAfter(const std::string& path) {
  std::map<std::string, int64_t> out;
  std::ifstream in(path);
  bool after = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      after = line == "## after";
      continue;
    }
    const size_t at = line.find(" ./");
    if (after && at != std::string::npos) out[line.substr(at + 3)] = std::stoll(line.substr(0, at));
  }
  return out;
}

// The lost-files scan of the whole disk, with its volumes whole and with
// the first 64 KiB of each zeroed: each volume once, where it starts, named
// as its superblock names it (JFS keeps both of its superblocks in the
// zeroed bytes; ReiserFS's copy in the journal names it), every file whose
// inode survived listed once with its bytes.
struct LostFilesCase {
  const char* image;
  const char* layout;
  bool zeroed;
  std::array<const char*, 3> names;  // of the rebuilt roots, in the layout's order; "" for none
};
void PrintTo(const LostFilesCase& c, std::ostream* os) { *os << c.image; }

class LostKernelDiskLostFiles : public LostKernelDisk, public ::testing::WithParamInterface<LostFilesCase> {};

TEST_P(LostKernelDiskLostFiles, EveryVolumePlacedAndEveryFileThatSurvivesListedOnceWithItsBytes) {
  const LostFilesCase& c = GetParam();
  const std::string image = dir_ + "/" + c.image + ".img";
  ImageUnchanged unchanged(image);
  const std::vector<Layout> layout = readLayout(dir_ + "/" + c.layout);
  ASSERT_EQ(layout.size(), 3u);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.run(disk.get(), enginetest::kAllButRaw, scanLostFiles));
  TRecovery& engine = scan.engine;

  // Each volume's files, by the path below its rebuilt root.
  std::map<TFileSystemKind, std::map<std::string, GuestEntry>> listed;
  std::map<TFileSystemKind, int64_t> offsets;
  std::map<TFileSystemKind, std::string> names;
  for (const auto& v : engine.FVolumes) {
    if (!v->RootItem()) continue;
    const TFileSystemKind kind = dynamic_cast<TXFSVolume*>(v.get())     ? fsXFS
                                 : dynamic_cast<TJFSVolume*>(v.get()) ? fsJFS
                                 : dynamic_cast<TRFSVolume*>(v.get()) ? fsReiser
                                                                      : fsNone;
    EXPECT_EQ(offsets.count(kind), 0u) << FileSystemKindName(kind) << " offered twice";
    offsets[kind] = v->DiskOffset;
    names[kind] = v->RootItem()->getName();
    listSaved(v->RootItem(), listed[kind]);
  }
  for (size_t i = 0; i < layout.size(); ++i) {
    const Layout& l = layout[i];
    const TFileSystemKind fs = fsOf(l.kind);
    SCOPED_TRACE(l.kind);
    if (!*c.names[i]) {
      EXPECT_EQ(offsets.count(fs), 0u);
      continue;
    }
    ASSERT_EQ(offsets.count(fs), 1u);
    EXPECT_EQ(offsets[fs], l.first * 512);
    EXPECT_EQ(names[fs], c.names[i]);
    const std::map<std::string, GuestEntry>& ours = listed[fs];
    const std::map<std::string, int64_t> inodes = inodesAfter(dir_ + "/" + l.kind + ".inodes");
    const GuestList g = guest(l.kind);
    int64_t checked = 0;
    for (const auto& [path, want] : g.after) {
      if (want.type != 'f') continue;
      if (c.zeroed && fs == fsXFS && xfsInodeZeroed(inodes.at(path))) continue;
      // The folder a file lies in keeps its name where that folder's own
      // inode survived; above it the path may be any placeholder.
      const std::string inFolder = path.substr(path.find('/') + 1);
      int seen = 0;
      int copies = 0;  // anywhere in the volume, by its name and bytes
      const std::string name = path.substr(path.rfind('/') + 1);
      for (const auto& [p, e] : ours) {
        if (e.type == 'f' && e.md5 == want.md5 && p.size() > name.size() &&
            p.compare(p.size() - name.size() - 1, name.size() + 1, "/" + name) == 0)
          ++copies;
        if (p.size() <= inFolder.size() || p.compare(p.size() - inFolder.size(), inFolder.size(), inFolder) != 0 ||
            p[p.size() - inFolder.size() - 1] != '/')
          continue;
        const std::string above = p.substr(0, p.size() - inFolder.size() - 1);
        const std::string folder = above.substr(above.rfind('/') == std::string::npos ? 0 : above.rfind('/') + 1);
        const std::string top = path.substr(0, path.find('/'));
        const bool namedFolder = folder == top || folder.rfind(top + " ", 0) == 0;
        // XFS kept its root folder in the zeroed bytes: the names of the
        // folders at the top went with it.
        if (!namedFolder && !(c.zeroed && fs == fsXFS)) continue;
        if (e.type == 'f' && e.size == want.size && e.md5 == want.md5) ++seen;
      }
      EXPECT_EQ(seen, 1) << "listed with its bytes so often: " << path;
      EXPECT_EQ(copies, 1) << "listed so often: " << path;
      ++checked;
    }
    EXPECT_GT(checked, 1500);
  }
  scan.release();
  // The inodes the zeroed bytes held are damage worth a line; nothing else is.
  EXPECT_EQ(problems(log,
                     [](const std::string& text) {
                       const size_t at = text.find("TXFSInode > inode ");
                       if (at == std::string::npos || text.find(" has no inode magic") == std::string::npos)
                         return false;
                       return xfsInodeZeroed(std::stoll(text.substr(at + 18)));
                     }),
            "");
}

const LostFilesCase kLostFiles[] = {
    {"disk", "layout", false, {"LOSTXFS", "LOSTJFS", "LOSTREISER"}},
    {"headless", "layout", true, {"LOSTXFS", "Volume 1", "LOSTREISER"}},
    {"disk2", "layout2", false, {"LOSTXFS2", "LOSTJFS2", "LOSTREISER2"}},
    // One allocation group: XFS kept no superblock outside the zeroed bytes.
    {"headless2", "layout2", true, {"", "Volume 1", "LOSTREISER2"}},
};
INSTANTIATE_TEST_SUITE_P(Disks, LostKernelDiskLostFiles, ::testing::ValuesIn(kLostFiles),
                         [](const ::testing::TestParamInfo<LostFilesCase>& info) { return std::string(info.param.image); });


// The deleted-files scan of each volume (its partition opened as the program
// opens it): every file the kernel deleted whose bytes the writer left is
// listed with those bytes, under its own name where the scan names it, and
// nothing else is listed. What each kind keeps of a deleted file differs:
// JFS keeps the inode (its name goes with the folder entry), ReiserFS the
// items of the object and, where the journal or an old leaf holds them,
// its folder's entries; XFS clears a removed inode's mode, size and extent
// count but leaves its fork, so the removed folder's inode (its old
// entries) and the names left in the big folder's blocks (shown in the
// live tree) lead to files that read whole blocks.
struct DeletedCase {
  const char* kind;
  const char* disk;
  const char* layout;
  TFileSystemKind fs;
  std::set<std::string> unnamed;  // deleted files the scan cannot name
  std::set<std::string> gone;     // deleted files nothing leads to
  int64_t blockSize = 4096;
};
void PrintTo(const DeletedCase& c, std::ostream* os) { *os << c.kind; }

class LostKernelDiskDeleted : public LostKernelDisk, public ::testing::WithParamInterface<DeletedCase> {};

TEST_P(LostKernelDiskDeleted, DeletedFilesScanGivesBackTheDeletedFilesWithTheirBytes) {
  const DeletedCase& c = GetParam();
  const std::string image = dir_ + "/" + c.disk + ".img";
  ImageUnchanged unchanged(image);
  Layout where;
  for (const Layout& l : readLayout(dir_ + "/" + c.layout))
    if (l.kind == c.kind) where = l;
  ASSERT_GT(where.sectors, 0);
  const GuestList g = guest(c.kind);
  // The deleted files by their bytes.
  std::map<std::string, std::string> deletedByMd5;
  for (const auto& [path, e] : g.before)
    if (e.type == 'f' && !g.after.count(path)) deletedByMd5[e.md5] = path;
  ASSERT_EQ(deletedByMd5.size(), 8u);

  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  auto owned = std::make_unique<TPartition>(c.kind, disk.get(), where.first, where.first + where.sectors - 1);
  TPartition* partition = owned.get();
  ASSERT_TRUE(disk->addPartition(std::move(owned)));
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.run(partition, FileSystemBit(c.fs), scanDeletedFiles));
  TRecovery& engine = scan.engine;
  ASSERT_NE(engine.getRootItem(), nullptr);
  // A file whose inode lost its size (XFS zeroes it when it frees the
  // inode) reads whole blocks: the file's bytes come first, then what the
  // block held after them. Such a file counts with its bytes when it bears
  // the deleted file's name and its head is that file's.
  auto sizeLost = [&](TVolumeItem* root, const std::string& path, GuestEntry& e) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind("[Deleted] ", 0) == 0) name.erase(0, 10);
    for (const auto& [md5, deleted] : deletedByMd5) {
      const int64_t size = g.before.at(deleted).size;
      if (deleted.substr(deleted.rfind('/') + 1) != name || e.size != (size + c.blockSize - 1) / c.blockSize * c.blockSize)
        continue;
      TVolumeItem* item = itemAt(root, path);
      if (item && vantrel::testing::md5Range(item, 0, size) == md5) e.md5 = md5;
    }
  };
  std::map<std::string, GuestEntry> found;
  listSaved(engine.getRootItem(), found);
  for (auto& [path, e] : found)
    if (e.type == 'f' && !deletedByMd5.count(e.md5)) sizeLost(engine.getRootItem(), path, e);
  scan.release();
  // The names left in folder blocks lead to data too (XFS): the live tree shows them.
  {
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(partition, true, kind, volume, false));
    std::map<std::string, GuestEntry> live;
    listSaved(volume->RootItem(), live);
    for (auto [path, e] : live) {
      if (path.find("[Deleted] ") == std::string::npos) continue;
      if (e.type == 'f' && !deletedByMd5.count(e.md5)) sizeLost(volume->RootItem(), path, e);
      found["live/" + path] = e;
    }
  }

  std::set<std::string> recovered;
  for (const auto& [path, e] : found) {
    if (e.type == 'd') continue;
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind("[Deleted] ", 0) == 0) name.erase(0, 10);
    auto it = deletedByMd5.find(e.md5);
    if (it == deletedByMd5.end()) {
      ADD_FAILURE() << "bytes of no deleted file: " << path << " (" << vantrel::testing::describe(e) << ")";
      continue;
    }
    recovered.insert(it->second);
    EXPECT_EQ(e.mtime, g.before.at(it->second).mtime) << path;
    const std::string wantName = it->second.substr(it->second.rfind('/') + 1);
    if (!c.unnamed.count(it->second)) {
      EXPECT_EQ(name, wantName) << path;
    }
  }
  std::set<std::string> expected;
  for (const auto& [md5, path] : deletedByMd5)
    if (!c.gone.count(path)) expected.insert(path);
  EXPECT_EQ(recovered, expected);
  EXPECT_EQ(problems(log, {}), "");
}

// JFS removes a name with its folder entry, ReiserFS with its folder item
// (the smallest journal keeps no older copy of the big folder's items or
// the root's); a file XFS removed from a short-form folder (the root,
// frag) has nothing left that names it, and the scan lists no file inodes.
const std::set<std::string> kBigFolderDeleted = {"big/f0100.txt", "big/f0777.txt", "big/f1600.txt",
                                                 "big/naïve résumé.txt"};
std::set<std::string> with(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}
const std::set<std::string> kAllDeleted =
    with(kBigFolderDeleted, {"top.txt", "frag/b.bin", "gone/one.txt", "gone/inner/two.bin"});
const DeletedCase kDeleted[] = {
    {"xfs", "disk", "layout", fsXFS, {}, {"frag/b.bin", "top.txt"}},
    {"jfs", "disk", "layout", fsJFS, kAllDeleted, {}},
    {"reiser", "disk", "layout", fsReiser, with(kBigFolderDeleted, {"top.txt"}), {}},
    {"xfs2", "disk2", "layout2", fsXFS, {}, {"frag/b.bin", "top.txt"}, 1024},
    {"jfs2", "disk2", "layout2", fsJFS, kAllDeleted, {}},
    // A larger journal keeps the older copies of every folder item.
    {"reiser2", "disk2", "layout2", fsReiser, {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Kinds, LostKernelDiskDeleted, ::testing::ValuesIn(kDeleted),
                         [](const ::testing::TestParamInfo<DeletedCase>& info) { return std::string(info.param.kind); });

}  // namespace
