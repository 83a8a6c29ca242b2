// The FAT reader on volumes the Linux kernel's vfat driver wrote
// (tests/fixtures/fat_kernel.sh, through the shared kernel-fixtures tools;
// skipped where they are absent), with the tool's manifest as the oracle:
// among them a FAT32 volume of fewer clusters than the cluster-count rule
// gives FAT32, which the drivers read as FAT32 from its boot sector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatfamilyitem.h"
#include "tests/common/unixkit.h"
#include "tests/common/utcenvironment.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct KernelCase {
  const char* image;
  TFatType type;
};

// The images of a fixture script of kernel-written volumes, with the FAT and
// exFAT readers registered; skipped where the image maker is absent.
template <typename Case>
class KernelImagesOf : public ::testing::TestWithParam<Case> {
 protected:
  void setUpFrom(const char* script) {
    if (!kernelImageMakerPresent()) GTEST_SKIP() << "the kernel-fixtures image maker is absent";
    std::string error;
    dir_ = scriptFixtureDir(script, &error);
    ASSERT_TRUE(error.empty()) << error;
    ClearFileSystemRegistry();
    InitItemStatusNames();
    fat::registerFS();
    exfatvolume::registerFS();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
  std::string image() const { return dir_ + "/" + this->GetParam().image; }
  std::string dir_;
};

class FatKernelImages : public KernelImagesOf<KernelCase> {
 protected:
  void SetUp() override { setUpFrom("fat_kernel.sh"); }
};

std::string dataOf(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  return out.text();
}

}  // namespace

// Opened as the program opens a disk: the live tree equals the manifest path
// for path with every file's bytes; the deleted-files scan brings back the
// files the kernel deleted, byte for byte; the log holds no ERROR or WARNING.
TEST_P(FatKernelImages, TreeAndDeletedFilesAsTheKernelWroteThem) {
  TRawFileDisk disk(image());
  ASSERT_TRUE(disk.open(false));
  ProgramResources resources;
  LogCapture log;
  {
    ProgramSession session(&disk);
    ASSERT_TRUE(session.opened);
    TRecovery& engine = session.engine;
    ASSERT_NE(engine.FVolume, nullptr);
    auto* volume = dynamic_cast<TFATVolume*>(engine.FVolume.get());
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->fat(), nullptr);
    EXPECT_EQ(volume->fat()->fatType, GetParam().type);
    std::map<std::string, TVolumeItem*> items;
    collectMounted(volume->RootItem(), "", items);
    unixkit::Tree ours;
    for (const auto& [path, item] : items) {
      if (item->isDeleted()) continue;  // a browsed folder shows its deleted entries too
      unixkit::TreeEntry& e = ours[path];
      e.folder = item->isContainer();
      if (!e.folder) {
        e.size = item->getFileSize();
        e.sha256 = vantrel::testing::md5Hex(dataOf(*item));
      }
    }
    unixkit::CompareOptions o;
    o.ids = false;
    o.times = false;  // FAT keeps local times of two seconds
    const unixkit::Tree want = unixkit::manifestTree(image() + ".manifest", "## entries after deletion");
    ASSERT_GT(want.size(), 1500u);
    EXPECT_EQ(unixkit::compareTrees(ours, want, o), "");

    engine.FScanType = scanDeletedFiles;
    engine.FAvailableFileSystems = FileSystemBit(fsFAT);
    engine.doScan();
    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children.count(), 1u);
    std::map<std::string, TVolumeItem*> found;
    collectMounted(root->children.get(0), "", found);
    for (const char* gone : {"docs/doc2.bin", "docs/doc4.bin"}) {
      SCOPED_TRACE(gone);
      ASSERT_EQ(found.count(gone), 1u);
      EXPECT_TRUE(found.at(gone)->isDeleted());
      EXPECT_TRUE(dataOf(*found.at(gone)) == readFile(dir_ + "/tree/" + gone));
    }
  }
  const std::string problems = problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

INSTANTIATE_TEST_SUITE_P(Fat, FatKernelImages,
                         ::testing::Values(KernelCase{"kvfat.img", TFatType::FAT32},
                                           KernelCase{"kvfat32few.img", TFatType::FAT32}),
                         [](const auto& info) {
                           return std::string(info.param.image).substr(0, std::string(info.param.image).find('.'));
                         });

namespace {

struct NamesCase {
  const char* image;
  bool fat;  // vfat (else exfat)
};

class KernelNamesImages : public KernelImagesOf<NamesCase> {
 protected:
  void SetUp() override { setUpFrom("fat_kernel_names.sh"); }
};

// The items of a tree that are not deleted, with sizes, data and write times
// (as the family's unsigned seconds: a time past 2038 stays one).
unixkit::Tree liveTree(const std::map<std::string, TVolumeItem*>& items) {
  unixkit::Tree tree;
  for (const auto& [path, item] : items) {
    if (item->isDeleted()) continue;
    unixkit::TreeEntry& e = tree[path];
    e.folder = item->isContainer();
    if (auto* f = dynamic_cast<TFATFamilyItem*>(item); f && !e.folder) e.mtime = f->modified;
    if (!e.folder) {
      e.size = item->getFileSize();
      e.sha256 = vantrel::testing::md5Hex(dataOf(*item));
    }
  }
  return tree;
}

}  // namespace

// Names of every kind, letter case, odd-second times, an empty folder and a
// folder whose first cluster holds only long-name entries after "." and "..",
// as the kernel wrote them. Opened as the program opens a disk, the volume
// lists the kernel's tree path for path with sizes, bytes and write times
// (the manifest's; exFAT keeps the odd second in a 10 ms field). The
// deleted-files scan rebuilds that same tree, with no folder's later cluster
// listed again as a lost folder or an orphan and no empty folder missing,
// and lists the kernel's deletions with their bytes: a deleted 8.3 name
// without a long name lost its first letter, as it does for fls. The log
// holds no ERROR or WARNING line.
TEST_P(KernelNamesImages, TreeTimesAndDeletedFilesAsTheKernelWroteThem) {
  TRawFileDisk disk(image());
  ASSERT_TRUE(disk.open(false));
  ProgramResources resources;
  LogCapture log;
  const unixkit::Tree want = unixkit::manifestTree(image() + ".manifest", "## entries after deletion");
  ASSERT_GT(want.size(), 1700u);
  unixkit::CompareOptions o;
  o.ids = false;
  {
    ProgramSession session(&disk);
    ASSERT_TRUE(session.opened);
    TRecovery& engine = session.engine;
    ASSERT_NE(engine.FVolume, nullptr);
    std::map<std::string, TVolumeItem*> items;
    collectMounted(engine.FVolume->RootItem(), "", items);
    EXPECT_EQ(unixkit::compareTrees(liveTree(items), want, o), "");

    engine.FScanType = scanDeletedFiles;
    engine.FAvailableFileSystems = FileSystemBit(GetParam().fat ? fsFAT : fsExFAT);
    engine.doScan();
    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children.count(), 1u);
    std::map<std::string, TVolumeItem*> found;
    collectMounted(root->children.get(0), "", found);
    EXPECT_EQ(unixkit::compareTrees(liveTree(found), want, o), "");
    const std::string up = GetParam().fat ? "del/_PDEL.TXT" : "del/UPDEL.TXT";
    const std::pair<std::string, std::string> gone[] = {
        {"gone", ""},
        {"gone/inner", ""},
        {"gone/inner/deeper", ""},
        {"gone/one.bin", "gone/one.bin"},
        {"gone/Two Long Name.txt", "gone/Two Long Name.txt"},
        {"gone/inner/three.bin", "gone/inner/three.bin"},
        {"gone/inner/deeper/four.txt", "gone/inner/deeper/four.txt"},
        {"del/deleted 😀 uni.bin", "del/deleted 😀 uni.bin"},
        {"del/lowdel.txt", "del/lowdel.txt"},
        {up, "del/UPDEL.TXT"},
        {"many/0777 a long entry name in a big folder.txt", "many/0777 a long entry name in a big folder.txt"}};
    for (const auto& [path, source] : gone) {
      SCOPED_TRACE(path);
      ASSERT_EQ(found.count(path), 1u);
      EXPECT_TRUE(found.at(path)->isDeleted());
      EXPECT_EQ(found.at(path)->isContainer(), source.empty());
      if (!source.empty()) {
        EXPECT_TRUE(dataOf(*found.at(path)) == readFile(dir_ + "/tree/" + source));
      }
    }
  }
  const std::string problems = problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The two families keep times differently: vfat a DOS time with no zone
// (the kernel wrote its UTC wall clock), exFAT a DOS time with its offset
// from UTC. In a zone three hours east and one five hours west, as in UTC, a
// vfat file shows the wall-clock time written, read as this machine's local
// time (as Windows shows it and the tools of the host date it), and an exFAT
// file the instant the kernel stamped, shown in local time; the deleted-files
// scan's items agree, and a saved file is dated with the item's instant.
TEST_P(KernelNamesImages, TimesInEveryTimeZone) {
  const unixkit::Tree want = unixkit::manifestTree(image() + ".manifest", "## entries after deletion");
  auto text = [](time_t t, bool utc) {
    std::tm parts{};
    if (utc) gmtime_r(&t, &parts);
    else localtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer);
  };
  TRawFileDisk disk(image());
  ASSERT_TRUE(disk.open(false));
  ProgramResources resources;
  for (const char* zone : {"UTC", "XST-3", "YST+5"}) {  // no summer time
    SCOPED_TRACE(zone);
    vantrel::testing::TimeZoneScope tz(zone);
    const bool fat = GetParam().fat;
    // vfat's wall-clock time read in this zone: UTC = local + bias.
    const int64_t shift = fat ? static_cast<int64_t>(TimeZoneBias()) * 60 : 0;
    EXPECT_EQ(TimeZoneBias(), std::string(zone) == "UTC" ? 0 : std::string(zone) == "XST-3" ? -180 : 300);
    ProgramSession session(&disk);
    ASSERT_TRUE(session.opened);
    TRecovery& engine = session.engine;
    ASSERT_NE(engine.FVolume, nullptr);
    std::map<std::string, TVolumeItem*> items;
    collectMounted(engine.FVolume->RootItem(), "", items);
    int files = 0;
    for (const auto& [path, entry] : want) {
      if (entry.folder) continue;
      SCOPED_TRACE(path);
      ASSERT_EQ(items.count(path), 1u);
      const auto shown = static_cast<uint32_t>(items.at(path)->getModifiedTime());
      EXPECT_EQ(shown, entry.mtime + shift);
      EXPECT_EQ(UnixTimeToLocalStr(shown), text(static_cast<time_t>(entry.mtime), fat));
      ++files;
    }
    EXPECT_GT(files, 1500);

    vantrel::testing::TempDir out;
    ASSERT_EQ(unixkit::saveTree(items.at("case"), out.path), 0);
    int saved = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path)) {
      if (!e.is_regular_file()) continue;
      const std::string path = std::filesystem::relative(e.path(), out.path).string();
      SCOPED_TRACE(path);
      ASSERT_EQ(want.count(path), 1u);
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, want.at(path).mtime + shift);
      ++saved;
    }
    EXPECT_EQ(saved, 9);

    engine.FScanType = scanDeletedFiles;
    engine.FAvailableFileSystems = FileSystemBit(fat ? fsFAT : fsExFAT);
    engine.doScan();
    ASSERT_NE(engine.getRootItem(), nullptr);
    ASSERT_EQ(engine.getRootItem()->children.count(), 1u);
    std::map<std::string, TVolumeItem*> found;
    collectMounted(engine.getRootItem()->children.get(0), "", found);
    for (const char* path : {"del/keep.txt", "case/MixDir/In.Txt"}) {
      SCOPED_TRACE(path);
      ASSERT_EQ(found.count(path), 1u);
      EXPECT_EQ(static_cast<uint32_t>(found.at(path)->getModifiedTime()), want.at(path).mtime + shift);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, KernelNamesImages,
                         ::testing::Values(NamesCase{"kvnames512.img", true}, NamesCase{"kvnames4k.img", true},
                                           NamesCase{"kexnames.img", false}),
                         [](const auto& info) {
                           return std::string(info.param.image).substr(0, std::string(info.param.image).find('.'));
                         });
