// The ISO 9660 volume: the volume descriptors (with Joliet names when a
// Joliet supplementary descriptor is present), the geometry they give, and
// the directory parser that the items and the raw-scan analyser share.
//
// Where things lie: the descriptors start 32768 bytes after the disk's
// file-system offset (the last session of a multi-session disc), extents
// count in the volume's logical block from the volume's start. A volume on
// a device of 512-byte blocks (a stick, a loop device, a partition) reads
// the same as one on a 2048-byte optical drive.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "fs/iso/isoformat.h"
#include "fs/iso/isoitems.h"

namespace vantrel {

class TRecovery;

// Status of an item listed from the primary tree (ISO 9660 names) of a
// volume whose names are Joliet's: its folders are read as such. Set below
// a Joliet folder that is damaged (see TISOVolumeItem::addChildren).
inline constexpr uint64_t kISOPrimaryTreeItem = 0x10000;

class TISOVolume : public TVolume {
 public:
  TISOVolume(TDisk* disk, TGeneralParams* scanParams, TRecovery* engine);
  ~TISOVolume() override = default;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  bool isAllocationBlockUsed(int64_t block) override { return true; }
  bool mount(bool addRootItem, bool withDeleted) override;
  bool addMetadataRanges(TRangeCollection& ranges) override;
  int64_t getVolumeSize() override { return volumeSpaceSize; }
  TDataManagerObjectClass getItemClass() override { return &TISOVolumeItem::CreateFromStream; }

  // Byte offset from the volume start of a logical block.
  int64_t blockOffset(int64_t lba) const { return lba * logicalBlockSize; }
  // A folder's extent as found in the directory at parentExtent: false when
  // another directory of the volume lists that extent already. ISO 9660 has
  // no second names for folders, and a folder reached on several paths would
  // let a small image make walks and saves without end.
  bool claimFolder(int64_t extent, int64_t parentExtent);
  // The root directory the primary descriptor records (the tree of ISO 9660
  // names beside the Joliet one): false when the volume has none or its
  // record is not sound.
  bool primaryRoot(int64_t& extent, int64_t& length);

  // The last descriptor mount read (the Joliet one when there is one, else
  // the terminator); the disk-information dialog shows it.
  std::array<uint8_t, kISOSectorSize> volumeDescriptor{};
  int64_t volumeSpaceSize = 0;  // logical blocks
  // The descriptor's volume space size when it counted the blocks from the
  // start of its session (the file-system offset; volumeSpaceSize then adds
  // the blocks before the session), else 0.
  int64_t sessionSpaceSize = 0;
  int64_t primDescOfs = -1;     // volume-relative byte offsets; -1 none
  int64_t supplDescOfs = -1;
  bool jolietNames = false;
  int32_t logicalBlockSize = static_cast<int32_t>(kISOSectorSize);
  int64_t rootExtent = 0;
  int64_t rootLength = 0;
  // A probe of the lost-volume scan: a failed mount is no error worth a line.
  bool probing = false;
  TRecovery* engine = nullptr;  // not owned

 private:
  // The primary descriptor as it was read (addMetadataRanges reads its tables).
  std::array<uint8_t, kISOSectorSize> primaryDescriptor_{};
  // Folder extent to the extent of the directory that lists it.
  std::map<int64_t, int64_t> folderParents_;
  std::mutex folderParentsLock_;
};

// How parseDir decodes names: as Joliet (UCS-2) names; each record by
// itself (UCS-2 when its identifier starts with 0); or, for a directory
// found without its volume, the whole directory as Joliet names when one of
// its records starts with 0 (a Joliet name whose first character lies above
// U+00FF starts with another byte).
enum class TISONames { joliet, perRecord, perDirectory };

// Appends an item for each entry of the directory whose first record lies
// at the absolute disk byte offset ofs. With a dataLength the directory is
// read to that length; with 0 (not known) it ends with the first zero-padded
// sector. Either way it ends at a bad record, at a sector that begins
// another directory, or when a read fails. Records of a file in several
// extents become one item. False only when
// the first sector cannot be read; the items made so far stay in the list.
// jolietRead, when given, tells whether the names were read as Joliet names.
bool parseDir(TDisk* disk, std::vector<std::unique_ptr<TISOVolumeItem>>& list, int64_t dataLength, int64_t ofs,
              TISONames names, bool* jolietRead = nullptr);

namespace isovolume {
// The reader's registration: the volume and analyser classes of kind ISO.
void registerFS();
}  // namespace isovolume

}  // namespace vantrel
