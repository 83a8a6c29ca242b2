// The settings core of the options dialog: which key feeds which control,
// how the controls are stored back and how they reach the engine.
#include "ui/dialogs/optionsform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <cctype>

#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/options/spinedit64.h"

namespace vantrel {

namespace {

constexpr const char* kSection = "optionsform";
constexpr int64_t kMB = 1048576;
// At 100 megabytes the limit is 104857600 bytes, so the byte count fits the 32-bit result of
// getResumeStorageSizeLimit.
constexpr int32_t kMaxLimitMB = 100;
// 8 megabytes; used both when the configuration has no burst size and when no item of the combo
// box is selected.
constexpr int32_t kDefaultBurstSize = 8388608;

// The bits without a control: read at every hand-over, the bit's state as default.
struct ApplyTimeKey {
  const char* key;
  TRecoveryOptions bit;
};
// SaveOptionsToConfig does not write these keys and LoadOptionsFromConfig does not read them.
// ApplyOptionsToEngine takes them straight from the configuration, so a changed entry works from
// the next hand-over on.
constexpr ApplyTimeKey kApplyTimeKeys[] = {
    {"CheckDiskFreeImageRestore", TRecoveryOption::CheckDiskFreeImageRestore},
    {"CheckDiskFreeImageCreation", TRecoveryOption::CheckDiskFreeImageCreation},
    {"DisableFATReverseLookupTable", TRecoveryOption::DisableFATReverseLookupTable},
    {"UseSigMatcherInRawAnalyser", TRecoveryOption::UseSigMatcherInRawAnalyser},
};

std::string LowerCase(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and a plain char above 127 may be negative.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

void loadBool(QCheckBox* box, const char* key, bool def) { box->setChecked(ConfigReadBool(kSection, key, def)); }

void saveBool(TConfig& c, const char* key, const QCheckBox* box) { c.writeValue(kSection, key, box->isChecked()); }

// A stored size as a spin value: negative sizes are no sizes and read as 0;
// the spin limits the rest to its range.
void loadSize(TOffsetSpinEdit* spin, const char* key, int64_t def) {
  spin->setValue(std::max<int64_t>(0, ConfigReadInt64(kSection, key, def)));
}

}  // namespace

int32_t TOptionsForm::getScanBurstSize() const {
  const int i = ComboBoxScanBurstSize->currentIndex();
  if (i < 0) return kDefaultBurstSize;
  return ComboBoxScanBurstSize->itemData(i).toInt();
}

// Sizes are compared as 64-bit numbers, so a stored 4303355904 (2^32 + 8388608) matches no 8388608
// item, as it would after being cut to 32 bits.
void TOptionsForm::setScanBurstSize(int64_t size) {
  for (int i = 0; i < ComboBoxScanBurstSize->count(); ++i)
    if (ComboBoxScanBurstSize->itemData(i).toLongLong() == size) {
      ComboBoxScanBurstSize->setCurrentIndex(i);
      return;
    }
}

int32_t TOptionsForm::getResumeStorageSizeLimit() const {
  // Widened before the multiplication, so the product is formed in 64 bits and narrowed only at
  // the end.
  return static_cast<int32_t>(static_cast<int64_t>(SpinResumeStorageSizeLimit->value()) * kMB);
}

// Drops the part below a whole megabyte: 5767168 bytes (5.5 MB) show as 5 and are read back as
// 5242880. The clamp works on the 64-bit quotient, so the cast to int cannot wrap; 200 MB become
// 100 and a negative limit becomes 0.
void TOptionsForm::setResumeStorageSizeLimit(int64_t bytes) {
  SpinResumeStorageSizeLimit->setValue(static_cast<int>(std::clamp<int64_t>(bytes / kMB, 0, kMaxLimitMB)));
}

// Index 0 and the -1 of an empty selection both reach the default branch and let every type
// through. The custom text is returned as it is, without a syntax check here.
std::string TOptionsForm::GetMimeFilterExpression(int index, const std::string& custom) {
  switch (index) {
    case 1:
      return "image/*";
    case 2:
      return "video/*";
    case 3:
      return "audio/*";
    case 4:
      return "application/*";
    case 5:
      return "(application/msword)|(application/msexcel)|(application/mspowerpoint)";
    case 6:
      return "text/*";
    case kPresetCustom:
      return custom;
    default:
      return "*";
  }
}

// Fills the controls only; the engine changes when ApplyOptionsToEngine runs. The engine must be
// set first, because its current options and parameters are the defaults for most missing keys.
// Without it the controls stay untouched.
void TOptionsForm::LoadOptionsFromConfig() {
  logFmt(TLogLevel::INFO, "TOptionsForm.LoadOptionsFromConfig");
  if (!recoveryEngine) {
    logFmt(TLogLevel::ERROR, "TOptionsForm.LoadOptionsFromConfig - recoveryEngine not set!");
    return;
  }
  TRecovery& e = *recoveryEngine;
  // The stored percentages only start the scan region off; byte offsets the
  // user chose in this run win.
  if (SpinEditStart->value() == 0 && SpinEditStop->value() == 0) {
    // Clamped as 64-bit numbers: cut to int first, a hand-edited 4294967321 would be 25.
    const auto percent = [](const char* key, int64_t def) {
      return static_cast<int>(std::clamp<int64_t>(ConfigReadInt64(kSection, key, def), 0, 100));
    };
    TrackBarScanRegionStart->setValue(percent("scanRegionStartPercent", 0));
    TrackBarScanRegionStop->setValue(percent("scanRegionStopPercent", 100));
  }
  {
    // An index that names no preset selects none, which filters nothing ("*").
    const int64_t preset = ConfigReadInt64(kSection, "defaultMimeTypesFilter", 0);
    ComboBoxMimeFilter->setCurrentIndex(preset >= 0 && preset < kPresetCount ? static_cast<int>(preset) : -1);
  }
  // Loaded whichever preset is selected, so the custom text survives a save made while another
  // preset is in use.
  customFilter = ConfigReadValue(kSection, "customMimeTypesFilter", "");

  loadBool(CheckBoxAutoAddBadBlks, "autoAddBadBlocks", e.hasOption(TRecoveryOption::autoAddBadBlocks));
  loadBool(CheckBoxAutoSkipBadBlks, "autoSkipBadBlocks", e.hasOption(TRecoveryOption::autoSkipBadBlocks));
  loadBool(CheckBoxFastSkipBadBlks, "fastSkipBadBlocks", e.hasOption(TRecoveryOption::fastSkipBadBlocks));
  // The defaults of this key and the next are fixed and do not come from the engine: without
  // stored values the expert box is cleared and the folder box ticked.
  loadBool(CheckBoxExpert, "expertMode", false);
  loadBool(CheckBoxAutoRemFolders, "autoRemoveEmptyFolders", true);
  {
    const std::string current = SkipUsedBlocksName(e.FScanParams->skipUsedBlocks);
    // The setting is stored by name and compared in lower case on both sides, so its spelling in
    // upper or lower case does not matter. A name that matches none leaves the selection as it
    // was.
    const std::string text = LowerCase(ConfigReadValue(kSection, "skipUsedAllocBlocks", current));
    for (int i = 0; i <= skipUsedAuto; ++i)
      if (text == LowerCase(SkipUsedBlocksName(i))) {
        ComboBoxSkipUsedAllocBlks->setCurrentIndex(i);
        break;
      }
  }
  loadBool(CheckBoxAutoRename, "autoRename", e.hasOption(TRecoveryOption::autoRename));
  loadBool(CheckBoxDetDel, "detDelInLostFileScan", e.hasOption(TRecoveryOption::detDelInLostFileScan));
  loadBool(CheckBoxOnlyRootItems, "onlyRootItemsLostFileScan", e.hasOption(TRecoveryOption::onlyRootItemsLostFileScan));
  loadBool(CheckBoxIgnoreAll, "ignoreAllErrors", e.hasOption(TRecoveryOption::ignoreAllErrors));
  loadBool(CheckBoxEnableResume, "resumeEnable", e.hasOption(TRecoveryOption::resumeEnable));
  EditResumeStoragePath->setText(qs(ConfigReadValue(kSection, "resumeStoragePath", e.FScanParams->resumeStorageFolder)));
  // Goes through the setter so that a stored limit outside 0 to 100 megabytes is brought into
  // range.
  setResumeStorageSizeLimit(ConfigReadInt64(kSection, "resumeStorageSizeLimit", e.FScanParams->resumeStorageLimit));
  loadBool(CheckBoxLowMemMode, "resumeLowMemMode", e.hasOption(TRecoveryOption::resumeLowMemMode));
  loadBool(CheckAskDeleteResumeData, "resumeAskDeleteOldSessions",
           e.hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
  // Written as "autoblockOffsetDetection": keys are compared without letter case.
  loadBool(CheckBoxAutoOffset, "autoblockoffsetDetection", e.hasOption(TRecoveryOption::autoblockoffsetDetection));
  loadBool(CheckBoxLostVolumeScanQuick, "lostVolumeScanQuick", e.hasOption(TRecoveryOption::lostVolumeScanQuick));
  // A stored size that no item carries leaves the present selection in place.
  setScanBurstSize(ConfigReadInt64(kSection, "scanBurstSize", kDefaultBurstSize));
  loadSize(SpinEditMaxLostFileSize, "MaxLostFileSize", e.FScanParams->MaxLostFileSize);
  loadSize(SpinEditMinLostFileSize, "MinLostFileSize", e.FScanParams->MinLostFileSize);
  loadBool(CheckBoxConcatVideoPieces, "autoConcatBrokenVideoStreams",
           e.hasOption(TRecoveryOption::autoConcatBrokenVideoStreams));
  {
    const int64_t method = ConfigReadInt64(kSection, "wipeMethod", e.FWipeParams->wipeMethod);
    // Checked while still 64 bits wide, so a huge number cannot wrap into a valid index. Anything
    // outside 0 to 2 keeps the present selection.
    if (method >= 0 && method <= 2) ComboBoxWipeMethod->setCurrentIndex(static_cast<int>(method));
  }
  loadBool(CheckBoxCreateWipeReport, "createWipeReport", e.FWipeParams->createReport);
  {
    const int64_t type = ConfigReadInt64(kSection, "imageComprType", e.FImageParams->compressionType);
    if (type >= 0 && type <= 1) ComboBoxComprType->setCurrentIndex(static_cast<int>(type));
  }
  loadBool(CheckBoxMD5, "imageCreateMD5", e.FImageParams->md5);
  logFmt(TLogLevel::INFO, "TOptionsForm.LoadOptionsFromConfig: DONE");
}

// Writes what the controls show, whether or not it has been handed to the engine. Without a
// configuration object nothing is stored, and the log lines appear all the same.
void TOptionsForm::SaveOptionsToConfig() {
  logFmt(TLogLevel::INFO, "TOptionsForm.SaveOptionsToConfig");
  if (TConfig* config = GetConfig()) {
    TConfig& c = *config;
    // Written even when it is -1; loading then selects no preset again, which filters nothing.
    c.writeInt64(kSection, "defaultMimeTypesFilter", ComboBoxMimeFilter->currentIndex());
    c.writeValue(kSection, "customMimeTypesFilter", customFilter);
    saveBool(c, "autoAddBadBlocks", CheckBoxAutoAddBadBlks);
    saveBool(c, "autoSkipBadBlocks", CheckBoxAutoSkipBadBlks);
    saveBool(c, "fastSkipBadBlocks", CheckBoxFastSkipBadBlks);
    saveBool(c, "expertMode", CheckBoxExpert);
    saveBool(c, "autoRemoveEmptyFolders", CheckBoxAutoRemFolders);
    // Without a selection there is no name to write, so the stored entry keeps its old value. The
    // wipe method and the compression type below follow the same rule.
    if (const int i = ComboBoxSkipUsedAllocBlks->currentIndex(); i >= 0 && i <= skipUsedAuto)
      c.writeValue(kSection, "skipUsedAllocBlocks", LowerCase(SkipUsedBlocksName(i)));
    saveBool(c, "autoRename", CheckBoxAutoRename);
    saveBool(c, "detDelInLostFileScan", CheckBoxDetDel);
    saveBool(c, "onlyRootItemsLostFileScan", CheckBoxOnlyRootItems);
    saveBool(c, "ignoreAllErrors", CheckBoxIgnoreAll);
    saveBool(c, "resumeEnable", CheckBoxEnableResume);
    c.writeValue(kSection, "resumeStoragePath", ss(EditResumeStoragePath->text()));
    // Stored in bytes although the control counts megabytes; loading divides by the same factor,
    // so a saved limit returns unchanged.
    c.writeInt64(kSection, "resumeStorageSizeLimit", getResumeStorageSizeLimit());
    saveBool(c, "resumeLowMemMode", CheckBoxLowMemMode);
    saveBool(c, "resumeAskDeleteOldSessions", CheckAskDeleteResumeData);
    saveBool(c, "autoblockOffsetDetection", CheckBoxAutoOffset);
    saveBool(c, "lostVolumeScanQuick", CheckBoxLostVolumeScanQuick);
    c.writeInt64(kSection, "scanBurstSize", getScanBurstSize());
    c.writeInt64(kSection, "MaxLostFileSize", SpinEditMaxLostFileSize->value());
    c.writeInt64(kSection, "MinLostFileSize", SpinEditMinLostFileSize->value());
    saveBool(c, "autoConcatBrokenVideoStreams", CheckBoxConcatVideoPieces);
    if (const int i = ComboBoxWipeMethod->currentIndex(); i >= 0 && i <= 2) c.writeInt64(kSection, "wipeMethod", i);
    saveBool(c, "createWipeReport", CheckBoxCreateWipeReport);
    if (const int i = ComboBoxComprType->currentIndex(); i >= 0 && i <= 1) c.writeInt64(kSection, "imageComprType", i);
    saveBool(c, "imageCreateMD5", CheckBoxMD5);
    saveBool(c, "DBenabled", CheckBoxUseDB);
    c.writeValue(kSection, "DBfolder", ss(EditDBFolder->text()));
  }
  logFmt(TLogLevel::INFO, "TOptionsForm.SaveOptionsToConfig: DONE");
}

// Carries the controls' state into the engine, whether or not it has been saved. A combo box
// without a valid selection leaves its engine value alone, while check boxes always set theirs.
// The options without a control come from the configuration at the end.
void TOptionsForm::ApplyOptionsToEngine() {
  logFmt(TLogLevel::INFO, "TOptionsForm.ApplyOptionsToEngine");
  if (!recoveryEngine) {
    logFmt(TLogLevel::ERROR, "TOptionsForm.ApplyOptionsToEngine - recoveryEngine not set!");
    return;
  }
  TRecovery& e = *recoveryEngine;
  e.FMimeFilter = GetMimeFilterExpression(ComboBoxMimeFilter->currentIndex(), customFilter);
  // The offsets belong to the disk they were shown for: a disk selected
  // since then keeps its own range until the dialog shows it.
  if (TDisk* disk = sourceDisk(); disk && selectedDisk(disk) == scanRegionDisk_) {
    const int64_t start = SpinEditStart->value();
    const int64_t stop = SpinEditStop->value();
    // A reversed range is not handed over: with start 500 and stop 100 the engine keeps the range
    // it had. Equal offsets are accepted.
    if (start >= 0 && start <= stop) e.FScanParams->setScanRangeOfs(disk, start, stop);
  }
  {
    // The engine copies these bits into a disk only when it selects one; the
    // dialog is opened with a disk chosen (from its bad-block button too), and
    // a switch changed there must act on that disk's next reads. Only a
    // changed one: a job may have set a switch of its own for its run (the
    // surface scan adds every bad block it meets).
    TDisk* chosen = sourceDisk() ? selectedDisk(sourceDisk()) : nullptr;
    // Pairs each check box with its engine option and, through a pointer to member, with the
    // matching switch of the disk, so one loop keeps both in step.
    const struct {
      QCheckBox* box;
      TRecoveryOptions bit;
      bool TDisk::*sw;
    } switches[] = {
        {CheckBoxAutoAddBadBlks, TRecoveryOption::autoAddBadBlocks, &TDisk::AutoAddBadBlocks},
        {CheckBoxAutoSkipBadBlks, TRecoveryOption::autoSkipBadBlocks, &TDisk::AutoSkipBadBlocks},
        {CheckBoxFastSkipBadBlks, TRecoveryOption::fastSkipBadBlocks, &TDisk::FastBadBlockSkipping},
    };
    for (const auto& s : switches) {
      const bool on = s.box->isChecked();
      // Must come before setOption: the engine's bit still holds the old state here, and comparing
      // afterwards would never find a change.
      if (chosen && e.hasOption(s.bit) != on) SetBadBlockSwitch(chosen, s.sw, on);
      e.setOption(on, s.bit);
    }
  }
  if (const int i = ComboBoxSkipUsedAllocBlks->currentIndex(); i >= 0 && i <= skipUsedAuto)
    e.FScanParams->skipUsedBlocks = i;
  e.setOption(CheckBoxAutoRename->isChecked(), TRecoveryOption::autoRename);
  e.setOption(CheckBoxDetDel->isChecked(), TRecoveryOption::detDelInLostFileScan);
  e.setOption(CheckBoxOnlyRootItems->isChecked(), TRecoveryOption::onlyRootItemsLostFileScan);
  e.setOption(CheckBoxIgnoreAll->isChecked(), TRecoveryOption::ignoreAllErrors);
  // Items 0 to 6 are cast straight to TLogLevel, so their order must follow that enumeration.
  if (const int level = ComboBoxLogLevel->currentIndex(); level >= 0 && level <= 6)
    if (TLogger* logger = GetLogger()) logger->setLogLevel(static_cast<TLogLevel>(level));
  e.setResumeOptions(CheckBoxEnableResume->isChecked(), CheckBoxLowMemMode->isChecked(),
                     {getResumeStorageSizeLimit(), ss(EditResumeStoragePath->text()),
                      CheckAskDeleteResumeData->isChecked()});
  e.setOption(CheckBoxAutoOffset->isChecked(), TRecoveryOption::autoblockoffsetDetection);
  e.setOption(CheckBoxLostVolumeScanQuick->isChecked(), TRecoveryOption::lostVolumeScanQuick);
  // Negative sizes become 0, the same rule loadSize applies to stored ones.
  e.FScanParams->MaxLostFileSize = std::max<int64_t>(0, SpinEditMaxLostFileSize->value());
  e.FScanParams->MinLostFileSize = std::max<int64_t>(0, SpinEditMinLostFileSize->value());
  e.setOption(CheckBoxConcatVideoPieces->isChecked(), TRecoveryOption::autoConcatBrokenVideoStreams);
  // One control serves both jobs: scanning and wiping get the same burst size.
  e.FScanParams->ScanBurstSize = getScanBurstSize();
  e.FWipeParams->burstSize = getScanBurstSize();
  e.setOption(CheckBoxAutoRemFolders->isChecked(), TRecoveryOption::autoRemoveEmptyFolders);
  if (const int i = ComboBoxWipeMethod->currentIndex(); i >= 0 && i <= 2) e.FWipeParams->wipeMethod = i;
  e.FWipeParams->createReport = CheckBoxCreateWipeReport->isChecked();
  if (const int i = ComboBoxComprType->currentIndex(); i >= 0 && i <= 1) e.FImageParams->compressionType = i;
  e.FImageParams->md5 = CheckBoxMD5->isChecked();
  // With the key missing, the default is the bit's present state, so setOption writes back what
  // was there.
  for (const ApplyTimeKey& k : kApplyTimeKeys) e.setOption(ConfigReadBool(kSection, k.key, e.hasOption(k.bit)), k.bit);
  logFmt(TLogLevel::INFO, "TOptionsForm.ApplyOptionsToEngine: done");
}

// Does nothing when the box already has the wanted state, so the engine and the configuration are
// left alone. After a change every setting in the dialog is applied and stored, not just this one.
void TOptionsForm::setAskDeleteResumeData(bool ask) {
  if (CheckAskDeleteResumeData->isChecked() == ask) return;
  CheckAskDeleteResumeData->setChecked(ask);
  // Outside a showing the level box and the scan region still hold what the
  // last showing displayed; the debug menu may have changed the level since,
  // and selecting a disk again made its range whole. This hand-over is not
  // the user's choice of either.
  if (!isVisible()) {
    // Both refreshes have to precede ApplyOptionsToEngine, which reads the level box and the
    // offset edits.
    UpdateLoggingPage();
    LoadScanRegionFromEngine();
  }
  ApplyOptionsToEngine();
  SaveOptionsToConfig();
}

}  // namespace vantrel
