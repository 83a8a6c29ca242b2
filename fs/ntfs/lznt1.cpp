#include "fs/ntfs/lznt1.h"

#include <cstring>

#include "foundation/logger.h"
#include "foundation/bytes.h"

namespace vantrel {

namespace {

constexpr uint32_t kChunkSize = 4096;

bool fail(const char* text) {
  LogFmt(TLogLevel::DEBUG, "%s", text);
  return false;
}

}  // namespace

bool DecompressBufLZ77(const uint8_t* source, uint8_t* target, uint32_t unitLength, uint32_t& produced,
                       uint32_t targetSize) {
  produced = 0;
  if (!source || !target) return false;
  uint32_t src = 0;        // position in the source
  uint32_t chunkOut = 0;   // start of the current chunk's output in the target
  for (;;) {
    // A unit filled to its last byte has no room left for an end marker.
    if (static_cast<uint64_t>(src) + 2 > unitLength) return true;
    const uint16_t header = Get16(source + src);
    src += 2;
    if ((header & 0x0FFF) == 0) return true;
    const uint64_t last = static_cast<uint64_t>(src) + (header & 0x0FFF);
    // The chunk's last byte must lie inside the unit.
    if (last >= unitLength) return fail("DecompressBufLZ77: Error 6");

    if ((header & 0x8000) == 0) {
      // A stored chunk is always a full 4096 bytes, whatever its length says.
      if (static_cast<uint64_t>(chunkOut) + kChunkSize > targetSize) return false;
      if (static_cast<uint64_t>(src) + kChunkSize > unitLength) return false;
      std::memcpy(target + chunkOut, source + src, kChunkSize);
      src += kChunkSize;
      chunkOut += kChunkSize;
      produced += kChunkSize;
      if (produced < unitLength) continue;
      return true;
    }

    uint32_t i = 0;  // bytes of this chunk's output so far
    uint32_t flags = 0;
    int flagBits = 0;
    while (src <= last) {
      if (flagBits == 0) {
        flags = source[src++];
        flagBits = 8;
        // A flag byte may close a chunk with nothing after it: the kernel's
        // ntfs3 writes one when the chunk's last item is the eighth of its group.
        if (src > last) break;
      }
      if (i >= kChunkSize) return fail("DecompressBufLZ77: Error 1");
      if (flags & 1) {
        if (static_cast<uint64_t>(src) + 1 > last) break;  // a token cut by the chunk's end
        const uint16_t token = Get16(source + src);
        src += 2;
        if (i == 0) return fail("DecompressBufLZ77: Error 2");
        uint32_t shift = 12;
        uint32_t mask = 0x0FFF;
        for (uint32_t k = i - 1; k >= 16; k >>= 1) {
          mask >>= 1;
          --shift;
        }
        const uint32_t displacement = token >> shift;
        const uint32_t length = (token & mask) + 3;
        // A reference reaches only into this chunk's own output.
        if (displacement + 1 > i) return fail("DecompressBufLZ77: Error 2");
        if (static_cast<uint64_t>(chunkOut) + i + length > targetSize) return fail("DecompressBufLZ77: Error 3");
        uint8_t* out = target + chunkOut;
        for (uint32_t n = 0; n < length; ++n) {
          out[i] = out[i - displacement - 1];
          ++i;
          if (++produced == unitLength) return true;
        }
      } else {
        if (static_cast<uint64_t>(chunkOut) + i >= targetSize) return fail("DecompressBufLZ77: Error 4");
        target[chunkOut + i] = source[src++];
        ++i;
        if (++produced == unitLength) return true;
      }
      flags >>= 1;
      --flagBits;
    }
    chunkOut += i;
    if (chunkOut > targetSize) return fail("DecompressBufLZ77: Error 5");
    src = static_cast<uint32_t>(last + 1);
  }
}

}  // namespace vantrel
