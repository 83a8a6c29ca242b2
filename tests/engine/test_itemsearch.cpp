// The item search: matching, the walk over the result tree, and the results
// folder that only refers to the items it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/itemsearch.h"
#include "engine/recoveryoptions.h"
#include "engine/volumemodel.h"
#include "resulttreeutil.h"

using namespace vantrel;
using namespace resulttree;

namespace {

// ---------------------------------------------------------------------------
// Matching

int naiveLevenshtein(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits between the first i bytes of a and the first j bytes of b. The
  // first column and row hold pure deletions and insertions, and the other cells take the cheapest
  // of the three neighbours.
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d[a.size()][b.size()];
}

// The fewest edits that turn the pattern into any substring of the text, tried one by one.
int naiveSubstringDistance(const std::string& pattern, const std::string& text) {
  // Deleting the whole pattern matches the empty substring, so its length is the upper limit. The
  // loops include i == text.size(), where substr gives an empty string instead of throwing.
  int best = static_cast<int>(pattern.size());
  for (size_t i = 0; i <= text.size(); ++i)
    for (size_t j = i; j <= text.size(); ++j) best = std::min(best, naiveLevenshtein(pattern, text.substr(i, j - i)));
  return best;
}

TEST(FuzzyDistance, Examples) {
  struct Case {
    const char* pattern;
    const char* text;
    int32_t distance;
  };
  // Two rules differ from a plain edit distance. An empty text yields kNoFuzzyMatch, not the
  // pattern's length, and a one-letter pattern is either contained, at 0, or no match. CAT against
  // DOG still reports 3; turning that down is left to the bound.
  const std::vector<Case> cases = {
      {"PHOTO", "FOTO_1.JPG", 2},  // one substitution, one deletion
      {"PHOTO", "PHOTTO", 1},
      {"CAT", "CART", 1},
      {"CAT", "CT", 1},
      {"CAT", "DOG", 3},
      {"ABC", "XXABCXX", 0},
      {"ABC", "", kNoFuzzyMatch},
      {"A", "XAX", 0},
      {"A", "XYZ", kNoFuzzyMatch},
      {"A", "", kNoFuzzyMatch},
      {"", "ABC", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(fuzzyDistance(c.pattern, c.text), c.distance) << c.pattern << " / " << c.text;
}

TEST(FuzzyDistance, AgreesWithTryingEverySubstring) {
  std::mt19937 random(1234);
  auto word = [&](size_t minLength, size_t maxLength) {
    std::string s(minLength + random() % (maxLength - minLength + 1), ' ');
    for (char& c : s) c = "ABC"[random() % 3];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    // Patterns start at two letters and texts at one, because the special answers for one-letter
    // patterns and empty texts would not agree with the naive count. Three different letters make
    // near matches frequent.
    const std::string pattern = word(2, 5);
    const std::string text = word(1, 12);
    ASSERT_EQ(fuzzyDistance(pattern, text), naiveSubstringDistance(pattern, text)) << pattern << " / " << text;
  }
}

// With 250 bytes before it, PHOTO ends at byte 255 and is whole. With 300 before it nothing of it
// is left, and the distance is the full length of 5. The key is cut as well: 400 letters become
// 255 and match exactly.
TEST(FuzzyDistance, LongInputsAreCutTo255Bytes) {
  const std::string tail = "PHOTO";
  EXPECT_EQ(fuzzyDistance(tail, std::string(250, 'x') + tail), 0);
  EXPECT_EQ(fuzzyDistance(tail, std::string(251, 'x') + tail), 1);  // "PHOT" is left
  EXPECT_EQ(fuzzyDistance(tail, std::string(300, 'x') + tail), 5);
  const std::string longKey(400, 'K');
  EXPECT_EQ(fuzzyDistance(longKey, std::string(255, 'K')), 0);
}

TEST(FuzzyDistance, Helpers) {
  EXPECT_EQ(min3(3, 1, 2), 1);
  EXPECT_EQ(min3(-1, 5, 5), -1);
  EXPECT_EQ(min3(4, 4, 0), 0);
  const int32_t row[] = {5, 2, 7};
  EXPECT_EQ(minOfRow(row, 3), 2);
  // An empty row has no minimum and answers with the value for no match.
  EXPECT_EQ(minOfRow(row, 0), kNoFuzzyMatch);
  int32_t a[1] = {1};
  int32_t b[1] = {2};
  int32_t* previous = a;
  int32_t* current = b;
  // The two row pointers change places and the numbers stay where they are, so the check compares
  // addresses.
  swapRows(previous, current);
  EXPECT_EQ(previous, b);
  EXPECT_EQ(current, a);

  // One letter must match exactly, two to four letters allow one edit, and five or more allow two.
  // This is why PHOTO finds FOTO_1.JPG at distance 2 while CAT does not find DOG at 3.
  const std::vector<std::pair<size_t, int32_t>> bounds = {{1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {7, 2}, {255, 2}};
  for (const auto& [length, bound] : bounds) EXPECT_EQ(fuzzyBound(length), bound) << length;

  // Letters outside ASCII keep their bytes, so a UTF-8 sequence is not damaged by the folding.
  EXPECT_EQ(upperASCII("abc-xyz.Ä\xC3\xA4"), "ABC-XYZ.Ä\xC3\xA4");
  EXPECT_TRUE(nameMatches("ABCD.TXT", "ABC", false));
  EXPECT_FALSE(nameMatches("A.B.C", "ABC", false));
  EXPECT_TRUE(nameMatches("FOTO_1.JPG", "PHOTO", true));
  EXPECT_FALSE(nameMatches("DOG", "CAT", true));
  // A one-letter key is a hit only where the letter occurs.
  EXPECT_TRUE(nameMatches("XAX", "A", true));
  EXPECT_FALSE(nameMatches("XYZ", "A", true));
}

// ---------------------------------------------------------------------------
// The search job

class ItemSearch : public ResultTreeTest {
 protected:
  void SetUp() override {
    ResultTreeTest::SetUp();
    // The listener supplies the translated text for this key, and the engine names its results
    // folder with it.
    listener.texts["SearchResults"] = "Search results";
  }

  // root / Vol: eight files, "sub" (read on demand, with a hit) and "plain"
  // (read on demand, without one).
  void buildTree() {
    // Vol ends up with ten direct children. Searching for "abc" gives three hits: ABCD.TXT, xabc
    // and deep_abc.txt. The dots in a.b.c keep it out.
    vol = addFolder(root.get(), "Vol");
    for (const char* name : {"ABCD.TXT", "xabc", "a.b.c", "FOTO_1.JPG", "PHOTTO", "CART", "CT", "DOG"})
      addFile(vol, name);
    sub = addLazyFolder(vol, "sub", {{"deep_abc.txt"}, {"other.txt"}});
    plain = addLazyFolder(vol, "plain", {{"zzz.txt"}, {"inner", true}});
  }

  // Asks the engine afresh on every call, because changing the root item sets this pointer to
  // null.
  TVolumeItem* results() { return engine->FSearchResultsFolder; }
  std::vector<std::string> found() { return names(results()); }

  // Set by buildTree, and null in tests that put together a tree of their own.
  TTestItem* vol = nullptr;
  TTestItem* sub = nullptr;
  TTestItem* plain = nullptr;
};

TEST_F(ItemSearch, SubstringMatchFoldsAsciiCase) {
  buildTree();
  engine->doSearchItems("abc");
  ASSERT_NE(results(), nullptr);
  EXPECT_EQ(results()->Name, "Search results");
  EXPECT_EQ(results()->parent, root.get());
  // The results folder is appended as the root's last child, behind the items that were searched.
  EXPECT_EQ(root->children.get(root->children.count() - 1), results());
  EXPECT_EQ(found(), (std::vector<std::string>{"ABCD.TXT", "xabc", "deep_abc.txt"}));
  EXPECT_EQ(engine->FSearchKeyword, "abc");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "doSearchItems - searchItems name: abc"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "searchItems start: root"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "searchItems done"));
}

TEST_F(ItemSearch, FoundItemsKeepTheirOwnFolderAndPath) {
  buildTree();
  engine->doSearchItems("abc");
  ASSERT_EQ(found().size(), 3u);
  TVolumeItem* deep = results()->children.get(2);
  EXPECT_EQ(deep->parent, sub);
  EXPECT_EQ(deep->getFullPath(), "root/Vol/sub/deep_abc.txt");
  // Position 0 is the item's place in "sub", although it is third in the results. Being listed
  // there must change neither its parent nor its index, since its path and its views depend on
  // them.
  EXPECT_EQ(deep->indexInParent, 0);
  EXPECT_TRUE(sub->hasChild(deep));
  TVolumeItem* first = results()->children.get(0);
  EXPECT_EQ(first->parent, vol);
  EXPECT_EQ(first->getFullPath(), "root/Vol/ABCD.TXT");
  // Without ownership, emptying the results drops references and frees no item. The items belong
  // to the folders they were read into.
  EXPECT_FALSE(results()->children.ownsItems);

  // A folder read for the search that holds a hit stays whole; one without goes back to unread.
  EXPECT_EQ(sub->addChildrenCalls, 1);
  EXPECT_EQ(names(sub), (std::vector<std::string>{"deep_abc.txt", "other.txt"}));
  EXPECT_EQ(plain->addChildrenCalls, 1);
  EXPECT_EQ(plain->children.count(), 0u);
  // Views read it again when they need it.
  TVolumeTreeModel tree(engine.get());
  // The tree model asks for the children of an unread folder and thereby reads it a second time.
  // It counts 1 of the two children, as it shows "inner" and leaves the file out.
  EXPECT_EQ(tree.getChildCount(plain), 1);
  EXPECT_EQ(plain->addChildrenCalls, 2);
}

TEST_F(ItemSearch, FuzzyMatchAndASecondSearchEmptiesTheResultsFirst) {
  buildTree();
  engine->doSearchItems("abc");
  // Kept to show that the second search reuses the same folder; the unchanged number of root
  // children shows that no other was added.
  TVolumeItem* folderOfFirstSearch = results();
  TVolumeItem* abcd = results()->children.get(0);
  const uint32_t rootChildren = root->children.count();

  engine->setOption(true, TRecoveryOption::fuzzySearch);
  // The counter is shared by all items of the process, so just the difference means something. The
  // two frees are zzz.txt and "inner", read from "plain" and given back because neither is a hit.
  const int64_t freesBefore = TVolumeItem::volumeItemFrees.load();
  engine->doSearchItems("PHOTO");
  EXPECT_EQ(results(), folderOfFirstSearch);
  EXPECT_EQ(root->children.count(), rootChildren);
  std::vector<std::string> photo = found();
  // Looks for single names instead of comparing the whole list, since other names may lie within
  // the bound too. The exact set is checked in the next test.
  EXPECT_NE(std::find(photo.begin(), photo.end(), "FOTO_1.JPG"), photo.end());
  EXPECT_NE(std::find(photo.begin(), photo.end(), "PHOTTO"), photo.end());
  EXPECT_EQ(std::find(photo.begin(), photo.end(), "ABCD.TXT"), photo.end());
  // What the first search found is still in its folder, alive and unchanged.
  EXPECT_TRUE(vol->hasChild(abcd));
  EXPECT_EQ(abcd->parent, vol);
  // Only what the walk read for itself ("plain" again) was freed.
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load() - freesBefore, 2);

  engine->doSearchItems("CAT");
  std::vector<std::string> cat = found();
  EXPECT_NE(std::find(cat.begin(), cat.end(), "CART"), cat.end());
  EXPECT_NE(std::find(cat.begin(), cat.end(), "CT"), cat.end());
  EXPECT_EQ(std::find(cat.begin(), cat.end(), "DOG"), cat.end());
}

TEST_F(ItemSearch, FuzzyHitsAreExactlyTheNamesWithinTheBound) {
  buildTree();
  engine->setOption(true, TRecoveryOption::fuzzySearch);
  // Folder names are listed as well, because a folder can be a hit itself. The root is missing on
  // purpose: its name contains an "o", yet the search for "o" must not list it.
  std::vector<std::string> all = {"Vol", "ABCD.TXT", "xabc",         "a.b.c",     "FOTO_1.JPG", "PHOTTO",  "CART", "CT",
                                  "DOG", "sub",      "deep_abc.txt", "other.txt", "plain",      "zzz.txt", "inner"};
  for (const std::string key : {"PHOTO", "CAT", "abcd", "TXT", "o"}) {
    engine->doSearchItems(key);
    std::set<std::string> expected;
    const std::string k = upperASCII(key);
    for (const std::string& name : all) {
      const std::string n = upperASCII(name);
      // A one-letter key is a hit where the letter occurs. The 99 is just any number above
      // fuzzyBound(1), which is 0.
      const int distance = k.size() == 1 ? (n.find(k) != std::string::npos ? 0 : 99) : naiveSubstringDistance(k, n);
      if (distance <= fuzzyBound(k.size())) expected.insert(name);
    }
    const std::vector<std::string> hits = found();
    EXPECT_EQ(std::set<std::string>(hits.begin(), hits.end()), expected) << key;
    // The set above would hide an item listed twice; comparing the sizes brings it out.
    EXPECT_EQ(hits.size(), expected.size()) << key;
  }
}

TEST_F(ItemSearch, AnEmptyKeywordOnlyEmptiesTheResults) {
  buildTree();
  engine->doSearchItems("abc");
  ASSERT_FALSE(found().empty());
  engine->doSearchItems("");
  EXPECT_TRUE(found().empty());
  // Still one read for each folder, so the empty keyword emptied the results without walking the
  // tree.
  EXPECT_EQ(sub->addChildrenCalls, 1);
  EXPECT_EQ(plain->addChildrenCalls, 1);

  // Without a root item nothing happens at all.
  engine->setRootItem(nullptr);
  engine->doSearchItems("abc");
  EXPECT_EQ(results(), nullptr);
}

TEST_F(ItemSearch, CancelStopsAtTheNextReportAndKeepsTheHits) {
  // Has to be added before buildTree, so that the walk meets it first and has a hit in hand when
  // the report falls due.
  addFile(root.get(), "abc-first");
  buildTree();
  // A false answer to the progress call is how the listener asks the engine to stop.
  listener.progressAnswer = false;
  // The next item makes a report due at once.
  engine->FStatTimer.setStamps(0, 0);
  engine->doSearchItems("abc");
  EXPECT_EQ(found(), std::vector<std::string>{"abc-first"});
  // One pair of calls is made: the changed results folder is announced first, then progress is
  // reported, and the answer to the latter ends the walk. The hit was listed before the report, so
  // it is kept.
  EXPECT_EQ(listener.count("recItemChanged"), 1);
  EXPECT_EQ(listener.count("recProgress"), 1);
  EXPECT_EQ(listener.names().back(), "recProgress(-1)");
  // The report named the results folder, and did not empty it.
  EXPECT_EQ(listener.calls()[listener.calls().size() - 2].argument, "Search results");
  EXPECT_EQ(vol->children.count(), 10u);
  // The walk ended before it got to "sub", which was therefore not read.
  EXPECT_EQ(sub->addChildrenCalls, 0);
}

TEST_F(ItemSearch, ChangesOfTheTreeEmptyTheResultsAndFreeNothing) {
  buildTree();
  // A failed ASSERT inside a lambda leaves the lambda and not the test, so the checks after each
  // call still run.
  auto searchAgain = [&] {
    engine->doSearchItems("abc");
    ASSERT_EQ(found().size(), 3u);
  };
  searchAgain();
  // Taken after the search, because the search itself frees what it read from "plain".
  const int64_t frees = TVolumeItem::volumeItemFrees.load();

  // The argument decides: an event for the results folder leaves the hits alone, while an event
  // for another item empties them, since the change may have made the references stale.
  engine->fireItemChangedEvent(results());
  EXPECT_EQ(found().size(), 3u) << "the search's own report keeps its results";
  engine->fireItemChangedEvent(vol);
  EXPECT_TRUE(found().empty());
  EXPECT_EQ(TVolumeItem::volumeItemFrees.load(), frees);
  EXPECT_EQ(vol->children.count(), 10u);

  searchAgain();
  engine->fireDiskListChanged();
  EXPECT_TRUE(found().empty());

  searchAgain();
  ASSERT_NE(engine->addVolume(fsNone, std::make_unique<TTestVolume>(nullptr)), nullptr);
  EXPECT_TRUE(found().empty());

  searchAgain();
  engine->clearSearchResults();
  EXPECT_TRUE(found().empty());

  // A new root: the old results folder is forgotten, emptied, and goes with its tree.
  searchAgain();
  // The old root still belongs to the fixture, so this folder can be looked at after the engine
  // has let go of it.
  TVolumeItem* oldResults = results();
  TTestItem other("other root", true, nullptr);
  engine->setRootItem(&other);
  EXPECT_EQ(results(), nullptr);
  EXPECT_EQ(oldResults->children.count(), 0u);
  // "other" lives on the stack and is destroyed when the test body ends. The engine must drop its
  // pointer before that.
  engine->setRootItem(nullptr);
}

// The engine knows its folder by the pointer it keeps, not by the name. Going by the name would
// empty a user's folder and lose the files it owns.
TEST_F(ItemSearch, TheResultsFolderIsTheEnginesOwn) {
  // A volume labelled like the results folder is searched, not emptied.
  TTestItem* lookalike = addFolder(root.get(), "Search results");
  addFile(lookalike, "abc.doc");
  engine->doSearchItems("abc");
  EXPECT_NE(results(), lookalike);
  EXPECT_EQ(names(lookalike), std::vector<std::string>{"abc.doc"});
  EXPECT_EQ(found(), std::vector<std::string>{"abc.doc"});
  EXPECT_TRUE(lookalike->children.ownsItems);

  // Sorting the root does not make the walk stop early at the results folder.
  addFolder(root.get(), "zzz")->addChild(std::make_unique<TTestItem>("zzz-abc", false, nullptr));
  volume->sortColumn = 1;
  root->sortChildren();
  engine->doSearchItems("abc");
  // "zzz-abc" lies in a folder added after the results folder, so finding it shows that the walk
  // steps over that folder and goes on with its siblings.
  EXPECT_EQ(found(), (std::vector<std::string>{"abc.doc", "zzz-abc"}));
}

TEST_F(ItemSearch, SkippedItemsAreLeftOut) {
  TTestItem* music = addFolder(root.get(), "music");
  addFile(music, "abc.mp3");
  // The mark on a folder takes its whole content out of the search, even though abc.mp3 is not
  // marked itself.
  music->setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  TTestItem* skippedFile = addFile(root.get(), "abc.skip");
  skippedFile->setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  addFile(root.get(), "abc.keep");
  engine->doSearchItems("abc");
  EXPECT_EQ(found(), std::vector<std::string>{"abc.keep"});

  // On the root the same mark leaves nothing to search, so the hit of the run before has to
  // disappear as well.
  root->setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  engine->doSearchItems("abc");
  EXPECT_TRUE(found().empty());
}

TEST_F(ItemSearch, DeepFoldersAreLeftOutButTheWalkGoesOn) {
  TVolumeItem* folder = root.get();
  // Builds a single chain of 40 nested folders, eight more than the 32 levels named in the log
  // message.
  for (int level = 0; level < 40; ++level) folder = addFolder(folder, "level" + std::to_string(level));
  addFile(folder, "abc-too-deep");
  // Goes two steps down the chain, into "level1", well within the limit.
  addFile(root->children.get(0)->children.get(0), "abc-shallow");
  addFile(root.get(), "abc-after");
  engine->doSearchItems("abc");
  EXPECT_EQ(found(), (std::vector<std::string>{"abc-shallow", "abc-after"}));
  // The limit is reported once, and "abc-after" among the hits shows that it ends the descent in
  // that branch and not the search.
  EXPECT_EQ(log.count("folders deeper than 32 levels are not searched"), 1);
}

TEST_F(ItemSearch, AFolderThatCannotBeReadIsPassedOver) {
  class TThrowing : public TTestItem {
   public:
    TThrowing() : TTestItem("broken", true, nullptr) {}
    // Stands for a folder whose directory cannot be read: the exception comes out of the call the
    // walk makes to get the children.
    bool addChildren(int32_t) override { throw std::runtime_error("bad directory cluster"); }
  };
  root->addChild(new TThrowing);
  addFile(root.get(), "abc-after");
  engine->doSearchItems("abc");
  EXPECT_EQ(found(), std::vector<std::string>{"abc-after"});
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "bad directory cluster"));
  // The failure is logged as an error but does not count as fatal, because the rest of the tree
  // can still be searched.
  EXPECT_EQ(engine->getFatalErrorCounter(), 0);
}

TEST_F(ItemSearch, BadNames) {
  // A line break and a byte that is invalid in UTF-8. The log must show them as "?" and as the
  // replacement character, or the name could start a log line of its own.
  root->Name = "root\n\xFF";
  const std::string longName = std::string(250, 'x') + "PHOTO";
  const std::string tooLong = std::string(300, 'x') + "PHOTO";
  addFile(root.get(), longName);
  addFile(root.get(), tooLong);
  // The line break splits the keyword, so the exact search misses this name. The fuzzy search
  // takes it as one inserted byte, which is within the bound of 2.
  addFile(root.get(), "PH\nOTO\xFF");
  addFile(root.get(), "\xC3\xA9PHOTO\xC3");
  engine->doSearchItems("photo");
  // The exact search has no limit of 255 bytes: tooLong is found although its PHOTO starts at byte
  // 301. The unfinished sequence at the end of the last name does no harm.
  EXPECT_EQ(found(), (std::vector<std::string>{longName, tooLong, "\xC3\xA9PHOTO\xC3"}));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "searchItems start: root?\xEF\xBF\xBD")) << log.dump();

  // Approximately, names are looked at up to their 255th byte.
  engine->setOption(true, TRecoveryOption::fuzzySearch);
  engine->doSearchItems("photo");
  // longName is exactly 255 bytes and keeps its PHOTO. tooLong loses all of it to the cut and
  // drops out.
  EXPECT_EQ(found(), (std::vector<std::string>{longName, "PH\nOTO\xFF", "\xC3\xA9PHOTO\xC3"}));

  // The views show the hits safely.
  volume->sortColumn = 0;
  TVolumeTableModel table(engine.get(), nullptr, results());
  std::string text;
  table.getCellText(1, 1, text);
  EXPECT_EQ(text, "PH?OTO\xEF\xBF\xBD");
}

TEST_F(ItemSearch, RunsOnTheWorkerWhileViewsRead) {
  buildTree();
  for (int i = 0; i < 300; ++i) {
    std::vector<TChildPlan> plan;
    // k starts again in every folder, so the names with "abc" are those for 0, 7 and 14: three in
    // each of 300 folders, 900 together. The number i * 100 + k keeps the names distinct.
    for (int k = 0; k < 20; ++k) plan.push_back({(k % 7 == 0 ? "abc" : "f") + std::to_string(i * 100 + k)});
    addLazyFolder(vol, "lazy" + std::to_string(i), plan);
  }
  // Zero stamps make the first report due at once, so the worker sends one early while the views
  // are reading.
  engine->FStatTimer.setStamps(0, 0);
  ASSERT_NE(engine->startSearchItemsThread("abc"), nullptr);
  TVolumeTreeModel tree(engine.get());
  // The view side: walk the top of the tree and the results until the job is over.
  while (!engine->getActiveRecoveryThread()->isDone()) {
    std::string text;
    tree.getText(root.get(), text);
    // The count is asked again on each round, because the worker adds the results folder to the
    // root during this loop.
    for (int32_t i = 0; i < tree.getChildCount(root.get()); ++i) {
      TBaseObject* node = tree.getChild(root.get(), i);
      tree.getText(node, text);
      TVolumeTableModel rows(engine.get(), nullptr, dynamic_cast<TVolumeItem*>(node));
      // Reads every fiftieth row, which touches the growing list in many places and keeps each
      // pass short.
      for (int32_t r = 0; r < rows.getRowCount(); r += 50) rows.getCellText(r, 1, text);
    }
  }
  // The results are compared after the worker has ended, so the count below is final.
  engine->waitForActiveRecoveryThread();
  // Every seventh of the 6,000 files, and the three of the small tree.
  EXPECT_EQ(found().size(), 3u + 300u * 3u);
}

}  // namespace
