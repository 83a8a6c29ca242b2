#include "rawscan/analysers/riffstreamanalyser.h"

#include "foundation/logger.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

// A chunk identifier, list type or form type: 4 bytes taken as text up to the
// first zero byte; empty unless that text has 4 characters.
std::string readFourCC(TComfortDataStream& stream) {
  char b[4];
  if (stream.Read(4, b) != 4) return {};
  std::string s(b, 4);
  const size_t zero = s.find('\0');
  if (zero != std::string::npos) return {};
  return s;
}

bool plainCharacters(const std::string& id) {
  if (id.size() != 4) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TRIFFStreamAnalyser::TRIFFStreamAnalyser() : TStreamAnalyser("TRIFFStreamAnalyser") {
  AddMime("images/riff", "riff", "ico_bmp", "RIFF container");
  AddMime("video/avi", "avi", "ico_avi", "AVI container");
  AddMime("audio/wav", "wav", "ico_audio", "WAV file");
  AddMime("audio/rmid", "mid", "ico_audio", "MIDI file");
  AddMime("image/cdr", "cdr", "ico_bmp", "Corel file");
  AddMime("image/cdt", "cdt", "ico_bmp", "Corel file");
  AddMime("image/cmx", "cmx", "ico_bmp", "Corel file");
  AddMime("image/ani", "ani", "ico_bmp", "Microsoft Animation file");
  AddMime("application/x-pal", "pal", "ico_bmp", "Palette file");
  AddMime("video/mmm", "mmm", "ico_avi", "Macromedia movie");
  AddMime("image/pat", "pat", "ico_bmp", "Corel file");
  AddMime("application/x-dcr", "dcr", "ico_avi", "Shockwave Director file");
  AddMime("application/x-dxr", "dxr", "ico_avi", "Macromedia Protected Movie file");
}

void TRIFFStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "RIFF", 0);
  matcher.AddSignature(index, "RIFX", 0);
}

std::string TRIFFStreamAnalyser::mimeOfForm(const std::string& form) {
  if (form == "AVI ") return "video/avi";
  if (form == "WAVE") return "audio/wav";
  if (form == "RMID") return "audio/rmid";
  const std::string three = form.substr(0, 3);
  if (three == "CDR") return "image/cdr";
  if (three == "CDT") return "image/cdt";
  if (three == "CMX") return "image/cmx";
  if (form == "ACON") return "image/ani";
  if (form == "PAL ") return "application/x-pal";
  if (form == "RMMP") return "video/mmm";
  if (form == "cdr6") return "image/pat";
  if (form == "FGDM") return "application/x-dcr";
  if (form == "MV93") return "application/x-dxr";
  return "riff/riff";
}

bool TRIFFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  if (p < 0 || stream.readByte() != 'R' || stream.readByte() != 'I' || stream.readByte() != 'F') return false;
  const uint8_t v = stream.readByte();
  if (v != 'F' && v != 'X') return false;
  stream.setLittleEndian(v == 'F');
  LogFmt(TLogLevel::DEBUG, "RIFF found, v=$%x ($46=Intel, $49=Motorola)", static_cast<int64_t>(v));
  result.start = p;
  result.analyser = this;
  // 64-bit: a size field near 0xFFFFFFFF must not wrap the end below the start.
  const int64_t riffSize = static_cast<int64_t>(stream.readDWord()) + 8;
  result.stop = p + riffSize - 1;
  const std::string form = readFourCC(stream);
  if (form.size() != 4) {
    stream.setLittleEndian(true);
    return false;
  }
  result.mime = mimeOfForm(form);

  bool error = false;
  bool endReached = false;
  int64_t lastValid = 0;
  walkChunks(stream, result.stop, error, endReached, lastValid);
  // An OpenDML AVI longer than a RIFF chunk holds goes on in "AVIX" RIFF
  // chunks right behind the first, each with its own movie list.
  if (form == "AVI ") {
    while (endReached && !error) {
      const int64_t at = result.stop + 1;
      if (stream.seek(at, TSeekOrigin::soBeginning) != at || readFourCC(stream) != "RIFF") break;
      const int64_t size = static_cast<int64_t>(stream.readDWord()) + 8;
      if (readFourCC(stream) != "AVIX") break;
      endReached = false;
      result.stop = at + size - 1;
      walkChunks(stream, result.stop, error, endReached, lastValid);
    }
  }
  if (error) result.stop = lastValid;
  result.openEnd = !endReached;
  // An AVI's walk steps through every chunk of its movie list; other forms
  // hold their data in a few large chunks whose bytes the walk never sees.
  result.claimedEnd = endReached && form != "AVI ";
  LogFmt(TLogLevel::INFO,
         "Riff parsing finished at filePos=%d, lastvalidPos=%d, RiffSz=%d, startPos=%d, error=%d, endReached=%d, "
         "isMinEnd=%d",
         stream.position() - p, lastValid, riffSize, p, static_cast<int64_t>(error), static_cast<int64_t>(endReached),
         static_cast<int64_t>(result.openEnd));
  stream.setLittleEndian(true);
  return lastValid != 0;
}

void TRIFFStreamAnalyser::walkChunks(TComfortDataStream& stream, int64_t last, bool& error, bool& endReached,
                                     int64_t& lastValid) {
  while (!error && !endReached) {
    const std::string id = readFourCC(stream);
    if (!plainCharacters(id)) {
      error = true;
      break;
    }
    lastValid = stream.position();
    int64_t size = stream.readDWord();
    if (size & 1) ++size;
    if (id == "LIST") {
      lastValid = stream.position();
      if (plainCharacters(readFourCC(stream)))
        lastValid = stream.position();
      else
        error = true;
      continue;
    }
    const int64_t position = stream.position();
    int64_t remaining = last - position;
    if (remaining & 1) ++remaining;
    if (size <= remaining && stream.seek(size, TSeekOrigin::soCurrent) == position + size)
      endReached = stream.position() >= last;
    else
      error = true;
  }
}

}  // namespace vantrel
