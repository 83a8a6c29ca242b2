#include "rawscan/sigmatcher.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace vantrel {

int T256BitSet::count() const {
  int n = 0;
  for (uint64_t x : w) n += __builtin_popcountll(x);
  return n;
}

TSigMatcher::TSigMatcher() : TBaseObject("TSigMatcher") {
  nodes_.reserve(64);
  nodes_.emplace_back();  // index 0 stands for "no child"
}

TSigMatcher::~TSigMatcher() = default;

bool TSigMatcher::refuse(uint8_t candidate, const char* why, int64_t value) {
  logFmt(TLogLevel::ERROR, "AddSignature refused for candidate %d: %s (%d)", candidate, why, value);
  return false;
}

uint32_t TSigMatcher::newNode() {
  nodes_.emplace_back();
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t TSigMatcher::groupRoot(int32_t offset) {
  for (size_t g = 0; g < groupOffsets_.size(); ++g)
    if (groupOffsets_[g] == offset) return groupRoots_[g];
  const uint32_t root = newNode();
  nodes_[root].dense = static_cast<int32_t>(dense_.size() / 256);
  dense_.resize(dense_.size() + 256, 0);
  groupOffsets_.push_back(offset);
  groupRoots_.push_back(root);
  for (size_t g = groupOffsets_.size() - 1; g > 0 && groupOffsets_[g - 1] > offset; --g) {
    std::swap(groupOffsets_[g - 1], groupOffsets_[g]);
    std::swap(groupRoots_[g - 1], groupRoots_[g]);
  }
  return root;
}

bool TSigMatcher::AddSignature(uint8_t candidate, const std::string& signature, int32_t offset) {
  return AddSignature(candidate, std::vector<std::string>{signature}, std::vector<int32_t>{offset});
}

bool TSigMatcher::AddSignature(uint8_t candidate, const std::vector<std::string>& parts,
                               const std::vector<int32_t>& offsets) {
  std::vector<std::vector<uint8_t>> bytes;
  bytes.reserve(parts.size());
  for (const auto& p : parts) bytes.emplace_back(p.begin(), p.end());
  return AddSignature(candidate, bytes, offsets);
}

bool TSigMatcher::AddSignature(uint8_t candidate, const std::vector<std::vector<uint8_t>>& parts,
                               const std::vector<int32_t>& offsets) {
  // Everything is checked before anything changes: a refused signature leaves no trace.
  if (signatureCount_ >= kMaxSignatures) return refuse(candidate, "all signature ids are taken", kMaxSignatures);
  if (parts.empty() || parts.size() != offsets.size())
    return refuse(candidate, "parts and offsets do not pair up", static_cast<int64_t>(parts.size()));
  // A part given twice at the same offset is one part: it can only be found once.
  std::set<std::pair<int32_t, std::vector<uint8_t>>> distinct;
  std::set<int32_t> newOffsets;
  int32_t span = span_;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto length = static_cast<int64_t>(parts[i].size());
    if (length == 0) return refuse(candidate, "empty part", static_cast<int64_t>(i));
    if (length > kMaxPartLength) return refuse(candidate, "part longer than 256 bytes", length);
    if (offsets[i] < 0 || offsets[i] > INT32_MAX - kMaxPartLength)
      return refuse(candidate, "bad part offset", offsets[i]);
    distinct.emplace(offsets[i], parts[i]);
    if (std::find(groupOffsets_.begin(), groupOffsets_.end(), offsets[i]) == groupOffsets_.end())
      newOffsets.insert(offsets[i]);
    span = std::max(span, static_cast<int32_t>(offsets[i] + length));
  }
  if (distinct.size() > kMaxParts) return refuse(candidate, "too many parts", static_cast<int64_t>(distinct.size()));
  if (groupOffsets_.size() + newOffsets.size() > kMaxGroups)
    return refuse(candidate, "more than 256 distinct offsets", static_cast<int64_t>(groupOffsets_.size()));

  const auto id = static_cast<uint8_t>(signatureCount_++);
  partCounts_.push_back(static_cast<int32_t>(distinct.size()));
  for (const auto& [offset, bytes] : distinct) {
    uint32_t node = groupRoot(offset);
    for (uint8_t b : bytes) {
      uint32_t next = child(nodes_[node], b);
      if (!next) {
        next = newNode();  // may move nodes_: index again below
        Node& n = nodes_[node];
        if (n.dense >= 0)
          dense_[static_cast<size_t>(n.dense) * 256 + b] = next;
        else
          n.children.emplace_back(b, next);
      }
      node = next;
    }
    nodes_[node].terminal.include(id);
    nodes_[node].hasTerminal = true;
  }
  if (distinct.size() > 1) multiPart_.include(id);
  registered_.include(id);
  candidateOf_[id] = candidate;
  span_ = span;
  uniformReady_ = false;
  return true;
}

int32_t TSigMatcher::depth(uint32_t node) const {
  // Iterative: a part is at most 256 bytes, but keep the stack flat anyway.
  int32_t best = 1;
  std::vector<std::pair<uint32_t, int32_t>> todo{{node, 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    best = std::max(best, d);
    const Node& node = nodes_[n];
    if (node.dense >= 0) {
      for (int b = 0; b < 256; ++b)
        if (const uint32_t c = dense_[static_cast<size_t>(node.dense) * 256 + static_cast<size_t>(b)])
          todo.emplace_back(c, d + 1);
    }
    for (const auto& [byte, c] : node.children) todo.emplace_back(c, d + 1);
  }
  return best;
}

void TSigMatcher::prepare() {
  groupDepths_.clear();
  for (uint32_t root : groupRoots_) groupDepths_.push_back(depth(root));
  uniformReady_ = false;
  if (span_ <= 0) return;
  std::vector<uint8_t> window(static_cast<size_t>(span_));
  for (int v = 0; v < 256; ++v) {
    std::memset(window.data(), v, window.size());
    walk(window.data(), uniform_[v]);
  }
  groups_.clear();
  for (size_t g = 0; g < groupRoots_.size(); ++g)
    groups_.push_back(
        {static_cast<uint32_t>(groupOffsets_[g]), static_cast<uint32_t>(nodes_[groupRoots_[g]].dense) * 256});
  uniformReady_ = true;
}

void TSigMatcher::match(const uint8_t* data, T256BitSet& result) const {
  result.clear();
  if (!data || signatureCount_ == 0) return;
  if (!uniformReady_) {
    walk(data, result);
    return;
  }
  // A window of one repeated byte: the walk only reads the span, so its
  // answer is the one prepared for that byte. On other data the first eight
  // bytes almost always tell, and the comparison of the span with itself
  // shifted by one stops at the first change.
  const size_t span = static_cast<size_t>(span_);
  uint64_t head = 0;
  std::memcpy(&head, data, std::min<size_t>(span, 8));
  const uint64_t run = uint64_t{0x0101010101010101} * data[0];
  const uint64_t mask = span >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * span)) - 1;
  if (((head ^ run) & mask) == 0 && (span <= 8 || std::memcmp(data, data + 1, span - 1) == 0)) {
    result = uniform_[data[0]];
    return;
  }
  // Random and compressed data almost never hold a part's first byte at a
  // group's offset: one look-up in the group's root table per group, from a
  // small array, and no descent.
  T256BitSet matched;
  uint8_t hits[256];
  bool hitsReady = false;
  const uint32_t* dense = dense_.data();
  const Node* nodes = nodes_.data();
  for (const Group& g : groups_) {
    const uint8_t* p = data + g.offset;
    if (const uint32_t first = dense[g.table + *p]) walkFrom(nodes + first, p + 1, matched, hits, hitsReady);
  }
  if (hitsReady || !matched.empty()) finish(matched, hits, hitsReady, result);
}

void TSigMatcher::walkFrom(const Node* node, const uint8_t* p, T256BitSet& matched, uint8_t* hits,
                            bool& hitsReady) const {
  // Every node with children stands for a part that goes on, so the walk
  // never reads beyond offset + part length of some registered part.
  const Node* nodes = nodes_.data();
  for (;;) {
    if (node->hasTerminal) {
      for (int k = 0; k < 4; ++k) {
        const uint64_t t = node->terminal.w[k];
        matched.w[k] |= t & ~multiPart_.w[k];
        uint64_t multi = t & multiPart_.w[k];
        if (multi && !hitsReady) {
          std::memset(hits, 0, 256);
          hitsReady = true;
        }
        for (; multi; multi &= multi - 1) ++hits[k * 64 + __builtin_ctzll(multi)];
      }
    }
    if (node->children.empty()) break;
    const uint32_t next = child(*node, *p++);
    if (!next) break;
    node = nodes + next;
  }
}

void TSigMatcher::finish(const T256BitSet& matched, const uint8_t* hits, bool hitsReady, T256BitSet& result) const {
  T256BitSet all = matched;
  if (hitsReady)
    multiPart_.forEach([&](uint8_t s) {
      if (hits[s] == partCounts_[s]) all.include(s);
    });
  all.forEach([&](uint8_t s) { result.include(candidateOf_[s]); });
}

void TSigMatcher::walk(const uint8_t* data, T256BitSet& result) const {
  result.clear();
  T256BitSet matched;
  uint8_t hits[256];
  bool hitsReady = false;
  for (size_t g = 0; g < groupRoots_.size(); ++g) {
    const uint8_t* p = data + groupOffsets_[g];
    if (const uint32_t first = child(nodes_[groupRoots_[g]], *p))
      walkFrom(nodes_.data() + first, p + 1, matched, hits, hitsReady);
  }
  finish(matched, hits, hitsReady, result);
}

}  // namespace vantrel
