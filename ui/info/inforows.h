// Value texts of the information windows: numbers in decimal without
// grouping, flags as "1" or "0".
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

inline std::string infoDec(int64_t value) { return std::to_string(value); }
inline std::string infoUDec(uint64_t value) { return std::to_string(value); }
inline std::string infoFlag(bool value) { return value ? "1" : "0"; }

}  // namespace vantrel
