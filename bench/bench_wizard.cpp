// The trial mount of a scenario tile click: choosing a scenario mounts the
// source on trial to tick the file system it holds. Target: under 200 ms for
// a 4 GiB sparse image, blank and with a FAT32 file system over all of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "disk/imagedisk.h"
#include "engine/filesystems.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/main/mainform.h"
#include "ui/common/pictures.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

QApplication& app() {
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_wizard";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *a;
}

// state.range(0): 0 a blank image, 1 FAT32 over the whole image.
void BM_TrialMountOfATileClick(benchmark::State& state) {
  app();
  char tpl[] = "/tmp/vantrel-bench-wizard-XXXXXX";
  if (!mkdtemp(tpl)) {
    state.SkipWithError("no temp folder");
    return;
  }
  const std::string root = tpl;
  fs::create_directories(root + "/images");
  const std::string image = root + "/images/big.img";
  fs::resize_file((std::ofstream(image), image), 4ll << 30);
  if (state.range(0) == 1 &&
      std::system(("PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -n BIG " + image + " >/dev/null").c_str()) != 0) {
    state.SkipWithError("mkfs.fat failed");
    return;
  }
  ::setenv("VNTTESTROOT", (root + "/").c_str(), 1);
  TConfig config;
  SetConfig(&config);
  TLanguage language;
  SetLanguage(&language);
  SetMessageDlgHook([](const TMessageDlgRequest&, bool&) { return mrOk; });
  SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
  SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
  {
    TMainForm window;
    CreateOtherForms(&window);
    window.show();
    window.FormActivate();
    while (window.deviceUpdateCount() > 0) window.TimerUSBUpdateTimer();
    window.action("ActionContinue")->trigger();
    TVolumeTreeList* tree = window.sourceTree();
    QTreeWidgetItem* row = nullptr;
    for (QTreeWidgetItem* r : tree->allRows()) {
      auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(r));
      if (d && d->getFileName() == image) row = r;
    }
    if (!row) {
      state.SkipWithError("the image is not listed");
    } else {
      tree->setCurrentItem(row);
      row->setSelected(true);
      window.action("ActionContinue")->trigger();
      TChooser* chooser = window.scenarioChooser();
      TChooserItem* deleted = nullptr;
      for (int i = 0; i < chooser->count(); ++i)
        if (chooser->getItem(i)->Tag == 1) deleted = chooser->getItem(i);
      for (auto _ : state) chooser->setSelected(deleted);
      state.counters["FAT ticked"] = window.fileSystemSetFromCheckBoxes() & FileSystemBit(fsFAT) ? 1 : 0;
    }
    FreeOtherForms();
  }
  SetReaderRegistration(TReaderModule::FAT, {});
  ClearFileSystemRegistry();
  SetMessageDlgHook({});
  SetLanguage(nullptr);
  SetConfig(nullptr);
  ::unsetenv("VNTTESTROOT");
  fs::remove_all(root);
}
BENCHMARK(BM_TrialMountOfATileClick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
