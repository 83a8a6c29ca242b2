#include "platform/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel {

std::string ReadSysBytes(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string TrimText(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ReadSysText(const std::string& path) { return TrimText(ReadSysBytes(path)); }

bool ParseDecimal(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

bool ReadSysNumber(const std::string& path, uint64_t& value) { return ParseDecimal(ReadSysText(path), value); }

bool ParseDevNumber(std::string_view text, uint32_t& major, uint32_t& minor) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t ma = 0, mi = 0;
  if (!ParseDecimal(text.substr(0, colon), ma) || !ParseDecimal(text.substr(colon + 1), mi) || ma > UINT32_MAX ||
      mi > UINT32_MAX)
    return false;
  major = static_cast<uint32_t>(ma);
  minor = static_cast<uint32_t>(mi);
  return true;
}

bool ReadSysDevNumber(const std::string& path, uint32_t& major, uint32_t& minor) {
  return ParseDevNumber(TrimText(ReadSysBytes(path, 64)), major, minor);
}

}  // namespace vantrel
