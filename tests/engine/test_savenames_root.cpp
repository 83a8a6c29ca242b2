// Needs root (the fixture is filled through an ntfs-3g FUSE mount): names
// that are awkward on Linux, saved from an NTFS volume into a folder on the
// ext4 or tmpfs the tests run on. Every file comes out with icat's bytes
// under a faithful, made-safe or shortened name, none replaces another, and
// the save reports nothing as failed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "disk/rawfiledisk.h"
#include "engine/recoveryoptions.h"
#include "engine/recoverysave.h"
#include "fs/ntfs/ntfsvolume.h"
#include "savetestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Every regular file below the open folder by its path, with its bytes; the
// walk goes from folder to folder by descriptor, so paths beyond PATH_MAX
// are read as well.
void readTree(int folder, const std::string& prefix, std::map<std::string, std::string>& out, int depth) {
  ASSERT_LT(depth, 64);
  DIR* dir = ::fdopendir(::dup(folder));
  ASSERT_NE(dir, nullptr);
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name, e->d_type);
  ::closedir(dir);
  for (const auto& [name, type] : entries) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << prefix + name;
    if (type == DT_DIR) {
      readTree(fd, prefix + name + "/", out, depth + 1);
    } else {
      std::string data;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(n));
      out[prefix + name] = data;
    }
    ::close(fd);
  }
}

TEST(SaveNames, AwkwardNtfsNamesAllComeOutWithTheirDataUnderEachOverwritePolicy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the ntfs-3g mount that fills the fixture";
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_awkward_names.sh", "ntfsnames", failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/names.img";
  std::map<std::string, std::string> mftOf;  // label -> MFT record number
  {
    std::istringstream lines(readFile(dir + "/files.txt"));
    std::string mft, label;
    while (lines >> mft >> label) mftOf[label] = mft;
  }

  const std::string han = "\xE6\xBC\xA2", deep = "\xE6\xB7\xB1", zi = "\xE5\xAD\x97", bad = "\xEF\xBF\xBD";
  std::string deepPath;
  for (int level = 0; level < 20; ++level) deepPath += repeat(deep, 80) + (level < 10 ? "0" : "") + std::to_string(level) + "/";
  // The saved path below the saved folder of each file of the fixture.
  const std::map<std::string, std::string> expected = {
      // 765 bytes each: cut at a character to 255; the second one, alike in
      // those 255, is numbered instead of meeting the first.
      {"cjk255a", repeat(han, 85)},
      {"cjk255b", repeat(han, 81) + "0"},
      {"cjk100", repeat(zi, 83) + ".txt"},
      {"longfolderA", repeat(deep, 85) + "/inner.txt"},
      {"longfolderB", repeat(deep, 81) + "0/inner.txt"},
      {"emoji", "smile_\xF0\x9F\x98\x80\xF0\x9F\x9A\x80.txt"},
      // Each lone surrogate reads as U+FFFD; the listing numbered one of the two.
      {"surrogate-d800", "sur" + bad + "_0001.txt"},
      {"surrogate-dc00", "sur" + bad + ".txt"},
      {"control", "ctl\x01\x1f\x7f.txt"},
      {"linebreak", "line\nbreak"},
      {"trail-dot", "trail."},
      {"trail-none", "trail"},
      {"trail-blank", "trail_"},
      {"trail-underscore", "trail_0"},
      // Letter case alone keeps three names apart on a case-sensitive target.
      {"Case", "Case.txt"},
      {"case", "case.txt"},
      {"CASE", "CASE.txt"},
      {"a-blank-b", "a_b"},
      {"a-underscore-b", "a_b0"},
      {"x-blank-y", "x_y/inner.txt"},
      {"x-underscore-y", "x_y0/inner.txt"},
      {"deep", deepPath + "deep.txt"},
  };
  ASSERT_EQ(mftOf.size(), expected.size());

  struct Policy {
    const char* what;
    TRecoveryOptions options;
  };
  const Policy policies[] = {
      {"numbering", TRecoveryOption::defaults},
      {"overwrite silently", TRecoveryOption::defaults | TRecoveryOption::overwriteSilently},
      {"ask", TRecoveryOption::defaults & ~TRecoveryOption::autoRename},
  };
  // The folder saved as an item, or every item in it picked from its listing
  // (the names then land right in the destination).
  for (const Policy& policy : policies)
  for (const bool picked : {false, true}) {
    SCOPED_TRACE(policy.what);
    SCOPED_TRACE(picked ? "items picked from the folder" : "the folder");
    vantrel::testing::TempDir tmp;
    TRawFileDisk disk(image, 512);
    ASSERT_TRUE(disk.open(false));
    TNTFSVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(true, false));
    TVolumeItem* root = volume.RootItem();
    if (root->needsChildren()) root->addChildren(0);
    TVolumeItem* names = nullptr;
    for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
      if (root->getChild(i, true)->getName() == "names") names = root->getChild(i, true);
    ASSERT_NE(names, nullptr);

    LogCapture log;
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = tmp.path + "/out";
    params.options = policy.options;
    int asked = 0;
    params.onAskOverwrite = [&asked](TBaseObject*, TGeneralParams&) {
      ++asked;
      return 4;  // yes to all
    };
    TVolumeItemList list;
    if (picked) {
      params.destinationFolder += "/names";
      if (names->needsChildren()) names->addChildren(0);
      for (int32_t i = 0; i < names->getChildrenCount(true); ++i) list.push(names->getChild(i, true));
    } else {
      list.push(names);
    }
    saveItemList(list, params);

    EXPECT_EQ(params.errorCounter, 0);
    EXPECT_EQ(asked, 0) << "nothing was in the destination before the save";
    EXPECT_FALSE(log.has(TLogLevel::ERROR, ""));
    EXPECT_FALSE(log.has(TLogLevel::WARNING, ""));
    std::map<std::string, std::string> saved;
    const int out = ::open((tmp.path + "/out/names").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    readTree(out, "", saved, 0);
    ::close(out);
    for (const auto& [label, path] : expected) {
      SCOPED_TRACE(label);
      std::string icat;
      ASSERT_EQ(vantrel::testing::runProgramTo({"icat", image, mftOf.at(label)}, icat, nullptr), 0);
      ASSERT_EQ(icat, "content of " + label + "\n");
      const auto it = saved.find(path);
      if (it == saved.end()) {
        ADD_FAILURE() << "not saved as " << path;
        continue;
      }
      EXPECT_EQ(it->second, icat);
    }
    EXPECT_EQ(saved.size(), expected.size());
  }
}

// Named streams of one file or folder whose names come out alike once made
// safe ("x?y" and "x*y") or cut to the longest name (two names alike in their
// first 130 characters) are each saved beside it with icat's bytes, none
// written over another. Before, the later stream replaced the earlier one and
// the save reported nothing.
TEST(SaveNames, NamedStreamsAlikeOnceMadeSafeAreAllSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the ntfs-3g mount that fills the fixture";
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_stream_names.sh", "ntfsstreamnames", failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/streams.img";
  // The streams' bytes by the item they belong to, as fls lists them and icat reads them.
  std::map<std::string, std::vector<std::string>> expected;
  std::string fls;
  ASSERT_EQ(vantrel::testing::runProgramTo({"fls", "-r", "-p", image}, fls, nullptr), 0);
  std::istringstream rows(fls);
  for (std::string row; std::getline(rows, row);) {
    const size_t tab = row.find(":\t");
    if (tab == std::string::npos || row.compare(1, 2, "/r") != 0) continue;
    const std::string address = row.substr(row.find(' ') + 1, tab - row.find(' ') - 1);
    const std::string path = row.substr(tab + 2);
    const size_t colon = path.find(':');
    if (colon == std::string::npos || path[0] == '$' || path.find("/.:") != std::string::npos) continue;
    std::string bytes;
    ASSERT_EQ(vantrel::testing::runProgramTo({"icat", image, address}, bytes, nullptr), 0) << address;
    expected[path.substr(0, colon)].push_back(bytes);
  }
  ASSERT_EQ(expected["host.txt"].size(), 5u) << fls;
  ASSERT_EQ(expected["box"].size(), 2u) << fls;

  vantrel::testing::TempDir tmp;
  TRawFileDisk disk(image, 512);
  ASSERT_TRUE(disk.open(false));
  TNTFSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* root = volume.RootItem();
  if (root->needsChildren()) root->addChildren(0);
  TVolumeItemList list;
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
    if (root->getChild(i, true)->getName()[0] != '$') list.push(root->getChild(i, true));
  ASSERT_EQ(list.count(), 2u);
  LogCapture log;
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = tmp.path + "/out";
  params.recursive = true;
  saveItemList(list, params);
  EXPECT_EQ(params.errorCounter, 0);
  EXPECT_FALSE(log.has(TLogLevel::ERROR, "")) << log.dump();
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "")) << log.dump();

  std::map<std::string, std::string> saved;
  const int out = ::open((tmp.path + "/out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  readTree(out, "", saved, 0);
  ::close(out);
  EXPECT_EQ(saved["host.txt"], "host\n");
  std::map<std::string, std::vector<std::string>> beside;
  for (const auto& [name, bytes] : saved)
    if (name.find(':') != std::string::npos) beside[name.substr(0, name.find(':'))].push_back(bytes);
  for (auto* streams : {&expected, &beside})
    for (auto& [item, contents] : *streams) std::sort(contents.begin(), contents.end());
  EXPECT_EQ(beside, expected);
}

}  // namespace
}  // namespace enginetest
