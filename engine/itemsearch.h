// Name matching of the item search (TRecovery::doSearchItems): substring, or
// approximate by edit distance. Names and keys are compared byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// "No match" of fuzzyDistance and of an empty row.
inline constexpr int32_t kNoFuzzyMatch = 999999;
// Names and keys are cut to this many bytes before an approximate match.
inline constexpr size_t kFuzzyMaxLength = 255;

// The fewest insertions, deletions and substitutions that turn the pattern
// into some substring of the text (Sellers' algorithm over two rows);
// kNoFuzzyMatch for an empty text, and for a one-byte pattern that does not
// occur in the text. Both are cut to kFuzzyMaxLength bytes.
int32_t fuzzyDistance(std::string_view pattern, std::string_view text);

int32_t min3(int32_t a, int32_t b, int32_t c);
// Exchanges the previous and the current row.
void swapRows(int32_t*& previous, int32_t*& current);
// The smallest of the count entries; kNoFuzzyMatch when count is 0.
int32_t minOfRow(const int32_t* row, size_t count);

// The edits a key of this many bytes may differ by: 30 % rounded, at most 2.
int32_t fuzzyBound(size_t keyLength);
// ASCII letters a-z upper-cased; every other byte as it is.
std::string upperASCII(std::string_view text);
// Whether the name holds the key (both already upper-cased): as a substring,
// or, when fuzzy, within fuzzyBound edits.
bool nameMatches(std::string_view upperName, std::string_view upperKey, bool fuzzy);

}  // namespace vantrel
