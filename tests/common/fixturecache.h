// Fixture images built by a script of tests/fixtures/ once per version of the
// script: the folder is named after a hash of the script's text and kept in
// the build tree, so an edited script builds afresh. Parallel test processes
// wait on a lock while the first one builds; the folder appears whole (built
// beside it, then renamed) or not at all.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

namespace vantrel::testing {

// The folder of the images that `bash <script> <folder>` builds, named
// "<name>-<hash>" under the build tree's tests/fixtures; "" and the failure
// (the script's exit code and output) in *failure when the build failed.
inline std::string buildFixturesOnce(const std::string& script, const std::string& name, std::string& failure) {
  failure.clear();
  std::ifstream in(script, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(text.str()));
  const std::string base = std::string(VANTREL_BINARY_DIR) + "/tests/fixtures";
  ::mkdir((std::string(VANTREL_BINARY_DIR) + "/tests").c_str(), 0755);
  ::mkdir(base.c_str(), 0755);
  const std::string target = base + "/" + name + "-" + hash;
  const int lock = ::open((target + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  struct stat st {};
  if (::stat((target + "/ok").c_str(), &st) != 0) {
    const std::string work = target + ".tmp" + std::to_string(::getpid());
    removeTree(work);
    std::string out;
    std::string err;
    const int rc = runProgramTo({"bash", script, work}, out, &err);
    if (rc == 0) {
      std::ofstream(work + "/ok") << "ok\n";
      removeTree(target);
      ::rename(work.c_str(), target.c_str());
    } else {
      failure = "building the fixtures of " + script + " failed (" + std::to_string(rc) + "):\n" + out + err;
      removeTree(work);
    }
  }
  if (lock >= 0) {
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }
  return failure.empty() ? target : std::string();
}

// The build of a fixture script of tests/fixtures/ (buildFixturesOnce under
// name), asked for once in a test process whichever test asks first: its
// folder ("" when it failed) and the failure.
struct BuiltFixtures {
  std::string dir;
  std::string failure;
};
inline const BuiltFixtures& scriptFixturesOnce(const std::string& script, const std::string& name) {
  static std::map<std::string, BuiltFixtures> built;
  auto [it, fresh] = built.try_emplace(script);
  if (fresh)
    it->second.dir = buildFixturesOnce(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + script, name,
                                       it->second.failure);
  return it->second;
}

}  // namespace vantrel::testing
