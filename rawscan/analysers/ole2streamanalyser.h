// OLE2 compound documents (legacy Word, Excel, PowerPoint, Publisher and
// Ichitaro files, MSI packages): the size comes from the file allocation
// table, whose sectors are found through the header's table and the DIFAT
// chain, in the sector size the header gives (512 or 4096 bytes); the document
// kind from the names of the root storage's entries, else from the first directory entry
// name met in the file.
#pragma once

#include <cstdint>
#include <vector>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TOLE2StreamAnalyser : public TStreamAnalyser {
 public:
  TOLE2StreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

 private:
  void measureCompoundFile(TComfortDataStream& stream, TAnalyseResult& result);
  // The sector numbers of the FAT sectors, from the header's table and the
  // DIFAT chain; false when they cannot all be found.
  bool fatSectors(TComfortDataStream& stream, int64_t start, const uint8_t* header, uint32_t shift, uint32_t count,
                  std::vector<uint32_t>& sectors);
  // The kind from the names of the root storage's entries in the directory;
  // false when none matches or the directory cannot be read, which leaves the
  // kind to findKind.
  bool kindFromDirectory(TComfortDataStream& stream, int64_t start, const uint8_t* header, uint32_t shift,
                         const std::vector<uint32_t>& fatSectors, uint64_t last, TAnalyseResult& result);
  // The first kind name met at a 32-byte step anywhere in the file; with
  // textOnly only the names a stream's text gives.
  void findKind(TComfortDataStream& stream, int64_t start, int64_t size, bool textOnly, TAnalyseResult& result);
};

}  // namespace vantrel
