// The main window's action tests: the window with an engine whose item wipe
// and free-space cleanup stand in for the modules that bring them, over the
// sample FAT disk, and helpers that select files and count boxes.
#pragma once

#include <QLineEdit>
#include <QStackedWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "disk/imagedisk.h"
#include "engine/jobparams.h"
#include "engine/recoverythread.h"
#include "foundation/unicodestream.h"
#include "resultstestsupport.h"

namespace vantrel::uitest {


inline std::string sampleImage() { return buildDir() + "/app/samples/images/fat_sample.img"; }

using vantrel::testing::md5Of;

// The engine with the jobs that other modules bring standing in: the item
// wipe marks the items wiped (the window then frees them), the free-space
// cleanup only records its disk.
class RecordingRecovery : public TRecovery {
 public:
  ~RecordingRecovery() override { waitForActiveRecoveryThread(); }
  void doWipe(const TVolumeItemList& items) override {
    for (uint32_t i = 0; i < items.count(); ++i) {
      items.get(i)->setStatus(TVolumeItemStatus::WIPED, true);
      wiped.push_back(items.get(i)->getName());
    }
  }
  bool doCleanupDisk(TDisk* disk) override {
    cleaned = disk;
    return true;
  }
  std::vector<std::string> wiped;
  TDisk* cleaned = nullptr;
};

class MainActions : public ResultsTest {
 protected:
  TMainForm::TEngineFactory engineFactory() override {
    return [] { return std::make_unique<RecordingRecovery>(); };
  }
  void SetUp() override {
    ResultsTest::SetUp();
    window->launchOpenedFile = [this](const std::string& path, const std::string& mime) {
      launched.push_back(path);
    };
    shm = otherDeviceFolder("vantrel-actions");
    ASSERT_FALSE(shm.empty());
  }
  void TearDown() override {
    vantrel::testing::removeTree(shm);
    ResultsTest::TearDown();
  }
  RecordingRecovery* rec() { return static_cast<RecordingRecovery*>(engine); }
  // Selects the grid row of that name with the grid focused, as a click does.
  void selectFile(const std::string& folder, const std::string& name) {
    showFolder(folder);
    const int row = rowOf(name);
    ASSERT_GE(row, 0) << name;
    clickRow(row);
    grid()->setFocus();
    QCoreApplication::processEvents();
  }
  int boxesWithCaption(const std::string& caption) {
    return static_cast<int>(std::count_if(boxes.begin(), boxes.end(),
                                          [&](const TMessageDlgRequest& r) { return r.caption == caption; }));
  }
  std::vector<std::string> launched;
  std::string shm;
};

class DiskTools : public MainActions {
 protected:
  TDisk* addImage(const std::string& path) { return window->diskManager()->addImageDisk(path, true, false); }
  void select(TDisk* disk) { window->selectSourceDisk(disk); }
};

}  // namespace vantrel::uitest
