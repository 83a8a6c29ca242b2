// The explore road of the wizard on an image file, for the readers' wizard
// tests: the image is put into the test root (listed as a disk), the
// readers are registered as the program registers them, and the real main
// window is opened; then the image's row is picked, the explore scenario
// chosen and the results page reached.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disk/imagedisk.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "tests/ui/eventtestsupport.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

namespace vantrel::uitest {

class ImageWizardTest : public MainWindowTest {
 protected:
  using TReaders = std::vector<std::pair<TReaderModule, std::function<void()>>>;

  // Copies the image into the test root as name ("*.?mg" names are listed),
  // registers the readers and opens the main window.
  void openWithImage(const std::string& image, const std::string& name, const TReaders& readers) {
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    std::filesystem::copy_file(image, images + "/" + name);
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    InitItemStatusNames();
    for (const auto& [module, registration] : readers) {
      SetReaderRegistration(module, registration);
      modules_.push_back(module);
    }
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    for (TReaderModule m : modules_) SetReaderRegistration(m, {});
    ClearFileSystemRegistry();
    if (testRoot_) ReleaseItemStatusNames();
    testRoot_.reset();
  }
  void makeWindow() override {}
  QTreeWidgetItem* imageRow(const std::string& file) {
    TVolumeTreeList* tree = window->sourceTree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(tree->topLevelItem(i)));
      if (d && std::filesystem::path(d->getFileName()).filename() == file) return tree->topLevelItem(i);
    }
    return nullptr;
  }
  void press(const char* actionName) { window->action(actionName)->trigger(); }
  // Welcome, the image's row, the explore scenario; checkBox is the file
  // system's box of the scenario page, which the trial mount must tick.
  void exploreImage(const std::string& file, const char* checkBox) {
    press("ActionContinue");
    QTreeWidgetItem* row = imageRow(file);
    ASSERT_NE(row, nullptr);
    window->sourceTree()->setCurrentItem(row);
    row->setSelected(true);
    press("ActionContinue");
    TChooser* chooser = window->scenarioChooser();
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == 0) chooser->setSelected(chooser->getItem(i));
    EXPECT_TRUE(window->findChild<QCheckBox*>(checkBox)->isChecked()) << "the trial mount ticks " << checkBox;
    press("ActionContinue");
    ASSERT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardRecover");
    ASSERT_NE(window->treeModel(), nullptr);
  }
  // The texts of the results tree's nodes, depth levels down.
  void names(TBaseObject* node, int depth, std::vector<std::string>& out) {
    TVolumeTreeModel* model = window->treeModel();
    for (int32_t i = 0; model && depth > 0 && i < model->getChildCount(node); ++i) {
      TBaseObject* child = model->getChild(node, i);
      std::string text;
      model->getText(child, text);
      out.push_back(text);
      names(child, depth - 1, out);
    }
  }

  std::unique_ptr<ScopedEnv> testRoot_;
  std::vector<TReaderModule> modules_;
};

}  // namespace vantrel::uitest
