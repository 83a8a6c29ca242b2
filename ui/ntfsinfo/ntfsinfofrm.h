// The NTFS record inspector: an expert window over one mounted NTFS volume.
// It dumps single MFT records by number, scans the MFT record by record for
// the records of a name or the children of a record, lists the hits with
// their parent chains, and hands the ticked hits to the engine's search
// results folder, where the main window shows them as recoverable items.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace vantrel {

class TNTFSVolume;
class TNTFSVolumeItem;
class TRecovery;
class TVolume;
class TVolumeItem;

class TNTFSInfoFrm : public QDialog {
  Q_OBJECT

 public:
  enum Column { colSelect, colName, colSize, colType, colMFTNo, colCount };
  // The first record number a scan looks at: 0 to 15 are the metafiles.
  static constexpr int64_t kFirstScannedRecord = 16;
  // One name of a record (a hard link has several) and the record number of
  // the folder that holds it.
  struct TRecordName {
    std::string name;
    int64_t parent = 0;
    bool operator==(const TRecordName&) const = default;
  };

  explicit TNTFSInfoFrm(QWidget* parent = nullptr);
  ~TNTFSInfoFrm() override;

  void setRecovery(TRecovery* recovery) { fRecovery = recovery; }
  // A null volume, or one that is no NTFS volume, keeps the previous one.
  void setVolume(TVolume* volume);
  // Sets the record number field to the item's and appends its dump.
  void showItem(TVolumeItem* item);
  // The volume is freed next (a new scan, another disk): the window lets go
  // of it and of every item it made from it, a scan it runs ends, and the
  // buttons do nothing until it is given a volume again.
  void releaseVolume();

  void ButtonGetInfoClick();
  void ListChildrenClick();
  void ButtonFindNameClick();
  void ButtonCopyToRecClick();

  // The result row's item (null outside the rows).
  TNTFSVolumeItem* resultItem(int row) const;
  int resultCount() const { return static_cast<int>(fResults.size()); }
  // Records looked at by the last scan.
  int64_t scannedRecords() const { return fScanned; }

  QLabel* Label1;
  QLineEdit* Edit1;
  QPushButton* ButtonGetInfo;
  QPushButton* ListChildren;
  QLabel* LabelInfo;
  QLabel* Label2;
  QLineEdit* Edit2;
  QPushButton* ButtonFindName;
  QCheckBox* CheckBoxCaseSensitive;
  QPlainTextEdit* Memo1;
  QLabel* Label3;
  QTableWidget* StringGrid1;
  QPushButton* ButtonCopyToRec;

 private:
  void FormCreate();
  bool mftLoaded() const;
  void clearResults();
  // Runs match over every name of each record of the scan range (extension
  // records aside); each name matched (true) is kept as a result row.
  void scanMFT(const std::function<bool(const TRecordName&)>& match, bool separator);
  // Walks the ancestors of the name's folder, adds their lines and a result
  // row that takes the item, named as the name.
  void addResult(std::unique_ptr<TNTFSVolumeItem> item, const TRecordName& name, bool separator);
  void appendLine(const std::string& line);

  std::unique_ptr<TNTFSVolumeItem> fCurrentItem;
  TNTFSVolume* fVolume = nullptr;
  TRecovery* fRecovery = nullptr;
  // The items of the result rows, row by row.
  std::vector<std::unique_ptr<TNTFSVolumeItem>> fResults;
  // The items the last copy handed to the search results folder, which holds
  // them without owning them.
  std::vector<std::unique_ptr<TNTFSVolumeItem>> fHanded;
  bool fScanning = false;
  int64_t fScanned = 0;
};

}  // namespace vantrel
