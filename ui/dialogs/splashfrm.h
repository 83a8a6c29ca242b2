// The splash window: one picture, centred on the screen without a border,
// shown while the program starts; it hides itself once more than its show
// time has passed, or at once while the Alt key is held.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "foundation/stopwatch.h"

class QLabel;
class QTimer;

namespace vantrel {

class TSplashForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTickMilliseconds = 100;
  static constexpr int32_t kDefaultShowTimeSeconds = 3;

  TSplashForm();
  ~TSplashForm() override;

  // Sized to the picture and centred when there is one; in every case the
  // time-out starts.
  void showSplash();

  bool finished = false;
  TStopWatch stopWatch;
  QTimer* timer;
  QLabel* image;
  int32_t showTimeSeconds = kDefaultShowTimeSeconds;

  // One tick of the time-out (public for tests).
  void TimerTick();
  // Tests: the clock (days, as NowDateTime) and the Alt key query.
  void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
  void setAltKeyQuery(std::function<bool()> query) { altKey_ = std::move(query); }

 private:
  std::function<double()> clock_;
  std::function<bool()> altKey_;
  double start_ = 0;
};

}  // namespace vantrel
