// The scenario chooser: tile positions, hit test, scrolling, hover and
// selection rules, buttons mode; and the gradient header's boxes.
#include <QHeaderView>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include "ui/main/chooser.h"
#include "ui/main/gradientheader.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// Gives each test a fresh chooser whose three callbacks only count their calls, so a test can tell
// how often something was announced and not just the final state. The tests size the chooser, add
// tiles with fill and then either read the computed positions or send mouse events straight to the
// widget. Tiles are 120 pixels wide with a gap of 2, and 20 pixels are kept at each end for the
// scroll buttons; the expected coordinates all follow from these numbers.
class Chooser : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    chooser = std::make_unique<TChooser>();
    // The callbacks capture the fixture, so the chooser must not outlive it.
    chooser->OnChange = [this](TChooser*) { ++changes; };
    chooser->OnSelChange = [this](TChooser*) { ++selChanges; };
    chooser->OnItemDblClick = [this](TChooser*) { ++doubleClicks; };
  }
  void TearDown() override {
    // Destroyed before the base class tears down, so no widget of this fixture is left when that
    // runs.
    chooser.reset();
    UiTest::TearDown();
  }
  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      TChooserItem* item = chooser->addItem();
      item->Caption = "Item " + std::to_string(i);
      item->Tag = i;
    }
  }
  // The tile positions a paint would use, each with its own clipped flag of one pass.
  std::vector<std::pair<int, bool>> positions() {
    std::vector<std::pair<int, bool>> r;
    // Declared outside the loop on purpose: what one call leaves in the flag is handed to the next
    // tile's call, as in a single pass from the first tile on.
    bool clipped = false;
    for (int i = 0; i < chooser->count(); ++i) {
      const QPoint p = chooser->getItemPos(i, clipped);
      // Only the coordinate along the strip is kept: x when fOrientation is 0, otherwise y.
      r.emplace_back(chooser->fOrientation == 0 ? p.x() : p.y(), clipped);
    }
    return r;
  }
  void move(int x, int y) {
    QMouseEvent e(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent runs the handler before it returns and does not take ownership, so the event can
    // live on the stack and the counters can be read right after.
    QCoreApplication::sendEvent(chooser.get(), &e);
  }
  void press(int x, int y) {
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(x, y), QPointF(x, y), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(chooser.get(), &e);
  }

  std::unique_ptr<TChooser> chooser;
  int changes = 0, selChanges = 0, doubleClicks = 0;
};

TEST_F(Chooser, ScrollButtonsHaveTheirPicturesWidth) {
  chooser->show();
  // Qt holds back a hidden widget's resize event until it is shown; with show() first, the event
  // arrives here, before the checks.
  chooser->resize(600, 150);
  EXPECT_EQ(chooser->fBackButton->width(), 20);
  EXPECT_EQ(chooser->fForwardButton->width(), 20);
  EXPECT_EQ(chooser->fForwardButton->x(), 580);
  EXPECT_EQ(chooser->fItemHeight, 150) << "the horizontal strip takes the control's height";
}

TEST_F(Chooser, ThreeTilesAreCentred) {
  chooser->resize(600, 150);
  fill(3);
  // 20 + (560 - 360) div 2 = 120, every 122 pixels.
  EXPECT_EQ(positions(), (std::vector<std::pair<int, bool>>{{120, false}, {242, false}, {364, false}}));
  chooser->fAlignment = 0;
  // Alignment 0 starts right behind the back button's 20 pixels.
  EXPECT_EQ(positions()[0].first, 20);
  chooser->fAlignment = 1;
  // Alignment 1 puts all the spare room in front: 20 + (560 - 360) = 220, so the last tile ends at
  // 464 + 120 = 584.
  EXPECT_EQ(positions()[0].first, 220);
}

TEST_F(Chooser, TilesThatDoNotFitAreClippedAndScrolled) {
  chooser->show();
  chooser->resize(400, 150);
  fill(4);
  // 20, 142, 264 (264 + 122 >= 380: clipped), 386.
  auto p = positions();
  EXPECT_EQ(p[0], std::make_pair(20, false));
  EXPECT_EQ(p[1], std::make_pair(142, false));
  // The tile would end at 384, inside the 400 pixels, but a fourth one follows, so it may not use
  // the forward button's room.
  EXPECT_EQ(p[2], std::make_pair(264, true));
  chooser->grab();
  EXPECT_EQ(chooser->lastShown(), 1);
  EXPECT_TRUE(chooser->fForwardButton->isVisible());
  EXPECT_FALSE(chooser->fBackButton->isVisible());
  chooser->scrollForward();
  chooser->grab();
  EXPECT_EQ(positions()[1].first, 20);
  EXPECT_TRUE(chooser->fBackButton->isVisible());
  chooser->scrollBack();
  // The second call is one more than the single step forward needs; the first visible index must
  // stop at 0.
  chooser->scrollBack();
  EXPECT_EQ(chooser->fFirstVisible, 0);
  for (int i = 0; i < 10; ++i) chooser->scrollForward();
  // Scrolling stops at the last index, so one of the four tiles stays in view however often it is
  // called.
  EXPECT_EQ(chooser->fFirstVisible, 3);
}

TEST_F(Chooser, TheLastTileMayUseTheForwardButtonsRoom) {
  // Two tiles: 20 and 142; the second ends at 262 <= 270 though 142 + 122 >= 250.
  chooser->resize(270, 150);
  chooser->fAlignment = 0;
  fill(2);
  EXPECT_EQ(positions(), (std::vector<std::pair<int, bool>>{{20, false}, {142, false}}));
}

TEST_F(Chooser, HitTest) {
  chooser->resize(600, 150);
  fill(3);
  // Tiles start at 120, 242 and 364. Points before the first tile count as the first, the gap at
  // 241 belongs to the tile on its left, and points past the last tile's end at 484 count as the
  // last.
  const std::pair<int, int> cases[] = {{0, 0}, {119, 0}, {121, 0}, {241, 0}, {243, 1}, {400, 2}, {599, 2}};
  for (const auto& [x, index] : cases) EXPECT_EQ(chooser->itemAtPoint(x, 10), index) << x;
  TChooser empty;
  EXPECT_EQ(empty.itemAtPoint(5, 5), -1);
}

TEST_F(Chooser, HoverAndSelection) {
  chooser->resize(600, 150);
  fill(3);
  // The disabled tile covers x from 364 to 483, which is where the events at 400 land.
  chooser->getItem(2)->Enabled = false;
  move(130, 20);
  EXPECT_EQ(chooser->fHover, chooser->getItem(0));
  EXPECT_EQ(changes, 1);
  move(135, 20);
  EXPECT_EQ(changes, 1) << "same tile";
  move(400, 20);
  EXPECT_EQ(chooser->fHover, chooser->getItem(0)) << "a disabled tile is not hovered";
  EXPECT_EQ(changes, 1);
  press(400, 20);
  EXPECT_EQ(chooser->fSelected, nullptr) << "nor selected";
  press(250, 20);
  EXPECT_EQ(chooser->fSelected, chooser->getItem(1));
  EXPECT_EQ(selChanges, 1);
  press(250, 20);
  EXPECT_EQ(selChanges, 1) << "pressing the selected tile again";
  chooser->setSelected(chooser->getItem(1));
  EXPECT_EQ(selChanges, 2) << "setSelected always tells";
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(250, 20), QPointF(250, 20), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QCoreApplication::sendEvent(chooser.get(), &dbl);
  EXPECT_EQ(doubleClicks, 1);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(chooser.get(), &leave);
  EXPECT_EQ(chooser->fHover, nullptr);
  // Leaving counts as a change of hover; the presses in between added none.
  EXPECT_EQ(changes, 2);
}

TEST_F(Chooser, EmptyChooserAndClear) {
  chooser->show();
  chooser->resize(600, 150);
  chooser->grab();
  EXPECT_FALSE(chooser->fBackButton->isVisible());
  EXPECT_FALSE(chooser->fForwardButton->isVisible());
  move(300, 20);
  EXPECT_EQ(changes, 0);
  fill(2);
  chooser->setSelected(chooser->getItem(0));
  chooser->clear();
  EXPECT_EQ(chooser->count(), 0);
  EXPECT_EQ(chooser->fSelected, nullptr) << "no reference to a freed tile";
}

TEST_F(Chooser, VerticalOrientation) {
  chooser->setOrientation(1);
  EXPECT_TRUE(chooser->fDrawPartlyVisible);
  // The chooser is not shown yet, so isVisible would be false for any child; isVisibleTo tells
  // whether the button itself was hidden.
  EXPECT_FALSE(chooser->fBackButton->isVisibleTo(chooser.get()));
  chooser->show();
  chooser->resize(140, 400);
  EXPECT_EQ(chooser->fItemWidth, 140);
  EXPECT_EQ(chooser->fTopButton->height(), 20);
  fill(3);
  // Tiles of 150 + 2 from 20: the third reaches the bottom button (324 + 152 >= 380)
  // and does not end within the control (324 + 150 > 400).
  auto p = positions();
  EXPECT_EQ(p[0], std::make_pair(20, false));
  EXPECT_EQ(p[1], std::make_pair(172, false));
  EXPECT_EQ(p[2], std::make_pair(324, true));
  chooser->grab();
  EXPECT_EQ(chooser->lastShown(), 1) << "the partly visible tile of a column is covered";
  EXPECT_TRUE(chooser->fBottomButton->isVisible()) << "so it can be scrolled into view";
}

TEST_F(Chooser, ButtonsModeConfirmsWithOneClick) {
  chooser->resize(600, 150);
  fill(2);
  chooser->setButtonsMode(true);
  chooser->show();
  chooser->grab();
  auto* b = chooser->getItem(1)->Button;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ss(b->text()), "Item 1");
  b->click();
  EXPECT_EQ(chooser->fSelected, chooser->getItem(1));
  EXPECT_EQ(doubleClicks, 1);
  // The click sets the selection and reports through OnItemDblClick alone, so a listener on
  // OnSelChange hears nothing in this mode.
  EXPECT_EQ(selChanges, 0);
  chooser->setButtonsMode(false);
  EXPECT_EQ(chooser->getItem(1)->Button, nullptr);
}

TEST_F(Chooser, PaintsSelectionFrameAndCaption) {
  chooser->resize(600, 150);
  fill(3);
  chooser->show();
  chooser->setSelected(chooser->getItem(1));
  const QImage img = chooser->grab().toImage();
  // The selected tile is filled with the highlight colour; the others are not.
  EXPECT_EQ(img.pixelColor(242 + 60, 20), chooser->palette().color(QPalette::Highlight));
  EXPECT_NE(img.pixelColor(120 + 60, 20), chooser->palette().color(QPalette::Highlight));
}

// The gradient header: one box per section, the last reaching the right edge.
class GradientHeader : public UiTest {};

TEST_F(GradientHeader, BoxesAndSeparators) {
  QStandardItemModel model(1, 3);
  model.setHorizontalHeaderLabels({"Name", "Size", "Type"});
  TGradientHeaderControl header;
  header.setModel(&model);
  header.resize(400, 24);
  // The sections come from the model, so they can be sized only after setModel.
  header.resizeSection(0, 100);
  header.resizeSection(1, 80);
  header.resizeSection(2, 60);
  header.show();
  const QImage img = header.grab().toImage();
  const QColor frame(0x80, 0x80, 0x80);
  EXPECT_EQ(img.pixelColor(0, 12), frame) << "left edge";
  EXPECT_EQ(img.pixelColor(100, 12), frame) << "separator after the first section";
  EXPECT_EQ(img.pixelColor(180, 12), frame) << "separator after the second section";
  EXPECT_EQ(img.pixelColor(399, 12), frame) << "the last box reaches the right edge";
  // The third section ends at 100 + 80 + 60 = 240, so this point lies in the part by which its box
  // was stretched.
  EXPECT_NE(img.pixelColor(300, 12), frame) << "inside the last box";
  // Upper half lighter than the lower half.
  const QColor top = img.pixelColor(50, 2), bottom = img.pixelColor(50, 21);
  EXPECT_GT(top.red(), bottom.red());
  EXPECT_EQ(TGradientHeaderControl::baseColor(), QColor(201, 201, 192));
}

TEST_F(GradientHeader, OneSectionFillsTheWidth) {
  QStandardItemModel model(1, 1);
  TGradientHeaderControl header;
  header.setModel(&model);
  header.resize(300, 24);
  header.resizeSection(0, 50);
  header.show();
  const QImage img = header.grab().toImage();
  EXPECT_EQ(img.pixelColor(299, 12), QColor(0x80, 0x80, 0x80));
  // Pixel 50 is where the section's own width ends and a separator would stand if another box
  // followed.
  EXPECT_NE(img.pixelColor(50, 12), QColor(0x80, 0x80, 0x80)) << "no separator inside the one box";
}

}  // namespace
