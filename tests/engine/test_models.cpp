// The tree and table models over the engine's result tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "fs/exfat/exfatvolume.h"
#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "resulttreeutil.h"

using namespace vantrel;
using namespace resulttree;
using namespace std::chrono_literals;

namespace {

// An item of another class, for the file-system column.
class TOtherItem : public TTestItem {
 public:
  explicit TOtherItem(const std::string& name) : TTestItem(name, false, nullptr) {}
  // The file-system column builds its language key from this name, as in class_TOtherItem, and
  // falls back to the bare name when no text exists for that key.
  const char* className() const override { return "TOtherItem"; }
};

// Records the names asked for and answers fixed icons.
class FakeIcons : public ISystemIconList {
 public:
  bool iconsEnabled() override { return enabled; }
  // The name is recorded before the lookup, so misses show up in asked as well. A name without an
  // entry answers -1, which the table model takes as no icon known; 0 is a valid index.
  int32_t getIconIndex(const std::string& fileName) override {
    asked.push_back(fileName);
    auto it = icons.find(fileName);
    return it != icons.end() ? it->second : -1;
  }
  bool enabled = true;
  std::map<std::string, int32_t> icons;
  std::vector<std::string> asked;
};

// The preset text is a sentinel: a test that expects an empty string also proves that the model
// wrote to the output, since a call that left it alone would return "unchanged".
std::string treeText(TTreeModelInterface& model, TBaseObject* node) {
  std::string text = "unchanged";
  model.getText(node, text);
  return text;
}

// Uses the same sentinel as treeText, so an empty result for a bad row or column means the model
// cleared the output.
std::string cell(TTableModelInterface& model, int32_t row, int32_t column) {
  std::string text = "unchanged";
  model.getCellText(row, column, text);
  return text;
}

class Models : public ResultTreeTest {};

TEST_F(Models, FolderOfThreeFilesAndTwoFoldersReadOnDemand) {
  TTestItem* docs =
      addLazyFolder(root.get(), "Docs", {{"b.txt"}, {"Zeta", true}, {"a.txt"}, {"Alpha", true}, {"c.txt"}});
  TVolumeTreeModel tree(engine.get());
  EXPECT_EQ(tree.getRoot(), root.get());

  // Nothing is read before a view asks.
  EXPECT_EQ(docs->addChildrenCalls, 0);
  // The label itself forces the read, because it carries the number of children. That number
  // includes files: three files and two folders give 5, while getChildCount below counts folders
  // only and gives 2.
  EXPECT_EQ(treeText(tree, docs), "Docs (5)");
  EXPECT_EQ(docs->addChildrenCalls, 1);
  // Read once, sorted by the volume's settings: folders first, then by name.
  EXPECT_EQ(names(docs), (std::vector<std::string>{"Alpha", "Zeta", "a.txt", "b.txt", "c.txt"}));
  EXPECT_FALSE(tree.isLeaf(docs));
  EXPECT_EQ(tree.getChildCount(docs), 2);
  // Tree index and child index agree here only because folders are sorted first. Index 2 exists in
  // the child list as a.txt, yet the tree must answer null for it.
  EXPECT_EQ(tree.getChild(docs, 0), docs->children.get(0));
  EXPECT_EQ(tree.getChild(docs, 1), docs->children.get(1));
  EXPECT_EQ(tree.getChild(docs, 2), nullptr);
  EXPECT_EQ(tree.getChild(docs, -1), nullptr);
  EXPECT_EQ(docs->addChildrenCalls, 1);

  TVolumeTableModel table(engine.get(), nullptr, docs);
  EXPECT_EQ(table.getRowCount(), 5);
  EXPECT_EQ(table.getColumnCount(), 7);
  EXPECT_EQ(cell(table, 0, 1), "Alpha");
  EXPECT_EQ(cell(table, 4, 1), "c.txt");
  EXPECT_EQ(table.getItem(4), docs->children.get(4));
  EXPECT_EQ(table.getItem(5), nullptr);

  // The root: one folder child; a folder without folders is a leaf; a file has no children.
  EXPECT_EQ(tree.getChildCount(root.get()), 1);
  EXPECT_EQ(treeText(tree, root.get()), "root (1)");
  TVolumeItem* alpha = docs->children.get(0);
  EXPECT_TRUE(tree.isLeaf(alpha));
  EXPECT_EQ(treeText(tree, alpha), "Alpha (0)");
  EXPECT_TRUE(tree.isLeaf(docs->children.get(2)));
}

TEST_F(Models, TableSortsItsFolderByTheVolumeSettings) {
  TTestItem* f = addFolder(root.get(), "f");
  addFile(f, "big", 5000);
  addFile(f, "small", 10);
  addFolder(f, "sub");
  volume->sortColumn = 2;  // size
  volume->sortDirection = 1;
  // Building the model is what sorts. The order is checked on the folder's own child list without
  // a call to the table, so the change is visible to other users of that list too.
  TVolumeTableModel table(engine.get(), nullptr, f);
  // Descending turns the whole order round, folders-first included.
  EXPECT_EQ(names(f), (std::vector<std::string>{"big", "small", "sub"}));
  volume->sortDirection = 0;
  TVolumeTableModel again(engine.get(), nullptr, f);
  // Ascending by size within the kinds: the folder comes first, then 10 bytes, then 5000. The
  // descending result above is the exact reverse.
  EXPECT_EQ(names(f), (std::vector<std::string>{"sub", "small", "big"}));
}

TEST_F(Models, SkippedItemsShowTheTranslationOfSkip) {
  listener.texts["skip"] = "skipped";
  TTestItem* f = addFolder(root.get(), "Music");
  addFile(f, "x.mp3");
  // The folder does have one child, but with this status the label shows the translated word in
  // place of the count, and the table shows it in place of the type.
  f->setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  TVolumeTreeModel tree(engine.get());
  EXPECT_EQ(treeText(tree, f), "Music (skipped)");
  TVolumeTableModel table(engine.get(), nullptr, root.get());
  EXPECT_EQ(cell(table, 0, 2), "skipped");
}

TEST_F(Models, TableColumns) {
  listener.texts = {{"Folder", "Folder"}, {"File", "File"}, {"NotAvailable", "n/a"}};
  TTestItem* f = addFolder(root.get(), "f");
  volume->sortColumn = 0;  // keep the order of the table below
  struct Row {
    const char* name;
    bool folder;
    int64_t size;
    int32_t mtime;
    const char* type;
    const char* sizeText;
  };
  // Sizes round up to whole KB: 1 and 1024 bytes give 1 KB, 1025 gives 2 KB. INT64_MAX is 2^63-1,
  // which rounds up to 2^53 KB; adding 1023 before dividing would overflow on it. A negative size
  // shows as 0 KB, and a folder shows no size at all.
  const std::vector<Row> rows = {
      {"zero.bin", false, 0, 0, "", "0 KB"},
      {"one.bin", false, 1, 0, "", "1 KB"},
      {"k.bin", false, 1024, 0, "", "1 KB"},
      {"k1.bin", false, 1025, 0, "", "2 KB"},
      {"huge.bin", false, INT64_MAX, 0, "", "9007199254740992 KB"},
      {"broken.bin", false, -5, 0, "", "0 KB"},
      {"photo.jpg", false, 2048, 1614834367, "JPEG picture", "2 KB"},
      {"dir", true, 0, 0, "", ""},
  };
  for (const Row& r : rows) {
    // Only files get a size, a time and the ID 42. A folder keeps its defaults, which is why its
    // ID column reads 0 below.
    TTestItem* item = r.folder ? addFolder(f, r.name) : addFile(f, r.name, r.size, r.mtime, 42);
    item->typeText = r.type;
  }
  TVolumeTableModel table(engine.get(), nullptr, f);
  // This must stop the test on a mismatch, since the loop uses the table's row number as an index
  // into rows.
  ASSERT_EQ(table.getRowCount(), static_cast<int32_t>(rows.size()));
  for (int32_t i = 0; i < table.getRowCount(); ++i) {
    const Row& r = rows[static_cast<size_t>(i)];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cell(table, i, 0), "");
    EXPECT_EQ(cell(table, i, 1), r.name);
    EXPECT_EQ(cell(table, i, 2), r.folder ? "Folder" : (*r.type ? r.type : "File"));
    EXPECT_EQ(cell(table, i, 3), r.sizeText);
    // The expected text comes from the same conversion function, so the check does not depend on
    // the time zone of the machine. A time of 0 counts as unknown and shows the translated n/a.
    EXPECT_EQ(cell(table, i, 4), r.mtime ? UnixTimeToLocalStr(static_cast<uint32_t>(r.mtime)) : "n/a");
    EXPECT_EQ(cell(table, i, 5), r.folder ? "0" : "42");
    // Valid columns run from 0 to 6, so 7 and -1 test both sides of the range. Column 0 has a
    // title but no text in these rows.
    EXPECT_EQ(cell(table, i, 7), "");
    EXPECT_EQ(cell(table, i, -1), "");
  }
  // No such row, and no folder at all.
  EXPECT_EQ(cell(table, 99, 1), "");
  EXPECT_EQ(table.getImageIndex(99), 0);
  TVolumeTableModel empty(engine.get(), nullptr, nullptr);
  EXPECT_EQ(empty.getRowCount(), 0);
  EXPECT_EQ(cell(empty, 0, 1), "");
  EXPECT_EQ(empty.getImageIndex(0), 0);
  EXPECT_EQ(empty.getItem(0), nullptr);

  std::vector<std::string> titles;
  // Runs one column past each end, so the first and last entries of the expected list are empty
  // strings rather than the sentinel.
  for (int32_t c = -1; c <= 7; ++c) {
    std::string t = "unchanged";
    table.getColumnTitle(c, t);
    titles.push_back(t);
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"", "Marked", "Name", "Type", "Size", "Date Modified", "ID", "Filesystem", ""}));
}

// The process-wide translation with a language file of the test's own.
class ModelsWithLanguage : public Models {
 protected:
  void SetUp() override {
    Models::SetUp();
    const char* dev = getenv("VANTREL_DEV_PATH");
    // The value is copied before unsetenv, because the pointer from getenv need not stay valid
    // after the environment changes. hadDev_ is kept apart from it so that a variable set to an
    // empty string is restored as such instead of staying unset.
    if (dev) savedDev_ = dev;
    hadDev_ = dev != nullptr;
    unsetenv("VANTREL_DEV_PATH");
    std::filesystem::create_directories(folder + "/app/lang");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the language is set up from it. There is deliberately no entry for class_TOtherItem.
    std::ofstream(folder + "/app/lang/en.lif") << "[main]\r\nclass_TTestItem=Test file system\r\nclass_TExFATVolume=exFAT\r\n";
    SetExePath(folder + "/app/vantrel");
    InitGlobalOSVars(false);
    language.setliffoldername("lang", {});
    SetLanguage(&language);
  }
  void TearDown() override {
    // The global translation points at a member of this fixture, so it is detached before the
    // fixture goes away. The environment variable is put back before InitGlobalOSVars runs again,
    // so that later tests start from the restored value.
    SetLanguage(nullptr);
    SetExePath("");
    if (hadDev_) setenv("VANTREL_DEV_PATH", savedDev_.c_str(), 1);
    InitGlobalOSVars(false);
    Models::TearDown();
  }
  TLanguage language;

 private:
  std::string savedDev_;
  bool hadDev_ = false;
};

TEST_F(ModelsWithLanguage, FileSystemColumnFallsBackToTheClassName) {
  TTestItem* f = addFolder(root.get(), "f");
  addFile(f, "a");
  f->addChild(std::make_unique<TOtherItem>("b"));
  TVolumeTableModel table(engine.get(), nullptr, f);
  EXPECT_EQ(cell(table, 0, 6), "Test file system");
  EXPECT_EQ(cell(table, 1, 6), "TOtherItem");
  // The missing text is looked up (and warned about) once per model, not at every repaint.
  for (int i = 0; i < 5; ++i) cell(table, 1, 6);
  EXPECT_EQ(log.count("key=class_TOtherItem"), 1);

  // Without any language the class name shows too.
  SetLanguage(nullptr);
  // A new model is needed here, because the first one keeps the texts it has already looked up.
  TVolumeTableModel bare(engine.get(), nullptr, f);
  EXPECT_EQ(cell(bare, 0, 6), "TTestItem");
}

// A disk on which nothing mounts is scanned on a stand-in volume of the first
// automount kind (exFAT), never mounted: the folders a scan hangs under its
// root (the raw scan's type folders, the root itself) showed "exFAT" as their
// file system, beside the found files of a FAT card. They show none; a folder
// of a volume of that kind the scan found still names it.
TEST_F(ModelsWithLanguage, FoldersOfTheStandInVolumeNameNoFileSystem) {
  exfatvolume::registerFS();
  // One MiB of zero bytes holds no file system to recognise, so opening it leaves fsNone together
  // with a volume object, as the two assertions below require.
  TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
  enginetest::RecordingListener quiet;
  TRecovery scanEngine;
  scanEngine.setListener(&quiet);
  scanEngine.setDisk(&disk);
  scanEngine.openDiskAsVolume(false, false);
  ASSERT_EQ(scanEngine.FVolumeFS, fsNone);
  ASSERT_NE(scanEngine.FVolume, nullptr);
  // The scan's root, as a scan makes it on the volume it runs on.
  TVolumeItem* lost = scanEngine.FVolume->createRootItem("Lost");
  scanEngine.setRootItem(lost);
  lost->addChild(TDummyVolumeItem::create("Pictures", true, lost->volume));
  std::unique_ptr<TVolume> found = createVolumeInstance(fsExFAT, &disk, scanEngine.FScanParams.get(), nullptr);
  ASSERT_NE(found, nullptr);
  lost->addChild(TDummyVolumeItem::create("exFAT volume", true, found.get()));

  TVolumeTableModel table(&scanEngine, nullptr, lost);
  ASSERT_EQ(table.getRowCount(), 2);
  // The name is read from the row first, so the check holds whichever order the table has sorted
  // the two folders into.
  for (int32_t row = 0; row < 2; ++row) {
    std::string name;
    table.getCellText(row, 1, name);
    EXPECT_EQ(cell(table, row, 6), name == "Pictures" ? "" : "exFAT") << name;
  }
  // The second folder refers to found, which is destroyed before scanEngine because it was
  // declared later. Clearing the children first keeps the engine from tearing down items whose
  // volume is already gone.
  lost->clearChildren();
  scanEngine.setDisk(nullptr);
  scanEngine.setListener(nullptr);
}

TEST_F(Models, IconNumbers) {
  TTestItem* f = addFolder(root.get(), "f");
  // Keeps the order of insertion, so that row i of the table is entry i of rows.
  volume->sortColumn = 0;
  struct Row {
    const char* name;
    bool folder;
    uint64_t status;
    int32_t tableIcon;           // without an icon list
    int32_t treeOpen, treeShut;  // folders only
  };
  // Deleted wins over lost: the folder with both flags gets the same icons as the one that is only
  // deleted. In the table a folder uses its shut icon, and in the tree a file gets 0.
  const std::vector<Row> rows = {
      {"deleted-dir", true, TVolumeItemStatus::DELETED, 8, 7, 8},
      {"deleted-lost-dir", true, TVolumeItemStatus::DELETED | TVolumeItemStatus::LOST, 8, 7, 8},
      {"lost-dir", true, TVolumeItemStatus::LOST, 18, 17, 18},
      {"dir", true, 0, 1, 2, 1},
      {"deleted.txt", false, TVolumeItemStatus::DELETED, 5, 0, 0},
      {"lost.txt", false, TVolumeItemStatus::LOST, 16, 0, 0},
      {"plain.txt", false, 0, 3, 0, 0},
  };
  for (const Row& r : rows) {
    TTestItem* item = r.folder ? addFolder(f, r.name) : addFile(f, r.name);
    item->setStatus(r.status, true);
  }
  TVolumeTreeModel tree(engine.get());
  TVolumeTableModel table(engine.get(), nullptr, f);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(table.getImageIndex(static_cast<int32_t>(i)), rows[i].tableIcon);
    TVolumeItem* item = f->children.get(static_cast<uint32_t>(i));
    EXPECT_EQ(tree.getImageIndex(item, true), rows[i].treeOpen);
    EXPECT_EQ(tree.getImageIndex(item, false), rows[i].treeShut);
    EXPECT_EQ(tree.getStateIndex(item, 1), 0);
  }

  // Shell icons for plain files only, 50 above the list's index.
  FakeIcons icons;
  // Index 0 is a real icon and must give 50, so the model may treat only negative answers as
  // missing.
  icons.icons = {{"plain.txt", 0}};
  TVolumeTableModel withIcons(engine.get(), &icons, f);
  EXPECT_EQ(withIcons.getImageIndex(6), 50);
  EXPECT_EQ(withIcons.getImageIndex(4), 5);
  // One entry proves that the deleted file in row 4 got its icon 5 without the list being asked.
  EXPECT_EQ(icons.asked, (std::vector<std::string>{"plain.txt"}));
  // The same model is used on purpose: a changed list shows at the next call, so the model must
  // not keep earlier answers.
  icons.icons = {{"plain.txt", 7}};
  EXPECT_EQ(withIcons.getImageIndex(6), 57);
  // No icon known for the extension: the plain file icon.
  icons.icons.clear();
  EXPECT_EQ(withIcons.getImageIndex(6), 3);
  icons.enabled = false;
  icons.icons = {{"plain.txt", 7}};
  EXPECT_EQ(withIcons.getImageIndex(6), 3);

  // The search-results folder has its own icon.
  engine->createSearchResultsFolder();
  EXPECT_EQ(tree.getImageIndex(engine->FSearchResultsFolder, false), 15);
  EXPECT_EQ(tree.getImageIndex(engine->FSearchResultsFolder, true), 15);
}

TEST_F(Models, NodesThatAreNoItems) {
  TVolumeTreeModel tree(engine.get());
  TBaseObject other("TSomething");
  // The cast gives both entries one type, without which the braced list could not be deduced. The
  // second node is a valid object but no volume item, so a null check alone is not enough in the
  // model.
  for (TBaseObject* node : {static_cast<TBaseObject*>(nullptr), &other}) {
    EXPECT_TRUE(tree.isLeaf(node));
    EXPECT_EQ(treeText(tree, node), "");
    EXPECT_EQ(tree.getChildCount(node), 0);
    EXPECT_EQ(tree.getChild(node, 0), nullptr);
    EXPECT_EQ(tree.getImageIndex(node, true), 0);
    EXPECT_EQ(tree.getStateIndex(node, 0), 0);
  }
  // Without a root item the tree is empty.
  engine->setRootItem(nullptr);
  EXPECT_EQ(tree.getRoot(), nullptr);
  TVolumeTreeModel noEngine(nullptr);
  EXPECT_EQ(noEngine.getRoot(), nullptr);
}

// A reader that fails while listing a folder leaves the folder empty, the view alive.
class TThrowingFolder : public TTestItem {
 public:
  TThrowingFolder() : TTestItem("broken", true, nullptr) {}
  bool addChildren(int32_t) override { throw std::runtime_error("bad directory cluster"); }
};

TEST_F(Models, AFolderThatCannotBeReadShowsEmpty) {
  auto* broken = new TThrowingFolder;
  root->addChild(broken);
  TVolumeTreeModel tree(engine.get());
  // Asking for the label triggers the read, and the exception must be caught inside the model: the
  // count becomes 0 and the message goes to the log as an error.
  EXPECT_EQ(treeText(tree, broken), "broken (0)");
  EXPECT_EQ(tree.getChildCount(broken), 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "bad directory cluster"));
}

// The lines of the tree dump, without the logger's prefix.
std::vector<std::string> dumpLines(enginetest::LogCapture& log) {
  std::vector<std::string> out;
  const std::string all = log.dump();
  const std::string first = "-----------tree model dump-----------";
  size_t start = all.find(first);
  if (start == std::string::npos) return out;
  const size_t lineStart = all.rfind('\n', start) == std::string::npos ? 0 : all.rfind('\n', start) + 1;
  const size_t prefix = start - lineStart;
  size_t pos = lineStart;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    // Skips lines too short to hold any text after the prefix; this also keeps substr from
    // throwing on a start past the end.
    if (line.size() <= prefix) continue;
    const std::string text = line.substr(prefix);
    // Keeps node lines and lines that begin with dashes, so other log output between them does not
    // disturb the comparison. The closing line ends the scan.
    if (text.find("+-[") == std::string::npos && text.rfind("-----", 0) != 0) continue;
    out.push_back(text);
    if (text == "-------------------------------------") break;
  }
  return out;
}

TEST_F(Models, DumpShowsPathsTextsAndStopsAtTheDepth) {
  TTestItem* vol = addFolder(root.get(), "Vol");
  TTestItem* a = addFolder(vol, "A");
  addFolder(a, "Deep");
  addFile(a, "x.txt");
  addFolder(vol, "B");
  addFile(vol, "y.txt");
  TVolumeTreeModel tree(engine.get());

  log.clear();
  // The root is depth 0, Vol is 1 and A and B are 2, so Deep at depth 3 is left out although A
  // still counts it in its 2. Files are counted but get no line. The path numbers are positions
  // among the folder children.
  dumpTreeModel(tree, 2, TLogLevel::INFO);
  EXPECT_EQ(dumpLines(log), (std::vector<std::string>{
                                "-----------tree model dump-----------",
                                "+-[0]- root (1)",
                                "  +-[0.0]- Vol (3)",
                                "    +-[0.0.0]- A (2)",
                                "    +-[0.0.1]- B (0)",
                                "-------------------------------------",
                            }))
      << log.dump();

  log.clear();
  dumpTreeModel(tree, 0, TLogLevel::INFO);
  EXPECT_EQ(dumpLines(log), (std::vector<std::string>{"-----------tree model dump-----------", "+-[0]- root (1)",
                                                      "-------------------------------------"}));

  // Nothing at all without a root.
  engine->setRootItem(nullptr);
  log.clear();
  dumpTreeModel(tree, 5, TLogLevel::INFO);
  EXPECT_FALSE(log.contains("tree model dump"));
}

TEST_F(Models, NamesFromMediaShowSafely) {
  TTestItem* f = addFolder(root.get(), "f");
  volume->sortColumn = 0;
  const std::string longName(255, 'n');
  addFile(f, longName);
  // Neither byte can occur in UTF-8, and each becomes its own replacement character, EF BF BD.
  // Control characters, including 7F, become a question mark instead, and the valid two-byte
  // letter further down passes unchanged.
  addFile(f, std::string("bad\xFF\xFEutf8"));
  addFile(f, "line\nbreak\ttab\x7F");
  addFile(f, "ok \xC3\xA9");
  TTestItem* typed = addFile(f, "typed");
  typed->typeText = "evil\r\ntype";
  // Mixes both cases: the newline gives one question mark, and the overlong sequence C0 AF gives
  // two replacement characters.
  TTestItem* dir = addFolder(f, "dir\n\xC0\xAF");

  TVolumeTableModel table(engine.get(), nullptr, f);
  EXPECT_EQ(cell(table, 0, 1), longName);
  EXPECT_EQ(cell(table, 1, 1), "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8");
  EXPECT_EQ(cell(table, 2, 1), "line?break?tab?");
  EXPECT_EQ(cell(table, 3, 1), "ok \xC3\xA9");
  EXPECT_EQ(cell(table, 4, 2), "evil??type");

  TVolumeTreeModel tree(engine.get());
  EXPECT_EQ(treeText(tree, dir), "dir?\xEF\xBF\xBD\xEF\xBF\xBD (0)");
  // The dump stays one line per node.
  log.clear();
  dumpTreeModel(tree, 3, TLogLevel::INFO);
  // The folder is the sixth child of f but has path number 0, because files do not take part in
  // the numbering.
  EXPECT_TRUE(log.contains("+-[0.0.0]- dir?\xEF\xBF\xBD\xEF\xBF\xBD (0)")) << log.dump();
  // The item keeps its name as the medium gave it.
  EXPECT_EQ(dir->Name, "dir\n\xC0\xAF");
}

// A view waits while a worker changes the tree: every read takes the tree lock.
TEST_F(Models, ReadsWaitForTheTreeLock) {
  TTestItem* f = addLazyFolder(root.get(), "f", {{"a"}, {"b"}});
  TVolumeTreeModel tree(engine.get());
  TVolumeTableModel table(engine.get(), nullptr, root.get());
  std::vector<std::function<void()>> reads = {
      [&] { tree.getChildCount(f); }, [&] { treeText(tree, f); },      [&] { tree.isLeaf(f); },
      [&] { tree.getChild(f, 0); },   [&] { table.getRowCount(); },    [&] { cell(table, 0, 1); },
      [&] { table.getItem(0); },      [&] { table.getImageIndex(0); },
  };
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    std::promise<void> locked;
    std::promise<void> release;
    // The lock is held by a thread other than the reader's, so a lock that its owner may take
    // again could not hide a missing wait.
    std::thread worker([&] {
      auto lock = engine->lockTree();
      locked.set_value();
      release.get_future().wait();
    });
    // The read may start only once the worker holds the lock; otherwise it could finish first and
    // the timeout check would fail.
    locked.get_future().wait();
    // The async policy forces a separate thread. A deferred call would report deferred from
    // wait_for and never run against the lock.
    auto read = std::async(std::launch::async, reads[i]);
    // Still waiting after 50 ms shows that the read is blocked. The 10 s below is only an upper
    // bound, since wait_for returns as soon as the read is done.
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    worker.join();
    EXPECT_EQ(read.wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
