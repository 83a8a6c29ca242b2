// A main window walked through the wizard as a user walks it: every reader
// registered as the program registers them, the program's own scenario
// defaults (resources/vantrel.ini.in) loaded, and the image files a test puts
// into its test root's "images" folder listed as the program's disks.
#pragma once

#include <QAction>
#include <QTreeWidget>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "disk/imagedisk.h"
#include "fs/readermodules.h"
#include "resultstestsupport.h"
#include "tests/common/testtools.h"
#include "ui/wizard/volumetreelist.h"

namespace vantrel::uitest {

class WizardRoadTest : public ResultsTest {
 protected:
  // From beforeWindow, once the images lie in root + "/testroot/images".
  void startAsTheProgramDoes() {
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    setReaderModules();
    std::istringstream shipped(vantrel::testing::readFile(sourceDir() + "/resources/vantrel.ini.in"));
    std::string section;
    for (std::string line; std::getline(shipped, line);) {
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[')
        section = line.substr(1, line.find(']') - 1);
      else if (section.rfind("scenario_", 0) == 0 && line.find('=') != std::string::npos)
        config->writeValue(section, line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
    }
  }
  void SetUp() override {
    ResultsTest::SetUp();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    ResultsTest::TearDown();
    for (int m = 0; m < ReaderModuleCount; ++m) SetReaderRegistration(static_cast<TReaderModule>(m), {});
    ClearFileSystemRegistry();
    testRoot_.reset();
  }
  std::string pageName() { return ss(window->contentPage()->objectName()); }
  void press(const char* name) {
    QAction* a = window->action(name);
    ASSERT_TRUE(a->isEnabled()) << name << " on " << pageName();
    a->trigger();
  }
  // The source tree's row of an image file, by its path or its file name.
  QTreeWidgetItem* imageRow(const std::string& file) {
    TVolumeTreeList* t = window->sourceTree();
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
      auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(t->topLevelItem(i)));
      if (d && (d->getFileName() == file || std::filesystem::path(d->getFileName()).filename() == file))
        return t->topLevelItem(i);
    }
    return nullptr;
  }

  std::unique_ptr<ScopedEnv> testRoot_;
};

}  // namespace vantrel::uitest
