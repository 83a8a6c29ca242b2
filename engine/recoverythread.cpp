/*
 * Runs engine jobs one at a time on a worker thread and carries their reports to the listener on
 * the UI thread. A start operation first ends the previous worker, then installs the new one under
 * FWorkerLock and starts it; Execute calls the subclass's runJob, which leads back into the
 * engine. Report methods go through syncListenerCall, which blocks the worker until the UI thread
 * has handled the call, so a thread that waits for a worker has to keep processing events. The
 * done flag ends that wait, and the join after it makes destroying the worker possible.
 */
#include "engine/recoverythread.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "engine/recovery.h"
#include "engine/volumes.h"

namespace vantrel {

// --- event -------------------------------------------------------------------

void TManualResetEvent::signal() {
  // The signal stays set until reset, so a wait that begins after it returns at once instead of
  // missing it.
  std::lock_guard lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

void TManualResetEvent::reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

void TManualResetEvent::wait() {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping and after each wake-up, so a spurious wake-up does
  // not let the waiter through.
  changed_.wait(lock, [this] { return signalled_; });
}

bool TManualResetEvent::isSignalled() {
  std::lock_guard lock(mutex_);
  return signalled_;
}

// --- worker ------------------------------------------------------------------

TRecoveryThread::TRecoveryThread(const char* className, TRecovery* engine) : TBaseObject(className), engine(engine) {
  logFmt(TLogLevel::INFO, "TRecoveryThread.Create");
  // The keep-awake request begins with the object, not with the thread. activityStarted_ records
  // that one StopActivity is owed, whichever path gets to pay it.
  GetPowerManagement().StartActivity();
  activityStarted_.store(true);
  stopOSUpdater();
  logFmt(TLogLevel::INFO, "powerManagement.StartActivity / stopOSUpdater: done");
}

TRecoveryThread::~TRecoveryThread() {
  // The derived part, with the job's own data, is already gone when this runs, so runJob must have
  // returned before the delete. waitForActiveRecoveryThread sees to that by joining first, which
  // turns this join into a no-op.
  join();
  stopActivity();
}

bool TRecoveryThread::start() {
  // started_ is not cleared by join, so a worker runs its job once at most; a second start returns
  // true and runs nothing.
  if (started_) return true;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  const int error = pthread_create(&thread_, &attributes, &TRecoveryThread::threadEntry, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    logFmt(TLogLevel::ERROR, "cannot start the worker thread: %s", std::string(std::strerror(error)));
    stopActivity();
    // With no thread there is no Execute to set this. Without it the loop in
    // waitForActiveRecoveryThread would never end for a worker that failed to start.
    done_.store(true, std::memory_order_release);
    return false;
  }
  started_ = true;
  return true;
}

void TRecoveryThread::join() {
  // Joining a pthread twice, or one that was never created, is undefined, hence both flags.
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

void* TRecoveryThread::threadEntry(void* self) {
  auto* worker = static_cast<TRecoveryThread*>(self);
  // The id is written before the release store, and isWorkerThread loads the flag with acquire, so
  // a reader that sees the flag also sees the id. Until then the answer is false for every caller.
  worker->threadId_ = pthread_self();
  worker->threadIdKnown_.store(true, std::memory_order_release);
  worker->Execute();
  return nullptr;
}

bool TRecoveryThread::isWorkerThread() const {
  return threadIdKnown_.load(std::memory_order_acquire) && pthread_equal(threadId_, pthread_self());
}

void TRecoveryThread::Execute() {
  // Nothing may leave the thread: an exception escaping it would end the program.
  try {
    // A stop asked of an earlier job is not this one's.
    engine->FReadStop.reset();
    // FReadStop belongs to the engine and is shared by successive jobs, which works because one
    // worker is joined before the next is made. If runJob throws, the reset after it is skipped,
    // and the reset at the start of the next job makes up for it.
    TReadStopScope readStop(&engine->FReadStop);
    runJob();
    engine->FReadStop.reset();
  } catch (const std::exception& e) {
    engine->incFatalErrorCounter();
    logFmt(TLogLevel::ERROR, exceptionFormat(), std::string(e.what()));
  } catch (...) {
    engine->incFatalErrorCounter();
    logFmt(TLogLevel::ERROR, exceptionFormat(), std::string("unknown exception (no std::exception)"));
  }
  // Runs after a failed job as well, so the end is reported either way. It has its own try block
  // because an exception here must not skip the steps below, above all setting done_.
  try {
    engine->fireRecoveryThreadFinishedEvent(this);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "RecoveryThreadFinished raised: %s", std::string(e.what()));
  } catch (...) {
    logFmt(TLogLevel::ERROR, "RecoveryThreadFinished raised an unknown exception");
  }
  // Without a listener no finished report ran: the keep-awake request still ends.
  stopActivity();
  // From here a waiting thread may leave its loop, but it still joins before it deletes the
  // worker, so afterDone can use the object.
  done_.store(true, std::memory_order_release);
  try {
    afterDone();
  } catch (...) {
  }
}

void TRecoveryThread::stopActivity() {
  // The exchange lets just one caller see true. The finished report, Execute, a failed start and
  // the destructor may all come here, and StopActivity still runs once for the one StartActivity.
  if (activityStarted_.exchange(false)) GetPowerManagement().StopActivity();
}

void TRecoveryThread::pauseWork() {
  // A resume given while the worker was not paused must not let a later pause pass.
  event_.reset();
  // Set after the reset: in the other order the worker could pass its wait on an old signal and
  // clear the pause. The flag alone stops nothing; the worker halts when it next enters progress,
  // so a report is requested.
  paused_.store(true);
  engine->requestProgressReport();
}

void TRecoveryThread::resumeWork() { event_.signal(); }

// Runs the routine on the UI thread and returns when it has finished, which is why the callers'
// lambdas may capture locals by reference and write their answers into them. An exception from the
// listener is caught on the UI thread, kept in error and thrown again here, so it reaches the job
// that reported and not the event loop.
void TRecoveryThread::syncListenerCall(const std::function<void()>& routine) {
  IMainThreadInvoker& invoker = engine->mainThreadInvoker();
  // On the UI thread a blocking hand-over would wait for the loop that waits: run it here.
  if (invoker.isMainThread()) {
    routine();
    return;
  }
  std::exception_ptr error;
  invoker.invokeBlocking([&routine, &error] {
    try {
      routine();
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
}

namespace {

void listenerGone(const TRecoveryThread& worker, const char* operation) {
  worker.logFmt(TLogLevel::WARNING, "%s: the listener has gone, the report is dropped", operation);
}

}  // namespace

// This is where a pause takes hold. Only the worker may wait: the same call on the UI thread would
// block the thread that has to give the resume. A resume that arrives between the flag check and
// the wait is not lost, because the event stays signalled. When no listener is set the answer is
// true.
bool TRecoveryThread::progress(double percent) {
  if (paused_.load() && isWorkerThread()) {
    event_.wait();
    event_.reset();
    paused_.store(false);
  }
  bool answer = true;
  syncListenerCall([&] {
    // The listener is looked up inside the routine, on the UI thread at the moment of delivery.
    // One that was removed while the report was waiting is therefore not called through an old
    // pointer.
    if (IRecoveryEventListener* listener = engine->getListener())
      answer = listener->recProgress(percent);
    else
      listenerGone(*this, "recProgress");
  });
  return answer;
}

void TRecoveryThread::logMsg(int32_t level, const std::string& text) {
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->recLogMsg(level, text);
    else
      listenerGone(*this, "recLogMsg");
  });
}

void TRecoveryThread::RecoveryThreadFinished() {
  logFmt(TLogLevel::INFO, "TRecoveryThread.RecoveryThreadFinished: powerManagement.StopActivity...");
  // Done before the listener is called, so a slow or throwing listener cannot prolong the
  // keep-awake request.
  stopActivity();
  logFmt(TLogLevel::INFO, "done");
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->RecoveryThreadFinished(this);
    else
      listenerGone(*this, "RecoveryThreadFinished");
  });
}

void TRecoveryThread::statusText(const std::string& text) {
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->recStatusText(text);
    else
      listenerGone(*this, "recStatusText");
  });
}

int32_t TRecoveryThread::askOverwrite(const std::string& fileName) {
  // The answer the job gets when no listener is there to ask; diskFull starts from the same value.
  int32_t answer = 1;
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      answer = listener->recAskOverwrite(fileName);
    else
      listenerGone(*this, "recAskOverwrite");
  });
  return answer;
}

void TRecoveryThread::infoMsg(const std::string& text, int32_t flag) {
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->recInfoMsg(text, flag);
    else
      listenerGone(*this, "recInfoMsg");
  });
}

int32_t TRecoveryThread::diskFull(const std::string& fileName, int64_t bytesNeeded) {
  int32_t answer = 1;
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      answer = listener->recDiskFull(fileName, bytesNeeded);
    else
      listenerGone(*this, "recDiskFull");
  });
  return answer;
}

void TRecoveryThread::statisticsUpdate(TRecoveryStatistic* statistic) {
  syncListenerCall([&] {
    // The pointer is handed on without a copy. A worker that reports its own totals stays blocked
    // during the call, so it does not change them while the listener reads.
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->recStatUpd(statistic);
    else
      listenerGone(*this, "recStatUpd");
  });
}

void TRecoveryThread::diskListChanged() {
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->diskListChanged();
    else
      listenerGone(*this, "diskListChanged");
  });
}

void TRecoveryThread::resultsReleased() {
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->recResultsReleased();
    else
      listenerGone(*this, "recResultsReleased");
  });
}

void TRecoveryThread::itemChanged(TVolumeItem* item) {
  syncListenerCall([&] {
    if (IRecoveryEventListener* listener = engine->getListener())
      listener->recItemChanged(item);
    else
      listenerGone(*this, "recItemChanged");
  });
}

// --- the eleven workers --------------------------------------------------------

namespace {

// Copies the list but not the items: both lists point to the same TVolumeItem objects. The caller
// may change or drop its list once the worker exists, while the items must live until the job
// ends.
std::unique_ptr<TVolumeItemList> copyList(const TVolumeItemList& items) {
  auto copy = std::make_unique<TVolumeItemList>(items.count());
  for (TVolumeItem* item : items) copy->push(item);
  return copy;
}

}  // namespace

void TScanRecoveryThread::runJob() { engine->doScan(); }
// Called after done_ is set, so this line can appear after a waiting thread has already left its
// loop.
void TScanRecoveryThread::afterDone() { logFmt(TLogLevel::INFO, "TScanRecoveryThread.execute - end of life"); }

TSaveRecoveryThread::TSaveRecoveryThread(TRecovery* engine, const TVolumeItemList& items)
    : TRecoveryThread("TSaveRecoveryThread", engine), items_(copyList(items)) {}
TSaveRecoveryThread::~TSaveRecoveryThread() = default;
void TSaveRecoveryThread::runJob() { engine->doSave(*items_); }

TCreateFolderReportRecoveryThread::TCreateFolderReportRecoveryThread(TRecovery* engine, const TVolumeItemList& items,
                                                                     TTextReaderWriter* writer, bool html,
                                                                     const std::string& title,
                                                                     const std::string& closing)
    : TRecoveryThread("TCreateFolderReportRecoveryThread", engine),
      items_(copyList(items)),
      writer_(writer),
      html_(html),
      title_(title),
      closing_(closing) {}
TCreateFolderReportRecoveryThread::~TCreateFolderReportRecoveryThread() = default;
void TCreateFolderReportRecoveryThread::runJob() {
  // The writer is the caller's own object, not a copy, so it must stay valid until the report is
  // finished.
  engine->doCreateFolderReport(*items_, writer_, html_, title_, closing_);
}

TWipeRecoveryThread::TWipeRecoveryThread(TRecovery* engine, const TVolumeItemList& items)
    : TRecoveryThread("TWipeRecoveryThread", engine), items_(copyList(items)) {}
TWipeRecoveryThread::~TWipeRecoveryThread() = default;
void TWipeRecoveryThread::runJob() { engine->doWipe(*items_); }

void TSearchItemsThread::runJob() { engine->doSearchItems(keyword_); }

void TCreateImageFileRecoveryThread::runJob() {
  // Set first so that a throw from the engine call, which Execute catches, leaves false as the
  // result. The other disk and image jobs do the same.
  setJobResult(false);
  setJobResult(engine->doCreateImageFile(disk_, fileName_));
}

void TRestoreImageFileRecoveryThread::runJob() {
  setJobResult(false);
  setJobResult(engine->doRestoreImageFile(disk_, fileName_));
}

void TCopyDiskRecoveryThread::runJob() {
  setJobResult(false);
  setJobResult(engine->doCopyDisk(source_, destination_));
}

void TRefreshDiskRecoveryThread::runJob() {
  setJobResult(false);
  setJobResult(engine->doRefreshDisk(disk_));
}

void TCleanupDiskRecoveryThread::runJob() {
  setJobResult(false);
  setJobResult(engine->doCleanupDisk(disk_));
}

void TWipeDiskRecoveryThread::runJob() {
  setJobResult(false);
  setJobResult(engine->doWipeDisk(disk_));
}

// --- the engine's start operations and the wait ----------------------------------

TRecoveryThread* TRecovery::getActiveRecoveryThread() {
  std::lock_guard lock(FWorkerLock);
  // The lock covers only the read of the pointer. The worker behind it lives until
  // waitForActiveRecoveryThread removes it, so a caller must not keep the pointer past the next
  // start operation.
  return FActiveRecoveryThread.get();
}

TRecoveryThread* TRecovery::installWorker(const std::function<std::unique_ptr<TRecoveryThread>()>& make) {
  if (TRecoveryThread* current = getActiveRecoveryThread(); current && current->isWorkerThread()) {
    // Waiting here would wait for ourselves.
    logFmt(TLogLevel::ERROR, "a job cannot start another job from its own worker thread");
    return nullptr;
  }
  // The old worker is ended and destroyed before make runs, so its keep-awake request is over
  // before the new worker's constructor begins another.
  waitForActiveRecoveryThread();
  std::unique_ptr<TRecoveryThread> worker = make();
  {
    std::lock_guard lock(FWorkerLock);
    FActiveRecoveryThread = std::move(worker);
    // Started once it is the active worker: its first report already goes through it.
    FActiveRecoveryThread->start();
  }
  return getActiveRecoveryThread();
}

void TRecovery::waitForActiveRecoveryThread() {
  logFmt(TLogLevel::INFO, "waitForActiveRecoveryThread");
  TRecoveryThread* worker = getActiveRecoveryThread();
  if (!worker) return;
  if (worker->isWorkerThread()) {
    logFmt(TLogLevel::ERROR, "waitForActiveRecoveryThread called on the worker itself");
    return;
  }
  logFmt(TLogLevel::INFO, "Waiting for active recovery thread to finish");
  worker->terminate();
  // A paused worker sleeps on its event and could not notice the request to end, so it is woken
  // after that request has been made.
  worker->resumeWork();
  IMainThreadInvoker& invoker = mainThreadInvoker();
  // The worker blocks on each report until this thread has handled it.
  while (!worker->isDone()) {
    invoker.processPendingEvents();
    // Keeps the loop from spinning. A worker that needs 25 ms more is checked at about 0, 10, 20
    // and 30 ms, so the wait ends near 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker->join();
  logFmt(TLogLevel::INFO, "active recovery thread finished");
  std::unique_ptr<TRecoveryThread> finished;
  {
    std::lock_guard lock(FWorkerLock);
    // Moved out under the lock but destroyed when the function returns, after the lock is
    // released, so the worker's destructor does not run while FWorkerLock is held.
    finished = std::move(FActiveRecoveryThread);
  }
}

TRecoveryThread* TRecovery::startScanThread() {
  // The lambda is called before installWorker returns, so the start operations below can capture
  // their parameters by reference.
  return installWorker([this] { return std::make_unique<TScanRecoveryThread>(this); });
}

TRecoveryThread* TRecovery::startSaveThread(const TVolumeItemList& items) {
  return installWorker([&] { return std::make_unique<TSaveRecoveryThread>(this, items); });
}

TRecoveryThread* TRecovery::startCreateFolderReportThread(const TVolumeItemList& items, TTextReaderWriter* writer,
                                                          bool html, const std::string& title,
                                                          const std::string& closing) {
  return installWorker([&] {
    return std::make_unique<TCreateFolderReportRecoveryThread>(this, items, writer, html, title, closing);
  });
}

TRecoveryThread* TRecovery::startWipeThread(const TVolumeItemList& items) {
  return installWorker([&] { return std::make_unique<TWipeRecoveryThread>(this, items); });
}

TRecoveryThread* TRecovery::startSearchItemsThread(const std::string& keyword) {
  return installWorker([&] { return std::make_unique<TSearchItemsThread>(this, keyword); });
}

TRecoveryThread* TRecovery::startWipeDiskThread(TDisk* disk) {
  return installWorker([&] { return std::make_unique<TWipeDiskRecoveryThread>(this, disk); });
}

TRecoveryThread* TRecovery::startRefreshDiskThread(TDisk* disk) {
  return installWorker([&] { return std::make_unique<TRefreshDiskRecoveryThread>(this, disk); });
}

TRecoveryThread* TRecovery::startCreateImageFileThread(TDisk* disk, const std::string& fileName) {
  return installWorker([&] { return std::make_unique<TCreateImageFileRecoveryThread>(this, disk, fileName); });
}

TRecoveryThread* TRecovery::startRestoreImageFileThread(TDisk* disk, const std::string& fileName) {
  return installWorker([&] { return std::make_unique<TRestoreImageFileRecoveryThread>(this, disk, fileName); });
}

TRecoveryThread* TRecovery::startCopyDiskThread(TDisk* source, TDisk* destination) {
  return installWorker([&] { return std::make_unique<TCopyDiskRecoveryThread>(this, source, destination); });
}

TRecoveryThread* TRecovery::startCleanupDiskThread(TDisk* disk) {
  return installWorker([&] { return std::make_unique<TCleanupDiskRecoveryThread>(this, disk); });
}

// --- the update service ----------------------------------------------------------

void stopOSUpdater() {
  // Writes a log line and nothing else, so the worker constructor can call it each time without
  // owing a restart.
  LogFmt(TLogLevel::DEBUG, "stopOSUpdater: no update service to hold on this system; nothing stopped");
}

void restartOSUpdater() {
  LogFmt(TLogLevel::DEBUG, "restartOSUpdater: no update service was stopped; nothing started");
}

}  // namespace vantrel
