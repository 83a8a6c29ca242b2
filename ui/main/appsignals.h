// SIGTERM and SIGINT end the program the orderly way: every event loop ends
// (dialogs included), the start-up skips what is left, and the shutdown runs
// as after closing the main window, so the log is complete and the lock is
// released. A second signal ends the process at once.
#pragma once

namespace vantrel {

// Installs the handlers; the flag can be set from then on.
void InstallTerminationSignals();
// Connects the handlers to the running application's event loops; call once
// the QApplication exists.
void ConnectTerminationSignals();
bool TerminationRequested();

}  // namespace vantrel
