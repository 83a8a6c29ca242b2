// The 64-bit spin edit holds exact values, clamps to its limits and reports
// each change once; the picture and colour helpers.
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QSpinBox>

#include <limits>

#include "tests/ui_hex/hextestsupport.h"
#include "ui/common/pictures.h"
#include "ui/common/spinedit64.h"

namespace vantrel {
namespace {

// Drives the 64-bit spin edit through its setters, steps, number parser and simulated typing, then
// checks the free picture, colour and rectangle helpers. Tests that create widgets or pixmaps call
// uitest::qtApp() first, since Qt needs an application object for them; the parser and geometry
// tables run without one. Each test builds its own objects, so no state passes between tests.
TEST(SpinEdit64, HoldsExactValuesBeyondDoublePrecision) {
  uitest::qtApp();
  TSpinEdit64 e;
  e.setMaxValue(std::numeric_limits<int64_t>::max());
  // 2^53 + 1 is the first positive integer a double cannot hold, so a detour through double would
  // return 2^53 here.
  for (int64_t v : {int64_t(0), (int64_t(1) << 53) + 1, (int64_t(1) << 60) + 1, (int64_t(1) << 60) - 3,
                    std::numeric_limits<int64_t>::max()}) {
    e.setValue(v);
    EXPECT_EQ(e.Value(), v);
    EXPECT_EQ(e.text(), QString::number(v));
  }
  // The lower limit must drop first: with the initial one a negative value is clamped to 0.
  e.setMinValue(std::numeric_limits<int64_t>::min());
  e.setValue(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(e.Value(), std::numeric_limits<int64_t>::min());
}

TEST(SpinEdit64, ChangesAreReportedOnceAndClamped) {
  uitest::qtApp();
  TSpinEdit64 e;
  e.setMaxValue(int64_t(1) << 60);
  QSignalSpy spy(&e, &TSpinEdit64::valueChanged);
  e.setValue(77);
  e.setValue(77);
  EXPECT_EQ(spy.count(), 1);
  e.setValue(-5);
  EXPECT_EQ(e.Value(), 0);
  e.setValue((int64_t(1) << 60) + 9);
  EXPECT_EQ(e.Value(), int64_t(1) << 60);
  // The three reports are 77, 0 and 2^60; the repeated 77 adds none.
  EXPECT_EQ(spy.count(), 3);
  // Lowering the maximum clamps the value.
  e.setMaxValue(1000);
  EXPECT_EQ(e.Value(), 1000);
  EXPECT_EQ(spy.count(), 4);
  // Steps saturate at the limits.
  e.setIncrement(std::numeric_limits<int64_t>::max());
  // Three such steps overflow int64_t, so the sum must saturate before it is compared with the
  // maximum.
  e.stepBy(3);
  EXPECT_EQ(e.Value(), 1000);
  e.stepBy(-1);
  EXPECT_EQ(e.Value(), 0);
}

TEST(SpinEdit64, TypedNumbers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Exact halves go to the even neighbour, so 12.5 gives 12 but 13.5 gives 14. 2^63, one past the
  // largest int64_t, is refused, not clamped.
  const Case cases[] = {
      {"12", true, 12},          {" 12 ", true, 12},     {"12.5", true, 12},   {"13.5", true, 14},
      {"13.49", true, 13},       {"12.51", true, 13},    {"-2.5", true, -2},   {"-3.5", true, -4},
      {"1152921504606846977", true, (int64_t(1) << 60) + 1},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", false, 0},  {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"abc", false, 0},         {"12a", false, 0},      {"", false, 0},       {"-", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TSpinEdit64::parseNumber(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uitest::qtApp();
  TSpinEdit64 e;
  e.setMaxValue(int64_t(1) << 60);
  e.show();
  QLineEdit* line = e.findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);
  line->selectAll();
  QTest::keyClicks(line, "1152921504606846975");
  // Checked before Return is pressed, so typing alone must update the value.
  EXPECT_EQ(e.Value(), (int64_t(1) << 60) - 1);
  line->selectAll();
  QTest::keyClicks(line, "13.5");
  QTest::keyClick(line, Qt::Key_Return);
  EXPECT_EQ(e.Value(), 14);
}

TEST(PictureHelpers, FitSize) {
  struct Case {
    int sw, sh, bw, bh, w, h;
  };
  // 640x480 shrinks to 260 wide and 480 * 260 / 640 = 195 high. Smaller sources are not enlarged,
  // and 2x400, which would be only 1.3 wide, gives 0x0.
  const Case cases[] = {
      {640, 480, 260, 260, 260, 195}, {100, 50, 260, 260, 100, 50}, {2, 400, 260, 260, 0, 0},
      {480, 640, 260, 260, 195, 260}, {0, 10, 260, 260, 0, 0},       {300, 300, 260, 260, 260, 260},
  };
  for (const Case& c : cases) {
    // fitSize overwrites the box with the result, hence the copies.
    int bw = c.bw, bh = c.bh;
    fitSize(c.sw, c.sh, bw, bh);
    EXPECT_EQ(bw, c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(bh, c.h) << c.sw << "x" << c.sh;
  }
}

TEST(PictureHelpers, RectanglesAndColours) {
  // 250 * 1.2 = 300 is capped at 255, and 153.6 rounds to 154.
  EXPECT_EQ(adjustColorBrightness(QColor(250, 128, 10), 1.2), QColor(255, 154, 12));
  // Rectangles that only share an edge do not overlap.
  EXPECT_FALSE(RectsOverlap({0, 0, 10, 10}, {10, 0, 20, 10}));
  EXPECT_TRUE(RectsOverlap({10, 10, 0, 0}, {5, 5, 6, 6}));
  EXPECT_EQ(NormalizeRect({10, 20, 0, 5}), (TRect{0, 5, 10, 20}));
}

TEST(PictureHelpers, ScaleGraphicKeepsTheAspectAndGetEditTextReadsTheInnerEdit) {
  uitest::qtApp();
  QPixmap wide(200, 100);
  wide.fill(Qt::red);
  scaleGraphicToBitmap(wide, 16, 16);
  EXPECT_EQ(wide.size(), QSize(16, 8));
  EXPECT_EQ(wide.toImage().pixelColor(8, 4), QColor(Qt::red));
  QPixmap tall(50, 100);
  tall.fill(Qt::blue);
  scaleGraphicToBitmap(tall, 32, 32);
  EXPECT_EQ(tall.size(), QSize(16, 32));
  QPixmap empty;
  // A null pixmap has no aspect to keep and must stay null.
  scaleGraphicToBitmap(empty, 16, 16);
  EXPECT_TRUE(empty.isNull());

  QSpinBox spin;
  spin.setValue(42);
  EXPECT_EQ(getEditText(&spin), "42");
  QLineEdit edit("abc");
  EXPECT_EQ(getEditText(&edit), "abc");
  QWidget plain;
  EXPECT_EQ(getEditText(&plain), "");
}

}  // namespace
}  // namespace vantrel
