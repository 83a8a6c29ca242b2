// A set of image files or disks shown one member at a time: the member chosen
// with selectSubDisk (member 0 at the start) gives the set its blocks, its
// block size and its block count. The members are not joined end to end. The
// disk list makes one when several image files are added together; the pool
// reader walks pool members through it.
//
// The set is read-only: member files are opened for reading only and never
// created, and writes fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "foundation/unicodestream.h"

namespace vantrel {

// One member: an image file, or a disk the set does not own.
struct TSpannedDiskInfo {
  std::string name;  // the file's path, or the disk's source name
  THandle handle = INVALID_HANDLE_VALUE;
  bool created = false;
  bool writable = false;  // the mode asked for
  int64_t size = 0;  // bytes
  int64_t memberBlockCount = 0;
  int64_t memberBlockSize = 512;
  TDisk* disk = nullptr;
};

class TSpannedDisk : public TDisk {
 public:
  // files: the member files in order. setNumber: the running number the disk
  // list gives the set ("" without a list). size: bytes per member (0: each
  // file's own size). The set is open when the constructor returns (when
  // every member could be opened); its owner closes it once before freeing it.
  TSpannedDisk(const std::vector<std::string>& files, const std::string& setNumber, int64_t size, bool writable);
  ~TSpannedDisk() override;

  uint64_t getModificationIndicator() override;
  // "SpannedDisk_<n>(" + the members' file names without folders, joined by "; ", + ")".
  std::string getID() override;

  bool hasSubDisks() override { return true; }
  int32_t getSubDiskCount() override { return static_cast<int32_t>(members.size()); }
  int64_t getSubDiskSize() override;
  uint32_t getSubDiskBlockSize() override;
  void addSubDiskFile(const std::string& fileName, bool writable) override;
  // Refuses a disk that is, or reads through, this set.
  void addSubDisk(TDisk* disk, bool writable) override;

  const TSpannedDiskInfo& getMember(int32_t index) const { return members.at(static_cast<size_t>(index)); }

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  bool openImpl_forFile(int32_t index, bool writable);
  void closeImpl_forDisk(int32_t index);
  void fillFileMember(TSpannedDiskInfo& m, const std::string& fileName, bool writable);
  void memberAdded();
  bool readFileMember(int64_t first, int64_t count, void* buffer);
  bool readDiskMember(int64_t first, int64_t count, void* buffer);
  bool readsThroughThis(TDisk* disk);
  TSpannedDiskInfo* selected();

  std::vector<TSpannedDiskInfo> members;
  int64_t requestedSize;
  std::string setNumber;
  bool idChanged = false;
};

}  // namespace vantrel
