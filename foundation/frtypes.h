// The container instances and array types several modules share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/gcommon.h"

namespace vantrel {

using TSetUInt32 = TSet<uint32_t>;
using TSetInt64 = TSet<int64_t>;
using TVectorInt32 = TVector<int32_t>;
using TVectorUInt64 = TVector<uint64_t>;
using TVectorInt64 = TVector<int64_t>;
using TVectorPointer = TVector<void*>;
using TVectorWord = TVector<uint16_t>;

using TDynStringArray = std::vector<std::string>;
using TByteArray = std::vector<uint8_t>;
using TWideCharArray = std::vector<char16_t>;
using TUint64Array = std::vector<uint64_t>;
using TWidestringArray = std::vector<std::u16string>;
using TUint64ArrayOfArray = std::vector<TUint64Array>;

}  // namespace vantrel
