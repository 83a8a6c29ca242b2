#include "rawscan/analysers/qtstreamanalyser.h"

#include <algorithm>
#include <initializer_list>

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

struct TBrandRow {
  const char* mime;
  const char* ext;
  const char* icon;
  std::initializer_list<const char*> brands;
};

const TBrandRow kBrandRows[] = {
    {"video/quicktime", "mov", "ico_video", {"mqt ", "qt  "}},
    {"image/jp2", "jp2", "ico_image", {"jp2 "}},
    {"image/jpm", "jpm", "ico_image", {"jpm "}},
    {"image/jpx", "jpx", "ico_image", {"jpx "}},
    {"video/skm", "skm", "ico_video", {"k3g1"}},
    {"video/mj2", "mj2", "ico_video", {"mj2s", "mjp2"}},
    {"video/mp4",
     "mp4",
     "ico_video",
     // isoN: the versions of the ISO base media format (ffmpeg's fragmented
     // DASH and CMAF files carry iso5 and iso6), dash: DASH segments.
     {"iso2", "iso3", "iso4", "iso5", "iso6", "iso7", "iso8", "iso9", "dash", "isom", "avc1", "drc1", "mmp4", "mp21", "mp41", "mp42", "mp71", "msnv", "ndas", "ndsc", "ndsh", "ndsm",
      "ndsp", "ndss", "ndxc", "ndxh", "ndxp", "ndxs"}},
    {"image/maf", "maf", "ico_image", {"mppi"}},
    {"video/f4v", "f4v", "ico_video", {"f4v "}},
    {"video/f4p", "f4p", "ico_video", {"f4p "}},
    {"audio/f4a", "f4a", "ico_audio", {"f4a "}},
    {"audio/f4b", "f4b", "ico_audio", {"f4b "}},
    {"video/m4v", "m4v", "ico_video", {"m4v ", "m4vh", "m4vp"}},
    {"audio/m4p", "m4p", "ico_audio", {"m4p "}},
    {"audio/m4a", "m4a", "ico_audio", {"m4a "}},
    {"audio/m4b", "m4b", "ico_audio", {"m4b "}},
    {"video/3gpp", "3gp", "ico_video", {"3ge6", "3ge7", "3gg6", "3gp4", "3gp5", "3gp6", "3gs7"}},
    {"video/3gpp2", "3g2", "ico_video", {"3g2a", "3g2b", "3g2c", "kddi"}},
};

const std::string kJP2Signature("jP  ", 4);

bool lower(char c) { return c >= 'a' && c <= 'z'; }

bool boxTypeAllowed(const std::string& t) {
  if (t == kJP2Signature || t == "ID32") return true;
  return lower(t[0]) && (lower(t[1]) || t[1] == '7') && (lower(t[2]) || t[2] == '2' || t[2] == '6') &&
         (lower(t[3]) || t[3] == ' ' || t[3] == '2' || t[3] == '4' || t[3] == 'D');
}

std::string shown(std::string t) {
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return t;
}

// Where a JPEG 2000 codestream starting at start ends: its markers are
// walked, tile-parts skipped by their own length, up to the end-of-codestream
// marker (complete). A codestream cut short ends with its last whole marker
// segment or tile-part, and nothing vouches for that end. end is 0 when the
// data is no codestream, a tile-part runs to the end marker without a length,
// or a length points past the disk (or past limit, the end of the box that
// holds it): then the end is unknown.
struct TCodestreamEnd {
  int64_t end = 0;
  bool complete = false;
};

TCodestreamEnd codestreamEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
  const int64_t size = std::min(stream.size(), limit);
  if (size - start < 2 || stream.seek(start, TSeekOrigin::soBeginning) != start) return {};
  if (stream.readWord() != 0xFF4F) return {};
  int64_t q = start + 2;
  while (size - q >= 2) {
    stream.seek(q, TSeekOrigin::soBeginning);
    const uint16_t marker = stream.readWord();
    if (marker == 0xFFD9) return {q + 2, true};
    if (marker < 0xFF30) return {q};  // no marker: the codestream was cut before it
    if (marker <= 0xFF3F) {           // markers without a segment
      q += 2;
      continue;
    }
    if (size - q < 4) return {q};
    const uint16_t length = stream.readWord();
    if (length < 2) return {q};
    int64_t next = q + 2 + length;
    if (marker == 0xFF90) {
      if (length != 10) return {q};
      stream.readWord();  // tile index
      const uint32_t tilePartLength = stream.readDWord();
      if (tilePartLength == 0) return {};
      if (tilePartLength < 14) return {q};
      next = q + static_cast<int64_t>(tilePartLength);
    }
    if (next > size) return {};
    q = next;
  }
  return {q};
}

}  // namespace

TQTStreamAnalyser::TQTStreamAnalyser() : TStreamAnalyser("TQTStreamAnalyser") {
  for (const TBrandRow& row : kBrandRows) {
    for (const char* b : row.brands) brands[b] = row.mime;
    AddMime(row.mime, row.ext, row.icon, std::string("QT container: ") + row.ext);
  }
}

void TQTStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  for (const char* t : {"ftyp", "mdat", "moov", "skip"}) matcher.AddSignature(index, t, 4);
  matcher.AddSignature(index, kJP2Signature, 4);
}

bool TQTStreamAnalyser::boxStep(TComfortDataStream& stream) {
  if (lastBoxEnds) return false;
  const int64_t p = stream.position();
  const uint32_t sizeField = stream.readDWord();
  std::string type;
  stream.readString(4, type);
  if (type.size() != 4) return false;
  uint64_t boxSize = sizeField;
  int64_t headerSize = 8;
  if (sizeField == 1) {
    boxSize = stream.readQWord();
    headerSize = 16;
  }
  // The type is whatever four bytes stand there (a "%" among them too): an
  // argument of the line, never its format.
  if (boxFound) logFmt(TLogLevel::DEBUG, "Box[%s]", shown(type));
  if (!boxTypeAllowed(type)) return false;
  // A second file type box begins the next file; in JPEG 2000 it follows the
  // signature box, which only ever opens a file.
  if (boxFound && type == "ftyp" && lastBoxType != kJP2Signature) return false;
  if (boxFound && type == kJP2Signature) return false;
  if (!boxFound) {
    if (type != "ftyp" && type != "mdat" && type != "skip" && type != "moov" && type != kJP2Signature) return false;
    log(TLogLevel::DEBUG, "------------------------------");
  }
  // A size below its own header would step back or stand still: no box.
  if (boxSize != 0 && boxSize < static_cast<uint64_t>(headerSize)) return false;
  log(TLogLevel::DEBUG, "BoxType : " + shown(type) + " (size = " + std::to_string(sizeField) + " )");
  if (type == "uuid") stream.seek(16, TSeekOrigin::soCurrent);
  if (type == "ftyp") {
    std::string brand;
    stream.readString(4, brand);
    if (brand.size() != 4) return false;
    for (char& c : brand)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto it = brands.find(brand);
    if (it != brands.end()) currentMime = it->second;
    logFmt(TLogLevel::DEBUG, "FTYPType : %s / %s", shown(brand), currentMime);
  }
  boxFound = true;
  // A JPEG 2000 codestream box of size 0, the usual last box of a JP2 file,
  // ends where its codestream does.
  if (boxSize == 0 && type == "jp2c") {
    const TCodestreamEnd codestream = codestreamEnd(stream, p + headerSize, stream.size());
    const int64_t end = codestream.end;
    if (end > 0 && stream.seek(end, TSeekOrigin::soBeginning) == end) {
      lastBoxType = type;
      lastBoxData = p + headerSize;
      lastBoxChecked = codestream.complete;
      lastBoxEnds = true;
      return true;
    }
  }
  // Beyond the disk: the seek would be refused anyway; no sum may wrap.
  if (boxSize == 0 || boxSize > static_cast<uint64_t>(stream.size() - p)) {
    boxRunsOn = true;
    return false;
  }
  const int64_t next = p + static_cast<int64_t>(boxSize);
  // A codestream that ends with its end marker right at the box's end is the
  // one sound box whose size its own bytes confirm.
  bool checked = false;
  if (type == "jp2c") {
    const TCodestreamEnd codestream = codestreamEnd(stream, p + headerSize, next);
    checked = codestream.complete && codestream.end == next;
  }
  if (stream.seek(next, TSeekOrigin::soBeginning) != next) return false;
  lastBoxType = type;
  lastBoxData = p + headerSize;
  lastBoxChecked = checked;
  return true;
}

bool TQTStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  boxFound = false;
  const int64_t s = stream.position();
  currentMime = "video/quicktime";
  if (s < 0) return false;
  lastBoxType.clear();
  lastBoxData = 0;
  lastBoxChecked = false;
  boxRunsOn = false;
  lastBoxEnds = false;
  stream.setLittleEndian(false);
  int64_t end = s;
  while (boxStep(stream)) end = stream.position();
  stream.setLittleEndian(true);
  if (!boxFound) return false;
  result.mime = currentMime;
  result.start = s;
  result.stop = 0;
  result.openEnd = true;
  if (end > s && !boxRunsOn) {
    result.stop = endWithin(s, end - s);
    result.openEnd = result.stop == 0;
    // Media data and free space are never looked into: a box of either at
    // the end only claims its bytes, and a file written over them (a movie
    // cut inside its padding, as cameras reserve it behind the header) must
    // still be found there.
    result.claimedEnd = !result.openEnd && (lastBoxType == "mdat" || lastBoxType == "free" || lastBoxType == "skip");
    // Any other last box ends the file on the word of its size alone: in a
    // file cut short that size runs over the files written after the cut,
    // so a start found among its bytes ends the file there. A codestream
    // walked to its end marker needs no such doubt.
    if (!result.openEnd && !result.claimedEnd && !lastBoxChecked && lastBoxData > s) result.claimedFrom = lastBoxData;
  }
  result.analyser = this;
  log(TLogLevel::DEBUG, "mimeType: " + currentMime);
  return true;
}

}  // namespace vantrel
