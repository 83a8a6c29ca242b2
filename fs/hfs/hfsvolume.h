// The HFS and HFS Plus volume: mounts an HFS Plus or HFSX volume, one
// embedded in an HFS wrapper, or a plain HFS volume (only its root is shown);
// reads fork data for B-tree nodes and file contents, following the extents
// overflow file when a fork has more than eight extents; and answers from
// the allocation bitmap whether an allocation block is in use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/volumes.h"
#include "fs/hfs/hfsformat.h"
#include "fs/hfs/hfsitems.h"

namespace vantrel {

class TRecovery;

// Signatures of the block at VolumeHeaderOfs.
inline constexpr uint16_t kHFSMDBSignature = 0x4244;      // "BD", plain HFS or a wrapper
inline constexpr uint16_t kHFSPlusSignature = 0x482B;     // "H+"
inline constexpr uint16_t kHFSXSignature = 0x4858;        // "HX"
inline constexpr int64_t kHFSVolumeHeaderOfs = 1024;
// Nesting of extents overflow lookups inside readFileAt.
inline constexpr int32_t kHFSMaxReadNesting = 20;

class THFSVolume : public TVolume {
 public:
  THFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~THFSVolume() override;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  bool mount(bool addRootItem, bool withDeleted) override;
  bool isAllocationBlockUsed(int64_t block) override;
  int64_t getVolumeSize() override { return AllocBlockCount; }
  TDataManagerObjectClass getItemClass() override { return &THFSVolumeItem::CreateFromStream; }

  // Reads count bytes of the fork from byte offset into buffer; fileID and
  // forkType name the fork in the extents overflow file.
  // placed, when given, gets the bytes read into buffer before a failure
  // (all of count on success).
  bool readFileAt(uint8_t forkType, void* buffer, THFSForkData& fork, int64_t count, int64_t offset, int64_t fileID,
                  int64_t* placed = nullptr);

  static bool isValidAllocBlockSize(int64_t size, TDisk* disk);
  // A folder's CNID as found in the folder parent: false when another folder
  // lists it already. A damaged catalog could show one folder in many
  // places and make walks and saves without end.
  bool claimFolder(int64_t cnid, int64_t parent);
  // The data and then resource fork data of the file a hard link names by
  // its link reference, and that file's CNID (the key of its extents in the
  // extents overflow file); null when the catalog holds none. The file is
  // "iNode<reference>" in the private folder of the root, the links are
  // empty. Mac OS X makes the reference the file's CNID, Linux a number of
  // its own: only the name ties the two.
  const uint8_t* hardLinkForks(uint32_t reference, uint32_t& cnid);

  bool VolumeNameFound = false;
  int64_t AllocBlockCount = 0;
  int32_t RFARecursiveCounter = 0;
  int32_t RecCatFileNodeSize = 0;
  std::unique_ptr<THFSBTree> catalogTree;
  std::unique_ptr<THFSBTree> extentsTree;
  std::unique_ptr<THFSForkData> allocFileForkData;
  std::vector<uint8_t> allocFileContents;
  int64_t AllocFileContentsSize = 0;
  int64_t VolumeHeaderOfs = kHFSVolumeHeaderOfs;
  std::unique_ptr<THFSBTreeNode> FExtentsFileRootNode;
  // A probe of the analyser: a failed mount is no error worth a line.
  bool probing = false;

 private:
  bool mountPlus(const uint8_t* header);
  void mountPlainBitmap(const uint8_t* mdb);
  void findVolumeName();

  std::map<int64_t, int64_t> folderParents_;
  std::mutex folderParentsLock_;
  // The files of the private folder of hard links by the reference their
  // name carries; read whole at the first link met.
  struct THardLinkFile {
    uint32_t cnid = 0;
    std::array<uint8_t, 2 * kHFSForkDataSize> forks{};
  };
  std::unordered_map<uint32_t, THardLinkFile> hardLinkForks_;
  bool hardLinksRead_ = false;
  std::mutex hardLinksLock_;
};

namespace hfsvolume {
// The reader's registration: the volume and analyser classes of kind HFS.
void registerFS();
}  // namespace hfsvolume

}  // namespace vantrel
