// The road a new user takes with an image file of one reader: the image is
// put in the test root (listed as a disk), the main window lists it, and the
// explore scenario is chosen; the results page then shows the volume's
// folders through the views' model. A reader's test gives its image, its
// module and registration routine, and checks the folders it expects.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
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

class ExploreWizardTest : public MainWindowTest {
 protected:
  // image: the fixture; listedAs: its name in the test root ("*.?mg").
  void openWith(const std::string& image, const std::string& listedAs, TReaderModule module,
                std::function<void()> registration) {
    module_ = module;
    listedAs_ = listedAs;
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    std::filesystem::copy_file(image, images + "/" + listedAs);
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    InitItemStatusNames();
    // As the program does: the exFAT reader gives a scan its volume when nothing mounts.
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
  // The image selected, the explore scenario chosen (the trial mount must
  // tick the reader's check box), and the results page reached with the
  // volume opened as kind; the texts of the tree's first three levels.
  std::vector<std::string> explore(const char* scenarioCheckBox, TFileSystemKind kind) {
    std::vector<std::string> all;
    press("ActionContinue");
    QTreeWidgetItem* row = imageRow(listedAs_);
    EXPECT_NE(row, nullptr);
    if (!row) return all;
    window->sourceTree()->setCurrentItem(row);
    row->setSelected(true);
    press("ActionContinue");
    TChooser* chooser = window->scenarioChooser();
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == 0) chooser->setSelected(chooser->getItem(i));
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
  std::string listedAs_;
};

}  // namespace vantrel::uitest
