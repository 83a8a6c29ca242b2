// The NTFS lost-file search: every INDX block, FILE record and boot sector on
// the disk, wherever it lies. Folders are pooled as full records, files as
// small ones, keyed by their own and their parent's MFT numbers. A run of
// system records from "$MFT" to the root folder gives the volume's start
// (the $MFT record's position less its first cluster), and the volume is
// mounted there by trying cluster sizes; a boot sector mounts its volume.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "disk/ranges.h"
#include "engine/recovery.h"
#include "engine/recoveryoptions.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsindex.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsruns.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {

namespace {

constexpr uint32_t kMaxStructureSize = 65536;
constexpr int64_t kLastSystemMftNo = 16;
// The record header's flag of a record in use (its flags lie in the first sector, before any fixup).
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint64_t kHasItemsFlags = flag_fsoriginal | flag_addedToGUI | flag_hasItems;

// The parse of a record found on the disk: every attribute, and the folder index.
constexpr int32_t kFirstParseMode = pmAttributes;
constexpr int32_t kPoolParseMode = pmIndexRoot | pmAttributes;

// A base record without a file name that still holds a file: its times, and
// its data or an attribute list whose extension records may hold the rest.
bool isNamelessFile(TFileRecord& r) {
  if (r.fileName || r.indexRoot || r.IsExtension() || r.mftNo <= kLastSystemMftNo) return false;
  if (!r.FindAttribute(atStandardInformation)) return false;
  return r.attrList != nullptr || (r.data && r.data->GetDataSize() > 0);
}

}  // namespace

TDisk* TNTFSAnalyser::lostFilesDisk() const {
  if (!engine || !engine->FDisk) return nullptr;
  TDisk* base = engine->FDisk->getBaseDisk();
  return base ? base : engine->FDisk.get();
}

void TNTFSAnalyser::FindLostFilesBegin() {
  log(TLogLevel::INFO, "FindLostFilesBegin");
  try {
    TDisk* base = lostFilesDisk();
    if (!base || base->getSize() == 0) {
      log(TLogLevel::ERROR,
          "FindLostFilesBegin: FRecovery.Disk.getFirstFilteredDisk.size=0! NTFS scan internally cancelled.");
      scanInternCanceled = true;
      return;
    }
    logFmt(TLogLevel::INFO, "FindLostFilesBegin: FRecovery.ScanDiskBlock=%d", engine->scanDiskBlock);
    releaseLostFileState();
    validMFTRecBlks = std::make_unique<TRangeCollection>();
    validMFTRecBlks->ownsRanges = true;
    resetSysFileCounter = false;
    indexPoolMFTNo = std::make_unique<THashTable64>(4);
    indexPoolMFTNo->setOwnsObjects<TRcvdIndxBlk>();
    recordPoolPMFTNo = std::make_unique<THashTable64>(4);
    recordPoolSMFTNo = std::make_unique<THashTable64>(4);
    recordPoolAMFTNo = std::make_unique<THashTable64>(4);
    try {
      scanVolume = std::make_unique<TNTFSVolume>(base, engine->FScanParams.get());
      scanVolume->setDiskOffset(0);
    } catch (const std::exception&) {
      log(TLogLevel::ERROR, "FindLostFilesBegin: fRecovery.AnalyseVolume is nil or not TNTFSVolume.");
      scanInternCanceled = true;
      return;
    }
    InternSkipUsedAllocBlocksAllowed = true;
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "FindLostFilesBegin: EXCEPTION occured: %s at address %p", std::string(e.what()),
           addressOf(this));
  }
  log(TLogLevel::INFO, "FindLostFilesBegin: done");
}

void TNTFSAnalyser::FindLostFilesScan() {
  if (!DetectAndSaveStructures(true)) DetectAndSaveBootSectors();
}

bool TNTFSAnalyser::inMountedMFT(int64_t diskOfs) const {
  if (!validMFTRecBlks || validMFTRecBlks->getCount() == 0) return false;
  TDisk* base = lostFilesDisk();
  const int64_t diskBlock = base ? std::max<int64_t>(base->getBlockSize(), 1) : 512;
  int64_t left = 0;
  return validMFTRecBlks->findRange(diskOfs / diskBlock, left) >= 0;
}

bool TNTFSAnalyser::DetectAndSaveStructures(bool withFileRecords) {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? block->getSize() : 0;
  int64_t currOfs = engine->scanDiskOfs;
  bool found = false;
  try {
    const uint8_t* start = block->data();
    int64_t pos = 0;
    int64_t remaining = engine->scanEngineBlockSize;
    // One walk over the block in 512-byte steps: an INDX block or a FILE
    // record is taken whole and the walk goes on after it.
    while (remaining > 0 && pos + 4 <= valid) {
      const uint8_t* p = start + pos;
      int64_t step = kFixupStride;
      if (std::memcmp(p, "INDX", 4) == 0 && pos + 0x24 <= valid) {
        found = true;
        step = examineIndexBlock(p, valid - pos, currOfs);
      } else if (withFileRecords && std::memcmp(p, "FILE", 4) == 0 && pos + 0x20 <= valid &&
                 ((Get16(p + 0x16) & kRecordInUse) == 0 || !inMountedMFT(currOfs))) {
        // A record in use in a mounted MFT is listed by the mount already;
        // the test is made for each record, since a volume may be mounted
        // from a record of the very block that holds the rest of its MFT. A
        // freed one is a deleted file no folder of the mount lists: it is
        // pooled as a record found anywhere else.
        found = true;
        const int64_t recSize = Get32(p + 0x1C);
        if (recSize > 0 && recSize % kFixupStride == 0 && recSize <= kMaxStructureSize) {
          step = recSize;
          if (pos + recSize <= valid)
            examineFileRecord(p, static_cast<uint32_t>(recSize), currOfs);
          else
            logFmt(TLogLevel::ERROR,
                   "DetectAndSaveFileRecords: PCheck error: afile+recordSize exceeds buf+bufsize by %d bytes; "
                   "increase PreferredBlockSize; recordSize=%d",
                   pos + recSize - valid, recSize);
        } else {
          logFmt(TLogLevel::DEBUG, "DetectAndSaveFileRecords: readRecordSize=%d @%d is invalid. Skipping rec.", recSize,
                 currOfs);
        }
      }
      pos += step;
      currOfs += step;
      remaining -= step;
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "DetectAndSaveStructures: EXCEPTION occured: %s at address: %p; currOfs=%d",
           std::string(e.what()), addressOf(this), currOfs);
    return false;
  }
  return found;
}

uint8_t* TNTFSAnalyser::detectCopy(const uint8_t* p, size_t size) {
  // Grown to the largest structure met: most scans meet records of 1 KiB and
  // index blocks of 4 KiB, never the 64 KiB a structure may span.
  if (detectBuf_.size() < size) detectBuf_.resize(size);
  std::memcpy(detectBuf_.data(), p, size);
  return detectBuf_.data();
}

int64_t TNTFSAnalyser::examineIndexBlock(const uint8_t* p, int64_t available, int64_t currOfs) {
  int64_t size = Get32(p + 0x20);
  if (size == 0 || size > kMaxStructureSize) {
    logFmt(TLogLevel::ERROR, "DetectAndSaveIndexBlocks: idxblockSize=%d is wrong, currOfs=%d. Skipping index block.",
           size, currOfs);
    return kFixupStride;
  }
  size = (size + kFixupStride - 1) / kFixupStride * kFixupStride;
  if (size > available) {
    logFmt(TLogLevel::ERROR,
           "DetectAndSaveIndexBlocks: PCheck error: idxBlock+idxBlockSize exceeds buf+bufsize by %d bytes; "
           "check PreferredAnalyseSize; IdxBlockSize=%d",
           size - available, size);
    return size;
  }
  uint8_t* buf = detectCopy(p, static_cast<size_t>(size));
  if (!ApplyFixups(buf, static_cast<uint32_t>(size))) {
    logFmt(TLogLevel::DEBUG, "DetectAndSaveIndexBlocks: index block @%d has broken fixups", currOfs);
    return size;
  }
  // A block of a system folder (the root's above all) is not pooled: its
  // entries are not read at all.
  if (TRcvdIndxBlk::FolderOf(buf, static_cast<uint32_t>(size)) <= kLastSystemMftNo) return size;
  auto blk = std::make_unique<TRcvdIndxBlk>(buf, currOfs, static_cast<uint32_t>(size));
  if (blk->rbUseful && blk->rbMftNo > kLastSystemMftNo) {
    TRcvdIndxBlk* kept = blk.release();  // the index pool owns its blocks
    indexPoolMFTNo->add(kept, kept->rbMftNo);
    if (indexPoolMFTNo->count() % 4096 == 0)
      logFmt(TLogLevel::INFO, "DetectAndSaveIndexBlocks: indexPoolMFTNo.count=%d; currOfs=%d", indexPoolMFTNo->count(),
             currOfs);
    if (onItemFound) onItemFound(this, kept);
  }
  return size;
}

void TNTFSAnalyser::examineFileRecord(const uint8_t* p, uint32_t recSize, int64_t currOfs) {
  try {
    uint8_t* buf = detectCopy(p, recSize);
    if (!ApplyFixups(buf, recSize)) {
      logFmt(TLogLevel::DEBUG, "DetectAndSaveFileRecords: record @%d has broken fixups", currOfs);
      return;
    }
    bool keep = false;
    std::unique_ptr<TFileRecord> rec =
        TFileRecord::CreateFromBuffer(buf, recSize, scanVolume.get(), kFirstParseMode, currOfs, std::move(spareRecord_));
    resetSysFileCounter = true;
    // The record's own file name where it has one (the record outlives this
    // call, whichever way it goes: pooled, or kept for the next parse).
    std::string otherName;
    const std::string& name = rec && rec->fileName ? rec->fileName->fnName : (otherName = rec ? rec->GetName() : "");
    if (!rec || !rec->GetValid()) {
      logFmt(TLogLevel::DEBUG, "DetectAndSaveFileRecords: record %s @ %d is invalid", name, currOfs);
    } else {
      keep = true;
      if (IsNTFSSystemName(name)) {
        logFmt(TLogLevel::INFO, "ntfs sysfile @%d, recSize=%d, isValid=%d, name=%s; sysfilecount=%d", currOfs, recSize,
               1, name, sysfileCount);
        resetSysFileCounter = false;
        keep = false;
        auto firstCluster = [&rec]() -> int64_t {
          TAttribute* data = rec->data;
          return FirstAllocatedLCN(data);
        };
        if (name == "$MFT") {
          sysfileCount = 0;
          const int64_t lcn = firstCluster();
          if (lcn >= 0) {
            MFTofs = currOfs;
            MFTClus = lcn;
            noteMftCopy(*rec, recSize, currOfs);
          }
        } else if (sysfileCount <= 1 && name == "$MFTMirr") {
          const int64_t lcn = firstCluster();
          if (lcn >= 0) {
            MFTMirrOfs = currOfs;
            MFTMirrClus = lcn;
            // The record right after a copy of $MFT's: the pair names the mirror.
            if (!mftCopies_.empty() && mftCopies_.back().foundAt + recSize == currOfs)
              mftCopies_.back().mirrorLcn = lcn;
          }
        } else if (sysfileCount <= 5 && name == ".") {
          keep = true;
          MFTRootOfs = currOfs;
          // The root's parse with its index root gives the cluster size.
          rec->ExtendParse(kPoolParseMode);
          if (rec->indexRoot) rebuildVolumeFromSystemRecords(*rec, recSize);
          resetSysFileCounter = true;
        }
        ++sysfileCount;
      } else if (name == "System Volume Information" || name == "MountPointManagerRemoteDatabase" ||
                 name == "tracking.log") {
        keep = false;
      }
      if (engine->hasOption(TRecoveryOption::onlyRootItemsLostFileScan) && rec->GetParentMftNo() != kRootMftNo)
        keep = false;
    }
    if (!keep) {
      spareRecord_ = std::move(rec);
    } else {
      // The record pooled is the one parsed, its index root taken in: the
      // bytes parsed again with the pool's mode come to the same record.
      std::unique_ptr<TFileRecord> full = std::move(rec);
      full->ExtendParse(kPoolParseMode);
      if (LogWanted(TLogLevel::DEBUG))
        logFmt(TLogLevel::DEBUG,
               "DetectAndSaveFileRecords: examining rec %s, MFTNo=%d, ParentMFTNo=%d, MFTofs=%d, diskOfs=%d",
               full->GetName(), full->mftNo, full->GetParentMftNo(), full->diskOffset, currOfs);
      full->status |= TRecStatus::isPoolRec;
      // An extension record is pooled under its base record's number.
      if (full->IsExtension()) {
        recordPoolAMFTNo->add(full.get(), full->BaseMftNo());
        poolRecords_.push_back(std::move(full));
      } else if (full->GetParentMftNo() <= 0 && !isNamelessFile(*full)) {
        logFmt(TLogLevel::DEBUG, "record has invalid ParentMFTNo=%d", full->GetParentMftNo());
        spareRecord_ = std::move(full);
      } else if (full->GetParentMftNo() <= 0) {
        // A freed record whose name went (the ntfs3 driver takes it out, or
        // it lies in a freed extension record): kept whole, named by its
        // number under the root's folder of orphans until its extensions
        // give it back its name at the search's end.
        full->status |= TRecStatus::isNameless;
        TFileRecord* kept = full.get();
        recordPoolSMFTNo->add(kept, kept->mftNo);
        recordPoolPMFTNo->add(kept, kRootMftNo);
        poolRecords_.push_back(std::move(full));
        logFmt(TLogLevel::DEBUG, "nameless record MFTNo=%d @%d added to the pool", kept->mftNo, currOfs);
        if (onItemFound) onItemFound(this, kept);
      } else {
        // A record with a parent has its file name: the name taken above,
        // which the index root's parse leaves as it was.
        if (name == ".") full->mftNo = kRootMftNo;
        TMinFileRecord* pooled = nullptr;
        std::unique_ptr<TMinFileRecord> owned;
        if (!full->GetIsDir()) {
          auto mini = std::make_unique<TMinFileRecord>(full->GetHasIdxRoot(), full->GetParentMftNo(), full->mftNo,
                                                       full->diskOffset, full->GetHasIdxAlloc(), false, name);
          mini->status |= TRecStatus::isPoolRec | TRecStatus::valid;
          owned = std::move(mini);
          // The small record holds all the pool needs of the parsed one.
          spareRecord_ = std::move(full);
        } else {
          owned = std::move(full);
        }
        pooled = owned.get();
        if (pooled->mftNo > 0) recordPoolSMFTNo->add(pooled, pooled->mftNo);
        if (pooled->mftNo != kRootMftNo) recordPoolPMFTNo->add(pooled, pooled->GetParentMftNo());
        poolRecords_.push_back(std::move(owned));
        if (LogWanted(TLogLevel::DEBUG)) {
          if (pooled->GetIsDir())
            logFmt(TLogLevel::DEBUG,
                   "DetectAndSaveFileRecords: rec added to pool: %s, MFTNo=%d, ParentMFTNo=%d, MFTofs=%d, diskOfs=%d",
                   pooled->GetName(), pooled->mftNo, pooled->GetParentMftNo(), pooled->diskOffset, currOfs);
          else
            logFmt(TLogLevel::DEBUG, "\"%s\" (MFTNo=%d, parentMFTNo=%d) @%d added as miniRec", pooled->GetName(),
                   pooled->mftNo, pooled->GetParentMftNo(), currOfs);
        }
        if (onItemFound) onItemFound(this, pooled);
        if (recordPoolPMFTNo->count() % 4096 == 0)
          logFmt(TLogLevel::INFO,
                 "DetectAndSaveFileRecords: recordPoolPMFTNo.count=%d, recordPoolSMFTNo.count=%d, currOfs=%d",
                 recordPoolPMFTNo->count(), recordPoolSMFTNo->count(), currOfs);
      }
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "DetectAndSaveFileRecords: EXCEPTION occured: %s at address: %p; currOfs=%d",
           std::string(e.what()), addressOf(this), currOfs);
  }
  if (resetSysFileCounter) {
    sysfileCount = 0;
    MFTofs = 0;
    MFTMirrOfs = 0;
    MFTMirrClus = 0;
    MFTRootOfs = 0;
  }
}

void TNTFSAnalyser::noteMftCopy(TFileRecord& mft, uint32_t recSize, int64_t currOfs) {
  if (mftCopies_.size() >= kMaxMftCopies || mft.IsExtension() || !mft.data || mft.data->IsResident()) return;
  MftCopy copy;
  copy.foundAt = currOfs;
  copy.recordSize = recSize;
  for (const TNtfsRun& run : mft.data->decodedRuns())
    if (run.lcn >= 0 && run.length > 0) copy.runs.push_back({run.vcn, run.length, run.lcn});
  if (!copy.runs.empty()) mftCopies_.push_back(std::move(copy));
}

int64_t TNTFSAnalyser::provenClusterSize(TFileRecord& root, uint32_t recSize) {
  TDisk* base = lostFilesDisk();
  if (!base || MFTofs <= 0 || MFTClus <= 0 || MFTClus > std::numeric_limits<int64_t>::max() / 65536) return 0;
  const int64_t diskSize = base->getSize();
  const int64_t rootIndexLcn = [&root]() -> int64_t {
    TAttribute* alloc = root.FindAttribute(atIndexAllocation, "$I30");
    return alloc && !alloc->IsResident() ? FirstAllocatedLCN(alloc) : -1;
  }();
  if (MFTMirrClus <= 0 && rootIndexLcn <= 0) return 0;
  std::vector<uint8_t> buf(std::max<uint32_t>(recSize, 4096));
  // The volume at the start this cluster size gives holds the $MFTMirr copy
  // of record 0 where the $MFTMirr runs say, and the root folder's first
  // index block where its index allocation says: a wrong size puts both
  // somewhere else.
  auto mirrorAt = [&](int64_t ofs) {
    if (ofs < 0 || ofs + recSize > diskSize || !base->read(ofs, recSize, buf.data())) return false;
    if (std::memcmp(buf.data(), "FILE", 4) != 0 || !ApplyFixups(buf.data(), recSize)) return false;
    std::unique_ptr<TFileRecord> rec = TFileRecord::CreateFromBuffer(buf.data(), recSize, scanVolume.get(), kFirstParseMode, ofs);
    return rec && rec->GetValid() && rec->GetName() == "$MFT" && FirstAllocatedLCN(rec->data) == MFTClus;
  };
  auto rootIndexAt = [&](int64_t ofs) {
    const int64_t size = 512;
    if (ofs < 0 || ofs + size > diskSize || !base->read(ofs, size, buf.data())) return false;
    return std::memcmp(buf.data(), "INDX", 4) == 0 && Get64(buf.data() + 0x10) == 0;
  };
  const int64_t idx = root.indexRoot ? root.indexRoot->indexBlockSize : 0;
  const int64_t cpb = root.indexRoot ? root.indexRoot->clustersPerBlock : 0;
  // The root's index root names a cluster size when its blocks span whole
  // clusters; that one is tried first, then every size NTFS knows.
  std::vector<int64_t> sizes;
  if (idx > 0 && cpb > 0 && isPow2InRange(static_cast<uint64_t>(idx / cpb), 512, 65536)) sizes.push_back(idx / cpb);
  for (int64_t s = 512; s <= 65536; s *= 2)
    if (sizes.empty() || s != sizes[0]) sizes.push_back(s);
  for (const int64_t bpc : sizes) {
    const int64_t volOfs = MFTofs - MFTClus * bpc;
    if (volOfs < 0) continue;
    if (MFTMirrClus > 0 && !mirrorAt(volOfs + MFTMirrClus * bpc)) continue;
    if (rootIndexLcn > 0 && !rootIndexAt(volOfs + rootIndexLcn * bpc)) continue;
    return bpc;
  }
  return 0;
}

void TNTFSAnalyser::rebuildVolumeFromSystemRecords(TFileRecord& root, uint32_t recSize) {
  TDisk* base = lostFilesDisk();
  if (!base) return;
  const int64_t bpc = provenClusterSize(root, recSize);
  if (bpc == 0) {
    // Without a proof the volume is left to its boot sectors and to the
    // index blocks of its folders.
    logFmt(TLogLevel::INFO,
           "DetectAndSaveFileRecords: no cluster size puts $MFTMirr and the root index where the system records say "
           "(MFTofs=%d, MFTClus=%d, MFTMirrClus=%d)",
           MFTofs, MFTClus, MFTMirrClus);
    return;
  }
  auto vol = std::make_unique<TNTFSVolume>(base, engine->FScanParams.get());
  logFmt(TLogLevel::INFO, "DetectAndSaveFileRecords: creating volume for reconstruction, detectvol ptr=%s, name=%s",
         Format("%p", addressOf(vol.get())), vol->Name);
  const int64_t idx = root.indexRoot->indexBlockSize > 0 ? root.indexRoot->indexBlockSize : 4096;
  const int64_t diskSize = base->getSize();
  const int64_t diskBlock = std::max<int64_t>(base->getBlockSize(), 1);
  const int64_t volOfs = MFTofs - MFTClus * bpc;
  logFmt(TLogLevel::INFO, "DetectAndSaveFileRecords: cluster size %d proven by the $MFTMirr and root index runs", bpc);
  vol->ntfsparams->PrepareParams(idx, bpc, diskSize - volOfs);
  // The records found give the record size; a record larger than 1 KiB (up
  // to 4 KiB) is what a disk of that sector size is formatted with.
  vol->ntfsparams->BytesPerFileRecord = recSize;
  vol->ntfsparams->BytesPerSectorBPB = static_cast<uint16_t>(recSize > 1024 && recSize <= 4096 ? recSize : 512);
  vol->ntfsparams->deriveRecordSizes();
  vol->setAllocBlockSize(static_cast<int32_t>(vol->ntfsparams->BytesPerClus));
  vol->ntfsparams->MetaMftStartLcn = MFTClus;
  vol->ntfsparams->MetaMftMirrorStartLcn = MFTMirrClus;
  vol->setFlag(flag_bsrebuilt, true);
  vol->setDiskOffset(volOfs);
  const bool mounted = vol->mount(true, false);
  // A volume without a label is named as the log names it; its root
  // folder (the record ".") carries that name too, never its own.
  if (vol->Name.empty() || vol->Name == "Unknown") {
    vol->Name = Format("NTFS BS rebuilt at block %d", volOfs / diskBlock);
    if (TVolumeItem* r = vol->RootItem()) r->Name = vol->Name;
  }
  logFmt(TLogLevel::INFO,
         "DetectAndSaveFileRecords: volname=%s, ptr=%s, diskOfs=%d, MFTClus=%d, calcBytesPerClus=%d, mount "
         "result=%d (1=success)",
         vol->Name, Format("%p", addressOf(vol.get())), volOfs, MFTClus, bpc, mounted ? 1 : 0);
  if (!mounted) vol->unmount();

  vol->setFlag(flag_rootEmpty, true);
  if (mounted) {
    logFmt(TLogLevel::DEBUG, "DetectAndSaveFileRecords: successfull mounted at diskOffset=%d with these parameters:",
           vol->DiskOffset);
    vol->ntfsparams->OutputValuesToLog();
    if (vol->fClusbitmapsize != 0) {
      vol->ntfsparams->TotalBytes = static_cast<int64_t>(vol->fClusbitmapsize) * 8 * vol->ntfsparams->BytesPerClus;
      logFmt(TLogLevel::INFO, "DetectAndSaveFileRecords: reconstructed volume size=%d bytes",
             vol->ntfsparams->TotalBytes);
    }
    if (TVolumeItem* r = vol->RootItem()) {
      r->setStatus(TVolumeItemStatus::LOST, true);
      vol->FreeClusBitmapAndBadClusRecord();
      if (r->addChildren(1) && r->getChildrenCount(true) > 0)
        vol->setFlag(flag_rootEmpty, false);
      else
        logFmt(TLogLevel::INFO, "DetectAndSaveFileRecords: volume \"%s\" diskofs=%d has empty root", vol->Name,
               vol->DiskOffset);
    }
  } else {
    log(TLogLevel::ERROR, "DetectAndSaveFileRecords: no valid mount parameter combination detected");
  }

  int32_t sameIndex = -1;
  TNTFSVolume* same = FindSameVolume(vol.get(), sameIndex);
  const bool hasItems = mounted && !vol->hasFlag(flag_rootEmpty);
  if (same) {
    logFmt(TLogLevel::INFO, "DetectAndSaveFileRecords: same volume \"%s\" at diskOfs=%d already exists in list.",
           same->Name, same->DiskOffset);
    const bool sameEmpty = same->hasFlag(flag_rootEmpty);
    if (hasItems && sameEmpty && !isWithEngine(same)) {
      log(TLogLevel::INFO, "DetectAndSaveFileRecords: same volume contains no root. Replacing with detectVol.");
      reconstructedVolumes.erase(reconstructedVolumes.begin() + sameIndex);
      takeOwnedVolume(same).reset();
    } else {
      logFmt(TLogLevel::INFO,
             "DetectAndSaveFileRecords: detectVol contains less information than sameVol. Freeing detectVol name=%s, "
             "ofs=%d.",
             vol->Name, vol->DiskOffset);
      return;
    }
  }
  if (hasItems) {
    logFmt(TLogLevel::INFO,
           "DetectAndSaveFileRecords: adding volume \"%s\" (rebuilt from sysfilelist) to reconstructedVolumes list",
           vol->Name);
    handToEngine(std::move(vol));
  } else {
    logFmt(TLogLevel::INFO, "DetectAndSaveFileRecords: adding volume with empty root \"%s\" diskofs=%d to reconstructedVolumes",
           vol->Name, vol->DiskOffset);
    keepVolume(std::move(vol));
  }
}

bool TNTFSAnalyser::handToEngine(std::unique_ptr<TNTFSVolume> vol) {
  TNTFSVolume* v = vol.get();
  v->setFlag(kHasItemsFlags, true);
  v->MapMFTToCollection(validMFTRecBlks.get());
  if (onItemFound) onItemFound(this, v);
  if (!engine->addVolume(fsNTFS, std::move(vol))) return false;
  reconstructedVolumes.push_back(v);
  volumesAddedToFRecovery.push_back(v);
  engine->fireItemChangedEvent(engine->getRootItem());
  return true;
}

void TNTFSAnalyser::keepVolume(std::unique_ptr<TNTFSVolume> vol) {
  reconstructedVolumes.push_back(vol.get());
  ownedVolumes_.push_back(std::move(vol));
}

TNTFSVolume* TNTFSAnalyser::FindSameVolume(TNTFSVolume* v, int32_t& index) {
  index = -1;
  if (!v || !v->ntfsparams) return nullptr;
  const TNTFSParams& a = *v->ntfsparams;
  for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
    TNTFSVolume* o = reconstructedVolumes[i];
    if (!o || o == v || !o->ntfsparams || o->DiskOffset != v->DiskOffset) continue;
    const TNTFSParams& b = *o->ntfsparams;
    // A volume rebuilt without a boot sector takes its sector size from its
    // records, and records of 1 KiB are those of 512- and 1024-byte sectors
    // alike: its sector size is no reason to tell it from one a boot sector
    // describes (mkntfs -s 1024 made the same volume twice, once from its
    // system records and once from its backup boot sector).
    const bool sectorsAgree = a.BytesPerSectorBPB == b.BytesPerSectorBPB || !a.BootSecValid || !b.BootSecValid;
    if (a.BytesPerClus == b.BytesPerClus && sectorsAgree && a.BytesPerFileRecord == b.BytesPerFileRecord &&
        a.BytesPerIndexBlock == b.BytesPerIndexBlock) {
      index = static_cast<int32_t>(i);
      return o;
    }
  }
  return nullptr;
}

bool TNTFSAnalyser::DetectAndSaveBootSectors() {
  try {
    const TDataBlock* block = engine->FDataBlock.get();
    const int64_t valid = block && block->data() ? block->getSize() : 0;
    const int64_t length = std::min<int64_t>(engine->scanEngineBlockSize, valid);
    for (int64_t pos = 0; pos + 512 <= length; pos += 512) {
      const uint8_t* sector = block->data() + pos;
      if (!IsNTFSBootSector(sector)) continue;
      // The disk is asked for only where a boot sector lies: most blocks hold none.
      TDisk* base = lostFilesDisk();
      if (!base) return false;
      const int64_t diskBlock = std::max<int64_t>(base->getBlockSize(), 1);
      const int64_t startOfs = engine->scanDiskOfs + pos;
      const int64_t bytesPerSec = Get16(sector + 0x0B);
      const int64_t bytesPerClus = bytesPerSec * sector[0x0D];
      const int64_t totalSec = static_cast<int64_t>(Get64(sector + 0x28));
      const int64_t endOfs =
          totalSec > 0 && totalSec < std::numeric_limits<int64_t>::max() / 8192 ? startOfs + totalSec * bytesPerSec - 1
                                                                                : -1;
      logFmt(TLogLevel::INFO,
             "DetectAndSaveBootSectors: NTFS bootsector found. Adding volume SN=0x%x , startOfs=%d, endOfs=%d to "
             "internal analyser list. bytesPerClus=%d, bs_totalSec=%d, bs_bytesPerSec=%d",
             Get64(sector + 0x48), startOfs, endOfs, bytesPerClus, totalSec, bytesPerSec);
      // The sector is the volume's first, or its backup in the partition's
      // last sector: the volume then starts (about) total sectors before it.
      auto volumeAt = [&](int64_t ofs) {
        auto v = std::make_unique<TNTFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
        v->setDiskOffset(ofs);
        v->Name = Format("NTFS BS at block %d", ofs / diskBlock);
        std::memcpy(v->ntfsparams->BootSector.data(), sector, 512);
        v->ntfsparams->BootSecOfs = ofs;
        v->ntfsparams->CalcParamsFromBootB();
        v->setFlag(flag_bsrebuilt, true);
        return v;
      };
      const int64_t backupStart = endOfs >= 0 ? NtfsBackupVolumeStart(engine->FDisk.get(), sector, startOfs) : -1;
      std::unique_ptr<TNTFSVolume> vol = volumeAt(startOfs);
      int32_t sameIndex = -1;
      TNTFSVolume* same = FindSameVolume(vol.get(), sameIndex);
      bool mountedHere = false;
      if (!same && backupStart >= 0) {
        std::unique_ptr<TNTFSVolume> backupOf = volumeAt(backupStart);
        same = FindSameVolume(backupOf.get(), sameIndex);
        if (!same) {
          vol->fOnScanDisk = true;
          mountedHere = vol->mount(true, false);
          if (!mountedHere) {
            vol = std::move(backupOf);
            logFmt(TLogLevel::INFO, "DetectAndSaveBootSectors: bootsector at %d taken as the backup of a volume at %d",
                   startOfs, backupStart);
          }
        }
      }
      if (same) {
        logFmt(TLogLevel::INFO, "DetectAndSaveBootSectors: same volume at %d (name: \"%s\") already exists in list",
               same->DiskOffset, same->Name);
        continue;
      }
      vol->fOnScanDisk = true;
      if (mountedHere || vol->mount(true, false)) {
        // A volume without a label keeps the name of where it was found; so
        // does its root folder, which the mount named after the label.
        if (vol->Name.empty() || vol->Name == "Unknown") {
          vol->Name = Format("NTFS BS at block %d", vol->DiskOffset / diskBlock);
          if (TVolumeItem* r = vol->RootItem(); r && (r->Name.empty() || r->Name == kNtfsUnlabelledRootName))
            r->Name = vol->Name;
        }
        bool rootEmpty = true;
        if (onItemFound) onItemFound(this, vol.get());
        TVolumeItem* r = vol->RootItem();
        if (r && r->addChildren(1) && r->getChildrenCount(true) > 0) rootEmpty = false;
        const std::string name = vol->Name;
        if (rootEmpty) {
          vol->setFlag(flag_rootEmpty, true);
          keepVolume(std::move(vol));
        } else {
          handToEngine(std::move(vol));
        }
        logFmt(TLogLevel::INFO, "DetectAndSaveBootSectors: volume at %d successfully mounted: name=%s, rootEmpty=%d",
               startOfs, name, rootEmpty ? 1 : 0);
      } else {
        logFmt(TLogLevel::ERROR, "DetectAndSaveBootSectors: volume at %d could not be mounted", startOfs);
        keepVolume(std::move(vol));
      }
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "DetectAndSaveBootSectors: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
  return false;
}

void TNTFSAnalyser::releaseLostFileState() {
  spareRecord_.reset();
  mountedFolders_.clear();
  indexPoolMFTNo.reset();
  recordPoolPMFTNo.reset();
  recordPoolSMFTNo.reset();
  recordPoolAMFTNo.reset();
  poolRecords_.clear();
  mftCopies_.clear();
  validMFTRecBlks.reset();
  scanVolume.reset();
  reconstructedVolumes.clear();
  volumesAddedToFRecovery.clear();
  ownedVolumes_.clear();
}

}  // namespace vantrel
