/*
 * Shows a start picture in the middle of the primary screen until its time is up or Alt is held
 * down. showSplash notes the start time and starts the timer; TimerTick then measures the elapsed
 * time and finally hides the window and sets finished. The label needs its picture before
 * showSplash runs, since without one no window appears, though the timing still runs.
 */
#include "ui/dialogs/splashfrm.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include "foundation/logger.h"

namespace vantrel {

TSplashForm::TSplashForm() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("SplashForm");
  clock_ = &NowDateTime;
  altKey_ = [] { return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0; };
  timer = new QTimer(this);
  timer->setObjectName("SplashTimer");
  timer->setInterval(kTickMilliseconds);
  connect(timer, &QTimer::timeout, this, [this] { TimerTick(); });
  image = new QLabel(this);
  image->setObjectName("SplashImage");
  image->move(0, 0);
}

TSplashForm::~TSplashForm() = default;

void TSplashForm::showSplash() {
  const QPixmap picture = image->pixmap();
  if (!picture.isNull()) {
    image->resize(picture.size());
    resize(picture.size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect s = screen->geometry();
      move(s.x() + (s.width() - width()) / 2, s.y() + (s.height() - height()) / 2);
    }
    show();
  }
  finished = false;
  start_ = clock_();
  stopWatch.setStamps(start_, start_);
  timer->start();
}

void TSplashForm::TimerTick() {
  stopWatch.setStamps(start_, clock_());
  const int64_t elapsed = stopWatch.elapsedSeconds();
  // With showTimeSeconds at 3, a tick at 3 seconds goes on and one at 4 ends the splash.
  if (elapsed > showTimeSeconds || altKey_()) {
    hide();
    timer->stop();
    finished = true;
    return;
  }
  raise();
  // An open modal window keeps the keyboard focus.
  if (!QGuiApplication::modalWindow()) activateWindow();
}

}  // namespace vantrel
