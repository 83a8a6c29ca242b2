// The save check of the fuzz targets (fuzz::saveTreeChecked): what a save
// made is counted and removed, the destination is left as the next save
// needs it, and anything a save puts beside the destination ends the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "tests/engine/savetestutil.h"

namespace {

using enginetest::SaveItem;
using vantrel::fuzz::TreeCount;

// A tree with a folder of more entries than one read of a folder brings
// (long names), and a chain of folders.
struct SavedTree {
  SavedTree() : root("root", true) {
    SaveItem* many = SaveItem::folder(root, "many");
    for (int i = 0; i < kMany; ++i) SaveItem::file(*many, std::string(200, 'n') + std::to_string(i), "x");
    SaveItem* b = SaveItem::folder(*SaveItem::folder(root, "a"), "b");
    SaveItem::file(*b, "c.txt", "abc");
  }
  static constexpr int kMany = 600;
  SaveItem root;
};

TEST(FuzzSaveCheck, EverySaveIsCountedAndLeavesTheDestinationEmpty) {
  vantrel::fuzz::init();
  SavedTree tree;
  std::string dest;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const TreeCount c = vantrel::fuzz::saveTreeChecked(&tree.root, int64_t{1} << 30, [&](const std::string& d) {
      dest = d;
      return false;
    });
    EXPECT_EQ(c.files, SavedTree::kMany + 1);
    EXPECT_EQ(c.folders, 5);  // the destination, root, many, a, b
    EXPECT_EQ(c.links + c.others, 0);
    ASSERT_FALSE(dest.empty());
    EXPECT_TRUE(vantrel::fuzz::folderNames(dest).empty());
    const std::string outside = dest.substr(0, dest.rfind('/'));
    EXPECT_EQ(vantrel::fuzz::folderNames(outside), std::vector<std::string>{"dest"});
    EXPECT_EQ(vantrel::fuzz::folderNames(outside.substr(0, outside.rfind('/'))), std::vector<std::string>{"outside"});
  }
}

// A file beside the destination, or one level further up, as a save that
// escaped its destination would leave it.
TEST(FuzzSaveCheckDeathTest, AnythingBesideTheDestinationEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* beside : {"/../escaped", "/../../escaped"}) {
    SCOPED_TRACE(beside);
    EXPECT_DEATH(
        {
          vantrel::fuzz::init();
          SaveItem root("root", true);
          SaveItem::file(root, "f.txt", "f");
          vantrel::fuzz::saveTreeChecked(&root, int64_t{1} << 30, [&](const std::string& dest) {
            enginetest::writeFile(dest + beside, "x");
            return false;
          });
        },
        "the save wrote outside its destination");
  }
}

}  // namespace
