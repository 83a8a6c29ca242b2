// The results page of the main window: the folder tree, the file list and
// the thumbnails tab over the engine's item tree, the current item and the
// selection the item actions work on, the action states, type-ahead and the
// search box, and the actions that hand results to the user: Save, the
// folder reports and the scan report.
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSlider>
#include <QCheckBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/recoverythread.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "platform/processes.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/reports/reportfrm.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/wizard/savevolpage.h"
#include "ui/common/pictures.h"
#include "ui/results/filegrid.h"
#include "ui/results/foldertree.h"
#include "ui/results/systemimagelist.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/thumbs/thumbmaker.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/info/propertiesfrm.h"

namespace vantrel {

namespace {

// Calls the handler when the watched widget is clicked with the left button.
class TClickFilter : public QObject {
 public:
  TClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), onClick_(std::move(onClick)) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease && onClick_) onClick_();
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void()> onClick_;
};

// A scope that logs the method's name and marks its body for the logger.
struct TMethodLog {
  explicit TMethodLog(const char* name, TLogLevel level = TLogLevel::INFO) {
    LogFmt(level, "%s", std::string(name));
    if (TLogger* l = GetLogger()) l->enterMethod();
  }
  ~TMethodLog() {
    if (TLogger* l = GetLogger()) l->leaveMethod();
  }
};

char32_t upperAscii(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The first character of a UTF-8 text (U+FFFD for a broken sequence).
char32_t firstChar(const std::string& s) {
  if (s.empty()) return 0;
  const QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(std::min<size_t>(s.size(), 8)));
  if (q.isEmpty()) return 0;
  return q.at(0).isHighSurrogate() && q.size() > 1 ? QChar::surrogateToUcs4(q.at(0), q.at(1)) : q.at(0).unicode();
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// ---- building the views ----------------------------------------------------------------

void TMainForm::wireBrowseMenu() {
  // The browse menu: its own entries run the actions of the same meaning.
  connect(PopupMenuBrowse, &QMenu::aboutToShow, this, [this] { PopupMenuBrowsePopup(); });
  for (const auto& [entry, target] : std::vector<std::pair<const char*, const char*>>{
           {"MenuItemOpen", "ActionOpenItem"},
           {"MenuItemSaveAs", "ActionSave"},
           {"MenuItemSaveOpenFP", "ActionSaveOpenFP"},
           {"MenuItemView", "ActionView"},
           {"MenuItemRename", "ActionRenameItem"},
           {"MenuItemResize", "ActionResizeItem"},
           {"MenuItemWipe", "ActionWipeItem"},
           {"MenuItemExportEFS", "ActionExportEFS"},
           {"MenuItemImportEFS", "ActionImportEFS"},
           {"MenuItemParentFolder", "ActionParentFolder"}}) {
    QAction* own = action(entry);
    QAction* act = action(target);
    if (!own || !act) continue;
    connect(own, &QAction::triggered, act, &QAction::trigger);
    auto sync = [own, act] {
      own->setEnabled(act->isEnabled());
      own->setVisible(act->isVisible());
    };
    connect(act, &QAction::changed, own, sync);
    sync();
  }
}

// The file and folder dialogs of the save actions, and the questions for a destination.
void TMainForm::makeSaveDialogs() {
  saveFileDialog = [this](const std::string& title, const std::string& name, const std::string& folder,
                          const std::string& defaultExt) {
    QFileDialog dialog(this, qs(title), qs(folder));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // An existing destination is the save job's own question.
    if (defaultExt.empty()) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!defaultExt.empty()) dialog.setDefaultSuffix(qs(defaultExt.substr(defaultExt[0] == '.' ? 1 : 0)));
    dialog.selectFile(qs(name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return ss(dialog.selectedFiles().first());
  };
  folderDialog = [this](const std::string& title, const std::string& folder) {
    return ss(QFileDialog::getExistingDirectory(this, qs(title), qs(folder)));
  };
  chooseSaveDestination = [this] {
    // The proposed name and the folder the dialog opens in.
    const std::string proposed = fCurrItem ? SaveFileName(fCurrItem->getName()) : std::string();
    std::string folder;
    if (fRecovery && DirectoryExistsUNC(fRecovery->FSavePath)) folder = fRecovery->FSavePath;
    if (TDisk* saveDisk = fSavePage->saveDisk(); saveDisk && !saveDisk->getMountPoint().empty())
      folder = saveDisk->getMountPoint();
    for (;;) {
      const std::string path = saveFileDialog ? saveFileDialog(translate("other_choosedestfolder"), proposed, folder, "")
                                              : std::string();
      if (path.empty()) return false;
      const size_t slash = path.find_last_of('/');
      const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (!checkSavePath(path)) continue;
      // A single item may be saved under another name: the destination's
      // only; the found item keeps its own for the views and later saves.
      fSaveAsName = !name.empty() && name != proposed ? name : std::string();
      fRecovery->FSavePath = withoutTrailingSlash(dir.empty() ? path : dir);
      return true;
    }
  };
  chooseSaveFolder = [this] {
    for (;;) {
      const std::string folder =
          folderDialog ? folderDialog(translate("other_choosedestfolder"), fRecovery->FSavePath) : std::string();
      if (folder.empty()) return false;
      if (!checkSavePath(folder)) continue;
      fRecovery->FSavePath = withoutTrailingSlash(folder);
      return true;
    }
  };
}


void TMainForm::buildResultViews() {
  QWidget* treePanel = findChild<QWidget*>("PanelTreeViewRecover");
  auto* treeColumn = new QVBoxLayout(treePanel);
  treeColumn->setContentsMargins(0, 0, 0, 0);
  fFolderTree = new TFolderTree(treePanel);
  treeColumn->addWidget(fFolderTree);
  TFolderTreeModel* nodes = fFolderTree->folderModel();
  nodes->images = ImageListRecoveryItem.get();
  nodes->iconIndex = [](int32_t kind) { return iconIndexOfKind(kind); };
  nodes->onTextAsked = [this] { FolderTreeGetText(); };
  nodes->onChecked = [this](const QModelIndex& node, Qt::CheckState state, bool byUser) {
    FolderTreeChecked(node, state, byUser);
  };
  fFolderTree->onAfterPaint = [this] { FolderTreeAfterPaint(); };
  fFolderTree->onClick = [this] { FolderTreeClick(); };
  connect(fFolderTree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { FolderTreeChange(fFolderTree->selectedNode()); });
  connect(fFolderTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { FolderTreeFocusChanged(); });
  fFolderTree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(fFolderTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    PopupMenuBrowse->popup(fFolderTree->viewport()->mapToGlobal(at));
  });

  QWidget* tablePanel = findChild<QWidget*>("PanelTableItems");
  auto* tableColumn = new QVBoxLayout(tablePanel);
  tableColumn->setContentsMargins(0, 0, 0, 0);
  NewFileListGrid = new TRecoveryDrawGrid(tablePanel);
  tableColumn->addWidget(NewFileListGrid);

  // The thumbnail browser is made with the texts, when it is enabled.
  QWidget* thumbsPanel = findChild<QWidget*>("PanelThumbnails");
  auto* thumbsColumn = new QVBoxLayout(thumbsPanel);
  thumbsColumn->setContentsMargins(0, 0, 0, 0);
  if (auto* thumbsPage = qobject_cast<QVBoxLayout*>(findChild<QWidget*>("TabSheetThumbnails")->layout()))
    thumbsPage->setStretchFactor(thumbsPanel, 1);

  // Search box, thumbnail controls.
  connect(EditSearch, &QLineEdit::textChanged, this, [this] { EditSearchChange(); });
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && now == EditSearch) EditSearchEnter();
    // The item actions depend on which view has the focus.
    if (now && (now == fFolderTree || now == NewFileListGrid)) UpdateActionStatus();
  });
  connect(TimerSearchKeyword, &QTimer::timeout, this, [this] { TimerSearchKeywordTimer(); });
  ImageSearch->installEventFilter(new TClickFilter(ImageSearch, [this] { ImageSearchClick(); }));
  ImageSearchPopup->installEventFilter(new TClickFilter(ImageSearchPopup, [this] { ImageSearchPopupClick(); }));
  for (QLabel* l : {ImageSearch, ImageSearchPopup}) l->setCursor(Qt::PointingHandCursor);
  PopupMenuSearch->addAction(action("ActionFuzzySearch"));
  connect(TrackBarThumbnails, &QSlider::valueChanged, this, [this] { TrackBarThumbnailsChange(); });
  connect(CheckBoxThumbnailsAutoEnlarge, &QCheckBox::toggled, this, [this] { CheckBoxThumbnailsAutoEnlargeChange(); });
  ActionSearchExecute = [this] { runItemSearch(); };

  wireBrowseMenu();

  // The save and report actions.
  connect(action("ActionSave"), &QAction::triggered, this, [this] { ActionSaveExecute(); });
  connect(action("ActionSaveOpenFP"), &QAction::triggered, this, [this] { ActionSaveOpenFPExecute(); });
  connect(action("ActionSaveFolderReport"), &QAction::triggered, this, [this] { ActionSaveFolderReportExecute(); });
  connect(action("ActionAddToScanReport"), &QAction::triggered, this, [this] { ActionAddToScanReportExecute(); });
  connect(action("ActionViewScanReport"), &QAction::triggered, this, [this] { ActionViewScanReportExecute(); });
  connect(action("ActionOpenSavePath"), &QAction::triggered, this, [this] { ActionOpenSavePathExecute(); });

  makeSaveDialogs();
}

int32_t TMainForm::iconIndexOfKind(int32_t kind) {
  if (kind >= 50) return kind - 50;
  switch (kind) {
    case 1:
    case 2: return 2;
    case 3: return 6;
    case 5:
    case 16: return 7;
    case 7:
    case 8:
    case 17:
    case 18: return 5;
    case 15: return 8;
    default: return kind;
  }
}

void TMainForm::initFileListGrid() {
  TRecoveryDrawGrid* g = NewFileListGrid;
  g->checkBoxes = fUseCheckBoxes;
  g->images = ImageListRecoveryItem.get();
  g->iconOf = [this](int32_t row) { return fTableModel ? iconIndexOfKind(fTableModel->getImageIndex(row)) : 0; };
  g->onSelectCell = [this](int32_t row, Qt::KeyboardModifiers m) { NewfileListGridSelectCell(row, m); };
  if (fUseCheckBoxes) {
    g->onGetCheckState = [this](int32_t row) { return NewfileListGridGetCheckboxState(row); };
    g->onSetCheckState = [this](int32_t row, Qt::CheckState s) { NewfileListGridSetCheckboxState(row, s); };
  } else {
    g->onGetCheckState = nullptr;
    g->onSetCheckState = nullptr;
  }
  g->onHeaderClick = [this](int32_t column) { NewfileListGridHeaderClick(column); };
  g->onEditingDone = [this](int32_t row, int32_t column, const QString& text) {
    NewfileListGridEditingDone(row, column, ss(text));
  };
  g->onKeyPress = [this](QChar c) { SelectNextItemBeginningWithChar(c.unicode()); };
  g->onClick = [this] { NewfileListGridClick(); };
  g->onDblClick = [this] {
    if (QAction* open = action("ActionOpenItem")) open->trigger();
  };
  g->onResize = [this] { resizeFileListGridColumns(); };
  g->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(g, &QWidget::customContextMenuRequested, this,
          [this, g](const QPoint& at) { PopupMenuBrowse->popup(g->viewport()->mapToGlobal(at)); });
  std::vector<QString> titles;
  titles.push_back(fUseCheckBoxes ? qs(translate("core_checked")) : QString());
  for (const char* id : {"core_Name", "core_Type", "core_Size", "core_Datemodified", "core_ID", "core_Filesystem"})
    titles.push_back(qs(translate(id)));
  g->listModel()->setTitles(titles);
  fFolderTree->folderModel()->checkSupport = fUseCheckBoxes;
  resizeFileListGridColumns();
}

void TMainForm::resizeFileListGridColumns() {
  if (NewFileListGrid) NewFileListGrid->applyColumnWidths();
}

// ---- models, current item, selection ------------------------------------------------------------

void TMainForm::setTreeModel(std::unique_ptr<TVolumeTreeModel> model) {
  TMethodLog m("TMainForm.setTreeModel");
  fFolderTree->folderModel()->setSource(nullptr);
  fTreeModel = std::move(model);
  if (fTreeModel) fFolderTree->folderModel()->setSource(fTreeModel.get());
}

void TMainForm::setTableModel(std::unique_ptr<TVolumeTableModel> model) {
  TMethodLog m("TMainForm.setTableModel");
  try {
    NewFileListGrid->setItemCount(0);
    if (fThumbBrowser) fThumbBrowser->setThumbCount(0);
    setCurrItem(nullptr);
    {
      // The thumbnail reads turn rows into items under this lock.
      std::lock_guard lock(*fTableModelLock);
      NewFileListGrid->listModel()->setSource(nullptr);
      fTableModel = std::move(model);
      NewFileListGrid->listModel()->setSource(fTableModel.get());
    }
    if (fTableModel) {
      const int32_t n = fTableModel->getRowCount();
      LogFmt(TLogLevel::INFO, "TMainForm.setTableModel table model row count: %d", n);
      NewFileListGrid->setItemCount(n);
      NewFileListGrid->setSelected(-1, false);
      if (fThumbBrowser) fThumbBrowser->setThumbCount(n);
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "%s(%s) caught!", std::string(typeid(e).name()), std::string(e.what()));
  }
}

void TMainForm::setCurrItem(TVolumeItem* item) {
  if (item == fCurrItem) return;
  fCurrItem = item;
  if (item) {
    std::string name;
    {
      auto lock = fRecovery->lockTree();
      name = item->getName();
    }
    LogFmt(TLogLevel::INFO, "TMainForm.setCurrItem=%s", name);
  } else {
    LogFmt(TLogLevel::INFO, "TMainForm.setCurrItem=nil");
  }
  UpdateActionStatus();
  // An open properties window follows the current item.
  TFormProperties* properties = AppForms().FormProperties.get();
  if (item && properties && properties->isVisible()) properties->ShowItemProperties(item);
}

TVolumeItem* TMainForm::nodeItem(const QModelIndex& node) const {
  return fFolderTree ? fFolderTree->folderModel()->nodeItem(node) : nullptr;
}

QModelIndex TMainForm::findChildNodeOfItem(const QModelIndex& parent, TVolumeItem* item) const {
  return fFolderTree->folderModel()->findChildNodeOfItem(parent, item);
}

QModelIndex TMainForm::findChildNodeByIndex(const QModelIndex& parent, int32_t index) const {
  return fFolderTree->folderModel()->findChildNodeByIndex(parent, index);
}

namespace {

// The ticked items of the loaded tree: a ticked item stands for everything
// below it; unticked folders are searched through the children already read.
void collectTicked(TVolumeItem* folder, TVolumeItemList& list, int32_t depth) {
  if (!folder || depth > kItemTreeMaxDepth) return;
  const int32_t n = folder->getChildrenCount(true);
  for (int32_t i = 0; i < n; ++i) {
    TVolumeItem* child = folder->getChild(i, true);
    if (!child) continue;
    if (child->isChecked())
      list.push(child);
    else if (child->isContainer())
      collectTicked(child, list, depth + 1);
  }
}

}  // namespace

void TMainForm::GetSelectionItemList(TVolumeItemList& list, bool) {
  TMethodLog m("TMainForm.GetSelectionItemList");
  // With check boxes the ticks choose what is saved; without any tick the
  // selection does, as it does without check boxes.
  if (fUseCheckBoxes && fTreeModel && fRecovery) {
    auto lock = fRecovery->lockTree();
    TVolumeItem* root = fRecovery->getRootItem();
    if (root && root->isChecked())
      list.push(root);
    else
      collectTicked(root, list, 0);
    if (list.count() > 0) {
      LogFmt(TLogLevel::INFO, "items selected: %d", static_cast<int64_t>(list.count()));
      return;
    }
  }
  const bool tableShown = PageControlRecover->currentWidget() == findChild<QWidget*>("TabSheetTable");
  const bool thumbsShown = PageControlRecover->currentWidget() == findChild<QWidget*>("TabSheetThumbnails");
  if (thumbsShown && fThumbBrowser && fTableModel && fThumbBrowser->getFirstSelected() >= 0 &&
      fThumbBrowser->getSelectedCount() > 0) {
    for (int32_t i = fThumbBrowser->getFirstSelected(); i >= 0; i = fThumbBrowser->getNextSelected(i))
      if (auto* item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(i))) list.push(item);
  } else if (tableShown && fTableModel && NewFileListGrid->getSelectedCount() > 0) {
    for (int32_t row = NewFileListGrid->getFirstSelected(); row >= 0; row = NewFileListGrid->getNextSelected(row))
      if (auto* item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(row))) list.push(item);
  } else if (TVolumeItem* folder = nodeItem(fFolderTree->selectedNode())) {
    list.push(folder);
  }
  LogFmt(TLogLevel::INFO, "items selected: %d", static_cast<int64_t>(list.count()));
}

void TMainForm::UpdateActionStatus() {
  TMethodLog m("TMainForm.UpdateActionStatus", TLogLevel::DEBUG);
  std::map<std::string, bool> on;
  auto set = [&on](const char* name, bool enable) { on[name] = enable; };
  static const char* const kHidden[] = {"ActionExportEFS", "ActionImportEFS", "ActionResizeItem", "ActionRenameItem",
                                        "ActionView"};
  static const char* const kDisabled[] = {"ActionParentFolder",    "ActionAddToScanReport", "ActionOpenItem",
                                          "ActionSave",            "ActionOpenSavePath",    "ActionSaveFolderReport",
                                          "ActionSaveOpenFP",      "ActionWipeItem"};
  for (const char* n : kHidden) set(n, false);
  for (const char* n : kDisabled) set(n, false);
  if (fCurrItem && fFolderTree) {
    const bool folder = fCurrItem->isContainer();
    if (fFolderTree->hasFocus()) {
      for (const char* n : {"ActionSaveFolderReport", "ActionSave", "ActionOpenSavePath", "ActionOpenItem",
                            "ActionParentFolder", "ActionAddToScanReport"})
        set(n, true);
      set("ActionWipeItem", folder);
    } else {
      const int32_t n = NewFileListGrid && NewFileListGrid->hasFocus() ? NewFileListGrid->getSelectedCount() : 0;
      if (n == 1) {
        for (const char* a : {"ActionWipeItem", "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport"})
          set(a, true);
        set("ActionView", !folder);
        if (NewFileListGrid->hasFocus() && fExpertMode) {
          set("ActionRenameItem", true);
          set("ActionResizeItem", !folder);
        }
        for (const char* a : {"ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport", "ActionSaveOpenFP"})
          set(a, true);
        // The encrypted-file actions need the NTFS reader, which the window does not link.
      } else if (n > 1) {
        for (const char* a : {"ActionWipeItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
                              "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport"})
          set(a, true);
      }
    }
  }
  // Visibility first: Qt disables an action while it is hidden.
  for (const auto& [name, key] : std::vector<std::pair<const char*, const char*>>{
           {"ActionExportEFS", "ActionExportImportEFSVisible"},
           {"ActionImportEFS", "ActionExportImportEFSVisible"},
           {"ActionResizeItem", "ActionResizeItemVisible"},
           {"ActionRenameItem", "ActionRenameItemVisible"},
           {"ActionView", "ActionViewVisible"}})
    if (QAction* a = action(name)) a->setVisible(on[name] && ConfigReadBool("main", key, true));
  for (const auto& [name, enable] : on)
    if (QAction* a = action(name)) a->setEnabled(enable);
}

void TMainForm::FolderDblClick(TVolumeItem* item) {
  TMethodLog m("TMainForm.FolderDblClick");
  if (!item || !fTreeModel || !fTableModel) return;
  {
    auto lock = fRecovery->lockTree();
    if (item->getName().empty() || !item->isContainer()) return;
  }
  const QModelIndex parent = fFolderTree->selectedNode();
  if (!parent.isValid()) return;
  const QModelIndex child = findChildNodeByIndex(parent, item->indexInParent);
  if (!child.isValid()) return;
  expandNode(child, 1);
  fFolderTree->scrollTo(child);
  fFolderTree->selectNode(child);
  FolderTreeChange(child);
}

void TMainForm::expandNode(const QModelIndex& node, int32_t levels) {
  if (!node.isValid() || levels <= 0) return;
  fFolderTree->expand(node);
  const int rows = fFolderTree->folderModel()->rowCount(node);
  for (int r = 0; r < rows; ++r) expandNode(fFolderTree->folderModel()->index(r, 0, node), levels - 1);
}

void TMainForm::SelectNextItemBeginningWithChar(char32_t c) {
  TMethodLog m("TMainForm.SelectNextItemBeginningWithChar");
  if (!fTreeModel || !fTableModel || !fCurrItem || !fCurrItem->parent) return;
  TVolumeItem* folder = nodeItem(fFolderTree->selectedNode());
  if (!folder) return;
  const bool gridFocus = NewFileListGrid->hasFocus();
  const char32_t wanted = upperAscii(c);
  int32_t count = 0, found = -1;
  const int32_t start = NewFileListGrid->getFirstSelected();
  {
    auto lock = fRecovery->lockTree();
    count = folder->getChildrenCount(true);
    if (!(start < count && count > 0)) return;
    for (int32_t i = 0; i < count; ++i) {
      TVolumeItem* child = folder->getChild(i, true);
      if (!child) continue;
      const std::string name = child->getName();
      if (name.empty() || upperAscii(firstChar(name)) != wanted) continue;
      if (i > start) {
        found = i;
        break;
      }
      if (found == -1) found = i;
    }
  }
  if (found < 0) return;
  // Called from the grid's keys: the grid has the focus (or is the only view asked).
  (void)gridFocus;
  NewFileListGrid->setCurrentRow(found);
  NewFileListGrid->viewport()->update();
  TVolumeItem* child = nullptr;
  {
    auto lock = fRecovery->lockTree();
    child = folder->getChild(found, true);
  }
  setCurrItem(child);
}

void TMainForm::ReInitAndUpdateSelectedItems() {
  TMethodLog m("TMainForm.ReInitAndUpdateSelectedItems");
  QModelIndex node = fFolderTree->selectedNode();
  TVolumeItem* folder = nodeItem(node);
  TVolumeItemList list;
  GetSelectionItemList(list);
  // Nothing may show an item that is freed below: the table model goes, so
  // no new thumbnail read can start, and the items are freed only once no
  // read is in progress. The count is guarded by the engine's lock, which a
  // read takes to announce itself, so it stays 0 while the lock is held.
  setCurrItem(nullptr);
  NewFileListGrid->setItemCount(0);
  if (fThumbBrowser) fThumbBrowser->setThumbCount(0);
  setTableModel(nullptr);
  for (;;) {
    auto lock = fRecovery->lockTree();
    if (fRecovery->itemReadCount() > 0) {
      lock.unlock();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      continue;
    }
    fRecovery->clearSearchResults();
    for (uint32_t i = 0; i < list.count(); ++i) {
      TVolumeItem* item = list.get(i);
      if (!item || !item->hasStatus(TVolumeItemStatus::WIPED) || !item->parent) continue;
      if (item == folder) {
        node = node.parent();
        folder = nodeItem(node);
      }
      item->parent->deleteChild(item);
    }
    break;
  }
  if (folder) {
    setTableModel(std::make_unique<TVolumeTableModel>(fRecovery.get(), ImageListRecoveryItem.get(), folder));
    setCurrItem(folder);
  }
  if (node.isValid()) {
    fFolderTree->folderModel()->resetNode(node);
    const QSignalBlocker block(fFolderTree->selectionModel());
    fFolderTree->selectNode(node);
  }
}

// ---- the grid's events ---------------------------------------------------------------------

void TMainForm::NewfileListGridSelectCell(int32_t row, Qt::KeyboardModifiers modifiers) {
  if (!fTableModel || row < 0) return;
  TRecoveryDrawGrid* g = NewFileListGrid;
  const bool ctrl = modifiers & Qt::ControlModifier;
  const bool shift = modifiers & Qt::ShiftModifier;
  if (fUseCheckBoxes || (!ctrl && !shift)) {
    g->setSelected(-1, false, false);
    g->setSelected(row, true, false);
    g->viewport()->update();
  } else if (shift) {
    const int32_t first = g->getFirstSelected();
    if (first >= 0 && first != row) {
      const int32_t step = first < row ? 1 : -1;
      for (int32_t i = first; i != row; i += step) g->setSelected(i, true, false);
      g->setSelected(row, true, true);
      g->viewport()->update();
    }
  } else {
    g->setSelected(row, !g->isSelected(row), true);
  }
  const int32_t first = g->getFirstSelected();
  setCurrItem(first >= 0 ? dynamic_cast<TVolumeItem*>(fTableModel->getItem(first)) : nullptr);
  UpdateActionStatus();
}

Qt::CheckState TMainForm::NewfileListGridGetCheckboxState(int32_t row) {
  if (row < 0 || !fTableModel) return Qt::Unchecked;
  auto* item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(row));
  if (!item) return Qt::Unchecked;
  if (item->isCheckedMixed()) return Qt::PartiallyChecked;
  return item->isChecked() ? Qt::Checked : Qt::Unchecked;
}

void TMainForm::NewfileListGridSetCheckboxState(int32_t row, Qt::CheckState state) {
  const QModelIndex focused = fFolderTree->currentIndex();
  if (!focused.isValid() || !fTableModel || row < 0) return;
  auto* item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(row));
  if (!item) return;
  {
    auto lock = fRecovery->lockTree();
    item->setChecked(state == Qt::Checked);
  }
  TFolderTreeModel* nodes = fFolderTree->folderModel();
  if (item->isContainer() && item->indexInParent >= 0) {
    const QModelIndex child = findChildNodeByIndex(focused, item->indexInParent);
    if (child.isValid()) {
      fFolderTree->expand(focused);
      nodes->setCheckState(child, state);
    }
  }
  // The folder's mark: the run of checked rows from the first checked one.
  const int32_t rows = NewFileListGrid->itemCount();
  int32_t r = 0, checked = 0;
  while (r < rows && NewfileListGridGetCheckboxState(r) != Qt::Checked) ++r;
  while (r < rows && NewfileListGridGetCheckboxState(r) == Qt::Checked) {
    ++checked;
    ++r;
  }
  const Qt::CheckState folderState = checked == rows && rows > 0 ? Qt::Checked
                                     : checked > 0               ? Qt::PartiallyChecked
                                                                 : Qt::Unchecked;
  nodes->setCheckState(focused, folderState);
  NewFileListGrid->listModel()->rowChanged(row);
}

void TMainForm::NewfileListGridHeaderClick(int32_t column) {
  LogFmt(TLogLevel::DEBUG, "TMainForm.NewfileListGridHeaderClick Header column %d for sorting clicked", column);
  int32_t sortColumn = 0;
  switch (column) {
    case 1: sortColumn = 1; break;
    case 3: sortColumn = 2; break;
    case 4: sortColumn = 3; break;
    case 5: sortColumn = 4; break;
    default: return;
  }
  const QModelIndex focused = fFolderTree->currentIndex();
  TVolumeItem* folder = nodeItem(focused);
  // The shown folder's volume sorts it; the mounted volume when the folder has none.
  TVolume* volume = folder && folder->volume ? folder->volume : fRecovery->FVolume.get();
  if (!volume) return;
  if (volume->sortColumn == sortColumn) volume->sortDirection = volume->sortDirection == 0 ? 1 : 0;
  volume->sortColumn = sortColumn;
  if (folder)
    setTableModel(std::make_unique<TVolumeTableModel>(fRecovery.get(), ImageListRecoveryItem.get(), folder));
}

void TMainForm::NewfileListGridEditingDone(int32_t, int32_t column, const std::string& text) {
  LogFmt(TLogLevel::INFO, "TMainForm.NewfileListGridEditingDone");
  // An editor still open while the window goes commits after the engine is gone.
  if (!fCurrItem || text.empty() || !fRecovery || fDestroying) return;
  auto lock = fRecovery->lockTree();
  if (column == 1) {
    fCurrItem->Name = text;
  } else if (column == 3) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    const bool number = end && *end == 0 && end != text.c_str() && errno == 0;
    const int64_t size = number ? value : fCurrItem->getSize();
    if (size >= 0) fCurrItem->fixedSize = size;
  }
}

void TMainForm::NewfileListGridClick() {
  fTreeClicked = false;
  fGridClicked = true;
}

// ---- the tree's events --------------------------------------------------------------------

void TMainForm::FolderTreeGetText() {
  if (fWaitingForTree) return;
  fWaitingForTree = true;
  fSavedStatusText = statusPanelText(1);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (statusPanels_.size() > 1) statusPanels_[1]->setText(qs(translate("other_waitForTreeExpanding")));
}

void TMainForm::FolderTreeAfterPaint() {
  if (!fWaitingForTree) return;
  fWaitingForTree = false;
  QApplication::restoreOverrideCursor();
  if (statusPanels_.size() > 1) statusPanels_[1]->setText(qs(fSavedStatusText));
  fSavedStatusText.clear();
}

void TMainForm::FolderTreeClick() {
  fTreeClicked = true;
  fGridClicked = false;
}

void TMainForm::FolderTreeChange(const QModelIndex& node) {
  if (!fTreeModel || !node.isValid()) return;
  TVolumeItem* item = nodeItem(node);
  if (!item) return;
  setTableModel(std::make_unique<TVolumeTableModel>(fRecovery.get(), ImageListRecoveryItem.get(), item));
  setCurrItem(item);
}

void TMainForm::FolderTreeChecked(const QModelIndex& node, Qt::CheckState state, bool byUser) {
  TVolumeItem* item = nodeItem(node);
  if (!item) return;
  LogFmt(TLogLevel::DEBUG, "TMainForm.FolderTreeChecked %s state=%d byUser=%d treeClicked=%d", item->getName(),
         static_cast<int>(state), byUser ? 1 : 0, fTreeClicked ? 1 : 0);
  {
    auto lock = fRecovery->lockTree();
    item->setCheckedMixed(false);
    if (state == Qt::Unchecked) item->setChecked(false);
    if (state == Qt::Checked) item->setChecked(true);
    if (state == Qt::PartiallyChecked) item->setCheckedMixed(true);
    if (state != Qt::PartiallyChecked && fTreeClicked && byUser) {
      // A folder not shown yet has its children read first, so they take the mark.
      if (fTreeModel) fTreeModel->getChildCount(item);
      const bool on = item->isChecked();
      const int32_t n = item->getChildrenCount(true);
      for (int32_t i = 0; i < n; ++i)
        if (TVolumeItem* child = item->getChild(i, true)) child->setChecked(on);
    }
  }
  if (PageControlRecover->currentWidget() == findChild<QWidget*>("TabSheetTable"))
    NewFileListGrid->viewport()->update();
}

void TMainForm::FolderTreeFocusChanged() {
  if (!fFolderTree->isVisible() || !fFolderTree->hasFocus()) return;
  NewFileListGrid->setSelected(-1, false);
}

// ---- search box, thumbnails, pop-up menu ------------------------------------------------------

void TMainForm::PopupMenuBrowsePopup() { UpdateActionStatus(); }

void TMainForm::EditSearchEnter() {
  if (!fSearchHintShown) return;
  fSearchHintShown = false;
  const QSignalBlocker block(EditSearch);
  EditSearch->clear();
}

void TMainForm::EditSearchChange() {
  if (!EditSearch->isEnabled()) return;
  LogFmt(TLogLevel::INFO, "TMainForm.EditSearchChange keyword changed: %s", ss(EditSearch->text()));
  fSearchTyping = true;
  if (!TimerSearchKeyword->isActive()) TimerSearchKeyword->start();
}

void TMainForm::TimerSearchKeywordTimer() {
  if (fSearchTyping) {
    fSearchTyping = false;
    return;
  }
  if (ActionSearchExecute) ActionSearchExecute();
  TimerSearchKeyword->stop();
}

void TMainForm::ImageSearchClick() {
  if (ActionSearchExecute) ActionSearchExecute();
}

void TMainForm::ImageSearchPopupClick() { PopupMenuSearch->popup(QCursor::pos()); }

void TMainForm::TrackBarThumbnailsChange() {
  if (fThumbBrowser) fThumbBrowser->setThumbSize(TrackBarThumbnails->value());
}

void TMainForm::CheckBoxThumbnailsAutoEnlargeChange() {
  if (fThumbBrowser) fThumbBrowser->setAutoEnlarge(CheckBoxThumbnailsAutoEnlarge->isChecked());
}

void TMainForm::createThumbBrowser() {
  QWidget* panel = findChild<QWidget*>("PanelThumbnails");
  fThumbBrowser = new TThumbBrowser(panel);
  panel->layout()->addWidget(fThumbBrowser);
  for (int i = 0; i < 2; ++i) fThumbFolderPictures[i] = ImageListRecoveryItemLarge->get(i).toImage();
  fThumbBrowser->OnRequestBitmap = [this](TThumbCollectorThread* sender, int32_t index, QImage& bitmap) {
    OnThumbRequestBitmap(sender, index, bitmap);
  };
  fThumbBrowser->OnGetCaption = [this](int32_t index, QString& text) { OnThumbRequestCaption(index, text); };
  fThumbBrowser->OnSelected = [this](int32_t index, bool selected) { OnThumbSelectedEvent(index, selected); };
  fThumbBrowser->OnItemDblClick = [this](int32_t index) { OnThumbDoubleClickedEvent(index); };
  fThumbBrowser->OnBusy = [this](bool busy) { showSpinner(busy); };
  fThumbBrowser->OnKeyPress = [this](QChar c) { SelectNextItemBeginningWithChar(c.unicode()); };
  fThumbBrowser->OnGetCheckboxState = [this](int32_t index, int32_t& state) {
    const Qt::CheckState s = NewfileListGridGetCheckboxState(index);
    state = s == Qt::Checked ? 1 : s == Qt::PartiallyChecked ? 2 : 0;
  };
  fThumbBrowser->OnSetCheckboxState = [this](int32_t index, int32_t state) {
    NewfileListGridSetCheckboxState(index, state == 1 ? Qt::Checked : Qt::Unchecked);
    fThumbBrowser->repaintNow();
  };
  fThumbBrowser->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(fThumbBrowser, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenuBrowse->popup(fThumbBrowser->mapToGlobal(at)); });
  fThumbBrowser->setPlaceholderPicture(LoadPNG1("unknown").toImage());
  fThumbBrowser->setShowCheckboxes(fUseCheckBoxes);
  fThumbBrowser->setAutoEnlarge(CheckBoxThumbnailsAutoEnlarge->isChecked());
}

void TMainForm::OnThumbRequestBitmap(TThumbCollectorThread* sender, int32_t index, QImage& bitmap) {
  TRecovery* engine = fRecovery.get();
  if (!engine) return;
  engine->changeItemReadCount(true);
  TVolumeItem* item = nullptr;
  {
    std::lock_guard lock(*fTableModelLock);
    if (fTableModel) item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(index));
  }
  std::string name;
  if (item) {
    try {
      name = item->getName();
      if (item->isContainer()) {
        bitmap = fThumbFolderPictures[(item->isLost() || item->isDeleted()) ? 1 : 0];
      } else if (fThumbnailGeneratorEnabled) {
        TVolumeItemStream stream(item);
        bitmap = createThumbnail(name, stream, QSize(260, 260), true, std::string());
      }
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "TMainForm.OnThumbRequestBitmap: e1 %s", std::string(e.what()));
    }
  }
  engine->changeItemReadCount(false);
  if (!item || !bitmap.isNull() || !fSystemThumbsEnabled || !ImageListRecoveryItemJumbo ||
      !ImageListRecoveryItemJumbo->iconsEnabled())
    return;
  // The icon theme is the GUI thread's: the icon is asked there and waited
  // for here, giving up at once when the browser ends the collector.
  struct TIconAnswer {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    QImage picture;
  };
  auto answer = std::make_shared<TIconAnswer>();
  QMetaObject::invokeMethod(
      this,
      [this, answer, name] {
        QImage picture;
        try {
          const int32_t icon = ImageListRecoveryItemJumbo ? ImageListRecoveryItemJumbo->getIconIndex(name) : -1;
          if (icon >= 0) picture = ImageListRecoveryItemJumbo->get(icon).toImage();
        } catch (const std::exception& e) {
          LogFmt(TLogLevel::ERROR, "TMainForm.OnThumbRequestBitmap: e2 %s", std::string(e.what()));
        }
        std::lock_guard lock(answer->lock);
        answer->picture = picture;
        answer->done = true;
        answer->ready.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(answer->lock);
  while (!answer->done && !sender->terminated()) answer->ready.wait_for(lock, std::chrono::milliseconds(10));
  if (answer->done) bitmap = answer->picture;
}

void TMainForm::OnThumbRequestCaption(int32_t index, QString& text) {
  if (!fRecovery) return;
  fRecovery->changeItemReadCount(true);
  TVolumeItem* item = nullptr;
  {
    std::lock_guard lock(*fTableModelLock);
    if (fTableModel) item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(index));
  }
  if (item) text = qs(item->getName());
  fRecovery->changeItemReadCount(false);
}

void TMainForm::OnThumbSelectedEvent(int32_t index, bool selected) {
  if (!fThumbBrowser || PageControlRecover->currentWidget() != findChild<QWidget*>("TabSheetThumbnails")) return;
  LogFmt(TLogLevel::INFO, "TMainForm.OnThumbSelectedEvent: idx=%d, selected=%d", index, selected ? 1 : 0);
  if (fThumbBrowser->getSelectedCount() < 2) {
    const int32_t first = fThumbBrowser->getFirstSelected();
    setCurrItem(first >= 0 && fTableModel ? dynamic_cast<TVolumeItem*>(fTableModel->getItem(first)) : nullptr);
  }
  UpdateActionStatus();
}

void TMainForm::OnThumbDoubleClickedEvent(int32_t index) {
  if (PageControlRecover->currentWidget() != findChild<QWidget*>("TabSheetThumbnails")) return;
  LogFmt(TLogLevel::INFO, "TMainForm.OnThumbDoubleClickedEvent: idx=%d", index);
  if (fCurrItem) ActionOpenItemExecute();
}

// ---- refreshing the disks while results are shown ------------------------------------------------

bool TMainForm::resultViewsShown() const { return fTreeModel != nullptr || fTableModel != nullptr; }

void TMainForm::releaseResultViews() {
  if (!resultViewsShown()) return;
  LogFmt(TLogLevel::INFO, "TMainForm.releaseResultViews");
  setTableModel(nullptr);
  setTreeModel(nullptr);
  setCurrItem(nullptr);
  // A thumbnail read still running holds an item: the engine frees its
  // results only once the count is back at 0.
  while (fRecovery && fRecovery->itemReadCount() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void TMainForm::showResultsPage() {
  setWizardContentPage(wizardSheet(TWizardPage::Recover));
  updateToolbar();
  UpdateActionStatus();
}

bool TMainForm::confirmDiscardResults() {
  const bool haveResults = fRecovery && fRecovery->getRootItem() && (fScanned || resultViewsShown());
  if (!haveResults) return true;
  const int32_t answer = MessageDlg(translate("other_question"), translate("other_confirmdiscardresults"),
                                    TMsgDlgType::mtConfirmation,
                                    {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}});
  if (answer != mrYes) return false;
  fScanned = false;
  return true;
}

void TMainForm::FormKeyPress(char32_t key) {
  LogFmt(TLogLevel::INFO, "keypress: %s", ss(QString::fromUcs4(&key, 1)));
  if (key != 'h' && key != 'H') return;
  // Only where the disks are listed: elsewhere the key would drop the results.
  if (currentWizardPage() != TWizardPage::SelectVolume) return;
  if (TConfig* cfg = GetConfig()) cfg->writeValue("media", "showFixed", !ConfigReadBool("media", "showFixed", true));
  ActionRefreshDiskTreeExecute();
}

void TMainForm::keyPressEvent(QKeyEvent* e) {
  const QString text = e->text();
  if (!text.isEmpty() && text[0].isPrint() && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
    FormKeyPress(text[0].unicode());
  QMainWindow::keyPressEvent(e);
}

// ---- save and reports --------------------------------------------------------------------------

void TMainForm::ActionSaveExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSaveExecute");
  fSaveAsName.clear();
  if (!ConfigReadBool("save", "disableSaveDialog", false)) {
    if (!chooseSaveDestination || !chooseSaveDestination()) return;
  } else if (!fRecovery->FSavePath.empty() && !checkSavePath(fRecovery->FSavePath)) {
    // Without the dialog the folder of the settings is checked all the same.
    return;
  }
  if (fRecovery->FSavePath.empty()) return;
  auto list = std::make_unique<TVolumeItemList>();
  GetSelectionItemList(*list);
  if (list->count() == 0) return;
  // The typed name stands for the item the dialog proposed it for.
  fRecovery->FSaveParams->destinationName =
      list->count() == 1 && list->get(0) == fCurrItem ? std::exchange(fSaveAsName, std::string()) : std::string();
  fSaveAsName.clear();
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
  fRecovery->setOption(ConfigReadBool("save", "checkDiskFullOnSave", false), TRecoveryOption::checkDiskFullOnSave);
  fRecovery->setOption(false, TRecoveryOption::overwriteSilently);
  fRecovery->setOption(ConfigReadBool("save", "useOverallSize", true), TRecoveryOption::useOverallSize);
  {
    std::lock_guard lock(fLastSavedLock);
    fLastSavedPath.clear();
  }
  // A file the source is read from is never written, whatever the overwrite answer.
  fRecovery->FSaveParams->refusesTarget = [this](const std::string& path) { return !isSavingPathSafe(path); };
  fRecovery->FSaveParams->onFileSaved = [this](TBaseObject*, TGeneralParams& p) {
    std::lock_guard lock(fLastSavedLock);
    fLastSavedPath = p.currentName;
  };
  enableControls(false);
  const bool started = runJob("tb_save", translate("other_savingfiles"), translate("gui_pleasewait"),
                              [this, &list] { return fRecovery->startSaveThread(*list); });
  if (!started) PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
}

void TMainForm::ActionSaveOpenFPExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSaveOpenFPExecute");
  if (!fCurrItem) return;
  fSilentSave = true;
  ActionSaveExecute();
  fSilentSave = false;
  std::string last;
  {
    std::lock_guard lock(fLastSavedLock);
    last = fLastSavedPath;
  }
  if (!last.empty()) ShowFileInExplorer(last);
}

void TMainForm::ActionOpenSavePathExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOpenSavePathExecute");
  std::string last;
  {
    std::lock_guard lock(fLastSavedLock);
    last = fLastSavedPath;
  }
  if (!last.empty()) ShowFileInExplorer(last);
}

void TMainForm::ActionSaveFolderReportExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSaveFolderReportExecute");
  const std::string path =
      saveFileDialog ? saveFileDialog(translate("report_choosename"), "report.html", "", ".html") : std::string();
  if (path.empty()) return;
  TTextReaderWriter writer(path, 0xFF00);
  if (writer.CreationError) {
    LogFmt(TLogLevel::ERROR, "TTextReaderWriter.CreationError, filename=%s", path);
    // The user learns why no report came.
    MessageDlg(translate("gui_Error"), translateFmt("other_cannotcreatefile", path), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  CreateFolderReport(&writer, true);
}

void TMainForm::CreateFolderReport(TTextReaderWriter* writer, bool htmlOrText) {
  LogFmt(TLogLevel::INFO, "TMainForm.CreateFolderReport: htmlOrText=%d", htmlOrText ? 1 : 0);
  auto list = std::make_unique<TVolumeItemList>();
  GetSelectionItemList(*list);
  if (list->count() == 0) return;
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
  fRecovery->setOption(ConfigReadBool("save", "useOverallSize", true), TRecoveryOption::useOverallSize);
  // Lines of the header are the report's own: the engine escapes each and
  // puts its line break between them.
  const std::string now = ss(QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
  const std::string header = translateFmt("report_on_date", now) + "\n" + ss(windowTitle());
  const std::string year = ConfigReadValue("about", "year", "");
  const std::string company = ConfigReadValue("about", "company", "");
  const std::string copyright = translateFmt("about_copyright", year + " " + company);
  enableControls(false);
  const bool started =
      runJob("tb_save", translate("other_addingtoreport"), translate("gui_pleasewait"), [&] {
        return fRecovery->startCreateFolderReportThread(*list, writer, htmlOrText, header, copyright);
      });
  if (!started) PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
}

void TMainForm::ActionAddToScanReportExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionAddToScanReportExecute");
  TLogger* logger = GetLogger();
  auto* sink = logger ? dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink")) : nullptr;
  if (!sink) return;
  if (!sink->opened()) {
    LogFmt(TLogLevel::ERROR, "logger.TextReaderWriter.CreationError!");
    return;
  }
  // The worker writes into memory; the text then joins the log file in one
  // piece, under the logger's lock, so no log line of another thread cuts it.
  auto* memory = new TMemoryStream();
  TTextReaderWriter writer(memory, true);
  writer.CreationError = false;
  CreateFolderReport(&writer, false);
  if (memory->size() > 0) logger->appendToFileSinks(memory->text());
}

void TMainForm::ActionViewScanReportExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionViewScanReport");
  TLogger* logger = GetLogger();
  if (!logger) return;
  logger->flushFileSinks();
  auto* sink = dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink"));
  if (sink && AppForms().FormReport) AppForms().FormReport->ShowReport(sink->fileName());
}

}  // namespace vantrel
