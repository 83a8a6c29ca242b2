// The file table grid's own selection array and check-box column.
#include <gtest/gtest.h>

#include <QTest>

#include <map>

#include "tests/ui/uitestsupport.h"
#include "ui/results/filegrid.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// Checks the grid's row count, selection and tick column, with a fresh grid for each test. The
// first test drives the selection by calls alone and reads it back by walking from the first
// selected row to the next. The second shows the grid, clicks in its viewport and keeps the tick
// states in a local map, which the grid reaches through the get and set callbacks.
class FileGrid : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    grid = std::make_unique<TRecoveryDrawGrid>();
    grid->resize(600, 300);
  }
  void TearDown() override {
    // Left to the member's destructor, the grid would live past the base class's teardown.
    grid.reset();
    UiTest::TearDown();
  }
  std::vector<int32_t> selection() const {
    std::vector<int32_t> rows;
    // A negative row ends the walk, which needs each step to return a later row: 1, then 4, then
    // -1.
    for (int32_t r = grid->getFirstSelected(); r >= 0; r = grid->getNextSelected(r)) rows.push_back(r);
    return rows;
  }
  std::unique_ptr<TRecoveryDrawGrid> grid;
};

}  // namespace

TEST_F(FileGrid, RowsAndSelectionAcrossCountChanges) {
  grid->setItemCount(0);
  EXPECT_EQ(grid->model()->rowCount(), 0);
  grid->setItemCount(3);
  EXPECT_EQ(grid->model()->rowCount(), 3);
  EXPECT_FALSE(grid->horizontalHeader()->isHidden());

  grid->setItemCount(6);
  grid->setSelected(1, true);
  grid->setSelected(4, true);
  grid->setSelected(5, true);
  EXPECT_EQ(grid->getSelectedCount(), 3);
  // Shrinking drops the rows that went; growing again brings them back unselected.
  grid->setItemCount(5);
  EXPECT_EQ(selection(), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(grid->getSelectedCount(), 2);
  grid->setItemCount(8);
  EXPECT_EQ(selection(), (std::vector<int32_t>{1, 4}));
  EXPECT_FALSE(grid->isSelected(5));
  EXPECT_FALSE(grid->isSelected(-1));
  EXPECT_FALSE(grid->isSelected(8));

  // Queries outside the items.
  EXPECT_EQ(grid->getNextSelected(-1), -1);
  EXPECT_EQ(grid->getNextSelected(8), -1);
  EXPECT_EQ(grid->getNextSelected(4), -1);
  // The start row need not be selected itself: from unselected row 0 the search finds 1.
  EXPECT_EQ(grid->getNextSelected(0), 1);

  // Index -1 means every row here, so all 8 become selected; -2 below has no such meaning.
  grid->changeSelection(-1, true, false);
  EXPECT_EQ(grid->getSelectedCount(), 8);
  grid->selectAll(false, true);
  EXPECT_EQ(grid->getSelectedCount(), 0);
  EXPECT_EQ(grid->getFirstSelected(), -1);
  grid->changeSelection(9, true, true);  // outside: nothing
  grid->changeSelection(-2, true, true);
  EXPECT_EQ(grid->getSelectedCount(), 0);
}

// A click in the tick column flips that row's box with either button, once
// per click, and repaints; clicks elsewhere leave the boxes alone.
TEST_F(FileGrid, ClickInTheTickColumnTogglesItsRow) {
  std::map<int32_t, Qt::CheckState> states;
  std::vector<int32_t> toggled, selectedCells;
  grid->checkBoxes = true;
  // Asks count first, as operator[] would add the row, and the checks on states.count below need a
  // row to appear only after a set call.
  grid->onGetCheckState = [&](int32_t row) { return states.count(row) ? states[row] : Qt::Unchecked; };
  grid->onSetCheckState = [&](int32_t row, Qt::CheckState s) { states[row] = s; };
  grid->onCheckboxToggled = [&](int32_t row) { toggled.push_back(row); };
  grid->onSelectCell = [&](int32_t row, Qt::KeyboardModifiers) { selectedCells.push_back(row); };
  grid->setItemCount(5);
  grid->applyColumnWidths();
  grid->show();
  ASSERT_TRUE(waitFor([&] { return grid->isVisible(); }));
  // visualRect gives viewport coordinates, so the clicks are sent to the viewport.
  const auto centre = [&](int row, int column) { return grid->visualRect(grid->model()->index(row, column)).center(); };

  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre(2, 0));
  EXPECT_EQ(states[2], Qt::Checked);
  QTest::mouseClick(grid->viewport(), Qt::RightButton, {}, centre(3, 0));
  EXPECT_EQ(states[3], Qt::Checked) << "the button is not considered";
  EXPECT_EQ(states[2], Qt::Checked) << "only the clicked row flips";
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre(2, 0));
  EXPECT_EQ(states[2], Qt::Unchecked);
  // Three clicks give three entries in click order; a second report for one click would fail here.
  EXPECT_EQ(toggled, (std::vector<int32_t>{2, 3, 2}));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre(4, 2));
  EXPECT_EQ(states.count(4), 0u) << "another column toggles nothing";
  EXPECT_EQ(grid->currentRow(), 4);
  EXPECT_EQ(selectedCells.back(), 4);

  // Without check boxes column 0 is an ordinary cell.
  grid->checkBoxes = false;
  // Row 1 was not clicked before, so an entry for it could only come from this click.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre(1, 0));
  EXPECT_EQ(states.count(1), 0u);
}
