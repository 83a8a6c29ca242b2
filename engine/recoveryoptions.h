// The engine's option set: 64 bits, each a switch that the options dialog, the
// main window or a scenario sets and that jobs, readers and analysers read from
// the copy their parameter object carries.
#pragma once

#include <cstdint>

namespace vantrel {

using TRecoveryOptions = int64_t;

// The bits; the names are the configuration keys where a key sets the bit.
struct TRecoveryOption {
  // Lost-volume scans cover only the unpartitioned areas.
  static constexpr TRecoveryOptions lostVolumeScanQuick = 0x1;
  // The FAT reader also detects deleted entries in a lost-files scan.
  static constexpr TRecoveryOptions detDelInLostFileScan = 0x2;
  static constexpr TRecoveryOptions autoRemoveEmptyFolders = 0x4;
  // An existing target file gets a new name.
  static constexpr TRecoveryOptions autoRename = 0x8;
  // Section "save": compare the total size with the free space first.
  static constexpr TRecoveryOptions checkDiskFullOnSave = 0x10;
  static constexpr TRecoveryOptions ignoreAllErrors = 0x20;
  // Set while an item is saved into the temporary folder to be opened:
  // existing files are overwritten without asking.
  static constexpr TRecoveryOptions overwriteSilently = 0x40;
  static constexpr TRecoveryOptions autoblockoffsetDetection = 0x80;
  // Section "save": jobs first compute the total size for exact progress.
  static constexpr TRecoveryOptions useOverallSize = 0x100;
  // The raw analyser's two size checks (no key; never switched off).
  static constexpr TRecoveryOptions rawSizeCheck1 = 0x200;
  static constexpr TRecoveryOptions rawSizeCheck2 = 0x400;
  // Copied into the source disk's bad-block switches.
  static constexpr TRecoveryOptions fastSkipBadBlocks = 0x800;
  static constexpr TRecoveryOptions autoAddBadBlocks = 0x1000;
  static constexpr TRecoveryOptions autoSkipBadBlocks = 0x2000;
  static constexpr TRecoveryOptions CheckDiskFreeImageCreation = 0x4000;
  static constexpr TRecoveryOptions CheckDiskFreeImageRestore = 0x8000;
  // The raw analyser adds its text stream analyser (nothing sets it today).
  static constexpr TRecoveryOptions textStreamAnalyser = 0x10000;
  // The text stream analyser accepts only text holding a word of the engine's keyword list.
  static constexpr TRecoveryOptions textKeywordFilter = 0x20000;
  // The item search matches approximately.
  static constexpr TRecoveryOptions fuzzySearch = 0x40000;
  static constexpr TRecoveryOptions autoConcatBrokenVideoStreams = 0x80000;
  static constexpr TRecoveryOptions onlyRootItemsLostFileScan = 0x100000;
  static constexpr TRecoveryOptions DisableFATReverseLookupTable = 0x400000;
  static constexpr TRecoveryOptions UseSigMatcherInRawAnalyser = 0x800000;
  static constexpr TRecoveryOptions resumeEnable = 0x4000000;
  static constexpr TRecoveryOptions resumeLowMemMode = 0x8000000;
  static constexpr TRecoveryOptions resumeAskDeleteOldSessions = 0x10000000;

  // The set a new engine starts with (the signature-matcher bit then follows
  // the raw analyser's own switch).
  static constexpr TRecoveryOptions defaults = detDelInLostFileScan | autoRename | ignoreAllErrors | useOverallSize |
                                               rawSizeCheck1 | rawSizeCheck2 | autoAddBadBlocks |
                                               autoSkipBadBlocks | UseSigMatcherInRawAnalyser |
                                               resumeAskDeleteOldSessions;
};

}  // namespace vantrel
