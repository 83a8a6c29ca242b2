// Small readers of the kernel's text files (sysfs attributes, /proc tables),
// shared by the platform modules. Every read is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// The file's bytes, at most maxBytes of them; "" when it cannot be read.
std::string ReadSysBytes(const std::string& path, size_t maxBytes = 65536);
// The file's text with surrounding white space removed.
std::string ReadSysText(const std::string& path);
// A decimal number filling the file's trimmed text; false otherwise.
bool ReadSysNumber(const std::string& path, uint64_t& value);
// A "major:minor" file (sysfs "dev"); false, leaving both unchanged, otherwise.
bool ReadSysDevNumber(const std::string& path, uint32_t& major, uint32_t& minor);
bool ParseDevNumber(std::string_view text, uint32_t& major, uint32_t& minor);
bool ParseDecimal(std::string_view text, uint64_t& value);
std::string TrimText(std::string_view s);

}  // namespace vantrel
