// Needs root (the fixtures are written through loop devices and FUSE
// mounts, and the saves go onto loop-mounted volumes): names typed in other
// scripts than ASCII ("Résumé – 2026.docx", "Отчёт.pdf", "写真 001.jpg",
// emoji, a decomposed "é", names of 255 UTF-16 units or 255 UTF-8 bytes,
// the characters Windows reserves, leading and trailing blanks and dots,
// names alike but for case, bytes that are no UTF-8), written and partly
// deleted by each writer (tests/fixtures/names_writers.sh; names_kernel.sh
// and names_hfs_kernel.sh for the kernel's vfat, exfat, ntfs3 and hfsplus
// drivers under QEMU). The volume
// the program opens lists each live name and each deleted one as fls does,
// path for path with icat's bytes; the search finds a file by a part of its
// name; a save into a folder, or onto an exFAT or NTFS stick, makes each
// file once with its bytes under the name the save's rules give it, and
// nothing outside the destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "quietenginetestutil.h"
#include "quietscantestutil.h"
#include "savetestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using vantrel::testing::TempDir;
using vantrel::unixkit::Tree;

struct Writer {
  const char* script;  // of tests/fixtures/
  const char* image;
  bool deletedListed;  // the volume lists deleted names in their folders (ext4 lists deleted inodes elsewhere)
};
const Writer kWriters[] = {
    {"names_writers.sh", "ext4-mke2fs.img", false},
    {"names_writers.sh", "ext4-kernel.img", false},
    {"names_writers.sh", "fat32-mtools.img", true},
    {"names_writers.sh", "exfat-fuse.img", true},
    {"names_writers.sh", "ntfs-3g.img", true},
    {"names_writers.sh", "joliet-xorriso.iso", false},
    {"names_writers.sh", "joliet-genisoimage.iso", false},
    {"names_writers.sh", "hfsplus-xorriso.iso", false},
    // Written by the kernel's drivers under QEMU; left out without the
    // shared image maker (the script ends with 77 then).
    {"names_kernel.sh", "vfat-utf8.img", true},
    {"names_kernel.sh", "vfat-iocharset.img", true},
    {"names_kernel.sh", "exfat.img", true},
    {"names_kernel.sh", "ntfs3.img", true},
    {"names_hfs_kernel.sh", "hfsplus.img", false},
    {"names_hfs_kernel.sh", "hfsx.img", false},
};

// The writer's image, built once; empty when it cannot be (a failure is
// noted unless the image maker of the kernel writers is absent). The
// scripts take their trees from names_common.sh: its text is part of the
// name, so a changed tree builds afresh.
std::string imageOf(const Writer& w) {
  static const std::string common = std::to_string(std::hash<std::string>{}(
      vantrel::unixkit::readWholeFile(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/names_common.sh")));
  const auto& built = vantrel::testing::scriptFixturesOnce(w.script, std::string("names-") + w.script + "-" + common);
  if (built.failure.find("failed (77)") != std::string::npos) return {};
  EXPECT_TRUE(built.failure.empty()) << built.failure;
  return built.failure.empty() ? built.dir + "/" + w.image : std::string();
}

// The writers whose images could be built, each with its image; a failed
// build is noted under the writer's name and the writer left out. With
// onlyDeletedListed, the writers whose volumes list deleted names in their
// folders only (the others' images are not built).
struct Built {
  const Writer& w;
  std::string image;
};
std::vector<Built> builtWriters(bool onlyDeletedListed = false) {
  std::vector<Built> built;
  for (const Writer& w : kWriters) {
    if (onlyDeletedListed && !w.deletedListed) continue;
    SCOPED_TRACE(w.image);
    std::string image = imageOf(w);
    if (!image.empty()) built.push_back({w, std::move(image)});
  }
  return built;
}

// What fls lists of the volume: the live files and folders with icat's
// bytes, and the paths of deleted names. Left out: the file system's own
// ($MFT, $FAT1, their streams, the FAT label entry, the HFS Plus private
// folder of hard links, which stays hidden as the Finder hides it),
// lost+found, and the entries of unknown type ("-/r") that fls adds for an
// NTFS name longer than its buffer, cut inside a character.
struct Oracle {
  Tree live;
  std::set<std::string> deleted;
};
// fls's and icat's options for the image: the HFS Plus volume of a hybrid
// disc lies where its header says (1024 bytes before the header).
std::vector<std::string> flsOptions(const std::string& image) {
  if (image.find("hfsplus") == std::string::npos) return {};
  const std::string disc = vantrel::unixkit::readWholeFile(image);
  const size_t header = disc.find(std::string("H+\0\x04", 4));
  EXPECT_NE(header, std::string::npos);
  return {"-f", "hfs", "-o", std::to_string((header - 1024) / 512)};
}

Oracle readOracle(const std::string& image) {
  Oracle oracle;
  std::vector<std::string> fls = {"fls", "-r", "-p"}, icat = {"icat"};
  for (const std::string& option : flsOptions(image)) {
    fls.push_back(option);
    icat.push_back(option);
  }
  fls.push_back(image);
  icat.push_back(image);
  std::istringstream lines(vantrel::unixkit::toolOutput(fls));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 4) continue;
    const std::string head = line.substr(0, tab), path = line.substr(tab + 1);
    if (path[0] == '$' || path.rfind("lost+found", 0) == 0 || path.find("(Volume Label Entry)") != std::string::npos ||
        path.find("HFS+ Private Data") != std::string::npos)
      continue;
    if (head.find(" * ") != std::string::npos) {
      oracle.deleted.insert(path);
      continue;
    }
    if (head[0] == '-') continue;
    vantrel::unixkit::TreeEntry& e = oracle.live[path];
    e.folder = head[0] == 'd';
    if (e.folder) continue;
    const std::string address = head.substr(head.rfind(' ') + 1, head.rfind(':') - head.rfind(' ') - 1);
    std::vector<std::string> args = icat;
    args.push_back(address.substr(0, address.find('-')));
    const std::string data = vantrel::unixkit::toolOutput(args);
    e.size = static_cast<int64_t>(data.size());
    e.sha256 = vantrel::unixkit::sha256Of(data);
  }
  return oracle;
}

// readOracle once per image: icat for every file takes a while.
const Oracle& oracleOf(const std::string& image) {
  static std::map<std::string, Oracle> read;
  auto it = read.find(image);
  if (it == read.end()) it = read.emplace(image, readOracle(image)).first;
  return it->second;
}

// The Joliet record of edges/ whose name, cut to the 103 characters Joliet
// holds, starts with "長長長" (fls lists no name that long): its name in
// UTF-8 and its bytes, read from the disc by the record's extent.
void addLongJolietName(const std::string& image, Tree& tree) {
  const std::string disc = vantrel::unixkit::readWholeFile(image);
  const std::string start("\x95\x77\x95\x77\x95\x77", 6);  // 長長長 in UTF-16BE
  const size_t at = disc.find(start);
  ASSERT_NE(at, std::string::npos);
  const size_t record = at - 33;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(disc[record + i])); };
  std::u16string units;
  for (uint32_t i = 0; i + 1 < byte(32); i += 2) units += static_cast<char16_t>(byte(33 + i) << 8 | byte(34 + i));
  std::string name;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c < 0x80) {
      name += static_cast<char>(c);
    } else if (c < 0x800) {
      name += static_cast<char>(0xC0 | c >> 6);
      name += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      name += static_cast<char>(0xE0 | c >> 12);
      name += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      name += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      name += static_cast<char>(0xF0 | c >> 18);
      name += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      name += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      name += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  const uint32_t extent = byte(2) | byte(3) << 8 | byte(4) << 16 | byte(5) << 24;
  const uint32_t size = byte(10) | byte(11) << 8 | byte(12) << 16 | byte(13) << 24;
  vantrel::unixkit::TreeEntry& e = tree["edges/" + name];
  e.size = size;
  e.sha256 = vantrel::unixkit::sha256Of(disc.substr(static_cast<size_t>(extent) * 2048, size));
}

// What each writer's volume lists: fls's live tree, with the Joliet names
// fls leaves out, and (when numbered) the NTFS name alike but for letter
// case to another in its folder numbered, as the README says the listing
// numbers it; a save onto a case-sensitive folder gives it back its own.
Tree expectedListing(const std::string& image, bool numbered) {
  Tree tree = oracleOf(image).live;
  if (image.find("joliet") != std::string::npos) addLongJolietName(image, tree);
  if (numbered && image.find("ntfs") != std::string::npos) {
    auto it = tree.find("edges/CASE \xC3\x84.txt");
    EXPECT_NE(it, tree.end());
    if (it != tree.end()) {
      tree["edges/CASE \xC3\x84_0001.txt"] = it->second;
      tree.erase(it);
    }
  }
  return tree;
}

// What the volume lists below the item, read once as the views read it
// (a folder whose children were read is not read again): the live files
// and folders with their bytes, and the paths of deleted items.
struct Listing {
  Tree live;
  std::set<std::string> deleted;
};
void listBelow(TVolumeItem* item, Listing& out, const std::string& prefix = "", int depth = 0) {
  ASSERT_LT(depth, 16) << prefix;
  if (item->children.count() == 0) item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    const std::string path = prefix + child->getName();
    if (depth == 0 && child->getName() == "lost+found") continue;
    if (child->isDeleted()) {
      EXPECT_TRUE(out.deleted.insert(path).second) << "listed twice: " << path;
    } else {
      EXPECT_EQ(out.live.count(path), 0u) << "listed twice: " << path;
      vantrel::unixkit::TreeEntry& e = out.live[path];
      e.folder = child->isContainer();
      if (!e.folder) {
        bool ok = false;
        const std::string data = vantrel::unixkit::readItem(child, ok);
        EXPECT_TRUE(ok) << "short read of " << path;
        e.size = child->getFileSize();
        e.sha256 = vantrel::unixkit::sha256Of(data);
      }
    }
    if (child->isContainer()) listBelow(child, out, path + "/", depth + 1);
  }
}

class NameWriters : public QuietEngineTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the loop devices and FUSE mounts of the fixtures";
    QuietEngineTest::SetUp();
  }
  // The image's volume opened as the disk list opens an image; its root.
  TVolumeItem* open(const std::string& image) {
    TDisk*& disk = disks[image];  // the disk list takes an image once
    if (!disk) disk = manager.addImageDisk(image, true, false);
    if (!disk) return nullptr;
    // The HFS Plus volume of a hybrid disc: the partition its Apple map lists.
    TDisk* volume = disk;
    if (image.find("hfsplus-xorriso") != std::string::npos) {
      EXPECT_EQ(disk->getPartitionCount(), 1);
      if (disk->getPartitionCount() > 0) volume = disk->getPartition(0);
    }
    if (!engine.setDisk(volume)) return nullptr;
    engine.openDiskAsVolume(true, true);
    return engine.getRootItem();
  }
  std::map<std::string, TDisk*> disks;
};

TEST_F(NameWriters, EveryLiveNameIsListedAsFlsListsIt) {
  for (const auto& [w, image] : builtWriters()) {
    SCOPED_TRACE(w.image);
    vantrel::unixkit::ImageUnchanged unchanged(image);
    LogCapture log;
    TVolumeItem* root = open(image);
    ASSERT_NE(root, nullptr);
    const Tree oracle = expectedListing(image, true);
    EXPECT_GT(oracle.size(), 12u);
    Listing ours;
    listBelow(root, ours);
    const std::string diff = vantrel::unixkit::compareTrees(ours.live, oracle);
    EXPECT_TRUE(diff.empty()) << diff;
    // The names the writer deleted, where the volume lists them in their
    // folders, as fls reads them.
    if (w.deletedListed) EXPECT_EQ(ours.deleted, oracleOf(image).deleted);
    EXPECT_EQ(log.problems(), "");
  }
}

// The search finds a file by a part of its name, as its bytes are: the
// paths fls lists whose last part holds the keyword (no letters outside
// ASCII folded, no normalisation: the decomposed "é" is found by its own
// bytes only).
TEST_F(NameWriters, TheSearchFindsAFileByAPartOfItsName) {
  const char* keywords[] = {"Отч", "写真", "ésumé", "2026 –", "e\xCC\x81", "Ελλη", "📷", "Ω", "夏", "Ünïcödé", "üüü"};
  for (const auto& [w, image] : builtWriters()) {
    SCOPED_TRACE(w.image);
    TVolumeItem* root = open(image);
    ASSERT_NE(root, nullptr);
    const Oracle& oracle = oracleOf(image);
    size_t hits = 0;
    for (const char* keyword : keywords) {
      SCOPED_TRACE(keyword);
      std::set<std::string> want;
      for (const auto& [path, e] : oracle.live)
        if (path.substr(path.rfind('/') + 1).find(keyword) != std::string::npos) want.insert(path);
      std::set<std::string> got = searchPaths(keyword, root);
      // A search may list deleted items the volume shows; the live ones are fls's.
      for (auto it = got.begin(); it != got.end();)
        it = oracle.deleted.count(*it) ? got.erase(it) : std::next(it);
      EXPECT_EQ(got, want);
      hits += got.size();
    }
    EXPECT_GE(hits, 6u);
  }
}

// The name a save gives a name of the source, as the README and
// MakeSafeFileName's header tell: the characters Windows reserves, NUL and
// blanks become "_", "(" and ")" become "[" and "]", and a name longer than
// 255 bytes is cut at a character to fit, keeping an extension of up to 32
// bytes.
std::string savedName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (std::strchr("/:?\\*<>|\" ", c) || c == '\0') out += '_';
    else if (c == '(') out += '[';
    else if (c == ')') out += ']';
    else out += c;
  }
  if (out.size() <= 255) return out;
  const size_t dot = out.rfind('.');
  const std::string extension = dot != std::string::npos && dot > 0 && out.size() - dot <= 32 ? out.substr(dot) : "";
  size_t cut = 255 - extension.size();
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + extension;
}

std::string savedPath(const std::string& path) {
  std::string out, part;
  std::istringstream parts(path);
  while (std::getline(parts, part, '/')) out += (out.empty() ? "" : "/") + savedName(part);
  return out;
}

// Saves every item of the root into the folder (made by the save); the
// save's error count.
int32_t saveRoot(TVolumeItem* root, const std::string& folder) {
  root->addChildren(0);
  TVolumeItemList list;
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
    if (!root->getChild(i, true)->isDeleted() && root->getChild(i, true)->getName() != "lost+found")
      list.push(root->getChild(i, true));
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
  save.destinationFolder = folder;
  save.recursive = true;
  save.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };  // yes to all: nothing is met twice
  save.onDiskFull = [](TBaseObject*, TGeneralParams&) { return 1; };      // cancel
  saveItemList(list, save);
  return save.errorCounter;
}

// The names in a folder: nothing but the destination beside it.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The files a save wrote below the folder (folders only through the paths).
Tree savedFiles(const std::string& folder) {
  Tree files;
  for (const auto& [path, e] : vantrel::unixkit::manifestOfFolder(folder))
    if (!e.folder) {
      files[path] = e;
      files[path].mtime = 0;
    }
  return files;
}

// A save into a folder on the disk the tests run on (ext4 or tmpfs): each
// live file once, with its bytes, under its name made safe; nothing beside
// the destination.
TEST_F(NameWriters, ASaveIntoAFolderMakesEachFileOnceUnderItsSafeName) {
  for (const auto& [w, image] : builtWriters()) {
    SCOPED_TRACE(w.image);
    TVolumeItem* root = open(image);
    ASSERT_NE(root, nullptr);
    // A deleted file the volume lists in its folder is saved with it, its
    // bytes as they are now.
    Tree want;
    for (const auto& [path, e] : expectedListing(image, false))
      if (!e.folder) want[savedPath(path)] = e;
    if (w.deletedListed)
      for (const std::string& path : oracleOf(image).deleted) want[savedPath(path)];
    EXPECT_GT(want.size(), 10u);
    TempDir tmp;
    LogCapture log;
    EXPECT_EQ(saveRoot(root, tmp.path + "/out"), 0);
    const std::string diff = vantrel::unixkit::compareTrees(savedFiles(tmp.path + "/out"), want);
    EXPECT_TRUE(diff.empty()) << diff;
    EXPECT_EQ(namesIn(tmp.path), std::vector<std::string>{"out"});
    EXPECT_EQ(log.problems(), "");
  }
}

// A volume made and mounted by a shell command (IMG and MNT stand for its
// image and mount point), unmounted and its loop devices freed however the
// checks end.
class Destination {
 public:
  Destination(const std::string& folder, const std::string& make)
      : image_(folder + "/stick.img"), mnt_(folder + "/mnt") {
    fs::create_directories(mnt_);
    { std::ofstream(image_, std::ios::binary); }
    fs::resize_file(image_, 64 << 20);
    mounted_ = shell(make) == 0;
  }
  ~Destination() {
    if (mounted_) EXPECT_EQ(shell("umount MNT"), 0);
    shell("losetup -j IMG | cut -d: -f1 | xargs -r -n1 losetup -d");
  }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& mnt() const { return mnt_; }

 private:
  int shell(std::string command) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"IMG", image_}, {"MNT", mnt_}})
      for (size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
    return runTool({"sh", "-c", command});
  }
  std::string image_, mnt_;
  bool mounted_ = false;
};

// A save onto a stick formatted by Windows: exFAT through exfat-fuse, NTFS
// through ntfs-3g with windows_names as desktops mount it (this kernel has
// no FAT driver). Each live file comes out once with its bytes under a name
// the destination took, and the save counts no error.
TEST_F(NameWriters, ASaveOntoAStickMakesEachFileOnce) {
  struct Stick {
    const char* what;
    const char* make;
  };
  const Stick sticks[] = {
      {"exFAT", "mkfs.exfat IMG >/dev/null && mount.exfat-fuse -o quiet $(losetup -f --show IMG) MNT >/dev/null"},
      {"NTFS", "mkntfs -F -Q -q IMG >/dev/null 2>&1 && ntfs-3g -o windows_names $(losetup -f --show IMG) MNT"},
  };
  const std::vector<Built> built = builtWriters();
  for (const Stick& stick : sticks)
  for (const auto& [w, image] : built) {
    SCOPED_TRACE(stick.what);
    SCOPED_TRACE(w.image);
    TVolumeItem* root = open(image);
    ASSERT_NE(root, nullptr);
    TempDir tmp;
    Destination destination(tmp.path, stick.make);
    ASSERT_TRUE(destination.mounted());
    LogCapture log;
    EXPECT_EQ(saveRoot(root, destination.mnt() + "/out"), 0) << log.problems();
    // Every file's bytes once: the live ones as icat reads them.
    std::multiset<std::string> want, got;
    for (const auto& [path, e] : expectedListing(image, false))
      if (!e.folder) want.insert(e.sha256);
    for (const auto& [path, e] : savedFiles(destination.mnt() + "/out")) got.insert(e.sha256);
    for (const std::string& sha : want) EXPECT_EQ(got.count(sha), want.count(sha));
    // The deleted files the volume lists in their folders come out with them.
    const size_t deleted = w.deletedListed ? oracleOf(image).deleted.size() : 0;
    EXPECT_EQ(got.size(), want.size() + deleted);
    // Bytes that are no UTF-8 take U+FFFD, as the name is shown.
    if (std::string(w.image).rfind("ext4", 0) == 0)
      for (const char* name : {"bad\xEF\xBF\xBD\xEF\xBF\xBD.bin", "\xEF\xBF\xBDt\xEF\xBF\xBD_latin1.txt"})
        EXPECT_TRUE(fs::exists(destination.mnt() + "/out/edges/" + name)) << name;
    EXPECT_EQ(namesIn(destination.mnt()), std::vector<std::string>{"out"});
  }
}


// A deleted-files scan of each volume whose writer leaves deleted names in
// their folders: every name fls reads as deleted is among the deleted
// files the scan lists, at its path below the scan's volume folder.
TEST_F(NameWriters, ADeletedFilesScanListsTheDeletedNames) {
  for (const auto& [w, image] : builtWriters(true)) {
    SCOPED_TRACE(w.image);
    LogCapture log;
    ASSERT_NE(open(image), nullptr);
    engine.FScanType = scanDeletedFiles;
    engine.doScan();
    EXPECT_EQ(log.problems(), "");
    TVolumeItem* top = engine.getRootItem();
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(top->children.count(), 1u);
    Listing found;
    listBelow(top->children.get(0), found);
    for (const std::string& path : oracleOf(image).deleted) EXPECT_EQ(found.deleted.count(path), 1u) << path;
  }
}

}  // namespace
}  // namespace enginetest
