// RIFF and RIFX chunk containers (AVI, WAVE, MIDI, CorelDRAW, animated
// cursors, palettes, Director movies). The kind comes from the form type; the
// chunk list is walked to see how far the file is intact: a file intact up to
// its declared size ends exactly there, a damaged one is at least as long as
// its last good chunk header and runs on to the next detected start. An
// OpenDML AVI takes in the "AVIX" RIFF chunks behind its first.
#pragma once

#include <string>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TRIFFStreamAnalyser : public TStreamAnalyser {
 public:
  TRIFFStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;
  bool finishResult(TComfortDataStream& stream, TAnalyseResult& result) override { return true; }

  // The MIME type of a form type; "riff/riff" (not registered, so the block
  // goes on to the next candidate) for a form this analyser does not know.
  static std::string mimeOfForm(const std::string& form);

 private:
  // Walks the chunks from the stream's position to last, the RIFF chunk's
  // last byte: endReached when they end there, error (lastValid the last good
  // place) when one does not fit.
  void walkChunks(TComfortDataStream& stream, int64_t last, bool& error, bool& endReached, int64_t& lastValid);
};

}  // namespace vantrel
