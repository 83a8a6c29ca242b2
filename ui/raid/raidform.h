// The RAID dialog: the user assembles a RAID disk from the listed disks
// (product, member count, the member and first sector of each position, the
// order, stripe size and parity rotation) and may let the RAID disk probe for
// the unknown parameters, then take over one of the rated combinations with a
// click. The dialog never owns the RAID disk it edits.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace vantrel {

class TDisk;
class TDiskManager;
class TRAIDDisk;
class TRAIDProduct;

class TRAIDForm : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kRows = 14;
  static constexpr int kDesignWidth = 983;
  static constexpr int kDesignHeight = 605;
  static constexpr int kMinWidth = 800;

  explicit TRAIDForm(QWidget* parent = nullptr);
  ~TRAIDForm() override;

  void SetDiskManager(TDiskManager* manager) { diskManager = manager; }
  // A disk that is no RAID disk is taken as none.
  void SetRaidDisk(TDisk* disk, bool reset);
  // Shows the dialog modally; true when it closed with OK.
  bool execute(bool canCancel);
  // The help button's action (the main window's help).
  std::function<void()> OnHelp;

  // Event handlers and helpers, public for the tests.
  void ComboBoxTypeChange();
  void SpinEditComponentCountChange();
  void ComboBoxDiskChange();
  void ButtonStartScanClick();
  void ButtonCancelScanClick();
  void ButtonOKClick();
  void ButtonProbeOptionsClick();
  void ListViewCombinationsSelectItem();
  void ListViewCombinationsColumnClick(int column);
  void updateGUIControls();
  void updateAvailableComponents();
  // False (and the bad field named in a message) when a start sector, the
  // stripe size or the order is not a whole number the RAID disk can take;
  // the RAID disk then keeps the fields it had.
  bool UpdateRAIDParams(bool showMessage);
  void showProbeOptions(bool widen, bool animate);
  void ProbeProgress(bool& cancel, double progress);

  TRAIDDisk* getRaidDisk() const { return raidDisk; }
  bool isScanning() const { return scanning; }

  QLabel* ImageRaid;
  QLabel* LabelIntro;
  QLabel* LabelType;
  QComboBox* ComboBoxType;
  QLabel* ImageArrowRight;
  QLabel* LabelNumberDisks;
  QSpinBox* SpinEditComponentCount;
  QLabel* LabelChooseDisks;
  QLabel* ImageArrowDown;
  QLabel* LabelStartSectors;
  std::array<QLabel*, kRows> rowLabels{};
  std::array<QComboBox*, kRows> diskCombos{};
  std::array<QLineEdit*, kRows> startSectorEdits{};
  QLabel* LabelDiskOrder;
  QLineEdit* EditDiskOrder;
  QLabel* LabelStripeSize;
  QLineEdit* EditStripeSize;
  QLabel* LabelParityRotation;
  QComboBox* ComboBoxParity;

  QLabel* LabelFindParams;
  QLabel* LabelScanIntro;
  QPushButton* ButtonStartScan;
  QPushButton* ButtonCancelScan;
  QPushButton* ButtonProbeOptions;
  QLabel* LabelProgressStatus;
  QProgressBar* ProgressBar1;
  QLabel* LabelChooseCombination;
  QLabel* LabelProbedCombinations;
  QTreeWidget* ListViewCombinations;
  QLabel* LabelError;
  QLabel* LabelErrorText;
  QLabel* ImageError;
  QLabel* LabelEndInfo;
  QPushButton* ButtonOK;
  QPushButton* ButtonCancel;
  QPushButton* ButtonHelp;

  QWidget* PanelProbeOptions;
  QLabel* LabelBestResults;
  QLabel* LabelParametersToProbe;
  QGroupBox* GroupBoxProbeStartSectos;
  QLineEdit* EditProbeStartSectors;
  QGroupBox* GroupBoxProbeStripeSizes;
  QLineEdit* EditProbeStripeSizes;
  QGroupBox* GroupBoxParityRotations;
  std::array<QCheckBox*, 7> CheckBoxProbeParity{};  // by rotation value
  QCheckBox* CheckBoxProbeDiskOrder;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public:
  void reject() override;

 private:
  void FormCreate();
  void FormShow();
  void translateTexts();
  TRAIDProduct* selectedProduct() const;
  // The disk itself, or a disk that reads through it (a partition of it, a
  // RAID or spanned set with it among its members): never a member of it.
  bool builtOn(TDisk* candidate) const;
  int compareRows(const QTreeWidgetItem& a, const QTreeWidgetItem& b) const;
  void sortCombinations();
  // The rated combinations of the RAID disk, best first (or in the chosen sort), those above 0.
  void fillCombinationList();

  TRAIDDisk* raidDisk = nullptr;
  TDiskManager* diskManager = nullptr;
  bool canCancel = true;
  bool shown = false;
  int fullWidth = kDesignWidth;
  int collapsedWidth = kMinWidth;
  bool scanning = false;
  bool haveResults = false;
  bool cancelRequested = false;
  // Closing the window while probing: the probing stops first, then the window closes.
  bool closeAfterScan = false;
  int sortColumn = -1;
  bool sortDescending = false;
  int lastTypeIndex = -1;
  int lastCombinationIndex = -1;
};

}  // namespace vantrel
