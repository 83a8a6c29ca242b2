// The NTFS volume on images made by real tools (tests/fixtures/
// ntfs_volume_fixtures.sh): mkntfs filled through an ntfs-3g mount, and a
// volume written by the kernel's ntfs3 driver under QEMU. The Sleuth Kit is
// the oracle: the listing equals fls path for path, saved files equal icat,
// times equal istat's $FILE_NAME values, allocation equals blkstat; named
// streams are compared with what getfattr showed when the image was made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "disk/cacheddisk.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "foundation/datetime.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfstestutil.h"
#include "tests/common/countingdisk.h"
#include "tests/common/dataruns.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    InitTimeZoneBias();
  }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

const std::string& volumeFixtures(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_volume_fixtures.sh", "ntfsvol", failure);
  if (error) *error = failure;
  return dir;
}

// Every item below folder by its path; names starting with "$" at the root
// (the metafiles) are left out, as fls's own listing of them is not compared.
void collect(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TNTFSVolumeItem*>& out, int depth) {
  ASSERT_LT(depth, 64) << prefix;
  if (folder->needsChildren()) folder->addChildren(0);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    auto* child = dynamic_cast<TNTFSVolumeItem*>(folder->getChild(i, true));
    if (!child) continue;
    const std::string name = child->getName();
    if (prefix.empty() && (name[0] == '$' || name == ".")) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    out[path] = child;
    if (child->isContainer()) collect(child, path, out, depth + 1);
  }
}

struct FlsTree {
  std::map<std::string, FlsEntry> live;     // allocated names
  std::map<std::string, FlsEntry> removed;  // deleted names fls still finds
};

FlsTree flsTree(const std::string& image) {
  FlsTree t;
  std::istringstream lines(toolOutput({"fls", "-r", "-p", "-l", image}));
  std::string line;
  while (std::getline(lines, line)) {
    FlsLine fl;
    if (!splitFlsLine(line, fl) || fl.address().empty()) continue;
    FlsEntry e;
    e.path = fl.fields[0];
    if (e.path[0] == '$') continue;
    e.folder = fl.folder();
    e.address = fl.address();
    e.mftNo = std::stoll(e.address);
    e.size = fl.size();
    (fl.head.find(" * ") != std::string::npos ? t.removed : t.live)[e.path] = e;
  }
  return t;
}

// istat's $STANDARD_INFORMATION value of a key ("File Modified"), as Unix seconds.
int64_t istatStandardInfoTime(const std::string& image, int64_t mftNo, const std::string& key) {
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  std::string line;
  bool inStandardInfo = false;
  while (std::getline(lines, line)) {
    if (line.rfind("$STANDARD_INFORMATION Attribute Values:", 0) == 0) inStandardInfo = true;
    if (inStandardInfo && line.rfind(key + ":", 0) == 0) {
      std::tm tm{};
      if (sscanf(line.c_str() + key.size() + 1, " %d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                 &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      return static_cast<int64_t>(timegm(&tm));
    }
  }
  return -1;
}

std::string istatFileNameFlags(const std::string& image, int64_t mftNo) {
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  std::string line;
  bool inFileName = false;
  while (std::getline(lines, line)) {
    if (line.rfind("$FILE_NAME Attribute Values:", 0) == 0) inFileName = true;
    if (inFileName && line.rfind("Flags:", 0) == 0) return line;
  }
  return {};
}

class Mounted {
 public:
  Mounted(const std::string& image, bool withDeleted, uint32_t blockSize = 512) {
    disk = std::make_unique<TRawFileDisk>(image, blockSize);
    EXPECT_TRUE(disk->open(false));
    volume = std::make_unique<TNTFSVolume>(disk.get(), nullptr);
    mounted = volume->mount(true, withDeleted);
    if (mounted) collect(volume->RootItem(), "", items, 0);
  }
  ~Mounted() {
    volume.reset();
    disk->close();
  }
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TNTFSVolume> volume;
  std::map<std::string, TNTFSVolumeItem*> items;
  bool mounted = false;
};

// The listing equals fls's allocated names path for path: kind and size, and
// the named streams fls shows as "file:stream".
void expectListingEqualsFls(const std::map<std::string, TNTFSVolumeItem*>& items, const FlsTree& fls) {
  std::map<std::string, std::set<std::string>> streams;
  size_t plain = 0;
  for (const auto& [path, e] : fls.live) {
    const size_t colon = path.find(':');
    if (colon != std::string::npos) {
      streams[path.substr(0, colon)].insert(path.substr(colon + 1));
      continue;
    }
    ++plain;
    SCOPED_TRACE(path);
    auto it = items.find(path);
    ASSERT_NE(it, items.end()) << "not listed";
    EXPECT_EQ(it->second->isContainer(), e.folder);
    EXPECT_EQ(it->second->getID(), e.mftNo);
    EXPECT_FALSE(it->second->isDeleted());
    if (!e.folder) {
      EXPECT_EQ(it->second->getFileSize(), e.size);
    }
  }
  size_t live = 0;
  for (const auto& [path, item] : items)
    if (!item->isDeleted()) {
      ++live;
      EXPECT_TRUE(fls.live.count(path)) << path << " listed but not by fls";
    }
  EXPECT_EQ(live, plain);
  for (const auto& [path, names] : streams) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    ASSERT_TRUE(items.count(path)) << path;
    std::set<std::string> ours;
    std::istringstream s(items.at(path)->getStreamsText());
    for (std::string n; std::getline(s, n, ',');) ours.insert(n[0] == ' ' ? n.substr(1) : n);
    EXPECT_EQ(ours, names) << path;
  }
}

// Mounts the image, checks its listing against fls and saves every top-level
// item with no save error; the folder saved into (empty when nothing mounted).
std::string listAndSave(const std::string& image, const FlsTree& fls, TempDir& tmp) {
  Mounted m(image, false);
  EXPECT_TRUE(m.mounted);
  if (!m.mounted) return {};
  expectListingEqualsFls(m.items, fls);
  int32_t errors = -1;
  const std::string out = saveAll(m.volume->RootItem(), tmp.file("out"), errors);
  EXPECT_EQ(errors, 0);
  return out;
}

class NtfsVolumeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = volumeFixtures(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/vol.img";
  }
  std::string dir_;
  std::string image_;
};

}  // namespace

TEST_F(NtfsVolumeImage, AutomountsWithTheLabelAsName) {
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::NTFS, &ntfsvolume::registerFS);
  vantrel::testing::LogCapture log;
  registerFileSystems();
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "ntfsvolume: registerFS"));
  TRawFileDisk disk(image_, 512);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(&disk, true, kind, volume, false));
  EXPECT_EQ(kind, fsNTFS);
  ASSERT_NE(dynamic_cast<TNTFSVolume*>(volume.get()), nullptr);
  EXPECT_EQ(volume->Name, "VOLTEST");
  ASSERT_NE(volume->RootItem(), nullptr);
  EXPECT_EQ(volume->RootItem()->getName(), "VOLTEST");
  EXPECT_EQ(volume->getAllocBlockSize(), 4096);
  volume.reset();
  disk.close();
  ClearFileSystemRegistry();
}

TEST_F(NtfsVolumeImage, AllocationAgreesWithBlkstat) {
  Mounted m(image_, false);
  ASSERT_TRUE(m.mounted);
  const int64_t clusters = m.volume->getVolumeSize();
  ASSERT_EQ(clusters, 8191);
  int used = 0;
  int sampled = 0;
  for (int64_t c = 0; c < clusters; c += 97) {
    const std::string out = toolOutput({"blkstat", image_, std::to_string(c)});
    const bool allocated = out.find("Not Allocated") == std::string::npos;
    EXPECT_EQ(m.volume->isAllocationBlockUsed(c), allocated) << "cluster " << c;
    used += allocated;
    ++sampled;
  }
  EXPECT_GT(used, 3);
  EXPECT_LT(used, sampled);
}

TEST_F(NtfsVolumeImage, TheListingEqualsFlsPathForPath) {
  Mounted m(image_, false);
  ASSERT_TRUE(m.mounted);
  const FlsTree fls = flsTree(image_);
  ASSERT_GT(fls.live.size(), 300u);
  expectListingEqualsFls(m.items, fls);
  // Without the deleted-entries read nothing removed is listed.
  for (const auto& [path, item] : m.items) EXPECT_FALSE(item->isDeleted()) << path;
}

TEST_F(NtfsVolumeImage, SavedFilesEqualIcatWithStreamsTimesAndAttributes) {
  Mounted m(image_, false);
  ASSERT_TRUE(m.mounted);
  const FlsTree fls = flsTree(image_);
  TempDir tmp;
  int32_t errors = -1;
  const std::string out = saveAll(m.volume->RootItem(), tmp.file("out"), errors);
  EXPECT_EQ(errors, 0);
  // Before any read moves the access times.
  // Times from $STANDARD_INFORMATION (touch dated times.txt in 2020 there;
  // the record's $FILE_NAME keeps its creation) and the read-only flag from
  // $FILE_NAME, as istat reads them.
  for (const char* path : {"times.txt", "docs/readme.txt", "readonly.txt", "docs/report.bin"}) {
    SCOPED_TRACE(path);
    const int64_t mftNo = fls.live.at(path).mftNo;
    struct stat st {};
    ASSERT_EQ(::stat((out + "/" + path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, istatStandardInfoTime(image_, mftNo, "File Modified"));
    EXPECT_EQ(st.st_atime, istatStandardInfoTime(image_, mftNo, "Accessed"));
    const bool readOnly = istatFileNameFlags(image_, mftNo).find("Read Only") != std::string::npos;
    EXPECT_EQ((st.st_mode & 0200) == 0, readOnly);
  }
  int compared = 0;
  for (const auto& [path, e] : fls.live) {
    if (e.folder || path.find(':') != std::string::npos) continue;
    SCOPED_TRACE(path);
    EXPECT_TRUE(readWholeFile(out + "/" + path) == toolOutput({"icat", image_, e.address}));
    ++compared;
  }
  EXPECT_GT(compared, 300);
  // Named streams as sidecar files, with the content getfattr showed.
  EXPECT_EQ(readWholeFile(out + "/streams.txt:small"), readWholeFile(dir_ + "/streams/small"));
  EXPECT_EQ(readWholeFile(out + "/streams.txt:big"), readWholeFile(dir_ + "/streams/big"));
  EXPECT_EQ(readWholeFile(dir_ + "/streams/big").size(), 19999u);  // the shell dropped the last newline
  // A sidecar is dated as the file it belongs to, not by the save.
  struct stat file {};
  ASSERT_EQ(::stat((out + "/streams.txt").c_str(), &file), 0);
  for (const char* sidecar : {"streams.txt:small", "streams.txt:big"}) {
    SCOPED_TRACE(sidecar);
    struct stat st {};
    ASSERT_EQ(::stat((out + "/" + sidecar).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, file.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, file.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, file.st_atim.tv_sec);
  }
  size_t sidecars = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(tmp.path))
    sidecars += f.path().filename().string().find(':') != std::string::npos;
  EXPECT_EQ(sidecars, 2u);
  for (const auto& f : std::filesystem::recursive_directory_iterator(tmp.path)) ::chmod(f.path().c_str(), 0755);
}

TEST_F(NtfsVolumeImage, RemovedFilesAppearAsDeletedUnderTheirFolders) {
  Mounted m(image_, true);
  ASSERT_TRUE(m.mounted);
  ASSERT_NE(m.volume->fDeletedRecPool, nullptr);
  const FlsTree fls = flsTree(image_);
  std::istringstream removed(readWholeFile(dir_ + "/removed.txt"));
  int found = 0;
  for (std::string path; std::getline(removed, path);) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(m.items.count(path)) << "not listed";
    TNTFSVolumeItem* item = m.items.at(path);
    EXPECT_TRUE(item->isDeleted());
    ASSERT_TRUE(fls.removed.count(path));
    EXPECT_EQ(item->getID(), fls.removed.at(path).mftNo);
    EXPECT_EQ(item->isContainer(), fls.removed.at(path).folder);
    ++found;
  }
  EXPECT_EQ(found, 4);
  // A removed file whose clusters were not reused reads as icat reads it.
  TempDir tmp;
  std::vector<uint8_t> buffer(1 << 16);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = tmp.path;
  TVolumeItemList list;
  list.push(m.items.at("docs/gone-doc.txt"));
  saveItemList(list, params);
  EXPECT_TRUE(readWholeFile(tmp.file("gone-doc.txt")) ==
              toolOutput({"icat", image_, fls.removed.at("docs/gone-doc.txt").address}));
  EXPECT_EQ(readWholeFile(tmp.file("gone-doc.txt")).size(), 50000u);
  // The live names are all still there, none of them deleted.
  expectListingEqualsFls(m.items, fls);
}

TEST(NtfsKernelVolume, AVolumeOfTheNtfs3DriverListsAndSaves) {
  std::string error;
  const std::string dir = volumeFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/ntfs3.img";
  // Without the kernel-fixtures tool or QEMU there is no such volume to read;
  // a tool that is there but fails is a fault of the fixture.
  if (std::filesystem::exists(dir + "/ntfs3.skip")) GTEST_SKIP() << readWholeFile(dir + "/ntfs3.skip");
  ASSERT_TRUE(std::filesystem::exists(image)) << readWholeFile(dir + "/ntfs3.err");
  const FlsTree fls = flsTree(image);
  {
    TempDir tmp;
    const std::string out = listAndSave(image, fls, tmp);
    ASSERT_FALSE(out.empty());
    int compared = 0;
    for (const auto& [path, e] : fls.live) {
      if (e.folder) continue;
      SCOPED_TRACE(path);
      EXPECT_TRUE(readWholeFile(out + "/" + path) == readWholeFile(dir + "/ntfs3.tree/" + path));
      ++compared;
    }
    EXPECT_EQ(compared, 153);
  }
  {
    // ntfs3 takes the $FILE_NAME out of a record it frees (istat shows none),
    // so a removed name has nothing to be listed by; fls too finds those
    // records only as $OrphanFiles. The deleted-entries read must not upset
    // the live listing.
    Mounted m(image, true);
    ASSERT_TRUE(m.mounted);
    ASSERT_NE(m.volume->fDeletedRecPool, nullptr);
    expectListingEqualsFls(m.items, fls);
    for (const char* path : {"gone3.txt", "going", "going/inside.txt"}) EXPECT_EQ(m.items.count(path), 0u) << path;
  }
}

TEST(NtfsConcurrentReads, TwoThreadsReadCompressedFilesOfOneVolumeAtOnce) {
  // The reader's scratch buffers (compression units, clusters) are per call:
  // the worker and a view may read the same volume at the same time.
  std::string error;
  const std::string dir = ntfsFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  Mounted m(dir + "/c4096.img", false);
  ASSERT_TRUE(m.mounted);
  const char* names[] = {"text.txt", "mixed.bin"};
  std::string results[2];
  std::thread readers[2];
  for (int t = 0; t < 2; ++t) {
    TNTFSVolumeItem* item = m.items.at(std::string("compressed/") + names[t]);
    readers[t] = std::thread([item, &out = results[t]] {
      std::vector<char> piece(70001);
      for (int round = 0; round < 4; ++round) {
        std::string all;
        for (int64_t at = 0;;) {
          const int32_t n = item->readFileAt(piece.data(), static_cast<int32_t>(piece.size()), at);
          if (n <= 0) break;
          all.append(piece.data(), static_cast<size_t>(n));
          at += n;
        }
        if (round == 0 || all != out) out = round == 0 ? all : std::string("differs in round ") + std::to_string(round);
      }
    });
  }
  for (auto& r : readers) r.join();
  for (int t = 0; t < 2; ++t) EXPECT_TRUE(results[t] == readWholeFile(dir + "/sources/" + names[t])) << names[t];
}

// The record layer's images (tests/fixtures/ntfs_fixtures.sh): clusters of 512
// bytes to 64 KiB, compressed files, attribute lists, and a volume of 4 KiB
// sectors read from a disk of 4 KiB blocks.
struct LayerImage {
  const char* file;
  uint32_t blockSize;
};
class NtfsLayerImages : public ::testing::TestWithParam<LayerImage> {};

TEST_P(NtfsLayerImages, MountListAndSaveLikeTheSleuthKit) {
  std::string error;
  const std::string dir = ntfsFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/" + GetParam().file;
  Mounted m(image, true, GetParam().blockSize);
  ASSERT_TRUE(m.mounted);
  const FlsTree fls = flsTree(image);
  expectListingEqualsFls(m.items, fls);
  TempDir tmp;
  int32_t errors = -1;
  const std::string out = saveAll(m.volume->RootItem(), tmp.file("out"), errors);
  EXPECT_EQ(errors, 0);
  for (const auto& [path, e] : fls.live) {
    if (e.folder || path.find(':') != std::string::npos || path.rfind("big/", 0) == 0) continue;
    SCOPED_TRACE(path);
    // Saved names are made safe (a blank becomes "_"), folder by folder.
    std::string saved;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) saved += "/" + SaveFileName(part);
    EXPECT_TRUE(readWholeFile(out + saved) == toolOutput({"icat", image, e.address}));
  }
  EXPECT_EQ(readWholeFile(out + "/big/file_042.txt"), "file 042 of the big folder\n");
  // What a save's kernel copy takes from the image is what the reads give;
  // compressed data is never taken as it lies, holes are no run.
  int64_t runs = 0;
  for (const auto& [path, item] : m.items) {
    if (item->isContainer() || item->isDeleted()) continue;
    SCOPED_TRACE(path);
    const vantrel::testing::TDataRunsSeen seen = vantrel::testing::checkDataRuns(*item);
    if (path.rfind("compressed/", 0) == 0) { EXPECT_EQ(seen.runs, 0); }
    if (path == "frag/a.bin" || path == "sparse.bin") { EXPECT_GE(seen.runs, 2); }
    runs += seen.runs;
  }
  EXPECT_GT(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsLayerImages,
                         ::testing::Values(LayerImage{"c512.img", 512}, LayerImage{"c4096.img", 512},
                                           LayerImage{"c65536.img", 512}, LayerImage{"s4096.img", 4096}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

namespace {

struct WriterCase {
  const char* what;
  const char* image;
  std::string folder;  // the folder that shows the fault
  size_t files;        // the files fls lists in it
  friend void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.what; }
};

class OtherWriters : public ::testing::TestWithParam<WriterCase> {};

// Browse and save a volume whose attributes the writer spread over several
// records: the listing equals fls path for path, every saved file equals icat.
TEST_P(OtherWriters, BrowseAndSaveEqualFlsAndIcat) {
  const WriterCase& c = GetParam();
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/" + c.image;
  if (!std::filesystem::exists(image)) GTEST_SKIP() << readWholeFile(image.substr(0, image.size() - 4) + ".err");
  const FlsTree fls = flsTree(image);
  size_t inFolder = 0;
  for (const auto& [path, e] : fls.live) inFolder += path.rfind(c.folder + "/", 0) == 0;
  ASSERT_EQ(inFolder, c.files);
  vantrel::testing::LogCapture log;
  TempDir tmp;
  const std::string out = listAndSave(image, fls, tmp);
  ASSERT_FALSE(out.empty());
  int compared = 0;
  for (const auto& [path, e] : fls.live) {
    if (e.folder || path.find(':') != std::string::npos) continue;
    // Of the folder of 1,500 files every 50th is run through icat.
    if (c.files > 100 && path.rfind(c.folder + "/", 0) == 0 && ++compared % 50 != 0) continue;
    SCOPED_TRACE(path);
    EXPECT_TRUE(readWholeFile(out + "/" + path) == toolOutput({"icat", image, e.address}));
  }
  // A healthy volume leaves no ERROR or WARNING line.
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Writers, OtherWriters,
    ::testing::Values(WriterCase{"IndexAllocationInThreeRecords", "ntfs3.img", "many", 1500},
                      WriterCase{"IndexRootInAnExtensionRecord", "longroot.img", std::string(255, 'd'), 3},
                      WriterCase{"HardLinksInOneFolder", "longroot.img", "links", 21}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

// Files whose pieces interleave over more than the cache holds, saved through
// the cache the engine puts over every disk: each byte of the image is read
// about once (the records and index blocks once, every file's clusters once),
// not once per file that shares its cache line. The saved files equal icat.
TEST(NtfsSaveReads, InterleavedFilesAreReadAboutOnceThroughTheCache) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/interleaved.img";
  vantrel::testing::CountingDisk<TRawFileDisk> disk(image, 512);
  ASSERT_TRUE(disk.open(false));
  // The engine's cache for an image: 4 MiB of 128 KiB lines.
  TCachedDisk cache(&disk, 4 << 20, 128 << 10);
  ASSERT_TRUE(cache.open(false));
  TNTFSVolume volume(&cache, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* root = volume.RootItem();
  if (root->needsChildren()) root->addChildren(0);
  vantrel::testing::LogCapture log;
  TempDir tmp;
  int32_t errors = -1;
  const std::string out = saveAll(root, tmp.file("out"), errors);
  EXPECT_EQ(errors, 0);
  ASSERT_TRUE(std::filesystem::is_directory(out + "/mix"));
  int64_t saved = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out + "/mix"))
    if (entry.is_regular_file()) {
      saved += static_cast<int64_t>(entry.file_size());
      ++files;
    }
  ASSERT_EQ(files, 1200);
  // Clusters round every file up (about 2 KiB a file); the MFT and the index
  // blocks add little. Through a cache that kept the file data it was 15 times.
  EXPECT_LT(disk.bytesRead, saved + saved / 2) << "read " << disk.bytesRead << " for " << saved;
  const FlsTree fls = flsTree(image);
  int compared = 0;
  for (const auto& [path, e] : fls.live) {
    if (e.folder || path.rfind("mix/", 0) != 0 || ++compared % 40 != 0) continue;
    SCOPED_TRACE(path);
    EXPECT_TRUE(readWholeFile(out + "/" + path) == toolOutput({"icat", image, e.address}));
  }
  EXPECT_GT(compared, 1000);
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

// Records 0 to 3 of the MFT unreadable (zeroed): the volume mounts through
// their copies in $MFTMirr and lists and saves as fls and icat read the
// undamaged image.
TEST(NtfsMirror, RecordsZeroToThreeGoneMountThroughTheMirror) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string original = dir + "/nolabel.img";
  std::vector<uint8_t> bytes = fileBytes(original);
  ASSERT_EQ(bytes.size(), 16u << 20);
  const uint32_t bpc = Get16(bytes.data() + 0x0B) * bytes[0x0D];
  const auto mftLcn = static_cast<int64_t>(Get64(bytes.data() + 0x30));
  std::fill(bytes.begin() + mftLcn * bpc, bytes.begin() + mftLcn * bpc + 4 * 1024, 0);
  TempDir tmp;
  const std::string damaged = tmp.file("damaged.img");
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const FlsTree fls = flsTree(original);
  const std::string out = listAndSave(damaged, fls, tmp);
  ASSERT_FALSE(out.empty());
  for (const auto& [path, e] : fls.live)
    if (!e.folder) {
      EXPECT_TRUE(readWholeFile(out + "/" + path) == toolOutput({"icat", original, e.address})) << path;
    }
}

// The index entry of docs/deep/a/b/c.txt made to name a folder above it (its
// parent, the folder above that, the top folder) as a folder, as damage may: that
// folder is listed empty with a warning, not again inside itself level after
// level; every other path is as fls lists the undamaged image, and saved whole.
TEST_F(NtfsVolumeImage, AnIndexEntryNamingAFolderAboveIsListedEmpty) {
  std::vector<uint8_t> original = fileBytes(image_);
  const FlsTree fls = flsTree(image_);
  ASSERT_TRUE(fls.live.count("docs/deep/a/b/c.txt"));
  const uint32_t bpc = Get16(original.data() + 0x0B) * original[0x0D];
  const auto mft = static_cast<size_t>(Get64(original.data() + 0x30) * bpc);
  const auto sizeCode = static_cast<int8_t>(original[0x40]);
  const size_t recordSize = sizeCode < 0 ? size_t{1} << -sizeCode : sizeCode * size_t{bpc};
  auto recordAt = [&](const std::string& path) { return mft + static_cast<size_t>(fls.live.at(path).mftNo) * recordSize; };
  // The first entry of the folder's resident index root: c.txt, its one file.
  const size_t record = recordAt("docs/deep/a/b");
  size_t entry = 0;
  for (size_t at = record + Get16(original.data() + record + 0x14); at + 8 < record + recordSize;) {
    const uint32_t type = Get32(original.data() + at);
    if (type == 0xFFFFFFFF) break;
    if (type == 0x90) {
      const size_t index = at + Get16(original.data() + at + 0x14) + 16;
      entry = index + Get32(original.data() + index);
      break;
    }
    at += Get32(original.data() + at + 4);
  }
  ASSERT_NE(entry, 0u);
  ASSERT_EQ(Get64(original.data() + entry) & 0xFFFFFFFFFFFFull, static_cast<uint64_t>(fls.live.at("docs/deep/a/b/c.txt").mftNo));
  // The bytes changed stay clear of the ends of the record's sectors, which
  // its fix-ups hold.
  ASSERT_LT((entry - record) % 512, 512u - 8);
  ASSERT_LT((entry + 72 - record) % 512, 512u - 4);

  std::map<std::string, std::string> icat;  // the files' bytes, by path
  for (const auto& [path, e] : fls.live)
    if (!e.folder && path.find(':') == std::string::npos && path != "docs/deep/a/b/c.txt")
      icat[path] = toolOutput({"icat", image_, e.address});

  for (const std::string above : {"docs/deep/a", "docs/deep", "docs"}) {
    SCOPED_TRACE(above);
    std::vector<uint8_t> bytes = original;
    const uint64_t number = static_cast<uint64_t>(fls.live.at(above).mftNo);
    const uint64_t sequence = Get16(original.data() + recordAt(above) + 0x10);
    for (int i = 0; i < 8; ++i) bytes[entry + i] = static_cast<uint8_t>((number | sequence << 48) >> (8 * i));
    bytes[entry + 72 + 3] |= 0x10;  // the $FILE_NAME flags: a folder
    TempDir tmp;
    const std::string damaged = tmp.file("damaged.img");
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    vantrel::testing::LogCapture log;
    Mounted m(damaged, false);
    ASSERT_TRUE(m.mounted);
    ASSERT_TRUE(m.items.count("docs/deep/a/b/c.txt"));
    TNTFSVolumeItem* looped = m.items.at("docs/deep/a/b/c.txt");
    EXPECT_TRUE(looped->isContainer());
    EXPECT_EQ(looped->getChildrenCount(true), 0);
    const std::string aboveName = above.substr(above.rfind('/') + 1);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"c.txt\" leads back to \"" + aboveName + "\" (record " +
                                                std::to_string(number) + "): not listed"))
        << log.problems();
    for (const auto& [path, e] : fls.live) {
      if (path == "docs/deep/a/b/c.txt" || path.find(':') != std::string::npos) continue;
      SCOPED_TRACE(path);
      ASSERT_TRUE(m.items.count(path)) << "not listed";
      EXPECT_EQ(m.items.at(path)->isContainer(), e.folder);
    }
    for (const auto& [path, item] : m.items) EXPECT_TRUE(fls.live.count(path)) << path << " listed but not by fls";
    int32_t errors = -1;
    const std::string out = saveAll(m.volume->RootItem(), tmp.file("out"), errors);
    EXPECT_EQ(errors, 0);
    for (const auto& [path, bytesOfFile] : icat) EXPECT_TRUE(readWholeFile(out + "/" + path) == bytesOfFile) << path;
  }
}

// frag/a.bin of ntfs-3g's image lies in so many pieces that most of its runs
// are kept in extension records. With those records zeroed, as damage leaves
// them, the clusters they mapped are not known: the file is saved as far as
// it is known, under its ".incomplete" name and counted as failed. Before,
// it was saved whole with zeros there and no error. The image as written
// saves it whole.
TEST(NtfsExtensionRecords, AFileWhoseRunsWereInLostExtensionRecordsIsSavedAsIncomplete) {
  std::string error;
  const std::string dir = ntfsFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/c4096.img";
  const FlsTree fls = flsTree(image);
  ASSERT_TRUE(fls.live.count("frag/a.bin"));
  const auto base = static_cast<uint64_t>(fls.live.at("frag/a.bin").mftNo);
  const std::vector<uint8_t> original = fileBytes(image);
  const uint32_t bpc = Get16(original.data() + 0x0B) * original[0x0D];
  const auto mft = static_cast<size_t>(Get64(original.data() + 0x30) * bpc);
  const auto sizeCode = static_cast<int8_t>(original[0x40]);
  const size_t recordSize = sizeCode < 0 ? size_t{1} << -sizeCode : sizeCode * size_t{bpc};
  std::vector<uint8_t> damaged = original;
  int extensions = 0;
  // A fresh volume's MFT lies in one piece at its start.
  for (size_t at = mft + 16 * recordSize; at + recordSize <= mft + 4096 * recordSize && at + recordSize <= damaged.size();
       at += recordSize) {
    if (std::memcmp(damaged.data() + at, "FILE", 4) != 0) continue;
    if ((Get64(damaged.data() + at + 0x20) & 0xFFFFFFFFFFFFull) != base) continue;
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at),
              damaged.begin() + static_cast<std::ptrdiff_t>(at + recordSize), 0);
    ++extensions;
  }
  ASSERT_GT(extensions, 0);
  const std::string whole = toolOutput({"icat", image, fls.live.at("frag/a.bin").address});
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    int32_t errors;
    const char* savedAs;
  };
  const Case cases[] = {
      {"as written", &original, 0, "frag/a.bin"},
      {"extension records zeroed", &damaged, 1, "frag/a.bin.incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = tmp.file("image.img");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes->data()), c.bytes->size());
    Mounted m(path, false);
    ASSERT_TRUE(m.mounted);
    ASSERT_TRUE(m.items.count("frag"));
    TVolumeItemList list;
    list.push(m.items.at("frag"));
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = tmp.file("out");
    saveItemList(list, params);
    EXPECT_EQ(params.errorCounter, c.errors);
    const std::string saved = readWholeFile(tmp.file("out") + "/" + c.savedAs);
    ASSERT_EQ(saved.size(), whole.size());
    if (c.errors == 0) {
      EXPECT_TRUE(saved == whole);
    }
    // What the base record still maps comes back as written.
    EXPECT_EQ(saved.substr(bpc, 9), "a0000000\n");
  }
}

// Two names that differ only in case (ntfs-3g writes them as POSIX names):
// both files are listed and saved with their own data; the one the listing
// makes unique keeps its name and extension, the suffix before the extension;
// a save into a case-sensitive folder gives both their own names back.
TEST(NtfsCaseNames, BothFilesAreListedAndSavedUnderTheirNames) {
  std::string error;
  const std::string dir = writerFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  Mounted m(dir + "/case.img", false);
  ASSERT_TRUE(m.mounted);
  std::set<std::string> names;
  for (const auto& [path, item] : m.items)
    if (path.rfind("case/", 0) == 0) names.insert(path.substr(5));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.count("Case.txt") + names.count("case.txt"), 1u);
  EXPECT_EQ(names.count("Case_0001.txt") + names.count("case_0001.txt"), 1u);
  TempDir tmp;
  int32_t errors = -1;
  const std::string out = saveAll(m.volume->RootItem(), tmp.file("out"), errors);
  EXPECT_EQ(errors, 0);
  // The folder saved into is case-sensitive: both files keep their own names.
  EXPECT_EQ(readWholeFile(out + "/case/Case.txt"), "upper\n");
  EXPECT_EQ(readWholeFile(out + "/case/case.txt"), "lower\n");
  std::set<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(out + "/case")) saved.insert(e.path().filename().string());
  EXPECT_EQ(saved, (std::set<std::string>{"Case.txt", "case.txt"}));
}

namespace {

// The image as a failing drive gives it: a read that touches one of the bad
// sectors fails, every other sector reads.
class UnreadableSectorsDisk : public TRawFileDisk {
 public:
  UnreadableSectorsDisk(const std::string& image, std::set<int64_t> bad) : TRawFileDisk(image, 512), bad_(std::move(bad)) {}

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    const auto hit = bad_.lower_bound(first);
    if (hit != bad_.end() && *hit < first + count) return false;
    return TRawFileDisk::readBlocksImpl(first, count, buffer);
  }

 private:
  std::set<int64_t> bad_;
};

// The clusters of a folder's index blocks in their order, as istat lists
// them under the $INDEX_ALLOCATION attribute that holds data.
std::vector<int64_t> indexClusters(const std::string& image, int64_t mftNo) {
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  std::vector<int64_t> clusters;
  std::string line;
  bool in = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      in = line.rfind("Type: $INDEX_ALLOCATION", 0) == 0 && line.find("init_size: 0") == std::string::npos;
      continue;
    }
    if (!in) continue;
    std::istringstream numbers(line);
    for (int64_t c; numbers >> c;)
      if (c != 0) clusters.push_back(c);
  }
  return clusters;
}

struct BadIndexCase {
  const char* what;
  bool writers;  // the other writers' fixtures, else the ntfs-3g volume's
  const char* image;
  const char* folder;
  int sector;  // of the index block's eight: 0 holds its signature, the others only entries
};

class NtfsUnreadableIndex : public ::testing::TestWithParam<BadIndexCase> {};

}  // namespace

// One unreadable sector inside a big folder's index, as on a failing drive:
// the folder still lists every name fls lists but those of that one index
// block (the names in the blocks after it were lost too), and says once which
// folder lost names.
TEST_P(NtfsUnreadableIndex, OnlyTheNamesOfTheUnreadableBlockAreMissing) {
  const BadIndexCase& c = GetParam();
  std::string error;
  const std::string dir = c.writers ? writerFixtureDir(&error) : volumeFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/" + c.image;
  if (!std::filesystem::exists(image)) GTEST_SKIP() << readWholeFile(image.substr(0, image.size() - 4) + ".err");
  const FlsTree fls = flsTree(image);
  ASSERT_TRUE(fls.live.count(c.folder));
  std::set<std::string> want;
  const std::string prefix = std::string(c.folder) + "/";
  for (const auto& [path, e] : fls.live)
    if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) want.insert(path);
  ASSERT_GT(want.size(), 250u);
  const std::vector<int64_t> clusters = indexClusters(image, fls.live.at(c.folder).mftNo);
  ASSERT_GT(clusters.size(), 4u);
  // A sector of the third index block (4 KiB clusters, 4 KiB blocks).
  const int64_t bad = clusters[2] * 8 + c.sector;

  UnreadableSectorsDisk disk(image, {bad});
  ASSERT_TRUE(disk.open(false));
  TCachedDisk cache(&disk, 4 << 20, 128 << 10);
  ASSERT_TRUE(cache.open(false));
  vantrel::testing::LogCapture log;
  TNTFSVolume volume(&cache, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  std::map<std::string, TNTFSVolumeItem*> items;
  collect(volume.RootItem(), "", items, 0);
  std::set<std::string> listed;
  for (const auto& [path, item] : items)
    if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) listed.insert(path);
  for (const std::string& path : listed) EXPECT_TRUE(want.count(path)) << path;
  // A 4 KiB index block of such names holds a few dozen of them.
  EXPECT_LT(listed.size(), want.size());
  EXPECT_GE(listed.size() + 64, want.size()) << listed.size() << " of " << want.size() << " listed";
  EXPECT_NE(log.dump().find("has unreadable sectors"), std::string::npos) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Writers, NtfsUnreadableIndex,
                         ::testing::Values(BadIndexCase{"Ntfs3gFolderOf300Signature", false, "vol.img", "big", 0},
                                           BadIndexCase{"Ntfs3gFolderOf300Entries", false, "vol.img", "big", 3},
                                           BadIndexCase{"KernelFolderOf1500Signature", true, "ntfs3.img", "many", 0},
                                           BadIndexCase{"KernelFolderOf1500Entries", true, "ntfs3.img", "many", 3}),
                         [](const auto& info) { return std::string(info.param.what); });
