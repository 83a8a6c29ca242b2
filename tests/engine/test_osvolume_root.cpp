// Needs root: wipes files on a loop-mounted ext4 image and reads the image
// afterwards, runs a wipe as an unprivileged user, mounts a tmpfs inside a
// wiped folder.
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/osvolume.h"
#include "volumetestutil.h"

// POSIX leaves this declaration to the program; run() hands it to posix_spawn so the tools inherit
// the test's environment.
extern char** environ;

using namespace vantrel;
using namespace vantrel::voltest;
namespace fs = std::filesystem;

namespace {

// Tries the folders of PATH first and then four system folders, so mkfs.ext4 and mount are found
// even where PATH lacks the sbin ones. An empty string means no executable of that name was found.
std::string findTool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t pos = 0;
    while (pos <= p.size()) {
      // Without a further colon find gives npos, which min cuts to the string's end. For "/a:/b"
      // next is 2, then 5; pos becomes 6, beyond the size of 5, and the loop ends.
      const size_t next = std::min(p.find(':', pos), p.size());
      dirs.push_back(p.substr(pos, next - pos));
      pos = next + 1;
    }
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const std::string& d : dirs)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return {};
}

// Runs a tool with an argument vector (no shell); its exit code, its standard output in out.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  const std::string tool = findTool(args[0]);
  if (tool.empty()) {
    ADD_FAILURE() << "missing tool: " << args[0];
    return -1;
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; what a tool writes to standard error still shows up
  // in the test's own output.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The vector borrows the strings of args and tool, so both have to live until the spawn has
  // returned.
  argv[0] = const_cast<char*>(tool.c_str());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The pipe is drained before the wait: a tool that fills it would block, and waitpid would never
  // return. The parent's write end has to be closed by now, or read would never see the end.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  // A tool killed by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How many lines of the image hold the marker (grep -c; 0 when none).
int64_t grepCount(const std::string& marker, const std::string& file) {
  std::string out;
  // -a makes grep search the binary image as text and -F takes the marker literally. The count is
  // of lines, and a run of markers holds no newline, so callers compare only with 0 or "at least
  // 1".
  const int code = run({"grep", "-c", "-a", "-F", "-e", marker, file}, &out);
  // Exit code 1 means that no line matched, which is a valid answer here.
  EXPECT_TRUE(code == 0 || code == 1) << "grep failed: " << code;
  return std::atoll(out.c_str());
}

// The stream closes before the chmod, so the data is written out first and even a 0444 file can be
// filled. The chmod makes the mode exact whatever the umask is.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at a link itself, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A marker no other test or file holds, repeated to size bytes.
std::string uniqueData(const std::string& tag, size_t size, std::string& marker) {
  std::random_device rd;
  marker =
      "VANTREL-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()) + "|";
  std::string data;
  while (data.size() < size) data += marker;
  // Cuts the last repetition short, so the size is exact.
  data.resize(size);
  return data;
}

// The image file lies beside the mount point, not inside it, so a test can unmount and then search
// the raw bytes.
class Ext4ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp with mounted_ still false, so TearDown, which runs all the same,
    // unmounts nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
    // The unprivileged child of ResultCodesForAnotherUser needs search permission on this folder
    // to reach the mount.
    ASSERT_EQ(::chmod(dir_.path.c_str(), 0755), 0);
    image_ = dir_.file("ext4.img");
    mnt_ = dir_.file("mnt");
    fs::create_directories(mnt_);
    { std::ofstream out(image_, std::ios::binary); }
    fs::resize_file(image_, 48 * 1024 * 1024);
    ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", image_}), 0) << "mkfs.ext4 failed";
    ASSERT_EQ(run({"mount", "-o", "loop", image_, mnt_}), 0) << "mount -o loop failed";
    mounted_ = true;
    // Done after mounting, so it changes the root folder of the ext4 volume and not the folder it
    // covers.
    ASSERT_EQ(::chmod(mnt_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // Mounts inside the image go first, the latest before the earlier ones; while they stand,
    // umount of the image would find it busy.
    for (auto it = extraMounts_.rbegin(); it != extraMounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (mounted_) unmount();
  }
  void unmount() {
    ::sync();
    EXPECT_EQ(run({"umount", mnt_}), 0);
    mounted_ = false;
  }
  // The volume gets the address of the caller's disk, so each test declares the disk first and it
  // is destroyed last.
  std::unique_ptr<TOSVolume> mountVolume(TMountedDisk& disk) {
    auto volume = std::make_unique<TOSVolume>(&disk, nullptr);
    EXPECT_TRUE(volume->mount(true, false));
    volume->RootItem()->addChildren(0);
    return volume;
  }

  TempDir dir_;
  std::string image_;
  std::string mnt_;
  bool mounted_ = false;
  std::vector<std::string> extraMounts_;
};

// Searches the medium itself after unmounting: a deleted file is gone from its folder at once,
// while its blocks can still hold the data.
TEST_F(Ext4ImageTest, WipedDataIsGoneFromTheImage) {
  std::string marker;
  std::string keepMarker;
  const std::string data = uniqueData("WIPE", 1 << 20, marker);
  const std::string keep = uniqueData("KEEP", 1 << 20, keepMarker);
  const std::string w = mnt_ + "/wipe";
  fs::create_directories(w + "/d1/d2/d3");
  fs::create_directories(mnt_ + "/keep");
  writeFile(w + "/a.bin", data);
  writeFile(w + "/d1/b.bin", data);
  // The extra 123 bytes make the file end inside a block.
  writeFile(w + "/d1/d2/c.bin", data + data.substr(0, 123));
  writeFile(w + "/d1/d2/d3/readonly.bin", data, 0444);
  writeFile(w + "/d1/empty.bin", "");
  writeFile(mnt_ + "/keep/target.bin", keep);
  // Both links lead out of the wiped folder; a wipe that followed them would destroy the kept
  // file.
  fs::create_symlink(mnt_ + "/keep/target.bin", w + "/d1/link-to-target");
  fs::create_symlink(mnt_ + "/keep", w + "/d1/d2/link-to-folder");
  ::sync();
  // The data is on the image before the wipe (else the test would prove nothing).
  ASSERT_GE(grepCount(marker, image_), 1);
  ASSERT_GE(grepCount(keepMarker, image_), 1);

  TMountedDisk disk(mnt_);
  std::unique_ptr<TOSVolume> volume = mountVolume(disk);
  auto* root = dynamic_cast<TOSVolumeItem*>(volume->RootItem());
  std::vector<uint8_t> pattern(65536, 0);
  TWipeParams params(pattern.data(), static_cast<int32_t>(pattern.size()));
  params.fillPattern();
  EXPECT_EQ(root->wipe(params), wipeResultRoot);
  TVolumeItem* folder = root->findChild("wipe");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->wipe(params), wipeResultWiped);
  EXPECT_FALSE(exists(w));
  // Three files of 1,048,576 bytes and one of 1,048,699 make 4,194,427; the empty file, the links
  // and the refused root add nothing.
  EXPECT_EQ(params.bytesProcessed, 4 * (1 << 20) + 123);
  EXPECT_EQ(readFile(mnt_ + "/keep/target.bin"), keep);  // byte-identical behind the link
  // Anything the volume still held open in the mount would make umount fail.
  volume.reset();

  unmount();
  EXPECT_EQ(grepCount(marker, image_), 0);
  EXPECT_GE(grepCount(keepMarker, image_), 1);
}

// A forked child does the wiping because it gives up root for good; the parent stays root for the
// checks and the unmounting.
TEST_F(Ext4ImageTest, ResultCodesForAnotherUser) {
  std::string marker;
  const std::string data = uniqueData("MIXED", 256 * 1024, marker);
  const std::string m = mnt_ + "/mixed";
  fs::create_directories(m);
  ASSERT_EQ(::chmod(m.c_str(), 0777), 0);
  writeFile(m + "/ok.bin", data, 0666);
  writeFile(m + "/locked.bin", data, 0644);  // root's, not writable for others
  writeFile(m + "/zero.bin", "", 0666);
  ::sync();

  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As nobody: only plain system calls and the code under test, then _exit.
    ::close(results[0]);
    // The user id goes last: without root the calls for the groups would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(90);
    TMountedDisk disk(mnt_);
    TOSVolume volume(&disk, nullptr);
    // Exit codes 90 to 92 tell which preparation failed; the parent accepts only 0.
    if (!volume.mount(true, false)) ::_exit(91);
    TVolumeItem* root = volume.RootItem();
    root->addChildren(1);
    TVolumeItem* mixed = root->findChild("mixed");
    if (!mixed) ::_exit(92);
    std::vector<uint8_t> pattern(4096, 0x55);
    TWipeParams params(pattern.data(), 4096);
    std::string text;
    text += "locked=" + std::to_string(mixed->findChild("locked.bin")->wipe(params));
    TVolumeItem* zero = mixed->findChild("zero.bin");
    text += " zero=" + std::to_string(zero->wipe(params));
    mixed->deleteChild(zero);
    text += " root=" + std::to_string(root->wipe(params));
    text += " mixed=" + std::to_string(mixed->wipe(params));
    (void)!::write(results[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(results[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(results[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(results[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // 23 is the file nobody may write, 0 the wiped empty file, 22 the volume's root, and 24 the
  // folder that still holds locked.bin.
  EXPECT_EQ(text, "locked=23 zero=0 root=22 mixed=24");
  EXPECT_EQ(readFile(m + "/locked.bin"), data);
  EXPECT_FALSE(exists(m + "/ok.bin"));
  EXPECT_FALSE(exists(m + "/zero.bin"));
  EXPECT_TRUE(exists(m));
}

TEST_F(Ext4ImageTest, OtherFileSystemsInsideAreNotEntered) {
  const std::string o = mnt_ + "/other";
  fs::create_directories(o + "/tmpfs");
  fs::create_directories(o + "/bind");
  fs::create_directories(mnt_ + "/outside");
  writeFile(o + "/plain.bin", "plain");
  writeFile(mnt_ + "/outside/keep.txt", "keep");
  ASSERT_EQ(::mount("none", (o + "/tmpfs").c_str(), "tmpfs", 0, nullptr), 0);
  // Noted right after the mount, so TearDown detaches it even when a later assertion ends the
  // test.
  extraMounts_.push_back(o + "/tmpfs");
  writeFile(o + "/tmpfs/on-tmpfs.txt", "tmpfs data");
  // A bind mount of the same file system shares the device: the mount id tells.
  ASSERT_EQ(::mount((mnt_ + "/outside").c_str(), (o + "/bind").c_str(), nullptr, MS_BIND, nullptr), 0);
  extraMounts_.push_back(o + "/bind");

  TMountedDisk disk(mnt_);
  std::unique_ptr<TOSVolume> volume = mountVolume(disk);
  TVolumeItem* other = volume->RootItem()->findChild("other");
  ASSERT_NE(other, nullptr);
  other->addChildren(0);
  auto* tmpfs = dynamic_cast<TOSVolumeItem*>(other->findChild("tmpfs"));
  auto* bind = dynamic_cast<TOSVolumeItem*>(other->findChild("bind"));
  ASSERT_NE(tmpfs, nullptr);
  ASSERT_NE(bind, nullptr);
  EXPECT_TRUE(tmpfs->foreignFileSystem);
  EXPECT_TRUE(bind->foreignFileSystem);
  EXPECT_FALSE(tmpfs->addChildren(0));
  EXPECT_EQ(tmpfs->children.count(), 0u);

  std::vector<uint8_t> pattern(4096, 0xAA);
  TWipeParams params(pattern.data(), 4096);
  // plain.bin is wiped, but the two mount points stay, so the folder cannot be removed and its
  // item keeps two children.
  EXPECT_EQ(other->wipe(params), wipeResultFolderNotEmpty);
  EXPECT_EQ(readFile(o + "/tmpfs/on-tmpfs.txt"), "tmpfs data");
  EXPECT_EQ(readFile(mnt_ + "/outside/keep.txt"), "keep");
  EXPECT_FALSE(exists(o + "/plain.bin"));
  EXPECT_EQ(other->children.count(), 2u);

  // A reader's root at a real mount point is no folder to empty through the system.
  TTestVolume reader(&disk);
  TVolumeItem* readerRoot = reader.createRootItem("Root");
  EXPECT_EQ(readerRoot->wipe(params), wipeResultNotWiped);
  EXPECT_TRUE(exists(mnt_ + "/outside/keep.txt"));
}

}  // namespace
