// The options dialog: the user's settings for scanning, saving, wiping,
// image files, bad blocks, scan resuming, logging and the views. Each
// setting lives in one control of the dialog; it is read from the
// configuration section "optionsform" when the dialog is shown, written to
// the user layer and handed to the engine on OK, and dropped on Cancel. The
// main window also loads and applies the stored settings once at its first
// activation, so that the engine works with them even when the dialog is
// never opened.
//
// The settings core (load, save, hand-over) is in optionsform.cpp; the
// window with its pages in ui/options/: optionswindow.cpp (construction,
// navigation, scan region, lost-file sizes, logging, database),
// filetypespage.cpp (the MIME-type filter) and badblockspage.cpp (the source
// disk's bad-block list).
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/baseobject.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QSpinBox;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace vantrel {

class TBadBlockMan;
class TDisk;
class TMimeTypes;
class TOffsetSpinEdit;
class TRecovery;

class TOptionsForm : public QDialog, public TBaseObject {
  Q_OBJECT

 public:
  // The MIME filter presets of ComboBoxMimeFilter.
  static constexpr int kPresetCount = 8;
  static constexpr int kPresetCustom = 7;
  static constexpr int kBurstSizeCount = 16;

  explicit TOptionsForm(QWidget* parent = nullptr);
  ~TOptionsForm() override;

  // --- for the main window
  void setRecoveryEngine(TRecovery* engine) { recoveryEngine = engine; }
  TRecovery* getRecoveryEngine() const { return recoveryEngine; }
  // The raw scan's MIME-type list (not owned; null without a raw analyser).
  void setMimeTypes(TMimeTypes* types) { mimeTypes = types; }
  // The configuration into the controls; a missing key keeps the engine's value.
  void LoadOptionsFromConfig();
  // The controls into the configuration's user layer.
  void SaveOptionsToConfig();
  // The controls into the engine.
  void ApplyOptionsToEngine();
  // After the question before old scan sessions are deleted: when the box
  // changes its state, the settings are applied and stored.
  void setAskDeleteResumeData(bool ask);
  // Shows the dialog modally; true when OK closed it.
  bool execute();
  // The page whose object name is given ("TabSheetScanOptions"); null for none.
  QWidget* pageByName(const std::string& name) const;

  // --- inside the dialog
  // The size of the selected burst item; 8388608 when none is selected.
  int32_t getScanBurstSize() const;
  // Selects the item of exactly that size; without one the selection stays.
  void setScanBurstSize(int64_t size);
  // The storage size limit in bytes (whole megabytes, 0 to 100), as 32 bits.
  int32_t getResumeStorageSizeLimit() const;
  void setResumeStorageSizeLimit(int64_t bytes);
  // The filter expression of a preset; 7 gives the custom text, anything
  // unknown "*".
  static std::string GetMimeFilterExpression(int index, const std::string& custom);

  // --- the window's operations (ui/options/optionswindow.cpp)
  void UpdateTreeView();
  void ShowAllPages();
  void UpdateLoggingPage();
  void LoadRawSizesFromEngine();
  void LoadScanRegionFromEngine();
  void UncheckRawSizeMenu();
  void FillScanBurstSizes();
  bool isPageVisible(QWidget* page) const;
  // The reload of a showing: configuration, pages, engine values, the page in front.
  void FormShow();
  // Closing without OK (Cancel, Escape, the close button): the controls go
  // back to the stored settings.
  void reject() override;

  // --- the file-type page (ui/options/filetypespage.cpp)
  void UpdateTabSheetMimeTypes();
  void EvalTabSheetMimeTypes();

  // --- the bad-block page (ui/options/badblockspage.cpp)
  void UpdateBadBlockList();

  // --- event handlers (public so that tests can drive them as a user would)
  void TreeView1Change();
  void BitBtnOkClick();
  void BitBtnCancelClick();
  void BitBtnHelpClick();
  void TrackBarScanRegionStartChange();
  void TrackBarScanRegionStopChange();
  void SpinEditStartChange();
  void SpinEditStopChange();
  void SpinEditMaxLostFileSizeChange();
  void SpinEditMinLostFileSizeChange();
  void SpinEditMaxLostFileSizeEnter();
  void SpinEditMinLostFileSizeEnter();
  void MenuItemSizeClick(QAction* item);
  void ButtonSelectFolderClick();
  void ComboBoxMimeFilterSelect();
  // A click at pos (in the list's viewport coordinates).
  void ListViewFileTypesClick(const QPoint& pos);
  void ButtonAddBadBlkClick();
  void ButtonDelBadBlkClick();
  void ButtonApplyBadBlkClick();
  void ButtonClearListClick();
  void ButtonLoadListClick();
  void ButtonSaveListClick();
  void ListViewBadBlocksSelectItem(QTreeWidgetItem* item);
  void EditFromChange();
  void EditToChange();

  // The page to bring to the front at the next showing (set by the caller); null for none.
  QWidget* pageToShow = nullptr;
  // The main window's help action and its refresh after changed options.
  std::function<void()> OnHelp;
  std::function<void()> OnApplied;
  // The custom file-type filter: the MIME type names of the ticked rows joined by "|".
  std::string customFilter;

  // File and folder choosers (tests answer them): the chosen path, empty when cancelled.
  std::function<std::string(const std::string& title, const std::string& folder)> openFileDialog;
  std::function<std::string(const std::string& title, const std::string& proposed)> saveFileDialog;
  std::function<std::string(const std::string& title)> selectDirectoryDialog;

  // --- the controls, by the names of the stored layout
  QTreeWidget* TreeView1;
  QStackedWidget* PageControlOptions;
  QPushButton* BitBtnHelp;
  QPushButton* BitBtnOk;
  QPushButton* BitBtnCancel;

  QWidget* TabSheetFileTypes;
  QWidget* TabSheetScanRegion;
  QWidget* TabSheetScanOptions;
  QWidget* TabSheetAdvScanOptions;
  QWidget* TabSheetWipeOptions;
  QWidget* TabSheetImageOptions;
  QWidget* TabSheetBadBlockManager;
  QWidget* TabSheetDBOptions;
  QWidget* TabSheetLogging;
  QWidget* TabSheetViewOpt;
  QWidget* TabSheetFileSystems;

  // scan region
  QSlider* TrackBarScanRegionStart;
  QSlider* TrackBarScanRegionStop;
  TOffsetSpinEdit* SpinEditStart;
  TOffsetSpinEdit* SpinEditStop;
  QLabel* LabelScanRegionStartValue;
  QLabel* LabelScanRegionStopValue;
  // file types
  QComboBox* ComboBoxMimeFilter;
  QTreeWidget* ListViewFileTypes;
  QLabel* LabelEnabledFileTypesCount;
  // bad blocks
  QTreeWidget* ListViewBadBlocks;
  QLineEdit* EditFrom;
  QLineEdit* EditTo;
  QPushButton* ButtonAddBadBlk;
  QPushButton* ButtonDelBadBlk;
  QPushButton* ButtonApplyBadBlk;
  QPushButton* ButtonLoadList;
  QPushButton* ButtonSaveList;
  QPushButton* ButtonClearList;
  QCheckBox* CheckBoxAutoAddBadBlks;
  QCheckBox* CheckBoxAutoSkipBadBlks;
  QCheckBox* CheckBoxFastSkipBadBlks;
  // view
  QCheckBox* CheckBoxExpert;
  QCheckBox* CheckBoxAutoRemFolders;
  // scan options
  QComboBox* ComboBoxSkipUsedAllocBlks;
  QCheckBox* CheckBoxAutoRename;
  QCheckBox* CheckBoxDetDel;
  QCheckBox* CheckBoxOnlyRootItems;
  QCheckBox* CheckBoxIgnoreAll;
  QCheckBox* CheckBoxEnableResume;
  QLineEdit* EditResumeStoragePath;
  QSpinBox* SpinResumeStorageSizeLimit;  // megabytes
  QCheckBox* CheckBoxLowMemMode;
  QCheckBox* CheckAskDeleteResumeData;
  // advanced scan options
  QCheckBox* CheckBoxAutoOffset;
  QCheckBox* CheckBoxLostVolumeScanQuick;
  QComboBox* ComboBoxScanBurstSize;
  TOffsetSpinEdit* SpinEditMaxLostFileSize;
  TOffsetSpinEdit* SpinEditMinLostFileSize;
  QLabel* LabelRawMax;
  QLabel* LabelRawMin;
  QCheckBox* CheckBoxConcatVideoPieces;
  QMenu* PopupMenuRawSizes;
  QAction* MenuItemUserDef;
  // wipe, image
  QComboBox* ComboBoxWipeMethod;
  QCheckBox* CheckBoxCreateWipeReport;
  QComboBox* ComboBoxComprType;
  QCheckBox* CheckBoxMD5;
  // database
  QCheckBox* CheckBoxUseDB;
  QLineEdit* EditDBFolder;
  QPushButton* ButtonSelectFolder;
  // logging
  QComboBox* ComboBoxLogLevel;
  QLabel* LabelLogFilename;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void createPages();
  // The controls from the configuration and the engine's current values.
  void reloadControls();
  // Each button's click runs its handler.
  void onClick(std::initializer_list<std::pair<QPushButton*, void (TOptionsForm::*)()>> handlers);
  void setTexts();
  void scanRegionTrackChange(QSlider* track, TOffsetSpinEdit* spin, QLabel* label);
  void scanRegionSpinChange(QSlider* track, TOffsetSpinEdit* spin);
  void lostSizeChange(TOffsetSpinEdit* spin, QLabel* label, const char* key);
  void editRangeChange(QLineEdit* edit, std::string& lastValid);
  // The engine's source disk; null without engine or disk.
  TDisk* sourceDisk() const;
  // The disk the user selected, which the engine's source disk wraps.
  static TDisk* selectedDisk(TDisk* source);
  // The bad-block list of the source disk's innermost disk; null when there is none.
  TBadBlockMan* badBlockList() const;
  // The selected row of the bad-block list and its bounds; null without a
  // list, without a selected row, or when its texts are no numbers.
  QTreeWidgetItem* selectedBadBlockRow(int64_t& from, int64_t& to) const;
  // from..to fits the list's disk and is in order; otherwise says why in a box.
  bool acceptBadBlockRange(int64_t from, int64_t to);
  // The custom filter parses (when the custom preset is chosen); otherwise
  // the parser's message in a box, and false.
  bool validateCustomFilter();

  TRecovery* recoveryEngine = nullptr;
  TMimeTypes* mimeTypes = nullptr;
  bool sizeFromMenu = false;
  bool trackToSpinSync = true;
  // The selected disk whose range the scan-region offsets show (null before one was shown).
  TDisk* scanRegionDisk_ = nullptr;
  // True while a track bar sets its spin edit.
  bool trackMovesSpin_ = false;
  // The lost-file size spin edit the size menu acts on: the one last entered or pointed at.
  TOffsetSpinEdit* sizeMenuTarget = nullptr;
  std::string lastValidFromText;
  std::string lastValidToText;
  std::map<QWidget*, bool> pageVisible_;
  // Tree entry and group of each page in the order of the page table.
  struct PageEntry {
    QWidget* page;
    const char* textKey;
    bool recoveryGroup;
  };
  std::vector<PageEntry> pageTable_;
};

}  // namespace vantrel
