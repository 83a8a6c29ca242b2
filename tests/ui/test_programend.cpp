// The program ends while a job runs: the window's event loops end (as a
// termination signal at logout ends them) in the middle of a scan or an
// image, and the program shuts down as it does after its last loop: the
// other windows go, then the main window with the engine. The shutdown
// stops the job within seconds, and what the job wrote says how far it got:
// the scan's session resumes where the scan stopped, the image keeps the
// name of an incomplete one.
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "disk/imagedisk.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "rawscan/rawanalyser.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "mainwindowtest.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

namespace fs = std::filesystem;


// The main window, which ends every event loop at the job's first report of progress.
class EndingForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  bool recProgress(double percent) override {
    if (endAtProgress && percent > 0) {
      endAtProgress = false;
      reportsAtEnd = ++reports;
      QCoreApplication::exit(0);
    } else {
      ++reports;
    }
    return TMainForm::recProgress(percent);
  }
  bool endAtProgress = true;
  int reports = 0;
  int reportsAtEnd = 0;
};

class ProgramEnd : public MainWindowTest<EndingForm> {
 protected:
  ProgramEnd()
      : MainWindowTest({{TReaderModule::exFAT, &exfatvolume::registerFS}, {TReaderModule::FAT, &fat::registerFS}}) {}

  // A file of random bytes (nothing of it is passed as zeros).
  std::string randomImage(const std::string& name, int64_t size) {
    const std::string path = root + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(99);
    std::vector<uint64_t> chunk(1 << 17);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size() * 8)) {
      for (uint64_t& v : chunk) v = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    return path;
  }

  // Runs the job from the program's main loop until the loops end, then
  // shuts down as the program does; the seconds the shutdown took.
  double runAndEnd(const std::function<void()>& job) {
    bool returned = false;
    // Progress is asked for at once, not after the usual seconds.
    QTimer asker;
    asker.setInterval(20);
    QObject::connect(&asker, &QTimer::timeout, [this] {
      if (window && window->recovery()) window->recovery()->requestProgressReport();
    });
    asker.start();
    QTimer::singleShot(0, [&] {
      job();
      returned = true;
      // A job that ended without a report of progress leaves the loop running.
      if (window->reportsAtEnd == 0) QCoreApplication::exit(0);
    });
    {
      const Watchdog watchdog(std::chrono::seconds(120), "the job before the end");
      QApplication::exec();
    }
    asker.stop();
    EXPECT_GT(window->reportsAtEnd, 0) << "the loops ended during the job\n" << log.dump();
    const auto start = std::chrono::steady_clock::now();
    {
      const Watchdog watchdog(std::chrono::seconds(60), "the shutdown");
      // The program's order after its loop: the other windows, then the main one.
      FreeOtherForms();
      window.reset();
    }
    EXPECT_TRUE(returned);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(ProgramEnd, DuringAScanTheSessionResumesWhereTheScanStopped) {
  constexpr int64_t kSize = 256LL << 20;
  const std::string image = randomImage("random.img", kSize);
  const std::string sessions = root + "/sessions";
  fs::create_directories(sessions);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr) << log.dump();
  ASSERT_TRUE(engine->setDisk(disk));
  engine->FAvailableFileSystems = FileSystemBit(fsRaw);
  engine->FScanType = scanLostFiles;
  engine->setResumeOptions(true, false, {1LL << 40, sessions, false});
  TFileSystemSet kinds = FileSystemBit(fsRaw);
  engine->openScanDataManagers(kinds, false);
  const double seconds = runAndEnd(
      [&] { window->runJob("op_lostscan", "Scanning", "", [&] { return engine->startScanThread(); }); });
  EXPECT_LT(seconds, 10.0) << log.dump();

  TScanStoreHeader header;
  ASSERT_TRUE(TCustomScanDataManager::ReadHeaderFromFile(sessions + "/resume_1_Raw.dat", header)) << log.dump();
  EXPECT_EQ(header.SaveInProgress, 0);
  EXPECT_EQ(header.ScanEnded, 0) << "the scan did not run to its end";
  EXPECT_GT(header.ScanCurOffset, 0u);
  EXPECT_LT(header.ScanCurOffset, static_cast<uint64_t>(kSize));

  // The next start offers the session and resumes it where it stopped.
  TImageDisk again(image, 0, TImageCompression::RAW, false);
  TRecovery next;
  next.setResumeOptions(true, false, {1LL << 40, sessions, false});
  ASSERT_TRUE(next.setDisk(&again));
  TFileSystemSet resumed = FileSystemBit(fsRaw);
  EXPECT_TRUE(next.openResumeSession(resumed));
  EXPECT_EQ(next.FResumeOffset, static_cast<int64_t>(header.ScanCurOffset));
  next.setDisk(nullptr);
  again.close();
}

TEST_F(ProgramEnd, DuringAnImageTheFileIsNamedIncomplete) {
  // Sparse: read as zeros, long enough to be imaged in many reports.
  constexpr int64_t kSize = 8LL << 30;
  const std::string image = root + "/zeros.img";
  std::ofstream(image, std::ios::binary).close();
  fs::resize_file(image, kSize);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr) << log.dump();
  window->selectSourceDisk(disk);
  const std::string target = root + "/copy.img";
  window->saveFileDialog = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    return target;
  };
  const double seconds = runAndEnd([&] { window->ActionCreateImageFileExecute(); });
  EXPECT_LT(seconds, 10.0) << log.dump();
  EXPECT_FALSE(fs::exists(target)) << "a part of the disk under the name of a whole image";
  ASSERT_TRUE(fs::exists(target + ".incomplete")) << log.dump();
  EXPECT_LT(fs::file_size(target + ".incomplete"), static_cast<uintmax_t>(kSize));
}

}  // namespace
