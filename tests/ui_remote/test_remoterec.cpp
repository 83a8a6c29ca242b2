// The remote-assistance dialog: no built-in technician address, host and
// port checked and handed over as whole arguments, the server held and
// ended with Disconnect and with the dialog, and a real reverse VNC
// connection between two virtual displays on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QFrame>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/processes.h"
#include "tests/ui/uitestsupport.h"
#include "ui/remote/remoterec.h"
#include "ui/remote/wanip.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class RemoteRec : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Other programs named like the servers are not this test's to end.
    config->writeValue("remoterecServer", "killProcName_Win", "vantrel-test-none");
    config->writeValue("remoteRecView", "killProcName_Win", "vantrel-test-none");
    form = std::make_unique<TremoteRecFrm>();
  }
  void TearDown() override {
    form.reset();
    UiTest::TearDown();
  }
  std::unique_ptr<TremoteRecFrm> form;
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The output of a fixed command of the test (ss).
std::string readCommand(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(RemoteRec, DisabledByConfigurationShowsNothing) {
  config->writeValue("remoterecServer", "enabled", false);
  EXPECT_FALSE(form->prepare());
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TFormRemote.Execute: remote recovery is disabled. Exiting."));
}

TEST_F(RemoteRec, NoBuiltInTechnicianAddressAndTheStoredOneOnlyWithItsPort) {
  ASSERT_TRUE(form->prepare());
  EXPECT_TRUE(form->EditServerIP->text().isEmpty());
  EXPECT_FALSE(form->ButtonConnect->isEnabled());
  EXPECT_TRUE(form->Panel2->isVisibleTo(form.get()));
  EXPECT_FALSE(form->Panel5->isVisibleTo(form.get()));
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(log.contains("GetWANIP")) << "the user's side looks nothing up";
  form->show();
  saveScreenshot(form->grab().toImage(), "remote_choice");
  form->Panel3Click();
  form->EditServerIP->setText("tech.example.org");
  saveScreenshot(form->grab().toImage(), "remote_user");
  form->hide();

  config->writeValue("remoterecServer", "lastConnectIP", "tech.example.org");
  ASSERT_TRUE(form->prepare());
  EXPECT_TRUE(form->EditServerIP->text().isEmpty()) << "an address without its port is not taken";
  config->writeValue("remoterecServer", "lastConnectPort", "5901");
  ASSERT_TRUE(form->prepare());
  EXPECT_EQ(ss(form->EditServerIP->text()), "tech.example.org");
  EXPECT_EQ(ss(form->EditServerPort->text()), "5901");

  struct Case {
    const char* ip;
    const char* port;
    bool enabled;
  };
  for (const Case& c : {Case{"10.0.0.2", "5900", true}, Case{"10.0.0.2", "0", false}, Case{"10.0.0.2", "70000", false},
                        Case{"", "5900", false}, Case{"10.0.0.2", "59x", false}}) {
    form->EditServerIP->setText(c.ip);
    form->EditServerPort->setText(c.port);
    EXPECT_EQ(form->ButtonConnect->isEnabled(), c.enabled) << c.ip << ":" << c.port;
  }
}

TEST_F(RemoteRec, HostsArgumentsAndTheViewerPort) {
  struct Host {
    const char* text;
    bool ok;
  };
  for (const Host& h : {Host{"127.0.0.1", true}, Host{"tech.example.org", true}, Host{"a-b.c", true},
                        Host{"-connect", false}, Host{"a b", false}, Host{"host;rm", false}, Host{"1.2.3.256", false},
                        Host{"", false}, Host{"x:5900", false}, Host{"a..b", false}, Host{"$(id)", false}})
    EXPECT_EQ(isValidRemoteHost(h.text), h.ok) << h.text;

  const auto args = buildRemoteCommand({"x11vnc", "-connect_or_exit", "%ipaddress%:%port%", "-once"}, "10.1.2.3", 5901, false);
  EXPECT_EQ(args, (std::vector<std::string>{"x11vnc", "-connect_or_exit", "10.1.2.3:5901", "-once"}));
  // "%d" is the port only with the flag, and only as text: no C format.
  EXPECT_EQ(buildRemoteCommand({"v", "-listen", "%d", "%s%n"}, "", 5902, true),
            (std::vector<std::string>{"v", "-listen", "5902", "%s%n"}));
  EXPECT_EQ(buildRemoteCommand({"v", "-listen", "%d"}, "", 5902, false), (std::vector<std::string>{"v", "-listen", "%d"}));
}

TEST_F(RemoteRec, TheTechniciansSideLooksTheAddressUpOnceAndMayCancel) {
  config->writeValue("RemoteRecView", "wanIPProvider0", "127.0.0.1:9/never");
  ASSERT_TRUE(form->prepare());
  int asked = 0;
  form->adjustLookup = [&](TWanIPLookup& l) {
    ++asked;
    l.startEntry = [] { return 0; };
    l.timeoutMs = 5000;
    auto inner = l.cancelled;
    l.cancelled = [this, inner] {
      form->cancelLookup();
      return inner();
    };
  };
  form->show();
  form->Panel2Click();
  saveScreenshot(form->grab().toImage(), "remote_technician");
  form->hide();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(form->getViewerIP(), GetLANIP()) << "a cancelled lookup falls back to the machine's name";
  EXPECT_EQ(ss(form->LabelViewerIP->text()), form->getViewerIP());
  form->Panel2Click();
  EXPECT_EQ(asked, 1);
  // A configured address is used as it stands.
  config->writeValue("RemoteRecView", "defaultViewerIP", "198.51.100.7");
  ASSERT_TRUE(form->prepare());
  form->Panel2Click();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ss(form->LabelViewerIP->text()), "198.51.100.7");
}

// A stand-in server: "sleep" runs like a connected server until it is ended.
TEST_F(RemoteRec, TheServerIsHeldAndEndsWithDisconnectWithTheDialogAndByItself) {
  config->writeValue("remoterecServer", "win_connect", "sleep");
  config->writeValue("remoterecServer", "win_connectparams", "30");
  config->writeValue("remoterecServer", "win_connectwaitsec", "1");
  ASSERT_TRUE(form->prepare());
  form->Panel3Click();
  form->EditServerIP->setText("127.0.0.1");
  form->EditServerPort->setText("5999");

  // Not confirmed: nothing starts.
  answers.push_back(mrNo);
  form->ButtonConnect->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(form->getServerProcess(), nullptr);
  EXPECT_EQ(form->getConnectState(), 0);

  // Confirmed: held and connected; Disconnect ends it.
  form->ButtonConnect->click();
  ASSERT_NE(form->getServerProcess(), nullptr) << log.dump();
  EXPECT_EQ(form->getConnectState(), 2);
  EXPECT_EQ(ss(form->ButtonConnect->text()), translate("remote_disconnect"));
  pid_t pid = form->getServerProcess()->pid();
  EXPECT_TRUE(alive(pid));
  form->ButtonConnect->click();
  EXPECT_EQ(form->getConnectState(), 0);
  EXPECT_EQ(form->getServerProcess(), nullptr);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(config->readValue("remoterecServer", "lastConnectIP", "") == "127.0.0.1");

  // Closing the dialog ends it too.
  form->ButtonConnect->click();
  ASSERT_NE(form->getServerProcess(), nullptr);
  pid = form->getServerProcess()->pid();
  form->reject();
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(form->getConnectState(), 0);

  // A server that ends by itself: the state follows.
  config->writeValue("remoterecServer", "win_connectparams", "2");
  ASSERT_TRUE(form->prepare());
  form->EditServerIP->setText("127.0.0.1");
  form->ButtonConnect->click();
  ASSERT_EQ(form->getConnectState(), 2);
  EXPECT_TRUE(waitFor([&] { return form->getConnectState() == 0; }, 5000));
  EXPECT_EQ(ss(form->LabelConnectStatus->text()), translate("remote_disconnected"));

  // A host that is no host: refused with a message, nothing started.
  boxes.clear();
  form->EditServerIP->setText("-rm");
  form->ButtonConnect->click();
  EXPECT_EQ(form->getServerProcess(), nullptr);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);

  // The server program missing: a message and no connection.
  config->writeValue("remoterecServer", "win_connect", "/nonexistent/x11vnc");
  boxes.clear();
  form->EditServerIP->setText("127.0.0.1");
  form->ButtonConnect->click();
  EXPECT_EQ(form->getConnectState(), 0);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, translateFmt("remote_vncnotfound", std::string("/nonexistent/x11vnc")));
}

// A password typed into the configured command lines goes to the programs
// as it stands, but never into the log.
TEST_F(RemoteRec, APasswordInTheCommandLinesNeverReachesTheLog) {
  // Stand-ins: sh runs "sleep 30" and leaves the other arguments alone.
  config->writeValue("remoterecServer", "win_connect", "sh");
  config->writeValue("remoterecServer", "win_connectparams",
                     "-c \"sleep 30\" vnc -connect %ipaddress%:%port% -passwd s3cret-user -viewpasswd s3cret-view");
  config->writeValue("remoterecServer", "win_connectwaitsec", "1");
  config->writeValue("RemoteRecView", "defaultViewerIP", "127.0.0.1");
  config->writeValue("RemoteRecView", "win_run", "sh -c \"sleep 30\" viewer -passwd s3cret-tech -listen %port%");
  ASSERT_TRUE(form->prepare());
  form->Panel2Click();
  form->ButtonStartViewer->click();
  ASSERT_EQ(form->getViewerState(), 1) << log.dump();
  form->Panel3Click();
  form->EditServerIP->setText("127.0.0.1");
  form->EditServerPort->setText("5999");
  form->ButtonConnect->click();
  ASSERT_EQ(form->getConnectState(), 2) << log.dump();

  // The programs got the passwords.
  const auto commandLine = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  };
  EXPECT_NE(commandLine(form->getServerProcess()->pid()).find("-passwd s3cret-user -viewpasswd s3cret-view"),
            std::string::npos);
  EXPECT_NE(commandLine(form->getViewerProcess()->pid()).find("-passwd s3cret-tech"), std::string::npos);
  form->ButtonConnect->click();
  form->ButtonStartViewer->click();

  const std::string text = log.dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_TRUE(log.contains("executing sh -c sleep 30 vnc -connect 127.0.0.1:5999 -passwd ******** -viewpasswd ********"))
      << text;
  EXPECT_TRUE(log.contains("Startviewer: executing sh -c sleep 30 viewer -passwd ******** -listen 5900")) << text;
  for (const auto& box : boxes) EXPECT_EQ(box.text.find("s3cret"), std::string::npos) << box.text;
}

// Two virtual displays on loopback: the technician's viewer listens on one,
// the user's server shares the other and connects out to it.
TEST_F(RemoteRec, AReverseVNCConnectionBetweenTwoDisplays) {
  for (const char* tool : {"Xvfb", "x11vnc", "xtigervncviewer", "import", "display", "ss"})
    if (FindProgramInPath(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  // Two free display numbers above those people pick by hand.
  const auto taken = [](int n) {
    return ::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
           ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0;
  };
  int base = 100 + static_cast<int>(::getpid() % 100);
  while (taken(base) || taken(base + 1)) base += 2;
  const std::string user = ":" + std::to_string(base), tech = ":" + std::to_string(base + 1);
  TProcess xUser, xTech;
  xUser.setDiscardOutput(true);
  xTech.setDiscardOutput(true);
  xUser.start({"Xvfb", user, "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  xTech.start({"Xvfb", tech, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  struct Stop {
    TProcess& p;
    ~Stop() {
      p.terminate();
      p.wait();
    }
  } stopUser{xUser}, stopTech{xTech};
  ASSERT_TRUE(waitFor([&] { return ::access(("/tmp/.X11-unix/X" + std::to_string(base + 1)).c_str(), F_OK) == 0 &&
                                   ::access(("/tmp/.X11-unix/X" + std::to_string(base)).c_str(), F_OK) == 0; },
                      10000));
  ASSERT_TRUE(xUser.running() && xTech.running()) << "the displays did not start";
  // The user's screen: a magenta background the viewer must show.
  const std::string picture = root + "/magenta.png";
  QImage magenta(64, 64, QImage::Format_RGB32);
  magenta.fill(QColor(255, 0, 255));
  ASSERT_TRUE(magenta.save(qs(picture)));
  // display sets the root window and ends with status 1 all the same.
  RunCommandLine({"display", "-display", user, "-window", "root", picture}, false);

  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  config->writeValue("RemoteRecView", "defaultViewerIP", "127.0.0.1");
  config->writeValue("RemoteRecView", "win_run",
                     "xtigervncviewer -display " + tech + " -listen %port% -SecurityTypes None");
  config->writeValue("remoterecServer", "win_connect", "x11vnc");
  // The server runs with its shipped parameters; it finds the user's screen
  // through DISPLAY.
  ScopedEnv display("DISPLAY", user.c_str());
  config->writeValue("remoterecServer", "win_connectwaitsec", "3");
  TremoteRecFrm technician;
  ASSERT_TRUE(technician.prepare());
  technician.Panel2Click();
  technician.EditViewerPort->setText(QString::number(port));
  technician.ButtonStartViewer->click();
  ASSERT_EQ(technician.getViewerState(), 1) << log.dump();
  // The viewer listens on the port.
  const std::string listen = "ss -Htln sport = :" + std::to_string(port);
  ASSERT_TRUE(waitFor([&] { return !readCommand(listen).empty(); }, 10000)) << "the viewer does not listen";

  ASSERT_TRUE(form->prepare());
  form->Panel3Click();
  form->EditServerIP->setText("127.0.0.1");
  form->EditServerPort->setText(QString::number(port));
  form->ButtonConnect->click();
  ASSERT_EQ(form->getConnectState(), 2) << log.dump();
  const std::string established = "ss -Htn state established dport = :" + std::to_string(port);
  EXPECT_TRUE(waitFor([&] { return !readCommand(established).empty(); }, 10000)) << "no connection";
  // The screen goes out to the confirmed address only: the server, which
  // asks no password, listens on no port of its own (IPv4 or IPv6).
  const std::string serverPid = "pid=" + std::to_string(form->getServerProcess()->pid()) + ",";
  const std::string listening = readCommand("ss -Htlnp");
  EXPECT_EQ(listening.find(serverPid), std::string::npos) << listening;

  // The viewer's window shows the user's magenta screen.
  const std::string shot = root + "/viewer.png";
  bool shows = false;
  waitFor([&] {
    if (RunCommandLine({"import", "-display", tech, "-window", "root", shot}, false) != 0) return false;
    const QImage img(qs(shot));
    int hits = 0;
    for (int y = 0; y < img.height(); y += 8)
      for (int x = 0; x < img.width(); x += 8) hits += img.pixel(x, y) == qRgb(255, 0, 255);
    shows = hits > 500;
    return shows;
  }, 15000);
  EXPECT_TRUE(shows) << "the viewer does not show the user's screen";
  // Kept for people to look at (mostly the user's one-colour screen).
  QDir().mkpath(qs(buildDir() + "/screenshots"));
  QImage(qs(shot)).save(qs(buildDir() + "/screenshots/remote_viewer_xvfb.png"));

  const pid_t server = form->getServerProcess()->pid();
  form->ButtonConnect->click();  // Disconnect
  EXPECT_EQ(form->getConnectState(), 0);
  EXPECT_FALSE(alive(server)) << "Disconnect ends the server";
  technician.ButtonStartViewer->click();  // Stop viewer
  EXPECT_EQ(technician.getViewerState(), 0);
}

}  // namespace
