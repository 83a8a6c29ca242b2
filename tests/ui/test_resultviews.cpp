// The results page over a FAT image made by mkfs.fat and mtools: the folder
// tree loads lazily, the file list shows its seven columns, icons, sorting,
// the program's own selection rules and check boxes, check marks travel
// between tree and list, and type-ahead finds the next name.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>
#include <QTabWidget>

#include <set>

#include "resultstestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class ResultViews : public ResultsTest {};

class ResultViewsTicks : public ResultsTest {
 protected:
  bool useCheckBoxes() const override { return true; }
};

TEST_F(ResultViews, TheTreeLoadsOneLevelAheadOfWhatIsShown) {
  ASSERT_TRUE(openFixture()) << log.dump();
  const QModelIndex top = nodes()->topNode();
  ASSERT_TRUE(top.isValid());
  EXPECT_EQ(nodes()->nodeItem(top), engine->getRootItem());
  tree()->expand(top);
  QCoreApplication::processEvents();
  const QModelIndex levelOne = findNode("Level One");
  ASSERT_TRUE(levelOne.isValid());
  TVolumeItem* one = nodes()->nodeItem(levelOne);
  // Level One is shown: its own children were read for its text ...
  EXPECT_EQ(one->children.count(), 2u);
  EXPECT_EQ(ss(nodes()->data(levelOne, Qt::DisplayRole).toString()), "Level One (2)");
  // ... but Level Two's only once Level One is opened.
  TVolumeItem* two = one->findChild("Level Two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->children.count(), 0u);
  tree()->expand(levelOne);
  tree()->viewport()->repaint();
  QCoreApplication::processEvents();
  EXPECT_EQ(two->children.count(), 2u);
  EXPECT_NE(two->findChild("Level Three"), nullptr);
  EXPECT_EQ(two->findChild("Level Three")->children.count(), 0u);
  // The wait text shown while the tree read folders is gone after the paint.
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.setTreeModel"));
  EXPECT_NE(window->statusPanelText(1), translate("other_waitForTreeExpanding"));
  // Node pictures follow the icon mapping: a closed folder is picture 2.
  EXPECT_EQ(TResultsView::iconIndexOfKind(engine ? 1 : 0), 2);
}

TEST_F(ResultViews, TheGridShowsAFolderWithItsColumnsAndIcons) {
  ASSERT_TRUE(openFixture()) << log.dump();
  showFolder("Many");
  EXPECT_EQ(grid()->itemCount(), 10000) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.setTableModel table model row count: 10000"));
  EXPECT_EQ(grid()->getSelectedCount(), 0);
  showFolder("Level One");
  ASSERT_EQ(grid()->itemCount(), 2);
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"Level Two", "one.txt"}));
  // Seven columns: tick (0 wide without check boxes), name, type, size, date, ID, file system.
  auto* model = grid()->listModel();
  ASSERT_EQ(model->columnCount(), 7);
  std::vector<std::string> titles;
  for (int c = 0; c < 7; ++c) titles.push_back(ss(model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString()));
  EXPECT_EQ(titles, (std::vector<std::string>{"", "Name", "Type", "Size", "Date modified", "ID", "File system"}));
  EXPECT_EQ(grid()->columnWidth(0), 0);
  const std::vector<int> widths = TRecoveryDrawGrid::columnWidths(grid()->width(), false);
  for (int c = 1; c < 7; ++c) EXPECT_EQ(grid()->columnWidth(c), widths[static_cast<size_t>(c)]) << c;
  EXPECT_EQ(cell(0, 2), "Folder");
  EXPECT_EQ(cell(1, 3), "1 KB");  // 50 lines of 15 bytes, rounded up
  EXPECT_EQ(cell(1, 4).substr(0, 10), "2021-03-04") << cell(1, 4);
  // Icons: a folder row is picture 2, a plain file picture 6.
  EXPECT_EQ(grid()->iconOf(0), 2);
  EXPECT_EQ(grid()->iconOf(1), 6);
  // A resize computes every width again.
  grid()->resize(700, grid()->height());
  EXPECT_EQ(grid()->columnWidth(1), TRecoveryDrawGrid::columnWidths(700, false)[1]);
}

TEST_F(ResultViews, NameSortsUpThenDownAndOtherColumnsDoNotSort) {
  ASSERT_TRUE(openFixture()) << log.dump();
  showFolder("Fruit");
  const std::vector<std::string> up = rowNames();
  ASSERT_GE(up.size(), 5u);
  window->NewfileListGridHeaderClick(3);  // size
  window->NewfileListGridHeaderClick(1);  // name, rising
  EXPECT_EQ(rowNames(), up);
  EXPECT_EQ(up[0], "a&b.txt");
  window->NewfileListGridHeaderClick(1);  // name again: falling
  EXPECT_EQ(rowNames(), std::vector<std::string>(up.rbegin(), up.rend()));
  for (int column : {0, 2, 6}) {
    window->NewfileListGridHeaderClick(column);
    EXPECT_EQ(rowNames(), std::vector<std::string>(up.rbegin(), up.rend())) << column;
  }
}

// A tree node the view has not drawn yet (below the visible rows) still names
// the folder that stood in its row when the tree counted them, after the list
// sorted that folder's children another way; before, it was looked up by its
// row in the new order, so the tree showed one folder twice and lost another.
TEST_F(ResultViews, TreeNodesKeepTheirFoldersWhenTheListSortsTheOtherWay) {
  ASSERT_TRUE(openFixture()) << log.dump();
  const QModelIndex top = nodes()->topNode();
  ASSERT_TRUE(top.isValid());
  tree()->selectNode(top);
  QCoreApplication::processEvents();
  ASSERT_EQ(nodes()->rowCount(top), 3);
  const std::vector<std::string> rising = {"Fruit", "Level One", "Many"};
  EXPECT_EQ(nameOf(nodes()->index(0, 0, top)), rising[0]);
  window->NewfileListGridHeaderClick(1);  // name again: falling
  ASSERT_EQ(rowNames().front(), "Many");
  std::vector<std::string> shown;
  for (int r = 0; r < nodes()->rowCount(top); ++r) shown.push_back(nameOf(nodes()->index(r, 0, top)));
  EXPECT_EQ(shown, rising);
}

// Clicks (row, modifiers) in order, then the selected rows and the current item's row.
struct SelectionCase {
  const char* name;
  std::vector<std::pair<int, Qt::KeyboardModifiers>> clicks;
  std::set<int> selected;
  int current;  // -1: no current item
};

const Qt::KeyboardModifiers kNone = Qt::NoModifier, kCtrl = Qt::ControlModifier, kShift = Qt::ShiftModifier;
const SelectionCase kSelectionCases[] = {
    {"click", {{2, kNone}}, {2}, 2},
    {"clickAgainMoves", {{1, kNone}, {3, kNone}}, {3}, 3},
    {"ctrlAdds", {{1, kNone}, {3, kCtrl}}, {1, 3}, 1},
    {"ctrlRemoves", {{1, kNone}, {3, kCtrl}, {1, kCtrl}}, {3}, 3},
    {"shiftDown", {{1, kNone}, {3, kShift}}, {1, 2, 3}, 1},
    {"shiftUp", {{3, kNone}, {1, kShift}}, {1, 2, 3}, 1},
    {"shiftKeepsOthers", {{0, kNone}, {2, kCtrl}, {4, kShift}}, {0, 1, 2, 3, 4}, 0},
    {"shiftWithoutSelection", {{2, kShift}}, {}, -1},
};

// One window per way of ticking; each case starts from the folder shown
// afresh, with nothing selected.
class GridSelection : public ResultsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool useCheckBoxes() const override { return GetParam(); }
};

TEST_P(GridSelection, FollowsTheClicks) {
  const bool ticks = GetParam();
  ASSERT_TRUE(openFixture()) << log.dump();
  for (const SelectionCase& c : kSelectionCases) {
    SCOPED_TRACE(c.name);
    showFolder("Level One");
    showFolder("Fruit");
    ASSERT_GE(grid()->itemCount(), 5);
    ASSERT_TRUE(selectedRows().empty());
    grid()->setFocus();
    for (const auto& [row, modifiers] : c.clicks) clickRow(row, modifiers);
    // With check boxes every click selects exactly the clicked row.
    const std::set<int> expected = ticks ? std::set<int>{c.clicks.back().first} : c.selected;
    EXPECT_EQ(selectedRows(), expected);
    TVolumeItem* current = window->currItem();
    if (ticks)
      EXPECT_EQ(current, window->tableModel()->getItem(c.clicks.back().first));
    else if (c.current < 0)
      EXPECT_TRUE(current == nullptr || current == nodes()->nodeItem(tree()->selectedNode()));
    else
      EXPECT_EQ(current, window->tableModel()->getItem(c.current));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GridSelection, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "checkBoxes" : "plain"); });

TEST_F(ResultViews, TypeAheadFindsTheNextNameAndWraps) {
  ASSERT_TRUE(openFixture()) << log.dump();
  showFolder("Fruit");
  const int banana = rowOf("Banana"), berry = rowOf("berry");
  ASSERT_GE(banana, 0);
  ASSERT_EQ(berry, banana + 1) << ::testing::PrintToString(rowNames());
  grid()->setFocus();
  clickRow(banana);
  QTest::keyClick(grid(), Qt::Key_B);
  EXPECT_EQ(selectedRows(), std::set<int>{berry});
  EXPECT_EQ(window->currItem()->getName(), "berry");
  QTest::keyClick(grid(), Qt::Key_B);
  EXPECT_EQ(selectedRows(), std::set<int>{banana});
  EXPECT_EQ(window->currItem()->getName(), "Banana");
  QTest::keyClick(grid(), Qt::Key_Z);  // no name starts with it
  EXPECT_EQ(window->currItem()->getName(), "Banana");
}

TEST_F(ResultViews, OpeningWipingAndSearchTyping) {
  ASSERT_TRUE(openFixture()) << log.dump();
  // A folder opened from the grid is found, expanded and shown by the tree.
  showFolder("Level One");
  auto* levelTwo = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(rowOf("Level Two")));
  window->FolderDblClick(levelTwo);
  EXPECT_EQ(nameOf(tree()->selectedNode()), "Level Two");
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"Level Three", "two.bin"}));
  // Wiping the folder shown (listed because no row is selected) shows its parent.
  levelTwo->setStatus(TVolumeItemStatus::WIPED, true);
  window->ReInitAndUpdateSelectedItems();
  EXPECT_EQ(rowNames(), std::vector<std::string>{"one.txt"});
  EXPECT_EQ(window->currItem()->getName(), "Level One");
  EXPECT_EQ(nodes()->rowCount(tree()->selectedNode()), 0);
  EXPECT_EQ(nameOf(tree()->selectedNode()), "Level One");
  // Three quick characters start one search, after the typing stopped.
  int searches = 0;
  window->ActionSearchExecute = [&] { ++searches; };
  auto* edit = window->findChild<QLineEdit*>("EditSearch");
  // The search box lives in the tool bar, which the wizard shows on this page.
  window->EditSearchEnter();
  auto* bar = window->findChild<QToolBar*>("ToolBar1");
  for (QAction* a : bar->actions())
    if (bar->widgetForAction(a) == window->findChild<QWidget*>("PanelSearch")) a->setVisible(true);
  EXPECT_TRUE(edit->text().isEmpty()) << "the hint goes at the first entry";
  for (const char* c : {"a", "b", "c"}) {
    edit->insert(c);
    QTest::qWait(150);
  }
  EXPECT_TRUE(waitFor([&] { return searches > 0; }, 4000));
  QTest::qWait(1200);
  EXPECT_EQ(searches, 1);
}

TEST_F(ResultViewsTicks, CheckMarksTravelBetweenTreeAndGrid) {
  ASSERT_TRUE(openFixture()) << log.dump();
  EXPECT_EQ(grid()->columnWidth(0), 24);
  // A tick on a folder in the tree ticks its files and folders.
  const QModelIndex levelOne = findNode("Level One");
  tickNode(levelOne, Qt::Checked);
  TVolumeItem* one = nodes()->nodeItem(levelOne);
  EXPECT_TRUE(one->isChecked());
  ASSERT_EQ(one->children.count(), 2u);
  for (uint32_t i = 0; i < one->children.count(); ++i) EXPECT_TRUE(one->children.get(i)->isChecked());
  EXPECT_EQ(nodes()->checkState(findNode("Level Two")), Qt::Checked);
  showFolder("Level One");
  for (int r = 0; r < grid()->itemCount(); ++r)
    EXPECT_EQ(window->resultsView()->NewfileListGridGetCheckboxState(r), Qt::Checked) << r;

  // Ticks in the grid make the folder's node checked, mixed, unchecked.
  showFolder("Fruit");
  const QModelIndex fruit = tree()->selectedNode();
  const int rows = grid()->itemCount();
  for (int r = 0; r < rows; ++r) clickRow(r, Qt::NoModifier, 0);
  EXPECT_EQ(nodes()->checkState(fruit), Qt::Checked);
  EXPECT_TRUE(nodes()->nodeItem(fruit)->isChecked());
  clickRow(1, Qt::NoModifier, 0);
  EXPECT_EQ(nodes()->checkState(fruit), Qt::PartiallyChecked);
  EXPECT_TRUE(nodes()->nodeItem(fruit)->isCheckedMixed());
  // The parent of Fruit follows the tree's own tracking.
  EXPECT_EQ(nodes()->checkState(fruit.parent()), Qt::PartiallyChecked);
  for (int r = 0; r < rows; ++r)
    if (r != 1) clickRow(r, Qt::NoModifier, 0);
  EXPECT_EQ(nodes()->checkState(fruit), Qt::Unchecked);
  // A mark the grid writes into the tree does not go down again.
  EXPECT_EQ(window->resultsView()->NewfileListGridGetCheckboxState(0), Qt::Unchecked);

  // A folder ticked in the grid ticks its node.
  showFolder("Level One");
  clickRow(0, Qt::NoModifier, 0);  // Level Two, was ticked: now off
  EXPECT_EQ(nodes()->checkState(findNode("Level Two")), Qt::Unchecked);
  EXPECT_EQ(nodes()->checkState(findNode("Level One")), Qt::PartiallyChecked);
}

TEST_F(ResultViews, ActionStatesFollowFocusAndSelection) {
  ASSERT_TRUE(openFixture()) << log.dump();
  showFolder("Fruit");
  auto enabled = [this](const char* name) { return window->action(name)->isEnabled(); };
  grid()->setFocus();
  clickRow(rowOf("apple"));
  EXPECT_TRUE(enabled("ActionSave"));
  EXPECT_TRUE(enabled("ActionSaveOpenFP"));
  EXPECT_TRUE(enabled("ActionView"));
  EXPECT_FALSE(enabled("ActionRenameItem")) << "not in expert mode";
  clickRow(rowOf("cherry"), Qt::ControlModifier);
  EXPECT_TRUE(enabled("ActionSave"));
  EXPECT_FALSE(enabled("ActionSaveOpenFP"));
  EXPECT_FALSE(window->action("ActionView")->isVisible());
  // The tree focused with a file current: no wipe.
  tree()->setFocus();
  window->UpdateActionStatus();
  EXPECT_TRUE(enabled("ActionSave"));
  EXPECT_FALSE(enabled("ActionWipeItem"));
  // Nothing selected on the table tab: the list is the tree's folder.
  grid()->setSelected(-1, false);
  TVolumeItemList list;
  window->GetSelectionItemList(list);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.get(0)->getName(), "Fruit");
}

}  // namespace

namespace {

// Pictures of the results page for people to look at (offscreen, or under
// Xvfb through the screenshots run of tests/ui/CMakeLists.txt).
class ScreenshotsResults : public ResultsTest {
 protected:
  bool useCheckBoxes() const override { return true; }
};

TEST_F(ScreenshotsResults, TreeAndGrid) {
  ASSERT_TRUE(openFixture()) << log.dump();
  window->resize(1100, 720);
  expandNodeNamed("Level One");
  showFolder("Fruit");
  grid()->setFocus();
  clickRow(1);
  clickRow(2, Qt::NoModifier, 0);
  clickRow(3, Qt::NoModifier, 0);
  QCoreApplication::processEvents();
  const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
  const QString folder = qs(dir && *dir ? std::string(dir) : buildDir() + "/screenshots");
  QDir().mkpath(folder);
  const QImage page = window->grab().toImage();
  ASSERT_TRUE(page.save(folder + "/results_fruit.png"));
  showFolder("Many");
  grid()->setFocus();
  clickRow(5);
  clickRow(9, Qt::ShiftModifier);
  QCoreApplication::processEvents();
  ASSERT_TRUE(window->grab().toImage().save(folder + "/results_many.png"));
  QSet<QRgb> colours;
  for (int y = 0; y < page.height(); y += 7)
    for (int x = 0; x < page.width(); x += 7) colours.insert(page.pixel(x, y));
  EXPECT_GT(colours.size(), 20);
}

}  // namespace
