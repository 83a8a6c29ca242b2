// What a guest job of the kernel fixture scripts (jfs_kernel_extents.sh,
// reiser_kernel_hashes.sh, reiser_kernel_35.sh) saw, and the MD5 of a range
// of an item's bytes to compare with it. The list has "## before" and
// "## after" lines "<type> <size> <mtime> <md5|target> ./<path>" (a file over
// 1 GiB has "-" for its MD5; a link's target may hold blanks) and "## ranges"
// of the large file ("<offset> <length> <md5>").
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/volumes.h"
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

}  // namespace vantrel::testing
