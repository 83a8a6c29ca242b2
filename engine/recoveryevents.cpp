// The engine's report operations. While a worker exists every report goes
// through it (it carries the report to the UI thread and waits for the
// answer); otherwise the listener is called on the calling thread.
#include "engine/recoveryevents.h"

#include "engine/recovery.h"
#include "engine/recoverythread.h"

namespace vantrel {

bool TRecovery::fireProgressEvent(bool forced, double percent) {
  {
    std::lock_guard lock(progressMutex_);
    FProgressTimer.stop();
    // Dropped reports cost one clock reading; the UI thread is not flooded by per-item callbacks.
    if (!forced && FProgressTimer.elapsedSeconds() < 2) return true;
  }
  IRecoveryEventListener* listener = getListener();
  if (!listener) return true;
  bool answer;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    answer = worker->progress(percent);
  else
    answer = listener->recProgress(percent);
  // The job has seen the stop: what it reads to finish (the tree of a
  // stopped scan, its stored state) is read again, unreadable areas given up
  // at their first failure.
  if (!answer) FReadStop.seen();
  std::lock_guard lock(progressMutex_);
  FProgressTimer.start();
  return answer;
}

void TRecovery::setProgressTimerStart(double startDays) {
  std::lock_guard lock(progressMutex_);
  FProgressTimer.setStamps(startDays, startDays);
}

void TRecovery::fireRecoveryLogMsg(int32_t level, const std::string& text) {
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->logMsg(level, text);
  else
    listener->recLogMsg(level, text);
}

void TRecovery::fireRecoveryThreadFinishedEvent(TRecoveryThread* thread) {
  logFmt(TLogLevel::INFO, "fireRecoveryThreadFinishedEvent");
  if (!getListener()) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread()) worker->RecoveryThreadFinished();
}

void TRecovery::fireStatusText(const std::string& text) {
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->statusText(text);
  else
    listener->recStatusText(text);
}

int32_t TRecovery::askOverwrite(const std::string& fileName) {
  if (hasOption(TRecoveryOption::overwriteSilently)) return 1;
  // "Yes to all" and "no to all" answer every later question.
  const int32_t remembered = FOverwriteAnswer.load();
  if (remembered == 4) return 1;
  if (remembered == 5) return 2;
  int32_t answer = 1;
  if (IRecoveryEventListener* listener = getListener()) {
    if (TRecoveryThread* worker = getActiveRecoveryThread())
      answer = worker->askOverwrite(fileName);
    else
      answer = listener->recAskOverwrite(fileName);
  }
  FOverwriteAnswer.store(answer);
  return answer;
}

void TRecovery::fireDiskListChanged() {
  clearSearchResults();
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->diskListChanged();
  else
    listener->diskListChanged();
}

void TRecovery::fireItemChangedEvent(TVolumeItem* item) {
  {
    // A change anywhere but in the results may have removed found items.
    auto lock = lockTree();
    if (item != FSearchResultsFolder) clearSearchResults();
  }
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->itemChanged(item);
  else
    listener->recItemChanged(item);
}

void TRecovery::fireResultsReleased() {
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->resultsReleased();
  else
    listener->recResultsReleased();
}

std::string TRecovery::translate(const std::string& key) {
  // Always direct: the listener only reads its loaded language table.
  IRecoveryEventListener* listener = getListener();
  if (!listener) return key;
  std::string text;
  listener->recTranslate(key, text);
  return text;
}

void TRecovery::fireRecoveryInfoMsg(const std::string& text, int32_t flag) {
  logFmt(TLogLevel::INFO, "fireRecoveryInfoMsg");
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->infoMsg(text, flag);
  else
    listener->recInfoMsg(text, flag);
}

int32_t TRecovery::fireRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
  logFmt(TLogLevel::INFO, "fireRecoveryDiskFull");
  IRecoveryEventListener* listener = getListener();
  if (!listener) return 1;
  if (TRecoveryThread* worker = getActiveRecoveryThread()) return worker->diskFull(fileName, bytesNeeded);
  return listener->recDiskFull(fileName, bytesNeeded);
}

void TRecovery::fireStatisticsUpdate(TRecoveryStatistic* statistic) {
  IRecoveryEventListener* listener = getListener();
  if (!listener) return;
  if (TRecoveryThread* worker = getActiveRecoveryThread())
    worker->statisticsUpdate(statistic);
  else
    listener->recStatUpd(statistic);
}

}  // namespace vantrel
