// Helpers shared by test programs of several areas: running a tool without a
// shell, and the loop devices and mounts of the root-labelled tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::testing {

// Runs a program with an argument vector (no shell); stdout and stderr
// together into output. Answers the exit code, or -1 when it could not run.
inline int runProgram(const std::vector<std::string>& args, std::string& output) {
  output.clear();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // The sbin folders hold sfdisk, sgdisk and parted.
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  env.push_back(path.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    output = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// runProgram that reports a failing tool as a test failure.
inline int runChecked(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string out;
  const int rc = runProgram(args, out);
  if (output) *output = out;
  if (rc != 0) ADD_FAILURE() << args[0] << " failed (" << rc << "): " << out;
  return rc;
}

// A loop device over an image, detached again at the end of its scope.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    std::string out;
    if (runChecked({"losetup", "-f", "-P", "--show", image}, &out) != 0) return;
    path_ = out.substr(0, out.find('\n'));
    // A kernel built without the MBR parser finds no partitions itself; partx
    // reads the table in user space and adds them through BLKPG.
    if (!std::filesystem::exists("/sys/block/" + name() + "/" + name() + "p1")) runChecked({"partx", "-a", path_});
  }
  ~LoopDevice() { detach(); }
  void detach() {
    if (!path_.empty()) runChecked({"losetup", "-d", path_});
    path_.clear();
  }
  const std::string& path() const { return path_; }
  std::string name() const { return std::filesystem::path(path_).filename().string(); }

 private:
  std::string path_;
};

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
