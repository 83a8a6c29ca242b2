// The results page's views over the engine's item tree: the folder tree, the
// file list and the thumbnails tab, the two models they show, the current
// item and the selection the item actions work on. The window hands it the
// engine, the picture lists, the browse menu and the tabs, and hears of it
// through a few callbacks (the action states, an item to open, the busy
// spinner).
#pragma once

#include <QImage>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QCheckBox;
class QMenu;
class QSlider;
class QModelIndex;
class QTabWidget;
class QWidget;

namespace vantrel {

class TFolderTree;
class TRecovery;
class TRecoveryDrawGrid;
class TSystemImageList;
class TThumbBrowser;
class TThumbCollectorThread;
class TVolumeItem;
class TVolumeItemList;
class TVolumeTableModel;
class TVolumeTreeModel;

class TResultsView : public QObject {
  Q_OBJECT

 public:
  // Builds the results page's content: the tree beside the table and thumbnails tabs.
  TResultsView(QWidget* page, QMenu* browseMenu);
  ~TResultsView() override;

  // What the window provides.
  std::function<TRecovery*()> engine;
  TSystemImageList* images = nullptr;
  TSystemImageList* largeImages = nullptr;
  TSystemImageList* jumboImages = nullptr;
  bool useCheckBoxes = false;
  bool thumbnailGeneratorEnabled = true;
  bool systemThumbsEnabled = true;
  // The item actions' states follow the current item and the focus.
  std::function<void()> onActionStatus;
  // Double click on a grid row (the open action triggered) or on a thumbnail (opened at once).
  std::function<void()> onTriggerOpen;
  std::function<void()> onOpenItem;
  std::function<void(bool)> onBusy;
  // The window is going: an editor committing late changes nothing.
  std::function<bool()> closing;

  // The settings of the thumbnails; the texts, the check boxes and the thumbnail browser.
  void loadSettings();
  void initContents();
  // The tabs, and whether the tab of that object name is the one shown.
  QTabWidget* tabs() const { return fTabs; }
  bool tabShown(const char* name) const;

  // The picture of a model's image kind in the small picture list.
  static int32_t iconIndexOfKind(int32_t kind);
  TFolderTree* folderTree() const { return fFolderTree; }
  TRecoveryDrawGrid* fileGrid() const { return NewFileListGrid; }
  TThumbBrowser* thumbBrowser() const { return fThumbBrowser; }
  TVolumeItem* currItem() const { return fCurrItem; }
  TVolumeTreeModel* treeModel() const { return fTreeModel.get(); }
  TVolumeTableModel* tableModel() const { return fTableModel.get(); }

  // The models are owned here; installing one frees the one before.
  void setTreeModel(std::unique_ptr<TVolumeTreeModel> model);
  void setTableModel(std::unique_ptr<TVolumeTableModel> model);
  void setCurrItem(TVolumeItem* item);
  bool resultViewsShown() const;
  // Drops both models (the views stop reading the items) and waits until no
  // thumbnail read is in progress, so the engine may free its results.
  void releaseResultViews();
  // The window goes: the browser's collector ends, then the models go.
  void destroyViews();

  // Appends the items the item actions work on.
  void GetSelectionItemList(TVolumeItemList& list);
  void FolderDblClick(TVolumeItem* item);
  void SelectNextItemBeginningWithChar(char32_t c);
  void ReInitAndUpdateSelectedItems();
  void expandNode(const QModelIndex& node, int32_t levels);
  // Shows a folder the engine keeps right under the top folder (the search
  // results): its node is counted afresh with its children, selected, and
  // its items listed. False when the tree has no node for it.
  bool showTopChildFolder(TVolumeItem* folder);
  TVolumeItem* nodeItem(const QModelIndex& node) const;
  QModelIndex findChildNodeOfItem(const QModelIndex& parent, TVolumeItem* item) const;
  QModelIndex findChildNodeByIndex(const QModelIndex& parent, int32_t index) const;

  // Grid events.
  void initFileListGrid();
  void resizeFileListGridColumns();
  void NewfileListGridSelectCell(int32_t row, Qt::KeyboardModifiers modifiers);
  Qt::CheckState NewfileListGridGetCheckboxState(int32_t row);
  void NewfileListGridSetCheckboxState(int32_t row, Qt::CheckState state);
  void NewfileListGridHeaderClick(int32_t column);
  void NewfileListGridEditingDone(int32_t row, int32_t column, const std::string& text);
  void NewfileListGridClick();
  // Tree events.
  void FolderTreeChecked(const QModelIndex& node, Qt::CheckState state, bool byUser);
  void FolderTreeClick();
  void FolderTreeChange(const QModelIndex& node);
  void FolderTreeFocusChanged();

  // The thumbnail browser (made when the thumbnails are enabled) in its panel.
  void createThumbBrowser();
  // Runs in the browser's collector thread.
  void OnThumbRequestBitmap(TThumbCollectorThread* sender, int32_t index, QImage& bitmap);
  void OnThumbRequestCaption(int32_t index, QString& text);
  void OnThumbSelectedEvent(int32_t index, bool selected);
  void OnThumbDoubleClickedEvent(int32_t index);

 private:
  void buildTree(QWidget* panel);
  void buildGrid(QWidget* panel);
  TRecovery* recovery() const { return engine ? engine() : nullptr; }
  void actionStatus() {
    if (onActionStatus) onActionStatus();
  }

  QTabWidget* fTabs = nullptr;
  QWidget* fThumbsPanel = nullptr;
  QSlider* fThumbSize = nullptr;
  QCheckBox* fAutoEnlarge = nullptr;
  QMenu* fBrowseMenu = nullptr;
  TFolderTree* fFolderTree = nullptr;
  TRecoveryDrawGrid* NewFileListGrid = nullptr;
  TThumbBrowser* fThumbBrowser = nullptr;
  // The folder pictures of the large icon list as images, for the collector thread.
  QImage fThumbFolderPictures[2];
  TVolumeItem* fCurrItem = nullptr;
  std::unique_ptr<TVolumeTreeModel> fTreeModel;
  std::unique_ptr<TVolumeTableModel> fTableModel;
  // The thumbnail reads turn rows into items under this lock.
  std::mutex fTableModelLock;
  bool fTreeClicked = false;
  bool fGridClicked = false;
};

}  // namespace vantrel
