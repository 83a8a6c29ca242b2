#include "rawscan/analysers/m2tsstreamanalyser.h"

#include <string>
#include <vector>

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

TM2TSStreamAnalyser::TM2TSStreamAnalyser() : TStreamAnalyser("TM2TSStreamAnalyser") {
  AddMime("video/m2ts", "m2ts", "ico_video", "AVCHD video container (M2TS)");
}

void TM2TSStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  const std::vector<std::string> sync(4, std::string("\x47", 1));
  // A plain transport stream starts with its sync byte; an AVCHD packet has a
  // 4-byte time code before it.
  matcher.AddSignature(index, sync, {0, 188, 376, 564});
  matcher.AddSignature(index, sync, {4, 196, 388, 580});
}

bool TM2TSStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  std::string window;
  if (s < 0) return false;
  stream.readString(kWindow, window);
  if (window.size() < kWindow) return false;
  int64_t offsets[4];
  int count = 0;
  int64_t packet = 0;
  for (int64_t i = 0; i < kWindow && count < 4; ++i) {
    if (static_cast<uint8_t>(window[static_cast<size_t>(i)]) != 0x47) continue;
    if (count > 0) {
      const int64_t d = i - offsets[count - 1];
      if (d != 188 && d != 192) return false;
      packet = d;
    }
    offsets[count++] = i;
  }
  if (count < 4) return false;
  const int64_t syncAt = s + offsets[0];
  // A 192-byte packet begins with its time code, 4 bytes before the sync
  // byte: the file starts with the first one (when it lies in the window) and
  // ends before the time code of the first packet that is missing.
  const int64_t lead = packet == 192 ? 4 : 0;
  result.mime = "video/m2ts";
  result.start = offsets[0] >= lead ? syncAt - lead : syncAt;
  result.openEnd = false;
  result.stop = 0;
  result.analyser = this;
  logFmt(TLogLevel::DEBUG, "beginning m2ts stream check at %lld", result.start);
  stream.setLittleEndian(false);
  stream.seek(syncAt, TSeekOrigin::soBeginning);
  for (;;) {
    const int64_t p = stream.position();
    if (stream.readByte() != 0x47) {
      result.stop = p - lead - 1;
      // Nothing behind the last packet vouches for its length: a file
      // written over the stream's tail may begin inside it, at a sector the
      // packet only seems to run over.
      const int64_t lastPacket = p - packet - lead;
      if (lastPacket > result.start) result.claimedFrom = lastPacket;
      logFmt(TLogLevel::DEBUG, "m2ts stream end at %lld", result.stop);
      break;
    }
    const int64_t next = p + packet;
    if (stream.seek(packet - 1, TSeekOrigin::soCurrent) != next) break;
  }
  stream.setLittleEndian(true);
  return true;
}

}  // namespace vantrel
