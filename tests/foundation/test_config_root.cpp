// Needs root: mounts the user's configuration folder read-only.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/config.h"
#include "testsupport.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// A user file on a read-only file system (a locked-down or read-only home)
// still holds the user's settings: they are read, and what the run changes
// lasts for the run, with one WARNING and no failed save per change.
TEST_F(ProgramFolders, UserFileOnAReadOnlyFileSystemIsStillRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  writeFile(app + "/vantrel.ini", scramble("[main]\r\nfromDefault=d\r\n"));
  writeFile(app + "/setup.ini", "[main]\n");
  const std::string folder = root + "/cfg/vantrel";
  ::mkdir(folder.c_str(), 0700);
  writeFile(userConfigFile(), scramble("[optionsform]\r\nautoRename=false\r\nMaxLostFileSize=4096\r\n"));
  const std::string before = readFile(userConfigFile());

  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  std::string error;
  auto c = TConfig::createFromFiles(&error);
  ASSERT_TRUE(c) << error;
  EXPECT_FALSE(c->readBool("optionsform", "autoRename", true));
  EXPECT_EQ(c->readInt64("optionsform", "MaxLostFileSize", 0), 4096);
  EXPECT_EQ(c->readValue("main", "fromDefault", ""), "d");
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "is read-only; changed settings last for this run only")) << log.dump();

  c->writeValue("optionsform", "autoRename", true);
  EXPECT_TRUE(c->readBool("optionsform", "autoRename", false));
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  EXPECT_EQ(readFile(userConfigFile()), before);
}

}  // namespace
