// The revision the log's header, the status bar and the about box name is read when the program
// is built, not when its build folder is configured: run as the build runs it,
// the revision script names the checkout's current commit after every new
// commit, leaves its header alone (and so recompiles nothing) while the
// commit stays, and names none outside a checkout. Before, the commit of the
// day the build folder was made stayed in every later build.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/testtools.h"
#include "tests/foundation/testsupport.h"

namespace {

using vantrel::testing::runProgram;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RevisionHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    root = vantrel::testing::makeTempFolder();
    ASSERT_FALSE(root.empty());
    checkout = root + "/checkout";
    header = root + "/build/generated/foundation/revision.h";
    std::filesystem::create_directories(checkout);
    ASSERT_EQ(git({"init", "-q"}), 0) << out;
  }
  void TearDown() override { vantrel::testing::removeTree(root); }

  int git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", checkout, "-c", "user.name=Test", "-c", "user.email=test@example.org",
                               "-c", "commit.gpgsign=false"});
    return runProgram(args, out);
  }
  std::string commit(const std::string& text) {
    std::ofstream(checkout + "/file.txt") << text;
    EXPECT_EQ(git({"add", "file.txt"}), 0) << out;
    EXPECT_EQ(git({"commit", "-q", "-m", text}), 0) << out;
    EXPECT_EQ(git({"rev-parse", "--short", "HEAD"}), 0) << out;
    return out.substr(0, out.find_last_not_of("\n") + 1);
  }
  // The script as the build runs it before compiling the user interface.
  void build(const std::string& gitProgram = "/usr/bin/git") {
    ASSERT_EQ(runProgram({VANTREL_CMAKE_COMMAND, "-DSOURCE_DIR=" + checkout, "-DOUTPUT=" + header,
                          "-DPLATFORM=linux-x86_64", "-DGIT=" + gitProgram, "-P",
                          std::string(VANTREL_SOURCE_DIR) + "/foundation/revision.cmake"},
                         out),
              0)
        << out;
  }
  std::string revisionLine() {
    const std::string text = readFile(header);
    const size_t at = text.find("#define VANTREL_REVISION ");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  }
  int64_t modified() {
    struct stat st{};
    if (::stat(header.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }

  std::string root, checkout, header, out;
};

TEST_F(RevisionHeader, EveryBuildNamesTheCommitItIsBuiltFrom) {
  const std::string first = commit("first");
  build();
  EXPECT_EQ(revisionLine(), "#define VANTREL_REVISION \"" + first + "\"");
  EXPECT_NE(readFile(header).find("#define VANTREL_PLATFORM \"linux-x86_64\""), std::string::npos) << readFile(header);

  // The same commit: the header is not written again, so nothing recompiles.
  const int64_t before = modified();
  ASSERT_GT(before, 0);
  std::filesystem::last_write_time(header, std::filesystem::last_write_time(header) - std::chrono::seconds(10));
  const int64_t aged = modified();
  build();
  EXPECT_EQ(modified(), aged) << "rewritten at an unchanged revision";

  // A new commit and a checkout of the old one, each without configuring again.
  const std::string second = commit("second");
  ASSERT_NE(second, first);
  build();
  EXPECT_EQ(revisionLine(), "#define VANTREL_REVISION \"" + second + "\"");
  ASSERT_EQ(git({"checkout", "-q", first}), 0) << out;
  build();
  EXPECT_EQ(revisionLine(), "#define VANTREL_REVISION \"" + first + "\"");
}

TEST_F(RevisionHeader, WithoutGitOrOutsideACheckoutTheRevisionIsUnknown) {
  commit("first");
  build("");
  EXPECT_EQ(revisionLine(), "#define VANTREL_REVISION \"unknown\"");
  std::filesystem::remove_all(checkout + "/.git");
  build();
  EXPECT_EQ(revisionLine(), "#define VANTREL_REVISION \"unknown\"");
}

}  // namespace
