// The program's start-up and end, run as the real program on the offscreen
// platform: the order of the start, a second instance, the language window,
// and start-up with broken files. SIGTERM ends a run as closing the window does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/encini.h"
#include "tests/foundation/testsupport.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::testing;
using namespace vantrel::uitest;

namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeTempFolder();
    ASSERT_FALSE(root.empty());
    for (const char* f : {"/home", "/cfg", "/data", "/tmp"}) ::mkdir((root + f).c_str(), 0700);
  }
  void TearDown() override {
    for (pid_t p : running) {
      ::kill(p, SIGKILL);
      int status;
      ::waitpid(p, &status, 0);
    }
    removeTree(root);
  }

  // Starts the program with the test's folders; extra variables as "NAME=value".
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
              const std::string& program = programPath()) {
    std::vector<std::string> env = {"HOME=" + root + "/home",       "XDG_CONFIG_HOME=" + root + "/cfg",
                                    "XDG_DATA_HOME=" + root + "/data", "TMPDIR=" + root + "/tmp",
                                    "QT_QPA_PLATFORM=offscreen",    "PATH=/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + root + "/tmp"};
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    running.push_back(pid);
    return pid;
  }
  // Ends the program with SIGTERM and answers its exit status (-1: it did not end in time).
  int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    return waitExit(pid);
  }
  int waitExit(pid_t pid, int seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string logFile() const { return root + "/data/vantrel/vantrel_log.txt"; }
  bool waitForLine(const std::string& file, const std::string& text, int seconds = 30) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (readFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The user layer as the program stores it (scrambled).
  std::string savedLocale() {
    TEncryptedIniFile ini(root + "/cfg/vantrel/vantrel.ini", ConfigKeyOffset, ConfigKeyMask, fmOpenRead);
    return ini.readString("lang", "locale", "");
  }
  std::string devWithGerman() {
    const std::string dev = root + "/dev";
    ::mkdir(dev.c_str(), 0700);
    ::mkdir((dev + "/lang").c_str(), 0700);
    writeFile(dev + "/lang/en.lif", readFile(sourceDir() + "/resources/lang/en.lif"));
    writeFile(dev + "/lang/de.lif", "[main]\ngui_OK=Gut\n");
    return dev;
  }

  std::string root;
  std::vector<pid_t> running;
};

TEST_F(Startup, TheOrderOfTheStartAndTheEnd) {
  const pid_t p = start({"-lang", "en"});
  ASSERT_TRUE(waitForLine(logFile(), "showing main")) << readFile(root + "/stderr.txt");
  ASSERT_TRUE(waitForLine(logFile(), "TMainForm.FormActivate"));
  EXPECT_EQ(stop(p), 0);
  const std::string text = readFile(logFile());
  const std::vector<std::string> order = {
      "-----------------------logger started--------------------------",
      "initializing config",
      "TRAIDProductsFile.create",
      "TRAIDProductsFile.dump - entries: 3",
      "TLanguage.setliffoldername",
      "-----------------------Compiler info",
      "isRunningInWinPE=0",
      "Creating language form",
      "Creating main, language form",
      "TMainForm.FormCreate",
      "Form1.FormCreate done",
      "Creating forms",
      "TProgressForm.Create",
      " InitGlobalOSVars\r\n",
      "waiting for splash timeout",
      "showing main",
      "TMainForm.FormActivate",
      "TMainForm.initWizardPageContents",
      "Exiting...",
      "TMainForm.FormDestroy",
      "TRecovery > destroy",
      "TRAIDProductsFile.destroy",
      "freeing config",
      "---------------------application closed-------------------",
  };
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in\n" << text;
    at = found + line.size();
  }
  EXPECT_EQ(text.find("Setting locale by"), std::string::npos) << "-lang chose the language";
  EXPECT_EQ(savedLocale(), "") << "-lang writes nothing back";
}

TEST_F(Startup, ASecondInstanceEndsAndTheFirstLogStaysWhole) {
  const pid_t first = start({"-lang", "en"});
  ASSERT_TRUE(waitForLine(logFile(), "showing main"));
  ASSERT_TRUE(waitForLine(logFile(), "TMainForm.FormActivate"));
  const std::string before = readFile(logFile());

  const pid_t second = start({"-lang", "en"});
  const std::string secondLog = root + "/data/vantrel/vantrel_log_second.txt";
  ASSERT_TRUE(waitForLine(secondLog, "MessageDlg: Error: Vantrel is already running."))
      << readFile(root + "/stderr.txt");
  EXPECT_EQ(stop(second), 0);
  const std::string second_ = readFile(secondLog);
  EXPECT_NE(second_.find("another instance holds"), std::string::npos);
  EXPECT_NE(second_.find("Exiting..."), std::string::npos);
  EXPECT_NE(second_.find("application closed"), std::string::npos);
  EXPECT_EQ(second_.find("TMainForm.FormCreate"), std::string::npos) << "no window";

  const std::string after = readFile(logFile());
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the first program's log was not touched";
  EXPECT_EQ(after.find("already running"), std::string::npos);
  EXPECT_EQ(stop(first), 0);
  // Once the first has ended, the next start is the only one again.
  ::unlink(logFile().c_str());
  const pid_t third = start({"-lang", "en"});
  ASSERT_TRUE(waitForLine(logFile(), "showing main"));
  EXPECT_EQ(stop(third), 0);
}

TEST_F(Startup, TheLanguageWindowWithoutALocaleStoresTheChoice) {
  const std::string dev = devWithGerman();
  const std::vector<std::string> env = {"VANTREL_DEV_PATH=" + dev, "LANG=de_DE.UTF-8"};
  pid_t p = start({}, env);
  ASSERT_TRUE(waitForLine(logFile(), "Setting locale by user selection..."));
  // The window shows the system's language; closing it keeps that choice.
  EXPECT_EQ(stop(p), 0);
  EXPECT_NE(readFile(logFile()).find("user selected/writing to cfg: de"), std::string::npos) << readFile(logFile());
  EXPECT_EQ(savedLocale(), "de");

  // Saved: no window.
  ::unlink(logFile().c_str());
  p = start({}, env);
  ASSERT_TRUE(waitForLine(logFile(), "showing main"));
  EXPECT_EQ(stop(p), 0);
  EXPECT_NE(readFile(logFile()).find("Setting locale by cfg value: de"), std::string::npos);

  // -chooselang in any letter case shows it again.
  ::unlink(logFile().c_str());
  p = start({"-ChooseLang"}, env);
  ASSERT_TRUE(waitForLine(logFile(), "Setting locale by user selection..."));
  EXPECT_EQ(stop(p), 0);
}

TEST_F(Startup, BrokenFilesAroundTheProgramStillLetItStart) {
  // An installation of its own: the program, a default layer that is no
  // configuration at all, a setup layer with an unknown colour, a corrupt
  // language file, and no images folder.
  const std::string app = root + "/app";
  ::mkdir(app.c_str(), 0700);
  ::mkdir((app + "/lang").c_str(), 0700);
  std::error_code ec;
  std::filesystem::create_hard_link(programPath(), app + "/vantrel", ec);
  if (ec) std::filesystem::copy_file(programPath(), app + "/vantrel", ec);
  ASSERT_FALSE(ec) << ec.message();
  static const char garbage[] = "\x01\xff garbage \0\0 not an ini";
  writeFile(app + "/vantrel.ini", std::string(garbage, sizeof garbage - 1));
  writeFile(app + "/setup.ini", "[main]\nwizardBGColor=purple\nwizardHeaderBGColor=0xZZ\n");
  static const char corrupt[] = "\xff\xfe\x00\x01[main\n=\n";
  writeFile(app + "/lang/en.lif", std::string(corrupt, sizeof corrupt - 1));
  const pid_t p = start({"-lang", "en"}, {}, app + "/vantrel");
  ASSERT_TRUE(waitForLine(logFile(), "showing main")) << readFile(root + "/stderr.txt") << readFile(logFile());
  ASSERT_TRUE(waitForLine(logFile(), "TMainForm.FormActivate"));
  EXPECT_EQ(stop(p), 0);
  const std::string text = readFile(logFile());
  EXPECT_NE(text.find("does not exist!"), std::string::npos) << "missing pictures are logged";
  EXPECT_NE(text.find("ERROR   :"), std::string::npos);
}

TEST_F(Startup, TheSplashWindowIsWaitedFor) {
  const std::string dev = root + "/dev";
  ::mkdir(dev.c_str(), 0700);
  writeFile(dev + "/setup.ini", "[splashform]\nenable=true\nshowTimeSeconds=0\n");
  const pid_t p = start({"-lang", "en", "-log", "DEBUG"}, {"VANTREL_DEV_PATH=" + dev});
  ASSERT_TRUE(waitForLine(logFile(), "showing main")) << readFile(logFile());
  EXPECT_EQ(stop(p), 0);
  const std::string text = readFile(logFile());
  const size_t loading = text.find("application: loading splashform png-image splashscreen");
  const size_t showing = text.find("application: showing splashform for 0 seconds");
  const size_t waiting = text.find("waiting for splash timeout");
  ASSERT_NE(loading, std::string::npos) << text;
  ASSERT_NE(showing, std::string::npos);
  EXPECT_LT(loading, showing);
  EXPECT_LT(showing, text.find("Creating main, language form"));
  EXPECT_LT(waiting, text.find("showing main"));
}

TEST_F(Startup, WithoutTheDefaultLayerTheProgramEndsAtOnce) {
  const std::string app = root + "/app";
  ::mkdir(app.c_str(), 0700);
  std::error_code ec;
  std::filesystem::create_hard_link(programPath(), app + "/vantrel", ec);
  if (ec) std::filesystem::copy_file(programPath(), app + "/vantrel", ec);
  const pid_t p = start({}, {}, app + "/vantrel");
  EXPECT_EQ(waitExit(p), 1);
  EXPECT_NE(readFile(root + "/stderr.txt").find("vantrel:"), std::string::npos);
}

}  // namespace
