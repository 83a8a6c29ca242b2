// A block cache with read-ahead over another disk. The cache reads lines of
// blocksPerRead consecutive blocks from the disk it filters, keeps at most
// cacheLines of them, replaces the least recently used one and lets one line
// be locked while a caller points into it (getOfsData). Writes go straight
// through and drop the whole cache.
//
// One mutex per cache serialises every operation on it, so the worker and the
// user-interface thread may read through the same cache. A pointer handed out
// by getOfsData stays valid until the next getOfsData, invalidate or write.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "disk/datablock.h"
#include "disk/disks.h"

namespace vantrel {

// Memory beside a cache that already holds lines of its disk, each read with
// the request the cache makes for a line (the scan's read-ahead): a miss is
// copied from there instead of being read from the disk again.
class TLineLender {
 public:
  virtual ~TLineLender() = default;
  // The count blocks from blk (one line: all of it, or the disk's last part
  // of it) copied into out; false when they are not held.
  virtual bool lendLine(int64_t blk, int64_t count, uint8_t* out) = 0;
};

class TCachedDisk : public TDisk {
 public:
  // Largest request of read and getOfsData.
  static constexpr int64_t kMaxRequest = 0x800000;

  // The disk is not owned and must outlive the cache. Sizes are in bytes.
  TCachedDisk(TDisk* disk, int64_t cacheSize, int64_t readAheadSize);
  ~TCachedDisk() override;

  // Drops every line; callers do it before they read a disk anew.
  void invalidate();
  // count bytes at offset into the data block: wrapped (no copy) when they lie
  // inside one line, which stays locked until the next call; else copied into
  // memory the block owns. On failure the block holds count zero bytes.
  bool getOfsData(int64_t offset, int64_t count, TDataBlock& block);

  bool readBlocks(int64_t blk, int64_t cnt, void* buffer) override;
  // cnt blocks from the disk below straight into the buffer, under the lock
  // of the cache and with the request the cache makes for a line, but kept
  // in no line: the scan's read-ahead, which must not push out the lines
  // others use. False (logged) when the read failed; the buffer then holds
  // what the disk below left in it.
  bool readUncached(int64_t blk, int64_t cnt, void* buffer);
  // f() under the cache's lock: a caller that reads the disk below by other
  // means (a plain image file straight from the file) sees the chain's state,
  // such as its bad-block lists, as the cache's own reads leave it. f must not
  // call back into the cache.
  template <class F>
  auto underLock(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f();
  }
  // The lender a miss asks before the disk below (null: none). Its owner
  // clears it before the lender goes; a lender is asked under the cache's
  // lock, from any thread that reads through the cache.
  void setLineLender(TLineLender* lender);
  // cnt blocks that the caller reads once (the contents of files being
  // saved): served from the lines already held, the rest read straight from
  // the disk below and kept in no line, so that passing file data does not
  // push out the lines of the records and indexes the reader comes back to
  // (a save of interleaved files through a small cache read every line many
  // times). False when a read failed; the buffer then holds zeros there.
  bool readBlocksOnce(int64_t blk, int64_t cnt, void* buffer);
  // At most 8 MiB; the bytes not read (past the medium's end, or from a
  // failed read on) are zeros.
  bool read(int64_t offset, int64_t size, void* buffer) override;
  bool writeBlocks(int64_t blk, int64_t cnt, const void* buffer) override;

  bool hasSubDisks() override;
  int32_t getSubDiskCount() override;
  void selectSubDisk(int32_t index) override;
  int64_t getSubDiskSize() override;
  uint32_t getSubDiskBlockSize() override;
  void addSubDiskFile(const std::string& fileName, bool writable) override;

  uint32_t getCacheLines() const { return cacheLines; }
  uint32_t getBlocksPerRead() const { return blocksPerRead; }
  // Lines held now; whether the line of a block is held (for the tests and the log).
  size_t getLineCount();
  bool holdsLineOf(int64_t blk);

 protected:
  bool openImpl(bool writable) override { return false; }
  void closeImpl() override {}
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  struct Line {
    uint8_t* buffer;
    std::list<uint64_t>::iterator use;
  };

  // The disk below's readBlocks; an exception it throws is logged and is a failure.
  bool readBelow(int64_t blk, int64_t cnt, void* buffer);
  // count bytes at offset read from the disk below past the lines: the part
  // of a line that the disk below gave up on which the caller wants.
  bool readBytesBelow(int64_t offset, int64_t count, uint8_t* dest);
  // Counts, for the caller handed bytes [offset, offset + bytes) of line key
  // at dest, the part of them that the disk below gave as zeros for want of
  // a readable medium.
  void noteServed(uint64_t key, int64_t offset, int64_t bytes, const uint8_t* dest);
  uint64_t lineKey(int64_t blk);

  // A pointer to block blk inside its line, read on a miss; null when the block
  // lies outside the disk, no memory could be had or the line could not be read.
  uint8_t* lookup(int64_t blk);
  // lookup of a block inside the disk (blk < total, the cachedBlockCount)
  // whose line key is known.
  uint8_t* lookup(int64_t blk, uint64_t key, int64_t total);
  // Blocks the cache may serve: the copy taken at creation, never more than the disk holds now.
  int64_t cachedBlockCount();
  // A request reaching past the end of the disk below: its bytes counted unread; false.
  bool pastTheEnd(int64_t blk, int64_t cnt, void* buffer);
  void takeGeometry();
  // Every line given up: its buffer waits in spare_ for the next miss.
  void dropLines();
  void releaseBuffer(uint8_t* buffer);
  // A buffer for one line: a spare one, or one of a new chunk of lines.
  uint8_t* takeBuffer();
  // The chunks unmapped (block size changed, or the cache goes).
  void freeChunks();

  struct Chunk {
    uint8_t* base;
    size_t bytes;
  };

  std::mutex mutex_;
  std::unordered_map<uint64_t, Line> lines_;
  // Per held line that has them: the byte spans (offset in the line, length)
  // that the disk below handed back as zeros, unreadable.
  std::unordered_map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> unread_;
  std::list<uint64_t> useOrder_;  // least recently used first
  int64_t lockedKey_ = -1;
  uint32_t cacheLines = 0;
  uint32_t blocksPerRead = 1;
  int64_t memoKey_ = -1;
  uint8_t* memoBuffer_ = nullptr;
  // Line buffers are carved from chunks mapped a few lines at a time; the
  // lines dropped keep their memory for the next misses.
  std::vector<Chunk> chunks_;
  std::vector<uint8_t*> spare_;
  int64_t buffersMade_ = 0;
  TLineLender* lender_ = nullptr;
};

}  // namespace vantrel
