// The options dialog's window: its pages and the tree that chooses among
// them, the reload when it is shown, the buttons, the scan region's track
// bars coupled to byte offsets, the lost-file sizes with their size menu, and
// the logging and database pages.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "disk/disks.h"
#include "disk/cacheddisk.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/dialogs/optionsform.h"
#include "ui/options/spinedit64.h"

namespace vantrel {

namespace {

// Builds its widgets in code and then uses them as a working copy of the settings: showing or
// cancelling the dialog refills them from the configuration, the engine and the logger, while OK
// checks the custom filter, saves, applies and closes. Construction creates the pages, records
// which are visible and derives the tree from both, in that order. Tree items carry page pointers,
// so choosing one turns the page stack. Coupled controls answer each other through change signals;
// trackToSpinSync, trackMovesSpin_ and sizeFromMenu tell a handler which side began a change, so
// that the two sides do not chase each other.
constexpr const char* kSection = "optionsform";
// 2^60 bytes, the upper limit the offset and size edits start with. The scan region's edits are
// narrowed to the disk's size as soon as a disk is known; the lost-file size edits keep this
// limit.
constexpr int64_t kMaxOffset = int64_t{1} << 60;
// The item data role under which a tree item keeps the pointer of its page, stored as an integer.
// UpdateTreeView writes it; TreeView1Change and FormShow read it back.
constexpr int kPageRole = Qt::UserRole + 1;

QString lang(const char* key) { return qs(translate(key)); }

// As in the two helpers below, the parent given here owns the new widget and deletes it, so
// callers may drop the pointer. The object name is set apart from the text because the text
// changes with the language.
QLabel* label(QWidget* parent, const char* name, const char* key) {
  auto* l = new QLabel(lang(key), parent);
  l->setObjectName(name);
  return l;
}

QCheckBox* checkBox(QWidget* parent, const char* name, const char* key) {
  auto* c = new QCheckBox(lang(key), parent);
  c->setObjectName(name);
  return c;
}

QPushButton* button(QWidget* parent, const char* name, const char* key) {
  auto* b = new QPushButton(lang(key), parent);
  b->setObjectName(name);
  return b;
}

// A drop-down list of the translated item texts, with nothing selected.
QComboBox* choice(QWidget* parent, const char* name, std::initializer_list<const char*> itemKeys) {
  // The order of the keys matters to callers: the index of an item, not its text, is what the rest
  // of the dialog compares and stores.
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  for (const char* key : itemKeys) c->addItem(lang(key));
  // Needed after the loop, because a combo box selects its first item by itself as soon as one is
  // added while it is empty. The real choice comes with the loading of the options.
  c->setCurrentIndex(-1);
  return c;
}

// Returns the widget with its own type, so that creating, naming and assigning to a member fit in
// one expression without a cast.
template <typename W>
W* named(W* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

// A page with its top label in bold, the rows below it.
QVBoxLayout* pageLayout(QWidget* page, QLabel* top) {
  // Constructing the layout with the page as its parent installs it there, so each page may go
  // through this function once.
  auto* v = new QVBoxLayout(page);
  QFont f = top->font();
  f.setBold(true);
  top->setWordWrap(true);
  top->setFont(f);
  v->addWidget(top);
  v->addSpacing(6);
  return v;
}

QHBoxLayout* row(QVBoxLayout* into, std::initializer_list<QWidget*> widgets, bool stretch = true) {
  // Made without a parent: addLayout below hands it to the column, which then owns it. The widgets
  // keep the parent they were created with, which has to be the widget the column lies on.
  auto* h = new QHBoxLayout;
  for (QWidget* w : widgets) h->addWidget(w);
  if (stretch) h->addStretch(1);
  into->addLayout(h);
  return h;
}

// The size a size-menu item stands for, from its name ("MenuItem64MB"); 0 for none.
int64_t sizeOfMenuItem(const QString& name) {
  // For "MenuItem64MB" the rest is "64MB", the unit 1048576 and the number 64, which gives
  // 67108864. "MenuItemUserDef" has the prefix but neither unit, so it ends at 0 like a name
  // without the prefix.
  static const QString prefix = QStringLiteral("MenuItem");
  if (!name.startsWith(prefix)) return 0;
  QString rest = name.mid(prefix.size());
  int64_t unit = 0;
  if (rest.endsWith("MB")) unit = 1048576;
  if (rest.endsWith("GB")) unit = 1073741824;
  if (unit == 0) return 0;
  // A number that does not parse gives 0 as well, so a caller needs one test for every kind of
  // item without a size.
  bool ok = false;
  const int64_t n = rest.left(rest.size() - 2).toLongLong(&ok);
  return ok ? n * unit : 0;
}

}  // namespace

// FormCreate runs as the last step and resets the engine, the MIME types and the callbacks to
// null, so the owner has to set them after construction.
TOptionsForm::TOptionsForm(QWidget* parent) : QDialog(parent), TBaseObject("TOptionsForm") {
  setObjectName("OptionsForm");
  setModal(true);
  resize(849, 448);
  // The file and folder choosers are kept as callable members. A cancelled chooser returns an
  // empty text, which the button handlers take as "do nothing".
  openFileDialog = [this](const std::string& title, const std::string& folder) {
    return ss(QFileDialog::getOpenFileName(this, qs(title), qs(folder), "*.txt"));
  };
  saveFileDialog = [this](const std::string& title, const std::string& proposed) {
    return ss(QFileDialog::getSaveFileName(this, qs(title), qs(proposed), "*.txt"));
  };
  // Starts in the folder now shown in the edit, even when that has not been saved yet.
  selectDirectoryDialog = [this](const std::string& title) {
    return ss(QFileDialog::getExistingDirectory(this, qs(title), EditDBFolder->text()));
  };
  FormCreate();
}

TOptionsForm::~TOptionsForm() = default;

// Sets the starting state in a fixed order: the pages must exist before their visibility can be
// recorded, since the map is keyed by page pointer, and the visibility must be complete before the
// tree is built from it.
void TOptionsForm::FormCreate() {
  logFmt(TLogLevel::INFO, "TOptionsForm.FormCreate");
  pageToShow = nullptr;
  customFilter.clear();
  lastValidFromText.clear();
  lastValidToText.clear();
  setWindowTitle(lang("opt_caption"));
  createPages();
  // Page visibility, read once.
  const auto visibleKey = [](const char* key, bool def) { return ConfigReadBool(kSection, key, def); };
  pageVisible_[TabSheetFileTypes] = visibleKey("TabSheetFileTypesVisible", true);
  pageVisible_[TabSheetScanRegion] = visibleKey("TabSheetScanRegionVisible", true);
  pageVisible_[TabSheetScanOptions] = visibleKey("TabSheetScanOptionsVisible", true);
  pageVisible_[TabSheetAdvScanOptions] = visibleKey("TabSheetAdvScanOptionsVisible", true);
  pageVisible_[TabSheetWipeOptions] = visibleKey("TabSheetWipeOptionsVisible", true);
  pageVisible_[TabSheetBadBlockManager] = visibleKey("TabSheetBadBlockManagerVisible", true);
  pageVisible_[TabSheetLogging] = visibleKey("TabSheetLoggingVisible", true);
  pageVisible_[TabSheetViewOpt] = visibleKey("TabSheetViewOptVisible", true);
  // This page has no configuration key. It appears in the tree once ShowAllPages has turned every
  // entry of the map to true.
  pageVisible_[TabSheetDBOptions] = false;
  pageVisible_[TabSheetImageOptions] = visibleKey("TabSheetImageOptVisible", false);
  pageVisible_[TabSheetFileSystems] = false;
  // Disabled as well as hidden, so its controls take no input if the page is turned to by another
  // way than the tree. ShowAllPages enables it.
  TabSheetFileSystems->setEnabled(false);
  UpdateTreeView();
  // The normal state: moving a track bar sets the offset beside it. It is switched off just while
  // a typed offset moves the track bar.
  trackToSpinSync = true;
  LabelEnabledFileTypesCount->setVisible(ConfigReadBool(kSection, "LabelEnabledFileTypesCount_visible", true));
  CheckBoxExpert->setVisible(ConfigReadBool(kSection, "labelExpertMode_visible", true));
  sizeFromMenu = false;
  // A null engine is a valid state: sourceDisk then returns null, the engine loaders return early,
  // and reject leaves the controls as they are.
  recoveryEngine = nullptr;
  mimeTypes = nullptr;
  OnHelp = nullptr;
  OnApplied = nullptr;
  logFmt(TLogLevel::INFO, "TOptionsForm.FormCreate done");
}

// Creates each page with its controls and connects their signals, and fills pageTable_ at the end.
// The stack holds the pages in the order of creation, but the tree takes its order from
// pageTable_, so moving a block here does not move the tree entry.
void TOptionsForm::createPages() {
  auto* outer = new QVBoxLayout(this);
  auto* middle = new QHBoxLayout;
  outer->addLayout(middle, 1);
  TreeView1 = named(new QTreeWidget(this), "TreeView1");
  TreeView1->setHeaderHidden(true);
  TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeView1->setFixedWidth(210);
  // Lets eventFilter see the tree's key presses before the tree does, for the key combination that
  // shows all pages.
  TreeView1->installEventFilter(this);
  middle->addWidget(TreeView1);
  PageControlOptions = named(new QStackedWidget(this), "PageControlOptions");
  middle->addWidget(PageControlOptions, 1);
  // Adding the page to the stack gives it an index there; pageByName searches that stack by the
  // object name set here, including pages the tree does not show.
  const auto newPage = [this](const char* name) {
    auto* p = named(new QWidget(PageControlOptions), name);
    PageControlOptions->addWidget(p);
    return p;
  };

  // File types.
  TabSheetFileTypes = newPage("TabSheetFileTypes");
  {
    QVBoxLayout* v = pageLayout(TabSheetFileTypes, label(TabSheetFileTypes, "Label2", "opt_tabSheetFileTypes_lbltop"));
    // The index is handed to GetMimeFilterExpression as the preset and compared with
    // kPresetCustom, so these texts must stay in the order of the presets.
    ComboBoxMimeFilter = choice(TabSheetFileTypes, "ComboBoxMimeFilter",
                                {"opt_filetypesfilter_all", "opt_filetypesfilter_images", "opt_filetypesfilter_videos",
                                 "opt_filetypesfilter_audio", "opt_filetypesfilter_apps", "opt_filetypesfilter_office",
                                 "opt_filetypesfilter_text", "opt_filetypesfilter_custom"});
    ComboBoxMimeFilter->setMinimumWidth(260);
    row(v, {label(TabSheetFileTypes, "Label3", "opt_tabSheetFileTypes_lblfilter"), ComboBoxMimeFilter});
    LabelEnabledFileTypesCount = named(new QLabel(TabSheetFileTypes), "LabelEnabledFileTypesCount");
    row(v, {label(TabSheetFileTypes, "Label4", "opt_tabSheetFileTypes_lbltypes"), LabelEnabledFileTypesCount});
    ListViewFileTypes = named(new QTreeWidget(TabSheetFileTypes), "ListViewFileTypes");
    ListViewFileTypes->setColumnCount(2);
    ListViewFileTypes->setHeaderLabels({lang("opt_tabSheetFileTypes_filetype"), lang("opt_tabSheetFileTypes_extension")});
    ListViewFileTypes->setColumnWidth(0, 250);
    ListViewFileTypes->setColumnWidth(1, 100);
    ListViewFileTypes->setRootIsDecorated(false);
    ListViewFileTypes->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewFileTypes->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Sorting is still off here. The indicator decides the column and direction used when
    // UpdateTabSheetMimeTypes switches sorting on after filling the rows.
    ListViewFileTypes->header()->setSortIndicator(0, Qt::AscendingOrder);
    // Mouse events of a scrolling view arrive at its viewport, not at the view itself, so the
    // filter has to sit there.
    ListViewFileTypes->viewport()->installEventFilter(this);
    v->addWidget(ListViewFileTypes, 1);
    // The activated signal comes from a choice by the user, not from setCurrentIndex.
    // ListViewFileTypesClick depends on this: it switches to the custom preset in code, and a
    // refill at that moment would replace the ticks on screen with those of the stored expression.
    connect(ComboBoxMimeFilter, &QComboBox::activated, this, [this] { ComboBoxMimeFilterSelect(); });
  }

  // Scan region.
  TabSheetScanRegion = newPage("TabSheetScanRegion");
  {
    QVBoxLayout* v = pageLayout(TabSheetScanRegion, label(TabSheetScanRegion, "Label1", "opt_tabSheetScanRegion_lbltop"));
    // Builds one end of the region: caption and value label, track bar, offset edit. The track,
    // value and spin parameters are references to members, so one call also sets the three
    // pointers the handlers use later.
    const auto part = [&](const char* labelName, const char* key, QSlider*& track, const char* trackName,
                          QLabel*& value, const char* valueName, TOffsetSpinEdit*& spin, const char* spinName,
                          const char* ofsName) {
      auto* box = new QGroupBox(TabSheetScanRegion);
      auto* g = new QVBoxLayout(box);
      auto* caption = label(box, labelName, key);
      value = named(new QLabel(box), valueName);
      auto* h = new QHBoxLayout;
      h->addWidget(caption);
      h->addStretch(1);
      h->addWidget(value);
      g->addLayout(h);
      track = named(new QSlider(Qt::Horizontal, box), trackName);
      // The positions are percentages: the value label prints the number with a percent sign, and
      // the offset is worked out as a share of the maximum.
      track->setRange(0, 100);
      track->setTickPosition(QSlider::TicksBelow);
      track->setTickInterval(10);
      g->addWidget(track);
      spin = named(new TOffsetSpinEdit(box), spinName);
      spin->setRange(0, kMaxOffset);
      auto* s = new QHBoxLayout;
      s->addWidget(label(box, ofsName, "diskviewer_byteoffset"));
      s->addWidget(spin);
      s->addStretch(1);
      g->addLayout(s);
      v->addWidget(box);
    };
    part("LabelScanRegionStart", "opt_tabSheetScanRegion_lblstart", TrackBarScanRegionStart, "TrackBarScanRegionStart",
         LabelScanRegionStartValue, "LabelScanRegionStartValue", SpinEditStart, "SpinEditStart", "LabelOfsStart");
    part("LabelScanRegionStop", "opt_tabSheetScanRegion_lblStop", TrackBarScanRegionStop, "TrackBarScanRegionStop",
         LabelScanRegionStopValue, "LabelScanRegionStopValue", SpinEditStop, "SpinEditStop", "LabelOfsStop");
    v->addStretch(1);
    // The track bar and the edit of each end are connected in both directions. What stops them
    // from answering each other without end, or from rounding each other's value, are the flags in
    // scanRegionTrackChange and scanRegionSpinChange.
    connect(TrackBarScanRegionStart, &QSlider::valueChanged, this, [this] { TrackBarScanRegionStartChange(); });
    connect(TrackBarScanRegionStop, &QSlider::valueChanged, this, [this] { TrackBarScanRegionStopChange(); });
    connect(SpinEditStart, &TOffsetSpinEdit::valueChanged, this, [this] { SpinEditStartChange(); });
    connect(SpinEditStop, &TOffsetSpinEdit::valueChanged, this, [this] { SpinEditStopChange(); });
  }

  // Scan options.
  TabSheetScanOptions = newPage("TabSheetScanOptions");
  {
    QWidget* p = TabSheetScanOptions;
    QVBoxLayout* v = pageLayout(p, label(p, "LabelScanOptionsTop", "opt_tabSheetScanOptions_lbltop"));
    CheckBoxAutoRename = checkBox(p, "CheckBoxAutoRename", "opt_tabSheetScanOptions_cbautorename");
    CheckBoxDetDel = checkBox(p, "CheckBoxDetDel", "opt_tabSheetScanOptions_detectdeleted");
    CheckBoxIgnoreAll = checkBox(p, "CheckBoxIgnoreAll", "opt_tabSheetScanOptions_ignoreallerr");
    CheckBoxOnlyRootItems = checkBox(p, "CheckBoxOnlyRootItems", "opt_tabSheetScanOptions_onlyrootItems");
    for (QWidget* w : {CheckBoxAutoRename, CheckBoxDetDel, CheckBoxIgnoreAll, CheckBoxOnlyRootItems}) v->addWidget(w);
    ComboBoxSkipUsedAllocBlks = named(new QComboBox(p), "ComboBoxSkipUsedAllocBlks");
    // Runs up to and including skipUsedAuto, so that the index of an item equals the setting's
    // number. The text key is built from the setting's name, so each setting needs a matching
    // entry in the language texts.
    for (int i = 0; i <= skipUsedAuto; ++i)
      ComboBoxSkipUsedAllocBlks->addItem(qs(translate(std::string("tscanSettingName_") + SkipUsedBlocksName(i))));
    ComboBoxSkipUsedAllocBlks->setCurrentIndex(-1);
    row(v, {label(p, "LabelSkipUsedAllocBlks", "opt_tabSheetScanOptions_skipusedallocblks"), ComboBoxSkipUsedAllocBlks});
    auto* group = named(new QGroupBox(lang("opt_tabSheetScanOptions_groupBox"), p), "GroupBoxScanResume");
    auto* g = new QVBoxLayout(group);
    CheckBoxEnableResume = checkBox(group, "CheckBoxEnableResume", "opt_tabSheetScanOptions_resumeEnable");
    g->addWidget(CheckBoxEnableResume);
    EditResumeStoragePath = named(new QLineEdit(group), "EditResumeStoragePath");
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(label(group, "LabelResumeStoragePath", "opt_tabSheetScanOptions_resumeStoragePath"));
    pathRow->addWidget(EditResumeStoragePath, 1);
    g->addLayout(pathRow);
    SpinResumeStorageSizeLimit = named(new QSpinBox(group), "SpinResumeStorageSizeLimit");
    SpinResumeStorageSizeLimit->setRange(0, 100);
    SpinResumeStorageSizeLimit->setSuffix(" MB");
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(label(group, "LabelResumeDataMaxSize", "opt_tabSheetScanOptions_resumeStorageSizeLimit"));
    sizeRow->addWidget(SpinResumeStorageSizeLimit);
    sizeRow->addStretch(1);
    g->addLayout(sizeRow);
    CheckBoxLowMemMode = checkBox(group, "CheckBoxLowMemMode", "opt_tabSheetScanOptions_resumeLowMemMode");
    CheckAskDeleteResumeData =
        checkBox(group, "CheckAskDeleteResumeData", "opt_tabSheetScanOptions_resumeAskDeleteResumeData");
    g->addWidget(CheckBoxLowMemMode);
    g->addWidget(CheckAskDeleteResumeData);
    v->addWidget(group);
    v->addStretch(1);
  }

  // Advanced scan options.
  TabSheetAdvScanOptions = newPage("TabSheetAdvScanOptions");
  {
    QWidget* p = TabSheetAdvScanOptions;
    QVBoxLayout* v = pageLayout(p, label(p, "LabelAdvScanOptionsTop", "opt_tabSheetAdvScanOptions_lbltop"));
    CheckBoxAutoOffset = checkBox(p, "CheckBoxAutoOffset", "opt_tabSheetScanOptions_autooffset");
    CheckBoxLostVolumeScanQuick =
        checkBox(p, "CheckBoxLostVolumeScanQuick", "opt_tabSheetAdvScanOptions_LostVolumeQuickScan");
    v->addWidget(CheckBoxAutoOffset);
    v->addWidget(CheckBoxLostVolumeScanQuick);
    ComboBoxScanBurstSize = named(new QComboBox(p), "ComboBoxScanBurstSize");
    // Comes after the combo box is created, since it fills that box through the member.
    FillScanBurstSizes();
    row(v, {label(p, "LabelScanBurstSize", "opt_tabSheetAdvScanOptions_lblscanburstsize"), ComboBoxScanBurstSize});
    auto* group = named(new QGroupBox(lang("opt_tabSheetScanOptions_grpraw"), p), "GroupBoxRaw");
    auto* g = new QVBoxLayout(group);
    g->addWidget(label(group, "LabelLimitLostFileSize", "opt_tabSheetScanOptions_cbMaxLostFileSize"));
    PopupMenuRawSizes = named(new QMenu(this), "PopupMenuRawSizes");
    // Its name carries no size, so sizeOfMenuItem returns 0 for it; MenuItemSizeClick tests for
    // this item before it asks for a size.
    MenuItemUserDef = PopupMenuRawSizes->addAction(lang("opt_tabSheetScanOptions_popupsize_userdef"));
    MenuItemUserDef->setObjectName("MenuItemUserDef");
    PopupMenuRawSizes->addSeparator();
    for (int mb : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}) {
      QAction* a = PopupMenuRawSizes->addAction(QStringLiteral("%1 MB").arg(mb));
      // The object name is the data here: sizeOfMenuItem reads the number and the unit out of it.
      // The visible text with its space may change freely, the name may not.
      a->setObjectName(QStringLiteral("MenuItem%1MB").arg(mb));
    }
    PopupMenuRawSizes->addSeparator();
    for (int gb : {1, 2, 4, 8, 16, 32, 64}) {
      QAction* a = PopupMenuRawSizes->addAction(QStringLiteral("%1 GB").arg(gb));
      a->setObjectName(QStringLiteral("MenuItem%1GB").arg(gb));
    }
    // Without this a check mark set later would not show. Separators are left out, since they
    // stand for no size.
    for (QAction* a : PopupMenuRawSizes->actions())
      if (!a->isSeparator()) a->setCheckable(true);
    connect(PopupMenuRawSizes, &QMenu::triggered, this, [this](QAction* a) { MenuItemSizeClick(a); });
    // One menu serves both size edits, so each edit gets the hooks that make it the menu's target:
    // a custom context menu here, and focus and mouse events through eventFilter.
    const auto sizeRow = [&](TOffsetSpinEdit*& spin, const char* spinName, QLabel*& caption, const char* captionName) {
      spin = named(new TOffsetSpinEdit(group), spinName);
      spin->setRange(0, kMaxOffset);
      spin->setSingleStep(1024);
      // Mouse moves arrive without a pressed button only when tracking is on; eventFilter relies
      // on them to pick the edit under the pointer.
      spin->setMouseTracking(true);
      spin->setContextMenuPolicy(Qt::CustomContextMenu);
      spin->installEventFilter(this);
      // The edit's pointer is copied into the handler because the parameter it comes from is out
      // of scope by the time the menu opens. The target is set before popup, so a size chosen in
      // the menu goes to the edit that was clicked.
      connect(spin, &QWidget::customContextMenuRequested, this, [this, s = spin](const QPoint& pos) {
        sizeMenuTarget = s;
        s->setFocus();
        PopupMenuRawSizes->popup(s->mapToGlobal(pos));
      });
      caption = named(new QLabel(group), captionName);
      caption->setMinimumWidth(260);
      auto* h = new QHBoxLayout;
      h->addWidget(caption);
      h->addWidget(spin);
      h->addStretch(1);
      g->addLayout(h);
    };
    sizeRow(SpinEditMinLostFileSize, "SpinEditMinLostFileSize", LabelRawMin, "LabelRawMin");
    sizeRow(SpinEditMaxLostFileSize, "SpinEditMaxLostFileSize", LabelRawMax, "LabelRawMax");
    CheckBoxConcatVideoPieces = checkBox(group, "CheckBoxConcatVideoPieces", "opt_tabSheetScanOptions_cbAutoConcatVideos");
    g->addWidget(CheckBoxConcatVideoPieces);
    v->addWidget(group);
    v->addStretch(1);
    // The starting mark is set before the two edits are connected below, so no change handler runs
    // while the page is still being built.
    UncheckRawSizeMenu();
    MenuItemUserDef->setChecked(true);
    connect(SpinEditMaxLostFileSize, &TOffsetSpinEdit::valueChanged, this, [this] { SpinEditMaxLostFileSizeChange(); });
    connect(SpinEditMinLostFileSize, &TOffsetSpinEdit::valueChanged, this, [this] { SpinEditMinLostFileSizeChange(); });
  }

  // Wipe and image files: a choice and a check box each.
  const auto choiceAndCheckPage = [&](const char* pageName, const char* top, const char* topKey, const char* caption,
                                      const char* captionKey, QComboBox*& combo, const char* comboName,
                                      std::initializer_list<const char*> itemKeys, QCheckBox*& check,
                                      const char* checkName, const char* checkKey) {
    QWidget* p = newPage(pageName);
    QVBoxLayout* v = pageLayout(p, label(p, top, topKey));
    combo = choice(p, comboName, itemKeys);
    row(v, {label(p, caption, captionKey), combo});
    check = checkBox(p, checkName, checkKey);
    v->addWidget(check);
    v->addStretch(1);
    return p;
  };
  // The position of each text in the list is the index the combo box reports, so a new method
  // belongs at the end unless the users of the index change too.
  TabSheetWipeOptions = choiceAndCheckPage(
      "TabSheetWipeOptions", "LabelWipeOptionsTop", "opt_tabSheetWipeOptions_lbltop", "LabelWipeMethod",
      "opt_tabSheetWipeOptions_lblwipemethod", ComboBoxWipeMethod, "ComboBoxWipeMethod",
      {"core_wipe_methodzerowrite", "core_wipe_methodrandomNumbers", "core_wipe_methodtogglebits"},
      CheckBoxCreateWipeReport, "CheckBoxCreateWipeReport", "opt_tabSheetWipeOptions_cbCreateReport");
  TabSheetImageOptions = choiceAndCheckPage(
      "TabSheetImageOptions", "labelImageOptionsTop", "opt_tabSheetImageOptions_lbltop", "LabelComprType",
      "opt_tabSheetImageOptions_lblcomprType", ComboBoxComprType, "ComboBoxComprType",
      {"opt_tabSheetImageOptions_imgRAW", "opt_tabSheetImageOptions_imgRLE"}, CheckBoxMD5, "CheckBoxMD5",
      "opt_tabSheetImageOptions_chkboxMD5");

  // Bad blocks.
  TabSheetBadBlockManager = newPage("TabSheetBadBlockManager");
  {
    QWidget* p = TabSheetBadBlockManager;
    QVBoxLayout* v = pageLayout(p, label(p, "Label10", "opt_tabSheetBadBlockMgr_lbltop"));
    v->addWidget(label(p, "Label11", "opt_tabSheetBadBlockMgr_range"));
    auto* h = new QHBoxLayout;
    ListViewBadBlocks = named(new QTreeWidget(p), "ListViewBadBlocks");
    ListViewBadBlocks->setColumnCount(2);
    ListViewBadBlocks->setHeaderLabels({lang("opt_tabSheetBadBlockMgr_from"), lang("opt_tabSheetBadBlockMgr_to")});
    ListViewBadBlocks->setColumnWidth(0, 140);
    ListViewBadBlocks->setColumnWidth(1, 140);
    ListViewBadBlocks->setRootIsDecorated(false);
    ListViewBadBlocks->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewBadBlocks->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The rows keep the order in which UpdateBadBlockList adds them, which is that of the sorted
    // list. Sorting here would compare texts and put block 100 before block 20.
    ListViewBadBlocks->setSortingEnabled(false);
    ListViewBadBlocks->header()->setSectionsClickable(false);
    h->addWidget(ListViewBadBlocks, 1);
    auto* side = new QVBoxLayout;
    auto* edits = new QFormLayout;
    EditFrom = named(new QLineEdit(p), "EditFrom");
    EditTo = named(new QLineEdit(p), "EditTo");
    edits->addRow(label(p, "Label12", "opt_tabSheetBadBlockMgr_editfrom"), EditFrom);
    edits->addRow(label(p, "Label13", "opt_tabSheetBadBlockMgr_editto"), EditTo);
    side->addLayout(edits);
    ButtonAddBadBlk = button(p, "ButtonAddBadBlk", "opt_tabSheetBadBlockMgr_btnaddentry");
    ButtonDelBadBlk = button(p, "ButtonDelBadBlk", "opt_tabSheetBadBlockMgr_btndelentry");
    ButtonApplyBadBlk = button(p, "ButtonApplyBadBlk", "opt_tabSheetBadBlockMgr_btnApply");
    ButtonSaveList = button(p, "ButtonSaveList", "opt_tabSheetBadBlockMgr_btnsavelist");
    ButtonLoadList = button(p, "ButtonLoadList", "opt_tabSheetBadBlockMgr_btnLoadlist");
    ButtonClearList = button(p, "ButtonClearList", "opt_tabSheetBadBlockMgr_btnClearList");
    for (QPushButton* b : {ButtonAddBadBlk, ButtonDelBadBlk, ButtonApplyBadBlk}) side->addWidget(b);
    side->addSpacing(12);
    for (QPushButton* b : {ButtonSaveList, ButtonLoadList, ButtonClearList}) side->addWidget(b);
    side->addStretch(1);
    h->addLayout(side);
    v->addLayout(h, 1);
    CheckBoxAutoAddBadBlks = checkBox(p, "CheckBoxAutoAddBadBlks", "opt_tabSheetBadBlockMgr_cbautoadd");
    CheckBoxAutoSkipBadBlks = checkBox(p, "CheckBoxAutoSkipBadBlks", "opt_tabSheetBadBlockMgr_cbautoSkip");
    CheckBoxFastSkipBadBlks = checkBox(p, "CheckBoxFastSkipBadBlks", "opt_tabSheetBadBlockMgr_cbfastbadblkskipping");
    for (QWidget* w : {CheckBoxAutoAddBadBlks, CheckBoxAutoSkipBadBlks, CheckBoxFastSkipBadBlks}) v->addWidget(w);
    onClick({{ButtonAddBadBlk, &TOptionsForm::ButtonAddBadBlkClick},
             {ButtonDelBadBlk, &TOptionsForm::ButtonDelBadBlkClick},
             {ButtonApplyBadBlk, &TOptionsForm::ButtonApplyBadBlkClick},
             {ButtonSaveList, &TOptionsForm::ButtonSaveListClick},
             {ButtonLoadList, &TOptionsForm::ButtonLoadListClick},
             {ButtonClearList, &TOptionsForm::ButtonClearListClick}});
    // The signal also comes with a null item when the list is emptied; ListViewBadBlocksSelectItem
    // ignores that one and leaves the edits alone.
    connect(ListViewBadBlocks, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { ListViewBadBlocksSelectItem(item); });
    // The textChanged signal follows text set by code as well as typing, so selecting a row also
    // records its numbers as the last good text. The correction inside editRangeChange blocks
    // signals, so it does not come back here.
    connect(EditFrom, &QLineEdit::textChanged, this, [this] { EditFromChange(); });
    connect(EditTo, &QLineEdit::textChanged, this, [this] { EditToChange(); });
  }

  // Database.
  TabSheetDBOptions = newPage("TabSheetDBOptions");
  {
    QWidget* p = TabSheetDBOptions;
    QVBoxLayout* v = pageLayout(p, label(p, "LabelDBOpt", "opt_tabSheetDBOptions_lblDBopt"));
    CheckBoxUseDB = checkBox(p, "CheckBoxUseDB", "opt_tabSheetDBOptions_cbUseDB");
    v->addWidget(CheckBoxUseDB);
    EditDBFolder = named(new QLineEdit(p), "EditDBFolder");
    ButtonSelectFolder = button(p, "ButtonSelectFolder", "opt_tabSheetDBOptions_btnSelFolder");
    auto* h = new QHBoxLayout;
    h->addWidget(label(p, "LabelDBFolder", "opt_tabSheetDBOptions_lblDBFolder"));
    h->addWidget(EditDBFolder, 1);
    h->addWidget(ButtonSelectFolder);
    v->addLayout(h);
    v->addWidget(label(p, "LabelDBAttn", "opt_tabSheetDBOptions_lblDBAttn"));
    v->addStretch(1);
    connect(ButtonSelectFolder, &QPushButton::clicked, this, [this] { ButtonSelectFolderClick(); });
  }

  // Logging.
  TabSheetLogging = newPage("TabSheetLogging");
  {
    QWidget* p = TabSheetLogging;
    QVBoxLayout* v = pageLayout(p, label(p, "Label6", "opt_tabSheetLogging_lbltop"));
    ComboBoxLogLevel = named(new QComboBox(p), "ComboBoxLogLevel");
    // The index is used as the numeric log level when the page is loaded, so this order has to
    // match TLogLevel, from NONE at 0 to DEBUG2 at 6.
    for (const char* level : {"NONE", "REPORT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"})
      ComboBoxLogLevel->addItem(level);
    ComboBoxLogLevel->setCurrentIndex(-1);
    row(v, {label(p, "Label8", "opt_tabSheetLogging_lbllvl"), ComboBoxLogLevel});
    LabelLogFilename = named(new QLabel(p), "LabelLogFilename");
    // Allows the path to be selected and copied from the label.
    LabelLogFilename->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LabelLogFilename->setWordWrap(true);
    v->addWidget(label(p, "Label9", "opt_tabSheetLogging_filename"));
    v->addWidget(LabelLogFilename);
    v->addStretch(1);
  }

  // View.
  TabSheetViewOpt = newPage("TabSheetViewOpt");
  {
    QWidget* p = TabSheetViewOpt;
    QVBoxLayout* v = pageLayout(p, label(p, "Label7", "opt_tabSheetViewOpt_lbltop"));
    CheckBoxExpert = checkBox(p, "CheckBoxExpert", "opt_tabSheetViewOpt_cbexpert");
    CheckBoxAutoRemFolders = checkBox(p, "CheckBoxAutoRemFolders", "opt_tabSheetViewOpt_cbautorem");
    v->addWidget(CheckBoxExpert);
    v->addWidget(CheckBoxAutoRemFolders);
    v->addStretch(1);
  }

  // File systems: kept by the layout, never shown in the tree.
  TabSheetFileSystems = newPage("TabSheetFileSystems");
  {
    QWidget* p = TabSheetFileSystems;
    QVBoxLayout* v = pageLayout(p, label(p, "Label5", "opt_tabSheetFileSystems_lbltop"));
    auto* group = named(new QGroupBox(lang("opt_tabSheetFileSystems_fs"), p), "GroupBox1");
    auto* g = new QVBoxLayout(group);
    auto* list = named(new QTreeWidget(group), "ListView2");
    list->setColumnCount(2);
    list->setHeaderLabels({lang("opt_tabSheetFileSystems_name"), lang("opt_tabSheetFileSystems_descr")});
    g->addWidget(list);
    v->addWidget(group, 1);
  }

  // The buttons.
  auto* panel = named(new QWidget(this), "Panel1");
  auto* buttons = new QHBoxLayout(panel);
  buttons->setContentsMargins(0, 0, 0, 0);
  BitBtnHelp = button(panel, "BitBtnHelp", "opt_helpbtn");
  BitBtnOk = button(panel, "BitBtnOk", "opt_okbtn");
  BitBtnCancel = button(panel, "BitBtnCancel", "opt_cancelbtn");
  LoadPNG5(BitBtnHelp, "opt_helpbtn");
  LoadPNG5(BitBtnOk, "opt_okbtn");
  LoadPNG5(BitBtnCancel, "opt_cancelbtn");
  // Makes Enter in an edit field act as OK. The check of the custom filter still applies and can
  // keep the dialog open.
  BitBtnOk->setDefault(true);
  buttons->addWidget(BitBtnHelp);
  buttons->addStretch(1);
  buttons->addWidget(BitBtnOk);
  buttons->addWidget(BitBtnCancel);
  outer->addWidget(panel);
  onClick({{BitBtnOk, &TOptionsForm::BitBtnOkClick},
           {BitBtnCancel, &TOptionsForm::BitBtnCancelClick},
           {BitBtnHelp, &TOptionsForm::BitBtnHelpClick}});
  // The pages exist by now, so a change of the current item can turn the stack at once.
  connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this] { TreeView1Change(); });

  // Filled last because it needs the page pointers. Each entry names the page, the key of its tree
  // text, and whether it belongs to the recovery group (true) or the general one (false). The
  // order here is the order within each group, and a page without an entry never gets a tree item,
  // whatever its visibility.
  pageTable_ = {
      {TabSheetFileTypes, "opt_filetypes", true},
      {TabSheetScanRegion, "opt_scanregion", true},
      {TabSheetScanOptions, "opt_scanoptions", true},
      {TabSheetAdvScanOptions, "opt_advscanoptions", true},
      {TabSheetWipeOptions, "opt_wipeoptions", true},
      {TabSheetImageOptions, "opt_imageoptions", true},
      {TabSheetBadBlockManager, "opt_badblockmanage", true},
      {TabSheetDBOptions, "opt_dboptions", true},
      {TabSheetLogging, "opt_logging", false},
      {TabSheetViewOpt, "opt_view", false},
  };
}

void TOptionsForm::onClick(std::initializer_list<std::pair<QPushButton*, void (TOptionsForm::*)()>> handlers) {
  // The member pointer is copied into each connection, since the list of handlers is a temporary
  // that is gone after this call.
  for (const auto& [b, handler] : handlers) connect(b, &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
}

// Offers powers of two from 512 bytes: index 0 is "512 bytes", index 1 is 1024 and reads "1 kB",
// index 3 is 4096 and reads "4 kB". The exact size goes with the item as data, so nobody has to
// parse the text.
void TOptionsForm::FillScanBurstSizes() {
  ComboBoxScanBurstSize->clear();
  for (int i = 0; i < kBurstSizeCount; ++i) {
    const int64_t size = int64_t{512} << i;
    const std::string text = size < 1024 ? Format("%d bytes", size) : Format("%d kB", size / 1024);
    ComboBoxScanBurstSize->addItem(qs(text), QVariant::fromValue<qlonglong>(size));
  }
  // Clears the selection the box made by itself when the first size was added.
  ComboBoxScanBurstSize->setCurrentIndex(-1);
}

bool TOptionsForm::isPageVisible(QWidget* page) const {
  // Looks up with find, so asking about an unknown page adds no entry; such a page counts as
  // hidden.
  auto it = pageVisible_.find(page);
  return it != pageVisible_.end() && it->second;
}

// Returns null for an empty or unknown name, so a caller can ask for a page that may not exist.
// Visibility plays no part.
QWidget* TOptionsForm::pageByName(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (int i = 0; i < PageControlOptions->count(); ++i)
    if (PageControlOptions->widget(i)->objectName() == qs(name)) return PageControlOptions->widget(i);
  return nullptr;
}

// Rebuilds the whole tree from pageTable_ and pageVisible_. It must run again after either
// changes, and afterwards the tree's former current item is gone.
void TOptionsForm::UpdateTreeView() {
  // Clearing and refilling can change the current item several times; blocked, this does not turn
  // the page the user is looking at.
  const QSignalBlocker block(TreeView1);
  TreeView1->clear();
  const auto addGroup = [this](const char* key, QWidget* linked, bool recovery) {
    auto* root = new QTreeWidgetItem(TreeView1, {lang(key)});
    // The group heading has a page of its own to show, so a click on it turns to a real page. That
    // page can also have an item below it, which means two items may carry the same pointer.
    root->setData(0, kPageRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(linked)));
    for (const PageEntry& e : pageTable_)
      if (e.recoveryGroup == recovery && isPageVisible(e.page)) {
        auto* item = new QTreeWidgetItem(root, {lang(e.textKey)});
        item->setData(0, kPageRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(e.page)));
      }
    root->setExpanded(true);
  };
  // This switch drops the group as a whole, whatever the visibility of its pages, and so it holds
  // after ShowAllPages too.
  if (ConfigReadBool(kSection, "show_recovery_options", true)) addGroup("opt_recovery", TabSheetFileTypes, true);
  addGroup("opt_general", TabSheetLogging, false);
}

// Reached by Ctrl+A in the tree. It changes the map for the life of this dialog object and writes
// nothing to the configuration.
void TOptionsForm::ShowAllPages() {
  for (auto& [page, visible] : pageVisible_) visible = true;
  TabSheetFileSystems->setEnabled(true);
  UpdateTreeView();
}

void TOptionsForm::TreeView1Change() {
  QTreeWidgetItem* item = TreeView1->currentItem();
  // There may be no current item, for example after the tree was emptied.
  if (!item) return;
  // The stored pointer stays valid because the pages live as long as the dialog and are not
  // deleted one by one.
  auto* page = reinterpret_cast<QWidget*>(item->data(0, kPageRole).value<quintptr>());
  if (page) PageControlOptions->setCurrentWidget(page);
}

// Handles three kinds of watched widgets. Returning true keeps the event from the widget; the size
// edits are merely observed, so their events go on to the base class and the edit still works as
// usual.
bool TOptionsForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TreeView1 && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
      ShowAllPages();
      return true;
    }
  }
  if (watched == ListViewFileTypes->viewport() && event->type() == QEvent::MouseButtonPress) {
    ListViewFileTypesClick(static_cast<QMouseEvent*>(event)->position().toPoint());
    // The press is consumed, so the tree does not handle it too. For that reason
    // ListViewFileTypesClick makes the row current itself before it flips the tick.
    return true;
  }
  if (watched == SpinEditMaxLostFileSize || watched == SpinEditMinLostFileSize) {
    auto* spin = static_cast<TOffsetSpinEdit*>(watched);
    if (event->type() == QEvent::MouseMove) {
      // Pointing at a size edit makes it the one the size menu acts on.
      sizeMenuTarget = spin;
      // Taking the focus brings a FocusIn event when the edit did not have it yet, and that goes
      // through the branch below and clears the menu's marks.
      spin->setFocus();
    } else if (event->type() == QEvent::FocusIn) {
      if (spin == SpinEditMaxLostFileSize)
        SpinEditMaxLostFileSizeEnter();
      else
        SpinEditMinLostFileSizeEnter();
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---- showing and closing --------------------------------------------------------------------

bool TOptionsForm::execute() {
  logFmt(TLogLevel::INFO, "TOptionsForm.execute");
  // Centred on the window that opens it.
  if (QWidget* opener = QApplication::activeWindow(); opener && opener != this)
    move(opener->frameGeometry().center() - QPoint(width() / 2, height() / 2));
  // The call returns when the dialog is closed. OK has by then saved and applied everything, so
  // the result tells the caller which way it was closed, not that work is left to do.
  return exec() == QDialog::Accepted;
}

void TOptionsForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Reloaded when the dialog is opened, not when it comes back from being
  // minimised or becomes active again after a message box or a file dialog
  // of its own: the user's edits stay until OK or Cancel.
  if (!event->spontaneous()) FormShow();
}

// Overwrites every edit the user has not confirmed. The file types come after the configuration
// because their ticks are worked out from the chosen preset and customFilter. The engine and disk
// steps cope with there being no engine: they return early or show an empty list.
void TOptionsForm::reloadControls() {
  LoadOptionsFromConfig();
  UpdateTabSheetMimeTypes();
  UpdateLoggingPage();
  UpdateBadBlockList();
  LoadRawSizesFromEngine();
  LoadScanRegionFromEngine();
}

void TOptionsForm::FormShow() {
  logFmt(TLogLevel::INFO, "TOptionsForm.FormActivate: loading config, updating tabsheets");
  reloadControls();
  // A page that is no longer in the stack, or never was, is ignored, and the first tree item is
  // used instead.
  if (pageToShow && PageControlOptions->indexOf(pageToShow) >= 0) {
    // The tree's current item names the page too: without one, the tree
    // takes its first item when it gets the focus and turns to that page.
    for (QTreeWidgetItemIterator it(TreeView1); *it; ++it)
      if (reinterpret_cast<QWidget*>((*it)->data(0, kPageRole).value<quintptr>()) == pageToShow) {
        // The search stops at the first match. For a page that a group heading links to, that is
        // the heading, since the iterator visits a parent before its children.
        TreeView1->setCurrentItem(*it);
        break;
      }
    // Needed besides the tree: a hidden page has no item to select, and an item that was already
    // current sends no change signal.
    PageControlOptions->setCurrentWidget(pageToShow);
  } else if (TreeView1->topLevelItemCount() > 0) {
    QTreeWidgetItem* first = TreeView1->topLevelItem(0);
    // Selecting an item that is already current sends no signal, so the page has to be turned by
    // hand in that case. Otherwise a second showing could keep the page left open the last time.
    if (TreeView1->currentItem() == first)
      TreeView1Change();
    else
      TreeView1->setCurrentItem(first);
  }
  logFmt(TLogLevel::INFO, "TOptionsForm.FormActivate: done");
}

void TOptionsForm::BitBtnOkClick() {
  logFmt(TLogLevel::INFO, "TOptionsForm.BitBtnOkClick");
  // Comes before anything is written. On a bad filter the dialog stays open with the edits in
  // place, and neither the configuration nor the engine has changed.
  if (!validateCustomFilter()) return;
  SaveOptionsToConfig();
  ApplyOptionsToEngine();
  accept();
  // Called after accept, when the dialog is hidden, but before execute returns to its caller.
  if (OnApplied) OnApplied();
  logFmt(TLogLevel::INFO, "TOptionsForm.BitBtnOkClick: Done");
}

void TOptionsForm::BitBtnCancelClick() {
  logFmt(TLogLevel::INFO, "TOptionsForm.BitBtnCancelClick");
  // Leads to the override below, so the button and the Escape key share one way of dropping the
  // edits.
  reject();
}

void TOptionsForm::reject() {
  QDialog::reject();
  // Cancel, Escape and the window's close button drop the edits now, not only
  // at the next showing: the controls are applied and saved outside a showing
  // too (after the question before old scan sessions are deleted), and must
  // not bring back what the user cancelled.
  if (recoveryEngine) reloadControls();
}

void TOptionsForm::BitBtnHelpClick() {
  logFmt(TLogLevel::INFO, "TOptionsForm.BitBtnHelpClick");
  if (OnHelp) OnHelp();
  logFmt(TLogLevel::INFO, "TOptionsForm.BitBtnHelpClick: Done");
}

// ---- scan region ----------------------------------------------------------------------------

TDisk* TOptionsForm::sourceDisk() const { return recoveryEngine ? recoveryEngine->FDisk.get() : nullptr; }

// Takes the filtered disk in place of the source when there is one. The source must not be null;
// LoadScanRegionFromEngine tests for that first.
TDisk* TOptionsForm::selectedDisk(TDisk* source) { return source->filteredDisk ? source->filteredDisk : source; }

// Serves both ends of the region. It sets the offset from the percentage when the user moved the
// track bar, and writes the label in either case. Without a disk the label shows the percentage
// alone.
void TOptionsForm::scanRegionTrackChange(QSlider* track, TOffsetSpinEdit* spin, QLabel* label) {
  std::string suffix;
  if (TDisk* disk = sourceDisk()) {
    const int64_t size = disk->getSize();
    spin->setMaximum(size);
    if (trackToSpinSync && track->maximum() > 0) {
      // The offset follows the track bar; the track bar must not follow the
      // offset back, or rounding would move it off the position the user chose.
      trackMovesSpin_ = true;
      // With a size of 1001 and the track bar at 33, the offset becomes 1001 * 33 / 100 = 330.
      // Going back, 330 * 100 / 1001 would give 32, which is the step trackMovesSpin_ prevents.
      // The product is taken in 128 bits because a size above about 92 petabytes times 100 no
      // longer fits in 64.
      spin->setValue(static_cast<int64_t>(static_cast<__int128>(size) * track->value() / track->maximum()));
      trackMovesSpin_ = false;
    }
    // Read after the offset was set, so the label shows the new value, or the typed one when the
    // offset was left alone.
    suffix = " / " + FormatSize(spin->value());
  }
  label->setText(qs(std::to_string(track->value()) + "%" + suffix));
}

// The opposite direction: a typed offset moves the track bar to the nearest percentage below it,
// and the typed value stays exact.
void TOptionsForm::scanRegionSpinChange(QSlider* track, TOffsetSpinEdit* spin) {
  TDisk* disk = sourceDisk();
  if (!disk) return;
  const int64_t size = disk->getSize();
  spin->setMaximum(size);
  // A disk of no size has no percentages; the track bar stays.
  if (size <= 0 || trackMovesSpin_) return;
  // Moving the track bar calls scanRegionTrackChange, which would set the offset to a round
  // percentage. With a size of 1000 and 337 typed, the track bar goes to 33 and the offset would
  // fall back to 330.
  trackToSpinSync = false;
  track->setValue(static_cast<int>(static_cast<__int128>(spin->value()) * track->maximum() / size));
  // The label follows the typed offset even when the percentage stays.
  scanRegionTrackChange(track, spin, track == TrackBarScanRegionStart ? LabelScanRegionStartValue
                                                                      : LabelScanRegionStopValue);
  // Restored after the label call above as well, since that call runs the same code and would
  // round the offset too.
  trackToSpinSync = true;
}

void TOptionsForm::TrackBarScanRegionStartChange() {
  scanRegionTrackChange(TrackBarScanRegionStart, SpinEditStart, LabelScanRegionStartValue);
}

void TOptionsForm::TrackBarScanRegionStopChange() {
  scanRegionTrackChange(TrackBarScanRegionStop, SpinEditStop, LabelScanRegionStopValue);
}

void TOptionsForm::SpinEditStartChange() { scanRegionSpinChange(TrackBarScanRegionStart, SpinEditStart); }

void TOptionsForm::SpinEditStopChange() { scanRegionSpinChange(TrackBarScanRegionStop, SpinEditStop); }

void TOptionsForm::LoadScanRegionFromEngine() {
  trackToSpinSync = true;
  TDisk* disk = sourceDisk();
  // Set ahead of the early return, so without a source disk it becomes null instead of pointing to
  // the disk of an earlier showing.
  scanRegionDisk_ = disk ? selectedDisk(disk) : nullptr;
  if (!disk) return;
  const int64_t size = disk->getSize();
  const TScanParams& p = *recoveryEngine->FScanParams;
  // The limit first: the edits still hold the limit of the disk shown last,
  // and a larger disk's offsets would be cut to that smaller size.
  SpinEditStart->setMaximum(size);
  // A changed value moves the track bar and rewrites the label through SpinEditStartChange, so
  // neither is set here.
  SpinEditStart->setValue(p.scanRangeStart);
  // The engine's empty range (0 to 0) stands for the whole disk: shown as
  // its end, so that moving only the start still gives a valid range.
  const int64_t stop = p.scanRangeStart == 0 && p.scanRangeEnd == 0 ? size : p.scanRangeEnd;
  // As with the start, the limit goes first; for the whole-disk case the stop equals the limit
  // itself and just fits.
  SpinEditStop->setMaximum(size);
  SpinEditStop->setValue(stop);
}

// ---- lost-file sizes ------------------------------------------------------------------------

void TOptionsForm::lostSizeChange(TOffsetSpinEdit* spin, QLabel* label, const char* key) {
  // A value that did not come from the menu was typed or loaded, so the mark moves to the
  // user-defined item. A size picked in the menu keeps the mark MenuItemSizeClick has set.
  if (!sizeFromMenu) {
    UncheckRawSizeMenu();
    MenuItemUserDef->setChecked(true);
  }
  label->setText(qs(translateFmt(key, FormatSize(spin->value()))));
  // The flag covers a single change. Cleared here, it cannot make the next typed value look like a
  // menu choice.
  sizeFromMenu = false;
}

void TOptionsForm::SpinEditMaxLostFileSizeChange() {
  lostSizeChange(SpinEditMaxLostFileSize, LabelRawMax, "opt_tabSheetScanOptions_lblRawMax");
}

void TOptionsForm::SpinEditMinLostFileSizeChange() {
  lostSizeChange(SpinEditMinLostFileSize, LabelRawMin, "opt_tabSheetScanOptions_lblRawMin");
}

void TOptionsForm::SpinEditMaxLostFileSizeEnter() {
  // Remembers the edit for the shared menu. The marks are cleared because they may describe the
  // size of the other edit.
  sizeMenuTarget = SpinEditMaxLostFileSize;
  UncheckRawSizeMenu();
}

void TOptionsForm::SpinEditMinLostFileSizeEnter() {
  sizeMenuTarget = SpinEditMinLostFileSize;
  UncheckRawSizeMenu();
}

void TOptionsForm::UncheckRawSizeMenu() {
  for (QAction* a : PopupMenuRawSizes->actions()) a->setChecked(false);
}

// Puts the chosen size into the edit the menu was opened for. For 64 MB on the maximum edit: the
// flag is set, the item is marked, and setting 67108864 runs the change handler, which updates the
// label and leaves the mark alone.
void TOptionsForm::MenuItemSizeClick(QAction* item) {
  if (!item || !PopupMenuRawSizes->actions().contains(item)) return;
  // A checkable item flips its own mark when it is clicked, so a second click on the same size
  // would clear it. Starting from no marks and setting one below gives the same result each time.
  UncheckRawSizeMenu();
  if (item == MenuItemUserDef) return;
  const int64_t size = sizeOfMenuItem(item->objectName());
  if (size == 0) return;
  sizeFromMenu = true;
  MenuItemUserDef->setChecked(false);
  item->setChecked(true);
  for (TOffsetSpinEdit* spin : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize}) {
    if (spin != sizeMenuTarget) continue;
    sizeFromMenu = true;
    // Compared before the value is set, since afterwards the two are equal in any case. An edit
    // sends no signal when its value stays, and the label and the flag would then not be handled.
    const bool same = spin->value() == size;
    spin->setValue(size);
    // The change handler runs even when the value was already this size.
    if (same) {
      if (spin == SpinEditMaxLostFileSize)
        SpinEditMaxLostFileSizeChange();
      else
        SpinEditMinLostFileSizeChange();
    }
  }
  // Covers the case in which neither edit matched the target and so no handler cleared the flag.
  sizeFromMenu = false;
}

void TOptionsForm::LoadRawSizesFromEngine() {
  if (!recoveryEngine) return;
  const TScanParams& p = *recoveryEngine->FScanParams;
  SpinEditMaxLostFileSize->setValue(p.MaxLostFileSize);
  // Called directly because an unchanged value sends no signal, and at the first showing the label
  // has no text yet. If the signal did come, the second run gives the same result.
  SpinEditMaxLostFileSizeChange();
  SpinEditMinLostFileSize->setValue(p.MinLostFileSize);
  SpinEditMinLostFileSizeChange();
}

// ---- logging and database -------------------------------------------------------------------

void TOptionsForm::UpdateLoggingPage() {
  TLogger* logger = GetLogger();
  if (!logger) return;
  // Works because the items stand in the order of the levels' numbers.
  ComboBoxLogLevel->setCurrentIndex(static_cast<int>(logger->level()));
  // Without a text file sink the lookup gives nothing to cast, and the label keeps the text it
  // had.
  if (auto* sink = dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink")))
    LabelLogFilename->setText(qs(sink->fileName()));
}

void TOptionsForm::ButtonSelectFolderClick() {
  const std::string folder = selectDirectoryDialog(translate("opt_tabSheetDBOptions_selDirDlgTitle"));
  // A cancelled choice or a folder that does not exist leaves the edit unchanged. The new path
  // stands in the edit alone until the options are saved.
  if (!folder.empty() && DirectoryExistsUNC(folder)) EditDBFolder->setText(qs(folder));
}

}  // namespace vantrel
