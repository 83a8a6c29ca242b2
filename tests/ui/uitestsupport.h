// Helpers of the user-interface tests: the Qt application on the offscreen
// platform, and a private installation per test (folders, configuration,
// English texts from the build, message boxes answered by the test).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSet>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "foundation/utils.h"
#include "tests/foundation/testsupport.h"
#include "ui/common/pictures.h"

namespace vantrel::uitest {

using vantrel::testing::LogCapture;
using vantrel::testing::ScopedEnv;

// The one QApplication of the test program, on the offscreen platform
// (VANTREL_UI_TEST_PLATFORM names another one, such as xcb under Xvfb).
inline QApplication* qtApp() {
  static QApplication* app = [] {
    const char* platform = std::getenv("VANTREL_UI_TEST_PLATFORM");
    ::setenv("QT_QPA_PLATFORM", platform && *platform ? platform : "offscreen", 1);
    ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype", 0);
    static int argc = 1;
    static char name[] = "tests_ui";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

// Processes events until the condition holds or the time is up; true when it holds.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
  QElapsedTimer t;
  t.start();
  while (!condition()) {
    if (t.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline std::string buildDir() { return VANTREL_BINARY_DIR; }
inline std::string sourceDir() { return VANTREL_SOURCE_DIR; }
inline std::string programPath() { return buildDir() + "/app/vantrel"; }

// A private installation: the program in the build tree (its pictures and
// texts), home, XDG folders and TMPDIR in a temporary folder, a memory-only
// configuration and the English language. Message boxes are answered from
// the queue answers (default: the first button) and recorded in boxes.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    root = vantrel::testing::makeTempFolder();
    ASSERT_FALSE(root.empty());
    for (const std::string& f : {root + "/home", root + "/cfg", root + "/data", root + "/tmp"})
      ::mkdir(f.c_str(), 0700);
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (root + "/home").c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root + "/cfg").c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root + "/data").c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (root + "/tmp").c_str()));
    for (const char* name : {"VANTREL_DEV_PATH", "SUDO_UID", "SUDO_GID", "PKEXEC_UID", "LC_ALL", "LC_MESSAGES", "LANG"})
      env_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    SetExePath(programPath());
    ResetDataWritePathTemplates();
    InitGlobalOSVars(false);
    config = std::make_unique<TConfig>();
    SetConfig(config.get());
    // Root tests beside this one attach and detach loop devices; their events
    // would re-read the disk list in the middle of a test (and, while a test
    // holds an item read open, wait on it forever). Tests of the device
    // events turn this back on.
    config->writeValue("main", "autoRefreshDevices", false);
    language = std::make_unique<TLanguage>();
    SetLanguage(language.get());
    SetTranslateHook(&vantrel::translate);
    language->setliffoldername("lang", {});
    SetMessageDlgHook([this](const TMessageDlgRequest& r, bool& check) {
      boxes.push_back(r);
      if (onBox) onBox(r);
      if (answers.empty()) return r.buttons.empty() ? mrOk : r.buttons.front().result;
      const int32_t a = answers.front();
      answers.pop_front();
      return a;
    });
  }

  void TearDown() override {
    SetMessageDlgHook({});
    SetTranslateHook(nullptr);
    SetLanguage(nullptr);
    language.reset();
    SetConfig(nullptr);
    config.reset();
    RemoveProcessTempFolder();
    SetExePath("");
    ResetDataWritePathTemplates();
    env_.clear();
    InitGlobalOSVars(false);
    vantrel::testing::removeTree(root);
  }

  std::string root;
  LogCapture log;
  std::unique_ptr<TConfig> config;
  std::unique_ptr<TLanguage> language;
  std::vector<TMessageDlgRequest> boxes;
  std::deque<int32_t> answers;
  std::function<void(const TMessageDlgRequest&)> onBox;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vantrel::uitest

namespace vantrel::uitest {

// A fresh folder on another file system than the test's own (tmpfs): saves
// and images that must not lie on the source's device. Removed with
// vantrel::testing::removeTree.
inline std::string otherDeviceFolder(const std::string& prefix) {
  return vantrel::testing::makeTempFolder(prefix, "/dev/shm");
}

// Saves a picture for people to look at into <build>/screenshots (or the
// folder VANTREL_SCREENSHOT_DIR names) and checks that it shows something.
inline void saveScreenshot(const QImage& img, const std::string& name) {
  ASSERT_FALSE(img.isNull());
  const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
  const QString folder = qs(dir && *dir ? std::string(dir) : buildDir() + "/screenshots");
  QDir().mkpath(folder);
  ASSERT_TRUE(img.save(folder + "/" + qs(name) + ".png"));
  QSet<QRgb> colours;
  for (int y = 0; y < img.height(); y += 7)
    for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
  EXPECT_GT(colours.size(), 20) << name << " is nearly blank";
}

// Ends the test program when a test has not finished in time: a UI thread
// that hangs (a deadlock, a shutdown that never ends) runs no check of the
// test itself.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace vantrel::uitest
