// NTFS volumes that ntfsresize shrank or grew in place, filled through
// ntfs-3g before and after (tests/fixtures/ntfs_resized.sh): ntfsresize moves
// the clusters that lie past a new end, rewrites $Bitmap and the boot sector
// and writes the backup boot sector at the new end; a shrunk volume leaves
// the old backup behind at the image's end. Each holds a folder of 1,500
// names or more, files written in turns, files deleted before and after the
// resize. The Sleuth Kit is the oracle: the tree equals fls path for path and
// every file's bytes equal icat's; the deleted-files scan lists what fls
// lists as deleted; with the first sector zeroed, the lost-files scan
// rebuilds the same tree and the lost-volumes scan offers the volume over
// its own sectors. No healthy image leaves an ERROR or WARNING line. Volumes
// of the layouts mkntfs's options make (tests/fixtures/ntfs_layouts.sh) go
// through the same checks, and every volume is also opened as the user opens
// an image and saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "foundation/paths.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

// The images of a fixture script of tests/fixtures/, built once.
const std::string& scriptFixtures(const std::string& script, std::string* error) {
  const std::string stem = script.substr(0, script.rfind('.'));
  const auto& built =
      vantrel::testing::scriptFixturesOnce(script, stem == "ntfs_resized" ? std::string("ntfsresized") : stem);
  *error = built.failure;
  return built.dir;
}

struct ResizedCase {
  const char* image;
  const char* label;
  int64_t clusterBytes;
  // The last sector of the partition a lost-volumes scan offers without the
  // first sector: the backup boot sector that survives. ntfsresize writes the
  // resized volume's backup in the image's last sector, one past the
  // clusters it counts when it grows a volume; when it shrinks one the
  // image's last sector keeps the backup of the volume before the shrink.
  int64_t lostLast;
  // The script of tests/fixtures/ that builds the image.
  const char* script = "ntfs_resized.sh";
  // The volume's sector size: the backup boot sector is the last one.
  int64_t sectorBytes = 512;
};
void PrintTo(const ResizedCase& c, std::ostream* os) { *os << c.image; }

std::string problems(const vantrel::testing::LogCapture& log) {
  std::string out;
  for (const auto& [level, line] : log.lines())
    if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) out += line + "\n";
  return out.substr(0, 4000);
}

// The Sleuth Kit's view of an image, once per image: fls's names (live and
// deleted, no metafiles, no named streams) and the bytes tsk_recover writes
// of each file it can read (icat refuses a deleted file whose runs lie past
// the end of a shrunk volume).
struct Oracle {
  std::string image;
  std::map<std::string, FlsEntry> entries;
  std::map<std::string, std::string> bytes;
};

const Oracle& oracleOf(const std::string& image) {
  static std::map<std::string, Oracle> cache;
  auto [it, fresh] = cache.try_emplace(image);
  Oracle& o = it->second;
  if (!fresh) return o;
  o.image = image;
  for (const FlsEntry& e : runFls(image))
    if (e.path[0] != '$' && e.path.find(':') == std::string::npos) o.entries[e.path] = e;
  for (const bool allocated : {true, false}) {
    TempDir out;
    std::vector<std::string> args = {"tsk_recover"};
    if (allocated) args.push_back("-a");
    args.insert(args.end(), {image, out.path});
    toolOutput(args);
    for (const auto& f : std::filesystem::recursive_directory_iterator(out.path))
      if (f.is_regular_file())
        o.bytes[std::filesystem::relative(f.path(), out.path).generic_string()] = readWholeFile(f.path().string());
  }
  return o;
}

// Whether The Sleuth Kit refuses the record because a run of it lies past
// the volume's end: a file deleted before a shrink whose clusters lay behind
// the new end. fls leaves such a name out; the reader lists it.
bool runsPastTheEnd(const std::string& image, int64_t mftNo) {
  std::string out;
  std::string err;
  vantrel::testing::runProgramTo({"istat", image, std::to_string(mftNo)}, out, &err);
  return (out + err).find("Run offset and length is larger than file system") != std::string::npos;
}

// The paths below root that differ from the oracle's (names, kinds, deletion
// marks unless marks is false, bytes), a few of each; "" when the tree is
// the oracle's.
std::string treeDifferences(TVolumeItem* root, const Oracle& o, size_t& compared, bool marks = true) {
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(root, "", tree);
  std::ostringstream diff;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (shown++ < 30) diff << line << "\n";
  };
  compared = 0;
  for (const auto& [path, e] : o.entries) {
    auto it = tree.find(path);
    if (it == tree.end()) {
      note("missing: " + path);
      continue;
    }
    TVolumeItem* item = it->second;
    if (item->isContainer() != e.folder) note("kind differs: " + path);
    if (marks && item->isDeleted() != e.deleted)
      note(std::string(e.deleted ? "not marked deleted: " : "marked deleted: ") + path);
    if (e.folder) continue;
    auto bytes = o.bytes.find(path);
    if (bytes == o.bytes.end()) continue;
    ++compared;
    const std::string data = itemData(*item);
    if (data != bytes->second)
      note("bytes differ: " + path + " (" + std::to_string(data.size()) + " / " + std::to_string(bytes->second.size()) +
           ")");
  }
  for (const auto& [path, item] : tree)
    if (!o.entries.count(path) && !((!marks || item->isDeleted()) && runsPastTheEnd(o.image, item->getID())))
      note("extra: " + path);
  if (shown > 30) diff << "... " << shown - 30 << " more\n";
  return diff.str();
}

class NtfsResized : public ::testing::TestWithParam<ResizedCase> {
 protected:
  void SetUp() override {
    // The signature file of the raw scan, as the program finds it beside itself.
    SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
    std::string error;
    dir_ = scriptFixtures(GetParam().script, &error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().image;
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    SetExePath("");
  }
  // A sparse copy of the image whose first sector is zeros.
  // A copy of the image without its first sector and, with records, without
  // the MFT's first sixteen records too (the $MFT record among them, whose
  // copy in $MFTMirr stays).
  std::string headless(TempDir& tmp, bool records = false) {
    const std::string copy = tmp.file("headless.img");
    EXPECT_EQ(vantrel::testing::runChecked({"cp", "--sparse=always", image_, copy}), 0);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    const std::string boot = readWholeFile(image_).substr(0, 512);
    f.write(std::string(512, '\0').data(), 512);
    if (records) {
      const int64_t clusterBytes = static_cast<int64_t>(Get16(reinterpret_cast<const uint8_t*>(boot.data()) + 0x0B)) *
                                   static_cast<uint8_t>(boot[0x0D]);
      f.seekp(static_cast<std::streamoff>(Get64(reinterpret_cast<const uint8_t*>(boot.data()) + 0x30)) * clusterBytes);
      f.write(std::string(16 * 1024, '\0').data(), 16 * 1024);
    }
    return copy;
  }
  void lostFilesScanRebuildsTheTree(bool records);
  // The removed paths of the fixture that fls lists as deleted.
  std::vector<std::string> removed() {
    std::vector<std::string> out;
    std::istringstream lines(readWholeFile(image_.substr(0, image_.size() - 4) + ".removed"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::string dir_;
  std::string image_;
};

}  // namespace

// Mounted as the engine mounts a volume image, with its deleted entries: the
// label and cluster size are the volume's, the tree is fls's path for path
// (live and deleted names) and every file saves with icat's bytes.
TEST_P(NtfsResized, TreeAndBytesEqualFlsAndIcat) {
  const ResizedCase& c = GetParam();
  unixkit::ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image_, 512);
  ASSERT_TRUE(disk.open(false));
  TNTFSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, true)) << log.dump();
  EXPECT_EQ(volume.Name, c.label);
  EXPECT_EQ(volume.ntfsparams->BytesPerClus, c.clusterBytes);
  size_t compared = 0;
  EXPECT_EQ(treeDifferences(volume.RootItem(), oracleOf(image_), compared), "");
  EXPECT_GT(compared, 1300u);
  EXPECT_EQ(problems(log), "");
}

// Opened as the user opens an image (the disk list, then automount, which
// lists no deleted names): the tree is fls's live one path for path with
// tsk_recover's bytes, and the save of everything at the top writes every
// live file with those bytes.
TEST_P(NtfsResized, AutomountedVolumeSavesEveryLiveFile) {
  const ResizedCase& c = GetParam();
  unixkit::ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  Oracle o = oracleOf(image_);
  for (auto it = o.entries.begin(); it != o.entries.end();) it = it->second.deleted ? o.entries.erase(it) : std::next(it);
  {
    TDiskManager manager;
    std::unique_ptr<TVolume> volume = automountImage(manager, image_);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->Name, c.label);
    EXPECT_EQ(volume->getAllocBlockSize(), c.clusterBytes);
    size_t compared = 0;
    EXPECT_EQ(treeDifferences(volume->RootItem(), o, compared), "");
    TempDir out;
    int32_t errors = -1;
    saveAll(volume->RootItem(), out.path, errors);
    EXPECT_EQ(errors, 0);
    std::ostringstream wrong;
    int saved = 0;
    for (const auto& [path, e] : o.entries) {
      if (e.folder || !o.bytes.count(path)) continue;
      const std::string at = out.path + "/" + unixkit::savedName(path);
      if (!std::filesystem::exists(at) || readWholeFile(at) != o.bytes.at(path))
        wrong << path << "\n";
      else
        ++saved;
    }
    EXPECT_EQ(wrong.str().substr(0, 2000), "");
    EXPECT_GT(saved, 1200);
  }
  EXPECT_EQ(problems(log), "");
}

// The deleted-files scan lists, below their folders, the names fls lists as
// deleted (those it can name), each of the fixture's removed paths among
// them, and warns of nothing; every deleted file reads with the bytes
// tsk_recover writes of it.
TEST_P(NtfsResized, DeletedFilesScanListsWhatFlsListsAsDeleted) {
  unixkit::ImageUnchanged guard(image_);
  std::map<std::string, int64_t> fls;
  for (const FlsEntry& e : runFls(image_))
    if (e.deleted && e.path[0] != '$' && e.path.find(':') == std::string::npos) fls[e.path] = e.mftNo;
  for (const std::string& path : removed()) EXPECT_TRUE(fls.count(path)) << path << " is no deleted name to fls";
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image_, 512);
  ASSERT_TRUE(disk.open(false));
  NtfsScan scan(&disk, scanDeletedFiles);
  scan.run();
  std::map<std::string, TNTFSVolumeItem*> items;
  TVolumeItem* root = scan.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  TVolumeItem* deletedRoot = nullptr;
  for (const auto& v : scan.engine.FVolumes)
    if (v->RootItem() && root->hasChild(v->RootItem()) && v.get() != scan.engine.FVolume.get())
      deletedRoot = v->RootItem();
  ASSERT_NE(deletedRoot, nullptr) << log.dump().substr(0, 4000);
  collectTree(deletedRoot, "", items);
  std::map<std::string, int64_t> ours;
  for (const auto& [path, item] : items)
    if (item->isDeleted() && (fls.count(path) || !runsPastTheEnd(image_, item->getID()))) ours[path] = item->getID();
  EXPECT_EQ(ours, fls);
  EXPECT_EQ(problems(log), "");
  // The bytes of every deleted file The Sleuth Kit reads (it refuses one
  // whose runs lie past the end of the shrunk volume).
  const Oracle& o = oracleOf(image_);
  size_t compared = 0;
  for (const auto& [path, item] : items) {
    if (!item->isDeleted() || item->isContainer() || !o.bytes.count(path)) continue;
    SCOPED_TRACE(path);
    ++compared;
    EXPECT_TRUE(itemData(*item) == o.bytes.at(path));
  }
  EXPECT_GT(compared, 3u);
}

// With the first sector zeroed the lost-files scan mounts the volume through
// the backup boot sector at its end, not through the copy a shrink left at
// the image's end, and rebuilds the tree fls reads of the healthy image. So
// it does with the MFT's first records gone as well: the backup is placed
// by the copy of $MFT's record in $MFTMirr (ntfsresize writes a grown
// volume's backup one sector past the sectors it counts).
TEST_P(NtfsResized, LostFilesScanWithoutTheFirstSectorRebuildsTheTree) {
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "first sector and first MFT records zeroed" : "first sector zeroed");
    lostFilesScanRebuildsTheTree(records);
  }
}

void NtfsResized::lostFilesScanRebuildsTheTree(bool records) {
  TempDir tmp;
  const std::string copy = headless(tmp, records);
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(copy, 512);
  ASSERT_TRUE(disk.open(false));
  disk.setWhole(true);
  NtfsScan scan(&disk, scanLostFiles);
  scan.run();
  std::vector<TNTFSVolume*> shown;
  TVolumeItem* engineRoot = scan.engine.getRootItem();
  ASSERT_NE(engineRoot, nullptr);
  for (const auto& v : scan.engine.FVolumes)
    if (auto* n = dynamic_cast<TNTFSVolume*>(v.get()); n && n->RootItem() && engineRoot->hasChild(n->RootItem()))
      shown.push_back(n);
  std::string names;
  for (const TNTFSVolume* v : shown) names += v->Name + " at " + std::to_string(v->DiskOffset) + "\n";
  ASSERT_EQ(shown.size(), 1u) << names;
  EXPECT_EQ(shown[0]->DiskOffset, 0);
  EXPECT_EQ(shown[0]->ntfsparams->BytesPerClus, GetParam().clusterBytes);
  size_t compared = 0;
  // The records no folder lists any more come back as lost, not deleted.
  EXPECT_EQ(treeDifferences(shown[0]->RootItem(), oracleOf(image_), compared, false), "");
  EXPECT_GT(compared, 1300u);
}

// With the first sector zeroed the lost-volumes scan offers one partition,
// from sector 0 to the backup boot sector that survives, which opens (the
// backup read in place of the first sector) with the tree of the healthy
// image.
TEST_P(NtfsResized, LostVolumesScanWithoutTheFirstSectorOffersTheVolume) {
  const ResizedCase& c = GetParam();
  TempDir tmp;
  const std::string copy = headless(tmp);
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(copy, 512);
  ASSERT_TRUE(disk.open(false));
  disk.setWhole(true);
  {
    NtfsScan scan(&disk, scanLostVolumes);
    scan.run();
  }
  std::ostringstream found;
  TPartition* partition = nullptr;
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk.getPartition(i))) {
      found << p->getName() << " " << p->firstBlock << "-" << p->lastBlock << "\n";
      partition = p;
    }
  std::string scanLines;
  for (const auto& [level, line] : log.lines())
    if (line.find("FindLostVolumesScan") != std::string::npos || level == TLogLevel::ERROR ||
        level == TLogLevel::WARNING)
      scanLines += line + "\n";
  ASSERT_EQ(found.str(), std::string(c.label) + " 0-" + std::to_string(c.lostLast) + "\n") << scanLines;
  TNTFSVolume volume(partition, nullptr);
  ASSERT_TRUE(volume.mount(true, true));
  EXPECT_TRUE(log.contains("mountFS: first sector is no boot sector; the backup boot sector at " +
                           std::to_string((c.lostLast + 1) * 512 - c.sectorBytes) + " is read"));
  size_t compared = 0;
  EXPECT_EQ(treeDifferences(volume.RootItem(), oracleOf(image_), compared), "");
  EXPECT_GT(compared, 1300u);
}

INSTANTIATE_TEST_SUITE_P(Resized, NtfsResized,
                         ::testing::Values(ResizedCase{"shrunk.img", "SHRUNK", 4096, 524287},
                                           ResizedCase{"grown.img", "GROWN", 1024, 409599}),
                         [](const auto& info) {
                           const std::string n = info.param.image;
                           return n.substr(0, n.find('.'));
                         });

// Layouts mkntfs's options make (tests/fixtures/ntfs_layouts.sh), filled and
// emptied through ntfs-3g: sectors of 1, 2 and 4 KiB (records of the sector
// size where it is above 1 KiB), 64 KiB clusters on 4 KiB and on 512-byte
// sectors, 8 and 2 KiB clusters with the largest and smallest MFT zone (the
// latter formatted in full), and geometry fields of a partition at sector 63 on a
// volume that starts the image. The backup boot sector is the volume's last
// sector, of the volume's sector size.
INSTANTIATE_TEST_SUITE_P(Layouts, NtfsResized,
                         ::testing::Values(ResizedCase{"s1k.img", "S1K", 4096, 131071, "ntfs_layouts.sh", 1024},
                                           ResizedCase{"s2k.img", "S2K", 2048, 131071, "ntfs_layouts.sh", 2048},
                                           ResizedCase{"s4k64k.img", "S4K64K", 65536, 524287, "ntfs_layouts.sh", 4096},
                                           ResizedCase{"c64k.img", "C64K", 65536, 524287, "ntfs_layouts.sh"},
                                           ResizedCase{"c8kz4.img", "C8KZ4", 8192, 131071, "ntfs_layouts.sh"},
                                           ResizedCase{"c2kz1.img", "C2KZ1", 2048, 131071, "ntfs_layouts.sh"},
                                           ResizedCase{"geo.img", "GEO", 4096, 131071, "ntfs_layouts.sh"}),
                         [](const auto& info) {
                           const std::string n = info.param.image;
                           return n.substr(0, n.find('.'));
                         });

