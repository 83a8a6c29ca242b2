// A file or folder of a JFS volume bound to its inode: folder entries listed
// on demand from the directory tree (its root inside the folder's inode,
// its pages on disk), and file data read through the extent list, holes as
// zeros. Items found by a recovery scan resolve their entries through the
// volume's unlinked tables instead of the inode map.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "fs/jfs/jfs_inode.h"

namespace vantrel {

class TJFSVolume;

class TJFSVolumeItem : public TVolumeItem {
 public:
  // load looks the inode up at once and fills the fields; fromScan resolves
  // this item and its children through the volume's unlinked tables.
  TJFSVolumeItem(const std::string& name, TJFSVolume* volume, int64_t inodeNumber, int32_t fileset, bool load,
                 bool fromScan = false);
  ~TJFSVolumeItem() override;

  int64_t getID() override { return inodeNumber; }
  int32_t getModifiedTime() override { return static_cast<int32_t>(modifiedTime); }
  int32_t getCreationTime() override { return static_cast<int32_t>(creationTime); }
  int32_t getAccessTime() override { return static_cast<int32_t>(accessTime); }
  int64_t getFileSize() override;
  // Up to count bytes from offset, never past the file's size; holes read
  // as zeros. 0 at the end, for a folder, or when a mapped range cannot be read.
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  // Refuses (throws) a file whose inode cannot be read: nothing of it is known.
  uint8_t PreSave(const std::string& targetPath) override;
  // Gives the saved file the item's modification and access times.
  void PostSave(const std::string& targetPath) override;

  void setInode(std::shared_ptr<TJFSInode> inode);
  // The volume position of a file offset and the bytes available there;
  // hole is set where no extent covers it.
  int64_t mapOffset(int64_t& available, int64_t offset, bool& hole);

  int64_t inodeNumber = 0;
  std::shared_ptr<TJFSInode> inode;
  bool fromScan = false;
  uint32_t aclType = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  int64_t size = 0;
  uint32_t modifiedTime = 0;
  uint32_t creationTime = 0;
  uint32_t accessTime = 0;
  // The nanoseconds beside them, which the save gives back too.
  uint32_t modifiedNanoseconds = 0;
  uint32_t accessNanoseconds = 0;
  // The target of a symbolic link kept in its inode: the item's data.
  std::string inlineData;
  bool dataInInode = false;

 private:
  TJFSVolume* jfsVolume() const;
  bool folderOnPath(int64_t inode) const;
};

// One entry of a folder.
struct TJFSDirEntry {
  int64_t inodeNumber = 0;
  std::u16string name;
};

// The directory-tree walk: the root inside a folder inode, the pages below
// it, each page read once, at most kMaxDepth levels deep. Without an output
// vector it checks only: an entry counts when its inode is in the volume's
// unlinked tables.
class TJFSDirTreePage : public TJFSObject {
 public:
  static constexpr int32_t kMaxDepth = 16;

  explicit TJFSDirTreePage(TJFSVolume* volume);
  void load() override {}
  void unload() override {}
  void dump(std::vector<std::string>& lines, const std::string& prefix) override {}

  // The entries of the folder whose 512-byte inode is raw; true when at least one entry was valid.
  bool readDirectory(const uint8_t* raw, std::vector<TJFSDirEntry>* out);

 private:
  // The entries of the page at block; true when one was valid.
  bool readEntries(int64_t block, int32_t depth, std::vector<TJFSDirEntry>* out);
  // The entry starting at slot s of slots (count of them; header in slot 0).
  bool processEntry(const uint8_t* slots, int32_t count, int32_t s, int32_t depth, std::vector<TJFSDirEntry>* out);

  TJFSVolume* volume_;
  std::set<int64_t> visited_;
};

}  // namespace vantrel
