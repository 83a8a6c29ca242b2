// The exFAT reader on volumes exfatprogs' fsck tests damaged on purpose
// (tests/fs_exfat/data/exfatprogs): broken chains, bad entry sets, a broken
// root chain, a bad boot checksum, names no file system allows. Each is opened
// as the program opens an image file (the disk manager, then automount), and
// The Sleuth Kit is the oracle: the tree path for path, except the entry sets
// this reader refuses (their name does not hash to the stored hash, or their
// first cluster lies beyond the volume) and the entries it reads beyond fls;
// every file's bytes as icat gives them, and read on where a damaged chain
// stops icat early. A save of the whole tree writes every item inside the
// destination, and the deleted-files and lost-files scans rebuild the tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "exfatscantestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::fattest;
using namespace vantrel::exfattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// The volume of one fsck test, unpacked into dir as exfat.img.
std::string unpacked(const std::string& name, const TempDir& dir) {
  const std::string packed = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_exfat/data/exfatprogs/" + name + ".img.tar.xz";
  std::string output;
  EXPECT_EQ(runProgram({"tar", "-xJf", packed, "-C", dir.path}, output), 0) << output;
  return dir.file("exfat.img");
}

// The items of a volume opened as the program opens an image file.
struct ExfatImageSession {
  explicit ExfatImageSession(const std::string& image) {
    disk = manager.addImageDisk(image, true, false);
    if (!disk || disk->getPartitionCount() != 0) return;
    session = std::make_unique<ProgramSession>(disk);
    if (session->opened) volume = dynamic_cast<TExFATVolume*>(session->engine.FVolume.get());
    if (volume && session->engine.getRootItem()) collectOpened(session->engine.getRootItem(), "", items);
  }
  TDiskManager manager;
  TDisk* disk = nullptr;
  std::unique_ptr<ProgramSession> session;
  TExFATVolume* volume = nullptr;
  std::map<std::string, TVolumeItem*> items;
};

std::string saved(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  return out.text();
}

// Every file and folder below a folder on the host, by its path from there.
std::set<std::string> hostTree(const std::string& folder) {
  std::string out;
  runProgram({"find", folder, "-mindepth", "1", "-printf", "%P\\0"}, out);
  std::set<std::string> paths;
  for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
    paths.insert(out.substr(at, end - at));
  return paths;
}

// The whole tree saved through the engine into a destination of its own,
// inside a folder that holds only it and the image: what lands beside
// them escaped the destination.
std::set<std::string> savedTree(ExfatImageSession& s, const TempDir& dir) {
  const std::string dest = dir.file("dest");
  ::mkdir(dest.c_str(), 0755);
  TVolumeItemList list;
  TVolumeItem* root = s.session->engine.getRootItem();
  for (uint32_t i = 0; i < root->children.count(); ++i) list.push(root->children.get(i));
  s.session->engine.FSavePath = dest;
  s.session->engine.doSave(list);
  std::set<std::string> beside = hostTree(dir.path);
  for (auto it = beside.begin(); it != beside.end();) it = it->rfind("dest/", 0) == 0 ? beside.erase(it) : std::next(it);
  EXPECT_EQ(beside, (std::set<std::string>{"dest", "exfat.img"})) << "saved outside the destination";
  return hostTree(dest);
}

struct DamagedVolume {
  const char* name;
  std::vector<std::string> refused;   // listed by fls, not here
  std::vector<std::string> beyondFls; // listed here, not by fls
  std::map<std::string, int64_t> cutShort;  // files whose chain ends before their size: the bytes saved
};
void PrintTo(const DamagedVolume& c, std::ostream* os) { *os << c.name; }

// The 240 characters of sixteen name entries.
const std::string kLongName = [] {
  std::string name;
  for (int i = 0; i < 16; ++i) name += "012345678900000";
  return name;
}();

const DamagedVolume kVolumes[] = {
    // A file's cluster marked free in the bitmap: the chain still reads it.
    {"bad_bitmap", {}, {}, {}},
    // Entry sets cut short, with a wrong count, a wrong name length or hash:
    // their names no longer hash to the stored hash. Their neighbours stay.
    {"bad_dentries",
     {"fe_count/file_02_bad", "fe_count_more/file_02_bad_012", "ne_inv_chars/fil\"_02_bad",
      "ne_lack_count/file_02_bad_012", "random_de/$VOLUME_GUID", "se_name_hash/file_02_bad",
      "se_name_len_less/file_02_bad"},
     {},
     {}},
    // Vendor entries among a set's secondaries; a name length beyond the
    // name entries. The set whose name entries follow its vendor entries reads.
    {"bad_dentries2",
     {"namelen_gt_and_vendor/012345678900000012345678900000", "namelen_lt_and_vendor/012345678900000",
      "sec_count_less_and_names_17/" + kLongName, "sec_count_less_and_vendor/" + kLongName,
      "vendor_and_unknown/012345678900000012345678900000"},
     {"vendor_name/012345678900000012345678900000"},
     {}},
    // A size above what the chain holds: the save stops where the chain does.
    {"bad_file_size", {}, {}, {{"dir_01/bad_child_01", 8192}}},
    // A first cluster past the volume: no data to read, the set is refused.
    {"bad_first_clu", {"bad_child_01"}, {}, {}},
    // A bad-cluster mark and a link to nothing inside chains: read on with the next cluster.
    {"bad_num_chain", {}, {}, {}},
    // The root's chain runs into 0xFFFFFFFE: the root reads on into the next
    // cluster and finds the sets fls does not (temp79 straddles the two).
    {"bad_root",
     {},
     [] {
       std::vector<std::string> v;
       for (int i = 79; i <= 99; ++i) v.push_back("temp" + std::to_string(i));
       return v;
     }(),
     {}},
    // The main boot region's checksum sector is overwritten; its boot sector is whole.
    {"bs_bad_csum", {}, {}, {}},
    {"de_bad_csum", {}, {}, {}},
    {"duplicate_clu", {}, {}, {}},
    // An empty file whose first cluster lies past the volume.
    {"file_invalid_clus", {"zero_file_bad_start"}, {}, {}},
    // A chain that comes back on itself ends where it does.
    {"loop_chain", {}, {}, {{"dir_02/bad_child_02", 8192}}},
    // Files named "." and "..", which fls leaves out.
    {"rename_dot_entry", {}, {".", ".."}, {}},
};

class ExfatprogsDamaged : public FatFamilyImages<DamagedVolume> {
 protected:
  TempDir dir_;
};

}  // namespace

TEST_P(ExfatprogsDamaged, TreeAndBytesAsFlsAndIcatSaveAndScans) {
  const DamagedVolume& c = GetParam();
  const std::string image = unpacked(c.name, dir_);
  std::map<std::string, FlsEntry> fls = runFls(image);
  for (const std::string& path : c.refused) {
    ASSERT_EQ(fls.count(path), 1u) << path;
    fls.erase(path);
  }
  ProgramResources resources;
  std::set<std::string> mountedPaths;
  {
    LogCapture log;
    ExfatImageSession s(image);
    ASSERT_NE(s.volume, nullptr);
    std::map<std::string, TVolumeItem*> items = s.items;
    for (const std::string& path : c.beyondFls) {
      ASSERT_EQ(items.count(path), 1u) << path;
      items.erase(path);
    }
    for (const auto& [path, item] : s.items) mountedPaths.insert(path);
    for (const auto& [path, e] : fls) {
      SCOPED_TRACE(path);
      auto it = items.find(path);
      ASSERT_NE(it, items.end()) << "not listed";
      TVolumeItem* item = it->second;
      EXPECT_EQ(item->isContainer(), e.folder);
      EXPECT_FALSE(item->isDeleted());
      if (e.folder) continue;
      // icat gives nothing for a file whose first cluster is marked bad.
      std::string icat;
      runProgram({"icat", image, std::to_string(e.inode)}, icat);
      const std::string data = saved(*item);
      const auto cut = c.cutShort.find(path);
      EXPECT_EQ(static_cast<int64_t>(data.size()), cut == c.cutShort.end() ? item->getSize() : cut->second);
      // Where a damaged chain stops icat early, what it gives is the start of ours.
      EXPECT_TRUE(data.compare(0, icat.size(), icat) == 0);
    }
    EXPECT_EQ(items.size(), fls.size());
    // The files of the names fls does not list read as well.
    for (const std::string& path : c.beyondFls)
      if (!s.items.at(path)->isContainer()) {
        EXPECT_EQ(static_cast<int64_t>(saved(*s.items.at(path)).size()), s.items.at(path)->getSize()) << path;
      }
    // Nothing lands outside the destination, and every file gets a name of its own.
    std::set<std::string> onHost = savedTree(s, dir_);
    EXPECT_EQ(onHost.size(), s.items.size());
    if (c.cutShort.empty()) {
      EXPECT_EQ(problemLines(log), "");
    }
  }
  // The scans find the volume and rebuild the same tree.
  ScanPlan plan;
  registerPlannedReader(plan);
  for (TScanType type : {scanDeletedFiles, scanLostFiles}) {
    SCOPED_TRACE(ScanTypeName(type));
    auto disk = std::make_unique<TRawFileDisk>(image, 512);
    ASSERT_TRUE(disk->open(false));
    ExfatScan scan(std::move(disk), type, plan);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.volumeRoots();
    ASSERT_EQ(roots.size(), c.name == std::string("bs_bad_csum") ? 0u : 1u);
    if (roots.empty()) continue;
    std::map<std::string, TVolumeItem*> items;
    collectOpened(roots[0], "", items);
    std::set<std::string> paths;
    for (const auto& [path, item] : items)
      if (path.rfind("exFAT_OrphanedFolders", 0) != 0) paths.insert(path);
    EXPECT_EQ(paths, mountedPaths);
  }
}

INSTANTIATE_TEST_SUITE_P(Fsck, ExfatprogsDamaged, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<DamagedVolume>& info) { return std::string(info.param.name); });

// Three entry sets of one name in the root (two files and a folder) and
// names of control characters and of the characters no file system allows
// ('/' among them): each is listed, and the save gives each a file of its
// own inside the destination.
TEST(ExfatprogsNames, SameAndForbiddenNamesAreSavedApartInsideTheDestination) {
  ClearFileSystemRegistry();
  InitItemStatusNames();
  exfatvolume::registerFS();
  ProgramResources resources;
  {
    TempDir dir;
    const std::string image = unpacked("duplicated_name", dir);
    ExfatImageSession s(image);
    ASSERT_NE(s.volume, nullptr);
    const std::string name = "duplicated-filename-test";
    ASSERT_EQ(s.items.count(name), 1u);
    ASSERT_EQ(s.items.count(name + " (twice)"), 1u);
    std::multiset<int64_t> sizes;
    int folders = 0;
    TVolumeItem* root = s.session->engine.getRootItem();
    for (uint32_t i = 0; i < root->children.count(); ++i) {
      TVolumeItem* item = root->children.get(i);
      if (item->Name != name) continue;
      if (item->isContainer()) ++folders;
      else sizes.insert(item->getSize());
    }
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(sizes, (std::multiset<int64_t>{131072, 393216}));  // as fls -l lists them
    const std::set<std::string> onHost = savedTree(s, dir);
    EXPECT_EQ(onHost.size(), 5u);  // the three, 00001 and 00040
  }
  {
    TempDir dir;
    const std::string image = unpacked("invalid_name", dir);
    std::string out;
    ASSERT_EQ(runProgram({"sh", "-c", "fls '" + image + "' | grep -v -e '\\$' | wc -l"}, out), 0);
    ExfatImageSession s(image);
    ASSERT_NE(s.volume, nullptr);
    TVolumeItem* root = s.session->engine.getRootItem();
    EXPECT_EQ(std::to_string(root->children.count()) + "\n", out);
    std::set<std::string> names;
    for (uint32_t i = 0; i < root->children.count(); ++i) names.insert(root->children.get(i)->Name);
    for (const char* n : {"/", "\\", ":", "*", "?", "\"", "<", ">", "|", "\x01", "\x1f"}) EXPECT_EQ(names.count(n), 1u) << n;
    const std::set<std::string> onHost = savedTree(s, dir);
    EXPECT_EQ(onHost.size(), root->children.count());
    for (const std::string& p : onHost) EXPECT_EQ(p.find('/'), std::string::npos) << p;
  }
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}

// Windows wrote the volume with a UTC offset of +9 hours in every entry
// set: the times are UTC, nine hours before the local stamps The Sleuth
// Kit shows as they are.
TEST(ExfatprogsTimes, TheEntrysUtcOffsetIsApplied) {
  ClearFileSystemRegistry();
  InitItemStatusNames();
  exfatvolume::registerFS();
  {
    TempDir dir;
    const std::string image = unpacked("rename_dot_entry", dir);
    std::string out;
    ASSERT_EQ(runProgram({"fls", "-r", "-p", "-m", "/", image}, out), 0);
    ExfatImageSession s(image);
    ASSERT_NE(s.volume, nullptr);
    int compared = 0;
    for (const char* path : {"System Volume Information/WPSettings.dat", "System Volume Information/IndexerVolumeGuid", "..."}) {
      SCOPED_TRACE(path);
      // body format: 0|/path|inode|mode|uid|gid|size|atime|mtime|ctime|crtime
      const size_t at = out.find("|/" + std::string(path) + "|");
      ASSERT_NE(at, std::string::npos);
      std::vector<std::string> fields;
      std::string line = out.substr(at, out.find('\n', at) - at);
      for (size_t p; (p = line.find('|')) != std::string::npos; line.erase(0, p + 1)) fields.push_back(line.substr(0, p));
      fields.push_back(line);
      ASSERT_EQ(fields.size(), 11u);
      ASSERT_EQ(s.items.count(path), 1u);
      TVolumeItem* item = s.items.at(path);
      EXPECT_EQ(static_cast<int64_t>(static_cast<uint32_t>(item->getModifiedTime())), std::stoll(fields[8]) - 9 * 3600);
      EXPECT_EQ(static_cast<int64_t>(static_cast<uint32_t>(item->getCreationTime())), std::stoll(fields[10]) - 9 * 3600);
      ++compared;
    }
    EXPECT_EQ(compared, 3);
  }
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}

// exfatprogs' 2 TiB volume (a sparse file): hello_02's clusters begin
// 0xFFFE03 clusters of 128 KiB into the heap, past 2^41 bytes. Bytes put
// there in the test's copy come back whole: no offset is cut to 32 bits.
TEST(ExfatprogsTwoTebibytes, AFileNearTheVolumesEndReadsItsOwnClusters) {
  ClearFileSystemRegistry();
  InitItemStatusNames();
  exfatvolume::registerFS();
  ProgramResources resources;
  {
    TempDir dir;
    const std::string image = unpacked("2tb_disk", dir);
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    uint8_t boot[512];
    file.read(reinterpret_cast<char*>(boot), sizeof boot);
    const auto get32 = [&](int at) {
      return static_cast<int64_t>(boot[at] | boot[at + 1] << 8 | boot[at + 2] << 16 | static_cast<uint32_t>(boot[at + 3]) << 24);
    };
    const int64_t sector = int64_t{1} << boot[108];
    const int64_t cluster = sector << boot[109];
    ASSERT_EQ(cluster, 131072);
    const int64_t at = get32(88) * sector + (0xFFFE03 - 2) * cluster;
    ASSERT_GT(at, int64_t{1} << 41);
    std::string pattern(393216, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    file.seekp(at);
    file.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
    file.close();

    // The two names fls lists (it takes minutes to look through 2 TiB for orphans, so it is not run here).
    ExfatImageSession s(image);
    ASSERT_NE(s.volume, nullptr);
    ASSERT_EQ(s.items.size(), 2u);
    ASSERT_EQ(s.items.count("hello_01"), 1u);
    ASSERT_EQ(s.items.count("hello_02"), 1u);
    EXPECT_EQ(s.items.at("hello_01")->getSize(), 0);
    TVolumeItem* hello = s.items.at("hello_02");
    ASSERT_EQ(hello->getSize(), 393216);
    EXPECT_TRUE(saved(*hello) == pattern);
  }
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}
