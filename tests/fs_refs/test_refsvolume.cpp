// Format-conformance tests of our own writer: mounting, browsing and saving
// ReFS volumes that tests/fs_refs/refsbuilder.h writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/recoverysave.h"
#include "foundation/datetime.h"
#include "fs/refs/refsanalyser.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/utcenvironment.h"
#include "tests/fs_refs/refstestutil.h"

namespace vantrel {
namespace {

using namespace refstest;

std::map<std::string, std::string> liveFiles(TVolumeItem* root) {
  std::map<std::string, TVolumeItem*> all;
  collect(root, "", all);
  std::map<std::string, std::string> files;
  for (auto& [path, item] : all)
    if (!item->isContainer()) files[path] = digest(readAll(item));
  return files;
}

TEST(ReFSVolume, MountsAndBrowsesTheStandardImage) {
  StandardImage img = makeStandardImage();
  MountedImage m = openImage(img.bytes);
  ASSERT_TRUE(m.volume->mount(true, false));
  EXPECT_EQ(m.volume->Name, "TestVol");
  TVolumeItem* root = m.volume->RootItem();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name, "TestVol");  // the root's table has no folder name of its own
  // Path for path, with the data of every file; deleted files are not browsed.
  EXPECT_EQ(liveFiles(root), digests(img.files));
  std::map<std::string, TVolumeItem*> all;
  collect(root, "", all);
  for (const std::string& folder : img.folders) {
    ASSERT_TRUE(all.count(folder)) << folder;
    EXPECT_TRUE(all[folder]->isContainer());
  }
  auto* readme = dynamic_cast<TReFSVolumeItem*>(all["readme.txt"]);
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->getAttributesText(), "IsReadOnly=True IsHidden=False");
  EXPECT_EQ(readme->getModifiedTime(), 1600000000 + 1);
  // The byte offset of the first data byte, as the engine's contract asks.
  EXPECT_EQ(readme->getDataOffset() % kBlock, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.bytes.data() + readme->getDataOffset()), 1000),
            img.files["readme.txt"]);
  // A read past every extent gives nothing.
  char c = 0;
  EXPECT_EQ(readme->readFileAt(&c, 1, 10 * kBlock), 0);
}

TEST(ReFSVolume, MountFallbacks) {
  struct Case {
    const char* what;
    StandardOptions options;
  };
  StandardOptions backup;
  backup.breakPrimaryMasterOffset = true;
  StandardOptions noEntries;
  noEntries.masterOffsetWithoutEntries = true;
  StandardOptions noObjects;
  noObjects.masterFileTableWithoutObjects = true;
  for (const Case& c : {Case{"backup master-offset block", backup}, Case{"master file table at 85", noEntries}}) {
    StandardImage img = makeStandardImage(c.options);
    MountedImage m = openImage(img.bytes);
    ASSERT_TRUE(m.volume->mount(true, false)) << c.what;
    EXPECT_EQ(m.volume->Name, "TestVol") << c.what;
    EXPECT_EQ(liveFiles(m.volume->RootItem()), digests(img.files)) << c.what;
  }
  // Without object entries the label comes from block 98; the root's table is not known then.
  MountedImage noTable = openImage(makeStandardImage(noObjects).bytes);
  ASSERT_TRUE(noTable.volume->mount(true, false));
  EXPECT_EQ(noTable.volume->Name, "TestVol");
  EXPECT_EQ(noTable.volume->partitionBlock->BlockNr, 98);
  StandardOptions zero;
  zero.zeroBootSector = true;
  MountedImage m = openImage(makeStandardImage(zero).bytes);
  EXPECT_FALSE(m.volume->mount(true, false));
  EXPECT_FALSE(m.volume->hasFlag(flag_mountSuccess));
  EXPECT_TRUE(m.volume->mountForce(true, true));
}

TEST(ReFSVolume, DeletedOnlyExtentsReadOnlyForDeletedItems) {
  StandardImage img = makeStandardImage();
  MountedImage m = openImage(img.bytes);
  ASSERT_TRUE(m.volume->mount(true, false));
  TReFSBlock_DBL* t = m.volume->getDataBlockLink(true, 60);
  const int32_t i = t->findFileByName(u"gone.txt");
  ASSERT_GE(i, 0);
  TReFSVolumeItem item("gone.txt", 0, 0, false, false, m.volume.get());
  item.bindNameEntry(t, i, true);
  item.bindFileEntry(t, i);
  item.updateFromEntries();
  EXPECT_EQ(item.State, 2);
  EXPECT_TRUE(item.isDeleted());
  EXPECT_EQ(digest(readAll(&item)), digest(img.deleted["gone.txt"]));
  item.State = 0;
  char c = 0;
  EXPECT_EQ(item.readFileAt(&c, 1, 0), 0);
  m.volume->releaseBlock(t);
}

TEST(ReFSVolume, PostSaveSetsModificationAndAccessTimes) {
  MountedImage m = openImage(makeStandardImage().bytes);
  ASSERT_TRUE(m.volume->mount(true, false));
  std::map<std::string, TVolumeItem*> all;
  collect(m.volume->RootItem(), "", all);
  TVolumeItem* item = all["big.bin"];
  ASSERT_NE(item, nullptr);
  vantrel::testing::TempDir dir;
  const std::string path = dir.path + "/big.bin";
  std::ofstream(path) << "x";
  item->PostSave(path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), static_cast<uint32_t>(item->getModifiedTime()));
  EXPECT_EQ(static_cast<uint32_t>(st.st_atime), static_cast<uint32_t>(item->getAccessTime()));
}

// A file's record keeps FILETIMEs: the views show seconds from 1970 to 2106
// ("N/A", 0, outside them), and the save gives the saved file the time as
// stored, before 1970 and past 2106 too, to its 100 ns step.
TEST(ReFSVolume, TimesOutsideTheViewsRangeAreShownAsNoneAndSavedAsStored) {
  struct Case {
    const char* what;
    int64_t seconds;  // since 1970
    uint32_t ticks;   // 100 ns steps past them
    bool shown;
  };
  const Case cases[] = {
      {"2040, past the signed 32-bit seconds", 2211667200, 0, true},
      {"2262-04-11", 9223372036, 8547758, false},
      {"1969-12-31 23:59:59", -1, 1234567, false},
      {"1950-06-01", -617846400, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandardImage img = makeStandardImage();
    uint32_t before = 0;
    {
      MountedImage m = openImage(img.bytes);
      ASSERT_TRUE(m.volume->mount(true, false));
      std::map<std::string, TVolumeItem*> all;
      collect(m.volume->RootItem(), "", all);
      ASSERT_NE(all["big.bin"], nullptr);
      before = static_cast<uint32_t>(all["big.bin"]->getModifiedTime());
    }
    // Every copy of that FILETIME in the image (other items' times may share it).
    const uint64_t old = fileTime(before);
    const uint64_t stored = static_cast<uint64_t>(c.seconds + 11644473600LL) * 10000000ULL + c.ticks;
    int patched = 0;
    for (size_t at = 0; at + 8 <= img.bytes.size(); ++at) {
      if (std::memcmp(img.bytes.data() + at, &old, 8) != 0) continue;
      std::memcpy(img.bytes.data() + at, &stored, 8);
      ++patched;
    }
    ASSERT_GT(patched, 0);
    MountedImage m = openImage(img.bytes);
    ASSERT_TRUE(m.volume->mount(true, false));
    std::map<std::string, TVolumeItem*> all;
    collect(m.volume->RootItem(), "", all);
    TVolumeItem* item = all["big.bin"];
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(item->getModifiedTime()), c.shown ? static_cast<uint32_t>(c.seconds) : 0u);
    vantrel::testing::TempDir dir;
    const std::string path = dir.path + "/big.bin";
    std::ofstream(path) << "x";
    item->PostSave(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), c.seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, static_cast<long>(c.ticks) * 100);
  }
}

TEST(ReFSVolume, VolumeRecordRoundTripsWithItsCache) {
  MountedImage m = openImage(makeStandardImage().bytes);
  ASSERT_TRUE(m.volume->mount(false, false));
  m.volume->ScanMode = 2;
  for (int64_t blk = 1; blk < 100; ++blk) m.volume->classifyBlock(blk);
  EXPECT_FALSE(m.volume->foundTables.empty());
  TMemoryStream first;
  m.volume->WriteToStream(0, 0, first, nullptr);
  EXPECT_EQ(first.size(), m.volume->GetStreamSize());
  TReFSVolume copy(m.disk.get(), nullptr);
  first.seek(0, TSeekOrigin::soBeginning);
  copy.ReadFromStream(0, 0, first, nullptr);
  EXPECT_EQ(copy.foundTables.size(), m.volume->foundTables.size());
  TMemoryStream second;
  copy.WriteToStream(0, 0, second, nullptr);
  EXPECT_EQ(first.bytes(), second.bytes());
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

using namespace refstest;

// Every file read back from a saved folder tree, by its path under root.
void savedFiles(const std::filesystem::path& root, std::map<std::string, std::string>& out) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), root).string()] =
        digest(std::string((std::istreambuf_iterator<char>(in)), {}));
  }
}

TEST(ReFSVolume, SaveWritesEveryFileWithItsData) {
  // The same instant in every zone: a table's times are UTC, as the saved
  // file's are (three hours east and five west, no summer time).
  for (const char* zone : {"UTC", "XST-3", "YST+5"}) {
    SCOPED_TRACE(zone);
    vantrel::testing::TimeZoneScope tz(zone);
    StandardImage img = makeStandardImage();
    MountedImage m = openImage(img.bytes);
    ASSERT_TRUE(m.volume->mount(true, false));
    TVolumeItemList items;
    items.push(m.volume->RootItem());
    vantrel::testing::TempDir out;
    std::vector<uint8_t> buffer(1 << 16);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = out.path;
    params.recursive = true;
    saveItemList(items, params);
    std::map<std::string, std::string> saved;
    // The root is saved as a folder of its own name; its content is compared path for path.
    std::filesystem::path top = out.path;
    for (const auto& e : std::filesystem::directory_iterator(out.path))
      if (e.is_directory() && !std::filesystem::exists(std::filesystem::path(out.path) / "readme.txt")) top = e.path();
    savedFiles(top, saved);
    EXPECT_EQ(saved, digests(img.files));
    struct stat st {};
    ASSERT_EQ(stat((top / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000 + 1);
    // A folder keeps its own time, which writing its files into it changed.
    ASSERT_EQ(stat((top / "Docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
  }
}

TEST(ReFSVolume, FoundTablesOfOneObjectAndNamelessTables) {
  // Two tables of object 0x720: the master file table keeps the one with more entries.
  Builder b(120);
  b.bootSector(120 * kBlock);
  size_t pos = b.table(60, 0x720, true, u"Few", 0x600);
  pos = b.nameEntry(60, pos, u"a");
  b.fileEntry(60, pos, u"a", {}, {});
  pos = b.table(61, 0x720, true, u"Many", 0x600);
  for (const char16_t* n : {u"a", u"b", u"c"}) {
    pos = b.nameEntry(61, pos, n);
    pos = b.fileEntry(61, pos, n, {}, {});
  }
  pos = b.table(62, 0x721, false, u"", 0);
  MountedImage m = openImage(b.img);
  TReFSVolume& v = *m.volume;
  v.ScanMode = 2;
  for (int64_t blk = 1; blk < 120; ++blk) v.classifyBlock(blk);
  ASSERT_EQ(v.foundTables.size(), 3u);
  EXPECT_EQ(v.findObjectBlock(false, false, 0x720), 61u);
  std::unique_ptr<TReFSVolumeItem> nameless = v.makeFolderItem(v.foundTables[2], 0x721);
  EXPECT_EQ(nameless->Name, "Block 62");
  EXPECT_TRUE(nameless->isDeleted());
}

TEST(ReFSVolume, DuplicateFoldersKeepTheOneWithMoreChildren) {
  MountedImage m = openImage(makeStandardImage().bytes);
  std::vector<std::unique_ptr<TReFSVolumeItem>> items;
  for (int children : {2, 1, 1}) {
    auto folder = std::make_unique<TReFSVolumeItem>("Same", 0, 0, false, true, m.volume.get());
    for (int i = 0; i < children; ++i)
      folder->addChild(std::make_unique<TReFSVolumeItem>("f" + std::to_string(i), 0, 0, false, false, nullptr));
    items.push_back(std::move(folder));
  }
  items.push_back(std::make_unique<TReFSVolumeItem>("same", 0, 0, false, false, m.volume.get()));  // a file stays
  TReFSAnalyser::removeDuplicateFolders(items);
  EXPECT_NE(items[0], nullptr);
  EXPECT_EQ(items[1], nullptr);  // fewer children
  EXPECT_EQ(items[2], nullptr);  // equal to the remaining one: the first met goes
  EXPECT_NE(items[3], nullptr);
}

TEST(ReFSVolume, BrokenTableIsLoggedAndTheScanGoesOn) {
  // A short file entry whose key length is below 4 ends its table's parse with an exception.
  Builder b(120);
  b.bootSector(120 * kBlock);
  size_t pos = b.table(60, 0x730, true, u"Broken", 0x600);
  pos = b.nameEntry(60, pos, u"ok");
  pos = b.fileEntry(60, pos, u"ok", {}, {});
  pos = b.nameEntry(60, pos, u"bad");
  b.head(b.at(60, pos), 64, 1, /*keyLength=*/2);
  pos = b.table(61, 0x731, true, u"Fine", 0x600);
  pos = b.nameEntry(61, pos, u"x");
  b.fileEntry(61, pos, u"x", {}, {});
  MountedImage m = openImage(b.img);
  vantrel::testing::LogCapture log;
  m.volume->ScanMode = 2;
  for (int64_t blk = 1; blk < 120; ++blk) m.volume->classifyBlock(blk);
  ASSERT_EQ(m.volume->foundTables.size(), 2u);
  EXPECT_EQ(m.volume->foundTables[0]->fileNames.size(), 2u);  // the entry parsed before the fault stays
  EXPECT_EQ(m.volume->foundTables[1]->fileNames.size(), 1u);
  EXPECT_TRUE(log.contains("key length below 4"));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

using namespace refstest;

// A folder of 1,600 files: the root's table refers to 64 further tables of
// 25 files each, which are merged into it.
TEST(ReFSVolume, LargeFolderMergedFromManyTables) {
  constexpr int kTables = 64;
  constexpr int kPerTable = 25;
  Builder b(200);
  b.bootSector(200 * kBlock);
  b.pomb(40, 41);
  b.momb(40, {50});
  b.momb(41, {50});
  b.mftmb(50, {{0x500, 55}, {0x600, 60}});
  b.pmb(55, u"Big");
  b.data(190, "shared file data");
  size_t pos = b.table(60, 0x600, false, u"", 0);
  for (int t = 0; t < kTables; ++t) {
    const std::u16string ref = u"ref" + std::u16string(1, char16_t(u'A' + t / 26)) + char16_t(u'a' + t % 26);
    pos = b.nameEntry(60, pos, ref);
    pos = b.referenceEntry(60, pos, ref, {static_cast<uint64_t>(100 + t)});
    size_t p = b.table(100 + t, 0x600, false, u"", 0);
    for (int f = 0; f < kPerTable; ++f) {
      std::string n = "file" + std::to_string(t * kPerTable + f) + ".txt";
      const std::u16string name(n.begin(), n.end());
      FileRecord r;
      r.size = 16;
      p = b.nameEntry(100 + t, p, name);
      p = b.fileEntry(100 + t, p, name, r, {{0, 1, 190, 0}});
    }
  }
  MountedImage m = openImage(b.img);
  ASSERT_TRUE(m.volume->mount(true, false));
  std::map<std::string, TVolumeItem*> all;
  collect(m.volume->RootItem(), "", all);
  ASSERT_EQ(all.size(), static_cast<size_t>(kTables * kPerTable));
  for (int i : {0, 799, 1599}) {
    TVolumeItem* item = all["file" + std::to_string(i) + ".txt"];
    ASSERT_NE(item, nullptr) << i;
    EXPECT_EQ(readAll(item), "shared file data");
  }
}

}  // namespace
}  // namespace vantrel
