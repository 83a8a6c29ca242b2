// Helpers shared by test programs of several areas: running a tool without a
// shell, and the loop devices and mounts of the root-labelled tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::testing {

// Runs a program with an argument vector (no shell), with the sbin folders
// (sfdisk, sgdisk, parted) in PATH and extraEnv ("NAME=value") added. Its
// standard output goes to out; standard error to *err, or into out as well
// when err is null. Answers the exit code, or -1 when it could not run.
inline int runProgramTo(const std::vector<std::string>& args, std::string& out, std::string* err,
                        const std::vector<std::string>& extraEnv = {}) {
  out.clear();
  if (err) err->clear();
  int fds[2];
  int efds[2] = {-1, -1};
  if (pipe(fds) != 0) return -1;
  if (err && pipe(efds) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err ? efds[1] : fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  if (err) posix_spawn_file_actions_addclose(&fa, efds[0]);
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string> extra = extraEnv;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  env.push_back(path.data());
  for (auto& e : extra) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err) close(efds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (err) close(efds[0]);
    (err ? *err : out) = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  // Standard error is small; read standard output first, then it.
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (err) {
    while ((n = read(efds[0], buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
    close(efds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output and standard error together into output.
inline int runProgram(const std::vector<std::string>& args, std::string& output) {
  return runProgramTo(args, output, nullptr);
}

// runProgram that reports a failing tool as a test failure.
inline int runChecked(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string out;
  const int rc = runProgram(args, out);
  if (output) *output = out;
  if (rc != 0) ADD_FAILURE() << args[0] << " failed (" << rc << "): " << out;
  return rc;
}

// The MD5 that md5sum prints for the file ("" and a test failure when it cannot).
inline std::string md5Of(const std::string& path) {
  std::string out;
  if (runChecked({"md5sum", path}, &out) != 0 || out.size() < 32) return "";
  return out.substr(0, 32);
}

// A loop device over an image, detached again at the end of its scope.
// Partitioned: its partitions appear as devices of their own. Plain: a bare
// file system without a table. ReadOnly: as a plain one, not writable.
// sectorSize (when not 0): the logical sector size the device reports, as
// a drive of 4 KiB sectors does with 4096.
class LoopDevice {
 public:
  enum class Kind { Partitioned, Plain, ReadOnly };
  explicit LoopDevice(const std::string& image, Kind kind = Kind::Partitioned, uint32_t sectorSize = 0) {
    std::vector<std::string> args = {"losetup", "-f", "--show", image};
    if (kind == Kind::Partitioned) args.insert(args.begin() + 1, "-P");
    if (kind == Kind::ReadOnly) args.insert(args.begin() + 1, "-r");
    if (sectorSize != 0) args.insert(args.begin() + 1, {"--sector-size", std::to_string(sectorSize)});
    std::string out;
    if (runChecked(args, &out) != 0) return;
    path_ = out.substr(0, out.find('\n'));
    // Partitions added through BLKPG outlive the device they were added to:
    // the next image on this loop number would show them (with the sizes of
    // the image before). Attaching with -P drops them; here they go first.
    if (kind != Kind::Partitioned) dropPartitions();
    // A kernel built without the MBR parser finds no partitions itself; partx
    // reads the table in user space and adds them through BLKPG.
    if (kind == Kind::Partitioned && !std::filesystem::exists("/sys/block/" + name() + "/" + name() + "p1"))
      runChecked({"partx", "-a", path_});
  }
  ~LoopDevice() { detach(); }
  void detach() {
    if (path_.empty()) return;
    dropPartitions();
    runChecked({"losetup", "-d", path_});
    path_.clear();
  }
  const std::string& path() const { return path_; }
  std::string name() const { return std::filesystem::path(path_).filename().string(); }

 private:
  void dropPartitions() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block/" + name(), error))
      if (entry.path().filename().string().rfind(name() + "p", 0) == 0) {
        runChecked({"partx", "-d", path_});
        return;
      }
  }

  std::string path_;
};

// Skips a test that needs root (loop devices, mounts).
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices (run as root, or ctest -LE root)"

// A mount with the given options, unmounted at the end of its scope.
class Mount {
 public:
  Mount(const std::string& device, const std::string& point, const std::string& options) : point_(point) {
    ok_ = runChecked({"mount", "-o", options, device, point}) == 0;
  }
  ~Mount() { unmount(); }
  void unmount() {
    if (ok_) runChecked({"umount", point_});
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  std::string point_;
  bool ok_ = false;
};

}  // namespace vantrel::testing
