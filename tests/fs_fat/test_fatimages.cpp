// The FAT reader on images made by mkfs.fat and mtools (tests/fixtures/
// fat_fixtures.sh), with The Sleuth Kit's fls, icat and fsstat as the
// independent reader: types and labels, the recursive listing, saved files,
// deleted entries, the reverse lookup table, wipes, and damaged images.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/scandatamanager.h"
#include "engine/scantype.h"
#include "fattestutil.h"
#include "foundation/datetime.h"
#include "foundation/unicodestream.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"
#include "tests/common/dataruns.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

class FatImages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = fatFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(dir_.empty());
  }
  std::string image(const std::string& name) const { return dir_ + "/" + name; }
  std::string source(const std::string& name) const { return dir_ + "/sources/" + name; }
  std::string tree(const std::string& path) const { return dir_ + "/tree/" + path; }

  std::string dir_;
};

// An image opened read-only and mounted.
struct Opened {
  explicit Opened(const std::string& path, TGeneralParams* params = nullptr, uint32_t blockSize = 512)
      : disk(std::make_unique<TRawFileDisk>(path, blockSize)) {
    EXPECT_TRUE(disk->open(false)) << path;
    volume = std::make_unique<TFATVolume>(disk.get(), params);
    mounted = volume->mount(true, true);
  }
  ~Opened() {
    volume.reset();
    disk->close();
  }
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TFATVolume> volume;
  bool mounted = false;
};

// A mounted image held in memory, for images the test changes.
struct InMemory {
  explicit InMemory(std::vector<uint8_t> bytes) : disk(std::make_unique<TMemoryDisk>(std::move(bytes))) {
    volume = std::make_unique<TFATVolume>(disk.get(), nullptr);
    mounted = volume->mount(true, true);
  }
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TFATVolume> volume;
  bool mounted = false;
};

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::map<std::string, TFATVolumeItem*> listAll(TFATVolume& volume) {
  std::map<std::string, TFATVolumeItem*> items;
  collectMounted(volume.RootItem(), "", items);
  return items;
}

// One entry of `fls -r -p -l`.
// The Sleuth Kit shows each non-ASCII character of a short name as "^".
bool sameName(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  std::string masked;
  for (size_t i = 0; i < ours.size();) {
    const auto c = static_cast<unsigned char>(ours[i]);
    if (c < 0x80) {
      masked += ours[i++];
      continue;
    }
    masked += '^';
    ++i;
    while (i < ours.size() && (static_cast<unsigned char>(ours[i]) & 0xC0) == 0x80) ++i;
  }
  return masked == theirs;
}

// Saves a file item the way a save does: its data, then its times and attributes.
int64_t saveItem(TVolumeItem& item, const std::string& path) {
  int64_t written = 0;
  {
    TFileStreamUNC out(path, fmCreate);
    if (item.PreSave(path) == 1) {
      EXPECT_TRUE(item.SaveFileToStream(out));
    }
    written = out.size();
  }
  if (written == item.getSize()) item.PostSave(path);
  return written;
}

std::string icat(const std::string& image, uint64_t inode, bool recover) {
  std::string out;
  std::vector<std::string> args = {"icat"};
  if (recover) args.push_back("-r");
  args.push_back(image);
  args.push_back(std::to_string(inode));
  EXPECT_EQ(runProgram(args, out), 0);
  return out;
}

// Writes a table entry into every copy of an image held in memory.
void patchFatEntry(std::vector<uint8_t>& img, TFATVolume& v, uint32_t cluster, uint32_t value) {
  TFAT* fat = v.fat();
  for (int32_t k = 0; k < fat->fatCount; ++k) {
    uint8_t* p = img.data() + fat->fatOfs + k * fat->fatSize + fatEntryOffset(fat->fatType, cluster);
    if (fat->fatType == TFatType::FAT12) {
      uint16_t w = fatGet16(p);
      w = (cluster & 1) ? static_cast<uint16_t>((w & 0x000F) | (value << 4))
                        : static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
      fatPut16(p, w);
    } else if (fat->fatType == TFatType::FAT16) {
      fatPut16(p, static_cast<uint16_t>(value));
    } else {
      fatPut32(p, value);
    }
  }
}

const char* const kTreeImages[] = {"fat12.img", "fat16.img", "fat32.img", "fat32k.img"};

}  // namespace

// ---------------------------------------------------------------------------

TEST_F(FatImages, TypesAndLabelsAsFsstatSaysIncludingTheClusterCountBoundaries) {
  struct Case {
    const char* image;
    TFatType type;
    const char* label;
    int32_t clusterSize;
    uint32_t clusters;  // 0: not checked
  };
  const Case cases[] = {
      {"fat12.img", TFatType::FAT12, "VANTREL12", 1024, 0},   {"fat16.img", TFatType::FAT16, "VANTREL16", 2048, 0},
      {"fat32.img", TFatType::FAT32, "VANTREL32", 512, 0},    {"fat32k.img", TFatType::FAT32, "VANTREL4K", 4096, 0},
      {"b4084.img", TFatType::FAT12, "B4084", 512, 4084},     {"b4085.img", TFatType::FAT16, "B4085", 512, 4085},
      {"b65524.img", TFatType::FAT16, "B65524", 512, 65524}, {"b65525.img", TFatType::FAT32, "B65525", 512, 65525},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Opened o(image(c.image));
    ASSERT_TRUE(o.mounted);
    EXPECT_EQ(o.volume->fat()->fatType, c.type);
    EXPECT_EQ(o.volume->Name, c.label);
    EXPECT_EQ(o.volume->RootItem()->Name, c.label);
    EXPECT_EQ(o.volume->getAllocBlockSize(), c.clusterSize);
    if (c.clusters) {
      EXPECT_EQ(o.volume->clusterCount(), c.clusters);
    }
    // The table's first block passes the start test of its type.
    std::vector<uint8_t> first(512);
    ASSERT_TRUE(o.volume->read(first.data(), 512, o.volume->fat()->fatOfs));
    if (c.type != TFatType::FAT12) {
      EXPECT_TRUE(isFatStart(first.data(), 512, c.type));
    }
    std::string out;
    ASSERT_EQ(runProgram({"fsstat", image(c.image)}, out), 0);
    EXPECT_NE(out.find(std::string("File System Type: ") + FatTypeName(c.type)), std::string::npos);
    // And a file of the volume reads.
    if (c.clusters) {
      const auto items = listAll(*o.volume);
      ASSERT_EQ(items.count("HELLO.TXT"), 1u);
      std::vector<uint8_t> buf(64);
      ASSERT_EQ(items.at("HELLO.TXT")->readFileAt(buf.data(), 64, 0), 9);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 9), "boundary\n");
    }
  }
}

TEST_F(FatImages, RecursiveListingEqualsFls) {
  for (const char* name : kTreeImages) {
    SCOPED_TRACE(name);
    Opened o(image(name));
    ASSERT_TRUE(o.mounted);
    const auto ours = listAll(*o.volume);
    const auto theirs = runFls(image(name));
    std::set<std::string> matched;
    for (const auto& [path, item] : ours) {
      ASSERT_FALSE(item->isDeleted()) << path;
      auto it = theirs.find(path);
      if (it == theirs.end()) {
        it = std::find_if(theirs.begin(), theirs.end(), [&, p = path](const auto& t) { return sameName(p, t.first); });
      }
      ASSERT_NE(it, theirs.end()) << "not listed by fls: " << path;
      EXPECT_EQ(it->second.folder, item->isContainer()) << path;
      if (!item->isContainer()) {
        EXPECT_EQ(it->second.size, item->size) << path;
      }
      matched.insert(it->first);
    }
    // What fls lists and we do not: the empty files, which the listing leaves out by design.
    std::vector<std::string> extra;
    for (const auto& [path, e] : theirs)
      if (!matched.count(path)) extra.push_back(path);
    EXPECT_EQ(extra, std::vector<std::string>{"empty.txt"});
    EXPECT_EQ(theirs.at("empty.txt").size, 0);
    EXPECT_EQ(ours.size() + 1, theirs.size());
    // Names as they were copied: long names with spaces and non-ASCII letters,
    // an 8.3 name, a lower-case 8.3 name and a code-page-850 short name.
    for (const char* p : {"Level One/Level Two/Level Three/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 name.txt",
                          "Level One/a long file name with spaces.bin", "README.TXT", "readme2.txt",
                          "\xC3\x84" "BC.TXT", "MANY/FILE40.TXT"})
      EXPECT_EQ(ours.count(p), 1u) << p;
    EXPECT_TRUE(ours.at("readonly.txt")->attributes & faReadOnlyAttr);
    EXPECT_TRUE(ours.at("hidden.txt")->attributes & faHiddenAttr);
    EXPECT_EQ(ours.at("hidden.txt")->getAttributesText(), "(34) , Hidden, Archive");
  }
}

TEST_F(FatImages, EveryFileSavesIdenticalWithTimesAndReadOnly) {
  for (const char* name : kTreeImages) {
    SCOPED_TRACE(name);
    Opened o(image(name));
    ASSERT_TRUE(o.mounted);
    TempDir out;
    int files = 0;
    for (const auto& [path, item] : listAll(*o.volume)) {
      if (item->isContainer()) continue;
      const std::string target = out.file("f" + std::to_string(files++));
      EXPECT_EQ(saveItem(*item, target), item->size) << path;
      // The times first: reading the file moves its access time.
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      const time_t mtime = path == "README.TXT" ? 1577836798 : 1614834368;  // as touch set them
      EXPECT_EQ(st.st_mtime, mtime) << path;
      // mcopy -m gives the entry the source's day as access date; FAT keeps no time of it: noon.
      EXPECT_EQ(st.st_atime, mtime / 86400 * 86400 + 43200) << path;
      EXPECT_EQ((st.st_mode & 0222) == 0, path == "readonly.txt") << path;
      EXPECT_EQ(sha256(readFile(target)), sha256(readFile(tree(path)))) << path;
    }
    EXPECT_EQ(files, 48);
  }
}

TEST_F(FatImages, FragmentedFileSavesIdentical) {
  Opened o(image("frag.img"));
  ASSERT_TRUE(o.mounted);
  const auto items = listAll(*o.volume);
  ASSERT_EQ(items.count("D.BIN"), 1u);
  TFATVolumeItem* d = items.at("D.BIN");
  // D fills B's hole and goes on after C.
  uint32_t run = 0;
  o.volume->fat()->getContiguousRun(d->firstCluster, 100, 0, 0, run);
  EXPECT_EQ(run, 20u);
  EXPECT_EQ(d->firstCluster, items.at("A.BIN")->firstCluster + 10);
  TempDir out;
  EXPECT_EQ(saveItem(*d, out.file("D.BIN")), 51200);
  const std::string saved = readFile(out.file("D.BIN"));
  EXPECT_EQ(sha256(saved), sha256(readFile(source("D.BIN"))));
  const auto fls = runFls(image("frag.img"));
  EXPECT_EQ(saved, icat(image("frag.img"), fls.at("D.BIN").inode, false));
  for (const char* n : {"A.BIN", "C.BIN"}) {
    EXPECT_EQ(saveItem(*items.at(n), out.file(n)), items.at(n)->size);
    EXPECT_EQ(readFile(out.file(n)), readFile(source(n))) << n;
  }
  // The kernel copy of a save takes D's pieces where they lie in the image.
  const vantrel::testing::TDataRunsSeen runs = vantrel::testing::checkDataRuns(*d);
  EXPECT_EQ(runs.bytes, 51200);
  EXPECT_GE(runs.runs, 2);
}

// A folder as the directory parser reads it: its label and every record,
// field by field.
std::string parsedFolder(TFATVolume& volume, uint32_t cluster, int64_t ofs) {
  TFATDirParser parser(&volume, volume.getAllocBlockSize(), cluster, cluster ? 0 : ofs, true, true);
  std::ostringstream out;
  out << "label " << parser.volumeLabel << " dot " << parser.dotCluster << " dotdot " << parser.dotDotCluster
      << " end " << parser.dirEndOfs << "\n";
  for (const TFATDirRecord& r : parser.records) {
    const TFATVolumeItem* item = r.item.get();
    out << r.index << " " << std::string(r.entry.begin(), r.entry.end()) << " ";
    if (item)
      out << item->Name << " " << item->firstCluster << " " << item->size << " " << item->isDeleted() << " "
          << item->isContainer() << " " << item->entryIndex << " " << item->dirCluster << " " << item->parentCluster;
    out << "\n";
  }
  return out.str();
}

// The parser keeps its buffers for the next one on the same thread: folders
// parsed one after another (a large one between small ones, in both orders)
// read as each does when parsed first on a thread of its own.
TEST_F(FatImages, FoldersParsedOneAfterAnotherReadAsFreshOnes) {
  for (const char* name : {"fat12.img", "fat32.img", "fat32k.img", "deleted.img"}) {
    SCOPED_TRACE(name);
    Opened o(image(name));
    ASSERT_TRUE(o.mounted);
    std::vector<std::pair<uint32_t, int64_t>> folders{{o.volume->rootDirCluster(), o.volume->rootDirOfs()}};
    for (const auto& [path, item] : listAll(*o.volume))
      if (item->isContainer() && item->firstCluster >= 2) folders.push_back({item->firstCluster, 0});
    ASSERT_GE(folders.size(), 3u);
    std::vector<std::string> fresh(folders.size());
    for (size_t i = 0; i < folders.size(); ++i)
      std::thread([&] { fresh[i] = parsedFolder(*o.volume, folders[i].first, folders[i].second); }).join();
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < folders.size(); ++k) {
        const size_t i = pass == 0 ? k : folders.size() - 1 - k;
        EXPECT_EQ(parsedFolder(*o.volume, folders[i].first, folders[i].second), fresh[i]) << "folder " << i;
      }
    }
  }
}

TEST_F(FatImages, DeletedEntriesAreListedAsFlsListsThem) {
  Opened o(image("deleted.img"));
  ASSERT_TRUE(o.mounted);
  const auto ours = listAll(*o.volume);
  const auto theirs = runFls(image("deleted.img"));
  std::set<std::string> ourDeleted;
  std::set<std::string> theirDeleted;
  for (const auto& [path, item] : ours)
    if (item->isDeleted()) ourDeleted.insert(path);
  for (const auto& [path, e] : theirs)
    if (e.deleted) theirDeleted.insert(path);
  EXPECT_EQ(ourDeleted, theirDeleted);
  for (const char* p : {"Reverse/deleted victim.bin", "Gone/gone contiguous.txt", "Old Folder",
                        "Old Folder/inner file one.txt", "Old Folder/Sub Folder", "Old Folder/Sub Folder/_NNER2.TXT"})
    EXPECT_EQ(ourDeleted.count(p), 1u) << p;
  EXPECT_TRUE(ours.at("Old Folder")->isContainer());
  std::set<std::string> ourLive;
  for (const auto& [path, item] : ours)
    if (!item->isDeleted()) ourLive.insert(path);
  EXPECT_EQ(ourLive, (std::set<std::string>{"Gone", "KEEP.TXT", "Overwritten", "Reverse", "Reverse/older live.bin",
                                            "newer live.bin"}));
}

TEST_F(FatImages, ContiguousDeletedFileSavesAsIcatRecoversIt) {
  Opened o(image("deleted.img"));
  ASSERT_TRUE(o.mounted);
  const auto items = listAll(*o.volume);
  TempDir out;
  TFATVolumeItem* gone = items.at("Gone/gone contiguous.txt");
  EXPECT_EQ(saveItem(*gone, out.file("gone")), 3000);
  const std::string saved = readFile(out.file("gone"));
  const auto fls = runFls(image("deleted.img"));
  EXPECT_EQ(sha256(saved), sha256(icat(image("deleted.img"), fls.at("Gone/gone contiguous.txt").inode, true)));
  EXPECT_EQ(saved, readFile(source("gone contiguous.txt")));
  // Deleted files in a deleted folder tree read too.
  EXPECT_EQ(saveItem(*items.at("Old Folder/inner file one.txt"), out.file("inner")), 10);
  EXPECT_EQ(readFile(out.file("inner")), readFile(source("inner file one.txt")));
  // A deleted file is read around live files' clusters: never copied by the kernel.
  EXPECT_EQ(vantrel::testing::checkDataRuns(*gone).runs, 0);
}

TEST_F(FatImages, ReverseLookupStepsOverOlderLiveFilesAndTheOptionTurnsItOff) {
  const std::string victim = readFile(source("deleted victim.bin"));
  const std::string older = readFile(source("older live.bin"));
  {
    LogCapture log;
    Opened o(image("deleted.img"));
    ASSERT_TRUE(o.mounted);
    const auto items = listAll(*o.volume);
    TempDir out;
    EXPECT_EQ(saveItem(*items.at("Reverse/deleted victim.bin"), out.file("victim")), 10240);
    EXPECT_EQ(readFile(out.file("victim")), victim);
    EXPECT_TRUE(log.has(TLogLevel::INFO, "CreateReverseLookupTable - done."));
    // A newer live file over the path of an older deleted one is not stepped over: its data took the place.
    EXPECT_EQ(saveItem(*items.at("Overwritten/old deleted.bin"), out.file("old")), 6144);
    const std::string old = readFile(source("old deleted.bin"));
    EXPECT_EQ(readFile(out.file("old")), readFile(source("newer live.bin")) + old.substr(2048));
  }
  TGeneralParams params(TRecoveryOption::DisableFATReverseLookupTable);
  LogCapture log;
  Opened o(image("deleted.img"), &params);
  ASSERT_TRUE(o.mounted);
  const auto items = listAll(*o.volume);
  TempDir out;
  EXPECT_EQ(saveItem(*items.at("Reverse/deleted victim.bin"), out.file("victim")), 10240);
  const std::string plain = readFile(out.file("victim"));
  EXPECT_EQ(plain, victim.substr(0, 4096) + older + victim.substr(4096, 4096));
  EXPECT_FALSE(log.contains("CreateReverseLookupTable"));
}

// The image file opened as the user opens one (for reading only) is the scan's
// source: a wipe of a deleted entry there is refused and answered as a
// failure, and the file stays byte for byte as it was.
TEST_F(FatImages, WipeOfADeletedEntryOnAnOpenedImageFileIsRefused) {
  const std::vector<uint8_t> original = fileBytes(image("deleted.img"));
  {
    Opened o(image("deleted.img"));
    ASSERT_TRUE(o.mounted);
    const auto items = listAll(*o.volume);
    TFATVolumeItem* victim = items.at("Reverse/deleted victim.bin");
    TWipeParams params(nullptr, 0);
    int32_t reported = -1;
    params.onItemReport = [&](TBaseObject*, TGeneralParams& p) { reported = static_cast<TWipeParams&>(p).itemError; };
    LogCapture log;
    EXPECT_NE(victim->wipe(params), 0);
    EXPECT_NE(reported, 0) << "the report row says failed";
    EXPECT_FALSE(victim->hasStatus(TVolumeItemStatus::WIPED));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "is read-only: refusing a writable open")) << log.dump();
    EXPECT_FALSE(log.contains("Wipe success")) << log.dump();
    EXPECT_EQ(params.itemsProcessed, 0);
  }
  EXPECT_TRUE(fileBytes(image("deleted.img")) == original);
}

TEST_F(FatImages, WipeOfADeletedLongNameEntryOnACopy) {
  std::vector<uint8_t> bytes = fileBytes(image("deleted.img"));
  const std::vector<uint8_t> original = bytes;
  InMemory m(bytes);
  ASSERT_TRUE(m.mounted);
  const auto items = listAll(*m.volume);
  TFATVolumeItem* victim = items.at("Reverse/deleted victim.bin");
  const int64_t at = victim->getEntryOffset();
  TWipeParams params(nullptr, 0);
  {
    LogCapture log;
    EXPECT_EQ(victim->wipe(params), 0);
    EXPECT_TRUE(log.has(TLogLevel::INFO, "FAT entry wipe: blk="));
    EXPECT_TRUE(log.has(TLogLevel::INFO, "FAT entriesWiped=3"));
    EXPECT_TRUE(log.has(TLogLevel::INFO, "Wipe success: entries written to disk."));
  }
  EXPECT_TRUE(victim->hasStatus(TVolumeItemStatus::WIPED));
  const std::vector<uint8_t>& after = m.disk->bytes();
  // The short entry and its two long-name entries: 0xE5 kept, bytes 1 to 31 cleared; nothing else changed.
  for (int64_t k = 0; k < 3; ++k) {
    const int64_t e = at - 32 * k;
    EXPECT_EQ(after[e], 0xE5);
    EXPECT_TRUE(std::all_of(after.begin() + e + 1, after.begin() + e + 32, [](uint8_t x) { return x == 0; }));
    std::fill(bytes.begin() + e + 1, bytes.begin() + e + 32, 0);
  }
  EXPECT_TRUE(after == bytes);

  // The wiped copy, read by fls: the name is gone, the other deleted entries are still there.
  TempDir dir;
  writeFile(dir.file("wiped.img"), std::string(after.begin(), after.end()));
  const auto fls = runFls(dir.file("wiped.img"));
  EXPECT_EQ(fls.count("Reverse/deleted victim.bin"), 0u);
  EXPECT_EQ(fls.count("Gone/gone contiguous.txt"), 1u);
  EXPECT_EQ(fls.count("Reverse/older live.bin"), 1u);

  // A live file goes to the wipe of the running system: the image stays as it was.
  LogCapture log;
  TWipeParams liveParams(nullptr, 0);
  items.at("KEEP.TXT")->wipe(liveParams);
  EXPECT_TRUE(log.contains("wiping item with OS methods"));
  EXPECT_TRUE(m.disk->bytes() == bytes);
  // The fixture itself is untouched.
  EXPECT_TRUE(fileBytes(image("deleted.img")) == original);
}

// ---------------------------------------------------------------------------
// Damaged images: no crash, no hang, a clear line in the log

TEST_F(FatImages, DirectoryChainMadeIntoACycle) {
  std::vector<uint8_t> bytes = fileBytes(image("fat12.img"));
  uint32_t first = 0;
  {
    InMemory m(bytes);
    ASSERT_TRUE(m.mounted);
    const auto items = listAll(*m.volume);
    first = items.at("MANY")->firstCluster;
    // MANY's first cluster holds 32 entries and no end entry; it now leads back to itself.
    patchFatEntry(bytes, *m.volume, first, first);
  }
  InMemory m(bytes);
  ASSERT_TRUE(m.mounted);
  LogCapture log;
  const auto items = listAll(*m.volume);
  int files = 0;
  for (const auto& [path, item] : items)
    if (path.rfind("MANY/", 0) == 0) ++files;
  EXPECT_EQ(files, 30);
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "directory chain comes back to cluster " + std::to_string(first)));
}

TEST_F(FatImages, ClusterBeyondTheDisk) {
  std::vector<uint8_t> bytes = fileBytes(image("fat12.img"));
  {
    InMemory m(bytes);
    const auto items = listAll(*m.volume);
    TFATVolumeItem* big = items.at("Level One/Level Two/big random.bin");
    // The chain's third link points far past the end of the image.
    uint32_t c = big->firstCluster;
    c = m.volume->fat()->getEntry(c);
    patchFatEntry(bytes, *m.volume, c, 0xF00);
  }
  InMemory m(bytes);
  ASSERT_TRUE(m.mounted);
  const auto items = listAll(*m.volume);
  TFATVolumeItem* big = items.at("Level One/Level Two/big random.bin");
  LogCapture log;
  TempDir out;
  EXPECT_EQ(saveItem(*big, out.file("big")), 2048);  // the two clusters before the bad link
  // The link past the last cluster ends the chain; nothing past the image is read.
  EXPECT_TRUE(log.has(TLogLevel::INFO, "readFileAt error: cannot get cluster for data offset: 2048"));
  EXPECT_FALSE(log.has(TLogLevel::ERROR, "cannot read ofs="));
  EXPECT_EQ(readFile(out.file("big")), readFile(tree("Level One/Level Two/big random.bin")).substr(0, 2048));
}

TEST_F(FatImages, TruncatedImage) {
  const std::vector<uint8_t> full = fileBytes(image("fat16.img"));
  int64_t cut = 0;
  {
    InMemory m(full);
    const auto items = listAll(*m.volume);
    TFATVolumeItem* big = items.at("Level One/Level Two/big random.bin");
    cut = big->getDataOffset() * 512 + 100000 + 300;  // inside the file, off any block boundary
  }
  TempDir dir;
  writeFile(dir.file("cut.img"), std::string(full.begin(), full.begin() + cut));
  LogCapture log;
  Opened o(dir.file("cut.img"));
  ASSERT_TRUE(o.mounted);
  const auto items = listAll(*o.volume);
  TFATVolumeItem* big = items.at("Level One/Level Two/big random.bin");
  TempDir out;
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  const int64_t got = saveItem(*big, out.file("big"));
  // What lies on the image up to its last whole block comes back; the rest,
  // inside the volume but past the image's end, as zeros counted unread (a
  // fragmented file's later pieces may lie before the cut again).
  const int64_t expected = (cut / 512) * 512 - big->getDataOffset() * 512;
  EXPECT_EQ(got, big->size);
  const std::string saved = readFile(out.file("big"));
  EXPECT_EQ(saved.substr(0, expected), readFile(tree("Level One/Level Two/big random.bin")).substr(0, expected));
  EXPECT_EQ(saved.find_first_not_of('\0', static_cast<size_t>(expected)), std::string::npos);
  EXPECT_GE(UnreadBytesOnThisThread() - unreadBefore, big->size - expected);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "cannot read ofs="));
  // The runs a save has the kernel copy lie on the image: the file's whole
  // clusters before the cut (it had none: its run reached past the end), the
  // rest is left to the reads.
  const int64_t clusterSize = o.volume->getAllocBlockSize();
  EXPECT_EQ(vantrel::testing::checkDataRuns(*big).bytes, (cut - big->getDataOffset() * 512) / clusterSize * clusterSize);
  // A file that lies wholly before the cut still saves whole and unread
  // nothing; one after it as zeros, every byte counted unread.
  for (const auto& [path, item] : items) {
    if (item->isContainer()) continue;
    const int64_t start = item->getDataOffset() * 512;
    const int64_t before = UnreadBytesOnThisThread();
    const int64_t saved = saveItem(*item, out.file("any"));
    if (start + item->size <= (cut / 512) * 512) {
      EXPECT_EQ(saved, item->size) << path;
      EXPECT_EQ(UnreadBytesOnThisThread(), before) << path;
    } else if (start >= cut) {
      EXPECT_EQ(saved, item->size) << path;
      EXPECT_EQ(readFile(out.file("any")).find_first_not_of('\0'), std::string::npos) << path;
      EXPECT_GE(UnreadBytesOnThisThread() - before, item->size) << path;
    }
  }

  // Cut inside the tables: the volume mounts from its boot sector, lists nothing, reads nothing.
  writeFile(dir.file("tiny.img"), std::string(full.begin(), full.begin() + 4096));
  LogCapture tinyLog;
  Opened tiny(dir.file("tiny.img"));
  ASSERT_TRUE(tiny.mounted);
  EXPECT_TRUE(listAll(*tiny.volume).empty());
  EXPECT_TRUE(tinyLog.has(TLogLevel::WARNING, "error reading directory at ofs"));
}

TEST_F(FatImages, FourKibibyteDiskBlocks) {
  // The 4096-byte-sector volume on a disk of 4096-byte blocks.
  Opened o(image("fat32k.img"), nullptr, 4096);
  ASSERT_TRUE(o.mounted);
  EXPECT_EQ(o.volume->Name, "VANTREL4K");
  const auto items = listAll(*o.volume);
  TempDir out;
  const std::string path = "Level One/Level Two/big random.bin";
  EXPECT_EQ(saveItem(*items.at(path), out.file("big")), 300000);
  EXPECT_EQ(readFile(out.file("big")), readFile(tree(path)));
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(FatImages, RegisteredReaderAutomountsAnImage) {
  ClearFileSystemRegistry();
  InitItemStatusNames();
  {
    LogCapture log;
    fat::registerFS();
    fat::registerFS();
    EXPECT_TRUE(log.has(TLogLevel::DEBUG, "fat: registerFS"));
  }
  ASSERT_EQ(ItemStatusNames().size(), 17u);
  EXPECT_EQ(ItemStatusNames()[16], "FAT_HIGHCLUSRECONSTRUCTED");

  TRawFileDisk disk(image("fat16.img"));
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(&disk, true, kind, volume, true));
  EXPECT_EQ(kind, fsFAT);
  ASSERT_NE(dynamic_cast<TFATVolume*>(volume.get()), nullptr);
  EXPECT_EQ(volume->Name, "VANTREL16");
  volume.reset();
  disk.close();

  // Not a FAT volume: nothing mounts.
  TempDir dir;
  writeFile(dir.file("zeros.img"), std::string(1 << 20, '\0'));
  TRawFileDisk zeros(dir.file("zeros.img"));
  EXPECT_FALSE(mounter.automount(&zeros, true, kind, volume, true));
  EXPECT_EQ(kind, fsNone);
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}

// ---------------------------------------------------------------------------
// A session store keeps the tree as FAT items

namespace {
std::unique_ptr<TDataManagerObject> makeFatVolume(TBaseObject* owner) {
  return std::make_unique<TFATVolume>(dynamic_cast<TDisk*>(owner), nullptr);
}
}  // namespace

TEST_F(FatImages, TreeRoundTripsThroughAScanStore) {
  Opened o(image("deleted.img"));
  ASSERT_TRUE(o.mounted);
  const auto items = listAll(*o.volume);
  ASSERT_GT(items.size(), 10u);
  TempDir dir;
  TFileScanDataManager store(6);
  store.SetFileName(dir.file("fat.dat"));
  store.CreateStore(scanDeletedFiles, false);
  store.CreateList(0, 0, 4, "volume");
  o.volume->SetStorable(true);
  TDataManagerObject::WriteToDataManager(o.volume.get(), store, 0, 0);

  std::unique_ptr<TDataManagerObject> object = std::make_unique<TFATVolume>(o.disk.get(), nullptr);
  auto* back = static_cast<TFATVolume*>(object.get());
  back->SetStorable(true);
  TDataManagerObject::ReadFromDataManager(object, &makeFatVolume, o.disk.get(), store, 0, 0);
  store.CloseStore();
  ASSERT_NE(back->RootItem(), nullptr);
  EXPECT_TRUE(back->RootItem()->IsEqual(*o.volume->RootItem()));
  auto* victim = dynamic_cast<TFATVolumeItem*>(back->RootItem()->findChild("Reverse")->findChild("deleted victim.bin"));
  ASSERT_NE(victim, nullptr);
  EXPECT_TRUE(victim->isDeleted());
  EXPECT_EQ(victim->firstCluster, items.at("Reverse/deleted victim.bin")->firstCluster);
  EXPECT_EQ(victim->created, items.at("Reverse/deleted victim.bin")->created);
}

// ---------------------------------------------------------------------------
// Two threads read one volume at once (a save on the worker, a viewer on the UI thread).

TEST_F(FatImages, TwoThreadsReadOneVolume) {
  // As the engine reads a source: through the block cache, which serialises the disk's reads.
  TRawFileDisk raw(image("frag.img"));
  ASSERT_TRUE(raw.open(false));
  TCachedDisk cache(&raw, 1 << 20, 64 * 1024);
  TFATVolume volume(&cache, nullptr);
  ASSERT_TRUE(volume.mount(true, true));
  const auto items = listAll(volume);
  auto readAll = [](TVolumeItem* item, int32_t piece) {
    std::string out;
    std::vector<uint8_t> buf(static_cast<size_t>(piece));
    for (int64_t ofs = 0; ofs < item->getSize();) {
      const int32_t n = item->readFileAt(buf.data(), piece, ofs);
      if (n <= 0) break;
      out.append(buf.begin(), buf.begin() + n);
      ofs += n;
    }
    return out;
  };
  const std::string d = readFile(source("D.BIN"));
  const std::string a = readFile(source("A.BIN"));
  bool okD = true;
  bool okA = true;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) okD = okD && readAll(items.at("D.BIN"), 1500) == d;
  });
  for (int i = 0; i < 50; ++i) okA = okA && readAll(items.at("A.BIN"), 700) == a;
  worker.join();
  EXPECT_TRUE(okD);
  EXPECT_TRUE(okA);
  raw.close();
}
