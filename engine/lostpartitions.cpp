#include "engine/lostpartitions.h"

#include <memory>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/containerstreams.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace vantrel {

namespace {

TDisk* baseOfSource(TRecovery* engine) {
  if (!engine || !engine->FDisk) return nullptr;
  TDisk* base = engine->FDisk->getBaseDisk();
  return base ? base : engine->FDisk.get();
}

}  // namespace

TPartition* addLostPartition(TAbstractAnalyser& analyser, const std::string& name, int64_t firstBlock,
                             int64_t lastBlock, TPartitionList_With_Streamer* list, TFileSystemKind kind,
                             int64_t fileSystemOffset) {
  TDisk* base = baseOfSource(analyser.engine);
  if (!base) return nullptr;
  // Offered again as lost, the volume of a partition the table lists would be shown twice.
  if (listedPartitionOf(analyser, firstBlock, lastBlock)) return nullptr;
  auto partition = std::make_unique<TPartition>(name, base, firstBlock, lastBlock);
  TPartition* added = partition.get();
  added->setLost(true);
  if (fileSystemOffset > 0) added->setFileSystemOffset(fileSystemOffset);
  // A second search of the disk finds its volumes again: they are listed
  // already, and the disk would refuse them with a warning.
  if (base->findPartitionByID(added->getID())) {
    analyser.logFmt(TLogLevel::DEBUG, "the volume at disk block %d is listed already", firstBlock);
    return nullptr;
  }
  if (kind != fsNone && opensAsAnotherVolume(analyser, *added, kind)) return nullptr;
  if (!base->addPartition(std::move(partition))) return nullptr;
  if (list) list->partitions.push_back(added);
  analyser.logFmt(TLogLevel::INFO, "adding lost volume at block: %d", firstBlock);
  if (analyser.onItemFound) analyser.onItemFound(&analyser, added);
  analyser.engine->fireDiskListChanged();
  return added;
}

bool opensAsAnotherVolume(TAbstractAnalyser& analyser, TPartition& candidate, TFileSystemKind kind) {
  TDisk* base = baseOfSource(analyser.engine);
  if (!base) return false;
  bool sameStart = false;
  for (int32_t i = 0; i < base->getPartitionCount() && !sameStart; ++i)
    if (auto* p = dynamic_cast<TPartition*>(base->getPartition(i))) sameStart = p->firstBlock == candidate.firstBlock;
  if (!sameStart) return false;
  TRecoveryMounter mounter(analyser.engine->FScanParams.get());
  TFileSystemKind opened = fsNone;
  std::unique_ptr<TVolume> volume;
  // A candidate that opens as nothing may still serve the lost-files scan: it stays.
  if (!mounter.automount(&candidate, false, opened, volume, false)) return false;
  volume.reset();
  candidate.close();
  if (opened == kind) return false;
  analyser.logFmt(TLogLevel::INFO,
                  "the %s volume at block %d was formatted over: the partition there opens the newer %s volume",
                  FileSystemKindName(kind), candidate.firstBlock, FileSystemKindName(opened));
  return true;
}

TPartition* listedPartitionOf(TAbstractAnalyser& analyser, int64_t firstBlock, int64_t lastBlock) {
  TDisk* base = baseOfSource(analyser.engine);
  if (!base) return nullptr;
  for (int32_t i = 0; i < base->getPartitionCount(); ++i) {
    auto* listed = dynamic_cast<TPartition*>(base->getPartition(i));
    if (listed && !listed->isLost() && listed->firstBlock == firstBlock && lastBlock <= listed->lastBlock) {
      analyser.logFmt(TLogLevel::INFO, "the volume at block %d is the listed partition \"%s\"", firstBlock,
                      listed->getName());
      return listed;
    }
  }
  return nullptr;
}

TPartition* lostPartitionAt(TAbstractAnalyser& analyser, int64_t firstBlock) {
  TDisk* base = baseOfSource(analyser.engine);
  if (!base) return nullptr;
  for (int32_t i = 0; i < base->getPartitionCount(); ++i) {
    auto* lost = dynamic_cast<TPartition*>(base->getPartition(i));
    if (lost && lost->isLost() && lost->firstBlock == firstBlock) return lost;
  }
  return nullptr;
}

void restoreLostPartitions(TAbstractAnalyser& analyser, TPartitionList_With_Streamer& list) {
  // Read partitions belong to no disk yet: they go onto the source disk again.
  std::vector<TPartition*> loaded = std::move(list.partitions);
  list.partitions.clear();
  TDisk* base = baseOfSource(analyser.engine);
  bool changed = false;
  for (TPartition* p : loaded) {
    std::unique_ptr<TPartition> owned(p);
    if (!base) continue;
    owned->setLost(true);
    if (base->addPartition(std::move(owned))) {
      list.partitions.push_back(p);
      changed = true;
    }
  }
  if (changed) analyser.engine->fireDiskListChanged();
}

}  // namespace vantrel
