#include "ui/main/appsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>

#include "foundation/logger.h"

namespace vantrel {

namespace {

volatile std::sig_atomic_t gTerminate = 0;
int gPipe[2] = {-1, -1};

void onSignal(int signal) {
  gTerminate = 1;
  // The next signal of this kind ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  if (gPipe[1] >= 0) {
    const char c = 1;
    const ssize_t w = ::write(gPipe[1], &c, 1);
    (void)w;
  }
}

}  // namespace

void InstallTerminationSignals() {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void ConnectTerminationSignals() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || gPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    char buffer[16];
    while (::read(gPipe[0], buffer, sizeof buffer) > 0) {
    }
    LogFmt(TLogLevel::WARNING, "termination signal received: the program ends");
    // Ends the main loop and every loop inside it (dialogs, waits).
    QCoreApplication::exit(0);
  });
  // A signal that came before the loops existed is handled at the first loop.
  if (gTerminate) {
    const char c = 1;
    const ssize_t w = ::write(gPipe[1], &c, 1);
    (void)w;
  }
}

bool TerminationRequested() { return gTerminate != 0; }

}  // namespace vantrel
