// What the progress window counts while an NTFS volume formatted again is
// searched for its lost files: the file records and index blocks the search
// finds are counted as they are found (the window's "Found: N files, M
// folders"), not left at nothing while every file comes back at the end.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "disk/rawfiledisk.h"
#include "engine/recoverystatistic.h"
#include "fs/exfat/exfatvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

void filesBelow(TVolumeItem* folder, const std::string& prefix, std::set<std::string>& out, int depth = 0) {
  if (depth > 16) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    if (item->isContainer())
      filesBelow(item, path, out, depth + 1);
    else
      out.insert(path);
  }
}

}  // namespace

// files.img (24 files in a/, a/b/, a/b/c/, many/ and the root) quick-formatted
// again by mkntfs: the search brings the files back below the new root, and
// counts at least one file record for each of them and the index block of
// many/ (twenty names do not fit its record) as a folder.
TEST(NtfsFoundCount, AFormattedVolumesRecordsAreCountedAsTheyAreFound) {
  std::string error;
  const std::string& dir = lostFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  vantrel::testing::TempDir tmp;
  const std::string image = tmp.file("formatted.img");
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"cp", dir + "/files.img", image}, out), 0) << out;
  ASSERT_EQ(vantrel::testing::runProgram({"mkntfs", "-q", "-F", "-Q", "-c", "4096", "-L", "NEW", image}, out), 0)
      << out;

  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  TRawFileDisk disk(image, 512);
  NtfsScan scan(&disk, scanLostFiles);
  scan.run();
  const std::vector<TVolumeItem*> roots = scan.ntfsRoots();
  ASSERT_EQ(roots.size(), 1u);
  std::set<std::string> files;
  filesBelow(roots[0], "", files);
  for (const char* path : {"top.txt", "a/inner.txt", "a/b/deep.bin", "a/b/c/last.txt", "many/f1.txt", "many/f20.txt"})
    EXPECT_EQ(files.count(path), 1u) << path;
  EXPECT_GE(files.size(), 24u);

  const TRecoveryStatistic& found = *scan.engine.FStatistic;
  EXPECT_GE(found.TotalFilesFound, 24) << "file records counted while the search ran";
  EXPECT_GE(found.TotalFoldersFound, 1) << "index blocks counted while the search ran";
  ClearFileSystemRegistry();
}
