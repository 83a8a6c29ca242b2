#include "disk/cacheddisk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sys/mman.h>

#include "foundation/utils.h"

namespace vantrel {

namespace {

// Lines larger than this are not worth one allocation: a read-ahead asked beyond it is cut.
constexpr int64_t kMaxLineBytes = int64_t{1} << 30;

// Line buffers are mapped in chunks: the first of one huge page (or the
// whole cache when it is smaller), each next one twice as large up to this
// size. A mapping per line cost a page fault per page and, when unmapped, a
// flush of every core's address cache (a browse of a small volume spent a
// fifth of its time there); chunks of ordinary pages still cost a fault per
// 4 KiB page when first filled (on a virtual machine, where a fault is slow,
// most of opening and listing a small volume), a huge page one fault.
constexpr int64_t kMaxChunkBytes = int64_t{8} << 20;
// Chunks this large are aligned to, and backed by, huge pages where the kernel offers them.
constexpr size_t kHugePage = size_t{2} << 20;

// An anonymous mapping of bytes (huge-page aligned when at least one huge
// page long): one a cache released before (ReleaseMapping), or a new one;
// null when none can be had.
uint8_t* mapChunk(size_t bytes) {
  if (void* kept = TakeKeptMapping(bytes, bytes < kHugePage ? 1 : kHugePage)) return static_cast<uint8_t*>(kept);
  if (bytes < kHugePage) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + bytes + kHugePage;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

TCachedDisk::TCachedDisk(TDisk* disk, int64_t cacheSize, int64_t readAheadSize) : TDisk("TCachedDisk") {
  filteredDisk = disk;
  takeGeometry();
  const int64_t bs = blockSize;
  int64_t perRead = std::max<int64_t>(1, readAheadSize / bs);
  if (perRead * bs > kMaxLineBytes) {
    logFmt(TLogLevel::WARNING, "readAheadSize=%d too large, cut to %d bytes", readAheadSize, kMaxLineBytes);
    perRead = std::max<int64_t>(1, kMaxLineBytes / bs);
  }
  blocksPerRead = static_cast<uint32_t>(perRead);
  // Two lines at least: one may be locked by getOfsData while another is read.
  const int64_t lines = std::max<int64_t>(0, cacheSize) / (perRead * bs);
  cacheLines = static_cast<uint32_t>(std::clamp<int64_t>(lines, 2, UINT32_MAX));
  logFmt(TLogLevel::INFO, "created - cacheSize=%d, readAheadSize=%d => cacheLines=%d, blocksPerRead=%d", cacheSize,
         readAheadSize, cacheLines, blocksPerRead);
}

TCachedDisk::~TCachedDisk() {
  logFmt(TLogLevel::INFO, "freeing cache");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    dropLines();
    freeChunks();
  }
  freePartitions();
  logFmt(TLogLevel::INFO, "Destroy done");
}

// --- geometry ----------------------------------------------------------------

void TCachedDisk::takeGeometry() {
  if (!filteredDisk) return;
  const uint32_t oldSize = blockSize;
  setBlockSize(filteredDisk->getBlockSize());
  blockCount = filteredDisk->getBlockCount();
  // Lines are sized in blocks: blocks of another size need new buffers.
  if (blockSize != oldSize) {
    dropLines();
    freeChunks();
  }
}

int64_t TCachedDisk::cachedBlockCount() {
  if (!filteredDisk) return 0;
  return std::min(blockCount, filteredDisk->getBlockCount());
}

uint64_t TCachedDisk::lineKey(int64_t blk) {
  uint64_t key = static_cast<uint64_t>(blk) / blocksPerRead;
  if (filteredDisk && filteredDisk->getSubDiskCount() >= 2) {
    // Lines of different members of a set never mix.
    const int64_t sub = std::clamp<int64_t>(filteredDisk->getSelectedSubDisk(), 0, 255);
    key = (key & ((uint64_t{1} << 56) - 1)) | (static_cast<uint64_t>(sub) << 56);
  }
  return key;
}

// --- lines -------------------------------------------------------------------

void TCachedDisk::releaseBuffer(uint8_t* buffer) {
  if (buffer) spare_.push_back(buffer);
}

uint8_t* TCachedDisk::takeBuffer() {
  const int64_t lineBytes = int64_t{blocksPerRead} << blockShift;
  if (spare_.empty()) {
    // The first chunk one huge page, each next twice the last, within the
    // cache's size and the largest chunk.
    const int64_t last = chunks_.empty() ? 0 : static_cast<int64_t>(chunks_.back().bytes) / lineBytes;
    int64_t lines = last > 0 ? last * 2 : std::max<int64_t>(1, static_cast<int64_t>(kHugePage) / lineBytes);
    lines = std::min(lines, std::max<int64_t>(1, kMaxChunkBytes / lineBytes));
    lines = std::min(lines, int64_t{cacheLines} - buffersMade_);
    if (lines <= 0) return nullptr;
    const auto bytes = static_cast<size_t>(lines * lineBytes);
    uint8_t* base = mapChunk(bytes);
    if (!base) return nullptr;
    chunks_.push_back({base, bytes});
    buffersMade_ += lines;
    for (int64_t i = lines - 1; i >= 0; --i) spare_.push_back(base + i * lineBytes);
  }
  uint8_t* buffer = spare_.back();
  spare_.pop_back();
  return buffer;
}

void TCachedDisk::freeChunks() {
  // Only when no line is held: dropLines has run.
  // The next cache (a rescan, another disk) takes them up again.
  for (const Chunk& chunk : chunks_) ReleaseMapping(chunk.base, chunk.bytes);
  chunks_.clear();
  spare_.clear();
  buffersMade_ = 0;
}

void TCachedDisk::dropLines() {
  for (auto& entry : lines_) releaseBuffer(entry.second.buffer);
  lines_.clear();
  unread_.clear();
  useOrder_.clear();
  lockedKey_ = -1;
  memoKey_ = -1;
  memoBuffer_ = nullptr;
}

uint8_t* TCachedDisk::lookup(int64_t blk) {
  // The last line a partition claiming more than its disk holds is read
  // short, as a disk's last line is: else every block of it asks the disk again.
  const int64_t total = std::min(cachedBlockCount(), BlocksOnMedium(filteredDisk));
  if (blk < 0 || blk >= total) return nullptr;
  return lookup(blk, lineKey(blk), total);
}

uint8_t* TCachedDisk::lookup(int64_t blk, uint64_t key, int64_t total) {
  const int64_t inLine = (blk % blocksPerRead) << blockShift;
  if (memoBuffer_ && memoKey_ == static_cast<int64_t>(key)) return memoBuffer_ + inLine;

  uint8_t* buffer = nullptr;
  auto hit = lines_.find(key);
  if (hit != lines_.end()) {
    useOrder_.splice(useOrder_.end(), useOrder_, hit->second.use);
    buffer = hit->second.buffer;
  } else {
    if (lines_.size() < cacheLines) {
      logFmt(TLogLevel::DEBUG, "cache not full - filling cache (cacheLine=%d, cacheMapSize=%d)", key, lines_.size());
      buffer = takeBuffer();
      if (!buffer) {
        logFmt(TLogLevel::ERROR, "error: memory allocation error (getmempagealigned)!");
        return nullptr;
      }
    } else {
      auto victim = std::find_if(useOrder_.begin(), useOrder_.end(),
                                 [&](uint64_t k) { return static_cast<int64_t>(k) != lockedKey_; });
      if (victim == useOrder_.end()) {
        logFmt(TLogLevel::ERROR, "!! ERROR !! Cache is completely locked!");
        victim = useOrder_.begin();
      }
      const uint64_t victimKey = *victim;
      auto line = lines_.find(victimKey);
      buffer = line->second.buffer;
      lines_.erase(line);
      unread_.erase(victimKey);
      useOrder_.erase(victim);
      if (static_cast<int64_t>(victimKey) == lockedKey_) lockedKey_ = -1;
      if (static_cast<int64_t>(victimKey) == memoKey_) {
        memoKey_ = -1;
        memoBuffer_ = nullptr;
      }
    }

    const int64_t first = (blk / blocksPerRead) * int64_t{blocksPerRead};
    int64_t count = blocksPerRead;
    if (first + count > total) {
      // A disk need not end on a whole line: its last line is read short.
      logFmt(TLogLevel::DEBUG, "limiting cache reading by disk size");
      count = total - first;
    }
    // Members of a set share line numbers: only a single disk's lines are lent.
    bool ok = lender_ && filteredDisk && filteredDisk->getSubDiskCount() < 2 && lender_->lendLine(first, count, buffer);
    // The gaps of a line count for the callers its bytes are handed to, not for this read.
    TUnreadSpanCapture::Spans spans;
    if (!ok) {
      TUnreadSpanCapture capture(spans);
      ok = readBelow(first, count, buffer);
    }
    if (!ok) {
      // The buffer may hold the evicted line's bytes or half a read: it never enters the cache.
      // A line past the medium's end (a partition claiming more than its disk
      // holds) is a read beyond the end, not a failing medium.
      if (first + count > BlocksOnMedium(this))
        logFmt(TLogLevel::DEBUG, "cache line past the end of the medium (blk=%d, cnt=%d)", first, count);
      else
        logFmt(TLogLevel::ERROR, "cache line read failed (blk=%d, cnt=%d)", first, count);
      releaseBuffer(buffer);
      return nullptr;
    }
    useOrder_.push_back(key);
    lines_.emplace(key, Line{buffer, std::prev(useOrder_.end())});
    const int64_t lineBytes = count << blockShift;
    for (const auto& [at, bytes] : spans) {
      const int64_t from = std::max<int64_t>(at - buffer, 0);
      const int64_t to = std::min<int64_t>(at - buffer + bytes, lineBytes);
      if (from < to) unread_[key].emplace_back(from, to - from);
    }
  }
  memoKey_ = static_cast<int64_t>(key);
  memoBuffer_ = buffer;
  return buffer + inLine;
}

void TCachedDisk::invalidate() {
  std::lock_guard<std::mutex> guard(mutex_);
  logFmt(TLogLevel::INFO, "invalidate");
  dropLines();
}

size_t TCachedDisk::getLineCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_.size();
}

bool TCachedDisk::holdsLineOf(int64_t blk) {
  std::lock_guard<std::mutex> guard(mutex_);
  return blk >= 0 && lines_.count(lineKey(blk)) != 0;
}

// --- transfers ---------------------------------------------------------------

bool TCachedDisk::readBelow(int64_t blk, int64_t cnt, void* buffer) {
  try {
    return filteredDisk && filteredDisk->readBlocks(blk, cnt, buffer);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Exception in filteredDisk.readBlocks: %s", std::string(e.what()));
    return false;
  }
}

bool TCachedDisk::readBytesBelow(int64_t offset, int64_t count, uint8_t* dest) {
  const int64_t b = offset >> blockShift, o = offset & blockMask;
  const int64_t blocks = (o + count + blockMask) >> blockShift;
  std::vector<uint8_t> part(static_cast<size_t>(blocks << blockShift));
  if (!readBelow(b, blocks, part.data())) return false;
  std::memcpy(dest, part.data() + o, static_cast<size_t>(count));
  return true;
}

void TCachedDisk::noteServed(uint64_t key, int64_t offset, int64_t bytes, const uint8_t* dest) {
  const auto spans = unread_.find(key);
  if (spans == unread_.end()) return;
  for (const auto& [from, length] : spans->second) {
    const int64_t a = std::max(from, offset), b = std::min(from + length, offset + bytes);
    if (a < b) NoteUnreadBytes(dest + (a - offset), b - a);
  }
}

bool TCachedDisk::readBlocks(int64_t blk, int64_t cnt, void* buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cnt == 0) return true;
  if (!buffer || blk < 0 || cnt < 0) return false;
  if (blk > cachedBlockCount() - cnt) return pastTheEnd(blk, cnt, buffer);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t b = blk;
  int64_t left = cnt;
  while (left > 0) {
    const int64_t n = std::min<int64_t>(blocksPerRead - b % blocksPerRead, left);
    const uint8_t* line = lookup(b);
    if (line) {
      std::memcpy(out, line, static_cast<size_t>(n << blockShift));
      if (!unread_.empty()) noteServed(lineKey(b), (b % blocksPerRead) << blockShift, n << blockShift, out);
    } else if (!readBelow(b, n, out)) {
      // A line the disk below gave up on may still hold the blocks asked
      // for in its readable part: only when they fail too does this fail.
      std::memset(out, 0, static_cast<size_t>(left << blockShift));
      NoteUnreadBytes(out, left << blockShift);
      return false;
    }
    out += n << blockShift;
    b += n;
    left -= n;
  }
  return true;
}

bool TCachedDisk::pastTheEnd(int64_t blk, int64_t cnt, void* buffer) {
  // Blocks past the end of the disk below (an image cut short) were never on
  // the medium: counted unread as unreadable sectors are, the buffer left
  // alone as before (a refused request may come with a smaller one).
  logFmt(TLogLevel::DEBUG, "read beyond the end: blk=%d, cnt=%d, blockCount=%d", blk, cnt, cachedBlockCount());
  // A count from damaged data may be any size: the tally wants only that bytes were missed.
  NoteUnreadBytes(static_cast<uint8_t*>(buffer), std::min<int64_t>(cnt, kMaxRequest) << blockShift);
  return false;
}

bool TCachedDisk::readUncached(int64_t blk, int64_t cnt, void* buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!filteredDisk || !buffer || blk < 0 || cnt <= 0 || blk > cachedBlockCount() - cnt) return false;
  const bool ok = readBelow(blk, cnt, buffer);
  if (!ok) logFmt(TLogLevel::ERROR, "read-ahead failed (blk=%d, cnt=%d)", blk, cnt);
  return ok;
}

void TCachedDisk::setLineLender(TLineLender* lender) {
  std::lock_guard<std::mutex> guard(mutex_);
  lender_ = lender;
}

bool TCachedDisk::readBlocksOnce(int64_t blk, int64_t cnt, void* buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cnt == 0) return true;
  if (!buffer || blk < 0 || cnt < 0) return false;
  if (blk > cachedBlockCount() - cnt) return pastTheEnd(blk, cnt, buffer);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  bool ok = true;
  // Blocks not held are gathered into one run and read in one request.
  int64_t missFirst = -1, missCount = 0;
  uint8_t* missOut = nullptr;
  const auto readMisses = [&] {
    if (missCount == 0) return;
    if (!readBelow(missFirst, missCount, missOut)) {
      // Past the medium's end (a partition claiming more than its disk holds)
      // is no failing medium: the read below counted those bytes unread.
      if (missFirst + missCount > BlocksOnMedium(this))
        logFmt(TLogLevel::DEBUG, "uncached read past the end of the medium (blk=%d, cnt=%d)", missFirst, missCount);
      else
        logFmt(TLogLevel::ERROR, "uncached read failed (blk=%d, cnt=%d)", missFirst, missCount);
      std::memset(missOut, 0, static_cast<size_t>(missCount << blockShift));
      ok = false;
    }
    missCount = 0;
  };
  for (int64_t b = blk, left = cnt; left > 0;) {
    const int64_t n = std::min<int64_t>(blocksPerRead - b % blocksPerRead, left);
    auto held = lines_.find(lineKey(b));
    if (held != lines_.end()) {
      readMisses();
      useOrder_.splice(useOrder_.end(), useOrder_, held->second.use);
      std::memcpy(out, held->second.buffer + ((b % blocksPerRead) << blockShift), static_cast<size_t>(n << blockShift));
      if (!unread_.empty()) noteServed(held->first, (b % blocksPerRead) << blockShift, n << blockShift, out);
    } else {
      if (missCount == 0) {
        missFirst = b;
        missOut = out;
      }
      missCount += n;
    }
    out += n << blockShift;
    b += n;
    left -= n;
  }
  readMisses();
  return ok;
}

bool TCachedDisk::read(int64_t offset, int64_t size, void* buffer) {
  if (!buffer) {
    logFmt(TLogLevel::ERROR, "CachedDisk::read parameter mismatch");
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (offset < 0 || size < 0 || size > kMaxRequest) return false;
  uint8_t* dest = static_cast<uint8_t*>(buffer);
  // Past the end of the disk below (or of the medium, for a partition that
  // claims more than its disk holds): zeros, counted unread; the bytes before
  // it are read all the same.
  const int64_t end = std::min(cachedBlockCount(), BlocksOnMedium(filteredDisk)) << blockShift;
  const int64_t missing = offset >= end ? size : size > end - offset ? size - (end - offset) : 0;
  if (missing > 0) {
    std::memset(dest + (size - missing), 0, static_cast<size_t>(missing));
    NoteUnreadBytes(dest + (size - missing), missing);
  }
  int64_t b = offset >> blockShift;
  int64_t o = offset & blockMask;
  int64_t remaining = size - missing;
  while (remaining > 0) {
    const uint8_t* block = lookup(b);
    const int64_t lineBlocks = blocksPerRead - b % blocksPerRead;
    const int64_t n = std::min(remaining, (lineBlocks << blockShift) - o);
    if (block) {
      std::memcpy(dest, block + o, static_cast<size_t>(n));
      if (!unread_.empty()) noteServed(lineKey(b), ((b % blocksPerRead) << blockShift) + o, n, dest);
    } else if (!readBytesBelow((b << blockShift) + o, n, dest)) {
      std::memset(dest, 0, static_cast<size_t>(remaining));
      NoteUnreadBytes(dest, remaining);
      return false;
    }
    dest += n;
    remaining -= n;
    b += lineBlocks;
    o = 0;
  }
  return missing == 0;
}

bool TCachedDisk::getOfsData(int64_t offset, int64_t count, TDataBlock& block) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The disk's size and the line's key asked once: a scan asks for every block.
  const int64_t total = cachedBlockCount();
  if (offset < 0 || count < 0 || count > kMaxRequest || offset > (total << blockShift) - count) {
    logFmt(TLogLevel::ERROR, "getOfsData: incorrect parameters (ofs=%d, cnt=%d)", offset, count);
    block.free();
    return false;
  }
  const int64_t b = offset >> blockShift;
  const int64_t o = offset & blockMask;
  const int64_t lineBlocks = blocksPerRead - b % blocksPerRead;
  const int32_t n = static_cast<int32_t>(count);

  auto fail = [&] {
    if (!(block.owned() && block.getSize() == n) && !block.realloc(1, n)) return false;
    std::memset(block.data(), 0, static_cast<size_t>(n));
    return false;
  };

  if ((lineBlocks << blockShift) >= o + count) {
    const uint64_t key = lineKey(b);
    uint8_t* p = b < total ? lookup(b, key, total) : nullptr;
    if (!p) {
      lockedKey_ = -1;
      // The blocks asked for may be readable in a line the disk below gave up on.
      if (b < total && ((block.owned() && block.getSize() == n) || block.realloc(1, n)) &&
          readBytesBelow(offset, count, block.data()))
        return true;
      return fail();
    }
    block.setPtr(p + o, 1, n);
    lockedKey_ = static_cast<int64_t>(key);
    if (!unread_.empty()) noteServed(key, ((b % blocksPerRead) << blockShift) + o, count, p + o);
    return true;
  }

  if (!(block.owned() && block.getSize() == n) && !block.realloc(1, n)) return false;
  lockedKey_ = -1;
  int64_t cur = b;
  int64_t inBlock = o;
  int64_t done = 0;
  while (done < count) {
    const uint8_t* p = lookup(cur);
    if (!p) return fail();
    const int64_t piece = std::min(count - done, ((blocksPerRead - cur % blocksPerRead) << blockShift) - inBlock);
    std::memcpy(block.data() + done, p + inBlock, static_cast<size_t>(piece));
    if (!unread_.empty())
      noteServed(lineKey(cur), ((cur % blocksPerRead) << blockShift) + inBlock, piece, block.data() + done);
    done += piece;
    cur += blocksPerRead - cur % blocksPerRead;
    inBlock = 0;
  }
  return true;
}

bool TCachedDisk::writeBlocks(int64_t blk, int64_t cnt, const void* buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!filteredDisk || blk < 0 || cnt < 0 || blk > cachedBlockCount() - cnt) return false;
  logFmt(TLogLevel::INFO, "invalidate");
  dropLines();
  return filteredDisk->writeBlocks(blk, cnt, buffer);
}

bool TCachedDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  return filteredDisk && filteredDisk->readBlocks(first, count, buffer);
}

bool TCachedDisk::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  return filteredDisk && filteredDisk->writeBlocks(first, count, buffer);
}

// --- sub-disks ---------------------------------------------------------------

bool TCachedDisk::hasSubDisks() { return filteredDisk && filteredDisk->hasSubDisks(); }
int32_t TCachedDisk::getSubDiskCount() { return filteredDisk ? filteredDisk->getSubDiskCount() : 1; }
int64_t TCachedDisk::getSubDiskSize() { return filteredDisk ? filteredDisk->getSubDiskSize() : 0; }
uint32_t TCachedDisk::getSubDiskBlockSize() { return filteredDisk ? filteredDisk->getSubDiskBlockSize() : 0; }

void TCachedDisk::addSubDiskFile(const std::string& fileName, bool writable) {
  if (filteredDisk) filteredDisk->addSubDiskFile(fileName, writable);
}

void TCachedDisk::selectSubDisk(int32_t index) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!filteredDisk) return;
  filteredDisk->selectSubDisk(index);
  selectedSubDisk = index;
  takeGeometry();
  // The memo names a line by key alone: forget it so the next lookup finds the member's own line.
  memoKey_ = -1;
  memoBuffer_ = nullptr;
}

}  // namespace vantrel
