// Fixtures of big media: sparse images of many TiB, built by a script of
// tests/fixtures/ into a tmpfs mounted for them (a file over 16 TiB does not
// fit the host's ext4, and a tmpfs holds only the bytes written), unmounted
// with everything in it when the object goes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include <functional>
#include <memory>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace vantrel::testing {

class BigMedia {
 public:
  // Runs `bash <script> <folder>/out`; failure is set to the script's exit
  // code and output when it fails ("(77)" in it when it needs root).
  //
  // With a cache name, the script's images go once into the build tree's
  // fixture cache (buildFixturesOnce) and every test process reads them from
  // there: ctest runs each case in a process of its own, and a script that
  // boots a kernel guest or writes a disk of TiB would otherwise run once per
  // case. Only for images the build tree's file system holds (sparse, under
  // its largest file); the tmpfs stays for the tests' own saves.
  BigMedia(const std::string& script, const std::string& tmpfsSize = "6G", const std::string& cacheName = "") {
    point_ = makeTempFolder("big-media", "/tmp");
    if (point_.empty() || runChecked({"mount", "-t", "tmpfs", "-o", "size=" + tmpfsSize, "tmpfs", point_}) != 0) {
      failure = "cannot mount a tmpfs for " + script;
      return;
    }
    mounted_ = true;
    if (!cacheName.empty()) {
      out_ = buildFixturesOnce(script, cacheName, failure);
      return;
    }
    out_ = point_ + "/out";
    std::string out;
    std::string err;
    const int rc = runProgramTo({"bash", script, out_}, out, &err);
    if (rc != 0) failure = "building the fixtures of " + script + " failed (" + std::to_string(rc) + "):\n" + out + err;
  }
  ~BigMedia() {
    if (mounted_) runChecked({"umount", point_});
    if (!point_.empty()) ::rmdir(point_.c_str());
  }
  BigMedia(const BigMedia&) = delete;
  BigMedia& operator=(const BigMedia&) = delete;

  std::string file(const std::string& name) const { return out_ + "/" + name; }
  // A folder for a test's own files (a save of a sparse file of many GiB)
  // on the same tmpfs.
  std::string scratch() const { return point_; }
  std::string failure;

 private:
  std::string point_;
  std::string out_;  // where the script's images are
  bool mounted_ = false;
};

// A suite of parameterised tests over one BigMedia, built once for the
// suite (as root; each test skips without root): the fixture's own
// SetUpTestSuite calls buildMedia with its script. Each test has only its
// parameter's reader registered (Param::registration) and none after.
template <class Param>
class BigMediaTest : public ::testing::TestWithParam<Param> {
 protected:
  static void buildMedia(const std::string& script, const std::string& tmpfsSize,
                         const std::string& cacheName = "") {
    if (geteuid() == 0) media_ = std::make_unique<BigMedia>(script, tmpfsSize, cacheName);
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
    ClearFileSystemRegistry();
    this->GetParam().registration();
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  static inline std::unique_ptr<BigMedia> media_;
};

// The SHA-256 and length of a program's standard output, hashed as it comes
// (icat of a file of many GiB); "" when the program fails.
inline std::string outputSha256(const std::vector<std::string>& args, int64_t* length = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "";
  }
  unixkit::Sha256 h;
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) {
    h.add(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (length) *length = total;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? h.hex() : "";
}

// The SHA-256 of a file item read through readFileAt in pieces of an odd
// size; "" after a short read.
inline std::string itemSha256(TVolumeItem* item) {
  const int64_t size = item->getFileSize();
  std::vector<char> buf(4000037);
  unixkit::Sha256 h;
  for (int64_t pos = 0; pos < size;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - pos));
    const int32_t got = item->readFileAt(buf.data(), n, pos);
    if (got <= 0) return "";
    h.add(buf.data(), static_cast<size_t>(got));
    pos += got;
  }
  return h.hex();
}

// The tree below the kernel's read-only mount of a file-system image (the
// options added to "loop,ro"): paths, inode numbers, sizes, times and bytes.
inline unixkit::Tree kernelTree(const std::string& image, const std::string& options = "") {
  TempDir point("big-oracle");
  Mount m(image, point.path, "loop,ro" + (options.empty() ? "" : "," + options));
  EXPECT_TRUE(m.ok());
  if (!m.ok()) return {};
  unixkit::Tree tree = unixkit::manifestOfFolder(point.path);
  for (auto& [path, e] : tree) {
    struct stat st {};
    ::lstat((point.path + "/" + path).c_str(), &st);
    e.id = static_cast<int64_t>(st.st_ino);
  }
  return tree;
}

// The tree below item with the SHA-256 of every file read in pieces (never
// a whole file of many GiB in memory); deleted entries left out. Each folder
// is opened once, as the user opens it.
inline void dumpTreeHashed(TVolumeItem* item, unixkit::Tree& tree, const std::string& prefix = "", int depth = 0) {
  ASSERT_LT(depth, 64) << prefix;
  if (item->needsChildren()) item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    if (child->isDeleted()) continue;
    const std::string path = prefix + child->getName();
    EXPECT_EQ(tree.count(path), 0u) << "listed twice: " << path;
    unixkit::TreeEntry& e = tree[path];
    e.folder = child->isContainer();
    e.mtime = static_cast<uint32_t>(child->getModifiedTime());
    e.id = child->getID();
    if (e.folder) {
      dumpTreeHashed(child, tree, path + "/", depth + 1);
    } else {
      e.size = child->getFileSize();
      e.sha256 = itemSha256(child);
    }
  }
}

// The ERROR and WARNING lines of a log, one a line ("" when none).
inline std::string problemLines(const LogCapture& log) {
  std::string out;
  for (const auto& [level, text] : log.lines())
    if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) out += text + "\n";
  return out.substr(0, 6000);
}

// The image (sectorSize-byte sectors) opened as the program opens a disk,
// with only the one reader module registered; the root of the volume the
// engine mounts (the whole disk, or its partition as the table gives it)
// handed to visit; no ERROR or WARNING on the way.
inline void visitOpenedDisk(const std::string& image, TReaderModule module, const std::function<void()>& registration,
                            TFileSystemKind kind, const std::function<void(TVolumeItem*)>& visit,
                            int32_t sectorSize = 512) {
  ClearFileSystemRegistry();
  SetReaderRegistration(module, registration);
  registerFileSystems();
  {
    TRecovery engine;
    TRawFileDisk disk(image, sectorSize);
    ASSERT_TRUE(disk.open(false));
    LogCapture log;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, kind);
    visit(engine.FVolume->RootItem());
    engine.setDisk(nullptr);
    EXPECT_EQ(problemLines(log), "");
  }
  SetReaderRegistration(module, {});
  ClearFileSystemRegistry();
}

// Fails the test when the image's change time moved between construction
// and the end of its scope (its bytes are too many to hash).
class ImageUntouched {
 public:
  explicit ImageUntouched(std::string path) : path_(std::move(path)) { ::stat(path_.c_str(), &before_); }
  ~ImageUntouched() {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    EXPECT_TRUE(st.st_ctim.tv_sec == before_.st_ctim.tv_sec && st.st_ctim.tv_nsec == before_.st_ctim.tv_nsec &&
                st.st_size == before_.st_size)
        << path_ << " changed";
  }

 private:
  std::string path_;
  struct stat before_ {};
};

}  // namespace vantrel::testing
