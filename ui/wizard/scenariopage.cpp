/*
 * Builds the wizard's scan tiles and file-system check boxes around one number: the scan type
 * indexes the text table, picks the picture and travels as the tile's tag. The constructor makes
 * the bare panels; initContents must run before fill or showHint because it creates the chooser,
 * and initCheckBoxes before the file-system methods have boxes to work on. fill rebuilds the tiles
 * from the configuration, the engine's offers and trial mounts. configuredFileSystems touches no
 * widget and returns a set of the kind setFileSystems takes.
 */
#include "ui/wizard/scenariopage.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <iterator>
#include <memory>
#include <optional>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/scantype.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "ui/common/pictures.h"
#include "ui/main/chooser.h"
#include "ui/wizard/wizardflow.h"

namespace vantrel {

namespace {

// Indexed by the numeric value of TDiskType, so the order here must follow that enum.
const char* const kMediaKeys[] = {"media_unknown",   "media_memorycard", "media_optical", "media_harddrive",
                                  "media_imagefile", "media_spanned",    "media_raid"};

struct TScenarioSpec {
  const char* caption;
  const char* hint;
  const char* visibleKey;
  bool visibleByDefault;
  // Empty for resume: fill adds that tile apart from the loop that reads this key.
  const char* enableKey;
};
// A row's position is its scan type. fill and showHint index the table by it, so a row moved
// without the enum gives a tile another scan's texts and configuration keys.
const TScenarioSpec kScenarios[] = {
    {"op_explore", "op_explore_hint", "visibleScanBrowse", true, "enableScanBrowse"},
    {"op_deleted", "op_deleted_hint", "visibleScanDeletedFiles", true, "enableScanDeletedFiles"},
    {"op_formatted", "op_formatted_hint", "visibleScanLostFiles", true, "enableScanLostFiles"},
    {"op_volumes", "op_volumes_hint", "visibleScanLostVolumes", true, "enableScanLostVolumes"},
    {"op_wipe", "op_wipe_hint", "visibleScanWipe", true, "enableScanWipe"},
    {"op_diskdiags", "op_diskdiags_hint", "visibleScanDiskDiags", false, "enableScanDiskDiags"},
    {"op_disktools", "op_disktools_hint", "visibleScanDiskTools", false, "enableScanDiskTools"},
    {"db_resume", "db_resume_hint", "visibleScanResume", true, ""},
};
// Checks the number of rows only; a wrong order still compiles.
static_assert(std::size(kScenarios) == kScenarioCount, "one tile text per scenario");

// The scenario check boxes: the box's name, its file system and its caption.
struct TCheckBoxSpec {
  // The object name by which initCheckBoxes finds a box the constructor has already made.
  const char* name;
  TFileSystemKind kind;
  // Used only when initCheckBoxes makes the box itself. The raw box exists by then and has its
  // translated text from initContents, hence the empty caption.
  const char* caption;
};
// The order is the grid's order, seven to a row. With UDF and raw passed over, FAT to ext2/3/4
// fill the first row and UFS starts the second.
const TCheckBoxSpec kCheckBoxes[] = {
    {"CheckBoxScenarioFAT", fsFAT, "FAT"},       {"CheckBoxScenarioEXFAT", fsExFAT, "exFAT"},
    {"CheckBoxScenarioNTFS", fsNTFS, "NTFS"},    {"CheckBoxScenarioReFS", fsReFS, "ReFS"},
    {"CheckBoxScenarioHFS", fsHFS, "HFS/HFS+"},  {"CheckBoxScenarioISO", fsISO, "ISO 9660"},
    {"CheckBoxScenarioUDF", fsUDF, "UDF"},       {"CheckBoxScenarioEXT", fsEXT, "ext2/3/4"},
    {"CheckBoxScenarioUFS", fsUFS, "UFS"},       {"CheckBoxScenarioXFS", fsXFS, "XFS"},
    {"CheckBoxScenarioZFS", fsZFS, "ZFS"},       {"CheckBoxScenarioReiser", fsReiser, "ReiserFS"},
    {"CheckBoxScenarioJFS", fsJFS, "JFS"},       {"CheckBoxScenarioRAW", fsRaw, ""},
};

// Changes A to Z only, whatever the locale; bytes of non-ASCII characters pass through untouched.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimBlanks(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  // A string of blanks only must leave here, since substr throws when it starts at npos.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The scan type of a name ("scanBrowse" ...); -1 for an unknown name.
int scanTypeOfName(const std::string& name) {
  // Relies on the scan types being consecutive from scanBrowse to scanResume; case is ignored.
  for (int t = scanBrowse; t <= scanResume; ++t)
    if (lowerAscii(name) == lowerAscii(ScanTypeName(static_cast<TScanType>(t)))) return t;
  return -1;
}

// The file systems of a comma-separated list of names; unknown names are logged.
TFileSystemSet fileSystemsOfNames(const std::string& names, const std::string& section, const std::string& key) {
  TFileSystemSet set = 0;
  size_t start = 0;
  // The <= admits one last empty part after a closing comma: "NTFS," has size 5, start becomes 5,
  // the empty part is skipped and start 6 ends the loop.
  while (!names.empty() && start <= names.size()) {
    size_t comma = names.find(',', start);
    // The last name has no comma after it; the end of the string stands in, which also moves start
    // past the end.
    if (comma == std::string::npos) comma = names.size();
    const std::string part = lowerAscii(trimBlanks(names.substr(start, comma - start)));
    start = comma + 1;
    if (part.empty()) continue;
    bool known = false;
    for (int k = 0; k < FileSystemKindCount && !known; ++k)
      if (part == lowerAscii(FileSystemKindName(static_cast<TFileSystemKind>(k)))) {
        set |= FileSystemBit(static_cast<TFileSystemKind>(k));
        known = true;
      }
    if (!known)
      LogFmt(TLogLevel::WARNING, "getScenarioFileSystems: unknown file system \"%s\" in [%s] %s", part, section, key);
  }
  return set;
}

// A whole disk that holds partitions (free-space areas aside) or a file
// system of its own.
bool wholeDiskWithVolumes(TRecovery* recovery, const std::function<bool()>& sourceHasFileSystem) {
  TDisk* disk = recovery ? recovery->FDisk.get() : nullptr;
  if (!disk || !disk->isWhole()) return false;
  // The partitions are looked at first, so the trial mount behind sourceHasFileSystem is asked
  // only when none of them settles the answer.
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    TDisk* partition = disk->getPartition(i);
    if (partition && !(partition->getFlags() & dfFreeSpace)) return true;
  }
  return sourceHasFileSystem();
}

// Wiping files works on the volume as the system mounted it: the source's
// mount point must open as a folder. An image file's is the file itself.
bool osVolumeOpens(TRecovery* recovery) {
  if (!recovery || !recovery->FDisk) return false;
  try {
    // The mount is only a test: the volume is dropped at once. An exception counts as a volume
    // that does not open, so fill greys the wipe tile instead of failing.
    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    if (!mounter.mountAs(recovery->FDisk.get(), false, fsOS, volume, true)) return false;
    // A volume that mounted keeps the disk open for itself.
    volume.reset();
    recovery->FDisk->close();
    return true;
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.updateScenarioChooserItem: %s", std::string(e.what()));
    return false;
  }
}

}  // namespace

const char* MediaKeyName(TDiskType type) {
  const auto media = static_cast<int>(type);
  // A value outside 0 to 6 reads as media_unknown: 3 gives media_harddrive, 7 gives the first
  // entry.
  return kMediaKeys[media >= 0 && media <= 6 ? media : 0];
}

TScenarioPage::TScenarioPage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardScenario") {
  fPanel = AddSheetPanel(this, "PanelWizardScenario");
  new QVBoxLayout(fPanel);
  fPanel->layout()->setContentsMargins(8, 8, 8, 8);
  fDetails = AddSheetPanel(this, "PanelScenarioDetails");
  auto* column = new QVBoxLayout(fDetails);
  fInfo = AddSheetLabel(fDetails, "LabelWizardScenarioInfo");
  AddSheetLabel(fDetails, "LabelWizardScenarioDetailsText");
  // These two boxes stand in the column itself, outside the grid; initCheckBoxes later finds them
  // by name and does not make them again.
  for (const char* name : {"CheckBoxScenarioRAW", "CheckBoxScenarioUDF"}) {
    auto* c = new QCheckBox(fDetails);
    c->setObjectName(name);
    column->addWidget(c);
  }
}

void TScenarioPage::initContents(TImageList* pictures) {
  findChild<QLabel*>("LabelWizardScenarioDetailsText")->setText(qs(translate("wiz_scenario_details")));
  findChild<QCheckBox*>("CheckBoxScenarioRAW")->setText(qs(translate("wiz_scenario_enableraw")));
  fChooser = AddSheetChooser(fPanel, "ScenarioChooser");
  fChooser->fImages = pictures;
}

void TScenarioPage::initCheckBoxes() {
  // A second call would add another grid and enter each box twice.
  if (!fCheckBoxes.empty()) return;
  // One check box per file system, the raw scan last.
  auto* grid = new QGridLayout();
  // Counts only the boxes put in the grid, so those left out leave no gap.
  int cell = 0;
  for (const TCheckBoxSpec& spec : kCheckBoxes) {
    auto* box = findChild<QCheckBox*>(spec.name);
    if (!box) {
      box = new QCheckBox(qs(spec.caption), fDetails);
      box->setObjectName(spec.name);
    }
    if (spec.kind != fsRaw && spec.kind != fsUDF) {
      grid->addWidget(box, cell / 7, cell % 7);
      ++cell;
    }
    // Boxes outside the grid are entered too, so setFileSystems and fileSystems reach the raw box.
    fCheckBoxes.emplace_back(spec.kind, box);
  }
  // Position 2 counts what the constructor put in the column; adding or removing something there
  // moves the grid.
  static_cast<QVBoxLayout*>(fDetails->layout())->insertLayout(2, grid);
  findChild<QWidget*>("CheckBoxScenarioUDF")->hide();
}

bool TScenarioPage::fill(TRecovery* recovery, const std::function<bool()>& sourceHasFileSystem) {
  TChooserItem* previous = fChooser->fSelected;
  // The tag is copied before the chooser is cleared, so the old item is not needed afterwards.
  const int32_t previousTag = previous ? previous->Tag : -1;
  fChooser->clear();
  const std::string defaultName = ConfigReadValue("main", "scanTypeDefault", "scanBrowse");
  int defaultKind = scanTypeOfName(defaultName);
  if (defaultKind < 0) {
    LogFmt(TLogLevel::WARNING, "TMainForm.updateScenarioChooserItem: unknown scanTypeDefault \"%s\"; scanBrowse is used",
           defaultName);
    defaultKind = 0;
  }
  // The user's earlier choice outranks the configured default, but either falls back to 0,
  // exploring, when the engine does not offer it for this source.
  if (previousTag >= 0) defaultKind = previousTag;
  if (!recovery || !recovery->offersScanType(static_cast<TScanType>(defaultKind))) defaultKind = 0;
  TChooserItem* toSelect = nullptr;
  // The trial mount is asked at most once.
  std::optional<bool> mounted;
  // Shared by the explore tile and the closing message, which may be the first to ask when the
  // explore tile is hidden.
  const std::function<bool()> mounts = [&] {
    if (!mounted) mounted = sourceHasFileSystem();
    return *mounted;
  };
  // Every tile but resume, which is offered only when a session was found.
  for (int kind = scanBrowse; kind < scanResume; ++kind) {
    const TScenarioSpec& s = kScenarios[kind];
    // Hidden and unoffered scans are skipped before any trial mount is made for them.
    if (!ConfigReadBool("main", s.visibleKey, s.visibleByDefault)) continue;
    if (!recovery || !recovery->offersScanType(static_cast<TScanType>(kind))) continue;
    TChooserItem* item = fChooser->addItem();
    item->Caption = translate(s.caption);
    item->Hint = translate(s.hint);
    // Exploring needs a file system, wiping a volume the system mounted:
    // without one the tile stands greyed (it led to an empty results page
    // with a nameless root), and the user chooses a search.
    const bool runs = (kind != scanBrowse || mounts()) && (kind != scanWipe || osVolumeOpens(recovery));
    item->Enabled = ConfigReadBool("main", s.enableKey, true) && runs;
    item->ImageIndex = kind;
    item->Tag = kind;
    // A default that cannot run is not replaced by another tile; unless a resume tile is chosen
    // below, the user must pick one.
    if (kind == defaultKind && runs) toSelect = item;
  }
  if (ConfigReadBool("main", "visibleScanResume", true) && recovery &&
      recovery->hasOption(TRecoveryOption::resumeEnable) && recovery->FDisk) {
    TFileSystemSet all = 0xFFFF;
    const bool found = recovery->openResumeSession(all);
    // The session was opened only to learn whether one exists, so its state is reset whatever the
    // answer.
    recovery->resetResumeState();
    if (found) {
      TChooserItem* item = fChooser->addItem();
      item->Caption = translate("db_resume");
      item->Hint = translate("db_resume_hint");
      item->ImageIndex = scanResume;
      item->Tag = scanResume;
      // Comes after the loop and so overrides its choice. previousTag is tested as well because
      // defaultKind may have fallen back to 0 although resume was chosen before.
      if (defaultKind == scanResume || previousTag == scanResume) toSelect = item;
    }
  }
  if (toSelect) fChooser->setSelected(toSelect);
  fChooser->update();
  // Must precede the messages below, which replace the hint in the same label.
  showHint();
  // Nothing to explore as one volume. A whole disk whose partitions hold the
  // volumes, or whose own file system mounts, still has file systems to
  // search: saying none was found sent users away from their partitions.
  if (!toSelect && fChooser->count() > 0)
    setInfo(translate(wholeDiskWithVolumes(recovery, mounts) ? "wiz_volume_hintdisk" : "wiz_choose_scenario"));
  // A disk without any scan type: nothing can be chosen.
  if (fChooser->count() == 0) setInfo(translate("wiz_no_scenario"));
  return toSelect != nullptr && fChooser->count() > 0;
}

void TScenarioPage::showHint() {
  TChooserItem* item = fChooser->fHover ? fChooser->fHover : fChooser->fSelected;
  // With no tile hovered or chosen the present text stays.
  if (!item) return;
  LogFmt(TLogLevel::INFO, "TMainForm.ChooserScenarioChange tag=%d", item->Tag);
  std::string text = item->Tag >= 0 && item->Tag < kScenarioCount ? translate(kScenarios[item->Tag].hint) : std::string();
  if (!item->Enabled) text += "\r\n" + translate("op_not_avail_hint");
  setInfo(text);
}

void TScenarioPage::setInfo(const std::string& text) { fInfo->setText(qs(text)); }

int32_t TScenarioPage::selectedTag() const {
  TChooserItem* item = fChooser ? fChooser->fSelected : nullptr;
  // 0 is also the tag of exploring, so the result alone does not tell whether a tile is chosen;
  // fill's return value does.
  return item ? item->Tag : 0;
}

void TScenarioPage::setFileSystems(TFileSystemSet set) {
  LogFmt(TLogLevel::INFO, "SetCheckBoxesToFSSet");
  // Every box is set, so earlier ticks are lost. UDF is always cleared here and left out by
  // fileSystems, its box being hidden.
  for (const auto& [kind, box] : fCheckBoxes) box->setChecked(kind != fsUDF && InFileSystemSet(set, kind));
}

TFileSystemSet TScenarioPage::fileSystems() const {
  TFileSystemSet set = 0;
  for (const auto& [kind, box] : fCheckBoxes)
    if (kind != fsUDF && box->isChecked()) set |= FileSystemBit(kind);
  return set;
}

void TScenarioPage::lockFileSystems(bool lock) {
  // Goes by the ticks at the time of the call, so the set must be in place first. A box unticked
  // while locked stays enabled until the next call.
  for (const auto& [kind, box] : fCheckBoxes) box->setEnabled(!lock || box->isChecked());
}

std::string TScenarioPage::scenarioName(int32_t scenario) {
  if (scenario < 0 || scenario >= kScenarioCount) return "";
  return translate(kScenarios[scenario].caption);
}

TFileSystemSet TScenarioPage::configuredFileSystems(TDiskType mediaType, int32_t kind, TDisk* selected,
                                                    TRecovery* recovery) {
  // Declared outside the try so that what was gathered before an exception is still returned.
  TFileSystemSet set = 0;
  try {
    const std::string key = std::string("win_") + MediaKeyName(mediaType);
    const std::string section = std::string("scenario_") + ScanTypeName(static_cast<TScanType>(kind));
    std::string names = ConfigReadValue(section, key, "");
    // An empty value counts as a missing one: for exploring a hard drive, win_media_harddrive is
    // read from scenario_scanBrowse, then from scenario_default.
    if (names.empty()) names = ConfigReadValue("scenario_default", key, "");
    set = fileSystemsOfNames(names, section, key);
    // Without a chosen disk there is nothing to mount, and the configured names are the whole
    // answer.
    if (!selected) return set;
    // Added before the mount, so the two settings below can still take the raw scan out again.
    if (selected->isWhole() && ConfigReadBool(section, "add_raw_on_whole_disk", false)) set |= FileSystemBit(fsRaw);
    TRecoveryMounter mounter(recovery ? recovery->FScanParams.get() : nullptr);
    TFileSystemKind mounted = fsNone;
    std::unique_ptr<TVolume> volume;
    TDisk* disk = recovery && recovery->FDisk ? static_cast<TDisk*>(recovery->FDisk.get()) : selected;
    if (mounter.automount(disk, false, mounted, volume, false) && mounted != fsNone) {
      volume.reset();
      set |= FileSystemBit(mounted);
      // With FAT, NTFS and raw configured and NTFS mounted, the first setting leaves NTFS alone,
      // the second leaves FAT and NTFS, and neither keeps all three. The second is not read when
      // the first is on.
      if (ConfigReadBool(section, "no_other_fs_on_mount_success", false))
        set = FileSystemBit(mounted);
      else if (ConfigReadBool(section, "no_raw_on_mount_success", false))
        set &= ~FileSystemBit(fsRaw);
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "getScenarioFileSystems: %s", std::string(e.what()));
  }
  return set;
}

}  // namespace vantrel
