// Fixtures of big media: sparse images of many TiB, built by a script of
// tests/fixtures/ into a tmpfs mounted for them (a file over 16 TiB does not
// fit the host's ext4, and a tmpfs holds only the bytes written), unmounted
// with everything in it when the object goes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "engine/volumes.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace vantrel::testing {

class BigMedia {
 public:
  // Runs `bash <script> <folder>/out`; failure is set to the script's exit
  // code and output when it fails ("(77)" in it when it needs root).
  BigMedia(const std::string& script, const std::string& tmpfsSize = "6G") {
    point_ = makeTempFolder("big-media", "/tmp");
    if (point_.empty() || runChecked({"mount", "-t", "tmpfs", "-o", "size=" + tmpfsSize, "tmpfs", point_}) != 0) {
      failure = "cannot mount a tmpfs for " + script;
      return;
    }
    mounted_ = true;
    std::string out;
    std::string err;
    const int rc = runProgramTo({"bash", script, point_ + "/out"}, out, &err);
    if (rc != 0) failure = "building the fixtures of " + script + " failed (" + std::to_string(rc) + "):\n" + out + err;
  }
  ~BigMedia() {
    if (mounted_) runChecked({"umount", point_});
    if (!point_.empty()) ::rmdir(point_.c_str());
  }
  BigMedia(const BigMedia&) = delete;
  BigMedia& operator=(const BigMedia&) = delete;

  std::string file(const std::string& name) const { return point_ + "/out/" + name; }
  // A folder for a test's own files (a save of a sparse file of many GiB)
  // on the same tmpfs.
  std::string scratch() const { return point_; }
  std::string failure;

 private:
  std::string point_;
  bool mounted_ = false;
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

}  // namespace vantrel::testing
