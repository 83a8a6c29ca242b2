// Read-only virtual disks in the VMDK format of VMware's hosted products.
//
// A VMDK disk is a text descriptor - a file of its own, or embedded in a
// monolithic sparse file - that lists extents: FLAT extents (raw bytes at a
// sector offset of a file) and hosted SPARSE extents (a grain directory
// pointing at grain tables pointing at grains of grainSize sectors). A
// descriptor may name a parent whose data shows through the grains the child
// never wrote. Stream-optimised (compressed) images, other extent types and
// writing are not supported.
//
// Everything read from the files is checked before it sizes an allocation or
// a read: the descriptor is at most 1 MiB, grain sizes are powers of two up
// to 2048 sectors, grain directories and tables lie inside their files, and a
// parent chain that loops or runs deeper than kMaxParentDepth is refused.
// Unallocated grains read as zeros (or the parent's data); a read of a sector
// outside the disk or of an unreadable extent fails with a zero-filled buffer.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "foundation/unicodestream.h"

namespace vantrel {

// The 512-byte header at the start of a hosted sparse extent file.
struct TVmdkSparseHeader {
  static constexpr size_t kSize = 512;
  static constexpr uint32_t kMagic = 0x564D444B;  // "KDMV" on disk
  static constexpr uint32_t kFlagCompressed = 1u << 16;
  static constexpr uint32_t kFlagMarkers = 1u << 17;

  uint32_t magicNumber = 0;
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t capacity = 0;  // sectors
  uint64_t grainSize = 0;  // sectors
  uint64_t descriptorOffset = 0;  // sectors
  uint64_t descriptorSize = 0;  // sectors
  uint32_t numGTEsPerGT = 0;
  uint64_t rgdOffset = 0;  // sectors
  uint64_t gdOffset = 0;  // sectors
  uint64_t overHead = 0;  // sectors
  uint8_t uncleanShutdown = 0;
  char singleEndLineChar = 0;
  char nonEndLineChar = 0;
  char doubleEndLineChar1 = 0;
  char doubleEndLineChar2 = 0;
  uint16_t compressAlgorithm = 0;

  bool hasMagic() const { return magicNumber == kMagic; }
  // All zero when the bytes do not begin with the magic number.
  static TVmdkSparseHeader decode(const uint8_t* p);
  // Empty when the header can serve an extent of `sectors` sectors in a file
  // of fileSize bytes; else the first thing wrong with it.
  std::string check(int64_t sectors, int64_t fileSize) const;
};

// One extent line of the descriptor, with its file and read state.
class TVmdkExtent {
 public:
  static constexpr size_t kTableSlots = 16;  // grain tables kept per extent

  std::string access;  // "RW", "RDONLY" or "NOACCESS"
  int64_t sectors = 0;
  std::string extentType;
  std::string fileName;  // absolute once the disk has resolved it
  int64_t offset = 0;  // sectors; used by FLAT extents
  TVmdkSparseHeader header;

  bool isFlat() const { return extentType == "FLAT"; }
  bool isSparse() const { return extentType == "SPARSE"; }

 private:
  friend class TVmdkDisk;
  struct TableSlot {
    int64_t directoryIndex = -1;
    std::vector<uint32_t> entries;
  };
  THandle handle = INVALID_HANDLE_VALUE;
  int64_t fileSize = 0;
  std::list<TVmdkExtent*>::iterator openPosition;
  std::vector<uint32_t> grainDirectory;  // the entries that cover this extent's sectors
  TableSlot tables[kTableSlots];
};

struct TVmdkDescriptor {
  std::string version;
  uint32_t CID = 0;
  uint32_t parentCID = 0;
  std::string parentFileNameHint;
  std::string createType;
  std::string adapterType;
  int64_t geometrySectors = 0;
  int64_t geometryHeads = 0;
  int64_t geometryCylinders = 0;
  std::vector<std::unique_ptr<TVmdkExtent>> extents;
};

// Parses descriptor text (lines ending in LF, CR LF or CR) into d. Unknown
// keys and lines are logged and skipped; a malformed extent line makes it
// answer false with the reason in error.
bool ParseVmdkDescriptor(const std::string& text, TVmdkDescriptor& d, std::string& error);
// True for the createType values this reader opens.
bool IsSupportedVmdkCreateType(const std::string& createType);

class TVmdkDisk : public TDisk {
 public:
  static constexpr int64_t kMaxDescriptorSize = 1024 * 1024;
  static constexpr uint64_t kMaxGrainSize = 2048;  // sectors
  static constexpr uint32_t kMaxGTEsPerGT = 4096;
  static constexpr int64_t kMaxGrainDirectoryBytes = 64 * 1024 * 1024;
  static constexpr int kMaxParentDepth = 32;  // disks in a chain, the child included
  static constexpr size_t kMaxOpenExtents = 64;  // extent files held open at once

  // Reads the descriptor, the extents' headers and the parent chain. The disk
  // is open when the constructor returns, unless it was refused (see
  // getRefusal); its owner closes it once before freeing it.
  explicit TVmdkDisk(const std::string& fileName);
  ~TVmdkDisk() override;

  std::string getID() override;
  void dump() override;

  const std::string& getFileName() const { return fileName; }
  const TVmdkDescriptor& getDescriptor() const { return *descriptor; }
  TVmdkDisk* getParent() const { return parent.get(); }
  // Empty for a usable disk; else why it was refused (also logged at ERROR).
  const std::string& getRefusal() const { return refusal_; }
  // How often an extent file was opened over the disk's life.
  int64_t getExtentOpenCount() const { return extentOpens_; }
  size_t getOpenExtentFiles() const { return openExtents_.size(); }

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override { return false; }

 private:
  TVmdkDisk(const std::string& fileName, std::vector<std::string> chain);
  void construct(std::vector<std::string> chain);
  void refuse(const std::string& reason);
  bool readDescriptor();
  bool setUpExtent(TVmdkExtent& e);
  bool setUpParent(std::vector<std::string> chain);
  std::string resolve(const std::string& path) const;

  bool ensureOpen(TVmdkExtent& e);
  void closeExtent(TVmdkExtent& e);
  void closeAllExtents();
  // Reads sectors of the whole disk; the part that cannot be read is zero-filled and answers false.
  bool readSectors(int64_t sector, int64_t count, uint8_t* out);
  bool readSectorsLocked(int64_t sector, int64_t count, uint8_t* out);
  bool readFlat(TVmdkExtent& e, int64_t r, int64_t count, uint8_t* out);
  bool readSparse(TVmdkExtent& e, int64_t extentStart, int64_t r, int64_t count, uint8_t* out);
  // The grain-table entry of extent sector r: true with the entry (0 when
  // its table is not allocated), false when its table cannot be read.
  bool grainEntry(TVmdkExtent& e, int64_t r, uint32_t& entry);
  const uint32_t* grainTable(TVmdkExtent& e, int64_t directoryIndex, bool& failed);
  bool readFile(TVmdkExtent& e, void* buffer, int64_t length, int64_t offset);
  void dumpExtent(TVmdkExtent& e);

  std::string fileName;
  std::unique_ptr<TVmdkDescriptor> descriptor;
  std::unique_ptr<TVmdkDisk> parent;
  bool parentHeld_ = false;
  std::string refusal_;
  std::vector<int64_t> extentStarts_;  // first disk sector of each extent, then the total
  int64_t totalSectors_ = 0;
  bool open_ = false;
  std::list<TVmdkExtent*> openExtents_;  // most recently used first
  int64_t extentOpens_ = 0;
  std::mutex mutex_;
};

}  // namespace vantrel
