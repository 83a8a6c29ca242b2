/*
 * Finds the first start of a byte pattern in a buffer. The constructor folds the pattern and
 * builds the shift table once, so the searches only read them; exact searches go to the C library,
 * the others compare folded bytes.
 */
#include "ui/hex/hexmatch.h"

#include <cstring>

namespace vantrel {

THexMatcher::THexMatcher(std::string_view pattern, bool caseSensitive)
    : needle_(pattern), caseSensitive_(caseSensitive) {
  for (int b = 0; b < 256; ++b) fold_[b] = static_cast<uint8_t>((!caseSensitive && b >= 'A' && b <= 'Z') ? b + 32 : b);
  for (char& c : needle_) c = static_cast<char>(fold_[static_cast<uint8_t>(c)]);
  // The last byte is left out of the loop, so no shift is ever 0 and a search always advances. For
  // "abcab" the shifts are a=1, b=3, c=2 and 5 for other bytes.
  const int64_t n = length();
  skip_.fill(n);
  for (int64_t i = 0; i + 1 < n; ++i) skip_[static_cast<uint8_t>(needle_[static_cast<size_t>(i)])] = n - 1 - i;
}

bool THexMatcher::matchesAt(const uint8_t* p) const {
  if (caseSensitive_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
  for (size_t i = 0; i < needle_.size(); ++i)
    if (fold_[p[i]] != static_cast<uint8_t>(needle_[i])) return false;
  return true;
}

const uint8_t* THexMatcher::find(const uint8_t* begin, const uint8_t* end) const {
  const int64_t n = length();
  if (n == 0 || !begin || end - begin < n) return nullptr;
  if (caseSensitive_) {
    if (n == 1) return static_cast<const uint8_t*>(std::memchr(begin, needle_[0], static_cast<size_t>(end - begin)));
    return static_cast<const uint8_t*>(
        memmem(begin, static_cast<size_t>(end - begin), needle_.data(), static_cast<size_t>(n)));
  }
  const auto first = static_cast<uint8_t>(needle_[0]);
  // A pattern without a letter has one form and suits memchr; a letter needs both cases tested.
  if (n == 1) {
    const uint8_t upper = (first >= 'a' && first <= 'z') ? static_cast<uint8_t>(first - 32) : first;
    if (upper == first) return static_cast<const uint8_t*>(std::memchr(begin, first, static_cast<size_t>(end - begin)));
    for (const uint8_t* p = begin; p < end; ++p)
      if (*p == first || *p == upper) return p;
    return nullptr;
  }
  // Horspool over the folded bytes: the byte under the pattern's last place
  // decides how far the pattern may move.
  const auto last = static_cast<uint8_t>(needle_[static_cast<size_t>(n - 1)]);
  for (const uint8_t* p = begin; end - p >= n;) {
    const uint8_t tail = fold_[p[n - 1]];
    if (tail == last && matchesAt(p)) return p;
    // The shift applies after a failed full comparison too, as it depends only on the tail byte.
    p += skip_[tail];
  }
  return nullptr;
}

}  // namespace vantrel
