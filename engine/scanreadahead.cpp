#include "engine/scanreadahead.h"

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "engine/imagefileruns.h"
#include "foundation/fileread.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

// A run aims at this many bytes: large enough that handing runs over costs
// little per block, small enough that the runs in flight stay in the
// processor's caches between the read and the scan (a read into memory that
// has left them costs a second trip to memory, and dd pays none).
constexpr int64_t kRunBytes = 512 * 1024;
// No run grows beyond this: windows that would need larger runs are read through the cache.
constexpr int64_t kMaxRunBytes = 8 * 1024 * 1024;
// The runs in flight share this much memory, in three runs at least (one the
// scan reads, one filled behind it, one that the next copies its overlap
// from) and eight at most.
constexpr int64_t kRunsBytes = 4 * 1024 * 1024;
constexpr int64_t kMinRuns = 3;
constexpr int64_t kMaxRuns = 8;

struct TRunGeometry {
  int64_t lineBytes = 0;
  int64_t overlapLines = 0;
  int64_t runLines = 0;
};

TRunGeometry runGeometry(TCachedDisk& disk, int64_t window) {
  TRunGeometry g;
  g.lineBytes = int64_t{disk.getBlocksPerRead()} << disk.getBlockShift();
  if (g.lineBytes <= 0 || window <= 0) return g;
  // A window that begins in a run's last lines may reach this many lines past them:
  // the next run begins that many lines before the end of the last.
  g.overlapLines = (window + g.lineBytes - 1) / g.lineBytes;
  g.runLines = std::max((kRunBytes + g.lineBytes - 1) / g.lineBytes, 2 * g.overlapLines + 1);
  return g;
}

// Whether the bytes are all zeros; read just after they arrived, while they
// are still in the reading core's cache.
bool allZeros(const uint8_t* data, int64_t length) {
  constexpr int64_t kChunk = 256;
  int64_t i = 0;
  for (; i + kChunk <= length; i += kChunk) {
    uint64_t any = 0;
    for (int64_t k = 0; k < kChunk; k += 8) {
      uint64_t word;
      std::memcpy(&word, data + i + k, 8);
      any |= word;
    }
    if (any != 0) return false;
  }
  for (; i < length; ++i)
    if (data[i] != 0) return false;
  return true;
}

}  // namespace

bool TScanReadAhead::suits(TCachedDisk& disk, int64_t window) {
  const TRunGeometry g = runGeometry(disk, window);
  return g.runLines > 0 && g.runLines * g.lineBytes <= kMaxRunBytes && disk.getBlockCount() > 0;
}

TScanReadAhead::TScanReadAhead(TCachedDisk& disk, int64_t window, int64_t step, int64_t firstOffset, bool markZeros)
    : disk_(disk), markZeros_(markZeros) {
  const TRunGeometry g = runGeometry(disk, window);
  lineBytes_ = g.lineBytes;
  const bool insideLines = step > 0 && window <= step && lineBytes_ % step == 0 && firstOffset % step == 0;
  overlapLines_ = insideLines ? 0 : g.overlapLines;
  runLines_ = std::max<int64_t>(g.runLines, 1);
  lineBlocks_ = disk.getBlocksPerRead();
  blockShift_ = disk.getBlockShift();
  // Nothing is read ahead past the medium (a partition may claim more).
  blockCount_ = BlocksOnMedium(&disk);
  lineCount_ = lineBlocks_ > 0 ? (blockCount_ + lineBlocks_ - 1) / lineBlocks_ : 0;
  runs_.resize(static_cast<size_t>(std::clamp<int64_t>(kRunsBytes / (runLines_ * lineBytes_), kMinRuns, kMaxRuns)));
  for (Run& run : runs_) {
    run.data.reset(static_cast<uint8_t*>(AllocAlignedBuffer(runLines_ * lineBytes_)));
    run.lineRead.assign(static_cast<size_t>(runLines_), false);
    run.lineZero.assign(static_cast<size_t>(runLines_), false);
  }
  wakeBatch_ = std::max<size_t>(1, runs_.size() / 2);
  for (const Run& run : runs_)
    if (!run.data) {
      lineCount_ = 0;  // no memory: every window is read through the cache
      return;
    }
  // Its reads are the job's: a stop of the job stops them as it stops the job's own.
  thread_ = std::thread([this, stop = ReadStopOfThisThread()] {
    TReadStopScope readStop(stop);
    readLoop();
  });
  disk_.setLineLender(this);
  lending_ = true;
}

TScanReadAhead::~TScanReadAhead() {
  // First: a miss being served finishes, and none asks this object again.
  if (lending_) disk_.setLineLender(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    generation_.fetch_add(1);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TScanReadAhead::AlignedFree::operator()(uint8_t* p) const { FreeAlignedBuffer(p); }

bool TScanReadAhead::linesRead(const Run& run, int64_t offset, int64_t length) const {
  const int64_t first = offset / lineBytes_ - run.firstLine;
  const int64_t last = (offset + length - 1) / lineBytes_ - run.firstLine;
  for (int64_t i = first; i <= last; ++i)
    if (!run.lineRead[static_cast<size_t>(i)]) return false;
  return true;
}

bool TScanReadAhead::lendLine(int64_t blk, int64_t count, uint8_t* out) {
  if (lineBlocks_ <= 0 || blk % lineBlocks_ != 0 || count != std::min(lineBlocks_, blockCount_ - blk)) return false;
  const int64_t line = blk / lineBlocks_;
  // Ready and held runs change only under the lock: neither is freed nor
  // filled while their bytes are copied.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Run& run : runs_) {
    if ((run.state != RunState::ready && run.state != RunState::held) || line < run.firstLine ||
        line >= run.firstLine + run.lines)
      continue;
    const auto at = static_cast<size_t>(line - run.firstLine);
    if (!run.lineRead[at]) return false;
    std::memcpy(out, run.data.get() + static_cast<int64_t>(at) * lineBytes_, static_cast<size_t>(count << blockShift_));
    return true;
  }
  return false;
}

int64_t TScanReadAhead::zerosEnd(int64_t offset) const {
  const Run* run = current_;
  if (!run || offset < run->first || offset >= run->end) return offset;
  auto line = static_cast<size_t>((offset - run->first) / lineBytes_);
  const auto lines = static_cast<size_t>(run->lines);
  if (!run->lineZero[line]) return offset;
  while (line < lines && run->lineZero[line]) ++line;
  return std::min(run->first + static_cast<int64_t>(line) * lineBytes_, run->end);
}

const uint8_t* TScanReadAhead::slowWindow(int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0 || lineCount_ == 0 || offset > (blockCount_ << blockShift_) - length) return nullptr;
  const int64_t line = offset / lineBytes_;
  auto covers = [&](const Run& run) { return offset >= run.first && offset + length <= run.end; };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (current_ && covers(*current_)) {
      return linesRead(*current_, offset, length) ? current_->data.get() + (offset - current_->first) : nullptr;
    }
    // In order, the window lies in the run that comes next; anywhere else the read-ahead starts there.
    const bool next = expectedLine_ >= 0 && line >= expectedLine_ && line < expectedLine_ + runLines_;
    if (!next) {
      generation_.fetch_add(1);
      for (Run& run : runs_)
        if (run.state == RunState::ready) run.state = RunState::free;
      expectedLine_ = line;
      nextLine_ = line;
      changed_.notify_all();
    }
    auto ready = std::find_if(runs_.begin(), runs_.end(), [&](const Run& run) {
      return run.state == RunState::ready && run.firstLine == expectedLine_;
    });
    if (ready == runs_.end()) {
      // Once it has to wait, the scan waits for several runs (or for all
      // there will be): one wake-up per run costs more than the scan of a run
      // that needs little work, such as one of zeros.
      scanWaiting_ = true;
      changed_.wait(lock, [&] { return countRuns(RunState::ready) >= wakeBatch_ || !readerCanGoOn(); });
      scanWaiting_ = false;
      continue;
    }
    if (current_) current_->state = RunState::free;
    current_ = &*ready;
    current_->state = RunState::held;
    const int64_t endLine = current_->firstLine + current_->lines;
    expectedLine_ = endLine >= lineCount_ ? -1 : endLine - overlapLines_;
    // A waiting reader is woken at once: a scan with much to do per block
    // would otherwise run dry of the runs filled ahead.
    if (readerWaiting_) changed_.notify_all();
  }
}

size_t TScanReadAhead::countRuns(RunState state) const {
  return static_cast<size_t>(std::count_if(runs_.begin(), runs_.end(), [&](const Run& run) { return run.state == state; }));
}

bool TScanReadAhead::readerCanGoOn() const {
  if (stop_.load() || nextLine_ < 0 || nextLine_ >= lineCount_) return false;
  return std::any_of(runs_.begin(), runs_.end(),
                     [&](const Run& run) { return run.state == RunState::free && &run != lastFilled_; });
}

void TScanReadAhead::readLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load()) {
    auto target = std::find_if(runs_.begin(), runs_.end(),
                               [&](const Run& run) { return run.state == RunState::free && &run != lastFilled_; });
    if (nextLine_ < 0 || nextLine_ >= lineCount_ || target == runs_.end()) {
      // Nothing more comes until the scan moves on: a waiting scan takes what there is.
      if (scanWaiting_) changed_.notify_all();
      readerWaiting_ = true;
      changed_.wait(lock);
      readerWaiting_ = false;
      continue;
    }
    Run* last = lastFilled_;
    Run& run = *target;
    run.state = RunState::filling;
    const uint64_t generation = generation_.load();
    const int64_t first = nextLine_;
    const Run* source = last && last->generation == generation ? last : nullptr;
    lock.unlock();
    const bool complete = fill(run, first, generation, source);
    lock.lock();
    if (!complete || generation != generation_.load()) {
      run.state = RunState::free;
      continue;
    }
    run.state = RunState::ready;
    lastFilled_ = &run;
    const int64_t endLine = first + run.lines;
    nextLine_ = endLine >= lineCount_ ? -1 : endLine - overlapLines_;
    if (scanWaiting_ && (countRuns(RunState::ready) >= wakeBatch_ || !readerCanGoOn())) changed_.notify_all();
  }
}

bool TScanReadAhead::fill(Run& run, int64_t firstLine, uint64_t generation, const Run* source) {
  run.firstLine = firstLine;
  run.lines = std::min(runLines_, lineCount_ - firstLine);
  run.first = firstLine * lineBytes_;
  run.end = std::min((firstLine + run.lines) * lineBytes_, blockCount_ << blockShift_);
  run.generation = generation;
  int64_t i = 0;
  // The lines the last run also holds are copied from it, not read again.
  if (source && firstLine >= source->firstLine && firstLine < source->firstLine + source->lines) {
    const int64_t from = firstLine - source->firstLine;
    const int64_t n = std::min(source->lines - from, run.lines);
    for (int64_t k = 0; k < n; ++k) {
      const auto to = static_cast<size_t>(k), at = static_cast<size_t>(from + k);
      // A line of zeros over one that holds zeros already is not copied.
      if (!(source->lineZero[at] && run.lineZero[to]))
        std::memcpy(run.data.get() + k * lineBytes_, source->data.get() + (from + k) * lineBytes_,
                    static_cast<size_t>(lineBytes_));
      run.lineRead[to] = source->lineRead[at];
      run.lineZero[to] = source->lineZero[at];
    }
    i = n;
  }
  // The rest of a plain image file in one read, straight from the file and
  // outside the cache's lock (which the scan's own reads through the cache
  // would wait for). Anything that read does not give whole is read again
  // line by line below, through the cache's request, which logs the failure
  // and keeps the bad-block list as the cache does.
  int fd = -1;
  int64_t fileOffset = 0;
  const int64_t from = (firstLine + i) * lineBytes_;
  if (i < run.lines && !stop_.load() && generation_.load() == generation &&
      disk_.underLock([&] { return ImageFileRun(&disk_, from, run.end - from, fd, fileOffset); }) &&
      PreadWhole(fd, run.data.get() + i * lineBytes_, run.end - from, fileOffset)) {
    for (; i < run.lines; ++i) {
      const int64_t bytes = std::min(lineBytes_, run.end - (firstLine + i) * lineBytes_);
      run.lineRead[static_cast<size_t>(i)] = true;
      run.lineZero[static_cast<size_t>(i)] = markZeros_ && allZeros(run.data.get() + i * lineBytes_, bytes);
    }
  }
  for (; i < run.lines; ++i) {
    if (stop_.load() || generation_.load() != generation) return false;
    const int64_t block = (firstLine + i) * lineBlocks_;
    const int64_t count = std::min(lineBlocks_, blockCount_ - block);
    uint8_t* line = run.data.get() + i * lineBytes_;
    const bool read = disk_.readUncached(block, count, line);
    run.lineRead[static_cast<size_t>(i)] = read;
    run.lineZero[static_cast<size_t>(i)] = read && markZeros_ && allZeros(line, count << blockShift_);
  }
  run.allRead = std::all_of(run.lineRead.begin(), run.lineRead.begin() + run.lines, [](bool ok) { return ok; });
  return true;
}

}  // namespace vantrel
