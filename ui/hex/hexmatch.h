// The byte matcher behind the hex grid's search: finds every start of a
// pattern in a buffer, exactly or ignoring the case of ASCII letters (the
// program's code page is UTF-8, where a single byte above 0x7F is no letter).
// Plain C++, so that the benchmark and the tests can drive it without a window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

class THexMatcher {
 public:
  THexMatcher(std::string_view pattern, bool caseSensitive);

  // The first start of the pattern wholly inside [begin, end), or null.
  const uint8_t* find(const uint8_t* begin, const uint8_t* end) const;
  // Whether the pattern starts at p (p + length() must lie inside the buffer).
  bool matchesAt(const uint8_t* p) const;
  int64_t length() const { return static_cast<int64_t>(needle_.size()); }

 private:
  std::string needle_;  // folded to lower case when ignoring case
  bool caseSensitive_;
  std::array<uint8_t, 256> fold_{};
  std::array<int64_t, 256> skip_{};  // Horspool shift per folded byte
};

}  // namespace vantrel
