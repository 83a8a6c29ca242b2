// The hex disk viewer on a FAT image made by mkfs.fat and mtools: the search
// and its offset list against grep, the block-offset filter, saving a
// selection against dd, the view's own data shift, closing while a save or a
// search runs, letting go of a disk the list frees, dumps, the cursor edits,
// and the search text rules.
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QScreen>
#include <QTimer>

#include <sstream>

#include "disk/disks.h"
#include "foundation/unicodestream.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"
#include "tests/ui_hex/hextestsupport.h"
#include "ui/common/spinedit64.h"
#include "ui/hex/diskviewer.h"
#include "ui/hex/diskviewerofsfrm.h"
#include "ui/hex/diskviewersearchfrm.h"
#include "ui/hex/hexeditor.h"

namespace vantrel {
namespace {

const char* const kMarker = "VANTRELHEXMARK";

const std::string& fatImage(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/hexviewer_fat.sh", "hexviewer_fat", failure);
  static const std::string image = dir.empty() ? std::string() : dir + "/fat.img";
  *error = failure;
  return image;
}

// The offsets grep reports for the marker: "offset:marker" lines.
std::vector<int64_t> grepOffsets(const std::string& image, const std::string& pattern) {
  std::string out, err;
  EXPECT_EQ(vantrel::testing::runProgramTo({"grep", "-obUaF", pattern, image}, out, &err), 0) << err;
  std::vector<int64_t> offsets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) offsets.push_back(std::stoll(line.substr(0, line.find(':'))));
  return offsets;
}

class DiskViewerTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    std::string error;
    image = fatImage(&error);
    ASSERT_FALSE(image.empty()) << error;
    disk = manager.addImageDisk(image, false, false);
    ASSERT_NE(disk, nullptr);
    search = std::make_unique<TFormSearch>();
    ofs = std::make_unique<TFormOfs>();
    viewer = std::make_unique<TFormDiskViewer>(search.get(), ofs.get());
    viewer->ShowDisk(disk);
    QCoreApplication::processEvents();
    grid = viewer->hexEditor();
    ASSERT_NE(viewer->diskStream(), nullptr);
  }
  void TearDown() override {
    viewer.reset();
    ofs.reset();
    search.reset();
    UiTest::TearDown();
  }

  std::vector<int64_t> listedOffsets() {
    std::vector<int64_t> out;
    for (int i = 0; i < ofs->ListBoxOffsets->count(); ++i) out.push_back(ofs->ListBoxOffsets->item(i)->text().toLongLong());
    return out;
  }
  std::string savedFile(const std::string& name) { return root + "/tmp/" + name; }

  std::string image;
  TDiskManager manager;
  TDisk* disk = nullptr;
  std::unique_ptr<TFormSearch> search;
  std::unique_ptr<TFormOfs> ofs;
  std::unique_ptr<TFormDiskViewer> viewer;
  THexEditor* grid = nullptr;
};

TEST_F(DiskViewerTest, OffsetListEqualsGrepAndTheBlockFilterKeepsTheSectorStart) {
  const std::vector<int64_t> expected = grepOffsets(image, kMarker);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0], 100);
  EXPECT_EQ(expected[1] % 512, 0);
  EXPECT_LT(expected[2], 524288);
  EXPECT_GT(expected[2] + 14, 524288);
  viewer->MenuItemSettingsClick();
  viewer->MenuItemResultsClick();
  search->EditSearch->setText(kMarker);
  // The default: characters, ignoring case (the string is read lower-cased).
  EXPECT_EQ(search->searchBytes(), "vantrelhexmark");
  search->ButtonSearchClick();
  EXPECT_EQ(listedOffsets(), expected);
  EXPECT_EQ(search->searchState(), 2);
  EXPECT_EQ(search->ButtonSearch->text(), qs(translate("diskviewer_btnSearch")));
  EXPECT_EQ(ofs->LabelOffsets->text(), qs(translate("diskviewer_lblOffsets") + " 3"));
  EXPECT_TRUE(log.contains("Searching for: \"VANTRELHEXMARK\" interpreted as \"vantrelhexmark\", searchBlockOfs=-1"));

  // After the end, a search of a longer string ends at once until the start is set back.
  search->ButtonSearchClick();
  EXPECT_EQ(listedOffsets().size(), 3u);
  grid->setSelStart(0);
  viewer->PMenuItemSetSearchStartClick();
  EXPECT_EQ(search->SearchOfs(), 0);

  // Only at block offset 0: the hit at the sector start alone.
  ofs->ButtonDeleteListClick();
  search->CheckBoxSearchAtBlkOfs->setChecked(true);
  search->SpinEditBlkOfs->setValue(0);
  search->ButtonSearchClick();
  EXPECT_EQ(listedOffsets(), std::vector<int64_t>{expected[1]});
  // A block offset beyond the block becomes its last byte.
  search->SpinEditBlkOfs->setValue(600);
  EXPECT_EQ(search->SpinEditBlkOfs->value(), 511);
  EXPECT_EQ(grid->searchBlockOfs, 511);

  // Choosing a hit selects exactly the marker's bytes.
  ofs->ListBoxOffsets->setCurrentRow(0);
  EXPECT_EQ(grid->SelStart(), expected[1]);
  EXPECT_EQ(grid->SelEnd(), expected[1] + 13);
  // An entry added by hand selects one byte.
  grid->gotoOffset(4242);
  viewer->PMenuItemAddOfsClick();
  ofs->ListBoxOffsets->setCurrentRow(ofs->ListBoxOffsets->count() - 1);
  EXPECT_EQ(grid->SelStart(), 4242);
  EXPECT_EQ(grid->SelEnd(), 4242);

  // The list's dump: title, string, hex, count and the entries with their distances.
  const std::vector<std::string> lines = ofs->dumpLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(viewer->diskDescription()), std::string::npos);
  EXPECT_NE(lines[1].find("vantrelhexmark (14)"), std::string::npos);
  EXPECT_NE(lines[4].find(std::to_string(4242 - expected[1])), std::string::npos);
  ofs->ButtonDumpToClipBrdClick();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("vantrelhexmark"));
}

TEST_F(DiskViewerTest, SearchTextRules) {
  struct Case {
    bool hex;
    std::string text;
    std::string bytes;
    size_t boxes;
  };
  const std::vector<Case> cases = {
      {true, "4D 5A:90", "MZ", 0}, {true, "4d5a9", "MZ", 0}, {true, "4G", "", 1}, {true, "4 1", "A", 0},
      {false, "Mz", "mz", 0},
  };
  for (const Case& c : cases) {
    boxes.clear();
    (c.hex ? search->RadioButtonHex : search->RadioButtonString)->setChecked(true);
    if (!c.hex) search->CheckBoxIgnoreCase->setChecked(true);
    search->EditSearch->setText(qs(c.text));
    EXPECT_EQ(search->searchBytes(), c.bytes) << c.text;
    ASSERT_EQ(boxes.size(), c.boxes) << c.text;
    if (c.boxes) {
      EXPECT_EQ(boxes[0].text, translateFmt("diskviewer_msgwrongchar", "G")) << "wrong character named";
    }
    if (c.hex) {
      EXPECT_FALSE(search->CheckBoxIgnoreCase->isChecked());
    }
  }
}

TEST_F(DiskViewerTest, SavedSelectionEqualsDdInBothDirections) {
  const std::string bytes = vantrel::testing::readFile(image);
  const std::string expected = bytes.substr(1000, 69001);
  std::string ddOut, ddErr;
  ASSERT_EQ(vantrel::testing::runProgramTo({"dd", "if=" + image, "of=" + savedFile("dd.bin"), "bs=1", "skip=1000",
                                            "count=69001", "status=none"},
                                           ddOut, &ddErr),
            0)
      << ddErr;
  ASSERT_EQ(vantrel::testing::readFile(savedFile("dd.bin")), expected);
  struct Case {
    int64_t start, end;
    std::string name;
  };
  for (const Case& c : {Case{1000, 70000, "forward.img"}, Case{70000, 1000, "backward.img"}}) {
    grid->setSelStart(c.start);
    grid->setSelEnd(c.end);
    std::string proposed;
    viewer->saveFileDialog = [&](const std::string& p) {
      proposed = p;
      return savedFile(c.name);
    };
    boxes.clear();
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(vantrel::testing::readFile(savedFile(c.name)), vantrel::testing::readFile(savedFile("dd.bin"))) << c.name;
    EXPECT_NE(proposed.find(Format("_offset_%d_to_%d.img", c.start, c.end)), std::string::npos);
    EXPECT_EQ(proposed.find('/'), std::string::npos);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, translate("other_operationsuccess"));
  }
  // Only a start: the one byte there.
  grid->setSelEnd(-1);
  grid->setSelStart(513);
  TMemoryStream one;
  EXPECT_TRUE(viewer->SaveSelToStream(one));
  EXPECT_EQ(one.text(), bytes.substr(513, 1));
  // The viewed image itself is no destination.
  viewer->saveFileDialog = [&](const std::string&) { return image; };
  boxes.clear();
  viewer->PMenuItemSaveSelToFileClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_cannotsavetovolume"));
  EXPECT_EQ(vantrel::testing::readFile(image), bytes);
}

TEST_F(DiskViewerTest, ClosingDuringASaveCancelsItAndWaits) {
  grid->setSelStart(0);
  grid->setSelEnd(disk->getSize() - 1);
  viewer->saveFileDialog = [&](const std::string&) { return savedFile("cut.img"); };
  // The close arrives while the save lets the window work after its first
  // chunk (the first round of events comes before the save starts).
  QTimer::singleShot(0, viewer.get(), [this] { QTimer::singleShot(0, viewer.get(), [this] { viewer->close(); }); });
  boxes.clear();
  viewer->PMenuItemSaveSelToFileClick();
  const int64_t written = static_cast<int64_t>(vantrel::testing::readFile(savedFile("cut.img")).size());
  EXPECT_GT(written, 0);
  EXPECT_LT(written, disk->getSize());
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translateFmt("other_operationerror", 10));
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(viewer->diskStream(), nullptr);
  EXPECT_EQ(grid->stream(), nullptr);
  EXPECT_EQ(disk->getLockCount(), 1u);  // only the disk manager's own open is left
  // Shown again, it works as before.
  viewer->ShowDisk(disk);
  EXPECT_NE(viewer->diskStream(), nullptr);
}

TEST_F(DiskViewerTest, APausedSaveGoesOnWithTheNextChunkAndACancelledOneStops) {
  const std::string bytes = vantrel::testing::readFile(image);
  grid->setSelStart(300);
  grid->setSelEnd(3 * 1048576 + 299);
  std::vector<int64_t> done;
  bool resumed = false;
  viewer->onSaveSelProgress = [&](int64_t, int64_t d) {
    done.push_back(d);
    if (done.size() == 1) {
      // Paused after the first chunk; the window resumes it a little later.
      viewer->saveState = 1;
      QTimer::singleShot(50, viewer.get(), [&] {
        resumed = true;
        viewer->saveState = 0;
      });
    }
  };
  TMemoryStream whole;
  EXPECT_TRUE(viewer->SaveSelToStream(whole));
  EXPECT_TRUE(resumed);
  EXPECT_EQ(whole.text(), bytes.substr(300, 3 * 1048576));
  // The first part ends at its block's end, then whole chunks follow.
  ASSERT_GE(done.size(), 3u);
  EXPECT_EQ(done[0], 512 - 300);
  EXPECT_EQ(done[1], 512 - 300 + 1048576);
  viewer->onSaveSelProgress = [&](int64_t, int64_t) { viewer->saveState = 2; };
  TMemoryStream cut;
  EXPECT_FALSE(viewer->SaveSelToStream(cut));
  EXPECT_EQ(cut.size(), 512 - 300);
  viewer->onSaveSelProgress = nullptr;
}

TEST_F(DiskViewerTest, ClosingDuringASearchStopsItAndWaits) {
  search->EditSearch->setText("no such text anywhere");
  QTimer::singleShot(0, viewer.get(), [this] { viewer->close(); });
  viewer->PMenuItemSearchClick();
  EXPECT_EQ(search->searchState(), 0);
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(viewer->diskStream(), nullptr);
  EXPECT_GT(grid->searchPos(), 0);
  EXPECT_LT(grid->searchPos(), disk->getSize());
}

// The disk list read again while a save or a search runs (a stick plugged
// in): the viewer lets go of the disk at once, the list frees it right
// after, and the job stops at its next chunk without reading it; the window
// closes when the job has ended.
TEST_F(DiskViewerTest, ReleasingTheDiskDuringASaveOrASearchStopsThemBeforeTheDiskIsFreed) {
  for (const bool saving : {true, false}) {
    SCOPED_TRACE(saving ? "save" : "search");
    if (!disk) {
      disk = manager.addImageDisk(image, false, false);
      ASSERT_NE(disk, nullptr);
      viewer->ShowDisk(disk);
      ASSERT_TRUE(viewer->isVisible());
    }
    bool released = false;
    auto release = [&] {
      viewer->releaseDisk();
      released = true;
      EXPECT_EQ(viewer->disk(), nullptr);
      if (viewer->diskStream()) {
        EXPECT_EQ(viewer->diskStream()->size(), 0);
      }
      manager.removeLastDisk();
      disk = nullptr;
    };
    if (saving) {
      grid->setSelStart(0);
      grid->setSelEnd(disk->getSize() - 1);
      viewer->saveFileDialog = [&](const std::string&) { return savedFile("released.img"); };
      // After the save's first chunk (the first round of events comes before it starts).
      QTimer::singleShot(0, viewer.get(), [&] { QTimer::singleShot(0, viewer.get(), release); });
      boxes.clear();
      viewer->PMenuItemSaveSelToFileClick();
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes.back().text, translateFmt("other_operationerror", 10));
    } else {
      search->EditSearch->setText("no such text anywhere");
      QTimer::singleShot(0, viewer.get(), release);
      viewer->PMenuItemSearchClick();
      EXPECT_EQ(search->searchState(), 0);
    }
    EXPECT_TRUE(released);
    EXPECT_FALSE(viewer->isVisible());
    EXPECT_EQ(viewer->diskStream(), nullptr);
    EXPECT_EQ(grid->stream(), nullptr);
  }
}

TEST_F(DiskViewerTest, DiskOffsetShiftsOnlyTheViewersOwnStream) {
  const std::string bytes = vantrel::testing::readFile(image);
  grid->gotoOffset(51200);
  grid->setCurrentCell(1, 2 + 3);
  ASSERT_EQ(grid->CursorOffset(), 51203);
  viewer->PMenuItemSetDiskOfsClick();
  TDiskViewerStream* view = viewer->diskStream();
  EXPECT_EQ(view->shift(), 3);
  EXPECT_EQ(view->size(), disk->getSize() - 3);
  // The cursor's byte now starts a block of the view.
  EXPECT_EQ(grid->SelStart(), 51200);
  EXPECT_EQ(grid->cellText(1, 2), QString::asprintf("%02X", static_cast<uint8_t>(bytes[51203])));
  std::string first(16, '\0');
  ASSERT_TRUE(view->readAt(0, 16, first.data()));
  EXPECT_EQ(first, bytes.substr(3, 16));
  // The shared disk reads as before.
  EXPECT_EQ(disk->physicalBlockOfs, 0);
  std::string direct(16, '\0');
  ASSERT_TRUE(disk->read(0, 16, direct.data()));
  EXPECT_EQ(direct, bytes.substr(0, 16));
  // A saved selection follows the view.
  grid->setSelStart(0);
  grid->setSelEnd(599);
  TMemoryStream saved;
  EXPECT_TRUE(viewer->SaveSelToStream(saved));
  EXPECT_EQ(saved.text(), bytes.substr(3, 600));
  viewer->PMenuItemResetDiskOfsClick();
  EXPECT_EQ(view->shift(), 0);
  EXPECT_EQ(grid->SelStart(), 0);
  // The cursor at a block start: no shift.
  grid->setCurrentCell(1, 2);
  viewer->PMenuItemSetDiskOfsClick();
  EXPECT_EQ(view->shift(), 0);
}

TEST_F(DiskViewerTest, DumpsCursorEditsAndSelectionLabel) {
  // A start only: one byte, start => start.
  viewer->SpinEditCursorOfs->setValue(0x1234);
  EXPECT_EQ(grid->SelStart(), 0x1234);
  EXPECT_EQ(grid->SelEnd(), -1);
  EXPECT_TRUE(viewer->LabelSelInfo->text().contains("4660 => 4660"));
  EXPECT_TRUE(viewer->LabelSelInfo->text().contains("1 byte(s)"));
  EXPECT_EQ(viewer->LabelHexOfs->text(), "0x1234h");
  EXPECT_EQ(viewer->LabelBlkOfsVal->text(), QString::number(0x1234 % 512));
  EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), 0x1234 / 512);
  // The block edit moves the cursor to the block's first byte.
  viewer->SpinEditCursorBlk->setValue(100);
  EXPECT_EQ(grid->SelStart(), 51200);
  EXPECT_EQ(grid->cellOffset(grid->Row(), grid->Col()), 51200);
  // Ctrl+V: a number is taken, anything else changes nothing.
  QGuiApplication::clipboard()->setText("no number");
  QTest::keyClick(viewer->SpinEditCursorOfs, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), 51200);
  QGuiApplication::clipboard()->setText(" 70000 ");
  QTest::keyClick(viewer->SpinEditCursorOfs, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), 70000);
  EXPECT_EQ(grid->SelStart(), 70000);

  // The dump: a header line, then the grid's text.
  grid->setSelStart(0);
  grid->setSelEnd(31);
  const std::string dump = viewer->getSelectionDump();
  EXPECT_EQ(dump.rfind(Format("\r\nHexdump of \"%s\", selection area=0 to 31 (32 bytes / 32.00Bytes)\r\n",
                              viewer->diskDescription()),
                       0),
            0u);
  EXPECT_NE(dump.find("==="), std::string::npos);
  viewer->PMenuItemDumpToLogClick();
  EXPECT_TRUE(log.contains("selection area=0 to 31"));
  // Too large: a message and nothing dumped.
  viewer->PMenuItemSelAllClick();
  EXPECT_EQ(grid->SelEnd(), disk->getSize() - 1);
  boxes.clear();
  EXPECT_EQ(viewer->getSelectionDump(), "");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translateFmt("diskviewer_dumpSelToLarge", FormatSize(THexEditor::kMaxTextBytes)));
  // The title shows name, size and bytes; a second ShowDisk is refused.
  EXPECT_NE(viewer->diskDescription().find(std::to_string(disk->getSize()) + " Bytes"), std::string::npos);
  viewer->ShowDisk(disk);
  EXPECT_TRUE(log.contains("second window instance is not allowed"));
}

TEST_F(DiskViewerTest, SelectionCommandsAndAHealthyLog) {
  grid->setCurrentCell(2, 2 + 5);
  viewer->PMenuItemSelStartClick();
  EXPECT_TRUE(grid->SelectActive);
  grid->setFocus();
  QTest::keyClick(grid->viewport(), Qt::Key_Down);
  QTest::keyClick(grid->viewport(), Qt::Key_Right);
  EXPECT_EQ(grid->SelEnd(), 16 + 5 + 17);
  viewer->PMenuItemSelEndClick();
  EXPECT_FALSE(grid->SelectActive);
  EXPECT_EQ(grid->SelStart(), 16 + 5);
  EXPECT_EQ(grid->SelEnd(), 16 + 5 + 17);
  // A plain click starts over.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->cellRect(1, 2).center());
  EXPECT_EQ(grid->SelStart(), 0);
  EXPECT_EQ(grid->SelEnd(), -1);
  // A drag selects.
  QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, grid->cellRect(1, 3).center());
  QMouseEvent move(QEvent::MouseMove, grid->cellRect(2, 4).center(), grid->viewport()->mapToGlobal(grid->cellRect(2, 4).center()),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(grid->viewport(), &move);
  QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, grid->cellRect(2, 4).center());
  EXPECT_EQ(grid->SelStart(), 1);
  EXPECT_EQ(grid->SelEnd(), 18);
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
}

// The file to compare with may be any file: the dialog keeps names without a
// dot (an image written by dd) in its list.
TEST_F(DiskViewerTest, CompareFileDialogListsFilesWithoutExtension) {
  QStringList filters;
  QTimer::singleShot(0, [&] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      filters = dialog->nameFilters();
      dialog->reject();
    }
  });
  viewer->openFileDialog = nullptr;
  viewer->MenuItemFileDiffClick();
  ASSERT_FALSE(filters.isEmpty()) << "no file dialog was shown";
  for (const char* name : {"sdb-dump", "other.img"}) EXPECT_TRUE(QDir::match(filters, name)) << name;
  EXPECT_TRUE(viewer->diffFileName.empty());
}

TEST_F(DiskViewerTest, Screenshot) {
  // The viewer after a search for the marker, with both tool windows open
  // (under Xvfb, VANTREL_UI_TEST_PLATFORM=xcb, the whole screen as well).
  viewer->MenuItemSettingsClick();
  viewer->MenuItemResultsClick();
  search->EditSearch->setText(kMarker);
  search->ButtonSearchClick();
  ofs->ListBoxOffsets->setCurrentRow(2);
  // The cursor's labels follow the chosen hit.
  EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), 524283);
  grid->setFocus();
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QTest::qWait(20);
  }
  uitest::saveScreenshot(viewer->grab().toImage(), "hexviewer_fat");
  const char* platform = std::getenv("VANTREL_UI_TEST_PLATFORM");
  if (platform && std::string(platform) == "xcb") {
    QTest::qWait(300);
    uitest::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "hexviewer_fat_screen");
  }
}

}  // namespace
}  // namespace vantrel
