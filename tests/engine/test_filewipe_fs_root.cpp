// The file and folder wipe on real file systems (ext4, XFS, NTFS through
// ntfs-3g, exFAT through exfat-fuse), as the wipe scenario drives it: a picked
// folder holding links to outside, hard links, special files, a sparse file
// and awkward names is wiped through the engine with a report; afterwards the
// wiped bytes are nowhere in the image, every file outside the picked tree
// keeps its checksum and the file system's checker finds the volume clean.
// Needs root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/osvolume.h"
#include "enginetestutil.h"
#include "foundation/stream.h"
#include "volumetestutil.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::runChecked;
using vantrel::testing::runProgram;
using vantrel::voltest::TMountedDisk;

enum class Kind { Ext4, Xfs, Ntfs3g, ExfatFuse };

struct FsCase {
  const char* name;
  Kind kind;
  bool links;        // symbolic and hard links, special files
  bool anyBytes;     // names of any bytes but "/" (newlines, invalid UTF-8)
  bool holes;        // sparse files whose holes lseek finds (SEEK_DATA)
};

std::ostream& operator<<(std::ostream& out, const FsCase& c) { return out << c.name; }

const FsCase kCases[] = {
    {"ext4", Kind::Ext4, true, true, true},
    {"xfs", Kind::Xfs, true, true, true},
    // ntfs-3g keeps sparse files but answers no lseek of holes through FUSE.
    {"ntfs3g", Kind::Ntfs3g, true, false, false},
    {"exfatfuse", Kind::ExfatFuse, false, false, false},
};

std::string marker(const std::string& tag) { return "VNT-WIPE-" + tag + "-MARK|"; }

std::string content(const std::string& tag, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += marker(tag);
  s.resize(bytes);
  return s;
}

bool imageHolds(const std::string& image, const std::string& text) {
  std::string out;
  return runProgram({"grep", "-c", "-a", "-F", "-e", text, image}, out) == 0;
}

std::string md5(const std::string& path) { return vantrel::testing::md5Of(path); }

// A mounted volume of one kind on a loop device, gone with its scope.
class TVolumeUnderTest {
 public:
  TVolumeUnderTest(const FsCase& c, const std::string& folder) : case_(c) {
    image = folder + "/" + c.name + ".img";
    mnt = folder + "/mnt";
    fs::create_directories(mnt);
    const bool xfs = c.kind == Kind::Xfs;
    if (runChecked({"truncate", "-s", xfs ? "320M" : "48M", image}) != 0) return;
    std::vector<std::string> mkfs;
    switch (c.kind) {
      case Kind::Ext4: mkfs = {"mkfs.ext4", "-q", "-F", "-b", "4096", image}; break;
      case Kind::Xfs: mkfs = {"mkfs.xfs", "-q", "-f", image}; break;
      case Kind::Ntfs3g: mkfs = {"mkntfs", "-F", "-Q", "-q", image}; break;
      case Kind::ExfatFuse: mkfs = {"mkfs.exfat", image}; break;
    }
    if (runChecked(mkfs) != 0) return;
    loop_ = std::make_unique<vantrel::testing::LoopDevice>(image, vantrel::testing::LoopDevice::Kind::Plain);
    if (loop_->path().empty()) return;
    switch (c.kind) {
      case Kind::Ext4:
      case Kind::Xfs: mounted_ = runChecked({"mount", loop_->path(), mnt}) == 0; break;
      // The FUSE servers stay behind with the output they were given: a pipe
      // would never end, so they write to /dev/null.
      case Kind::Ntfs3g:
        mounted_ = std::system(("ntfs-3g '" + loop_->path() + "' '" + mnt + "' >/dev/null 2>&1").c_str()) == 0;
        break;
      case Kind::ExfatFuse:
        mounted_ =
            std::system(("mount.exfat-fuse '" + loop_->path() + "' '" + mnt + "' >/dev/null 2>&1").c_str()) == 0;
        break;
    }
  }
  ~TVolumeUnderTest() { unmount(); }
  bool ok() const { return mounted_; }
  // Unmounted (a FUSE server has written everything by then: fuseblk waits
  // for it) and the loop device detached.
  void unmount() {
    if (mounted_) {
      ::sync();
      runChecked({"umount", mnt});
      mounted_ = false;
    }
    if (loop_) loop_->detach();
  }
  // The checker of the file system, read-only; its output when it complains.
  std::string check() {
    std::vector<std::string> args;
    switch (case_.kind) {
      case Kind::Ext4: args = {"e2fsck", "-fn", image}; break;
      case Kind::Xfs: args = {"xfs_repair", "-n", "-f", image}; break;
      case Kind::Ntfs3g: args = {"ntfsfix", "-n", image}; break;
      case Kind::ExfatFuse: args = {"fsck.exfat", "-n", image}; break;
    }
    std::string out;
    return runProgramTo(args, out, nullptr) == 0 ? std::string() : "checker complains: " + out;
  }

  std::string image, mnt;

 private:
  static int runProgramTo(const std::vector<std::string>& args, std::string& out, std::string* err) {
    return vantrel::testing::runProgramTo(args, out, err);
  }
  FsCase case_;
  std::unique_ptr<vantrel::testing::LoopDevice> loop_;
  bool mounted_ = false;
};

class FileWipeFsRootTest : public EngineTest, public ::testing::WithParamInterface<FsCase> {};

TEST_P(FileWipeFsRootTest, AFolderWipeTakesItsTreeAndNothingElse) {
  REQUIRE_ROOT();
  const FsCase& c = GetParam();
  TVolumeUnderTest vol(c, folder);
  ASSERT_TRUE(vol.ok());
  const std::string m = vol.mnt, pick = m + "/pick", out = m + "/outside";
  fs::create_directories(pick + "/sub");
  fs::create_directories(out + "/dir");
  std::ofstream(out + "/keep.txt") << content("KEEP", 50000);
  std::ofstream(out + "/dir/x.txt") << content("KEEPDIR", 9000);
  std::ofstream(pick + "/secret.bin", std::ios::binary) << content("SECRET", 300000);
  std::ofstream(pick + "/sub/deep.bin", std::ios::binary) << content("DEEP", 70000);
  std::ofstream(pick + "/small.txt") << content("SMALL", 200);
  if (c.links) {
    std::ofstream(out + "/hardtarget.bin", std::ios::binary) << content("HARDOUT", 40000);
    fs::create_hard_link(out + "/hardtarget.bin", pick + "/hard.bin");
    fs::create_symlink(out + "/keep.txt", pick + "/link_file");
    fs::create_directory_symlink(out + "/dir", pick + "/link_dir");
    fs::create_directory_symlink("/", pick + "/link_root");
    EXPECT_EQ(::mkfifo((pick + "/fifo").c_str(), 0644), 0);
    EXPECT_EQ(::mknod((pick + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = pick + "/sock";
    if (sock.size() < sizeof addr.sun_path) {
      std::strcpy(addr.sun_path, sock.c_str());
      EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(s);
  }
  // Read-only, and open in another handle: both wiped (root writes a
  // read-only file; Linux lets an open file be written and removed).
  std::ofstream(pick + "/readonly.bin", std::ios::binary) << content("READONLY", 12000);
  ::chmod((pick + "/readonly.bin").c_str(), 0444);
  std::ofstream(pick + "/open.bin", std::ios::binary) << content("OPENED", 12000);
  const int openFd = ::open((pick + "/open.bin").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(openFd, 0);
  // Immutable: cannot be opened for writing, reported as not wiped.
  const bool immutable = c.kind == Kind::Ext4 || c.kind == Kind::Xfs;
  if (immutable) {
    std::ofstream(pick + "/immutable.bin", std::ios::binary) << "stays as it is";
    EXPECT_EQ(runChecked({"chattr", "+i", pick + "/immutable.bin"}), 0);
  }
  if (c.anyBytes) {
    std::ofstream(pick + "/new\nline.bin", std::ios::binary) << content("NEWLINE", 10000);
    std::ofstream(pick + "/bad\xff\xfe.bin", std::ios::binary) << content("BADUTF", 10000);
  }
  // Sparse: a hole larger than the volume, then data. Written into, the
  // hole would take the whole volume before the data was reached.
  if (c.holes) {
    std::ofstream sparse(pick + "/sparse.bin", std::ios::binary);
    sparse.seekp(1LL << 30);
    sparse << content("SPARSE", 20000);
  }
  ::sync();
  std::map<std::string, std::string> sums;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) sums[e.path()] = md5(e.path());

  TMountedDisk disk(m, c.name);
  auto volume = std::make_unique<TOSVolume>(&disk, nullptr);
  ASSERT_TRUE(volume->mount(true, false));
  TRecovery engine;
  engine.FVolume = std::move(volume);
  TVolumeItem* root = engine.FVolume->RootItem();
  root->addChildren(0);
  TVolumeItem* picked = root->findChild("pick");
  ASSERT_NE(picked, nullptr);
  TVolumeItemList items;
  items.push(picked);
  RecordingListener listener;
  listener.texts = {{"wipe_fileentry", "FILE|%s|%d|%s|%s"}, {"wipe_folderentry", "FOLDER|%s|%s|%s"},
                    {"wiped", "ok"},
                    {"wipeerror", "failed"},
                    {"wipe_files", "files %d"},
                    {"wipe_folders", "folders %d"},
                    {"wipe_totalbytesprocessed", "B|%d"}};
  engine.setListener(&listener);
  TMemoryStream report;
  engine.FWipeParams->createReport = true;
  engine.FWipeParams->reportStream = &report;
  engine.FWipeParams->wipeMethod = 2;
  LogCapture log;
  engine.doWipe(items);
  engine.setListener(nullptr);
  // One row per item, each on a line of its own: a name's line break must
  // not start a row of its own.
  std::vector<std::string> rows;
  {
    std::istringstream in(report.text());
    std::string line;
    bool between = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("FILE|", 0) == 0 || line.rfind("FOLDER|", 0) == 0) {
        between = true;
        rows.push_back(line);
      } else if (between && !line.empty()) {
        if (line.rfind("B|", 0) == 0) break;
        ADD_FAILURE() << "a row broken up: " << line;
      }
    }
  }
  const auto count = [&](const std::string& prefix, const std::string& status) {
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.rfind(prefix, 0) == 0 && r.size() > status.size() && r.substr(r.size() - status.size()) == status;
    });
  };
  // Files: secret, small, deep; with links three links, fifo, node, socket,
  // the hard link (failed); names of any bytes two; the sparse file.
  // the sparse file; the read-only and the open one; the immutable one (failed).
  const int64_t files = 5 + (c.links ? 6 : 0) + (c.anyBytes ? 2 : 0) + (c.holes ? 1 : 0);
  const int64_t failed = (c.links ? 1 : 0) + (immutable ? 1 : 0);
  // exfat-fuse keeps a removed file that is still open as ".fuse_hidden..."
  // until it is closed: the folder cannot go yet, and the report says so.
  const bool hiddenOpenFile = c.kind == Kind::ExfatFuse;
  const bool folderStays = failed > 0 || hiddenOpenFile;
  EXPECT_EQ(count("FILE|", "|ok"), files) << report.text();
  EXPECT_EQ(count("FILE|", "|failed"), failed) << report.text();
  EXPECT_EQ(count("FOLDER|", "|ok"), folderStays ? 1 : 2) << report.text();
  EXPECT_EQ(count("FOLDER|", "|failed"), folderStays ? 1 : 0) << report.text();
  EXPECT_NE(report.text().find("files " + std::to_string(files)), std::string::npos) << report.text();
  EXPECT_EQ(log.count(TLogLevel::ERROR), failed) << log.dump();
  EXPECT_TRUE(!immutable || log.has(TLogLevel::ERROR, "error creating handle for")) << log.dump();
  EXPECT_TRUE(!c.links || log.has(TLogLevel::ERROR, "hard.bin has 2 names (hard links), not wiped")) << log.dump();
  engine.FVolume.reset();
  if (openFd >= 0) ::close(openFd);
  if (c.links || immutable) {
    // The file with a name outside and the immutable one stay, so does their
    // folder; nothing else.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(pick)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected;
    if (c.links) expected.push_back("hard.bin");
    if (immutable) expected.push_back("immutable.bin");
    EXPECT_EQ(left, expected);
    if (immutable) runChecked({"chattr", "-i", pick + "/immutable.bin"});
  } else {
    EXPECT_TRUE(hiddenOpenFile ? fs::is_empty(pick) : !fs::exists(pick));
  }
  for (const auto& [path, sum] : sums) EXPECT_EQ(md5(path), sum) << path;
  vol.unmount();
  for (const char* tag : {"SECRET", "DEEP", "SMALL", "NEWLINE", "BADUTF", "SPARSE", "READONLY", "OPENED"})
    EXPECT_FALSE(imageHolds(vol.image, marker(tag))) << tag;
  EXPECT_EQ(vol.check(), "");
}

// The free-space cleanup of the same volumes: a deleted file's content is
// nowhere in the image afterwards, the live files are intact, the fillers
// are gone and the checker finds the volume clean.
TEST_P(FileWipeFsRootTest, FreeSpaceCleanupLeavesNoDeletedContent) {
  REQUIRE_ROOT();
  const FsCase& c = GetParam();
  TVolumeUnderTest vol(c, folder);
  ASSERT_TRUE(vol.ok());
  const std::string m = vol.mnt;
  std::ofstream(m + "/keep.txt") << content("LIVE", 100000);
  std::ofstream(m + "/gone.bin", std::ios::binary) << content("GONE", 4 << 20);
  ::sync();
  const std::string keepSum = md5(m + "/keep.txt");
  fs::remove(m + "/gone.bin");
  ::sync();
  TMountedDisk disk(m, c.name);
  TRecovery engine;
  LogCapture log;
  EXPECT_TRUE(engine.doCleanupDisk(&disk)) << log.dump();
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  EXPECT_FALSE(fs::exists(m + "/cufiles"));
  EXPECT_EQ(md5(m + "/keep.txt"), keepSum);
  vol.unmount();
  EXPECT_FALSE(imageHolds(vol.image, marker("GONE")));
  EXPECT_TRUE(imageHolds(vol.image, marker("LIVE")));
  EXPECT_EQ(vol.check(), "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileWipeFsRootTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
