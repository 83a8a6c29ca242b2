// Desktop programs started by root on behalf of a sudo or pkexec user run as
// that user; other programs keep root's rights.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/processes.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

class InvokingUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    home = nobody->pw_dir;
    // A folder the other user can write into.
    char tmpl[] = "/tmp/vnt-asuser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0777);
    // A program reporting who runs it: uid, gid, HOME, and its arguments.
    prog = dir + "/who";
    std::ofstream(prog) << "#!/bin/sh\n{ id -u; id -g; printf '%s\\n' \"$HOME\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                           "done; } > '"
                        << dir << "/who.txt'\n";
    ::chmod(prog.c_str(), 0755);
    ::unsetenv("PKEXEC_UID");
  }
  void TearDown() override {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    SetOpenProgram("");
    SetSoundPlayers({"paplay", "aplay"});
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string report() {
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(dir + "/who.txt");
      std::stringstream s;
      s << in.rdbuf();
      // Asynchronous starts: the whole report (four lines) or none.
      const std::string text = s.str();
      if (std::count(text.begin(), text.end(), '\n') >= 4) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  std::string expected(uid_t u, gid_t g, const std::string& h, const std::string& arg) {
    return std::to_string(u) + "\n" + std::to_string(g) + "\n" + h + "\n" + arg + "\n";
  }
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home, dir, prog;
};

TEST_F(InvokingUser, DesktopProgramsRunAsTheSudoUser) {
  ::setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(gid).c_str(), 1);
  SetOpenProgram(prog);
  EXPECT_TRUE(Launchwebbrowser("https://example.org/x y", false));
  EXPECT_EQ(report(), expected(uid, gid, home, "https://example.org/x y"));
  fs::remove(dir + "/who.txt");
  OpenFolderInExplorer("/srv/a folder", false);
  EXPECT_EQ(report(), expected(uid, gid, home, "/srv/a folder"));
  fs::remove(dir + "/who.txt");
  SetSoundPlayers({prog});
  PlaySoundFile("/srv/ding.wav");
  EXPECT_EQ(report(), expected(uid, gid, home, "/srv/ding.wav"));
  // Ordinary programs (tools the user configured, helpers) keep root's rights.
  fs::remove(dir + "/who.txt");
  RunCommandLine({prog, "tool"}, false);
  EXPECT_EQ(report(), expected(0, 0, ::getenv("HOME") ? ::getenv("HOME") : "", "tool"));
}

TEST_F(InvokingUser, WithoutAnInvokingUserTheyRunAsRoot) {
  SetOpenProgram(prog);
  EXPECT_TRUE(Launchwebbrowser("https://example.org", false));
  EXPECT_EQ(report(), expected(0, 0, ::getenv("HOME") ? ::getenv("HOME") : "", "https://example.org"));
}

TEST_F(InvokingUser, AProgramTheUserCannotRunIsAFailedStart) {
  ::setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(gid).c_str(), 1);
  ::chmod(prog.c_str(), 0700);  // root's only
  SetOpenProgram(prog);
  EXPECT_FALSE(Launchwebbrowser("https://example.org", false));
  EXPECT_THROW(OpenFolderInExplorer("/srv", false), EProcessStart);
}

}  // namespace
