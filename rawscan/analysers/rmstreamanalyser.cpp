#include "rawscan/analysers/rmstreamanalyser.h"

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {
// A chunk header: identifier and size.
constexpr uint32_t kChunkHeader = 8;
}

TRMStreamAnalyser::TRMStreamAnalyser() : TStreamAnalyser("TRMStreamAnalyser") {
  AddMime("audio/x-rm", "rm", "ico_audio", "Realmedia audio");
}

void TRMStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, ".RMF", 0);
  matcher.AddSignature(index, std::string(".ra\xFD\x00\x03", 6), 0);
  matcher.AddSignature(index, std::string(".ra\xFD\x00\x04", 6), 0);
}

bool TRMStreamAnalyser::headerTest(TComfortDataStream& stream) {
  switch (kind) {
    case 1: {
      if (!stream.matchString(std::string(".ra\xFD", 4)) || stream.readWord() != 3) return false;
      headerSize = static_cast<uint32_t>(stream.readWord()) + 8;
      const int64_t target = stream.position() + 10;
      if (stream.seek(10, TSeekOrigin::soCurrent) != target) return false;
      dataSize = stream.readDWord();
      return true;
    }
    case 2:
      if (!stream.matchString(std::string(".ra\xFD", 4)) || stream.readWord() != 4 || stream.readWord() != 0)
        return false;
      if (!stream.matchString(".ra4")) return false;
      stream.readWord();
      return true;
    case 3: {
      if (!stream.matchString(".RMF")) return false;
      headerSize = stream.readDWord();
      if (headerSize != 16 && headerSize != 18) return false;
      stream.readWord();
      if (headerSize == 16)
        stream.readWord();
      else
        stream.readDWord();
      stream.readDWord();
      return true;
    }
    default:
      return false;
  }
}

bool TRMStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  kind = 0;
  headerSize = 0;
  dataSize = 0;
  if (s < 0 || stream.readByte() != '.') return false;
  const uint8_t second = stream.readByte();
  if (second == 'r') {
    if (stream.readByte() != 'a' || stream.readByte() != 0xFD || stream.readByte() != 0) return false;
    const uint8_t version = stream.readByte();
    if (version == 3)
      kind = 1;
    else if (version == 4)
      kind = 2;
    else
      return false;
  } else if (second == 'R') {
    if (stream.readByte() != 'M' || stream.readByte() != 'F') return false;
    kind = 3;
  } else {
    return false;
  }
  stream.seek(s, TSeekOrigin::soBeginning);
  stream.setLittleEndian(false);
  if (!headerTest(stream)) {
    stream.setLittleEndian(true);
    return false;
  }
  // Where the last chunk walked begins its data (0: none walked).
  int64_t lastChunkData = 0;
  if (kind == 3) {
    for (;;) {
      std::string id;
      stream.readString(4, id);
      if (id.size() != 4) break;
      chunkId = id;
      if (id != "PROP" && id != "MDPR" && id != "CONT" && id != "DATA" && id != "INDX") break;
      const uint32_t size = stream.readDWord();
      // A size below the chunk's own header would step back into it.
      if (size < kChunkHeader) break;
      dataSize += size;
      lastChunkData = stream.position();
      const int64_t target = lastChunkData + size - kChunkHeader;
      if (stream.seek(size - kChunkHeader, TSeekOrigin::soCurrent) != target) break;
    }
  }
  stream.setLittleEndian(true);
  result.mime = "audio/x-rm";
  result.start = s;
  result.analyser = this;
  if (dataSize > 0) {
    result.openEnd = false;
    result.stop = s + headerSize + dataSize - 1;
    // No chunk behind the last one vouches for its size (ffmpeg states its
    // data chunk 10 bytes longer than it writes): a file written over the
    // tail may begin inside it.
    if (lastChunkData > s) result.claimedFrom = lastChunkData;
  } else {
    result.stop = 0;
    result.openEnd = true;
  }
  log(TLogLevel::DEBUG, "mimeType: audio/x-rm");
  return true;
}

}  // namespace vantrel
