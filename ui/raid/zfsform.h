// The ZFS pool dialog: reads the first label of every listed disk, groups the
// labels into pools by pool GUID, lists the pools, and fills one row per
// member disk when a pool is chosen; OK adds the chosen disks to the spanned
// disk the main window made, which the ZFS reader mounts later. A second
// column shows the labels of any disk as text.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;
class QVBoxLayout;

namespace vantrel {

class TDisk;
class TDiskManager;

// The label summary of one disk, or, with the pool fields, one pool.
struct TZFSDiskLabelOrPool {
  std::string poolName;
  uint64_t poolGuid = 0;
  uint64_t poolState = 0;
  uint64_t vdevChildren = 0;
  uint64_t childrenCount = 0;
  uint64_t topGuid = 0;
  uint64_t deviceGuid = 0;
  bool noVdevTree = false;
  std::string devicePath;
  // Pools only.
  int64_t minChildren = 0;
  int64_t maxChildren = 0;
  std::vector<std::pair<uint64_t, uint64_t>> topGuids;  // top GUID, largest children count seen
  std::vector<std::pair<int32_t, int32_t>> members;     // disk index, partition index

  void add_label(const TZFSDiskLabelOrPool& label);
  void finish();
  void add_member(int32_t disk, int32_t partition) { members.emplace_back(disk, partition); }
  void copy_from(const TZFSDiskLabelOrPool& other, bool withPoolFields);
};

class TZFSForm : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxRows = 25;
  // Disks smaller than this hold no labels worth reading.
  static constexpr int64_t kMinLabelDiskSize = 0x84000;

  explicit TZFSForm(QWidget* parent = nullptr);
  ~TZFSForm() override;

  void SetDiskManager(TDiskManager* manager) { diskManager = manager; }
  void SetSpannedDisk(TDisk* disk, bool rows);
  // Shows the dialog modally; true when it closed with OK.
  bool execute(bool canCancel);

  // Handlers and steps, public for the tests.
  void scan_disks();
  void ListViewPoolsColumnClick(int column);
  void ListViewPoolsSelectItem();
  void SpinEditComponentCountChange();
  void ComboBoxLabelViewerDiskChange();
  void ButtonOKClick();
  void updateGUIControls();
  void updateAvailableComponents(int fromRow);
  void set_component_count(int n, bool spin);
  int rowCount() const { return static_cast<int>(rows.size()); }
  QComboBox* rowCombo(int i) const { return rows.at(static_cast<size_t>(i)).combo; }
  const std::vector<std::unique_ptr<TZFSDiskLabelOrPool>>& getPools() const { return pools; }
  bool isScanning() const { return scanning; }

  QLabel* ImageRaid;
  QLabel* LabelIntro;
  QLabel* ImageArrowRight;
  QLabel* LabelNumberDisks;
  QSpinBox* SpinEditComponentCount;
  QLabel* Label5;
  QLabel* LabelChooseDisks;
  QLabel* ImageArrowDown;
  QLabel* LabelStartSectors;
  QLabel* LabelSubtitle_Disks;
  QLabel* LabelDiskOrder;
  QLineEdit* EditDiskOrder;
  QLabel* LabelSubtitle_Scan;
  QLabel* LabelProgressStatus;
  QProgressBar* ProgressBar1;
  QLabel* LabelViewIntro;
  QLabel* LabelLabelView_Intro;
  QTreeWidget* ListViewPools;
  QPushButton* ButtonCancel;
  QPushButton* ButtonOK;
  QLabel* LabelEndInfo;
  QLabel* LabelError;
  QLabel* LabelErrorText;
  QLabel* ImageError;
  QLabel* LabelSubtitle_LabelViewer;
  QLabel* LabelZFSLabel_ChooseDisk;
  QComboBox* ComboBoxLabelViewerDisk;
  QPlainTextEdit* MemoLabelDump;
  QTimer* TimerAutoScan;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public:
  void reject() override;

 private:
  struct Row {
    QLabel* label = nullptr;
    QComboBox* combo = nullptr;
    QLineEdit* edit = nullptr;
  };
  // One entry of a member combo box: disk index, partition index (-1: the whole disk).
  using EntryKey = std::pair<int32_t, int32_t>;

  void FormCreate();
  void FormShow();
  void TimerAutoScanTimer();
  void read_disk_label(TDisk* disk, size_t index);
  void report_progress(double fraction, bool& cancel);
  void refresh_pool_list();
  void fill_disk_combo(QComboBox* combo, bool missing);
  void sortPools();
  void freeRows();
  // The summary of the disk an entry index of the member combo boxes stands for.
  const TZFSDiskLabelOrPool* summaryOfEntry(int entry) const;

  TDiskManager* diskManager = nullptr;
  TDisk* spannedDisk = nullptr;
  std::vector<std::unique_ptr<TZFSDiskLabelOrPool>> summaries;  // per disk of the manager
  std::vector<std::unique_ptr<TZFSDiskLabelOrPool>> pools;
  std::vector<std::unique_ptr<TZFSDiskLabelOrPool>> rowPools;  // the list rows' objects
  bool scanning = false;
  bool cancelFlag = false;
  int sortColumn = -1;
  bool sortDescending = false;
  int lastPoolIndex = -1;
  std::vector<Row> rows;
  std::vector<EntryKey> entryMap;
  QWidget* rowArea = nullptr;
  QVBoxLayout* rowLayout = nullptr;
};

}  // namespace vantrel
