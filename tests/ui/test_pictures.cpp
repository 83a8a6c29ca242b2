// Pictures of the images folder and the small window operations.
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "ui/common/pictures.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class Pictures : public UiTest {};

TEST_F(Pictures, AMissingPictureLogsTheLoadersLineAndChangesNothing) {
  EXPECT_TRUE(LoadPNG1("no_such_picture").isNull());
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "LoadPNG1: \"no_such_picture\" (resolved to \"\") does not exist!"));
  QLabel label;
  // Text set beforehand shows that a failed load leaves the label as it was.
  label.setText("kept");
  LoadPNG4(&label, "no_such_picture");
  EXPECT_EQ(ss(label.text()), "kept");
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "LoadPNG4: \"no_such_picture\""));
  QPushButton button;
  LoadPNG5(&button, "no_such_picture");
  EXPECT_TRUE(button.icon().isNull());
}

TEST_F(Pictures, LoadersPutThePictureInTheirTarget) {
  const QPixmap p = LoadPNG1("wiz_logo");
  ASSERT_FALSE(p.isNull());
  EXPECT_EQ(p.size(), QSize(160, 160));
  QLabel label;
  LoadPNG4(&label, "ico_lang");
  EXPECT_EQ(label.pixmap().size(), QSize(62, 62));
  QPushButton button;
  LoadPNG5(&button, "cancel");
  EXPECT_FALSE(button.icon().isNull());
}

TEST_F(Pictures, ImageListScalesOnlyLargerPictures) {
  TImageList list(32, 32);
  QPixmap big(48, 48), small(16, 16);
  big.fill(Qt::red);
  small.fill(Qt::blue);
  EXPECT_EQ(list.add(big), 0);
  EXPECT_EQ(list.add(small), 1);
  EXPECT_EQ(list.get(0).size(), QSize(32, 32));
  EXPECT_EQ(list.get(1).size(), QSize(16, 16));
  // Index 2 is past the end here and gives a null pixmap; LoadPNG3 below then appends its picture
  // at that index.
  EXPECT_TRUE(list.get(2).isNull());
  LoadPNG3(list, "op_explore");  // 64 x 64 on disk
  EXPECT_EQ(list.get(2).size(), QSize(32, 32));
}

TEST_F(Pictures, MissingPictureFilesInAnImageListLeaveNoGap) {
  TImageList list(16, 16);
  LoadPNG3(list, "folderclosed");
  LoadPNG3(list, "missing_one");
  LoadPNG3(list, "file");
  // The missing picture takes no index, so "file" lands at 1, not 2.
  EXPECT_EQ(list.count(), 2);
}

TEST_F(Pictures, ResizeFormAnimatedSteps) {
  QWidget form;
  form.resize(400, 300);
  std::vector<std::pair<int, int>> steps;
  ResizeFormAnimated(&form, 800, 600, false, 10, [&](int dw, int dh) { steps.emplace_back(dw, dh); });
  ASSERT_GE(steps.size(), 3u);
  // The first step is a tenth of the way, 400 / 10 and 300 / 10; the second is a tenth of what is
  // left, 360 / 10 and 270 / 10.
  EXPECT_EQ(steps[0], std::make_pair(40, 30));
  EXPECT_EQ(steps[1], std::make_pair(36, 27));
  EXPECT_LE(std::abs(steps.back().first), 1);
  EXPECT_LE(std::abs(steps.back().second), 1);
  EXPECT_EQ(form.minimumSize(), QSize(800, 600));
}

TEST_F(Pictures, DrawTextEllipsis) {
  QImage img(200, 20, QImage::Format_ARGB32);
  QPainter p(&img);
  EXPECT_EQ(ss(DrawTextEllipsis(p, QRect(0, 0, 200, 20), 2, 0, "short")), "short");
  const QString cut = DrawTextEllipsis(p, QRect(0, 0, 60, 20), 2, 0, "a rather long text that does not fit");
  EXPECT_TRUE(cut.endsWith("..."));
  // The text starts 2 pixels into the 60-pixel rectangle, so the offset and the cut text with its
  // dots must fit together.
  EXPECT_LE(2 + QFontMetrics(p.font()).horizontalAdvance(cut), 59);
}

TEST_F(Pictures, ConfirmWithCheckBox) {
  bool dontAsk = true;
  // With dontAsk already true, the last argument comes back as the stored answer.
  EXPECT_TRUE(ConfirmWithCheckBox("c", "m", "don't ask", dontAsk, true));
  EXPECT_FALSE(ConfirmWithCheckBox("c", "m", "don't ask", dontAsk, false));
  EXPECT_TRUE(boxes.empty()) << "no box when the answer is stored";
  dontAsk = false;
  // The hook answers No only if the check box text reached the request; another text would answer
  // Yes and fail the check below. The tick is stored in dontAsk even though the answer is No.
  SetMessageDlgHook([](const TMessageDlgRequest& r, bool& check) {
    check = true;
    return r.checkBoxText == "don't ask" ? mrNo : mrYes;
  });
  EXPECT_FALSE(ConfirmWithCheckBox("c", "m", "don't ask", dontAsk, true));
  EXPECT_TRUE(dontAsk);
  answers = {mrYes};
  EXPECT_TRUE(log.has(TLogLevel::INFO, "MessageDlg: c: m"));
}

TEST_F(Pictures, Colours) {
  // The low byte is red: 0xC0C9C9 gives red 0xC9 = 201, green 0xC9 = 201 and blue 0xC0 = 192.
  EXPECT_EQ(ColorFromBGR(0xC0C9C9), QColor(201, 201, 192));
  EXPECT_EQ(ColorToBGR(QColor(201, 201, 192)), 0xC0C9C9);
  EXPECT_EQ(adjustColorBrightness(QColor(0xC0, 0xC0, 0xC0), 1.2), QColor(0xE6, 0xE6, 0xE6));
  // Channels are clamped and rounded: 250 * 1.25 = 312.5 stops at 255, and 10 * 1.25 = 12.5
  // becomes 13.
  EXPECT_EQ(adjustColorBrightness(QColor(250, 10, 0), 1.25), QColor(255, 13, 0));
  EXPECT_EQ(adjustColorBrightness(QColor(250, 10, 0), -1), QColor(0, 0, 0));
}

}  // namespace

// Every picture the windows load by a fixed name is drawn by the build: a
// name the drawer lacks logs an ERROR on every start (the save page's picture
// did so unnoticed).
TEST(PictureNames, EveryNameTheWindowsLoadIsDrawn) {
  // The backslash before the last quote keeps the raw string from ending there, since a bare
  // parenthesis and quote would close it. The excluded characters hold a match inside one call, so
  // a name that follows a nested call, or one built at run time, is not found.
  const std::regex load(R"(LoadPNG[1-6]\([^;"(){}]*"([A-Za-z0-9_]+)\")");
  std::set<std::string> missing;
  int names = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir() + "/ui")) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), load), end; m != end; ++m) {
      // Counts every call, repeats included, while the set lists a missing name once.
      ++names;
      const std::string name = (*m)[1];
      if (!std::filesystem::exists(buildDir() + "/app/images/" + name + ".png")) missing.insert(name);
    }
  }
  // Without this floor, a pattern that no longer matches the sources would find nothing missing
  // and pass.
  EXPECT_GT(names, 20);
  std::string list;
  for (const auto& n : missing) list += n + " ";
  EXPECT_TRUE(missing.empty()) << list;
}
