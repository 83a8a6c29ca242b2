// A throw-away folder standing in for the root of the file system, for tests
// that build a fake /sys, /dev and /proc.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantrel::test {

class FakeRoot {
 public:
  FakeRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string tpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-platform-XXXXXX";
    if (!mkdtemp(tpl.data())) ADD_FAILURE() << "mkdtemp failed";
    root_ = tpl;
  }
  ~FakeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& path() const { return root_; }

  // Writes a file (making its folders), content as given; sysfs values end with a newline.
  void file(const std::string& rel, const std::string& content) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(const std::string& rel) { std::filesystem::create_directories(root_ + "/" + rel); }
  void link(const std::string& rel, const std::string& target) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::string root_;
};

}  // namespace vantrel::test
