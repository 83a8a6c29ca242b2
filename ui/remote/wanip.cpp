/*
 * Finds the machine's public IP address by fetching configured web pages over plain HTTP and
 * cutting the address out of the text. ReadWanIPLookupFromConfig fills the settings, and GetWANIP
 * goes through the entries in a ring until one gives a well-formed IPv4 address. For each entry,
 * GetHTMLPage loads the page, the marker pair with the same index isolates the answer and
 * isValidIPAddress decides whether it counts. Failure is an empty string at every stage, so a page
 * that cannot be read simply leads to the next entry. GetLANIP stands apart and uses no network
 * connection.
 */
#include "ui/remote/wanip.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/logger.h"

namespace vantrel {

namespace {

// The rules that take the address out of each entry's page: entry 0 is the whole page.
const std::array<std::pair<const char*, const char*>, kWanIPProviderCount> kMarkers = {{
    {"", ""},
    {"Your Current Internet (WAN) IP:<br><b><font size=6 color=#0000FF> ", "</font>"},
    {"</div><div id=\"content1\"><h2>Meine IP: ", "</h2><div>"},
    {"font-family:Arial, Helvetica, sans-serif; font-size:36px; color:#694404\"><b> ", "</b>"},
    {"Your IP Address is : <b>", "</b>"},
    {"<h1 align=\"center\" class=\"style2\" >My IP is", "</h1>"},
}};

// A page larger than this is no address page.
constexpr size_t kMaxPageSize = 1 << 20;

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative time-out as "wait for ever". A remainder
// below one millisecond is cut to 0 and counts as expired.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events in slices, so that a cancel is seen soon; false on
// time-out, cancel or error.
bool waitFor(int fd, short events, Clock::time_point deadline, const std::function<bool()>& cancelled) {
  for (;;) {
    if (cancelled && cancelled()) return false;
    const int left = remainingMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // A slice lasts at most 50 ms: with 3000 ms left, the cancel callback is still asked about
    // twenty times a second.
    const int r = ::poll(&p, 1, std::min(left, 50));
    // Hang-up and error also count as ready; the caller's next socket call then reports what
    // happened.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Sole owner of a socket, closing it on every return path. A copy would close the same descriptor
// twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TWanIPLookup ReadWanIPLookupFromConfig() {
  TWanIPLookup l;
  for (int i = 0; i < kWanIPProviderCount; ++i)
    l.pages[static_cast<size_t>(i)] = ConfigReadValue("RemoteRecView", Format("wanIPProvider%d", i), "");
  // Clamped while still 64 bits wide, so the narrowing to int cannot overflow: 50 becomes 100, and
  // 90000 becomes 30000.
  l.timeoutMs = static_cast<int>(std::clamp<int64_t>(ConfigReadInt64("RemoteRecView", "wanIPTimeoutMs", 3000), 100, 30000));
  return l;
}

// Drops bytes 0 to 31, line breaks and tabs included, so a marker matches even where the page
// breaks the line inside it. The unsigned cast keeps bytes from 128 up, which a signed char would
// show as negative.
std::string RemoveControlChars(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) > 31) out += c;
  return out;
}

std::string getHTMLCodeBetween(const std::string& text, const std::string& startMarker, const std::string& endMarker) {
  if (text.empty()) return "";
  const size_t start = text.find(startMarker);
  if (start == std::string::npos) return "";
  const size_t from = start + startMarker.size();
  const size_t to = text.find(endMarker, from);
  // An end marker directly after the start marker gives the same empty result as a missing one.
  if (to == std::string::npos || to <= from) return "";
  std::string result = text.substr(from, to - from);
  LogFmt(TLogLevel::INFO, "getHTMLCodeBetween found: %s", result);
  return result;
}

bool isValidIPAddress(const std::string& answer) {
  std::array<std::string, 4> parts;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = answer.find('.', pos);
    if (dot == std::string::npos) return false;
    parts[static_cast<size_t>(i)] = answer.substr(pos, dot - pos);
    pos = dot + 1;
  }
  // The last part takes everything after the third dot, so "1.2.3.4.5" leaves "4.5" here and fails
  // the digit test.
  parts[3] = answer.substr(pos);
  for (std::string p : parts) {
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    while (!p.empty() && p.back() == ' ') p.pop_back();
    // At most three digits, which also keeps value at 999 or less before the range test.
    if (p.empty() || p.size() > 3) return false;
    int value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

std::string GetHTMLPage(const std::string& address, int timeoutMs, const std::function<bool()>& cancelled) {
  LogFmt(TLogLevel::INFO, "Getting HTML page...");
  std::string rest = address;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  if (rest.empty() || rest.find("://") != std::string::npos) {
    LogFmt(TLogLevel::WARNING, "GetHTMLPage: not a plain HTTP page address: %s", address);
    return "";
  }
  const size_t slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostPort, port = "80";
  if (const size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // The request line is built from the configured address: no line breaks may pass into it.
  for (char c : host + port + path)
    if (static_cast<unsigned char>(c) <= 32) {
      LogFmt(TLogLevel::WARNING, "GetHTMLPage: not a plain HTTP page address: %s", address);
      return "";
    }
  // One deadline covers connecting, sending and receiving together, and each page gets its own.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(1, timeoutMs));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return "";
  Fd sock;
  bool connected = false;
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    // Closes the socket of the failed attempt before its descriptor is overwritten; the last one
    // is left to Fd.
    if (sock.fd >= 0) ::close(sock.fd);
    sock.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (sock.fd < 0) continue;
    if (::connect(sock.fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS && waitFor(sock.fd, POLLOUT, deadline, cancelled)) {
      // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int error = 0;
      socklen_t len = sizeof error;
      connected = ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::freeaddrinfo(found);
  if (!connected) return "";

  // HTTP/1.0: the server closes after the answer and sends no chunks.
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\nUser-Agent: Vantrel\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!waitFor(sock.fd, POLLOUT, deadline, cancelled)) return "";
    const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return "";
    // send may take only part of the request, so the next round continues from the first unsent
    // byte.
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[16384];
  for (;;) {
    // A time-out or cancel here discards what has arrived, so a partial page is never returned.
    if (!waitFor(sock.fd, POLLIN, deadline, cancelled)) return "";
    const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    // The server's close marks the end of the page; Content-Length is not consulted.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return "";
    }
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > kMaxPageSize) return "";
  }
  const size_t headerEnd = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/", 0) != 0 || headerEnd == std::string::npos) return "";
  const std::string statusLine = answer.substr(0, answer.find("\r\n"));
  int code = 0;
  std::string statusText;
  if (const size_t sp = statusLine.find(' '); sp != std::string::npos) {
    // The status code is only logged: an error page's body is returned too, and the caller's
    // address check has to reject it.
    code = std::atoi(statusLine.c_str() + sp + 1);
    const size_t sp2 = statusLine.find(' ', sp + 1);
    if (sp2 != std::string::npos) statusText = statusLine.substr(sp2 + 1);
  }
  std::string body = answer.substr(headerEnd + 4);
  LogFmt(TLogLevel::INFO, "Document size=%d; ResultCode=%d; ResultString=%s", static_cast<int64_t>(body.size()), code,
         statusText);
  return body;
}

std::string GetWANIP(const TWanIPLookup& lookup) {
  int start;
  if (lookup.startEntry) {
    // The double modulo brings negative numbers into range as well: with six entries, -1 becomes 5
    // and 7 becomes 1.
    start = ((lookup.startEntry() % kWanIPProviderCount) + kWanIPProviderCount) % kWanIPProviderCount;
  } else {
    std::random_device seed;
    start = std::uniform_int_distribution<int>(0, kWanIPProviderCount - 1)(seed);
  }
  std::string result;
  int entry = start;
  for (int tried = 0; tried < kWanIPProviderCount; ++tried) {
    entry = (start + tried) % kWanIPProviderCount;
    // A cancel during a download makes GetHTMLPage return empty, and this test then ends the
    // search before the next entry.
    if (lookup.cancelled && lookup.cancelled()) break;
    const std::string& page = entry < static_cast<int>(lookup.pages.size()) ? lookup.pages[static_cast<size_t>(entry)] : "";
    if (page.empty()) continue;
    const std::string text = GetHTMLPage(page, lookup.timeoutMs, lookup.cancelled);
    const auto& [from, to] = kMarkers[static_cast<size_t>(entry)];
    // Entry 0 has no markers and is tested as received, so its page must hold nothing but the
    // address and blanks.
    const std::string answer = entry == 0 ? text : getHTMLCodeBetween(RemoveControlChars(text), from, to);
    if (isValidIPAddress(answer)) {
      result = answer;
      break;
    }
  }
  // With no address found, the log names the entry the search began with.
  if (result.empty()) entry = start;
  LogFmt(TLogLevel::INFO, "GetWANIP: WAN IP provider %d; WAN IP=%s", entry, result);
  return result;
}

// Returns the host name as the system reports it, without resolving it to an address; the loopback
// address is used only when no name is available.
std::string GetLANIP() {
  char name[256] = {};
  std::string result;
  if (::gethostname(name, sizeof name - 1) == 0) result = name;
  if (result.empty()) result = "127.0.0.1";
  LogFmt(TLogLevel::INFO, "GetLANIP: LAN IP=%s", result);
  return result;
}

}  // namespace vantrel
