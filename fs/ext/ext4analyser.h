// The ext reader's hook into the engine's scan. A deleted-files scan of an
// opened ext volume walks every inode once, before the first scan block, and
// lists the free inodes whose data still lies in free blocks, and the files
// removed while held open (in use without a link). A lost-volumes
// scan looks for ext superblocks in every scan block and adds a lost
// partition for each volume it finds; a lost-files scan builds a volume for
// each and rebuilds its tree from all its directories.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/analyser.h"

namespace vantrel {

namespace ext {
struct TExtSuperblock;
}
class Text4Inode;
class Text4Volume;
class TVolumeItem;

class Text4Analyser : public TAbstractAnalyser {
 public:
  explicit Text4Analyser(TRecovery* engine);

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  // The allocation block size of the engine's opened volume.
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  // A superblock found at disk byte D.
  struct TProbe {
    int64_t volumeOffset = 0;  // V: where the volume starts on the disk
    uint64_t blockCount = 0;
    uint32_t blockSize = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t group = 0;  // the group whose copy it is
  };
  // Whether the 1024 bytes at disk byte diskOfs (the first of them in data)
  // are a dynamic-revision superblock that a volume accepts.
  bool probeSuperblock(const uint8_t* data, int64_t size, int64_t diskOfs, TProbe& found);

  // Whether the inode is free (or a regular file in use without a link: one
  // removed while held open) and still has a size; firstBlock gets the
  // block that holds its first data (0 when the data lies in the inode).
  // Whether that block is still free is for the caller to ask of a free
  // inode; unlinkedInUse tells the other kind, whose blocks are its own.
  static bool freeWithData(Text4Volume& volume, Text4Inode& inode, uint64_t& firstBlock,
                           bool* unlinkedInUse = nullptr);

  // Lists the deleted inodes of the volume under parent as "inode N".
  void recoverdeleted(Text4Volume& volume, TVolumeItem* parent);
  // Lists every directory of the volume and links the entries under root,
  // by the directory that lists them; entries of directories that no other
  // directory lists go under "OrphanedFolders".
  void recovertree(Text4Volume& volume, TVolumeItem* root);

  // The volumes a lost-files scan added (owned by the engine).
  std::vector<Text4Volume*> foundVolumes;

 private:
  // Whether a copy numbered 0 that is no primary is a backup of a volume
  // starting at volumeOffset (set when it is).
  bool numberedZeroBackup(const uint8_t* copy, const ext::TExtSuperblock& sb, int64_t diskOfs, int64_t& volumeOffset);
  // Whether the volume the copy at diskOfs starts at volumeOffset (as the
  // copy of that group) fits on the disk and has its root folder in place.
  bool rootAt(const ext::TExtSuperblock& sb, int64_t diskOfs, int64_t volumeOffset, uint32_t group = 0);
  // The volume each candidate superblock position of the scan block leads to.
  void scanForSuperblocks(bool lostFiles);
  void addLostPartition(const TProbe& probe, int64_t diskOfs);
  void addLostVolume(const TProbe& probe, int64_t diskOfs);
  // The inodes a walk over every inode passed over as failing their
  // checksum: in the used part of their group's table (damage), and in the
  // part never used (whatever the disk held before the volume was made).
  struct TChecksumFailures {
    int64_t inUse = 0;
    int64_t neverUsed = 0;
    void count(Text4Volume& volume, uint32_t inodeNumber);
    // One line for each kind met: a WARNING for damage, INFO for old bytes.
    void tell(TBaseObject& teller) const;
  };
  // First disk block and disk blocks of a found volume; false when it does not fit on the source disk.
  bool fitsOnDisk(const TProbe& probe, int64_t& first, int64_t& count);
};

}  // namespace vantrel
