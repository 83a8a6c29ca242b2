// exFAT volumes of the layouts mkfs.exfat's options and the device's sector
// size make (tests/fixtures/exfat_geometry.sh, which needs root): clusters
// of 512 bytes, 4 KiB sectors (with 4 KiB and 256 KiB clusters), a FAT and
// heap aligned to 16 MiB, and the bitmap packed into the FAT's alignment
// gap, each filled and emptied through exfat-fuse. The Sleuth Kit is the
// oracle: fls for every path, live and deleted, with kinds and sizes, icat
// for every live file's bytes. Each volume is opened as the program opens an
// image file and saved through the engine, searched for deleted files, and
// rebuilt by the lost-files scan once its boot regions are gone. Entries
// left in a folder cluster exfat-fuse gave back (512-byte clusters) are fls's
// $OrphanFiles and the scans' exFAT_OrphanedFolders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "exfatscantestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/unixkit.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::exfattest;
using vantrel::fattest::LogCapture;
using vantrel::fattest::PathTable;
using vantrel::fattest::TempDir;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new fattest::UtcEnvironment);

struct GeometryCase {
  const char* image;
  const char* label;
  int32_t sectorSize;
  int32_t clusterSize;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.image; }

const GeometryCase kCases[] = {
    {"c512.img", "c512", 512, 512},
    {"s4k.img", "s4k", 4096, 4096},
    {"s4k256k.img", "s4k256k", 4096, 262144},
    {"b16m.img", "b16m", 512, 32768},
    {"pack.img", "pack", 512, 4096},
};

constexpr int64_t kPinnedTime = 1614834368;  // 2021-03-04 05:06:08 UTC, as touch set every entry

std::string itemData(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  return out.text();
}

PathTable pathsBelow(TVolumeItem* root) {
  std::map<std::string, TVolumeItem*> items;
  collectOpened(root, "", items);
  PathTable out;
  for (const auto& [p, item] : items)
    out[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
  return out;
}

// What The Sleuth Kit reads of an image: every path, live and deleted, with
// kind and size (fls); every live file with icat's bytes; and the entries the
// file system no longer reaches (exfat-fuse gave back a folder's last cluster
// after removing its entries), which fls lists under $OrphanFiles and the
// scans under exFAT_OrphanedFolders.
struct Oracle {
  PathTable paths;
  unixkit::Tree live;
  std::set<std::string> orphans;
};

Oracle oracleOf(const std::string& path) {
  Oracle o;
  o.paths = fattest::pathTable(fattest::runFls(path));
  o.live = unixkit::flsTree(path, false);
  // tsk_recover writes every live file in one run, where an icat per file of
  // the big folder would take minutes; icat reads what it did not write.
  TempDir recovered;
  unixkit::toolOutput({"tsk_recover", "-a", path, recovered.path});
  for (auto it = o.live.begin(); it != o.live.end();) {
    if (it->first[0] == '$' || it->first.find("(Volume Label Entry)") != std::string::npos) {
      it = o.live.erase(it);
      continue;
    }
    if (!it->second.folder) {
      std::ifstream in(recovered.path + "/" + it->first, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      const std::string data =
          in ? bytes.str() : unixkit::toolOutput({"icat", path, std::to_string(it->second.id)});
      it->second.size = static_cast<int64_t>(data.size());
      it->second.sha256 = unixkit::sha256Of(data);
    }
    ++it;
  }
  std::istringstream lines(unixkit::toolOutput({"fls", "-r", "-p", path}));
  for (std::string line; std::getline(lines, line);) {
    const std::string mark = "\t$OrphanFiles/";
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::string name = line.substr(at + mark.size());
    if (name.rfind("OrphanFile-", 0) != 0) o.orphans.insert(name);
  }
  return o;
}

class ExfatGeometry : public ScriptImagesTest, public ::testing::WithParamInterface<GeometryCase> {
 protected:
  void SetUp() override {
    useScript("exfat_geometry.sh");
    path_ = image(GetParam().image);
    // The Sleuth Kit's view of each image, once.
    static std::map<std::string, Oracle> oracles;
    auto [it, fresh] = oracles.try_emplace(path_);
    if (fresh) it->second = oracleOf(path_);
    flsPaths_ = it->second.paths;
    live_ = it->second.live;
    orphans_ = it->second.orphans;
    ASSERT_GT(flsPaths_.size(), 1610u);
    ASSERT_GT(live_.size(), 1610u);
  }
  // The scan's tree with the orphans fls lists taken out of its folder of
  // orphans, each of which must be there.
  PathTable withoutOrphans(PathTable ours) {
    const std::string folder = "exFAT_OrphanedFolders";
    for (const std::string& name : orphans_) EXPECT_EQ(ours.erase(folder + "/" + name), 1u) << name;
    if (!orphans_.empty()) ours.erase(folder);
    return ours;
  }
  std::string source(const std::string& name) const {
    return fattest::readFile(dir_ + "/sources/" + GetParam().image + "/" + name);
  }
  // The live tree below root, each file read through the reader in pieces of
  // an odd size, against icat's bytes.
  std::string liveDifferences(TVolumeItem* root) {
    unixkit::Tree ours;
    unixkit::dumpTree(root, ours, unixkit::DumpOptions{});
    unixkit::CompareOptions o;
    o.ids = false;
    o.times = false;
    return unixkit::compareTrees(ours, live_, o);
  }
  std::string path_;
  PathTable flsPaths_;
  unixkit::Tree live_;
  std::set<std::string> orphans_;
};

}  // namespace

// Opened as the program opens an image file (disk manager, automount): the
// label and cluster size are the volume's, every path live or deleted is
// fls's with its kind and size, every live file reads as icat reads it and a
// removed contiguous one as it was written; the save of everything live
// writes every file with its bytes and time. No ERROR or WARNING line.
TEST_P(ExfatGeometry, OpenedAsTheProgramOpensItReadsAndSavesAsTheSleuthKit) {
  const GeometryCase& c = GetParam();
  fattest::ProgramResources resources;
  LogCapture log;
  unixkit::ImageUnchanged unchanged(path_);
  TempDir dir;
  {
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(path_, true, false);
    ASSERT_NE(disk, nullptr);
    fattest::ProgramSession session(disk);
    ASSERT_TRUE(session.opened);
    auto* volume = dynamic_cast<TExFATVolume*>(session.engine.FVolume.get());
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->Name, c.label);
    EXPECT_EQ(volume->getAllocBlockSize(), c.clusterSize);
    TVolumeItem* root = session.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    const PathTable ours = pathsBelow(root);
    EXPECT_TRUE(ours == flsPaths_) << fattest::pathDifferences(ours, flsPaths_);
    EXPECT_EQ(liveDifferences(root), "");
    TVolumeItem* gone = unixkit::itemAt(root, "gone contiguous.bin");
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(itemData(*gone) == source("gone contiguous.bin"));

    const std::string saved = dir.file("saved");
    ASSERT_EQ(::mkdir(saved.c_str(), 0755), 0);
    for (uint32_t i = 0; i < root->children.count(); ++i)
      if (!root->children.get(i)->isDeleted()) {
        EXPECT_EQ(unixkit::saveTree(root->children.get(i), saved), 0);
      }
    unixkit::Tree want = unixkit::manifestOfFolder(dir_ + "/tree");
    for (const char* name : {"frag a.bin", "frag b.bin"}) {
      unixkit::TreeEntry& e = want[name];
      const std::string bytes = source(name);
      e.size = static_cast<int64_t>(bytes.size());
      e.sha256 = unixkit::sha256Of(bytes);
    }
    for (auto& [p, e] : want) e.mtime = e.folder ? 0 : kPinnedTime;
    unixkit::Tree onDisk = unixkit::manifestOfFolder(saved);
    for (auto& [p, e] : onDisk)
      if (e.folder) e.mtime = 0;
    unixkit::CompareOptions o;
    o.ids = false;
    EXPECT_EQ(unixkit::compareTrees(onDisk, unixkit::savedNames(want), o), "");
  }
  const std::string problems = fattest::problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The deleted-files scan of the whole image rebuilds the volume with fls's
// paths, live and deleted; live files read as icat reads them and the removed
// contiguous file as it was written. No ERROR or WARNING line.
TEST_P(ExfatGeometry, DeletedFilesScanListsEveryPathAsFls) {
  const GeometryCase& c = GetParam();
  auto disk = std::make_unique<TRawFileDisk>(path_, 512);
  ASSERT_TRUE(disk->open(false));
  fattest::ProgramResources resources;
  LogCapture log;
  {
    ExfatScan scan(std::move(disk), scanDeletedFiles, plan_);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.volumeRoots();
    ASSERT_EQ(roots.size(), 1u) << ::testing::PrintToString(scan.dump());
    EXPECT_EQ(roots[0]->Name, c.label);
    EXPECT_EQ(roots[0]->volume->getAllocBlockSize(), c.clusterSize);
    const PathTable ours = withoutOrphans(pathsBelow(roots[0]));
    EXPECT_TRUE(ours == flsPaths_) << fattest::pathDifferences(ours, flsPaths_);
    EXPECT_EQ(liveDifferences(roots[0]), "");
    TVolumeItem* gone = unixkit::itemAt(roots[0], "gone contiguous.bin");
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(itemData(*gone) == source("gone contiguous.bin"));
  }
  const std::string problems = fattest::problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

// Both boot regions gone (twelve sectors each, of the volume's sector size):
// the lost-files scan rebuilds one volume with the cluster size mkfs.exfat
// was given, its tree fls's path for path, every live file as icat reads it.
TEST_P(ExfatGeometry, LostFilesScanWithoutBootRegionsRebuildsTheTree) {
  const GeometryCase& c = GetParam();
  const std::string bytes = fattest::readFile(path_);
  std::vector<uint8_t> damaged(bytes.begin(), bytes.end());
  std::fill(damaged.begin(), damaged.begin() + 24 * c.sectorSize, 0);
  auto disk = std::make_unique<TMemoryDisk>(std::move(damaged));
  disk->setWhole(true);
  LogCapture log;
  ExfatScan scan(std::move(disk), scanLostFiles, plan_);
  scan.run();
  const std::vector<TVolumeItem*> roots = scan.volumeRoots();
  ASSERT_EQ(roots.size(), 1u) << ::testing::PrintToString(scan.dump());
  EXPECT_EQ(roots[0]->volume->getAllocBlockSize(), c.clusterSize);
  const PathTable ours = withoutOrphans(pathsBelow(roots[0]));
  EXPECT_TRUE(ours == flsPaths_) << fattest::pathDifferences(ours, flsPaths_);
  EXPECT_EQ(liveDifferences(roots[0]), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExfatGeometry, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) {
                           const std::string name = info.param.image;
                           return name.substr(0, name.find('.'));
                         });
