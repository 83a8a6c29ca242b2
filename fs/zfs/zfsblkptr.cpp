#include "fs/zfs/zfsblkptr.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/format.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfslabel.h"

namespace vantrel::zfs {

namespace {

struct TChecksumInfo {
  void (*func)(const uint8_t*, size_t, bool, uint64_t[4]);  // none: not computed here
  bool embedded;
  const char* name;
};

void checksumOff(const uint8_t*, size_t, bool, uint64_t out[4]) { out[0] = out[1] = out[2] = out[3] = 0; }

// The digest as four big-endian words; the same in either byte order.
void checksumSha256(const uint8_t* data, size_t length, bool, uint64_t out[4]) {
  unsigned char digest[32] = {};
  unsigned int n = 0;
  EVP_Digest(data, length, digest, &n, EVP_sha256(), nullptr);
  for (int i = 0; i < 4; ++i) out[i] = GetBe64(digest + 8 * i);
}

// Labels and gang headers carry a SHA-256 in their trailer, intent-log
// blocks a fletcher checksum.
const TChecksumInfo kChecksums[ZIO_CHECKSUM_FUNCTIONS] = {
    {nullptr, false, "inherit"},       {nullptr, false, "on"},
    {checksumOff, false, "off"},       {checksumSha256, true, "label"},
    {checksumSha256, true, "gang_header"}, {fletcher_2, true, "zilog"},
    {fletcher_2, false, "fletcher2"},  {fletcher_4, false, "fletcher4"},
    {checksumSha256, false, "SHA256"}, {fletcher_4, true, "zillog2"},
};

uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

int assertFailure(freebsd_spa_t& pool, const std::string& condition) {
  pool.trace("[zio_read] Assertion failure: " + condition + " " + pool.traceText);
  zfs_last_error_set("[zio_read] Assertion failure: " + condition);
  return -1;
}

}  // namespace

void fletcher_2(const uint8_t* data, size_t length, bool swapped, uint64_t out[4]) {
  uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  for (size_t i = 0; i + 16 <= length; i += 16) {
    const uint64_t w0 = swapped ? GetBe64(data + i) : Get64(data + i);
    const uint64_t w1 = swapped ? GetBe64(data + i + 8) : Get64(data + i + 8);
    a0 += w0;
    a1 += w1;
    b0 += a0;
    b1 += a1;
  }
  out[0] = a0;
  out[1] = a1;
  out[2] = b0;
  out[3] = b1;
}

void fletcher_4(const uint8_t* data, size_t length, bool swapped, uint64_t out[4]) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (size_t i = 0; i + 4 <= length; i += 4) {
    a += swapped ? GetBe32(data + i) : Get32(data + i);
    b += a;
    c += b;
    d += c;
  }
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

void bpe_payload(const uint8_t* bp, uint8_t* out, size_t length) {
  static const int kWords[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 15};
  size_t n = 0;
  for (int w : kWords) {
    for (int k = 0; k < 8 && n < length; ++k) out[n++] = bp[8 * w + k];
  }
}

namespace {

// The decompressor of a compression number; none (and the last error says
// so) for a number outside the table or a kind stored as it is.
const TZfsCompressInfo* decompressorOf(int compression) {
  const TZfsCompressInfo* info = zfs_compress_info(compression);
  if (!info) {
    zfs_last_error_set(Format("ZFS: unsupported compression algorithm %x", compression));
    return nullptr;
  }
  if (!info->decompress) {
    zfs_last_error_set(Format("ZFS: unsupported compression algorithm %s", info->name));
    return nullptr;
  }
  return info;
}

}  // namespace

int zio_decompress(freebsd_spa_t&, int compression, const uint8_t* src, size_t srcLen, uint8_t* dst,
                   size_t dstLen) {
  const TZfsCompressInfo* info = decompressorOf(compression);
  if (!info) return 5;
  size_t produced = 0;
  return info->decompress(src, dst, srcLen, dstLen, info->level, produced);
}

namespace {

// Where the logical bytes of a read go: the caller's buffer, or one of the
// block's logical size made only when there are bytes to put in it, so that a
// pointer claiming a large block none of whose copies reads makes no buffer
// of the size it claims.
class TLogicalBuffer {
 public:
  TLogicalBuffer(uint8_t* fixed, size_t length) : fixed_(fixed), length_(length) {}
  TLogicalBuffer(std::vector<uint8_t>& made, size_t length) : made_(&made), length_(length) {}
  size_t length() const { return length_; }
  uint8_t* get() {
    if (fixed_) return fixed_;
    if (!madeOnce_) {
      made_->assign(length_, 0);
      madeOnce_ = true;
    }
    return made_->data();
  }

 private:
  uint8_t* fixed_ = nullptr;
  std::vector<uint8_t>* made_ = nullptr;
  size_t length_ = 0;
  bool madeOnce_ = false;
};

// The block's bytes as they are on the disk (decompressed), in the byte
// order of the machine that wrote them.
int zio_read_raw(freebsd_spa_t& pool, const uint8_t* bp, TLogicalBuffer& target, uint64_t* deviceOffset) {
  if (deviceOffset) *deviceOffset = 0;
  const int compression = bp_compress(bp);
  const uint64_t lsize = bp_lsize(bp);
  const size_t bufferLength = target.length();

  if (bp_embedded(bp)) {
    if (bpe_etype(bp) != 0) return assertFailure(pool, "BPE_GET_ETYPE(bp) = BP_EMBEDDED_TYPE_DATA");
    const uint64_t psize = bpe_psize(bp);
    if (psize > BPE_PAYLOAD_SIZE) return assertFailure(pool, "size <= BPE_PAYLOAD_SIZE");
    uint8_t payload[BPE_PAYLOAD_SIZE];
    bpe_payload(bp, payload, psize);
    int rc = 0;
    if (compression == ZIO_COMPRESS_OFF) {
      if (psize > bufferLength) return 5;
      std::memcpy(target.get(), payload, psize);
    } else {
      if (lsize > bufferLength) return 5;
      uint8_t* buffer = target.get();
      rc = zio_decompress(pool, compression, payload, psize, buffer, lsize);
      pool.trace("zio_decompress BEFORE=" + zfs_hex_text(payload, psize, false) +
                 " AFTER=" + zfs_hex_text(buffer, lsize, false));
      if (rc != 0)
        return assertFailure(pool, Format("i/o error - unable to decompress block pointer data, error %d", rc));
    }
    pool.trace("Dnode read EMB // " + pool.traceText);
    return rc;
  }

  const uint64_t psize = bp_psize(bp);
  // A block that does not fit its destination is damage; it is refused
  // rather than read past the caller's buffer.
  if (lsize > bufferLength || psize > kZfsMaxBlockSize ||
      (compression == ZIO_COMPRESS_OFF && psize > bufferLength)) {
    zfs_last_error_set(Format("ZFS: block of %d bytes does not fit a buffer of %d", lsize, bufferLength));
    return 5;
  }
  // A compression the reader cannot undo fails every copy alike (a damaged
  // pointer's number, most often): no copy is read for it.
  if (compression != ZIO_COMPRESS_OFF && !decompressorOf(compression)) {
    pool.trace("ZFS: i/o error - all block copies unavailable // " + pool.traceText);
    zfs_last_error_set("ZFS: i/o error - all block copies unavailable");
    return 5;
  }
  int result = 5;
  bool ok = false;
  // A copy that reads but fails its checksum (a zeroed or overwritten disk
  // area) gives way to the next copy; only when no copy verifies is the
  // first readable one taken, as the best the disk still holds.
  std::unique_ptr<uint8_t[]> unverified;
  uint64_t unverifiedOffset = 0;
  for (int d = 0; d < 3 && !ok; ++d) {
    if (dva_empty(bp, d)) continue;
    const uint64_t offset = dva_offset(bp, d);
    result = 5;
    for (TVdev* vdev : vdev_list_by_id(pool, dva_vdev(bp, d))) {
      if (!vdev->read) {
        result = 19;
        continue;
      }
      // A copy the members cannot hold (past a member's end, or on more
      // missing raidz children than parity rebuilds) would fail its read:
      // it does so before a buffer of the size its pointer claims is made.
      // A gang block's copy is its 512-byte header.
      if (pool.copyFits && !pool.copyFits(*vdev, offset, dva_gang(bp, d) ? 512 : psize)) {
        pool.traceText += Format(" [vdev=%d DVA=%d disk_off=$%X Psize=$%x Lsize=$%x error=%d cpfunc=%d]", vdev->id, d,
                                 offset + kVdevLabelStartSize, psize, lsize, 5, compression);
        zfs_last_error_set(Format("ZFS: block copy of %d bytes at $%x lies outside the pool's members", psize,
                                  offset + kVdevLabelStartSize));
        result = 5;
        continue;
      }
      std::unique_ptr<uint8_t[]> temp;
      uint8_t* dest = nullptr;
      if (compression != ZIO_COMPRESS_OFF) {
        temp.reset(new uint8_t[psize]());
        dest = temp.get();
      } else {
        dest = target.get();
      }
      int rc = dva_gang(bp, d) ? zio_read_gang(pool, bp, dest, psize)
                               : vdev->read(*vdev, bp, static_cast<uint32_t>(psize), offset, dest, d);
      pool.traceText += Format(" [vdev=%d DVA=%d disk_off=$%X Psize=$%x Lsize=$%x error=%d cpfunc=%d]", vdev->id, d,
                               offset + kVdevLabelStartSize, psize, lsize, rc, compression);
      if (rc == 0 && !dva_gang(bp, d) && block_checksum_verify(bp, dest, psize) == 5) {
        if (!unverified) {
          unverified.reset(new uint8_t[psize]);
          std::memcpy(unverified.get(), dest, psize);
          unverifiedOffset = offset + kVdevLabelStartSize;
        }
        result = 5;
        continue;
      }
      if (deviceOffset) *deviceOffset = offset + kVdevLabelStartSize;
      // The logical buffer is made once the physical bytes are read and
      // matched their checksum (or are of a kind the reader cannot check).
      if (rc == 0 && compression != ZIO_COMPRESS_OFF)
        rc = zio_decompress(pool, compression, dest, psize, target.get(), lsize);
      result = rc;
      if (rc == 0) {
        ok = true;
        break;
      }
    }
  }
  if (!ok && unverified) {
    pool.trace("ZFS: no block copy matches its checksum, the first readable one is taken // " + pool.traceText);
    if (deviceOffset) *deviceOffset = unverifiedOffset;
    if (compression == ZIO_COMPRESS_OFF) {
      std::memcpy(target.get(), unverified.get(), psize);
      ok = true;
    } else {
      result = zio_decompress(pool, compression, unverified.get(), psize, target.get(), lsize);
      ok = result == 0;
    }
  }
  if (!ok) {
    pool.trace("ZFS: i/o error - all block copies unavailable // " + pool.traceText);
    zfs_last_error_set("ZFS: i/o error - all block copies unavailable");
    return result != 0 ? result : 5;
  }
  pool.trace("zio_read " + pool.traceText);
  return 0;
}

int zio_read_raw(freebsd_spa_t& pool, const uint8_t* bp, uint8_t* buffer, size_t bufferLength,
                 uint64_t* deviceOffset) {
  TLogicalBuffer target(buffer, bufferLength);
  return zio_read_raw(pool, bp, target, deviceOffset);
}

}  // namespace

int zio_read(freebsd_spa_t& pool, const uint8_t* bp, uint8_t* buffer, size_t bufferLength, uint64_t* deviceOffset) {
  const int rc = zio_read_raw(pool, bp, buffer, bufferLength, deviceOffset);
  if (rc == 0 && bp_big_endian(bp))
    block_byteswap(bp_type(bp), bp_level(bp), buffer, std::min<size_t>(bufferLength, bp_lsize(bp)));
  return rc;
}

int zio_read_alloc(freebsd_spa_t& pool, const uint8_t* bp, std::vector<uint8_t>& out, uint64_t* deviceOffset) {
  out.clear();
  const uint64_t lsize = bp_lsize(bp);
  if (lsize == 0 || lsize > kZfsMaxBlockSize) {
    if (deviceOffset) *deviceOffset = 0;
    zfs_last_error_set(Format("ZFS: block of %d bytes is refused", lsize));
    return 5;
  }
  TLogicalBuffer target(out, static_cast<size_t>(lsize));
  const int rc = zio_read_raw(pool, bp, target, deviceOffset);
  if (rc != 0) return rc;
  target.get();  // made by every read that succeeds; `out` is lsize bytes whatever the path
  if (bp_big_endian(bp)) block_byteswap(bp_type(bp), bp_level(bp), out.data(), out.size());
  return 0;
}

int zio_read_gang(freebsd_spa_t& pool, const uint8_t* bp, uint8_t* buffer, size_t bufferLength) {
  uint8_t copy[kBlkptrSize];
  std::memcpy(copy, bp, kBlkptrSize);
  uint64_t props = Get64(copy + 48);
  bf_set_sb(props, 0, 16, 9, 1, 512);
  bf_set_sb(props, 16, 16, 9, 1, 512);
  bf_set(props, 40, 8, ZIO_CHECKSUM_GANG_HEADER);
  bf_set(props, 32, 7, ZIO_COMPRESS_OFF);
  Put64(copy + 48, props);
  for (int d = 0; d < 3; ++d) {
    uint64_t w1 = Get64(copy + 16 * d + 8);
    bf_set(w1, 63, 1, 0);
    Put64(copy + 16 * d + 8, w1);
  }
  uint8_t header[512];
  if (zio_read_raw(pool, copy, header, sizeof header, nullptr) != 0) return 5;
  // The header is three block pointers; the pieces are put together as
  // written and the whole block is turned round by its reader.
  if (bp_big_endian(bp))
    for (size_t at = 0; at + 8 <= 3 * kBlkptrSize; at += 8) Put64(header + at, bswap64(Get64(header + at)));
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    const uint8_t* child = header + 128 * k;
    if (bp_hole(child)) continue;
    if (pos > bufferLength || zio_read_raw(pool, child, buffer + pos, bufferLength - pos, nullptr) != 0) return 5;
    pos += bp_psize(child);
  }
  return block_checksum_verify(bp, buffer, bufferLength) != 0 ? 5 : 0;
}

int block_checksum_verify(const uint8_t* bp, uint8_t* data, size_t length) {
  const int kind = bp_checksum(bp);
  const size_t size = std::min<size_t>(bp_psize(bp), length);
  if (kind < 0 || kind >= ZIO_CHECKSUM_FUNCTIONS || !kChecksums[kind].func) return 22;
  const TChecksumInfo& info = kChecksums[kind];
  uint64_t expected[4];
  uint64_t actual[4];
  if (info.embedded) {
    if (size < 40) return 5;
    uint8_t* trailer = data + size - 40;
    uint64_t verifier[4];
    if (kind == ZIO_CHECKSUM_GANG_HEADER) {
      verifier[0] = dva_vdev(bp, 0);
      verifier[1] = dva_offset(bp, 0);
      verifier[2] = bp_physical_birth(bp);
      verifier[3] = 0;
    } else if (kind == ZIO_CHECKSUM_LABEL) {
      verifier[0] = dva_offset(bp, 0);
      verifier[1] = verifier[2] = verifier[3] = 0;
    } else {
      for (int i = 0; i < 4; ++i) verifier[i] = bp_word(bp, 12 + i);
    }
    const bool swapped = Get64(trailer) == bswap64(ZEC_MAGIC);
    uint8_t saved[32];
    std::memcpy(saved, trailer + 8, 32);
    for (int i = 0; i < 4; ++i) Put64(trailer + 8 + 8 * i, swapped ? bswap64(verifier[i]) : verifier[i]);
    info.func(data, size, swapped, actual);
    std::memcpy(trailer + 8, saved, 32);
    for (int i = 0; i < 4; ++i) expected[i] = swapped ? bswap64(Get64(saved + 8 * i)) : Get64(saved + 8 * i);
  } else {
    for (int i = 0; i < 4; ++i) expected[i] = bp_word(bp, 12 + i);
    info.func(data, size, bp_big_endian(bp), actual);
  }
  if (std::memcmp(expected, actual, sizeof expected) == 0) return 0;
  zfs_last_error_set("ZFS: read checksum failed");
  return 5;
}

std::string bp_text(const uint8_t* bp) {
  if (!bp) return "<nil>";
  if (bp_hole(bp)) return bp_birth(bp) != 0 ? Format("<hole> birth=$%x", bp_birth(bp)) : std::string("<hole>");
  if (bp_embedded(bp)) return "<emb>";
  std::string text = "<bp>";
  int valid = 0;
  for (int d = 0; d < 3; ++d) valid += dva_valid(bp, d) ? 1 : 0;
  for (int d = 0; d < valid; ++d)
    text += Format("DVA[%d]=<vdev=$%x:off=$%x:asize=$%x> ", d, dva_vdev(bp, d), dva_offset(bp, d), dva_asize(bp, d));
  text += Format("LEVEL=$%x TYPE=$%x LSIZE=$%x PSIZE=$%x COMP=$%x BIRTH=$%X PHYS_BIRTH=$%x ", bp_level(bp),
                 bp_type(bp), bp_lsize(bp), bp_psize(bp), bp_compress(bp), bp_birth(bp), bp_physical_birth(bp));
  return text;
}

// --- the other byte order ------------------------------------------------------

namespace {

enum TSwapKind { kSwapBytes, kSwap16, kSwap32, kSwap64, kSwapZap, kSwapDnode, kSwapObjset, kSwapZnode, kSwapAcl };

// How each object type of the format is turned round (its byte-swap class).
TSwapKind swapKind(uint64_t type) {
  // Types numbered with their class in the low five bits.
  constexpr uint64_t kNewType = 0x80;
  if (type & kNewType) {
    static const TSwapKind kClasses[] = {kSwapBytes, kSwap16,     kSwap32,    kSwap64,  kSwapZap,
                                         kSwapDnode, kSwapObjset, kSwapZnode, kSwapAcl, kSwapAcl};
    const uint64_t c = type & 0x1f;
    return c < std::size(kClasses) ? kClasses[c] : kSwapBytes;
  }
  switch (type) {
    case 1: case 13: case 14: case 15: case 20: case 21: case 22: case 24: case 27: case 28: case 31: case 32:
    case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 45: case 46: case 47: case 48: case 50:
    case 52:
      return kSwapZap;
    case 2: case 4: case 5: case 6: case 7: case 8: case 9: case 12: case 16: case 26: case 30: case 36: case 51:
    case 53:
      return kSwap64;
    case 10:
      return kSwapDnode;
    case 11:
      return kSwapObjset;
    case 17:
      return kSwapZnode;
    case 18: case 33:
      return kSwapAcl;
    default:
      return kSwapBytes;
  }
}

void swap16(uint8_t* p) { Put16(p, __builtin_bswap16(Get16(p))); }
void swap32(uint8_t* p) { Put32(p, __builtin_bswap32(Get32(p))); }
void swap64(uint8_t* p) { Put64(p, bswap64(Get64(p))); }
void swapArray64(uint8_t* p, size_t size) {
  for (size_t at = 0; at + 8 <= size; at += 8) swap64(p + at);
}
// An array of 16-, 32- or 64-bit words; other kinds are left as they are.
void swapWords(TSwapKind kind, uint8_t* p, size_t size) {
  switch (kind) {
    case kSwap16: for (size_t at = 0; at + 2 <= size; at += 2) swap16(p + at); break;
    case kSwap32: for (size_t at = 0; at + 4 <= size; at += 4) swap32(p + at); break;
    case kSwap64: swapArray64(p, size); break;
    default: break;
  }
}

constexpr uint64_t kZbtMicro = (1ull << 63) + 3;
constexpr uint64_t kZbtLeaf = (1ull << 63) + 0;
constexpr size_t kMicroEntry = 64;
constexpr uint8_t kChunkEntry = 252, kChunkArray = 251, kChunkFree = 253;

void swapZap(uint8_t* b, size_t size) {
  if (size < 64) return;
  const uint64_t type = Get64(b);
  if (type == kZbtMicro || type == bswap64(kZbtMicro)) {
    // Header: block type, salt, normalisation flags; entries: value, cd.
    for (size_t at = 0; at < 24; at += 8) swap64(b + at);
    for (size_t at = kMicroEntry; at + kMicroEntry <= size; at += kMicroEntry) {
      swap64(b + at);
      swap32(b + at + 8);
    }
    return;
  }
  if (type != kZbtLeaf && type != bswap64(kZbtLeaf)) {
    // The fat-ZAP header and pointer-table blocks are 64-bit words.
    swapArray64(b, size);
    return;
  }
  const int bs = zfs_log2(size);
  if (bs < 10) return;
  swap64(b);
  swap64(b + 16);
  swap32(b + 24);
  for (size_t at = 28; at < 36; at += 2) swap16(b + at);
  const size_t hashEntries = size_t{1} << (bs - 5);
  for (size_t i = 0; i < hashEntries; ++i) swap16(b + 48 + 2 * i);
  const size_t chunks = (size - 2 * hashEntries) / 24 - 2;
  for (size_t i = 0; i < chunks; ++i) {
    uint8_t* c = b + 48 + 2 * hashEntries + 24 * i;
    switch (c[0]) {
      case kChunkEntry:
        for (size_t at = 2; at < 12; at += 2) swap16(c + at);
        swap32(c + 12);
        swap64(c + 16);
        break;
      case kChunkFree:
      case kChunkArray:
        // An array's bytes are stored big-endian on every machine.
        swap16(c + 22);
        break;
      default:
        break;
    }
  }
}

// The znode of the old layout: 22 words, then the ACL's object (64 bits),
// size (32), version and count (16 each). A short link's target follows as
// plain bytes.
void swapZnode(uint8_t* b, size_t size) {
  if (size < 192) return;
  swapArray64(b, 184);
  swap32(b + 184);
  swap16(b + 188);
  swap16(b + 190);
}

void swapBonus(uint64_t type, uint8_t* b, size_t size);

void swapDnode(uint8_t* d, size_t room) {
  if (d[0] == 0) return;  // a free slot
  const size_t slots = size_t{d[12]} + 1;
  const size_t size = std::min(room, slots * 512);
  const size_t nblkptr = d[3];
  swap16(d + 8);
  swap16(d + 10);
  swap64(d + 16);
  swap64(d + 24);
  if (64 + nblkptr * kBlkptrSize > size) return;
  swapArray64(d + 64, nblkptr * kBlkptrSize);
  const bool spill = (d[7] & 4) != 0;
  const size_t bonusAt = 64 + nblkptr * kBlkptrSize;
  const size_t bonusEnd = size - (spill ? kBlkptrSize : 0);
  if (Get16(d + 10) != 0 && bonusEnd > bonusAt) swapBonus(d[4], d + bonusAt, bonusEnd - bonusAt);
  if (spill) swapArray64(d + size - kBlkptrSize, kBlkptrSize);
}

void swapDnodes(uint8_t* b, size_t size) {
  for (size_t at = 0; at + 512 <= size;) {
    const size_t slots = size_t{b[at + 12]} + 1;
    swapDnode(b + at, size - at);
    at += (b[at] == 0 ? 1 : slots) * 512;
  }
}

void swapObjset(uint8_t* b, size_t size) {
  if (size < 1024) return;
  swapDnode(b, 512);
  swapArray64(b + 512, 192 + 16);  // the intent-log header, type and flags
  for (size_t at : {size_t{1024}, size_t{1536}, size_t{2048}})
    if (size >= at + 512) swapDnode(b + at, 512);
}

void swapBonus(uint64_t type, uint8_t* b, size_t size) {
  const TSwapKind kind = swapKind(type);
  // Other kinds are bytes, or system attributes (their header tells their order).
  if (kind == kSwapZnode)
    swapZnode(b, size);
  else
    swapWords(kind, b, size);
}

}  // namespace

void block_byteswap(uint64_t type, uint64_t level, uint8_t* data, size_t size) {
  if (level > 0) {
    swapArray64(data, size);  // block pointers
    return;
  }
  const TSwapKind kind = swapKind(type);
  switch (kind) {
    case kSwapZap: swapZap(data, size); break;
    case kSwapDnode: swapDnodes(data, size); break;
    case kSwapObjset: swapObjset(data, size); break;
    case kSwapZnode: swapZnode(data, size); break;
    default: swapWords(kind, data, size); break;
  }
}

}  // namespace vantrel::zfs
