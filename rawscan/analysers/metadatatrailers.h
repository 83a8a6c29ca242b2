// The metadata some programs append behind a picture's own end: Canon's
// recipe data (Digital Photo Professional writes it behind JPEG and CRW
// files), the AXS File Concatenation Protocol block of IPTC writers and
// Photo Mechanic's IPTC record, and the trailer Samsung's cameras write
// behind their JPEGs. Each names its own length, and is taken only when its
// closing bytes point back at where it began.
#pragma once

#include <cstdint>

#include "rawscan/datastreams.h"

namespace vantrel::metadatatrailers {

// One past the last byte of the trailers that follow, one after the other, a
// file beginning at fileStart whose own bytes end before at; at when none
// does. No trailer reaches to bound or beyond (the next file's start or the
// disk's end). The stream's position is left anywhere, its byte order alone.
int64_t endOfTrailers(TComfortDataStream& stream, int64_t fileStart, int64_t at, int64_t bound);

}  // namespace vantrel::metadatatrailers
