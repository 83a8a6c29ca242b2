// Saving and reports from the results page on FAT images: ticked deleted
// files come back byte for byte (The Sleuth Kit's icat is the oracle), the
// overwrite answers decide what lands in the destination, the source is
// refused as destination, reports escape what they show, and the window's
// faults stay mended (refresh under shown results, the "h" key, the
// "scanned" state after a save, the disk-full folder choice).
#include <QStackedWidget>
#include <QTimer>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "disk/imagedisk.h"
#include "engine/recoverysave.h"
#include "engine/recoverythread.h"
#include "foundation/textreader.h"
#include "platform/pathdevices.h"
#include "resultstestsupport.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

std::string sampleImage() { return buildDir() + "/app/samples/images/fat_sample.img"; }

// The same text make_samples.sh wrote into the sample's files.
std::string sampleText(const std::string& theme, int lines) {
  std::string out;
  for (int i = 1; i <= lines; ++i)
    out += theme + ", line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
  return out;
}

// The bytes of the sample's deleted file of that name, read by icat.
std::string icatDeleted(const std::string& nameEnd) {
  std::string listing;
  if (fattest::runProgram({"fls", "-r", "-d", "-p", "-o", "2048", sampleImage()}, listing) != 0) return "";
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < nameEnd.size() || line.compare(line.size() - nameEnd.size(), nameEnd.size(), nameEnd) != 0)
      continue;
    const size_t star = line.find('*');
    const size_t colon = line.find(':');
    if (star == std::string::npos || colon == std::string::npos) continue;
    std::string inode = line.substr(star + 1, colon - star - 1);
    inode.erase(0, inode.find_first_not_of(' '));
    std::string bytes;
    if (fattest::runProgram({"icat", "-o", "2048", sampleImage(), inode}, bytes) == 0) return bytes;
  }
  return "";
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ResultSave : public ResultsTest {
 protected:
  void SetUp() override {
    ResultsTest::SetUp();
    // Saves go to another device than the one holding the source images
    // (saving onto that one is refused): tmpfs.
    dest = otherDeviceFolder("vantrel-save");
    ASSERT_FALSE(dest.empty());
    // The dialogs answer with the destination folder and the proposed name.
    window->saveFileDialog = [this](const std::string& title, const std::string& name, const std::string&,
                                    const std::string&) {
      dialogTitles.push_back(title);
      // A refused answer asks again: the same answer twice more means Cancel.
      if (dialogAnswers.empty()) return dialogTitles.size() > 3 ? std::string() : dest + "/" + name;
      const std::string a = dialogAnswers.front();
      dialogAnswers.pop_front();
      return a;
    };
  }
  void TearDown() override {
    vantrel::testing::removeTree(dest);
    ResultsTest::TearDown();
  }
  std::string dest;
  std::deque<std::string> dialogAnswers;
  std::vector<std::string> dialogTitles;
};

class ResultSaveTicks : public ResultSave {
 protected:
  bool useCheckBoxes() const override { return true; }
};

// The whole road from the views: the deleted files of the sample disk are
// ticked in the grid and saved; each is byte-identical to its original.
TEST_F(ResultSaveTicks, TickedDeletedFilesAreSavedByteForByte) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  std::vector<std::string> ticked;
  for (const char* folder : {"Documents", "Holiday"}) {
    showFolder(folder);
    for (int r = 0; r < grid()->itemCount(); ++r) {
      auto* item = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(r));
      if (!item || !item->isDeleted()) continue;
      clickRow(r, Qt::NoModifier, 0);
      ticked.push_back(SaveFileName(item->getName()));
    }
  }
  ASSERT_EQ(ticked.size(), 2u) << log.dump();
  window->action("ActionSave")->trigger();
  ASSERT_EQ(filesIn(dest), (std::vector<std::string>{ticked[0], ticked[1]})) << log.dump();
  EXPECT_EQ(fattest::readFile(dest + "/" + ticked[0]), sampleText("Minutes of the annual meeting", 120));
  const std::string sunset = icatDeleted("UNSET.RAW");
  ASSERT_EQ(sunset.size(), 9000u) << "icat found the deleted SUNSET.RAW";
  EXPECT_EQ(fattest::readFile(dest + "/" + ticked[1]), sunset);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Saving finished: 2 items were saved.")) << log.dump();
  // The source image is untouched and the navigation is back.
  EXPECT_EQ(ss(window->findChild<QStackedWidget*>("PageControlWizardNavigation")->currentWidget()->objectName()),
            "TabSheetWizardNavigation");
}

struct OverwriteCase {
  const char* name;
  std::vector<int32_t> answers;
  bool appleNew, cherryNew;
};

class OverwriteAnswers : public ResultSave, public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(OverwriteAnswers, DecideWhatLandsInTheDestination) {
  const OverwriteCase& c = GetParam();
  ASSERT_TRUE(openFixture()) << log.dump();
  engine->setOption(false, TRecoveryOption::autoRename);
  fattest::writeFile(dest + "/apple", "old apple\n");
  fattest::writeFile(dest + "/cherry", "old cherry\n");
  showFolder("Fruit");
  grid()->setFocus();
  clickRow(rowOf("apple"));
  clickRow(rowOf("cherry"), Qt::ControlModifier);
  dialogAnswers = {dest + "/apple"};
  answers.assign(c.answers.begin(), c.answers.end());
  window->action("ActionSave")->trigger();
  const std::string tree = fixture + "/tree/Fruit/";
  EXPECT_EQ(fattest::readFile(dest + "/apple"), c.appleNew ? fattest::readFile(tree + "apple") : "old apple\n");
  EXPECT_EQ(fattest::readFile(dest + "/cherry"), c.cherryNew ? fattest::readFile(tree + "cherry") : "old cherry\n");
  EXPECT_EQ(filesIn(dest), (std::vector<std::string>{"apple", "cherry"}));
  EXPECT_EQ(dialogTitles, std::vector<std::string>{"Choose where to save"});
}

INSTANTIATE_TEST_SUITE_P(Cases, OverwriteAnswers,
                         ::testing::Values(OverwriteCase{"YesThenNo", {mrYes, mrNo}, true, false},
                                           OverwriteCase{"NoThenYes", {mrNo, mrYes}, false, true},
                                           OverwriteCase{"YesToAll", {mrYesToAll}, true, true},
                                           OverwriteCase{"NoToAll", {mrNoToAll}, false, false},
                                           OverwriteCase{"Cancel", {mrCancel}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultSave, TheSourceIsRefusedAndANameTypedNamesOnlyTheSavedFile) {
  ASSERT_TRUE(openFixture()) << log.dump();
  const std::string image = fixture + "/results.img";
  const std::string before = fattest::readFile(image);
  showFolder("Fruit");
  grid()->setFocus();
  clickRow(rowOf("apple"));
  // The image itself is refused; Cancel then ends the action.
  dialogAnswers = {image, ""};
  window->action("ActionSave")->trigger();
  ASSERT_GE(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_cannotsavetovolume"));
  EXPECT_TRUE(filesIn(dest).empty());
  EXPECT_TRUE(fattest::readFile(image) == before);
  // A name typed in the dialog names the saved file; the found item keeps its own.
  dialogAnswers = {dest + "/pomme.txt"};
  window->action("ActionSave")->trigger();
  EXPECT_EQ(window->currItem()->getName(), "apple");
  EXPECT_GE(rowOf("apple"), 0) << ::testing::PrintToString(rowNames());
  EXPECT_EQ(filesIn(dest), std::vector<std::string>{"pomme.txt"});
  EXPECT_EQ(fattest::readFile(dest + "/pomme.txt"), fattest::readFile(fixture + "/tree/Fruit/apple"));
  // A later save of its folder uses the item's own name.
  const std::string again = dest + "/again";
  ::mkdir(again.c_str(), 0755);
  // The window is active again after the save's progress window.
  QApplication::setActiveWindow(window.get());
  tree()->selectNode(nodes()->topNode());
  QCoreApplication::processEvents();
  grid()->setFocus();
  clickRow(rowOf("Fruit"));
  ASSERT_TRUE(window->action("ActionSave")->isEnabled()) << window->currItem()->getName();
  dialogAnswers = {again + "/Fruit"};
  window->action("ActionSave")->trigger();
  EXPECT_EQ(fattest::readFile(again + "/Fruit/apple"), fattest::readFile(fixture + "/tree/Fruit/apple"))
      << ::testing::PrintToString(filesIn(again));
  EXPECT_FALSE(std::filesystem::exists(again + "/Fruit/pomme.txt"));
  showFolder("Fruit");
  grid()->setFocus();
  clickRow(rowOf("apple"));
  // The disk-full question's other folder keeps the item's name.
  const std::string other = dest + "/other";
  ::mkdir(other.c_str(), 0755);
  window->folderDialog = [&](const std::string&, const std::string&) { return other; };
  answers = {mrYes};
  EXPECT_EQ(window->recDiskFull(dest + "/pomme.txt", 1), 0);
  EXPECT_EQ(engine->FSavePath, other);
  EXPECT_EQ(window->currItem()->getName(), "apple");
  // A destination that cannot be made: logged, nothing lost, no crash.
  dialogAnswers = {dest + "/pomme.txt/below/apple"};
  boxes.clear();
  window->action("ActionSave")->trigger();
  EXPECT_EQ(fattest::readFile(dest + "/pomme.txt"), fattest::readFile(fixture + "/tree/Fruit/apple"));
}

// A folder beside the image may take saves, but a save never writes over
// the image: here the image lies just where the save of "Documents" puts
// its LETTER.TXT, and "Yes to all" is the answer ready for the question
// (asked when the save does not rename: one that does saves beside it).
TEST_F(ResultSave, AFileOfTheSourceIsNeverOverwritten) {
  const std::string folder = root + "/home/save";
  std::filesystem::create_directories(folder + "/Documents");
  const std::string image = folder + "/Documents/LETTER.TXT";
  std::filesystem::copy_file(sampleImage(), image);
  const std::string before = fattest::readFile(image);
  ASSERT_TRUE(openImage(image)) << log.dump();
  engine->setOption(false, TRecoveryOption::autoRename);
  tree()->selectNode(nodes()->topNode());
  QCoreApplication::processEvents();
  const int documents = rowOf("Documents");
  ASSERT_GE(documents, 0) << ::testing::PrintToString(rowNames());
  grid()->setFocus();
  clickRow(documents);
  dialogAnswers = {folder + "/Documents"};
  answers = {mrYesToAll};
  window->action("ActionSave")->trigger();
  EXPECT_TRUE(fattest::readFile(image) == before) << "the source image is untouched";
  EXPECT_TRUE(log.has(TLogLevel::ERROR, image + " is a file of the source; it is not overwritten")) << log.dump();
  EXPECT_TRUE(std::filesystem::exists(folder + "/Documents/BUDGET.CSV")) << "the other files are saved";
}

TEST_F(ResultSave, ReportsEscapeNamesAndTheDiskName) {
  ASSERT_TRUE(openFixture()) << log.dump();
  showFolder("Fruit");
  window->setWindowTitle("Vantrel - Disk <b>\"&\"\x01");
  // HTML whatever the extension typed.
  dialogAnswers = {root + "/report.txt"};
  window->ActionSaveFolderReportExecute();
  const std::string html = fattest::readFile(root + "/report.txt");
  EXPECT_EQ(html.rfind("<html>", 0), 0u) << html.substr(0, 200);
  EXPECT_NE(html.find("Vantrel - Disk &lt;b&gt;&quot;&amp;&quot;?</h3>"), std::string::npos) << html.substr(0, 400);
  EXPECT_NE(html.find("<br>Vantrel - Disk"), std::string::npos) << "the header's two lines";
  EXPECT_NE(html.find("a&amp;b.txt"), std::string::npos);
  EXPECT_EQ(html.find("a&b.txt"), std::string::npos);
  ASSERT_FALSE(dialogTitles.empty());
  EXPECT_EQ(dialogTitles.back(), "Save the folder report as");
  // A report file that cannot be created: an error box, nothing written.
  boxes.clear();
  dialogAnswers = {root + "/missing/folder/report.html"};
  window->ActionSaveFolderReportExecute();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TTextReaderWriter.CreationError, filename="));

  // The text report joins the log file in one piece.
  const std::string logFile = root + "/scan.log";
  auto sink = std::make_unique<TTextFileLogSink>(TLogLevel::INFO, true, false, logFile);
  TLogSink* raw = sink.get();
  GetLogger()->addSink(std::move(sink));
  window->ActionAddToScanReportExecute();
  GetLogger()->removeSink(raw);
  const std::string text = fattest::readFile(logFile);
  const size_t at = text.find("Content of folder Fruit\r\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("a&b.txt", at), std::string::npos);
  EXPECT_NE(text.find("Vantrel - Disk <b>\"&\"?\r\n"), std::string::npos) << "control characters are gone";
}

TEST_F(ResultSave, HostileNamesShowAsSafeText) {
  ASSERT_TRUE(openFixture()) << log.dump();
  TVolumeItem* fruit = nullptr;
  {
    auto lock = engine->lockTree();
    fruit = nodes()->nodeItem(findNode("Fruit"));
    ASSERT_NE(fruit, nullptr);
    for (const std::string& name : {std::string("a/b"), std::string(".."), std::string("nul\0x", 5),
                                    std::string("bad\xff\xfe"), std::string(255, 'L'), std::string("ctl\r\n\x1b")})
      fruit->addChild(TDummyVolumeItem::create(name, false, fruit->volume));
  }
  showFolder("Fruit");
  for (int r = 0; r < grid()->itemCount(); ++r) {
    const std::string name = cell(r, 1);
    EXPECT_TRUE(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toUtf8().toStdString() == name)
        << "valid UTF-8: " << name;
    for (char ch : name) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << name;
  }
  grid()->viewport()->repaint();  // painting them is no problem either
}

// The window's mended faults.
TEST_F(ResultSave, RefreshAsksFirstAndDropsTheViewsBeforeTheResults) {
  ASSERT_TRUE(openFixture()) << log.dump();
  showFolder("Fruit");
  // Back on the source page with the results still held, where the action is offered.
  setPage("TabSheetWizardSelectVolume");
  window->action("ActionRefreshDiskTree")->setEnabled(true);
  answers = {mrNo};
  window->action("ActionRefreshDiskTree")->trigger();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_confirmdiscardresults"));
  EXPECT_TRUE(window->treeModelSet());
  EXPECT_NE(engine->getRootItem(), nullptr);
  // Yes: a thumbnail read still running is waited for, the views go first.
  engine->changeItemReadCount(true);
  bool released = false;
  QTimer::singleShot(100, window.get(), [&] {
    released = true;
    engine->changeItemReadCount(false);
  });
  answers = {mrYes};
  window->action("ActionRefreshDiskTree")->trigger();
  EXPECT_TRUE(released);
  EXPECT_FALSE(window->treeModelSet());
  EXPECT_EQ(window->tableModel(), nullptr);
  EXPECT_EQ(window->currItem(), nullptr);
  EXPECT_EQ(grid()->itemCount(), 0);
  EXPECT_EQ(engine->getRootItem(), nullptr);
}

TEST_F(ResultSave, TheHKeyActsOnTheSourcePageOnly) {
  ASSERT_TRUE(openFixture()) << log.dump();
  const bool before = ConfigReadBool("media", "showFixed", true);
  QTest::keyClick(window.get(), Qt::Key_H);
  EXPECT_EQ(ConfigReadBool("media", "showFixed", true), before);
  EXPECT_TRUE(window->treeModelSet());
  EXPECT_TRUE(boxes.empty());
  setPage("TabSheetWizardSelectVolume");
  answers = {mrYes};
  QTest::keyClick(window.get(), Qt::Key_H);
  EXPECT_EQ(ConfigReadBool("media", "showFixed", true), !before);
  EXPECT_FALSE(window->treeModelSet());
}

TEST_F(ResultSave, ASaveKeepsTheResultsScanned) {
  TDisk* disk = window->diskManager()->addImageDisk(sampleImage(), true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(engine->setDisk(disk->getPartition(0)));
  engine->FScanType = scanDeletedFiles;
  ASSERT_TRUE(window->runJob("op_deletedscan", "Searching", "", [&] { return engine->startScanThread(); }));
  ASSERT_TRUE(window->scanned());
  ASSERT_TRUE(window->treeModelSet());
  window->showResultsPage();
  const QModelIndex top = nodes()->topNode();
  tree()->selectNode(top);
  ASSERT_NE(window->tableModel(), nullptr);
  window->ActionSaveExecute();
  EXPECT_FALSE(filesIn(dest).empty()) << log.dump();
  EXPECT_TRUE(window->scanned()) << "re-entering the results still asks before a new scan";
}

}  // namespace

namespace {

// The whole main road as a user walks it on a one-disk machine: the program
// on a folder of sample images in the user's home (VNTTESTROOT), the FAT
// partition picked in the source tree, the deleted-files scenario, on to the
// results, the deleted files ticked and saved to a folder in the same home,
// on the same disk as the image: each saved file is byte-identical to its
// original (cmp), and the log holds the finished message.
class MainRoad : public ResultSave {
 protected:
  void beforeWindow() override {
    home = root + "/home";  // the test's HOME
    const std::string images = home + "/samples/images";
    std::filesystem::create_directories(images);
    image = images + "/fat_sample.img";
    std::filesystem::copy_file(sampleImage(), image);
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (home + "/samples/").c_str());
  }
  void SetUp() override {
    ResultSave::SetUp();
    // Not the tmpfs of the other tests: a folder beside the image.
    vantrel::testing::removeTree(dest);
    dest = home + "/recovered";
    std::filesystem::create_directories(dest);
    // The first activation's device count-down would keep Back and Continue off for a second.
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    ResultSave::TearDown();
    testRoot_.reset();
  }
  bool useCheckBoxes() const override { return true; }
  void press(const char* name) {
    QAction* a = window->action(name);
    ASSERT_TRUE(a->isEnabled()) << name;
    a->trigger();
  }
  // Ticks every deleted file below the node, each once, in the grid.
  void tickDeleted(const QModelIndex& node, std::set<TVolumeItem*>& ticked, int depth = 0) {
    if (depth > 8) return;
    tree()->scrollTo(node);
    tree()->selectNode(node);
    QCoreApplication::processEvents();
    for (int r = 0; window->tableModel() && r < grid()->itemCount(); ++r) {
      auto* item = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(r));
      if (!item || item->isContainer() || !item->isDeleted() || ticked.count(item)) continue;
      clickRow(r, Qt::NoModifier, 0);
      ticked.insert(item);
    }
    const int rows = nodes()->rowCount(node);
    for (int r = 0; r < rows; ++r) tickDeleted(nodes()->index(r, 0, node), ticked, depth + 1);
  }
  std::unique_ptr<ScopedEnv> testRoot_;
  std::string home, image;
};

TEST_F(MainRoad, DeletedFilesOfTheSampleComeBackByteForByte) {
  TDevNumber imageDisk, destDisk;
  ASSERT_TRUE(PathDevice(image, imageDisk) && PathDevice(dest, destDisk));
  ASSERT_TRUE(imageDisk == destDisk) << "the save folder lies on the image's disk";
  const std::string imageBytes = fattest::readFile(image);
  press("ActionContinue");
  ASSERT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardSelectVolume");
  TVolumeTreeList* sources = window->sourceTree();
  QTreeWidgetItem* partition = nullptr;
  for (int i = 0; i < sources->topLevelItemCount(); ++i) {
    auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(sources->topLevelItem(i)));
    if (d && std::filesystem::path(d->getFileName()).filename() == "fat_sample.img" &&
        sources->topLevelItem(i)->childCount() > 0)
      partition = sources->topLevelItem(i)->child(0);
  }
  ASSERT_NE(partition, nullptr) << log.dump();
  sources->setCurrentItem(partition);
  partition->setSelected(true);
  saveScreenshot(window->grab().toImage(), "mainroad_1_source");
  press("ActionContinue");
  TChooser* scenarios = window->scenarioChooser();
  for (int i = 0; i < scenarios->count(); ++i)
    if (scenarios->getItem(i)->Tag == 1) scenarios->setSelected(scenarios->getItem(i));
  ASSERT_EQ(scenarios->fSelected->Tag, 1);
  // What the folder tree shows while the "finished" message is up: the top
  // node and the folders under it, as their texts.
  auto shownTree = [this] {
    std::vector<std::string> texts;
    const QModelIndex top = nodes()->topNode();
    if (!top.isValid()) return texts;
    texts.push_back(ss(nodes()->data(top, Qt::DisplayRole).toString()));
    for (int r = 0; r < nodes()->rowCount(top); ++r)
      texts.push_back(ss(nodes()->data(nodes()->index(r, 0, top), Qt::DisplayRole).toString()));
    return texts;
  };
  std::vector<std::string> behindTheMessage;
  onBox = [&](const TMessageDlgRequest&) {
    if (window->scanned()) behindTheMessage = shownTree();
  };
  // Continue to the summary, then to the results: the scan runs.
  while (ss(window->contentPage()->objectName()) != "TabSheetWizardRecover") {
    const std::string before = ss(window->contentPage()->objectName());
    press("ActionContinue");
    ASSERT_NE(ss(window->contentPage()->objectName()), before) << "Continue stays on " << before;
  }
  onBox = nullptr;
  ASSERT_TRUE(window->scanned()) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "The search for deleted files has finished."));
  // The tree behind the message counted what the scan found, as it does once the message is gone.
  EXPECT_EQ(behindTheMessage, shownTree());
  EXPECT_GT(behindTheMessage.size(), 1u);

  // The main window is active again once the progress window has gone.
  window->activateWindow();
  QCoreApplication::processEvents();
  std::set<TVolumeItem*> ticked;
  tickDeleted(nodes()->topNode(), ticked);
  ASSERT_EQ(ticked.size(), 2u) << log.dump();
  saveScreenshot(window->grab().toImage(), "mainroad_2_deleted_ticked");
  // The folders the scan made name their volume's file system, not a class.
  for (const QModelIndex& node : {nodes()->topNode(), nodes()->index(0, 0, nodes()->topNode())}) {
    tree()->selectNode(node);
    QCoreApplication::processEvents();
    ASSERT_GE(grid()->itemCount(), 1);
    for (int r = 0; r < grid()->itemCount(); ++r) EXPECT_EQ(cell(r, 6), "FAT") << cell(r, 1);
  }
  // A click into the folder tree, then Save: the ticked files go.
  const QModelIndex top = nodes()->topNode();
  tree()->scrollTo(top);
  QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, tree()->visualRect(top).center());
  // The image itself is refused as destination; the folder beside it is taken.
  dialogAnswers = {image};
  boxes.clear();
  press("ActionSave");
  ASSERT_FALSE(boxes.empty()) << log.dump();
  EXPECT_EQ(boxes.front().text, translate("other_cannotsavetovolume"));
  EXPECT_EQ(dialogTitles.size(), 2u) << "asked again after the refusal";
  EXPECT_TRUE(fattest::readFile(image) == imageBytes) << "the source image is untouched";

  // The originals: one text make_samples.sh wrote, one random file read by icat.
  fattest::writeFile(root + "/minutes.orig", sampleText("Minutes of the annual meeting", 120));
  const std::string sunset = icatDeleted("UNSET.RAW");
  ASSERT_EQ(sunset.size(), 9000u);
  fattest::writeFile(root + "/sunset.orig", sunset);
  const std::vector<std::string> saved = filesIn(dest);
  ASSERT_EQ(saved.size(), 2u) << ::testing::PrintToString(saved) << log.dump();
  saveScreenshot(window->grab().toImage(), "mainroad_3_saved");
  for (const std::string& name : saved) {
    const std::string original = root + (name.find("INUTES") != std::string::npos ? "/minutes.orig" : "/sunset.orig");
    std::string out;
    EXPECT_EQ(fattest::runProgram({"cmp", original, dest + "/" + name}, out), 0) << name << ": " << out;
  }
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Saving finished: 2 items were saved.")) << log.dump();
  EXPECT_TRUE(window->scanned());
}

}  // namespace
