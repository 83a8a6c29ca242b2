// A failing disk loses sectors in the middle of a volume, not at its end:
// healthy volumes written by a real writer (the Linux kernel's vfat, exfat
// and ntfs3 drivers in a QEMU guest, the host's ext4 driver through a loop
// mount, the kernel's hfsplus driver, xorriso), each with one metadata
// region zeroed or filled with noise, run through the user's paths: the
// volume browsed, the deleted-files scan, the lost-files scan and the
// lost-volumes scan, everything each finds saved. No file may be saved
// under its own name with bytes that are not its own while the save counts
// it as whole; the files whose own metadata and data the damage left are
// saved whole on the paths named in each row; every path ends in bounded
// time. The Sleuth Kit's tsk_recover of the same damaged image is the
// second view where it reads the format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "quietenginetestutil.h"
#include "quietscantestutil.h"
#include "savetestutil.h"
#include "tsksavetestutil.h"
#include "tests/common/filebytes.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::md5Hex;
using vantrel::testing::readText;

// A file the writer listed: its path below the volume, MD5, and whether it
// was still there after the deletions.
struct Original {
  std::string path;
  std::string md5;
  int64_t size = 0;
  bool live = false;
};

// The writer's list ("## before" / "## after"; lines end "<md5> ./<path>",
// the file's type a lone letter before its size).
std::vector<Original> readList(const std::string& file) {
  std::map<std::string, Original> byPath;
  std::istringstream in(readText(file));
  bool after = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      after = line == "## after";
      continue;
    }
    const size_t at = line.find(" ./");
    if (at == std::string::npos) continue;
    std::istringstream head(line.substr(0, at));
    std::vector<std::string> words;
    for (std::string w; head >> w;) words.push_back(w);
    size_t type = 0;
    while (type < words.size() && words[type].size() != 1) ++type;
    if (type + 1 >= words.size() || words[type] != "f") continue;
    Original& o = byPath[line.substr(at + 3)];
    o.path = line.substr(at + 3);
    o.md5 = words.back();
    o.size = std::stoll(words[type + 1]);
    o.live = o.live || after;
  }
  std::vector<Original> out;
  for (auto& [path, o] : byPath) out.push_back(o);
  return out;
}

// A file's name as a save writes it (blanks as "_"), so that the writer's
// names, ours and tsk_recover's compare.
std::string baseName(const std::string& path) { return tsksave::savedName(path.substr(path.rfind('/') + 1)); }

// What one path saved: each file below the save folder by its path there,
// its MD5 and whether the save marked it incomplete.
struct Saved {
  std::string path;
  std::string md5;
  bool incomplete = false;
};
struct Outcome {
  std::vector<Saved> files;
  int errors = 0;   // the save's count of items not saved whole
  int volumes = 0;  // the volumes the path offered (lost volumes: partitions found)
  std::string problems;
};

std::vector<Saved> savedBelow(const std::string& folder) {
  std::vector<Saved> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    Saved s;
    s.path = fs::relative(e.path(), folder).string();
    s.md5 = md5Hex(readText(e.path().string()));
    const std::string mark = ".incomplete";
    s.incomplete = s.path.size() > mark.size() && s.path.compare(s.path.size() - mark.size(), mark.size(), mark) == 0;
    out.push_back(s);
  }
  return out;
}

// Ends the test program when a path outlives its bound: a hang over a
// damaged chain or tree must fail, not hold the test run.
class Deadline {
 public:
  Deadline(std::string what, int seconds) : what_(std::move(what)) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "%s did not end within %d s\n", what_.c_str(), seconds);
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

enum class UserPath { browse, deleted, lostFiles, lostVolumes };
const char* pathName(UserPath p) {
  return p == UserPath::browse ? "browse" : p == UserPath::deleted ? "deleted-files scan"
                                        : p == UserPath::lostFiles ? "lost-files scan"
                                                                   : "lost-volumes scan";
}

// One user path over the image, everything it offers saved below out.
Outcome runPath(const std::string& image, UserPath path, const std::string& out) {
  Outcome result;
  vantrel::testing::LogCapture log;
  fs::create_directories(out);
  {
    Deadline deadline(std::string(pathName(path)) + " of " + image, 300);
    QuietEngine quiet;
    TRecovery& engine = quiet.engine;
    TDisk* disk = quiet.manager.addImageDisk(image, true, false);
    if (!disk || !engine.setDisk(disk)) {
      ADD_FAILURE() << "cannot open " << image;
      return result;
    }
    engine.FSavePath = out;
    const auto save = [&](TVolumeItem* root) {
      if (!root) return;
      TVolumeItemList list;
      list.push(root);
      engine.doSave(list);
      if (engine.FSaveParams) result.errors += engine.FSaveParams->errorCounter;
    };
    if (path == UserPath::browse) {
      engine.openDiskAsVolume(true, true);
      result.volumes = engine.getRootItem() ? 1 : 0;
      save(engine.getRootItem());
    } else if (path == UserPath::lostVolumes) {
      engine.FAvailableFileSystems = kAllButRaw;
      engine.FScanType = scanLostVolumes;
      engine.doScan();
      // Each volume it offers, opened and saved whole, each in a folder of its own.
      for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
        TRecoveryMounter mounter(nullptr);
        TFileSystemKind kind = fsNone;
        std::unique_ptr<TVolume> volume;
        if (!mounter.automount(disk->getPartition(i), true, kind, volume, false) || !volume->RootItem()) continue;
        ++result.volumes;
        engine.FSavePath = out + "/volume" + std::to_string(i);
        fs::create_directories(engine.FSavePath);
        save(volume->RootItem());
      }
    } else {
      engine.FAvailableFileSystems = kAllButRaw;
      engine.FScanType = path == UserPath::deleted ? scanDeletedFiles : scanLostFiles;
      engine.doScan();
      result.volumes = static_cast<int>(engine.FVolumes.size());
      save(engine.getRootItem());
    }
    engine.setDisk(nullptr);
  }
  result.files = savedBelow(out);
  result.problems = log.problems();
  return result;
}

// What a path's save says against the writer's list.
struct Verdict {
  std::set<std::string> whole;       // originals saved whole under their name (their paths)
  std::vector<std::string> falseGood;  // saved as whole under an original's name with bytes of none of that name
};

// A name as saved: a FAT deleted file's first letter is gone ("_olo.bin"),
// so names are matched after their first character too.
Verdict judge(const Outcome& o, const std::vector<Original>& originals) {
  std::map<std::string, std::set<std::string>> md5sByName;
  std::map<std::string, std::set<std::string>> md5sByTail;
  // Only the names of files still there: a deleted file in pieces comes
  // back from a FAT volume with other bytes whatever the damage.
  for (const Original& f : originals) {
    if (!f.live) continue;
    md5sByName[baseName(f.path)].insert(f.md5);
    md5sByTail[baseName(f.path).substr(1)].insert(f.md5);
  }
  for (const Original& f : originals) {
    if (f.live) continue;
    md5sByName[baseName(f.path)];
    md5sByTail[baseName(f.path).substr(1)];
  }
  std::map<std::string, std::set<std::string>> savedByName;  // whole saves: name -> MD5s
  Verdict v;
  for (const Saved& s : o.files) {
    if (s.incomplete) continue;
    const std::string name = baseName(s.path);
    savedByName[name].insert(s.md5);
    auto exact = md5sByName.find(name);
    if (exact != md5sByName.end()) {
      if (!exact->second.empty() && !exact->second.count(s.md5)) v.falseGood.push_back(s.path);
      continue;
    }
    auto tail = name.empty() ? md5sByTail.end() : md5sByTail.find(name.substr(1));
    if (tail != md5sByTail.end() && !tail->second.empty() && !tail->second.count(s.md5))
      v.falseGood.push_back(s.path);
  }
  for (const Original& f : originals) {
    auto it = savedByName.find(baseName(f.path));
    if (it != savedByName.end() && it->second.count(f.md5)) v.whole.insert(f.path);
  }
  return v;
}

// The Sleuth Kit's view of the same image: every file tsk_recover -e
// writes, judged as ours.
Verdict tskView(const std::string& image, const std::string& fstype, const std::vector<Original>& originals,
                const std::string& out) {
  fs::create_directories(out);
  std::string text;
  vantrel::testing::runProgramTo({"timeout", "300", "tsk_recover", "-e", "-f", fstype, image, out}, text, nullptr);
  Outcome o;
  o.files = savedBelow(out);
  return judge(o, originals);
}

// The writer's images: the kernel-written FAT32, exFAT and NTFS volumes of
// the kernel fixtures, the ext4 and ISO 9660 volumes of middamage.sh, the
// hfsplus driver's volume committed with the HFS tests.
struct Source {
  std::string image;
  std::string list;
  std::string skip;  // why there is none
};
Source sourceOf(const std::string& kind, const std::string& work) {
  const auto built = [](const char* script, const char* name) -> const vantrel::testing::BuiltFixtures& {
    return vantrel::testing::scriptFixturesOnce(script, name);
  };
  Source s;
  std::string dir;
  std::string stem;
  const vantrel::testing::BuiltFixtures* b = nullptr;
  if (kind == "fat" || kind == "exfat") {
    b = &built("fat_kernel_frag.sh", "fat_kernel_frag");
    stem = kind == "fat" ? "kf32" : "kx4k";
  } else if (kind == "ntfs") {
    b = &built("ntfs3_frag_deleted.sh", "ntfs3frag");
    stem = "k4k";
  } else if (kind == "ext4" || kind == "iso") {
    b = &built("middamage.sh", "middamage");
    stem = kind;
  } else {
    const std::string data = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_hfs/data/kernel-frag512";
    std::string raw;
    if (vantrel::testing::runProgramTo({"xz", "-dc", data + ".img.xz"}, raw, nullptr) != 0) return {"", "", "xz"};
    writeFile(work + "/hfs.img", raw);
    if (vantrel::testing::runProgramTo({"xz", "-dc", data + ".list.xz"}, raw, nullptr) != 0) return {"", "", "xz"};
    writeFile(work + "/hfs.list", raw);
    return {work + "/hfs.img", work + "/hfs.list", ""};
  }
  if (b->dir.empty()) {
    s.skip = b->failure;
    return s;
  }
  s.image = b->dir + "/" + stem + ".img";
  s.list = b->dir + "/" + stem + ".list";
  return s;
}

// The stretches a region names (middamage_regions.py reads them off the
// healthy image), as (offset, count).
std::vector<std::pair<int64_t, int64_t>> regionOf(const std::string& region, const std::string& image) {
  std::string out;
  std::string err;
  const int rc = vantrel::testing::runProgramTo(
      {"python3", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/middamage_regions.py", region, image}, out,
      &err);
  EXPECT_EQ(rc, 0) << err;
  std::vector<std::pair<int64_t, int64_t>> stretches;
  std::istringstream in(out);
  int64_t offset = 0;
  int64_t count = 0;
  while (in >> offset >> count) stretches.emplace_back(offset, count);
  return stretches;
}

void damage(const std::string& image, const std::vector<std::pair<int64_t, int64_t>>& stretches, bool noise) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937_64 random(20261217);
  for (const auto& [offset, count] : stretches) {
    std::string bytes(static_cast<size_t>(count), '\0');
    if (noise)
      for (char& c : bytes) c = static_cast<char>(random());
    f.seekp(offset);
    f.write(bytes.data(), count);
  }
}

// The paths of a row in the order runPath takes them.
constexpr UserPath kPaths[] = {UserPath::browse, UserPath::deleted, UserPath::lostFiles, UserPath::lostVolumes};
constexpr int kNotChecked = -1;

struct Damage {
  const char* kind;     // fat, exfat, ntfs, ext4, hfs, iso
  const char* region;   // of middamage_regions.py; "none": the healthy volume
  bool noise;           // random bytes, else zeros
  // Per path (browse, deleted-files, lost-files, lost-volumes scan): how many
  // of the files still there (the writer's "after" list) must come back
  // whole under their names. The deleted-files scan of ext4, HFS Plus, ISO
  // 9660 and of the ntfs3 volume (whose freed records keep no names) lists
  // no live files: not counted there.
  int whole[4];
  // Paths whose save may hold files under their names with bytes not their
  // own, for a reason the row names (noise the format cannot tell from data).
  unsigned knownFalse = 0;
  // A line the browse must log, that tells the user of the damage.
  const char* told = nullptr;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.kind << " " << d.region << (d.noise ? " noise" : " zeros"); }

std::string tskType(const std::string& kind) {
  return kind == "hfs" ? "hfs" : kind == "ext4" ? "ext" : kind == "iso" ? "iso9660" : kind;
}

class MidDamage : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    registerAllReaders();
    InitItemStatusNames();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
};

TEST_P(MidDamage, NothingFalseComesBackAsGood) {
  const Damage& d = GetParam();
  vantrel::testing::TempDir tmp;
  const Source source = sourceOf(d.kind, tmp.path);
  if (!source.skip.empty() && source.skip.find("failed (77)") != std::string::npos) GTEST_SKIP() << source.skip;
  ASSERT_EQ(source.skip, "");
  const std::vector<Original> originals = readList(source.list);
  ASSERT_GT(originals.size(), 100u);
  const std::string image = tmp / "damaged.img";
  fs::copy_file(source.image, image);
  const bool healthy = std::string(d.region) == "none";
  const auto stretches = healthy ? std::vector<std::pair<int64_t, int64_t>>{} : regionOf(d.region, source.image);
  ASSERT_TRUE(healthy || !stretches.empty());
  damage(image, stretches, d.noise);

  // tsk_recover writes a noisy inode's claimed size (gigabytes): the second
  // view is taken of the zeroed regions only.
  const Verdict tsk = d.noise ? Verdict{} : tskView(image, tskType(d.kind), originals, tmp / "tsk");
  size_t live = 0;
  for (const Original& o : originals) live += o.live;
  std::printf("%s %s: %zu files, %zu live; tsk_recover: %zu whole, %zu false\n", d.region,
              d.noise ? "noise" : "zeros", originals.size(), live, tsk.whole.size(), tsk.falseGood.size());
  for (size_t pi = 0; pi < 4; ++pi) {
    const UserPath p = kPaths[pi];
    SCOPED_TRACE(pathName(p));
    const Outcome o = runPath(image, p, tmp / ("out" + std::to_string(static_cast<int>(p))));
    const Verdict v = judge(o, originals);
    size_t liveWhole = 0;
    for (const Original& f : originals) liveWhole += f.live && v.whole.count(f.path);
    size_t tskOnly = 0;
    std::string tskOnlySample;
    for (const std::string& f : tsk.whole)
      if (!v.whole.count(f) && ++tskOnly < 6) tskOnlySample += " " + f;
    std::printf("  %-20s volumes %d, saved %zu, errors %d, whole %zu (live %zu), false %zu, tsk-only %zu:%s\n",
                pathName(p), o.volumes, o.files.size(), o.errors, v.whole.size(), liveWhole, v.falseGood.size(),
                tskOnly, tskOnlySample.c_str());
    for (size_t i = 0; i < v.falseGood.size() && i < 8; ++i) std::printf("    false: %s\n", v.falseGood[i].c_str());
    if ((d.knownFalse & (1u << pi)) == 0) EXPECT_EQ(v.falseGood, std::vector<std::string>{});
    if (d.whole[pi] != kNotChecked) EXPECT_GE(static_cast<int>(liveWhole), d.whole[pi]);
    // A healthy volume leaves no ERROR or WARNING line.
    if (healthy) EXPECT_EQ(o.problems, "");
    if (d.told && p == UserPath::browse) EXPECT_NE(o.problems.find(d.told), std::string::npos) << o.problems;
  }
}

// Each format's volume whole, then each region zeroed and filled with noise.
const int N = kNotChecked;
const Damage kDamages[] = {
    // FAT32 by the kernel's vfat: 1,444 files after the deletions.
    {"fat", "none", false, {1444, 1444, 1444, 1444}},
    // The first table zeroed: chains are followed through the second.
    {"fat", "fat-fat1", false, {1444, 1444, 1444, 1444}, 0, "copy 2 links it"},
    // Noise links clusters anywhere: the mounted volume's fragmented files
    // end where their chains leave the file (saved incomplete). The scans
    // read the files they rebuild in consecutive clusters where the chain
    // does not hold together: the three fragmented live files come back
    // with other bytes (0b0110: the deleted-files and lost-files scans).
    {"fat", "fat-fat1", true, {2, 1081, 1081, 2}, 0b0110},
    // The root's only cluster: the scans rebuild the tree.
    {"fat", "fat-root", false, {0, 1443, 1443, 0}},
    {"fat", "fat-root", true, {0, 1443, 1443, 0}},
    // A zeroed folder cluster ends the folder (a zero entry is its end mark).
    {"fat", "fat-subfolder", false, {724, 1441, 1441, 724}},
    {"fat", "fat-subfolder", true, {1441, 1441, 1441, 1441}},
    // exFAT by the kernel's exfat driver.
    {"exfat", "none", false, {1444, 1444, 1444, 1444}},
    {"exfat", "exfat-bitmap", false, {1444, 1444, 1444, 1444}},
    {"exfat", "exfat-bitmap", true, {1444, 1444, 1444, 1444}},
    // A damaged up-case table gives way to the default one.
    {"exfat", "exfat-upcase", false, {1444, 1444, 1444, 1444}, 0, "up-case table at cluster 3 is damaged"},
    {"exfat", "exfat-upcase", true, {1444, 1444, 1444, 1444}, 0, "up-case table at cluster 3 is damaged"},
    {"exfat", "exfat-folder", false, {718, 1398, 1398, 718}},
    {"exfat", "exfat-folder", true, {718, 1398, 1398, 718}},
    // NTFS by the kernel's ntfs3 driver.
    {"ntfs", "none", false, {1444, N, 1444, 1444}},
    // 64 records gone: 57 live files lost theirs (saved incomplete).
    {"ntfs", "ntfs-mft", false, {1387, N, 1387, 1387}},
    {"ntfs", "ntfs-mft", true, {1387, N, 1387, 1387}},
    // The root's one index block: the lost-files scan rebuilds the tree.
    {"ntfs", "ntfs-rootindex", false, {0, N, 1444, 0}, 0, "damaged block"},
    {"ntfs", "ntfs-rootindex", true, {0, N, 1444, 0}, 0, "damaged block"},
    // The first of the 145 index blocks of "many": the 14 names it held.
    {"ntfs", "ntfs-folderindex", false, {1430, N, 1430, 1430}, 0, "damaged block"},
    {"ntfs", "ntfs-folderindex", true, {1430, N, 1430, 1430}, 0, "damaged block"},
    {"ntfs", "ntfs-bitmap", false, {1444, N, 1444, 1444}},
    {"ntfs", "ntfs-bitmap", true, {1444, N, 1444, 1444}},
    // ext4 by the host kernel's ext4 driver.
    {"ext4", "none", false, {547, N, 547, 547}},
    // The primary group descriptors: the copy in group 1 is read.
    {"ext4", "ext4-gdt", false, {547, N, 547, 547}, 0, "the copy in group 1 is read"},
    {"ext4", "ext4-gdt", true, {547, N, 547, 547}, 0, "the copy in group 1 is read"},
    // One inode-table block: the 15 files whose inodes it held are not saved.
    {"ext4", "ext4-itable", false, {532, N, 532, 532}, 0, "holds no file (mode 0)"},
    // Noise inodes fail their checksums: listed with a WARNING, not saved.
    {"ext4", "ext4-itable", true, {532, N, 532, 532}, 0, "the inode fails its checksum"},
    // One leaf of the htree folder: the 41 names it held (the fixture's fixed
    // hash seed decides which), as tsk_recover finds.
    {"ext4", "ext4-htree", false, {506, N, 506, 506}},
    {"ext4", "ext4-htree", true, {506, N, 506, 506}},
    // HFS Plus by the kernel's hfsplus driver: a leaf in the middle of the
    // catalog ends the browse's walk of the leaves (a WARNING says so; noise
    // may leave a node kind that passes); the lost-files scan rebuilds the
    // tree from the leaves left.
    {"hfs", "none", false, {1605, N, 1605, 1605}},
    {"hfs", "hfs-leaf", false, {33, N, 1599, 33}, 0, "is no leaf node"},
    {"hfs", "hfs-leaf", true, {33, N, 1599, 33}},
    // ISO 9660 by xorriso: the path tables are not needed. Without the
    // Joliet extent of "docs" the browse lists that folder from the primary
    // tree, its three files under their ISO 9660 names (not counted here, by
    // their Joliet names); the lost-files scan finds two of them there.
    {"iso", "none", false, {605, N, 605, 605}},
    {"iso", "iso-pathtable", false, {605, N, 605, 605}},
    {"iso", "iso-pathtable", true, {605, N, 605, 605}},
    {"iso", "iso-dir", false, {602, N, 604, 602}},
    {"iso", "iso-dir", true, {602, N, 604, 602}},
};
INSTANTIATE_TEST_SUITE_P(Regions, MidDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           std::string name = std::string(info.param.region) == "none"
                                                  ? std::string(info.param.kind) + "_healthy"
                                                  : std::string(info.param.region) + (info.param.noise ? "_noise" : "_zeros");
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace enginetest
