// NTFS volumes of dfvfs's and plaso's test data (tests/fs_ntfs/data/windows,
// see the README there), all but ntfs.raw (mkntfs's) formatted by Windows,
// one on a dynamic (LDM) disk, read the user's way: the image opened
// in the disk manager, its volume mounted by automount, every folder opened,
// everything saved by the engine's save; then the deleted-files scan and the
// lost-files scan of the volume as it is, without its boot sector and without
// its first MFT records. The Sleuth Kit is the oracle throughout: paths,
// sizes and the four $STANDARD_INFORMATION times as `fls -l` lists them (in
// UTC), named streams as fls names them, bytes as icat reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "foundation/unicodestream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"
#include "tests/common/utcenvironment.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new vantrel::testing::UtcEnvironment);

struct WindowsImage {
  const char* file;   // below tests/fs_ntfs/data/windows, xz-compressed
  int partition;      // the disk manager's partition holding the volume; -1: the image is the volume
  size_t minEntries;  // fls lists more than this many paths outside the metafiles
};

void PrintTo(const WindowsImage& image, std::ostream* out) { *out << image.file; }

const WindowsImage kImages[] = {
    {"ntfs.raw", -1, 4},
    {"vss.raw", -1, 10},
    {"ntfs-fixed.vhd", 0, 6},  // a fixed VHD: the disk, then its 512-byte footer
    {"ntfs-dynamic.vhdx.raw", 0, 6},
    {"windows_volume.raw", -1, 3},
    {"vsstest.raw", -1, 6},
    {"usnjrnl.raw", 0, 3},  // a dynamic (LDM) disk
};

// One line of `fls -r -p -l` with the four times it shows.
struct FlsTimes {
  std::string path;
  std::string address;
  bool folder = false;
  bool deleted = false;
  int64_t size = 0;
  int64_t times[4] = {};  // modified, accessed, changed, created
};

int64_t flsTime(const std::string& text) {
  std::tm parts{};
  std::istringstream(text) >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
  return static_cast<int64_t>(timegm(&parts));
}

std::vector<FlsTimes> flsWithTimes(const std::string& image, bool deletedOnly) {
  std::vector<std::string> args = {"fls", "-r", "-p", "-l"};
  if (deletedOnly) args.push_back("-d");
  args.push_back(image);
  std::vector<FlsTimes> out;
  std::istringstream lines(toolOutput(args));
  for (std::string line; std::getline(lines, line);) {
    FlsLine fl;
    if (!splitFlsLine(line, fl) || fl.address().empty() || fl.fields.size() < 6) continue;
    FlsTimes e;
    e.path = fl.fields[0];
    e.address = fl.address();
    e.folder = fl.folder();
    e.deleted = fl.head.find(" * ") != std::string::npos;
    e.size = fl.size();
    for (int i = 0; i < 4; ++i) e.times[i] = flsTime(fl.fields[1 + i]);
    out.push_back(e);
  }
  return out;
}

// Where the engine's save puts a path fls names ("folder/file", "file:stream",
// "folder/.:stream"): each name made safe as the save makes it.
std::string savedPath(const std::string& flsPath) {
  std::string path = flsPath, stream;
  if (const size_t colon = path.find(':'); colon != std::string::npos) {
    stream = path.substr(colon + 1);
    path.resize(colon);
  }
  std::string out;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) out += (out.empty() ? "" : "/") + MakeSafeFileName(part, true);
  if (stream.empty()) return out;
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "/.") == 0) out.resize(out.size() - 2);
  return NtfsStreamSidecarPath(out, stream);
}

void run(const std::string& command) {
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c", command}, out), 0) << command << "\n" << out;
}

// The images, unpacked once per test program; the volume of each also alone
// (the oracle's image) when it lies in a partition.
class NtfsWindowsImage : public ::testing::TestWithParam<WindowsImage> {
 protected:
  static TempDir& unpacked() {
    static TempDir dir;
    return dir;
  }
  void SetUp() override {
    image_ = unpacked().path + "/" + GetParam().file;
    volume_ = image_ + ".volume";
    if (!std::filesystem::exists(volume_)) {
      const std::string source = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_ntfs/data/windows/" + GetParam().file;
      // Sparse: two of the volumes are 1 GiB, nearly all of it never written.
      ASSERT_NO_FATAL_FAILURE(run("xz -dc '" + source + ".xz' | cp --sparse=always /dev/stdin '" + image_ + "'"));
      if (GetParam().partition < 0) {
        std::filesystem::create_symlink(image_, volume_);
      } else {
        TDiskManager manager;
        TDisk* disk = manager.addImageDisk(image_, true, false);
        ASSERT_NE(disk, nullptr);
        ASSERT_GT(disk->getPartitionCount(), GetParam().partition);
        auto* part = dynamic_cast<TPartition*>(disk->getPartition(GetParam().partition));
        ASSERT_NE(part, nullptr);
        ASSERT_NO_FATAL_FAILURE(run("dd if='" + image_ + "' of='" + volume_ +
                                    "' bs=1M iflag=skip_bytes,count_bytes conv=sparse status=none skip=" +
                                    std::to_string(part->firstBlock * 512) +
                                    " count=" + std::to_string((part->lastBlock - part->firstBlock + 1) * 512)));
      }
    }
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  // A copy of the volume with the byte ranges (offset, length) zeroed.
  std::string damagedCopy(const std::string& name, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    const std::string copy = tmp_.path + "/" + name;
    run("cp --sparse=always '" + volume_ + "' '" + copy + "'");
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [at, length] : ranges) {
      const std::string zeros(static_cast<size_t>(length), '\0');
      f.seekp(at);
      f.write(zeros.data(), length);
    }
    return copy;
  }

  std::string image_;
  std::string volume_;
  TempDir tmp_;
};

}  // namespace

// Browsing and saving: the tree as fls lists it, each item with fls's MFT
// number, size, four times and named streams; every file, and every named stream
// beside it, saved with icat's bytes and dated with its modification and access times.
// Nothing is logged at WARNING or above.
TEST_P(NtfsWindowsImage, TheBrowsedAndSavedTreeIsTheSleuthKits) {
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image_, true, false);
  ASSERT_NE(disk, nullptr);
  manager.processLDMDisks();
  TDisk* target = GetParam().partition < 0 ? disk : disk->getPartition(GetParam().partition);
  ASSERT_NE(target, nullptr);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(target, true, kind, volume, false));
  EXPECT_EQ(kind, fsNTFS);
  std::map<std::string, std::string> icat;
  expectTreeEqualsFls(volume->RootItem(), volume_, GetParam().minEntries, &icat);

  std::map<std::string, TVolumeItem*> tree;
  collectOpened(volume->RootItem(), "", tree);
  const std::vector<FlsTimes> fls = flsWithTimes(volume_, false);
  std::map<std::string, std::set<std::string>> streams;
  for (const FlsTimes& e : fls)
    if (e.path[0] != '$' && !e.deleted && e.path.find(':') != std::string::npos)
      streams[e.path.substr(0, e.path.find(':'))].insert(e.path.substr(e.path.find(':') + 1));
  for (const FlsTimes& e : fls) {
    if (e.path[0] == '$' || e.deleted || e.path.find(':') != std::string::npos || !tree.count(e.path)) continue;
    SCOPED_TRACE(e.path);
    TVolumeItem* item = tree.at(e.path);
    EXPECT_EQ(item->getID(), std::stoll(e.address));
    EXPECT_EQ(item->getModifiedTime(), e.times[0]);
    EXPECT_EQ(item->getAccessTime(), e.times[1]);
    EXPECT_EQ(item->getChangeTime(), e.times[2]);
    EXPECT_EQ(item->getCreationTime(), e.times[3]);
    if (e.folder) continue;
    EXPECT_EQ(item->getFileSize(), e.size);
    std::string names;
    for (const std::string& s : streams[e.path]) names += (names.empty() ? "" : ", ") + s;
    EXPECT_EQ(item->getStreamsText(), names.empty() ? "no ADS information" : names);
  }

  TempDir saved;
  int32_t errors = -1;
  saveAll(volume->RootItem(), saved.path, errors);
  EXPECT_EQ(errors, 0);
  std::set<std::string> expected, written;
  for (const FlsTimes& e : fls) {
    if (e.path[0] == '$' || e.deleted) continue;
    SCOPED_TRACE(e.path);
    const std::string path = savedPath(e.path);
    expected.insert(path);
    if (e.folder) continue;
    const std::string file = saved.path + "/" + path;
    if (e.path.find(':') == std::string::npos) {
      // Before the file is read, which may touch its access time.
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, e.times[0]);
      EXPECT_EQ(st.st_atime, e.times[1]);
    }
    if (!icat.count(e.address)) icat[e.address] = toolOutput({"icat", volume_, e.address});
    const std::string bytes = readWholeFile(file);
    EXPECT_EQ(bytes.size(), icat.at(e.address).size());
    EXPECT_TRUE(bytes == icat.at(e.address));
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(saved.path))
    written.insert(e.path().string().substr(saved.path.size() + 1));
  EXPECT_EQ(written, expected);
  volume.reset();
  EXPECT_EQ(log.problems(), "");
}

// The deleted-files scan: every deleted file fls lists by name comes back
// under its path with icat's bytes (the reserved records left unused,
// fls's OrphanFile-16 to -23, have neither name nor data); nothing is
// logged at WARNING or above.
TEST_P(NtfsWindowsImage, TheDeletedFilesScanListsWhatFlsListsDeleted) {
  NtfsScanLog scanLog;
  registerLoggedReader(scanLog);
  TRawFileDisk disk(volume_, 512);
  NtfsScan scan(&disk);
  vantrel::testing::LogCapture log;
  scan.run();
  EXPECT_TRUE(scanLog.finished);
  const std::map<std::string, TNTFSVolumeItem*> items = deletedItems(scan);
  for (const FlsTimes& e : flsWithTimes(volume_, true)) {
    if (e.path.rfind("$OrphanFiles/OrphanFile-", 0) == 0 && e.size == 0) continue;
    SCOPED_TRACE(e.path);
    ASSERT_EQ(items.count(e.path), 1u);
    if (!e.folder) {
      EXPECT_TRUE(itemData(*items.at(e.path)) == toolOutput({"icat", volume_, e.address}));
    }
  }
  EXPECT_EQ(log.problems(), "");
}

// The lost-files scan of the volume as it is, without its boot sector, and
// without its first four MFT records ($MFTMirr holds them): one volume at
// offset 0 with fls's tree and icat's bytes, each file once. On vsstest.raw
// the scan also meets, twice, an older record of MFT number 35 in free
// space: the file "syslog" before gzip replaced it by syslog.gz. It is listed
// once, with the bytes syslog.gz unpacks to.
TEST_P(NtfsWindowsImage, TheLostFilesScanRebuildsTheTreeEvenWithoutBootSectorOrFirstRecords) {
  const std::vector<uint8_t> boot = [&] {
    std::vector<uint8_t> b(512);
    std::ifstream(volume_, std::ios::binary).read(reinterpret_cast<char*>(b.data()), 512);
    return b;
  }();
  const int64_t clusterSize = static_cast<int64_t>(Get16(boot.data() + 0x0B)) * boot[0x0D];
  const int64_t mftAt = static_cast<int64_t>(Get64(boot.data() + 0x30)) * clusterSize;
  std::string syslog;
  if (std::string(GetParam().file) == "vsstest.raw") {
    ASSERT_NO_FATAL_FAILURE(run("icat '" + volume_ + "' 35 | gunzip >'" + tmp_.path + "/syslog'"));
    syslog = readWholeFile(tmp_.path + "/syslog");
    ASSERT_EQ(syslog.size(), 1247u);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"as it is", volume_},
      {"without its boot sector", damagedCopy("noboot", {{0, 512}})},
      {"without its first MFT records", damagedCopy("norecords", {{mftAt, 4 * 1024}})},
  };
  std::map<std::string, std::string> icat;
  for (const auto& [what, image] : cases) {
    SCOPED_TRACE(what);
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();  // the engine scans a disk nothing mounts on through an unmounted exFAT volume
    TRawFileDisk disk(image, 512);
    NtfsScan scan(&disk, scanLostFiles);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.ntfsRoots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->volume->DiskOffset, 0);
    std::map<std::string, TVolumeItem*> tree;
    collectOpened(roots[0], "", tree);
    std::set<std::string> ours, theirs;
    for (const auto& [path, item] : tree) ours.insert(path);
    const std::vector<FlsEntry> fls = runFls(volume_);
    for (const FlsEntry& e : fls)
      if (e.path[0] != '$' && e.path.find(':') == std::string::npos) theirs.insert(e.path);
    if (!syslog.empty()) {
      theirs.insert("syslog");
      ASSERT_EQ(tree.count("syslog"), 1u);
      EXPECT_TRUE(itemData(*tree.at("syslog")) == syslog);
    }
    EXPECT_EQ(ours, theirs);
    for (const FlsEntry& e : fls) {
      if (e.folder || e.path[0] == '$' || !tree.count(e.path)) continue;
      SCOPED_TRACE(e.path);
      EXPECT_EQ(tree.at(e.path)->isContainer(), false);
      if (!icat.count(e.address)) icat[e.address] = toolOutput({"icat", volume_, e.address});
      EXPECT_TRUE(itemData(*tree.at(e.path)) == icat.at(e.address));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, NtfsWindowsImage, ::testing::ValuesIn(kImages), [](const auto& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// Saving the root of a volume Windows wrote: its record carries the $TXF_DATA
// stream transactional NTFS leaves there, which is no encryption. The whole
// volume is saved without an error and without an EFS line in the log.
TEST(NtfsWindowsRoot, SavingTheRootOfAWindowsVolumeIsNoEncryptedSave) {
  TempDir tmp;
  const std::string image = tmp.path + "/vss.raw";
  ASSERT_NO_FATAL_FAILURE(run("xz -dc '" + std::string(VANTREL_SOURCE_DIR) +
                              "/tests/fs_ntfs/data/windows/vss.raw.xz' | cp --sparse=always /dev/stdin '" + image +
                              "'"));
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk, true, kind, volume, false));
  auto* root = dynamic_cast<TNTFSVolumeItem*>(volume->RootItem());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetAttributeFlags() & kNtfsEncryptedFlag, 0);
  EXPECT_EQ(vantrel::unixkit::saveTree(root, tmp.path + "/saved"), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/saved/" + root->getName() + ".$efs"));
  volume.reset();
  EXPECT_EQ(log.problems(), "");
  ClearFileSystemRegistry();
}
