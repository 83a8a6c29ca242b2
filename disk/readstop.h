// A job's stop request as the disk reads of its threads see it.
#pragma once

#include <atomic>

namespace vantrel {

// A job's stop request as the reads of its threads see it. An unreadable
// area is tried block by block, and each failing block may cost a failing
// drive seconds: once the user stopped the job, a read that meets such an
// area gives up the rest of it at once (zeros, not noted as bad blocks, the
// read failing), and until the job has seen the stop (seen()) every later
// read of the job's threads fails at once too. What the job reads after that
// to finish (the tree of a stopped scan) is read, but still gives up an
// unreadable area at its first failure. Until a read meets an unreadable
// area, the stop changes no read.
class TReadStop {
 public:
  void request() {
    int none = 0;
    state_.compare_exchange_strong(none, 1);
  }
  void seen() {
    if (state_.load() != 0) state_.store(3);
  }
  void reset() { state_.store(0); }
  bool requested() const { return state_.load() != 0; }

 private:
  friend class TDisk;
  // 0 none; 1 stop requested; 2 requested and an unreadable area met;
  // 3 the job saw the stop and finishes.
  std::atomic<int> state_{0};
};
// While it lives, the reads of this thread answer to the stop request.
class TReadStopScope {
 public:
  explicit TReadStopScope(TReadStop* stop);
  ~TReadStopScope();
  TReadStopScope(const TReadStopScope&) = delete;
  TReadStopScope& operator=(const TReadStopScope&) = delete;

 private:
  TReadStop* previous_;
};
// The stop request the reads of this thread answer to (null: none), for a
// thread that reads for the job, to take over.
TReadStop* ReadStopOfThisThread();

}  // namespace vantrel
