// The road a new user takes with an image of one file system: the image file
// in the test root is listed as a disk, the explore scenario is chosen, and
// the results page shows the volume's folders through the views' model. A
// reader's test names the image, its reader module and registration, and
// checks the names.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/imagedisk.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/ui/eventtestsupport.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

namespace vantrel::uitest {

class ReaderWizardTest : public MainWindowTest {
 protected:
  // Lists image (copied into the test root as imageName, which must match
  // "*.?mg") and opens the main window with the exFAT reader and this one.
  void openWith(const std::string& image, const std::string& imageName, TReaderModule module,
                std::function<void()> registration) {
    UiTest::SetUp();
    module_ = module;
    imageName_ = imageName;
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    std::filesystem::copy_file(image, images + "/" + imageName);
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
    SetReaderRegistration(module, std::move(registration));
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    SetReaderRegistration(TReaderModule::exFAT, {});
    SetReaderRegistration(module_, {});
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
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
  // The texts of the model's nodes below node, depth levels deep, depth first.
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
  // Continue, the image's row, Continue, the explore scenario: the scenario
  // page with its check boxes as the trial mount left them.
  void chooseImageAndExplore() {
    press("ActionContinue");
    QTreeWidgetItem* row = imageRow(imageName_);
    ASSERT_NE(row, nullptr);
    window->sourceTree()->setCurrentItem(row);
    row->setSelected(true);
    press("ActionContinue");
    TChooser* chooser = window->scenarioChooser();
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == 0) chooser->setSelected(chooser->getItem(i));
  }

  // chooseImageAndExplore, then Continue to the results page (the trial
  // mount must have ticked the reader's check box) with the volume opened as
  // kind; the texts of the tree's first three levels.
  std::vector<std::string> explore(const char* scenarioCheckBox, TFileSystemKind kind) {
    std::vector<std::string> all;
    chooseImageAndExplore();
    EXPECT_TRUE(window->findChild<QCheckBox*>(scenarioCheckBox)->isChecked()) << "the trial mount ticks it";
    press("ActionContinue");
    EXPECT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardRecover");
    EXPECT_NE(window->treeModel(), nullptr);
    EXPECT_EQ(window->recovery()->FVolumeFS, kind);
    if (window->treeModel()) names(window->treeModel()->getRoot(), 3, all);
    return all;
  }

  std::unique_ptr<ScopedEnv> testRoot_;
  TReaderModule module_ = TReaderModule::exFAT;
  std::string imageName_;
};

}  // namespace vantrel::uitest
