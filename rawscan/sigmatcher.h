// The signature matcher: for a block of raw bytes, which of up to 256
// candidates (stream analysers, or the rows of a signature table) could start
// there. A signature is one or more byte strings ("parts"), each expected at a
// fixed offset from the start of the block. Parts are kept in one byte trie per
// distinct offset (an offset group); a match walks each group once along the
// data and a signature matches when every one of its parts was found.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

// One bit per index 0..255.
struct T256BitSet {
  uint64_t w[4] = {0, 0, 0, 0};

  void include(uint8_t i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
  void exclude(uint8_t i) { w[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  bool contains(uint8_t i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  bool empty() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  void clear() { w[0] = w[1] = w[2] = w[3] = 0; }
  int count() const;
  T256BitSet& operator|=(const T256BitSet& o) {
    for (int k = 0; k < 4; ++k) w[k] |= o.w[k];
    return *this;
  }
  T256BitSet& operator&=(const T256BitSet& o) {
    for (int k = 0; k < 4; ++k) w[k] &= o.w[k];
    return *this;
  }
  bool operator==(const T256BitSet& o) const = default;
  // Calls f(i) for every index in ascending order.
  template <class F>
  void forEach(F f) const {
    for (int k = 0; k < 4; ++k)
      for (uint64_t b = w[k]; b; b &= b - 1) f(static_cast<uint8_t>(k * 64 + __builtin_ctzll(b)));
  }
};

class TSigMatcher : public TBaseObject {
 public:
  static constexpr int kMaxSignatures = 256;
  static constexpr int kMaxPartLength = 256;
  static constexpr int kMaxGroups = 256;
  // Parts of one signature: each found part counts one hit in a byte.
  static constexpr int kMaxParts = 255;

  TSigMatcher();
  ~TSigMatcher() override;

  // Each form gives whether the signature was registered. A signature beyond
  // the 256th, a part that is empty or longer than 256 bytes, a negative
  // offset, more than 255 parts, or one that would need a 257th offset group
  // is refused with an ERROR line and leaves the matcher as it was.
  bool AddSignature(uint8_t candidate, const std::string& signature, int32_t offset);
  bool AddSignature(uint8_t candidate, const std::vector<std::string>& parts, const std::vector<int32_t>& offsets);
  bool AddSignature(uint8_t candidate, const std::vector<std::vector<uint8_t>>& parts,
                    const std::vector<int32_t>& offsets);

  // Computes the group depths and the answers for windows of one repeated
  // byte value; once after the last registration.
  void prepare();

  // The candidates whose signatures all lie in data (empty for null data).
  // data must hold at least getSpan() bytes.
  void match(const uint8_t* data, T256BitSet& result) const;

  // Bytes a match reads: the largest offset + part length registered (0 with none).
  int32_t getSpan() const { return span_; }
  uint16_t getSignatureCount() const { return signatureCount_; }
  int getGroupCount() const { return static_cast<int>(groupOffsets_.size()); }
  int32_t getGroupOffset(int g) const { return groupOffsets_[static_cast<size_t>(g)]; }
  int32_t getGroupDepth(int g) const { return groupDepths_[static_cast<size_t>(g)]; }

 private:
  // A trie node; children are indexes into nodes_ (0: none, the node list
  // starts with an unused entry). A group's root holds its children in a
  // table of all 256 byte values (dense_), every other node in a short list:
  // most nodes of a signature trie have one child.
  struct Node {
    T256BitSet terminal;  // ids of signatures one of whose parts ends here
    bool hasTerminal = false;
    int32_t dense = -1;  // index of the root's table in dense_
    std::vector<std::pair<uint8_t, uint32_t>> children;
  };

  bool refuse(uint8_t candidate, const char* why, int64_t value);
  uint32_t newNode();
  // The child of node by byte b (0: none).
  uint32_t child(const Node& node, uint8_t b) const {
    if (node.dense >= 0) return dense_[static_cast<size_t>(node.dense) * 256 + b];
    for (const auto& [byte, index] : node.children)
      if (byte == b) return index;
    return 0;
  }
  // The root of the group of offset, created (offsets kept ascending) when missing.
  uint32_t groupRoot(int32_t offset);
  int32_t depth(uint32_t node) const;

  std::vector<uint32_t> groupRoots_;
  std::vector<int32_t> groupOffsets_;
  std::vector<int32_t> groupDepths_;
  std::vector<int32_t> partCounts_;
  uint16_t signatureCount_ = 0;
  T256BitSet registered_;
  T256BitSet multiPart_;  // ids with more than one part
  std::vector<Node> nodes_;
  std::vector<uint32_t> dense_;
  uint8_t candidateOf_[256] = {};
  int32_t span_ = 0;
  // The answer for a window whose span holds one byte value repeated (zeroed
  // or erased media: the common case of a raw scan), by that value; valid
  // while uniformReady_ (set by prepare, cleared by a registration).
  T256BitSet uniform_[256];
  bool uniformReady_ = false;
  // By group, in offset order: where its bytes start and where its root's
  // table starts in dense_; set by prepare (valid while uniformReady_).
  struct Group {
    uint32_t offset;
    uint32_t table;
  };
  std::vector<Group> groups_;
  // The walk of every offset group, without the repeated-byte shortcut.
  void walk(const uint8_t* data, T256BitSet& result) const;
  // Walks on from node (reached at p) into matched, counting the parts of
  // multi-part ids in hits.
  void walkFrom(const Node* node, const uint8_t* p, T256BitSet& matched, uint8_t* hits, bool& hitsReady) const;
  void finish(const T256BitSet& matched, const uint8_t* hits, bool hitsReady, T256BitSet& result) const;
};

}  // namespace vantrel
