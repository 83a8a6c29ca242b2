/*
 * Lets the user describe a RAID set by hand or have its layout searched for, and writes the
 * outcome to the set given to SetRaidDisk. That call comes before execute, which runs the dialog
 * and lets go of the set at the end. The fields hold the layout until UpdateRAIDParams checks them
 * and passes them to the set: on OK, on a scan start and when another member is picked. A scan
 * runs inside the start button's handler, while its progress reports refill the result list and
 * process events. updateGUIControls derives the controls' state from the flags scanning and
 * haveResults.
 */
#include "ui/raid/raidform.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "disk/disks.h"
#include "disk/raiddisk.h"
#include "disk/raidtypes.h"
#include "disk/spanneddisk.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/utils.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/raid/dialogcommon.h"

namespace vantrel {

namespace {

// The rows of the combination list point to their combination.
constexpr int kCombinationRole = Qt::UserRole + 1;

void setRed(QLabel* label, bool bold) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, QColor(0xC6, 0x28, 0x28));
  label->setPalette(p);
  if (bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
}

}  // namespace

TRAIDForm::TRAIDForm(QWidget* parent) : QDialog(parent) { FormCreate(); }

TRAIDForm::~TRAIDForm() = default;

// The order counts here: widths and state fields get their values before the calls that read them,
// and the type list is filled before ComboBoxTypeChange takes the defaults of the chosen product.
void TRAIDForm::FormCreate() {
  LogFmt(TLogLevel::INFO, "TRaidForm.FormCreate");
  setObjectName("TRAIDForm");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setModal(true);

  auto* outer = new QHBoxLayout(this);
  // --- left half: the layout of the set
  auto* left = new QWidget(this);
  auto* l = new QGridLayout(left);
  l->setContentsMargins(0, 0, 0, 0);
  ImageRaid = new QLabel(left);
  LabelIntro = new QLabel(left);
  LabelIntro->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(ImageRaid, 0, Qt::AlignTop);
  head->addWidget(LabelIntro, 1);
  l->addLayout(head, 0, 0, 1, 4);
  LabelType = new QLabel("Type:", left);
  ComboBoxType = new QComboBox(left);
  l->addWidget(LabelType, 1, 0, 1, 1);
  l->addWidget(ComboBoxType, 1, 1, 1, 3);
  ImageArrowRight = new QLabel(left);
  LabelNumberDisks = new QLabel(left);
  SpinEditComponentCount = new QSpinBox(left);
  SpinEditComponentCount->setRange(2, kRows);
  SpinEditComponentCount->setValue(3);
  auto* count = new QHBoxLayout;
  count->addWidget(ImageArrowRight);
  count->addWidget(LabelNumberDisks);
  count->addSpacing(10);
  count->addWidget(SpinEditComponentCount);
  count->addStretch(1);
  l->addLayout(count, 2, 0, 1, 4);
  auto* hash = boldLabel(left);
  hash->setText("#");
  LabelChooseDisks = boldLabel(left);
  ImageArrowDown = new QLabel(left);
  LabelStartSectors = boldLabel(left);
  l->addWidget(hash, 3, 0);
  l->addWidget(LabelChooseDisks, 3, 1);
  l->addWidget(ImageArrowDown, 3, 2);
  l->addWidget(LabelStartSectors, 3, 3);
  // All kRows rows exist from the start, at grid rows 4 to 3 + kRows; updateGUIControls only greys
  // out those beyond the component count. The fields below count on from 4 + kRows.
  for (int i = 0; i < kRows; ++i) {
    rowLabels[i] = new QLabel(QString("%1.").arg(i + 1), left);
    diskCombos[i] = new QComboBox(left);
    diskCombos[i]->setObjectName(QString("ComboBoxDisk%1").arg(i + 1));
    diskCombos[i]->setMaxVisibleItems(30);
    diskCombos[i]->setMinimumWidth(260);
    startSectorEdits[i] = new QLineEdit("0", left);
    startSectorEdits[i]->setObjectName(QString("EditStartSec%1").arg(i + 1));
    startSectorEdits[i]->setMaximumWidth(110);
    l->addWidget(rowLabels[i], 4 + i, 0);
    l->addWidget(diskCombos[i], 4 + i, 1, 1, 2);
    l->addWidget(startSectorEdits[i], 4 + i, 3);
    connect(diskCombos[i], qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { ComboBoxDiskChange(); });
  }
  LabelDiskOrder = new QLabel(left);
  EditDiskOrder = new QLineEdit(left);
  LabelStripeSize = new QLabel(left);
  EditStripeSize = new QLineEdit(left);
  LabelParityRotation = new QLabel(left);
  ComboBoxParity = new QComboBox(left);
  l->addWidget(LabelDiskOrder, 4 + kRows, 0, 1, 2);
  l->addWidget(EditDiskOrder, 4 + kRows, 2, 1, 2);
  l->addWidget(LabelStripeSize, 5 + kRows, 0, 1, 2);
  l->addWidget(EditStripeSize, 5 + kRows, 2, 1, 2);
  l->addWidget(LabelParityRotation, 6 + kRows, 0, 1, 2);
  l->addWidget(ComboBoxParity, 6 + kRows, 2, 1, 2);
  l->setRowStretch(7 + kRows, 1);
  outer->addWidget(left, 0);

  // --- right half: probing and the buttons
  auto* right = new QWidget(this);
  auto* r = new QVBoxLayout(right);
  r->setContentsMargins(0, 0, 0, 0);
  LabelFindParams = boldLabel(right);
  LabelScanIntro = new QLabel(right);
  LabelScanIntro->setWordWrap(true);
  ButtonStartScan = new QPushButton(right);
  ButtonCancelScan = new QPushButton(right);
  ButtonProbeOptions = new QPushButton(right);
  auto* scanButtons = new QHBoxLayout;
  scanButtons->addWidget(ButtonStartScan);
  scanButtons->addWidget(ButtonCancelScan);
  scanButtons->addStretch(1);
  scanButtons->addWidget(ButtonProbeOptions);
  LabelProgressStatus = new QLabel(right);
  ProgressBar1 = new QProgressBar(right);
  ProgressBar1->setRange(0, 100);
  LabelChooseCombination = new QLabel(right);
  LabelChooseCombination->setWordWrap(true);
  LabelProbedCombinations = boldLabel(right);
  ListViewCombinations = new QTreeWidget(right);
  ListViewCombinations->setRootIsDecorated(false);
  ListViewCombinations->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListViewCombinations->setSelectionMode(QAbstractItemView::SingleSelection);
  ListViewCombinations->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListViewCombinations->setColumnCount(6);
  ListViewCombinations->header()->setSectionsClickable(true);
  ListViewCombinations->header()->setSortIndicatorShown(false);
  LabelError = new QLabel(right);
  setRed(LabelError, true);
  LabelErrorText = new QLabel(right);
  LabelErrorText->setWordWrap(true);
  setRed(LabelErrorText, false);
  ImageError = new QLabel(right);
  auto* error = new QHBoxLayout;
  error->addWidget(ImageError, 0, Qt::AlignTop);
  auto* errorTexts = new QVBoxLayout;
  errorTexts->addWidget(LabelError);
  errorTexts->addWidget(LabelErrorText);
  error->addLayout(errorTexts, 1);
  LabelEndInfo = new QLabel(right);
  LabelEndInfo->setWordWrap(true);
  ButtonOK = new QPushButton(right);
  ButtonOK->setDefault(true);
  ButtonCancel = new QPushButton(right);
  ButtonHelp = new QPushButton(right);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonHelp);
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonCancel);
  r->addWidget(LabelFindParams);
  r->addWidget(LabelScanIntro);
  r->addLayout(scanButtons);
  r->addWidget(LabelProgressStatus);
  r->addWidget(ProgressBar1);
  r->addWidget(LabelChooseCombination);
  r->addWidget(LabelProbedCombinations);
  r->addWidget(ListViewCombinations, 1);
  r->addLayout(error);
  r->addWidget(LabelEndInfo);
  r->addLayout(buttons);
  outer->addWidget(right, 1);

  // --- the probe options, shown when the dialog is widened
  PanelProbeOptions = new QWidget(this);
  auto* o = new QVBoxLayout(PanelProbeOptions);
  o->setContentsMargins(0, 0, 0, 0);
  LabelBestResults = new QLabel(PanelProbeOptions);
  LabelBestResults->setWordWrap(true);
  LabelParametersToProbe = boldLabel(PanelProbeOptions);
  GroupBoxProbeStartSectos = new QGroupBox(PanelProbeOptions);
  EditProbeStartSectors = new QLineEdit("0 10 63 1024 1088", GroupBoxProbeStartSectos);
  (new QVBoxLayout(GroupBoxProbeStartSectos))->addWidget(EditProbeStartSectors);
  GroupBoxProbeStripeSizes = new QGroupBox(PanelProbeOptions);
  EditProbeStripeSizes = new QLineEdit("16 32 64 128 256 512", GroupBoxProbeStripeSizes);
  (new QVBoxLayout(GroupBoxProbeStripeSizes))->addWidget(EditProbeStripeSizes);
  GroupBoxParityRotations = new QGroupBox(PanelProbeOptions);
  auto* rot = new QVBoxLayout(GroupBoxParityRotations);
  // The box at index i stands for bit i of a TParityRotationSet and for the name at i, so the
  // boxes must stay in the order of ParityRotationNames. Index 0 is the layout without parity and
  // starts unticked.
  for (int i = 0; i < 7; ++i) {
    CheckBoxProbeParity[i] = new QCheckBox(ParityRotationNames[static_cast<size_t>(i)], GroupBoxParityRotations);
    CheckBoxProbeParity[i]->setChecked(i != 0);
    rot->addWidget(CheckBoxProbeParity[i]);
  }
  CheckBoxProbeDiskOrder = new QCheckBox(PanelProbeOptions);
  o->addWidget(LabelBestResults);
  o->addWidget(LabelParametersToProbe);
  o->addWidget(GroupBoxProbeStartSectos);
  o->addWidget(GroupBoxProbeStripeSizes);
  o->addWidget(GroupBoxParityRotations);
  o->addWidget(CheckBoxProbeDiskOrder);
  o->addStretch(1);
  PanelProbeOptions->setFixedWidth(kDesignWidth - kMinWidth - 12);
  outer->addWidget(PanelProbeOptions, 0);

  connect(ComboBoxType, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { ComboBoxTypeChange(); });
  connect(SpinEditComponentCount, qOverload<int>(&QSpinBox::valueChanged), this,
          [this] { SpinEditComponentCountChange(); });
  connect(ButtonStartScan, &QPushButton::clicked, this, [this] { ButtonStartScanClick(); });
  connect(ButtonCancelScan, &QPushButton::clicked, this, [this] { ButtonCancelScanClick(); });
  connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
  connect(ButtonCancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(ButtonHelp, &QPushButton::clicked, this, [this] {
    if (OnHelp) OnHelp();
  });
  connect(ButtonProbeOptions, &QPushButton::clicked, this, [this] { ButtonProbeOptionsClick(); });
  connect(ListViewCombinations, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewCombinationsSelectItem(); });
  connect(ListViewCombinations->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { ListViewCombinationsColumnClick(column); });

  fullWidth = kDesignWidth;
  collapsedWidth = kMinWidth;
  setMinimumWidth(kMinWidth);
  resize(kDesignWidth, kDesignHeight);
  showProbeOptions(false, false);
  sortColumn = -1;
  sortDescending = false;
  lastTypeIndex = -1;
  lastCombinationIndex = -1;
  translateTexts();
  scanning = false;
  haveResults = false;
  raidDisk = nullptr;
  diskManager = nullptr;
  LoadPNG4(ImageRaid, "raid");
  LoadPNG4(ImageArrowRight, "arrowright");
  LoadPNG4(ImageArrowDown, "arrowdown");
  LoadPNG4(ImageError, "warn");
  // The entries follow ParityRotationNames, so an entry's index is used as a TParityRotation value
  // here and cast back in UpdateRAIDParams. Sorting this list would store the wrong rotation.
  for (const char* name : ParityRotationNames) ComboBoxParity->addItem(name);
  ComboBoxParity->setCurrentIndex(static_cast<int>(TParityRotation::backwarddyn));
  {
    // The first addItem into an empty combo box selects that entry and would signal a change in
    // the middle of the filling. The signal is held back and ComboBoxTypeChange called once by
    // hand afterwards.
    const QSignalBlocker block(ComboBoxType);
    if (TRAIDProductsFile* products = GetRAIDProducts())
      for (int32_t i = 0; i < products->getCount(); ++i) ComboBoxType->addItem(qs(products->getProduct(i)->getDisplayName()));
    if (ComboBoxType->count() > 0) ComboBoxType->setCurrentIndex(0);
  }
  ComboBoxTypeChange();
  updateGUIControls();
  LogFmt(TLogLevel::INFO, "TRaidForm.FormCreate done");
}

void TRAIDForm::translateTexts() {
  setWindowTitle(qs(translate("raid_caption")));
  LabelIntro->setText(qs(translate("raid_about")));
  LabelNumberDisks->setText(qs(translate("raid_disks")));
  LabelChooseDisks->setText(qs(translate("raid_choosedisks")));
  LabelStartSectors->setText(qs(translate("raid_startsectors")));
  GroupBoxProbeStartSectos->setTitle(qs(translate("raid_startsectors")));
  LabelStripeSize->setText(qs(translate("raid_stripesize")));
  LabelParityRotation->setText(qs(translate("raid_parityrotation")));
  LabelFindParams->setText(qs(translate("raid_findparams")));
  LabelScanIntro->setText(qs(translate("raid_findabout")));
  ButtonStartScan->setText(qs(translate("raid_startscan")));
  ButtonCancelScan->setText(qs(translate("raid_cancelscan")));
  LabelProgressStatus->setText(qs(translate("raid_scanning")));
  LabelChooseCombination->setText(qs(translate("raid_choosecombination")));
  LabelProbedCombinations->setText(qs(translate("raid_probedcombinations")));
  LabelError->setText(qs(translate("gui_Error")));
  LabelEndInfo->setText(qs(translate("raid_okinfo")));
  ButtonOK->setText(qs(translate("gui_OK")));
  ButtonCancel->setText(qs(translate("gui_Cancel")));
  ButtonHelp->setText(qs(translate("action_help")));
  ListViewCombinations->setHeaderLabels({"#", qs(translate("raid_order")), qs(translate("raid_startsector")),
                                         qs(translate("raid_stripesize2")), qs(translate("raid_parityrotation2")),
                                         qs(translate("raid_score"))});
  LabelDiskOrder->setText(qs(translate("raid_diskorder1")));
  ButtonProbeOptions->setText(qs(translate("raid_options") + " >>"));
  LabelBestResults->setText(qs(translate("raid_bestresults")));
  LabelParametersToProbe->setText(qs(translate("raid_paramsprobe")));
  GroupBoxParityRotations->setTitle(qs(translate("raid_parityrotations")));
  GroupBoxProbeStripeSizes->setTitle(qs(translate("raid_stripesizes")));
  CheckBoxProbeDiskOrder->setText(qs(translate("raid_diskorder")));
  LabelErrorText->setText(qs(translate("raid_error_sameblocksize")));
  // The probe options are as wide as their check boxes' texts, and the widened
  // dialog with them: a fixed width cut "Try every order of the member disks".
  int panelWidth = kDesignWidth - kMinWidth - 12;
  for (QWidget* w : {static_cast<QWidget*>(CheckBoxProbeDiskOrder), static_cast<QWidget*>(GroupBoxParityRotations)})
    panelWidth = std::max(panelWidth, w->sizeHint().width());
  PanelProbeOptions->setFixedWidth(panelWidth);
  // The 12 taken off in the start value is added again here: as long as the texts fit, fullWidth
  // comes out as kDesignWidth, and a panel 40 pixels wider makes it kDesignWidth + 40.
  fullWidth = kMinWidth + 12 + panelWidth;
}

// Shows or hides the panel first, then brings the dialog to the matching width at an unchanged
// height. A dialog not yet visible is resized at once, without ResizeFormAnimated.
void TRAIDForm::showProbeOptions(bool widen, bool animate) {
  PanelProbeOptions->setVisible(widen);
  const int target = widen ? fullWidth : collapsedWidth;
  if (!isVisible()) {
    resize(target, height());
    return;
  }
  ResizeFormAnimated(this, target, height(), true, animate ? 3 : 1);
}

// The current width, not the panel's visibility, tells which way to go, with 10 pixels of
// tolerance: for a fullWidth of 1000, a width of 989 widens and 990 narrows.
void TRAIDForm::ButtonProbeOptionsClick() { showProbeOptions(width() < fullWidth - 10, true); }

// Runs the dialog modally and returns true only when it was accepted. It needs a SetRaidDisk
// before every run, since the disk is forgotten at the end: without one UpdateRAIDParams returns
// false and OK does nothing. cancel decides in FormShow whether the Cancel button and the closing
// hint are visible.
bool TRAIDForm::execute(bool cancel) {
  LogFmt(TLogLevel::INFO, "TRAIDForm.execute canCancel=%d", cancel ? 1 : 0);
  canCancel = cancel;
  shown = false;
  closeAfterScan = false;
  if (parentWidget()) {
    const QRect p = parentWidget()->window()->geometry();
    move(p.center() - QPoint(width() / 2, height() / 2));
  }
  const bool ok = exec() == QDialog::Accepted;
  // The caller frees a RAID disk that was not taken: the dialog lets go of it
  // now, so that nothing here reaches it later.
  if (raidDisk) raidDisk->onProbeProgress = nullptr;
  raidDisk = nullptr;
  // The rows carry bare pointers to the disk's combinations, which may be gone once the caller
  // frees the disk.
  ListViewCombinations->clear();
  haveResults = false;
  return ok;
}

void TRAIDForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Qt also sends show events when a minimised window comes back; shown keeps those from running
  // FormShow again and overwriting what was typed.
  if (!shown) FormShow();
  // The translated label may be longer than the design's: the layout places the spin edit after it.
}

void TRAIDForm::FormShow() {
  ButtonCancel->setVisible(canCancel);
  LabelEndInfo->setVisible(canCancel);
  // SetRaidDisk fills the member lists itself, yet returns before that when no disk is set; this
  // call covers that case.
  updateAvailableComponents();
  SetRaidDisk(raidDisk, false);
  ListViewCombinations->clearSelection();
  updateGUIControls();
  shown = true;
}

// The index in the type list is the product's index, as FormCreate adds one entry per product in
// their order. The result is null when there are no products or nothing is chosen, which callers
// have to expect.
TRAIDProduct* TRAIDForm::selectedProduct() const {
  TRAIDProductsFile* products = GetRAIDProducts();
  const int index = ComboBoxType->currentIndex();
  if (!products || index < 0) return nullptr;
  return products->getProduct(index);
}

// Puts the defaults of the newly chosen product into the fields and the probe options, replacing
// what was typed; the disk itself is not touched. lastTypeIndex makes a repeated call for the same
// product do nothing, and SetRaidDisk sets it to -1 to let the defaults in again.
void TRAIDForm::ComboBoxTypeChange() {
  TRAIDProduct* product = selectedProduct();
  const int index = ComboBoxType->currentIndex();
  if (!product || index == lastTypeIndex) return;
  lastTypeIndex = index;
  LogFmt(TLogLevel::INFO, "TRAIDForm.ComboBoxTypeChange idx=%s", product->id);
  for (QLineEdit* e : startSectorEdits) e->setText(QString::number(product->defaultFirstSector));
  EditStripeSize->setText(QString::number(product->defaultStripeSize));
  ComboBoxParity->setCurrentIndex(static_cast<int>(product->defaultParityRotation));
  EditProbeStartSectors->setText(qs(product->probeFirstSectors));
  EditProbeStripeSizes->setText(qs(product->probeStripeSizes));
  // Bit r ticks box r: a probeParityRotations of 6, binary 110, ticks boxes 1 and 2 and clears the
  // other five.
  for (int r = 0; r < 7; ++r)
    CheckBoxProbeParity[r]->setChecked((product->probeParityRotations & (TParityRotationSet{1} << r)) != 0);
  CheckBoxProbeDiskOrder->setChecked(product->probeDiskOrder);
  updateGUIControls();
}

// The old order text no longer fits a changed count, so it starts over: with 4 members it reads
// 1-2-3-4. The disk gets the new count only with the next UpdateRAIDParams.
void TRAIDForm::SpinEditComponentCountChange() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.SpinEditComponentCountChange");
  EditDiskOrder->setText(qs(makeDefaultDiskOrder(SpinEditComponentCount->value())));
  updateGUIControls();
}

// Tells whether reading the candidate would reach the edited set. It walks with an explicit stack
// over filteredDisk, parentDisk, the members of RAID disks and those of spanned disks, and stops
// at the first hit. The set itself is found on the first pass, a candidate whose parentDisk is the
// set on a later one. Without an edited set the answer is false.
bool TRAIDForm::builtOn(TDisk* candidate) const {
  if (!raidDisk) return false;
  std::vector<TDisk*> todo{candidate};
  std::set<TDisk*> seen;
  while (!todo.empty()) {
    TDisk* d = todo.back();
    todo.pop_back();
    // Null links are pushed unchecked and dropped here, and seen keeps a disk reached by two ways
    // from being walked twice, so that even a ring of links ends.
    if (!d || !seen.insert(d).second) continue;
    if (d == raidDisk) return true;
    todo.push_back(d->filteredDisk);
    todo.push_back(d->parentDisk);
    if (auto* raid = dynamic_cast<TRAIDDisk*>(d))
      for (uint8_t i = 0; i < kMaxRAIDDisks; ++i) todo.push_back(raid->getDisk(i, false));
    if (auto* set = dynamic_cast<TSpannedDisk*>(d))
      for (int32_t k = 0; k < set->getSubDiskCount(); ++k) todo.push_back(set->getMember(k).disk);
  }
  return false;
}

// Rebuilds all kRows member lists and sets every start sector back to 0, so a caller that wants
// members or sectors shown has to write them afterwards, as SetRaidDisk does. Without a disk
// manager the lists hold only the entry for a missing disk.
void TRAIDForm::updateAvailableComponents() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.updateAvailableComponents");
  const bool showFixed = ConfigReadBool("media", "showFixed", true);
  LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
  for (int i = 0; i < kRows; ++i) {
    QComboBox* combo = diskCombos[i];
    // clear and addItem change the current entry; unblocked, that would run UpdateRAIDParams and
    // write half-filled lists to the disk.
    const QSignalBlocker block(combo);
    combo->clear();
    // Has to stay first: updateGUIControls falls back to index 0, and that entry must be the one
    // carrying no disk.
    combo->addItem("<missing>", diskVariant(nullptr));
    const int32_t n = diskManager ? diskManager->getDiskCount() : 0;
    for (int32_t k = 0; k < n; ++k) {
      TDisk* disk = diskManager->getDisk(k);
      if (!disk || (disk->getDiskType() == TDiskType::Fixed && !showFixed)) continue;
      // The edited set cannot be its own member, nor can anything read through it.
      if (builtOn(disk)) continue;
      combo->addItem(qs(Format("%s, %s", disk->getName(), FormatSize(disk->getSize()))), diskVariant(disk));
      for (int32_t p = 0; p < disk->getPartitionCount(); ++p) {
        TDisk* part = disk->getPartition(p);
        if (!part || builtOn(part)) continue;
        combo->addItem(qs(Format("   %s, %s", part->getName(), FormatSize(part->getSize()))), diskVariant(part));
      }
    }
    startSectorEdits[i]->setText("0");
  }
}

// Makes disk the edited set and loads its layout into the fields. Anything that is not a TRAIDDisk
// counts as no set and leaves the layout fields as they are. With reset the product's defaults are
// applied first, but the layout fields are then overwritten from the disk, so the probe options
// are what lasts of them.
void TRAIDForm::SetRaidDisk(TDisk* disk, bool reset) {
  LogFmt(TLogLevel::INFO, "TRAIDForm.SetRaidDisk");
  auto* raid = dynamic_cast<TRAIDDisk*>(disk);
  if (raid != raidDisk) {
    ListViewCombinations->clear();
    lastCombinationIndex = -1;
    haveResults = false;
  }
  raidDisk = raid;
  if (!raid) return;
  raid->onProbeProgress = [this](bool& cancel, double progress) { ProbeProgress(cancel, progress); };
  if (TRAIDProductsFile* products = GetRAIDProducts()) {
    int32_t index = products->indexOfProduct(raid->getProductID());
    // A disk of no listed product (a new set) shows the first product of the
    // kind its layout reads as. Else the type of the previous set stayed
    // shown: "RAID5" over a new set's rotation "none", which OK took as a
    // striped set without parity, the parity member read as data.
    if (index < 0) {
      const TRAIDParameters& layout = raid->getParameters();
      const TRAIDType kind = layout.raidType == TRAIDType::JBOD ? TRAIDType::JBOD
                             : layout.hasParity()                ? TRAIDType::RAID5
                                                                 : TRAIDType::RAID0;
      for (int32_t i = 0; i < products->getCount() && index < 0; ++i)
        if (products->getProduct(i)->raidType == kind) index = i;
    }
    if (index >= 0) {
      // Blocked, since the change would otherwise load the product's defaults even when reset is
      // false.
      const QSignalBlocker block(ComboBoxType);
      ComboBoxType->setCurrentIndex(index);
    }
  }
  lastTypeIndex = -1;
  if (reset) ComboBoxTypeChange();
  const TRAIDParameters& params = raid->getParameters();
  EditStripeSize->setText(QString::number(params.stripeSectors));
  // setValue signals only a changed value, so SpinEditComponentCountChange is also called
  // directly. A count below 2 lies under the spin edit's range and leaves it alone.
  if (params.diskRotationCount >= 2) {
    SpinEditComponentCount->setValue(params.diskRotationCount);
    SpinEditComponentCountChange();
  }
  // Must run before the loop, as it empties the lists and zeroes the start sectors that the loop
  // then fills.
  updateAvailableComponents();
  for (int i = 0; i < static_cast<int>(params.diskRotationCount) && i < kRows; ++i) {
    startSectorEdits[i]->setText(QString::number(params.getFirstSector(static_cast<uint32_t>(i))));
    TDisk* member = raid->getDisk(static_cast<uint8_t>(i), false);
    const int index = member ? diskCombos[i]->findData(diskVariant(member)) : -1;
    LogFmt(TLogLevel::INFO, "cp1_obj=%s", Format("%x", reinterpret_cast<uintptr_t>(member)));
    LogFmt(TLogLevel::INFO, "cp2_idx=%d", index);
    const QSignalBlocker block(diskCombos[i]);
    diskCombos[i]->setCurrentIndex(index);
  }
  ComboBoxParity->setCurrentIndex(ComboBoxParity->findText(ParityRotationName(params.parityRotation)));
  // Comes after the count change above, which has put the default order into this field.
  EditDiskOrder->setText(qs(params.getDiskOrderText()));
  updateGUIControls();
}

// Copies the disk's parameters, changes the copy from the fields in turn and passes it on whole
// through setParameters when nothing was refused. Once badField is set the later checks are
// skipped, so the message names the first bad field only. The result is false without a disk or
// with a refused field; showMessage is off when a member list has changed and on for OK and a scan
// start.
bool TRAIDForm::UpdateRAIDParams(bool showMessage) {
  LogFmt(TLogLevel::INFO, "UpdateRAIDParams");
  if (!raidDisk) return false;
  TRAIDProduct* product = selectedProduct();
  const TRAIDType type = product ? product->raidType : TRAIDType::RAID0;
  const int n = SpinEditComponentCount->value();

  // Every field is checked before the disk changes: a half-taken layout would
  // read the members wrongly.
  std::string badField, badText;
  TRAIDParameters params;
  params.assign(raidDisk->getParameters());
  params.setDiskCount(static_cast<uint8_t>(n));
  for (int i = 0; i < n && badField.empty(); ++i) {
    if (diskCombos[i]->currentIndex() < 0) continue;
    int64_t sector = 0;
    const std::string text = ss(startSectorEdits[i]->text());
    if (!parseWholeNumber(text, sector)) {
      badField = Format("%s %d.", translateLabel("raid_startsectors"), i + 1);
      badText = text;
    } else {
      params.setFirstSector(static_cast<uint32_t>(i), sector);
    }
  }
  int64_t stripe = 0;
  if (badField.empty()) {
    const std::string text = ss(EditStripeSize->text());
    // A stripe of 0 sectors maps nothing: a striped disk never gets one. A
    // JBOD reads no stripes, and its hidden field keeps the product's 0.
    const bool zeroRefused = type != TRAIDType::JBOD;
    // The upper limit is that of the uint32_t it is cast to below: 4294967296 has ten digits,
    // passes parseWholeNumber and would wrap to 0.
    if (!parseWholeNumber(text, stripe) || (stripe == 0 && zeroRefused) || stripe > 0xFFFFFFFFLL) {
      badField = translateLabel("raid_stripesize");
      badText = text;
    }
  }
  if (badField.empty()) {
    params.parityRotation = static_cast<TParityRotation>(std::max(0, ComboBoxParity->currentIndex()));
    params.stripeSectors = static_cast<uint32_t>(stripe);
    params.raidType = type;
    const std::string order = ss(EditDiskOrder->text());
    if (!params.setDiskOrderText(order)) {
      badField = translateLabel("raid_diskorder1");
      badText = order;
    }
  }

  for (int i = 0; i < n; ++i)
    if (diskCombos[i]->currentIndex() >= 0) raidDisk->setDisk(static_cast<uint8_t>(i), diskOf(diskCombos[i]));
  if (!badField.empty()) {
    LogFmt(TLogLevel::INFO, "UpdateRAIDParams: %s refused: \"%s\"", badField, badText);
    if (showMessage)
      MessageDlg(translate("raid_caption"), translateFmt("raid_error_invalidvalue", badText, badField),
                 TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
    return false;
  }
  raidDisk->setParameters(params);
  if (product) raidDisk->setProductID(product->id);
  return true;
}

// Passes the choice to the disk at once, because the flags from which updateGUIControls shows
// errors belong to the disk. No message appears here, as other fields may still be half typed.
void TRAIDForm::ComboBoxDiskChange() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.ComboBoxDisk1Change");
  UpdateRAIDParams(false);
  updateGUIControls();
}

// Derives the visibility and enabled state of the controls from scanning, haveResults, the
// product, the member lists and the disk's validationFlags. It has to be called after a change to
// these, as the controls do not follow by themselves.
void TRAIDForm::updateGUIControls() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.updateGUIControls");
  const int n = SpinEditComponentCount->value();
  LabelProgressStatus->setVisible(scanning);
  ProgressBar1->setVisible(scanning);
  LabelChooseCombination->setVisible(haveResults);
  ListViewCombinations->setVisible(scanning || haveResults);
  LabelProbedCombinations->setVisible(scanning || haveResults);

  SpinEditComponentCount->setEnabled(!scanning);
  ComboBoxParity->setEnabled(!scanning);
  EditStripeSize->setEnabled(!scanning);
  ComboBoxType->setEnabled(!scanning);
  EditDiskOrder->setEnabled(!scanning);
  for (int i = 0; i < kRows; ++i) {
    const bool on = !scanning && i < n;
    rowLabels[i]->setEnabled(on);
    diskCombos[i]->setEnabled(on);
    startSectorEdits[i]->setEnabled(on);
  }

  const bool error = raidDisk && raidDisk->validationFlags != 0;
  LabelError->setVisible(error);
  LabelErrorText->setVisible(error);
  ImageError->setVisible(error);
  if (error && (raidDisk->validationFlags & TRAIDDisk::vfMixedBlockSizes))
    LabelErrorText->setText(qs(translate("raid_error_sameblocksize")));
  else if (error && (raidDisk->validationFlags & TRAIDDisk::vfFirstSectorBeyondMember))
    LabelErrorText->setText(qs(translate("raid_error_firstsector")));

  // Counts the members really chosen, and gives a list without a current entry its first one;
  // SetRaidDisk leaves such lists for members it did not find. Three rows with one at the entry
  // for a missing disk make chosen 2. The blocker keeps setCurrentIndex from calling
  // ComboBoxDiskChange, which would come back in here.
  int chosen = 0;
  for (int i = 0; i < n; ++i) {
    if (diskCombos[i]->currentIndex() < 0 && diskCombos[i]->count() > 0) {
      const QSignalBlocker block(diskCombos[i]);
      diskCombos[i]->setCurrentIndex(0);
    }
    if (diskOf(diskCombos[i])) ++chosen;
  }

  TRAIDProduct* product = selectedProduct();
  if (!product) {
    ButtonOK->setEnabled(false);
    ButtonStartScan->setEnabled(false);
    ButtonCancelScan->setEnabled(scanning);
    return;
  }
  const bool jbod = product->raidType == TRAIDType::JBOD;
  ButtonOK->setEnabled(!scanning && chosen > 0);
  ButtonCancel->setEnabled(!scanning);
  ButtonStartScan->setEnabled(!scanning && chosen > 0 && product->allowProbe && !jbod);
  ButtonCancelScan->setEnabled(scanning);
  for (QWidget* w : std::initializer_list<QWidget*>{LabelStripeSize, EditStripeSize, LabelParityRotation, ComboBoxParity})
    w->setVisible(!jbod);
  EditProbeStartSectors->setEnabled(!jbod && !scanning);
  EditProbeStripeSizes->setEnabled(!jbod && !scanning);
  CheckBoxProbeDiskOrder->setEnabled(!jbod);
  // Box 0 belongs to striping without parity, boxes 1 to 6 to RAID5; ButtonStartScanClick masks
  // the ticks by the same split.
  CheckBoxProbeParity[0]->setEnabled(product->raidType == TRAIDType::RAID0 && !scanning);
  for (int r = 1; r < 7; ++r) CheckBoxProbeParity[r]->setEnabled(product->raidType == TRAIDType::RAID5 && !scanning);
}

// Runs a whole scan before returning: applies the fields, probes, refills the list and reports a
// scan without result. ProbeProgress processes events meanwhile, so cancel and close arrive inside
// this call and leave flags behind for it.
void TRAIDForm::ButtonStartScanClick() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.ButtonStartScanClick");
  if (scanning || !raidDisk) return;
  if (!UpdateRAIDParams(true)) return;
  // Left over from a cancelled scan, the flag would cancel this one at its first progress report.
  cancelRequested = false;
  scanning = true;
  haveResults = false;
  lastCombinationIndex = -1;
  updateGUIControls();
  ListViewCombinations->clear();
  TParityRotationSet rotations = 0;
  // Box r sets bit r. Boxes 0, 2 and 3 ticked give 13, binary 1101; the mask below leaves 12 for
  // RAID5 and 1 for other types.
  for (int r = 0; r < 7; ++r)
    if (CheckBoxProbeParity[r]->isChecked()) rotations |= TParityRotationSet{1} << r;
  TRAIDProduct* product = selectedProduct();
  // Only the rotations of the type shown, as the boxes offer them: the ticks
  // stay from the product last applied, and "RAID details" of a RAID5 set
  // after a new stripe set searched RAID5 with "none" alone, every
  // combination read as a stripe set without parity.
  if (product)
    rotations &= product->raidType == TRAIDType::RAID5 ? ~TParityRotationSet{1} : TParityRotationSet{1};
  bool probed = false;
  if (product) {
    probed = raidDisk->probeParameters(product->raidType, ss(EditProbeStartSectors->text()),
                                       ss(EditProbeStripeSizes->text()), rotations,
                                       CheckBoxProbeDiskOrder->isChecked());
    if (ConfigReadBool("sounds", "enable", false)) PlaySoundFile(GetExeDir() + "sounds/complete.wav");
  }
  scanning = false;
  haveResults = true;
  // The probing files each combination after its progress report: the list
  // is filled once more so that the last one rated is in it too.
  fillCombinationList();
  updateGUIControls();
  // A close asked for while probing is carried out now, ahead of the messages below, which would
  // otherwise open over a dialog on its way out.
  if (closeAfterScan) {
    closeAfterScan = false;
    QDialog::reject();
    return;
  }
  // Nothing probed at all (a probe list that is no list of numbers, too few
  // members): the user learns why the list stays empty.
  if (product && !probed)
    MessageDlg(translate("raid_caption"), translate("raid_error_probe"), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
  // Probed, yet no combination at all: every candidate lay above the limits
  // (Linux md's data offset of 4096 sectors or more, typed in as the one
  // first sector) or no rotation was ticked. The list stayed empty without
  // a word, as if nothing had been rated well.
  else if (product && raidDisk && raidDisk->combinations.empty())
    MessageDlg(translate("raid_caption"), translate("raid_error_probenothing"), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
}

// Takes the progress on the bar's scale of 0 to 100; a negative value leaves the bar where it is.
// The cancel flag is handed over before processEvents, so a click handled there takes effect at
// the next report.
void TRAIDForm::ProbeProgress(bool& cancel, double progress) {
  LogFmt(TLogLevel::INFO, "progress %s", Format("%.2f", progress));
  if (progress >= 0) ProgressBar1->setValue(static_cast<int>(std::lround(progress)));
  if (cancelRequested) cancel = true;
  fillCombinationList();
  QApplication::processEvents();
}

// Rebuilds the list from the disk's combinations, at each progress report and once after the scan.
// Combinations with a score of 0 or less are left out. Each row keeps the bare address of its
// combination, so the rows must not be used after the disk has dropped it.
void TRAIDForm::fillCombinationList() {
  if (!raidDisk) return;
  ListViewCombinations->setUpdatesEnabled(false);
  {
    const QSignalBlocker block(ListViewCombinations);
    ListViewCombinations->clear();
    for (const auto& c : raidDisk->combinations) {
      if (!(c->score > 0)) continue;
      auto* row = new QTreeWidgetItem(ListViewCombinations);
      const TRAIDParameters& p = *c->parameters;
      row->setText(0, QString::number(c->number));
      row->setText(1, qs(p.getDiskOrderText()));
      row->setText(2, QString::number(p.getFirstSector(0)));
      row->setText(3, QString::number(p.stripeSectors));
      row->setText(4, ParityRotationName(p.parityRotation));
      row->setText(5, qs(Format("%.10f", static_cast<double>(c->score))));
      row->setData(0, kCombinationRole, QVariant::fromValue(reinterpret_cast<quintptr>(c.get())));
    }
    if (sortColumn >= 0) sortCombinations();
  }
  ListViewCombinations->setUpdatesEnabled(true);
}

// Only asks for the end: ProbeProgress passes cancelRequested to the probing, which may run on
// until its next report. haveResults keeps the combinations found so far in view.
void TRAIDForm::ButtonCancelScanClick() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.ButtonCancelScanClick");
  cancelRequested = true;
  haveResults = true;
  scanning = false;
  updateGUIControls();
}

void TRAIDForm::reject() {
  // Closing while probing is a "Cancel scan" first; the window closes when the probing has stopped.
  if (scanning) {
    LogFmt(TLogLevel::INFO, "TRAIDForm: closed while probing, cancelling the probing");
    closeAfterScan = true;
    ButtonCancelScanClick();
    return;
  }
  QDialog::reject();
}

// Ignoring the event keeps the window open while probeParameters is still on the call stack and
// reports to this dialog.
void TRAIDForm::closeEvent(QCloseEvent* event) {
  if (scanning) {
    event->ignore();
    reject();
    return;
  }
  QDialog::closeEvent(event);
}

// Copies the chosen combination into the layout fields and leaves the member lists alone; the disk
// gets the values only with the next UpdateRAIDParams.
void TRAIDForm::ListViewCombinationsSelectItem() {
  QTreeWidgetItem* row = ListViewCombinations->currentItem();
  const QList<QTreeWidgetItem*> selected = ListViewCombinations->selectedItems();
  if (selected.isEmpty()) return;
  row = selected.front();
  const int index = ListViewCombinations->indexOfTopLevelItem(row);
  if (index == lastCombinationIndex) return;
  LogFmt(TLogLevel::INFO, "TRAIDForm.ListViewCombinationsSelectItem");
  lastCombinationIndex = index;
  auto* c = reinterpret_cast<TProbeCombination*>(row->data(0, kCombinationRole).value<quintptr>());
  if (!c) return;
  const TRAIDParameters& p = *c->parameters;
  // The list shows the start sector of member 0 alone, and that value goes into all rows, those
  // not in use included.
  for (QLineEdit* e : startSectorEdits) e->setText(QString::number(p.getFirstSector(0)));
  EditStripeSize->setText(QString::number(p.stripeSectors));
  ComboBoxParity->setCurrentIndex(ComboBoxParity->findText(ParityRotationName(p.parityRotation)));
  EditDiskOrder->setText(qs(p.getDiskOrderText()));
}

int TRAIDForm::compareRows(const QTreeWidgetItem& a, const QTreeWidgetItem& b) const {
  const int col = std::max(0, sortColumn);
  const QString ta = a.text(col), tb = b.text(col);
  int result;
  // Order and rotation compare character by character: 1-10-2 comes before 1-2-10, as the third
  // characters are 1 and 2.
  if (col == 1 || col == 4) {
    result = QString::compare(ta, tb);
  } else {
    // Numbers: the greater first.
    const double va = ta.toDouble(), vb = tb.toDouble();
    result = va > vb ? -1 : (va < vb ? 1 : 0);
  }
  return sortDescending ? -result : result;
}

void TRAIDForm::sortCombinations() {
  sortTreeRows(ListViewCombinations, [this](QTreeWidgetItem* a, QTreeWidgetItem* b) { return compareRows(*a, *b); });
}

void TRAIDForm::ListViewCombinationsColumnClick(int column) {
  LogFmt(TLogLevel::INFO, "TRAIDForm.ListViewCombinationsColumnClick");
  toggleSortColumn(column, sortColumn, sortDescending);
  const QSignalBlocker block(ListViewCombinations);
  sortCombinations();
  // The rows have moved, so the stored index may name another one now; -1 lets the next selection
  // through in any case.
  lastCombinationIndex = -1;
}

void TRAIDForm::ButtonOKClick() {
  LogFmt(TLogLevel::INFO, "TRAIDForm.ButtonOKClick");
  if (!UpdateRAIDParams(true)) return;
  // A member whose data would begin past its end gives the set nothing: a
  // striped set came out empty, a concatenation shifted every later member.
  // Such a set is no success: the dialog says why and stays open.
  if (raidDisk->validationFlags & TRAIDDisk::vfFirstSectorBeyondMember) {
    updateGUIControls();
    MessageDlg(translate("raid_caption"), translate("raid_error_firstsector"), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  accept();
}

}  // namespace vantrel
