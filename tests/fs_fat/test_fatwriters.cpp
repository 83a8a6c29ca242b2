// FAT volumes of other formatters than mkfs.fat (tests/fixtures/
// fat_writers.sh): mtools' mformat (FAT12, FAT16, FAT32; one FAT copy, odd
// reserved-sector counts, 2048-byte sectors, a root folder of 16 entries;
// bare, behind mpartition's table and behind sfdisk's), busybox's mkdosfs,
// and FAT32 whose files the Linux kernel's vfat driver wrote. Each holds a
// folder of 1,600 long names, most beyond ASCII, a fragmented file, deleted
// files and a deleted folder tree. The Sleuth Kit is the oracle: fls for
// paths, kinds, deletion marks, sizes and times, tsk_recover for the bytes
// of every file it lists. The deleted-files and lost-files scans run on each
// image and on a copy without its boot sector, and the lost-volumes scan
// finds each volume once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scantype.h"
#include "fatscansession.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "tests/common/flsbody.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct WriterCase {
  const char* image;
  TFatType type;
  const char* label;
  int64_t clusterBytes;
  bool kernel;  // made by the kernel tools (skipped where they are absent)
  // Without its boot sector, the volume's table is found and a fragmented
  // file read through it: a FAT32 volume's through its backup boot sector; a
  // FAT12/16 table whose first block lists one-cluster files holds too few
  // links to be told from other data (a file, or a folder, in pieces is read
  // as if contiguous).
  bool tableFoundWithoutBootSector = true;
  // The script of tests/fixtures/ that builds the image.
  const char* script = "fat_writers.sh";
  // Without its boot sector the scans rebuild the volume. A FAT12/16 one of
  // clusters above 64 KiB (4 KiB sectors) is not: without a boot sector the
  // scans look for clusters of up to 128 disk blocks.
  bool rebuiltWithoutBootSector = true;
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.image; }

class FatWriterImages : public FatFamilyImages<WriterCase> {
 protected:
  void SetUp() override {
    FatFamilyImages<WriterCase>::SetUp();
    std::string error;
    dir_ = scriptFixtureDir(GetParam().script, &error);
    ASSERT_TRUE(error.empty()) << error;
    if (GetParam().kernel && ::access(image().c_str(), R_OK) != 0)
      GTEST_SKIP() << "the kernel-fixtures image maker is absent";
    first_ = std::stoll(readFile(dir_ + "/" + stem() + ".first"));
  }
  std::string stem() const {
    const std::string name = GetParam().image;
    return name.substr(0, name.find('.'));
  }
  std::string image() const { return dir_ + "/" + GetParam().image; }
  // The files the writer deleted and left whole: fls's path of each (a
  // deleted 8.3 name lost its first letter), with the source's bytes.
  std::map<std::string, std::string> recoverableDeleted() const {
    std::map<std::string, std::string> gone;
    std::istringstream list(readFile(dir_ + "/" + stem() + ".deleted"));
    std::set<std::string> sources;
    for (std::string line; std::getline(list, line);) sources.insert(line);
    // fls's name of a deleted 8.3 entry lost its first letter; match the rest.
    const auto sameButFirst = [](const std::string& a, const std::string& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0, seg = 0; i < a.size(); ++i) {
        const bool first = i == seg;
        if (a[i] == '/') seg = i + 1;
        if (!first && std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
          return false;
      }
      return true;
    };
    for (const auto& [path, e] : runFls(image(), first_)) {
      if (!e.deleted || e.folder) continue;
      for (const std::string& s : sources)
        if (sameButFirst(path, s)) gone[path] = readFile(dir_ + "/tree/" + s);
    }
    return gone;
  }
  std::string dir_;
  int64_t first_ = 0;
};

// fls's body file (-m): the times of each path, deleted ones marked.
struct FlsTimes {
  int64_t accessed = 0;
  int64_t modified = 0;
  int64_t created = 0;
};
std::map<std::string, FlsTimes> flsTimes(const std::string& image, int64_t first) {
  std::map<std::string, FlsTimes> out;
  const std::string body = unixkit::toolOutput({"fls", "-r", "-p", "-m", "/", "-o", std::to_string(first), image});
  for (const std::vector<std::string>& f : vantrel::testing::bodyFileRows(body)) {
    std::string path = f[1].substr(1);
    const std::string mark = " (deleted)";
    if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
      path.resize(path.size() - mark.size());
    if (path.empty() || path[0] == '$' || path.find("(Volume Label Entry)") != std::string::npos) continue;
    out[path] = {std::stoll(f[7]), std::stoll(f[8]), std::stoll(f[10])};
  }
  return out;
}

// The files tsk_recover writes out (-a: allocated ones; else the deleted
// ones), by path, with sizes and SHA-256.
unixkit::Tree tskRecovered(const std::string& image, int64_t first, bool allocated, const std::string& folder) {
  std::vector<std::string> args = {"tsk_recover", "-o", std::to_string(first)};
  if (allocated) args.push_back("-a");
  args.insert(args.end(), {image, folder});
  unixkit::toolOutput(args);
  unixkit::Tree tree = unixkit::manifestOfFolder(folder);
  for (auto it = tree.begin(); it != tree.end();) it = it->second.folder ? tree.erase(it) : std::next(it);
  return tree;
}

// Whether istat lists the sectors of the entry as one run.
bool sectorsContiguous(const std::string& image, int64_t first, uint64_t inode) {
  std::istringstream lines(
      unixkit::toolOutput({"istat", "-o", std::to_string(first), image, std::to_string(inode)}));
  bool inSectors = false;
  int64_t last = -1;
  for (std::string word; lines >> word;) {
    if (word == "Sectors:") {
      inSectors = true;
      continue;
    }
    if (!inSectors || word.find_first_not_of("0123456789") != std::string::npos) continue;
    const int64_t sector = std::stoll(word);
    if (sector == 0) continue;
    if (last >= 0 && sector != last + 1) return false;
    last = sector;
  }
  return true;
}

std::string dataOf(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out)) << item.Name;
  return out.text();
}

}  // namespace

// Opened as the program opens an image file: the label and type are the
// volume's; every path, live or deleted, is fls's with its kind, size and
// write, access and creation times; every live file's bytes are the ones
// tsk_recover writes, and a deleted one's the source's where the writer left
// it whole; the whole tree saves with each file's bytes and write
// time; the log holds no ERROR or WARNING line.
TEST_P(FatWriterImages, TreeTimesBytesAndSaveAsTheSleuthKitReadsThem) {
  const WriterCase& c = GetParam();
  // Empty files are left out of the listing by design.
  PathTable want = pathTable(runFls(image(), first_));
  ASSERT_EQ(want.count("docs/empty.txt"), 1u);
  want.erase("docs/empty.txt");
  ASSERT_GT(want.size(), 1600u);
  const auto times = flsTimes(image(), first_);
  TempDir dir;
  unixkit::Tree recovered = tskRecovered(image(), first_, true, dir.file("tsk"));
  recovered.erase("docs/empty.txt");
  ASSERT_GT(recovered.size(), 1600u);
  ProgramResources resources;
  LogCapture log;
  unixkit::ImageUnchanged unchanged(image());
  {
    ImageSession session(image());
    ASSERT_NE(session.volume, nullptr);
    ASSERT_NE(session.volume->fat(), nullptr);
    EXPECT_EQ(session.volume->fat()->fatType, c.type);
    EXPECT_EQ(session.volume->Name, c.label);
    EXPECT_EQ(session.volume->getAllocBlockSize(), c.clusterBytes);
    TVolumeItem* root = session.engine().getRootItem();
    ASSERT_NE(root, nullptr);
    const PathTable ours = mountedPathTable(root);
    EXPECT_TRUE(ours == want) << pathDifferences(ours, want);

    std::map<std::string, TFATVolumeItem*> items;
    collectMounted(root, "", items);
    // The access date is shown at noon of its day (fls: at midnight). The
    // Sleuth Kit adds the second of a creation time's hundredths only above
    // 100, where 100 is a whole second: the kernel writes such times.
    int timed = 0;
    std::ostringstream wrongTimes;
    for (const auto& [path, item] : items) {
      auto t = times.find(path);
      if (t == times.end()) continue;
      const FlsTimes& w = t->second;
      const bool createdOk = item->created == w.created || (c.kernel && item->created == w.created + 1);
      if (item->modified != w.modified || !createdOk ||
          item->accessed != (w.accessed ? w.accessed + 43200 : 0))
        wrongTimes << path << ": " << item->modified << " " << item->created << " " << item->accessed << " / "
                   << w.modified << " " << w.created << " " << w.accessed << "\n";
      ++timed;
    }
    EXPECT_GT(timed, 1600);
    EXPECT_EQ(wrongTimes.str().substr(0, 2000), "");

    // A deleted file the writer left whole reads whole where it is listed.
    for (const auto& [path, bytes] : recoverableDeleted()) {
      SCOPED_TRACE(path);
      ASSERT_EQ(items.count(path), 1u);
      EXPECT_TRUE(items.at(path)->isDeleted());
      EXPECT_TRUE(dataOf(*items.at(path)) == bytes);
    }

    unixkit::Tree live;
    for (const auto& [path, item] : items) {
      if (item->isDeleted() || item->isContainer()) continue;
      unixkit::TreeEntry& e = live[path];
      e.size = item->getFileSize();
      e.sha256 = unixkit::sha256Of(dataOf(*item));
    }
    unixkit::CompareOptions o;
    o.ids = false;
    o.times = false;
    EXPECT_EQ(unixkit::compareTrees(live, recovered, o), "");

    // The save of every live file and folder at the top: each live file with
    // its bytes and write time, under its name with blanks made underscores
    // (a folder's deleted entries are saved with it and left out here).
    const auto savedName = [](std::string path) {
      std::replace(path.begin(), path.end(), ' ', '_');
      return path;
    };
    const std::string saved = dir.file("saved");
    ASSERT_EQ(::mkdir(saved.c_str(), 0755), 0);
    for (uint32_t i = 0; i < root->children.count(); ++i) {
      TVolumeItem* child = root->children.get(i);
      if (!child->isDeleted()) {
        EXPECT_EQ(unixkit::saveTree(child, saved), 0) << child->Name;
      }
    }
    unixkit::Tree onDisk = unixkit::manifestOfFolder(saved);
    for (auto it = onDisk.begin(); it != onDisk.end();) it = it->second.folder ? onDisk.erase(it) : std::next(it);
    for (const auto& [path, item] : items)
      if (item->isDeleted()) onDisk.erase(savedName(path));
    unixkit::Tree wantSaved;
    for (const auto& [path, e] : recovered) {
      unixkit::TreeEntry& w = wantSaved[savedName(path)];
      w = e;
      w.mtime = times.count(path) ? times.at(path).modified : 0;
    }
    o.times = true;
    EXPECT_EQ(unixkit::compareTrees(onDisk, wantSaved, o), "");
  }
  const std::string problems = problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

namespace {

// Every item below a folder with its path, in a list: a path listed twice
// shows as two rows.
void rowsBelow(TVolumeItem* folder, const std::string& prefix, std::vector<std::pair<std::string, TVolumeItem*>>& out,
               int depth = 0) {
  if (depth > 24) return;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    out.emplace_back(path, item);
    if (item->isContainer()) rowsBelow(item, path, out, depth + 1);
  }
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// The deleted-files and the lost-files scan of the whole image, and of a copy
// whose volume lost its boot sector (a FAT32 volume keeps its backup): every
// file the writer deleted and left recoverable is listed once, under the
// name fls gives it, with its bytes; every live file is listed with its
// bytes; no item stands twice in one folder. The healthy image leaves no
// ERROR or WARNING line.
TEST_P(FatWriterImages, DeletedAndLostFilesScansFindEveryRecoverableFileOnce) {
  const WriterCase& c = GetParam();
  const std::map<std::string, std::string> gone = recoverableDeleted();
  ASSERT_GE(gone.size(), 4u);
  TempDir dir;
  unixkit::Tree live = tskRecovered(image(), first_, true, dir.file("tsk"));
  live.erase("docs/empty.txt");

  // A sparse copy: most of each image was never written.
  const std::string headless = dir.file("headless.img");
  std::string copied;
  ASSERT_EQ(vantrel::testing::runProgram({"cp", "--sparse=always", image(), headless}, copied), 0) << copied;
  {
    std::fstream f(headless, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(first_ * 512);
    f.write(std::string(512, '\0').data(), 512);
  }
  // Without a table a file, or a folder, in pieces is out of reach: which
  // ones are is The Sleuth Kit's word (the sectors istat lists).
  const std::map<std::string, FlsEntry> flsEntries = runFls(image(), first_);
  std::map<uint64_t, bool> contiguous;
  const auto contiguousOnDisk = [&](const std::string& path) {
    // Every folder on the way down, then the file.
    for (size_t cut = path.find('/');; cut = path.find('/', cut + 1)) {
      const auto it = flsEntries.find(path.substr(0, cut));
      if (it != flsEntries.end()) {
        const uint64_t inode = it->second.inode;
        if (!contiguous.count(inode)) contiguous[inode] = sectorsContiguous(image(), first_, inode);
        if (!contiguous[inode]) return false;
      }
      if (cut == std::string::npos) return true;
    }
  };
  ProgramResources resources;
  for (const bool zeroed : {false, true}) {
    if (zeroed && !c.rebuiltWithoutBootSector) continue;
    for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
      SCOPED_TRACE(std::string(zeroed ? "no boot sector, " : "") +
                   (type == scanDeletedFiles ? "deleted-files scan" : "lost-files scan"));
      LogCapture log;
      TRawFileDisk disk(zeroed ? headless : image());
      ASSERT_TRUE(disk.open(false));
      FatScanSession scan(&disk, type);
      ASSERT_TRUE(scan.attached);
      TVolumeItem* root = scan.engine.getRootItem();
      ASSERT_NE(root, nullptr);
      std::vector<std::pair<std::string, TVolumeItem*>> rows;
      rowsBelow(root, "", rows);
      std::map<std::string, int> seen;
      std::ostringstream twice;
      for (const auto& [path, item] : rows)
        if (++seen[path + "#" + std::to_string(item->getFirstCluster())] == 2) twice << path << "\n";
      EXPECT_EQ(twice.str().substr(0, 2000), "");
      // Each recoverable deleted file: one item of its name with its bytes,
      // marked deleted; where the boot sector is there, at fls's path (below
      // its deleted folders) under the volume's root.
      const auto endsWith = [](const std::string& p, const std::string& path) {
        return p.size() > path.size() && p.compare(p.size() - path.size() - 1, path.size() + 1, "/" + path) == 0;
      };
      for (const auto& [path, bytes] : gone) {
        SCOPED_TRACE(path);
        int named = 0;
        int whole = 0;
        for (const auto& [p, item] : rows) {
          if (item->isContainer() || baseName(p) != baseName(path)) continue;
          ++named;
          if (item->getFileSize() == static_cast<int64_t>(bytes.size()) && dataOf(*item) == bytes &&
              item->isDeleted() && (zeroed || endsWith(p, path)))
            ++whole;
        }
        EXPECT_EQ(whole, 1) << named << " of that name";
      }
      // Each live file: an item of its name with its bytes; where the boot
      // sector is there, at its path below the volume's root.
      std::map<std::string, std::vector<std::string>> liveByName;
      for (const auto& [path, e] : live) liveByName[baseName(path)].push_back(path);
      std::map<std::string, int> liveFound;
      for (const auto& [p, item] : rows) {
        if (item->isContainer() || item->isDeleted()) continue;
        auto named = liveByName.find(baseName(p));
        if (named == liveByName.end()) continue;
        const std::string sha = unixkit::sha256Of(dataOf(*item));
        for (const std::string& path : named->second) {
          if (live.at(path).sha256 == sha && (zeroed || endsWith(p, path))) ++liveFound[path];
        }
      }
      std::ostringstream missing;
      for (const auto& [path, e] : live)
        if (!liveFound.count(path) &&
            !(zeroed && !c.tableFoundWithoutBootSector && !contiguousOnDisk(path)))
          missing << path << "\n";
      EXPECT_EQ(missing.str().substr(0, 2000), "");
      scan.release();
      // Without its boot sector a volume whose table is found (a FAT32 one,
      // through its backup) is no damaged one either.
      if (!zeroed || c.tableFoundWithoutBootSector) {
        EXPECT_EQ(problemLines(log), "");
      }
    }
  }
}

// The lost-volumes scan of the whole image finds the one volume where it
// starts, under its label: a backup boot sector (busybox puts it at sector 3)
// or a partition table is no second one.
TEST_P(FatWriterImages, LostVolumesScanFindsTheOneVolume) {
  const WriterCase& c = GetParam();
  ProgramResources resources;
  LogCapture log;
  TRawFileDisk disk(image());
  ASSERT_TRUE(disk.open(false));
  disk.setWhole(true);
  FatScanSession scan(&disk, scanLostVolumes);
  ASSERT_TRUE(scan.attached);
  ASSERT_EQ(disk.getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(disk.getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, first_);
  EXPECT_EQ(p->getName(), c.label);
  EXPECT_TRUE((p->getFlags() & dfisLost) != 0);
  scan.release();
  EXPECT_EQ(problemLines(log), "");
  // Only a boot sector left among the reserved sectors (by a resizer) is
  // told of, under the block where its volume starts: the FSInfo sector and
  // the zeros around it of a volume as its writer made it are no boot sector.
  const std::string copyLine = "lies in the reserved sectors of the volume at block ";
  int copies = 0;
  for (const auto& entry : log.lines()) {
    const std::string& line = entry.second;
    const size_t at = line.find(copyLine);
    if (at == std::string::npos) continue;
    ++copies;
    EXPECT_EQ(line.substr(at + copyLine.size(), line.find(';', at) - at - copyLine.size()), std::to_string(first_))
        << line;
  }
  if (std::string(c.script) == "fat_writers.sh") {
    EXPECT_EQ(copies, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, FatWriterImages,
    ::testing::Values(WriterCase{"mf12.img", TFatType::FAT12, "MF12", 1024, false, false},
                      WriterCase{"mf16.img", TFatType::FAT16, "MF16", 512, false, false},
                      WriterCase{"mf16p.img", TFatType::FAT16, "MF16P", 32768, false, false},
                      WriterCase{"mf32.img", TFatType::FAT32, "MF32", 4096, false},
                      WriterCase{"mf32p.img", TFatType::FAT32, "MF32P", 512, false},
                      WriterCase{"mf32k.img", TFatType::FAT32, "MF32K", 32768, false},
                      WriterCase{"mf2k.img", TFatType::FAT16, "MF2K", 4096, false, false},
                      WriterCase{"mf12h.img", TFatType::FAT12, "MF12H", 2048, false, false},
                      WriterCase{"bb32.img", TFatType::FAT32, "BUSY", 4096, false},
                      WriterCase{"kv32.img", TFatType::FAT32, "KV32", 512, true},
                      WriterCase{"kv4k.img", TFatType::FAT32, "KV4K", 4096, true}),
    [](const auto& info) {
      const std::string name = info.param.image;
      return name.substr(0, name.find('.'));
    });

// Volumes that fatresize (GNU Parted's resizer) grew or shrank after mtools
// had filled them, written on again afterwards (tests/fixtures/
// fat_resized.sh): the resizer moves the data and lays out new tables, may
// halve the cluster size, turns FAT32 into FAT16 and leaves copies of old
// folder clusters in the free space. The boot sector it writes has no label;
// the root folder's label entry names the volume.
INSTANTIATE_TEST_SUITE_P(
    Resized, FatWriterImages,
    ::testing::Values(WriterCase{"g16.img", TFatType::FAT16, "G16", 2048, false, false, "fat_resized.sh"},
                      WriterCase{"s16.img", TFatType::FAT16, "S16", 1024, false, false, "fat_resized.sh"},
                      WriterCase{"g32.img", TFatType::FAT32, "G32", 4096, false, true, "fat_resized.sh"},
                      WriterCase{"s32.img", TFatType::FAT16, "S32", 4096, false, false, "fat_resized.sh"}),
    [](const auto& info) {
      const std::string name = info.param.image;
      return name.substr(0, name.find('.'));
    });

// Layouts mkfs.fat's options make (tests/fixtures/fat_geometry.sh): logical
// sectors of 1, 2 and 4 KiB, clusters of 64 KiB on 512-byte sectors and of
// 128 KiB (FAT16 and FAT32) and 256 KiB (the largest FAT12) on 4 KiB ones,
// one FAT copy and 300 reserved sectors, a root folder of 32,768 entries (1 MiB), hidden
// sectors that do not say where the volume lies, an unaligned data area,
// and a boot sector holding mkfs.fat's partition table of itself.
INSTANTIATE_TEST_SUITE_P(
    Geometry, FatWriterImages,
    ::testing::Values(WriterCase{"s1k16.img", TFatType::FAT16, "S1K16", 2048, false, false, "fat_geometry.sh"},
                      WriterCase{"s2k12.img", TFatType::FAT12, "S2K12", 2048, false, false, "fat_geometry.sh"},
                      WriterCase{"s4k16.img", TFatType::FAT16, "S4K16", 131072, false, false, "fat_geometry.sh", false},
                      WriterCase{"big12.img", TFatType::FAT12, "BIG12", 262144, false, false, "fat_geometry.sh", false},
                      WriterCase{"c64k16.img", TFatType::FAT16, "C64K16", 65536, false, false, "fat_geometry.sh"},
                      WriterCase{"c64k32.img", TFatType::FAT32, "C64K32", 65536, false, true, "fat_geometry.sh"},
                      WriterCase{"c128k32.img", TFatType::FAT32, "C128K32", 131072, false, true, "fat_geometry.sh"},
                      WriterCase{"r300.img", TFatType::FAT32, "R300", 4096, false, true, "fat_geometry.sh"},
                      WriterCase{"r32k.img", TFatType::FAT16, "R32K", 2048, false, false, "fat_geometry.sh"},
                      WriterCase{"hid.img", TFatType::FAT16, "HID", 2048, false, false, "fat_geometry.sh"},
                      WriterCase{"hidp.img", TFatType::FAT16, "HIDP", 2048, false, false, "fat_geometry.sh"},
                      WriterCase{"na32.img", TFatType::FAT32, "NA32", 4096, false, true, "fat_geometry.sh"},
                      WriterCase{"mbr32.img", TFatType::FAT32, "MBR32", 4096, false, true, "fat_geometry.sh"}),
    [](const auto& info) {
      const std::string name = info.param.image;
      return name.substr(0, name.find('.'));
    });

