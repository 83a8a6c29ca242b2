// The SMART window: the attribute table of the physical drive behind a disk,
// coloured from the SMART attribute database, and a memo that mirrors the
// program's log while a disk is selected, so the read's own lines (enable,
// identify, errors) show beside the table.
#pragma once

#include <QDialog>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QGroupBox;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QTableWidget;

namespace vantrel {

class TCallbackLogSink;
class TDisk;
class TLogger;
class TWinSMART;

class TFormSMART : public QDialog {
  Q_OBJECT

 public:
  // Grid columns.
  enum Column { colID, colName, colCurrent, colWorst, colThreshold, colStatus, colRaw, colCount };
  // Cell data roles: the attribute id on column 0, the Good flag on column 5.
  static constexpr int kIdRole = Qt::UserRole + 1;
  static constexpr int kGoodRole = Qt::UserRole + 2;

  // Reads the live system's drives.
  explicit TFormSMART(QWidget* parent = nullptr);
  // Reads through the given reader (null: the live system's).
  TFormSMART(QWidget* parent, std::unique_ptr<TWinSMART> reader);
  ~TFormSMART() override;

  // Keeps the disk and reads its drive's SMART data into the table and the
  // memo; does not show the window.
  void SetDisk(TDisk* disk);
  void StartSMARTAnalysis();
  // Fills the table from the two 512-byte pages and logs them.
  void ShowSMARTData(const uint8_t* attrData, const uint8_t* thresholdData, const std::string& modelNumber,
                     int32_t thresholdLength, int32_t attrLength);
  // The log sink's callback; any thread.
  void OnLogLine(const std::string& line);
  // Whether the log is mirrored into the memo.
  bool mirroring() const;

  QGroupBox* GroupBoxDiskInfo;
  QPlainTextEdit* MemoDiskInfo;
  QSplitter* Splitter1;
  QGroupBox* GroupBoxSMARTList;
  QTableWidget* StringGrid1;
  QPlainTextEdit* MemoDescr;
  QMenu* PopupMenuSMART;
  QAction* MenuItemCopy;

 protected:
  void hideEvent(QHideEvent* e) override;

 private:
  void FormCreate();
  void FormHide();
  void MenuItemCopyClick();
  void StringGrid1SelectCell(int row);
  void appendToMemo(const QString& line);
  void clearGrid();

  std::unique_ptr<TWinSMART> fReader;
  TDisk* fDisk = nullptr;
  TCallbackLogSink* fLogSink = nullptr;  // the logger's
  TLogger* fLogger = nullptr;             // the one the sink was added to
  // Lines still on their way from another thread check it on arrival.
  std::shared_ptr<std::atomic<bool>> fMirrorOn;
};

}  // namespace vantrel
