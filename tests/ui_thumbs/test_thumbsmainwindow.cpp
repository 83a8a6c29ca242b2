// The thumbnails tab of the main window over a FAT card image written by
// mkfs.fat and mtools: the browser gets the folder's items, draws pictures
// made from the items' data through the engine, takes part in the item
// selection, and is saved as a screenshot of the whole window.
#include <gtest/gtest.h>

#include <QTabWidget>

#include "engine/volumes.h"
#include "tests/ui/resultstestsupport.h"
#include "tests/ui_thumbs/thumbtestsupport.h"
#include "ui/thumbs/thumbbrowser.h"

namespace vantrel {
namespace {

class ThumbsTab : public uitest::ResultsTest {
 protected:
  void beforeWindow() override { config->writeValue("thumbnailbrowser", "enable", true); }
};

TEST_F(ThumbsTab, ShowsTheFolderAsPictures) {
  const std::string folder = thumbtest::pictureFolder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(openImage(folder + "/card.img"));
  TThumbBrowser* browser = window->thumbBrowser();
  ASSERT_NE(browser, nullptr);
  auto* pages = window->findChild<QTabWidget*>("PageControlRecover");
  pages->setCurrentWidget(window->findChild<QWidget*>("TabSheetThumbnails"));
  showFolder("DCIM");
  const int32_t rows = window->tableModel()->getRowCount();
  ASSERT_GE(rows, 10);
  ASSERT_TRUE(uitest::waitFor([&] { return browser->itemCount() == rows; }));
  browser->repaint();
  // Every visible item gets a picture (the placeholder for the note).
  ASSERT_TRUE(uitest::waitFor(
      [&] {
        for (int32_t i = 0; i < browser->visibleCount(); ++i)
          if (browser->getThumb(i, false).isNull()) return false;
        return browser->visibleCount() > 0;
      },
      30000));
  std::map<std::string, QImage> byName;
  for (int32_t row = 0; row < rows; ++row) {
    auto* item = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(row));
    ASSERT_NE(item, nullptr);
    byName[item->getName()] = browser->getThumb(row, false);
  }
  const QImage unknown = byName["notes.txt"];
  EXPECT_FALSE(unknown.isNull());
  // The rose sample is 70 x 46: a real picture is never enlarged, unlike the placeholder.
  EXPECT_EQ(byName["sample_rose.png"].size(), QSize(70, 46));
  EXPECT_EQ(byName["camera.jpg"].size(), QSize(160, 120));
  EXPECT_TRUE(thumbtest::near(byName["picture.bmp"].pixelColor(30, 80), Qt::red));
  if (byName.count("clip.mp4")) {
    EXPECT_EQ(byName["clip.mp4"].size(), QSize(260, 195));
  }

  // A click selects and makes the item current; the item actions work on it.
  int32_t camera = -1;
  for (int32_t row = 0; row < rows; ++row)
    if (dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(row))->getName() == "camera.jpg") camera = row;
  ASSERT_GE(camera, 0);
  const QPoint at((camera % browser->columns()) * browser->thumbSize() + 40,
                  (camera / browser->columns()) * browser->thumbSize() + 40);
  ASSERT_EQ(browser->hitTest(at.x(), at.y()), camera);
  QTest::mouseClick(browser, Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_NE(window->currItem(), nullptr);
  EXPECT_EQ(window->currItem()->getName(), "camera.jpg");
  TVolumeItemList list;
  window->GetSelectionItemList(list);
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list.get(0)->getName(), "camera.jpg");
  // The actions follow the thumbnails' selection as they follow the grid's:
  // a picked picture can be saved, viewed and opened.
  ASSERT_TRUE(browser->hasFocus());
  auto enabled = [this](const char* name) { return window->action(name)->isEnabled(); };
  EXPECT_TRUE(enabled("ActionSave"));
  EXPECT_TRUE(enabled("ActionSaveOpenFP"));
  EXPECT_TRUE(enabled("ActionView"));
  EXPECT_TRUE(enabled("ActionOpenItem"));
  const int32_t other = camera == 0 ? 1 : 0;
  QTest::mouseClick(browser, Qt::LeftButton, Qt::ControlModifier,
                    QPoint((other % browser->columns()) * browser->thumbSize() + 40,
                           (other / browser->columns()) * browser->thumbSize() + 40));
  ASSERT_EQ(browser->getSelectedCount(), 2);
  EXPECT_TRUE(enabled("ActionSave"));
  EXPECT_TRUE(enabled("ActionWipeItem"));
  EXPECT_FALSE(enabled("ActionSaveOpenFP")) << "one item only";
  TVolumeItemList two;
  window->GetSelectionItemList(two);
  EXPECT_EQ(two.count(), 2);

  const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
  const std::string shots = dir && *dir ? dir : uitest::buildDir() + "/screenshots/thumbs-offscreen";
  QDir().mkpath(QString::fromStdString(shots));
  EXPECT_TRUE(window->grab().save(QString::fromStdString(shots + "/thumbs_mainwindow.png")));

  // Leaving the results: the browser holds no item any more.
  window->releaseResultViews();
  ASSERT_TRUE(uitest::waitFor([&] { return browser->itemCount() == 0; }));
  EXPECT_EQ(engine->itemReadCount(), 0);
}

}  // namespace
}  // namespace vantrel
