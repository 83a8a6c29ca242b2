// ASF (Windows Media) files: the header object, the data object and the index
// objects that may follow it, each sized by its own 64-bit size field.
#pragma once

#include <cstdint>
#include <string>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TASFStreamAnalyser : public TStreamAnalyser {
 public:
  // An object's identifier and size.
  static constexpr uint64_t kObjectHeader = 24;
  static constexpr uint64_t kMaxObject = uint64_t{1} << 40;
  // The data object's fields before its packets.
  static constexpr uint64_t kDataObjectFields = kObjectHeader + 26;

  TASFStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  int kind = 0;  // 1 header object, 2 alternative header object
  std::string guid = std::string(16, '\0');
  uint64_t objectSize = 0;  // of the object objectStep read last

 private:
  // Reads one object and seeks over it; required (when not empty) is the identifier it must have.
  bool objectStep(TComfortDataStream& stream, const std::string& required);
};

}  // namespace vantrel
