// What the engine relies on from the file-system readers, the raw signature
// scan and the RAID/ZFS layer, which live above the engine and reach it only
// through the class tables of engine/filesystems.h:
//
// - Each reader's registration routine (handed to SetReaderRegistration by
//   main()) enters its volume class and analyser class under its kind and
//   logs its own DEBUG line; the FAT reader also appends
//   "FAT_HIGHCLUSRECONSTRUCTED" to the item-status names.
// - Volume classes derive from TVolume and are made with (disk, scan
//   parameters, engine); analyser classes derive from TAbstractAnalyser (the
//   ZFS analyser from TCommonAnalyser) and set their own fileSystemKind.
// - Resumable state: FAT, exFAT and ReFS keep it in every scan type, NTFS in
//   lost-files scans only; the others keep none.
// - The raw analyser derives from TRawAnalyserBase, registers under fsRaw and
//   is made once by the engine, which owns it.
// - Reader options read from the parameters' copy of the engine options:
//   TRecoveryOption::detDelInLostFileScan and DisableFATReverseLookupTable
//   (FAT), onlyRootItemsLostFileScan (NTFS), autoConcatBrokenVideoStreams,
//   rawSizeCheck1/2, textStreamAnalyser and textKeywordFilter (raw scan).
// - Record objects that analysers report through their item-found event and
//   that are no items, volumes or disks tell the scan's count what they are
//   through TFoundRecord: a FAT directory record, an NTFS index block and an
//   ext inode count as folders, an NTFS file record as a file.
#pragma once

namespace vantrel {

enum class TFoundRecordKind { folder, file };

class TFoundRecord {
 public:
  virtual ~TFoundRecord() = default;
  virtual TFoundRecordKind foundRecordKind() const = 0;
};

}  // namespace vantrel
