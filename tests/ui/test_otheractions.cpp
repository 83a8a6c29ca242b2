// The other actions of the main window: the about text, help and the log
// file handed to the desktop's launcher, the options dialog's start pages,
// the disk-list refresh that asks only when lost volumes would go, the
// configured commands split into whole arguments without a shell, the
// consoles of another system hidden, and the developer's simulation switches.
#include <QAction>

#include <sys/stat.h>

#include <fstream>

#include "disk/disks.h"
#include "eventtestsupport.h"
#include "platform/processes.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class OtherActions : public MainWindowTest {
 protected:
  void makeWindow() override {
    config->writeValue("appname", "long", "Vantrel Data Recovery");
    config->writeValue("about", "company", "The Vantrel developers");
    config->writeValue("about", "year", "2026");
    config->writeValue("version", "major", "1");
    config->writeValue("version", "minor", "2");
    config->writeValue("web", "help", "https://vantrel.example.org/help?page=a b");
    // The launcher writes each argument it gets on a line of its own.
    launcherLog = root + "/launched.txt";
    const std::string launcher = root + "/launcher.sh";
    std::ofstream(launcher) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << launcherLog << "'; done\n";
    ::chmod(launcher.c_str(), 0755);
    SetOpenProgram(launcher);
    MainWindowTest::makeWindow();
    window->runCommand = [this](const std::vector<std::string>& args) {
      commands.push_back(args);
      return 0;
    };
  }
  void TearDown() override {
    SetOpenProgram("xdg-open");
    ClearWinPEVariables();
    MainWindowTest::TearDown();
  }
  std::vector<std::string> launched() {
    waitFor([this] { return fattest::readFile(launcherLog).size() > 0; }, 3000);
    std::vector<std::string> lines;
    std::istringstream in(fattest::readFile(launcherLog));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string launcherLog;
  std::vector<std::vector<std::string>> commands;
};

TEST_F(OtherActions, AboutTextHasVersionCopyrightAndBuild) {
  const std::string text = window->aboutText();
  EXPECT_EQ(text.rfind("Vantrel Data Recovery (1.2.0.0)\r\n", 0), 0u) << text;
  EXPECT_NE(text.find(translateFmt("about_copyright", std::string("2026 The Vantrel developers"))), std::string::npos);
  EXPECT_NE(text.find(translate("about_builddate")), std::string::npos);
  EXPECT_NE(text.find(translate("about_law")), std::string::npos);
  window->ActionAboutExecute();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, translate("action_about"));
  EXPECT_EQ(boxes[0].text, text);
}

TEST_F(OtherActions, HelpGoesToTheLauncherAsOneArgument) {
  window->ActionHelpExecute();
  EXPECT_EQ(launched(), std::vector<std::string>{"https://vantrel.example.org/help?page=a b"});
}

TEST_F(OtherActions, LogFileGoesToTheLauncherOrToTheRescueViewer) {
  const std::string logFile = root + "/vantrel's log.txt";
  GetLogger()->addSink(std::make_unique<TTextFileLogSink>(TLogLevel::INFO, false, false, logFile));
  window->ActionOpenLogFileExecute();
  EXPECT_EQ(launched(), std::vector<std::string>{logFile});
  // In a rescue environment the configured viewer gets the path as one
  // argument, each time, and its command stays as configured.
  config->writeValue("winpe", "isRunningInWinPE", true);
  config->writeValue("winpe", "winPEopenLogExec", "viewer --title \"the log\"");
  InitWinPEVariables();
  window->ActionOpenLogFileExecute();
  window->ActionOpenLogFileExecute();
  const std::vector<std::string> expected{"viewer", "--title", "the log", logFile};
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], expected);
  EXPECT_EQ(commands[1], expected);
}

TEST_F(OtherActions, MissingLogFileIsAnErrorLine) {
  const std::string logFile = root + "/gone.txt";
  GetLogger()->addSink(std::make_unique<TTextFileLogSink>(TLogLevel::INFO, false, false, logFile));
  GetLogger()->flushFileSinks();
  ::unlink(logFile.c_str());
  window->ActionOpenLogFileExecute();
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Could not find logfile " + logFile));
}

// The configured e-mail command is split once; a variable fills one whole
// argument even when its value holds blanks or quotes; no shell sees it.
TEST_F(OtherActions, EmailCommandIsSplitOnceWithoutAShell) {
  const std::string home = GetHomeDir();
  config->writeValue("main", "win_emailRecoveryExecute", "mailer --subject \"my files\" %homedir% ;rm -rf /");
  window->ActionEmailRecExecute();
  ASSERT_EQ(commands.size(), 1u);
  std::string homeArg = home;
  while (homeArg.size() > 1 && homeArg.back() == '/') homeArg.pop_back();
  EXPECT_EQ(commands[0][0], "mailer");
  EXPECT_EQ(commands[0][1], "--subject");
  EXPECT_EQ(commands[0][2], "my files");
  EXPECT_EQ(commands[0][3].rfind(homeArg, 0), 0u);
  EXPECT_EQ(commands[0][4], ";rm");
  EXPECT_EQ(commands[0].size(), 7u);
  // An empty command is a message, not a start.
  config->writeValue("main", "win_emailRecoveryExecute", "   ");
  window->ActionEmailRecExecute();
  EXPECT_EQ(commands.size(), 1u);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translate("other_nocommandconfigured"));
}

TEST_F(OtherActions, ConsolesOfAnotherSystemAndEncryptedFileActionsAreHidden) {
  EXPECT_FALSE(window->action("ActionCertMgr")->isVisible());
  EXPECT_EQ(window->action("ActionOSDiskAdmin")->isVisible(), !FindProgramInPath("gnome-disks").empty());
  EXPECT_FALSE(window->action("ActionExportEFS")->isVisible());
  EXPECT_FALSE(window->action("ActionImportEFS")->isVisible());
  window->ActionCertMgrExecute();
  EXPECT_TRUE(commands.empty());
}

TEST_F(OtherActions, OptionsOpenOnTheirFirstPageAndScanOptionsOnTheirs) {
  std::string shown;
  cancelOptionsWhenShown(shown);
  window->ActionShowScanOptionsExecute();
  EXPECT_EQ(window->optionsStartPage(), "TabSheetScanOptions");
  EXPECT_EQ(shown, "TabSheetScanOptions");
  cancelOptionsWhenShown(shown);
  window->action("ActionOptions")->trigger();
  EXPECT_EQ(window->optionsStartPage(), "");
  EXPECT_EQ(shown, "TabSheetFileTypes");
}

// Refreshing the disk list asks only when found lost volumes would go.
TEST_F(OtherActions, RefreshAsksOnlyWhenLostVolumesExist) {
  const std::string image = root + "/disk.img";
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
  TDisk* disk = window->diskManager()->addImageDisk(image, false, false);
  ASSERT_NE(disk, nullptr);
  window->ActionRefreshDiskTreeExecute();
  EXPECT_TRUE(boxes.empty());
  disk = nullptr;
  for (int i = 0; i < window->diskManager()->getDiskCount(); ++i)
    if (window->diskManager()->getDisk(i)->getSourceName() == image) disk = window->diskManager()->getDisk(i);
  if (!disk) disk = window->diskManager()->addImageDisk(image, false, false);
  ASSERT_NE(disk, nullptr);
  disk->setLost(true);
  answers = {mrNo};
  window->ActionRefreshDiskTreeExecute();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_confirmrefreshdisklist"));
  // No keeps the lost volume in the list.
  bool kept = false;
  for (int i = 0; i < window->diskManager()->getDiskCount(); ++i) kept |= window->diskManager()->getDisk(i) == disk;
  EXPECT_TRUE(kept);
}

TEST_F(OtherActions, SimulationSwitchesToggleTheDiskLayer) {
  const bool before = SimulatesReadErrors();
  window->action("MenuItemSimReadErrors")->trigger();
  EXPECT_EQ(SimulatesReadErrors(), !before);
  EXPECT_EQ(window->action("MenuItemSimReadErrors")->isChecked(), !before);
  window->action("MenuItemSimReadErrors")->trigger();
  EXPECT_EQ(SimulatesReadErrors(), before);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.ActionSimulateReadErrorsExecute: SIM_READ_ERRORS="));
  SetSimulateCorruptDisk(false);
}

}  // namespace
