// Needs root: saves onto a 16 MiB ext4 image mounted through a loop device,
// which fills up in the middle of a file, onto exFAT and NTFS volumes that
// refuse names Linux file systems hold or do not tell letter case apart,
// and saves for a sudo user.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "engine/recoveryoptions.h"
#include "engine/recoverysave.h"
#include "fs/ext/ext4volume.h"
#include "fs/ntfs/ntfsvolume.h"
#include "savetestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

namespace enginetest {
namespace {

constexpr int64_t MiB = 1024 * 1024;

// Answers the full-disk question as the main window would: a new destination
// (or none), then go on (0) or cancel (1).
class DiskFullListener : public RecordingListener {
 public:
  int32_t recDiskFull(const std::string& fileName, int64_t bytesNeeded) override {
    RecordingListener::recDiskFull(fileName, bytesNeeded);
    if (!newDestination.empty() && engine) engine->FSavePath = newDestination;
    return answer;
  }
  TRecovery* engine = nullptr;
  std::string newDestination;
  int32_t answer = 0;
};

class FullDisk : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
    image = folder + "/small.img";
    mnt = folder + "/mnt";
    fs::create_directories(mnt);
    { std::ofstream out(image, std::ios::binary); }
    fs::resize_file(image, 16 * MiB);
    ASSERT_EQ(runTool({"mkfs.ext4", "-q", "-F", image}), 0) << "mkfs.ext4 failed";
    ASSERT_EQ(runTool({"mount", "-o", "loop", image, mnt}), 0) << "mount -o loop failed";
    mounted = true;
    engine = std::make_unique<TestEngine>();
    listener.engine = engine.get();
    engine->setListener(&listener);
    engine->FSavePath = mnt + "/save";
    engine->setOption(false, TRecoveryOption::useOverallSize);

    outer = std::make_unique<SaveItem>("outer", true);
    SaveItem* inner = SaveItem::folder(*outer, "inner");
    first = SaveItem::file(*inner, "first.bin", randomData(1 * MiB, 1));
    big = SaveItem::file(*inner, "big.bin", randomData(24 * MiB, 2));
    empty = SaveItem::file(*inner, "empty.bin", "");
    after = SaveItem::file(*inner, "after.bin", randomData(64 * 1024, 3));
  }
  void TearDown() override {
    engine.reset();
    if (mounted) {
      ::sync();
      EXPECT_EQ(runTool({"umount", mnt}), 0);
    }
    EngineTest::TearDown();
  }
  void saveOuter() {
    TVolumeItemList list;
    list.push(outer.get());
    engine->doSave(list);
  }

  std::string image, mnt;
  bool mounted = false;
  DiskFullListener listener;
  std::unique_ptr<TestEngine> engine;
  std::unique_ptr<SaveItem> outer;
  SaveItem *first = nullptr, *big = nullptr, *empty = nullptr, *after = nullptr;
  LogCapture log;
};

TEST_F(FullDisk, NewDestinationContinuesTheFileInTheSameRelativeFolder) {
  const std::string second = folder + "/second";
  listener.newDestination = second;
  saveOuter();

  EXPECT_EQ(listener.count("recDiskFull"), 1);
  EXPECT_EQ(readFile(mnt + "/save/outer/inner/first.bin"), first->data);
  // The file is saved again, whole, below the new destination.
  EXPECT_EQ(readFile(second + "/outer/inner/big.bin"), big->data);
  EXPECT_EQ(big->postSaves, (std::vector<std::string>{second + "/outer/inner/big.bin"}));
  EXPECT_FALSE(fs::exists(mnt + "/save/outer/inner/big.bin"));
  EXPECT_TRUE(fs::exists(mnt + "/save/outer/inner/big.bin.incomplete")) << "the partial copy is marked";
  // What follows goes to the new destination as well.
  EXPECT_TRUE(fs::exists(second + "/outer/inner/empty.bin"));
  EXPECT_EQ(readFile(second + "/outer/inner/after.bin"), after->data);
  EXPECT_EQ(engine->FItemsProcessed.load(), 4);
  EXPECT_EQ(engine->FSaveParams->errorCounter, 0);
  EXPECT_FALSE(engine->FSaveParams->cancelled);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Write error occured saving file " + mnt + "/save/outer/inner/big.bin"));
}

TEST_F(FullDisk, IgnoringSkipsTheFileAndGoesOnWithoutLooping) {
  listener.answer = 0;  // go on, destination unchanged
  saveOuter();

  EXPECT_EQ(readFile(mnt + "/save/outer/inner/first.bin"), first->data);
  EXPECT_FALSE(fs::exists(mnt + "/save/outer/inner/big.bin"));
  EXPECT_TRUE(fs::exists(mnt + "/save/outer/inner/big.bin.incomplete"));
  EXPECT_TRUE(big->postSaves.empty());
  // An empty file needs no room: it is still saved, and gets its PostSave.
  EXPECT_TRUE(fs::exists(mnt + "/save/outer/inner/empty.bin"));
  EXPECT_EQ(empty->postSaves.size(), 1u);
  // Each file that does not fit is asked about once, and counted as failed.
  const int asked = listener.count("recDiskFull");
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 2);
  EXPECT_EQ(engine->FSaveParams->errorCounter, asked);
  EXPECT_FALSE(engine->FSaveParams->cancelled);
}

TEST_F(FullDisk, CancelAnswerEndsTheSave) {
  listener.answer = 1;
  saveOuter();
  EXPECT_EQ(listener.count("recDiskFull"), 1);
  EXPECT_TRUE(engine->FSaveParams->cancelled);
  EXPECT_TRUE(fs::exists(mnt + "/save/outer/inner/big.bin.incomplete"));
  EXPECT_FALSE(fs::exists(mnt + "/save/outer/inner/empty.bin"));
  EXPECT_TRUE(log.contains("DoCheckDiskFull user result=cancel"));
}

// A named stream or fork the reader writes beside a file that fits, which
// itself does not: the part written keeps no plain name and the file counts
// as not saved whole (before, the save reported success).
TEST_F(FullDisk, AStreamBesideAFileThatDoesNotFitIsAFailure) {
  SideFileItem streamed("streamed.txt", false, randomData(24 * MiB, 5));
  streamed.pieceSize = 65536;
  TVolumeItemList list;
  list.push(&streamed);
  engine->doSave(list);

  EXPECT_EQ(readFile(mnt + "/save/streamed.txt"), "main data");
  EXPECT_FALSE(fs::exists(mnt + "/save/streamed.txt:side"));
  EXPECT_TRUE(fs::exists(mnt + "/save/streamed.txt:side.incomplete"));
  EXPECT_EQ(engine->FSaveParams->errorCounter, 1);
  EXPECT_FALSE(engine->FSaveParams->cancelled);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "saving done: 1 item(s) could not be saved whole"));
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// An exFAT destination through exfat-fuse (this kernel has no exFAT driver).
constexpr const char* kExfatFuseDestination =
    "mkfs.exfat IMG >/dev/null && mount.exfat-fuse $(losetup -f --show IMG) MNT >/dev/null";

// An ext4 volume of 8 MiB that mke2fs filled from a folder in which each
// path is a file holding "content of <path>"; its image path, empty when
// mke2fs failed.
std::string ext4VolumeOf(const std::string& folder, const std::vector<std::string>& paths) {
  const std::string tree = folder + "/tree", image = folder + "/source.img";
  for (const std::string& path : paths) {
    const fs::path at = fs::path(tree) / path;
    fs::create_directories(at.parent_path());
    writeFile(at.string(), "content of " + path);
  }
  return runTool({"mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, image, "8M"}) == 0 ? image : std::string();
}

// A scratch destination volume: an image of the given size made and mounted
// by shell commands (IMG and MNT stand for the image and the mount point),
// unmounted and its loop devices freed however the checks end.
class ScratchDestination {
 public:
  // what: the destination's name in the failure noted when it does not mount.
  ScratchDestination(const std::string& folder, int64_t size, const std::string& make, const std::string& what)
      : image_(folder + "/target.img"), mnt_(folder + "/mnt") {
    fs::create_directories(mnt_);
    fs::remove(image_);
    { std::ofstream out(image_, std::ios::binary); }
    fs::resize_file(image_, static_cast<uintmax_t>(size));
    mounted_ = shell(make) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot make or mount " << what;
  }
  ~ScratchDestination() {
    if (!mounted_) return;
    ::sync();
    EXPECT_EQ(shell("umount MNT && { losetup -j IMG | cut -d: -f1 | xargs -r -n1 losetup -d; }"), 0);
  }
  ScratchDestination(const ScratchDestination&) = delete;
  ScratchDestination& operator=(const ScratchDestination&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& mnt() const { return mnt_; }
  // Runs a shell command on the destination (IMG and MNT as above); its exit code.
  int run(const std::string& command) const { return shell(command); }
  // The destination was unmounted by a test: only its loop devices are freed.
  void unmounted() {
    mounted_ = false;
    shell("losetup -j IMG | cut -d: -f1 | xargs -r -n1 losetup -d");
  }

 private:
  int shell(std::string command) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"IMG", image_}, {"MNT", mnt_}})
      for (size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
    return runTool({"sh", "-c", command});
  }
  std::string image_;
  std::string mnt_;
  bool mounted_ = false;
};

// The ext4 volume of a source image, opened as the disk list opens one.
struct Ext4Source {
  explicit Ext4Source(const std::string& image) : disk(image, 512), volume(&disk, nullptr) {}
  // Whether it opened and mounted.
  bool open() { return disk.open(false) && volume.mount(true, false); }
  TRawFileDisk disk;
  Text4Volume volume;
};

// Names a folder listing made unique ("Case.txt" and "case.txt" became
// "Case.txt" and "case_0001.txt"; two "same.bin" became "same.bin" and
// "same_0001.bin") saved onto each kind of target: a case-sensitive one
// (ext4) keeps names that differ only in letter case, a case-insensitive one
// (exFAT, through exfat-fuse: this kernel has no FAT driver) keeps the
// suffix; names equal byte for byte keep their suffix everywhere; no probe
// file is left behind.
TEST(CaseNames, KeptOnACaseSensitiveTargetNumberedElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  struct Target {
    const char* what;
    const char* make;  // a shell command; IMG and MNT stand for the paths
    bool caseSensitive;
  };
  const Target targets[] = {{"ext4", "mkfs.ext4 -q -F IMG && mount -o loop IMG MNT", true},
                            {"exfat", kExfatFuseDestination, false}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    vantrel::testing::TempDir tmp;
    ScratchDestination destination(tmp.path, 16 * MiB, t.make, t.what);
    if (!destination.mounted()) continue;
    const std::string& mnt = destination.mnt();
    {
      SaveItem root("names", true);
      SaveItem::file(root, "Case.txt", "upper");
      SaveItem::file(root, "case.txt", "lower");
      SaveItem::file(root, "same.bin", "one");
      SaveItem::file(root, "same.bin", "two");
      root.makeChildNamesUnique(false, false);
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      params.destinationFolder = mnt + "/";
      params.currentTargetFolder = mnt + "/";
      TVolumeItemList list;
      list.push(&root);
      saveItemList(list, params);
      EXPECT_EQ(params.errorCounter, 0);
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(mnt)) names.insert(e.path().filename().string());
      EXPECT_EQ(names.count("names"), 1u);
      EXPECT_EQ(names.size(), t.caseSensitive ? 2u : 1u);  // ext4 has its lost+found
      names.clear();
      for (const auto& e : fs::directory_iterator(mnt + "/names")) names.insert(e.path().filename().string());
      const std::set<std::string> sensitive = {"Case.txt", "case.txt", "same.bin", "same_0001.bin"};
      if (t.caseSensitive) {
        EXPECT_EQ(names, sensitive);
        EXPECT_EQ(readFile(mnt + "/names/Case.txt"), "upper");
        EXPECT_EQ(readFile(mnt + "/names/case.txt"), "lower");
      } else {
        EXPECT_EQ(names.size(), 4u);
        EXPECT_EQ(names.count("same_0001.bin"), 1u);
        EXPECT_EQ(names.count("Case_0001.txt") + names.count("case_0001.txt"), 1u);
      }
    }
  }
}

// Names of an ext4 volume (mke2fs from a folder) that differ only in letter
// case, files and folders, saved onto exFAT through exfat-fuse, which does
// not tell case apart, and onto ext4, which does: on exFAT the later of two
// is numbered, under numbering and when overwriting is asked about alike,
// and every file comes out with icat's bytes; before, the save asked to
// overwrite a file it had saved a moment ago (a yes lost it) and put both
// folders' files into one. On ext4 every name stays as it is.
TEST(CaseNames, NamesAlikeButForCaseAreKeptApartWhereTheDestinationFoldsCase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the destinations";
  vantrel::testing::TempDir tmp;
  // Each source path with the names it may come out under where case folds
  // (which of two comes first is the volume's listing order).
  const std::map<std::string, std::set<std::string>> sources = {
      {"A.txt", {"A.txt", "A0.txt"}},
      {"a.txt", {"a.txt", "a0.txt"}},
      {"\xC3\x84.txt", {"\xC3\x84.txt", "\xC3\x84" "0.txt"}},  // U+00C4
      {"\xC3\xA4.txt", {"\xC3\xA4.txt", "\xC3\xA4" "0.txt"}},  // U+00E4
      // A Greek word in capitals and in small letters, ending in the final
      // sigma, whose capital is the capital of the other sigma as well.
      {"ΛΟΓΟΣ.txt", {"ΛΟΓΟΣ.txt", "ΛΟΓΟΣ0.txt"}},
      {"λογος.txt", {"λογος.txt", "λογος0.txt"}},
      {"Docs/x.txt", {"Docs/x.txt", "Docs0/x.txt"}},
      {"docs/x.txt", {"docs/x.txt", "docs0/x.txt"}},
      {"other.txt", {"other.txt"}},
  };
  std::vector<std::string> paths;
  for (const auto& [path, names] : sources) paths.push_back(path);
  const std::string image = ext4VolumeOf(tmp.path, paths);
  ASSERT_FALSE(image.empty());
  const vantrel::unixkit::Tree oracle = vantrel::unixkit::flsTree(image, true);

  struct Destination {
    const char* what;
    const char* make;  // a shell command; IMG and MNT stand for the paths
    bool foldsCase;
  };
  const Destination destinations[] = {
      {"exFAT", kExfatFuseDestination, true},
      {"ext4", "mkfs.ext4 -q -F IMG && mount -o loop IMG MNT", false},
  };
  for (const Destination& d : destinations) {
    SCOPED_TRACE(d.what);
    ScratchDestination destination(tmp.path, 32 * MiB, d.make, d.what);
    if (!destination.mounted()) continue;
    const std::string& mnt = destination.mnt();
    for (const bool ask : {false, true}) {
      SCOPED_TRACE(ask ? "asked, yes to all" : "numbering");
      Ext4Source source(image);
      ASSERT_TRUE(source.open());
      Text4Volume& volume = source.volume;
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      const std::string out = mnt + (ask ? "/asked" : "/numbered");
      params.destinationFolder = out;
      params.recursive = true;
      params.options = ask ? TRecoveryOption::defaults & ~TRecoveryOption::autoRename : TRecoveryOption::defaults;
      int asked = 0;
      params.onAskOverwrite = [&asked](TBaseObject*, TGeneralParams&) {
        ++asked;
        return 4;
      };
      TVolumeItemList list;
      list.push(volume.RootItem());
      saveItemList(list, params);
      EXPECT_EQ(params.errorCounter, 0);
      EXPECT_EQ(asked, 0) << "nothing was in the destination before the save";

      vantrel::unixkit::Tree saved =
          vantrel::unixkit::manifestOfFolder(out + "/" + SaveFileName(volume.RootItem()->getName()));
      saved.erase("lost+found");
      std::set<std::string> matched;
      for (const auto& [path, names] : sources) {
        SCOPED_TRACE(path);
        const auto want = oracle.find(path);
        ASSERT_NE(want, oracle.end()) << "fls does not list it";
        std::string at;
        for (const std::string& name : d.foldsCase ? names : std::set<std::string>{path}) {
          const auto it = saved.find(name);
          if (it != saved.end() && !matched.count(name) && it->second.sha256 == want->second.sha256) at = name;
        }
        ASSERT_FALSE(at.empty()) << "not saved with its bytes under a name kept apart";
        matched.insert(at);
        if (const size_t slash = at.find('/'); slash != std::string::npos) matched.insert(at.substr(0, slash));
      }
      for (const auto& [path, e] : saved) EXPECT_EQ(matched.count(path), 1u) << "more saved: " << path;
    }
  }
}

// Destinations that refuse names Linux file systems hold: exFAT through
// exfat-fuse (control characters), NTFS through ntfs-3g with windows_names,
// as desktops mount NTFS disks (control characters, trailing dots, device
// names such as "aux.c" and "CON"). The files of an ext4 volume that
// mke2fs filled from a folder come out with icat's bytes under the name the
// destination takes, in folders of such names too, and the save reports no
// failure; before, each such file or folder (with all below it) was not
// saved and counted as failed. A named stream written beside a file
// ("host.txt:side") takes "host.txt_side" there, and a file of the source
// already called so is numbered rather than meeting it, under every
// overwrite policy; the streams of an NTFS file come out with the bytes
// getfattr read through ntfs-3g. Before, the item counted as not saved whole.
TEST(RefusedNames, SavedUnderNamesTheDestinationTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the destinations";
  vantrel::testing::TempDir tmp;
  // The source: an ext4 volume with the names, each file's content its label.
  struct Source {
    const char* path;
    std::set<std::string> onExfat, onNtfs;  // the names it may come out under
  };
  const std::vector<Source> sources = {
      {"ctl\x01\x1f.txt", {"ctl__.txt"}, {"ctl__.txt"}},
      {"tab\tname", {"tab_name"}, {"tab_name"}},
      {"del\x7f.txt", {"del\x7f.txt"}, {"del\x7f.txt"}},
      // On NTFS the two meet at "trail_": whichever comes second is numbered.
      {"trail.", {"trail."}, {"trail_", "trail_0"}},
      {"trail_", {"trail_"}, {"trail_", "trail_0"}},
      {"aux.c", {"aux.c"}, {"aux_.c"}},
      {"CON/inner.txt", {"CON/inner.txt"}, {"CON_/inner.txt"}},
      {"dir\x02/inner.txt", {"dir_/inner.txt"}, {"dir_/inner.txt"}},
      {"dir\x02/ctl\x03", {"dir_/ctl_"}, {"dir_/ctl_"}},
      {"dots./inner.txt", {"dots./inner.txt"}, {"dots_/inner.txt"}},
      {"plain.txt", {"plain.txt"}, {"plain.txt"}},
  };
  std::vector<std::string> paths;
  for (const Source& s : sources) paths.push_back(s.path);
  const std::string image = ext4VolumeOf(tmp.path, paths);
  ASSERT_FALSE(image.empty());
  const vantrel::unixkit::Tree oracle = vantrel::unixkit::flsTree(image, true);

  struct Destination {
    const char* what;
    const char* make;  // a shell command; IMG and MNT stand for the paths
    bool ntfs;
  };
  const Destination destinations[] = {
      {"exFAT", kExfatFuseDestination, false},
      {"NTFS with windows_names", "mkntfs -q -F -f IMG >/dev/null 2>&1 && ntfs-3g -o windows_names IMG MNT", true},
  };
  for (const Destination& d : destinations) {
    SCOPED_TRACE(d.what);
    ScratchDestination destination(tmp.path, 32 * MiB, d.make, d.what);
    if (!destination.mounted()) continue;
    const std::string& mnt = destination.mnt();
    {
      Ext4Source source(image);
      ASSERT_TRUE(source.open());
      Text4Volume& volume = source.volume;
      LogCapture log;
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      params.destinationFolder = mnt + "/volume";
      params.recursive = true;
      params.options = TRecoveryOption::defaults;
      TVolumeItemList list;
      list.push(volume.RootItem());
      saveItemList(list, params);
      EXPECT_EQ(params.errorCounter, 0);
      EXPECT_FALSE(log.has(TLogLevel::ERROR, "")) << log.dump();

      // What the save wrote, path for path, against fls and icat.
      const std::string root = mnt + "/volume/" + SaveFileName(volume.RootItem()->getName());
      vantrel::unixkit::Tree saved = vantrel::unixkit::manifestOfFolder(root);
      saved.erase("lost+found");
      std::set<std::string> matched;
      for (const Source& s : sources) {
        SCOPED_TRACE(vantrel::unixkit::savedName(s.path));
        // fls shows each control character as "^".
        std::string listed = s.path;
        for (char& c : listed)
          if (static_cast<unsigned char>(c) < 0x20) c = '^';
        const auto want = oracle.find(listed);
        ASSERT_NE(want, oracle.end()) << "fls does not list it";
        int found = 0;
        for (const std::string& name : d.ntfs ? s.onNtfs : s.onExfat) {
          const auto it = saved.find(name);
          if (it == saved.end() || matched.count(name) || it->second.sha256 != want->second.sha256) continue;
          matched.insert(name);
          // Each folder of the path is saved too.
          for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            matched.insert(name.substr(0, slash));
          ++found;
          break;
        }
        EXPECT_EQ(found, 1) << "not saved with its bytes under a name the destination takes";
      }
      for (const auto& [path, e] : saved) EXPECT_EQ(matched.count(path), 1u) << "more saved: " << path;
    }

    // The named streams of an NTFS file (ntfs-3g wrote them; getfattr read
    // them back) beside it, under the names the destination takes.
    {
      std::string failure;
      const std::string ntfs = vantrel::testing::buildFixturesOnce(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_volume_fixtures.sh", "ntfsvol", failure);
      ASSERT_TRUE(failure.empty()) << failure;
      TRawFileDisk disk(ntfs + "/vol.img", 512);
      ASSERT_TRUE(disk.open(false));
      TNTFSVolume volume(&disk, nullptr);
      ASSERT_TRUE(volume.mount(true, false));
      TVolumeItem* streams = vantrel::unixkit::childNamed(volume.RootItem(), "streams.txt");
      ASSERT_NE(streams, nullptr);
      LogCapture log;
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      params.destinationFolder = mnt + "/ntfs";
      TVolumeItemList list;
      list.push(streams);
      saveItemList(list, params);
      EXPECT_EQ(params.errorCounter, 0);
      EXPECT_FALSE(log.has(TLogLevel::ERROR, "")) << log.dump();
      EXPECT_EQ(readFile(mnt + "/ntfs/streams.txt"), "stream host\n");
      EXPECT_EQ(readFile(mnt + "/ntfs/streams.txt_small"), readFile(ntfs + "/streams/small"));
      EXPECT_TRUE(readFile(mnt + "/ntfs/streams.txt_big") == readFile(ntfs + "/streams/big"));
      EXPECT_EQ(listFolder(mnt + "/ntfs").size(), 3u);
    }

    // A stream beside a file, where a file of the source has the name it takes.
    for (const bool ask : {false, true}) {
      SCOPED_TRACE(ask ? "asked, yes to all" : "numbering");
      SaveItem folder(ask ? "asked" : "numbered", true);
      auto host = std::make_unique<SideFileItem>("host.txt", false, randomData(5000, 21));
      SideFileItem* streamed = host.get();
      folder.addChild(std::move(host));
      SaveItem::file(folder, "host.txt_side", "a file of the source");
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      params.destinationFolder = mnt;
      params.options = ask ? TRecoveryOption::defaults & ~TRecoveryOption::autoRename : TRecoveryOption::defaults;
      int asked = 0;
      params.onAskOverwrite = [&asked](TBaseObject*, TGeneralParams&) {
        ++asked;
        return 4;
      };
      TVolumeItemList list;
      list.push(&folder);
      saveItemList(list, params);
      EXPECT_EQ(params.errorCounter, 0);
      EXPECT_EQ(asked, 0);
      const std::string out = mnt + "/" + folder.getName() + "/";
      EXPECT_EQ(readFile(out + "host.txt"), "main data");
      EXPECT_TRUE(readFile(out + "host.txt_side") == streamed->side);
      EXPECT_EQ(readFile(out + "host0.txt_side"), "a file of the source");
      EXPECT_EQ(listFolder(out).size(), 3u);
    }
  }
}

// The destination file systems a save meets when the user's disk cannot take
// the files: read-only, gone in the middle of the save, or too small for one
// file. The source is an ext4 volume mke2fs filled from a folder.

// Every path of a tree of folders, each of files.
std::vector<std::string> treePaths(int folders, int files) {
  std::vector<std::string> paths;
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < files; ++i) paths.push_back("d" + std::to_string(f) + "/f" + std::to_string(i) + ".txt");
  return paths;
}

// A destination that takes no file fails the save at once with one line that
// says why; the source is not read, nothing is made, and no item is counted
// as failed. Before, every item failed on its own (an ERROR line and a count
// each) and the save ended with "Saving finished". Folders below a read-only
// mount that the save would have to make fail alike, and so does a destination
// folder that cannot be made below a folder that takes files: its line says
// why it cannot be made (before, "No such file or directory" whatever stood in
// the way).
TEST(UnwritableDestination, TheSaveFailsAtOnceWithOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the destinations";
  vantrel::testing::TempDir tmp;
  const std::string image = ext4VolumeOf(tmp.path, treePaths(8, 25));
  ASSERT_FALSE(image.empty());
  struct Destination {
    const char* what;
    const char* make;  // a shell command; IMG and MNT stand for the paths
    int error;         // what the save reports
    bool folderOnly;   // the mount itself takes files: only a folder below it fails
  };
  const Destination destinations[] = {
      {"ext4 mounted read-only", "mkfs.ext4 -q -F IMG && mount -o loop,ro IMG MNT", EROFS, false},
      {"a read-only bind mount", "mkdir -p IMG.d && mount --bind IMG.d MNT && mount -o remount,bind,ro MNT", EROFS,
       false},
      {"exFAT through exfat-fuse, read-only",
       "mkfs.exfat IMG >/dev/null && mount.exfat-fuse -o ro $(losetup -f --show IMG) MNT >/dev/null", EROFS, false},
      // A new file needs an inode only, a folder a block as well.
      {"ext4 with no block left",
       "mkfs.ext4 -q -F IMG && mount -o loop IMG MNT && { fallocate -l 16M MNT/filler 2>/dev/null; true; }",
       ENOSPC, true},
      {"a file where a folder of the path goes", "mkfs.ext4 -q -F IMG && mount -o loop IMG MNT && touch MNT/save",
       ENOTDIR, true},
  };
  for (const Destination& d : destinations) {
    SCOPED_TRACE(d.what);
    ScratchDestination destination(tmp.path, 16 * MiB, d.make, d.what);
    if (!destination.mounted()) continue;
    const std::string& mnt = destination.mnt();
    const std::vector<std::string> before = listFolder(mnt);
    for (const std::string& out : {mnt, mnt + "/save/deeper"}) {
      if (d.folderOnly && out == mnt) continue;
      SCOPED_TRACE(out);
      Ext4Source source(image);
      ASSERT_TRUE(source.open());
      Text4Volume& volume = source.volume;
      LogCapture log;
      std::vector<uint8_t> buffer(1 << 20);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
      params.destinationFolder = out;
      params.recursive = true;
      int saved = 0;
      params.onFileSaved = [&saved](TBaseObject*, TGeneralParams&) { ++saved; };
      TVolumeItemList list;
      list.push(volume.RootItem());
      saveItemList(list, params);
      EXPECT_EQ(params.destinationLost, d.error) << std::strerror(params.destinationLost);
      EXPECT_TRUE(params.cancelled);
      EXPECT_EQ(params.errorCounter, 0);
      EXPECT_EQ(saved, 0);
      EXPECT_EQ(params.itemsProcessed, 0);
      EXPECT_EQ(log.count("cannot be written to (" + std::string(std::strerror(d.error)) + "): the save stops here"),
                1)
          << log.dump();
      EXPECT_FALSE(log.contains("Error creating file")) << log.dump();
      EXPECT_LE(log.count(TLogLevel::ERROR), 2) << log.dump();
      EXPECT_EQ(listFolder(mnt), before);
    }
  }
}

// A folder the user may not write to (the save running as that user; here
// root with another file-system user id) fails alike.
TEST(UnwritableDestination, AFolderWithoutWritePermissionFailsTheSaveAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  vantrel::testing::TempDir tmp;
  const std::string locked = tmp.path + "/locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0755);
  SaveItem root("tree", true);
  for (int i = 0; i < 50; ++i) SaveItem::file(root, "f" + std::to_string(i) + ".txt", "data");
  LogCapture log;
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  TVolumeItemList list;
  list.push(&root);
  for (const std::string& out : {locked, locked + "/new"}) {
    SCOPED_TRACE(out);
    params.reset();
    params.recursive = true;
    params.destinationFolder = out;
    ::setfsuid(65534);
    ::setfsgid(65534);
    saveItemList(list, params);
    ::setfsuid(0);
    ::setfsgid(0);
    EXPECT_EQ(params.destinationLost, EACCES) << std::strerror(params.destinationLost);
    EXPECT_TRUE(params.cancelled);
    EXPECT_EQ(params.errorCounter, 0);
    EXPECT_FALSE(log.contains("Error creating file")) << log.dump();
  }
  EXPECT_EQ(root.children.count(), 50u);
  for (uint32_t i = 0; i < root.children.count(); ++i)
    EXPECT_EQ(static_cast<SaveItem*>(root.children.get(i))->reads, 0);
  EXPECT_TRUE(listFolder(locked).empty());
}

// The destination vanishes in the middle of a save: a loop-mounted ext4
// volume lazily unmounted (as a desktop unmounts a stick pulled out), an
// exFAT volume whose FUSE server no longer answers (its connection aborted),
// and the same then unmounted. The save stops within the folder it was in
// with one line that says so, and nothing is written under the old mount
// point, on the machine's own disk. Before, the vanished folders were made
// again there and every file after was saved into them (or, with the FUSE
// server gone, failed on its own, each with its lines).
TEST(VanishingDestination, TheSaveStopsAndWritesNothingUnderTheOldMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the destinations";
  vantrel::testing::TempDir tmp;
  constexpr int kFolders = 10, kFiles = 6;
  const std::string image = ext4VolumeOf(tmp.path, treePaths(kFolders, kFiles));
  ASSERT_FALSE(image.empty());
  // The FUSE connections' control files, mounted for the test when they are not.
  const std::string control = "/sys/fs/fuse/connections";
  const bool controlMounted = runTool({"mountpoint", "-q", control}) == 0;
  if (!controlMounted) {
    ASSERT_EQ(runTool({"mount", "-t", "fusectl", "fusectl", control}), 0);
  }
  struct ControlUnmount {
    bool mine;
    std::string at;
    ~ControlUnmount() {
      if (mine) runTool({"umount", at});
    }
  } controlUnmount{!controlMounted, control};
  // Aborts the FUSE connection that serves MNT: every call on it fails.
  const std::string abortFuse =
      "echo 1 > " + control + "/$(( $(stat -c %Hd MNT) << 20 | $(stat -c %Ld MNT) ))/abort";
  struct Destination {
    const char* what;
    const char* make;  // a shell command; IMG and MNT stand for the paths
    std::string vanish;
    bool unmounted;  // MNT no longer is a mount point once it vanished
  };
  const Destination destinations[] = {
      {"ext4 lazily unmounted", "mkfs.ext4 -q -F IMG && mount -o loop IMG MNT", "umount -l MNT", true},
      {"exFAT whose FUSE server is gone", kExfatFuseDestination, abortFuse, false},
      {"exFAT whose FUSE server is gone, then unmounted", kExfatFuseDestination, abortFuse + " && umount -l MNT",
       true},
  };
  for (const Destination& d : destinations) {
    SCOPED_TRACE(d.what);
    ScratchDestination destination(tmp.path, 16 * MiB, d.make, d.what);
    if (!destination.mounted()) continue;
    const std::string& mnt = destination.mnt();
    Ext4Source source(image);
    ASSERT_TRUE(source.open());
    Text4Volume& volume = source.volume;
    LogCapture log;
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = mnt + "/save";
    params.recursive = true;
    int saved = 0, savedAfter = 0;
    bool vanished = false;
    params.onFileSaved = [&](TBaseObject*, TGeneralParams&) {
      ++saved;
      if (vanished) ++savedAfter;
      if (saved == 3 && !vanished) {
        vanished = true;
        EXPECT_EQ(destination.run(d.vanish), 0);
      }
    };
    int askedFull = 0;
    params.onDiskFull = [&askedFull](TBaseObject*, TGeneralParams&) {
      ++askedFull;
      return 1;
    };
    TVolumeItemList list;
    list.push(volume.RootItem());
    saveItemList(list, params);
    ASSERT_TRUE(vanished);
    if (!d.unmounted) {
      EXPECT_EQ(destination.run("umount -l MNT"), 0);
    }
    destination.unmounted();

    EXPECT_NE(params.destinationLost, 0);
    EXPECT_TRUE(params.cancelled);
    EXPECT_EQ(log.count("the save stops here"), 1) << log.dump();
    EXPECT_LE(log.count("Error creating file"), 1) << log.dump();
    EXPECT_LE(params.errorCounter, 1);
    EXPECT_EQ(askedFull, 0) << "a gone destination has no free space to ask about";
    // At most the rest of the folder being saved went on into the unmounted volume.
    EXPECT_LE(savedAfter, kFiles) << log.dump();
    EXPECT_TRUE(listFolder(mnt).empty()) << "written on the machine's own disk: " << listFolder(mnt).front();
  }
}

// A file larger than one file of the destination may be (a FAT32 stick's
// 4 GiB less one byte; here a FUSE volume that answers EFBIG past 3 MiB, as
// the kernel's vfat driver does past its limit): its part keeps the name
// ".incomplete", it counts as not saved whole with a line that says why,
// and the files after it are saved; the destination has room, so the
// full-disk question is not asked.
TEST(TooLargeForTheDestination, TheFileIsMarkedIncompleteAndTheSaveGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the FUSE mount";
  vantrel::testing::TempDir tmp;
  const std::string backing = tmp.path + "/backing", mnt = tmp.path + "/fuse";
  fs::create_directories(backing);
  fs::create_directories(mnt);
  ASSERT_EQ(vantrel::testing::runChecked({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/filelimit_fuse.py",
                                          backing, mnt, std::to_string(3 * MiB), std::to_string(256 * MiB), "0"}),
            0);
  struct Unmount {
    std::string point;
    ~Unmount() { vantrel::testing::runChecked({"umount", point}); }
  } unmount{mnt};
  SaveItem root("stick", true);
  SaveItem* before = SaveItem::file(root, "before.bin", randomData(64 * 1024, 31));
  SaveItem* big = SaveItem::file(root, "big.bin", randomData(4 * MiB + 5, 32));
  SaveItem* after = SaveItem::file(root, "after.bin", randomData(64 * 1024, 33));
  LogCapture log;
  std::vector<uint8_t> buffer(4 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = mnt;
  int askedFull = 0;
  params.onDiskFull = [&askedFull](TBaseObject*, TGeneralParams&) {
    ++askedFull;
    return 1;
  };
  TVolumeItemList list;
  list.push(&root);
  saveItemList(list, params);
  EXPECT_EQ(readFile(mnt + "/stick/before.bin"), before->data);
  EXPECT_EQ(readFile(mnt + "/stick/after.bin"), after->data);
  EXPECT_FALSE(fs::exists(mnt + "/stick/big.bin"));
  EXPECT_TRUE(readFile(mnt + "/stick/big.bin.incomplete") == big->data.substr(0, 3 * MiB));
  EXPECT_TRUE(big->postSaves.empty());
  EXPECT_EQ(params.errorCounter, 1);
  EXPECT_FALSE(params.cancelled);
  EXPECT_EQ(params.destinationLost, 0);
  EXPECT_EQ(askedFull, 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "big.bin is larger than one file of the destination's file system can be"))
      << log.dump();
  EXPECT_EQ(listFolder(mnt + "/stick"), (std::vector<std::string>{"after.bin", "before.bin", "big.bin.incomplete"}));
}

// Root saving for a user who ran the program through sudo: the destination
// the save makes, every folder of the tree (made in the folder held open,
// or by its whole path deeper than the folders held) and every file belong
// to that user.
TEST_F(EngineTest, SavedFoldersAndFilesBelongToTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct SudoUser {
    SudoUser() {
      ::setenv("SUDO_UID", "65534", 1);
      ::setenv("SUDO_GID", "65533", 1);
    }
    ~SudoUser() {
      ::unsetenv("SUDO_UID");
      ::unsetenv("SUDO_GID");
    }
  } sudo;
  SaveItem root("root", true);
  std::string at = folder + "/dest/root";
  std::vector<std::string> paths = {folder + "/dest", at};
  TVolumeItem* deep = &root;
  for (int depth = 1; depth <= 40; ++depth) {
    deep = SaveItem::folder(*deep, "d" + std::to_string(depth));
    at += "/d" + std::to_string(depth);
    paths.push_back(at);
    if (depth == 1 || depth == 40) {
      SaveItem::file(*deep, "f.txt", "file");
      paths.push_back(at + "/f.txt");
    }
  }
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = folder + "/dest";
  params.recursive = true;
  TVolumeItemList list;
  list.push(&root);
  saveItemList(list, params);
  EXPECT_EQ(params.errorCounter, 0);
  for (const std::string& path : paths) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_gid, 65533u) << path;
  }
}

// A destination several folders below the nearest one that is there: every
// folder the save makes on the way is the sudo user's, not only the deepest,
// and the folder that was there is left as it is.
TEST_F(EngineTest, FoldersMadeOnTheWayToTheDestinationBelongToTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65533", 1);
  SaveItem root("root", true);
  SaveItem::file(root, "f.txt", "file");
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = folder + "/one/two/three";
  params.recursive = true;
  TVolumeItemList list;
  list.push(&root);
  saveItemList(list, params);
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  EXPECT_EQ(params.errorCounter, 0);
  for (const std::string& path : {folder + "/one", folder + "/one/two", folder + "/one/two/three",
                                  folder + "/one/two/three/root/f.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_gid, 65533u) << path;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Onto a destination that keeps no owners (exFAT mounted by root) no file can
// be given away: one warning says so, not one for every file and folder.
TEST(InvokingUser, ADestinationWithoutOwnersIsWarnedOfOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the FUSE mount";
  vantrel::testing::TempDir tmp;
  ScratchDestination destination(
      tmp.path, 16 * MiB, "mkfs.exfat IMG >/dev/null && mount.exfat-fuse $(losetup -f --show IMG) MNT >/dev/null",
      "exFAT through exfat-fuse");
  if (!destination.mounted()) return;
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65533", 1);
  SaveItem root("root", true);
  for (int f = 0; f < 3; ++f) {
    SaveItem* folder = SaveItem::folder(root, "d" + std::to_string(f));
    for (int i = 0; i < 4; ++i) SaveItem::file(*folder, "f" + std::to_string(i) + ".txt", "data");
  }
  LogCapture log;
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = destination.mnt() + "/save";
  params.recursive = true;
  TVolumeItemList list;
  list.push(&root);
  saveItemList(list, params);
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  EXPECT_EQ(params.errorCounter, 0);
  EXPECT_EQ(readFile(destination.mnt() + "/save/root/d2/f3.txt"), "data");
  EXPECT_EQ(log.count(TLogLevel::WARNING), 1) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "cannot give")) << log.dump();
}

}  // namespace
}  // namespace enginetest
