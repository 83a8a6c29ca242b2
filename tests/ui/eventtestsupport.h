// A main window whose engine runs scripted jobs: each job kind calls a
// routine of the test on the worker thread, so the engine's reports come
// from a real worker through the window's real invoker.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>

#include "engine/recovery.h"
#include "engine/recoverythread.h"
#include "engine/volumes.h"
#include "ui/dialogs/optionsform.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/main/progressfrm.h"
#include "uitestsupport.h"

namespace vantrel::uitest {

class ScriptedRecovery : public TRecovery {
 public:
  ~ScriptedRecovery() override { waitForActiveRecoveryThread(); }

  std::function<void(ScriptedRecovery&)> job;
  bool toolResult = true;

  void doScan() override { run(); }
  void doSave(const TVolumeItemList&) override { run(); }
  void doCreateFolderReport(const TVolumeItemList&, TTextReaderWriter*, bool, const std::string&,
                            const std::string&) override {
    run();
  }
  void doWipe(const TVolumeItemList&) override { run(); }
  void doSearchItems(const std::string&) override { run(); }
  bool doCreateImageFile(TDisk*, const std::string&) override { return run(), toolResult; }
  bool doRestoreImageFile(TDisk*, const std::string&) override { return run(), toolResult; }
  bool doCopyDisk(TDisk*, TDisk*) override { return run(), toolResult; }
  bool doRefreshDisk(TDisk*) override { return run(), toolResult; }
  bool doCleanupDisk(TDisk*) override { return run(), toolResult; }
  bool doWipeDisk(TDisk*) override { return run(), toolResult; }

 private:
  void run() {
    if (job) job(*this);
  }
};

// The main window with the scripted engine and the other windows.
class MainWindowTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    makeWindow();
  }
  void TearDown() override {
    FreeOtherForms();
    window.reset();
    UiTest::TearDown();
  }
  virtual void makeWindow() {
    window = std::make_unique<TMainForm>(nullptr, [this] {
      auto e = std::make_unique<ScriptedRecovery>();
      engine = e.get();
      return e;
    });
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
  }

  TProgressForm* progress() { return window->progressForm(); }
  // Clicks a button of the progress window once it is shown.
  void clickWhenShown(const char* button) {
    clickWhen(button, [this] { return progress()->isVisible(); });
  }
  void clickWhen(const char* button, std::function<bool()> ready) {
    auto* timer = new QTimer(window.get());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, button, ready] {
      if (!ready()) return;
      timer->stop();
      timer->deleteLater();
      progress()->findChild<QPushButton*>(button)->click();
    });
    timer->start();
  }
  // Cancels the (modal) options dialog once it is shown; page gets the page then in front.
  void cancelOptionsWhenShown(std::string& page) {
    TOptionsForm* options = AppForms().OptionsForm.get();
    auto* timer = new QTimer(window.get());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, options, &page] {
      if (!options->isVisible()) return;
      timer->stop();
      timer->deleteLater();
      page = ss(options->PageControlOptions->currentWidget()->objectName());
      options->BitBtnCancel->click();
    });
    timer->start();
  }
  bool onUiThread() const { return QThread::currentThread() == qtApp()->thread(); }

  std::unique_ptr<TMainForm> window;
  ScriptedRecovery* engine = nullptr;
};

}  // namespace vantrel::uitest
