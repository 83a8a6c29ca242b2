#include "foundation/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/format.h"
#include "foundation/unicodestream.h"
#include "foundation/utf8.h"

namespace vantrel {

namespace {

std::atomic<TTranslateHook> g_translate{nullptr};
std::atomic<TProcessMessagesHook> g_processMessages{nullptr};
std::atomic<TModifierKeyHook> g_modifierKey{nullptr};

std::mutex g_argsMutex;
std::vector<std::string> g_args;

// Fills "%s" placeholders in order and turns "%%" into "%"; anything else,
// including placeholders beyond the arguments, stays as written. The pattern
// comes from a language file and is never handed to a printf-style formatter.
std::string fillPattern(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (pattern[i + 1] == 's' && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t pageSize() {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

}  // namespace

// ---- Texts ----

std::string FormatSize(int64_t bytes) {
  static const char* const kUnits[] = {"Bytes", "Kb", "Mb", "Gb", "Tb"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return Format("%.2f%s", value, kUnits[unit]);
}

std::string FormatDuration(uint64_t microseconds) {
  double d = static_cast<double>(microseconds);
  const char* unit = "\xC2\xB5s";  // µs
  if (d >= 1000) {
    d /= 1000;
    unit = "ms";
    if (d >= 1000) {
      d /= 1000;
      unit = "s";
      if (d >= 60) {
        d /= 60;
        unit = "min";
        if (d >= 60) {
          d /= 60;
          unit = "hrs";
        }
      }
    }
  }
  return Format("%.2f%s", d, unit);
}

void SetTranslateHook(TTranslateHook hook) { g_translate.store(hook); }

std::string FormatProgress(int64_t done, int64_t total) {
  if (total <= 0) total = 1;
  if (done < 0) done = 0;
  static const std::string kId = "other_x_of_y";
  std::string pattern = "%s of %s";
  if (TTranslateHook translate = g_translate.load()) {
    std::string translated = translate(kId);
    if (translated != kId) pattern = std::move(translated);
  }
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return fillPattern(pattern, {FormatSize(done), FormatSize(total)}) + Format(" (%.2f %%)", percent);
}

std::string HexDump(const void* buffer, int64_t length) {
  if (length <= 0 || !buffer) return "";
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(buffer);
  std::string out = "Len: " + std::to_string(length) + " Bytes\r\n";
  out.reserve(out.size() + static_cast<size_t>(length / 16 + 1) * 80);
  for (int64_t row = 0; row < length; row += 16) {
    const int n = static_cast<int>(std::min<int64_t>(16, length - row));
    out += Format("%04X", row);
    out += " : ";
    for (int k = 0; k < n; ++k) {
      out += kHex[p[row + k] >> 4];
      out += kHex[p[row + k] & 0x0F];
      out += ' ';
      if (k == 7) out += ' ';
    }
    if (n < 16) {
      // Pad so that the characters line up with the full rows above.
      out.append(static_cast<size_t>(3 * (16 - n)), ' ');
      if (n < 8) out += ' ';
    }
    out += ": ";
    for (int k = 0; k < n; ++k) {
      const uint8_t c = p[row + k];
      out += (c < 32 || c >= 128) ? '.' : static_cast<char>(c);
      if (k == 7) out += ' ';
    }
    if (n == 16) out += "\r\n";
  }
  return out;
}

std::string EscapeNonPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 32 || c > 126) {
      out += '#';
      out += std::to_string(c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ReplaceControlChars(std::string_view text, char replacement) {
  std::string out(text);
  for (char& ch : out) {
    if (static_cast<uint8_t>(ch) < 32) ch = replacement;
  }
  return out;
}

bool HidesOrMovesText(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string UTF16BufferToString(const void* buffer, int64_t maxUnits, int64_t maxBytes, bool bigEndian) {
  if (!buffer || maxUnits <= 0 || maxBytes <= 1) return "";
  // Only units that lie wholly inside maxBytes are read: an odd last byte is
  // no character, and reading past it would leave the caller's buffer.
  const int64_t units = std::min(maxUnits, maxBytes / 2);
  return UTF16ToUTF8(static_cast<const uint8_t*>(buffer), static_cast<size_t>(units), bigEndian);
}

std::string UTF16StringToString(std::u16string_view text, bool bigEndian) {
  if (!bigEndian) return UTF16ToUTF8(text);
  std::u16string swapped(text);
  for (char16_t& u : swapped) u = static_cast<char16_t>((u << 8) | (u >> 8));
  return UTF16ToUTF8(swapped);
}

// ---- Buffers and small algorithms ----

void XorBuffer(void* destination, const void* source, int64_t length) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  int64_t i = 0;
  // Eight bytes at a time: parity over large stripes is a hot path.
  for (; i + 8 <= length; i += 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < length; ++i) d[i] ^= s[i];
}

int64_t FindBytes(const void* buffer, const void* pattern, int64_t bufferLength, int64_t patternLength) {
  if (!buffer || !pattern || bufferLength <= 0 || patternLength <= 0 || patternLength > bufferLength) return -1;
  const void* hit = memmem(buffer, static_cast<size_t>(bufferLength), pattern, static_cast<size_t>(patternLength));
  if (!hit) return -1;
  return static_cast<const uint8_t*>(hit) - static_cast<const uint8_t*>(buffer);
}

bool AllBytesEqual(const void* buffer, int64_t length, uint8_t value) {
  if (!buffer || length <= 0) return false;
  const auto* p = static_cast<const uint8_t*>(buffer);
  // The first byte matches, so the rest equals the block shifted by one.
  return p[0] == value && std::memcmp(p, p + 1, static_cast<size_t>(length - 1)) == 0;
}

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string FetchToken(std::string& text, std::string_view delimiter) {
  const size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (at == std::string::npos) {
    std::string all = std::move(text);
    text.clear();
    return all;
  }
  std::string token = text.substr(0, at);
  text.erase(0, at + delimiter.size());
  return token;
}

int IndexOfString(const std::vector<std::string>& list, std::string_view text, int notFound) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return notFound;
}

void NextDiskOrder(std::span<int32_t> order, int32_t lastIndex, int32_t n) {
  if (order.empty() || lastIndex < 0) return;
  const int64_t last = std::min<int64_t>(lastIndex, static_cast<int64_t>(order.size()) - 1);
  if (n <= 0) n = lastIndex + 1;
  if (n <= 0) return;
  const int32_t old = order[0];
  const int32_t a = static_cast<int32_t>(((static_cast<int64_t>(old) + 1) % n + n) % n);
  for (int64_t i = 0; i <= last; ++i) {
    if (order[static_cast<size_t>(i)] == a) {
      order[static_cast<size_t>(i)] = old;
      break;
    }
  }
  order[0] = a;
}

int32_t Factorial(int32_t n) {
  int32_t result = 1;
  for (int32_t i = 2; i <= n; ++i) {
    if (__builtin_mul_overflow(result, i, &result)) throw std::overflow_error("Factorial overflows");
  }
  return result;
}

namespace {

// Enough for a scan's read-ahead runs, a thread's disk I/O buffer and a block cache.
constexpr size_t kKeptMappingBytes = size_t{24} << 20;

struct TKeptMappings {
  struct Entry {
    void* base;
    size_t bytes;
  };
  std::mutex mutex;
  std::vector<Entry> entries;  // oldest first
  size_t bytes = 0;
};

TKeptMappings& keptMappings() {
  // Never destroyed: buffers are released by thread-local and static objects until the process ends.
  static auto* kept = new TKeptMappings;
  return *kept;
}

}  // namespace

void* TakeKeptMapping(size_t bytes, size_t alignment) {
  TKeptMappings& kept = keptMappings();
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (size_t i = kept.entries.size(); i-- > 0;) {
    const TKeptMappings::Entry entry = kept.entries[i];
    if (entry.bytes != bytes || reinterpret_cast<uintptr_t>(entry.base) % std::max<size_t>(alignment, 1) != 0) continue;
    kept.entries.erase(kept.entries.begin() + static_cast<std::ptrdiff_t>(i));
    kept.bytes -= bytes;
    return entry.base;
  }
  return nullptr;
}

void ReleaseMapping(void* base, size_t bytes) {
  if (!base) return;
  if (bytes > kKeptMappingBytes) {
    munmap(base, bytes);
    return;
  }
  std::vector<TKeptMappings::Entry> dropped;
  {
    TKeptMappings& kept = keptMappings();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.entries.push_back({base, bytes});
    kept.bytes += bytes;
    size_t n = 0;
    while (kept.bytes > kKeptMappingBytes) {
      kept.bytes -= kept.entries[n].bytes;
      dropped.push_back(kept.entries[n++]);
    }
    kept.entries.erase(kept.entries.begin(), kept.entries.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (const TKeptMappings::Entry& entry : dropped) munmap(entry.base, entry.bytes);
}

// One page in front of the block keeps its mapped length for the release.
void* AllocAlignedBuffer(int64_t size) {
  if (size <= 0) return nullptr;
  const size_t page = pageSize();
  const uint64_t rounded = (static_cast<uint64_t>(size) + page - 1) / page * page;
  if (rounded > std::numeric_limits<size_t>::max() - page) return nullptr;
  const size_t total = static_cast<size_t>(rounded) + page;
  void* base = TakeKeptMapping(total, page);
  if (!base) {
    base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
  }
  std::memcpy(base, &total, sizeof(total));
  return static_cast<uint8_t*>(base) + page;
}

void FreeAlignedBuffer(void* block) {
  if (!block) return;
  uint8_t* base = static_cast<uint8_t*>(block) - pageSize();
  size_t total = 0;
  std::memcpy(&total, base, sizeof(total));
  ReleaseMapping(base, total);
}

// ---- Files, memory and the environment ----

void LoadTextFileUTF8(const std::string& fileName, TStream& destination) {
  try {
    TFileStreamUNC file(fileName, fmOpenRead);
    uint8_t bom[3] = {0, 0, 0};
    const int64_t got = file.read(bom, 3);
    if (!(got == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)) file.setPosition(0);
    destination.seek(0, TSeekOrigin::soEnd);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const int64_t n = file.read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n <= 0) break;
      destination.writeBuffer(buf.data(), n);
    }
  } catch (const std::exception&) {
    // What was copied stays; a missing file leaves the destination as it was.
  }
  try {
    destination.setPosition(0);
  } catch (const std::exception&) {
  }
}

namespace {

constexpr int kMaxFolderDepth = 256;

bool matchesMask(const std::string& name, const std::string& mask) {
  if (mask.empty() || mask == "*" || mask == "*.*") return true;
  return fnmatch(mask.c_str(), name.c_str(), 0) == 0;
}

void findFilesIn(std::vector<std::string>& list, const std::string& folder, const std::string& mask, bool recursive,
                 int depth) {
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  DIR* dir = opendir(SysPath(prefix.empty() ? "." : prefix).c_str());
  if (!dir) return;
  struct Entry {
    std::string name;
    bool isFolder;
    bool followable;
  };
  std::vector<Entry> entries;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = SysPath(prefix + name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    bool isFolder = S_ISDIR(st.st_mode);
    const bool followable = isFolder;
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      isFolder = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    entries.push_back({name, isFolder, followable});
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  for (const Entry& e : entries) {
    if (!matchesMask(e.name, mask)) continue;
    if (!e.isFolder) {
      list.push_back(prefix + e.name);
    } else if (recursive && e.name[0] != '.') {
      list.push_back(prefix + e.name);
    }
  }
  if (!recursive || depth >= kMaxFolderDepth) return;
  for (const Entry& e : entries) {
    if (e.followable && e.name[0] != '.') findFilesIn(list, prefix + e.name, mask, recursive, depth + 1);
  }
}

// A "Key:   123 kB" line of /proc/meminfo or /proc/self/status, in bytes; -1 when missing.
int64_t procField(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    const char* p = line.c_str() + key.size() + 1;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || v < 0) return -1;
    const bool kb = std::strstr(end, "kB") != nullptr;
    return kb ? static_cast<int64_t>(v) * 1024 : static_cast<int64_t>(v);
  }
  return -1;
}

}  // namespace

void FindFiles(std::vector<std::string>& list, const std::string& folder, const std::string& mask, bool recursive) {
  findFilesIn(list, folder, mask, recursive, 0);
}

void GetMemoryStatus(TMemoryStatus* status) {
  if (!status) return;
  TMemoryStatus s;
  s.totalPhys = std::max<int64_t>(0, procField("/proc/meminfo", "MemTotal"));
  int64_t avail = procField("/proc/meminfo", "MemAvailable");
  if (avail < 0) avail = procField("/proc/meminfo", "MemFree");
  s.availPhys = std::max<int64_t>(0, avail);
  s.totalPageFile = std::max<int64_t>(0, procField("/proc/meminfo", "SwapTotal"));
  s.availPageFile = std::max<int64_t>(0, procField("/proc/meminfo", "SwapFree"));
  GetAddressSpaceStatus(s.totalVirtual, s.availVirtual);
  *status = s;
}

namespace {

// /proc/self/statm, opened once and read again in place: a sample is one
// pread instead of an open, a read and a close (a scan samples it on the
// blocks it measures, and fuzzing scans thousands of small disks a second).
// A child made by fork inherits the descriptor, which reads the parent's
// figures: the child forgets it and opens its own.
std::atomic<int> gStatmFd{-1};

int statmDescriptor() {
  static const bool forgetInChild = ::pthread_atfork(nullptr, nullptr, [] {
    const int inherited = gStatmFd.exchange(-1);
    if (inherited >= 0) ::close(inherited);
  }) == 0;
  (void)forgetInChild;
  int fd = gStatmFd.load();
  if (fd >= 0) return fd;
  fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (gStatmFd.compare_exchange_strong(expected, fd)) return fd;
  ::close(fd);  // another thread opened it first
  return expected;
}

}  // namespace

void GetAddressSpaceStatus(int64_t& total, int64_t& available) {
  // The process's address space: its limit, or the user half of a 64-bit
  // (47-bit) or 32-bit space.
  int64_t space = sizeof(void*) == 8 ? (int64_t{1} << 47) : (int64_t{3} << 30);
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(space))
    space = static_cast<int64_t>(lim.rlim_cur);
  // Used is the size of its mappings: the first figure of /proc/self/statm,
  // in pages (one short read, not a scan of /proc/self/status). Read into
  // the stack: a stdio stream's buffer is fresh memory each time under the
  // address sanitizer.
  int64_t used = 0;
  const int fd = statmDescriptor();
  if (fd >= 0) {
    char text[64];
    const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    if (n > 0) {
      text[n] = '\0';
      char* end = nullptr;
      const long long pages = std::strtoll(text, &end, 10);
      if (end != text && pages > 0) used = pages * static_cast<int64_t>(pageSize());
    }
  }
  total = space;
  available = std::max<int64_t>(0, space - used);
}

void SetProcessMessagesHook(TProcessMessagesHook hook) { g_processMessages.store(hook); }

void WaitMilliseconds(uint32_t milliseconds) {
  // A 64-bit monotonic clock: no wrap to mind, and no millisecond tick that
  // rounds a wait short.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    TProcessMessagesHook pump = g_processMessages.load();
    if (pump) pump();
    const auto remaining = deadline - now;
    std::this_thread::sleep_for(pump ? std::min<Clock::duration>(remaining, std::chrono::milliseconds(5)) : remaining);
  }
}

void WaitSeconds(uint32_t seconds) {
  uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  while (ms > 0) {
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(ms, 0x7FFFFFFF));
    WaitMilliseconds(part);
    ms -= part;
  }
}

void SetModifierKeyHook(TModifierKeyHook hook) { g_modifierKey.store(hook); }

bool IsModifierKeyDown(bool ctrl) {
  TModifierKeyHook hook = g_modifierKey.load();
  return hook ? hook(ctrl) : false;
}

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  std::lock_guard lock(g_argsMutex);
  g_args = std::move(args);
}

std::vector<std::string> CommandLineArgs() {
  std::lock_guard lock(g_argsMutex);
  return g_args;
}

bool HasCmdLineSwitch(std::string_view cmdSwitch) {
  std::lock_guard lock(g_argsMutex);
  for (size_t i = 1; i < g_args.size(); ++i) {
    if (equalsIgnoreAsciiCase(g_args[i], cmdSwitch)) return true;
  }
  return false;
}

std::string GetTestRootDir() {
  static constexpr std::string_view kArg = "--VNTTESTROOT=";
  const char* env = std::getenv("VNTTESTROOT");
  std::string dir = env ? env : "";
  if (dir.empty()) {
    std::lock_guard lock(g_argsMutex);
    for (size_t i = 1; i < g_args.size(); ++i) {
      if (g_args[i].compare(0, kArg.size(), kArg) == 0) dir = g_args[i].substr(kArg.size());
    }
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace vantrel
