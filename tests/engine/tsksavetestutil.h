// A whole volume saved as the program saves it, beside The Sleuth Kit's
// tsk_recover of the same image (-a: the allocated files; -e: every file,
// deleted ones too), path for path: names as the save makes them, bytes,
// sizes and modification times (fls -m's).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/scantype.h"
#include "engine/volumes.h"
#include "enginetestutil.h"
#include "quietenginetestutil.h"
#include "quietscantestutil.h"
#include "tests/common/filebytes.h"
#include "tests/common/flsbody.h"
#include "tests/common/logcapture.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace enginetest::tsksave {

namespace ut = vantrel::unixkit;

// A name as the save writes it: blanks and the characters a file name
// cannot hold on the destinations a user saves to become "_", parentheses
// brackets (README, "What the system does not do").
inline std::string savedName(std::string name) {
  for (char& c : name) {
    switch (c) {
      case '(': c = '['; break;
      case ')': c = ']'; break;
      case '/': case ':': case '?': case '\\': case '*': case '<': case '>': case '|': case '"': case ' ':
        c = '_';
        break;
      default: break;
    }
  }
  return name;
}
inline std::string savedPath(const std::string& path) {
  std::string out;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) out += (out.empty() ? "" : "/") + savedName(part);
  return out;
}

// fls -m's modification time of each path; deleted ones under their path too.
struct FlsRow {
  int64_t mtime = 0;
  int64_t size = 0;
  bool deleted = false;
  bool link = false;  // a symbolic link
  bool realloc = false;  // a removed name whose inode is in use again
  std::string inode;
};
inline std::multimap<std::string, FlsRow> flsRows(const std::string& image, const std::string& offset,
                                                 const std::string& type) {
  std::vector<std::string> args = {"fls", "-r", "-p", "-m", "/"};
  if (!type.empty()) args.insert(args.end(), {"-f", type});
  if (!offset.empty()) args.insert(args.end(), {"-o", offset});
  args.push_back(image);
  std::multimap<std::string, FlsRow> out;
  for (const std::vector<std::string>& f : vantrel::testing::bodyFileRows(ut::toolOutput(args))) {
    std::string path = f[1].substr(1);
    FlsRow row;
    row.inode = f[2];
    row.link = f[3].rfind("l/", 0) == 0;
    // A link's row names its target after " -> ".
    if (row.link && path.find(" -> ") != std::string::npos) path.resize(path.find(" -> "));
    // A removed name whose inode a live file took again: its bytes are that file's.
    for (const std::string mark : {" (deleted)", " (deleted-realloc)"}) {
      if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0) {
        path.resize(path.size() - mark.size());
        row.deleted = true;
        row.realloc = mark != " (deleted)";
      }
    }
    row.size = std::stoll(f[6]);
    row.mtime = std::stoll(f[8]);
    out.emplace(path, row);
  }
  return out;
}

// The files (not folders) below a folder on the host.
inline ut::Tree filesBelow(const std::string& folder) {
  ut::Tree tree = ut::manifestOfFolder(folder);
  for (auto it = tree.begin(); it != tree.end();) it = it->second.folder ? tree.erase(it) : std::next(it);
  return tree;
}

inline ut::Tree tskRecover(const std::string& image, const std::string& offset, const std::string& type,
                           bool allocated, const std::string& folder) {
  std::vector<std::string> args = {"tsk_recover", allocated ? "-a" : "-e"};
  if (!type.empty()) args.insert(args.end(), {"-f", type});
  if (!offset.empty()) args.insert(args.end(), {"-o", offset});
  args.insert(args.end(), {image, folder});
  std::string out, err;
  EXPECT_EQ(vantrel::testing::runProgramTo(args, out, &err), 0) << err;
  return filesBelow(folder);
}

struct Saved {
  int errors = -1;
  std::string folder;  // where it was saved
  ut::Tree files;
  std::map<std::string, int64_t> folders;  // saved folders' modification times
  std::string problems;  // the log's ERROR and WARNING lines
  std::set<std::string> deleted;  // saved paths of items listed as deleted
};

// Opens the image as the user does (withTopItems) and saves every item at the
// top of the volume but the file system's own ("$...") into out.
inline Saved saveVolume(const std::string& image, bool partitioned, const std::string& out, bool deletedScan = false,
                        int partition = 0) {
  Saved result;
  vantrel::testing::LogCapture log;
  withTopItems(image, partitioned, partition, deletedScan, true, [&](TRecovery& engine, TVolumeItemList& list) {
    std::filesystem::create_directories(out);
    engine.FSavePath = out;
    engine.doSave(list);
    if (engine.FSaveParams) result.errors = engine.FSaveParams->errorCounter;
  });
  result.folder = out;
  result.files = filesBelow(out);
  for (const auto& [path, e] : ut::manifestOfFolder(out))
    if (e.folder) result.folders[path] = e.mtime;
  result.problems = log.problems().substr(0, 3000);
  return result;
}

}  // namespace enginetest::tsksave

namespace enginetest::tsksave {

// The differences, one line each: the allocated files (tsk_recover -a) must
// be saved under their saved names with their bytes, sizes and fls's
// modification times; the deleted ones (-e, not -a) are listed where ours
// lack them or differ; files we saved that tsk_recover wrote none of are
// listed as extra.
struct Report {
  std::string allocated;  // faults against -a
  std::string deleted;    // deleted files of -e not saved or saved otherwise
  std::string extra;      // saved, not in -e
  std::string folders;    // folders fls lists whose saved time differs
};

// The Sleuth Kit's own files and folders: the file system's ("$MFT",
// "$OrphanFiles", HFS Plus's private folder of hard-linked files).
inline bool tskOwnPath(const std::string& path) {
  if (path.rfind("^^^^HFS+ Private Data", 0) == 0) return true;
  for (size_t at = 0; at < path.size(); at = path.find('/', at) + 1) {
    if (path[at] == '$') return true;
    if (path.find('/', at) == std::string::npos) break;
  }
  return false;
}

// What a row allows where The Sleuth Kit is the one that is wrong or that
// reads otherwise (each with its reason in the row).
struct Allowances {
  // The Sleuth Kit drops exFAT's 10 ms field, up to 1.99 s: its times are
  // up to one second earlier than ours (the kernel's own listing has ours).
  bool tskDropsHundredths = false;
  // The Sleuth Kit reads a UFS1 time, a signed 32-bit field, as unsigned: a
  // time before 1970 comes out past 2106 (the writer wrote the file's own).
  bool tskUnsignedTimes = false;
  // Deleted files whose bytes or size are not tsk_recover's (a FAT chain is
  // gone: see the row).
  std::set<std::string> deletedOtherwise;
  // What the writer itself listed after its last change (the third view
  // where fls lists nothing): saved path -> MD5 of a file, or a link's target.
  std::map<std::string, std::string> writerListed;
};

// A writer's listing of the kernel fixtures ("## before" / "## after",
// lines "<f|l|d> <size> <md5|target|-> ./<path>"): the "## after" part, by
// the path the save gives.
inline std::map<std::string, std::string> writerListing(const std::string& listFile) {
  std::map<std::string, std::string> out;
  std::istringstream lines(ut::readWholeFile(listFile));
  bool after = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) {
      after = line == "## after";
      continue;
    }
    const size_t path = line.find(" ./");
    if (!after || path == std::string::npos || line.size() < 2 || (line[0] != 'f' && line[0] != 'l')) continue;
    std::istringstream head(line.substr(0, path));
    std::string type, size, what;
    head >> type >> size >> what;
    out[savedPath(line.substr(path + 3))] = what;
  }
  return out;
}

inline Report compare(const Saved& ours, const ut::Tree& tskA, const ut::Tree& tskE,
                      const std::multimap<std::string, FlsRow>& fls, const Allowances& allow = {}) {
  Report r;
  std::map<std::string, int64_t> allocMtime;
  for (const auto& [path, row] : fls)
    if (!row.deleted) allocMtime[path] = row.mtime;
  const auto sameTime = [&](int64_t ourTime, int64_t tskTime) {
    return ourTime == tskTime || (allow.tskDropsHundredths && ourTime == tskTime + 1) ||
           (allow.tskUnsignedTimes && tskTime >= (int64_t{1} << 31) && ourTime == tskTime - (int64_t{1} << 32));
  };
  std::set<std::string> matched;
  auto line = [](std::string& to, const std::string& text) {
    if (to.size() < 6000) to += text + "\n";
  };
  for (const auto& [path, e] : tskA) {
    if (tskOwnPath(path)) continue;
    const std::string s = savedPath(path);
    auto it = ours.files.find(s);
    if (it == ours.files.end()) {
      line(r.allocated, "missing: " + path);
      continue;
    }
    matched.insert(s);
    // A symbolic link is saved as a file of its target's text; tsk_recover
    // writes zeros for a link whose target its inode holds.
    const auto row = fls.find(path);
    const bool link = row != fls.end() && row->second.link;
    if (it->second.size != e.size)
      line(r.allocated, "size of " + path + ": " + std::to_string(it->second.size) + " != " + std::to_string(e.size));
    else if (it->second.sha256 != e.sha256 && !link)
      line(r.allocated, "bytes differ: " + path);
    auto m = allocMtime.find(path);
    if (m != allocMtime.end() && m->second != 0 && !sameTime(it->second.mtime, m->second))
      line(r.allocated,
           "mtime of " + path + ": " + std::to_string(it->second.mtime) + " != " + std::to_string(m->second));
  }
  for (const auto& [path, e] : tskE) {
    if (tskA.count(path) || tskOwnPath(path) || allow.deletedOtherwise.count(path)) continue;
    // tsk_recover -e writes a live file's bytes under a removed name whose
    // inode that file took; the volume holds nothing more of the name.
    const auto rows = fls.equal_range(path);
    if (rows.first != rows.second &&
        std::all_of(rows.first, rows.second, [](const auto& r) { return r.second.realloc; }))
      continue;
    const std::string s = savedPath(path);
    auto it = ours.files.find(s);
    if (it == ours.files.end()) {
      line(r.deleted, "missing: " + path + " (" + std::to_string(e.size) + ")");
      continue;
    }
    matched.insert(s);
    if (it->second.size != e.size)
      line(r.deleted, "size of " + path + ": " + std::to_string(it->second.size) + " != " + std::to_string(e.size));
    else if (it->second.sha256 != e.sha256)
      line(r.deleted, "bytes differ: " + path);
    // Its time, when fls lists it once.
    if (std::distance(rows.first, rows.second) == 1 && rows.first->second.mtime != 0 &&
        !sameTime(it->second.mtime, rows.first->second.mtime))
      line(r.deleted, "mtime of " + path + ": " + std::to_string(it->second.mtime) + " != " +
                          std::to_string(rows.first->second.mtime));
  }
  // What tsk_recover writes nothing of: empty files, files it lists but
  // does not write (symbolic links, HFS Plus hard links and files whose
  // extents spill into the extents overflow file), and what the save writes
  // beside a file or folder fls lists (named streams "name:stream", HFS
  // resource forks "name.rsrc"). Anything else is an extra file.
  std::set<std::string> listed;
  for (const auto& [path, row] : fls) listed.insert(savedPath(path));
  for (const auto& [path, e] : ours.files) {
    if (matched.count(path) || e.size == 0 || listed.count(path)) continue;
    const size_t slash = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t colon = path.find(':', slash);
    if (colon != std::string::npos && listed.count(path.substr(0, colon))) continue;
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".rsrc") == 0 &&
        listed.count(path.substr(0, path.size() - 5)))
      continue;
    const auto w = allow.writerListed.find(path);
    if (w != allow.writerListed.end()) {
      const std::string bytes = ut::readWholeFile(ours.folder + "/" + path);
      if (bytes == w->second || vantrel::testing::md5Hex(bytes) == w->second) continue;
      line(r.extra, path + ": not the bytes the writer listed");
      continue;
    }
    line(r.extra, path + " (" + std::to_string(e.size) + ")");
  }
  for (const auto& [path, row] : fls) {
    if (row.deleted || tskOwnPath(path) || !ours.folders.count(savedPath(path)) || row.mtime == 0) continue;
    if (!sameTime(ours.folders.at(savedPath(path)), row.mtime))
      line(r.folders,
           path + ": " + std::to_string(ours.folders.at(savedPath(path))) + " != " + std::to_string(row.mtime));
  }
  return r;
}

}  // namespace enginetest::tsksave
