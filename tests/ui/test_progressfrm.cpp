// The progress window: percentage, bar and time line, the capped log list,
// Pause/Resume/Cancel and the close query.
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "ui/main/progressfrm.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class ProgressForm : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    form = std::make_unique<TProgressForm>();
    // Whole seconds from the zero date: the stamps hold them without rounding.
    form->setClock([this] { return seconds / 86400.0; });
  }
  void TearDown() override {
    form.reset();
    UiTest::TearDown();
  }
  std::string text(const char* name) { return ss(form->findChild<QLabel*>(name)->text()); }
  QPushButton* button(const char* name) { return form->findChild<QPushButton*>(name); }
  QProgressBar* bar() { return form->findChild<QProgressBar*>("ProgressBar1"); }
  void advance(double s) { seconds += s; }
  void showForm() {
    form->show();
    ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));
  }

  double seconds = 0;
  std::unique_ptr<TProgressForm> form;
};

TEST_F(ProgressForm, CreationCollapsesTheLogAndTranslatesTheButtons) {
  EXPECT_EQ(form->width(), 583);
  EXPECT_EQ(form->height(), 374 - 96 - 10);
  EXPECT_FALSE(form->logList()->isVisibleTo(form.get()));
  EXPECT_EQ(ss(button("BitBtnCancel")->text()), "Cancel");
  EXPECT_EQ(ss(button("BitBtnPause")->text()), "Pause");
  EXPECT_FALSE(button("BitBtnCancel")->icon().isNull()) << "the picture \"cancel\" of the images folder";
  form->findChild<QCheckBox*>("CheckBoxLog")->setChecked(true);
  EXPECT_EQ(form->height(), 374);
  EXPECT_TRUE(form->logList()->isVisibleTo(form.get()));
  form->findChild<QCheckBox*>("CheckBoxLog")->setChecked(false);
  EXPECT_EQ(form->height(), 268);
}

TEST_F(ProgressForm, PercentageBarAndTimes) {
  showForm();
  // -1: a marquee, no texts, the elapsed time starts again.
  advance(100);
  form->setProgress(-1);
  EXPECT_EQ(text("LabelProgress"), "");
  EXPECT_EQ(text("Label3"), "");
  EXPECT_EQ(bar()->maximum(), 0) << "marquee";
  EXPECT_EQ(form->elapsedSeconds(), 0);

  struct Case {
    double afterSeconds;
    double percent;
    std::string label;
    int bar;
    std::string times;
  };
  const Case cases[] = {
      {0, 0, "0.00 %", 0, "Remaining: 0 seconds   Elapsed: 0 seconds"},
      {30, 50, "50.00 %", 50, "Remaining: 30 seconds   Elapsed: 30 seconds"},
      {30, 12.345, "12.35 %", 12, "Remaining: 7.1 minutes   Elapsed: 1.0 minutes"},
      {0, 99.5, "99.50 %", 100, "Remaining: 0 seconds   Elapsed: 1.0 minutes"},
  };
  for (const Case& c : cases) {
    advance(c.afterSeconds);
    form->setProgress(c.percent);
    EXPECT_EQ(text("LabelProgress"), c.label) << c.percent;
    EXPECT_EQ(bar()->maximum(), 100) << "a normal bar again";
    EXPECT_EQ(bar()->value(), c.bar) << c.percent;
    EXPECT_EQ(text("Label3"), c.times) << c.percent;
  }
}

// A job that starts again part way (a resumed scan, a pause released) is
// timed from where it started: at 68 %, one point in 2 s leaves a minute.
TEST_F(ProgressForm, RemainingTimeOfAJobStartedPartWay) {
  showForm();
  struct Case {
    double startPercent;
    double afterSeconds;
    double percent;
    std::string times;
  };
  const Case cases[] = {
      {67.7, 2, 68.7, "Remaining: 1.0 minutes   Elapsed: 2 seconds"},
      {50, 10, 60, "Remaining: 40 seconds   Elapsed: 10 seconds"},
      {0, 10, 10, "Remaining: 1.5 minutes   Elapsed: 10 seconds"},
  };
  for (const Case& c : cases) {
    form->restartStopWatch();
    form->setProgress(c.startPercent);
    EXPECT_EQ(text("Label3"), "Remaining: 0 seconds   Elapsed: 0 seconds") << c.startPercent;
    advance(c.afterSeconds);
    form->setProgress(c.percent);
    EXPECT_EQ(text("Label3"), c.times) << c.startPercent;
  }
}

// The first seconds of a fresh scan: its first report comes a few percent
// after the start (before: 0 seconds left, nothing timed since that report),
// and the progress within the second of that report took time too (before:
// 0 seconds left in whole seconds, then one second counted where 1.5 passed).
TEST_F(ProgressForm, RemainingTimeInTheFirstSecondsOfAScan) {
  showForm();
  form->setProgress(-1);
  struct Case {
    double afterSeconds;
    double percent;
    std::string times;
  };
  const Case cases[] = {
      {2.0, 5, "Remaining: 38 seconds   Elapsed: 2 seconds"},
      {0.5, 13, "Remaining: 5 seconds   Elapsed: 2 seconds"},
      {1.0, 29, "Remaining: 4 seconds   Elapsed: 3 seconds"},
  };
  for (const Case& c : cases) {
    advance(c.afterSeconds);
    form->setProgress(c.percent);
    EXPECT_EQ(text("Label3"), c.times) << c.percent;
  }
}

TEST_F(ProgressForm, DurationUnits) {
  const std::pair<double, std::string> cases[] = {
      {0, "0 seconds"},     {59.9, "60 seconds"},   {60, "1.0 minutes"},
      {3599, "60.0 minutes"}, {3600, "1.0 hours"}, {86399, "24.0 hours"},
      {86400, "1.0 days"},  {172800, "2.0 days"},
  };
  for (const auto& [seconds, expected] : cases)
    EXPECT_EQ(TProgressForm::durationText(seconds), expected) << seconds;
}

TEST_F(ProgressForm, LogLinesOnlyWhileShownAndNotClosing) {
  form->addLogLine(4, "hidden");
  EXPECT_EQ(form->logList()->count(), 0);
  showForm();
  form->addLogLine(4, "");
  EXPECT_EQ(form->logList()->count(), 0);
  form->addLogLine(3, "a |text| with    four  blanks");
  ASSERT_EQ(form->logList()->count(), 1);
  EXPECT_EQ(ss(form->logList()->item(0)->text()), "WARNING: a text with four blanks");
  EXPECT_EQ(form->logList()->item(0)->data(Qt::UserRole).toInt(), 3);
  // A name from the disk that would turn its line around or break it.
  form->addLogLine(4, "saving photo\u202Egpj.exe, nel\u0085next\u2028line.txt");
  ASSERT_EQ(form->logList()->count(), 2);
  EXPECT_EQ(ss(form->logList()->item(1)->text()), "INFO: saving photo?gpj.exe, nel?next?line.txt");
  form->Close();
  EXPECT_FALSE(form->isVisible());
  form->addLogLine(4, "after close");
  EXPECT_EQ(form->logList()->count(), 2);
  // The next showing starts with an empty list and takes lines again.
  showForm();
  EXPECT_EQ(form->logList()->count(), 0);
  form->addLogLine(2, "again");
  EXPECT_EQ(form->logList()->count(), 1);
}

TEST_F(ProgressForm, LogCapKeepsAtMost1001LinesAndMovesAHeldIndex) {
  // A hidden list: no scrolling work, so the thousand lines go fast.
  QListWidget list;
  for (int i = 0; i < 1001; ++i) TProgressForm::appendLogLine(4, "line " + std::to_string(i), &list, -1);
  EXPECT_EQ(list.count(), 1001);
  // The 1002nd line deletes the first; a remembered index 5 becomes 4 for this append.
  TProgressForm::appendLogLine(4, "line 1001", &list, 5);
  EXPECT_EQ(list.count(), 1001);
  EXPECT_EQ(ss(list.item(0)->text()), "INFO: line 1");
  EXPECT_EQ(list.currentRow(), 4);
  for (int i = 0; i < 3; ++i) {
    TProgressForm::appendLogLine(4, "more", &list, 5);
    EXPECT_EQ(list.count(), 1001);
    EXPECT_EQ(list.currentRow(), 4);
  }
}

TEST_F(ProgressForm, NextErrorLine) {
  QListWidget list;
  list.show();
  TProgressForm::selectNextErrorLine(&list);  // empty: nothing
  const int levels[] = {4, 2, 4, 2, 4};
  for (int l : levels) TProgressForm::appendLogLine(l, "x", &list, 100);
  list.setCurrentRow(-1);
  TProgressForm::selectNextErrorLine(&list);
  EXPECT_EQ(list.currentRow(), -1) << "nothing selected: nothing happens";
  list.setCurrentRow(0);
  TProgressForm::selectNextErrorLine(&list);
  EXPECT_EQ(list.currentRow(), 1);
  TProgressForm::selectNextErrorLine(&list);
  EXPECT_EQ(list.currentRow(), 3);
  TProgressForm::selectNextErrorLine(&list);
  EXPECT_EQ(list.currentRow(), 1) << "wraps to the first ERROR line";

  QListWidget one;
  TProgressForm::appendLogLine(2, "only", &one, 100);
  TProgressForm::appendLogLine(4, "info", &one, 100);
  one.setCurrentRow(0);
  TProgressForm::selectNextErrorLine(&one);
  EXPECT_EQ(one.currentRow(), 0);
}

TEST_F(ProgressForm, PauseResumeCancelStates) {
  int paused = 0, resumed = 0, cancelled = 0;
  form->OnPause = [&] { ++paused; };
  form->OnResume = [&] { ++resumed; };
  form->OnCancel = [&] { ++cancelled; };
  showForm();
  button("BitBtnPause")->click();
  EXPECT_TRUE(form->isPaused());
  EXPECT_EQ(ss(button("BitBtnPause")->text()), "Resume");
  EXPECT_FALSE(button("BitBtnCancel")->isEnabled()) << "no Cancel while paused";
  button("BitBtnPause")->click();
  EXPECT_FALSE(form->isPaused());
  EXPECT_EQ(ss(button("BitBtnPause")->text()), "Pause");
  EXPECT_TRUE(button("BitBtnCancel")->isEnabled());
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(resumed, 1);

  // The close box does nothing until Cancel.
  form->close();
  EXPECT_TRUE(form->isVisible());
  button("BitBtnCancel")->click();
  EXPECT_TRUE(form->isCancelled());
  EXPECT_FALSE(button("BitBtnPause")->isEnabled());
  EXPECT_FALSE(button("BitBtnCancel")->isEnabled());
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(form->isVisible()) << "Cancel does not close the window";
  form->close();
  EXPECT_FALSE(form->isVisible());
  // Hiding resets the state for the next job.
  EXPECT_FALSE(form->isCancelled());
}

TEST_F(ProgressForm, TextsAreUsedForOneShowingOnly) {
  form->fImageName = "op_deletedscan";
  form->setOperationText("Scanning");
  form->setStatusText("block 1");
  form->setDetailText("d1");
  form->setDetailText2("d2");
  showForm();
  EXPECT_EQ(text("Label1"), "Scanning");
  EXPECT_EQ(text("Label2"), "block 1");
  EXPECT_EQ(text("Label4"), "d1");
  EXPECT_EQ(text("Label5"), "d2");
  EXPECT_TRUE(form->findChild<QLabel*>("Image1")->isVisible());
  form->Close();
  form->fImageName = "no_such_picture";
  showForm();
  EXPECT_EQ(text("Label1"), "") << "texts of an earlier showing do not come back";
  EXPECT_FALSE(form->findChild<QLabel*>("Image1")->isVisible()) << "a missing picture hides Image1";
}

TEST_F(ProgressForm, AQuestionKeepsTheState) {
  showForm();
  form->setOperationText("Saving");
  form->addLogLine(4, "a line");
  advance(20);
  form->setProgress(40);
  form->findChild<QPushButton*>("BitBtnCancel")->click();
  form->hideForQuestion();
  EXPECT_FALSE(form->isVisible());
  form->showAfterQuestion();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(text("Label1"), "Saving");
  EXPECT_EQ(form->logList()->count(), 1);
  EXPECT_TRUE(form->isCancelled()) << "a Cancel pressed before the question is kept";
  advance(10);
  form->setProgress(50);
  EXPECT_EQ(form->elapsedSeconds(), 30) << "the elapsed time goes on";
}

TEST_F(ProgressForm, FollowFlagAndHeldIndex) {
  showForm();
  form->findChild<QCheckBox*>("CheckBoxLog")->setChecked(true);
  for (int i = 0; i < 5; ++i) form->addLogLine(4, "l" + std::to_string(i));
  EXPECT_EQ(form->logList()->currentRow(), 4);
  // Stop scrolling: the selection stays where it was.
  form->logList()->setCurrentRow(2);
  QAction* scrolling = form->findChild<QAction*>("MenuItemScrolling");
  scrolling->trigger();  // follow on: remembers 2
  EXPECT_TRUE(form->followLog());
  EXPECT_EQ(form->heldLogIndex(), 2);
  form->addLogLine(4, "l5");
  EXPECT_EQ(form->logList()->currentRow(), 5) << "while following, the last line";
  scrolling->trigger();  // follow off: the remembered line stays selected
  form->addLogLine(4, "l6");
  EXPECT_EQ(form->logList()->currentRow(), 2);
}

}  // namespace
