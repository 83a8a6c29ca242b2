#include "foundation/logger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <typeinfo>

// Generated at build time (revision.cmake).
#include "foundation/revision.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

std::atomic<TLogger*> gLogger{nullptr};
std::atomic<bool> gTerminateHookInstalled{false};

const char* const kLevelNames[] = {"NONE", "REPORT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};
// Console colours per level as character attributes: intensity 8, red 4, green 2, blue 1.
const int kLevelColours[] = {15, 7, 12, 14, 11, 13, 5};

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "hh:mm:ss" of local time, formatted once per second and thread.
const std::string& timeOfDay() {
  thread_local std::time_t lastSecond = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != lastSecond) {
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tmv);
    text = buf;
    lastSecond = now;
  }
  return text;
}

uint32_t threadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void appendHex8(std::string& out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  for (int i = 7; i >= 0; --i) {
    buf[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buf, 8);
}

// The padded level name with which file and console lines begin.
const char* paddedLevelName(TLogLevel level) {
  static const char* const kPadded[] = {"NONE    ", "REPORT  ", "ERROR   ", "WARNING ", "INFO    ", "DEBUG   ", "DEBUG2  "};
  const int i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kPadded[i] : "UNKNOWN ";
}

// Appends "1:<available>/<total>" of the address space, then, when the heap
// reports free bytes, "2:<allocated>/<free> ". Measured at most every 100 ms:
// the heap's figures walk every free chunk, which with a large tree made each
// DEBUG line cost milliseconds.
void appendMemoryField(std::string& out) {
  static std::mutex guard;
  static std::string cached;
  static std::chrono::steady_clock::time_point measured;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> lock(guard);
  if (cached.empty() || now - measured >= std::chrono::milliseconds(100)) {
    std::string field;
    int64_t total = 0;
    int64_t available = 0;
    GetAddressSpaceStatus(total, available);
    if (total > 0) field = "1:" + FormatSize(available) + "/" + FormatSize(total);
    const struct mallinfo2 mi = ::mallinfo2();
    if (mi.fordblks > 0)
      field += "2:" + FormatSize(static_cast<int64_t>(mi.uordblks)) + "/" + FormatSize(static_cast<int64_t>(mi.fordblks)) + " ";
    cached = std::move(field);
    measured = now;
  }
  out += cached;
}

// The line a thread is building, kept from one line to the next: a line costs
// no allocation once the buffer has grown to it. A line logged while another
// one is being handed out on the same thread (by a sink that logs) gets a
// buffer of its own, so the outer line stays whole for the sinks after it.
struct TLineBuffer {
  std::string text;
  bool busy = false;
};
thread_local TLineBuffer tLineBuffer;

class TLineScope {
 public:
  TLineScope() : shared_(!tLineBuffer.busy) {
    if (!shared_) return;
    tLineBuffer.busy = true;
    tLineBuffer.text.clear();
  }
  ~TLineScope() {
    if (!shared_) return;
    tLineBuffer.busy = false;
    // One huge line (a hex dump) does not keep its memory for the thread's life.
    if (tLineBuffer.text.capacity() > 65536) std::string().swap(tLineBuffer.text);
  }
  TLineScope(const TLineScope&) = delete;
  TLineScope& operator=(const TLineScope&) = delete;
  std::string& text() { return shared_ ? tLineBuffer.text : own_; }

 private:
  bool shared_;
  std::string own_;
};

std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && plain) ? plain : name;
  std::free(plain);
  return result;
}

std::string executablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string currentDir() {
  char buf[PATH_MAX + 1];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// "%s (%s)" of message and class, or "Unknown" for what is no std::exception.
std::string describeException(std::exception_ptr ep) {
  if (!ep) return "Unknown";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Format("%s (%s)", std::string(e.what()), ExceptionClassName(e));
  } catch (...) {
    return "Unknown";
  }
}

[[noreturn]] void terminateHook() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    try {
      if (TLogger* l = GetLogger()) {
        l->logFmt(TLogLevel::ERROR, "EXCEPTION (global): %s", describeException(std::current_exception()));
        l->logStackTrace(1);
        l->flushFileSinks();
      }
    } catch (...) {
      // Ending anyway.
    }
  }
  std::abort();
}

// Writes a whole buffer to a descriptor; short writes are continued.
void writeAll(int fd, const std::string& text) {
  THandleStreamUNC(fd).write(text.data(), static_cast<int64_t>(text.size()));
}

// A handle stream that closes its descriptor, for the log file's writer.
class TOwnedHandleStream : public THandleStreamUNC {
 public:
  using THandleStreamUNC::THandleStreamUNC;
  ~TOwnedHandleStream() override { FileCloseUNC(fd_); }
};

std::string printable(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Levels

const char* LogLevelName(TLogLevel level) {
  const int i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kLevelNames[i] : "UNKNOWN";
}

bool LogLevelFromName(std::string_view name, TLogLevel& level) {
  for (int i = 0; i <= 6; ++i) {
    if (name.size() == std::strlen(kLevelNames[i]) && strncasecmp(name.data(), kLevelNames[i], name.size()) == 0) {
      level = static_cast<TLogLevel>(i);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Sinks

TConsoleLogSink::TConsoleLogSink(TLogLevel level, bool useColors)
    : TLogSink(level), useColors_(useColors && ::isatty(STDOUT_FILENO)) {}

void TConsoleLogSink::write(TLogLevel level, const std::string& line) {
  try {
    std::string text;
    text.reserve(line.size() + 32);
    if (useColors_) {
      // Character attributes to ANSI: red and blue swap places.
      const int index = static_cast<int>(level);
      const int c = kLevelColours[index >= 0 && index <= 6 ? index : 0];
      const int ansi = ((c & 4) ? 1 : 0) | ((c & 2) ? 2 : 0) | ((c & 1) ? 4 : 0);
      text += Format("\033[%dm", ((c & 8) ? 90 : 30) + ansi);
      text += paddedLevelName(level);
      text += ":  \033[97m";
      text += line;
      text += "\033[0m\n";
    } else {
      text += LogLevelName(level);
      text += ": ";
      text += line;
      text += '\n';
    }
    writeAll(STDOUT_FILENO, text);
  } catch (...) {
    // The console is a convenience: a failure there must not reach the caller.
  }
}

TTextFileLogSink::TTextFileLogSink(TLogLevel level, bool constantFlush, bool append, const std::string& fileName)
    : TLogSink(level), constantFlush_(constantFlush), fileName_(fileName) {
  append_ = append && FileExistsUNC(fileName);
  const THandle fd = append_ ? FileOpenUNC(fileName, fmOpenReadWrite | fmShareDenyNone)
                             : FileCreateUNC(fileName, fmCreate | fmShareDenyNone, 0);
  if (fd == INVALID_HANDLE_VALUE) {
    openError_ = std::strerror(errno);
    enabled = false;
    return;
  }
  try {
    writer_ = std::make_unique<TTextReaderWriter>(new TOwnedHandleStream(fd), true);
    if (append_) writer_->seekToEnd();
  } catch (const std::exception& e) {
    writer_.reset();
    openError_ = e.what();
    enabled = false;
    return;
  }
  if (constantFlush_) write(TLogLevel::WARNING, "constant flush is active! consider to turn it off if speed is an issue!");
}

TTextFileLogSink::~TTextFileLogSink() {
  try {
    if (writer_) writer_->flush();
  } catch (...) {
  }
}

void TTextFileLogSink::appendRaw(const std::string& text) {
  if (!writer_) return;
  try {
    writer_->write(text);
    if (constantFlush_) writer_->flush();
  } catch (...) {
    // As for log lines: a full disk must not stop the program.
  }
}

void TTextFileLogSink::write(TLogLevel level, const std::string& line) {
  if (!writer_) return;
  try {
    std::string text;
    text.reserve(line.size() + 12);
    text += paddedLevelName(level);
    text += ": ";
    text += line;
    text += "\r\n";
    writer_->write(text);  // one write per line: a crash loses no line that was logged
    if (constantFlush_) writer_->flush();
  } catch (...) {
    // A full disk must not stop the program that logs.
  }
}

void TTextFileLogSink::flush() {
  if (writer_) writer_->flush();
}

// ---------------------------------------------------------------------------
// Logger

TLogger::TLogger() : throttleClock_(steadySeconds) {}

TLogger::~TLogger() {
  std::lock_guard lock(mutex_);
  enabled_ = false;
  sinkCount_ = 0;
  sinks_.clear();
  removed_.clear();
}

namespace {

// What every line starts with: "hh:mm:ss ", at DEBUG and below the memory
// field, then the thread id and a space.
void startLine(std::string& line, TLogLevel level) {
  line += timeOfDay();
  line += ' ';
  if (level >= TLogLevel::DEBUG) appendMemoryField(line);
  appendHex8(line, threadId());
  line += ' ';
}

// Names and texts read from a disk end up in log lines. A line break in one
// would start a line of its own in the file, which could read as an ERROR
// line of this program, and an escape sequence would drive the terminal the
// console sink writes to. So control characters (but tabs) in a line from
// `from` on become '?', and line breaks at its end go (the sinks end lines
// themselves). Report lines keep their line breaks: they carry the blocks of
// text the reports are made of, whose names the windows have already made
// safe to show; so do the program's own dumps.
void keepOnItsLine(std::string& line, size_t from, bool keepBreaks) {
  if (!keepBreaks)
    while (line.size() > from && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (size_t i = from; i < line.size(); ++i) {
    const auto c = static_cast<uint8_t>(line[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    if (c == '\t' || (keepBreaks && (c == '\n' || c == '\r'))) continue;
    line[i] = '?';
  }
}

void keepOnItsLine(std::string& line, size_t from, TLogLevel level) {
  keepOnItsLine(line, from, level == TLogLevel::REPORT);
}

}  // namespace

void TLogger::log(TLogLevel level, std::string_view text) {
  if (!wants(level)) return;
  lineCount_.fetch_add(1, std::memory_order_relaxed);
  TLineScope scope;
  std::string& line = scope.text();
  line.reserve(text.size() + 24);
  startLine(line, level);
  const size_t from = line.size();
  line.append(text);
  keepOnItsLine(line, from, level);
  dispatch(level, line);
}

void TLogger::logFormatted(TLogLevel level, std::string_view owner, std::string_view format, fmt::printf_args args) {
  if (!wants(level)) return;
  // Formatted first: a bad format logs its warning instead, and counts no line of its own.
  fmt::memory_buffer text;
  try {
    // fmt's own printf formatting into a buffer (what fmt::sprintf does
    // before it copies the buffer into a string of its own).
    fmt::detail::vprintf(text, fmt::string_view(format.data(), format.size()), args);
  } catch (const fmt::format_error&) {
    logBadFormat(owner, format);
    return;
  } catch (const EFormatError&) {
    logBadFormat(owner, format);
    return;
  } catch (const std::exception& e) {
    logUnhandled(e);
    return;
  }
  lineCount_.fetch_add(1, std::memory_order_relaxed);
  TLineScope scope;
  std::string& line = scope.text();
  line.reserve(text.size() + owner.size() + 24);
  startLine(line, level);
  const size_t from = line.size();
  if (!owner.empty()) {
    line.append(owner);
    line += " > ";
  }
  line.append(text.data(), text.size());
  keepOnItsLine(line, from, level);
  dispatch(level, line);
}

void TLogger::replay(TLogLevel level, const std::string& line) {
  if (!wants(level)) return;
  lineCount_.fetch_add(1, std::memory_order_relaxed);
  dispatch(level, line);
}

void TLogger::dispatch(TLogLevel level, const std::string& line) {
  // One lock around the sink loop keeps the lines of concurrent threads whole.
  std::lock_guard lock(mutex_);
  ++dispatchDepth_;
  // By index: a sink (a callback) may add or remove sinks while the loop runs.
  for (size_t i = 0; i < sinks_.size(); ++i) {
    TLogSink* sink = sinks_[i].get();
    if (!sink || sink->inWrite_ || !sink->enabled || sink->level < level) continue;
    sink->inWrite_ = true;
    try {
      sink->write(level, line);
    } catch (...) {
      // A sink that fails must not take the caller down.
    }
    sink->inWrite_ = false;
  }
  endDispatch();
}

void TLogger::endDispatch() {
  if (--dispatchDepth_ > 0 || removed_.empty()) return;
  std::erase(sinks_, nullptr);
  removed_.clear();
}

void TLogger::logBadFormat(std::string_view owner, std::string_view format) {
  std::string text = "Badly formatted log message -- \"";
  if (!owner.empty()) {
    text.append(owner);
    text += " > ";
  }
  text.append(format);
  text += "\"!";
  log(TLogLevel::WARNING, text);
}

void TLogger::logUnhandled(const std::exception& e) {
  log(TLogLevel::WARNING,
      "Unhandled " + ExceptionClassName(e) + " exception while logging -- \"" + std::string(e.what()) + "\"!");
}

void TLogger::logHexDump(std::string_view text, const void* buffer, int64_t length) {
  if (!enabled_ || level_ < TLogLevel::DEBUG) return;
  log(TLogLevel::DEBUG, text);
  if (!wants(TLogLevel::DEBUG)) return;
  // The dump's rows stay one block: its characters are hex digits and
  // printable ASCII, whatever the bytes were.
  lineCount_.fetch_add(1, std::memory_order_relaxed);
  TLineScope scope;
  std::string& line = scope.text();
  startLine(line, TLogLevel::DEBUG);
  const size_t from = line.size();
  line += HexDump(buffer, length);
  keepOnItsLine(line, from, true);
  dispatch(TLogLevel::DEBUG, line);
}

void TLogger::setLogLevel(TLogLevel level) {
  logFmt(TLogLevel::INFO, "setting loglevel=%s", LogLevelName(level));
  std::lock_guard lock(mutex_);
  level_ = level;
  for (auto& sink : sinks_)
    if (sink) sink->level = level;
}

void TLogger::addSink(std::unique_ptr<TLogSink> sink) {
  if (!sink) return;
  std::lock_guard lock(mutex_);
  if (sink->level > level_) level_ = sink->level.load();
  sinks_.push_back(std::move(sink));
  sinkCount_ = sinkCount_ + 1;
}

void TLogger::removeSink(TLogSink* sink) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < sinks_.size(); ++i) {
    if (!sinks_[i] || sinks_[i].get() != sink) continue;
    sinkCount_ = sinkCount_ - 1;
    if (dispatchDepth_ > 0) {
      // Its write may be running further up this thread's stack.
      removed_.push_back(std::move(sinks_[i]));
    } else {
      sinks_.erase(sinks_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
}

TLogSink* TLogger::getSinkByClassName(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto& sink : sinks_)
    if (sink && name == sink->className()) return sink.get();
  return nullptr;
}

void TLogger::appendToFileSinks(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& sink : sinks_)
    if (auto* file = dynamic_cast<TTextFileLogSink*>(sink.get())) file->appendRaw(text);
}

void TLogger::flushFileSinks() {
  std::lock_guard lock(mutex_);
  for (auto& sink : sinks_)
    if (auto* file = dynamic_cast<TTextFileLogSink*>(sink.get())) file->flush();
}

void TLogger::setThrottleClock(std::function<double()> clock) {
  std::lock_guard lock(mutex_);
  throttleClock_ = std::move(clock);
  throttleStarted_ = false;
}

bool TLogger::throttleDue(TLogLevel level, int64_t intervalSeconds) {
  if (!enabled_) return false;
  if (level > level_ && level != TLogLevel::ERROR) return false;
  std::lock_guard lock(mutex_);
  const double now = throttleClock_();
  if (!throttleStarted_) {
    throttleStarted_ = true;
    throttleStart_ = now;
    return false;
  }
  if (static_cast<int64_t>(now - throttleStart_) < intervalSeconds) return false;
  throttleStart_ = now;
  return true;
}

std::string TLogger::logFileName() const {
  std::lock_guard lock(mutex_);
  return logFileName_;
}

void TLogger::start(bool append, int argc, const char* const* argv, const std::string& logFolder) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  start(append, args, logFolder);
}

void TLogger::start(bool append, const std::vector<std::string>& args, const std::string& logFolder) {
  std::string folder = logFolder.empty() ? DefaultLogFolder() : logFolder;
  std::string fileName;
  if (!folder.empty()) {
    try {
      ForceDirectoriesUNC(folder);
    } catch (...) {
      // The open below fails and says so.
    }
    if (folder.back() != '/') folder += '/';
    fileName = folder + LogFileNameFor(executablePath());
  }

  bool console = false;
  bool noLogFile = false;
  bool constantFlush = false;
  const size_t n = args.size();
  for (size_t i = 1; i < n; ++i) {
    if (args[i] == "-logfile") {
      if (i + 1 < n) fileName = args[i + 1];
    } else if (args[i] == "-console") {
      console = true;
    } else if (args[i] == "-nologfile") {
      noLogFile = true;
    } else if (args[i] == "-constantflush") {
      constantFlush = true;
    }
  }
  {
    std::lock_guard lock(mutex_);
    logFileName_ = fileName;
  }

  if (console) addSink(std::make_unique<TConsoleLogSink>(TLogLevel::DEBUG, true));
  if (!noLogFile) {
    try {
      auto sink = std::make_unique<TTextFileLogSink>(TLogLevel::DEBUG, constantFlush, append, fileName);
      if (!sink->opened()) {
        // Nowhere else to say it: the log file is what failed.
        const std::string message = Format("vantrel: cannot open the log file \"%s\": %s; logging to a file is off\n",
                                           printable(fileName), sink->openError());
        writeAll(STDERR_FILENO, message);
      }
      addSink(std::move(sink));
    } catch (...) {
      // The program runs without its log file.
    }
  }
  setLogLevel(TLogLevel::INFO);

  std::string argText;
  for (size_t i = 1; i < n; ++i) {
    argText += args[i] + " ";
    TLogLevel wanted;
    if (args[i] == "-log" && i + 1 < n && LogLevelFromName(args[i + 1], wanted)) setLogLevel(wanted);
  }
  log(TLogLevel::INFO, "-----------------------logger started--------------------------");
  logFmt(TLogLevel::INFO, "args: %s", argText);
}

void TLogger::logBanner() {
  const std::string exe = executablePath();
  const size_t slash = exe.rfind('/');
  const std::string exeDir = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);

  // The build stamp: __DATE__ is "Mmm dd yyyy".
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string buildDate = __DATE__;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (buildDate.compare(0, 3, kMonths[i]) == 0) month = i + 1;
  const std::string day = buildDate.substr(4, 2);
  const std::string date =
      Format("%s/%02d/%02d", buildDate.substr(7, 4), month, std::atoi(day.c_str()));

#if defined(__x86_64__)
  const char* cpu = "x86_64";
#elif defined(__aarch64__)
  const char* cpu = "aarch64";
#elif defined(__i386__)
  const char* cpu = "i386";
#else
  const char* cpu = "unknown";
#endif
  const char* revision = VANTREL_REVISION;

  std::string osVersion = "error";
  struct utsname un{};
  if (::uname(&un) == 0) osVersion = Format("%s %s %s", std::string(un.sysname), std::string(un.release), std::string(un.version));

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  auto stamp = [](const std::tm& t) {
    return Format("%02d/%02d/%04d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  };

  TMemoryStatus memory;
  GetMemoryStatus(&memory);

  log(TLogLevel::REPORT, "-----------------------Compiler info--------------------------");
  logFmt(TLogLevel::REPORT, "This program was compiled at %s on %s by %s", std::string(__TIME__), date, std::string());
  logFmt(TLogLevel::REPORT, "Compiler version  : %s", std::string("g++ ") + __VERSION__);
  logFmt(TLogLevel::REPORT, "Target OS         : %s", std::string("Linux"));
  logFmt(TLogLevel::REPORT, "Target CPU        : %s", std::string(cpu));
  logFmt(TLogLevel::REPORT, "SVN revision      : %s", std::string(revision));
  log(TLogLevel::REPORT, "-----------------------OS runtime info------------------------");
  logFmt(TLogLevel::REPORT, "Executable        : %s", exe);
  logFmt(TLogLevel::REPORT, "Executable dir    : %s", exeDir);
  logFmt(TLogLevel::REPORT, "Current dir       : %s", currentDir());
  logFmt(TLogLevel::REPORT, "OS version        : %s", osVersion);
  logFmt(TLogLevel::REPORT, "Local time        : %s", stamp(local));
  logFmt(TLogLevel::REPORT, "UTC time          : %s", stamp(utc));
  logFmt(TLogLevel::REPORT, "Free physical mem : %s", FormatProgress(memory.availPhys, memory.totalPhys));
  logFmt(TLogLevel::REPORT, "Free swap mem     : %s", FormatProgress(memory.availPageFile, memory.totalPageFile));
  logFmt(TLogLevel::REPORT, "Free user mem     : %s", FormatProgress(memory.availVirtual, memory.totalVirtual));
  log(TLogLevel::REPORT, "Free disk space:");
  // The root file system stands where the system drive would.
  int64_t diskTotal = 0;
  int64_t diskFree = 0;
  GetDiskFreeSpaceUNC("/", diskTotal, diskFree);
  logFmt(TLogLevel::REPORT, "Vol %-7s: %s", std::string("/"), FormatProgress(diskFree, diskTotal));
  std::string tid;
  appendHex8(tid, threadId());
  std::string mainTid;
  appendHex8(mainTid, static_cast<uint32_t>(::getpid()));  // the main thread's id is the process id
  logFmt(TLogLevel::INFO, "ThreadID          : %s", tid);
  logFmt(TLogLevel::INFO, "MainThreadID      : %s", mainTid);
  logFmt(TLogLevel::INFO, "ProcessID         : %d", static_cast<int>(::getpid()));
  log(TLogLevel::REPORT, "--------------------------------------------------------------");
  log(TLogLevel::INFO, "Logfile encoding: UTF8");
  const std::string testText = "TestString GERMAN:\"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\" JAPANESE:\"\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97\xE3\x81\xAE\xE8\xB5\xB7\xE5\x8B\x95\"";
  log(TLogLevel::INFO, "UTF8: (load with UTF8 encoding for correct representation): " + testText);
  // The system code page is UTF-8 here: the text stays as it is.
  log(TLogLevel::INFO, "ANSI/SYS: (load with ANSI encoding and proper region setting for correct representation): " + testText);
}

void TLogger::installExceptionHandler() {
  {
    std::lock_guard lock(mutex_);
    if (exceptionHandlerInstalled_) return;
    exceptionHandlerInstalled_ = true;
  }
  log(TLogLevel::INFO, "TLogger.installExceptionHandler (exceptions not catched are routed to logger now)");
  InstallGlobalExceptionHook();
}

void TLogger::logAppException(std::exception_ptr exception) {
  logFmt(TLogLevel::ERROR, "EXCEPTION (app): %s", describeException(exception));
  logStackTrace(1);
}

void TLogger::logStackTrace(int skipFrames) {
  if (!wants(TLogLevel::INFO)) return;
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::lock_guard lock(mutex_);  // the trace's lines stay together
  log(TLogLevel::INFO, "  Stack trace:");
  for (int i = 1 + skipFrames; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    std::string line = Format("  $%08X", static_cast<uint64_t>(address));
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_sname) {
        line += "  " + demangle(info.dli_sname);
      } else if (info.dli_fname) {
        // No symbol (a static routine): module and offset, for addr2line.
        const char* base = std::strrchr(info.dli_fname, '/');
        line += Format("  %s+0x%X", std::string(base ? base + 1 : info.dli_fname),
                       static_cast<uint64_t>(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
      }
    }
    log(TLogLevel::INFO, line);
  }
}

TLogger* GetLogger() { return gLogger.load(std::memory_order_acquire); }
void SetLogger(TLogger* logger) { gLogger.store(logger, std::memory_order_release); }

std::string DefaultLogFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/vantrel/log";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/vantrel/log";
  return {};
}

std::string LogFileNameFor(const std::string& executablePath) {
  const size_t slash = executablePath.rfind('/');
  std::string name = slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
  if (name.empty()) name = "vantrel";
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (const size_t exe = name.find(".exe"); exe != std::string::npos) name.erase(exe, 4);
  return name + "_log.txt";
}

void InstallGlobalExceptionHook() {
  if (gTerminateHookInstalled.exchange(true)) return;
  // Load the unwinder now: the first backtrace() allocates, which a dying process should not have to.
  void* frame[1];
  ::backtrace(frame, 1);
  std::set_terminate(terminateHook);
}

std::string ExceptionClassName(const std::exception& e) {
  std::string name = demangle(typeid(e).name());
  if (name.rfind("vantrel::", 0) == 0) name.erase(0, 9);
  return name;
}

bool IsAdmin(const std::string&) {
  const bool admin = ::geteuid() == 0;
  LogFmt(TLogLevel::INFO, "IsAdmin result=%d", admin ? 1 : 0);
  return admin;
}

}  // namespace vantrel
