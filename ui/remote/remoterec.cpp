/*
 * Runs the remote recovery dialog: a technician starts a listening VNC viewer, and a user starts a
 * VNC server that connects out to it. prepare resets both sides, and a click on one of the two
 * panels then shows that side's steps. The update methods copy valid field texts into viewerPort,
 * connectIP and connectPort, from which Startviewer and Connect build their command lines.
 * connectState runs 0 idle, 1 connecting, 2 connected, 3 disconnecting, and viewerState is 1 while
 * the viewer runs. Waits and the address lookup process events, so other handlers can run in the
 * middle of them and the states must be set beforehand. A timer notices programs that end by
 * themselves.
 */
#include "ui/remote/remoterec.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

#include "foundation/config.h"
#include "foundation/encini.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/remote/wanip.h"

namespace vantrel {

namespace {

constexpr const char* kServer = "remoterecServer";
constexpr const char* kViewer = "RemoteRecView";
// The choice panels' colour (0x00BBGGRR 12515836: light yellow).
constexpr int64_t kPanelColour = 12515836;
// How long an ended program is given to go after SIGTERM.
constexpr int kEndGraceMs = 5000;

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end; the callers here pass
// fixed, non-empty ones.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
  return text;
}

QLabel* wrapped(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setWordWrap(true);
  return l;
}

QLabel* stepNumber(const char* text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  // Keeps the number beside the first line when the text of the step wraps over several.
  l->setAlignment(Qt::AlignTop);
  return l;
}

void setRed(QLabel* label, int pointDelta) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, QColor(0xC6, 0x28, 0x28));
  label->setPalette(p);
  QFont f = label->font();
  f.setBold(true);
  if (pointDelta) f.setPointSize(f.pointSize() + pointDelta);
  label->setFont(f);
}

// Ends a child program and clears the caller's pointer, so a null pointer means there is nothing
// left to end, and calling it again does nothing. It blocks for up to kEndGraceMs while the
// program reacts to terminate, and goes by process ID after that.
void endProcess(std::unique_ptr<TProcess>& process) {
  if (!process) return;
  if (process->running()) {
    process->terminate();
    // The pid test matters because POSIX reads a process ID of 0 or less as a group of processes,
    // not as a single one.
    if (!process->waitFor(kEndGraceMs) && process->pid() > 0) TerminateProcessByPID(process->pid(), 0);
  }
  // Also reached for a program that had already ended, so its end is collected before the object
  // goes.
  process->wait();
  process.reset();
}

// The arguments from index `from` on, as they go into the log: the value
// of a plain-text password option (x11vnc's -passwd, -viewpasswd) is masked,
// since the log is read by others and sent along with support requests.
std::string loggedArguments(const std::vector<std::string>& args, size_t from) {
  std::string line;
  for (size_t i = from; i < args.size(); ++i) {
    // Looks at the argument before this one even when that lies before `from`, so the first logged
    // value is masked too. With from = 1, {"x11vnc", "-passwd", "abc"} gives "-passwd ********".
    const bool secret = i > 0 && (args[i - 1] == "-passwd" || args[i - 1] == "-viewpasswd");
    if (i > from) line += ' ';
    line += secret ? std::string("********") : args[i];
  }
  return line;
}

}  // namespace

// Accepts dotted names whose labels have 1 to 63 letters, digits or inner hyphens, up to 253
// characters in all. That shuts out spaces, colons and a leading hyphen, so the text can neither
// split an argument nor pass for an option. IPv6 addresses are refused as well, because of their
// colons.
bool isValidRemoteHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  // The comparison includes the end of the text so that a trailing dot is caught: for "pc." start
  // becomes 3, equal to the size, and the label there is empty.
  while (start <= host.size()) {
    const size_t dot = host.find('.', start);
    const std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // All digits and dots: then it must be a dotted IPv4 address.
  if (host.find_first_not_of("0123456789.") == std::string::npos) return isValidIPAddress(host) && host.find(' ') == std::string::npos;
  return true;
}

// Digits alone are accepted, without sign or blanks, and port is left as it was on failure. The
// limit of five characters keeps the value at 99999 or below, so stoi cannot overflow before the
// range test. "05900" gives 5900, while "0" and "65536" are refused.
bool parseRemotePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(text);
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

std::vector<std::string> buildRemoteCommand(std::vector<std::string> args, const std::string& host, int port,
                                            bool formatPort) {
  const std::string portText = std::to_string(port);
  // Starts at 1 so that the program name in args[0] is left as configured.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = replaceAll(args[i], "%ipaddress%", host);
    a = replaceAll(a, "%port%", portText);
    if (formatPort) a = replaceAll(a, "%d", portText);
    args[i] = a;
  }
  return args;
}

TremoteRecFrm::TremoteRecFrm(QWidget* parent) : QDialog(parent) { FormCreate(); }

// Each program that is still running can hold up the destructor for the grace time of endProcess.
TremoteRecFrm::~TremoteRecFrm() {
  // The programs this dialog started end with the program.
  endProcess(serverProcess);
  endProcess(preconnectProcess);
  endProcess(viewerProcess);
}

// Builds the widgets for both sides at once; prepare and the panel clicks decide later which are
// visible. The change handlers are connected after the default texts are in place, so none of them
// runs during construction.
void TremoteRecFrm::FormCreate() {
  setObjectName("TremoteRecFrm");
  setWindowTitle("Remote Recovery");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  LabelChoose = wrapped(this);
  outer->addWidget(LabelChoose);

  // Creates one clickable panel and stores its text and picture labels through the reference
  // parameters. The event filter is set on the text as well, so that eventFilter sees a click on
  // either of them.
  auto choicePanel = [this](QLabel*& text, QLabel*& picture, const char* image, bool pictureFirst) {
    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::StyledPanel);
    // Without this a child widget does not paint its own background, and neither the panel colour
    // nor the hover colour would show.
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, ColorFromBGR(kPanelColour));
    panel->setPalette(p);
    panel->setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(panel);
    text = wrapped(panel);
    picture = new QLabel(panel);
    LoadPNG4(picture, image);
    if (pictureFirst) h->addWidget(picture);
    h->addWidget(text, 1);
    if (!pictureFirst) h->addWidget(picture);
    panel->setMinimumSize(290, 110);
    panel->installEventFilter(this);
    text->installEventFilter(this);
    return panel;
  };
  auto* choices = new QHBoxLayout;
  Panel2 = choicePanel(Label20, Image5, "media_harddisk", true);
  Panel3 = choicePanel(Label11, Image4, "tb_remote", false);
  choices->addWidget(Panel2);
  choices->addWidget(Panel3);
  outer->addLayout(choices);

  // The technician's steps.
  Panel4 = new QFrame(this);
  auto* t = new QGridLayout(Panel4);
  Label17 = wrapped(Panel4);
  t->addWidget(Label17, 0, 0, 1, 3);
  t->addWidget(stepNumber("1.", Panel4), 1, 0);
  ButtonStartViewer = new QPushButton(Panel4);
  Label4 = new QLabel(Panel4);
  EditViewerPort = new QLineEdit("5900", Panel4);
  EditViewerPort->setMaximumWidth(80);
  auto* s1 = new QHBoxLayout;
  s1->addWidget(ButtonStartViewer);
  s1->addWidget(Label4);
  s1->addWidget(EditViewerPort);
  s1->addStretch(1);
  t->addLayout(s1, 1, 1, 1, 2);
  t->addWidget(stepNumber("2.", Panel4), 2, 0);
  Label6 = wrapped(Panel4);
  Label7 = new QLabel(Panel4);
  LabelViewerIP = new QLabel(Panel4);
  LabelViewerIP->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setRed(LabelViewerIP, 4);
  ButtonCancelLookup = new QPushButton(Panel4);
  // Visible only while lookupViewerIP is running.
  ButtonCancelLookup->setVisible(false);
  auto* s2 = new QVBoxLayout;
  s2->addWidget(Label6);
  auto* ip = new QHBoxLayout;
  ip->addWidget(Label7);
  ip->addWidget(LabelViewerIP);
  ip->addWidget(ButtonCancelLookup);
  ip->addStretch(1);
  s2->addLayout(ip);
  t->addLayout(s2, 2, 1, 1, 2);
  t->addWidget(stepNumber("3.", Panel4), 3, 0);
  Label10 = wrapped(Panel4);
  t->addWidget(Label10, 3, 1, 1, 2);
  Label9 = new QLabel(Panel4);
  Memo1 = new QPlainTextEdit(Panel4);
  Memo1->setReadOnly(true);
  Memo1->setMaximumHeight(90);
  t->setColumnStretch(2, 1);
  t->addWidget(Label9, 4, 0, 1, 3);
  t->addWidget(Memo1, 5, 0, 1, 3);

  // The user's steps.
  Panel5 = new QFrame(this);
  auto* u = new QGridLayout(Panel5);
  Label2 = wrapped(Panel5);
  u->addWidget(Label2, 0, 0, 1, 3);
  u->addWidget(stepNumber("1.", Panel5), 1, 0);
  Label18 = wrapped(Panel5);
  Label15 = new QLabel(Panel5);
  EditServerIP = new QLineEdit(Panel5);
  Label13 = new QLabel(Panel5);
  EditServerPort = new QLineEdit("5900", Panel5);
  EditServerPort->setMaximumWidth(80);
  auto* a = new QGridLayout;
  a->addWidget(Label18, 0, 0, 1, 2);
  a->addWidget(Label15, 1, 0);
  a->addWidget(EditServerIP, 1, 1);
  a->addWidget(Label13, 2, 0);
  a->addWidget(EditServerPort, 2, 1, Qt::AlignLeft);
  u->addLayout(a, 1, 1, 1, 2);
  u->addWidget(stepNumber("2.", Panel5), 2, 0);
  Label19 = wrapped(Panel5);
  ButtonConnect = new QPushButton(Panel5);
  LabelConnectStatus = new QLabel(Panel5);
  LabelConnectStatus->setAlignment(Qt::AlignCenter);
  setRed(LabelConnectStatus, 0);
  auto* c = new QVBoxLayout;
  c->addWidget(Label19);
  c->addWidget(ButtonConnect);
  c->addWidget(LabelConnectStatus);
  u->addLayout(c, 2, 1, 1, 2);
  Label16 = new QLabel(Panel5);
  Memo2 = new QPlainTextEdit(Panel5);
  Memo2->setReadOnly(true);
  Memo2->setMaximumHeight(90);
  u->setColumnStretch(2, 1);
  u->addWidget(Label16, 3, 0, 1, 3);
  u->addWidget(Memo2, 4, 0, 1, 3);

  auto* steps = new QHBoxLayout;
  steps->addWidget(Panel4);
  steps->addWidget(Panel5);
  outer->addLayout(steps, 1);
  ButtonClose = new QPushButton(this);
  outer->addWidget(ButtonClose, 0, Qt::AlignHCenter);

  LabelChoose->setText(qs(translate("remote_choosebetween")));
  Label20->setText(qs(translate("remote_paneltextviewer")));
  Label17->setText(qs(translate("remote_stepsnew")));
  Label2->setText(qs(translate("remote_stepsnew")));
  Label4->setText(qs(translate("remote_port")));
  Label6->setText(qs(translate("remote_tellipandport")));
  Label7->setText(qs(translate("remote_yourwanip")));
  Label10->setText(qs(translate("remote_waitforconnection")));
  Label9->setText(qs(translate("remote_troubleshooting")));
  Label16->setText(qs(translate("remote_troubleshooting")));
  Memo1->setPlainText(qs(translate("remote_troubleshootingViewer")));
  Label11->setText(qs(translate("remote_paneltextserver")));
  Label18->setText(qs(translate("remote_serverwait")));
  Label15->setText(qs(translate("remote_serverip")));
  Label13->setText(qs(translate("remote_serverport")));
  Label19->setText(qs(translate("remote_pressconnect")));
  Memo2->setPlainText(qs(translate("remote_troubleshootingServer")));
  ButtonClose->setText(qs(translate("remote_btnclose")));
  ButtonCancelLookup->setText(qs(translate("gui_Cancel")));

  connect(ButtonStartViewer, &QPushButton::clicked, this, [this] { ButtonStartViewerClick(); });
  connect(ButtonConnect, &QPushButton::clicked, this, [this] { ButtonConnectClick(); });
  connect(EditViewerPort, &QLineEdit::textChanged, this, [this] { UpdateViewerControls(); });
  connect(EditServerIP, &QLineEdit::textChanged, this, [this] { UpdateServerControls(); });
  connect(EditServerPort, &QLineEdit::textChanged, this, [this] { UpdateServerControls(); });
  connect(ButtonClose, &QPushButton::clicked, this, [this] { reject(); });
  connect(ButtonCancelLookup, &QPushButton::clicked, this, [this] { cancelLookup(); });
  // Runs as long as the dialog object exists, not just while it is shown, so the end of a viewer
  // is noticed after the dialog has closed too.
  processTimer = new QTimer(this);
  processTimer->setInterval(250);
  connect(processTimer, &QTimer::timeout, this, [this] { pollProcesses(); });
  processTimer->start();
  viewerState = 0;
  connectState = 0;
}

// Turns the two frames into large buttons. A release on the frame or its text picks the side,
// while the hover colour follows the frame alone, so moving onto the text does not change it.
bool TremoteRecFrm::eventFilter(QObject* watched, QEvent* event) {
  QFrame* panel = nullptr;
  if (watched == Panel2 || watched == Label20) panel = Panel2;
  if (watched == Panel3 || watched == Label11) panel = Panel3;
  if (panel) {
    if (event->type() == QEvent::MouseButtonRelease) {
      if (panel == Panel2)
        Panel2Click();
      else
        Panel3Click();
      // The release ends here and is not handed on to the widget, which keeps one click from being
      // handled twice.
      return true;
    }
    if (event->type() == QEvent::Enter && watched == panel) {
      QPalette p = panel->palette();
      // One field serves both panels, since the pointer leaves one before it enters the other.
      savedColour = p.color(QPalette::Window);
      p.setColor(QPalette::Window, Qt::white);
      panel->setPalette(p);
    } else if (event->type() == QEvent::Leave && watched == panel) {
      QPalette p = panel->palette();
      // A Leave without an earlier Enter finds no saved colour and falls back to the normal one.
      p.setColor(QPalette::Window, savedColour.isValid() ? savedColour : ColorFromBGR(kPanelColour));
      panel->setPalette(p);
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Brings the dialog into its starting state and tells Execute whether to show it. It refuses when
// the feature is switched off or the dialog is already open. Ending the old programs comes first
// because it sets both states to 0, on which the control updates further down depend; it may also
// ask the user about other VNC programs.
bool TremoteRecFrm::prepare() {
  if (!ConfigReadBool(kServer, "enabled", true)) {
    LogFmt(TLogLevel::ERROR, "TFormRemote.Execute: remote recovery is disabled. Exiting.");
    return false;
  }
  if (isVisible()) return false;
  TerminateViewerProcess();
  TerminateServerProcess();
  // No technician address is built in: the user types the one given on the phone.
  EditServerIP->setText(qs(ConfigReadValue(kServer, "defaultConnectIP", "")));
  const std::string lastIP = ConfigReadValue(kServer, "lastConnectIP", "");
  const std::string lastPort = ConfigReadValue(kServer, "lastConnectPort", "");
  // The saved address and port replace the default only as a pair, as Connect stores them, so an
  // address is not joined to a port from elsewhere. Otherwise the port field keeps its text,
  // "5900" at first.
  if (!lastIP.empty() && !lastPort.empty()) {
    EditServerIP->setText(qs(lastIP));
    EditServerPort->setText(qs(lastPort));
  }
  // A configured address takes precedence: it sets lookupDone, and lookupViewerIP then returns at
  // once. Without one, the lookup is open again each time the dialog is prepared.
  viewerIP = ConfigReadValue(kViewer, "defaultViewerIP", "");
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.Execute: using default Viewer IP from cfg=%s", viewerIP);
  // The address is looked up only when the technician's side is chosen.
  lookupDone = !viewerIP.empty();
  LabelViewerIP->setText(qs(viewerIP));
  EditViewerPort->setText(QString::number(ConfigReadInt64(kViewer, "defaultViewerPort", 5900)));
  LabelChoose->setVisible(true);
  Panel2->setVisible(true);
  Panel3->setVisible(true);
  Panel4->setVisible(false);
  Panel5->setVisible(false);
  UpdateViewerControls();
  UpdateServerControls();
  adjustSize();
  resize(627, sizeHint().height());
  return true;
}

void TremoteRecFrm::Execute() {
  if (!prepare()) return;
  exec();
}

// Sets the viewer button from the process itself: stop while it runs, start when the port is
// valid, disabled otherwise. viewerPort changes only on valid text, so after a bad entry it still
// holds the previous number while the button is disabled.
void TremoteRecFrm::UpdateViewerControls() {
  ButtonStartViewer->setEnabled(false);
  if (viewerProcess && viewerProcess->running()) {
    ButtonStartViewer->setText(qs(translate("remoteview_stopviewer")));
    ButtonStartViewer->setEnabled(true);
    EditViewerPort->setEnabled(false);
    return;
  }
  EditViewerPort->setEnabled(true);
  ButtonStartViewer->setText(qs(translate("remoteview_startviewer")));
  int port = 0;
  if (parseRemotePort(ss(EditViewerPort->text()), port)) {
    viewerPort = port;
    ButtonStartViewer->setEnabled(true);
  }
}

// Derives the server controls from connectState and the process. The fields are open in state 0
// alone, so the address cannot change under a running connection. The button disconnects in state
// 2 and connects in state 0, given a valid port and a non-empty host; the form of the host is
// checked later, in Connect.
void TremoteRecFrm::UpdateServerControls() {
  EditServerIP->setEnabled(connectState == 0);
  EditServerPort->setEnabled(connectState == 0);
  static const char* const kStates[] = {"remote_disconnected", "remote_connecting", "remote_connected",
                                        "remote_disconnecting"};
  // The texts stand in the order of the state numbers, and the clamp keeps the index within the
  // table.
  LabelConnectStatus->setText(qs(translate(kStates[std::clamp(connectState, 0, 3)])));
  ButtonConnect->setEnabled(false);
  if (serverProcess && serverProcess->running()) {
    ButtonConnect->setText(qs(translate("remote_disconnect")));
    ButtonConnect->setEnabled(connectState == 2);
    return;
  }
  ButtonConnect->setText(qs(translate("remote_connect")));
  int port = 0;
  if (connectState == 0 && parseRemotePort(ss(EditServerPort->text()), port)) {
    connectPort = port;
    const std::string host = ss(EditServerIP->text().trimmed());
    if (!host.empty()) {
      connectIP = host;
      ButtonConnect->setEnabled(true);
    }
  }
}

// Waits while the dialog stays responsive. Clicks, the process timer and even closing the dialog
// can therefore run inside this call, and callers must look at their state and pointers again
// afterwards. An empty `until` waits the full time, and 0 seconds returns without calling it.
void TremoteRecFrm::WaitSeconds(int seconds, const std::function<bool()>& until) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < seconds * 1000LL) {
    if (until && until()) return;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

// Runs before the server starts and does nothing unless the switch is on and a key is configured.
// A failed write is logged, and the connection goes on.
void TremoteRecFrm::writeVNCSettings() {
  const std::string key = ConfigReadValue(kServer, "vncRegSettingKey", "");
  if (!ConfigReadBool(kServer, "win_readVNCRegSettings", false) || key.empty()) return;
  // The server's presets go into an ini file of the user's configuration
  // folder, one section named by the key, one integer value per setting.
  const std::string file = GetAllowedDataWritePath(dovoUserConfig) + "vncsettings.ini";
  TEncryptedIniFile target(file, 0, 0, FileExistsUNC(file) ? fmOpenReadWrite : fmCreate);
  for (int i = 0;; ++i) {
    const std::string name = ConfigReadValue(kServer, Format("vncRegSetting%dName", i), "");
    // The first missing name ends the list, so the numbers must run from 0 without a gap: with
    // names for 0, 1 and 3, the last one is not written.
    if (name.empty()) break;
    const int64_t value = ConfigReadInt64(kServer, Format("vncRegSetting%dValue", i), 0);
    // The value is cut to 32 bits, so 4294967295 is written as -1.
    target.WriteInt64(key, name, static_cast<int32_t>(value));
  }
  if (!target.writeBack()) LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: %s could not be written", file);
}

// Takes the user's side from state 0 through 1 to 2, or back to 0 when a step fails. It uses the
// connectIP and connectPort that UpdateServerControls stored, checks them again and asks the user
// before anything is started.
void TremoteRecFrm::Connect() {
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: Connect IP=%s", connectIP);
  if (connectIP.empty() || connectPort < 1 || connectPort > 65535 || connectState != 0) return;
  // The address goes to the server program as part of one argument: it must be a plain host.
  if (!isValidRemoteHost(connectIP)) {
    LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: %s is no host name or address", connectIP);
    MessageDlg(translate("gui_Error"), translateFmt("remote_invalidhost", connectIP), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  // Sharing the screen is the user's explicit choice, for this address only.
  if (!ConfirmDlg(translate("gui_confirmation"),
                  translateFmt("remote_confirmconnect", connectIP, static_cast<int64_t>(connectPort)))) {
    LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: not confirmed");
    return;
  }
  // Set before the first wait, because events are handled there: in state 1 a further click on the
  // button does nothing, and pollProcesses leaves the server alone.
  connectState = 1;
  UpdateServerControls();
  try {
    const std::string program = ConfigReadValue(kServer, "win_connect", "x11vnc");
    // The server asks no password, so it must only connect out: port 0 for
    // IPv4 and IPv6 keeps it from listening for anyone else on the network.
    const std::string params = ConfigReadValue(
        kServer, "win_connectparams", "-connect_or_exit %ipaddress%:%port% -rfbport 0 -rfbportv6 0 -nopw -once -quiet");
    writeVNCSettings();
    // Held between 0 and 60 seconds, so a configured 600 becomes 60. With 0 there is no wait, and
    // a server that is running right after its start counts as connected.
    const int connectWait = static_cast<int>(std::clamp<int64_t>(ConfigReadInt64(kServer, "win_connectwaitsec", 3), 0, 60));
    bool go = true;
    const std::string preconnect = ConfigReadValue(kServer, "win_preconnect", "");
    if (!preconnect.empty()) {
      const int wait = static_cast<int>(std::clamp<int64_t>(ConfigReadInt64(kServer, "win_preconnect_waitsec", 3), 0, 60));
      try {
        RunCommandLineProcess(SplitAndExpandCommandLine(preconnect), true, preconnectProcess);
      } catch (const std::exception&) {
      }
      // Success is judged by the process and not by the call, whose exceptions are dropped above.
      // The helper has to be running still at this point; one that has already ended sets go to
      // false, and no server is started.
      if (preconnectProcess && preconnectProcess->running()) {
        LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: Preconnection process created (%s). Waiting %d seconds.",
               preconnect, wait);
        WaitSeconds(wait);
      } else {
        LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: Preconnection of %s failed.", preconnect);
        go = false;
      }
    }
    if (go) {
      // Stored before the start, so prepare offers the address again even if this attempt fails.
      if (TConfig* cfg = GetConfig()) {
        cfg->writeValue(kServer, "lastConnectIP", connectIP);
        cfg->writeValue(kServer, "lastConnectPort", std::to_string(connectPort));
      }
      // The program is one path; its arguments come from the parameters.
      std::vector<std::string> args{ReplaceCmdLineVariablesUTF8(program)};
      if (args[0].empty()) args.clear();
      for (const std::string& a : SplitAndExpandCommandLine(params)) args.push_back(a);
      args = buildRemoteCommand(std::move(args), connectIP, connectPort, false);
      // This masked text is for the log; args keeps the real values for the start.
      const std::string line = loggedArguments(args, 1);
      const std::string exe = args.empty() ? std::string() : args[0];
      LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: connectExec=%s; params=%s ; connectwaitSec=%d", exe, line,
             connectWait);
      // A bare name such as x11vnc is searched for in the path, while one with a slash is tested
      // as it stands. The result serves this test alone, and the process is started from args.
      const std::string found = exe.find('/') == std::string::npos ? FindProgramInPath(exe) : exe;
      if (exe.empty()) {
        // Nothing configured: nothing to start.
      } else if (found.empty() || !FileExistsUNC(found)) {
        MessageDlg(translate("gui_Error"), translateFmt("remote_vncnotfound", exe), TMsgDlgType::mtError,
                   {{mrOk, translate("gui_OK")}});
        LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: %s does not exist- exiting.", exe);
      } else {
        LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: executing %s %s", exe, line);
        RunCommandLineProcess(args, true, serverProcess);
        // The server gives up and ends when it cannot reach the viewer; one
        // still running after the wait is connected.
        WaitSeconds(connectWait, [this] { return !serverProcess || !serverProcess->running(); });
        // The pointer is tested first because reject can run during the wait and clear it.
        if (serverProcess && serverProcess->running()) {
          connectState = 2;
          LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: Connection execution successfull (%s %s). Waiting %d seconds.",
                 exe, line, connectWait);
        } else {
          LogFmt(TLogLevel::INFO, "TremoteRecFrm.Connect: Connection execution failed/process terminated (%s %s).", exe,
                 line);
        }
      }
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Connect: exception occured.");
  }
  // Failures and exceptions both end up here: whatever was started is ended, and the state returns
  // to 0 so that the user can try again.
  if (connectState != 2) {
    endProcess(serverProcess);
    endProcess(preconnectProcess);
    connectState = 0;
  }
  UpdateServerControls();
}

// Leaves state 2 through 3, in which further clicks and pollProcesses do nothing, and arrives at 0
// even if the configured command throws. By default there is no such command, and the server is
// simply ended.
void TremoteRecFrm::Disconnect() {
  if (connectState != 2) return;
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.Disconnect");
  connectState = 3;
  UpdateServerControls();
  try {
    const std::string command = ReplaceCmdLineVariablesUTF8(ConfigReadValue(kServer, "win_disconnect", ""));
    if (!command.empty()) {
      LogFmt(TLogLevel::INFO, "TremoteRecFrm.Disconnect: executing %s", command);
      std::string upper = command;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which bytes of UTF-8 text can have.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // This word, in any letter case, is not a program to run. TerminateServerProcess ends the
      // server and may also ask about another process with a similar name; the pointers it leaves
      // null are accepted by endProcess below.
      if (upper == "TERMINATEPROCESS")
        TerminateServerProcess();
      else
        RunCommandLine(SplitAndExpandCommandLine(command), ConfigReadBool(kServer, "asyncdisconnect", false));
    }
  } catch (const std::exception&) {
    LogFmt(TLogLevel::ERROR, "TremoteRecFrm.Disconnect: exception occured.");
  }
  // The server this dialog started ends with the connection.
  endProcess(serverProcess);
  endProcess(preconnectProcess);
  connectState = 0;
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.Disconnect: disconnected");
  UpdateServerControls();
}

// Called by the timer to catch programs that ended by themselves. It acts only in connectState 2
// and viewerState 1, since a server being started or ended belongs to Connect or Disconnect, even
// when the timer fires during their waits.
void TremoteRecFrm::pollProcesses() {
  if (connectState == 2 && (!serverProcess || !serverProcess->running())) {
    // The exit status has to be read before endProcess deletes the process object; -1 is logged if
    // there is none.
    LogFmt(TLogLevel::INFO, "TremoteRecFrm: the VNC server has ended (exit status %d)",
           serverProcess ? serverProcess->exitStatus() : -1);
    endProcess(serverProcess);
    endProcess(preconnectProcess);
    connectState = 0;
    UpdateServerControls();
  }
  if (viewerState == 1 && (!viewerProcess || !viewerProcess->running())) {
    LogFmt(TLogLevel::INFO, "TremoteRecFrm: the VNC viewer has ended");
    endProcess(viewerProcess);
    viewerState = 0;
    UpdateViewerControls();
  }
}

// Starts the technician's listening viewer. No host is needed, so an empty one is passed and
// "%ipaddress%" would vanish. With port 5900 the default command becomes xtigervncviewer, -listen,
// 5900. viewerState becomes 1 only if the process is found running, so after a failure the button
// offers the start again.
void TremoteRecFrm::Startviewer() {
  if (viewerState != 0 || viewerPort < 1 || viewerPort > 65535) return;
  ButtonStartViewer->setEnabled(false);
  LogFmt(TLogLevel::INFO, "TRemoteRecFrm.Startviewer: port=%d", viewerPort);
  const std::string command = ConfigReadValue(kViewer, "win_run", "xtigervncviewer -listen %port%");
  const std::vector<std::string> args = buildRemoteCommand(
      SplitAndExpandCommandLine(command), "", viewerPort, ConfigReadBool(kViewer, "format_win_run_with_viewerport", false));
  LogFmt(TLogLevel::INFO, "TRemoteRecFrm.Startviewer: executing %s", loggedArguments(args, 0));
  if (!args.empty()) {
    RunCommandLineProcess(args, true, viewerProcess);
    if (!viewerProcess) {
      LogFmt(TLogLevel::ERROR, "TRemoteRecFrm.Startviewer: could not create process");
    } else if (viewerProcess->running()) {
      viewerState = 1;
      LogFmt(TLogLevel::INFO, "TRemoteRecFrm.Startviewer: process created and running");
    } else {
      LogFmt(TLogLevel::ERROR, "TRemoteRecFrm.Startviewer: process created, but not running");
      endProcess(viewerProcess);
    }
  }
  UpdateViewerControls();
}

void TremoteRecFrm::Stopviewer() {
  LogFmt(TLogLevel::INFO, "TRemoteRecFrm.Stopviewer");
  if (viewerState == 1) TerminateViewerProcess();
}

// Offers to end programs this dialog did not start, such as a viewer left open elsewhere, and ends
// none without a yes. With repeat it goes on to the next match until the user says no; without it
// there is one question. An empty name part switches the question off.
void TremoteRecFrm::askToEndOthers(const std::string& namePart, bool repeat) {
  if (namePart.empty()) return;
  pid_t pid = 0;
  std::string name;
  int asked = 0;
  // The limit of 64 questions gets the user out of the loop if a process keeps being found after
  // it was told to end.
  while (IsSimiliarProcessRunning(namePart, pid, name) && asked < 64) {
    ++asked;
    const int32_t answer = MessageDlg(translate("gui_confirmation"), translateFmt("remoterec_terminate", name),
                                      TMsgDlgType::mtConfirmation, {{mrYes, "yes"}, {mrNo, "no"}});
    if (answer != mrYes) break;
    TerminateProcessByPID(pid);
    if (!repeat) break;
  }
}

// Ends the dialog's own viewer first, so that the search by name that follows is about other
// programs. viewerState returns to 0 even when the user chooses to keep those.
void TremoteRecFrm::TerminateViewerProcess() {
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.TerminateViewerProcess");
  if (viewerProcess && viewerProcess->running()) {
    LogFmt(TLogLevel::INFO, "Terminating running vnc viewer process...");
    endProcess(viewerProcess);
    LogFmt(TLogLevel::INFO, "done");
  }
  viewerProcess.reset();
  askToEndOthers(ConfigReadValue("remoteRecView", "killProcName_Win", "vncviewer"), true);
  viewerState = 0;
  UpdateViewerControls();
}

// The counterpart for the server, which also ends the preconnection helper and asks at most once
// about a similar process. prepare and Disconnect both use it, and both rely on it to clear the
// pointers and the state.
void TremoteRecFrm::TerminateServerProcess() {
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.TerminateServerProcess");
  if (serverProcess && serverProcess->running()) {
    LogFmt(TLogLevel::INFO, "Terminating running vnc server process...");
    endProcess(serverProcess);
    LogFmt(TLogLevel::INFO, "done");
  }
  serverProcess.reset();
  endProcess(preconnectProcess);
  askToEndOthers(ConfigReadValue(kServer, "killProcName_Win", "x11vnc"), false);
  connectState = 0;
  UpdateServerControls();
}

// Finds the address the technician reads out to the user, once per showing of the dialog. It runs
// inside the click on the panel and keeps the window alive through the cancel callback;
// lookupRunning stops another click from starting a second lookup meanwhile.
void TremoteRecFrm::lookupViewerIP() {
  if (lookupDone || lookupRunning) return;
  lookupRunning = true;
  lookupCancelled = false;
  LabelViewerIP->setText("...");
  ButtonCancelLookup->setVisible(true);
  TWanIPLookup lookup = ReadWanIPLookupFromConfig();
  lookup.cancelled = [this] {
    // Events are handled before the flag is read, so a cancel click processed here takes effect in
    // the same call.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    return lookupCancelled;
  };
  if (adjustLookup) adjustLookup(lookup);
  viewerIP = GetWANIP(lookup);
  // When no outside address was obtained, the address in the local network is shown instead.
  // lookupDone is set in that case too, so there is no new attempt until prepare runs again.
  if (viewerIP.empty()) viewerIP = GetLANIP();
  LogFmt(TLogLevel::INFO, "TremoteRecFrm.Execute: using IP for viewerform=%s", viewerIP);
  LabelViewerIP->setText(qs(viewerIP));
  ButtonCancelLookup->setVisible(false);
  lookupRunning = false;
  lookupDone = true;
}

// Shows the technician's steps and hides the other choice. The lookup comes last because it does
// not return until it has finished, and the steps should be visible by then.
void TremoteRecFrm::Panel2Click() {
  LabelChoose->setVisible(false);
  Panel3->setVisible(false);
  Panel5->setVisible(false);
  Panel4->setVisible(true);
  adjustSize();
  lookupViewerIP();
}

// Shows the user's steps. This side types in an address it was given, so nothing is looked up.
void TremoteRecFrm::Panel3Click() {
  LabelChoose->setVisible(false);
  Panel2->setVisible(false);
  Panel4->setVisible(false);
  Panel5->setVisible(true);
  adjustSize();
}

void TremoteRecFrm::ButtonStartViewerClick() {
  if (viewerState == 0)
    Startviewer();
  else
    Stopviewer();
}

// States 1 and 3 are passed over, so a click during a change does nothing.
void TremoteRecFrm::ButtonConnectClick() {
  if (connectState == 0)
    Connect();
  else if (connectState == 2)
    Disconnect();
}

// Reached by the Close button, the Escape key and, through QDialog, the window's close button.
// Disconnect goes first because it may have a configured command to run; the calls after it deal
// with a server still in state 1. The viewer is left running until prepare or the destructor ends
// it.
void TremoteRecFrm::reject() {
  lookupCancelled = true;
  // The shared screen ends with the dialog.
  if (connectState == 2) Disconnect();
  endProcess(serverProcess);
  endProcess(preconnectProcess);
  connectState = 0;
  UpdateServerControls();
  QDialog::reject();
}

// The flag is set before the base class runs, so a lookup in progress stops at its next check.
void TremoteRecFrm::closeEvent(QCloseEvent* event) {
  lookupCancelled = true;
  QDialog::closeEvent(event);
}

}  // namespace vantrel
