// The one worker thread on which every long job of the engine runs, one job
// at a time, while the UI thread keeps its event loop going. A worker carries
// the engine's reports to the UI thread and waits for their answers; it can be
// paused at its next progress report. Starting a worker keeps the machine
// awake until the job has ended.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/baseobject.h"
#include "platform/powermanagement.h"

namespace vantrel {

class TDisk;
class TRecovery;
class TRecoveryStatistic;
class TTextReaderWriter;
class TVolumeItem;
class TVolumeItemList;

// A manual-reset event: once signalled it stays so until reset.
class TManualResetEvent {
 public:
  void signal();
  void reset();
  void wait();
  bool isSignalled();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

class TRecoveryThread : public TBaseObject {
 public:
  static constexpr size_t kStackSize = 20971520;  // 20 MiB

  // Waits for the thread when it still runs.
  ~TRecoveryThread() override;

  // Starts the thread (20 MiB stack). The engine's start operations call it
  // once the worker is fully built. False when no thread could be made; the
  // worker then counts as done.
  bool start();
  // Waits until the thread has ended (after done).
  void join();

  // Called on the UI thread: the worker stops at its next progress report
  // until resumeWork.
  void pauseWork();
  void resumeWork();

  bool isDone() const { return done_.load(std::memory_order_acquire); }
  bool isPaused() const { return paused_.load(); }
  // The answer of a disk tool's job; false until the job has returned.
  bool jobResult() const { return jobResult_.load(); }
  // The terminate flag; jobs do not consult it.
  void terminate() { terminated_.store(true); }
  bool isTerminated() const { return terminated_.load(); }
  // True on the worker's own thread.
  bool isWorkerThread() const;

  // --- the engine's reports, carried to the UI thread (each answers as the
  // listener did, or with the no-listener default when it has gone).
  bool progress(double percent);
  void logMsg(int32_t level, const std::string& text);
  // Ends the keep-awake request and reports the end of the job.
  void RecoveryThreadFinished();
  void statusText(const std::string& text);
  int32_t askOverwrite(const std::string& fileName);
  void infoMsg(const std::string& text, int32_t flag);
  int32_t diskFull(const std::string& fileName, int64_t bytesNeeded);
  void statisticsUpdate(TRecoveryStatistic* statistic);
  void diskListChanged();
  void itemChanged(TVolumeItem* item);
  void resultsReleased();

  // Runs the routine on the UI thread and waits for it; on the UI thread it
  // runs at once. An exception of the routine is raised again here.
  void syncListenerCall(const std::function<void()>& routine);

 protected:
  TRecoveryThread(const char* className, TRecovery* engine);

  // The job's engine operation.
  virtual void runJob() = 0;
  // The ERROR line of an exception that left the job ("%s" is its message).
  virtual const char* exceptionFormat() const { return "%s"; }
  // After done: the last words of the worker.
  virtual void afterDone() {}
  void setJobResult(bool result) { jobResult_.store(result); }

  TRecovery* engine;

 private:
  static void* threadEntry(void* self);
  // The job in a guard that catches everything, then the finished report, then done.
  void Execute();
  // Once per worker: the keep-awake request of the constructor ends.
  void stopActivity();

  TManualResetEvent event_;
  std::atomic<bool> done_{false};
  std::atomic<bool> jobResult_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> activityStarted_{false};
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> threadIdKnown_{false};
  pthread_t threadId_{};
};

class TScanRecoveryThread : public TRecoveryThread {
 public:
  explicit TScanRecoveryThread(TRecovery* engine) : TRecoveryThread("TScanRecoveryThread", engine) {}

 protected:
  void runJob() override;
  const char* exceptionFormat() const override { return "TScanRecoveryThread exception: %s"; }
  void afterDone() override;
};

class TSaveRecoveryThread : public TRecoveryThread {
 public:
  TSaveRecoveryThread(TRecovery* engine, const TVolumeItemList& items);
  ~TSaveRecoveryThread() override;

 protected:
  void runJob() override;

 private:
  std::unique_ptr<TVolumeItemList> items_;
};

class TCreateFolderReportRecoveryThread : public TRecoveryThread {
 public:
  TCreateFolderReportRecoveryThread(TRecovery* engine, const TVolumeItemList& items, TTextReaderWriter* writer,
                                    bool html, const std::string& title, const std::string& closing);
  ~TCreateFolderReportRecoveryThread() override;

 protected:
  void runJob() override;

 private:
  std::unique_ptr<TVolumeItemList> items_;
  TTextReaderWriter* writer_;
  bool html_;
  std::string title_;
  std::string closing_;
};

class TWipeRecoveryThread : public TRecoveryThread {
 public:
  TWipeRecoveryThread(TRecovery* engine, const TVolumeItemList& items);
  ~TWipeRecoveryThread() override;

 protected:
  void runJob() override;

 private:
  std::unique_ptr<TVolumeItemList> items_;
};

class TSearchItemsThread : public TRecoveryThread {
 public:
  TSearchItemsThread(TRecovery* engine, const std::string& keyword)
      : TRecoveryThread("TSearchItemsThread", engine), keyword_(keyword) {}

 protected:
  void runJob() override;

 private:
  std::string keyword_;
};

// The disk tools: their job's answer is the worker's job result.
class TCreateImageFileRecoveryThread : public TRecoveryThread {
 public:
  TCreateImageFileRecoveryThread(TRecovery* engine, TDisk* disk, const std::string& fileName)
      : TRecoveryThread("TCreateImageFileRecoveryThread", engine), disk_(disk), fileName_(fileName) {}

 protected:
  void runJob() override;

 private:
  TDisk* disk_;
  std::string fileName_;
};

class TRestoreImageFileRecoveryThread : public TRecoveryThread {
 public:
  TRestoreImageFileRecoveryThread(TRecovery* engine, TDisk* disk, const std::string& fileName)
      : TRecoveryThread("TRestoreImageFileRecoveryThread", engine), disk_(disk), fileName_(fileName) {}

 protected:
  void runJob() override;

 private:
  TDisk* disk_;
  std::string fileName_;
};

class TCopyDiskRecoveryThread : public TRecoveryThread {
 public:
  TCopyDiskRecoveryThread(TRecovery* engine, TDisk* source, TDisk* destination)
      : TRecoveryThread("TCopyDiskRecoveryThread", engine), source_(source), destination_(destination) {}

 protected:
  void runJob() override;

 private:
  TDisk* source_;
  TDisk* destination_;
};

class TRefreshDiskRecoveryThread : public TRecoveryThread {
 public:
  TRefreshDiskRecoveryThread(TRecovery* engine, TDisk* disk)
      : TRecoveryThread("TRefreshDiskRecoveryThread", engine), disk_(disk) {}

 protected:
  void runJob() override;

 private:
  TDisk* disk_;
};

class TCleanupDiskRecoveryThread : public TRecoveryThread {
 public:
  TCleanupDiskRecoveryThread(TRecovery* engine, TDisk* disk)
      : TRecoveryThread("TCleanupDiskRecoveryThread", engine), disk_(disk) {}

 protected:
  void runJob() override;

 private:
  TDisk* disk_;
};

class TWipeDiskRecoveryThread : public TRecoveryThread {
 public:
  TWipeDiskRecoveryThread(TRecovery* engine, TDisk* disk)
      : TRecoveryThread("TWipeDiskRecoveryThread", engine), disk_(disk) {}

 protected:
  void runJob() override;

 private:
  TDisk* disk_;
};

// The Windows update service has no counterpart here: both only log, and no
// service of this system is ever stopped or started.
void stopOSUpdater();
void restartOSUpdater();

}  // namespace vantrel
