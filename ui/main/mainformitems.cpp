// The item actions of the results page: open, view, properties, parent
// folder, rename, resize, skip, wipe, the encrypted-file export and import,
// select all and the item search.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/stopwatch.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/pathdevices.h"
#include "platform/processes.h"
#include "disk/disks.h"
#include "disk/ldm_format.h"
#include "disk/sourcepaths.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/reports/wipereport.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/common/pictures.h"
#include "ui/results/resultsview.h"
#include "ui/results/filegrid.h"
#include "ui/results/foldertree.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/info/propertiesfrm.h"
#include "ui/viewers/viewerfrm.h"

namespace vantrel {

namespace {

// Changes only the ASCII letters a to z, so the bytes of other characters stay as they are and the
// locale plays no part. launchSaved relies on it, as its type words are searched for in capitals.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Resolves links, "." and ".." and drops a trailing slash, so two spellings of one folder compare
// equal. An empty result means that the path could not be resolved; callers must test for it
// before they compare.
std::string realFolder(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// The file the save recorded, when it is a plain file (no link) directly
// inside the folder.
bool savedInsideFolder(const std::string& file, const std::string& folder) {
  struct stat st {};
  // lstat looks at the entry itself: a link fails the S_ISREG test here, while stat would have
  // followed it to its target.
  if (file.empty() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return false;
  // Both sides go through realFolder because the folder comes with a trailing slash and the cut
  // path has none: "/t/open-abc/a.txt" is cut to "/t/open-abc", and "/t/open-abc/" resolves to the
  // same text.
  const std::string parent = realFolder(file.substr(0, slash));
  // Without the empty test, two folders that both fail to resolve would compare as equal.
  return !parent.empty() && parent == realFolder(folder);
}

}  // namespace

// Creates the folder on the first call and hands out the same one afterwards, or a new one if it
// has been removed meanwhile. The result ends in "/"; an empty string means that there is no
// folder and that nothing can be opened.
std::string TMainForm::openItemFolder() {
  if (!fOpenItemFolder.empty() && DirectoryExistsUNC(fOpenItemFolder)) return fOpenItemFolder;
  fOpenItemFolder.clear();
  if (!fRecovery) return "";
  std::string base = fRecovery->FTempPath;
  if (base.empty()) base = GetAllowedDataWritePath(dovoTempData);
  if (!base.empty() && base.back() != '/') base += '/';
  // A fresh folder only we can enter: nobody can have put a link or a file
  // of the item's name there before the save writes it.
  std::string tmpl = base + "open-XXXXXX";
  // mkdtemp puts the final name into tmpl in place of the X characters and creates the folder with
  // mode 0700, so tmpl is the real path from here on.
  if (!::mkdtemp(tmpl.data())) {
    LogFmt(TLogLevel::ERROR, "TMainForm.ActionOpenItemExecute: cannot create a private folder in %s", base);
    return "";
  }
  uid_t uid;
  gid_t gid;
  // The two ids are only needed for the call; what counts here is whether there is such a user at
  // all.
  if (GetInvokingUser(uid, gid)) {
    // Run for a sudo or pkexec user: the program that shows the file runs as
    // that user and must pass through the folders; it may not list or change them.
    ::chmod(tmpl.c_str(), 0711);
    struct stat st {};
    // The parent is widened only if it belongs to the effective user and others cannot pass
    // through it yet. Only the execute bits are added: 0700 becomes 0711, so its names still
    // cannot be listed by others.
    const std::string parent = realFolder(base);
    if (!parent.empty() && ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0001) == 0)
      ::chmod(parent.c_str(), (st.st_mode & 07777) | 0111);
  }
  // The slash is part of the contract: saveForOpening compares paths with this text as a prefix,
  // and without it "/t/open-abcd/x" would count as inside "/t/open-abc".
  fOpenItemFolder = tmpl + "/";
  return fOpenItemFolder;
}

// A container is only unfolded or entered. A file is saved into the private folder by a silent
// job, checked, and then handed to launchSaved; each step that yields nothing ends the action.
void TMainForm::ActionOpenItemExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOpenItemExecute");
  if (!treeModel() || !tableModel() || !currItem() || !fRecovery) return;
  TVolumeItem* item = currItem();
  if (item->isContainer()) {
    // The focus decides what opening a container means: in the folder tree its node is expanded,
    // elsewhere the action behaves like a double click on the folder.
    if (folderTree()->hasFocus())
      fResults->expandNode(folderTree()->selectedNode(), 1);
    else
      FolderDblClick(item);
    return;
  }
  const std::string folder = openItemFolder();
  if (folder.empty()) return;
  // The name as one line: a line break in it must not start a log line of its own.
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOpenItemExecute: tempFile=%s",
         folder + MediaText(MakeSafeFileName(item->getName(), false)));
  if (!confirmOpenInFolder(folder)) return;
  const std::string saved = saveForOpening(item, folder);
  // Only what this save wrote is opened: the path it recorded, never one
  // built from the item's name.
  if (!savedInsideFolder(saved, folder)) {
    // An empty path means that the save recorded no file, for instance after a cancel, and passes
    // without a log line; only a recorded path that fails the check is logged.
    if (!saved.empty()) LogFmt(TLogLevel::ERROR, "TMainForm.ActionOpenItemExecute: %s is not the saved file", saved);
    return;
  }
  launchSaved(saved, upper(item->typeText));
}

// Yes to all is remembered in the window, so later calls return true without asking. An answer
// other than the two kinds of yes, such as No, stops the opening.
bool TMainForm::confirmOpenInFolder(const std::string& folder) {
  if (!fOpenFileInTempNoQuestion) {
    const int32_t answer = MessageDlg(translate("other_question"),
                                      translateFmt("other_confirmopenfile", ShortenPath(folder, 32)),
                                      TMsgDlgType::mtConfirmation,
                                      {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")},
                                       {mrYesToAll, translate("gui_YesToAll")}});
    if (answer == mrYesToAll) fOpenFileInTempNoQuestion = true;
    if (answer != mrYes && answer != mrYesToAll) return false;
  }
  return true;
}

// Borrows the engine's save settings for one item and puts them back afterwards. runJob returns
// only when its modal wait is over, so the settings hold for the whole job and the list captured
// by reference outlives it.
std::string TMainForm::saveForOpening(TVolumeItem* item, const std::string& folder) {
  TVolumeItemList list;
  list.push(item);
  const std::string userSavePath = fRecovery->FSavePath;
  {
    // Emptied first, so that a save that writes nothing cannot return the path of an earlier one.
    std::lock_guard lock(fLastSavedLock);
    fLastSavedPath.clear();
  }
  try {
    fRecovery->setOption(ConfigReadBool("save", "useOverallSize", true), TRecoveryOption::useOverallSize);
    // Keeps RecoveryThreadFinished from showing its finished message. That report arrives while
    // runJob waits, so the flag may be dropped only after runJob has returned.
    fSilentSave = true;
    fRecovery->setOption(true, TRecoveryOption::overwriteSilently);
    fRecovery->FSavePath = folder;
    // The save writes only inside the private folder.
    fRecovery->FSaveParams->refusesTarget = [folder](const std::string& path) {
      // True means refused. With the folder "/t/open-abc/", the path "/t/open-abc/a.txt" gives 0
      // and is accepted, while "/t/other/a.txt" differs within the prefix and is refused.
      return path.compare(0, folder.size(), folder) != 0;
    };
    fRecovery->FSaveParams->onFileSaved = [this](TBaseObject*, TGeneralParams& p) {
      std::lock_guard lock(fLastSavedLock);
      fLastSavedPath = p.currentName;
    };
    runJob("tb_save", translate("other_savingfiles"), translate("gui_pleasewait"),
           [this, &list] { return fRecovery->startSaveThread(list); });
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.ActionOpenItemExecute: %s", std::string(e.what()));
  }
  // Placed after the catch so that it also runs when the start of the job threw; otherwise the
  // user's next save would go to the private folder.
  fRecovery->FSavePath = userSavePath;
  fRecovery->setOption(false, TRecoveryOption::overwriteSilently);
  fRecovery->FSaveParams->refusesTarget = nullptr;
  fRecovery->FSaveParams->onFileSaved = nullptr;
  fSilentSave = false;
  // The returned copy is made before the guard is destroyed, so the path is still read under the
  // lock.
  std::lock_guard lock(fLastSavedLock);
  return fLastSavedPath;
}

// Expects the type text in capitals, since the searches below are case-sensitive.
void TMainForm::launchSaved(const std::string& saved, const std::string& mime) {
  GiveToInvokingUser(saved);
  fLastOpenedPath = saved;
  // When this hook is set it takes over the launch completely: neither the choice of program below
  // nor its error report runs.
  if (launchOpenedFile) {
    launchOpenedFile(saved, mime);
    return;
  }
  try {
    if (mime.find("AUDIO") != std::string::npos || mime.find("VIDEO") != std::string::npos)
      PlayMediaFile(saved, true);
    else if (mime.find("IMAGE") != std::string::npos)
      ShowImageFullscreen(saved, true);
    else
      OpenFolderInExplorer(saved, true);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.ActionOpenItemExecute: %s", std::string(e.what()));
    reportCannotShow(saved, e.what());
  }
}

void TMainForm::ActionViewExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionViewExecute");
  if (!currItem()) return;
  TViewerForm* viewer = AppForms().ViewerForm.get();
  if (!viewer) return;
  // The stream reads through the current item and does not keep it alive, which is why
  // recResultsReleased makes the viewer let go of it before the items are freed.
  viewer->setStream(std::make_unique<TVolumeItemStream>(currItem()));
  viewer->show();
  viewer->raise();
}

void TMainForm::ActionPropertiesExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionPropertiesExecute");
  if (!currItem()) return;
  if (TFormProperties* f = AppForms().FormProperties.get()) {
    // Gives the form a way to hold the engine's tree lock while it reads the item. The function
    // keeps a plain pointer to the engine, so it must not be called once that engine is gone.
    if (fRecovery) f->setTreeLock([engine = fRecovery.get()] { return engine->lockTree(); });
    f->ShowItemProperties(currItem());
  }
}

void TMainForm::ActionParentFolderExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionParentFolderExecute");
  if (!folderTree()) return;
  const QModelIndex node = folderTree()->selectedNode();
  if (!node.isValid()) return;
  const QModelIndex parent = node.parent();
  // A top-level node has an invalid parent index, so the selection stays where it is.
  if (!parent.isValid()) return;
  folderTree()->scrollTo(parent, QAbstractItemView::PositionAtCenter);
  folderTree()->selectNode(parent);
  fResults->FolderTreeChange(parent);
}

// The focus picks the view: the file table edits its name cell, otherwise the folder tree edits
// its selected node. With the focus in neither, nothing happens.
void TMainForm::ActionRenameItemExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionRenameItemExecute");
  if (!treeModel() || !tableModel()) return;
  if (fResults->tabShown("TabSheetTable") && fileGrid()->hasFocus() && currItem()) {
    if (fileGrid()->startEditing(1))
      if (auto* editor = fileGrid()->findChild<QLineEdit*>()) editor->setText(qs(currItem()->getName()));
    return;
  }
  if (TFolderTree* tree = folderTree(); tree->hasFocus() && tree->selectedNode().isValid())
    tree->edit(tree->selectedNode());
}

void TMainForm::ActionResizeItemExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionResizeItemExecute");
  if (!treeModel() || !tableModel()) return;
  if (fResults->tabShown("TabSheetTable") && fileGrid()->hasFocus() && currItem()) {
    // The editor is filled with the size as bare digits, without unit or grouping: a size of 1536
    // reads "1536".
    if (fileGrid()->startEditing(3))
      if (auto* editor = fileGrid()->findChild<QLineEdit*>())
        editor->setText(QString::number(static_cast<qlonglong>(currItem()->getSize())));
  }
}

void TMainForm::ActionSkipItemExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSkipItemExecute");
  TVolumeItemList list;
  GetSelectionItemList(list, false);
  // Each item's flag is flipped on its own, so a mixed selection swaps its marks instead of
  // becoming uniform: of two items with only the first skipped, only the second is skipped
  // afterwards.
  for (uint32_t i = 0; i < list.count(); ++i)
    if (TVolumeItem* item = list.get(i))
      item->setStatus(TVolumeItemStatus::SKIPFOREACH, !item->hasStatus(TVolumeItemStatus::SKIPFOREACH));
  // The flags were set directly on the items, so both views are asked to repaint.
  if (folderTree()) folderTree()->viewport()->update();
  if (fileGrid()) fileGrid()->viewport()->update();
}

// Picks the warning by the state of the list's file system root, runs the wipe as a modal job and
// then offers its report. Nothing is written before the user has answered Yes.
void TMainForm::ActionWipeItemExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionWipeItemExecute");
  if (!fRecovery || !fRecovery->FVolume) return;
  TVolumeItemList list;
  GetSelectionItemList(list);
  if (list.count() == 0) return;
  bool found = false;
  TVolumeItem* root = TVolumeItem::getFSRootOfList(list, found);
  int32_t answer = mrNo;
  if (root && root->hasStatus(TVolumeItemStatus::DELETED | TVolumeItemStatus::LOST)) {
    // Wiping deleted or lost files writes into the free space of the volume:
    // never into the one that holds the running program.
    TDisk* disk = root->volume ? root->volume->disk : nullptr;
    const std::string program = programVolume ? programVolume() : GetExeDir();
    // By what the disk reads: its devices, or its image files and any loop
    // device or mount of them, never by comparing path texts.
    if (disk && PathOnDisk(program, disk)) {
      MessageDlg(translate("gui_Warning"), translate("other_wipedeletedLostwarningProgramVol"), TMsgDlgType::mtWarning,
                 {{mrOk, translate("gui_Ok")}});
      return;
    }
    answer = MessageDlg(translate("gui_Warning"),
                        translateFmt("other_wipedeletedLostwarning", root->volume ? root->volume->Name : std::string()),
                        TMsgDlgType::mtWarning, {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}});
  } else {
    answer = MessageDlg(translate("gui_Warning"), translate("other_wipeconfirmation"), TMsgDlgType::mtWarning,
                        {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}});
  }
  if (answer != mrYes) return;
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
  enableControls(false);
  const std::string company = ConfigReadValue("about", "company", "");
  fRecovery->FWipeParams->reportHeading = company + ", " + translate("wipe_reportheader");
  fRecovery->FWipeParams->reportClosing =
      translateFmt("about_copyright", ConfigReadValue("about", "year", "") + " " + company);
  // The report stream is this action's: the engine writes into it and the
  // report window shows it; it goes when the action ends.
  TMemoryStream reportStream;
  // Points to a local object. This holds because runJob waits for the job, and the pointer is
  // cleared right after it, before the stream is destroyed.
  fRecovery->FWipeParams->reportStream = &reportStream;
  runJob("tb_wipe", translate("other_wipingfiles"), translate("gui_pleasewait"),
         [this, &list] { return fRecovery->startWipeThread(list); });
  fRecovery->FWipeParams->reportStream = nullptr;
  LogFmt(TLogLevel::INFO, "TMainForm.ActionWipeItemExecute: finished. CreateReport=%d",
         fRecovery->FWipeParams->createReport ? 1 : 0);
  // Needed also when runJob could start no worker: then no finished report comes to enable the
  // controls again.
  enableControls(true);
  ReInitAndUpdateSelectedItems();
  if (fRecovery->FWipeParams->createReport)
    if (TFormWipeReport* report = AppForms().FormWipeReport.get())
      report->ShowModalReport(&reportStream, fRecovery->FWipeParams->wipeDate);
}

// Encrypted-file export and import need the Windows security library's raw
// backup functions; Linux has no such file encryption, so both stay hidden
// and do nothing.
void TMainForm::ActionExportEFSExecute() { LogFmt(TLogLevel::INFO, "TMainForm.ActionExportEFSExecute"); }
void TMainForm::ActionImportEFSExecute() { LogFmt(TLogLevel::INFO, "TMainForm.ActionImportEFSExecute"); }

// Acts only on the tab that is shown, thumbnails or table; the action states are refreshed in
// either case because they may depend on the selection.
void TMainForm::ActionSelectAllExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSelectAllExecute");
  if (fResults->tabShown("TabSheetThumbnails")) {
    if (thumbBrowser()) thumbBrowser()->selectAll(true);
  } else if (fResults->tabShown("TabSheetTable") && fileGrid()) {
    fileGrid()->selectAll(true);
  }
  UpdateActionStatus();
}

void TMainForm::runItemSearch() {
  const std::string keyword = ss(EditSearch->text());
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSearchExecute (%s)", keyword);
  // Stopped before the length test, so a pending timeout is dropped even when the keyword is
  // refused.
  TimerSearchKeyword->stop();
  // The length counts bytes: "ab" is refused and "abc" is searched, and a character stored in
  // several bytes counts as several.
  if (keyword.size() < 3) {
    LogFmt(TLogLevel::WARNING, "keyword too short");
    return;
  }
  if (!fRecovery) return;
  // The fuzzy option is read when the job starts. After the search, RecoveryThreadFinished brings
  // its results folder into view.
  runJob("tb_search", translate("other_searchingitems"), translate("gui_pleasewait"), [this, keyword] {
    fRecovery->setOption(action("ActionFuzzySearch")->isChecked(), TRecoveryOption::fuzzySearch);
    return fRecovery->startSearchItemsThread(keyword);
  });
}

// Only flips the check mark; it takes effect with the next runItemSearch and starts no search
// itself.
void TMainForm::ActionFuzzySearchExecute() {
  QAction* fuzzy = action("ActionFuzzySearch");
  fuzzy->setChecked(!fuzzy->isChecked());
}

}  // namespace vantrel
