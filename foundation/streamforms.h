// Stream forms of the generic containers that scan states keep (vectors of
// numbers, arrays of wide texts and of number arrays), and the little-endian
// number loads and stores they are built from. Counts are uint32; every count
// and length read back is checked against the bytes left in the stream before
// anything is allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/frtypes.h"
#include "foundation/stream.h"

namespace vantrel {

// Stored bytes that contradict themselves: a length or count larger than what is left.
class ECorruptedStreamData : public EReadError {
 public:
  using EReadError::EReadError;
};

// Little-endian numbers; a short read raises EReadError, a short write EWriteError.
void writeLE16(TStream& stream, uint16_t value);
void writeLE32(TStream& stream, uint32_t value);
void writeLE64(TStream& stream, uint64_t value);
uint16_t readLE16(TStream& stream);
uint32_t readLE32(TStream& stream);
uint64_t readLE64(TStream& stream);

// Bytes between the position and the end of the stream.
int64_t streamBytesLeft(TStream& stream);
// Raises (and logs at ERROR) "[<context>] Corrupted scan resume file" when
// count elements of elementSize bytes cannot lie in what is left of the stream.
void checkStreamCount(TStream& stream, uint64_t count, uint64_t elementSize, const char* context);

// A wide text: int32 count of UTF-16 units, then the units; no filler.
void writeWideString(TStream& stream, const std::u16string& text);
std::u16string readWideString(TStream& stream);
int64_t wideStringStreamSize(const std::u16string& text);

void writeUInt64Vector(const TVectorUInt64& vector, TStream& stream);
void readUInt64Vector(TVectorUInt64& vector, TStream& stream);
int64_t uint64VectorStreamSize(const TVectorUInt64& vector);

void writeWordVector(const TVectorWord& vector, TStream& stream);
void readWordVector(TVectorWord& vector, TStream& stream);
int64_t wordVectorStreamSize(const TVectorWord& vector);

void writeWideStringArray(const TWidestringArray& array, TStream& stream);
void readWideStringArray(TWidestringArray& array, TStream& stream);
int64_t wideStringArrayStreamSize(const TWidestringArray& array);

void writeUInt64ArrayOfArray(const TUint64ArrayOfArray& array, TStream& stream);
void readUInt64ArrayOfArray(TUint64ArrayOfArray& array, TStream& stream);
int64_t uint64ArrayOfArrayStreamSize(const TUint64ArrayOfArray& array);

}  // namespace vantrel
