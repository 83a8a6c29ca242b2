// The ZFS reader's part in a lost-file scan: at every 512-byte position of
// every pool member it looks for a 16 KiB block of dnodes compressed with LZ4
// or LZJB, keeps the dnodes of plausible regular files, and at the end hands
// the engine one volume per member ("Volume 1", "Volume 2", ...) with a "Lost
// Files" folder of them, read through their block pointers. The engine's scan
// walks the first member; the others (each over its own size) are walked
// here at the end of the scan, since the engine's scan position never goes
// back and its read-ahead reads the member it started on. Other scan types
// add nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/analyser.h"

namespace vantrel {

class TZFSVolume;

class TZFSAnalyser : public TCommonAnalyser {
 public:
  static constexpr int64_t kDnodeBlock = 16384;

  explicit TZFSAnalyser(TRecovery* engine);
  ~TZFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  int32_t GetPreferredAnalyseSize() override { return 512; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }

  // The position (member byte offset) holds a dnode block: its dnodes are
  // collected into the current volume. head, when given, holds the bytes
  // from the position on (avail of them) so that the pre-tests need no read.
  void dnode_block_test(int64_t position, const uint8_t* head = nullptr, int64_t avail = 0);
  void dnode_collect(const uint8_t* block, int compression, int64_t position);
  // Whether 16 KiB look like LZJB data followed by zeros (cheap, no decode).
  static bool lzjbPretest(const uint8_t* p);
  // Whether 4 bytes look like the length prefix of an LZ4 dnode block.
  static bool lz4Pretest(const uint8_t* p);

  void new_volume(int32_t subDisk);
  // A vdev's first label lies at this disk position (a pool in a partition
  // of the disk scanned whole): the current volume ends, and a new one
  // starts there, so that block addresses count from the vdev's start.
  void placeVolumeAtLabel(int64_t labelPosition);
  // Whether the bytes hold the start of a vdev label's packed name-value
  // list (16 KiB into the label).
  static bool labelListAt(const uint8_t* p, int64_t avail);
  // Whether the first 12 of them hold such a list's header (cheap).
  static bool labelListHeaderAt(const uint8_t* p, int64_t avail);
  void finish_volume(TZFSVolume& volume, int32_t number);
  // Walks a member other than the first over its own size.
  void scanMember(int32_t subDisk);

  int64_t startBlock = 0;
  int64_t endBlock = 0;
  std::unique_ptr<TZFSVolume> current;
  std::vector<std::unique_ptr<TZFSVolume>> finished;
  int32_t finishedCount = 0;
  int32_t currentSubDisk = 0;
  int64_t positionsTested = 0;

 private:
  // (size, first 8 bytes mixed with the object's creation: time, txg and
  // place in its dnode block) of the files kept in the current volume.
  struct TKeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  std::unordered_set<std::pair<uint64_t, uint64_t>, TKeyHash> seen_;
  std::vector<uint8_t> scratch_;
};

}  // namespace vantrel
