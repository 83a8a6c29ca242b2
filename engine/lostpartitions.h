// What the lost-volumes scans of the readers share: a volume found on the
// scanned disk becomes a lost partition of the disk, and partitions kept in a
// scan state go onto the disk again when the scan resumes.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

class TAbstractAnalyser;
class TPartitionList_With_Streamer;
class TPartition;

// A partition named name over the source disk's base disk, blocks firstBlock
// to lastBlock (inclusive), marked lost; noted in list when given. Logs
// "adding lost volume at block: %d", raises the analyser's item-found event
// and tells the user interface. Null when the disk refused it, or when a
// partition of the disk's table starts there and holds it (it is that one).
TPartition* addLostPartition(TAbstractAnalyser& analyser, const std::string& name, int64_t firstBlock,
                             int64_t lastBlock, TPartitionList_With_Streamer* list);
// The partition of the disk's table (no lost one) that starts at firstBlock
// and holds the blocks up to lastBlock: the volume found there is that
// partition's, no lost one. Null when the table lists none.
TPartition* listedPartitionOf(TAbstractAnalyser& analyser, int64_t firstBlock, int64_t lastBlock);
// Puts the partitions read back into list onto the source disk's base disk;
// list then holds those the disk took.
void restoreLostPartitions(TAbstractAnalyser& analyser, TPartitionList_With_Streamer& list);

}  // namespace vantrel
