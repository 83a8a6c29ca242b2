// Needs root (some fixture scripts write through loop devices). A healthy
// image leaves no ERROR or WARNING line in the log: the program's road over
// the volumes of every reader but FAT, exFAT and NTFS (whose own test is
// tests/fs_fat/test_quietlog_root.cpp), with every reader registered as the
// program has them. Each image is opened through the disk list; each
// partition it lists, or the image itself, is tried by every reader as the
// wizard tries it, opened as a volume, browsed with every file read, and
// saved whole; then a deleted-files scan (of the file system that mounts, as
// the wizard offers it) and a lost-files scan (every file system the default
// configuration ticks) run, and what each finds is browsed and read too, the
// deleted finds saved. A partitioned disk is also scanned whole. The images
// come from their own writers: mke2fs -d and debugfs, the kernel's ext4,
// mkfs.xfs -p and the kernel's xfs, xorriso and genisoimage, makefs, and the
// kernel's hfsplus, jfs and reiserfs drivers (images the fixture scripts
// unpack), zfs-fuse's and OpenZFS's pools, with folders of 1,500 and more
// names, files fragmented by appends in turns, several block sizes, and
// files the writer removed; and disks of several partitions, MBR and GPT,
// some of them holding those same volumes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/paths.h"
#include "foundation/stream.h"
#include "quietenginetestutil.h"
#include "tests/common/browsetree.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/zfs/zfsfixtures.h"

namespace enginetest {
namespace {

using namespace vantrel;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

// One image of a family: a file a fixture script builds (script and the
// name of its cached folder), the members of a committed ZFS pool, or a GPT
// disk made here of other images, one partition each.
struct Image {
  std::string script;  // of tests/fixtures/; "" for a ZFS pool or a made disk
  std::string folder;  // the fixture folder's name, as the reader's own tests name it
  std::string file;    // the fixture's file, or the made disk's name
  std::vector<std::string> zfsMembers;  // committed pool members ("features-d1")
  std::vector<Image> parts;             // the volumes of a made disk
};

struct Family {
  const char* name;
  std::vector<Image> images;
};

Image fixture(const std::string& script, const std::string& folder, const std::string& file) {
  return {script, folder, file, {}, {}};
}
Image pool(std::vector<std::string> members) { return {"", "", members.front(), std::move(members), {}}; }

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"Ext",
       {// mke2fs -d with debugfs's removals, 1 KiB and 4 KiB blocks, ext2 and ext4.
        fixture("ext_fixtures.sh", "ext", "ext2-1k-del.img"), fixture("ext_fixtures.sh", "ext", "ext4-4k-del.img"),
        // The kernel's ext4 and mke2fs -d over the same tree of 1,600 files.
        fixture("tsk_save_ext4.sh", "tsk_save_ext4", "kernel.img"),
        fixture("tsk_save_ext4.sh", "tsk_save_ext4", "mke2fs.img")}},
      {"Xfs",
       {// mkfs.xfs -p: a node-form folder of 1,600 names, 1 KiB and 4 KiB blocks.
        fixture("xfs_fixtures.sh", "xfs", "xfs4-1k.img"), fixture("xfs_fixtures.sh", "xfs", "xfs4-4k.img"),
        // The kernel's xfs: files written in turns, and files it removed.
        fixture("xfs_kernel_fixtures.sh", "xfskernel", "xfs4-kernel-frag.img"),
        fixture("xfs_kernel_fixtures.sh", "xfskernel", "xfs4-kernel-1k.img")}},
      {"HfsPlus",
       {// xorriso's HFS Plus beside ISO 9660 behind an Apple partition map.
        fixture("hfs_fixtures.sh", "hfs", "apm.iso"),
        // The kernel's hfsplus: 512-byte blocks with fragmented files, HFSX.
        fixture("hfs_fixtures.sh", "hfs", "kernel-frag512.img"), fixture("hfs_fixtures.sh", "hfs", "kernel-hfsx.img")}},
      {"Iso9660",
       {fixture("iso_fixtures.sh", "iso", "xorriso.iso"), fixture("iso_fixtures.sh", "iso", "joliet.iso"),
        fixture("iso_fixtures.sh", "iso", "twosession.iso"), fixture("iso_makefs.sh", "iso_makefs", "deep.iso")}},
      {"Ufs",
       {// makefs UFS1 and UFS2 of several block sizes, names removed after.
        fixture("ufs_fixtures.sh", "ufs", "ufs1-le-8k-del.img"), fixture("ufs_fixtures.sh", "ufs", "ufs2-le-32k-del.img"),
        fixture("ufs_fixtures.sh", "ufs", "ufs1-be-64k-del.img")}},
      {"Jfs",
       {fixture("jfs_fixtures.sh", "jfs", "kernel.img"), fixture("jfs_fixtures.sh", "jfs", "deleted.img"),
        fixture("jfs_fixtures.sh", "jfs", "kernel-os2.img")}},
      {"Reiserfs",
       {fixture("reiser_fixtures.sh", "reiser", "kernel-36-1k.img"),
        fixture("reiser_fixtures.sh", "reiser", "kernel-36-4k.img"),
        fixture("reiser_fixtures.sh", "reiser", "layout-2k.img")}},
      {"Zfs",
       {pool({"features-d1"}), pool({"openzfs/v1-d1"}), pool({"ozmirror-m1", "ozmirror-m2"}),
        pool({"ozraidz2-r1", "ozraidz2-r2", "ozraidz2-r3", "ozraidz2-r4"})}},
      {"PartitionedDisks",
       {// FAT32, NTFS, ext4, exFAT and XFS (mkfs and the tools of each), MBR and GPT.
        fixture("multipart_disk.sh", "multipart_disk", "mbr.img"),
        fixture("multipart_disk.sh", "multipart_disk", "gpt.img"),
        // UFS, ISO 9660, ReiserFS, JFS and ext4 behind GPT; six volumes behind MBR.
        fixture("lost_volumes_disk.sh", "lostvolumes", "gpt-listed.img"),
        fixture("lost_volumes_disk.sh", "lostvolumes", "mbr-listed.img"),
        // The kernel's hfsplus, jfs and reiserfs volumes, a makefs UFS2 and
        // a zfs-fuse pool, each in a partition of its own.
        Image{"",
              "",
              "made-gpt.img",
              {},
              {fixture("hfs_fixtures.sh", "hfs", "kernel-frag512.img"), fixture("jfs_fixtures.sh", "jfs", "kernel.img"),
               fixture("reiser_fixtures.sh", "reiser", "kernel-36-1k.img"),
               fixture("ufs_fixtures.sh", "ufs", "ufs2-le-32k-del.img"), pool({"features-d1"})}}}},
  };
  return table;
}

// The folder a fixture script built (its failure noted; empty then). A
// script of the kernel's writers that ends with 77 (no image maker here)
// leaves its rows out.
std::string fixtureFolder(const Image& image, bool* skipped) {
  const auto& built = vantrel::testing::scriptFixturesOnce(image.script, image.folder);
  if (built.failure.find("failed (77)") != std::string::npos) {
    *skipped = true;
    return {};
  }
  EXPECT_EQ(built.failure, "") << image.script;
  return built.dir;
}

// A file that holds one image: the fixture's, or the unpacked pool member's.
std::string imageFile(const Image& image, bool* skipped) {
  if (!image.zfsMembers.empty()) return vantrel::zfs::testing::zfsMember(image.zfsMembers.front());
  const std::string dir = fixtureFolder(image, skipped);
  return dir.empty() ? std::string() : dir + "/" + image.file;
}

// Copies a file into another at an offset, leaving its runs of zeros unwritten.
bool copyInto(const std::string& from, const std::string& to, int64_t offset) {
  std::ifstream in(from, std::ios::binary);
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  if (!in || !out) return false;
  std::vector<char> chunk(1 << 20);
  for (int64_t at = offset; in; at += static_cast<int64_t>(chunk.size())) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    bool zeros = true;
    for (std::streamsize i = 0; i < got && zeros; ++i) zeros = chunk[static_cast<size_t>(i)] == 0;
    if (zeros) continue;
    out.seekp(at);
    out.write(chunk.data(), got);
  }
  return static_cast<bool>(out);
}

// A GPT disk (sgdisk) with each image in a partition of its own, 1 MiB aligned.
std::string makeGptDisk(const std::string& path, const std::vector<std::string>& images) {
  constexpr int64_t kMiB = 1 << 20;
  std::vector<std::pair<int64_t, int64_t>> spans;  // first byte, bytes
  int64_t at = kMiB;
  for (const std::string& image : images) {
    const auto size = static_cast<int64_t>(std::filesystem::file_size(image));
    const int64_t rounded = (size + kMiB - 1) / kMiB * kMiB;
    spans.emplace_back(at, rounded);
    at += rounded;
  }
  {
    std::ofstream create(path, std::ios::binary | std::ios::trunc);
  }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(at + kMiB));
  std::vector<std::string> args{"sgdisk"};
  for (size_t i = 0; i < spans.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    args.push_back("-n" + n + ":" + std::to_string(spans[i].first / 512) + ":" +
                   std::to_string((spans[i].first + spans[i].second) / 512 - 1));
    args.push_back("-t" + n + ":8300");
  }
  args.push_back(path);
  std::string out, err;
  if (vantrel::testing::runProgramTo(args, out, &err) != 0) return "sgdisk failed: " + out + err;
  for (size_t i = 0; i < images.size(); ++i)
    if (!copyInto(images[i], path, spans[i].first)) return "cannot copy " + images[i];
  return {};
}

// Every item below a folder, each file read whole (but those over 64 MiB:
// the sparse files of several GiB that some volumes hold).
void browse(TVolumeItem* folder, int& files) { vantrel::testing::browseAndRead(folder, files, 64 << 20); }

// The ERROR and WARNING lines logged since the last call, each after the
// step that logged it.
std::string takeProblems(LogCapture& log, const std::string& step) {
  const std::string problems = log.problems();
  log.clear();
  std::string out;
  size_t from = 0;
  while (from < problems.size()) {
    const size_t end = problems.find('\n', from);
    out += step + ": " + problems.substr(from, end - from) + "\n";
    from = end == std::string::npos ? problems.size() : end + 1;
  }
  return out;
}

// The four steps over one disk or partition; the problem lines they logged
// (and a line when a volume that should mount does not).
std::string runSteps(TDisk* target, const std::string& what, bool mounts, int& files) {
  LogCapture log;
  QuietEngine q;
  TRecovery& engine = q.engine;
  std::string problems;
  if (!engine.setDisk(target)) return what + ": the engine did not take the disk\n";
  // The wizard's look at the selected disk: which file system mounts.
  TFileSystemKind mounted = fsNone;
  {
    TRecoveryMounter mounter(engine.FScanParams.get());
    std::unique_ptr<TVolume> volume;
    mounter.automount(target, false, mounted, volume, false);
  }
  engine.openDiskAsVolume(true, true);
  if (mounts && (mounted == fsNone || !engine.FVolume || !engine.FVolume->RootItem()))
    problems += what + ": no file system mounts\n";
  if (engine.FVolume && engine.FVolume->RootItem()) {
    browse(engine.FVolume->RootItem(), files);
    problems += takeProblems(log, what + " browse");
    TempDir dest;
    engine.FSavePath = dest.path;
    TVolumeItemList list;
    list.push(engine.FVolume->RootItem());
    engine.doSave(list);
    problems += takeProblems(log, what + " save");
  }
  // The file systems the default configuration ticks (the raw signature
  // search is a choice of its own).
  const TFileSystemSet everyReader = kAllButRaw & ~FileSystemBit(fsUDF) & ~FileSystemBit(fsFoo) & ~FileSystemBit(fsOS);
  for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
    const std::string step = what + (type == scanDeletedFiles ? " deleted-files scan" : " lost-files scan");
    engine.FScanType = type;
    engine.FAvailableFileSystems =
        type == scanDeletedFiles && mounted != fsNone ? FileSystemBit(mounted) : everyReader;
    engine.doScan();
    int found = 0;
    if (engine.getRootItem()) browse(engine.getRootItem(), found);
    problems += takeProblems(log, step);
    if (type == scanDeletedFiles && engine.getRootItem()) {
      TempDir dest;
      engine.FSavePath = dest.path;
      TVolumeItemList list;
      list.push(engine.getRootItem());
      engine.doSave(list);
      problems += takeProblems(log, step + " save");
    }
  }
  return problems;
}

class QuietReaders : public QuietEngineTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    QuietEngineTest::SetUp();
    // The program's resources lie beside it.
    SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
  }
  void TearDown() override {
    SetExePath("");
    QuietEngineTest::TearDown();
  }
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

}  // namespace

TEST_P(QuietReaders, BrowseSaveDeletedAndLostFilesScansLogNoErrorOrWarning) {
  const Family& family = GetParam();
  TempDir work;
  int tried = 0;
  for (const Image& image : family.images) {
    bool skipped = false;
    std::string path;
    if (!image.parts.empty()) {
      std::vector<std::string> volumes;
      for (const Image& part : image.parts) {
        volumes.push_back(imageFile(part, &skipped));
        ASSERT_TRUE(skipped || !volumes.back().empty()) << part.file;
      }
      if (skipped) continue;
      path = work.path + "/" + image.file;
      ASSERT_EQ(makeGptDisk(path, volumes), "");
    } else {
      path = imageFile(image, &skipped);
    }
    if (skipped) continue;
    SCOPED_TRACE(path);
    ASSERT_FALSE(path.empty());
    TDiskManager disks;
    TDisk* disk = nullptr;
    {
      LogCapture log;
      if (image.zfsMembers.size() > 1) {
        std::vector<std::string> members;
        for (const std::string& m : image.zfsMembers) members.push_back(vantrel::zfs::testing::zfsMember(m));
        disk = disks.addSpannedImageDisk(members, false);
      } else {
        disk = disks.addImageDisk(path, true, false);
      }
      ASSERT_NE(disk, nullptr);
      EXPECT_EQ(log.problems(), "") << "opening " << path;
    }
    ++tried;
    std::string problems;
    const int32_t parts = disk->getPartitionCount();
    int files = 0;
    if (parts == 0) problems += runSteps(disk, image.file, true, files);
    for (int32_t i = 0; i < parts; ++i)
      problems += runSteps(disk->getPartition(i), image.file + " partition " + std::to_string(i + 1), true, files);
    if (parts > 1) problems += runSteps(disk, image.file + " whole disk", false, files);
    EXPECT_GT(files, 0);
    EXPECT_EQ(problems, "");
  }
  if (tried == 0) GTEST_SKIP() << "no image of " << family.name << " could be made here";
}

INSTANTIATE_TEST_SUITE_P(HealthyImages, QuietReaders, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace enginetest
