/*
 * Builds small trees of TTestItem and TDummyVolumeItem nodes and checks how they link, sort, load,
 * free, rename and store their children. An item hands ownership of its children to its list, so
 * tests create nodes with new, pass them to addChild and let the top item free the rest. Sorting
 * and naming depend on the sortColumn and sortDirection held by the TTestVolume an item points to.
 * Freed items are counted in a static counter, so tests compare it before and after a step. The
 * last tests write trees to a scan store in a temporary directory and read them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "engine/volumes.h"
#include "foundation/streamforms.h"
#include "volumetestutil.h"

using namespace vantrel;
using namespace vantrel::voltest;

namespace {

// The status names live in a table shared by the whole process, so each test rebuilds it and
// leaves it released. Without that, a name registered by one test would shift the numbers seen by
// the next.
class ItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Releasing first drops names left from earlier, so that a test which registers a name can
    // count on getting number 16.
    ReleaseItemStatusNames();
    InitItemStatusNames();
  }
  void TearDown() override { ReleaseItemStatusNames(); }
};

// A folder whose addChildren makes `n` files named f0..f(n-1) (and folders when asked).
std::function<void(TTestItem&)> makeFiles(int n, bool folders = false) {
  // Both values are captured by copy because the returned function runs later, when an item loads
  // its children, long after makeFiles has returned.
  return [n, folders](TTestItem& self) {
    for (int i = 0; i < n; ++i)
      self.addChild(std::make_unique<TTestItem>("f" + std::to_string(i), folders, self.volume));
  };
}

TEST_F(ItemTest, AddChildRefusesNullSelfAndAncestors) {
  LogCapture log;
  auto root = std::make_unique<TTestItem>("root", true, nullptr);
  // The raw pointer stays usable after addChild takes ownership, as long as root lives; deleting
  // it here as well would free it twice.
  auto* child = new TTestItem("child", true, nullptr);
  ASSERT_TRUE(root->addChild(child));
  auto* grandchild = new TTestItem("grandchild", false, nullptr);
  ASSERT_TRUE(child->addChild(grandchild));
  EXPECT_EQ(child->parent, root.get());
  EXPECT_EQ(grandchild->indexInParent, 0);

  EXPECT_FALSE(root->addChild(static_cast<TVolumeItem*>(nullptr)));
  EXPECT_TRUE(log.contains("addChild child=NULL!"));
  log.clear();
  // An item below itself or below its own descendant would close a loop in the parent chain, which
  // walks up or down the tree could not leave. Each refusal logs once, hence the count of 2.
  EXPECT_FALSE(grandchild->addChild(grandchild));
  EXPECT_FALSE(grandchild->addChild(root.get()));
  EXPECT_EQ(log.count("addChild isInParentChain!"), 2);
  EXPECT_EQ(grandchild->children.count(), 0u);
  // A refused call changes neither side: grandchild got no child and root got no parent.
  EXPECT_EQ(root->parent, nullptr);

  // The owning form frees a refused child and keeps an accepted one.
  EXPECT_FALSE(root->addChild(std::unique_ptr<TVolumeItem>()));
  auto second = std::make_unique<TTestItem>("second", false, nullptr);
  // The pointer is taken before the move, since second is empty afterwards. Root owns the item by
  // then, so raw can still be followed.
  TVolumeItem* raw = second.get();
  EXPECT_TRUE(root->addChild(std::move(second)));
  EXPECT_EQ(raw->indexInParent, 1);
  EXPECT_TRUE(root->hasChild(raw));
  EXPECT_TRUE(grandchild->isInParentChain(root.get()));
  EXPECT_FALSE(root->isInParentChain(grandchild));
}

TEST_F(ItemTest, StatusTextNamesSetBitsInOrder) {
  // Passing true makes the item a container, which is where the CONTAINER in the first expected
  // text comes from.
  TTestItem item("x", true, nullptr);
  item.setStatus(TVolumeItemStatus::DELETED, true);
  EXPECT_EQ(item.getStatusText(), "DELETED, CONTAINER");
  // Writing the field directly clears the container bit too, leaving no bit to name and so an
  // empty text.
  item.fStatus = 0;
  EXPECT_EQ(item.getStatusText(), "");
  // The flags are combined in another order than the text lists them, and bits 16 and 40 are added
  // to show that they put nothing in it.
  item.fStatus = TVolumeItemStatus::DB | TVolumeItemStatus::LOST | TVolumeItemStatus::WIPED | (uint64_t{1} << 16) |
                 (uint64_t{1} << 40);
  // Only bits 0-15 count, also when a registration named bit 16.
  EXPECT_EQ(AddItemStatusName("FAT_HIGHCLUSRECONSTRUCTED"), 16);
  EXPECT_EQ(item.getStatusText(), "LOST, WIPED, DB");
  // Sixteen names from the fixture plus the one just registered make 17. The check is an ASSERT
  // because the next line indexes the table.
  ASSERT_EQ(ItemStatusNames().size(), 17u);
  EXPECT_EQ(ItemStatusNames()[10], "IS_FS_ROOT");
}

TEST_F(ItemTest, StatusAccessorsAndContainerResetsFolderCount) {
  TTestItem item("x", false, nullptr);
  EXPECT_FALSE(item.isContainer());
  item.folderCount = 5;
  item.setContainer(true);
  EXPECT_TRUE(item.isContainer());
  // A folder count of 5 means nothing once the kind changes, so setContainer replaces it with -1.
  // ChildCountsAndLookups shows getChildrenCount(false) filling the field.
  EXPECT_EQ(item.folderCount, -1);
  item.setChecked(true);
  item.setCheckedMixed(true);
  // Comparing the whole word also shows that no other bit was touched.
  EXPECT_EQ(item.fStatus, TVolumeItemStatus::CONTAINER | TVolumeItemStatus::CHECKED | TVolumeItemStatus::CHECKEDMIXED);
  // CHECKED and CHECKEDMIXED are separate bits: clearing the first must leave the second set.
  item.setChecked(false);
  EXPECT_FALSE(item.isChecked());
  EXPECT_TRUE(item.isCheckedMixed());
  EXPECT_FALSE(item.isDeleted());
  EXPECT_FALSE(item.isLost());
}

// A wipe's worker marks the items it wiped while the window paints them and
// reads their bits: under ThreadSanitizer (tests/run_tsan.sh) that is no data
// race, and each item ends with the worker's bit and the bits it had.
TEST_F(ItemTest, StatusSetOnAWorkerWhileAnotherThreadReadsIt) {
  // Every item gets its DELETED bit before the thread starts, so the worker's WIPED bit is the one
  // that changes while both threads run.
  std::vector<std::unique_ptr<TTestItem>> items;
  for (int i = 0; i < 64; ++i) {
    items.push_back(std::make_unique<TTestItem>("f" + std::to_string(i), false, nullptr));
    items.back()->setStatus(TVolumeItemStatus::DELETED, true);
  }
  // The flag is atomic so that the loop condition is not itself a data race that would hide or add
  // to what is being tested.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // Even rounds set WIPED and odd rounds clear it. The last round, 49, is odd and would clear
    // it, so the extra test makes it set the bit and gives a known end state.
    for (int round = 0; round < 50; ++round)
      for (auto& item : items) item->setStatus(TVolumeItemStatus::WIPED, round % 2 == 0 || round == 49);
    done.store(true);
  });
  // Summing gives the reads a use. The total depends on how the threads interleave, so nothing is
  // expected of it.
  int64_t seen = 0;
  while (!done.load())
    for (auto& item : items) seen += item->hasStatus(TVolumeItemStatus::WIPED) ? 1 : 0;
  // The join comes before the checks, so they see the worker's last round in full.
  worker.join();
  for (auto& item : items) {
    EXPECT_TRUE(item->hasStatus(TVolumeItemStatus::WIPED));
    // Setting or clearing WIPED has to leave the neighbouring bits alone. A plain load, change and
    // store of the word could lose one when two threads write.
    EXPECT_TRUE(item->isDeleted());
    EXPECT_FALSE(item->isContainer());
  }
  (void)seen;
}

TEST_F(ItemTest, CaseFoldedEqualNamesGetNumberedSuffixes) {
  TTestVolume volume(nullptr);
  // Starting from column 3 makes it visible that the call below switches the volume to column 1.
  volume.sortColumn = 3;
  TTestItem folder("folder", true, &volume);
  for (const char* name : {"Report.txt", "REPORT.TXT", "report.txt", "notes", "NOTES", "zeta.bin"})
    folder.addChild(std::make_unique<TTestItem>(name, false, &volume));
  folder.makeChildNamesUnique(false, false);
  EXPECT_EQ(volume.sortColumn, 1);  // the walk sorts by name

  std::vector<std::string> names = childNames(folder);
  ASSERT_EQ(names.size(), 6u);
  // Sorted by name: two "notes", three "report.txt", then "zeta.bin".
  EXPECT_EQ(names[0].substr(5), "_0001");
  // Of two equal names the first gets the number and the last stays bare, so this one still has
  // the five letters of "notes".
  EXPECT_EQ(names[1].size(), 5u);
  // Which spelling comes first among names equal but for letter case is the
  // sort's choice (it keeps their order: the sort is stable).
  auto lower = [](std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char can be negative
    // for bytes above ASCII, so the value passes through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Cutting the six letters of "report" leaves the number and the extension. The run of three
  // gives _0001.txt, _0002.txt and an unchanged name of 10 characters.
  EXPECT_EQ(lower(names[2].substr(6)), "_0001.txt");
  EXPECT_EQ(lower(names[3].substr(6)), "_0002.txt");
  EXPECT_EQ(names[4].size(), 10u);  // the last of the run keeps its name
  EXPECT_EQ(names[5], "zeta.bin");
  // Only the suffix was added: the letters stay as they were.
  for (int i : {2, 3})
    EXPECT_TRUE(names[i].rfind("Report", 0) == 0 || names[i].rfind("REPORT", 0) == 0 ||
                names[i].rfind("report", 0) == 0);
}

TEST_F(ItemTest, UniqueNamesLeaveAFolderAndAFileOfOneName) {
  TTestVolume volume(nullptr);
  TTestItem folder("folder", true, &volume);
  folder.addChild(std::make_unique<TTestItem>("same", true, &volume));
  folder.addChild(std::make_unique<TTestItem>("same", false, &volume));
  auto* sub = new TTestItem("sub", true, &volume);
  folder.addChild(sub);
  sub->addChild(std::make_unique<TTestItem>("a.b.c", false, &volume));
  sub->addChild(std::make_unique<TTestItem>("A.B.C", false, &volume));
  // Here the first argument is true, and the call renames the children of sub as well as looking
  // at its own.
  folder.makeChildNamesUnique(true, false);
  // findChild returns the first match. After the name sort the folder stands before the file, so
  // the folder is the one found.
  EXPECT_EQ(folder.findChild("same")->isContainer(), true);
  // Folders come first, giving the folder "same", then "sub", then the file "same". Neither "same"
  // was numbered although the names are identical.
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"same", "sub", "same"}));
  // The suffix goes before the last dot; the nested folder was done too.
  std::vector<std::string> inner = childNames(*sub);
  // Which of a.b.c and A.B.C comes first is up to the sort, so both are lowered before comparing.
  for (std::string& n : inner)
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(inner, (std::vector<std::string>{"a.b_0001.c", "a.b.c"}));
}

TEST_F(ItemTest, ForEachDeeperThan32LevelsAnswersFalse) {
  TTestItem folder("f", true, nullptr);
  folder.addChild(std::make_unique<TTestItem>("x", false, nullptr));
  int calls = 0;
  const TForEachCallback count = [&](TVolumeItem*, bool&, bool&) { ++calls; };
  bool changed = true;
  // The fourth argument is the level the walk starts at. Level 32 is still walked and visits the
  // one child; level 33 is refused before any callback, so the count stays at 1.
  EXPECT_TRUE(folder.forEach(count, false, changed, 32, true));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(folder.forEach(count, false, changed, 33, true));
  EXPECT_EQ(calls, 1);

  // A chain of 40 folders: the walk from the top stops at level 33 and says so.
  TTestItem top("top", true, nullptr);
  TVolumeItem* at = &top;
  // Top is level 0 and reports d0, d0 is level 1 and reports d1, and so on until d31 at level 32
  // reports d32. The walk of d32 would be level 33, so the callback ran for d0 to d32, 33 times.
  for (int i = 0; i < 40; ++i) {
    auto* next = new TTestItem("d" + std::to_string(i), true, nullptr);
    at->addChild(next);
    at = next;
  }
  calls = 0;
  EXPECT_FALSE(top.forEach(count, false, changed, 0, true));
  EXPECT_EQ(calls, 33);
  // A file is no walk: true at any depth.
  TTestItem file("file", false, nullptr);
  EXPECT_TRUE(file.forEach(count, false, changed, 99, true));
}

TEST_F(ItemTest, ForEachFreesWhatItLoadedUnlessKept) {
  TTestItem top("top", true, nullptr);
  auto* loaded = new TTestItem("loaded", true, nullptr);
  // The loader runs when the walk asks for children, so this folder starts empty and gets f0 to f4
  // on the way.
  loaded->loader = makeFiles(5);
  top.addChild(loaded);
  auto* present = new TTestItem("present", true, nullptr);
  top.addChild(present);
  present->addChild(std::make_unique<TTestItem>("p0", false, nullptr));
  present->addChild(std::make_unique<TTestItem>("p1", false, nullptr));

  std::vector<std::string> seen;
  // The counter is shared by all items in the process, so the test uses the difference and not the
  // value.
  const int64_t freesBefore = TVolumeItem::volumeItemFrees.load();
  bool changed = false;
  EXPECT_TRUE(top.forEach(
      [&](TVolumeItem* item, bool&, bool& keep) {
        // The name is copied because a loaded item that is not kept is freed during the walk; a
        // stored pointer would dangle.
        seen.push_back(item->Name);
        keep = item->Name == "f3";
      },
      false, changed, 0, true));
  // An item is reported before its children, and a folder's subtree is finished before its next
  // sibling.
  EXPECT_EQ(seen, (std::vector<std::string>{"loaded", "f0", "f1", "f2", "f3", "f4", "present", "p0", "p1"}));
  EXPECT_EQ(loaded->addChildrenCalls, 1);
  // The loaded folder keeps only the kept child; the folder that had its
  // children before keeps them all; the kept child marks the walk changed.
  EXPECT_EQ(childNames(*loaded), std::vector<std::string>{"f3"});
  EXPECT_EQ(present->children.count(), 2u);
  EXPECT_TRUE(changed);
  // Five children were loaded and f3 was kept, which leaves four to free. The children of present
  // do not add to the number.
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load() - freesBefore, 4);

  // Nothing kept: every loaded child goes, and the folder loads them again next time.
  TTestItem again("again", true, nullptr);
  again.loader = makeFiles(3);
  EXPECT_TRUE(again.forEach([](TVolumeItem*, bool&, bool&) {}, false, changed, 0, false));
  // The variable was still true from the walk before, so this also shows that a walk sets it to
  // false when nothing changed.
  EXPECT_FALSE(changed);
  EXPECT_EQ(again.children.count(), 0u);
  // Once its loaded children are gone the folder counts as unloaded again, so the second walk
  // calls the loader a second time.
  EXPECT_TRUE(again.needsChildren());
  EXPECT_TRUE(again.forEach([](TVolumeItem*, bool&, bool&) {}, false, changed, 0, false));
  EXPECT_EQ(again.addChildrenCalls, 2);
}

TEST_F(ItemTest, ForEachStopsAndSkipsMarkedItems) {
  TTestItem top("top", true, nullptr);
  for (const char* n : {"a", "b", "c", "d"}) top.addChild(std::make_unique<TTestItem>(n, false, nullptr));
  // Child 1 is "b". The bit has an effect when the walk's second argument is true and is ignored
  // when it is false.
  top.getChild(1, true)->setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  std::vector<std::string> seen;
  bool changed = false;
  EXPECT_FALSE(top.forEach(
      [&](TVolumeItem* item, bool& stop, bool&) {
        seen.push_back(item->Name);
        stop = item->Name == "c";
      },
      true, changed, 0, true));
  // "b" was skipped for its mark, and "d" was not reached because the callback stopped at "c". The
  // false result comes from the stop.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  seen.clear();
  EXPECT_TRUE(
      top.forEach([&](TVolumeItem* item, bool&, bool&) { seen.push_back(item->Name); }, false, changed, 0, true));
  EXPECT_EQ(seen.size(), 4u);
  // A marked folder is no walk at all while marked items are skipped.
  top.setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  seen.clear();
  // The result is true although nothing was visited: skipping is not counted as an early end.
  EXPECT_TRUE(
      top.forEach([&](TVolumeItem* item, bool&, bool&) { seen.push_back(item->Name); }, true, changed, 0, true));
  EXPECT_TRUE(seen.empty());
}

// One row of the comparison table: the volume's sort column, the three flags given to
// compareItems, two items, and the exact result for the pair in the order a, b.
struct CompareCase {
  const char* what;
  int32_t sortColumn;
  bool byTime, byID, bySize;
  // a and b: name, container, size, time, id
  const char* nameA;
  bool folderA;
  int64_t sizeA;
  int32_t timeA;
  int64_t idA;
  const char* nameB;
  bool folderB;
  int64_t sizeB;
  int32_t timeB;
  int64_t idB;
  int expected;
};

TEST_F(ItemTest, CompareWeights) {
  // Many rows let two criteria disagree, so the sign shows which one wins. In "size beats ID" the
  // sizes 1 and 2 put a first while the IDs 9 and 1 put b first, and -1 means the size decided. In
  // "time as unsigned" the time -1 becomes 4294967295, which is more than 5, so a comes later. The
  // last row holds the UTF-8 bytes of a small and a capital letter; they are compared as bytes,
  // and A4 is above 84.
  const CompareCase cases[] = {
      {"equal names ignore case", 0, false, false, false, "abc", false, 1, 1, 1, "ABC", false, 1, 1, 1, 0},
      {"shorter name first", 0, false, false, false, "ab", false, 0, 0, 0, "abc", false, 0, 0, 0, -1},
      {"name beats size", 0, false, false, true, "a", false, 9, 0, 0, "b", false, 1, 0, 0, -1},
      {"size beats ID", 0, false, true, true, "a", false, 1, 0, 9, "a", false, 2, 0, 1, -1},
      {"ID beats time", 0, true, true, false, "a", false, 0, 9, 1, "a", false, 0, 1, 2, -1},
      {"time as unsigned", 0, true, false, false, "a", false, 0, -1, 0, "a", false, 0, 5, 0, 1},
      {"folders first beat the name", 0, false, false, false, "z", true, 0, 0, 0, "a", false, 0, 0, 0, -1},
      {"size ignored for a folder", 0, false, false, true, "a", true, 9, 0, 0, "a", true, 1, 0, 0, 0},
      {"column 2 size beats the name", 2, false, false, false, "a", false, 9, 0, 0, "b", false, 1, 0, 0, 1},
      {"column 3 time beats the name", 3, false, false, false, "a", false, 0, 9, 0, "b", false, 0, 1, 0, 1},
      {"column 4 ID beats the name", 4, false, false, false, "a", false, 0, 0, 9, "b", false, 0, 0, 1, 1},
      {"column 1 name beats size 100", 1, false, false, true, "b", false, 1, 0, 0, "a", false, 9, 0, 0, 1},
      {"column still under folders first", 2, false, false, false, "a", false, 9, 0, 0, "b", true, 1, 0, 0, 1},
      {"names compare bytes above ASCII unfolded", 0, false, false, false, "\xC3\xA4", false, 0, 0, 0, "\xC3\x84",
       false, 0, 0, 0, 1},
  };
  for (const CompareCase& c : cases) {
    // Each row gets its own volume because compareItems takes the sort column from there, not from
    // an argument.
    TTestVolume volume(nullptr);
    volume.sortColumn = c.sortColumn;
    // The size of an item is the length of its data, so a vector of sizeA bytes gives the wanted
    // size.
    TTestItem a(c.nameA, c.folderA, &volume, std::vector<uint8_t>(static_cast<size_t>(c.sizeA)));
    TTestItem b(c.nameB, c.folderB, &volume, std::vector<uint8_t>(static_cast<size_t>(c.sizeB)));
    a.mtime = c.timeA;
    b.mtime = c.timeB;
    a.id = c.idA;
    b.id = c.idB;
    EXPECT_EQ(TVolumeItem::compareItems(&a, &b, c.byTime, c.byID, c.bySize), c.expected) << c.what;
    // Swapping the items must turn the sign exactly. A comparison that is not antisymmetric would
    // break the sorts built on it.
    EXPECT_EQ(TVolumeItem::compareItems(&b, &a, c.byTime, c.byID, c.bySize), -c.expected) << c.what;
  }
  TTestItem a("a", false, nullptr);
  // A missing item compares as equal even with all three criteria switched on.
  EXPECT_EQ(TVolumeItem::compareItems(&a, nullptr, true, true, true), 0);
}

TEST_F(ItemTest, SortChildrenByColumnAndDirection) {
  TTestVolume volume(nullptr);
  TTestItem folder("f", true, &volume);
  folder.addChild(std::make_unique<TTestItem>("b", false, &volume, std::vector<uint8_t>(1)));
  folder.addChild(std::make_unique<TTestItem>("a", false, &volume, std::vector<uint8_t>(3)));
  folder.addChild(std::make_unique<TTestItem>("z", true, &volume));
  folder.addChild(std::make_unique<TTestItem>("c", false, &volume, std::vector<uint8_t>(2)));
  folder.sortChildren();
  // The children were added as b, a, z, c. The folder z moves to the front and the files follow by
  // name.
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"z", "a", "b", "c"}));
  volume.sortColumn = 2;
  folder.sortChildren();
  // The file sizes are b 1, c 2 and a 3, so the names no longer decide; the folder stays in front.
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"z", "b", "c", "a"}));
  volume.sortDirection = 1;
  folder.sortChildren();
  // Direction 1 turns the whole order round, the rule about folders too, so z goes to the end.
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"a", "c", "b", "z"}));
  // Already sorted that way: nothing happens, until a child is added.
  EXPECT_EQ(folder.sortedBy, 2);
  EXPECT_EQ(folder.sortedDir, 1);
  folder.addChild(std::make_unique<TTestItem>("big", false, &volume, std::vector<uint8_t>(9)));
  // Adding a child resets sortedBy, since the new child may stand in the wrong place. If it stayed
  // at 2, the next sortChildren would take the list as sorted and leave "big" at the end.
  EXPECT_EQ(folder.sortedBy, 0);
  folder.sortChildren();
  EXPECT_EQ(folder.getChild(0, true)->Name, "big");
}

// The views' sort gives, for every column and direction, the order a stable
// sort with compareItems gives: folders first, the column's value (sizes
// between files only, times as unsigned), then names compared as the views
// compare them (ASCII letters without case, other bytes as they are), equal
// items in the order they had. Both from a scattered folder and from one
// whose folders and files are each in order but mixed (an NTFS index holds
// them by name alone), which the sort puts in place without sorting.
TEST_F(ItemTest, SortChildrenMatchesAStableSortByCompareItems) {
  // The list mixes names that differ by letter case alone, prefixes, an empty name, bytes above
  // ASCII and exact duplicates. The underscore lies between capital and small letters in ASCII, so
  // "_x" shows which way letters are folded.
  const std::vector<std::string> names = {"alpha", "ALPHA", "Alpha2", "beta", "b", "B", "",  "zeta",
                                          "\xC3\xA9t\xC3\xA9", "_x", "a.b", "A-B", "same", "same"};
  for (const bool kindsInOrder : {false, true}) {
    for (int32_t column : {0, 1, 2, 3, 4}) {
      for (int32_t direction : {0, 1}) {
        TTestVolume volume(nullptr);
        volume.sortColumn = column;
        volume.sortDirection = direction;
        TTestItem folder("folder", true, &volume);
        // Descending order tests c > 0 and does not negate the ascending test. Negating would give
        // true for equal items, which is no valid ordering for std::stable_sort.
        const auto before = [direction](TVolumeItem* a, TVolumeItem* b) {
          const int c = TVolumeItem::compareItems(a, b, false, false, false);
          return direction == 0 ? c < 0 : c > 0;
        };
        // A fixed start value and unsigned arithmetic that wraps give the same 300 items on every
        // run and for each combination, so a failure can be repeated.
        uint32_t x = 12345;
        std::vector<std::unique_ptr<TTestItem>> items;
        for (int i = 0; i < 300; ++i) {
          x = x * 1103515245u + 12345u;
          auto item = std::make_unique<TTestItem>(names[(x >> 8) % names.size()], (x >> 20) % 5 == 0, &volume);
          // Sizes run from 0 to 3, and times and IDs have three values each, so 300 items hold
          // many ties and the order among equals is really tested.
          item->fixedSize = (x >> 4) % 4;
          item->mtime = static_cast<int32_t>((x >> 12) % 3) - 1;  // -1 sorts after 1 as unsigned
          item->id = (x >> 16) % 3;
          items.push_back(std::move(item));
        }
        if (kindsInOrder) {
          // Each kind stably in order in the places that kind had.
          for (const bool kind : {false, true}) {
            // For the kinds file, folder, file the files stand in places 0 and 2. They are sorted
            // among themselves and put back into 0 and 2, while the folder stays in place 1.
            std::vector<size_t> places;
            std::vector<std::unique_ptr<TTestItem>> ofKind;
            for (size_t i = 0; i < items.size(); ++i)
              if (items[i]->isContainer() == kind) {
                places.push_back(i);
                ofKind.push_back(std::move(items[i]));
              }
            std::stable_sort(ofKind.begin(), ofKind.end(),
                             [&](const auto& a, const auto& b) { return before(a.get(), b.get()); });
            // The moves above left empty pointers in items. Refilling them here matters because
            // the pass for the second kind reads every entry again.
            for (size_t k = 0; k < places.size(); ++k) items[places[k]] = std::move(ofKind[k]);
          }
        }
        // The plain pointers are noted before ownership moves to the folder. They stay valid while
        // the folder lives, and they record the order of adding.
        std::vector<TVolumeItem*> made;
        for (auto& item : items) {
          made.push_back(item.get());
          folder.addChild(std::move(item));
        }
        std::vector<TVolumeItem*> expected = made;
        // Column 0 ascending is where a folder starts: it stays as it was made.
        if (column != 0 || direction != 0) std::stable_sort(expected.begin(), expected.end(), before);
        folder.sortChildren();
        // Comparing pointers, not names, also catches two equal items that changed places.
        std::vector<TVolumeItem*> got;
        for (uint32_t i = 0; i < folder.children.count(); ++i) got.push_back(folder.children.get(i));
        EXPECT_EQ(got, expected) << "column " << column << ", direction " << direction << ", kinds in order "
                                 << kindsInOrder;
      }
    }
  }
}

TEST_F(ItemTest, SizesAndFixedSize) {
  TTestItem item("f", false, nullptr, std::vector<uint8_t>(7));
  EXPECT_EQ(item.getSize(), 7);
  // With no fixed size, getSize asks the item for its size once. The count is still 1 at the end
  // because both fixed sizes are answered without asking.
  EXPECT_EQ(item.fileSizeCalls, 1);
  // Zero is a real fixed size here and must not be taken for "not set", which would give 7.
  item.fixedSize = 0;
  EXPECT_EQ(item.getSize(), 0);
  item.fixedSize = 123;
  EXPECT_EQ(item.getSize(), 123);
  EXPECT_EQ(item.fileSizeCalls, 1);

  // A dummy has no data behind it: size, ID, time and bytes read are 0, and it has no children to
  // load.
  TDummyVolumeItem dummy("d", false, nullptr);
  char buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(dummy.getSize(), 0);
  EXPECT_EQ(dummy.readFileAt(buffer, 4, 0), 0);
  EXPECT_EQ(dummy.getID(), 0);
  EXPECT_EQ(dummy.getModifiedTime(), 0);
  EXPECT_FALSE(dummy.addChildren(3));
}

TEST_F(ItemTest, ChildCountsAndLookups) {
  TTestItem folder("f", true, nullptr);
  folder.addChild(std::make_unique<TTestItem>("file1", false, nullptr));
  folder.addChild(std::make_unique<TTestItem>("dir1", true, nullptr));
  folder.addChild(std::make_unique<TTestItem>("file2", false, nullptr));
  EXPECT_EQ(folder.getChildrenCount(true), 3);
  // Passing false counts folders alone and stores the result in folderCount, as the next line
  // shows.
  EXPECT_EQ(folder.getChildrenCount(false), 1);
  EXPECT_EQ(folder.folderCount, 1);
  // The cache follows the list: a new folder counts at once.
  folder.addChild(std::make_unique<TTestItem>("dir2", true, nullptr));
  EXPECT_EQ(folder.getChildrenCount(false), 2);
  // With false the index counts folders alone: 0 is dir1 and 1 is dir2, while dir2 is number 3
  // among all children.
  EXPECT_EQ(folder.getChild(1, false)->Name, "dir2");
  EXPECT_EQ(folder.getChild(2, false), nullptr);
  EXPECT_EQ(folder.getChild(3, true)->Name, "dir2");
  EXPECT_EQ(folder.getChild(4, true), nullptr);
  EXPECT_EQ(folder.getChild(-1, true), nullptr);
  // Lookup by name respects letter case, unlike the comparison used for sorting.
  EXPECT_EQ(folder.findChild("DIR1"), nullptr);
  EXPECT_EQ(folder.findChild("dir1")->Name, "dir1");

  TVolumeItem* d = folder.getOrAddDummyFolder("dir1");
  EXPECT_EQ(d->Name, "dir1");
  // dir1 existed, so it was returned and the list still has its four children; "Lost" below has to
  // be created.
  EXPECT_EQ(folder.children.count(), 4u);
  TVolumeItem* lost = folder.getOrAddDummyFolder("Lost");
  EXPECT_NE(dynamic_cast<TDummyVolumeItem*>(lost), nullptr);
  EXPECT_TRUE(lost->isContainer());
  EXPECT_EQ(lost->parent, &folder);

  // getOrAddChild reuses only a low-memory folder of that name.
  TVolumeItem* made = folder.getOrAddChild("file1", &TTestItem::create);
  // The existing file1 is not reused, so the folder now holds two children of that name and
  // findChild gives the older one. With "Lost" that makes six.
  EXPECT_NE(made, folder.findChild("file1"));
  EXPECT_EQ(folder.children.count(), 6u);
  EXPECT_FALSE(made->isContainer());

  const int64_t frees = TVolumeItem::volumeItemFrees.load();
  TVolumeItem* removed = folder.findChild("file2");
  EXPECT_TRUE(folder.removeChild(removed));
  EXPECT_FALSE(folder.hasChild(removed));
  // removeChild takes the item out without freeing it, so ownership goes back to the caller, who
  // deletes it below.
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load(), frees);
  delete removed;
  EXPECT_TRUE(folder.deleteChild(folder.findChild("dir1")));
  // One free comes from the delete above and one from deleteChild.
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load(), frees + 2);
  // The stranger lives on the stack and is no child here. Both calls must refuse it; freeing it
  // would corrupt memory.
  TTestItem stranger("stranger", false, nullptr);
  EXPECT_FALSE(folder.deleteChild(&stranger));
  EXPECT_FALSE(folder.removeChild(&stranger));
  EXPECT_TRUE(folder.children.ownsItems);
}

// The index-th folder child counted from the first child: what getChild(index, false) answers.
TVolumeItem* nthFolder(TVolumeItem& folder, int64_t index) {
  // The counter moves on for folders alone, because the test for a container comes first in the
  // condition. An index of -1 matches nothing and gives null.
  int64_t seen = 0;
  for (uint32_t i = 0; i < folder.children.count(); ++i)
    if (folder.children.get(i)->isContainer() && seen++ == index) return folder.children.get(i);
  return nullptr;
}

// The caller chooses the order of the lookups because a search may go on from where the previous
// one stopped, so a wrong answer can depend on what was asked before.
void expectFolderLookupsAsCounted(TVolumeItem& folder, const std::vector<int64_t>& order, const std::string& when) {
  for (int64_t index : order)
    EXPECT_EQ(folder.getChild(index, false), nthFolder(folder, index)) << when << ", folder " << index;
}

TEST_F(ItemTest, FolderChildrenByNumberFollowEveryChangeOfTheList) {
  TTestVolume volume(nullptr);
  TTestItem folder("top", true, &volume);
  // Every third child is a folder, c100, c103 up to c127, which makes ten. The indexes 10 and 11
  // in the forward list thus ask past the end.
  for (int i = 0; i < 30; ++i)
    folder.addChild(std::make_unique<TTestItem>("c" + std::to_string(100 + i), i % 3 == 0, &volume));
  const std::vector<int64_t> forward = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Repeats, jumps both ways, -1 and 12 cover a search that has to stay, go back or find nothing.
  const std::vector<int64_t> mixed = {9, 3, 3, 0, 7, 8, 2, 12, 9, -1, 1, 5, 4};
  std::vector<int64_t> backward(forward.rbegin(), forward.rend());
  expectFolderLookupsAsCounted(folder, forward, "in order");
  expectFolderLookupsAsCounted(folder, backward, "backwards");
  expectFolderLookupsAsCounted(folder, mixed, "in no order");

  struct TChange {
    const char* what;
    std::function<void()> apply;
  };
  // The changes run in this order on one folder, each building on the last. Starting from ten
  // folders, the count goes to 11, 10, 11 with c050, 10 after child 6 (c106) is deleted, and 9
  // after child 0 (c100) is taken out. Sorting leaves it at 9.
  const std::vector<TChange> changes = {
      {"a file before the last found folder became a folder", [&] { folder.children.get(1)->setContainer(true); }},
      {"a folder before it became a file", [&] { folder.children.get(3)->setContainer(false); }},
      {"a folder was added", [&] { folder.addChild(std::make_unique<TTestItem>("c050", true, &volume)); }},
      {"a folder was deleted", [&] { folder.deleteChild(folder.children.get(6)); }},
      {"a folder was taken out", [&] {
         // The pointer is kept because removeChild gives up ownership; without the delete the item
         // would leak.
         TVolumeItem* taken = folder.children.get(0);
         folder.removeChild(taken);
         delete taken;
       }},
      {"the list was sorted by name, descending", [&] {
         volume.sortColumn = 1;
         volume.sortDirection = 1;
         folder.sortChildren();
       }},
      {"the list was turned round", [&] {
         volume.sortDirection = 0;
         folder.sortChildren();
       }},
  };
  for (const TChange& change : changes) {
    // Each change comes after lookups that left the search somewhere in the list.
    (void)folder.getChild(5, false);
    change.apply();
    // The first lookup asks past where the search stood before the change.
    expectFolderLookupsAsCounted(folder, mixed, change.what);
    expectFolderLookupsAsCounted(folder, forward, change.what);
  }
  // The count found by walking is compared with the cached one, which has to have followed all the
  // changes.
  int32_t folders = 0;
  while (nthFolder(folder, folders)) ++folders;
  EXPECT_EQ(folder.getChildrenCount(false), folders);
}

// Thread CPU time of the quickest of a few runs (no other process's time in it).
double quickestCpuSeconds(const std::function<void()>& run) {
  // The start value is far above any real run, so the first round replaces it. Taking the least of
  // five drops rounds slowed by cold caches.
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    run();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    // The nanosecond part may be negative and still be right: from 1 s 900000000 ns to 2 s
    // 100000000 ns gives 1 - 0.8 = 0.2 s.
    best = std::min(best, static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9);
  }
  return best;
}

// The folder tree reads a folder's folders one by one by number: a folder of
// many folders (a developer's package folder, a deleted-files scan's
// orphans) must cost in proportion to their count, not its square.
TEST_F(ItemTest, ReadingAllFolderChildrenByNumberGrowsWithTheirCount) {
  // Folders and files alternate, so finding a folder by number means passing files and the index
  // cannot serve directly as a place in the list.
  const auto makeFolder = [](int folders) {
    auto folder = std::make_unique<TTestItem>("top", true, nullptr);
    for (int i = 0; i < folders; ++i) {
      folder->addChild(std::make_unique<TTestItem>("d" + std::to_string(i), true, nullptr));
      folder->addChild(std::make_unique<TTestItem>("f" + std::to_string(i), false, nullptr));
    }
    return folder;
  };
  const auto readAll = [](TVolumeItem& folder) {
    const int32_t n = folder.getChildrenCount(false);
    int64_t found = 0;
    for (int32_t i = 0; i < n; ++i) found += folder.getChild(i, false) ? 1 : 0;
    EXPECT_EQ(found, n);
  };
  std::unique_ptr<TTestItem> small = makeFolder(2000), large = makeFolder(16000);
  const double smallSeconds = quickestCpuSeconds([&] { readAll(*small); });
  // The limit of 30 lies between the two growth rates, with room for noise. The floor of 1e-4 s
  // keeps a very short small run from pushing the limit under 3 ms.
  const double largeSeconds = quickestCpuSeconds([&] { readAll(*large); });
  // Eight times the folders: about eight times the time when each costs the
  // same, sixty-four times when each is counted from the first child.
  EXPECT_LT(largeSeconds, 30 * std::max(smallSeconds, 1e-4)) << smallSeconds << " s, then " << largeSeconds << " s";
}

TEST_F(ItemTest, RemoveEmptyFoldersAsksCancelAndLoads) {
  TGeneralParams params;
  TTestVolume volume(nullptr, &params);
  TTestItem top("top", true, &volume);
  auto* empty = new TTestItem("empty", true, &volume);
  auto* loads = new TTestItem("loads", true, &volume);
  // This folder looks empty until its loader has run, so removing it without loading first would
  // lose a folder with content.
  loads->loader = makeFiles(1);
  auto* stays = new TTestItem("stays", true, &volume);
  stays->addChild(std::make_unique<TTestItem>("x", false, &volume));
  top.addChild(empty);
  top.addChild(loads);
  top.addChild(std::make_unique<TTestItem>("file", false, &volume));
  top.addChild(stays);
  int asked = 0;
  // The callback counts the questions and checks that they come from top. Its limit of 100 is far
  // above the four expected, so this walk is not cancelled.
  params.onCheckCancel = [&](TBaseObject* sender, TGeneralParams&) {
    EXPECT_EQ(sender, &top);
    return ++asked > 100;
  };
  top.removeEmptyFolders(true);
  EXPECT_EQ(childNames(top), (std::vector<std::string>{"loads", "file", "stays"}));
  // One question per child: empty, loads, file and stays.
  EXPECT_EQ(asked, 4);
  EXPECT_FALSE(top.isEmptyFolder(false));
  EXPECT_FALSE(top.findChild("file")->isEmptyFolder(true));

  // A cancel ends the walk before the next child.
  top.addChild(std::make_unique<TTestItem>("late", true, &volume));
  params.onCheckCancel = [](TBaseObject*, TGeneralParams&) { return true; };
  top.removeEmptyFolders(false);
  // The new folder "late" is empty and would have been removed, but the cancel came first, so all
  // four children are left.
  EXPECT_EQ(top.children.count(), 4u);
  EXPECT_TRUE(params.cancelled);
}

TEST_F(ItemTest, FullPathFromTheMountPoint) {
  // The disk is declared before the volume that points to it and is therefore destroyed after it.
  TMountedDisk disk("/mnt/data");
  TTestVolume volume(&disk);
  TVolumeItem* root = volume.createRootItem("Root");
  auto* a = new TTestItem("a", true, &volume);
  root->addChild(a);
  auto* b = new TTestItem("b.txt", false, &volume);
  a->addChild(b);
  // The mount point stands in for the root item's own name, so "Root" does not appear in the path.
  EXPECT_EQ(root->getFullPath(), "/mnt/data");
  EXPECT_EQ(b->getFullPath(), "/mnt/data/a/b.txt");
  TMountedDisk slashDisk("/");
  TTestVolume slashVolume(&slashDisk);
  TVolumeItem* slashRoot = slashVolume.createRootItem("Root");
  auto* c = new TTestItem("c", false, &slashVolume);
  slashRoot->addChild(c);
  // A mount point that is a single slash already ends in the separator; adding another would give
  // "//c".
  EXPECT_EQ(c->getFullPath(), "/c");
  // An IS_FS_ROOT item ends the path.
  a->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  // The marked item's name becomes the first part and the mount point is left out.
  EXPECT_EQ(b->getFullPath(), "a/b.txt");

  TVolumeItemList list;
  list.push(b);
  bool found = false;
  // The search goes up from b and takes the nearest marked ancestor.
  EXPECT_EQ(TVolumeItem::getFSRootOfList(list, found), a);
  EXPECT_TRUE(found);
  a->setStatus(TVolumeItemStatus::IS_FS_ROOT, false);
  root->setStatus(TVolumeItemStatus::IS_FS_ROOT, false);
  // With no mark left in the chain the topmost item is returned, and found being false tells the
  // caller that it is a fallback.
  EXPECT_EQ(TVolumeItem::getFSRootOfList(list, found), root);
  EXPECT_FALSE(found);
}

TEST_F(ItemTest, SaveFileToStreamStopsAtTheEndOfTheData) {
  // The odd 17 bytes make the length no multiple of a round block size, so the last piece of the
  // copy is a short one.
  std::vector<uint8_t> data(5 * 1024 * 1024 + 17);
  // Because 7 is odd, the values run through all 256 bytes before they repeat, so a lost or
  // doubled byte shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  TTestItem item("f", false, nullptr, data);
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  EXPECT_EQ(out.bytes(), data);

  // A reader that ends early (0) ends the copy; the size says more.
  item.fixedSize = static_cast<int64_t>(data.size()) * 2;
  TMemoryStream longer;
  EXPECT_TRUE(item.SaveFileToStream(longer));
  EXPECT_EQ(longer.size(), static_cast<int64_t>(data.size()));
  // The item holds a pointer to this variable, so it has to live until the copy below is done. A
  // read result of -1 ends the copy with nothing written, and the call still answers true.
  const int32_t failing = -1;
  item.forcedRead = &failing;
  TMemoryStream none;
  EXPECT_TRUE(item.SaveFileToStream(none));
  EXPECT_EQ(none.size(), 0);
}

// A stream that takes only its first `limit` bytes.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t limit) : limit_(limit) {}
  int64_t write(const void* buffer, int64_t count) override {
    // With a limit of 10 and a first write of 1000 bytes, n is 10. Afterwards size() is 10, n is 0
    // and the write reports 0.
    const int64_t n = std::min(count, limit_ - size());
    return n > 0 ? TMemoryStream::write(buffer, n) : 0;
  }

 private:
  int64_t limit_;
};

TEST_F(ItemTest, SaveFileToStreamReportsAShortWrite) {
  TTestItem item("f", false, nullptr, std::vector<uint8_t>(1000, 1));
  TShortStream out(10);
  // The result is false because the stream took fewer bytes than it was offered, unlike an early
  // end of reading, which answers true.
  EXPECT_FALSE(item.SaveFileToStream(out));
}

TEST_F(ItemTest, DestroyingADeepTreeDoesNotRecurse) {
  // The inner block ends the tree's life before the counter is read again.
  const int64_t before = TVolumeItem::volumeItemFrees.load();
  {
    auto top = std::make_unique<TTestItem>("top", true, nullptr);
    TVolumeItem* at = top.get();
    for (int i = 0; i < 200000; ++i) {
      auto* next = new TTestItem("d", true, nullptr);
      // The links are set by hand because addChild checks the chain of parents each time, which
      // for 200000 levels would add up to about 20 billion steps. Freeing one level per call frame
      // would exhaust the stack here.
      next->parent = at;
      at->children.push(next);
      at = next;
    }
  }
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load() - before, 200001);
}

TEST_F(ItemTest, NotOwnedChildrenSurviveTheirFolder) {
  TTestItem tree("tree", true, nullptr);
  auto* item = new TTestItem("kept", false, nullptr);
  tree.addChild(item);
  {
    TDummyVolumeItem results("results", true, nullptr);
    // Without this the item would belong to both lists and be freed at the end of the block,
    // leaving tree with a dangling pointer.
    results.setOwnsChildren(false);
    // Pushing straight into the list leaves the item's parent as tree; addChild would treat it as
    // a child of results.
    results.children.push(item);
  }
  EXPECT_EQ(tree.getChild(0, true), item);
  EXPECT_EQ(item->Name, "kept");
}

TEST_F(ItemTest, DumpTreeIndentsByLevel) {
  TTestItem top("top", true, nullptr);
  auto* a = new TTestItem("a", true, nullptr);
  top.addChild(a);
  a->addChild(std::make_unique<TTestItem>("b", false, nullptr));
  std::vector<std::string> lines;
  top.dumpTree(lines, 0);
  // One dash is added per level below the start, and folders and files are written alike.
  EXPECT_EQ(lines, (std::vector<std::string>{"[top]", "-[a]", "--[b]"}));
}

TEST_F(ItemTest, SetParentNullLogsForNonRootItems) {
  LogCapture log;
  TTestVolume volume(nullptr);
  TVolumeItem* root = volume.createRootItem("Root");
  // This item has a volume but is not its root, so losing its parent is worth a log line. The
  // volume's root and an item without a volume may have none.
  TTestItem item("x", false, &volume);
  item.setParent(nullptr);
  EXPECT_TRUE(log.contains("setParent - parent=NULL!"));
  log.clear();
  root->setParent(nullptr);
  TTestItem loose("y", false, nullptr);
  loose.setParent(nullptr);
  EXPECT_FALSE(log.contains("setParent - parent=NULL!"));
}

// ---------------------------------------------------------------------------
// The item record

TEST_F(ItemTest, RecordRoundTripKeepsLow32StatusBits) {
  TTestItem item("name \xC3\xA4", false, nullptr);
  item.typeText = "image/jpeg";
  // The upper half holds 0x12345678 and the lower 0x811. The record has room for the lower half
  // alone, so 0x811 is what comes back.
  item.fStatus = 0x1234567800000811ULL;
  item.indexInParent = 42;
  TMemoryStream stream;
  item.WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(stream.size(), item.GetStreamSize());
  // The name length, status, type length and index take 4 bytes each, which is 16. The name has 7
  // bytes, as its last letter takes two in UTF-8, and "image/jpeg" has 10.
  EXPECT_EQ(item.GetStreamSize(), 16 + 7 + 10);

  TTestItem back("", false, nullptr);
  // Writing left the position at the end, so the stream is turned back before reading.
  stream.setPosition(0);
  back.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(back.Name, item.Name);
  EXPECT_EQ(back.typeText, "image/jpeg");
  EXPECT_EQ(back.fStatus, 0x811u);
  EXPECT_EQ(back.indexInParent, 42);
  // The first bytes: the name length and the name without filler.
  EXPECT_EQ(stream.bytes()[0], 7);
  EXPECT_EQ(stream.bytes()[4], 'n');
  // The status follows 4 bytes of length and 7 of name, at offset 11. Its low byte comes first, so
  // 0x811 starts with 0x11.
  EXPECT_EQ(stream.bytes()[11], 0x11);
}

TEST_F(ItemTest, DamagedRecordsRaiseAndChangeNothing) {
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> cases;
  {
    TMemoryStream s;
    writeLE32(s, 0x7FFFFFF0);  // a name length far beyond the record
    s.writeString("abc");
    cases.push_back({"huge name length", s.bytes()});
  }
  {
    TMemoryStream s;
    // Read as a signed 32-bit number this is -16.
    writeLE32(s, 0xFFFFFFF0);  // negative
    cases.push_back({"negative name length", s.bytes()});
  }
  {
    TMemoryStream s;
    writeLE32(s, 2);
    s.writeString("ok");
    writeLE32(s, 0);
    writeLE32(s, 1000);  // type text beyond the end
    cases.push_back({"type text cut short", s.bytes()});
  }
  {
    TMemoryStream s;
    writeLE32(s, 2);
    s.writeString("ok");
    writeLE32(s, 0);
    writeLE32(s, 0);
    // Two of the index's four bytes are there, so the name and the type are complete and the
    // record fails at its last field.
    writeLE16(s, 1);  // index cut short
    cases.push_back({"record cut short", s.bytes()});
  }
  for (const Damage& d : cases) {
    TTestItem item("before", false, nullptr);
    item.indexInParent = 7;
    TMemoryStream s;
    s.bytes() = d.bytes;
    EXPECT_ANY_THROW(item.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, s, nullptr)) << d.what;
    // In the last two cases the name "ok" can be read before the damage is met. The old name must
    // still stand, so the item may change only once the whole record has been read.
    EXPECT_EQ(item.Name, "before") << d.what;
    EXPECT_EQ(item.indexInParent, 7) << d.what;
  }
}

TEST_F(ItemTest, RestoreOwnerMustBeAVolume) {
  TTestVolume volume(nullptr);
  std::unique_ptr<TDataManagerObject> a = TDummyVolumeItem::CreateFromStream(&volume);
  EXPECT_EQ(dynamic_cast<TVolumeItem*>(a.get())->volume, &volume);
  std::unique_ptr<TDataManagerObject> b = TDummyVolumeItem::CreateFromStream(nullptr);
  EXPECT_EQ(dynamic_cast<TVolumeItem*>(b.get())->volume, nullptr);
  TTestItem notAVolume("x", false, nullptr);
  // An item is a valid stored object but no volume, so it is refused with an exception and not
  // taken as having no volume, which null stands for.
  EXPECT_THROW(TDummyVolumeItem::CreateFromStream(&notAVolume), std::bad_cast);
}

// Adds an open scan store in a temporary directory to the item fixture. Tests create the list for
// entry 0, 0 before they write a tree there.
class ItemStoreTest : public ItemTest {
 protected:
  void SetUp() override {
    ItemTest::SetUp();
    store_.SetFileName(dir_.file("items.dat"));
    store_.CreateStore(scanLostFiles, false);
  }
  void TearDown() override {
    // The store is closed while its directory still exists.
    store_.CloseStore();
    ItemTest::TearDown();
  }
  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  TempDir dir_;
  TFileScanDataManager store_{6};
};

TEST_F(ItemStoreTest, TreeRoundTripSetsParentsAndIndexes) {
  TTestVolume volume(nullptr);
  TTestItem top("top", true, &volume);
  // The mark makes top the start of every path, so the paths checked below begin with "top/".
  top.setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  for (int i = 0; i < 3; ++i) {
    auto* folder = new TTestItem("dir" + std::to_string(i), true, &volume);
    top.addChild(folder);
    for (int j = 0; j < 4; ++j) {
      auto* f = new TTestItem("file" + std::to_string(j), false, &volume);
      f->typeText = "text/plain";
      f->setStatus(TVolumeItemStatus::DELETED, j % 2 == 0);
      folder->addChild(f);
    }
  }
  const uint32_t entry = store_.CreateList(0, 0, 4, "tree");
  (void)entry;
  TDataManagerObject::WriteToDataManager(&top, store_, 0, 0);

  std::unique_ptr<TDataManagerObject> back;
  TDataManagerObject::ReadFromDataManager(back, &TTestItem::CreateFromStream, &volume, store_, 0, 0);
  auto* restored = dynamic_cast<TTestItem*>(back.get());
  ASSERT_NE(restored, nullptr);
  EXPECT_TRUE(restored->IsEqual(top));
  ASSERT_EQ(restored->children.count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    TVolumeItem* folder = restored->children.get(i);
    // Parent links are not taken from the record: each child has to point to its restored parent,
    // not to the original one.
    EXPECT_EQ(folder->parent, restored);
    EXPECT_EQ(folder->indexInParent, static_cast<int32_t>(i));
    EXPECT_EQ(folder->volume, &volume);
    EXPECT_NE(dynamic_cast<TTestItem*>(folder), nullptr);  // the volume's item class
    ASSERT_EQ(folder->children.count(), 4u);
    EXPECT_EQ(folder->children.get(3)->parent, folder);
    EXPECT_EQ(folder->children.get(3)->getFullPath(), "top/" + folder->Name + "/file3");
  }
  // A changed tree is no longer equal; fewer children after a rewrite read back as fewer.
  top.children.get(0)->deleteChild(top.children.get(0)->children.get(1));
  EXPECT_FALSE(restored->IsEqual(top));
  // The second write goes to the same place. Three children must come back, with no fourth left
  // over from the larger tree written before.
  TDataManagerObject::WriteToDataManager(&top, store_, 0, 0);
  back.reset();
  TDataManagerObject::ReadFromDataManager(back, &TTestItem::CreateFromStream, &volume, store_, 0, 0);
  EXPECT_EQ(dynamic_cast<TVolumeItem*>(back.get())->children.get(0)->children.count(), 3u);
}

TEST_F(ItemStoreTest, ItemsWithoutAVolumeComeBackAsPlaceholders) {
  TDummyVolumeItem top("top", true, nullptr);
  // The child is a TTestItem, but with no volume to say which class to create it comes back as a
  // TDummyVolumeItem. Its name is still restored.
  top.addChild(std::make_unique<TTestItem>("child", false, nullptr));
  store_.CreateList(0, 0, 4, "tree");
  TDataManagerObject::WriteToDataManager(&top, store_, 0, 0);
  std::unique_ptr<TDataManagerObject> back;
  TDataManagerObject::ReadFromDataManager(back, &TDummyVolumeItem::CreateFromStream, nullptr, store_, 0, 0);
  auto* restored = dynamic_cast<TVolumeItem*>(back.get());
  ASSERT_EQ(restored->children.count(), 1u);
  EXPECT_NE(dynamic_cast<TDummyVolumeItem*>(restored->children.get(0)), nullptr);
  EXPECT_EQ(restored->children.get(0)->Name, "child");
}

TEST_F(ItemStoreTest, ATreeDeeperThanTheLimitIsRefused) {
  TDummyVolumeItem top("top", true, nullptr);
  TVolumeItem* at = &top;
  // Five levels more than the limit are enough to go past it, and addChild accepts them all; the
  // limit applies to storing.
  for (int i = 0; i < kItemTreeMaxDepth + 5; ++i) {
    auto* next = new TDummyVolumeItem("d", true, nullptr);
    at->addChild(next);
    at = next;
  }
  store_.CreateList(0, 0, 4, "tree");
  LogCapture log;
  // The write itself is refused with an exception, so such a tree fails here and not when it is
  // read back.
  EXPECT_THROW(TDataManagerObject::WriteToDataManager(&top, store_, 0, 0), EScanStoreError);
  EXPECT_TRUE(log.contains("Corrupted scan resume file"));
}

}  // namespace
