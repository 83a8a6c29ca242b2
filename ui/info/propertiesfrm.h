// The item properties window: one file or folder of the result tree as
// property and value rows (what every reader gives, NTFS record details, the
// dates, the FAT cluster words, the volume the item lies on), and the total
// size, file count and folder count of the item's subtree, which a walk fills
// in while the window is already shown. Three rows can be edited to repair a
// FAT item or its volume: the high word of the first cluster, the volume's
// cluster size and its disk offset.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class QAction;
class QMenu;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace vantrel {

class TCalcOverAllSizeParams;
class TVolume;
class TVolumeItem;

// Takes the lock that guards the result tree against the engine's worker.
using TTreeLockProvider = std::function<std::unique_lock<std::recursive_mutex>()>;

class TFormProperties : public QWidget {
  Q_OBJECT

 public:
  explicit TFormProperties(QWidget* parent = nullptr);

  // Shows the item's rows and brings the window up, then walks the item's
  // subtree for its totals before it returns. Nothing for null.
  void ShowItemProperties(TVolumeItem* item);
  // The engine frees its results: the item is forgotten with its rows, and a
  // running walk stops before it touches another item.
  void ReleaseItem();
  // The tree lock the walk holds while it reads (none: the walk takes none).
  void setTreeLock(TTreeLockProvider provider) { fTreeLock = std::move(provider); }
  TVolumeItem* currentItem() const { return fCurrItem; }
  bool sizeWalkRunning() const { return fWalksRunning > 0; }

  std::string GetItemText(TVolumeItem* item);
  std::string GetGridText();
  // The grid row made from a key; -1 when there is none.
  int rowOfKey(const std::string& key) const;
  static std::string rowKey(const QTableWidgetItem* nameCell);

  // Whether a volume of this reader can work with allocation blocks of this size.
  static bool acceptsAllocBlockSize(TVolume& volume, int64_t size);

  QTableWidget* StringGrid1;
  QPushButton* ButtonAdd;
  QPushButton* ButtonOk;
  QMenu* PopupMenu1;
  QAction* MenuItemCopyAllToClipbrd;
  QAction* MenuItemCopyRowToClipbrd;
  QAction* MenuItemCopyToScanReport;

  void StringGrid1EditingDone(int row, int column);
  void ButtonAddClick();
  void ButtonOkClick();
  void MenuItemCopyAllToClipbrdClick();
  void MenuItemCopyRowToClipbrdClick();
  void MenuItemCopyToScanReportClick();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void fillGrid(TVolumeItem* item);
  int AddPropRow(const std::string& name, const std::string& value, const std::string& key);
  void setCellText(int row, int column, const std::string& text);
  bool valueInEffect(const std::string& key, int64_t& value, std::string& text) const;
  void runSizeWalk(TVolumeItem* item);
  bool walkStopped(uint64_t generation) const;
  bool OnSizePassCancel(uint64_t generation, std::unique_lock<std::recursive_mutex>& lock);
  void OnSizePassItem(const TCalcOverAllSizeParams& totals);
  std::string copyHeader();
  void resetRows();

  TVolumeItem* fCurrItem = nullptr;  // not owned
  int fOverallSizeRow = -1;
  int fFolderCountRow = -1;
  int fFileCountRow = -1;
  int fFirstClusterRow = -1;
  bool fStop = false;
  // Each walk knows its number: a walk whose number is no longer the last
  // one (a newer item was shown, or the item was released) stops.
  uint64_t fWalkGeneration = 0;
  int fWalksRunning = 0;
  bool fFilling = false;
  TTreeLockProvider fTreeLock;
};

}  // namespace vantrel
