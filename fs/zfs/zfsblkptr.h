// ZFS block pointers (128 bytes) and the reading of the block behind one:
// embedded data, the first readable copy of up to three DVAs, gang blocks,
// decompression; and the checksums the reader can verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/zfs/zfspool.h"

namespace vantrel::zfs {

inline constexpr size_t kBlkptrSize = 128;
inline constexpr size_t BPE_PAYLOAD_SIZE = 112;
// Two front labels and the boot area precede every DVA offset.
inline constexpr uint64_t kVdevLabelStartSize = 0x400000;
// The largest block the reader accepts.
inline constexpr uint64_t kZfsMaxBlockSize = 16u << 20;
inline constexpr uint64_t ZEC_MAGIC = 0x0210DA7AB10C7A11ull;

enum : int {
  ZIO_CHECKSUM_INHERIT = 0,
  ZIO_CHECKSUM_ON = 1,
  ZIO_CHECKSUM_OFF = 2,
  ZIO_CHECKSUM_LABEL = 3,
  ZIO_CHECKSUM_GANG_HEADER = 4,
  ZIO_CHECKSUM_ZILOG = 5,
  ZIO_CHECKSUM_FLETCHER_2 = 6,
  ZIO_CHECKSUM_FLETCHER_4 = 7,
  ZIO_CHECKSUM_SHA256 = 8,
  ZIO_CHECKSUM_ZILOG2 = 9,
  ZIO_CHECKSUM_FUNCTIONS = 10,
};

// Fields of a raw block pointer (little-endian words).
inline uint64_t bp_word(const uint8_t* bp, int i) { return Get64(bp + 8 * i); }
inline uint64_t bp_props(const uint8_t* bp) { return bp_word(bp, 6); }
inline uint64_t dva_asize(const uint8_t* bp, int d) { return bf_get_sb(bp_word(bp, 2 * d), 0, 24, 9, 0); }
inline uint64_t dva_vdev(const uint8_t* bp, int d) { return bf_get(bp_word(bp, 2 * d), 32, 32); }
inline uint64_t dva_offset(const uint8_t* bp, int d) { return bf_get_sb(bp_word(bp, 2 * d + 1), 0, 63, 9, 0); }
inline bool dva_gang(const uint8_t* bp, int d) { return bf_get(bp_word(bp, 2 * d + 1), 63, 1) != 0; }
inline bool dva_empty(const uint8_t* bp, int d) { return bp_word(bp, 2 * d) == 0 && bp_word(bp, 2 * d + 1) == 0; }
inline bool dva_valid(const uint8_t* bp, int d) { return dva_asize(bp, d) != 0; }
inline bool bp_embedded(const uint8_t* bp) { return bf_get(bp_props(bp), 39, 1) != 0; }
inline uint64_t bpe_etype(const uint8_t* bp) { return bf_get(bp_props(bp), 40, 8); }
inline uint64_t bpe_lsize(const uint8_t* bp) { return bf_get_sb(bp_props(bp), 0, 25, 0, 1); }
inline uint64_t bpe_psize(const uint8_t* bp) { return bf_get_sb(bp_props(bp), 25, 7, 0, 1); }
inline uint64_t bp_lsize(const uint8_t* bp) {
  if (bp_embedded(bp)) return bpe_etype(bp) == 0 ? bpe_lsize(bp) : 0;
  return bf_get_sb(bp_props(bp), 0, 16, 9, 1);
}
inline uint64_t bp_psize(const uint8_t* bp) { return bp_embedded(bp) ? 0 : bf_get_sb(bp_props(bp), 16, 16, 9, 1); }
inline int bp_compress(const uint8_t* bp) { return static_cast<int>(bf_get(bp_props(bp), 32, 7)); }
inline int bp_checksum(const uint8_t* bp) {
  return bp_embedded(bp) ? ZIO_CHECKSUM_OFF : static_cast<int>(bf_get(bp_props(bp), 40, 8));
}
inline uint64_t bp_type(const uint8_t* bp) { return bf_get(bp_props(bp), 48, 8); }
inline uint64_t bp_level(const uint8_t* bp) { return bf_get(bp_props(bp), 56, 5); }
inline uint64_t bp_birth(const uint8_t* bp) { return bp_word(bp, 10); }
inline uint64_t bp_physical_birth(const uint8_t* bp) {
  return bp_word(bp, 9) != 0 ? bp_word(bp, 9) : bp_birth(bp);
}
// The block was written by a big-endian machine (a SPARC host): its
// structures are in the other byte order.
inline bool bp_big_endian(const uint8_t* bp) { return bf_get(bp_props(bp), 63, 1) == 0; }
inline bool bp_hole(const uint8_t* bp) { return !bp_embedded(bp) && dva_empty(bp, 0); }
// The payload of an embedded pointer: every word but the properties and the
// birth word, in order; at most BPE_PAYLOAD_SIZE bytes.
void bpe_payload(const uint8_t* bp, uint8_t* out, size_t length);

// The logical bytes of the block into buffer (bufferLength bytes); 0, 5 or
// another reader code, -1 on a failed consistency test. deviceOffset gets the
// device offset of the last copy tried. A block larger than the buffer is
// refused (5).
int zio_read(freebsd_spa_t& pool, const uint8_t* bp, uint8_t* buffer, size_t bufferLength,
             uint64_t* deviceOffset = nullptr);
// zio_read into `out`, made bp_lsize bytes long (zero-filled first) only once
// a copy of the block has read, and after its checksum where the reader can
// compute it: a pointer that claims a large block none of whose copies can
// be read makes no buffer of that size. A logical size of 0 or above
// kZfsMaxBlockSize is refused (5).
int zio_read_alloc(freebsd_spa_t& pool, const uint8_t* bp, std::vector<uint8_t>& out,
                   uint64_t* deviceOffset = nullptr);
// Brings the structures of a block of the given object type and level,
// written in the other byte order, into this machine's order, as the ZFS
// on-disk format defines each type; file contents stay as they are.
void block_byteswap(uint64_t type, uint64_t level, uint8_t* data, size_t size);
int zio_read_gang(freebsd_spa_t& pool, const uint8_t* bp, uint8_t* buffer, size_t bufferLength);
// 0 when the checksum of data (the pointer's physical size) matches, 5 when
// not, 22 for a kind the reader cannot compute.
int block_checksum_verify(const uint8_t* bp, uint8_t* data, size_t length);
int zio_decompress(freebsd_spa_t& pool, int compression, const uint8_t* src, size_t srcLen, uint8_t* dst,
                   size_t dstLen);
// One line describing a pointer ("<nil>" for none).
std::string bp_text(const uint8_t* bp);

// Fletcher checksums as ZFS defines them; `swapped` reads big-endian words.
void fletcher_2(const uint8_t* data, size_t length, bool swapped, uint64_t out[4]);
void fletcher_4(const uint8_t* data, size_t length, bool swapped, uint64_t out[4]);

}  // namespace vantrel::zfs
