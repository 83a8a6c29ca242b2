// Files the raw scan found, looked at as the views do and saved: on an image
// of pictures, a sound and an archive written by real tools and laid right
// behind one another, each found file shows in the file viewer with the size
// it is listed with and its last byte where the disk has it, gets a
// thumbnail when it is a picture, and is saved under a name of its own with
// its kind's extension and the bytes found. A progressive JPEG and a GIF
// cut short, with another file's data after them, show what they hold.
#include <gtest/gtest.h>

#include <QImage>
#include <QRadioButton>

#include <cstdlib>
#include <set>

#include "disk/rawfiledisk.h"
#include "engine/recoverysave.h"
#include "engine/volumeitemstream.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/ui/mainactionstestsupport.h"
#include "tests/ui/uitestsupport.h"
#include "ui/main/appforms.h"
#include "ui/hex/hexeditor.h"
#include "ui/thumbs/thumbmaker.h"
#include "ui/viewers/textviewer.h"
#include "ui/viewers/viewerfrm.h"

using namespace vantrel;

namespace {

const std::string& viewsFixture() { return rawtest::fixturesOf("carved_views.sh", "carvedviews"); }

class CarvedFiles : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    dir = viewsFixture();
    ASSERT_FALSE(dir.empty());
    manifest = rawtest::readManifest(dir + "/views.manifest");
    image = rawtest::readBytes(dir + "/views.img");
    disk = std::make_unique<TRawFileDisk>(dir + "/views.img");
    ASSERT_TRUE(disk->open(false));
    scan = std::make_unique<rawtest::RawScan>(disk.get());
    scan->engine->doScan();
    found = scan->found();
    for (const auto& [path, item] : found) byStart[item->dataStartByte()] = item;
  }
  void TearDown() override {
    scan.reset();
    if (disk) disk->close();
    UiTest::TearDown();
  }
  // The thumbnail the thumbnail view asks for: the item's name, a stream over
  // it, a box of 260 x 260, embedded previews first, no MIME type.
  static QImage thumbnailOf(TVolumeItem* item) {
    TVolumeItemStream stream(item);
    return createThumbnail(item->getName(), stream, QSize(260, 260), true, std::string());
  }

  std::string dir;
  std::vector<rawtest::ManifestLine> manifest;
  std::string image;
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<rawtest::RawScan> scan;
  std::map<std::string, TRawVolumeItem*> found;
  std::map<int64_t, TRawVolumeItem*> byStart;
};

TEST_F(CarvedFiles, ViewerThumbnailAndSaveAgreeWithTheList) {
  TViewerForm viewer;
  viewer.resize(841, 635);
  viewer.show();
  TVolumeItemList list;
  for (const auto& m : manifest) {
    SCOPED_TRACE(m.source);
    ASSERT_TRUE(byStart.count(m.start)) << "nothing found at " << m.start;
    TRawVolumeItem* item = byStart[m.start];
    EXPECT_EQ(item->getName(), m.name);
    EXPECT_EQ(item->getFileSize(), m.length);
    list.push(item);

    // The viewer shows as many bytes as the list says, the last one being the disk's.
    viewer.setStream(std::make_unique<TVolumeItemStream>(item));
    viewer.setMode(TViewerMode::Hex);
    ASSERT_EQ(viewer.stream()->size(), m.length);
    viewer.hexView()->gotoOffset(m.length - 1);
    const int64_t last = m.length - 1 - viewer.hexView()->TopOffset();
    EXPECT_EQ(viewer.hexView()->byteAt(last), static_cast<uint8_t>(image[static_cast<size_t>(m.start + m.length - 1)]));
    EXPECT_EQ(viewer.hexView()->byteAt(last + 1), -1) << "the viewer shows a byte past the file's end";
    // Binary text of the last screen line ends with the file.
    viewer.setMode(TViewerMode::Binary);
    viewer.textView()->goEnd();
    const QStringList lines = viewer.textView()->visibleLines();
    ASSERT_FALSE(lines.isEmpty());
    const int64_t shown = viewer.textView()->topOffset() +
                          static_cast<int64_t>(lines.size() - 1) * viewer.textView()->columns() + lines.back().size();
    EXPECT_EQ(shown, m.length);

    // Every picture kind gets a thumbnail that fits the box.
    if (m.folder.rfind("image\\", 0) == 0) {
      const QImage thumb = thumbnailOf(item);
      EXPECT_FALSE(thumb.isNull()) << m.name << " got no thumbnail";
      EXPECT_LE(thumb.width(), 260);
      EXPECT_LE(thumb.height(), 260);
    }
  }
  viewer.close();

  // Saved: one file per found file, under its listed name (the kind's
  // extension), holding the bytes found; the whole files are their sources.
  vantrel::testing::TempDir out("vantrel-carvedsave");
  scan->engine->FSavePath = out.path;
  scan->engine->doSave(list);
  std::set<std::string> names;
  for (const auto& m : manifest) {
    SCOPED_TRACE(m.source);
    const std::string name = SaveFileName(byStart[m.start]->getName());
    EXPECT_TRUE(names.insert(name).second) << name << " saved twice";
    EXPECT_EQ(name.substr(name.rfind('.') + 1), m.name.substr(m.name.rfind('.') + 1));
    const std::string saved = rawtest::readBytes(out / name);
    EXPECT_TRUE(saved == image.substr(static_cast<size_t>(m.start), static_cast<size_t>(m.length)));
    if (m.exact) {
      EXPECT_TRUE(saved == rawtest::readBytes(dir + "/sources/" + m.source)) << "not the source";
    }
  }
}

// A picture cut short runs on into another file's data (a piece from the
// middle of a gzip stream): its thumbnail shows what it holds. Before, a
// progressive JPEG showed nothing (the decoder took in every scan before it
// drew a row and failed on the first bytes that were not the picture's), and
// so did a GIF (Qt's reader gives nothing for a picture whose codes go wrong,
// though it keeps the rows of one that just ends).
TEST_F(CarvedFiles, PictureCutShortShowsWhatItHolds) {
  const std::pair<std::string, std::string> cases[] = {{"cut.jpg", "progressive.jpg"}, {"cut.gif", "picture.gif"}};
  for (const auto& [cutSource, wholeSource] : cases) {
    SCOPED_TRACE(cutSource);
    const rawtest::ManifestLine* cut = nullptr;
    const rawtest::ManifestLine* whole = nullptr;
    for (const auto& m : manifest) {
      if (m.source == cutSource) cut = &m;
      if (m.source == wholeSource) whole = &m;
    }
    ASSERT_TRUE(cut && whole);
    ASSERT_TRUE(byStart.count(cut->start) && byStart.count(whole->start));
    // The cut file runs on up to the next file's start.
    EXPECT_EQ(byStart[cut->start]->getFileSize(), cut->length);
    const QImage reference = thumbnailOf(byStart[whole->start]);
    const QImage thumb = thumbnailOf(byStart[cut->start]);
    ASSERT_FALSE(reference.isNull());
    ASSERT_FALSE(thumb.isNull()) << "the cut picture got no thumbnail";
    ASSERT_EQ(thumb.size(), reference.size());
    // The picture, not an empty field: its top third (which either cut file
    // holds) close to the whole file's thumbnail.
    int64_t difference = 0, pixels = 0;
    for (int y = 0; y < thumb.height() / 3; ++y)
      for (int x = 0; x < thumb.width(); ++x, ++pixels) {
        const QRgb a = thumb.pixel(x, y), b = reference.pixel(x, y);
        difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) +
                      std::abs(qAlpha(a) - qAlpha(b));
      }
    EXPECT_LT(static_cast<double>(difference) / (4.0 * static_cast<double>(pixels)), 12.0);
  }
}


// The viewer of a found file stays open while the results are freed (the
// user opens another disk or scans again): it lets go of the file. Before,
// its stream kept reading through the freed item, and the next resize,
// repaint or mode change of the window crashed the program.
class ViewerOverFreedResults : public uitest::MainActions {
 protected:
  // The engine makes its raw analyser when the window makes the engine.
  void beforeWindow() override {
    exfatvolume::registerFS();
    raw::registerFS();
  }
  // The found files of the fixture image in the window, as a raw scan leaves them.
  void scanFixture() {
    const std::string fixture = viewsFixture();
    ASSERT_FALSE(fixture.empty());
    TDisk* disk = window->diskManager()->addImageDisk(fixture + "/views.img", true, false);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(engine->setDisk(disk));
    engine->FAvailableFileSystems = FileSystemBit(fsRaw);
    engine->FScanType = scanLostFiles;
    engine->doScan();
    showResults();
  }
};

TEST_F(ViewerOverFreedResults, LetsGoOfTheFoundFile) {
  scanFixture();
  selectFile("jpeg", "1.jpg");
  ASSERT_NE(window->currItem(), nullptr);
  window->ActionViewExecute();
  TViewerForm* viewer = AppForms().ViewerForm.get();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(viewer->isVisible());
  ASSERT_EQ(viewer->stream()->size(), 27455);

  window->clearResults();  // as a new scan starts
  EXPECT_EQ(viewer->stream(), nullptr);
  EXPECT_EQ(viewer->textView()->stream(), nullptr);
  EXPECT_EQ(viewer->hexView()->stream(), nullptr);
  // What the user may do with the window still open reads nothing freed.
  viewer->resize(700, 500);
  QCoreApplication::processEvents();
  viewer->RadioButtonText->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(viewer->textView()->visibleLines().isEmpty());
  viewer->RadioButtonHex->click();
  viewer->hexView()->goEnd();
  viewer->repaint();
  QCoreApplication::processEvents();
  // A file of the next scan is shown as before.
  engine->doScan();
  showResults();
  selectFile("jpeg", "55.jpg");
  window->ActionViewExecute();
  ASSERT_NE(viewer->stream(), nullptr);
  EXPECT_EQ(viewer->stream()->size(), 29184);
  EXPECT_EQ(viewer->hexView()->stream(), viewer->stream());
}

// A found file shown in the viewer is wiped: the window takes it out of the
// results and frees it, and the viewer lets go of it first. Before, the
// viewer's next repaint read through the freed item and crashed the program.
TEST_F(ViewerOverFreedResults, LetsGoOfAWipedFile) {
  scanFixture();
  selectFile("jpeg", "1.jpg");
  ASSERT_NE(window->currItem(), nullptr);
  window->ActionViewExecute();
  TViewerForm* viewer = AppForms().ViewerForm.get();
  ASSERT_NE(viewer->stream(), nullptr);
  answers = {mrYes};
  window->ActionWipeItemExecute();
  ASSERT_EQ(rec()->wiped, std::vector<std::string>{"1.jpg"}) << log.dump();
  EXPECT_EQ(viewer->stream(), nullptr);
  viewer->resize(600, 400);
  viewer->RadioButtonText->click();
  EXPECT_TRUE(viewer->textView()->visibleLines().isEmpty());
  QCoreApplication::processEvents();
  // A file that was not wiped stays in the viewer.
  selectFile("jpeg", "55.jpg");
  window->ActionViewExecute();
  answers = {mrYes};
  selectFile("png", "258.png");
  window->ActionWipeItemExecute();
  ASSERT_NE(viewer->stream(), nullptr);
  EXPECT_EQ(viewer->stream()->size(), 29184);
}

}  // namespace
