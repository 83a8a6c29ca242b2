/*
 * Turns the raw bytes of a soft-updates journal into groups of records, and uses them to list
 * files that were added to a folder and removed again. The groups filled by parse are what
 * recoverDeleted and dump read, so parse has to run first. An addition counts as removed when a
 * removal names the same inode and parent; the new-block records of the adding group then supply
 * the file's data.
 */
#include "fs/ufs/ufsjournal.h"

#include <cstring>

#include "foundation/format.h"
#include "fs/ufs/ufsitems.h"
#include "fs/ufs/ufsvolume.h"

namespace vantrel {

using namespace ufs;

void TUFSJournalGroup::assignNewBlocks(TUFSInode& inode, uint32_t blockSize) const {
  std::vector<uint64_t> blocks;
  uint64_t total = 0;
  for (const TJournalRecord& r : records)
    if (r.op() == JOP_NEWBLK) {
      blocks.push_back(r.value64());
      total += blockSize;
    }
  // The size is whole blocks: three new-block records with 32768-byte blocks give 98304 bytes.
  inode.setBlocks(std::move(blocks), total);
}

void TUFSJournalGroup::dumpRecords(std::vector<std::string>& lines) const {
  for (const TJournalRecord& r : records) lines.push_back(journalRecordText(r));
}

TUFSJournalGroup* TUFSJournal::findOrAddGroup(uint64_t seqNum) {
  for (const auto& g : groups)
    if (g->seqNum == seqNum) return g.get();
  // Groups are held by pointer, so the one parse is filling stays valid when this vector grows.
  groups.push_back(std::make_unique<TUFSJournalGroup>());
  groups.back()->seqNum = seqNum;
  return groups.back().get();
}

void TUFSJournal::parse(const std::string& bytes) {
  groups.clear();
  constexpr int kRecordsPerSector = kJournalSectorSize / kJournalRecordSize - 1;
  int recordsLeft = 0;
  uint32_t validLeft = 0;
  TUFSJournalGroup* current = nullptr;
  for (size_t at = 0; at + kJournalRecordSize <= bytes.size(); at += kJournalRecordSize) {
    TJournalRecord r;
    std::memcpy(r.bytes, bytes.data() + at, kJournalRecordSize);
    // At a sector's header slot. A valid count of 3 keeps the next three records and skips the
    // other twelve.
    if (recordsLeft == 0) {
      validLeft = r.validCount();
      if (validLeft > 0) {
        current = findOrAddGroup(r.sequence());
        current->header = r;
      }
      recordsLeft = kRecordsPerSector;
      continue;
    }
    if (validLeft > 0 && current) {
      current->records.push_back(r);
      --validLeft;
    }
    --recordsLeft;
  }
}

void TUFSJournal::recoverDeleted(TUFSVolumeItem* folder) {
  if (!folder || groups.empty()) return;
  std::vector<const TJournalRecord*> removals;
  // Only a group's first record decides whether it counts as a removal or an addition.
  for (const auto& g : groups)
    if (!g->records.empty() && g->records.front().op() == JOP_REMREF) removals.push_back(&g->records.front());
  for (const auto& g : groups) {
    if (g->records.empty() || g->records.front().op() != JOP_ADDREF) continue;
    const TJournalRecord& add = g->records.front();
    bool removed = false;
    for (const TJournalRecord* r : removals) removed = removed || (r->inode() == add.inode() && r->parent() == add.parent());
    if (!removed || folder->inodeNumber != add.parent()) continue;
    TUFSVolumeItem* existing = findChildByIno(folder, add.inode(), false);
    std::string name = Format("[Journal] %d", add.inode());
    if (existing) name = existing->Name;
    auto item = std::make_unique<TUFSVolumeItem>(name, add.inode(), false, volume_);
    g->assignNewBlocks(*item->inode, volume_->blockSize);
    // Takes the size from the inode, so the blocks must be assigned before it.
    item->refreshFromInode();
    item->setContainer(false);
    TUFSVolumeItem* added = item.get();
    if (folder->addChild(std::move(item))) added->setVolume(volume_);
  }
}

void TUFSJournal::dump(std::vector<std::string>& lines) const {
  for (size_t i = 0; i < groups.size(); ++i) {
    lines.push_back(Format("FJournalGroups[%d] SeqNum=%d", i, groups[i]->seqNum));
    groups[i]->dumpRecords(lines);
  }
}

}  // namespace vantrel
