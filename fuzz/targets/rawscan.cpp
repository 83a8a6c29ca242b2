// The raw signature scan over arbitrary bytes: every format analyser's
// detection and end finding (JPEG, ZIP, the audio and video containers, the
// ADTS analyser that the matcher never names), first straight on a stream
// over the input, then
// through a whole raw scan of the engine (the first input byte, odd, switches
// the signature matcher off, so every analyser tries every block). Every file
// the scan found is then read.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/cacheddisk.h"
#include "engine/volumes.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"
#include "rawscan/analysers/aacstreamanalyser.h"
#include "rawscan/analysers/asfstreamanalyser.h"
#include "rawscan/analysers/flvstreamanalyser.h"
#include "rawscan/analysers/iffstreamanalyser.h"
#include "rawscan/analysers/jpegstreamanalyser.h"
#include "rawscan/analysers/m2tsstreamanalyser.h"
#include "rawscan/analysers/mp3streamanalyser.h"
#include "rawscan/analysers/mpegstreamanalyser.h"
#include "rawscan/analysers/mxfstreamanalyser.h"
#include "rawscan/analysers/oggstreamanalyser.h"
#include "rawscan/analysers/qtstreamanalyser.h"
#include "rawscan/analysers/riffstreamanalyser.h"
#include "rawscan/analysers/rmstreamanalyser.h"
#include "rawscan/analysers/swfstreamanalyser.h"
#include "rawscan/analysers/zipstreamanalyser.h"
#include "rawscan/datastreams.h"
#include "rawscan/rawanalyser.h"

using namespace vantrel;

namespace {

void detectAt(TStreamAnalyser& analyser, TComfortDataStream& stream, int64_t offset) {
  if (stream.seek(offset, TSeekOrigin::soBeginning) != offset) return;
  TAnalyseResult result;
  if (!analyser.detect(stream, result)) return;
  if (result.stop == 0) result.stop = stream.size() - 1;
  stream.seek(result.start, TSeekOrigin::soBeginning);
  analyser.finishResult(stream, result);
  stream.setLittleEndian(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = [] {
    fuzz::registerReaders();
    raw::registerFS();
    return true;
  }();
  (void)registered;
  if (size < 1) return 0;
  const bool withoutMatcher = (data[0] & 1) != 0;
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data + 1, size - 1);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.setWhole(true);
  if (!disk.open(false)) return 0;
  {
    TCachedDisk cache(&disk, 65536, 4096);
    if (cache.open(false)) {
      TDiskDataStream inner(cache);
      TComfortDataStream stream(inner);
      std::vector<std::unique_ptr<TStreamAnalyser>> analysers;
      analysers.push_back(std::make_unique<TJPEGStreamAnalyser>());
      analysers.push_back(std::make_unique<TZipStreamAnalyser>());
      analysers.push_back(std::make_unique<TRIFFStreamAnalyser>());
      analysers.push_back(std::make_unique<TIFFStreamAnalyser>());
      analysers.push_back(std::make_unique<TMP3StreamAnalyser>());
      analysers.push_back(std::make_unique<TAACStreamAnalyser>());
      analysers.push_back(std::make_unique<TOGGStreamAnalyser>());
      analysers.push_back(std::make_unique<TQTStreamAnalyser>());
      analysers.push_back(std::make_unique<TM2TSStreamAnalyser>());
      analysers.push_back(std::make_unique<TASFStreamAnalyser>());
      analysers.push_back(std::make_unique<TSWFStreamAnalyser>());
      analysers.push_back(std::make_unique<TFLVStreamAnalyser>());
      analysers.push_back(std::make_unique<TRMStreamAnalyser>());
      analysers.push_back(std::make_unique<TMXFStreamAnalyser>());
      for (bool concatenate : {false, true}) {
        auto mpeg = std::make_unique<TMPEGStreamAnalyser>();
        mpeg->concatenate = concatenate;
        analysers.push_back(std::move(mpeg));
      }
      for (int64_t at = 0; at < stream.size() && at < 8 * 512; at += 512)
        for (auto& a : analysers) detectAt(*a, stream, at);
      cache.close();
    }
  }
  {
    TRecovery& engine = fuzz::readAheadEngine();
    engine.setDisk(&disk);
    engine.FAvailableFileSystems = FileSystemBit(fsRaw);
    engine.FScanType = scanLostFiles;
    engine.setOption(!withoutMatcher, TRecoveryOption::UseSigMatcherInRawAnalyser);
    engine.doScan();
    if (TVolumeItem* root = engine.getRootItem()) {
      fuzz::WalkStats stats;
      fuzz::walkAndRead(root, stats);
    }
    engine.setDisk(nullptr);
  }
  disk.close();
  return 0;
}
