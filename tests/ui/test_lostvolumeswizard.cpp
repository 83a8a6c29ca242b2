// The lost-volume search as a user walks it through the wizard: a disk image
// whose partition table was wiped (tests/fixtures/lost_volumes_disk.sh) lies
// in the program's test root, every reader is registered as the program
// registers them; the whole disk is chosen, the lost-volume scenario, the
// summary, and Continue runs the search from there. The volumes found show
// under the disk in the source tree, where sfdisk put them; one is opened,
// browsed and saved from.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "fs/readermodules.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"
#include "ui/main/chooser.h"
#include "ui/main/progressfrm.h"
#include "ui/wizard/volumetreelist.h"
#include "wizardroadtest.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

const std::string& lostFixtureDir(std::string& failure) {
  static std::string error;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      sourceDir() + "/tests/fixtures/lost_volumes_disk.sh", "lostvolumes", error);
  failure = error;
  return dir;
}

class LostVolumesWizard : public WizardRoadTest {
 protected:
  void beforeWindow() override {
    std::string failure;
    fixtures = lostFixtureDir(failure);
    ASSERT_FALSE(fixtures.empty()) << failure;
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    std::string out;
    for (const char* name : {"mbr.img", "mbr-listed.img"})
      ASSERT_EQ(vantrel::testing::runProgram({"cp", "--sparse=always", fixtures + "/" + name, images + "/" + name}, out),
                0)
          << out;
    // The program's own scenario defaults: a lost-volume search looks for every file system it reads.
    startAsTheProgramDoes();
  }
  void select(QTreeWidgetItem* row) {
    ASSERT_NE(row, nullptr);
    window->sourceTree()->setCurrentItem(row);
    row->setSelected(true);
  }
  void chooseTag(int tag) {
    TChooser* chooser = window->scenarioChooser();
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == tag) return chooser->setSelected(chooser->getItem(i));
    ADD_FAILURE() << "no scenario with tag " << tag;
  }
  // The rows under the image's row: (first block, blocks, lost, type column, picture).
  std::vector<std::tuple<int64_t, int64_t, bool, std::string, int>> foundRows(const std::string& file) {
    std::vector<std::tuple<int64_t, int64_t, bool, std::string, int>> rows;
    QTreeWidgetItem* row = imageRow(file);
    if (!row) return rows;
    for (int i = 0; i < row->childCount(); ++i) {
      auto* p = dynamic_cast<TPartition*>(TVolumeTreeList::getTreeItemDisk(row->child(i)));
      if (!p) continue;
      rows.emplace_back(p->firstBlock, p->lastBlock - p->firstBlock + 1, p->isLost(), ss(row->child(i)->text(1)),
                        TVolumeTreeList::rowPicture(row->child(i)));
    }
    return rows;
  }

  // What the file list shows below the folder: path, folder flag and size.
  void walk(TVolumeItem* folder, const std::string& path, std::map<std::string, std::pair<bool, int64_t>>& out,
            int depth = 0) {
    // As the views do: the folder tree reads a folder's children when it
    // is asked for them, then the file list shows them.
    if (window->treeModel()) window->treeModel()->getChildCount(folder);
    TVolumeTableModel table(engine, nullptr, folder);
    for (int32_t row = 0; row < table.getRowCount(); ++row) {
      auto* item = dynamic_cast<TVolumeItem*>(table.getItem(row));
      if (!item) continue;
      out[path + item->getName()] = {item->isContainer(), item->isContainer() ? -1 : item->getFileSize()};
      if (item->isContainer() && depth < 8) walk(item, path + item->getName() + "/", out, depth + 1);
    }
  }

  // From the source page (or the welcome page): the whole disk, the
  // lost-volume scenario, the summary naming every file system, and Continue:
  // the search runs and the source page is back.
  void search(const std::string& file) {
    if (pageName() == "TabSheetWizardWelcome") press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
    ASSERT_NO_FATAL_FAILURE(select(imageRow(file)));
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardScenario");
    chooseTag(3);
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardCheck");
    EXPECT_EQ(ss(window->findChild<QLabel*>("LabelSearchedFileSystems")->text()),
              "FAT, HFS, ISO, NTFS, EXT2/3/4, XFS, Reiser, ExFAT, ReFS, UFS, JFS, ZFS");
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  }
  // No ERROR or WARNING line since the search started (the machine's own
  // disks, which a test may not open, are no part of it).
  void expectCleanSearchLog() {
    bool searching = false;
    for (const auto& [level, text] : log.lines()) {
      if (text.find("updateWizardPageContents volume scan") != std::string::npos) searching = true;
      if (searching && (level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
          text.find("Cannot find resource (dezud") == std::string::npos)
        ADD_FAILURE() << text;
    }
    EXPECT_TRUE(searching);
  }
  std::vector<std::tuple<std::string, int64_t, int64_t>> layout(const std::string& name) {
    std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
    std::ifstream in(fixtures + "/" + name);
    std::string kind;
    int64_t first = 0, sectors = 0;
    while (in >> kind >> first >> sectors) rows.emplace_back(kind, first, sectors);
    return rows;
  }

  std::string fixtures;
};

// The whole road over the MBR disk whose table was zeroed: the search finds
// each volume where sfdisk put it, as large; each found volume opens with
// the tree The Sleuth Kit reads there (XFS: the folder its writer copied),
// files saved from one are byte-identical; a second search of the disk
// offers nothing twice; the source image is never changed, and the search
// logs no ERROR or WARNING.
TEST_F(LostVolumesWizard, FoundVolumesOpenBrowseAndSave) {
  const std::string image = root + "/testroot/images/mbr.img";
  vantrel::unixkit::ImageUnchanged unchanged(image);
  ASSERT_NO_FATAL_FAILURE(search("mbr.img"));
  EXPECT_EQ(ss(window->findChild<QLabel*>("LabelWizardHeaderTitle")->text()), translate("wiz_volume"));
  EXPECT_EQ(ss(window->findChild<QStackedWidget*>("PageControlWizardNavigation")->currentWidget()->objectName()),
            "TabSheetWizardNavigation");
  ASSERT_EQ(boxes.size(), 1u) << log.dump();
  EXPECT_EQ(boxes[0].text, translate("other_scanlostvolumes_finishedmsg"));

  std::vector<std::tuple<int64_t, int64_t, bool, std::string, int>> expected;
  std::map<int64_t, std::string> kinds;
  for (const auto& [kind, first, sectors] : layout("mbr.layout")) {
    expected.emplace_back(first, sectors, true, translate("vol_volume"), int(TVolumeTreeList::picVolumeLost));
    kinds[first] = kind;
  }
  const auto found = foundRows("mbr.img");
  ASSERT_EQ(found, expected);
  expectCleanSearchLog();
  saveScreenshot(window->grab().toImage(), "lostvolumes_found");
  // The results tree is not on screen here: nothing is being read for it.
  EXPECT_NE(window->statusPanelText(1), translate("other_waitForTreeExpanding"));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  const vantrel::unixkit::Tree written = vantrel::unixkit::manifestOfFolder(fixtures + "/tree");
  // The size a file was written with (ntfscp put two files of the folder at the top).
  auto writtenSize = [&written](const std::string& path) -> int64_t {
    for (const auto& [p, e] : written)
      if (p == path || std::filesystem::path(p).filename() == path) return e.size;
    return -2;
  };
  for (int i = 0; i < static_cast<int>(found.size()); ++i) {
    const int64_t first = std::get<0>(found[i]);
    SCOPED_TRACE(kinds[first] + " at " + std::to_string(first));
    ASSERT_NO_FATAL_FAILURE(select(imageRow("mbr.img")->child(i)));
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardScenario");
    chooseTag(0);
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardRecover");
    ASSERT_NE(engine->getRootItem(), nullptr) << log.dump();
    std::map<std::string, std::pair<bool, int64_t>> shown;
    walk(engine->getRootItem(), "", shown);
    // The names fls reads there (XFS: the folder its writer copied), the
    // sizes those files were written with.
    std::map<std::string, std::pair<bool, int64_t>> truth;
    if (kinds[first] == "xfs") {
      for (const auto& [path, e] : written) truth[path] = {e.folder, e.folder ? -1 : e.size};
    } else {
      for (const auto& [path, e] : vantrel::unixkit::flsTree(image, false, first))
        if (path[0] != '$' && path.find("(Volume Label Entry)") == std::string::npos)
          truth[path] = {e.folder, e.folder ? -1 : writtenSize(path)};
    }
    EXPECT_EQ(shown, truth);
    // Back to the source page: the found volumes are still listed, once each.
    for (int back = 0; back < 3; ++back) press("ActionGoBack");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
    EXPECT_EQ(foundRows("mbr.img"), expected);
  }

  // The files of the FAT32 volume, saved from its results, are the ones written to it.
  ASSERT_NO_FATAL_FAILURE(select(imageRow("mbr.img")->child(5)));
  press("ActionContinue");
  chooseTag(0);
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardRecover");
  const std::string dest = otherDeviceFolder("vantrel-lostsave");
  ASSERT_FALSE(dest.empty());
  window->saveFileDialog = [&](const std::string&, const std::string& name, const std::string&, const std::string&) {
    return dest + "/" + name;
  };
  // The main window is active again once the progress window has gone.
  window->activateWindow();
  QCoreApplication::processEvents();
  const QModelIndex top = nodes()->topNode();
  ASSERT_TRUE(top.isValid());
  tree()->scrollTo(top);
  QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, tree()->visualRect(top).center());
  press("ActionSave");
  // The volume saves as a folder named after its label.
  std::map<std::string, std::string> saved, originals{{"FATTHIRTY2", ""}};
  for (const auto& [path, e] : vantrel::unixkit::manifestOfFolder(dest)) saved[path] = e.sha256;
  for (const auto& [path, e] : written) originals["FATTHIRTY2/" + path] = e.sha256;
  EXPECT_EQ(saved, originals) << log.dump();
  vantrel::testing::removeTree(dest);

  // A second search of the same disk: the same volumes, none twice, no warning.
  for (int back = 0; back < 3; ++back) press("ActionGoBack");
  ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  boxes.clear();
  log.clear();
  ASSERT_NO_FATAL_FAILURE(search("mbr.img"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(foundRows("mbr.img"), expected);
  expectCleanSearchLog();
}

// A disk whose table is intact has no lost volume: the search ends with its
// message and offers none; its partitions stay as the table lists them.
TEST_F(LostVolumesWizard, ADiskWithItsTableHasNoLostVolume) {
  ASSERT_NO_FATAL_FAILURE(search("mbr-listed.img"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_scanlostvolumes_finishedmsg"));
  std::vector<std::tuple<int64_t, int64_t, bool, std::string, int>> expected;
  for (const auto& [kind, first, sectors] : layout("mbr.layout"))
    expected.emplace_back(first, sectors, false, translate("vol_volume"), int(TVolumeTreeList::picVolume));
  EXPECT_EQ(foundRows("mbr-listed.img"), expected);
  expectCleanSearchLog();
}

// Cancel in the progress window ends the search: the source page is back
// with its buttons, and the search runs whole when started again.
TEST_F(LostVolumesWizard, CancelEndsTheSearchAndASecondRunsWhole) {
  auto* timer = new QTimer(window.get());
  timer->setInterval(1);
  QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
    if (!window->progressForm()->isVisible()) return;
    timer->stop();
    window->progressForm()->findChild<QPushButton*>("BitBtnCancel")->click();
  });
  timer->start();
  ASSERT_NO_FATAL_FAILURE(search("mbr.img"));
  ASSERT_EQ(boxes.size(), 1u) << log.dump();
  EXPECT_EQ(boxes[0].text, translate("other_scan_cancelledmsg"));
  EXPECT_LT(foundRows("mbr.img").size(), layout("mbr.layout").size());
  EXPECT_EQ(ss(window->findChild<QStackedWidget*>("PageControlWizardNavigation")->currentWidget()->objectName()),
            "TabSheetWizardNavigation");
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
  boxes.clear();
  ASSERT_NO_FATAL_FAILURE(search("mbr.img"));
  EXPECT_EQ(foundRows("mbr.img").size(), layout("mbr.layout").size());
}

}  // namespace
