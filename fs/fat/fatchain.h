// Walking cluster chains of the FAT family, shared by FAT12/16/32 and exFAT:
// the cluster that holds a byte of a file, the runs of clusters that lie one
// after the other on disk, and the reverse lookup table with which deleted
// files are read around the clusters of older live files.
//
// A live file follows its chain; a deleted or lost file (and a chain from its
// first free entry on) is read as consecutive clusters. Every step checks the
// cluster number: a link below 2 or past the last cluster ends the chain, and
// a consecutive walk ends at the volume's last cluster.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "disk/ranges.h"
#include "fs/fat/fatfamily.h"

namespace vantrel {

// The creation time of a live file whose clusters the reverse table holds.
struct TFATReverseOwner {
  uint32_t created = 0;
  std::string name;
};

// The walks over one allocation table. Table is the family member's table
// class; the walker calls it with the table's lock held and needs of it:
//   uint32_t entryLocked(uint32_t cluster)        the entry of a cluster up to
//                                                 lastCluster (0 when unreadable)
//   TFatEntryClass entryClass(uint32_t value) const
//   uint64_t lastCluster() const                  the highest cluster a chain may lead to
// and, where the table has more than one copy,
//   uint32_t linkInOtherCopies(uint32_t cluster)  the cluster's used or end-of-chain entry in
//                                                 another copy of the table (0: none)
// (a template, so that the entry reads of a long walk are inlined).
template <class Table>
class TClusterChainWalker {
 public:
  // The cluster with the given index (0 = the first) in the file that starts
  // at firstCluster. byChain: follow the table from the first cluster; else
  // consecutive clusters, stepping over the runs of live files that reverse
  // (may be null) holds and that were created before creationTime. False when
  // the chain or the volume ends before the index; cluster is then left as it
  // was or holds the last cluster reached.
  bool clusterAt(Table& table, uint32_t firstCluster, bool byChain, int32_t creationTime, uint64_t index,
                 uint32_t& cluster, const TRangeCollection* reverse);
  // How many clusters from startCluster on (at most maxCount) lie one after
  // the other on disk in the file's order; the answer is the table entry of
  // the run's last cluster (in a chain: the cluster after the run). live: the
  // file's chain is followed while the start's entry is used or end of chain.
  uint32_t contiguousRun(Table& table, uint32_t startCluster, uint32_t maxCount, bool live, int32_t creationTime,
                         uint32_t& count, const TRangeCollection* reverse);
  // Adds the runs of the chain from firstCluster, each at most maxRun
  // clusters, to reverse with owner as their data. Ends at a link that is not
  // used, at a cluster already held (a chain that comes back on itself) and
  // after as many steps as the volume has clusters.
  void addChainRuns(Table& table, TRangeCollection& reverse, uint32_t firstCluster, uint32_t maxRun,
                    TFATReverseOwner* owner);
  // The next walk starts from the first cluster (the table changed).
  void forget() { memo_.valid = false; }
  // The first cluster of the root directory, which no chain may link to
  // (0: none known). A chain that does ends there.
  void setRootCluster(uint32_t cluster) { rootCluster_ = cluster; }

  // The entry a live chain follows: a free entry in the table read is no
  // end of the chain where another copy links the cluster on (the first
  // copy zeroed or overwritten, the second whole). With the table's lock held.
  static uint32_t chainEntry(Table& table, uint32_t cluster) {
    const uint32_t e = table.entryLocked(cluster);
    if constexpr (requires { table.linkInOtherCopies(cluster); }) {
      if (table.entryClass(e) != fecFree) return e;
      const uint32_t other = table.linkInOtherCopies(cluster);
      return other != 0 ? other : e;
    } else {
      return e;
    }
  }

 private:
  static bool usedOrEnd(TFatEntryClass k) { return k == fecUsed || k == fecEOF; }
  // Whether cluster lies in the run of a live file created before
  // creationTime; then last is the run's last cluster.
  bool inOlderRun(Table& table, const TRangeCollection* reverse, uint32_t cluster, int32_t creationTime,
                  uint32_t& last);
  // The first cluster from cluster on that lies in no older run (may be past the volume).
  uint64_t stepOverOlderRuns(Table& table, const TRangeCollection* reverse, uint64_t cluster, int32_t creationTime);

  // Where the last walk of clusterAt ended, so that a file read piece by
  // piece walks its chain once instead of once per piece.
  struct TWalkMemo {
    bool valid = false;
    uint32_t firstCluster = 0;
    bool byChain = false;
    int32_t creationTime = 0;
    const TRangeCollection* reverse = nullptr;
    uint64_t index = 0;  // clusters walked
    uint32_t cluster = 0;
    bool chainMode = false;
  };
  TWalkMemo memo_;
  // The clusters a chain walk has passed up to the memo's cluster: the runs
  // of consecutive clusters left behind (first -> last) and the run the walk
  // is in, which ends at the memo's cluster. A link back into them is a
  // chain that comes back on itself.
  std::map<uint32_t, uint32_t> passedRuns_;
  uint32_t runStart_ = 0;
  uint32_t rootCluster_ = 0;
  bool inPassedRun(uint32_t cluster) const {
    auto it = passedRuns_.upper_bound(cluster);
    if (it == passedRuns_.begin()) return false;
    --it;
    return cluster <= it->second;
  }
};

// ---------------------------------------------------------------------------

template <class Table>
bool TClusterChainWalker<Table>::inOlderRun(Table& table, const TRangeCollection* reverse, uint32_t cluster,
                                     int32_t creationTime, uint32_t& last) {
  if (!reverse) return false;
  int64_t left = 0;
  const int64_t index = reverse->findRange(cluster, left);
  if (index < 0) return false;
  const TRange* range = reverse->getItem(index);
  const auto* owner = range ? static_cast<const TFATReverseOwner*>(range->data) : nullptr;
  // Times compare as unsigned 32-bit seconds, as the item times do everywhere.
  if (!owner || static_cast<uint32_t>(owner->created) >= static_cast<uint32_t>(creationTime)) return false;
  if (!usedOrEnd(table.entryClass(table.entryLocked(cluster)))) return false;
  last = static_cast<uint32_t>(std::min<int64_t>(cluster + left, 0xFFFFFFFEll));
  return true;
}

template <class Table>
uint64_t TClusterChainWalker<Table>::stepOverOlderRuns(Table& table, const TRangeCollection* reverse,
                                                uint64_t cluster, int32_t creationTime) {
  if (!reverse) return cluster;
  // A live file's run ends where the next one may begin: step over each in turn.
  uint32_t last = 0;
  for (uint32_t guard = 0; guard < 1024 && cluster <= table.lastCluster() &&
                           inOlderRun(table, reverse, static_cast<uint32_t>(cluster), creationTime, last);
       ++guard)
    cluster = static_cast<uint64_t>(last) + 1;
  return cluster;
}

template <class Table>
bool TClusterChainWalker<Table>::clusterAt(Table& table, uint32_t firstCluster, bool byChain, int32_t creationTime,
                                    uint64_t target, uint32_t& cluster, const TRangeCollection* reverse) {
  const uint64_t lastCluster = table.lastCluster();
  if (firstCluster < 2 || firstCluster > lastCluster) return false;
  // No file has more clusters than its volume.
  if (target >= lastCluster - 1) return false;

  uint64_t index = 0;
  uint32_t c = firstCluster;
  bool chainMode = byChain;
  if (memo_.valid && memo_.firstCluster == firstCluster && memo_.byChain == byChain &&
      memo_.creationTime == creationTime && memo_.reverse == reverse && memo_.index <= target) {
    index = memo_.index;
    c = memo_.cluster;
    chainMode = memo_.chainMode;
  } else {
    passedRuns_.clear();
    runStart_ = firstCluster;
  }
  // The passed runs now reach beyond the memo: a failed walk starts afresh next time.
  auto fail = [this]() {
    memo_.valid = false;
    return false;
  };

  while (index < target) {
    uint64_t next;
    if (chainMode) {
      const uint32_t e = chainEntry(table, c);
      const TFatEntryClass k = table.entryClass(e);
      if (k == fecEOF) return fail();  // the offset lies beyond the chain
      if (k == fecUsed) {
        // A link below 2 or past the last cluster ends the chain.
        if (e < 2 || e > lastCluster) return fail();
        // The root directory starts at its own cluster: a link there leads
        // into the root's entries, not into more of the file.
        if (e == rootCluster_) return fail();
        // A link back to a cluster the chain has passed ends it too: read
        // on, the file would get those clusters' bytes a second time.
        if (e == static_cast<uint64_t>(c) + 1) {
          if (!passedRuns_.empty() && inPassedRun(e)) return fail();
        } else {
          if ((e >= runStart_ && e <= c) || inPassedRun(e)) return fail();
          passedRuns_[runStart_] = c;
          runStart_ = e;
        }
        c = e;
        ++index;
        continue;
      }
      if (k == fecBad) {
        // A bad entry inside a chain: the chain is taken to go on with the next cluster.
        next = static_cast<uint64_t>(c) + 1;
        if (next <= lastCluster && inPassedRun(static_cast<uint32_t>(next))) return fail();
      } else {
        chainMode = false;  // free: the rest is read as consecutive clusters
        next = stepOverOlderRuns(table, reverse, static_cast<uint64_t>(c) + 1, creationTime);
      }
    } else {
      next = stepOverOlderRuns(table, reverse, static_cast<uint64_t>(c) + 1, creationTime);
    }
    if (next > lastCluster) {
      cluster = c;
      return fail();  // the volume ends first
    }
    c = static_cast<uint32_t>(next);
    ++index;
  }
  cluster = c;
  memo_ = {true, firstCluster, byChain, creationTime, reverse, index, c, chainMode};
  return true;
}

template <class Table>
uint32_t TClusterChainWalker<Table>::contiguousRun(Table& table, uint32_t startCluster, uint32_t maxCount, bool live,
                                            int32_t creationTime, uint32_t& count, const TRangeCollection* reverse) {
  const uint64_t lastCluster = table.lastCluster();
  uint32_t c = startCluster;
  uint32_t e = live ? chainEntry(table, c) : table.entryLocked(c);
  bool chainMode = live && usedOrEnd(table.entryClass(e));
  // When the last walk of clusterAt stopped at the start, the clusters its
  // chain passed are known: a run along the chain ends where it comes back to them.
  const bool passedKnown = chainMode && memo_.valid && memo_.chainMode && memo_.cluster == startCluster &&
                           !passedRuns_.empty();
  count = 1;
  while (count < maxCount) {
    const uint64_t n = static_cast<uint64_t>(c) + 1;
    if (n > lastCluster) return e;  // the volume ends
    if (chainMode) {
      const TFatEntryClass k = table.entryClass(e);
      if (k == fecEOF) return e;
      if (k == fecUsed && e != n) return e;  // the chain jumps: the run ends
      if (k == fecFree) chainMode = false;
      if (chainMode && (n == rootCluster_ || (passedKnown && inPassedRun(static_cast<uint32_t>(n))))) return e;
    }
    const auto next = static_cast<uint32_t>(n);
    const uint32_t en = chainMode ? chainEntry(table, next) : table.entryLocked(next);
    uint32_t last = 0;
    if (!chainMode && inOlderRun(table, reverse, static_cast<uint32_t>(n), creationTime, last)) return e;
    c = static_cast<uint32_t>(n);
    e = en;
    ++count;
  }
  return e;
}

template <class Table>
void TClusterChainWalker<Table>::addChainRuns(Table& table, TRangeCollection& reverse, uint32_t firstCluster,
                                       uint32_t maxRun, TFATReverseOwner* owner) {
  const uint64_t lastCluster = table.lastCluster();
  uint32_t c = firstCluster;
  for (uint64_t steps = 0; c >= 2 && c <= lastCluster && steps < lastCluster; ++steps) {
    if (!usedOrEnd(table.entryClass(chainEntry(table, c)))) break;
    int64_t left = 0;
    if (reverse.findRange(c, left) >= 0) break;
    uint32_t count = 0;
    const uint32_t next = contiguousRun(table, c, maxRun, true, 0, count, nullptr);
    if (count == 0) break;
    reverse.addRange(owner, c, static_cast<int64_t>(c) + count - 1);
    if (table.entryClass(next) != fecUsed) break;
    c = next;
  }
}

}  // namespace vantrel
