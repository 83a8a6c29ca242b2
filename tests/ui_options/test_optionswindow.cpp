// The options dialog's window: the tree and its pages, the scan region's
// track bars coupled to byte offsets on a 1 TB sparse image, the lost-file
// size menu, the logging page, and pictures of every page.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>

#include "foundation/utils.h"
#include "optionstestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

constexpr int64_t kTB = int64_t{1} << 40;

class OptionsWindow : public OptionsTest {
 protected:
  std::vector<std::string> treeTexts() {
    std::vector<std::string> texts;
    for (int i = 0; i < form->TreeView1->topLevelItemCount(); ++i) {
      QTreeWidgetItem* root = form->TreeView1->topLevelItem(i);
      texts.push_back(ss(root->text(0)));
      for (int j = 0; j < root->childCount(); ++j) texts.push_back("  " + ss(root->child(j)->text(0)));
    }
    return texts;
  }
  std::string currentPage() { return ss(form->PageControlOptions->currentWidget()->objectName()); }
  void typeInto(TOffsetSpinEdit* spin, const QString& text) {
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, text);
  }
  QAction* menuItem(const char* name) { return form->PopupMenuRawSizes->findChild<QAction*>(name); }
};

TEST_F(OptionsWindow, TreeListsTheVisiblePagesAndCtrlAShowsAll) {
  EXPECT_EQ(treeTexts(), (std::vector<std::string>{"Recovery", "  File types", "  Scan region", "  Scan options",
                                                   "  Advanced scan options", "  Wiping", "  Bad blocks", "General",
                                                   "  Logging", "  View"}));
  form->show();
  EXPECT_EQ(currentPage(), "TabSheetFileTypes");
  form->TreeView1->setCurrentItem(form->TreeView1->topLevelItem(1)->child(1));
  EXPECT_EQ(currentPage(), "TabSheetViewOpt");
  form->TreeView1->setFocus();
  QTest::keyClick(form->TreeView1, Qt::Key_A, Qt::ControlModifier);
  const std::vector<std::string> all = treeTexts();
  EXPECT_EQ(all.size(), 12u);
  EXPECT_NE(std::find(all.begin(), all.end(), "  Image files"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "  Database"), all.end());
}

TEST_F(OptionsWindow, VisibilityKeysAndThePageToShow) {
  form.reset();
  config->writeValue("optionsform", "show_recovery_options", false);
  config->writeValue("optionsform", "TabSheetViewOptVisible", false);
  config->writeValue("optionsform", "LabelEnabledFileTypesCount_visible", false);
  form = std::make_unique<TOptionsForm>();
  form->setRecoveryEngine(engine.get());
  EXPECT_EQ(treeTexts(), (std::vector<std::string>{"General", "  Logging"}));
  form->show();
  EXPECT_EQ(currentPage(), "TabSheetLogging");
  EXPECT_FALSE(form->LabelEnabledFileTypesCount->isVisibleTo(form.get()));
  form->hide();
  QTreeWidgetItem* selected = form->TreeView1->currentItem();
  form->pageToShow = form->pageByName("TabSheetScanOptions");
  ASSERT_NE(form->pageToShow, nullptr);
  form->show();
  EXPECT_EQ(currentPage(), "TabSheetScanOptions");
  EXPECT_EQ(form->TreeView1->currentItem(), selected);
}

// With a 1 TB source, the track bars and the offsets follow each other; the
// range reaches the engine on OK only when start <= stop.
TEST_F(OptionsWindow, ScanRegionTrackBarsAndOffsetsOnATerabyteDisk) {
  useSparseDisk(kTB);
  form->show();
  EXPECT_EQ(form->SpinEditStart->value(), 0);
  EXPECT_EQ(form->SpinEditStop->value(), kTB);  // the engine's whole-disk range
  EXPECT_EQ(form->SpinEditStop->maximum(), kTB);

  form->TrackBarScanRegionStart->setValue(50);
  EXPECT_EQ(form->SpinEditStart->value(), kTB / 2);
  EXPECT_EQ(ss(form->LabelScanRegionStartValue->text()), "50% / " + FormatSize(kTB / 2));
  // A position whose offset is no whole byte stays where it was put.
  form->TrackBarScanRegionStart->setValue(33);
  EXPECT_EQ(form->TrackBarScanRegionStart->value(), 33);
  EXPECT_EQ(form->SpinEditStart->value(), kTB * 33 / 100);

  // Typing an offset moves the track bar without writing the offset back.
  QLineEdit* edit = form->SpinEditStart->findChild<QLineEdit*>();
  typeInto(form->SpinEditStart, QString::number(kTB / 4 + 12345));
  EXPECT_EQ(form->SpinEditStart->value(), kTB / 4 + 12345);
  EXPECT_EQ(form->TrackBarScanRegionStart->value(), 25);
  EXPECT_EQ(edit->text(), QString::number(kTB / 4 + 12345));
  EXPECT_EQ(ss(form->LabelScanRegionStartValue->text()), "25% / " + FormatSize(kTB / 4 + 12345));

  form->TrackBarScanRegionStop->setValue(90);
  form->BitBtnOkClick();
  EXPECT_EQ(engine->FScanParams->scanRangeStart, kTB / 4 + 12345);
  EXPECT_EQ(engine->FScanParams->scanRangeEnd, kTB * 90 / 100);

  // Start after stop: the engine keeps its range.
  form->show();
  form->SpinEditStart->setValue(5000);
  form->SpinEditStop->setValue(4000);
  form->BitBtnOkClick();
  EXPECT_EQ(engine->FScanParams->scanRangeStart, kTB / 4 + 12345);
  EXPECT_EQ(engine->FScanParams->scanRangeEnd, kTB * 90 / 100);
}

// Offsets shown for one disk never reach another one selected since.
TEST_F(OptionsWindow, ARangeChosenForOneDiskStaysWithIt) {
  useSparseDisk(kTB);
  form->show();
  form->TrackBarScanRegionStart->setValue(50);
  form->BitBtnOkClick();
  ASSERT_EQ(engine->FScanParams->scanRangeStart, kTB / 2);
  const std::string other = root + "/other.img";
  { std::ofstream(other, std::ios::binary); }
  std::filesystem::resize_file(other, 1 << 30);
  TRawFileDisk second(other, 512);
  engine->setDisk(&second);
  const int64_t start = engine->FScanParams->scanRangeStart;
  const int64_t end = engine->FScanParams->scanRangeEnd;
  form->setAskDeleteResumeData(!form->CheckAskDeleteResumeData->isChecked());  // applies the settings
  EXPECT_EQ(engine->FScanParams->scanRangeStart, start);
  EXPECT_EQ(engine->FScanParams->scanRangeEnd, end);
  form->show();
  EXPECT_EQ(form->SpinEditStart->value(), start);
  EXPECT_EQ(form->SpinEditStop->maximum(), int64_t{1} << 30);
  form->BitBtnCancelClick();

  // Nor do they come back with the disk they were shown for: selecting it
  // again made its range whole, and that is what a scan of it covers.
  form->show();
  form->TrackBarScanRegionStart->setValue(50);
  form->BitBtnOkClick();
  ASSERT_EQ(engine->FScanParams->scanRangeStart, int64_t{1} << 29);
  engine->setDisk(disk.get());
  engine->setDisk(&second);
  ASSERT_EQ(engine->FScanParams->scanRangeStart, 0);
  form->setAskDeleteResumeData(!form->CheckAskDeleteResumeData->isChecked());
  EXPECT_EQ(engine->FScanParams->scanRangeStart, 0);
  EXPECT_EQ(engine->FScanParams->scanRangeEnd, int64_t{1} << 30);
  engine->setDisk(nullptr);
}

// The offsets of a larger disk selected after a smaller one was shown are
// not held to the smaller disk's size: OK hands over the whole larger disk.
TEST_F(OptionsWindow, ALargerDiskAfterASmallerOneKeepsItsWholeRange) {
  const std::string small = root + "/small.img";
  { std::ofstream(small, std::ios::binary); }
  std::filesystem::resize_file(small, 1 << 30);
  TRawFileDisk first(small, 512);
  engine->setDisk(&first);
  form->show();
  EXPECT_EQ(form->SpinEditStop->value(), int64_t{1} << 30);
  form->BitBtnCancelClick();

  useSparseDisk(kTB);
  ASSERT_EQ(engine->FScanParams->scanRangeEnd, kTB);
  form->show();
  EXPECT_EQ(form->SpinEditStart->value(), 0);
  EXPECT_EQ(form->SpinEditStop->value(), kTB);
  EXPECT_EQ(form->TrackBarScanRegionStop->value(), 100);
  form->BitBtnOkClick();
  EXPECT_EQ(engine->FScanParams->scanRangeStart, 0);
  EXPECT_EQ(engine->FScanParams->scanRangeEnd, kTB);

  // A part range chosen on the larger disk is shown as chosen when the
  // dialog comes back after the smaller disk was shown in between.
  form->show();
  form->TrackBarScanRegionStart->setValue(75);
  form->BitBtnOkClick();
  engine->setDisk(&first);
  form->show();
  form->BitBtnCancelClick();
  engine->setDisk(disk.get());
  form->show();
  EXPECT_EQ(form->SpinEditStop->value(), kTB);
  form->BitBtnCancelClick();
  engine->setDisk(nullptr);
}

TEST_F(OptionsWindow, WithoutDiskTheScanRegionShowsPercentOnly) {
  config->writeValue("optionsform", "scanRegionStartPercent", "10");
  form->show();
  EXPECT_EQ(form->TrackBarScanRegionStart->value(), 10);
  EXPECT_EQ(form->LabelScanRegionStartValue->text(), "10%");
  EXPECT_EQ(form->SpinEditStart->value(), 0);
}

TEST_F(OptionsWindow, SizeMenuSetsTheFocusedEditAndTypingTicksUserDefined) {
  form->show();
  EXPECT_TRUE(form->MenuItemUserDef->isChecked());
  // Pointing at the maximum edit makes it the one the menu acts on.
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(form->SpinEditMaxLostFileSize, &move);
  menuItem("MenuItem64MB")->trigger();
  EXPECT_EQ(form->SpinEditMaxLostFileSize->value(), 67108864);
  EXPECT_TRUE(menuItem("MenuItem64MB")->isChecked());
  EXPECT_FALSE(form->MenuItemUserDef->isChecked());
  EXPECT_EQ(ss(form->LabelRawMax->text()), "Largest file: 64.00Mb");
  EXPECT_EQ(form->SpinEditMinLostFileSize->value(), 0);

  typeInto(form->SpinEditMaxLostFileSize, "1000");
  EXPECT_EQ(form->SpinEditMaxLostFileSize->value(), 1000);
  EXPECT_TRUE(form->MenuItemUserDef->isChecked());
  EXPECT_FALSE(menuItem("MenuItem64MB")->isChecked());

  QApplication::sendEvent(form->SpinEditMinLostFileSize, &move);
  menuItem("MenuItem64GB")->trigger();
  EXPECT_EQ(form->SpinEditMinLostFileSize->value(), 68719476736);
  EXPECT_EQ(form->SpinEditMaxLostFileSize->value(), 1000);
  form->BitBtnOkClick();
  EXPECT_EQ(engine->FScanParams->MinLostFileSize, 68719476736);
  EXPECT_EQ(engine->FScanParams->MaxLostFileSize, 1000);
}

// Sizes and offsets keep every digit up to 2^60, where a double would keep every 256th value.
TEST_F(OptionsWindow, SizeEditsHoldExactLargeValuesAndStopAtTheirLimits) {
  TOffsetSpinEdit* spin = form->SpinEditMaxLostFileSize;
  int changes = 0;
  QObject::connect(spin, &TOffsetSpinEdit::valueChanged, [&] { ++changes; });
  spin->setValue((int64_t{1} << 60) - 1);
  EXPECT_EQ(spin->value(), (int64_t{1} << 60) - 1);
  spin->setValue((int64_t{1} << 60) - 1);
  EXPECT_EQ(changes, 1);  // the same value again fires nothing
  spin->stepBy(1);
  EXPECT_EQ(spin->value(), int64_t{1} << 60);  // the step stops at the maximum
  spin->stepBy(-3);
  EXPECT_EQ(spin->value(), (int64_t{1} << 60) - 3 * 1024);
  spin->setValue(-1);
  EXPECT_EQ(spin->value(), 0);
  config->writeValue("optionsform", "MaxLostFileSize", std::to_string((int64_t{1} << 60) - 7));
  form->LoadOptionsFromConfig();
  form->ApplyOptionsToEngine();
  EXPECT_EQ(engine->FScanParams->MaxLostFileSize, (int64_t{1} << 60) - 7);
}

TEST_F(OptionsWindow, LoggingPageShowsTheLevelAndHelpCallsTheHandler) {
  GetLogger()->setLogLevel(TLogLevel::INFO);
  int help = 0;
  form->OnHelp = [&] { ++help; };
  form->show();
  EXPECT_EQ(form->ComboBoxLogLevel->currentText(), "INFO");
  form->BitBtnHelpClick();
  EXPECT_EQ(help, 1);
  EXPECT_TRUE(form->isVisible());
  form->ComboBoxLogLevel->setCurrentIndex(5);
  form->BitBtnOkClick();
  EXPECT_EQ(GetLogger()->level(), TLogLevel::DEBUG);
}

TEST_F(OptionsWindow, DatabaseFolderOnlyTakesAnExistingFolder) {
  std::string answer = root + "/missing";
  form->selectDirectoryDialog = [&](const std::string&) { return answer; };
  form->ButtonSelectFolderClick();
  EXPECT_EQ(form->EditDBFolder->text(), "");
  answer = root;
  form->ButtonSelectFolderClick();
  EXPECT_EQ(ss(form->EditDBFolder->text()), root);
}

// Pictures of every page, with a 1 TB source disk and bad blocks listed.
TEST_F(OptionsWindow, ScreenshotsOfEveryPage) {
  TDisk* d = useSparseDisk(kTB);
  d->getBaseDisk()->getBadBlockMan().addEntry(100, 299);
  d->getBaseDisk()->getBadBlockMan().addEntry(4096, 4100);
  form->show();
  form->ShowAllPages();
  form->TrackBarScanRegionStart->setValue(25);
  form->TrackBarScanRegionStop->setValue(80);
  waitFor([] { return false; }, 100);
  for (int i = 0; i < form->TreeView1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* root = form->TreeView1->topLevelItem(i);
    for (int j = 0; j < root->childCount(); ++j) {
      form->TreeView1->setCurrentItem(root->child(j));
      waitFor([] { return false; }, 50);
      saveScreenshot(form->grab().toImage(), "options_" + currentPage());
    }
  }
}

}  // namespace
