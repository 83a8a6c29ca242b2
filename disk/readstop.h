// A job's stop request as the disk reads of its threads see it.
#pragma once

#include <atomic>

namespace vantrel {

// A job's stop request as the reads of its threads see it. An unreadable
// area is tried block by block, and each failing block may cost a failing
// drive seconds: once the user stopped the job, a read that meets such an
// area gives up the rest of it at once (zeros, not noted as bad blocks, the
// read failing), and so does every later read of the job's threads until
// the job has seen the stop and calls seen(). Until a read meets an
// unreadable area, the stop changes no read.
class TReadStop {
 public:
  void request() {
    int none = 0;
    state_.compare_exchange_strong(none, 1);
  }
  void seen() { state_.store(0); }
  bool requested() const { return state_.load() != 0; }

 private:
  friend class TDisk;
  // 0 none; 1 stop requested; 2 requested and an unreadable area met.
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
