// Name-value lists in the XDR encoding of ZFS's packed nvlists (big-endian
// 32-bit words), read in place: a search for one pair, a decoder into
// objects, and a walk that validates a list or writes it as text lines.
// Nothing here writes a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::zfs {

// A list that cannot be decoded: a negative size, length or count, a name
// length beyond 16 bits, a type code outside 0..26, nesting too deep, or a
// word outside the buffer. The reader of the label catches it.
class ENvlistError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum : int {
  DATA_TYPE_UINT64 = 8,
  DATA_TYPE_STRING = 9,
  DATA_TYPE_NVLIST = 19,
  DATA_TYPE_NVLIST_ARRAY = 20,
  DATA_TYPE_LAST = 26,
};

// "DATA_TYPE_UNKNOWN" ... "DATA_TYPE_UINT8_ARRAY"; "" outside 0..26.
const char* nv_type_name(int type);

// The bytes a list lives in; every position is an offset into them.
struct TNvBuffer {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct nvlist_class_t;

struct nvpair_class_t {
  int32_t encodedSize = 0;
  int16_t nameLength = 0;
  int32_t count = 0;
  int32_t type = 0;
  std::string name;
  uint64_t value = 0;                                   // type 8
  std::string str;                                      // type 9
  std::unique_ptr<nvlist_class_t> list;                 // type 19
  std::vector<std::unique_ptr<nvlist_class_t>> lists;  // type 20
  size_t position = 0;
};

struct nvlist_class_t {
  std::vector<std::unique_ptr<nvpair_class_t>> pairs;
  // The pair of that name (and type, when not -1), or none.
  const nvpair_class_t* find(std::string_view name, int type = -1) const;
};

// What nv_find delivers: the element count, and by type the 64-bit value, the
// string, or the position of the embedded list (of the first element for 20).
struct TNvValue {
  int32_t count = 0;
  uint64_t u64 = 0;
  std::string str;
  size_t list = 0;
};

// Searches one list level (listPos = its version word) for a pair of that name
// and type; 0, or 5 when none matches, the match has a type other than 8, 9,
// 19 or 20, or a name is longer than 65,536 bytes.
int nv_find(const TNvBuffer& buf, size_t listPos, std::string_view name, int type, TNvValue& out);

// Decodes the pair at pos (after the list header with skipHeader) bounded by
// end; the position of the next pair, or none at the terminating pair or on
// an overrun (then `overrun` is set and no pair is made).
std::optional<size_t> nv_decode_pair(const TNvBuffer& buf, size_t pos, size_t end, bool skipHeader, bool& overrun,
                                     std::unique_ptr<nvpair_class_t>& pair);

// Decodes the list whose header is at pos into `list` until its terminating
// pair, an overrun, or `budget` bytes; the offset of the terminating pair
// from pos, or none when the list did not end inside the bounds.
std::optional<size_t> nv_decode_list(const TNvBuffer& buf, nvlist_class_t& list, size_t pos, size_t end,
                                     size_t budget);

// Text styles of nv_walk.
enum class TNvStyle { Trace = 0, Viewer = 1, Validate = 2 };

// Walks the list whose header is at pos over at most length bytes, writing a
// line per pair into out (when given) in the style; true at the terminating
// pair, false as soon as a pair would pass pos + length.
bool nv_walk(const TNvBuffer& buf, size_t pos, size_t length, TNvStyle style, std::vector<std::string>* out);

}  // namespace vantrel::zfs
