// Logger tests. Those that touch process-wide state (the installed logger, the
// terminate hook, standard output) run their logging in a forked child and
// check the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/baseobject.h"
#include "foundation/logger.h"
#include "foundation/revision.h"
#include "foundation/unicodestream.h"
#include "tests/common/tempdir.h"

using namespace vantrel;

namespace {

using vantrel::testing::TempDir;

std::string readText(const std::string& path);

// Runs body in a forked child with standard output and error going to files;
// the child's exit code, or 128 + the signal that ended it. A sanitizer report
// of the child (which _exit would not turn into an exit code) fails the test.
int runChild(const std::function<int()>& body, const std::string& stdoutFile = "/dev/null",
             const std::string& stderrFile = "") {
  const std::string errFile =
      stderrFile.empty() ? std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vantrel-child-" +
                               std::to_string(::getpid()) + ".err"
                         : stderrFile;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    int code = 0;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string errText = readText(errFile);
  if (stderrFile.empty()) ::unlink(errFile.c_str());
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
    if (errText.find(report) != std::string::npos) ADD_FAILURE() << "child: " << errText;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts a process-wide logger with these arguments (after the program name),
// runs body, then shuts the logger down as the program's end does.
int runLoggedChild(const std::string& folder, std::vector<std::string> args,
                   const std::function<int(TLogger&)>& body = nullptr, const std::string& stdoutFile = "/dev/null",
                   const std::string& stderrFile = "") {
  args.insert(args.begin(), "program");
  return runChild(
      [&] {
        auto logger = std::make_unique<TLogger>();
        SetLogger(logger.get());
        logger->start(false, args, folder);
        const int code = body ? body(*logger) : 0;
        SetLogger(nullptr);
        logger.reset();
        return code;
      },
      stdoutFile, stderrFile);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines of a file, each with its CR (the file ends lines with CR LF).
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::stringstream ss(readText(path));
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::string defaultLogFile(const std::string& folder) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return folder + "/" + LogFileNameFor(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0));
}

bool contains(const std::vector<std::string>& lines, const std::string& piece) {
  for (const auto& l : lines)
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

const std::string kTime = R"(\d\d:\d\d:\d\d)";
const std::string kTid = "[0-9A-F]{8}";

TEST(Logger, LogFileNameAndFirstLines) {
  EXPECT_EQ(LogFileNameFor("/opt/x/Tool.EXE"), "tool_log.txt");
  EXPECT_EQ(LogFileNameFor("/usr/bin/Vantrel"), "vantrel_log.txt");

  TempDir tmp;
  const std::string folder = tmp / "log/sub";  // made by start
  ASSERT_EQ(runLoggedChild(folder, {},
                           [](TLogger& l) {
                             l.log(TLogLevel::DEBUG, "not at INFO");
                             return l.logFileName().empty() ? 1 : 0;
                           }),
            0);
  const std::string file = defaultLogFile(folder);
  EXPECT_EQ(file.substr(file.size() - 8), "_log.txt");
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 3u) << readText(file);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("INFO    : " + kTime + " " + kTid + " setting loglevel=INFO\r")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("INFO    : " + kTime + " " + kTid + " -{23}logger started-{26}\r")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("INFO    : " + kTime + " " + kTid + " args: \r"))) << lines[2];
}

TEST(Logger, Switches) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool defaultFile;       // the default log file exists
    std::string otherFile;  // another file that must exist ("" none)
    bool debugWritten;      // a DEBUG line logged after start reaches the file
    std::string firstLine;  // expected start of the file's first line ("" no check)
    std::string argsLine;   // expected "args: " line ("" no check)
  };
  TempDir tmp;
  const Case cases[] = {
      {"plain", {}, true, "", false, "INFO    : ", "args: \r"},
      {"logfile", {"-logfile", tmp / "custom.txt"}, false, tmp / "custom.txt", false, "", ""},
      {"logfile last", {"-logfile"}, true, "", false, "", "args: -logfile \r"},
      {"logfile twice", {"-logfile", tmp / "one.txt", "-logfile", tmp / "two.txt"}, false, tmp / "two.txt", false, "",
       ""},
      {"capitals are no switch", {"-LOGFILE", tmp / "caps.txt"}, true, "", false, "", ""},
      {"nologfile", {"-nologfile"}, false, "", false, "", ""},
      {"constantflush",
       {"-constantflush"},
       true,
       "",
       false,
       "WARNING : constant flush is active! consider to turn it off if speed is an issue!\r",
       ""},
      {"log debug2", {"-log", "dEbUg2"}, true, "", true, "", "args: -log dEbUg2 \r"},
      {"log debug then info", {"-log", "DEBUG", "-log", "info"}, true, "", false, "", ""},
      {"log nonsense", {"-log", "loud"}, true, "", false, "", ""},
      {"log last", {"-log"}, true, "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    ASSERT_EQ(runLoggedChild(folder.path, c.args,
                             [](TLogger& l) {
                               l.log(TLogLevel::DEBUG, "probe debug");
                               l.log(TLogLevel::INFO, "probe info");
                               return 0;
                             }),
              0);
    const std::string file = defaultLogFile(folder.path);
    EXPECT_EQ(FileExistsUNC(file), c.defaultFile);
    const std::string used = c.otherFile.empty() ? file : c.otherFile;
    if (!c.otherFile.empty()) {
      EXPECT_TRUE(FileExistsUNC(c.otherFile));
    }
    if (!c.defaultFile && c.otherFile.empty()) {
      EXPECT_EQ(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator());
      continue;
    }
    const auto lines = readLines(used);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(contains(lines, "probe info"));
    EXPECT_EQ(contains(lines, "probe debug"), c.debugWritten);
    if (!c.firstLine.empty()) {
      EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << lines[0];
    }
    if (!c.argsLine.empty()) {
      EXPECT_TRUE(contains(lines, c.argsLine));
    }
  }
  EXPECT_FALSE(FileExistsUNC(tmp / "one.txt"));
  EXPECT_FALSE(FileExistsUNC(tmp / "caps.txt"));
}

TEST(Logger, ConsoleSwitchWritesToStandardOutput) {
  TempDir tmp;
  const std::string out = tmp / "stdout.txt";
  ASSERT_EQ(runLoggedChild(tmp / "logs", {"-console", "-nologfile"},
                           [](TLogger& l) {
                             l.log(TLogLevel::WARNING, "to the console");
                             return l.getSinkByClassName("TTextFileLogSink") ? 1 : 0;
                           },
                           out),
            0);
  const auto lines = readLines(out);
  ASSERT_GE(lines.size(), 4u) << readText(out);
  // Not a terminal: no colours, the level name and ": ".
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("INFO: " + kTime + " " + kTid + " setting loglevel=INFO")));
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("WARNING: " + kTime + " " + kTid + " to the console")));
  EXPECT_FALSE(FileExistsUNC(defaultLogFile(tmp / "logs")));
}

TEST(Logger, AppendKeepsTheOldFile) {
  TempDir tmp;
  const std::string file = tmp / "keep.txt";
  {
    TFileStreamUNC f(file, fmCreate);
    f.writeString("old line\r\n");
  }
  ASSERT_EQ(runChild([&] {
              TLogger l;
              l.start(true, std::vector<std::string>{"p", "-logfile", file}, tmp.path);
              auto* sink = dynamic_cast<TTextFileLogSink*>(l.getSinkByClassName("TTextFileLogSink"));
              return sink && sink->appending() && sink->fileName() == file ? 0 : 1;
            }),
            0);
  const auto lines = readLines(file);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "old line\r");
  EXPECT_NE(lines[1].find("setting loglevel=INFO"), std::string::npos);
}

TEST(Logger, BadLogFileNamesDisableTheSinkOnly) {
  TempDir tmp;
  {
    TFileStreamUNC f(tmp / "a-file", fmCreate);
  }
  struct Case {
    std::string name;
    std::string folder;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"folder below a file", tmp / "a-file/logs", {}},
      {"over-long name", tmp.path, {"-logfile", tmp / std::string(300, 'x')}},
      {"NUL in the name", tmp.path, {"-logfile", tmp / std::string("a\0b.txt", 7)}},
      {"a folder as the name", tmp.path, {"-logfile", tmp.path + "/"}},
      {"empty name", tmp.path, {"-logfile", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = tmp / "stderr.txt";
    const int code = runLoggedChild(
        c.folder, c.args,
        [](TLogger& l) {
          auto* sink = l.getSinkByClassName("TTextFileLogSink");
          if (!sink || sink->enabled) return 1;
          // The program goes on, and a sink added later still receives lines.
          std::atomic<int> seen{0};
          l.addSink(std::make_unique<TCallbackLogSink>(TLogLevel::INFO, [&](TLogLevel, const std::string&) { ++seen; }));
          l.log(TLogLevel::INFO, "still logging");
          l.flushFileSinks();
          return seen == 1 ? 0 : 2;
        },
        "/dev/null", err);
    EXPECT_EQ(code, 0);
    EXPECT_NE(readText(err).find("cannot open the log file"), std::string::npos) << readText(err);
  }
  EXPECT_FALSE(PathExistsUNC(tmp / "a"));  // the NUL did not shorten the name
}

TEST(Logger, LifeCycleLinesAtDebug2) {
  TempDir tmp;
  ASSERT_EQ(runLoggedChild(tmp.path, {"-log", "DEBUG2"},
                           [](TLogger&) {
                             struct TProbe : TBaseObject {
                               TProbe() : TBaseObject("TDataBlock") {}
                             };
                             auto probe = std::make_unique<TProbe>();
                             probe->log(TLogLevel::INFO, "alive");
                             probe.reset();
                             return 0;
                           }),
            0);
  const auto lines = readLines(defaultLogFile(tmp.path));
  // DEBUG2 lines carry the memory field between the time and the thread id.
  const std::regex created("DEBUG2  : " + kTime + " 1:[0-9.]+(Bytes|Kb|Mb|Gb|Tb)/[0-9.]+(Bytes|Kb|Mb|Gb|Tb)" +
                           "(2:[0-9.]+[A-Za-z]+/[0-9.]+[A-Za-z]+ )?" + kTid + " TDataBlock > Created \\(([0-9A-F]{8})\\)\r");
  std::string id;
  size_t createdAt = 0;
  size_t destroyedAt = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, created)) {
      id = m[4];
      createdAt = i;
    }
    if (!id.empty() && lines[i].find("TDataBlock > Destroyed (" + id + ")\r") != std::string::npos) destroyedAt = i;
  }
  ASSERT_FALSE(id.empty()) << readText(defaultLogFile(tmp.path));
  EXPECT_GT(destroyedAt, createdAt);
  EXPECT_NE(lines[createdAt + 1].find("TDataBlock > alive"), std::string::npos);
}

TEST(Logger, ThrottleWithInjectedClock) {
  TempDir tmp;
  ASSERT_EQ(runLoggedChild(tmp.path, {},
                           [](TLogger& l) {
                             double now = 0;
                             l.setThrottleClock([&now] { return now; });
                             for (const double t : {0.0, 3.0, 11.0, 12.0, 22.0}) {
                               now = t;
                               l.logThrottled(TLogLevel::INFO, 10, "tick at %d", static_cast<int>(t));
                             }
                             // A filtered level does not restart the watch.
                             l.setLogLevel(TLogLevel::REPORT);
                             now = 40;
                             l.logThrottled(TLogLevel::INFO, 10, "tick at %d", 40);
                             l.setLogLevel(TLogLevel::INFO);
                             now = 41;
                             l.logThrottled(TLogLevel::INFO, 10, "tick at %d", 41);
                             return 0;
                           }),
            0);
  const std::string text = readText(defaultLogFile(tmp.path));
  std::vector<std::string> ticks;
  for (const auto& line : readLines(defaultLogFile(tmp.path))) {
    const size_t at = line.find("tick at ");
    if (at != std::string::npos) ticks.push_back(line.substr(at + 8, line.size() - at - 9));
  }
  EXPECT_EQ(ticks, (std::vector<std::string>{"11", "22", "41"})) << text;
}

TEST(Logger, ConcurrentThreadsKeepLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  TempDir tmp;
  ASSERT_EQ(runLoggedChild(tmp.path, {},
                           [](TLogger& l) {
                             std::atomic<bool> stop{false};
                             // Sinks come and go while the threads log.
                             std::thread churn([&] {
                               for (int round = 0; !stop; ++round) {
                                 auto sink = std::make_unique<TCallbackLogSink>(TLogLevel::INFO,
                                                                                 [](TLogLevel, const std::string&) {});
                                 TLogSink* raw = sink.get();
                                 l.addSink(std::move(sink));
                                 raw->enabled = false;
                                 raw->enabled = true;
                                 l.removeSink(raw);
                                 if (round % 1000 == 0) l.setLogLevel(TLogLevel::INFO);
                               }
                             });
                             std::vector<std::thread> threads;
                             for (int t = 0; t < kThreads; ++t) {
                               threads.emplace_back([&l, t] {
                                 for (int i = 0; i < kLines; ++i)
                                   l.logFmt(TLogLevel::INFO, "T%d L%05d %s", t, i, std::string(40, static_cast<char>('a' + t)));
                               });
                             }
                             for (auto& th : threads) th.join();
                             stop = true;
                             churn.join();
                             return 0;
                           }),
            0);
  const std::regex whole("INFO    : " + kTime + " (" + kTid + ") T([0-7]) L(\\d{5}) ([a-h]{40})\r");
  std::set<std::pair<int, int>> seen;
  std::set<std::string> threadIds;
  int malformed = 0;
  for (const auto& line : readLines(defaultLogFile(tmp.path))) {
    if (line.find(" T") == std::string::npos || line.find("setting loglevel") != std::string::npos) continue;
    std::smatch m;
    if (!std::regex_match(line, m, whole) || m[4].str() != std::string(40, static_cast<char>('a' + std::stoi(m[2])))) {
      ++malformed;
      continue;
    }
    seen.emplace(std::stoi(m[2]), std::stoi(m[3]));
    threadIds.insert(m[1]);
  }
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(threadIds.size(), static_cast<size_t>(kThreads));
}

TEST(Logger, UncaughtExceptionWritesItAndAStackTrace) {
  TempDir tmp;
  const int code = runLoggedChild(tmp.path, {}, [](TLogger& l) {
    l.installExceptionHandler();
    l.installExceptionHandler();  // the second call changes nothing
    // Thrown on a thread of its own: nothing up its stack catches it.
    std::thread([] { throw EFatalError("disk vanished"); }).join();
    return 0;
  });
  EXPECT_EQ(code, 128 + SIGABRT);
  const std::string file = defaultLogFile(tmp.path);
  const auto lines = readLines(file);
  int installed = 0;
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("TLogger.installExceptionHandler (exceptions not catched are routed to logger now)") !=
        std::string::npos)
      ++installed;
    if (std::regex_match(lines[i], std::regex("ERROR   : " + kTime + " " + kTid +
                                              " EXCEPTION \\(global\\): disk vanished \\(EFatalError\\)\r")))
      at = i;
  }
  EXPECT_EQ(installed, 1);
  ASSERT_LT(at + 2, lines.size()) << readText(file);
  EXPECT_TRUE(std::regex_match(lines[at + 1], std::regex("INFO    : " + kTime + " " + kTid + "   Stack trace:\r")));
  EXPECT_TRUE(std::regex_match(lines[at + 2], std::regex("INFO    : " + kTime + " " + kTid + "   \\$[0-9A-F]{8,}.*\r")));
}

TEST(Logger, BannerReportLines) {
  TempDir tmp;
  ASSERT_EQ(runLoggedChild(tmp.path, {}, [](TLogger& l) {
              l.logBanner();
              return 0;
            }),
            0);
  const auto lines = readLines(defaultLogFile(tmp.path));
  const std::vector<std::string> expected = {
      "REPORT  : .* -{23}Compiler info-{26}",
      "REPORT  : .* This program was compiled at \\d\\d:\\d\\d:\\d\\d on \\d{4}/\\d\\d/\\d\\d by ",
      "REPORT  : .* Compiler version  : g\\+\\+ .+",
      "REPORT  : .* Target OS         : Linux",
      "REPORT  : .* Target CPU        : .+",
      "REPORT  : .* SVN revision      : .+",
      "REPORT  : .* -{23}OS runtime info-{24}",
      "REPORT  : .* Executable        : /.+",
      "REPORT  : .* Executable dir    : /.+/",
      "REPORT  : .* Current dir       : .+",
      "REPORT  : .* OS version        : Linux .+",
      "REPORT  : .* Local time        : \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d",
      "REPORT  : .* UTC time          : \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d",
      "REPORT  : .* Free physical mem : [0-9.]+\\w+ of [0-9.]+\\w+ \\([0-9.]+ %\\)",
      "REPORT  : .* Free swap mem     : .+ of .+",
      "REPORT  : .* Free user mem     : .+ of .+",
      "REPORT  : .* Free disk space:",
      "REPORT  : .* Vol /      : .+ of .+",
      "INFO    : .* ThreadID          : [0-9A-F]{8}",
      "INFO    : .* MainThreadID      : [0-9A-F]{8}",
      "INFO    : .* ProcessID         : \\d+",
      "REPORT  : .* -{62}",
      "INFO    : .* Logfile encoding: UTF8",
      "INFO    : .* UTF8: \\(load with UTF8 encoding for correct representation\\): TestString GERMAN:\"\xC3\xA4\xC3\xB6"
      "\xC3\xBC\xC3\x9F\" JAPANESE:\".+\"",
      "INFO    : .* ANSI/SYS: \\(load with ANSI encoding and proper region setting for correct representation\\): "
      "TestString .+",
  };
  ASSERT_EQ(lines.size(), 3 + expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[3 + i], std::regex(expected[i] + "\r"))) << lines[3 + i];
  // The revision is the one the build was made from, which a build from a git
  // checkout knows (it said "unknown" in every build).
  EXPECT_NE(lines[3 + 5].find(std::string(": ") + VANTREL_REVISION + "\r"), std::string::npos) << lines[3 + 5];
  if (std::filesystem::exists(std::string(VANTREL_SOURCE_DIR) + "/.git")) {
    EXPECT_STRNE(VANTREL_REVISION, "unknown");
  }
}

// In-process checks with a callback sink.
class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_unique<TLogger>();
    logger_->addSink(std::make_unique<TCallbackLogSink>(TLogLevel::INFO, [this](TLogLevel l, const std::string& s) {
      lines_.emplace_back(l, s);
    }));
    SetLogger(logger_.get());
  }
  void TearDown() override { SetLogger(nullptr); }
  std::string text(size_t i) const { return i < lines_.size() ? lines_[i].second : std::string(); }
  std::unique_ptr<TLogger> logger_;
  std::vector<std::pair<TLogLevel, std::string>> lines_;
};

TEST_F(LoggerFixture, BadFormatsBecomeAWarning) {
  // Texts from damaged media and language files never act as a C format.
  const std::string formats[] = {"%d", "100% done", "%s%s%s%n", "%", "%08.3Q"};
  for (const std::string& f : formats) {
    lines_.clear();
    if (f == "%d") {
      logger_->logFmt(TLogLevel::INFO, f, std::string("text"));
    } else {
      logger_->logFmt(TLogLevel::INFO, f);
    }
    ASSERT_EQ(lines_.size(), 1u) << f;
    EXPECT_EQ(lines_[0].first, TLogLevel::WARNING);
    EXPECT_NE(text(0).find("Badly formatted log message -- \"" + f + "\"!"), std::string::npos) << text(0);
  }
  lines_.clear();
  LogText(TLogLevel::INFO, "100% %s %n safe");
  EXPECT_NE(text(0).find(" 100% %s %n safe"), std::string::npos);
}

// A name from a disk holding a line break or an escape sequence stays on its
// own line and drives no terminal; report blocks keep their lines.
TEST_F(LoggerFixture, ControlCharactersOfATextStayOnItsLine) {
  struct Case {
    TLogLevel level;
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {TLogLevel::INFO, "a\nERROR   : forged", "a?ERROR   : forged"},
      {TLogLevel::ERROR, "a\r\nb\x1b[2Jc\x7f", "a??b?[2Jc?"},
      {TLogLevel::INFO, "tab\tkept\n\r\n", "tab\tkept"},
      {TLogLevel::REPORT, "row 1\r\nrow 2\x1b", "row 1\r\nrow 2?"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    logger_->logFmt(c.level, "saveItem: %s", c.name);
    logger_->log(c.level, c.name);
    logger_->logOwnedFmt(c.level, "Owner\x1b", "%s", c.name);
    ASSERT_EQ(lines_.size(), 3u) << c.shown;
    EXPECT_TRUE(text(0).ends_with(" saveItem: " + c.shown)) << text(0);
    EXPECT_TRUE(text(1).ends_with(" " + c.shown)) << text(1);
    EXPECT_TRUE(text(2).ends_with(" Owner? > " + c.shown)) << text(2);
  }
}

TEST_F(LoggerFixture, LineLayoutAndLevels) {
  logger_->log(TLogLevel::INFO, "plain");
  logger_->log(TLogLevel::DEBUG, "dropped");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(std::regex_match(text(0), std::regex(kTime + " " + kTid + " plain")));
  EXPECT_FALSE(logger_->wants(TLogLevel::DEBUG2));
  // addSink raises the logger's level, never lowers it.
  logger_->addSink(std::make_unique<TCallbackLogSink>(TLogLevel::DEBUG, [](TLogLevel, const std::string&) {}));
  EXPECT_EQ(logger_->level(), TLogLevel::DEBUG);
  logger_->addSink(std::make_unique<TCallbackLogSink>(TLogLevel::ERROR, [](TLogLevel, const std::string&) {}));
  EXPECT_EQ(logger_->level(), TLogLevel::DEBUG);
  logger_->flushFileSinks();  // no file sink: nothing happens
  TLogLevel l;
  EXPECT_TRUE(LogLevelFromName("Warning", l));
  EXPECT_EQ(l, TLogLevel::WARNING);
  EXPECT_FALSE(LogLevelFromName("WARN", l));
}

TEST_F(LoggerFixture, CallbackSinkFromWorkerAndSelfRemoval) {
  std::thread([] { LogFmt(TLogLevel::INFO, "from %s", std::string("worker")); }).join();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(text(0).find("from worker"), std::string::npos);

  // A sink that logs from inside its own write (it is skipped for that line
  // instead of recursing) and then removes itself.
  int calls = 0;
  TLogSink* self = nullptr;
  auto sink = std::make_unique<TCallbackLogSink>(TLogLevel::INFO, [&](TLogLevel, const std::string&) {
    ++calls;
    logger_->log(TLogLevel::INFO, "nested");
    logger_->removeSink(self);
  });
  self = sink.get();
  logger_->addSink(std::move(sink));
  logger_->log(TLogLevel::INFO, "outer");
  logger_->log(TLogLevel::INFO, "after");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logger_->getSinkByClassName("TCallbackLogSink") != nullptr, true);
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_NE(text(2).find("nested"), std::string::npos);
  EXPECT_NE(text(3).find("after"), std::string::npos);
}

TEST_F(LoggerFixture, ObjectLinesCarryClassName) {
  struct TThing : TBaseObject {
    TThing() : TBaseObject("TThing") {}
  } thing;
  thing.log(TLogLevel::INFO, "100%% done");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(text(0).find("TThing > 100% done"), std::string::npos);
  // At INFO the life-cycle lines are not written.
  { TThing other; }
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LoggerFixture, LinesAreWholeWhateverLoggedBeforeOrDuring) {
  struct TThing : TBaseObject {
    TThing() : TBaseObject("TThing") {}
  } thing;
  // An object's bad format names the object as its line would have.
  thing.logFmt(TLogLevel::INFO, "%d of %s", std::string("x"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].first, TLogLevel::WARNING);
  EXPECT_NE(text(0).find("Badly formatted log message -- \"TThing > %d of %s\"!"), std::string::npos) << text(0);

  // A sink that logs while a line is handed out, with a sink after it: the
  // later sink gets the outer line whole, after the nested one.
  std::vector<std::string> later;
  bool nest = true;
  logger_->addSink(std::make_unique<TCallbackLogSink>(TLogLevel::INFO, [&](TLogLevel, const std::string&) {
    if (!std::exchange(nest, false)) return;
    thing.logFmt(TLogLevel::INFO, "nested %d", int64_t{2});
  }));
  logger_->addSink(std::make_unique<TCallbackLogSink>(TLogLevel::INFO, [&](TLogLevel, const std::string& line) {
    later.push_back(line);
  }));
  const std::string big(70000, 'b');
  thing.logFmt(TLogLevel::INFO, "outer %s %d", std::string("text"), int64_t{1});
  thing.logFmt(TLogLevel::INFO, "%s", big);
  logger_->log(TLogLevel::INFO, "plain after");
  thing.logFmt(TLogLevel::INFO, "short %d", int64_t{3});
  ASSERT_EQ(later.size(), 5u);
  EXPECT_TRUE(later[0].ends_with(" TThing > nested 2")) << later[0];
  EXPECT_TRUE(later[1].ends_with(" TThing > outer text 1")) << later[1];
  EXPECT_TRUE(later[2].ends_with(" TThing > " + big));
  EXPECT_TRUE(std::regex_match(later[3], std::regex(kTime + " " + kTid + " plain after")));
  EXPECT_TRUE(std::regex_match(later[4], std::regex(kTime + " " + kTid + " TThing > short 3")));
}

TEST_F(LoggerFixture, ExceptionHelpers) {
  struct TInner : TBaseObject {
    TInner() : TBaseObject("TInnerThing") {}
    void run() {
      try {
        throw EFatalError("disk gone");
      } catch (std::exception& e) {
        reraiseException(e);
      }
    }
  };
  struct TOuter : TBaseObject {
    TOuter() : TBaseObject("TOuterThing") {}
    void run() {
      TInner inner;
      try {
        inner.run();
      } catch (std::exception& e) {
        reraiseException(e);
      }
    }
  };
  logger_->setLogLevel(TLogLevel::DEBUG);
  lines_.clear();
  try {
    TOuter().run();
    FAIL() << "nothing raised";
  } catch (const EFatalError& e) {  // the same class arrives, its message carrying the chain
    EXPECT_STREQ(e.what(), "TOuterThing > TInnerThing > disk gone");
  }
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(text(0).find("TInnerThing > EFatalError raised!"), std::string::npos);
  EXPECT_NE(text(1).find("TOuterThing > EFatalError raised!"), std::string::npos);

  TInner obj;
  lines_.clear();
  obj.logCaughtException(std::runtime_error("bad sector"));
  EXPECT_NE(text(0).find("TInnerThing > std::runtime_error(bad sector) caught!"), std::string::npos) << text(0);
  obj.logException("readBlock", std::runtime_error("50% of %s"), "; currOfs=4096");
  EXPECT_TRUE(std::regex_search(
      text(1), std::regex("TInnerThing > readBlock: EXCEPTION occured: 50% of %s at address: 0x[0-9a-f]+; currOfs=4096$")))
      << text(1);
  LogException("TOSVolume.Create", std::runtime_error("gone"));
  EXPECT_NE(text(2).find(" TOSVolume.Create: EXCEPTION occured: gone at address: 0x"), std::string::npos);
}

TEST_F(LoggerFixture, AllocateMemory) {
  struct TThing : TBaseObject {
    TThing() : TBaseObject("TThing") {}
  } thing;
  logger_->setLogLevel(TLogLevel::DEBUG2);
  lines_.clear();
  void* block = thing.allocateMemory(0);
  EXPECT_NE(block, nullptr);
  std::free(block);
  EXPECT_NE(text(0).find("TThing > Allocating memory (0 bytes)"), std::string::npos);
  lines_.clear();
  try {
    thing.allocateMemory(-1);
    FAIL() << "no exception";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "TThing > Memory allocation failed (-1 bytes)!");
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(text(1).find("TThing > Memory allocation failed (-1 bytes)!"), std::string::npos);
  EXPECT_NE(text(2).find("TThing > EOutOfMemory raised!"), std::string::npos);
}

TEST_F(LoggerFixture, AppExceptionLineAndTrace) {
  logger_->logAppException(std::make_exception_ptr(std::runtime_error("click failed")));
  ASSERT_GE(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].first, TLogLevel::ERROR);
  EXPECT_NE(text(0).find(" EXCEPTION (app): click failed (std::runtime_error)"), std::string::npos) << text(0);
  EXPECT_NE(text(1).find("   Stack trace:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text(2), std::regex("   \\$[0-9A-F]{8,}")));
  lines_.clear();
  logger_->logAppException(std::make_exception_ptr(42));
  EXPECT_NE(text(0).find(" EXCEPTION (app): Unknown"), std::string::npos);
}

TEST_F(LoggerFixture, IsAdminAnswersForTheEffectiveUser) {
  EXPECT_EQ(IsAdmin(), ::geteuid() == 0);
  EXPECT_NE(text(0).find(Format("IsAdmin result=%d", ::geteuid() == 0 ? 1 : 0)), std::string::npos);
}

TEST(Logger, DefaultLogFolderFollowsXdg) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string saved = state ? state : "";
  ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(DefaultLogFolder(), "/somewhere/state/vantrel/log");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as XDG says
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    EXPECT_EQ(DefaultLogFolder(), std::string(home) + "/.local/state/vantrel/log");
  }
  if (state) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

TEST(Logger, NoLoggerNoEffect) {
  SetLogger(nullptr);
  LogFmt(TLogLevel::ERROR, "%s", std::string("nowhere"));
  struct TThing : TBaseObject {
    TThing() : TBaseObject("TThing") {}
  } thing;
  thing.log(TLogLevel::ERROR, "nowhere");
  SUCCEED();
}

}  // namespace
