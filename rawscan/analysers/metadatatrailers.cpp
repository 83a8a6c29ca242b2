#include "rawscan/analysers/metadatatrailers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/bytes.h"
#include "rawscan/analysers/streamreads.h"

namespace vantrel::metadatatrailers {

namespace {

// Trailers behind one file; a chain longer than this is damage.
constexpr int kMaxTrailers = 8;
// Directory entries of an AXS block.
constexpr uint32_t kMaxAxsEntries = 64;
// How far Photo Mechanic's closing bytes are looked for: its record is a few
// kilobytes of IPTC data, padded to 2 KiB.
constexpr int64_t kPhotoMechanicReach = 65536;

// Samsung's trailer: the longest block name, the blocks of one directory,
// how far its closing mark is looked for (a motion photo's video is one of
// its blocks) and how many marks inside the blocks' data are passed over.
constexpr uint32_t kMaxSamsungName = 64;
constexpr uint32_t kMaxSamsungBlocks = 64;
constexpr int64_t kSamsungReach = 64 * 1024 * 1024;
constexpr int kMaxSamsungMarks = 16;

const char kCanonRecipe[] = "CANON OPTIONAL DATA";  // with its zero: 20 bytes
constexpr uint32_t kRecipeHeader = 0x1C;
constexpr uint32_t kRecipeFooter = 0x40;

// Canon's recipe data: a 28-byte header giving the length of the data behind
// it, the data, and a 64-byte footer of the same name.
int64_t recipeEnd(TComfortDataStream& stream, int64_t at, int64_t bound) {
  uint8_t h[kRecipeHeader];
  if (!streamreads::readAt(stream, at, h, kRecipeHeader) || std::memcmp(h, kCanonRecipe, 20) != 0) return 0;
  const int64_t end = at + kRecipeHeader + GetBe32(h + 0x18) + kRecipeFooter;
  uint8_t f[20];
  if (end > bound || !streamreads::readAt(stream, end - kRecipeFooter, f, 20) || std::memcmp(f, kCanonRecipe, 20) != 0)
    return 0;
  return end;
}

// An AXS block: "AXS!" (big-endian) or "AXS*" (little-endian), version,
// entry count, then entries of a name, a length and an offset from the
// file's start; closed by 12 bytes of the same mark and the block's own
// offset from the file's start, behind the farthest entry.
int64_t axsEnd(TComfortDataStream& stream, int64_t fileStart, int64_t at, int64_t bound) {
  uint8_t h[12];
  if (!streamreads::readAt(stream, at, h, 12) || std::memcmp(h, "AXS", 3) != 0 || (h[3] != '!' && h[3] != '*'))
    return 0;
  const bool big = h[3] == '!';
  auto u16 = [big](const uint8_t* p) { return big ? GetBe16(p) : Get16(p); };
  auto u32 = [big](const uint8_t* p) { return big ? GetBe32(p) : Get32(p); };
  const uint32_t entries = u16(h + 6);
  if (entries == 0 || entries > kMaxAxsEntries) return 0;
  uint8_t dir[12 * kMaxAxsEntries];
  if (!streamreads::readAt(stream, at + 12, dir, 12 * entries)) return 0;
  int64_t end = at + 12 + 12 * static_cast<int64_t>(entries);
  for (uint32_t e = 0; e < entries; ++e)
    end = std::max(end, fileStart + u32(dir + 12 * e + 8) + u32(dir + 12 * e + 4));
  uint8_t f[12];
  if (end + 12 > bound || !streamreads::readAt(stream, end, f, 12) || std::memcmp(f, h, 4) != 0 ||
      u32(f + 4) != static_cast<uint64_t>(at - fileStart))
    return 0;
  return end + 12;
}

// Photo Mechanic's record: IPTC data sets (each begins with 0x1C), then the
// data's length (big-endian) and "cbipcbbl".
int64_t photoMechanicEnd(TComfortDataStream& stream, int64_t at, int64_t bound) {
  uint8_t first;
  if (!streamreads::readAt(stream, at, &first, 1) || first != 0x1C) return 0;
  if (stream.seek(at, TSeekOrigin::soBeginning) != at ||
      !stream.searchForward("cbipcbbl", std::min(bound - at, kPhotoMechanicReach)))
    return 0;
  const int64_t mark = stream.position();
  uint8_t size[4];
  if (mark + 8 > bound || !streamreads::readAt(stream, mark - 4, size, 4) || mark - 4 - GetBe32(size) != at) return 0;
  return mark + 8;
}

// Samsung's trailer: blocks of a type word, a name's length and the name,
// then their data (a few bytes of time, or a whole video), then the "SEFH"
// directory, its length and "SEFT". The directory gives each block's offset
// back from itself; the farthest is the trailer's start.
int64_t samsungEnd(TComfortDataStream& stream, int64_t at, int64_t bound) {
  uint8_t h[8 + kMaxSamsungName];
  if (!streamreads::readAt(stream, at, h, 8) || h[0] != 0 || h[1] != 0) return 0;
  const uint32_t nameLength = Get32(h + 4);
  if (nameLength == 0 || nameLength > kMaxSamsungName || !streamreads::readAt(stream, at + 8, h + 8, nameLength))
    return 0;
  for (uint32_t i = 0; i < nameLength; ++i)
    if (!(std::isalnum(h[8 + i]) || h[8 + i] == '_')) return 0;
  int64_t from = at + 8 + nameLength;
  for (int tries = 0; tries < kMaxSamsungMarks; ++tries) {
    if (stream.seek(from, TSeekOrigin::soBeginning) != from ||
        !stream.searchForward("SEFT", std::min(bound - from, kSamsungReach)))
      return 0;
    const int64_t mark = stream.position();
    from = mark + 1;
    uint8_t length[4];
    if (mark + 4 > bound || !streamreads::readAt(stream, mark - 4, length, 4)) continue;
    const int64_t dir = mark - 4 - Get32(length);
    uint8_t d[12 + 12 * kMaxSamsungBlocks];
    if (Get32(length) < 12 || dir < at || !streamreads::readAt(stream, dir, d, 12) ||
        std::memcmp(d, "SEFH", 4) != 0)
      continue;
    const uint32_t blocks = Get32(d + 8);
    if (blocks == 0 || blocks > kMaxSamsungBlocks || 12 + 12 * blocks > Get32(length) ||
        !streamreads::readAt(stream, dir + 12, d + 12, 12 * blocks))
      continue;
    int64_t first = 0;
    for (uint32_t b = 0; b < blocks; ++b) first = std::max<int64_t>(first, Get32(d + 12 + 12 * b + 4));
    if (dir - first == at) return mark + 4;
  }
  return 0;
}

}  // namespace

int64_t endOfTrailers(TComfortDataStream& stream, int64_t fileStart, int64_t at, int64_t bound) {
  bound = std::min(bound, stream.size());
  int64_t end = at;
  for (int n = 0; n < kMaxTrailers && end < bound; ++n) {
    int64_t next = recipeEnd(stream, end, bound);
    if (next == 0) next = axsEnd(stream, fileStart, end, bound);
    if (next == 0) next = photoMechanicEnd(stream, end, bound);
    if (next == 0) next = samsungEnd(stream, end, bound);
    if (next <= end) break;
    end = next;
  }
  return end;
}

}  // namespace vantrel::metadatatrailers
