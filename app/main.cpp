// The program's entry point: the start-up sequence, stage by stage, the message
// loop, and the shutdown in reverse. Nothing here happens in a static
// initialiser; main() calls the stages below in the order of the program's start.
#include <QApplication>
#include <QEventLoop>
#include <QIcon>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/utils.h"
#include "disk/disks.h"
#include "disk/raidtypes.h"
#include "engine/filesystems.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "fs/zfs/zfsvolume.h"
#include "rawscan/rawanalyser.h"
#include "fs/ntfs/efsraw.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fs/readermodules.h"
#include "platform/processes.h"
#include "platform/singleinstance.h"
#include "ui/dialogs/langfrm.h"
#include "ui/dialogs/splashfrm.h"
#include "ui/main/appforms.h"
#include "ui/main/appsignals.h"
#include "ui/main/mainform.h"
#include "ui/common/pictures.h"

using namespace vantrel;

namespace {

// Keeps the lines logged before the log file exists.
struct TEarlyLines {
  std::vector<std::pair<TLogLevel, std::string>> lines;
};

// What the module initialisation makes and the module finalisation frees.
struct TModules {
  std::unique_ptr<TLanguage> language;
  std::unique_ptr<TLogger> logger;
  TEarlyLines early;
};

// The log file of a second instance: beside the first one's, never the same,
// so the running program's log (its scan report) stays whole.
std::string secondInstanceLogFile(const std::vector<std::string>& args, const std::string& logFolder) {
  std::string file = logFolder + LogFileNameFor(GetExePath());
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-logfile") file = args[i + 1];
  const std::string txt = ".txt";
  if (file.size() > txt.size() && file.compare(file.size() - txt.size(), txt.size(), txt) == 0)
    return file.substr(0, file.size() - txt.size()) + "_second.txt";
  return file + "_second";
}

void processMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

bool modifierKeyDown(bool ctrl) {
  const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
  return ctrl ? (m & Qt::ControlModifier) != 0 : (m & Qt::ShiftModifier) != 0;
}

void errorBox(const char* textId) {
  MessageDlg(translate("gui_Error"), translate(textId), TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
}

// --- the stages, in the order main() calls them ------------------------------

// Module initialisation, in module order.
void initModules(int argc, char** argv, TModules& modules) {
  InstallTerminationSignals();
  InitTimeZoneBias();
  SetCommandLine(argc, argv);
  modules.language = std::make_unique<TLanguage>();
  SetLanguage(modules.language.get());
  SetTranslateHook(&translate);
  InitGlobalOSVars(false);
  // The logger exists from here on; its file is made once this program knows
  // that it is the only one running, and the lines before are kept for it.
  modules.logger = std::make_unique<TLogger>();
  SetLogger(modules.logger.get());
  {
    TEarlyLines& early = modules.early;
    auto sink = std::make_unique<TCallbackLogSink>(
        TLogLevel::DEBUG2, [&early](TLogLevel l, const std::string& s) { early.lines.emplace_back(l, s); });
    modules.logger->addSink(std::move(sink));
    modules.logger->setLogLevel(TLogLevel::INFO);
  }
  // The disk layer's developer fault switches ("-SIMREADERRORS", "-SIMCORRUPTDISK").
  InitDiskFaultSimulation();
  InitItemStatusNames();
  // The readers the main window's registerFileSystems will register.
  setReaderModules();
  // The engine makes its raw signature analyser in its own constructor: the
  // class is registered before any engine exists.
  raw::registerFS();
  // ZFS has no reader module of its own: its classes are entered directly.
  zfsvolume::registerFS();
  LoadEFSRawFunctions();
}

// The path variables, the configuration, the language folder and the product
// texts. False (the reason on stderr) when the configuration cannot be read:
// without its default file the program cannot run.
bool readSettings(TLanguage& language) {
  InitGlobalOSVars(true);
  std::string error;
  if (!InitConfig(&error)) {
    std::fprintf(stderr, "vantrel: %s\n", error.c_str());
    return false;
  }
  // The RAID dialog's product list; a missing file is logged by it and no start-up error.
  SetRAIDProducts(std::make_unique<TRAIDProductsFile>());
  // The language folder: English, then the system's, the saved or the "-lang" locale.
  language.setliffoldername("lang");
  ReadProductTextsFromConfig();
  return true;
}

// The logger starts: its file, the kept lines, the exception hooks and the banner.
void startLogger(TModules& modules, TSingleInstanceLock::TResult lockResult) {
  TLogger& logger = *modules.logger;
  std::vector<std::string> args = CommandLineArgs();
  const std::string logFolder = GetAllowedDataWritePath(dovoLogging);
  if (lockResult == TSingleInstanceLock::TResult::HeldElsewhere) {
    const std::string other = secondInstanceLogFile(args, logFolder);
    args.push_back("-logfile");
    args.push_back(other);
  }
  logger.removeSink(logger.getSinkByClassName("TCallbackLogSink"));
  logger.start(false, args, logFolder);
  for (const auto& [level, line] : modules.early.lines) logger.replay(level, line);
  modules.early.lines.clear();
  logger.installExceptionHandler();
  logger.logBanner();
}

// Title and the hooks of the application object.
void setUpApplication(const std::string& title) {
  QApplication::setApplicationName(qs(title));
  QApplication::setApplicationDisplayName(qs(title));
  ConnectTerminationSignals();
  SetProcessMessagesHook(&processMessages);
  SetModifierKeyHook(&modifierKeyDown);
}

void setApplicationIcon() {
  const std::string iconPath = GetResourceFilePath("mainicon", "png", "images");
  if (iconPath.empty()) return;
  LogFmt(TLogLevel::INFO, "Setting mainicon.png from %s", iconPath);
  QIcon icon(qs(iconPath));
  if (icon.isNull()) LogFmt(TLogLevel::ERROR, "Exception %s occured", std::string("icon cannot be read"));
  QApplication::setWindowIcon(icon);
  LogFmt(TLogLevel::INFO, "icon setting done");
}

// One program at a time: false when another instance holds the lock.
bool checkSingleInstance(TSingleInstanceLock::TResult lockResult, const TSingleInstanceLock& instance) {
  if (lockResult == TSingleInstanceLock::TResult::HeldElsewhere) {
    LogFmt(TLogLevel::WARNING, "another instance holds %s", instance.fileName());
    errorBox("other_appalreadyrunning");
    return false;
  }
  if (lockResult == TSingleInstanceLock::TResult::Failed) {
    // A folder we cannot write must not keep the program from starting.
    LogFmt(TLogLevel::WARNING, "single-instance lock %s not taken (%s); starting anyway", instance.fileName(),
           instance.error());
  }
  return true;
}

// The optional splash window; none when the configuration does not ask for it.
std::unique_ptr<TSplashForm> showSplash(TConfig& cfg) {
  if (!cfg.readBool("splashform", "enable", false)) return nullptr;
  auto splash = std::make_unique<TSplashForm>();
  const std::string picture = cfg.readValue("splashform", "pngimage", std::string("splashscreen"));
  LogFmt(TLogLevel::DEBUG, "application: loading splashform png-image %s", picture);
  LoadPNG4(splash->image, picture);
  splash->showTimeSeconds =
      static_cast<int32_t>(cfg.readInt64("splashform", "showTimeSeconds", TSplashForm::kDefaultShowTimeSeconds));
  LogFmt(TLogLevel::DEBUG, "application: showing splashform for %d seconds", splash->showTimeSeconds);
  splash->showSplash();
  return splash;
}

// The language: chosen by the user, or the saved one.
void chooseLanguage(TConfig& cfg, TLanguage& language, TLanguageForm& languageForm) {
  if (language.forced()) return;
  const std::string saved = cfg.readValue("lang", "locale", std::string());
  if (HasCmdLineSwitch("-chooselang") || saved.empty()) {
    LogFmt(TLogLevel::INFO, "Setting locale by user selection...");
    if (!TerminationRequested()) languageForm.exec();
    LogFmt(TLogLevel::INFO, "user selected/writing to cfg: %s", language.currentLocale());
    cfg.writeValue("lang", "locale", language.currentLocale());
  } else {
    LogFmt(TLogLevel::INFO, "Setting locale by cfg value: %s", saved);
    language.setLocale(saved);
  }
}

// The other windows, then the path variables again (title and language are known now).
void createOtherForms(TMainForm& mainForm) {
  LogFmt(TLogLevel::INFO, "Creating forms");
  CreateOtherForms(&mainForm);
  LogFmt(TLogLevel::INFO, "InitGlobalOSVars");
  InitGlobalOSVars(true);
}

// The splash time.
void waitForSplash(std::unique_ptr<TSplashForm>& splash) {
  LogFmt(TLogLevel::INFO, "waiting for splash timeout");
  while (splash && splash->isVisible() && !splash->finished && !TerminationRequested())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  splash.reset();
}

void showMainWindow(TMainForm& mainForm) {
  LogFmt(TLogLevel::INFO, "showing main");
  mainForm.show();
  mainForm.FormActivate();
  QCoreApplication::processEvents();
  mainForm.raise();
  mainForm.activateWindow();
  QCoreApplication::processEvents();
}

// Disks need root rights.
void warnWithoutRootRights() {
  if (!IsAdmin("") && !TerminationRequested()) {
    LogFmt(TLogLevel::WARNING, "not running as administrator!");
    errorBox("other_noadmin");
  }
}

// The windows and the message loop: the splash, the main window (readers,
// engine, log sink, device watch) and the language window, the language, the
// other windows; then the loop. At the end the windows go, the main window
// last, taking the engine with it. Answers the loop's exit code.
int runWindows(TConfig& cfg, TLanguage& language) {
  std::unique_ptr<TSplashForm> splash = showSplash(cfg);
  LogFmt(TLogLevel::INFO, "Creating language form");
  LogFmt(TLogLevel::INFO, "Creating main, language form");
  TMainForm mainForm;
  auto languageForm = std::make_unique<TLanguageForm>(&mainForm);
  chooseLanguage(cfg, language, *languageForm);
  createOtherForms(mainForm);

  int exitCode = 0;
  if (!TerminationRequested()) {
    waitForSplash(splash);
    showMainWindow(mainForm);
    warnWithoutRootRights();
    if (!TerminationRequested()) exitCode = QApplication::exec();
  }
  LogFmt(TLogLevel::INFO, "Exiting...");
  languageForm.reset();
  FreeOtherForms();
  return exitCode;
}

// The application object and everything that lives with it; answers the exit code.
int runApplication(int& argc, char** argv, TConfig& cfg, TLanguage& language, const TSingleInstanceLock& instance,
                   TSingleInstanceLock::TResult lockResult) {
  int exitCode = 0;
  const std::string title = cfg.readValue("appname", "title", GetProductTexts().shortName);
  QApplication app(argc, argv);
  setUpApplication(title);
  setApplicationIcon();
  const bool run = checkSingleInstance(lockResult, instance);
  // Rescue-environment settings.
  InitWinPEVariables();
  if (run && !TerminationRequested()) {
    exitCode = runWindows(cfg, language);
  } else {
    LogFmt(TLogLevel::INFO, "Exiting...");
  }
  SetProcessMessagesHook(nullptr);
  SetModifierKeyHook(nullptr);
  return exitCode;
}

// Module finalisation, in reverse.
void finaliseModules(TModules& modules) {
  ReleaseItemStatusNames();
  SetTranslateHook(nullptr);
  SetLanguage(nullptr);
  modules.language.reset();
  modules.logger->flushFileSinks();
  SetLogger(nullptr);
  modules.logger.reset();
}

}  // namespace

int main(int argc, char** argv) {
  TModules modules;
  initModules(argc, argv, modules);
  if (!readSettings(*modules.language)) {
    ReleaseItemStatusNames();
    SetLogger(nullptr);
    return 1;
  }
  TConfig* cfg = GetConfig();

  // The single-instance lock, taken before the log file is recreated.
  const std::string instanceName = cfg->readValue("main", "mutexname", std::string("VNTAPP"));
  TSingleInstanceLock instance(
      TSingleInstanceLock::lockFileFor(GetAllowedDataWritePath(dovoUserConfig), instanceName));
  const TSingleInstanceLock::TResult lockResult = instance.acquire();
  startLogger(modules, lockResult);

  const int exitCode = runApplication(argc, argv, *cfg, *modules.language, instance, lockResult);
  // The FAT reader's cluster probe holds an engine of its own.
  FreeFATClusterProbe();
  ClearWinPEVariables();
  SetRAIDProducts(nullptr);
  FreeConfig();
  LogFmt(TLogLevel::INFO, "---------------------application closed-------------------");
  instance.release();
  finaliseModules(modules);
  return exitCode;
}
