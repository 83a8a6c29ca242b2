// The results page's views: the folder tree, the file list and the
// thumbnails tab over the engine's item tree, the current item and the
// selection the item actions work on, and type-ahead in the list.
#include "ui/results/resultsview.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLayout>
#include <QMenu>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <utility>

#include "disk/ldm_format.h"
#include "engine/recovery.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "ui/common/pictures.h"
#include "ui/info/propertiesfrm.h"
#include "ui/main/appforms.h"
#include "ui/results/filegrid.h"
#include "ui/results/foldertree.h"
#include "ui/results/methodlog.h"
#include "ui/results/systemimagelist.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/thumbs/thumbmaker.h"
#include "ui/viewers/viewerfrm.h"
#include "ui/wizard/wizardsheet.h"

namespace vantrel {

namespace {

// Folds only a to z, so 'q' (113) becomes 113 - 97 + 65 = 81, 'Q'. Characters outside that range
// come back unchanged and have to match exactly in the type-ahead.
char32_t upperAscii(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The first character of a UTF-8 text (U+FFFD for a broken sequence).
char32_t firstChar(const std::string& s) {
  if (s.empty()) return 0;
  // Eight bytes are enough: a UTF-8 character takes at most four. The cut may split a later
  // character, but only the start of the result is looked at.
  const QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(std::min<size_t>(s.size(), 8)));
  if (q.isEmpty()) return 0;
  // QString holds UTF-16, so a character above U+FFFF fills two units. U+1F600 arrives as D83D
  // DE00 and is joined back here; taking only the first unit would give half a character.
  return q.at(0).isHighSurrogate() && q.size() > 1 ? QChar::surrogateToUcs4(q.at(0), q.at(1)) : q.at(0).unicode();
}

}  // namespace

// Builds the widgets only. The tab titles stay empty and no thumbnail browser exists until
// initContents runs. The page must already have a QVBoxLayout, because the cast below is
// unchecked, and as QObject parent it deletes this view.
TResultsView::TResultsView(QWidget* page, QMenu* browseMenu) : QObject(page), fBrowseMenu(browseMenu) {
  auto* row = new QHBoxLayout();
  static_cast<QVBoxLayout*>(page->layout())->addLayout(row);
  QFrame* treePanel = AddSheetPanel(page, "PanelTreeViewRecover");
  // Taken out of the page's own column first, so that the row alone lays the panel out.
  page->layout()->removeWidget(treePanel);
  // Stretch 1 here against 3 for the tabs gives the tree about a quarter of the row: some 250 of
  // 1000 pixels, apart from spacing and size limits.
  row->addWidget(treePanel, 1);
  fTabs = new QTabWidget(page);
  fTabs->setObjectName("PageControlRecover");
  row->addWidget(fTabs, 3);
  auto* table = new QWidget(fTabs);
  // The object names of the two tab pages are lookup keys: tabShown compares them and initContents
  // finds the pages by them. Changing one here means changing it there too.
  table->setObjectName("TabSheetTable");
  auto* tableColumn = new QVBoxLayout(table);
  QFrame* tablePanel = AddSheetPanel(table, "PanelTableItems");
  tableColumn->setContentsMargins(0, 0, 0, 0);
  fTabs->addTab(table, QString());
  auto* thumbs = new QWidget(fTabs);
  thumbs->setObjectName("TabSheetThumbnails");
  auto* thumbsColumn = new QVBoxLayout(thumbs);
  fThumbsPanel = AddSheetPanel(thumbs, "PanelThumbnails");
  fThumbSize = new QSlider(Qt::Horizontal, thumbs);
  fThumbSize->setObjectName("TrackBarThumbnails");
  fThumbSize->setRange(80, 260);
  thumbsColumn->addWidget(fThumbSize);
  fAutoEnlarge = new QCheckBox(thumbs);
  fAutoEnlarge->setObjectName("CheckBoxThumbnailsAutoEnlarge");
  thumbsColumn->addWidget(fAutoEnlarge);
  fTabs->addTab(thumbs, QString());
  buildTree(treePanel);
  buildGrid(tablePanel);

  // The thumbnail browser is made with the texts, when it is enabled.
  auto* browserColumn = new QVBoxLayout(fThumbsPanel);
  browserColumn->setContentsMargins(0, 0, 0, 0);
  thumbsColumn->setStretchFactor(fThumbsPanel, 1);
  // Connected before any browser exists, hence the null test. A change made until then stays in
  // the widget, and initContents reads it from there once the browser is made. The check box below
  // works the same way, read by createThumbBrowser.
  connect(fThumbSize, &QSlider::valueChanged, this, [this] {
    if (fThumbBrowser) fThumbBrowser->setThumbSize(fThumbSize->value());
  });
  connect(fAutoEnlarge, &QCheckBox::toggled, this, [this] {
    if (fThumbBrowser) fThumbBrowser->setAutoEnlarge(fAutoEnlarge->isChecked());
  });
}

// Ties the tree to this view along three paths: a click sets the flags that tell tree from grid, a
// changed selection loads the file list, and a moved current node clears the grid's selection.
void TResultsView::buildTree(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  fFolderTree = new TFolderTree(panel);
  column->addWidget(fFolderTree);
  TFolderTreeModel* nodes = fFolderTree->folderModel();
  nodes->iconIndex = [](int32_t kind) { return iconIndexOfKind(kind); };
  // Reached from the folder model's setCheckState, whether the mark was set in the tree or by
  // NewfileListGridSetCheckboxState. FolderTreeChecked then copies the mark to the engine's item.
  nodes->onChecked = [this](const QModelIndex& node, Qt::CheckState state, bool byUser) {
    FolderTreeChecked(node, state, byUser);
  };
  fFolderTree->onClick = [this] { FolderTreeClick(); };
  // An emptied selection passes an invalid node, which FolderTreeChange ignores, so the list keeps
  // the folder it showed.
  connect(fFolderTree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { FolderTreeChange(fFolderTree->selectedNode()); });
  connect(fFolderTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { FolderTreeFocusChanged(); });
  fFolderTree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(fFolderTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A scroll area gives the position in viewport coordinates, so the viewport has to map it, not
    // the tree widget.
    fBrowseMenu->popup(fFolderTree->viewport()->mapToGlobal(at));
  });
}

void TResultsView::buildGrid(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  NewFileListGrid = new TRecoveryDrawGrid(panel);
  column->addWidget(NewFileListGrid);
}

void TResultsView::loadSettings() {
  fAutoEnlarge->setChecked(ConfigReadBool("thumbnailbrowser", "autoenlarge", true));
  thumbnailGeneratorEnabled = ConfigReadBool("main", "ThumbnailGeneratorEnabled", true);
  systemThumbsEnabled = ConfigReadBool("main", "SystemThumbsEnabled", true);
}

// useCheckBoxes is read first because initFileListGrid and createThumbBrowser choose callbacks,
// titles and check boxes by it.
void TResultsView::initContents() {
  useCheckBoxes = ConfigReadBool("main", "useCheckBoxes", false);
  initFileListGrid();
  QWidget* table = fTabs->findChild<QWidget*>("TabSheetTable");
  QWidget* thumbs = fTabs->findChild<QWidget*>("TabSheetThumbnails");
  fTabs->setTabText(fTabs->indexOf(thumbs), qs(translate("other_thumbs")));
  fTabs->setTabText(fTabs->indexOf(table), qs(translate("other_table")));
  fAutoEnlarge->setText(qs(translate("other_enableautoenlarge")));
  if (ConfigReadBool("thumbnailbrowser", "enable", false)) {
    if (!fThumbBrowser) createThumbBrowser();
    // The slider holds the value to its range of 80 to 260: a stored 500 becomes 260. The browser
    // is therefore given the slider's value and not the stored one.
    fThumbSize->setValue(static_cast<int>(ConfigReadInt64("main", "trackbarThumbnailSizeDefaultPos", 120)));
    // Passed on explicitly, because the slider sends valueChanged only when its value really
    // changes.
    fThumbBrowser->setThumbSize(fThumbSize->value());
  } else {
    // Without the setting no browser is made and fThumbBrowser stays null, which is why its users
    // test it.
    fTabs->setTabVisible(fTabs->indexOf(thumbs), false);
  }
}

TResultsView::~TResultsView() = default;

bool TResultsView::tabShown(const char* name) const {
  return fTabs->currentWidget() && fTabs->currentWidget()->objectName() == QLatin1String(name);
}

// The browser goes first because its callbacks look rows up in the table model freed after it. The
// pointer is cleared since other methods test it before use.
void TResultsView::destroyViews() {
  delete fThumbBrowser;
  fThumbBrowser = nullptr;
  fTableModel.reset();
  fTreeModel.reset();
}

// Kinds from 50 up carry their picture index with 50 added, so 57 gives 7. Below that several
// kinds share a picture, as 7, 8, 17 and 18 all give 5, and a kind without a case, such as 4, is
// its own index.
int32_t TResultsView::iconIndexOfKind(int32_t kind) {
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

// The row callbacks take a row number and look the item up in the current table model when called,
// so setTableModel can swap models without setting them again.
void TResultsView::initFileListGrid() {
  TRecoveryDrawGrid* g = NewFileListGrid;
  g->checkBoxes = useCheckBoxes;
  g->images = images;
  g->iconOf = [this](int32_t row) { return fTableModel ? iconIndexOfKind(fTableModel->getImageIndex(row)) : 0; };
  g->onSelectCell = [this](int32_t row, Qt::KeyboardModifiers m) { NewfileListGridSelectCell(row, m); };
  if (useCheckBoxes) {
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
    if (onTriggerOpen) onTriggerOpen();
  };
  g->onResize = [this] { resizeFileListGridColumns(); };
  g->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(g, &QWidget::customContextMenuRequested, this,
          [this, g](const QPoint& at) { fBrowseMenu->popup(g->viewport()->mapToGlobal(at)); });
  // The position in this list is the column number that NewfileListGridHeaderClick and
  // NewfileListGridEditingDone test: 0 check mark, 1 name, 2 type, 3 size, 4 date, 5 ID, 6 file
  // system. A column put in between shifts those cases.
  std::vector<QString> titles;
  titles.push_back(useCheckBoxes ? qs(translate("core_checked")) : QString());
  for (const char* id : {"core_Name", "core_Type", "core_Size", "core_Datemodified", "core_ID", "core_Filesystem"})
    titles.push_back(qs(translate(id)));
  g->listModel()->setTitles(titles);
  // Tree and grid take the same setting, so check marks are offered in both or in neither.
  fFolderTree->folderModel()->checkSupport = useCheckBoxes;
  resizeFileListGridColumns();
}

void TResultsView::resizeFileListGridColumns() {
  if (NewFileListGrid) NewFileListGrid->applyColumnWidths();
}

void TResultsView::setTreeModel(std::unique_ptr<TVolumeTreeModel> model) {
  TMethodLog m("TMainForm.setTreeModel");
  // The folder model keeps a plain pointer that it does not own. Its nodes must go before the
  // assignment below frees the old tree model.
  fFolderTree->folderModel()->setSource(nullptr);
  fTreeModel = std::move(model);
  if (fTreeModel) fFolderTree->folderModel()->setSource(fTreeModel.get());
}

// Takes over the model; null just empties the list. The current item is cleared on the way, so a
// caller that wants one must call setCurrItem afterwards, as FolderTreeChange does.
void TResultsView::setTableModel(std::unique_ptr<TVolumeTableModel> model) {
  TMethodLog m("TMainForm.setTableModel");
  try {
    // The views are emptied before the swap, so that they do not ask for rows of a model that is
    // about to go.
    NewFileListGrid->setItemCount(0);
    if (fThumbBrowser) fThumbBrowser->setThumbCount(0);
    setCurrItem(nullptr);
    {
      // The thumbnail reads turn rows into items under this lock.
      std::lock_guard lock(fTableModelLock);
      // Detached before the assignment destroys the old model and attached again after it, so the
      // list model does not point to a freed one.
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
    // The exception ends here and nothing is returned, so callers carry on as if the model had
    // been set.
    LogFmt(TLogLevel::ERROR, "%s(%s) caught!", std::string(typeid(e).name()), std::string(e.what()));
  }
}

// The item is held as a plain pointer and compared by address. Whoever frees items must set null
// first, as ReInitAndUpdateSelectedItems does. Setting the same item again does nothing, not even
// refresh the actions.
void TResultsView::setCurrItem(TVolumeItem* item) {
  if (item == fCurrItem) return;
  fCurrItem = item;
  if (item) {
    std::string name;
    {
      // Held only while the name is read; the inner block ends it before the logging and
      // actionStatus below.
      auto lock = recovery()->lockTree();
      // A line break in a name must not start a log line of its own.
      name = MediaText(item->getName());
    }
    LogFmt(TLogLevel::INFO, "TMainForm.setCurrItem=%s", name);
  } else {
    LogFmt(TLogLevel::INFO, "TMainForm.setCurrItem=nil");
  }
  actionStatus();
  // An open properties window follows the current item.
  TFormProperties* properties = AppForms().FormProperties.get();
  if (item && properties && properties->isVisible()) properties->ShowItemProperties(item);
}

TVolumeItem* TResultsView::nodeItem(const QModelIndex& node) const {
  return fFolderTree ? fFolderTree->folderModel()->nodeItem(node) : nullptr;
}

QModelIndex TResultsView::findChildNodeOfItem(const QModelIndex& parent, TVolumeItem* item) const {
  return fFolderTree->folderModel()->findChildNodeOfItem(parent, item);
}

QModelIndex TResultsView::findChildNodeByIndex(const QModelIndex& parent, int32_t index) const {
  return fFolderTree->folderModel()->findChildNodeByIndex(parent, index);
}

namespace {

// The ticked items of the loaded tree: a ticked item stands for everything
// below it; unticked folders are searched through the children already read.
void collectTicked(TVolumeItem* folder, TVolumeItemList& list, int32_t depth) {
  // A null folder is accepted, since the caller passes the root untested. The depth limit ends the
  // recursion on a tree nested deeper than the engine's maximum.
  if (!folder || depth > kItemTreeMaxDepth) return;
  const int32_t n = folder->getChildrenCount(true);
  for (int32_t i = 0; i < n; ++i) {
    TVolumeItem* child = folder->getChild(i, true);
    if (!child) continue;
    // A ticked folder is not searched further, so this walk does not list a folder together with
    // something inside it. A ticked folder of 100 files adds one entry; an unticked folder with
    // two ticked files adds two.
    if (child->isChecked())
      list.push(child);
    else if (child->isContainer())
      collectTicked(child, list, depth + 1);
  }
}

}  // namespace


// Adds to the list without clearing it, and takes any entry as a sign that ticks were found, so
// pass an empty one. The sources are tried in turn: ticks, selected thumbnails or rows of the
// shown tab, then the tree's selected folder.
void TResultsView::GetSelectionItemList(TVolumeItemList& list) {
  TMethodLog m("TMainForm.GetSelectionItemList");
  // With check boxes the ticks choose what is saved; without any tick the
  // selection does, as it does without check boxes.
  if (useCheckBoxes && fTreeModel && recovery()) {
    auto lock = recovery()->lockTree();
    TVolumeItem* root = recovery()->getRootItem();
    // The root is tested here because collectTicked looks only at the children of the folder it is
    // given, not at that folder's own tick.
    if (root && root->isChecked())
      list.push(root);
    else
      collectTicked(root, list, 0);
    if (list.count() > 0) {
      LogFmt(TLogLevel::INFO, "items selected: %d", static_cast<int64_t>(list.count()));
      return;
    }
  }
  const bool tableShown = tabShown("TabSheetTable");
  const bool thumbsShown = tabShown("TabSheetThumbnails");
  if (thumbsShown && fThumbBrowser && fTableModel && fThumbBrowser->getFirstSelected() >= 0 &&
      fThumbBrowser->getSelectedCount() > 0) {
    // A negative index ends the walk. Rows whose entry is not a TVolumeItem are skipped, so the
    // list can be shorter than the selection.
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

// Opens a folder of the list in the tree. The item must be a child of the selected node's folder,
// because its indexInParent is looked up among that node's children. Files and nameless items are
// ignored.
void TResultsView::FolderDblClick(TVolumeItem* item) {
  TMethodLog m("TMainForm.FolderDblClick");
  if (!item || !fTreeModel || !fTableModel) return;
  {
    auto lock = recovery()->lockTree();
    if (item->getName().empty() || !item->isContainer()) return;
  }
  const QModelIndex parent = fFolderTree->selectedNode();
  if (!parent.isValid()) return;
  const QModelIndex child = findChildNodeByIndex(parent, item->indexInParent);
  if (!child.isValid()) return;
  expandNode(child, 1);
  fFolderTree->scrollTo(child);
  fFolderTree->selectNode(child);
  // Called directly as well, because selecting a node that is already selected sends no
  // selectionChanged and the list would not be loaded.
  FolderTreeChange(child);
}

// With levels 1 only the node itself opens, as the calls for its children get 0 and return at
// once; with 2 its children open too. Asking for rowCount makes the model count the children, so a
// large value can touch much of the tree.
void TResultsView::expandNode(const QModelIndex& node, int32_t levels) {
  if (!node.isValid() || levels <= 0) return;
  fFolderTree->expand(node);
  const int rows = fFolderTree->folderModel()->rowCount(node);
  for (int r = 0; r < rows; ++r) expandNode(fFolderTree->folderModel()->index(r, 0, node), levels - 1);
}

// Returns false without a tree model, a folder or a top node, and also when the folder is not
// among the top's children even after a recount.
bool TResultsView::showTopChildFolder(TVolumeItem* folder) {
  if (!fTreeModel || !folder) return false;
  TFolderTreeModel* nodes = fFolderTree->folderModel();
  const QModelIndex top = nodes->topNode();
  if (!top.isValid()) return false;
  QModelIndex node = nodes->findChildNodeOfItem(top, folder);
  if (node.isValid()) {
    // Shown before: its children are now others.
    nodes->resetNode(node);
  } else {
    // Added after the top's children were counted.
    nodes->resetNode(top);
    node = nodes->findChildNodeOfItem(top, folder);
  }
  if (!node.isValid()) return false;
  fFolderTree->expand(top);
  fFolderTree->scrollTo(node);
  fFolderTree->selectNode(node);
  // Needed even when the node was selected before: its children have changed, but the selection
  // has not, so no signal would reload the list.
  FolderTreeChange(node);
  return true;
}

// Looks through the selected folder's children for a name starting with that character, taking the
// first one after the first selected row and otherwise wrapping round to the first match from the
// top.
void TResultsView::SelectNextItemBeginningWithChar(char32_t c) {
  TMethodLog m("TMainForm.SelectNextItemBeginningWithChar");
  if (!fTreeModel || !fTableModel || !fCurrItem || !fCurrItem->parent) return;
  TVolumeItem* folder = nodeItem(fFolderTree->selectedNode());
  if (!folder) return;
  const bool gridFocus = NewFileListGrid->hasFocus();
  const char32_t wanted = upperAscii(c);
  int32_t count = 0, found = -1;
  const int32_t start = NewFileListGrid->getFirstSelected();
  {
    auto lock = recovery()->lockTree();
    count = folder->getChildrenCount(true);
    // Leaves when the folder is empty or the selected row lies past its children. With no
    // selection, start is negative and passes, and the first match is taken.
    if (!(start < count && count > 0)) return;
    for (int32_t i = 0; i < count; ++i) {
      TVolumeItem* child = folder->getChild(i, true);
      if (!child) continue;
      const std::string name = child->getName();
      if (name.empty() || upperAscii(firstChar(name)) != wanted) continue;
      // Suppose children 0, 2 and 4 match. From start 2, child 0 is noted as the fallback, 2 is
      // not beyond the start, and 4 ends the search. From start 4 nothing lies beyond, so the
      // noted 0 is used.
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
  // The child's index serves as the row number, so this relies on the list showing the children in
  // the folder's own order.
  NewFileListGrid->setCurrentRow(found);
  NewFileListGrid->viewport()->update();
  TVolumeItem* child = nullptr;
  {
    auto lock = recovery()->lockTree();
    child = folder->getChild(found, true);
  }
  setCurrItem(child);
}

// Removes the selected items that were wiped from the engine's tree, then shows the folder again
// with what is left, or its parent if the folder itself was removed.
void TResultsView::ReInitAndUpdateSelectedItems() {
  TMethodLog m("TMainForm.ReInitAndUpdateSelectedItems");
  QModelIndex node = fFolderTree->selectedNode();
  TVolumeItem* folder = nodeItem(node);
  TVolumeItemList list;
  // Collected first, because selected rows can be turned into items only while the table model is
  // still there.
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
    auto lock = recovery()->lockTree();
    if (recovery()->itemReadCount() > 0) {
      // A read needs this lock to count itself out, and may be waiting for an icon answered on
      // this thread. Both can go on only if the lock is released and events are handled before the
      // next try.
      lock.unlock();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      continue;
    }
    recovery()->clearSearchResults();
    for (uint32_t i = 0; i < list.count(); ++i) {
      TVolumeItem* item = list.get(i);
      // Selected items that were not wiped stay. The root stays too: it has no parent to delete it
      // from.
      if (!item || !item->hasStatus(TVolumeItemStatus::WIPED) || !item->parent) continue;
      // With the tree's selection in use, the list may hold the shown folder itself. Node and
      // folder then move up to the parent before the delete, or the table model made below would
      // be given a freed item.
      if (item == folder) {
        node = node.parent();
        folder = nodeItem(node);
      }
      // A viewer that shows the item, or a file inside it, lets go of it first.
      if (TViewerForm* viewer = AppForms().ViewerForm.get()) viewer->releaseItem(item);
      item->parent->deleteChild(item);
    }
    break;
  }
  if (folder) {
    setTableModel(std::make_unique<TVolumeTableModel>(recovery(), images, folder));
    setCurrItem(folder);
  }
  if (node.isValid()) {
    // The node may still have child nodes for deleted folders; dropping them makes the model count
    // again.
    fFolderTree->folderModel()->resetNode(node);
    // Without the block, the selection would run FolderTreeChange and build the table model a
    // second time.
    const QSignalBlocker block(fFolderTree->selectionModel());
    fFolderTree->selectNode(node);
  }
}

// ---- the grid's events ----------------------------------------------------------------------

void TResultsView::NewfileListGridSelectCell(int32_t row, Qt::KeyboardModifiers modifiers) {
  if (!fTableModel || row < 0) return;
  TRecoveryDrawGrid* g = NewFileListGrid;
  const bool ctrl = modifiers & Qt::ControlModifier;
  const bool shift = modifiers & Qt::ShiftModifier;
  // With check boxes the ticks do the multiple choice, so Ctrl and Shift are ignored and a click
  // selects just its row.
  if (useCheckBoxes || (!ctrl && !shift)) {
    g->setSelected(-1, false, false);
    g->setSelected(row, true, false);
    g->viewport()->update();
  } else if (shift) {
    // The range runs from the first selected row, not the last one clicked. With 3 first and a
    // click on 6, the loop selects 3, 4 and 5, and row 6 follows separately; a click on 1 goes 3,
    // 2, then 1. Without a selection, Shift changes nothing.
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
  // The current item follows the first selected row, which need not be the clicked one: adding row
  // 5 by Ctrl while row 2 is selected keeps row 2's item current.
  const int32_t first = g->getFirstSelected();
  setCurrItem(first >= 0 ? dynamic_cast<TVolumeItem*>(fTableModel->getItem(first)) : nullptr);
  // Repeated here because setCurrItem returns early for an unchanged item, although the number of
  // selected rows may have changed.
  actionStatus();
}

Qt::CheckState TResultsView::NewfileListGridGetCheckboxState(int32_t row) {
  if (row < 0 || !fTableModel) return Qt::Unchecked;
  auto* item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(row));
  if (!item) return Qt::Unchecked;
  // Tested before the plain tick, so an item that carries both marks shows as mixed.
  if (item->isCheckedMixed()) return Qt::PartiallyChecked;
  return item->isChecked() ? Qt::Checked : Qt::Unchecked;
}

// Takes a tick from the list or the thumbnails to the item, to the item's tree node if it is a
// folder, and then works out the mark of the folder shown. It relies on the tree's current node
// being that folder.
void TResultsView::NewfileListGridSetCheckboxState(int32_t row, Qt::CheckState state) {
  const QModelIndex focused = fFolderTree->currentIndex();
  if (!focused.isValid() || !fTableModel || row < 0) return;
  auto* item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(row));
  if (!item) return;
  {
    auto lock = recovery()->lockTree();
    item->setChecked(state == Qt::Checked);
  }
  TFolderTreeModel* nodes = fFolderTree->folderModel();
  if (item->isContainer() && item->indexInParent >= 0) {
    const QModelIndex child = findChildNodeByIndex(focused, item->indexInParent);
    if (child.isValid()) {
      fFolderTree->expand(focused);
      // This calls back into FolderTreeChecked, which takes the tree lock itself; the block above
      // has released it by now.
      nodes->setCheckState(child, state);
    }
  }
  // The folder's mark: the run of checked rows from the first checked one.
  const int32_t rows = NewFileListGrid->itemCount();
  // Counting may stop at the first gap: the count reaches the number of rows only if all are
  // checked, and any smaller count above 0 gives the mixed mark. With rows 1 and 3 of four
  // checked, row 0 is skipped, row 1 counted, and row 2 ends it: 1 of 4, mixed.
  int32_t r = 0, checked = 0;
  while (r < rows && NewfileListGridGetCheckboxState(r) != Qt::Checked) ++r;
  while (r < rows && NewfileListGridGetCheckboxState(r) == Qt::Checked) {
    ++checked;
    ++r;
  }
  // The test for rows above 0 keeps an empty list, where 0 equals 0, from counting as fully
  // checked.
  const Qt::CheckState folderState = checked == rows && rows > 0 ? Qt::Checked
                                     : checked > 0               ? Qt::PartiallyChecked
                                                                 : Qt::Unchecked;
  nodes->setCheckState(focused, folderState);
  NewFileListGrid->listModel()->rowChanged(row);
}

void TResultsView::NewfileListGridHeaderClick(int32_t column) {
  LogFmt(TLogLevel::DEBUG, "TMainForm.NewfileListGridHeaderClick Header column %d for sorting clicked", column);
  // Grid columns and sort columns are numbered differently: size is grid column 3 but sort column
  // 2. Columns without a case, such as type, do not sort and leave the list alone.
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
  TVolume* volume = folder && folder->volume ? folder->volume : recovery()->FVolume.get();
  if (!volume) return;
  // Clicking the same column flips the direction; another column keeps the present one. From
  // column 1 with direction 0, a second click gives direction 1, and a click on size then gives
  // sort column 2, still with direction 1.
  if (volume->sortColumn == sortColumn) volume->sortDirection = volume->sortDirection == 0 ? 1 : 0;
  volume->sortColumn = sortColumn;
  // The sort values are stored on the volume, so the list is made anew after they are set. This
  // also clears the current item.
  if (folder)
    setTableModel(std::make_unique<TVolumeTableModel>(recovery(), images, folder));
}

// Writes to the current item and ignores the row it is given, so the edited row must be the
// current item's.
void TResultsView::NewfileListGridEditingDone(int32_t, int32_t column, const std::string& text) {
  LogFmt(TLogLevel::INFO, "TMainForm.NewfileListGridEditingDone");
  // An editor still open while the window goes commits after the engine is gone.
  if (!fCurrItem || text.empty() || !recovery() || (closing && closing())) return;
  auto lock = recovery()->lockTree();
  if (column == 1) {
    fCurrItem->Name = text;
  } else if (column == 3) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look out of range.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be one decimal number that fits. "12 KB" stops at the space and fails,
    // and the item's present size is then stored as its fixed size. A negative value is dropped
    // below.
    const bool number = end && *end == 0 && end != text.c_str() && errno == 0;
    const int64_t size = number ? value : fCurrItem->getSize();
    if (size >= 0) fCurrItem->fixedSize = size;
  }
}

// Clearing fTreeClicked matters to FolderTreeChecked: a folder mark worked out from a tick in the
// list must not be spread over all of that folder's children.
void TResultsView::NewfileListGridClick() {
  fTreeClicked = false;
  fGridClicked = true;
}

// ---- the tree's events ----------------------------------------------------------------------

void TResultsView::FolderTreeClick() {
  fTreeClicked = true;
  fGridClicked = false;
}

// Loads the node's folder into the list and makes it the current item, in that order, because
// setTableModel clears the current item. An invalid node, or one without an item, leaves
// everything as it was.
void TResultsView::FolderTreeChange(const QModelIndex& node) {
  if (!fTreeModel || !node.isValid()) return;
  TVolumeItem* item = nodeItem(node);
  if (!item) return;
  setTableModel(std::make_unique<TVolumeTableModel>(recovery(), images, item));
  setCurrItem(item);
}

void TResultsView::FolderTreeChecked(const QModelIndex& node, Qt::CheckState state, bool byUser) {
  TVolumeItem* item = nodeItem(node);
  if (!item) return;
  LogFmt(TLogLevel::DEBUG, "TMainForm.FolderTreeChecked %s state=%d byUser=%d treeClicked=%d", MediaText(item->getName()),
         static_cast<int>(state), byUser ? 1 : 0, fTreeClicked ? 1 : 0);
  {
    auto lock = recovery()->lockTree();
    // Cleared first, so a node going from mixed to checked or unchecked leaves no mixed mark on
    // its item. The mixed state sets it again below.
    item->setCheckedMixed(false);
    if (state == Qt::Unchecked) item->setChecked(false);
    if (state == Qt::Checked) item->setChecked(true);
    if (state == Qt::PartiallyChecked) item->setCheckedMixed(true);
    // Only marks from a click in the tree go down to the children. A parent that merely followed
    // comes with byUser false, and spreading its mark would overwrite the ticks of its other
    // children.
    if (state != Qt::PartiallyChecked && fTreeClicked && byUser) {
      // A folder not shown yet has its children read first, so they take the mark.
      if (fTreeModel) fTreeModel->getChildCount(item);
      const bool on = item->isChecked();
      const int32_t n = item->getChildrenCount(true);
      for (int32_t i = 0; i < n; ++i)
        if (TVolumeItem* child = item->getChild(i, true)) child->setChecked(on);
    }
  }
  // The visible rows may be the children just marked, so their check boxes are drawn again.
  if (tabShown("TabSheetTable"))
    NewFileListGrid->viewport()->update();
}

void TResultsView::FolderTreeFocusChanged() {
  if (!fFolderTree->isVisible() || !fFolderTree->hasFocus()) return;
  // Runs only while the tree has the focus, so moves made by code while the user is in the list
  // keep the rows selected. With the rows cleared, GetSelectionItemList falls back to the folder.
  NewFileListGrid->setSelected(-1, false);
}

// ---- thumbnails ----------------------------------------------------------------------------

void TResultsView::createThumbBrowser() {
  QWidget* panel = fThumbsPanel;
  fThumbBrowser = new TThumbBrowser(panel);
  panel->layout()->addWidget(fThumbBrowser);
  // Turned into QImage here on the GUI thread, because OnThumbRequestBitmap uses them on a
  // collector thread, where pixmaps must not be handled. Index 1 is shown for lost or deleted
  // folders, 0 for the others. largeImages must be set by now.
  for (int i = 0; i < 2; ++i) fThumbFolderPictures[i] = largeImages->get(i).toImage();
  fThumbBrowser->OnRequestBitmap = [this](TThumbCollectorThread* sender, int32_t index, QImage& bitmap) {
    OnThumbRequestBitmap(sender, index, bitmap);
  };
  fThumbBrowser->OnGetCaption = [this](int32_t index, QString& text) { OnThumbRequestCaption(index, text); };
  fThumbBrowser->OnSelected = [this](int32_t index, bool selected) { OnThumbSelectedEvent(index, selected); };
  fThumbBrowser->OnItemDblClick = [this](int32_t index) { OnThumbDoubleClickedEvent(index); };
  fThumbBrowser->OnBusy = [this](bool busy) { if (onBusy) onBusy(busy); };
  fThumbBrowser->OnKeyPress = [this](QChar c) { SelectNextItemBeginningWithChar(c.unicode()); };
  fThumbBrowser->OnGetCheckboxState = [this](int32_t index, int32_t& state) {
    const Qt::CheckState s = NewfileListGridGetCheckboxState(index);
    // The browser's numbers are not Qt's: here 1 is checked and 2 mixed, while Qt::Checked is 2
    // and Qt::PartiallyChecked is 1. A plain cast would swap them.
    state = s == Qt::Checked ? 1 : s == Qt::PartiallyChecked ? 2 : 0;
  };
  fThumbBrowser->OnSetCheckboxState = [this](int32_t index, int32_t state) {
    NewfileListGridSetCheckboxState(index, state == 1 ? Qt::Checked : Qt::Unchecked);
    fThumbBrowser->repaintNow();
  };
  fThumbBrowser->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(fThumbBrowser, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { fBrowseMenu->popup(fThumbBrowser->mapToGlobal(at)); });
  fThumbBrowser->setPlaceholderPicture(LoadPNG1("unknown").toImage());
  fThumbBrowser->setShowCheckboxes(useCheckBoxes);
  fThumbBrowser->setAutoEnlarge(fAutoEnlarge->isChecked());
}

void TResultsView::OnThumbRequestBitmap(TThumbCollectorThread* sender, int32_t index, QImage& bitmap) {
  TRecovery* engine = recovery();
  if (!engine) return;
  // Raised before the item is looked up, since the methods that free items wait for the count to
  // be 0. Each path from here must lower it again, or they would wait without end.
  engine->changeItemReadCount(true);
  TVolumeItem* item = nullptr;
  {
    // Guards only the step from row to item against setTableModel swapping the model. After that
    // the raised read count keeps the item alive.
    std::lock_guard lock(fTableModelLock);
    if (fTableModel) item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(index));
  }
  std::string name;
  if (item) {
    // An exception from the reading is caught here so that the count below is still lowered.
    try {
      name = item->getName();
      if (item->isContainer()) {
        bitmap = fThumbFolderPictures[(item->isLost() || item->isDeleted()) ? 1 : 0];
      } else if (thumbnailGeneratorEnabled) {
        TVolumeItemStream stream(item);
        bitmap = createThumbnail(name, stream, QSize(260, 260), true, std::string());
      }
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "TMainForm.OnThumbRequestBitmap: e1 %s", std::string(e.what()));
    }
  }
  // From here on the item may be freed. The code below only tests the pointer for null and works
  // with the copied name.
  engine->changeItemReadCount(false);
  if (!item || !bitmap.isNull() || !systemThumbsEnabled || !jumboImages ||
      !jumboImages->iconsEnabled())
    return;
  // The icon theme is the GUI thread's: the icon is asked there and waited
  // for here, giving up at once when the browser ends the collector.
  struct TIconAnswer {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    QImage picture;
  };
  // Shared by both sides: if this thread stops waiting, the queued call still has a valid place to
  // put its answer.
  auto answer = std::make_shared<TIconAnswer>();
  QMetaObject::invokeMethod(
      this,
      [this, answer, name] {
        QImage picture;
        try {
          // A negative index leaves the picture empty. The answer is still marked done, as it is
          // after an exception, so the collector does not wait for a picture that will not come.
          const int32_t icon = jumboImages ? jumboImages->getIconIndex(name) : -1;
          if (icon >= 0) picture = jumboImages->get(icon).toImage();
        } catch (const std::exception& e) {
          LogFmt(TLogLevel::ERROR, "TMainForm.OnThumbRequestBitmap: e2 %s", std::string(e.what()));
        }
        std::lock_guard lock(answer->lock);
        answer->picture = picture;
        answer->done = true;
        answer->ready.notify_all();
      },
      Qt::QueuedConnection);
  // Waiting in steps of 10 ms lets the loop notice a terminated collector even if the GUI thread
  // does not answer. The bitmap then stays empty.
  std::unique_lock lock(answer->lock);
  while (!answer->done && !sender->terminated()) answer->ready.wait_for(lock, std::chrono::milliseconds(10));
  if (answer->done) bitmap = answer->picture;
}

void TResultsView::OnThumbRequestCaption(int32_t index, QString& text) {
  if (!recovery()) return;
  // Counted as a read like the bitmap request, so the item cannot be freed while its name is
  // taken. The text is left unchanged for a row without an item.
  recovery()->changeItemReadCount(true);
  TVolumeItem* item = nullptr;
  {
    std::lock_guard lock(fTableModelLock);
    if (fTableModel) item = dynamic_cast<TVolumeItem*>(fTableModel->getItem(index));
  }
  if (item) text = ShownName(item->getName());
  recovery()->changeItemReadCount(false);
}

void TResultsView::OnThumbSelectedEvent(int32_t index, bool selected) {
  if (!fThumbBrowser || !tabShown("TabSheetThumbnails")) return;
  LogFmt(TLogLevel::INFO, "TMainForm.OnThumbSelectedEvent: idx=%d, selected=%d", index, selected ? 1 : 0);
  // From two selected thumbnails on, the current item stays. Selecting one makes it current,
  // adding a second changes nothing, going back to one takes the one left, and none gives null.
  if (fThumbBrowser->getSelectedCount() < 2) {
    const int32_t first = fThumbBrowser->getFirstSelected();
    setCurrItem(first >= 0 && fTableModel ? dynamic_cast<TVolumeItem*>(fTableModel->getItem(first)) : nullptr);
  }
  actionStatus();
}

void TResultsView::OnThumbDoubleClickedEvent(int32_t index) {
  if (!tabShown("TabSheetThumbnails")) return;
  LogFmt(TLogLevel::INFO, "TMainForm.OnThumbDoubleClickedEvent: idx=%d", index);
  // The index is only logged. What opens is the current item, which OnThumbSelectedEvent has set
  // from the selection.
  if (fCurrItem && onOpenItem) onOpenItem();
}

// ---- letting go of the items ---------------------------------------------------------------

bool TResultsView::resultViewsShown() const { return fTreeModel != nullptr || fTableModel != nullptr; }

// Lets go of the models and the current item before the engine frees its results. Events are
// handled during the wait, so other handlers of the window can run before this returns.
void TResultsView::releaseResultViews() {
  if (!resultViewsShown()) return;
  LogFmt(TLogLevel::INFO, "TMainForm.releaseResultViews");
  // The table model goes first: from then on a thumbnail request finds no item, and only reads
  // already under way have to be waited for.
  setTableModel(nullptr);
  setTreeModel(nullptr);
  setCurrItem(nullptr);
  // A thumbnail read still running holds an item: the engine frees its
  // results only once the count is back at 0.
  while (recovery() && recovery()->itemReadCount() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace vantrel
