// Helpers of the ISO 9660 reader's tests: the fixture images (built once by
// tests/fixtures/iso_fixtures.sh), the oracle trees osirrox extracted and
// the listings isoinfo printed, disks over image bytes, and the mounted or
// scanned tree by path.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "fs/iso/isoitems.h"
#include "fs/iso/isovolume.h"
#include "tests/common/filebytes.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/utcenvironment.h"
#include "tests/common/testtools.h"

namespace vantrel::isotest {

using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;
using vantrel::testing::md5Hex;
using vantrel::testing::readBytes;
using vantrel::testing::readText;

using vantrel::testing::UtcEnvironment;

// The folder of the images a script of tests/fixtures/ builds, once per
// version of the script (tests/common/fixturecache.h); every test that asks
// for it fails with the script's output when the build failed.
inline const std::string& scriptFixtureDir(const std::string& script, const std::string& name) {
  const auto& built = vantrel::testing::scriptFixturesOnce(script, name);
  if (built.dir.empty()) ADD_FAILURE() << built.failure;
  return built.dir;
}

inline const std::string& fixtureDir() { return scriptFixtureDir("iso_fixtures.sh", "iso"); }

inline std::string fixture(const std::string& name) { return fixtureDir() + "/" + name; }

// The images NetBSD's makefs writes (tests/fixtures/iso_makefs.sh).
inline const std::string& makefsDir() { return scriptFixtureDir("iso_makefs.sh", "iso_makefs"); }

// One entry of a tree: a folder or a file with its size, its bytes' MD5 and
// its modification (recording) time.
struct Entry {
  bool folder = false;
  int64_t size = 0;
  std::string md5;
  int64_t mtime = 0;
};
using Tree = std::map<std::string, Entry>;

// A folder on the running system (osirrox's extraction, or a save) by path.
inline Tree folderTree(const std::string& root) {
  Tree tree;
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = fs::relative(e.path(), root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    Entry entry;
    entry.folder = e.is_directory();
    entry.mtime = st.st_mtime;
    if (!entry.folder) {
      entry.size = static_cast<int64_t>(e.file_size());
      entry.md5 = md5Hex(readText(e.path().string()));
    }
    tree[path] = entry;
  }
  return tree;
}

// The files of a saved folder under names made safe for the destination.
inline Tree savedNames(const Tree& oracle) {
  Tree out;
  for (const auto& [path, e] : oracle) {
    if (e.folder) continue;
    std::string safe;
    for (size_t at = 0; at <= path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      safe += (safe.empty() ? "" : "/") + SaveFileName(path.substr(at, slash - at));
      at = slash + 1;
    }
    out[safe] = e;
  }
  return out;
}

// The whole data of an item, read in pieces of the given size.
inline std::string readItem(TVolumeItem* item, int32_t piece = 65536) {
  std::string data;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (int64_t at = 0; at < item->getFileSize();) {
    const int32_t n = item->readFileAt(buffer.data(), piece, at);
    if (n <= 0) break;
    data.append(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  return data;
}

// Saves the item (a folder with everything below it) through the engine's
// save into the folder, with a buffer of the given size; the save's error
// count.
inline int32_t saveFolder(TVolumeItem* item, const std::string& folder, size_t bufferSize = 1 << 20) {
  TVolumeItemList items;
  items.push(item);
  std::vector<uint8_t> buffer(bufferSize);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = folder;
  params.recursive = true;
  saveItemList(items, params);
  return params.errorCounter;
}

// Every item below a folder by path, folders opened as a view opens them; a
// second item at one path shows as "<path> (twice)".
inline void collect(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                    int depth = 0) {
  if (depth > 32) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    if (out.count(path)) {
      out[path + " (twice)"] = item;
      continue;
    }
    out[path] = item;
    if (item->isContainer()) collect(item, path, out, depth + 1);
  }
}

// The items below a folder as a tree: kinds, sizes, MD5 of the data read
// and recording times.
inline Tree itemTree(TVolumeItem* folder) {
  std::map<std::string, TVolumeItem*> items;
  collect(folder, "", items);
  Tree tree;
  for (const auto& [path, item] : items) {
    Entry e;
    e.folder = item->isContainer();
    e.mtime = static_cast<uint32_t>(item->getModifiedTime());
    if (!e.folder) {
      e.size = item->getFileSize();
      e.md5 = md5Hex(readItem(item));
    }
    tree[path] = e;
  }
  return tree;
}

// Path for path: the same entries, kinds and sizes, bytes and, when asked, times.
inline void expectSameTree(const Tree& got, const Tree& want, const std::string& what, bool times = true) {
  for (const auto& [path, w] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << what << ": missing " << path;
      continue;
    }
    const Entry& g = it->second;
    EXPECT_EQ(g.folder, w.folder) << what << ": " << path;
    if (w.folder) continue;
    EXPECT_EQ(g.size, w.size) << what << ": " << path;
    EXPECT_EQ(g.md5, w.md5) << what << ": " << path;
    if (times) {
      EXPECT_EQ(g.mtime, w.mtime) << what << ": " << path;
    }
  }
  for (const auto& [path, g] : got)
    if (!want.count(path)) ADD_FAILURE() << what << ": not in the oracle: " << path;
}

// Warnings and errors of the reader and its analyser (the engine's own
// lines, such as a missing signature file, are not theirs).
inline int readerProblems(const LogCapture& log) {
  int n = 0;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::WARNING || level == TLogLevel::ERROR) && text.find("ISO") != std::string::npos) ++n;
  return n;
}

// isoinfo -l: the path of every entry (versions cut, "." and ".." left out)
// with its size and extent.
struct Listed {
  int64_t size = 0;
  int64_t extent = 0;
  bool folder = false;
};
inline std::multimap<std::string, Listed> parseIsoinfo(const std::string& text) {
  std::multimap<std::string, Listed> out;
  std::istringstream lines(text);
  std::string line;
  std::string dir;
  while (std::getline(lines, line)) {
    const std::string head = "Directory listing of /";
    if (line.rfind(head, 0) == 0) {
      dir = line.substr(head.size());
      continue;
    }
    const size_t open = line.find('[');
    const size_t close = line.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || line.size() < 10) continue;
    std::istringstream fields(line.substr(open + 1));
    Listed l;
    fields >> l.extent;
    std::string flags;
    fields >> flags;
    std::string name;
    if (close != std::string::npos) {
      name = line.substr(close + 3);
    } else {
      // A multi-extent record prints its flags without the closing bracket:
      // "[     22 FFFF SPLIT.BIN;1 ".
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == "." || name == "..") continue;
    if (const size_t semi = name.find(';'); semi != std::string::npos) name.erase(semi);
    if (name.size() > 1 && name.back() == '.') name.pop_back();  // "NOEXT.": the empty extension's period
    std::istringstream pre(line.substr(0, open));
    std::string perm, a, b, c;
    pre >> perm >> a >> b >> c >> l.size;
    l.folder = !perm.empty() && perm[0] == 'd';
    out.emplace(dir + name, l);
  }
  return out;
}

}  // namespace vantrel::isotest
