// The remaining actions of the main window: help, about, options, remote
// assistance, the system tools and the e-mail command, the log file, disk
// information, the NTFS inspector, the resume sessions page and the deletion
// of a session, the scan log and the developer's simulation switches; and
// connecting every action to its handler.
#include <QAction>
#include <QApplication>
#include <QAbstractButton>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/resumestorage.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/processes.h"
#include "rawscan/rawanalyser.h"
#include "ui/dialogs/optionsform.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"
#include "ui/remote/remoterec.h"
#include "ui/reports/scanlogfrm.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/wizard/resumepage.h"
#include "ui/common/pictures.h"
#include "ui/info/diskinfofrm.h"
// Generated at build time (foundation/revision.cmake).
#include "foundation/revision.h"

namespace vantrel {

namespace {

// Starts a program with its arguments, never through a shell; -1 when it could not be started.
int startProgram(const std::vector<std::string>& args) {
  // An empty list comes back as -1 here, the same value as a failed start, so callers of
  // runCommand have a single failure code to test for.
  if (args.empty()) return -1;
  try {
    // Exceptions are turned into a log line and -1 at this point. The callers are handlers run
    // from Qt signals, and Qt does not support exceptions that pass through its signal delivery.
    return RunCommandLine(args, true);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "%s", std::string(e.what()));
    return -1;
  }
}

// The built-in line of the about box, kept scrambled in the program.
std::string builtInAboutLine() {
  // The array is a plain run of bytes without a terminating zero, so its size alone sets the
  // length. A replacement line has to be scrambled with the same key that the loop below applies.
  static const unsigned char scrambled[] = {0x1c, 0x3b, 0x34, 0x2e, 0x28, 0x3f, 0x36, 0x7a, 0x3e, 0x3b, 0x2e, 0x3b,
                                            0x7a, 0x28, 0x3f, 0x39, 0x35, 0x2c, 0x3f, 0x28, 0x23, 0x7a, 0x7a, 0x7a};
  std::string text;
  for (unsigned char c : scrambled) text += static_cast<char>(c ^ 0x5A);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The arguments as the log shows them, each in brackets.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string text;
  // The brackets make argument borders visible even where a value holds blanks: the two arguments
  // "a" and "b c" are logged as [a] [b c], and an empty argument still shows as [].
  for (const std::string& a : args) text += (text.empty() ? "[" : " [") + a + "]";
  return text;
}

}  // namespace

// Joins action names to member functions through a table; a name without an action is passed over.
// The lambda drops the checked flag that Qt sends and copies the handler into h, since a
// structured binding cannot be captured directly before C++20. Call it once per window: Qt does
// not merge repeated connections, so a second call would run each connected handler twice per
// click. A new action without parameters needs just another row.
void TMainForm::connectActions() {
  // The item actions, the disk tools and the other actions by name.
  for (const auto& [name, handler] : std::vector<std::pair<const char*, void (TMainForm::*)()>>{
           {"ActionOpenItem", &TMainForm::ActionOpenItemExecute},
           {"ActionView", &TMainForm::ActionViewExecute},
           {"ActionProperties", &TMainForm::ActionPropertiesExecute},
           {"ActionParentFolder", &TMainForm::ActionParentFolderExecute},
           {"ActionRenameItem", &TMainForm::ActionRenameItemExecute},
           {"ActionResizeItem", &TMainForm::ActionResizeItemExecute},
           {"ActionSkipItem", &TMainForm::ActionSkipItemExecute},
           {"ActionWipeItem", &TMainForm::ActionWipeItemExecute},
           {"ActionExportEFS", &TMainForm::ActionExportEFSExecute},
           {"ActionImportEFS", &TMainForm::ActionImportEFSExecute},
           {"ActionSelectAll", &TMainForm::ActionSelectAllExecute},
           {"ActionSearch", &TMainForm::runItemSearch},
           {"ActionWipeDisk", &TMainForm::ActionWipeDiskExecute},
           {"ActionCopyDisk", &TMainForm::ActionCopyDiskExecute},
           {"ActionCleanupDisk", &TMainForm::ActionCleanupDiskExecute},
           {"ActionRefreshDisk", &TMainForm::ActionRefreshDiskExecute},
           {"ActionCreateImageFile", &TMainForm::ActionCreateImageFileExecute},
           {"ActionRestoreImageFile", &TMainForm::ActionRestoreImageFileExecute},
           {"ActionViewDisk", &TMainForm::ActionViewDiskExecute},
           {"ActionLoadImageFile", &TMainForm::ActionLoadImageFileExecute},
           {"ActionReconstructRAID", &TMainForm::ActionReconstructRAIDExecute},
           {"ActionReconstructZFS", &TMainForm::ActionReconstructZFSExecute},
           {"ActionHelp", &TMainForm::ActionHelpExecute},
           {"ActionAbout", &TMainForm::ActionAboutExecute},
           {"ActionRemoteRecovery", &TMainForm::ActionRemoteRecoveryExecute},
           {"ActionCertMgr", &TMainForm::ActionCertMgrExecute},
           {"ActionOSDiskAdmin", &TMainForm::ActionOSDiskAdminExecute},
           {"ActionEmailRec", &TMainForm::ActionEmailRecExecute},
           {"ActionOpenLogFile", &TMainForm::ActionOpenLogFileExecute},
           {"ActionDiskInfo", &TMainForm::ActionDiskInfoExecute},
           {"ActionFSSpecial", &TMainForm::ActionFSSpecialExecute},
           {"ActionResumeSessions", &TMainForm::ActionResumeSessionsExecute},
           {"ActionResumeDelete", &TMainForm::ActionResumeDeleteExecute},
           {"ActionProgressShowLog", &TMainForm::ActionProgressShowLogExecute},
       })
    if (QAction* a = action(name)) connect(a, &QAction::triggered, this, [this, h = handler] { (this->*h)(); });
  // Kept out of the table because its handler takes a parameter. False makes the dialog forget a
  // start page left over from the scan options button.
  if (QAction* a = action("ActionOptions")) connect(a, &QAction::triggered, this, [this] { ActionOptionsExecute(false); });
  // The lookup checks just for a QWidget and the cast below is unchecked, so the widget of this
  // name has to remain a button of some kind.
  if (auto* b = findChild<QWidget*>("BitBtnScanOptions"))
    connect(static_cast<QAbstractButton*>(b), &QAbstractButton::clicked, this, [this] { ActionShowScanOptionsExecute(); });
  fillPopupMenus();
  makeOpenDialogAndCommand();
}

// The pop-up menus' entries and the developer's switches.
void TMainForm::fillPopupMenus() {
  // The actions added in this method are the same objects that connectActions wires, so a menu
  // entry runs the same handler and shares the enabled state with the other places where the
  // action appears.
  PopupResumeSessions->addAction(action("ActionResumeDelete"));
  for (const char* name : {"ActionDiskInfo", "ActionViewDisk", "ActionGoBack", "ActionContinue"})
    PopupMenuDiskSel->addAction(action(name));
  // The browse menu's skip entry and the developer's switches.
  PopupMenuBrowse->addAction(action("ActionSkipItem"));
  PopupMenuBrowse->addAction(action("ActionProperties"));
  // Unlike the table in connectActions, this loop uses the looked-up action without a null test,
  // so both entries must exist before it runs.
  for (const auto& [entry, handler] :
       std::vector<std::pair<const char*, void (TMainForm::*)()>>{
           {"MenuItemSimCorruptDisk", &TMainForm::ActionSimulateCorruptDiskExecute},
           {"MenuItemSimReadErrors", &TMainForm::ActionSimulateReadErrorsExecute}}) {
    QAction* a = action(entry);
    a->setEnabled(true);
    // Qt flips the mark of a checkable action before it sends triggered. The handler then sets the
    // mark again from the simulation flag, so the flag decides what the menu shows.
    a->setCheckable(true);
    connect(a, &QAction::triggered, this, [this, h = handler] { (this->*h)(); });
  }
  if (QAction* test = action("MenuItemTestDeletedScan")) {
    test->setEnabled(true);
    connect(test, &QAction::triggered, this, [] { LogFmt(TLogLevel::INFO, "TMainForm.ActionTestDeletedScanExecute"); });
  }
}

// Fills two replaceable function members. The handlers in this file go through runCommand rather
// than starting programs directly, and they test it first because it may be empty.
void TMainForm::makeOpenDialogAndCommand() {
  // Takes a filter list of label and pattern pairs separated by bars and rewrites it for Qt.
  // "Images (*.img)|*.img|All files (*.*)|*.*" becomes "Images (*.img);;All files (*)". A
  // cancelled dialog gives an empty string, which callers must treat as no choice.
  openFileDialog = [this](const std::string& title, const std::string& filter, const std::string& name) {
    QStringList parts = qs(filter).split('|');
    QStringList filters;
    // Steps through whole pairs; the bound i + 1 drops a last label that has no pattern. An empty
    // filter splits into one part, so no filter is passed on.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
      // The label may name its patterns already ("All files (*.*)"): Qt
      // reads them from the one pair of brackets, so they are given once.
      QString label = parts[i].trimmed();
      // Cutting at the last bracket keeps earlier ones that belong to the label: "Disk (raw)
      // (*.dd)" becomes "Disk (raw)" before the pattern is appended again.
      if (label.endsWith(')') && label.contains(" (")) label.truncate(label.lastIndexOf(" ("));
      // "*.*" of such lists means every file; here it would miss the names
      // without a dot, as images written by dd often have.
      QString patterns = parts[i + 1].trimmed();
      if (patterns == "*.*") patterns = "*";
      filters << label + " (" + patterns + ")";
    }
    // The name goes in as Qt's start directory; when it holds a file name, the dialog opens in
    // that file's folder with the file selected.
    return ss(QFileDialog::getOpenFileName(this, qs(title), qs(name), filters.join(";;")));
  };
  runCommand = [](const std::vector<std::string>& args) { return startProgram(args); };
}

void TMainForm::ActionHelpExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionHelpExecute");
  // The product address is the default for the help address, and an empty string is the default
  // for both.
  const std::string url = ConfigReadValue("web", "help", ConfigReadValue("web", "producturl", ""));
  LogFmt(TLogLevel::INFO, "help url=%s", url);
  Launchwebbrowser(url, true);
}

std::string TMainForm::aboutText() {
  TConfig* cfg = GetConfig();
  const auto version = [cfg](const char* key) { return cfg ? cfg->readInt64("version", key, 0) : 0; };
  std::string text = Format("%s (%s)", ConfigReadValue("appname", "long", ""),
                            Format("%d.%d.%d.%d", version("major"), version("minor"), version("build"), version("revision")));
  text += "\r\n";
  text += builtInAboutLine();
  if (!translate("about_copyright").empty()) text += ", ";
  text += translateFmt("about_copyright", ConfigReadValue("about", "year", "") + " " + ConfigReadValue("about", "company", ""));
  // __DATE__ is the day this source file was compiled. An incremental build that leaves the file
  // alone keeps the older date.
  text += "\r\n\r\n" + translate("about_builddate") + " " + std::string(__DATE__) +
          Format(" (r%s-%s)", std::string(VANTREL_REVISION), std::string(VANTREL_PLATFORM));
  text += "\r\n\r\n" + translate("about_law");
  return text;
}

void TMainForm::ActionAboutExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionAboutExecute");
  MessageDlg(translate("action_about"), aboutText(), TMsgDlgType::mtInformation, {{mrOk, translate("gui_OK")}});
}

// Opens the options dialog on the page named in fOptionsStartPage. A caller that wants a certain
// page sets the name first and passes true; with false the name is cleared, so an earlier request
// does not carry over.
void TMainForm::ActionOptionsExecute(bool keepStartPage) {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOptionsExecute");
  if (!keepStartPage) fOptionsStartPage.clear();
  TOptionsForm* options = AppForms().OptionsForm.get();
  if (!options) return;
  // The engine and the type list are handed over again at each opening, so the form does not go on
  // with pointers from an earlier call. The type list lives inside the analyser and is borrowed;
  // without an engine or an analyser of this class the form gets null.
  options->setRecoveryEngine(fRecovery.get());
  auto* raw = fRecovery ? dynamic_cast<TRawAnalyser*>(fRecovery->FRawAnalyser.get()) : nullptr;
  options->setMimeTypes(raw ? &raw->mimeTypes() : nullptr);
  options->pageToShow = options->pageByName(fOptionsStartPage);
  // Both callbacks capture the window and are set before execute, so they are in place while the
  // dialog runs.
  options->OnHelp = [this] { ActionHelpExecute(); };
  options->OnApplied = [this] { OnOptionsApplied(); };
  options->execute();
}

void TMainForm::ActionShowScanOptionsExecute() {
  // The name has to be set before the call, and the call has to pass true, or the page would be
  // cleared again.
  fOptionsStartPage = "TabSheetScanOptions";
  ActionOptionsExecute(true);
}

void TMainForm::ActionRemoteRecoveryExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionRemoteRecoveryExecute");
  if (TremoteRecFrm* remote = AppForms().remoteRecFrm.get()) remote->Execute();
}

// The certificate manager has no counterpart here: the action stays hidden.
void TMainForm::ActionCertMgrExecute() { LogFmt(TLogLevel::INFO, "TMainForm.ActionCertMgrExecute"); }

void TMainForm::ActionOSDiskAdminExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOSDiskAdminExecute");
  // The search yields the program to start, which is then run without arguments. When it is not
  // installed the action ends quietly, with just the log line above.
  const std::string disks = FindProgramInPath("gnome-disks");
  if (disks.empty()) return;
  if (runCommand) runCommand({disks});
}

void TMainForm::ActionEmailRecExecute() {
  const std::string command = ConfigReadValue("main", "win_emailRecoveryExecute", "");
  // Split into arguments once; a variable's value fills one whole argument.
  const std::vector<std::string> args = SplitAndExpandCommandLine(command);
  // Logs the configured text next to the split arguments, so a quoting mistake or an unexpected
  // variable value can be seen from the log.
  LogFmt(TLogLevel::INFO, "TMainForm.ActionEmailRecExecute, cfgStr=%s, exec=%s", command, joinArgs(args));
  if (args.empty()) {
    LogFmt(TLogLevel::ERROR, "TMainForm.ActionEmailRecExecute, execution result=%d", -1);
    MessageDlg(translate("gui_Error"), translate("other_nocommandconfigured"), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  // A missing runner and a failed start both give -1. That result goes to the log, while the
  // message box above is for an empty command.
  const int result = runCommand ? runCommand(args) : -1;
  LogFmt(TLogLevel::INFO, "TMainForm.ActionEmailRecExecute, execution result=%d", result);
}

void TMainForm::ActionOpenLogFileExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOpenLogFileExecute");
  TLogger* logger = GetLogger();
  if (!logger) return;
  // Lines still held in the sinks' buffers are written out first, so the viewer finds the log up
  // to this moment.
  logger->flushFileSinks();
  // The sink is looked up by class name and then confirmed by the cast. A null result passes
  // through dynamic_cast as null, so one test covers both cases.
  auto* sink = dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink"));
  if (!sink) return;
  const std::string path = sink->fileName();
  if (!FileExistsUNC(path)) {
    LogFmt(TLogLevel::ERROR, "Could not find logfile %s", path);
    return;
  }
  LogFmt(TLogLevel::INFO, "logfilename=%s", path);
  // In WinPE a configured viewer command takes precedence; in other cases the file is handed to
  // the file manager below.
  const TWinPEVariables pe = GetWinPEVariables();
  if (pe.isRunningInWinPE && !pe.openLogExec.empty()) {
    // The viewer's command split once; the path is one whole argument.
    std::vector<std::string> args = SplitAndExpandCommandLine(pe.openLogExec);
    // Added after splitting, so blanks in the path cannot break it up: "viewer -r" with "/tmp/my
    // log.txt" gives three arguments, the last being the whole path.
    args.push_back(path);
    if (runCommand) runCommand(args);
    return;
  }
  try {
    OpenFolderInExplorer(path, true);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.ActionOpenLogFileExecute: %s", std::string(e.what()));
  }
}

void TMainForm::ActionDiskInfoExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionDiskInfoExecute");
  if (!fSelectedDisk) return;
  if (TFormDiskInfo* info = AppForms().FormDiskInfo.get()) {
    // The disk is set before the window shows, and raise brings forward a window that was already
    // open behind others, which show alone does not do.
    info->SetDisk(fSelectedDisk);
    info->show();
    info->raise();
  }
}

void TMainForm::ActionFSSpecialExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionFSSpecialExecute");
  // The inspector is only for NTFS items, known by their class name.
  if (!currItem() || std::string(currItem()->className()) != "TNTFSVolumeItem") return;
  TNTFSInfoFrm* inspector = AppForms().NTFSInfoFrm.get();
  if (!inspector) return;
  // Engine, volume and item are set together before the window appears. Volume and item both come
  // from the current item, so they belong to each other.
  inspector->setRecovery(fRecovery.get());
  inspector->setVolume(currItem()->volume);
  inspector->showItem(currItem());
  inspector->show();
  inspector->raise();
}

void TMainForm::ActionResumeSessionsExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionResumeSessionsExecute");
  // The page is switched before the two updates. They take no page argument, so they have to work
  // from the window's own state.
  setWizardContentPage(wizardSheet(TWizardPage::ResumeSessions));
  updateWizardNavControls();
  updateWizardPageContents();
}

void TMainForm::ActionResumeDeleteExecute() { fResumePage->deleteSelectedSession(fRecovery.get()); }

void TMainForm::ActionProgressShowLogExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionProgressShowLogExecute");
  if (TFormScanLog* log = AppForms().FormScanLog.get()) log->show();
}

void TMainForm::ActionSimulateCorruptDiskExecute() {
  // The new state comes from the simulation flag, not from the menu's mark, so the two cannot
  // drift apart. Setting the mark sends toggled but not triggered, so this handler does not call
  // itself.
  const bool on = !SimulatesCorruptDisk();
  SetSimulateCorruptDisk(on);
  action("MenuItemSimCorruptDisk")->setChecked(on);
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSimulateCorruptDiskExecute: SIM_CORRUPT_DISK=%d", on ? 1 : 0);
}

void TMainForm::ActionSimulateReadErrorsExecute() {
  // Works like the switch above on a separate flag, so both simulations can be on at the same
  // time.
  const bool on = !SimulatesReadErrors();
  SetSimulateReadErrors(on);
  action("MenuItemSimReadErrors")->setChecked(on);
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSimulateReadErrorsExecute: SIM_READ_ERRORS=%d", on ? 1 : 0);
}

}  // namespace vantrel
