// A file or folder of a ReiserFS volume. A live item finds its stat data,
// folder entries and file data through the volume's tree search; an item
// rebuilt by a scan takes them from the object gathered from loose leaves
// (its source object), and so do the items listed below it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/reiserfs/reiserformat.h"

namespace vantrel {

class TRFSVolume;
struct TRFSObject;

class TRFSVolumeItem : public TVolumeItem {
 public:
  // unlinked: the item is rebuilt and source (may be null: nothing was
  // found of it) gives its data; else the tree does.
  TRFSVolumeItem(const std::string& name, const reiser::TRFSKey& key, TRFSVolume* volume, TRFSObject* source,
                 bool unlinked = false);

  // Takes the stat data from the tree or the source object.
  void loadStatData();
  // Size and times; a folder when the object is the root folder or the mode says so.
  void setStatData(const reiser::TRFSStatData& st);

  int64_t getID() override { return key.objectId; }
  // The volume block that holds byte 0 of the file; 0 without data there.
  int64_t getDataOffset() override;
  int32_t getModifiedTime() override { return static_cast<int32_t>(modifiedTime); }
  int32_t getCreationTime() override { return static_cast<int32_t>(changeTime); }
  int32_t getAccessTime() override { return static_cast<int32_t>(accessTime); }
  int64_t getFileSize() override { return fileSize; }
  // Bytes read: fewer than asked only at the end of the file or where the
  // data cannot be read.
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  // Refuses (throws) a file whose stat data was not found: nothing of it is known.
  uint8_t PreSave(const std::string& targetPath) override;
  // Gives the saved file the item's modification and access times.
  void PostSave(const std::string& targetPath) override;

  reiser::TRFSKey key;
  int64_t fileSize = 0;
  uint32_t modifiedTime = 0;
  uint32_t changeTime = 0;
  uint32_t accessTime = 0;
  uint16_t mode = 0;
  TRFSObject* sourceObject = nullptr;  // not owned
  bool unlinked = false;
  // A live item whose stat data the tree search did not find (loadStatData).
  bool statMissing = false;
  // The status bits a scan gives the items it rebuilt (deleted or lost),
  // handed on to the items listed below them.
  uint64_t rebuiltStatus = 0;

 private:
  TRFSVolume* rfsVolume() const;
  // The object that holds the item's entries or data: the source object, or
  // one searched from the tree once.
  TRFSObject* dataObject(bool entries);
  std::unique_ptr<TRFSObject> treeObject_;
  bool entriesLoaded_ = false;
  bool dataLoaded_ = false;
};

}  // namespace vantrel
