// A UFS1 or UFS2 file system (either byte order) on a disk at a byte offset:
// its superblock, geometry and flavour, the soft-updates journal, and the
// lists the lost-files scan fills (known blocks, directory blocks no folder
// reaches, superblocks found on the way). The volume never writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/volumes.h"
#include "fs/ufs/ufsformat.h"
#include "fs/ufs/ufsinode.h"
#include "fs/ufs/ufsjournal.h"

namespace vantrel {

class TUFSVolumeItem;

class TUFSVolume : public TVolume {
 public:
  TUFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~TUFSVolume() override;

  bool mount(bool addRootItem, bool withDeleted) override;
  // The reader keeps no block bitmap: every block counts as used.
  bool isAllocationBlockUsed(int64_t block) override { return true; }
  void dumpProperties(std::vector<std::string>& lines) override;
  int64_t getVolumeSize() override;
  // The file system's size in bytes (0 when its geometry cannot say).
  int64_t sizeBytes() const;

  bool tryMountAt(int64_t position);
  // Tests a superblock. Quiet: only whether it is one (nothing taken over,
  // nothing logged); else its geometry becomes the volume's.
  bool parseSuperblock(const uint8_t* raw, int64_t length, bool quiet, int64_t position);
  bool isMounted() const { return hasFlag(flag_mountSuccess) && RootItem(); }
  void makeRootItem();
  // The item of the inode in the listed tree (root for 2), or null; a
  // removed name counts only when liveOnly is false.
  TUFSVolumeItem* findItemByIno(uint32_t inode, bool liveOnly = false);
  void clearScanLists();

  // count bytes at a volume-relative position; false (zero-filled) on failure.
  bool readBytes(void* buffer, int64_t count, uint64_t position);
  // The highest inode number the geometry holds.
  uint64_t inodeCount() const;
  // Whether the fragment lies on the volume's disk.
  bool fragmentOnDisk(uint64_t fragment) const { return fragment <= lastFragment; }

  // The journal, read when the root folder is listed.
  TUFSVolumeItem* findJournalItem();
  void openJournal();

  // --- lost directories and superblock collections
  void collectKnownBlocks();
  // The fragments a live item uses: its inode's and those its data blocks hold.
  void addKnownBlock(uint64_t fragment, uint64_t count);
  bool knowsBlockAt(uint64_t fragment) const;
  // A directory block no listed folder reaches that starts at the fragment; null otherwise.
  TUFSDirEntries* detectLostDirectory(uint64_t fragment);
  bool isDirectoryBlockStart(uint64_t position);
  TUFSDirEntries* findLostDirByIno(uint32_t inode);
  void addFoundSuperblock(int64_t position) { foundSuperblockPositions.push_back(position); }
  void collectUniqueSuperblocks();
  static bool sameGeometry(const uint8_t* a, const uint8_t* b);
  void dumpScanLists(std::vector<std::string>& lines);

  ufs::TUfsGeometry geometry;
  ufs::TByteOrder order;
  bool bsd44Entries = false;
  int32_t version = -1;
  uint32_t blockSize = 0;
  uint32_t fragmentSize = 0;
  uint64_t lastFragment = 0;
  uint64_t fragmentCount = 0;
  uint32_t fragsPerBlock = 0;
  std::vector<uint8_t> rawSuperblock;
  int64_t superblockPosition = 0;
  std::vector<int64_t> superblockCopyOffsets;
  int32_t scanState = 0;

  std::vector<std::unique_ptr<TUFSDirEntries>> unlinkedDirBlocks;
  std::unordered_set<uint64_t> knownBlocks;
  // Another volume whose known blocks also count (a formatted volume's
  // successor on the same disk); not owned.
  TUFSVolume* knownBlocksAlso = nullptr;
  std::vector<int64_t> foundSuperblockPositions;
  std::vector<int64_t> uniqueSuperblockPositions;
  std::vector<std::vector<uint8_t>> uniqueSB;

  std::unique_ptr<TUFSJournal> journal;

 private:
  void selectFlavour(uint32_t key, int64_t position, ufs::TUfsGeometry& g, bool& bsd44);
  void setBlockSizes(uint32_t block, uint32_t fragment);
  // The root folder's first block has old-format entries (or cannot be read).
  bool rootUsesOldEntries();
};

namespace ufsvolume {
// The reader's registration: the volume class of kind UFS and its analyser.
void registerFS();
}  // namespace ufsvolume

}  // namespace vantrel
