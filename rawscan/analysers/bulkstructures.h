// Structure walks behind a few kinds of the bulk signature table: the
// signature alone says little (a tar header, a PDF's "%PDF", an OpenPGP
// packet tag of two bytes), but the format itself says where the file ends.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

class TComfortDataStream;

namespace bulkwalk {

struct TWalkEnd {
  bool valid = false;   // the structure behind the signature holds
  bool closed = false;  // last is the file's exact last byte; else a minimum (0: none)
  int64_t last = 0;
  // last is what a size field in the header says, not walked: the bytes up
  // to it are unchecked, and a confirmed start of another file among them
  // ends this one there.
  bool claimed = false;
  // When above the start: last is a minimum taken on the word of the last
  // structure before it (a member whose size no header behind it confirms);
  // the bytes from here on are looked at again for starts, and a confirmed
  // start among them ends the file there.
  int64_t claimedFrom = 0;
};

// A tar archive (POSIX or GNU): member headers with good checksums, each
// followed by its data, to the two zero blocks that end the archive and the
// zero padding of its last record.
TWalkEnd walkTar(TComfortDataStream& stream, int64_t start, int64_t reach);
// A PDF document: its last "%%EOF" line, following incremental updates and
// the tail of a linearized file, and never past the next "%PDF-" header. The
// end is only claimed when the last trailer's cross-reference offset does not
// land on a cross-reference section: the document is not in one piece there.
TWalkEnd walkPdf(TComfortDataStream& stream, int64_t start, int64_t reach);
// An OpenPGP key ring: a public or secret key packet followed by further
// packets of the kinds a key ring holds.
TWalkEnd walkKeyRing(TComfortDataStream& stream, int64_t start, int64_t reach);

// A "compress" (.Z) stream: its header and first LZW codes; no end (the
// format has none), only whether the codes are LZW's.
TWalkEnd walkCompress(TComfortDataStream& stream, int64_t start);

// Files whose header gives their end: an AU file's data offset and size, a
// VOC file's block chain to its terminator, a cabinet's size field, a MIDI
// file's track chunks as many as its header counts. Valid and
// closed only when that end holds; otherwise the row counts as its signature
// alone says. The AU and cabinet ends are sizes the header states over bytes
// nothing checks (a file system may have put the rest of the file
// elsewhere): claimed ones.
TWalkEnd walkAu(TComfortDataStream& stream, int64_t start);
TWalkEnd walkVoc(TComfortDataStream& stream, int64_t start);
TWalkEnd walkCab(TComfortDataStream& stream, int64_t start);
TWalkEnd walkMidi(TComfortDataStream& stream, int64_t start);
// An EPS with previews (C5 D0 D3 C6): the end of its last section. A text EPS
// gives none. Not a claimed end: a preview is a picture file of its own, whose
// start may lie on a sector boundary and must not end the EPS.
TWalkEnd walkDosEps(TComfortDataStream& stream, int64_t start);
// A placeable Windows metafile: its records from the metafile's header to
// the end record. A file whose records do not lead there gives none.
TWalkEnd walkWmf(TComfortDataStream& stream, int64_t start);
// A Type 1 font in segments (PFB): its segments to the end segment. A chain
// that breaks, or runs past the disk's end, gives none.
TWalkEnd walkPfb(TComfortDataStream& stream, int64_t start);
// A compiled help file (CHM): the size its header section 0 states, with the
// header and its directory checked; a claimed end.
TWalkEnd walkChm(TComfortDataStream& stream, int64_t start);
bool hasEnd(const std::string& mime);
TWalkEnd walkEnd(const std::string& mime, TComfortDataStream& stream, int64_t start);

// Whether the bulk row of this MIME type has a walk above.
bool hasWalk(const std::string& mime);
TWalkEnd walk(const std::string& mime, TComfortDataStream& stream, int64_t start, int64_t reach);

// A signature too weak to tell a file from chance bytes in compressed or
// zero-filled data: at most five bytes of which fewer than four are other
// than 0x00 and 0xFF, or fewer than two such bytes however long it is.
bool weakSignature(const std::string& sig1, const std::string& sig2);

}  // namespace bulkwalk

}  // namespace vantrel
