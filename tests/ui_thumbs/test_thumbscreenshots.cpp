// The browser on real pictures (ImageMagick's samples, a camera JPEG with its
// preview, a video through ffmpeg, a file that is no picture), saved as
// screenshots: <build>/screenshots/thumbs-offscreen, or the folder named by
// VANTREL_SCREENSHOT_DIR (the Xvfb run).
#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>

#include "foundation/stream.h"
#include "tests/ui/uitestsupport.h"
#include "tests/ui_thumbs/thumbtestsupport.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/thumbs/thumbmaker.h"

namespace vantrel {
namespace {

// Renders the thumbnail browser over real files and saves two screenshots. The request callback
// reads the file at an index and hands its thumbnail back through the reference, while the caption
// callback looks up the same index in the name list. The test waits for the item count and then
// for the visible thumbnails before it grabs the window, or the screenshot could show unfinished
// cells. The second half changes the same browser in place.
class ThumbScreenshots : public testing::ProgramFolders {
 protected:
  static std::string shotFolder() {
    const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
    // An unset and an empty variable both lead to the build folder.
    const std::string folder = dir && *dir ? dir : std::string(VANTREL_BINARY_DIR) + "/screenshots/thumbs-offscreen";
    QDir().mkpath(QString::fromStdString(folder));
    return folder;
  }
  static void save(QWidget& w, const std::string& name) {
    const std::string path = shotFolder() + "/" + name;
    EXPECT_TRUE(w.grab().save(QString::fromStdString(path))) << path;
  }
};

TEST_F(ThumbScreenshots, RealPictures) {
  uitest::qtApp();
  const std::string folder = thumbtest::pictureFolder();
  ASSERT_FALSE(folder.empty());
  const std::vector<std::string> names = {
      "sample_rose.png",  "sample_logo.png",  "sample_wizard.png", "sample_plasma.jpg", "camera.jpg",
      "picture.gif",      "picture.tiff",     "picture.bmp",       "clip.mp4",          "sample_granite.png",
      "sample_netscape.png", "narrow.png",    "notes-from-the-very-long-named-folder.txt"};
  TThumbBrowser browser(nullptr);
  browser.resize(1000, 620);
  QImage unknown(64, 64, QImage::Format_ARGB32_Premultiplied);
  unknown.fill(QColor(220, 220, 220));
  {
    // The painter has its own block so that it has ended before the image is passed on.
    QPainter p(&unknown);
    p.setPen(QPen(Qt::darkGray, 3));
    p.drawText(unknown.rect(), Qt::AlignCenter, "?");
  }
  browser.setPlaceholderPicture(unknown);
  // The captured folder and names are declared before the browser, so they outlive it.
  browser.OnRequestBitmap = [&](TThumbCollectorThread*, int32_t i, QImage& bitmap) {
    TMemoryStream stream;
    const std::string bytes = testing::readFile(folder + "/" + names[static_cast<size_t>(i)]);
    // When no bytes were read, 4096 letters x take their place: a stream that is not empty but is
    // no picture.
    thumbtest::fill(stream, bytes.empty() ? std::string(4096, 'x') : bytes);
    bitmap = createThumbnail(names[static_cast<size_t>(i)], stream, QSize(260, 260), true, "");
  };
  browser.OnGetCaption = [&](int32_t i, QString& text) { text = QString::fromStdString(names[static_cast<size_t>(i)]); };
  browser.setThumbCount(static_cast<int32_t>(names.size()));
  browser.setThumbSize(180);
  browser.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
  ASSERT_TRUE(uitest::waitFor([&] { return browser.itemCount() == static_cast<int32_t>(names.size()); }));
  ASSERT_TRUE(uitest::waitFor(
      [&] {
        for (int32_t i = 0; i < browser.visibleCount(); ++i)
          if (browser.getThumb(i, false).isNull()) return false;
        // Without this check a browser with no visible cell would pass, as the loop finds nothing
        // missing.
        return browser.visibleCount() > 0;
      },
      20000));
  browser.setSelected(1, true);
  browser.setSelected(4, true);
  save(browser, "thumbs_pictures.png");

  // Check boxes, a smaller size, the cell under the mouse enlarged.
  std::map<int32_t, int32_t> states{{0, 1}, {2, 2}};
  // A row not yet in the map is added with state 0, so only cells 0 and 2 get another value.
  browser.OnGetCheckboxState = [&](int32_t i, int32_t& s) { s = states[i]; };
  browser.setShowCheckboxes(true);
  browser.setThumbSize(130);
  browser.setAutoEnlarge(true);
  // With cells of 130 this is (325, 195), the middle of the third column in the second row, hence
  // the index columns + 2 below.
  const QPoint over(130 * 2 + 65, 130 + 65);
  QMouseEvent move(QEvent::MouseMove, QPointF(over), browser.mapToGlobal(QPointF(over)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&browser, &move);
  ASSERT_TRUE(uitest::waitFor(
      [&] {
        for (int32_t i = 0; i < browser.visibleCount(); ++i)
          if (browser.getThumb(i, false).isNull()) return false;
        return true;
      },
      20000));
  EXPECT_EQ(browser.hotIndex(), browser.columns() + 2);
  save(browser, "thumbs_checkboxes_enlarged.png");
}

}  // namespace
}  // namespace vantrel
