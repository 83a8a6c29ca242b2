// Remote assistance: a technician sees and drives the user's screen through
// external VNC programs. On the user's side the dialog starts a VNC server
// that connects out to the technician's address (typed by the user and
// confirmed; there is no built-in one); on the technician's side it starts a
// VNC viewer that listens on a port and shows the address to pass on. Both
// programs and their command lines come from the configuration; the host and
// port are checked and handed over as whole arguments.
//
// The dialog holds the server it started: its state follows the process, and
// the server ends on Disconnect, when the dialog closes and when the program
// ends.
#pragma once

#include <QColor>
#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QFrame;
class QTimer;

namespace vantrel {

class TProcess;

// A host name (letters, digits, "-" and "." in labels of 1 to 63 characters)
// or a dotted IPv4 address; nothing that a program could take as an option
// or that holds blanks or separators.
bool isValidRemoteHost(const std::string& host);
// 1..65535 from a text of digits only.
bool parseRemotePort(const std::string& text, int& port);
// The arguments of a configured command line (split and expanded once),
// with "%ipaddress%" and "%port%" replaced inside each argument after the
// program (and "%d" by the port when formatPort is set; never as a C
// format): a value can never become a second argument.
std::vector<std::string> buildRemoteCommand(std::vector<std::string> args, const std::string& host, int port,
                                            bool formatPort);

class TremoteRecFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TremoteRecFrm(QWidget* parent = nullptr);
  ~TremoteRecFrm() override;

  // Opens the dialog modally.
  void Execute();
  // Prepares the dialog as Execute does, without showing it (tests, Execute).
  bool prepare();

  void Connect();
  void Disconnect();
  void Startviewer();
  void Stopviewer();
  void TerminateViewerProcess();
  void TerminateServerProcess();
  void UpdateViewerControls();
  void UpdateServerControls();
  void Panel2Click();
  void Panel3Click();
  void ButtonStartViewerClick();
  void ButtonConnectClick();
  // Looks the technician's address up (once per opening) unless configured.
  void lookupViewerIP();
  void cancelLookup() { lookupCancelled = true; }

  int getConnectState() const { return connectState; }
  int getViewerState() const { return viewerState; }
  const std::string& getViewerIP() const { return viewerIP; }
  TProcess* getServerProcess() const { return serverProcess.get(); }
  TProcess* getViewerProcess() const { return viewerProcess.get(); }
  // For tests: the address lookup's settings before it runs.
  std::function<void(struct TWanIPLookup&)> adjustLookup;

  QLabel* LabelChoose;
  QFrame* Panel2;
  QLabel* Image5;
  QLabel* Label20;
  QFrame* Panel3;
  QLabel* Label11;
  QLabel* Image4;
  QFrame* Panel4;
  QLabel* Label17;
  QPushButton* ButtonStartViewer;
  QLabel* Label4;
  QLineEdit* EditViewerPort;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* LabelViewerIP;
  QPushButton* ButtonCancelLookup;
  QLabel* Label10;
  QLabel* Label9;
  QPlainTextEdit* Memo1;
  QFrame* Panel5;
  QLabel* Label2;
  QLabel* Label18;
  QLabel* Label15;
  QLineEdit* EditServerIP;
  QLabel* Label13;
  QLineEdit* EditServerPort;
  QLabel* Label19;
  QPushButton* ButtonConnect;
  QLabel* LabelConnectStatus;
  QLabel* Label16;
  QPlainTextEdit* Memo2;
  QPushButton* ButtonClose;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public:
  void reject() override;

 private:
  void FormCreate();
  // Waits while the window's messages run; stops early when `until` holds.
  void WaitSeconds(int seconds, const std::function<bool()>& until = {});
  void pollProcesses();
  void writeVNCSettings();
  // Asks about other running programs whose name holds the part; once or until "no".
  void askToEndOthers(const std::string& namePart, bool repeat);

  int viewerPort = 0;
  std::string viewerIP;
  std::unique_ptr<TProcess> viewerProcess;
  int viewerState = 0;
  std::string connectIP;
  int connectPort = 0;
  std::unique_ptr<TProcess> serverProcess;
  std::unique_ptr<TProcess> preconnectProcess;
  int connectState = 0;
  bool lookupDone = false;
  bool lookupRunning = false;
  bool lookupCancelled = false;
  QTimer* processTimer = nullptr;
  QColor savedColour;
};

}  // namespace vantrel
