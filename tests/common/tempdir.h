// A fresh folder for one test under $TMPDIR (or /tmp), removed with all it
// holds when the object goes. The removal neither follows symbolic links nor
// enters a file system mounted inside the folder.
#pragma once

#include <ftw.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vantrel::testing {

// The new folder's path as the system names it (no links on the way: the
// wipe and the save refuse paths through links); "" when none could be made.
// under: the folder to make it in instead of $TMPDIR (such as /dev/shm, a
// file system of its own).
inline std::string makeTempFolder(const std::string& prefix = "vantrel-test", const std::string& under = "") {
  const char* base = std::getenv("TMPDIR");
  const std::string parent = !under.empty() ? under : std::string(base && *base == '/' ? base : "/tmp");
  std::string tmpl = parent + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  char real[PATH_MAX];
  return ::realpath(tmpl.c_str(), real) ? std::string(real) : tmpl;
}

inline void removeTree(const std::string& folder) {
  if (folder.size() < 6) return;  // never "/" or "/tmp"
  ::nftw(
      folder.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p), 0; }, 16,
      FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantrel-test") : path(makeTempFolder(prefix)) {
    if (path.empty()) throw std::runtime_error("cannot make a temporary folder");
  }
  ~TempDir() { removeTree(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }
  const std::string path;
};

}  // namespace vantrel::testing
