// A ReiserFS version 3 file system (format 3.5 or 3.6) on a disk at a byte
// offset: the superblock found at one of the known positions, the balanced
// tree read through a small block cache, the search that gathers everything
// the tree holds for one object (stat data, directory entries, file data
// placed by its key offsets), and the tables of objects that a scan rebuilds
// from loose leaf blocks. The volume never writes to its disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/volumes.h"
#include "fs/reiserfs/reiserformat.h"

namespace vantrel {

class TRFSVolume;

// One tree block, read whole once.
class TRFSBlock {
 public:
  TRFSBlock(uint64_t blockNr, std::vector<uint8_t> bytes);

  bool isLeaf() const { return head.level == reiser::kLeafLevel; }
  // False when the head or key lies outside the block (or the key is invalid).
  bool itemHead(uint32_t i, reiser::TRFSItemHead& out) const;
  // The item's body; null when it does not lie inside the block.
  const uint8_t* itemBody(const reiser::TRFSItemHead& h) const;
  // Internal nodes: key i (its type is not needed to steer) and child pointer i.
  bool internalKey(uint32_t i, reiser::TRFSKey& out) const;
  bool childPointer(uint32_t i, uint32_t& out) const;

  uint64_t blockNr;
  std::vector<uint8_t> data;
  reiser::TRFSBlockHead head;
};

// The entries of a directory, from any number of directory items.
class TRFSDirEntries {
 public:
  // Takes the entries of one directory item; an entry whose name and object
  // are already there is not added again. Copies of one item from several
  // times (the journal keeps older ones) thus add up to every name any of
  // them held.
  void addItem(const uint8_t* body, size_t length, uint16_t entryCount);
  void addEntry(const reiser::TRFSNamedEntry& e);
  // Drops every entry that names one of the objects, in one pass over the
  // entries (a folder of many live names would otherwise be walked once per name).
  void removeEntriesForObjects(std::vector<uint32_t> objectIds);
  // Entries, "." and ".." included.
  size_t count() const { return entries_.size(); }
  const std::vector<reiser::TRFSNamedEntry>& entries() const { return entries_; }

  uint32_t dirObjectId = 0;

 private:
  // Object id and name of every entry.
  std::set<std::pair<uint32_t, std::string>> keys_;
  std::vector<reiser::TRFSNamedEntry> entries_;
};

// A file's data: direct items (tails) and indirect items (block pointers),
// placed by their key offsets, the first item taken for an offset winning
// unless a later one holds the same bytes and more.
class TRFSFileData {
 public:
  // A direct item at a key offset that one taken before holds too: the
  // longer one is kept when startsWith(earlier disk offset, earlier length)
  // says that it begins with the shorter one's bytes.
  void addDirect(uint64_t keyOffset, int64_t diskOffset, uint32_t length,
                 const std::function<bool(int64_t, uint32_t)>& startsWith = {});
  void addIndirect(uint64_t keyOffset, const uint8_t* body, size_t length);
  size_t count() const { return segments_.size(); }

  // Where file byte pos lies: the volume byte offset and how many bytes may
  // be read there in one piece (available). hole is set for a stretch that
  // reads as zeros: a block pointer of 0, or a gap between items. False when
  // no item lies at or after pos.
  bool locate(uint64_t pos, uint32_t blockSize, int64_t& diskOffset, int64_t& available, bool& hole) const;

 private:
  struct TSegment {
    bool indirect = false;
    int64_t diskOffset = 0;  // direct: the body's volume byte offset
    uint32_t length = 0;     // direct: bytes
    std::vector<uint32_t> pointers;
  };
  // By file byte offset (the key offset less one).
  std::map<uint64_t, TSegment> segments_;
};

// Everything found for one object: from the tree for a live item, from loose
// leaves for a rebuilt one.
struct TRFSObject {
  reiser::TRFSKey key;  // of the first item seen
  reiser::TRFSStatData stat;
  bool hasStat = false;
  std::unique_ptr<TRFSDirEntries> dirEntries;
  std::unique_ptr<TRFSFileData> fileData;
  std::string name;       // the name some directory gives it (rebuilt objects)
  uint32_t parentId = 0;  // the object id of that directory

  TRFSDirEntries& getDirEntries();
  TRFSFileData& getFileData();
  size_t dirEntryCount() const { return dirEntries ? dirEntries->count() : 0; }
  size_t fileDataCount() const { return fileData ? fileData->count() : 0; }
  bool isDirectory() const { return reiser::modeIsDirectory(stat.mode); }
  void setDirectory(bool on);
};

class TRFSVolume : public TVolume {
 public:
  TRFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~TRFSVolume() override;

  bool mount(bool addRootItem, bool withDeleted) override;
  bool isAllocationBlockUsed(int64_t block) override { return true; }
  void dumpProperties(std::vector<std::string>& lines) override;
  // In allocation blocks, as the properties show it; sizeBytes() in bytes.
  int64_t getVolumeSize() override { return getAllocBlockSize() > 0 ? volumeBytes / getAllocBlockSize() : 0; }
  int64_t sizeBytes() const { return volumeBytes; }

  // Reads and checks a superblock at the volume-relative byte position; takes it when valid.
  bool tryMountAt(int64_t position);
  // Where a superblock at that volume-relative position says its volume
  // starts, relative to the superblock: 65536 or 8192 bytes before it. The
  // place whose root block holds a tree node of the superblock's height wins;
  // without one, 8192 for the 3.5 magic and 65536 otherwise.
  // confirmed tells whether a root block did.
  static int64_t superBlockDistance(TDisk* disk, int64_t superBlockDiskOfs, const reiser::TRFSSuperBlock& sb,
                                    bool* confirmed = nullptr);
  // Every transaction that changes the superblock leaves a copy of it in the
  // volume's journal. Whether the superblock record (kSuperBlockSize bytes)
  // read at disk byte superBlockDiskOfs is such a copy: the journal header,
  // the block after the journal, repeats the superblock's journal parameters
  // (with their random magic); found at most a journal's length ahead, it
  // places the volume (volumeStart). Without it, the description block that
  // opens the copy's transaction, naming the superblock's block as the one
  // copied there, still shows a copy: volumeStart is then -1.
  static bool isJournalCopy(TDisk* disk, int64_t superBlockDiskOfs, const uint8_t* record,
                            const reiser::TRFSSuperBlock& sb, int64_t& volumeStart);
  // A tree block through the cache; null beyond the volume or when unreadable.
  std::shared_ptr<TRFSBlock> getBlock(uint64_t blockNr);
  // The block read directly, not cached.
  std::shared_ptr<TRFSBlock> readBlock(uint64_t blockNr);
  // Items of the object with the given (directory id, object id) gathered
  // from the tree: stat data always, directory entries and file data as
  // asked. Descends only into subtrees whose key range may hold the object;
  // a block met twice and a tree deeper than any volume has end the descent.
  bool searchObject(uint32_t dirId, uint32_t objectId, bool wantEntries, bool wantData, TRFSObject& out);
  // Takes one item of a leaf into the object.
  void takeItem(const TRFSBlock& leaf, const reiser::TRFSItemHead& h, TRFSObject& into, bool wantEntries,
                bool wantData);
  uint32_t blockSize() const { return static_cast<uint32_t>(blockSize_); }
  uint64_t blockCount() const { return static_cast<uint64_t>(blockCount_); }
  bool isMounted() const { return hasFlag(flag_mountSuccess) && RootItem(); }
  void makeRootItem();

  // --- rebuilt objects (deleted and lost files)
  // Records a leaf block of the scanned area when the bytes at that volume
  // block look like a leaf; false otherwise.
  bool considerLeafBlock(uint64_t blockNr, const uint8_t* bytes, size_t size);
  // Gathers the objects of every recorded leaf, names them from the
  // directory entries found, and sets which are folders.
  void collectObjects();
  TRFSObject* findObject(uint32_t objectId);
  void clearObjectTables();
  void clearAllTables();
  // The (object, directory) links of non-folders reachable from the root.
  void rebuildLiveLinks();
  bool hasLiveLink(uint32_t objectId, uint32_t dirId) const;
  // Whether an entry of the folder object leads, directly or through folders
  // below it, to an object with file data.
  bool hasFileDataInTree(const TRFSObject& dir);

  reiser::TRFSSuperBlock superBlock;
  int64_t superBlockPos = -1;  // volume-relative, of the superblock mounted
  // Set by the lost-volumes scan: size of the partition-table entry holding the volume.
  int64_t partitionBytes = 0;
  std::vector<uint64_t> unlinkedLeafBlocks;
  std::map<uint32_t, std::unique_ptr<TRFSObject>> unlinkedObjects;
  std::set<uint64_t> liveLinks;
  int64_t timeInProcessNames = 0;  // milliseconds

 private:
  bool searchNode(uint64_t blockNr, uint32_t dirId, uint32_t objectId, bool wantEntries, bool wantData, TRFSObject& out,
                  int depth, std::set<uint64_t>& seen);
  void walkTree(uint32_t dirId, uint32_t objectId, std::set<uint32_t>& walked, int depth);

  int64_t blockSize_ = 0;
  int64_t blockCount_ = 0;
  int64_t volumeBytes = 0;
  std::shared_ptr<TRFSBlock> rootBlock_;
  std::unordered_map<uint64_t, std::shared_ptr<TRFSBlock>> cache_;
};

namespace reiservolume {
// The reader's registration: the volume class and analyser of kind Reiser.
void registerFS();
}  // namespace reiservolume

}  // namespace vantrel
