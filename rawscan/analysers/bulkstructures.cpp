#include "rawscan/analysers/bulkstructures.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/datastreams.h"

namespace vantrel::bulkwalk {

namespace {

constexpr int64_t kBlock = 512;
// tar writes whole records of 20 blocks by default.
constexpr int64_t kRecord = 10240;

// An octal field: optional leading blanks, digits, then a blank or zero end.
// Base-256 (high bit of the first byte) for sizes of 8 GiB and more. -1: not a number.
int64_t octalField(const uint8_t* f, int n) {
  if (f[0] & 0x80) {
    int64_t v = f[0] & 0x3F;
    for (int i = 1; i < n; ++i) {
      if (v > (INT64_MAX >> 8)) return -1;
      v = v << 8 | f[i];
    }
    return v;
  }
  int i = 0;
  while (i < n && f[i] == ' ') ++i;
  int64_t v = 0;
  int digits = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) v = v * 8 + (f[i] - '0');
  if (i < n && f[i] != ' ' && f[i] != 0) return -1;
  return digits == 0 ? -1 : v;
}

bool zeroBlock(const uint8_t* b) {
  for (int i = 0; i < kBlock; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool tarHeader(const uint8_t* h) {
  if (std::memcmp(h + 257, "ustar", 5) != 0) return false;
  const int64_t stored = octalField(h + 148, 8);
  if (stored < 0) return false;
  int64_t sum = 0;
  int64_t signedSum = 0;
  for (int i = 0; i < kBlock; ++i) {
    const uint8_t c = i >= 148 && i < 156 ? ' ' : h[i];
    sum += c;
    signedSum += static_cast<int8_t>(c);
  }
  return stored == sum || stored == signedSum;
}

// Whether an object's header ("12 0 obj") begins the bytes.
bool pdfObjectAt(const uint8_t* b, size_t n) {
  size_t d = 0;
  while (d < n && b[d] >= '0' && b[d] <= '9') ++d;
  if (d == 0 || d >= n || b[d] != ' ') return false;
  size_t g = d + 1;
  while (g < n && b[g] >= '0' && b[g] <= '9') ++g;
  return g > d + 1 && g + 4 <= n && std::memcmp(b + g, " obj", 4) == 0;
}

// Whether the bytes after a "%%EOF" line go on with the same document: an
// object ("12 0 obj"), a cross-reference section or its stream, a comment.
bool pdfGoesOn(const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i < n && (b[i] == ' ' || b[i] == '\r' || b[i] == '\n' || b[i] == '\t')) ++i;
  if (i >= n) return false;
  if (n - i >= 4 && std::memcmp(b + i, "xref", 4) == 0) return true;
  // The end of a document kept unfiltered in a stream of this one (an
  // attachment in a file written for editing).
  if (n - i >= 9 && std::memcmp(b + i, "endstream", 9) == 0) return true;
  if (n - i >= 5 && std::memcmp(b + i, "%PDF-", 5) == 0) return false;
  // "%!" opens a PostScript or EPS file, which ends in a "%%EOF" line of its
  // own: taken for a comment, it would be swallowed up to that line.
  if (n - i >= 2 && b[i] == '%' && b[i + 1] == '!') return false;
  if (b[i] == '%') return true;
  return pdfObjectAt(b + i, n - i);
}

// The number after a key in the bytes ("/Prev 1234", "startxref\n1234"), or -1.
int64_t pdfNumberAfter(std::string_view t, size_t key) {
  size_t i = key;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\r' || t[i] == '\n' || t[i] == '\t')) ++i;
  int64_t value = 0;
  size_t digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 18; ++i, ++digits) value = value * 10 + (t[i] - '0');
  return digits > 0 ? value : -1;
}

// Whether the cross-reference sections that the trailer closing the
// document at eof names stand where they say. Its "startxref" gives the last
// section's offset from the document's start, and each section's trailer
// (or its stream's dictionary) the one before it in "/Prev": a table
// ("xref") or a cross-reference stream ("12 0 obj << /Type /XRef") must
// stand at each, give or take a few bytes (writers that miscount a line
// end). A document in two pieces with another file written between them
// ends in a trailer of its second piece, and the offsets that count the
// first piece's bytes only land in that other file: the last section's of
// an updated document, the main section's (the first-page section's
// "/Prev") of a linearized one. What cannot be read or has no offset is
// taken as it is.
bool pdfXrefWhereTrailerSays(TComfortDataStream& stream, int64_t start, int64_t eof) {
  constexpr int64_t kTail = 1024;
  const int64_t from = std::max(start, eof + 1 - kTail);
  uint8_t tail[kTail];
  const auto tailBytes = static_cast<size_t>(eof + 1 - from);
  if (!streamreads::readAt(stream, from, tail, static_cast<uint32_t>(tailBytes))) return true;
  const std::string_view t(reinterpret_cast<const char*>(tail), tailBytes);
  const size_t key = t.rfind("startxref");
  if (key == std::string_view::npos) return true;
  int64_t offset = pdfNumberAfter(t, key + 9);
  constexpr int64_t kSlack = 16;
  constexpr int64_t kSection = 65536;  // where a section's trailer is looked for
  thread_local const auto section = std::make_unique_for_overwrite<uint8_t[]>(kSection);
  for (int links = 0; offset >= 0 && links < 8; ++links) {
    if (offset >= eof - start) return false;
    const int64_t at = start + std::max<int64_t>(0, offset - kSlack);
    const auto n = static_cast<uint32_t>(std::min<int64_t>(kSection, eof + 1 - at));
    if (!streamreads::readAt(stream, at, section.get(), n)) return true;
    const uint8_t* b = section.get();
    size_t found = n;
    for (size_t k = 0; k <= 2 * kSlack && k < n && found == n; ++k) {
      // Not the tail of a longer number or word ("startxref").
      if (k > 0 && std::isalnum(b[k - 1])) continue;
      if (n - k >= 4 && std::memcmp(b + k, "xref", 4) == 0) found = k;
      // Objects stand everywhere in a document: only a cross-reference
      // stream's counts.
      if (found == n && pdfObjectAt(b + k, n - k)) {
        const std::string_view o(reinterpret_cast<const char*>(b) + k, std::min<size_t>(n - k, 4096));
        const size_t type = o.find("/XRef");
        if (type != std::string_view::npos && type < std::min(o.find("stream"), o.find("endobj"))) found = k;
      }
    }
    if (found == n) return false;
    // The section's own trailer: up to its "startxref", or a stream's
    // dictionary up to its data.
    const std::string_view v(reinterpret_cast<const char*>(b) + found, n - found);
    const size_t stop = std::min(v.find("startxref"), v.find("stream"));
    const size_t prev = v.substr(0, stop).find("/Prev");
    offset = prev == std::string_view::npos ? -1 : pdfNumberAfter(v, prev + 5);
  }
  return true;
}

}  // namespace

TWalkEnd walkTar(TComfortDataStream& stream, int64_t start, int64_t reach) {
  TWalkEnd w;
  uint8_t h[kBlock];
  if (!streamreads::readAt(stream, start, h, kBlock) || !tarHeader(h)) return w;
  w.valid = true;
  int64_t at = start;
  int64_t lastData = 0;
  int64_t lastDataFrom = 0;  // where the last member's data begin
  int zeros = 0;
  while (at - start < reach && streamreads::readAt(stream, at, h, kBlock)) {
    if (zeroBlock(h)) {
      at += kBlock;
      if (++zeros == 2) break;
      continue;
    }
    if (zeros > 0 || !tarHeader(h)) break;
    const int64_t size = octalField(h + 124, 12);
    if (size < 0) break;
    // Links, folders, devices and fifos carry no data, whatever the size field says.
    const uint8_t type = h[156];
    const bool noData = type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
    const int64_t data = noData ? 0 : (size + kBlock - 1) / kBlock * kBlock;
    // An old GNU sparse member with more holes than its header lists goes on
    // in extension blocks (their byte 504 says whether one more follows)
    // before its data.
    int64_t extensions = 0;
    if (type == 'S' && h[482] != 0) {
      uint8_t ext[kBlock];
      do {
        ++extensions;
      } while (extensions * kBlock <= reach &&
               streamreads::readAt(stream, at + kBlock * extensions, ext, kBlock) && ext[504] != 0);
    }
    if (data > reach || at + kBlock * (1 + extensions) + data > stream.size()) break;
    lastDataFrom = at + kBlock * (1 + extensions);
    at = lastDataFrom + data;
    lastData = at;
  }
  if (zeros == 2) {
    // The rest of the last record is zero filled: it is the archive's too.
    int64_t end = at;
    const int64_t recordEnd = start + (at - start + kRecord - 1) / kRecord * kRecord;
    while (end < recordEnd && streamreads::readAt(stream, end, h, kBlock) && zeroBlock(h)) end += kBlock;
    if (end != recordEnd) end = at;
    w.closed = true;
    w.last = end - 1;
  } else if (lastData > 0) {
    w.last = lastData - 1;
    // No header behind the last member vouches for its size: an archive cut
    // short would claim the files written over its tail.
    if (lastData > lastDataFrom) w.claimedFrom = lastDataFrom;
  }
  return w;
}

TWalkEnd walkPdf(TComfortDataStream& stream, int64_t start, int64_t reach) {
  TWalkEnd w;
  uint8_t head[8];
  if (!streamreads::readAt(stream, start, head, 8) || std::memcmp(head, "%PDF-", 5) != 0 || head[5] < '1' ||
      head[5] > '9' || head[6] != '.')
    return w;
  w.valid = true;
  // One read stays within the stream's largest.
  constexpr size_t kChunk = 65536;
  constexpr size_t kOverlap = 64;
  // Not zeroed: only the bytes a read gave are looked at. One a thread, kept:
  // fresh memory each call cost more than the walk of a small document.
  thread_local const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk + kOverlap);
  const int64_t limit = std::min(stream.size(), start + reach);
  int64_t lastEof = -1;
  bool stopped = false;
  int64_t nextFile = -1;
  for (int64_t at = start; at < limit;) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(kChunk + kOverlap, limit - at));
    if (!streamreads::readAt(stream, at, buf.get(), n)) break;
    const uint8_t* b = buf.get();
    // Positions at or past kChunk are read again with the next chunk.
    const size_t scanTo = at + n >= limit ? n : kChunk;
    bool stop = false;
    for (size_t i = 0; i < scanTo && !stop; ++i) {
      const void* percent = std::memchr(b + i, '%', scanTo - i);
      if (!percent) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(percent) - b);
      // Another file starts where a sector does; a header elsewhere is that
      // of a document embedded in this one.
      const int64_t into = at + static_cast<int64_t>(i) - start;
      if (i + 5 <= n && std::memcmp(b + i, "%PDF-", 5) == 0 && into > 0 && into % 512 == 0) {
        stop = true;
        nextFile = at + static_cast<int64_t>(i);
      } else if (i + 5 <= n && std::memcmp(b + i, "%%EOF", 5) == 0) {
        size_t e = i + 5;
        if (e < n && b[e] == '\r') ++e;
        if (e < n && b[e] == '\n') ++e;
        lastEof = at + static_cast<int64_t>(e) - 1;
        // The bytes after it go on with the same document (an update, the
        // tail of a linearized file) or belong to whatever comes next.
        if (!pdfGoesOn(b + e, n - e) && e + 16 <= n) stop = true;
        i = e - 1;
      }
    }
    if (stop) {
      stopped = true;
      break;
    }
    at += scanTo;
  }
  // A walk that ran into its reach still inside the document saw no end of
  // it: the "%%EOF" met last may close only the first part of a large
  // linearized file or an early revision.
  if (!stopped && limit < stream.size()) return w;
  // Met before any "%%EOF" that ends the document (the bytes after each one
  // went on with it), the next file's header shows this one cut short: it
  // runs up to that file, not only to the end of its first part. Behind the
  // sector of the last "%%EOF" there is no more of it: what went on there
  // is the rest of that sector.
  if (nextFile >= 0 && (lastEof < 0 || nextFile - start > (lastEof - start) / 512 * 512 + 512)) return w;
  if (lastEof > 0) {
    w.closed = true;
    w.last = lastEof;
    // A trailer whose cross-reference section is not where it says closes a
    // document that is not in one piece here: its end is only claimed, and
    // a file found inside ends it there.
    if (!pdfXrefWhereTrailerSays(stream, start, lastEof)) w.claimedFrom = start + 1;
  }
  return w;
}

TWalkEnd walkKeyRing(TComfortDataStream& stream, int64_t start, int64_t reach) {
  TWalkEnd w;
  int64_t at = start;
  int packets = 0;
  while (at - start < reach) {
    uint8_t h[12];
    if (!streamreads::readAt(stream, at, h, 2)) break;
    const uint8_t tagByte = h[0];
    if (!(tagByte & 0x80)) break;
    int tag;
    int64_t length;
    int64_t header;
    if (tagByte & 0x40) {
      // New format: one-, two- or five-byte lengths (partial lengths are no key-ring packet).
      tag = tagByte & 0x3F;
      const uint8_t l0 = h[1];
      if (l0 < 192) {
        length = l0;
        header = 2;
      } else if (l0 < 224) {
        if (!streamreads::readAt(stream, at, h, 3)) break;
        length = ((l0 - 192) << 8) + h[2] + 192;
        header = 3;
      } else if (l0 == 255) {
        if (!streamreads::readAt(stream, at, h, 6)) break;
        length = static_cast<int64_t>(h[2]) << 24 | h[3] << 16 | h[4] << 8 | h[5];
        header = 6;
      } else {
        break;
      }
    } else {
      tag = (tagByte >> 2) & 0x0F;
      const int type = tagByte & 3;
      if (type == 3) break;
      header = 1 + (1 << type);
      if (!streamreads::readAt(stream, at, h, static_cast<uint32_t>(header))) break;
      length = 0;
      for (int i = 1; i < header; ++i) length = length << 8 | h[i];
    }
    // The kinds of packet a key ring holds: keys, subkeys, user ids and attributes, signatures, trust.
    const bool key = tag == 5 || tag == 6 || tag == 7 || tag == 14;
    const bool other = tag == 2 || tag == 12 || tag == 13 || tag == 17;
    if (!(packets == 0 ? tag == 5 || tag == 6 : key || other)) break;
    if (length <= 0 || at + header + length > stream.size()) break;
    if (key) {
      // Version 3 or 4 keys, with a known public-key algorithm.
      uint8_t k[8];
      if (!streamreads::readAt(stream, at + header, k, 8)) break;
      const uint8_t algorithm = k[0] == 4 ? k[5] : k[0] == 3 ? k[7] : 0;
      const bool known = algorithm == 1 || algorithm == 2 || algorithm == 3 || algorithm == 16 || algorithm == 17 ||
                         algorithm == 18 || algorithm == 19 || algorithm == 22;
      if ((k[0] != 3 && k[0] != 4) || !known) break;
    }
    at += header + length;
    ++packets;
  }
  // A key and at least the user id or signature that makes it a key ring entry.
  if (packets >= 2) {
    w.valid = true;
    w.closed = true;
    w.last = at - 1;
  }
  return w;
}

TWalkEnd walkCompress(TComfortDataStream& stream, int64_t start) {
  // "compress" output: the magic, a flags byte (block mode 0x80, 9..16 bit
  // codes, the bits between unused), then LZW codes of 9 bits at first,
  // least significant bit first. Each code names a string known so far: a
  // byte, the clear code in block mode, or at most the string being made.
  TWalkEnd w;
  constexpr int kCodes = 64;
  uint8_t b[3 + (kCodes * 9 + 7) / 8];
  const int64_t have = std::min<int64_t>(sizeof b, stream.size() - start);
  if (have < 3 + (16 * 9 + 7) / 8 || !streamreads::readAt(stream, start, b, static_cast<uint32_t>(have))) return w;
  const int maxBits = b[2] & 0x1F;
  if (b[0] != 0x1F || b[1] != 0x9D || (b[2] & 0x60) != 0 || maxBits < 9 || maxBits > 16) return w;
  const bool blockMode = (b[2] & 0x80) != 0;
  uint32_t next = blockMode ? 257 : 256;
  const int codes = static_cast<int>((have - 3) * 8 / 9);
  for (int k = 0; k < codes; ++k) {
    const int bit = k * 9;
    const uint32_t raw = b[3 + bit / 8] | (3 + bit / 8 + 1 < have ? b[3 + bit / 8 + 1] << 8 : 0);
    const uint32_t code = (raw >> (bit % 8)) & 0x1FF;
    if (blockMode && code == 256) break;  // the table starts again: what follows is aligned otherwise
    if (k == 0 ? code > 255 : code > next) return w;
    if (k > 0) ++next;
  }
  w.valid = true;
  return w;
}

TWalkEnd walkAu(TComfortDataStream& stream, int64_t start) {
  // Sun/NeXT audio: ".snd", then big-endian the data's offset, its size
  // (all ones when the writer did not know it), the encoding, the sample rate
  // and the channels.
  TWalkEnd w;
  uint8_t h[24];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, ".snd", 4) != 0) return w;
  const auto be32 = [&](int at) {
    return static_cast<uint32_t>(h[at]) << 24 | static_cast<uint32_t>(h[at + 1]) << 16 |
           static_cast<uint32_t>(h[at + 2]) << 8 | h[at + 3];
  };
  const uint32_t offset = be32(4), size = be32(8), encoding = be32(12), rate = be32(16), channels = be32(20);
  if (offset < 24 || size == 0xFFFFFFFFu || encoding == 0 || encoding > 27 || rate == 0 || channels == 0) return w;
  const int64_t end = start + offset + size;
  // A header that claims more than the disk holds gives no end.
  if (end > stream.size()) return w;
  w.valid = true;
  w.closed = true;
  w.claimed = true;
  w.last = end - 1;
  return w;
}

TWalkEnd walkDosEps(TComfortDataStream& stream, int64_t start) {
  // An EPS with previews (the binary form DOS and Windows programs write):
  // C5 D0 D3 C6, then little-endian the offset and length of the PostScript
  // section, of a Windows metafile preview and of a TIFF preview (0 and 0
  // where there is none), and a checksum. The file ends with its last section.
  TWalkEnd w;
  uint8_t h[30];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, "\xC5\xD0\xD3\xC6", 4) != 0) return w;
  const auto le32 = [&](int at) {
    return static_cast<uint32_t>(h[at]) | static_cast<uint32_t>(h[at + 1]) << 8 |
           static_cast<uint32_t>(h[at + 2]) << 16 | static_cast<uint32_t>(h[at + 3]) << 24;
  };
  int64_t end = 0;
  for (int at = 4; at < 28; at += 8) {
    const uint32_t offset = le32(at), length = le32(at + 4);
    if (offset == 0 && length == 0) continue;
    // A section inside the header, or the PostScript one missing, is no such file.
    if (offset < sizeof h || (at == 4 && length == 0)) return w;
    end = std::max<int64_t>(end, static_cast<int64_t>(offset) + length);
  }
  uint8_t ps[2];
  if (end == 0 || !streamreads::readAt(stream, start + le32(4), ps, 2) || ps[0] != '%' || ps[1] != '!') return w;
  // A header that claims more than the disk holds gives no end.
  if (start + end > stream.size()) return w;
  w.valid = true;
  w.closed = true;
  w.last = start + end - 1;
  return w;
}

namespace {

// The block chain of a Creative Voice file from at to its terminator. With
// soxLengths a sound block of type 9 is 8 bytes longer than its size says:
// sox writes that size as its samples' bytes plus 4, where the block's own
// 12 header bytes belong (and the version 1.10 into the header, though
// type 9 came with 1.20; ffmpeg writes 1.20 and the right size).
TWalkEnd walkVocBlocks(TComfortDataStream& stream, int64_t at, bool soxLengths) {
  TWalkEnd w;
  // Far more blocks than any writer makes: a chain this long is not a sound file's.
  for (int blocks = 0; blocks < 1000000; ++blocks) {
    uint8_t b[4];
    if (!streamreads::readAt(stream, at, b, 1)) return w;
    if (b[0] == 0) {
      w.valid = true;
      w.closed = true;
      w.last = at;
      return w;
    }
    if (b[0] > 9 || !streamreads::readAt(stream, at, b, 4)) return w;
    at += 4 + (b[1] | b[2] << 8 | static_cast<int64_t>(b[3]) << 16) + (soxLengths && b[0] == 9 ? 8 : 0);
  }
  return w;
}

}  // namespace

TWalkEnd walkVoc(TComfortDataStream& stream, int64_t start) {
  // Creative Voice: a 26-byte header ("Creative Voice File", 0x1A, then
  // little-endian the header's size, the version and its check value), then
  // blocks of a type byte and a 24-bit size, to the terminator block (type 0,
  // one byte).
  TWalkEnd w;
  uint8_t h[26];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, "Creative Voice File\x1A", 20) != 0) return w;
  const uint32_t headerSize = h[20] | h[21] << 8, version = h[22] | h[23] << 8, check = h[24] | h[25] << 8;
  if (headerSize < 26 || check != ((~version + 0x1234) & 0xFFFF)) return w;
  // A version 1.10 file with a block of type 9 is sox's: its sizes first,
  // then the sizes as they stand where they lead nowhere.
  if (version == 0x010A) {
    const TWalkEnd sox = walkVocBlocks(stream, start + headerSize, true);
    if (sox.closed) return sox;
  }
  return walkVocBlocks(stream, start + headerSize, false);
}

TWalkEnd walkCab(TComfortDataStream& stream, int64_t start) {
  // A Microsoft cabinet: "MSCF", then little-endian a reserved zero, the
  // cabinet's size, a reserved zero, the offset of its first file entry, a
  // reserved zero and the format's version, 1.3.
  TWalkEnd w;
  uint8_t h[36];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, "MSCF", 4) != 0) return w;
  const auto le32 = [&](int at) {
    return h[at] | static_cast<uint32_t>(h[at + 1]) << 8 | static_cast<uint32_t>(h[at + 2]) << 16 |
           static_cast<uint32_t>(h[at + 3]) << 24;
  };
  const uint32_t size = le32(8), firstFile = le32(16);
  if (le32(4) != 0 || le32(12) != 0 || le32(20) != 0 || h[25] != 1 || size < sizeof h || firstFile >= size) return w;
  if (start + size > stream.size()) return w;
  w.valid = true;
  w.closed = true;
  w.claimed = true;
  w.last = start + size - 1;
  return w;
}

TWalkEnd walkMidi(TComfortDataStream& stream, int64_t start) {
  // Standard MIDI: the "MThd" chunk of 6 bytes (big-endian the format 0, 1
  // or 2, the track count and the timing), then that many "MTrk" chunks, each
  // a big-endian 32-bit size and its events.
  TWalkEnd w;
  uint8_t h[14];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, "MThd\0\0\0\x06", 8) != 0) return w;
  const int format = h[8] << 8 | h[9], tracks = h[10] << 8 | h[11];
  if (format > 2 || tracks == 0 || (format == 0 && tracks != 1)) return w;
  int64_t at = start + sizeof h;
  for (int k = 0; k < tracks; ++k) {
    uint8_t c[8];
    if (!streamreads::readAt(stream, at, c, sizeof c) || std::memcmp(c, "MTrk", 4) != 0) return w;
    at += 8 + (static_cast<int64_t>(c[4]) << 24 | c[5] << 16 | c[6] << 8 | c[7]);
  }
  if (at > stream.size()) return w;
  w.valid = true;
  w.closed = true;
  w.last = at - 1;
  return w;
}

TWalkEnd walkWmf(TComfortDataStream& stream, int64_t start) {
  // A placeable Windows metafile: the 22-byte placeable header (D7 CD C6 9A,
  // the bounds, the units and a checksum), then the metafile's own header of
  // 9 words (type 1 or 2, its size in words 9, version 0x0100 or 0x0300, the
  // metafile's size in words, the object count, the largest record's size,
  // a zero), then records, each a little-endian 32-bit size in words and a
  // function number, up to the end record (3 words, function 0). Writers
  // differ in whether the size field counts the placeable header, so the
  // records tell the end; the size field (with the placeable header) and the
  // disk's end only bound the walk.
  TWalkEnd w;
  uint8_t h[40];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, "\xD7\xCD\xC6\x9A", 4) != 0) return w;
  const uint32_t type = Get16(h + 22), headerWords = Get16(h + 24), version = Get16(h + 26);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300)) return w;
  const int64_t bound = std::min(start + 22 + 2 * static_cast<int64_t>(Get32(h + 28)), stream.size());
  // Far more records than any drawing has: a chain this long is no metafile's.
  constexpr int kMaxRecords = 1 << 22;
  int64_t at = start + sizeof h;
  for (int records = 0; records < kMaxRecords && at + 6 <= bound; ++records) {
    uint8_t r[6];
    if (!streamreads::readAt(stream, at, r, sizeof r)) return w;
    const uint32_t words = Get32(r), function = Get16(r + 4);
    if (function == 0) {
      if (words != 3) return w;
      w.valid = true;
      w.closed = true;
      w.last = at + 5;
      return w;
    }
    if (words < 3) return w;
    at += 2 * static_cast<int64_t>(words);
  }
  return w;
}

TWalkEnd walkPfb(TComfortDataStream& stream, int64_t start) {
  // A Type 1 font in segments (PFB): each segment a marker byte 0x80, its
  // type (1 text, 2 binary) and its length as a little-endian 32-bit number,
  // then its bytes; the font ends with the end segment, 0x80 0x03 and no
  // length. The first segment is the text that holds the signature.
  TWalkEnd w;
  // Far more segments than any font has (the usual four, or a few hundred
  // where a converter cut the binary part into pieces).
  constexpr int kMaxSegments = 1 << 16;
  int64_t at = start;
  for (int segments = 0; segments < kMaxSegments; ++segments) {
    uint8_t h[6];
    if (!streamreads::readAt(stream, at, h, 2) || h[0] != 0x80) return w;
    if (h[1] == 3 && segments > 0) {
      w.valid = true;
      w.closed = true;
      w.last = at + 1;
      return w;
    }
    if ((h[1] != 1 && h[1] != 2) || (segments == 0 && h[1] != 1) || !streamreads::readAt(stream, at, h, 6)) return w;
    const int64_t length = Get32(h + 2);
    at += 6 + length;
    if (at + 2 > stream.size()) return w;
  }
  return w;
}

TWalkEnd walkChm(TComfortDataStream& stream, int64_t start) {
  // A compiled help file: "ITSF", then little-endian its version (2 or 3),
  // its header's length (0x58 or 0x60), two class identifiers, and the
  // offset and length of header section 0 and of the directory, each 64-bit.
  // Header section 0 (0x01FE) holds the file's size at its byte 8; the
  // directory begins with "ITSP". The size is the header's word: the content
  // behind the directory is not walked, so the end is a claimed one.
  TWalkEnd w;
  uint8_t h[0x58];
  if (!streamreads::readAt(stream, start, h, sizeof h) || std::memcmp(h, "ITSF", 4) != 0) return w;
  const uint32_t version = Get32(h + 4), headerLength = Get32(h + 8);
  static const uint8_t kDirectoryClass[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                              0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  if (!((version == 2 && headerLength == 0x58) || (version == 3 && headerLength == 0x60)) ||
      std::memcmp(h + 0x18, kDirectoryClass, sizeof kDirectoryClass) != 0)
    return w;
  const uint64_t section0 = Get64(h + 0x38), section0Length = Get64(h + 0x40), directory = Get64(h + 0x48),
                 directoryLength = Get64(h + 0x50);
  const uint64_t left = static_cast<uint64_t>(stream.size() - start);
  if (section0 < headerLength || section0Length < 16 || section0 > left || directory > left ||
      directoryLength > left)
    return w;
  uint8_t s0[16];
  uint8_t itsp[4];
  if (!streamreads::readAt(stream, start + static_cast<int64_t>(section0), s0, sizeof s0) || Get32(s0) != 0x01FE ||
      !streamreads::readAt(stream, start + static_cast<int64_t>(directory), itsp, sizeof itsp) ||
      std::memcmp(itsp, "ITSP", 4) != 0)
    return w;
  const uint64_t size = Get64(s0 + 8);
  // A header that claims more than the disk holds, or less than its own sections, gives no end.
  if (size > left || size < section0 + section0Length || size < directory + directoryLength) return w;
  w.valid = true;
  w.closed = true;
  w.claimed = true;
  w.last = start + static_cast<int64_t>(size) - 1;
  return w;
}

bool hasEnd(const std::string& mime) {
  return mime == "audio/x-au" || mime == "audio/x-voc" || mime == "application/x-cabinet" || mime == "audio/mid" ||
         mime == "image/eps" || mime == "image/wmf" || mime == "application/x-pfb" ||
         mime == "application/x-chm";
}

TWalkEnd walkEnd(const std::string& mime, TComfortDataStream& stream, int64_t start) {
  if (mime == "audio/x-au") return walkAu(stream, start);
  if (mime == "audio/x-voc") return walkVoc(stream, start);
  if (mime == "application/x-cabinet") return walkCab(stream, start);
  if (mime == "audio/mid") return walkMidi(stream, start);
  if (mime == "image/eps") return walkDosEps(stream, start);
  if (mime == "image/wmf") return walkWmf(stream, start);
  if (mime == "application/x-pfb") return walkPfb(stream, start);
  if (mime == "application/x-chm") return walkChm(stream, start);
  return {};
}

bool hasWalk(const std::string& mime) {
  return mime == "application/x-tar" || mime == "document/pdf" || mime == "application/x-skr" ||
         mime == "application/x-pkr" || mime == "application/x-tar.z";
}

TWalkEnd walk(const std::string& mime, TComfortDataStream& stream, int64_t start, int64_t reach) {
  if (mime == "application/x-tar") return walkTar(stream, start, reach);
  if (mime == "document/pdf") return walkPdf(stream, start, reach);
  if (mime == "application/x-skr" || mime == "application/x-pkr") return walkKeyRing(stream, start, reach);
  if (mime == "application/x-tar.z") return walkCompress(stream, start);
  return {};
}

bool weakSignature(const std::string& sig1, const std::string& sig2) {
  int strong = 0;
  for (const std::string* s : {&sig1, &sig2})
    for (unsigned char c : *s)
      if (c != 0x00 && c != 0xFF) ++strong;
  const size_t length = sig1.size() + sig2.size();
  return strong < 2 || (length <= 5 && strong < 4);
}

}  // namespace vantrel::bulkwalk
