// The inode-level objects of the JFS reader: one inode with the extent list
// of its data, and a cursor on one inode allocation group page of an inode
// map (or on the fixed aggregate inode table). Together they answer where on
// the volume inode n lies and which blocks hold a file's bytes. Every read
// goes through the volume at volume-relative byte positions.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/baseobject.h"
#include "fs/jfs/jfs_types.h"

namespace vantrel {

class TJFSVolume;
class TJFSVolumeItem;

class TJFSObject : public TBaseObject {
 public:
  // Reads the object's on-disk data when it is not loaded.
  virtual void load() = 0;
  // Forgets the loaded extents.
  virtual void unload() = 0;
  // One diagnostic line.
  virtual void dump(std::vector<std::string>& lines, const std::string& prefix) = 0;

 protected:
  explicit TJFSObject(const char* className) : TBaseObject(className) {}
};

class TJFSInode : public TJFSObject {
 public:
  TJFSInode(TJFSVolume* volume, int64_t inodeNumber, int64_t diskPos);
  ~TJFSInode() override;

  void load() override;
  void unload() override;
  void dump(std::vector<std::string>& lines, const std::string& prefix) override;

  // The 512 bytes of the inode; false (zeros) when they cannot be read.
  bool readRaw(uint8_t* buffer);
  // Builds Extents from the extent-tree root of the raw inode.
  void parseExtentTree(const uint8_t* raw);
  // Whether the extent lies on the volume's disk and its file offset stays
  // inside 64-bit byte arithmetic.
  bool isPlausibleExtent(const jfs::TMemXad& extent) const;
  // Where byte offset of the data lies: the volume position and the bytes
  // that follow it in the same extent. A hole (no extent covers the offset)
  // answers false with the bytes up to the next extent (INT64_MAX after the last).
  bool mapByte(int64_t offset, int64_t& position, int64_t& available);
  // Copies the inode's fields into the item (times, owner, size, folder flag).
  void fillItem(TJFSVolumeItem& item);

  TJFSVolume* volume;
  int64_t FInoNr;
  int64_t FDiskPos;
  std::vector<jfs::TMemXad> Extents;
  // Handed out from an unlinked table of the volume.
  bool referenced = false;
  bool loaded = false;
  // Its 512 bytes could not be read (they lie past the end of an image cut
  // short): what the item shows of it (size, type) is not the file's.
  bool unreadable = false;
  // A page of its extent tree could not be read: the holes of the file may
  // stand for data.
  bool mapLost = false;

 private:
  void walkExtentPage(const uint8_t* page, int32_t entries, int32_t depth, int64_t pageAddress,
                      std::set<int64_t>& visited);
};

// A cursor on the inode allocation group pages of an inode map; for the
// aggregate inode table (no map inode) a fixed extent at 45056.
class TJFSInodeGroup : public TJFSObject {
 public:
  TJFSInodeGroup(TJFSVolume* volume, std::shared_ptr<TJFSInode> mapInode, int32_t filesetNr);
  ~TJFSInodeGroup() override;

  void load() override;
  void unload() override;
  void dump(std::vector<std::string>& lines, const std::string& prefix) override;

  // Moves the cursor to group page g; false when the map holds no such page.
  bool selectIAG(int64_t g);
  // A new inode object for inode n, or null when no inode extent holds it.
  std::shared_ptr<TJFSInode> getInode(int64_t inodeNumber);
  void loadIAG();

  TJFSVolume* volume;
  std::shared_ptr<TJFSInode> mapInode;
  int32_t FFilesetNr;
  int64_t FDiskPos = 0;
  std::vector<uint8_t> groupPage;
  // The page's 128 inode extents by position; an empty entry has address 0.
  std::vector<jfs::TMemXad> Extents;

 private:
  int64_t selected_ = -1;
  bool loaded_ = false;
};

}  // namespace vantrel
