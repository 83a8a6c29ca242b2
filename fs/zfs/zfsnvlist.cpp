/*
 * Reads packed name-value lists out of a byte buffer along two separate paths. nv_find steps
 * across one level pair by pair and delivers a single value, while decodePair and decodeList call
 * each other to build an object tree that writeList can turn into text. Failure takes two forms: a
 * negative or out-of-buffer word throws ENvlistError, and a pair that does not fit its bounds sets
 * an overrun flag and gives no position.
 */
#include "fs/zfs/zfsnvlist.h"

#include "foundation/bytes.h"
#include "foundation/format.h"

namespace vantrel::zfs {

namespace {

const char* const kTypeNames[] = {
    "DATA_TYPE_UNKNOWN",       "DATA_TYPE_BOOLEAN",      "DATA_TYPE_BYTE",         "DATA_TYPE_INT16",
    "DATA_TYPE_UINT16",        "DATA_TYPE_INT32",        "DATA_TYPE_UINT32",       "DATA_TYPE_INT64",
    "DATA_TYPE_UINT64",        "DATA_TYPE_STRING",       "DATA_TYPE_BYTE_ARRAY",   "DATA_TYPE_INT16_ARRAY",
    "DATA_TYPE_UINT16_ARRAY",  "DATA_TYPE_INT32_ARRAY",  "DATA_TYPE_UINT32_ARRAY", "DATA_TYPE_INT64_ARRAY",
    "DATA_TYPE_UINT64_ARRAY",  "DATA_TYPE_STRING_ARRAY", "DATA_TYPE_HRTIME",       "DATA_TYPE_NVLIST",
    "DATA_TYPE_NVLIST_ARRAY",  "DATA_TYPE_BOOLEAN_VALUE", "DATA_TYPE_INT8",        "DATA_TYPE_UINT8",
    "DATA_TYPE_BOOLEAN_ARRAY", "DATA_TYPE_INT8_ARRAY",   "DATA_TYPE_UINT8_ARRAY",
};

// Lists nest a few levels in a label; far deeper nesting is damage, and
// would otherwise exhaust the stack.
constexpr int kMaxDepth = 32;
// Applies to nv_find; decodePair has the tighter limit of 32,767 because it stores the length in
// 16 bits.
constexpr size_t kMaxSearchName = 65536;

// One signed word; a word outside the buffer or a negative value is an
// undecodable list.
int32_t word(const TNvBuffer& buf, size_t pos, const char* what) {
  if (pos > buf.size || buf.size - pos < 4) throw ENvlistError(Format("nvlist: %s outside the buffer", what));
  const int32_t v = static_cast<int32_t>(GetBe32(buf.data + pos));
  if (v < 0) throw ENvlistError(Format("nvlist: negative %s %d", what, v));
  return v;
}

size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Subtracts instead of adding pos + n, which could wrap around for a large n and pass.
bool fits(size_t pos, size_t n, size_t end) { return pos <= end && end - pos >= n; }

std::optional<size_t> decodeList(const TNvBuffer& buf, nvlist_class_t& list, size_t pos, size_t end, size_t budget,
                                 int depth, bool& overrun);

// Three results besides a throw: the next position with out filled, no position with overrun false
// at the terminating pair, and no position with overrun true when the pair does not fit. Callers
// must test overrun before taking a missing position for the end of the list.
std::optional<size_t> decodePair(const TNvBuffer& buf, size_t pos, size_t end, bool& overrun,
                                 std::unique_ptr<nvpair_class_t>& out, int depth) {
  overrun = false;
  out.reset();
  end = std::min(end, buf.size);
  if (!fits(pos, 8, end)) {
    overrun = true;
    return std::nullopt;
  }
  const int32_t encoded = word(buf, pos, "encoded size");
  word(buf, pos + 4, "decoded size");
  if (encoded == 0) return std::nullopt;
  if (!fits(pos, static_cast<size_t>(encoded), end) || !fits(pos, 12, end)) {
    overrun = true;
    return std::nullopt;
  }
  // The pair's own size bounds its name and value and gives the next position, whatever the value
  // holds. A 64-bit pair named "txg" takes 12 + 4 + 8 + 8 = 32 bytes, so the next pair starts 32
  // further on.
  const size_t pairEnd = pos + static_cast<size_t>(encoded);
  const int32_t nameLength = word(buf, pos + 8, "name length");
  if (nameLength > 32767) throw ENvlistError(Format("nvlist: name length %d", nameLength));
  size_t p = pos + 12;
  if (!fits(p, pad4(static_cast<size_t>(nameLength)) + 8, pairEnd)) {
    overrun = true;
    return std::nullopt;
  }
  auto pair = std::make_unique<nvpair_class_t>();
  pair->position = pos;
  pair->encodedSize = encoded;
  pair->nameLength = static_cast<int16_t>(nameLength);
  pair->name.assign(reinterpret_cast<const char*>(buf.data + p), static_cast<size_t>(nameLength));
  p += pad4(static_cast<size_t>(nameLength));
  pair->type = word(buf, p, "type");
  pair->count = word(buf, p + 4, "element count");
  if (pair->type > DATA_TYPE_LAST) throw ENvlistError(Format("nvlist: type code %d", pair->type));
  p += 8;
  switch (pair->type) {
    case DATA_TYPE_UINT64:
      if (!fits(p, 8, pairEnd)) {
        overrun = true;
        return std::nullopt;
      }
      pair->value = GetBe64(buf.data + p);
      break;
    case DATA_TYPE_STRING: {
      const int32_t length = word(buf, p, "string length");
      if (!fits(p + 4, static_cast<size_t>(length), pairEnd)) {
        overrun = true;
        return std::nullopt;
      }
      const char* s = reinterpret_cast<const char*>(buf.data + p + 4);
      size_t n = 0;
      while (n < static_cast<size_t>(length) && s[n] != 0) ++n;
      pair->str.assign(s, n);
      break;
    }
    case DATA_TYPE_NVLIST:
    case DATA_TYPE_NVLIST_ARRAY: {
      if (depth >= kMaxDepth) throw ENvlistError("nvlist: lists nested too deeply");
      // The count of an array comes from the buffer but reserves nothing: each element needs at
      // least 16 bytes, header and terminator, so too large a count runs into pairEnd and ends as
      // an overrun.
      const int32_t elements = pair->type == DATA_TYPE_NVLIST ? 1 : pair->count;
      for (int32_t k = 0; k < elements; ++k) {
        auto nested = std::make_unique<nvlist_class_t>();
        const auto term = decodeList(buf, *nested, p, pairEnd, pairEnd - std::min(p, pairEnd), depth + 1, overrun);
        // An unfinished nested list makes the whole pair an overrun; otherwise the caller would
        // take the missing position for the terminating pair.
        if (!term) {
          overrun = true;
          return std::nullopt;
        }
        if (pair->type == DATA_TYPE_NVLIST)
          pair->list = std::move(nested);
        else
          pair->lists.push_back(std::move(nested));
        // term leads to the nested terminator, whose two words are stepped over to reach the next
        // element. An empty element has term 8, so the next one starts 16 bytes on.
        p += *term + 8;
      }
      break;
    }
    default:
      break;
  }
  out = std::move(pair);
  return pairEnd;
}

std::optional<size_t> decodeList(const TNvBuffer& buf, nvlist_class_t& list, size_t pos, size_t end, size_t budget,
                                 int depth, bool& overrun) {
  overrun = false;
  size_t p = pos + 8;
  if (!fits(pos, 8, std::min(end, buf.size))) {
    overrun = true;
    return std::nullopt;
  }
  // Each decoded pair moves p on by at least 20 bytes, so the loop cannot stand still, whatever
  // sizes the buffer holds.
  while (true) {
    if (p - pos >= budget) {
      overrun = true;
      return std::nullopt;
    }
    std::unique_ptr<nvpair_class_t> pair;
    const auto next = decodePair(buf, p, end, overrun, pair, depth);
    if (overrun) return std::nullopt;
    if (!next) return p - pos;
    list.pairs.push_back(std::move(pair));
    p = *next;
  }
}

// Writes a pair's line before its nested lists, so the output follows the order in the buffer. At
// depth 2 a Trace line starts with '== and a Viewer line with two spaces; index starts again at 0
// in each list.
void writeList(const nvlist_class_t& list, int depth, TNvStyle style, std::vector<std::string>& out) {
  const std::string prefix0 = depth == 0 ? std::string() : "'" + std::string(static_cast<size_t>(depth), '=');
  const std::string prefix1(static_cast<size_t>(depth), ' ');
  int index = 0;
  for (const auto& pair : list.pairs) {
    std::string line;
    if (style == TNvStyle::Trace) {
      line = prefix0 + Format("[%d] %s name=", index, nv_type_name(pair->type)) + "\"" + pair->name + "\"";
      if (pair->type == DATA_TYPE_UINT64)
        line += Format(" val=%d", static_cast<int64_t>(pair->value));
      else if (pair->type == DATA_TYPE_STRING)
        line += " val=\"" + pair->str + "\"";
    } else {
      line = prefix1 + "[" + pair->name + "]=";
      if (pair->type == DATA_TYPE_UINT64)
        line += Format("%u", pair->value);  // unsigned, as zdb shows GUIDs
      else if (pair->type == DATA_TYPE_STRING)
        line += "\"" + pair->str + "\"";
      else
        line += nv_type_name(pair->type);
    }
    out.push_back(std::move(line));
    if (pair->list) writeList(*pair->list, depth + 1, style, out);
    for (size_t k = 0; k < pair->lists.size(); ++k) {
      out.push_back((style == TNvStyle::Trace ? prefix0 : std::string()) + Format("Array[%d]=", k));
      writeList(*pair->lists[k], depth + 1, style, out);
    }
    ++index;
  }
}

}  // namespace

const char* nv_type_name(int type) { return type >= 0 && type <= DATA_TYPE_LAST ? kTypeNames[type] : ""; }

const nvpair_class_t* nvlist_class_t::find(std::string_view name, int type) const {
  for (const auto& pair : pairs)
    if (pair->name == name && (type < 0 || pair->type == type)) return pair.get();
  return nullptr;
}

// Stays on one level and reads until a zero size word or the end of the buffer, since it is given
// no list end. Damaged words still throw, so callers need to handle ENvlistError as well as 5.
int nv_find(const TNvBuffer& buf, size_t listPos, std::string_view name, int type, TNvValue& out) {
  out = TNvValue();
  size_t p = listPos + 8;
  while (fits(p, 12, buf.size)) {
    const int32_t encoded = word(buf, p, "encoded size");
    const int32_t decoded = word(buf, p + 4, "decoded size");
    if (encoded == 0 || decoded == 0) return 5;
    const int32_t nameLength = word(buf, p + 8, "name length");
    if (static_cast<size_t>(nameLength) > kMaxSearchName) return 5;
    const size_t namePos = p + 12;
    const size_t typePos = namePos + pad4(static_cast<size_t>(nameLength));
    if (!fits(namePos, pad4(static_cast<size_t>(nameLength)) + 8, buf.size)) return 5;
    const std::string_view pairName(reinterpret_cast<const char*>(buf.data + namePos),
                                    static_cast<size_t>(nameLength));
    const int32_t pairType = word(buf, typePos, "type");
    if (pairName == name && pairType == type) {
      out.count = word(buf, typePos + 4, "element count");
      const size_t v = typePos + 8;
      switch (type) {
        case DATA_TYPE_UINT64:
          if (!fits(v, 8, buf.size)) return 5;
          out.u64 = GetBe64(buf.data + v);
          return 0;
        case DATA_TYPE_STRING: {
          const int32_t length = word(buf, v, "string length");
          // A length past the buffer is cut to what is there, whereas decodePair refuses such a
          // string.
          const size_t avail = std::min(static_cast<size_t>(length), buf.size - std::min(buf.size, v + 4));
          const char* s = reinterpret_cast<const char*>(buf.data + v + 4);
          size_t n = 0;
          while (n < avail && s[n] != 0) ++n;
          out.str.assign(s, n);
          return 0;
        }
        case DATA_TYPE_NVLIST:
        case DATA_TYPE_NVLIST_ARRAY:
          // This is the position of the embedded header, so it can be passed as listPos to a
          // further nv_find to go one level down.
          out.list = v;
          return 0;
        default:
          return 5;
      }
    }
    p += static_cast<size_t>(encoded);
  }
  return 5;
}

std::optional<size_t> nv_decode_pair(const TNvBuffer& buf, size_t pos, size_t end, bool skipHeader, bool& overrun,
                                     std::unique_ptr<nvpair_class_t>& pair) {
  return decodePair(buf, skipHeader ? pos + 8 : pos, end, overrun, pair, 0);
}

std::optional<size_t> nv_decode_list(const TNvBuffer& buf, nvlist_class_t& list, size_t pos, size_t end,
                                     size_t budget) {
  bool overrun = false;
  return decodeList(buf, list, pos, end, budget, 0, overrun);
}

bool nv_walk(const TNvBuffer& buf, size_t pos, size_t length, TNvStyle style, std::vector<std::string>* out) {
  nvlist_class_t list;
  // A pos beyond the buffer gives end = pos, and the decode then fails on its header. Lines are
  // written after the whole list has decoded, so a false result adds none to out.
  const size_t end = pos + std::min(length, buf.size - std::min(pos, buf.size));
  if (!nv_decode_list(buf, list, pos, end, end - pos)) return false;
  if (out && style != TNvStyle::Validate) writeList(list, 0, style, *out);
  return true;
}

}  // namespace vantrel::zfs
