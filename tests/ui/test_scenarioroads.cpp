// The deleted-files and formatted-volume (lost files) scenarios as a user
// walks them through the wizard, every reader and the raw analyser registered
// as the program registers them: the image is chosen, the scenario, the
// summary, the scan runs, the results' top folder is saved into a folder, and
// Back leads to the disk list for the next scan of the same disk. The images:
// the NTFS volume ntfs-3g wrote and removed files from
// (tests/fixtures/ntfs_deleted_fixtures.sh), and the FAT32 volume formatted
// again over its files (tests/fixtures/carving_fixtures.sh).
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QStackedWidget>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "disk/imagedisk.h"
#include "fs/readermodules.h"
#include "rawscan/rawanalyser.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"
#include "wizardroadtest.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

const std::string& deletedNtfsDir(std::string& failure) {
  static std::string error;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      sourceDir() + "/tests/fixtures/ntfs_deleted_fixtures.sh", "ntfs_deleted_fixtures", error);
  failure = error;
  return dir;
}

class ScenarioRoads : public WizardRoadTest {
 protected:
  void beforeWindow() override {
    std::string failure;
    const std::string& fixtures = deletedNtfsDir(failure);
    ASSERT_FALSE(fixtures.empty()) << failure;
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    image = images + "/del.img";
    std::filesystem::copy_file(fixtures + "/del.img", image);
    // The pictures, archives and documents of carving_fixtures.sh, copied
    // onto a FAT32 volume that was then formatted again.
    static std::string carvingError;
    static const std::string carving = vantrel::testing::buildFixturesOnce(
        sourceDir() + "/tests/fixtures/carving_fixtures.sh", "carving", carvingError);
    ASSERT_FALSE(carving.empty()) << carvingError;
    carvingSources = carving + "/sources";
    carvingManifest = carving + "/fat32.manifest";
    reformatted = images + "/fat32.img";
    std::filesystem::copy_file(carving + "/fat32.img", reformatted);
    // As the program starts: its readers, the raw analyser, the shipped scenario defaults.
    startAsTheProgramDoes();
    raw::registerFS();
  }
  // From the disk list (or the welcome page) through the scenario and the
  // summary to the results, which the scan has filled.
  void scan(int tag, const std::string& path, const std::string& searched, bool byContents = false) {
    if (pageName() == "TabSheetWizardWelcome") press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
    QTreeWidgetItem* row = imageRow(path);
    ASSERT_NE(row, nullptr);
    window->sourceTree()->setCurrentItem(row);
    row->setSelected(true);
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardScenario");
    TChooser* chooser = window->scenarioChooser();
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == tag) chooser->setSelected(chooser->getItem(i));
    ASSERT_EQ(chooser->fSelected->Tag, tag);
    auto* contents = window->findChild<QCheckBox*>("CheckBoxScenarioRAW");
    ASSERT_TRUE(contents->isVisible() && contents->isEnabled());
    contents->setChecked(byContents);
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardCheck");
    EXPECT_EQ(ss(window->findChild<QLabel*>("LabelSearchedFileSystems")->text()), searched);
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardRecover");
  }
  // The files of the volume as The Sleuth Kit reads them (deleted ones only,
  // or all), with icat's bytes, under the folder prefix.
  std::map<std::string, std::string> oracle(bool deletedOnly, const std::string& prefix) {
    std::map<std::string, std::string> files;
    std::istringstream lines(vantrel::unixkit::toolOutput({"fls", "-r", "-p", image}));
    for (std::string line; std::getline(lines, line);) {
      // "r/r 68-128-2:\ta/top.txt", "-/r * 70-128-2:\ta/b/gone.bin" (a file by its inode's type)
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.size() < 3 || line[2] != 'r') continue;
      const bool deleted = line.find(" * ") < tab;
      const std::string path = line.substr(tab + 1);
      if (path[0] == '$' || (deletedOnly && !deleted)) continue;
      const size_t number = line.rfind(' ', tab) + 1;
      const std::string inode = line.substr(number, line.find('-', number) - number);
      files[prefix + path] = vantrel::unixkit::sha256Of(vantrel::unixkit::toolOutput({"icat", image, inode}));
    }
    return files;
  }

  // The main window is active again once the progress window has gone; a
  // click on the results' top folder and Save: the sha256 of each file
  // written, by path, and the save's final message.
  std::map<std::string, std::string> saveTop(std::string& message) {
    std::map<std::string, std::string> saved;
    const std::string dest = otherDeviceFolder("vantrel-roads");
    EXPECT_FALSE(dest.empty());
    if (dest.empty()) return saved;
    window->saveFileDialog = [&](const std::string&, const std::string& name, const std::string&,
                                 const std::string&) { return dest + "/" + name; };
    window->activateWindow();
    QCoreApplication::processEvents();
    const QModelIndex top = nodes()->topNode();
    EXPECT_TRUE(top.isValid());
    tree()->scrollTo(top);
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, tree()->visualRect(top).center());
    boxes.clear();
    window->action("ActionSave")->trigger();
    for (const auto& [path, e] : vantrel::unixkit::manifestOfFolder(dest))
      if (!e.folder) saved[path] = e.sha256;
    EXPECT_EQ(boxes.size(), 1u);
    message = boxes.empty() ? "" : boxes[0].text;
    vantrel::testing::removeTree(dest);
    return saved;
  }

  std::string image, reformatted, carvingSources, carvingManifest;
};

// Each scenario's road to the end and back: the results hold what fls reads
// (the deleted files; for a formatted volume every file, with the folder
// named by the volume's label), saved byte for byte as icat reads them; the
// final message counts the files written; Back leads to the disk list, where
// the next scan of the same disk starts. The image stays unchanged and no
// ERROR or WARNING is logged.
TEST_F(ScenarioRoads, EachScenarioSavesWhatTheVolumeHolds) {
  vantrel::unixkit::ImageUnchanged unchanged(image);
  struct Road {
    int tag;
    std::string finished;
    bool deletedOnly;
    std::string folder;
    std::string searched;  // the summary's file systems: the one that mounts, or every one
  };
  const Road roads[] = {
      {1, "The search for deleted files has finished.", true, "Deleted/NTFS_deleted/", "NTFS"},
      {2, "The search for lost files has finished.", false, "Lost/DELTEST/",
       "FAT, HFS, ISO, NTFS, EXT2/3/4, XFS, Reiser, ExFAT, ReFS, UFS, JFS, ZFS"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.tag);
    boxes.clear();
    log.clear();
    ASSERT_NO_FATAL_FAILURE(scan(road.tag, image, road.searched));
    ASSERT_EQ(boxes.size(), 1u) << log.dump();
    EXPECT_EQ(boxes[0].text, road.finished);

    std::string message;
    const auto saved = saveTop(message);
    const auto truth = oracle(road.deletedOnly, road.folder);
    EXPECT_EQ(saved, truth) << log.dump();
    EXPECT_EQ(message, "Saving finished: " + std::to_string(truth.size()) + " items were saved.");
    for (const auto& [level, text] : log.lines())
      if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) ADD_FAILURE() << text;

    for (const char* page : {"TabSheetWizardCheck", "TabSheetWizardScenario", "TabSheetWizardSelectVolume"}) {
      press("ActionGoBack");
      EXPECT_EQ(pageName(), page);
    }
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  }
}

// A formatted volume searched by its files' contents as well: every file
// copied onto the volume before mkfs.fat formatted it again is found and
// saved byte for byte; the summary names the search by contents.
TEST_F(ScenarioRoads, AFormattedVolumeSearchedByContentsGivesBackItsFiles) {
  vantrel::unixkit::ImageUnchanged unchanged(reformatted);
  ASSERT_NO_FATAL_FAILURE(
      scan(2, reformatted, "FAT, HFS, ISO, NTFS, EXT2/3/4, Raw, XFS, Reiser, ExFAT, ReFS, UFS, JFS, ZFS", true));
  ASSERT_EQ(boxes.size(), 1u) << log.dump();
  EXPECT_EQ(boxes[0].text, "The search for lost files has finished.");
  std::string message;
  std::set<std::string> found;
  for (const auto& [path, sha] : saveTop(message)) found.insert(sha);
  std::ifstream manifest(carvingManifest);
  int sources = 0;
  for (std::string line; std::getline(manifest, line); ++sources) {
    const std::string name = line.substr(0, line.find('\t'));
    EXPECT_EQ(found.count(vantrel::unixkit::fileSha256(carvingSources + "/" + name)), 1u) << name << log.dump();
  }
  EXPECT_GT(sources, 0);
}

}  // namespace
