// The device of a path without root: the nearest existing folder, links
// resolved; sources that are neither devices nor files guard nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "faketree.h"
#include "platform/pathdevices.h"

using namespace vantrel;
using vantrel::test::FakeRoot;
namespace fs = std::filesystem;

TEST(PathDevices, NearestExistingFolderAndLinks) {
  FakeRoot tmp;
  tmp.dir("real/inner");
  tmp.link("alias", tmp.path() + "/real/inner");
  TDevNumber a, b;
  std::string folder;
  ASSERT_TRUE(PathDevice(tmp.path() + "/alias/not/there", a, &folder));
  EXPECT_EQ(folder, fs::canonical(tmp.path() + "/real/inner").string());
  ASSERT_TRUE(PathDevice(tmp.path(), b));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(PathDevice("relative/path", a));
  EXPECT_FALSE(PathDevice("", a));
  EXPECT_FALSE(PathDevices(tmp.path()).empty()) << "at least the folder's own device";
}

TEST(PathDevices, UnknownSourcesGuardNothingAndUnknownTargetsAreUnsafe) {
  FakeRoot tmp;
  EXPECT_TRUE(SourceProtectedDevices(tmp.path() + "/missing.img").empty());
  EXPECT_TRUE(SourceProtectedDevices(tmp.path()).empty()) << "a folder is no source";
  EXPECT_TRUE(PathAvoidsDevices(tmp.path() + "/x", {}));
  EXPECT_FALSE(PathAvoidsDevices("not/absolute", {}));
  // An image source guards the device of the folder it lies in.
  tmp.file("src.img", "data");
  EXPECT_FALSE(PathAvoidsDevices(tmp.path() + "/out", SourceProtectedDevices(tmp.path() + "/src.img")));
}
