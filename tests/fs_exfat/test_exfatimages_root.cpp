// The exFAT reader on volumes made by mkfs.exfat and filled through an
// exfat-fuse mount (tests/fixtures/exfat_fixtures.sh, which needs root), with
// The Sleuth Kit's fls as the independent reader: the recursive listing path
// for path, every file saved byte for byte, and the entry sets that rm left.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "disk/rawfiledisk.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "exfatscantestutil.h"
#include "tests/common/dataruns.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct ImageCase {
  const char* image;
  const char* label;
  int32_t clusterSize;
};
const ImageCase kImages[] = {
    {"exfat4k.img", "EXF4K", 4096},
    {"exfat32k.img", "EXF32K", 32768},
    {"exfat128k.img", "EXF128K", 131072},
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.image; }

class ExfatImages : public ::testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = scriptFixtureDir("exfat_fixtures.sh", &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(dir_.empty());
    disk_ = std::make_unique<TRawFileDisk>(dir_ + "/" + GetParam().image, 512);
    ASSERT_TRUE(disk_->open(false));
    volume_ = std::make_unique<TExFATVolume>(disk_.get(), nullptr, nullptr);
    ASSERT_TRUE(volume_->mount(true, true));
    collectMounted(volume_->RootItem(), "", items_);
  }
  void TearDown() override {
    volume_.reset();
    if (disk_) disk_->close();
  }
  std::string saved(TVolumeItem& item) {
    TMemoryStream out;
    EXPECT_TRUE(item.SaveFileToStream(out));
    return out.text();
  }
  std::string source(const std::string& name) const {
    return readFile(dir_ + "/sources/" + GetParam().image + "/" + name);
  }

  std::string dir_;
  std::unique_ptr<TRawFileDisk> disk_;
  std::unique_ptr<TExFATVolume> volume_;
  std::map<std::string, TExFATVolumeItem*> items_;
};

}  // namespace

TEST_P(ExfatImages, TheListingEqualsFlsPathForPath) {
  EXPECT_EQ(volume_->Name, GetParam().label);
  EXPECT_EQ(volume_->getAllocBlockSize(), GetParam().clusterSize);
  const std::map<std::string, FlsEntry> fls = runFls(dir_ + "/" + GetParam().image);
  ASSERT_FALSE(fls.empty());
  for (const auto& [path, entry] : fls) {
    SCOPED_TRACE(path);
    auto it = items_.find(path);
    ASSERT_NE(it, items_.end()) << "not listed";
    EXPECT_EQ(it->second->isContainer(), entry.folder);
    EXPECT_EQ(it->second->isDeleted(), entry.deleted);
    if (!entry.folder) {
      EXPECT_EQ(it->second->getFileSize(), entry.size);
    }
  }
  for (const auto& [path, item] : items_) EXPECT_TRUE(fls.count(path)) << path << " listed but not by fls";
  // The names that need more than ASCII, or more than one name entry.
  for (const char* name : {"café.txt", "Привет.txt", "fifteen_chars.x",
                           "Level One/a_name_of_exactly_forty_characters_1.txt",
                           "Level One/Level Two/Level Three/Ünïcödé deep.txt", "MANY/file number 60.txt"})
    EXPECT_TRUE(items_.count(name)) << name;
}

TEST_P(ExfatImages, EveryFileSavesIdenticalToItsSource) {
  int compared = 0;
  for (const auto& [path, item] : items_) {
    if (item->isContainer() || item->isDeleted()) continue;
    SCOPED_TRACE(path);
    const std::string fromTree = readFile(dir_ + "/tree/" + path);
    const std::string expected = fromTree.empty() && item->getFileSize() > 0 ? source(path) : fromTree;
    ASSERT_EQ(static_cast<int64_t>(expected.size()), item->getFileSize());
    EXPECT_TRUE(saved(*item) == expected);
    // What a save's kernel copy takes from the image is what the reads give.
    EXPECT_EQ(vantrel::testing::checkDataRuns(*item).bytes, item->getFileSize());
    ++compared;
  }
  EXPECT_EQ(compared, 71);
  // One file written in a single stream has no FAT chain; the pair written
  // interleaved has chains, and their clusters alternate.
  EXPECT_TRUE(items_.at("contiguous.bin")->hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS));
  TExFATVolumeItem* a = items_.at("frag a.bin");
  TExFATVolumeItem* b = items_.at("frag b.bin");
  EXPECT_FALSE(a->hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS));
  EXPECT_FALSE(b->hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS));
  EXPECT_NE(volume_->getNextFatCluster(a->firstCluster), a->firstCluster + 1);
  EXPECT_GE(vantrel::testing::checkDataRuns(*a).runs, 2);
}

TEST_P(ExfatImages, RemovedEntrySetsAreListedAsDeletedAndAContiguousOneSaves) {
  for (const char* name : {"gone contiguous.bin", "gone chained.bin", "Gone Folder", "Gone Folder/inner.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(items_.count(name));
    EXPECT_TRUE(items_.at(name)->isDeleted());
  }
  EXPECT_TRUE(items_.at("Gone Folder")->isContainer());
  TExFATVolumeItem* gone = items_.at("gone contiguous.bin");
  EXPECT_TRUE(gone->hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS));
  EXPECT_TRUE(saved(*gone) == source("gone contiguous.bin"));
  EXPECT_EQ(saved(*items_.at("Gone Folder/inner.txt")), "inner\n");
  // rm freed the chain of a fragmented file (its FAT entries are 0 now): its
  // data is read as consecutive clusters, right for the first one only.
  TExFATVolumeItem* chained = items_.at("gone chained.bin");
  EXPECT_EQ(volume_->getNextFatCluster(chained->firstCluster), 0u);
  const std::string chainedData = saved(*chained);
  ASSERT_EQ(static_cast<int64_t>(chainedData.size()), chained->getFileSize());
  const auto cluster = static_cast<size_t>(GetParam().clusterSize);
  EXPECT_TRUE(chainedData.substr(0, cluster) == source("gone chained.bin").substr(0, cluster));
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, ExfatImages, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                           return std::to_string(info.param.clusterSize / 1024) + "K";
                         });

// The main road: a deleted-files scan, then a save through the engine. The
// saved files get their entries' modification times (touch pinned them),
// removed ones included, as the FAT and NTFS readers' saves do.
TEST(ExfatSave, SavedFilesGetTheirEntrysModificationTime) {
  std::string error;
  const std::string dir = scriptFixtureDir("exfat_fixtures.sh", &error);
  ASSERT_TRUE(error.empty()) << error;
  InitItemStatusNames();
  vantrel::exfattest::ScanPlan plan;
  vantrel::exfattest::registerPlannedReader(plan);
  auto disk = std::make_unique<TRawFileDisk>(dir + "/exfat4k.img", 512);
  ASSERT_TRUE(disk->open(false));
  {
    vantrel::exfattest::ExfatScan scan(std::move(disk), scanDeletedFiles, plan);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.volumeRoots();
    ASSERT_EQ(roots.size(), 1u);
    std::map<std::string, TVolumeItem*> items;
    vantrel::exfattest::collectOpened(roots[0], "", items);
    TVolumeItemList list;
    for (const char* path : {"café.txt", "Level One/Level Two/big.bin", "gone contiguous.bin"}) {
      ASSERT_EQ(items.count(path), 1u) << path;
      list.push(items.at(path));
    }
    TempDir dest;
    scan.engine.FSavePath = dest.path;
    scan.engine.doSave(list);
    for (const char* name : {"café.txt", "big.bin", "gone_contiguous.bin"}) {
      SCOPED_TRACE(name);
      std::string found;
      runProgram({"find", dest.path, "-name", name}, found);
      ASSERT_FALSE(found.empty());
      found.erase(found.find('\n'));
      struct stat st {};
      ASSERT_EQ(::stat(found.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1614834368);  // 2021-03-04 05:06:08 UTC
    }
  }
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}
