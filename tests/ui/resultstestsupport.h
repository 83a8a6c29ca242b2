// The results page over a real FAT volume: the main window with the real
// engine and the FAT reader, a mounted image whose tree is put into the views
// as a scan would, and helpers that click, find nodes and read rows.
#pragma once

#include <QAbstractItemView>
#include <QTest>

#include <sys/file.h>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "fs/fat/fat.h"
#include "tests/fs_fat/fattestutil.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/results/filegrid.h"
#include "ui/results/foldertree.h"
#include "ui/results/resultsview.h"
#include "uitestsupport.h"

namespace vantrel::uitest {

// The images of results_fixtures.sh, built once per script version (see
// tests/common/fixturecache.h).
inline const std::string& resultsFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir =
      vantrel::testing::buildFixturesOnce(sourceDir() + "/tests/fixtures/results_fixtures.sh", "results", failure);
  if (error) *error = failure;
  return dir;
}

class ResultsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    beforeWindow();
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
    config->writeValue("main", "useCheckBoxes", useCheckBoxes());
    window = std::make_unique<TMainForm>(nullptr, engineFactory());
    CreateOtherForms(window.get());
    window->resize(1100, 700);
    window->show();
    window->activateWindow();
    window->FormActivate();
    engine = window->recovery();
  }
  void TearDown() override {
    FreeOtherForms();
    window.reset();
    SetReaderRegistration(TReaderModule::FAT, {});
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
    UiTest::TearDown();
  }
  virtual bool useCheckBoxes() const { return false; }
  // Runs before the window is made (environment of the program's start).
  virtual void beforeWindow() {}
  // The engine the window makes (none: the plain engine).
  virtual TMainForm::TEngineFactory engineFactory() { return {}; }

  // Mounts the image (its first partition when it has one) and shows its
  // tree on the results page, as a finished scan leaves it.
  bool openImage(const std::string& path) {
    TDisk* disk = window->diskManager()->addImageDisk(path, true, false);
    if (!disk) return false;
    if (disk->getPartitionCount() > 0) disk = disk->getPartition(0);
    if (!engine->setDisk(disk)) return false;
    engine->openDiskAsVolume(true, true);
    if (!engine->getRootItem()) return false;
    showResults();
    return true;
  }
  void showResults() {
    window->showResultsPage();
    window->setTreeModel(std::make_unique<TVolumeTreeModel>(engine));
    QCoreApplication::processEvents();
  }
  void setPage(const char* name) { window->setWizardContentPage(window->findChild<QWidget*>(name)); }
  bool openFixture() {
    std::string error;
    const std::string& dir = resultsFixtureDir(&error);
    EXPECT_TRUE(error.empty()) << error;
    fixture = dir;
    return !dir.empty() && openImage(dir + "/results.img");
  }

  TFolderTree* tree() { return window->folderTree(); }
  TFolderTreeModel* nodes() { return tree()->folderModel(); }
  TRecoveryDrawGrid* grid() { return window->fileGrid(); }
  std::string nameOf(const QModelIndex& node) {
    TVolumeItem* item = nodes()->nodeItem(node);
    return item ? item->getName() : "";
  }
  // The node of that name, searched below the parent (depth first, through
  // the nodes the tree has counted or counts now).
  QModelIndex findNode(const std::string& name, const QModelIndex& parent = {}, int depth = 0) {
    if (depth > 8) return {};
    const int rows = nodes()->rowCount(parent);
    for (int r = 0; r < rows; ++r) {
      const QModelIndex kid = nodes()->index(r, 0, parent);
      if (nameOf(kid) == name) return kid;
    }
    for (int r = 0; r < rows; ++r)
      if (QModelIndex found = findNode(name, nodes()->index(r, 0, parent), depth + 1); found.isValid()) return found;
    return {};
  }
  // Shows the folder in the grid as a click on its node does.
  void showFolder(const std::string& name) {
    const QModelIndex node = findNode(name);
    ASSERT_TRUE(node.isValid()) << name;
    tree()->scrollTo(node);
    tree()->selectNode(node);
    QCoreApplication::processEvents();
  }
  void expandNodeNamed(const std::string& name) {
    QModelIndex node = findNode(name);
    for (QModelIndex n = node; n.isValid(); n = n.parent()) tree()->expand(n);
  }
  std::string cell(int row, int column) {
    std::string text;
    window->tableModel()->getCellText(row, column, text);
    return text;
  }
  std::vector<std::string> rowNames() {
    std::vector<std::string> names;
    for (int r = 0; r < grid()->itemCount(); ++r) names.push_back(cell(r, 1));
    return names;
  }
  int rowOf(const std::string& name) {
    const auto names = rowNames();
    const auto at = std::find(names.begin(), names.end(), name);
    return at == names.end() ? -1 : static_cast<int>(at - names.begin());
  }
  std::set<int> selectedRows() {
    std::set<int> rows;
    for (int r = grid()->getFirstSelected(); r >= 0; r = grid()->getNextSelected(r)) rows.insert(r);
    return rows;
  }
  void clickRow(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int column = 1) {
    const QModelIndex at = grid()->listModel()->index(row, column);
    grid()->scrollTo(at);
    QTest::mouseClick(grid()->viewport(), Qt::LeftButton, modifiers, grid()->visualRect(at).center());
  }
  // A tick set by a click on the node's check box.
  void tickNode(const QModelIndex& node, Qt::CheckState state) {
    window->resultsView()->FolderTreeClick();
    nodes()->setData(node, static_cast<int>(state), Qt::CheckStateRole);
  }

  std::unique_ptr<TMainForm> window;
  TRecovery* engine = nullptr;
  std::string fixture;
};

}  // namespace vantrel::uitest
