// Running the peer programs a benchmark measures against (dd, fls, photorec)
// and the tools that make its media.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::bench {

// The bytes a process has read through read-like system calls so far ("rchar"
// of /proc/<pid>/io; pid 0 is this process); -1 when the kernel does not say.
inline int64_t processReadBytes(pid_t pid) {
  const std::string path = pid == 0 ? std::string("/proc/self/io") : "/proc/" + std::to_string(pid) + "/io";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  long long value = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "rchar: %lld", &value) == 1) break;
  std::fclose(f);
  return value;
}

// Runs a program (argument vector, no shell) with its standard output into a
// file (/dev/null when empty) and its errors thrown away; its exit code, or
// -1 when it could not run or did not exit. childReadBytes, when given, receives what
// the child read (taken before it is reaped, so that its counters are whole).
inline int runTo(const std::vector<std::string>& args, const std::string& outFile,
                 int64_t* childReadBytes = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string target = outFile.empty() ? "/dev/null" : outFile;
  posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  if (spawned && childReadBytes) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie whose /proc entry still holds its counters.
    *childReadBytes = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 ? processReadBytes(pid) : -1;
  }
  const bool ok = spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
  posix_spawn_file_actions_destroy(&actions);
  return ok ? WEXITSTATUS(status) : -1;
}

// The same with its output thrown away.
inline int runQuiet(const std::vector<std::string>& args) { return runTo(args, ""); }

// Wall time of f in seconds.
inline double secondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vantrel::bench
