// The end of the NTFS lost-file search. Records written without their own
// number (the Linux ntfs3 driver's) first take the one their place in an MFT
// gives, where a copy of $MFT's record and the records' links prove that
// MFT's place. Volumes that neither a boot sector nor a run of system
// records gave are inferred from the INDX blocks of
// folders: a block at virtual cluster 0 lies at the volume's start plus the
// first cluster of the folder's index allocation times the cluster size, so
// each cluster size is tried until the folder's record reads back with its
// index through a volume at that start. Every volume then gets a root and
// the record pools, the pooled records are linked to their folders and
// volumes (a record whose parent folder was never found hangs under a
// virtual folder "MFT <number>"), and the volumes with items go to the
// engine; the others are dropped.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/containerstreams.h"
#include "engine/scandatamanager.h"
#include "foundation/bytes.h"
#include "foundation/streamforms.h"
#include "disk/ranges.h"
#include "engine/recovery.h"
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

constexpr int64_t kThrottleSeconds = 10;
constexpr int64_t kDumpedRecords = 64;
// The parse of a test record: index root and allocation (the allocation
// counts as read when its body began with "INDX" and its blocks parsed).
constexpr int32_t kTestRecordMode = 15;
constexpr TRecStatusFlags kVirtualParentStatus = TRecStatus::valid | TRecStatus::reachableFromRoot |
                                                 TRecStatus::isPoolRec | TRecStatus::isVirtualParent |
                                                 TRecStatus::isDir;
constexpr uint64_t kInferredVolumeFlags = flag_fsreconstructed | flag_hasItems | flag_recordPoolVolume;

bool reachable(const TMinFileRecord* r) { return (r->status & TRecStatus::reachableFromRoot) != 0; }

// Every value of one key, in table order: the walks below change the pools
// (virtual parents) and look up the same table again while they run.
std::vector<TMinFileRecord*> valuesOf(THashTable64& table, int64_t key) {
  std::vector<TMinFileRecord*> out;
  const int64_t saved = table.cursor();
  for (void* v = table.findFirst(key); v; v = table.findNext(key)) out.push_back(static_cast<TMinFileRecord*>(v));
  table.setCursor(saved);
  return out;
}

std::vector<std::pair<int64_t, void*>> entriesOf(THashTable64& table) {
  std::vector<std::pair<int64_t, void*>> out;
  out.reserve(static_cast<size_t>(table.count()));
  int64_t key = 0;
  for (void* v = table.first(key); v; v = table.next(key)) out.push_back({key, v});
  return out;
}

// The first cluster of a folder record's $I30 index allocation; -1 when it has none that decodes.
int64_t indexAllocationLcn(TFileRecord& rec) {
  if (!rec.indexRoot || !rec.indexRoot->IsLargeIndex()) return -1;
  TAttribute* alloc = rec.FindAttribute(atIndexAllocation, "$I30");
  if (!alloc || alloc->IsResident()) return -1;
  return FirstAllocatedLCN(alloc);
}

// Takes record r out of pool, where it was added under key (a pool may
// hold several records under one key).
void unpool(THashTable64& pool, int64_t key, const void* r) {
  for (void* v = pool.findFirst(key); v; v = pool.findNext(key))
    if (v == r) {
      pool.removeCurrent();
      return;
    }
}

}  // namespace

TNTFSVolume* TNTFSAnalyser::volumeAt(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(reconstructedVolumes.size())) return nullptr;
  return reconstructedVolumes[static_cast<size_t>(index)];
}

uint32_t TNTFSAnalyser::storedVolumeId(const void* v) const {
  if (!v) return 0;
  uint32_t id = 0;
  for (const TNTFSVolume* r : reconstructedVolumes) {
    if (!r) continue;
    ++id;
    if (r == v) return id;
  }
  return 0;
}

TNTFSVolume* TNTFSAnalyser::storedVolume(uint32_t id) const {
  return id == 0 ? nullptr : volumeAt(static_cast<int64_t>(id) - 1);
}

bool TNTFSAnalyser::isWithEngine(const TNTFSVolume* v) const {
  return std::find(volumesAddedToFRecovery.begin(), volumesAddedToFRecovery.end(), v) != volumesAddedToFRecovery.end();
}

std::unique_ptr<TNTFSVolume> TNTFSAnalyser::takeOwnedVolume(TNTFSVolume* v) {
  for (auto it = ownedVolumes_.begin(); it != ownedVolumes_.end(); ++it)
    if (it->get() == v) {
      std::unique_ptr<TNTFSVolume> out = std::move(*it);
      ownedVolumes_.erase(it);
      return out;
    }
  return nullptr;
}

void TNTFSAnalyser::FindLostFilesEnd() {
  try {
    logFmt(TLogLevel::INFO,
           "FindLostFilesEnd: reconstructedVolumes.size=%d; indexPoolMFTNo.count=%d, recordPoolPMFTNo.count=%d, "
           "recordPoolSMFTNo.count=%d",
           reconstructedVolumes.size(), indexPoolMFTNo ? indexPoolMFTNo->count() : 0,
           recordPoolPMFTNo ? recordPoolPMFTNo->count() : 0, recordPoolSMFTNo ? recordPoolSMFTNo->count() : 0);
    if (TNTFSVolume* a = analysedVolume()) DumpLostFilesScanVars(a->fAnalyserLog);
    engine->fireProgressEvent(true, -1);
    if (recordPoolPMFTNo && recordPoolPMFTNo->count() > 0) {
      NumberRecordsByTheirPlace();
      RebuildNamelessRecords();
      ReconstructVolOfs();
      logFmt(TLogLevel::INFO,
             "FindLostFilesEnd: reconstructedVolumes.size=%d; indexPoolMFTNo.count=%d, recordPoolPMFTNo.count=%d, "
             "recordPoolSMFTNo.count=%d",
             reconstructedVolumes.size(), indexPoolMFTNo ? indexPoolMFTNo->count() : 0, recordPoolPMFTNo->count(),
             recordPoolSMFTNo->count());
      FreeIndexPool();
      {
        // Volumes handed over during the scan are on show: their trees change under the lock.
        auto lock = engine->lockTree();
        PrepareVolumes();
      }
      FindOrphanedItems();
      // The pooled folders read their indexes through their own volume from
      // now on (the search's whole-disk volume goes); those without a volume
      // take the volume that lists them.
      for (const auto& owned : poolRecords_)
        if (auto* full = dynamic_cast<TFileRecord*>(owned.get())) full->SetVolume(volumeAt(full->volIdx));

      bool first = true;
      bool poolsHandedOver = false;
      for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
        TNTFSVolume* v = reconstructedVolumes[i];
        if (!v) continue;
        logFmt(TLogLevel::INFO, "FindLostFilesEnd: volume \"%s\", diskOffset=%d, condition=0x%x, BytesPerClus=%d",
               v->Name, v->DiskOffset, v->flags, v->ntfsparams->BytesPerClus);
        if (TVolumeItem* root = v->RootItem(); root && !v->hasFlag(flag_addedToGUI) && !v->hasFlag(flag_fsoriginal)) {
          if (root->children.count() == 0) root->addChildren(0);
          if (root->children.count() > 0) {
            v->setFlag(flag_hasItems, true);
          } else {
            logFmt(TLogLevel::INFO, "FindLostFilesEnd: volume \"%s\" at diskofs=%d is empty", v->Name, v->DiskOffset);
            v->setFlag(flag_hasItems, false);
          }
        }
        if (v->hasFlag(flag_hasItems)) {
          if (!isWithEngine(v)) {
            v->setFlag(flag_addedToGUI, true);
            logFmt(TLogLevel::INFO, "FindLostFilesEnd: adding volume \"%s\" to GUI", v->Name);
            std::unique_ptr<TNTFSVolume> owned = takeOwnedVolume(v);
            if (!owned || !engine->addVolume(fsNTFS, std::move(owned))) {
              // The engine refused it and freed it: it takes nothing over.
              reconstructedVolumes[i] = nullptr;
              continue;
            }
            volumesAddedToFRecovery.push_back(v);
          }
          if (!v->fHasToFreeRecordPools && first) {
            v->fHasToFreeRecordPools = true;
            poolsHandedOver = true;
          }
          first = false;
        } else {
          logFmt(TLogLevel::INFO, "FindLostFilesEnd: freeing volume \"%s\"", v->Name);
          if (v->fHasToFreeRecordPools) {
            first = true;
            v->fHasToFreeRecordPools = false;
          }
          std::unique_ptr<TNTFSVolume> owned = takeOwnedVolume(v);
          reconstructedVolumes[i] = nullptr;
          // A volume the engine already holds stays the engine's.
          owned.reset();
        }
      }
      if (poolsHandedOver) {
        // The volume that frees the pools owns the records from now on.
        for (auto& owned : poolRecords_) (void)owned.release();
        poolRecords_.clear();
        (void)recordPoolPMFTNo.release();
        (void)recordPoolSMFTNo.release();
        (void)recordPoolAMFTNo.release();
      } else {
        // No volume took the pools: the volumes still listing them forget them before they go.
        for (TNTFSVolume* v : reconstructedVolumes)
          if (v) {
            (void)v->recordPoolPMFTNo.release();
            (void)v->recordPoolSMFTNo.release();
            (void)v->recordPoolAMFTNo.release();
          }
      }
      engine->fireItemChangedEvent(engine->getRootItem());
    } else {
      log(TLogLevel::INFO, "FindLostFilesEnd: recordPoolPMFTNo.Count=0. There are no NTFS structures to reconstruct!");
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "FindLostFilesEnd: EXCEPTION  occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
  log(TLogLevel::DEBUG, "FindLostFilesEnd: freeing memory");
  releaseLostFileState();
}

namespace {

// The records the system uses (the MFT's own extension records among them):
// never pooled as files.
constexpr int64_t kLastSystemRecord = 16;

// The MFT number the record at a disk offset has in the MFT of a copy of
// record 0, for a volume at volOfs with clusters of bpc bytes; -1 when the
// offset lies in none of the MFT's runs or not where a record begins.
int64_t numberInMft(const TNTFSAnalyser::MftCopy& copy, int64_t volOfs, int64_t bpc, int64_t diskOfs) {
  if (diskOfs < volOfs || copy.recordSize == 0) return -1;
  const int64_t inVolume = diskOfs - volOfs;
  for (const auto& [vcn, length, lcn] : copy.runs) {
    if (lcn > inVolume / bpc) continue;
    const int64_t into = inVolume - lcn * bpc;
    if (into / bpc >= length) continue;
    if (vcn < 0 || vcn > (std::numeric_limits<int64_t>::max() - into) / bpc) return -1;
    const int64_t byteInMft = vcn * bpc + into;
    return byteInMft % copy.recordSize == 0 ? byteInMft / copy.recordSize : -1;
  }
  return -1;
}

}  // namespace

// A record the ntfs3 driver wrote is found on the disk without its number,
// and nothing in it names the number: a folder so found lists none of the
// files that name it as their parent, and a file its folder's index lists
// comes back a second time from the pool. The copy of record 0 in the
// mirror (or in the MFT) gives the MFT's runs; where the volume starts and
// its cluster size are not known without a boot sector, so each start the
// copy allows (it lies at the MFT's first cluster or at the mirror's) is
// tried with each cluster size, and the one under which the most records
// name another one found at its place (a file its folder as parent, an
// extension record its base record) wins. Nothing is numbered when no
// placement links any record, or when two link as many: records that carry
// their number, and those of a mounted MFT, are left as they are.
void TNTFSAnalyser::NumberRecordsByTheirPlace() {
  TDisk* base = lostFilesDisk();
  if (mftCopies_.empty() || !base || !recordPoolSMFTNo) return;
  auto inMountedVolume = [this](int64_t diskOfs) {
    for (TNTFSVolume* v : reconstructedVolumes)
      if (v && v->fMFTRecord && v->MftNoAtDiskOffset(diskOfs) >= 0) return true;
    return false;
  };
  // The records without a number, in disk order: the files and folders of
  // the parent pool, the extension records of the base pool.
  std::vector<TMinFileRecord*> found;
  for (const auto& [key, value] : entriesOf(*recordPoolPMFTNo)) {
    auto* r = static_cast<TMinFileRecord*>(value);
    if (r->mftNo == 0 && r->diskOffset >= 0 && !inMountedVolume(r->diskOffset)) found.push_back(r);
  }
  if (recordPoolAMFTNo)
    for (const auto& [key, value] : entriesOf(*recordPoolAMFTNo)) {
      auto* r = static_cast<TMinFileRecord*>(value);
      if (r->mftNo == 0 && r->diskOffset >= 0 && !inMountedVolume(r->diskOffset)) found.push_back(r);
    }
  if (found.empty()) return;
  std::sort(found.begin(), found.end(),
            [](const TMinFileRecord* a, const TMinFileRecord* b) {
              return a->diskOffset != b->diskOffset ? a->diskOffset < b->diskOffset : std::less<>()(a, b);
            });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  const int64_t diskSize = base->getSize();
  const int64_t diskBlock = std::max<int64_t>(base->getBlockSize(), 1);

  // Each record still without a number that lies where a record of the MFT
  // begins, with the number it has there.
  auto placed = [&](const MftCopy& copy, int64_t volOfs, int64_t bpc) {
    std::vector<std::pair<TMinFileRecord*, int64_t>> out;
    for (const auto& [vcn, length, lcn] : copy.runs) {
      if (lcn > (diskSize - volOfs) / bpc) continue;
      const int64_t from = volOfs + lcn * bpc;
      const int64_t to = length > (diskSize - from) / bpc ? diskSize : from + length * bpc;
      auto it = std::lower_bound(found.begin(), found.end(), from,
                                 [](const TMinFileRecord* r, int64_t ofs) { return r->diskOffset < ofs; });
      for (; it != found.end() && (*it)->diskOffset < to; ++it) {
        if ((*it)->mftNo != 0) continue;
        const int64_t n = numberInMft(copy, volOfs, bpc, (*it)->diskOffset);
        if (n > kLastSystemRecord) out.emplace_back(*it, n);
      }
    }
    return out;
  };
  // How many of those name another one at the number it has there.
  auto links = [](const std::vector<std::pair<TMinFileRecord*, int64_t>>& at) {
    std::unordered_map<int64_t, TMinFileRecord*> byNumber;
    for (const auto& [r, n] : at)
      if (!dynamic_cast<TFileRecord*>(r) || !static_cast<TFileRecord*>(r)->IsExtension()) byNumber.emplace(n, r);
    int64_t count = 0;
    for (const auto& [r, n] : at) {
      auto* full = dynamic_cast<TFileRecord*>(r);
      if (full && full->IsExtension()) {
        auto it = byNumber.find(full->BaseMftNo());
        count += it != byNumber.end() && it->second != r;
      } else if (const int64_t parent = r->GetParentMftNo(); parent > kLastSystemRecord) {
        auto it = byNumber.find(parent);
        count += it != byNumber.end() && it->second != r && it->second->GetIsDir();
      }
    }
    return count;
  };

  // Where a cluster holds more than four records, ntfs-3g and the ntfs3
  // driver keep a whole cluster of them in $MFTMirr: copies of the first
  // ordinary records too, found on the disk beside their MFT's own and, from
  // the ntfs3 driver, without their number (a folder among them would be
  // listed a second time with all its files, each file twice). Each record
  // without a number at the place of one in the mirror is the copy of that
  // record: left out where the MFT's own was found, else it stands in for
  // it under that number. Returns how many were left out.
  auto dropMirrorCopies = [&](const MftCopy& copy, int64_t volOfs, int64_t bpc,
                              const std::vector<TMinFileRecord*>& records,
                              const std::unordered_set<int64_t>& inMft) -> int64_t {
    if (copy.mirrorLcn < 0 || copy.recordSize == 0 || copy.mirrorLcn > (diskSize - volOfs) / bpc) return 0;
    const int64_t from = volOfs + copy.mirrorLcn * bpc;
    const int64_t to = from + std::max<int64_t>(bpc, 4 * static_cast<int64_t>(copy.recordSize));
    int64_t dropped = 0;
    auto it = std::lower_bound(records.begin(), records.end(), from,
                               [](const TMinFileRecord* r, int64_t ofs) { return r->diskOffset < ofs; });
    for (; it != records.end() && (*it)->diskOffset < to; ++it) {
      TMinFileRecord* r = *it;
      if (r->mftNo != 0 || (r->diskOffset - from) % copy.recordSize != 0) continue;
      const int64_t n = (r->diskOffset - from) / copy.recordSize;
      if (n <= kLastSystemRecord) continue;
      auto* full = dynamic_cast<TFileRecord*>(r);
      const bool extension = full && full->IsExtension();
      if (!inMft.count(n)) {
        if (!extension) {
          if (r->status & TRecStatus::isNameless) unpool(*recordPoolSMFTNo, 0, r);
          recordPoolSMFTNo->add(r, n);
        }
        r->mftNo = n;
        continue;
      }
      if (extension) {
        if (recordPoolAMFTNo) unpool(*recordPoolAMFTNo, full->BaseMftNo(), r);
      } else if (r->status & TRecStatus::isNameless) {
        unpool(*recordPoolSMFTNo, 0, r);
        unpool(*recordPoolPMFTNo, kRootMftNo, r);
      } else {
        unpool(*recordPoolPMFTNo, r->GetParentMftNo(), r);
      }
      ++dropped;
    }
    return dropped;
  };

  for (const MftCopy& copy : mftCopies_) {
    const int64_t firstLcn = copy.runs.front()[2];
    int64_t bestLinks = 0, bestOfs = -1, bestBpc = 0;
    bool tie = false;
    for (int64_t bpc = 512; bpc <= 65536; bpc *= 2) {
      for (const int64_t at : {firstLcn, copy.mirrorLcn}) {
        if (at < 0 || at > copy.foundAt / bpc) continue;
        const int64_t volOfs = copy.foundAt - at * bpc;
        const int64_t n = links(placed(copy, volOfs, bpc));
        if (n > bestLinks) {
          bestLinks = n;
          bestOfs = volOfs;
          bestBpc = bpc;
          tie = false;
        } else if (n > 0 && n == bestLinks && (volOfs != bestOfs || bpc != bestBpc)) {
          tie = true;
        }
      }
    }
    if (bestLinks == 0 || tie) {
      logFmt(TLogLevel::INFO,
             "FindLostFilesEnd: the copy of $MFT at %d places no records without their own number (%d links, %s)",
             copy.foundAt, bestLinks, tie ? "two placements alike" : "none");
      continue;
    }
    int64_t numbered = 0;
    std::unordered_set<int64_t> inMft;  // the numbers of the records found in the MFT itself
    for (const auto& [r, n] : placed(copy, bestOfs, bestBpc)) {
      // Runs a damaged list lets overlap place a record twice: it keeps the first number.
      if (r->mftNo != 0) continue;
      if (!dynamic_cast<TFileRecord*>(r) || !static_cast<TFileRecord*>(r)->IsExtension()) {
        // A nameless record was pooled under its number 0.
        if (r->status & TRecStatus::isNameless) unpool(*recordPoolSMFTNo, 0, r);
        recordPoolSMFTNo->add(r, n);
      }
      r->mftNo = n;
      ++numbered;
      inMft.insert(n);
    }
    const int64_t dropped = dropMirrorCopies(copy, bestOfs, bestBpc, found, inMft);
    logFmt(TLogLevel::INFO,
           "FindLostFilesEnd: %d records without their own number placed in the MFT the copy of $MFT at %d describes "
           "(volume at %d, %d bytes per cluster, %d links; %d copies in $MFTMirr left out)",
           numbered, copy.foundAt, bestOfs, bestBpc, bestLinks, dropped);
    // The records are read through a volume at that start with that cluster
    // size, as through one inferred from a folder's index block.
    auto v = std::make_unique<TNTFSVolume>(base, engine->FScanParams.get());
    v->setDiskOffset(bestOfs);
    v->Name = Format("NTFS FS rebuilt at block %d", bestOfs / diskBlock);
    v->ntfsparams->PrepareParams(4096, bestBpc, diskSize - bestOfs);
    if (copy.recordSize >= 1024 && copy.recordSize <= 4096) {
      v->ntfsparams->BytesPerFileRecord = copy.recordSize;
      v->ntfsparams->deriveRecordSizes();
    }
    v->setAllocBlockSize(static_cast<int32_t>(v->ntfsparams->BytesPerClus));
    int32_t same = -1;
    if (!FindSameVolume(v.get(), same)) {
      v->setFlag(flag_fsreconstructed | flag_recordPoolVolume, true);
      keepVolume(std::move(v));
    }
  }
}

void TNTFSAnalyser::RebuildNamelessRecords() {
  if (!recordPoolAMFTNo || recordPoolAMFTNo->count() == 0) return;
  std::vector<TFileRecord*> nameless;
  for (TMinFileRecord* r : valuesOf(*recordPoolPMFTNo, kRootMftNo))
    if (auto* full = dynamic_cast<TFileRecord*>(r); full && (full->status & TRecStatus::isNameless) && full->attrList)
      nameless.push_back(full);
  int64_t rebuilt = 0;
  for (TFileRecord* r : nameless) {
    std::vector<TFileRecord*> extensions;
    for (TMinFileRecord* m : valuesOf(*recordPoolAMFTNo, r->mftNo))
      if (auto* ext = dynamic_cast<TFileRecord*>(m)) extensions.push_back(ext);
    // An extension record of an older record of the same number may be
    // pooled too: only those the list names under their own numbers are taken.
    if (r->AdoptExtensionRecords(extensions) == 0 || !r->fileName) continue;
    r->status &= static_cast<TRecStatusFlags>(~TRecStatus::isNameless);
    const int64_t parent = r->GetParentMftNo();
    if (parent != kRootMftNo) {
      unpool(*recordPoolPMFTNo, kRootMftNo, r);
      recordPoolPMFTNo->add(r, parent);
    }
    if (r->GetIsDir()) r->status |= TRecStatus::isDir;
    ++rebuilt;
  }
  logFmt(TLogLevel::INFO, "FindLostFilesEnd: %d records without a name rebuilt from their extension records", rebuilt);
}

void TNTFSAnalyser::ReconstructVolOfs() {
  try {
    TDisk* base = lostFilesDisk();
    if (!base) return;
    const int64_t diskSize = base->getSize();
    // The default volume at the disk's start, with the cluster size of the first folder index.
    for (const auto& [key, value] : entriesOf(*recordPoolPMFTNo)) {
      auto* rec = dynamic_cast<TFileRecord*>(static_cast<TMinFileRecord*>(value));
      if (!rec || !rec->indexRoot || rec->indexRoot->indexBlockSize <= 0 || rec->indexRoot->indexBlockSize % 4096 != 0 ||
          rec->indexRoot->clustersPerBlock == 0)
        continue;
      int64_t bpc = rec->indexRoot->indexBlockSize / rec->indexRoot->clustersPerBlock;
      if (!isPow2InRange(static_cast<uint64_t>(bpc), 512, 65536)) bpc = 4096;
      auto v = std::make_unique<TNTFSVolume>(base, engine->FScanParams.get());
      v->setDiskOffset(0);
      v->Name = Format("NTFS FS rebuilt at block %d", 0);
      v->ntfsparams->PrepareParams(4096, bpc, diskSize);
      v->setAllocBlockSize(static_cast<int32_t>(v->ntfsparams->BytesPerClus));
      int32_t same = -1;
      if (!FindSameVolume(v.get(), same)) {
        v->ntfsparams->OutputValuesToLog();
        v->setFlag(flag_fsreconstructed | flag_recordPoolVolume, true);
        logFmt(TLogLevel::INFO,
               "FindLostFilesEnd.ReconstructVolOfs: default volume \"%s\" @ofs=0 with bytesPerClus=%d created.", v->Name,
               v->ntfsparams->BytesPerClus);
        keepVolume(std::move(v));
      }
      break;
    }
    if (!indexPoolMFTNo) return;
    logFmt(TLogLevel::INFO, "FindLostFilesEnd.ReconstructVolOfs: processing %d indexBlocks from indexpool.",
           indexPoolMFTNo->count());
    int32_t count = 0;
    const std::vector<std::pair<int64_t, void*>> blocks = entriesOf(*indexPoolMFTNo);
    // Each block is dropped as soon as it has been used.
    indexPoolMFTNo->setOwnsValues(false);
    indexPoolMFTNo->clear();
    int64_t j = 0;
    for (const auto& [key, value] : blocks) {
      ++j;
      std::unique_ptr<TRcvdIndxBlk> blk(static_cast<TRcvdIndxBlk*>(value));
      try {
        tryVolumeFromIndexBlock(*blk, count);
      } catch (const std::exception& e) {
        logFmt(TLogLevel::ERROR, "ReconstructVolOfs: EXCEPTION occured: %s at address: %p", std::string(e.what()),
               addressOf(this));
      }
      if (j % 128 == 0)
        if (TLogger* l = GetLogger())
          l->logThrottled(TLogLevel::INFO, kThrottleSeconds, "TNTFSAnalyser.ReconstructVolOfs: %d/%d", j,
                          static_cast<int64_t>(blocks.size()));
    }
    logFmt(TLogLevel::INFO, "ReconstructVolOfs: %d volumes reconstructed by indexblocks/records", count);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "ReconstructVolOfs: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
}

// One folder block at VCN 0: each record of its folder that has an index
// allocation gives a candidate start per cluster size. Records of several
// volumes may share the folder's MFT number, and every one of them reads the
// block back (its index allocation is read at the block itself), so the
// record that lies nearest after the start it gives is taken: that is the
// folder of this block's volume, not its namesake in a volume further on.
void TNTFSAnalyser::tryVolumeFromIndexBlock(TRcvdIndxBlk& blk, int32_t& count) {
  if (blk.rbVCN != 0 || blk.rbMftNo == 0) return;
  TDisk* base = lostFilesDisk();
  const int64_t diskSize = base->getSize();
  const int64_t diskBlock = std::max<int64_t>(base->getBlockSize(), 1);
  struct Candidate {
    TFileRecord* rec = nullptr;
    std::unique_ptr<TNTFSVolume> volume;
  };
  Candidate best;
  for (TMinFileRecord* m : valuesOf(*recordPoolSMFTNo, blk.rbMftNo)) {
    auto* rec = dynamic_cast<TFileRecord*>(m);
    if (!rec || rec->diskOffset < 0) continue;
    const int64_t lcn = indexAllocationLcn(*rec);
    if (lcn < 0) continue;
    auto tv = std::make_unique<TNTFSVolume>(base, engine->FScanParams.get());
    int64_t bpc = 0;
    if (rec->indexRoot->IsValid() && rec->indexRoot->clustersPerBlock != 0)
      bpc = rec->indexRoot->indexBlockSize / rec->indexRoot->clustersPerBlock;
    bool probing = false;
    if (!isPow2InRange(static_cast<uint64_t>(bpc), 512, 65536)) {
      bpc = 65536;
      probing = true;
    }
    bool found = false;
    do {
      const int64_t ofs = lcn <= (blk.rbDiskOffset / std::max<int64_t>(bpc, 1)) ? blk.rbDiskOffset - lcn * bpc : -1;
      logFmt(TLogLevel::DEBUG,
             "FindLostFilesEnd.ReconstructVolOfs: probing diskoffset=%d, idxBlk.Ofs=%d, lcn=%d, bytesPerClus=%d.", ofs,
             blk.rbDiskOffset, lcn, bpc);
      if (ofs >= 0 && ofs < diskSize && rec->diskOffset >= ofs) {
        tv->Name = Format("NTFS FS rebuilt at block %d", ofs / diskBlock);
        logFmt(TLogLevel::DEBUG,
               "FindLostFilesEnd.ReconstructVolOfs: diskOffset %d is valid. Preparing testvolume \"%s\" and reading "
               "test-record.",
               ofs, tv->Name);
        tv->ntfsparams->PrepareParams(4096, bpc, diskSize);
        tv->setAllocBlockSize(static_cast<int32_t>(tv->ntfsparams->BytesPerClus));
        tv->setDiskOffset(ofs);
        bool holds = false;
        try {
          std::unique_ptr<TFileRecord> test = TFileRecord::CreateFromDiskOfs(tv.get(), rec->diskOffset, kTestRecordMode);
          holds = test && test->GetValid() && TNTFSVolume::IsSameRecord(test.get(), rec) && test->indexRoot &&
                  test->indexRoot->IsLargeIndex() && test->indexRoot->indexAlloc &&
                  test->indexRoot->indexAlloc->firstLCN >= 0 && test->indexRoot->indexAlloc->IsValid();
        } catch (const std::exception&) {
          holds = false;
        }
        if (holds) {
          logFmt(TLogLevel::DEBUG,
                 "FindLostFilesEnd.ReconstructVolOfs: testrecord at ofs=%d with bytesPerClus=%d successfully read.",
                 rec->diskOffset, bpc);
          found = true;
        } else {
          if (!probing) bpc = 131072;
          logFmt(TLogLevel::DEBUG,
                 "FindLostFilesEnd.ReconstructVolOfs: error: testrecord at ofs=%d with bytesPerClus=%d could not be "
                 "read.",
                 rec->diskOffset, bpc);
        }
      }
      if (!found) {
        // A first candidate that lies out of range goes on at 65536 as a
        // failed read does: the index root of a volume with clusters larger
        // than its index blocks names 512-byte units, and halving from there
        // would never reach the volume's own cluster size.
        if (!probing) bpc = 131072;
        probing = true;
        bpc /= 2;
      }
    } while (!found && bpc > 256);
    if (!found) {
      logFmt(TLogLevel::DEBUG, "no valid bytesPerClus combination found. File record at ofs=%d does not exist.",
             rec->diskOffset);
      continue;
    }
    if (!best.rec || rec->diskOffset - tv->DiskOffset < best.rec->diskOffset - best.volume->DiskOffset) {
      best.rec = rec;
      best.volume = std::move(tv);
    }
  }
  if (!best.rec) return;
  int32_t k = -1;
  if (FindSameVolume(best.volume.get(), k)) {
    best.rec->volIdx = static_cast<int16_t>(k);
    return;
  }
  TNTFSVolume* tv = best.volume.get();
  logFmt(TLogLevel::INFO, "FindLostFilesEnd.ReconstructVolOfs: new volume will be added to reconstructedList: ofs=%d, name=%s",
         tv->DiskOffset, tv->Name);
  tv->ntfsparams->OutputValuesToLog();
  tv->setFlag(kInferredVolumeFlags, true);
  k = static_cast<int32_t>(reconstructedVolumes.size());
  keepVolume(std::move(best.volume));
  if (onItemFound) onItemFound(this, tv);
  ++count;
  best.rec->volIdx = static_cast<int16_t>(k);
}

void TNTFSAnalyser::PrepareVolumes() {
  log(TLogLevel::INFO, "---- PrepareVolumes ----");
  logFmt(TLogLevel::INFO, "Preparing %d volume(s)", reconstructedVolumes.size());
  TDisk* base = lostFilesDisk();
  const int64_t diskBlock = base ? std::max<int64_t>(base->getBlockSize(), 1) : 512;
  // A volume's pool is pointed at the analyser's; the pool it held is
  // forgotten, not freed (it is the analyser's, or freed elsewhere).
  auto share = [](std::unique_ptr<THashTable64>& pool, THashTable64* shared) {
    if (pool.get() == shared) return;
    (void)pool.release();
    pool.reset(shared);
  };
  for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
    TNTFSVolume* v = reconstructedVolumes[i];
    if (!v) continue;
    v->fVolIdx = static_cast<int32_t>(i);
    // The volumes share the analyser's pools; only the one that takes
    // fHasToFreeRecordPools frees them (the others forget them when they go).
    share(v->recordPoolPMFTNo, recordPoolPMFTNo.get());
    share(v->recordPoolSMFTNo, recordPoolSMFTNo.get());
    share(v->recordPoolAMFTNo, recordPoolAMFTNo.get());
    v->setFlag(flag_recordPoolVolume, true);
    if (!v->RootItem()) {
      const std::string name = v->Name.empty() ? Format("NTFS volume at block %d", v->DiskOffset / diskBlock) : v->Name;
      std::unique_ptr<TNTFSVolumeItem> root = TNTFSVolumeItem::CreateFromValues(v, name, true, 0, kRootMftNo);
      root->setStatus(TVolumeItemStatus::LOST | TVolumeItemStatus::IS_FS_ROOT, true);
      v->setRootItem(std::move(root));
    }
    if (TVolumeItem* root = v->RootItem(); root && root->children.count() > 0) root->clearChildren();
    // A volume mounted through its backup boot sector and $MFTMirr whose
    // root folder's own record is gone (the start of the volume formatted
    // over) made its root from that record: no folder. The pooled records
    // below the root are still its files.
    if (TVolumeItem* root = v->RootItem(); root && !root->isContainer())
      root->setStatus(TVolumeItemStatus::CONTAINER, true);
  }
  log(TLogLevel::INFO, "---- PrepareVolumes done. 0 volume copy/ies created ----");
}

void TNTFSAnalyser::FreeIndexPool() {
  log(TLogLevel::INFO, "FreeIndexPool");
  indexPoolMFTNo.reset();  // the pool owns its blocks
  log(TLogLevel::INFO, "FreeIndexPool: done");
}

void TNTFSAnalyser::DumpLostFilesScanVars(std::vector<std::string>& out) {
  out.push_back(Format("InternSkipUsedAllocBlocksAllowed=$%x", InternSkipUsedAllocBlocksAllowed ? 1 : 0));
  out.push_back("=FindLostFilesScan vars=");
  out.push_back(Format("resetSysFileCounter=%d", resetSysFileCounter ? 1 : 0));
  out.push_back(Format("sysfileCount=$%x", sysfileCount));
  out.push_back(Format("MFTofs=$%x", MFTofs));
  out.push_back(Format("MFTClus=$%x", MFTClus));
  out.push_back(Format("MFTMirrOfs=$%x", MFTMirrOfs));
  out.push_back(Format("MFTMirrClus=$%x", MFTMirrClus));
  out.push_back(Format("MFTRootOfs=$%x", MFTRootOfs));
  auto volumeLines = [&out](const std::string& label, TNTFSVolume* v) {
    out.push_back(Format("%s=$%x", label, reinterpret_cast<uintptr_t>(v)));
    if (!v) return;
    out.push_back(Format("%s.Name=%s", label, v->Name));
    TVolumeItem* r = v->RootItem();
    out.push_back(Format("%s.RootItem=$%x", label, reinterpret_cast<uintptr_t>(r)));
    if (r) {
      out.push_back(Format("%s.RootItem.Name=%s", label, r->Name));
      out.push_back(Format("%s.RootItem.getChildrenCount=$%x", label, static_cast<int64_t>(r->children.count())));
    }
  };
  volumeLines("scanVolume", scanVolume.get());
  // The volume a run of system records rebuilds lives only while it is
  // rebuilt; at the search's end there is none.
  volumeLines("detectVol", nullptr);
  out.push_back(Format("sectorBitmap=$%x", 0));
  out.push_back(Format("sectorBitmapSize=$%x", sectorBitmapSize));
  auto vectorLines = [&](const std::string& label, const std::vector<TNTFSVolume*>& vec) {
    out.push_back(Format("%s.Size=$%x", label, vec.size()));
    for (size_t i = 0; i < vec.size(); ++i) volumeLines(Format("%s[%d]", label, i), vec[i]);
  };
  vectorLines("reconstructedVolumes", reconstructedVolumes);
  vectorLines("volumesAddedToFRecovery", volumesAddedToFRecovery);
  auto tableLines = [&](const std::string& label, THashTable64* t) {
    out.push_back(Format("%s.Count=$%x", label, t ? t->count() : 0));
    if (!t) return;
    int64_t i = 0;
    for (const auto& [key, value] : entriesOf(*t)) {
      // The first records show the pool; ten lines for each of a million
      // records would fill the memory the recovery needs.
      if (i == kDumpedRecords) {
        out.push_back(Format("%s: %d more not listed", label, t->count() - kDumpedRecords));
        break;
      }
      auto* r = static_cast<TMinFileRecord*>(value);
      const std::string l = Format("%s[%d]", label, i++);
      auto* full = dynamic_cast<TFileRecord*>(r);
      out.push_back(Format("%s.fOfs=$%x", l, r->diskOffset));
      out.push_back(Format("%s.fMFTNo=$%x", l, r->mftNo));
      out.push_back(Format("%s.GetParentMFTNo=$%x", l, r->GetParentMftNo()));
      out.push_back(Format("%s.GetName=%s", l, r->GetName()));
      out.push_back(Format("%s.fRecStatus=$%x", l, r->status));
      out.push_back(Format("%s.fVolIdx=$%x", l, r->volIdx));
      out.push_back(Format("%s.FConstructor=$%x", l, r->loadKind));
      out.push_back(Format("%s.fRecMem=$%x", l, reinterpret_cast<uintptr_t>(full ? full->recordBuf : nullptr)));
      out.push_back(Format("%s.fBytesAllocatedOnDisk=$%x", l, full ? full->recordBufSize : 0));
      out.push_back(Format("%s.FCreationFlags=$%x", l, full ? full->parseMode : 0));
    }
  };
  tableLines("recordPoolPMFTNo", recordPoolPMFTNo.get());
  tableLines("recordPoolSMFTNo", recordPoolSMFTNo.get());
  tableLines("recordPoolAMFTNo", recordPoolAMFTNo.get());
}

// ---------------------------------------------------------------------------
// Orphan placement

void TNTFSAnalyser::AssignRecordsByPosition() {
  // False when the volume knows its MFT and the record lies outside it, or
  // at another number than its own (records without one, as the ntfs3
  // driver writes them, only need to lie in it).
  auto holdsAtItsNumber = [](TNTFSVolume* v, TMinFileRecord* r) {
    if (!v->fMFTRecord || !v->fMFTRecord->data) return true;
    const int64_t at = v->MftNoAtDiskOffset(r->diskOffset);
    return at >= 0 && (r->mftNo <= 0 || at == r->mftNo);
  };
  TDisk* base = lostFilesDisk();
  const int64_t diskSize = base ? base->getSize() : std::numeric_limits<int64_t>::max();
  auto assign = [&](TMinFileRecord* r) {
    if (r->volIdx != -1 || r->diskOffset < 0) return;
    int64_t bestIndex = -1;
    for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
      TNTFSVolume* v = reconstructedVolumes[i];
      if (!v || v->DiskOffset >= r->diskOffset) continue;
      const int64_t size = v->ntfsparams ? v->ntfsparams->TotalBytes : 0;
      const int64_t end = size > 0 && size <= diskSize - v->DiskOffset ? v->DiskOffset + size : diskSize;
      if (r->diskOffset >= end) continue;
      // At one start a volume with items (mounted, or inferred from a
      // folder) wins over the default guess at the disk's start, unless its
      // MFT does not hold the record where it lies: a quick format over an
      // older volume mounts the new one at the same start, and the old
      // volume's records (of another cluster size) are not its files.
      TNTFSVolume* b = bestIndex < 0 ? nullptr : reconstructedVolumes[static_cast<size_t>(bestIndex)];
      bool better = !b || v->DiskOffset > b->DiskOffset;
      if (!better && v->DiskOffset == b->DiskOffset) {
        const bool vHolds = holdsAtItsNumber(v, r), bHolds = holdsAtItsNumber(b, r);
        better = vHolds != bHolds ? vHolds : v->hasFlag(flag_hasItems) && !b->hasFlag(flag_hasItems);
      }
      if (better) bestIndex = static_cast<int64_t>(i);
    }
    if (bestIndex >= 0) r->volIdx = static_cast<int16_t>(bestIndex);
  };
  for (const auto& [key, value] : entriesOf(*recordPoolPMFTNo)) assign(static_cast<TMinFileRecord*>(value));
  for (const auto& [key, value] : entriesOf(*recordPoolSMFTNo)) assign(static_cast<TMinFileRecord*>(value));
}

void TNTFSAnalyser::FindOrphanedItems() {
  log(TLogLevel::INFO, "---- FindOrphanedItems ----");
  logFmt(TLogLevel::INFO, "Iterating %d records for %d volumes", recordPoolPMFTNo->count(), reconstructedVolumes.size());
  mountedFolders_.clear();
  if (!reconstructedVolumes.empty()) {
    AssignRecordsByPosition();
    const std::vector<std::pair<int64_t, void*>> entries = entriesOf(*recordPoolPMFTNo);
    const bool oneVolume = reconstructedVolumes.size() == 1;
    int64_t i = 0;
    for (const auto& [key, value] : entries) {
      auto* r = static_cast<TMinFileRecord*>(value);
      if (oneVolume && dynamic_cast<TFileRecord*>(r) && r->GetParentMftNo() == kRootMftNo && r->volIdx == -1)
        r->volIdx = 0;
      if (!reachable(r)) {
        try {
          UpwardMarking(r, 0);
        } catch (const std::exception&) {
          // the record stays as it was; the walk goes on
        }
        MarkDownward(r, 0);
      }
      if (++i % 4096 == 0)
        if (TLogger* l = GetLogger())
          l->logThrottled(TLogLevel::INFO, kThrottleSeconds, "TNTFSAnalyser.FindOrphanedItems: %d/%d", i,
                          static_cast<int64_t>(entries.size()));
    }
  }
  log(TLogLevel::INFO, "Assigning remaining orphaned items to volumes");
  int64_t remaining = 0;
  for (const auto& [key, value] : entriesOf(*recordPoolPMFTNo))
    if (!reachable(static_cast<TMinFileRecord*>(value))) ++remaining;
  logFmt(TLogLevel::INFO, "%d remaining orphaned items found.", remaining);
  log(TLogLevel::INFO, "---- AssignItemsToReconstructedVolumes done----");
}

void TNTFSAnalyser::UpwardMarking(TMinFileRecord* r, int32_t depth) {
  if (depth == 0) {
    fStopMarking = false;
    markVisited_.clear();
  }
  try {
    if (reachable(r)) return;
    if (r->mftNo == kRootMftNo) {
      r->status |= TRecStatus::reachableFromRoot;
      return;
    }
    if (depth >= kMaxUpwardDepth) return;
    // A record met again on its own chain closes a cycle: it stays unmarked
    // here, and the record that led back to it gets a virtual parent.
    if (!markVisited_.insert(r).second) return;
    TFileRecord* found = nullptr;
    const int64_t p = r->GetParentMftNo();
    if (p > 0) {
      for (TMinFileRecord* m : valuesOf(*recordPoolSMFTNo, p)) {
        if (fStopMarking) break;
        auto* c = dynamic_cast<TFileRecord*>(m);
        if (!c) continue;
        found = c;
        bool take = c->GetIsDir() && (c->volIdx == -1 || c->volIdx == r->volIdx);
        if (r->volIdx != -1 && c->volIdx != r->volIdx) {
          logFmt(TLogLevel::ERROR,
                 "upward marking: volume crosslinked items: currRec=%s (volIdx=%d, ofs=%d); parentRec=%s (volIdx=%d, "
                 "ofs=%d)",
                 r->GetName(), r->volIdx, r->diskOffset, c->GetName(), c->volIdx, c->diskOffset);
          take = false;
        }
        if (take) {
          c->volIdx = r->volIdx;
          if (!reachable(c)) UpwardMarking(c, depth + 1);
          break;
        }
        found = nullptr;
      }
    }
    if (found && reachable(found))
      r->status |= TRecStatus::reachableFromRoot;
    else if (!found && isMountedFolder(r->volIdx, p))
      // A freed record of a mounted volume whose folder is still there: the
      // folder the mount lists takes it in from the pool.
      r->status |= TRecStatus::reachableFromRoot;
    else
      CreateVirtualParent(r);
  } catch (const std::exception&) {
    // an exception ends the marking of this record
  }
}

void TNTFSAnalyser::MarkDownward(TMinFileRecord* r, int32_t depth) {
  if (depth == 0) {
    fStopMarking = false;
    markVisited_.clear();
  }
  if (r->mftNo == kRootMftNo || r->mftNo == 0 || depth >= kMaxDownwardDepth || !r->GetIsDir()) return;
  // Every folder is walked once per marking, however the parent numbers cross.
  if (!markVisited_.insert(r).second) return;
  TNTFSVolume* rv = volumeAt(r->volIdx);
  for (TMinFileRecord* ch : valuesOf(*recordPoolPMFTNo, r->mftNo)) {
    if (fStopMarking) break;
    auto* c = dynamic_cast<TFileRecord*>(ch);
    if (!c || !c->GetIsDir() || reachable(c) || (c->volIdx != -1 && c->volIdx != r->volIdx)) continue;
    if (r->volIdx >= 0 && c->volIdx == -1 && rv && !rv->IsRecordInVolume(c)) continue;
    c->volIdx = r->volIdx;
    if (reachable(r)) c->status |= TRecStatus::reachableFromRoot;
    MarkDownward(c, depth + 1);
  }
}

bool TNTFSAnalyser::isMountedFolder(int16_t volIdx, int64_t mftNo) {
  TNTFSVolume* v = volumeAt(volIdx);
  if (!v || !v->fMFTRecord || mftNo <= 0) return false;
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint16_t>(volIdx)) << 48) | static_cast<uint64_t>(mftNo);
  if (auto it = mountedFolders_.find(key); it != mountedFolders_.end()) return it->second;
  bool folder = false;
  try {
    std::unique_ptr<TFileRecord> rec = TFileRecord::CreateFromMFTNo(v, mftNo, pmAttributes);
    folder = rec && rec->GetValid() && rec->GetIsDir();
  } catch (const std::exception&) {
    folder = false;
  }
  mountedFolders_[key] = folder;
  return folder;
}

void TNTFSAnalyser::CreateVirtualParent(TMinFileRecord* r) {
  const int64_t p = r->GetParentMftNo();
  if (p > 0) {
    auto vp = std::make_unique<TFileRecord>(volumeAt(r->volIdx));
    vp->status = kVirtualParentStatus;
    vp->mftNo = p;
    vp->parentMftNo = p == kRootMftNo ? 0 : kRootMftNo;
    vp->volIdx = r->volIdx;
    vp->diskOffset = -1;
    TFileRecord* raw = vp.get();
    recordPoolSMFTNo->add(raw, p);
    if (p != kRootMftNo) recordPoolPMFTNo->add(raw, kRootMftNo);
    poolRecords_.push_back(std::move(vp));
  }
  r->status |= TRecStatus::reachableFromRoot | TRecStatus::isOrphaned;
}

}  // namespace vantrel

// ---------------------------------------------------------------------------
// Scan state of the lost-file search: the volume lists, the pools and the
// block ranges of the mounted MFTs.

namespace vantrel {

namespace {

// A pooled record written by its kind: 0 a small record, 1 to 3 a full one.
void writePoolRecord(void* value, TStream& s) {
  static_cast<TMinFileRecord*>(value)->WriteToStream(0, 0, s, nullptr);
}
int64_t poolRecordSize(void* value) { return static_cast<TMinFileRecord*>(value)->GetStreamSize(); }

// A stored own-number entry of a record that has no parent entry (a root).
constexpr int64_t kStoredInFull = -1;

}  // namespace

void TNTFSAnalyser::writeRecordPool(TCustomScanDataManager& store, uint32_t index, THashTable64* pool) {
  saveValueHashTableToDataManager(pool, store, 0, index, writePoolRecord, poolRecordSize);
}

// A pooled record read back: small records as they were; full records are
// parsed again from the disk where they were found, through the search's
// whole-disk volume, and keep their stored status and volume.
std::unique_ptr<TMinFileRecord> TNTFSAnalyser::readPoolRecord(TStream& s) {
  const int64_t at = s.position();
  uint8_t kindBytes[2] = {0, 0};
  s.readBuffer(kindBytes, 2);
  s.setPosition(at);
  const int32_t kind = kindBytes[0] | (kindBytes[1] << 8);
  if (kind == lkFromValues || kind == lkRestored) {
    TMinFileRecord read(0, 0);
    read.ReadFromStream(0, 0, s, nullptr);
    auto r = std::make_unique<TMinFileRecord>(read.GetHasIdxRoot(), read.parentMftNo, read.mftNo, read.diskOffset,
                                              read.GetHasIdxAlloc(), read.GetIsDir(), read.name);
    r->status = read.status;
    r->volIdx = read.volIdx;
    r->volume = volumeAt(r->volIdx);
    return r;
  }
  TFileRecord read(scanVolume.get());
  read.ReadFromStream(0, 0, s, nullptr);
  auto r = std::make_unique<TFileRecord>(scanVolume.get());
  r->diskOffset = read.diskOffset;
  r->mftNo = read.mftNo;
  r->parentMftNo = read.parentMftNo;
  r->parseMode = read.parseMode;
  r->loadKind = lkFromBuffer;
  if (TDisk* base = lostFilesDisk(); base && r->diskOffset >= 0) {
    uint8_t header[0x20] = {};
    if (base->read(r->diskOffset, sizeof header, header) && std::memcmp(header, "FILE", 4) == 0) {
      const uint32_t size = Get32(header + 0x1C);
      if (size > 0 && size % 512 == 0 && size <= 65536) r->ReloadFromDisk(base, size);
    }
  }
  // The root keeps the number the search gave it.
  r->mftNo = read.mftNo;
  r->status = static_cast<TRecStatusFlags>(r->status | read.status);
  r->volIdx = read.volIdx;
  if (r->volIdx >= 0) r->SetVolume(volumeAt(r->volIdx));
  return r;
}

void TNTFSAnalyser::readRecordPool(TCustomScanDataManager& store, uint32_t index, std::unique_ptr<THashTable64>& pool) {
  if (!pool) pool = std::make_unique<THashTable64>(4);
  loadValueHashTableFromDataManager(*pool, store, 0, index, [&](TStream& s) -> void* {
    std::unique_ptr<TMinFileRecord> r = readPoolRecord(s);
    TMinFileRecord* raw = r.get();
    poolRecords_.push_back(std::move(r));
    return raw;
  });
}

// The own-number pool holds the parent pool's records: each is stored as its
// parent number and found again under it by its own number (a copy of a
// record, of an older MFT, is another object with the same numbers, so each
// object is taken once). A root has no parent entry and is stored in full.
void TNTFSAnalyser::writeOwnPool(TCustomScanDataManager& store, uint32_t index) {
  saveValueHashTableToDataManager(
      recordPoolSMFTNo.get(), store, 0, index,
      [](void* value, TStream& s) {
        auto* r = static_cast<TMinFileRecord*>(value);
        if (r->mftNo == kRootMftNo) {
          writeLE64(s, static_cast<uint64_t>(kStoredInFull));
          writePoolRecord(value, s);
        } else {
          writeLE64(s, static_cast<uint64_t>(r->GetParentMftNo()));
        }
      },
      [](void* value) -> int64_t {
        auto* r = static_cast<TMinFileRecord*>(value);
        return 8 + (r->mftNo == kRootMftNo ? poolRecordSize(value) : 0);
      });
}

void TNTFSAnalyser::readOwnPool(TCustomScanDataManager& store, uint32_t index) {
  if (!recordPoolSMFTNo) recordPoolSMFTNo = std::make_unique<THashTable64>(4);
  std::unordered_set<const void*> taken;
  int64_t key = 0;
  // The reader learns each entry's key only after its value: the table is read
  // first with the parent numbers as values, then resolved.
  THashTable64 raw(4);
  std::vector<std::unique_ptr<TMinFileRecord>> roots;
  loadValueHashTableFromDataManager(raw, store, 0, index, [&](TStream& s) -> void* {
    const auto parent = static_cast<int64_t>(readLE64(s));
    if (parent != kStoredInFull) return reinterpret_cast<void*>(static_cast<uintptr_t>(parent) << 1);
    roots.push_back(readPoolRecord(s));
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(roots.back().get()) | 1);
  });
  recordPoolSMFTNo->clear();
  // Only a root under its own number is ever stored in full; the volume that
  // frees the pools looks for roots there. Anything else a damaged store
  // claims is dropped with the rest of what was read here.
  std::unordered_set<const void*> keptRoots;
  for (void* v = raw.first(key); v; v = raw.next(key)) {
    const auto bits = reinterpret_cast<uintptr_t>(v);
    if (bits & 1) {
      auto* root = reinterpret_cast<TMinFileRecord*>(bits & ~uintptr_t{1});
      if (key == kRootMftNo && root->mftNo == kRootMftNo && keptRoots.insert(root).second)
        recordPoolSMFTNo->add(root, key);
      continue;
    }
    const auto parent = static_cast<int64_t>(bits >> 1);
    if (!recordPoolPMFTNo) continue;
    for (TMinFileRecord* r : valuesOf(*recordPoolPMFTNo, parent))
      if (r->mftNo == key && taken.insert(r).second) {
        recordPoolSMFTNo->add(r, key);
        break;
      }
  }
  for (auto& r : roots)
    if (keptRoots.count(r.get())) poolRecords_.push_back(std::move(r));
}

// The copies of $MFT's record the search met, each as where it lay (int64),
// the record size (uint32), the mirror's first cluster (int64, -1 unknown),
// the count of runs (uint32) and each run's VCN, length and LCN (int64): a
// few dozen bytes, where the record itself would take a kilobyte or more.
namespace {
constexpr uint64_t kStoredRunSize = 24;
}  // namespace

void TNTFSAnalyser::writeMftCopies(TCustomScanDataManager& store, uint32_t index) {
  saveCallbackVectorToDataManager<MftCopy>(
      &mftCopies_, store, 0, index,
      [](const MftCopy& copy, TStream& s) {
        writeLE64(s, static_cast<uint64_t>(copy.foundAt));
        writeLE32(s, copy.recordSize);
        writeLE64(s, static_cast<uint64_t>(copy.mirrorLcn));
        writeLE32(s, static_cast<uint32_t>(copy.runs.size()));
        for (const auto& run : copy.runs)
          for (const int64_t v : run) writeLE64(s, static_cast<uint64_t>(v));
      },
      [](const MftCopy& copy) -> int64_t {
        return 24 + static_cast<int64_t>(copy.runs.size() * kStoredRunSize);
      });
}

// A copy is kept only as the search keeps one it meets (a record size it
// reads, runs that lie on the volume, at most kMaxMftCopies): anything else
// a damaged store holds is left out, and the records it would have numbered
// stay as a session without copies leaves them.
void TNTFSAnalyser::readMftCopies(TCustomScanDataManager& store, uint32_t index) {
  std::unique_ptr<std::vector<MftCopy>> read;
  loadCallbackVectorFromDataManager<MftCopy>(read, store, 0, index, [](TStream& s) {
    MftCopy copy;
    copy.foundAt = static_cast<int64_t>(readLE64(s));
    copy.recordSize = readLE32(s);
    copy.mirrorLcn = static_cast<int64_t>(readLE64(s));
    const uint32_t runs = readLE32(s);
    checkStreamCount(s, runs, kStoredRunSize, "readMftCopies");
    copy.runs.resize(runs);
    for (auto& run : copy.runs)
      for (int64_t& v : run) v = static_cast<int64_t>(readLE64(s));
    return copy;
  });
  mftCopies_.clear();
  if (!read) return;
  for (MftCopy& copy : *read) {
    const bool sound =
        copy.foundAt >= 0 && copy.recordSize > 0 && copy.recordSize % kFixupStride == 0 && copy.recordSize <= 65536 &&
        copy.mirrorLcn >= -1 && !copy.runs.empty() &&
        std::all_of(copy.runs.begin(), copy.runs.end(), [](const auto& run) { return run[1] > 0 && run[2] >= 0; });
    if (!sound) {
      logFmt(TLogLevel::WARNING, "LoadScanState: the stored copy of $MFT at %d is damaged and left out", copy.foundAt);
      continue;
    }
    if (mftCopies_.size() >= kMaxMftCopies) break;
    mftCopies_.push_back(std::move(copy));
  }
}

void TNTFSAnalyser::writeLostFileContainers(TCustomScanDataManager& store, uint16_t tag, uint32_t index) {
  switch (tag) {
    case tagRecVolumes: {
      const uint32_t sub = store.GetItemBlock(0, index);
      store.ClearList(sub);
      for (TNTFSVolume* v : reconstructedVolumes) {
        if (!v) continue;
        const uint32_t k = store.CreateList(sub, 0, 0, "");
        v->SetStorable(true);
        // Only the volume is kept: its tree is made again when it is mounted
        // or prepared after the resume, so the root is left out of the record.
        TVolumeItem* root = v->RootItem();
        std::unique_ptr<TVolumeItem> kept = v->detachRootItem();
        auto restoreRoot = [&] {
          if (kept)
            v->setRootItem(std::move(kept));
          else if (root)
            v->setRootItem(root);
        };
        try {
          TDataManagerObject::WriteToDataManager(v, store, sub, k);
        } catch (...) {
          restoreRoot();
          throw;
        }
        restoreRoot();
      }
      break;
    }
    case tagVolsAddedToFRec: {
      std::vector<int32_t> ids;
      for (TNTFSVolume* v : volumesAddedToFRecovery) ids.push_back(static_cast<int32_t>(storedVolumeId(v)));
      saveCallbackVectorToDataManager<int32_t>(
          &ids, store, 0, index, [](const int32_t& id, TStream& s) { writeLE32(s, static_cast<uint32_t>(id)); },
          [](const int32_t&) -> int64_t { return 4; });
      break;
    }
    case tagIndexPoolMFTNo:
      saveValueHashTableToDataManager(
          indexPoolMFTNo.get(), store, 0, index,
          [](void* value, TStream& s) { static_cast<TRcvdIndxBlk*>(value)->WriteToStream(0, 0, s, nullptr); },
          [](void* value) -> int64_t { return static_cast<TRcvdIndxBlk*>(value)->GetStreamSize(); });
      break;
    case tagRecordPoolPMFTNo:
      writeRecordPool(store, index, recordPoolPMFTNo.get());
      break;
    case tagRecordPoolSMFTNo:
      writeOwnPool(store, index);
      break;
    case tagRecordPoolAMFTNo:
      writeRecordPool(store, index, recordPoolAMFTNo.get());
      break;
    case tagValidMFTRecBlks:
      saveRangeCollectionToDataManager(validMFTRecBlks.get(), store, 0, index,
                                       [this](void* data) -> uint32_t { return storedVolumeId(data); });
      break;
    default:
      break;
  }
}

void TNTFSAnalyser::readVolumeList(TCustomScanDataManager& store, uint32_t index) {
  const uint32_t sub = store.GetItemBlock(0, index);
  const uint32_t n = store.GetItemCount(sub);
  TDisk* base = lostFilesDisk();
  for (uint32_t k = 0; k < n; ++k) {
    std::unique_ptr<TDataManagerObject> o = TNTFSVolume::CreateFromStream(engine);
    o->SetStorable(true);
    TDataManagerObject::ReadFromDataManager(o, &TNTFSVolume::CreateFromStream, engine, store, sub, k);
    auto* v = dynamic_cast<TNTFSVolume*>(o.get());
    if (!v) continue;
    (void)o.release();
    v->setDisk(v->fOnScanDisk ? static_cast<TDisk*>(engine->FDisk.get()) : base);
    // The record holds no tree: the stand-in root goes. Volumes handed to the
    // engine are mounted again below; the others get their root from the pools.
    if (std::unique_ptr<TVolumeItem> root = v->detachRootItem()) root.reset();
    keepVolume(std::unique_ptr<TNTFSVolume>(v));
  }
}

void TNTFSAnalyser::readVolumesAdded(TCustomScanDataManager& store, uint32_t index) {
  std::unique_ptr<std::vector<int32_t>> ids;
  loadCallbackVectorFromDataManager<int32_t>(ids, store, 0, index,
                                             [](TStream& s) { return static_cast<int32_t>(readLE32(s)); });
  volumesAddedToFRecovery.clear();
  if (!ids) return;
  bool added = false;
  for (int32_t id : *ids) {
    TNTFSVolume* v = storedVolume(static_cast<uint32_t>(id));
    std::unique_ptr<TNTFSVolume> owned = takeOwnedVolume(v);
    if (!owned) continue;
    if (std::unique_ptr<TVolumeItem> root = v->detachRootItem()) root.reset();
    if (!v->mount(true, false)) v->unmount();
    if (!engine->addVolume(fsNTFS, std::move(owned))) {
      reconstructedVolumes[static_cast<size_t>(id) - 1] = nullptr;
      continue;
    }
    volumesAddedToFRecovery.push_back(v);
    added = true;
  }
  if (added) engine->fireItemChangedEvent(engine->getRootItem());
}

}  // namespace vantrel
