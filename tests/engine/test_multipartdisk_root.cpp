// A user's disk of five volumes of mixed kinds (tests/fixtures/
// multipart_disk.sh: FAT32, NTFS, ext4 at an odd sector, exFAT, XFS; files
// written, a few deleted) on a GPT or an MBR disk, after the losses a user
// meets: one partition deleted from the table, the table wiped by wipefs or
// zeroed with or without its backup at the disk's end. Opened as the program
// opens a disk (its table read first) and given the lost-volumes scan, each
// volume must be there once, where the partitioning tool put it and as
// large, listed when the table still lists it and lost when not; each must
// browse as The Sleuth Kit lists it (or, for XFS, as the folder it was
// given), the lost ones save those bytes, and the deleted-files scan of a
// lost one gives back its deleted files. The lost-files scan of the whole
// disk, its table intact or gone, rebuilds each volume once with its own
// files. The log stays clean. A disk of 4 KiB logical sectors
// (tests/fixtures/multipart_disk4k.sh) is read both as an image file and as
// the device a 4Kn drive is, and the disk with a deleted partition also as
// a VMDK. So is one that sfdisk partitioned in 4 KiB sectors, an MBR with
// logical partitions or a GPT, whole or wiped by wipefs, its ext4 volume
// written by the kernel (tests/fixtures/kinds_disk4k.sh; kernel_disk4k.sh
// has the kernel write its FAT32, NTFS and XFS volumes too); the disk manager
// lists that device with sfdisk's partitions, images of it keep them, and a
// mounted logical partition of it sits where its table puts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "disk/disks.h"
#include "disk/parttables.h"
#include "disk/vmdkdisk.h"
#include "disk/windevicedet.h"
#include "disk/windisk.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "platform/blockdevices.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"
#include "tests/engine/quietscantestutil.h"

namespace {

using namespace vantrel;
using namespace vantrel::unixkit;
using enginetest::Layout;
using enginetest::readLayout;
using enginetest::registerAllReaders;

// The kernel-fixtures image maker (which writes volumes through the kernel's
// own drivers): $VANTREL_KERNEL_FIXTURES, else beside the checkout.
bool kernelImageMakerPresent() {
  const char* env = std::getenv("VANTREL_KERNEL_FIXTURES");
  const std::string tool = env && *env ? env : std::string(VANTREL_SOURCE_DIR) + "/../shared/tools/kernel-fixtures/make-image";
  return ::access(tool.c_str(), X_OK) == 0;
}

// The folder the fixture script (in tests/fixtures) built.
std::string fixtureDir(const std::string& script, std::string& failure) {
  static std::map<std::string, std::pair<std::string, std::string>> built;
  if (!built.count(script)) {
    std::string error;
    const std::string dir = vantrel::testing::buildFixturesOnce(
        std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + script, script.substr(0, script.find('.')), error);
    built[script] = {dir, error};
  }
  failure = built[script].second;
  return built[script].first;
}

TFileSystemKind fsOf(const std::string& kind) {
  static const std::map<std::string, TFileSystemKind> kinds = {
      {"fat32", fsFAT}, {"ntfs", fsNTFS}, {"ext4", fsEXT}, {"exfat", fsExFAT}, {"xfs", fsXFS}};
  return kinds.at(kind);
}

// What a volume holds by its oracle: fls and icat (without the file
// system's own entries and the FAT/exFAT label), or for XFS, which fls does
// not read, the folder the writer copied. The layout counts sectors of
// sectorSize bytes.
Tree oracleOf(const std::string& dir, const std::string& image, const Layout& l, int64_t sectorSize) {
  if (l.kind == "xfs") return manifestOfFolder(dir + "/tree");
  Tree out;
  const std::string b = std::to_string(sectorSize);
  for (auto [path, e] : flsTree(image, false, l.first, "", sectorSize == 512 ? 0 : sectorSize)) {
    if (path[0] == '$' || path.find("(Volume Label Entry)") != std::string::npos) continue;
    if (!e.folder) {
      const std::string data =
          toolOutput({"icat", "-b", b, "-o", std::to_string(l.first), image, std::to_string(e.id)});
      e.size = static_cast<int64_t>(data.size());
      e.sha256 = sha256Of(data);
    }
    out[path] = e;
  }
  return out;
}

std::string problems(const vantrel::testing::LogCapture& log) {
  std::string out;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        text.find("Cannot find resource (dezud") == std::string::npos)
      out += text + "\n";
  return out;
}

// Every file below item whose bytes equal want: its path.
void findBytes(TVolumeItem* item, const std::string& want, std::vector<std::string>& out, const std::string& prefix = "",
               int depth = 0) {
  ASSERT_LT(depth, 32);
  // As the program does: a folder the scan filled is not read again.
  if (item->children.count() == 0) item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* c = item->getChild(i, true);
    const std::string path = prefix + c->getName();
    if (c->isContainer()) {
      findBytes(c, want, out, path + "/", depth + 1);
      continue;
    }
    bool ok = false;
    if (c->getFileSize() == static_cast<int64_t>(want.size()) && readItem(c, ok) == want && ok) out.push_back(path);
  }
}

// The disk as the program opens it (its table read first) given the
// lost-volumes scan: each volume of the layout once where it was (the
// layout counts sectors of sectorSize bytes), lost when lost names it; each browses as its oracle lists it; a lost one saves
// those bytes, and its deleted-files scan gives back the deleted files.
// The kinds in unrecoverable keep nothing that places a deleted file's bytes
// (the kernel's ext4 clears a deleted file's extents), so no scan can give
// them back.
void expectEveryVolumeOnce(TDisk* disk, const std::string& dir, const std::string& image,
                           const std::vector<Layout>& layout, const std::set<std::string>& lost, int64_t sectorSize,
                           const std::set<std::string>& unrecoverable = {}) {
  const int64_t blocksPerSector = sectorSize / disk->getBlockSize();
  TPartitionTableParser parser;
  ASSERT_TRUE(parser.parsePartitionTable(disk));
  for (auto& listed : parser.takePartitions()) ASSERT_TRUE(disk->addPartition(std::move(listed)));
  {
    enginetest::QuietScan scan;
    ASSERT_NO_FATAL_FAILURE(scan.run(disk, enginetest::kAllButRaw, scanLostVolumes));
  }

  std::set<std::tuple<int64_t, int64_t, bool>> found;
  std::map<int64_t, TPartition*> byFirst;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    ASSERT_NE(p, nullptr);
    found.emplace(p->firstBlock, p->lastBlock - p->firstBlock + 1, p->isLost());
    EXPECT_EQ(byFirst.count(p->firstBlock), 0u) << "two partitions start at " << p->firstBlock;
    byFirst[p->firstBlock] = p;
  }
  std::set<std::tuple<int64_t, int64_t, bool>> expected;
  for (const Layout& l : layout)
    expected.emplace(l.first * blocksPerSector, l.sectors * blocksPerSector, lost.count(l.kind) > 0);
  EXPECT_EQ(found, expected) << "(first block, blocks, lost) of the partitions the disk holds";

  const std::string gone[] = {readWholeFile(dir + "/gone.bin"), readWholeFile(dir + "/gone.txt")};
  for (const Layout& l : layout) {
    SCOPED_TRACE(l.kind + " at sector " + std::to_string(l.first));
    if (!byFirst.count(l.first * blocksPerSector)) continue;
    TPartition* partition = byFirst[l.first * blocksPerSector];
    const Tree oracle = oracleOf(dir, image, l, sectorSize);
    ASSERT_GT(oracle.size(), 5u);
    {
      TRecoveryMounter mounter(nullptr);
      TFileSystemKind kind = fsNone;
      std::unique_ptr<TVolume> volume;
      ASSERT_TRUE(mounter.automount(partition, true, kind, volume, false));
      EXPECT_EQ(kind, fsOf(l.kind)) << FileSystemKindName(kind);
      ASSERT_NE(volume->RootItem(), nullptr);
      Tree ours;
      dumpTree(volume->RootItem(), ours, DumpOptions{});
      EXPECT_EQ(compareTrees(ours, oracle, {true, false, true, false}), "");
    }
    if (partition->isLost()) {
      // A lost volume opened as the program opens it (through the engine's
      // cache) lists and saves what its oracle holds.
      enginetest::QuietScan browse;
      ASSERT_TRUE(browse.engine.setDisk(partition));
      browse.engine.openDiskAsVolume(true, true);
      TVolumeItem* root = browse.engine.getRootItem();
      ASSERT_NE(root, nullptr);
      Tree ours;
      dumpTree(root, ours, DumpOptions{});
      EXPECT_EQ(compareTrees(ours, oracle, {true, false, true, false}), "") << "browsed through the engine";
      vantrel::testing::TempDir out("multipart-save");
      EXPECT_EQ(saveTree(root, out.path), 0);
      std::filesystem::directory_iterator it(out.path);
      ASSERT_NE(it, std::filesystem::directory_iterator()) << "nothing saved";
      Tree saved = manifestOfFolder(it->path().string());
      // The deleted files the volume still lists (FAT and exFAT keep their
      // entries) are saved beside the others, with their bytes.
      for (auto at = saved.begin(); at != saved.end();)
        at = !oracle.count(at->first) && (at->second.sha256 == sha256Of(gone[0]) || at->second.sha256 == sha256Of(gone[1]))
                 ? saved.erase(at)
                 : std::next(at);
      EXPECT_EQ(compareTrees(saved, savedNames(oracle), {true, false, true, false}), "");
    }
    if (!partition->isLost() || l.kind == "xfs" || unrecoverable.count(l.kind)) continue;
    // Its deleted files, each once with its bytes, through the deleted-files scan.
    enginetest::QuietScan scan;
    ASSERT_NO_FATAL_FAILURE(scan.run(partition, FileSystemBit(fsOf(l.kind)), scanDeletedFiles));
    ASSERT_NE(scan.engine.getRootItem(), nullptr);
    for (const std::string& bytes : gone) {
      std::vector<std::string> where;
      findBytes(scan.engine.getRootItem(), bytes, where);
      std::string all;
      for (const auto& w : where) all += w + "; ";
      EXPECT_EQ(where.size(), 1u) << "the deleted file of " << bytes.size() << " bytes: " << all;
    }
  }
}

// The tree below item with each file's bytes, read as the program browses a
// scan's result: a folder the scan filled is not read again.
void dumpScanned(TVolumeItem* item, Tree& tree, const std::string& prefix = "", int depth = 0) {
  ASSERT_LT(depth, 32);
  if (item->children.count() == 0) item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* c = item->getChild(i, true);
    const std::string path = prefix + c->getName();
    EXPECT_EQ(tree.count(path), 0u) << "listed twice: " << path;
    TreeEntry& e = tree[path];
    e.folder = c->isContainer();
    if (e.folder) {
      dumpScanned(c, tree, path + "/", depth + 1);
      continue;
    }
    bool ok = false;
    const std::string data = readItem(c, ok);
    EXPECT_TRUE(ok) << "short read of " << path;
    e.size = c->getFileSize();
    e.sha256 = sha256Of(data);
  }
}

struct DiskCase {
  const char* image;
  std::set<std::string> lost;  // the volumes the table no longer lists
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.image; }

// A disk case of a fixture script: the folder it built and its layout.
template <typename Case>
class MultipartFixture : public ::testing::TestWithParam<Case> {
 protected:
  void load(const std::string& script) {
    if (script == "kernel_disk4k.sh" && !kernelImageMakerPresent())
      GTEST_SKIP() << "the kernel-fixtures image maker is absent";
    std::string failure;
    dir_ = fixtureDir(script, failure);
    ASSERT_EQ(failure, "");
    layout_ = readLayout(dir_ + "/layout");
    ASSERT_EQ(layout_.size(), 5u);
    registerAllReaders();
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_;
  std::vector<Layout> layout_;
};

class MultipartDisk : public MultipartFixture<DiskCase> {
 protected:
  void SetUp() override { load("multipart_disk.sh"); }
};

TEST_P(MultipartDisk, EveryVolumeOnceWhereItWasBrowsedSavedAndItsDeletedFilesBack) {
  const std::string image = dir_ + "/" + GetParam().image + ".img";
  ImageUnchanged unchanged(image);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectEveryVolumeOnce(disk.get(), dir_, image, layout_, GetParam().lost, 512));
  EXPECT_EQ(problems(log), "");
}

const DiskCase kDisks[] = {
    {"gpt", {}},
    {"gpt-del1", {"fat32"}},
    {"gpt-del2", {"ntfs"}},
    {"gpt-del3", {"ext4"}},
    {"gpt-del4", {"exfat"}},
    {"gpt-del5", {"xfs"}},
    {"gpt-wiped", {"fat32", "ntfs", "ext4", "exfat", "xfs"}},
    {"gpt-zeroed", {"fat32", "ntfs", "ext4", "exfat", "xfs"}},
    {"gpt-nopmbr", {"fat32", "ntfs", "ext4", "exfat", "xfs"}},
    {"mbr", {}},
    {"mbr-del3", {"ext4"}},
    {"mbr-del5", {"exfat"}},
    {"mbr-wiped", {"fat32", "ntfs", "ext4", "exfat", "xfs"}},
};
INSTANTIATE_TEST_SUITE_P(Disks, MultipartDisk, ::testing::ValuesIn(kDisks), [](const auto& info) {
  std::string name = info.param.image;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
});

// The disk with its ext4 partition deleted, as a VMDK virtual disk that
// qemu-img made of it: the same partitions, lost and listed.
TEST(MultipartDiskVmdk, TheDeletedPartitionIsFoundOnceInTheVirtualDisk) {
  std::string failure;
  const std::string dir = fixtureDir("multipart_disk.sh", failure);
  ASSERT_EQ(failure, "");
  const std::vector<Layout> layout = readLayout(dir + "/layout");
  ASSERT_EQ(layout.size(), 5u);
  registerAllReaders();
  const std::string vmdk = dir + "/gpt-del3.vmdk";
  ImageUnchanged unchanged(vmdk);
  vantrel::testing::LogCapture log;
  TVmdkDisk disk(vmdk);
  ASSERT_TRUE(disk.open(false));
  // The raw image it was made of is the oracle's.
  ASSERT_NO_FATAL_FAILURE(expectEveryVolumeOnce(&disk, dir, dir + "/gpt-del3.img", layout, {"ext4"}, 512));
  disk.close();
  EXPECT_EQ(problems(log), "");
  ClearFileSystemRegistry();
}

// The lost-files scan of the whole disk, its table intact or gone: each
// volume is rebuilt once, and lists its own files (each volume's files have
// bytes of their own) with their bytes, path for path below its rebuilt
// root; beside them only the deleted files it still holds.
struct LostFilesCase {
  const char* script;
  const char* image;
  int64_t sectorSize;  // of the disk the layout counts in
  bool asDevice;       // read as the device a 4Kn drive is, not as an image file
};
void PrintTo(const LostFilesCase& c, std::ostream* os) { *os << c.script << " " << c.image; }

class LostFilesOfAWholeDisk : public MultipartFixture<LostFilesCase> {
 protected:
  void SetUp() override { load(GetParam().script); }
};

TEST_P(LostFilesOfAWholeDisk, EveryVolumeOnceWithItsOwnFiles) {
  const LostFilesCase& c = GetParam();
  const std::string image = dir_ + "/" + c.image + ".img";
  ImageUnchanged unchanged(image);
  vantrel::testing::LogCapture log;
  std::unique_ptr<vantrel::testing::LoopDevice> loop;
  std::unique_ptr<TDisk> disk;
  if (c.asDevice) {
    loop = std::make_unique<vantrel::testing::LoopDevice>(image, vantrel::testing::LoopDevice::Kind::ReadOnly, 4096);
    ASSERT_FALSE(loop->path().empty());
    TBlockDeviceInfo info;
    ASSERT_TRUE(QueryBlockDevice(loop->name(), info));
    disk = std::make_unique<TWinDisk>(info);
    ASSERT_EQ(disk->getBlockSize(), 4096u);
  } else {
    disk = openImage(image);
  }
  ASSERT_NE(disk, nullptr);
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.run(disk.get(), enginetest::kAllButRaw, scanLostFiles));
  std::vector<Tree> volumes;
  for (const auto& v : scan.engine.FVolumes) {
    if (!v->RootItem()) continue;
    volumes.emplace_back();
    ASSERT_NO_FATAL_FAILURE(dumpScanned(v->RootItem(), volumes.back()));
  }
  EXPECT_EQ(volumes.size(), layout_.size());
  const std::set<std::string> gone = {sha256Of(readWholeFile(dir_ + "/gone.bin")),
                                      sha256Of(readWholeFile(dir_ + "/gone.txt"))};
  for (const Layout& l : layout_) {
    SCOPED_TRACE(l.kind);
    const Tree oracle = oracleOf(dir_, image, l, c.sectorSize);
    const std::string readme = oracle.at("readme.txt").sha256;
    int holders = 0;
    for (Tree ours : volumes) {
      if (!ours.count("readme.txt") || ours["readme.txt"].sha256 != readme) continue;
      ++holders;
      for (auto at = ours.begin(); at != ours.end();)
        at = !oracle.count(at->first) && gone.count(at->second.sha256) ? ours.erase(at) : std::next(at);
      EXPECT_EQ(compareTrees(ours, oracle, {true, false, true, false}), "");
    }
    EXPECT_EQ(holders, 1) << "volumes that hold its files";
  }
  scan.release();
  EXPECT_EQ(problems(log), "");
}

const LostFilesCase kWholeDisks[] = {
    {"multipart_disk.sh", "gpt", 512, false},
    {"multipart_disk.sh", "mbr", 512, false},
    {"multipart_disk.sh", "gpt-wiped", 512, false},
    {"multipart_disk.sh", "gpt-zeroed", 512, false},
    {"multipart_disk.sh", "mbr-wiped", 512, false},
    {"multipart_disk4k.sh", "gpt-zeroed", 4096, false},
    {"multipart_disk4k.sh", "gpt-zeroed", 4096, true},
    {"kinds_disk4k.sh", "mbr", 4096, true},
    {"kinds_disk4k.sh", "mbr-wiped", 4096, true},
    {"kernel_disk4k.sh", "mbr-wiped", 4096, true},
};
INSTANTIATE_TEST_SUITE_P(Disks, LostFilesOfAWholeDisk, ::testing::ValuesIn(kWholeDisks), [](const auto& info) {
  std::string name = std::string(info.param.sectorSize == 4096 ? "4k_" : "") +
                     (std::string(info.param.script) == "kinds_disk4k.sh"    ? "kinds_"
                      : std::string(info.param.script) == "kernel_disk4k.sh" ? "kernel_"
                                                                             : "") +
                     info.param.image +
                     (info.param.asDevice ? "_device" : "");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
});

// The deleted-files scan run on the whole disk rather than on one of its
// partitions: each reader finds no volume of its own kind to search and
// steps aside; that is no fault of a healthy disk, and the log says none.
TEST(DeletedFilesOfAWholeDisk, EveryReaderStepsAsideWithoutAnErrorOrWarning) {
  std::string failure;
  const std::string dir = fixtureDir("multipart_disk.sh", failure);
  ASSERT_EQ(failure, "");
  registerAllReaders();
  const std::string image = dir + "/gpt.img";
  ImageUnchanged unchanged(image);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.run(disk.get(), enginetest::kAllButRaw, scanDeletedFiles));
  scan.release();
  EXPECT_EQ(problems(log), "");
  ClearFileSystemRegistry();
}

// The disk of 4 KiB sectors, as an image file (blocks of 512 bytes, its GPT
// found at byte 4096) and as the device a 4Kn drive is (a read-only loop
// device of 4 KiB sectors).
// kinds_disk4k.sh's ext4 volume was written by the kernel, whose deletions
// leave nothing that places the files' bytes; kernel_disk4k.sh is that disk
// with its FAT32, NTFS and XFS volumes written by the kernel too.
struct Disk4kCase {
  const char* script;
  const char* image;
  bool asDevice;
  std::set<std::string> lost;
};
void PrintTo(const Disk4kCase& c, std::ostream* os) {
  *os << c.script << " " << c.image << (c.asDevice ? " as a device" : "");
}

class MultipartDisk4k : public MultipartFixture<Disk4kCase> {
 protected:
  void SetUp() override { load(GetParam().script); }
  std::set<std::string> unrecoverable() const {
    return std::string(GetParam().script) != "multipart_disk4k.sh" ? std::set<std::string>{"ext4"}
                                                                    : std::set<std::string>{};
  }
};

TEST_P(MultipartDisk4k, EveryVolumeOnceWhereItWasBrowsedSavedAndItsDeletedFilesBack) {
  const Disk4kCase& c = GetParam();
  const std::string image = dir_ + "/" + c.image + ".img";
  ImageUnchanged unchanged(image);
  vantrel::testing::LogCapture log;
  if (!c.asDevice) {
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_NO_FATAL_FAILURE(expectEveryVolumeOnce(disk.get(), dir_, image, layout_, c.lost, 4096, unrecoverable()));
  } else {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::ReadOnly, 4096);
    ASSERT_FALSE(loop.path().empty());
    TBlockDeviceInfo info;
    ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
    ASSERT_EQ(info.logicalSectorSize, 4096u);
    TWinDisk disk(info);
    ASSERT_EQ(disk.getBlockSize(), 4096u);
    ASSERT_NO_FATAL_FAILURE(expectEveryVolumeOnce(&disk, dir_, image, layout_, c.lost, 4096, unrecoverable()));
  }
  EXPECT_EQ(problems(log), "");
}

const std::set<std::string> kAllLost = {"fat32", "ntfs", "ext4", "exfat", "xfs"};
const Disk4kCase kDisks4k[] = {
    {"multipart_disk4k.sh", "gpt", false, {}},
    {"multipart_disk4k.sh", "gpt-del3", false, {"ext4"}},
    {"multipart_disk4k.sh", "gpt-zeroed", false, kAllLost},
    {"multipart_disk4k.sh", "gpt", true, {}},
    {"multipart_disk4k.sh", "gpt-del3", true, {"ext4"}},
    {"multipart_disk4k.sh", "gpt-zeroed", true, kAllLost},
    {"kinds_disk4k.sh", "mbr", true, {}},
    {"kinds_disk4k.sh", "mbr-wiped", true, kAllLost},
    {"kinds_disk4k.sh", "gpt", true, {}},
    {"kinds_disk4k.sh", "gpt-wiped", true, kAllLost},
    {"kinds_disk4k.sh", "gpt", false, {}},
    {"kinds_disk4k.sh", "mbr", false, {}},
    {"kernel_disk4k.sh", "mbr", true, {}},
    {"kernel_disk4k.sh", "mbr-wiped", true, kAllLost},
    {"kernel_disk4k.sh", "gpt-wiped", true, kAllLost},
};
INSTANTIATE_TEST_SUITE_P(Disks, MultipartDisk4k, ::testing::ValuesIn(kDisks4k), [](const auto& info) {
  const std::string script = info.param.script;
  std::string name = std::string(script == "kinds_disk4k.sh" ? "kinds_" : script == "kernel_disk4k.sh" ? "kernel_" : "") +
                     info.param.image + (info.param.asDevice ? "_device" : "_image");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
});

// A disk of 4 KiB sectors partitioned by sfdisk (an MBR with an extended
// partition, or a GPT) as the disk manager lists the device a user attaches:
// its blocks are the device's sectors (the hex viewer numbers them so), its
// partitions are sfdisk's, each volume mounts as its own kind, and the
// images the program makes of it (plain and compressed) list the same
// partitions at the same bytes.
struct Listed4kCase {
  const char* image;
  TDiskFlags partitionFlag;
};
void PrintTo(const Listed4kCase& c, std::ostream* os) { *os << c.image; }

class Listed4kDisk : public MultipartFixture<Listed4kCase> {
 protected:
  void SetUp() override { load("kinds_disk4k.sh"); }
};

// (first byte, bytes) of the partitions sfdisk's dump of a 4 KiB-sector disk lists, the extended one left out.
std::vector<std::pair<int64_t, int64_t>> sfdiskBytes(const std::string& dump) {
  std::vector<std::pair<int64_t, int64_t>> parts = sfdiskPartitions(dump);
  for (auto& [start, size] : parts) {
    start *= 4096;
    size *= 4096;
  }
  return parts;
}

// The table's partitions of disk: (first byte, bytes) each, and the partitions.
std::vector<std::pair<int64_t, int64_t>> tablePartitions(TDisk* disk, TDiskFlags flag,
                                                         std::vector<TDisk*>* partitions = nullptr) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    if (!p || !(p->getFlags() & flag) || (p->getFlags() & dfFreeSpace)) continue;
    out.emplace_back(p->firstBlock * disk->getBlockSize(), p->getSize());
    if (partitions) partitions->push_back(p);
  }
  return out;
}

TEST_P(Listed4kDisk, ListedWithTheDevicesSectorsAndImagedWithThem) {
  const Listed4kCase& c = GetParam();
  const std::string image = dir_ + "/" + c.image + ".img";
  ImageUnchanged unchanged(image);
  const auto table = sfdiskBytes(readWholeFile(dir_ + "/" + c.image + ".sfdisk"));
  ASSERT_EQ(table.size(), layout_.size());
  vantrel::testing::LogCapture log;
  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::ReadOnly, 4096);
  ASSERT_FALSE(loop.path().empty());
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
  TWinDiskManager manager;
  TDisk* disk = manager.addPhysicalDisk(info);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->getBlockSize(), 4096u);
  EXPECT_EQ(disk->getBlockShift(), 12) << "the hex viewer's block number of a byte";
  EXPECT_EQ(disk->getBlockMask(), 4095u) << "the hex viewer's offset in the block";
  EXPECT_EQ(disk->getSize(), static_cast<int64_t>(std::filesystem::file_size(image)));
  std::vector<TDisk*> partitions;
  ASSERT_EQ(tablePartitions(disk, c.partitionFlag, &partitions), table);
  for (size_t i = 0; i < partitions.size(); ++i) {
    SCOPED_TRACE(layout_[i].kind);
    EXPECT_EQ(partitions[i]->getBlockSize(), 4096u);
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(partitions[i], true, kind, volume, false));
    EXPECT_EQ(kind, fsOf(layout_[i].kind)) << FileSystemKindName(kind);
  }

  vantrel::testing::TempDir out("disk4k-images");
  TRecovery engine;
  for (const int32_t compression : {0, 1}) {
    SCOPED_TRACE("compression " + std::to_string(compression));
    const std::string copy = out.path + "/copy" + std::to_string(compression) + ".img";
    engine.FImageParams->compressionType = compression;
    engine.FImageParams->sourceSize = disk->getSize();
    ASSERT_TRUE(engine.doCreateImageFile(disk, copy));
    TDiskManager images;
    TDisk* back = images.addImageDisk(copy, true, false);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getSize(), disk->getSize());
    // The compressed image keeps the device's sectors in its header; a plain
    // one is read in 512-byte blocks, as any image file.
    EXPECT_EQ(back->getBlockSize(), compression == 0 ? 512u : 4096u);
    EXPECT_EQ(tablePartitions(back, c.partitionFlag), table);
  }
  EXPECT_EQ(problems(log), "");
}

INSTANTIATE_TEST_SUITE_P(Disks, Listed4kDisk,
                         ::testing::Values(Listed4kCase{"mbr", dfMBRpart}, Listed4kCase{"gpt", dfGUIDpart}),
                         [](const auto& info) { return std::string(info.param.image); });

// A logical partition of the 4 KiB-sector disk mounted by the system: the
// disk manager puts the mounted volume on its disk at the partition's first
// sector, and the volume reads the disk's bytes there.
TEST(Listed4kMounted, AMountedLogicalPartitionSitsWhereTheTablePutsIt) {
  std::string failure;
  const std::string dir = fixtureDir("kinds_disk4k.sh", failure);
  ASSERT_EQ(failure, "");
  const std::vector<Layout> layout = readLayout(dir + "/layout");
  ASSERT_EQ(layout.size(), 5u);
  ASSERT_EQ(layout[3].kind, "ext4");
  vantrel::testing::TempDir work("disk4k-mounted");
  const std::string image = work.path + "/mbr.img";
  ASSERT_EQ(vantrel::testing::runChecked({"cp", "--sparse=always", dir + "/mbr.img", image}), 0);
  ImageUnchanged unchanged(image);
  vantrel::testing::LogCapture log;
  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain, 4096);
  ASSERT_FALSE(loop.path().empty());
  // The logical partition only: the kernel or partx may refuse the extended
  // one, which holds no volume.
  const std::string part = loop.path() + "p5";
  if (!std::filesystem::exists(part)) vantrel::testing::runChecked({"partx", "-a", "--nr", "5", loop.path()});
  ASSERT_TRUE(std::filesystem::exists(part)) << "no partition device " << part;
  const std::string point = work.path + "/mnt";
  std::filesystem::create_directories(point);
  vantrel::testing::Mount mount(part, point, "ro,noload");
  ASSERT_TRUE(mount.ok());

  TWinDiskManager manager;
  manager.scanForPhysDisks();
  manager.scanForOSVolumes();
  TWinDisk* disk = nullptr;
  for (int32_t i = 0; i < manager.getDiskCount(); ++i)
    if (auto* d = dynamic_cast<TWinDisk*>(manager.getDisk(i)); d && d->fDeviceName == loop.name()) disk = d;
  ASSERT_NE(disk, nullptr) << loop.name() << " is not listed";
  ASSERT_EQ(disk->getBlockSize(), 4096u);
  TWinDisk* volume = nullptr;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (auto* v = dynamic_cast<TWinDisk*>(disk->getPartition(i))) volume = v;
  ASSERT_NE(volume, nullptr) << "the mounted partition is not attached to its disk";
  EXPECT_EQ(volume->getBlockSize(), 4096u);
  EXPECT_EQ(volume->parentBaseBlock, layout[3].first);
  EXPECT_EQ(volume->getBlockCount(), layout[3].sectors);
  std::vector<uint8_t> viaVolume(16 * 4096), viaDisk(16 * 4096);
  ASSERT_TRUE(volume->open(false));
  ASSERT_TRUE(volume->readBlocks(0, 16, viaVolume.data()));
  ASSERT_TRUE(disk->readBlocks(layout[3].first, 16, viaDisk.data()));
  EXPECT_TRUE(viaVolume == viaDisk);
  EXPECT_EQ(std::memcmp(viaDisk.data() + 1024 + 0x38, "\x53\xEF", 2), 0) << "no ext4 superblock there";
  volume->close();
  disk->close();
  mount.unmount();
  // The machine's other disks may be refused to a container: only this disk's lines count.
  std::string ours;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) && text.find(loop.name()) != std::string::npos)
      ours += text + "\n";
  EXPECT_EQ(ours, "");
}

}  // namespace
