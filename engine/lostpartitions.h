// What the lost-volumes scans of the readers share: a volume found on the
// scanned disk becomes a lost partition of the disk, and partitions kept in a
// scan state go onto the disk again when the scan resumes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/filesystems.h"

namespace vantrel {

class TAbstractAnalyser;
class TPartitionList_With_Streamer;
class TPartition;

// A partition named name over the source disk's base disk, blocks firstBlock
// to lastBlock (inclusive), marked lost; noted in list when given. Logs
// "adding lost volume at block: %d", raises the analyser's item-found event
// and tells the user interface. Null when the disk refused it, or when a
// partition of the disk's table starts there and holds it (it is that one).
// With kind given, a volume found where a partition of the disk already
// starts is not added either when the partition made for it, told where its
// file system's copy lies (fileSystemOffset), opens as another kind (see
// opensAsAnotherVolume).
TPartition* addLostPartition(TAbstractAnalyser& analyser, const std::string& name, int64_t firstBlock,
                             int64_t lastBlock, TPartitionList_With_Streamer* list, TFileSystemKind kind = fsNone,
                             int64_t fileSystemOffset = 0);
// Whether a partition of the source disk starts where candidate does and
// candidate opens as another kind than kind. A volume formatted over at the
// same start (an ext4 or XFS under a FAT32, an NTFS under an exFAT) leaves
// copies of its superblock or boot sector further in, but its partition's
// mount finds the newer volume first: offered, it would open that one again
// under the old volume's name.
bool opensAsAnotherVolume(TAbstractAnalyser& analyser, TPartition& candidate, TFileSystemKind kind);
// The partition of the disk's table (no lost one) that starts at firstBlock
// and holds the blocks up to lastBlock: the volume found there is that
// partition's, no lost one. Null when the table lists none.
TPartition* listedPartitionOf(TAbstractAnalyser& analyser, int64_t firstBlock, int64_t lastBlock);
// The lost partition of the disk (one an earlier search of it found) that
// starts at firstBlock. Null when there is none.
TPartition* lostPartitionAt(TAbstractAnalyser& analyser, int64_t firstBlock);
// Puts the partitions read back into list onto the source disk's base disk;
// list then holds those the disk took.
void restoreLostPartitions(TAbstractAnalyser& analyser, TPartitionList_With_Streamer& list);

}  // namespace vantrel
