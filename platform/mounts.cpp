#include "platform/mounts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "foundation/logger.h"
#include "platform/sysfs.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in these tables as
// three-digit octal escapes ("\040").
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && s.size() - i >= 4 && isOctal(s[i + 1]) && isOctal(s[i + 2]) && isOctal(s[i + 3])) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v <= 0xFF) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > s) f.push_back(line.substr(s, i - s));
  }
  return f;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool hasOption(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    size_t c = options.find(',');
    if (options.substr(0, c) == name) return true;
    if (c == std::string_view::npos) break;
    options.remove_prefix(c + 1);
  }
  return false;
}

// The proc tables are small; a bound keeps a strange file from filling memory.
constexpr size_t kMaxTableBytes = 16 * 1024 * 1024;

}  // namespace

std::vector<TMountEntry> ParseMountInfo(std::string_view text) {
  std::vector<TMountEntry> out;
  forEachLine(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    auto f = splitFields(line);
    if (f.size() < 9) return;
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") sep++;
    if (sep + 2 >= f.size()) return;
    TMountEntry m;
    if (!ParseDevNumber(f[2], m.major, m.minor)) return;
    m.hasDevNumber = true;
    m.root = unescapeOctal(f[3]);
    m.mountPoint = unescapeOctal(f[4]);
    m.options = std::string(f[5]);
    m.fsType = unescapeOctal(f[sep + 1]);
    m.source = unescapeOctal(f[sep + 2]);
    std::string_view super = sep + 3 < f.size() ? f[sep + 3] : std::string_view();
    m.readOnly = hasOption(m.options, "ro") || hasOption(super, "ro");
    out.push_back(std::move(m));
  });
  return out;
}

std::vector<TMountEntry> ParseProcMounts(std::string_view text) {
  std::vector<TMountEntry> out;
  forEachLine(text, [&](std::string_view line) {
    // source mount-point fstype options dump pass
    auto f = splitFields(line);
    if (f.size() < 4) return;
    TMountEntry m;
    m.source = unescapeOctal(f[0]);
    m.mountPoint = unescapeOctal(f[1]);
    m.fsType = unescapeOctal(f[2]);
    m.options = std::string(f[3]);
    m.root.push_back('/');  // /proc/mounts shows whole file systems
    m.readOnly = hasOption(m.options, "ro");
    out.push_back(std::move(m));
  });
  return out;
}

std::vector<TSwapEntry> ParseSwaps(std::string_view text) {
  std::vector<TSwapEntry> out;
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    // Filename Type Size Used Priority, after one heading line
    auto f = splitFields(line);
    bool heading = first && !f.empty() && f[0] == "Filename";
    first = false;
    if (heading || f.size() < 2) return;
    out.push_back(TSwapEntry{unescapeOctal(f[0]), std::string(f[1])});
  });
  return out;
}

std::vector<TMountEntry> ReadMountTable(const std::string& root) {
  std::string text = ReadSysBytes(root + "/proc/self/mountinfo", kMaxTableBytes);
  if (!text.empty()) return ParseMountInfo(text);
  text = ReadSysBytes(root + "/proc/mounts", kMaxTableBytes);
  if (text.empty()) LogFmt(TLogLevel::ERROR, "mounts: cannot read the mount table under %s/proc", root);
  return ParseProcMounts(text);
}

std::vector<TSwapEntry> ReadActiveSwaps(const std::string& root) {
  return ParseSwaps(ReadSysBytes(root + "/proc/swaps", kMaxTableBytes));
}

std::string DeviceNameOfPath(const std::string& path, const std::string& root) {
  if (path.rfind("/dev/", 0) != 0) return "";
  std::error_code ec;
  fs::path devDir = fs::weakly_canonical(fs::path(root + "/dev"), ec);
  if (ec) return "";
  // Links are followed by hand (absolute ones under root) so that a link
  // whose device node is already gone still names the device.
  fs::path p = fs::weakly_canonical(fs::path(root + path), ec);
  auto isLink = [](const fs::path& x) {
    std::error_code lec;  // a path that does not exist is simply no link
    return fs::is_symlink(x, lec);
  };
  for (int hops = 0; !ec && hops < 40 && isLink(p); hops++) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? fs::path(root + target.string()) : p.parent_path() / target;
    p = fs::weakly_canonical(p.lexically_normal(), ec);
  }
  if (ec) return "";
  if (p.parent_path() != devDir) return "";
  return p.filename().string();
}

std::vector<TMountEntry> MountsOnDevices(const std::vector<TMountEntry>& table,
                                         const std::vector<TBlockDeviceRef>& devices, const std::string& root) {
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  std::set<std::string> names;
  for (const auto& d : devices) {
    if (d.major != 0) numbers.emplace(d.major, d.minor);
    names.insert(d.name);
  }
  std::vector<TMountEntry> out;
  for (const auto& m : table) {
    bool byNumber = m.hasDevNumber && m.major != 0 && numbers.count({m.major, m.minor}) != 0;
    if (byNumber || names.count(DeviceNameOfPath(m.source, root)) != 0) out.push_back(m);
  }
  return out;
}

std::vector<TSwapEntry> SwapsOnDevices(const std::vector<TSwapEntry>& swaps,
                                       const std::vector<TBlockDeviceRef>& devices, const std::string& root) {
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  std::set<std::string> names;
  for (const auto& d : devices) {
    if (d.major != 0) numbers.emplace(d.major, d.minor);
    names.insert(d.name);
  }
  std::vector<TSwapEntry> out;
  for (const auto& s : swaps) {
    bool on = false;
    if (s.type == "file") {
      // A swap file rests on the device of the file system that holds it.
      struct stat st {};
      on = ::stat((root + s.path).c_str(), &st) == 0 && numbers.count({major(st.st_dev), minor(st.st_dev)}) != 0;
    } else {
      on = names.count(DeviceNameOfPath(s.path, root)) != 0;
    }
    if (on) out.push_back(s);
  }
  return out;
}

}  // namespace vantrel
