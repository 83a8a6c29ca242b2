// The progress window every long job shows while it runs: up to four text
// lines, a percentage with a bar, the remaining and elapsed time, and a log
// list; Pause/Resume and Cancel are reported to the window's owner through
// its events. The window never talks to the engine itself.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/stopwatch.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QAction;

namespace vantrel {

class TProgressForm : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDesignWidth = 583;
  static constexpr int kDesignHeight = 374;
  static constexpr int kLogListHeight = 96;
  static constexpr int kLogCap = 1000;

  explicit TProgressForm(QWidget* owner = nullptr);
  ~TProgressForm() override;

  void setOperationText(const std::string& text);
  void setStatusText(const std::string& text);
  void setDetailText(const std::string& text);
  void setDetailText2(const std::string& text);
  // Percentage, bar and time line; exactly -1 shows a marquee and restarts the elapsed time.
  void setProgress(double percent);
  // Appends a log line (level 0..6) while the window is shown and not closing.
  void addLogLine(int32_t level, const std::string& text);
  // Closes the window on behalf of its owner.
  void Close();
  // Hides the window while the owner asks the user a question, and shows it
  // again afterwards as it was: texts, log, elapsed time, pause and cancel
  // state survive (an ordinary hide and show would reset them).
  void hideForQuestion();
  void showAfterQuestion();
  bool hiddenForQuestion() const { return fQuestion; }

  // The stop watch behind the elapsed time. restart: the elapsed time counts
  // from now; stop: the stop stamp is now.
  void restartStopWatch();
  void stopStopWatch();
  int64_t elapsedSeconds() const { return fStopWatch.elapsedSeconds(); }
  // Tests: the clock the stop watch reads (days, as NowDateTime).
  void setClock(std::function<double()> clock);

  // The list work of addLogLine, for any list built the same way.
  static void appendLogLine(int32_t level, const std::string& text, QListWidget* list, int32_t held);
  static void selectNextErrorLine(QListWidget* list);
  static void updateLogHint(QListWidget* list);
  // "progressfrm_seconds" ... "progressfrm_days" filled with the amount.
  static std::string durationText(double seconds);

  bool isPaused() const { return fPaused; }
  bool isCancelled() const { return fCancelled; }
  bool canClose() const { return fCanClose; }
  bool isClosing() const { return fClosing; }
  bool followLog() const { return fFollowLog; }
  int32_t heldLogIndex() const { return fHeldLogIndex; }
  QListWidget* logList() const { return ListBoxLog; }

  // Picture of the next show (images folder, without ".png").
  std::string fImageName;
  std::function<void()> OnPause;
  std::function<void()> OnResume;
  std::function<void()> OnCancel;
  std::function<void()> OnVisible;

 public slots:
  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void FormCreate();
  void resetState();
  void BitBtnPauseClick();
  void BitBtnCancelClick();
  void CheckBoxLogClick();
  void MenuItemCopyToClipboardClick();
  void MenuItemOpenLogPathClick();
  void MenuItemScrollingClick();

  QLabel* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* LabelProgress;
  QProgressBar* ProgressBar1;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QCheckBox* CheckBoxLog;
  QListWidget* ListBoxLog;
  QPushButton* BitBtnPause;
  QPushButton* BitBtnCancel;
  QMenu* PopupMenu1;
  QAction* MenuItemNextError;
  QAction* MenuItemCopyToClipboard;
  QAction* MenuItemScrolling;
  QAction* MenuItemOpenLogPath;

  std::string fOperationText;
  std::string fStatusText;
  std::string fDetailText;
  std::string fDetailText2;
  bool fPaused = false;
  bool fCancelled = false;
  bool fFollowLog = false;
  int32_t fHeldLogIndex = -1;
  bool fClosing = false;
  bool fCanClose = false;
  int32_t fExpandedHeight = kDesignHeight;
  int32_t fCollapsedHeight = kDesignHeight;
  TStopWatch fStopWatch;
  double fWatchStart = 0;
  // The first percentage reported since the watch started, and when: a job
  // resumed at 67 % has done only what came after it.
  double fPercentAtWatchStart = -1;
  double fStampAtWatchStart = 0;
  std::function<double()> fClock;
  // Set while the window itself moves the log selection.
  bool fSelecting = false;
  // Hidden for a question of the owner: hide and show keep the state.
  bool fQuestion = false;
};

}  // namespace vantrel
