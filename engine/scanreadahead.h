// The scan's read-ahead: a thread of its own reads the disk below the block
// cache in runs of whole cache lines, one run ahead of the scan, so reading
// and analysing overlap and the scan steps through its blocks inside a run
// with no lock, copy or cache lookup per block. A plain image file is read
// straight from the file, a run in one request; anything else, and whatever
// such a read does not give whole, line by line with the same request the
// cache would make for it, so failures and the bad-block list come out as
// they do through the cache; a window that touches a line whose read failed
// is not served here, and the scan reads it through the cache as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "disk/cacheddisk.h"

namespace vantrel {

// The runs read ahead also serve the cache's misses (TLineLender): the
// analysers that walk a file ahead of the scan read its lines through the
// cache, and those the runs hold already are copied from memory instead of
// being read from the disk a second time.
class TScanReadAhead : public TLineLender {
 public:
  // Runs large enough that a window of up to window bytes starting anywhere
  // inside a run lies inside it or the next one. Windows that begin every step
  // bytes from firstOffset and never cross a line need no overlap between runs.
  // markZeros: the lines of zeros are marked as they arrive (zerosEnd finds
  // them); without it no line counts as zeros.
  TScanReadAhead(TCachedDisk& disk, int64_t window, int64_t step, int64_t firstOffset, bool markZeros = false);
  // Stops the thread; a line being read is finished first.
  ~TScanReadAhead() override;
  TScanReadAhead(const TScanReadAhead&) = delete;
  TScanReadAhead& operator=(const TScanReadAhead&) = delete;

  // Whether read-ahead pays for windows of this size: false for windows so
  // large that runs of them would cost too much memory.
  static bool suits(TCachedDisk& disk, int64_t window);

  // The bytes [offset, offset + length) of the disk, valid until the next
  // call; null when a line under them failed (or lies outside the disk).
  // Windows asked for in rising order are served from the runs read ahead;
  // any other offset starts the read-ahead anew there.
  const uint8_t* window(int64_t offset, int64_t length) {
    if (current_ && offset >= current_->first && offset + length <= current_->end && current_->allRead)
      return current_->data.get() + (offset - current_->first);
    return slowWindow(offset, length);
  }
  // The disk offset up to which the run of the last window is held, every
  // line of it read (0 when some line failed): those bytes follow the
  // window in memory and stay until the next call.
  int64_t heldEnd() const { return current_ && current_->allRead ? current_->end : 0; }
  // Where the zeros that begin at offset end, as far as the run the last
  // window came from holds them (whole lines of zeros only): offset itself
  // when the line under it holds anything else or lies outside that run.
  int64_t zerosEnd(int64_t offset) const;
  // The bytes read in one request: zerosEnd knows zeros in whole lines of this size.
  int64_t lineBytes() const { return lineBytes_; }

  // A line of a run the scan holds or takes next, when it was read.
  bool lendLine(int64_t blk, int64_t count, uint8_t* out) override;

 private:
  enum class RunState { free, filling, ready, held };
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  struct Run {
    std::unique_ptr<uint8_t[], AlignedFree> data;
    std::vector<bool> lineRead;  // per line of the run: its read succeeded
    std::vector<bool> lineZero;  // per line of the run: read, and nothing but zeros
    int64_t firstLine = 0;
    int64_t lines = 0;
    int64_t first = 0;  // byte offsets of the run on the disk
    int64_t end = 0;
    bool allRead = false;
    RunState state = RunState::free;
    uint64_t generation = 0;
  };

  const uint8_t* slowWindow(int64_t offset, int64_t length);
  // Whether every line under [offset, offset + length) of the run was read.
  bool linesRead(const Run& run, int64_t offset, int64_t length) const;
  void readLoop();
  // Under the mutex: how many runs are in the state; whether the thread has a run to fill next.
  size_t countRuns(RunState state) const;
  bool readerCanGoOn() const;
  // Reads the run's lines (copying those the last run holds); false when
  // stopped or overtaken by a jump of the scan.
  bool fill(Run& run, int64_t firstLine, uint64_t generation, const Run* source);

  TCachedDisk& disk_;
  const bool markZeros_;
  int64_t lineBytes_ = 0;
  int64_t lineBlocks_ = 0;
  int64_t lineCount_ = 0;
  int64_t blockCount_ = 0;
  int32_t blockShift_ = 0;
  int64_t runLines_ = 0;
  int64_t overlapLines_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
  Run* current_ = nullptr;     // the run the scan reads; only the scan's thread changes it
  int64_t expectedLine_ = -1;  // the first line of the run the scan takes next; -1: none
  int64_t nextLine_ = -1;      // the first line the thread reads next; -1: nothing to read
  std::atomic<uint64_t> generation_{0};  // raised when the scan jumps: older runs are dropped
  std::atomic<bool> stop_{false};
  Run* lastFilled_ = nullptr;  // the run filled last: the next copies its overlap from it
  bool scanWaiting_ = false;   // the scan waits for runs to fill
  bool readerWaiting_ = false;  // the thread waits for free runs
  size_t wakeBatch_ = 1;       // the runs a waiting scan waits for
  bool lending_ = false;       // the cache asks this object on its misses
  std::thread thread_;
};

}  // namespace vantrel
