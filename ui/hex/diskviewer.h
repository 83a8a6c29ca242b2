// The hex disk viewer: one disk byte by byte in the hex grid, the cursor as
// byte offset, offset inside its block and block number, the selection with
// its size; commands to select, dump the selection as text, save it as a
// file, search, keep offsets in a list, and view the data shifted inside its
// blocks. Everything runs on the window's thread; saving and searching let
// the window work between their chunks.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/stream.h"

class QAction;
class QLabel;
class QMenu;

namespace vantrel {

class TDisk;
class TFormOfs;
class TFormSearch;
class THexEditor;
class TProgressForm;
class TSpinEdit64;

// The viewer's read-only stream over a disk, opened for reading while it
// lives. Its data may be shifted by a few bytes so that a chosen byte starts
// each block; the shift is the view's own: the disk itself, which scans and
// other jobs may be reading at the same time, never sees it. The stream is
// shorter by the shift, so nothing past the disk's end is made up.
class TDiskViewerStream : public TStream {
 public:
  explicit TDiskViewerStream(TDisk* disk);
  ~TDiskViewerStream() override;
  TDiskViewerStream(const TDiskViewerStream&) = delete;
  TDiskViewerStream& operator=(const TDiskViewerStream&) = delete;

  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void*, int64_t) override { return 0; }
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  int64_t size() override;
  void setSize(int64_t) override {}

  // count bytes at the view's offset; false when the disk could not deliver them.
  bool readAt(int64_t offset, int64_t count, void* buffer);
  // 0 up to the block size minus 1; other values are refused.
  bool setShift(int32_t bytes);
  int32_t shift() const { return shift_; }
  TDisk* disk() const { return disk_; }
  // Closes the disk and forgets it, before the disk is freed: from then on
  // the stream is empty and reads nothing.
  void release();

 private:
  TDisk* disk_;
  bool opened_ = false;
  int32_t shift_ = 0;
  int64_t position_ = 0;
};

class TFormDiskViewer : public QMainWindow {
  Q_OBJECT

 public:
  // The search and offset-list windows are the program's own (not owned); either may be null.
  explicit TFormDiskViewer(TFormSearch* search = nullptr, TFormOfs* ofs = nullptr, QWidget* parent = nullptr);
  ~TFormDiskViewer() override;

  // Shows the disk; refused while the window shows one already.
  void ShowDisk(TDisk* disk);
  // The disk shown is about to be freed (the disk list is read again): its
  // search or save stops, the window lets go of it and closes.
  void releaseDisk();
  // Writes the selected bytes; true when every one was written.
  bool SaveSelToStream(TStream& destination);
  // The selection as hex dump text, empty (after a message) when it is too large.
  std::string getSelectionDump();

  THexEditor* hexEditor() const { return grid_; }
  TDiskViewerStream* diskStream() const { return stream_.get(); }
  TDisk* disk() const { return disk_; }
  std::string diskDescription() const;

  void updateCursorInfo(int64_t offset);
  void setCursorOffset(bool goTo, int64_t offset);

  void PMenuItemSelStartClick();
  void PMenuItemSelEndClick();
  void PMenuItemSelAllClick();
  void PMenuItemAddOfsClick();
  void PMenuItemDumpToLogClick();
  void PMenuItemDumpToClipBrdClick();
  void PMenuItemSaveSelToFileClick();
  void PMenuItemSetDiskOfsClick();
  void PMenuItemResetDiskOfsClick();
  void PMenuItemSearchClick();
  void PMenuItemSetSearchStartClick();
  void MenuItemSettingsClick();
  void MenuItemResultsClick();
  void MenuItemFileDiffClick();

  // The save and open dialogs; tests answer them. Empty: cancelled.
  std::function<std::string(const std::string& proposedName)> saveFileDialog;
  std::function<std::string()> openFileDialog;
  // Called by SaveSelToStream after each chunk with the total and the bytes done.
  std::function<void(int64_t total, int64_t done)> onSaveSelProgress;
  // 0 running, 1 paused, 2 cancelled.
  int32_t saveState = 0;
  bool saving() const { return saving_; }
  std::string diffFileName;

  QLabel* Panel3 = nullptr;
  QLabel* LabelHexOfs = nullptr;
  QLabel* LabelBlkOfsVal = nullptr;
  QLabel* LabelSelInfo = nullptr;
  TSpinEdit64* SpinEditCursorOfs = nullptr;
  TSpinEdit64* SpinEditCursorBlk = nullptr;
  QMenu* PopupMenu1 = nullptr;
  // The progress window of the last save (the viewer's own).
  TProgressForm* progressForm() const { return progress_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void createMenus();
  void selectionLabel(int64_t start, int64_t end);
  // Ends the viewing once no save or search of this window is running.
  void finishClose();
  bool busy() const;

  TFormSearch* search_;
  TFormOfs* ofs_;
  THexEditor* grid_ = nullptr;
  std::unique_ptr<TDiskViewerStream> stream_;
  TDisk* disk_ = nullptr;
  std::string selectionLabel_;
  bool updating_ = false;
  bool saving_ = false;
  bool closePending_ = false;
  int64_t rememberedSelStart_ = 0;
  TProgressForm* progress_ = nullptr;
};

}  // namespace vantrel
