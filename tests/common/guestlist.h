// What a guest job of the kernel fixture scripts (jfs_kernel_extents.sh,
// reiser_kernel_hashes.sh, reiser_kernel_35.sh) saw, and the MD5 of a range
// of an item's bytes to compare with it. The list has "## before" and
// "## after" lines "<type> <size> <mtime> <md5|target> ./<path>" (a file over
// 1 GiB has "-" for its MD5; a link's target may hold blanks) and "## ranges"
// of the large file ("<offset> <length> <md5>").
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/unixkit.h"

namespace vantrel::testing {

struct GuestEntry {
  char type = 'f';
  int64_t size = 0;
  int64_t mtime = 0;
  std::string md5;  // of a file's bytes; a link's target
};
struct GuestList {
  std::map<std::string, GuestEntry> before;
  std::map<std::string, GuestEntry> after;
  std::vector<std::tuple<int64_t, int64_t, std::string>> ranges;
};

inline GuestList readGuestList(const std::string& path) {
  GuestList out;
  std::istringstream in(unixkit::readWholeFile(path));
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      continue;
    }
    std::istringstream f(line);
    if (section == "ranges") {
      int64_t offset = 0;
      int64_t length = 0;
      std::string md5;
      if (f >> offset >> length >> md5) out.ranges.emplace_back(offset, length, md5);
      continue;
    }
    std::string type;
    GuestEntry e;
    if (!(f >> type >> e.size >> e.mtime)) continue;
    e.type = type[0];
    // The MD5 or a link's target runs up to " ./<path>".
    size_t start = 0;
    for (int blanks = 0; blanks < 3 && start != std::string::npos; ++blanks) start = line.find(' ', start + 1);
    const size_t at = line.find(" ./", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || at == std::string::npos || at <= start) continue;
    e.md5 = line.substr(start + 1, at - start - 1);
    (section == "before" ? out.before : out.after)[line.substr(at + 3)] = e;
  }
  return out;
}

// The MD5 of length bytes of an item from offset, read in pieces; "" when short.
inline std::string md5Range(TVolumeItem* item, int64_t offset, int64_t length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::string piece(1 << 20, '\0');
  bool ok = true;
  for (int64_t done = 0; done < length && ok;) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), length - done));
    const int32_t got = item->readFileAt(piece.data(), want, offset + done);
    ok = got > 0;
    if (ok) EVP_DigestUpdate(ctx, piece.data(), static_cast<size_t>(got));
    done += got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return ok ? hex : "";
}

// A line of a guest list as text: "<type> <size> <mtime> <md5|target>".
inline std::string describe(const GuestEntry& e) {
  return std::string(1, e.type) + " " + std::to_string(e.size) + " " + std::to_string(e.mtime) + " " + e.md5;
}

// Every item below item as a guest job lists it: type, size, mtime and the
// MD5 of a file's bytes ("-" for a file over wholeLimit bytes, compared by
// its ranges); an item that isLink calls a link ('l') has its target as its
// bytes.
inline void listGuestTree(TVolumeItem* item, std::map<std::string, GuestEntry>& out, int64_t wholeLimit,
                          const std::function<bool(TVolumeItem*)>& isLink = {}, const std::string& prefix = "",
                          int depth = 0) {
  ASSERT_LT(depth, 64);
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* c = item->getChild(i, true);
    const std::string path = prefix + c->getName();
    GuestEntry& e = out[path];
    e.mtime = static_cast<uint32_t>(c->getModifiedTime());
    if (c->isContainer()) {
      e.type = 'd';
      listGuestTree(c, out, wholeLimit, isLink, path + "/", depth + 1);
      continue;
    }
    e.type = isLink && isLink(c) ? 'l' : 'f';
    e.size = c->getFileSize();
    if (e.type == 'l') {
      bool ok = false;
      e.md5 = unixkit::readItem(c, ok);
    } else {
      e.md5 = e.size <= wholeLimit ? md5Range(c, 0, e.size) : "-";
    }
  }
}

// Every path the guest listed is in ours, a folder as a folder, anything
// else with its type, size, mtime and bytes.
inline void expectGuestListedPathsIn(const std::map<std::string, GuestEntry>& ours,
                                     const std::map<std::string, GuestEntry>& listed) {
  for (const auto& [path, want] : listed) {
    auto it = ours.find(path);
    if (it == ours.end()) {
      ADD_FAILURE() << "missing: " << path;
      continue;
    }
    if (want.type == 'd')
      EXPECT_EQ(it->second.type, 'd') << path;
    else
      EXPECT_EQ(describe(it->second), describe(want)) << path;
  }
}

// The live tree (ours) against what the guest listed: every path there as
// it was listed, and nothing more.
inline void expectTreeAsGuestListed(const std::map<std::string, GuestEntry>& ours,
                                    const std::map<std::string, GuestEntry>& listed) {
  expectGuestListedPathsIn(ours, listed);
  for (const auto& [path, e] : ours) EXPECT_TRUE(listed.count(path)) << "extra: " << path;
}

// A scan of the given type of the image for the file system of kind (made
// known by registerFS beside exFAT, as the program registers readers): visit
// is handed the engine's root item while the scan's results live. Neither
// the scan nor what visit reads may log an ERROR or WARNING.
inline void scanVisit(const std::string& image, TFileSystemKind kind, void (*registerFS)(), TScanType type,
                      const std::function<void(TVolumeItem*)>& visit) {
  auto disk = unixkit::openImage(image);
  ASSERT_NE(disk, nullptr);
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  registerFS();
  QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  ASSERT_TRUE(engine.setDisk(disk.get()));
  engine.FAvailableFileSystems = FileSystemBit(kind);
  engine.FScanType = type;
  {
    LogCapture log;
    engine.doScan();
    if (engine.getRootItem() != nullptr)
      visit(engine.getRootItem());
    else
      ADD_FAILURE() << "the scan has no results";
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
  }
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  ClearFileSystemRegistry();
}

// A deleted-files scan's finds listed as listGuestTree lists them.
inline void deletedScanAsGuestList(const std::string& image, TFileSystemKind kind, void (*registerFS)(),
                                   int64_t wholeLimit, const std::function<bool(TVolumeItem*)>& isLink,
                                   std::map<std::string, GuestEntry>& found) {
  scanVisit(image, kind, registerFS, scanDeletedFiles,
            [&](TVolumeItem* root) { listGuestTree(root, found, wholeLimit, isLink); });
}

// A lost-files scan, its root item handed to visit.
inline void lostScanVisit(const std::string& image, TFileSystemKind kind, void (*registerFS)(),
                          const std::function<void(TVolumeItem*)>& visit) {
  scanVisit(image, kind, registerFS, scanLostFiles, visit);
}

// A volume a lost-files scan rebuilt (ours, as listGuestTree lists it)
// against what the guest listed: every path of the live tree as the guest
// listed it after the deletions (a folder as a folder, anything else with
// its type, size, mtime and bytes); any other path a deleted one, as it was
// before the deletion, or below a top-level folder of the scan's own (a name
// in scanFolders), a file there with the bytes of a file the guest deleted.
// The number of deleted files given back with their bytes.
inline size_t expectRebuiltAsGuestListed(const std::map<std::string, GuestEntry>& ours, const GuestList& guest,
                                         const std::set<std::string>& scanFolders) {
  std::map<std::string, std::set<std::string>> deletedByMd5;
  for (const auto& [path, e] : guest.before)
    if (e.type == 'f' && !guest.after.count(path)) deletedByMd5[e.md5].insert(path);
  std::set<std::string> given;
  expectGuestListedPathsIn(ours, guest.after);
  for (const auto& [path, e] : ours) {
    if (guest.after.count(path)) continue;
    const std::string top = path.substr(0, path.find('/'));
    if (scanFolders.count(top)) {
      if (e.type != 'f' || e.size == 0) continue;
      auto it = deletedByMd5.find(e.md5);
      if (it == deletedByMd5.end()) {
        ADD_FAILURE() << "bytes of no deleted file: " << path << " (" << describe(e) << ")";
        continue;
      }
      given.insert(it->second.begin(), it->second.end());
      continue;
    }
    auto was = guest.before.find(path);
    if (was == guest.before.end()) {
      ADD_FAILURE() << "extra: " << path;
      continue;
    }
    if (was->second.type == 'd') {
      EXPECT_EQ(e.type, 'd') << path;
      continue;
    }
    EXPECT_EQ(describe(e), describe(was->second)) << "deleted: " << path;
    given.insert(path);
  }
  return given.size();
}

}  // namespace vantrel::testing
