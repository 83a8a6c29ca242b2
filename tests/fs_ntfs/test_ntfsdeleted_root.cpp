// The deleted-file search and the MFT-record wipe on a volume made by mkntfs
// and filled and emptied through ntfs-3g (tests/fixtures/
// ntfs_deleted_fixtures.sh: a/b/c with files, then `rm a/b/gone.bin` and
// `rm -r a/b/c`). The Sleuth Kit is the oracle: the deleted list equals
// `fls -rd` path for path, saved files equal `icat`. Wipes run on copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

constexpr const char* kDeletedVolume = "NTFS deleted volume of \"DELTEST\"";

const std::string& deletedFixtures(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_deleted_fixtures.sh", "ntfsdel", failure);
  if (error) *error = failure;
  return dir;
}

void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string bytesAt(const std::string& file, int64_t offset, int64_t size) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(offset);
  std::string s(static_cast<size_t>(size), '\0');
  in.read(s.data(), size);
  return s;
}

void patchFile(const std::string& file, int64_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `fls -rd -p`: the deleted names by path with their MFT numbers.
std::map<std::string, int64_t> flsDeleted(const std::string& image) {
  std::map<std::string, int64_t> out;
  std::istringstream lines(toolOutput({"fls", "-r", "-d", "-p", image}));
  std::string line;
  while (std::getline(lines, line)) {
    FlsLine fl;
    if (!splitFlsLine(line, fl) || fl.address().empty()) continue;
    out[fl.fields[0]] = std::stoll(fl.address());
  }
  return out;
}

// A deleted-files scan of an image through the engine.
struct ImageScan {
  explicit ImageScan(const std::string& image) : disk(std::make_unique<TRawFileDisk>(image, 512)) {
    registerLoggedReader(log);
    scan = std::make_unique<NtfsScan>(disk.get());
    scan->run();
    if (TVolumeItem* root = scan->volumeRoot(kDeletedVolume)) collectTree(root, "", items);
  }
  ~ImageScan() {
    scan.reset();
    ClearFileSystemRegistry();
  }
  NtfsScanLog log;
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<NtfsScan> scan;
  std::map<std::string, TNTFSVolumeItem*> items;
};

class NtfsDeletedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = deletedFixtures(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/del.img";
  }
  std::string dir_;
  std::string image_;
};

TEST_F(NtfsDeletedImage, DeletedListAgreesWithFlsPathForPath) {
  ImageScan s(image_);
  ASSERT_NE(s.scan->volumeRoot(kDeletedVolume), nullptr);
  EXPECT_EQ(s.scan->volumeRoot(kDeletedVolume)->getName(), "NTFS deleted");
  std::map<std::string, int64_t> ours;
  for (const auto& [path, item] : s.items)
    if (item->isDeleted()) ours[path] = item->getID();
  std::map<std::string, int64_t> fls = flsDeleted(image_);
  // fls lists unused records it cannot name as orphans: they have no
  // $FILE_NAME, and no item is made of them.
  for (auto it = fls.begin(); it != fls.end();) {
    if (it->first.rfind("$OrphanFiles/", 0) == 0) {
      EXPECT_TRUE(runIstat(image_, it->second).name.empty()) << it->first;
      it = fls.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(ours, fls);
  for (const char* path : {"a/b/gone.bin", "a/b/c", "a/b/c/one.txt", "a/b/c/two.bin", "a/b/c/d", "a/b/c/d/deep.txt"})
    EXPECT_TRUE(ours.count(path)) << path;
  // The folders in use on the way are there as parents, not as deleted items.
  ASSERT_TRUE(s.items.count("a/b"));
  EXPECT_FALSE(s.items["a/b"]->isDeleted());
  EXPECT_FALSE(s.items.count("a/top.txt"));
  EXPECT_FALSE(s.items.count("a/b/keep.txt"));
}

TEST_F(NtfsDeletedImage, SavedDeletedFilesEqualIcat) {
  ImageScan s(image_);
  TVolumeItem* root = s.scan->volumeRoot(kDeletedVolume);
  ASSERT_NE(root, nullptr);
  TempDir out("ntfsdel-save");
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = out.path;
  TVolumeItemList list;
  for (uint32_t i = 0; i < root->children.count(); ++i) list.push(root->children.get(i));
  saveItemList(list, params);
  EXPECT_EQ(params.errorCounter, 0);
  int files = 0;
  for (const auto& [path, item] : s.items) {
    if (item->isContainer() || !item->isDeleted()) continue;
    SCOPED_TRACE(path);
    ++files;
    const std::string saved = readWholeFile(out.path + "/" + path);
    EXPECT_EQ(static_cast<int64_t>(saved.size()), item->getFileSize());
    EXPECT_TRUE(saved == toolOutput({"icat", image_, std::to_string(item->getID())}));
  }
  EXPECT_EQ(files, 4);
}

TEST_F(NtfsDeletedImage, WalkIsPacedThenEveryBlockIsSkipped) {
  ImageScan s(image_);
  // 16 MiB in 4 KiB blocks: 4096 blocks, n = 4.
  ASSERT_GT(s.log.mftEntries, 17);
  EXPECT_EQ(s.log.recsPerCall, s.log.mftEntries / 4);
  ASSERT_FALSE(s.log.walkedPerCall.empty());
  for (size_t k = 0; k + 1 < s.log.walkedPerCall.size(); ++k) EXPECT_EQ(s.log.walkedPerCall[k], s.log.recsPerCall);
  EXPECT_EQ(s.log.scanCalls, (s.log.mftEntries + s.log.recsPerCall - 1) / s.log.recsPerCall);
  EXPECT_TRUE(s.log.finished);
  EXPECT_TRUE(s.log.skipsAllBlocks);
  EXPECT_LT(s.scan->engine.FScanEngineBlock, 16);
}

// The record's disk offset through the volume's own MFT.
int64_t recordOffset(const std::string& image, int64_t mftNo) {
  TRawFileDisk disk(image, 512);
  EXPECT_TRUE(disk.open(false));
  TNTFSVolume volume(&disk, nullptr);
  EXPECT_TRUE(volume.mount(false, false));
  const int64_t ofs = TFileRecord::CreateFromMFTNo(&volume, mftNo, 0)->diskOffset;
  disk.close();
  return ofs;
}

TEST_F(NtfsDeletedImage, UnreadableParentGivesAPlaceholderFolder) {
  TempDir work("ntfsdel-parent");
  const std::string copy = work / "del.img";
  copyFile(image_, copy);
  const int64_t c = flsDeleted(image_).at("a/b/c");
  patchFile(copy, recordOffset(copy, c), "XXXX");
  ImageScan s(copy);
  const std::string holder = "MFT " + std::to_string(c);
  ASSERT_TRUE(s.items.count(holder));
  EXPECT_TRUE(s.items[holder]->isContainer());
  EXPECT_EQ(s.items[holder]->parent, s.scan->volumeRoot(kDeletedVolume));
  for (const std::string& p : {holder + "/one.txt", holder + "/two.bin", holder + "/d", holder + "/d/deep.txt"})
    EXPECT_TRUE(s.items.count(p)) << p;
  EXPECT_FALSE(s.items.count("a/b/c"));
  EXPECT_TRUE(s.items.count("a/b/gone.bin"));
}

// ---------------------------------------------------------------------------
// Wipe of MFT records, on copies of the image

// The volume of a copy of the image on a disk in memory: a wipe writes there,
// and the bytes go back to the copy for the oracle to read. reload() takes
// what another tool wrote to the copy since.
struct WipeTarget {
  explicit WipeTarget(const std::string& image) : file(image) {
    disk = std::make_unique<TMemoryDisk>(fileBytes());
    EXPECT_TRUE(disk->open(true));
    volume = std::make_unique<TNTFSVolume>(disk.get(), nullptr);
    EXPECT_TRUE(volume->mount(true, false));
  }
  ~WipeTarget() {
    volume.reset();
    disk->close();
  }
  std::vector<uint8_t> fileBytes() const {
    const std::string s = readWholeFile(file);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void reload() { disk->bytes() = fileBytes(); }
  void store() const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(disk->bytes().data()), static_cast<std::streamsize>(disk->bytes().size()));
  }
  // An item of the record as the deleted-file search makes it.
  std::unique_ptr<TNTFSVolumeItem> item(int64_t mftNo) {
    auto i = TNTFSVolumeItem::CreateFromMFTNo(volume.get(), mftNo, pmIndexRoot | pmIndexAlloc | pmAttributes);
    i->setStatus(TVolumeItemStatus::DELETED | TVolumeItemStatus::NOADDCHILDREN, true);
    return i;
  }
  int32_t wipe(TVolumeItem& i) {
    TWipeParams params(pattern.data(), static_cast<int32_t>(pattern.size()));
    params.wipeMethod = 2;
    params.fillPattern();
    return i.wipe(params);
  }
  std::string file;
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TNTFSVolume> volume;
  std::vector<uint8_t> pattern = std::vector<uint8_t>(65536);
};

TEST_F(NtfsDeletedImage, WipeOverwritesOnlyTheRecord) {
  TempDir work("ntfsdel-wipe");
  const std::string copy = work / "del.img";
  copyFile(image_, copy);
  const int64_t gone = flsDeleted(image_).at("a/b/gone.bin");
  const int64_t ofs = recordOffset(copy, gone);
  {
    WipeTarget t(copy);
    auto item = t.item(gone);
    vantrel::testing::LogCapture logs;
    EXPECT_EQ(t.wipe(*item), 0);
    EXPECT_TRUE(item->hasStatus(TVolumeItemStatus::WIPED));
    EXPECT_TRUE(logs.has(TLogLevel::INFO, "Wipe: ofs " + std::to_string(ofs) + " to " + std::to_string(ofs + 1023) +
                                              " successfully wiped"));
    t.store();
  }
  const std::string before = readWholeFile(image_);
  const std::string after = readWholeFile(copy);
  ASSERT_EQ(before.size(), after.size());
  EXPECT_TRUE(after.substr(static_cast<size_t>(ofs), 1024) == std::string(1024, '\xAA'));
  EXPECT_TRUE(before.substr(0, static_cast<size_t>(ofs)) == after.substr(0, static_cast<size_t>(ofs)));
  EXPECT_TRUE(before.substr(static_cast<size_t>(ofs) + 1024) == after.substr(static_cast<size_t>(ofs) + 1024));
  EXPECT_EQ(flsDeleted(copy).count("a/b/gone.bin"), 0u);
  EXPECT_EQ(flsDeleted(copy).count("a/b/c/one.txt"), 1u);
}

// A record whose second sector no longer ends with the update sequence number
// (torn, or the record's clusters are not the ones read) is not wiped.
TEST_F(NtfsDeletedImage, WipeRefusesARecordWithBrokenFixups) {
  const int64_t gone = flsDeleted(image_).at("a/b/gone.bin");
  const int64_t ofs = recordOffset(image_, gone);
  WipeTarget t(image_);
  auto item = t.item(gone);
  t.disk->bytes()[static_cast<size_t>(ofs + 1022)] ^= 0xFF;
  const std::vector<uint8_t> torn = t.disk->bytes();
  vantrel::testing::LogCapture logs;
  EXPECT_EQ(t.wipe(*item), 20);
  EXPECT_TRUE(logs.has(TLogLevel::ERROR, "has broken fixups now. Wiping this item is not allowed!")) << logs.dump();
  EXPECT_TRUE(t.disk->bytes() == torn);
}

TEST_F(NtfsDeletedImage, WipeOfADeletedFolderTakesItsChildrenFirst) {
  TempDir work("ntfsdel-folder");
  const std::string copy = work / "del.img";
  copyFile(image_, copy);
  const std::map<std::string, int64_t> fls = flsDeleted(image_);
  const int64_t folderOfs = recordOffset(copy, fls.at("a/b/c/d"));
  const int64_t fileOfs = recordOffset(copy, fls.at("a/b/c/d/deep.txt"));
  {
    WipeTarget t(copy);
    // The folder d with its file, as the search links them.
    auto d = t.item(fls.at("a/b/c/d"));
    ASSERT_TRUE(d->isContainer());
    d->addChild(std::unique_ptr<TVolumeItem>(t.item(fls.at("a/b/c/d/deep.txt")).release()));
    EXPECT_EQ(t.wipe(*d), 0);
    EXPECT_EQ(d->children.count(), 0u);
    t.store();
  }
  EXPECT_TRUE(bytesAt(copy, folderOfs, 1024) == std::string(1024, '\xAA'));
  EXPECT_TRUE(bytesAt(copy, fileOfs, 1024) == std::string(1024, '\xAA'));
  EXPECT_EQ(flsDeleted(copy).count("a/b/c/one.txt"), 1u);
}

TEST_F(NtfsDeletedImage, WipeRefusesSystemAndUsedRecords) {
  TempDir work("ntfsdel-refuse");
  const std::string copy = work / "del.img";
  copyFile(image_, copy);
  int64_t keep = -1;
  for (const FlsEntry& e : runFls(image_))
    if (e.path == "a/b/keep.txt") keep = e.mftNo;
  ASSERT_GT(keep, 17);
  struct Row {
    int64_t mftNo;
    const char* line;
  } rows[] = {{12, "Wipe: Error MFTNo=12 <= 17. Cannot wipe MFT system record."},
              // mkntfs leaves records 16 to 23 without the number in their header.
              {16, "<= 17. Cannot wipe MFT system record."},
              {17, "<= 17. Cannot wipe MFT system record."},
              {keep, "is used by the current MFT. Wiping this item is not allowed!"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mftNo);
    vantrel::testing::LogCapture logs;
    WipeTarget t(copy);
    auto item = t.item(r.mftNo);
    EXPECT_EQ(t.wipe(*item), 20);
    EXPECT_TRUE(logs.has(TLogLevel::ERROR, r.line));
    t.store();
  }
  EXPECT_TRUE(readWholeFile(image_) == readWholeFile(copy));
}

bool istatAllocated(const std::string& image, int64_t mftNo) {
  std::string out;
  vantrel::testing::runProgramTo({"istat", image, std::to_string(mftNo)}, out, nullptr);
  return out.find("\nAllocated File") != std::string::npos || out.rfind("Allocated File", 0) == 0;
}

// ntfs-3g goes into the background: its output goes nowhere so no pipe waits for it.
int ntfs3g(const std::string& image, const std::string& mountPoint) {
  return std::system(("ntfs-3g '" + image + "' '" + mountPoint + "' >/dev/null 2>&1").c_str());
}
int unmount(const std::string& mountPoint) {
  return std::system(("umount '" + mountPoint + "' >/dev/null 2>&1").c_str());
}

TEST_F(NtfsDeletedImage, WipeRefusesAMountedDevice) {
  TempDir work("ntfsdel-mounted");
  const std::string copy = work / "del.img";
  copyFile(image_, copy);
  const std::string mnt = work / "mnt";
  std::filesystem::create_directory(mnt);
  const int64_t gone = flsDeleted(image_).at("a/b/gone.bin");
  TRawFileDisk disk(copy, 512);
  ASSERT_TRUE(disk.open(false));
  TNTFSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  auto item = TNTFSVolumeItem::CreateFromMFTNo(&volume, gone, pmIndexRoot | pmIndexAlloc | pmAttributes);
  item->setStatus(TVolumeItemStatus::DELETED, true);
  EXPECT_FALSE(NtfsDiskIsMounted(&disk));
  ASSERT_EQ(ntfs3g(copy, mnt), 0);
  const bool mounted = NtfsDiskIsMounted(&disk);
  int32_t result = -1;
  vantrel::testing::LogCapture logs;
  {
    std::vector<uint8_t> pattern(4096, 0xAA);
    TWipeParams params(pattern.data(), static_cast<int32_t>(pattern.size()));
    result = item->wipe(params);
  }
  EXPECT_EQ(unmount(mnt), 0);
  EXPECT_TRUE(mounted);
  EXPECT_EQ(result, 20);
  EXPECT_TRUE(logs.has(TLogLevel::ERROR, "is mounted. Cannot wipe MFT records of a mounted volume."));
  EXPECT_FALSE(NtfsDiskIsMounted(&disk));
  item.reset();
  disk.close();
}

TEST_F(NtfsDeletedImage, WipeRefusesARecordReusedSinceTheScan) {
  TempDir work("ntfsdel-reuse");
  const std::string copy = work / "del.img";
  copyFile(image_, copy);
  const std::string mnt = work / "mnt";
  std::filesystem::create_directory(mnt);
  const int64_t gone = flsDeleted(image_).at("a/b/gone.bin");
  WipeTarget t(copy);
  auto item = t.item(gone);  // what the scan found

  // New files take the free records, the deleted file's among them.
  ASSERT_EQ(ntfs3g(copy, mnt), 0);
  for (int i = 0; i < 24; ++i) std::ofstream(mnt + "/new" + std::to_string(i) + ".txt") << "new " << i << "\n";
  ASSERT_EQ(unmount(mnt), 0);
  ASSERT_TRUE(istatAllocated(copy, gone)) << "ntfs-3g did not reuse record " << gone;
  t.reload();
  {
    vantrel::testing::LogCapture logs;
    EXPECT_EQ(t.wipe(*item), 20);
    EXPECT_TRUE(logs.has(TLogLevel::ERROR, "is used by the current MFT. Wiping this item is not allowed!"));
  }
  const std::vector<uint8_t> reused = t.disk->bytes();
  EXPECT_TRUE(t.fileBytes() == reused);

  // Deleted again: unused once more, but no longer the record the scan saw.
  ASSERT_EQ(ntfs3g(copy, mnt), 0);
  for (int i = 0; i < 24; ++i) std::filesystem::remove(mnt + "/new" + std::to_string(i) + ".txt");
  ASSERT_EQ(unmount(mnt), 0);
  ASSERT_FALSE(istatAllocated(copy, gone));
  t.reload();
  const std::vector<uint8_t> freedAgain = t.disk->bytes();
  {
    vantrel::testing::LogCapture logs;
    EXPECT_EQ(t.wipe(*item), 20);
    EXPECT_TRUE(logs.has(TLogLevel::ERROR, "has another name or parent now. Wiping this item is not allowed!"));
  }
  EXPECT_TRUE(t.disk->bytes() == freedAgain);
}

}  // namespace

namespace {

// The Linux ntfs3 driver takes the $FILE_NAME out of a record it frees and
// leaves $STANDARD_INFORMATION and $DATA: each such file is listed by its
// record number in the folder of nameless records, with its size, its
// times, and the data icat reads by that number.
TEST(NtfsDeletedByNtfs3, NamelessRecordsAreListedByNumberWithTheirData) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/ntfs3.img";
  if (!std::filesystem::exists(image)) GTEST_SKIP() << readWholeFile(dir + "/ntfs3.err");
  ImageScan s(image);
  std::map<std::string, TNTFSVolumeItem*> items;
  for (const auto& v : s.scan->engine.FVolumes)
    if (v->Name.rfind("NTFS deleted volume of", 0) == 0 && v->RootItem()) collectTree(v->RootItem(), "", items);
  int found = 0;
  for (const auto& [path, item] : items) {
    if (path.rfind("$Orphaned/", 0) != 0) continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(path, "$Orphaned/MFT " + std::to_string(item->getID()));
    EXPECT_TRUE(item->isDeleted());
    EXPECT_GT(item->getModifiedTime(), 0);
    const std::string icat = toolOutput({"icat", image, std::to_string(item->getID())});
    EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(icat.size()));
    EXPECT_TRUE(itemData(*item) == icat);
    ++found;
  }
  // gone/ held 20 files; the driver may hand a few records out again.
  EXPECT_GE(found, 15);
}

}  // namespace
