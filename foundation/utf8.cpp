/*
 * Turns UTF-16, code page 850 and possibly damaged UTF-8 into well-formed UTF-8. Both UTF16ToUTF8
 * overloads pass decodeUTF16 a function that fetches one unit, so byte order is settled before
 * surrogates are paired. Code points outside ASCII are encoded by AppendUTF8, while RepairUTF8
 * copies the sequences validSequenceLength accepts as they are. Malformed input yields replacement
 * characters, not an error.
 */
#include "foundation/utf8.h"

#include "foundation/bytes.h"

namespace vantrel {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes units in host order.
template <typename UnitAt>
std::string decodeUTF16(size_t count, UnitAt unitAt) {
  std::string out;
  // Most names are ASCII: one byte a unit, in one allocation at most (a
  // long buffer that ends early keeps no large capacity).
  out.reserve(count < 256 ? count : 256);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = unitAt(i);
    // A zero unit ends the text even when count is larger, so zero-padded buffers give no trailing
    // NULs. RepairUTF8 and CP850ToUTF8 keep zero bytes instead.
    if (u == 0) break;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // The bounds test must come before unitAt(i + 1), or a high surrogate in the last unit would
    // read past the end. An unpaired one consumes only itself, so the unit after it is still
    // decoded.
    if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(unitAt(i + 1))) {
      const uint16_t low = unitAt(++i);
      // Each half carries 10 bits: D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 =
      // U+1F600.
      AppendUTF8(out, 0x10000 + ((static_cast<uint32_t>(u - 0xD800) << 10) | static_cast<uint32_t>(low - 0xDC00)));
    } else {
      // A lone surrogate falls to AppendUTF8, which replaces it.
      AppendUTF8(out, u);
    }
  }
  return out;
}

// Code page 850, bytes 0x80..0xFF, as Unicode code points.
constexpr uint16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// The length of the well-formed sequence at p (n bytes left), 0 when there is none.
size_t validSequenceLength(const uint8_t* p, size_t n) {
  // Reads p[0] unchecked, so n must be at least 1; the loop in RepairUTF8 ensures it.
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to p[len - 1]; a sequence cut off by the end of the text
  // is rejected here.
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to the surrogate
  // 0xD800 and fails too.
  if (cp < min || cp > 0x10FFFF || isHighSurrogate(cp) || isLowSurrogate(cp)) return 0;
  return len;
}

}  // namespace

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || isHighSurrogate(cp) || isLowSurrogate(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string UTF16ToUTF8(const uint8_t* bytes, size_t count, bool bigEndian) {
  if (!bytes) return {};
  // count is in 16-bit units, so bytes must hold 2 * count bytes unless a zero unit comes earlier.
  return decodeUTF16(count, [bytes, bigEndian](size_t i) {
    return bigEndian ? GetBe16(bytes + 2 * i) : Get16(bytes + 2 * i);
  });
}

std::string UTF16ToUTF8(std::u16string_view text) {
  return decodeUTF16(text.size(), [&text](size_t i) { return static_cast<uint16_t>(text[i]); });
}

std::string RepairUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = validSequenceLength(p + i, n - i);
    if (len == 0) {
      out += kUTF8Replacement;
      // Skips one byte only, so valid text after a broken lead byte survives: E2 41 becomes a
      // replacement and "A".
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

std::string CP850ToUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass the
    // ASCII test.
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x80)
      out += ch;
    else
      AppendUTF8(out, kCp850[b - 0x80]);
  }
  return out;
}

}  // namespace vantrel
