#include "engine/lostpartitions.h"

#include <memory>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/containerstreams.h"
#include "engine/recovery.h"

namespace vantrel {

namespace {

TDisk* baseOfSource(TRecovery* engine) {
  if (!engine || !engine->FDisk) return nullptr;
  TDisk* base = engine->FDisk->getBaseDisk();
  return base ? base : engine->FDisk.get();
}

}  // namespace

TPartition* addLostPartition(TAbstractAnalyser& analyser, const std::string& name, int64_t firstBlock,
                             int64_t lastBlock, TPartitionList_With_Streamer* list) {
  TDisk* base = baseOfSource(analyser.engine);
  if (!base) return nullptr;
  // Offered again as lost, the volume of a partition the table lists would be shown twice.
  if (listedPartitionOf(analyser, firstBlock, lastBlock)) return nullptr;
  auto partition = std::make_unique<TPartition>(name, base, firstBlock, lastBlock);
  TPartition* added = partition.get();
  added->setLost(true);
  if (!base->addPartition(std::move(partition))) return nullptr;
  if (list) list->partitions.push_back(added);
  analyser.logFmt(TLogLevel::INFO, "adding lost volume at block: %d", firstBlock);
  if (analyser.onItemFound) analyser.onItemFound(&analyser, added);
  analyser.engine->fireDiskListChanged();
  return added;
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
