// Replays stored inputs through a fuzz target in the ordinary build: every
// file named (folders are walked, sorted by path) is read - gzip-compressed
// ones unpacked on the way - and handed to LLVMFuzzerTestOneInput in a child
// process of its own, so that a crash, an abort or a hang of one input is
// reported with its name and the others still run. The exit code is 1 when
// any input failed.
//
//   fuzz_replay_<target> [--timeout <seconds>] [--exclude <list file>] [--isolation] <file or folder>...
//
// The list file names inputs (by file name, one a line, "#" starts a comment)
// that are known to fail and replay as tests of their own. With --isolation
// the inputs run once more, all in one process one after the other, as the
// fuzzer runs them: each must find what it finds alone (the targets keep an
// engine and buffers from one input to the next).
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool readInput(const std::string& path, std::vector<uint8_t>& out) {
  // gzread passes an uncompressed file through as it is.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
  const bool ok = n == 0;
  gzclose(f);
  return ok;
}

std::set<std::string> readList(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::find(line.begin(), line.end(), '#'), line.end());
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(line.begin());
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// The outcome of one input in its child: empty when it passed.
std::string runOne(const std::vector<uint8_t>& input, int timeout) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(timeout));
    LLVMFuzzerTestOneInput(input.data(), input.size());
    std::fflush(nullptr);
    std::exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  vantrel::fuzz::removeProcessFolders(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "timed out after " + std::to_string(timeout) + " s";
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// The outcome of each input (fuzz::takeOutcome, hashed), run in one child:
// all of them in order when alone is false, else each in a child of its own.
// Empty when a child failed.
std::vector<size_t> outcomes(const std::vector<std::vector<uint8_t>>& inputs, bool alone, int timeout) {
  std::vector<size_t> hashes;
  auto run = [&](size_t first, size_t end) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(static_cast<unsigned>(timeout) * static_cast<unsigned>(end - first));
      vantrel::fuzz::keepOutcome(true);
      for (size_t i = first; i < end; ++i) {
        LLVMFuzzerTestOneInput(inputs[i].data(), inputs[i].size());
        const size_t h = std::hash<std::string>()(vantrel::fuzz::takeOutcome());
        if (::write(fds[1], &h, sizeof h) != static_cast<ssize_t>(sizeof h)) std::_Exit(3);
      }
      std::fflush(nullptr);
      std::exit(0);
    }
    ::close(fds[1]);
    size_t h = 0;
    while (::read(fds[0], &h, sizeof h) == static_cast<ssize_t>(sizeof h)) hashes.push_back(h);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    vantrel::fuzz::removeProcessFolders(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (alone) {
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!run(i, i + 1)) return {};
  } else if (!run(0, inputs.size())) {
    return {};
  }
  return hashes;
}

}  // namespace

int main(int argc, char** argv) {
  int timeout = 60;
  bool isolation = false;
  std::set<std::string> excluded;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--timeout" && i + 1 < argc)
      timeout = std::max(1, std::atoi(argv[++i]));
    else if (a == "--isolation")
      isolation = true;
    else if (a == "--exclude" && i + 1 < argc)
      for (const std::string& n : readList(argv[++i])) excluded.insert(n);
    else
      paths.push_back(a);
  }
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path().string());
    } else if (fs::exists(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "missing input: %s\n", p.c_str());
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  // Every log line of the stored inputs is formatted, DEBUG ones included.
  vantrel::fuzz::formatDebugLines(true);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  int failed = 0;
  int ran = 0;
  std::vector<std::string> passed;
  for (const std::string& f : files) {
    if (excluded.count(fs::path(f).filename().string())) {
      std::printf("known failure, replayed on its own: %s\n", f.c_str());
      continue;
    }
    std::vector<uint8_t> input;
    if (!readInput(f, input)) {
      std::printf("FAILED %s: cannot be read\n", f.c_str());
      ++failed;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = runOne(input, timeout);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++ran;
    if (outcome.empty()) {
      std::printf("ok %s (%zu bytes, %.0f ms)\n", f.c_str(), input.size(), ms);
      passed.push_back(f);
    } else {
      std::printf("FAILED %s: %s\n", f.c_str(), outcome.c_str());
      ++failed;
    }
  }
  std::printf("%d inputs replayed, %d failed\n", ran, failed);
  if (isolation && !passed.empty()) {
    std::vector<std::vector<uint8_t>> inputs(passed.size());
    for (size_t i = 0; i < passed.size(); ++i) readInput(passed[i], inputs[i]);
    const std::vector<size_t> alone = outcomes(inputs, true, timeout);
    const std::vector<size_t> together = outcomes(inputs, false, timeout);
    if (alone.size() != inputs.size() || together.size() != inputs.size()) {
      std::printf("FAILED: the inputs did not run through in one process\n");
      ++failed;
    } else {
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (alone[i] == together[i]) continue;
        std::printf("FAILED %s: finds otherwise after the inputs before it than alone\n", passed[i].c_str());
        ++failed;
      }
      if (failed == 0) std::printf("%zu inputs find the same alone and one after the other\n", inputs.size());
    }
  }
  if (ran == 0 && failed == 0) {
    std::printf("no inputs\n");
    return 1;
  }
  return failed ? 1 : 0;
}
