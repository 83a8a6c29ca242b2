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
    nodes_[node].reachable.include(id);
    for (uint8_t b : bytes) {
      uint32_t child = nodes_[node].children[b];
      if (!child) {
        child = newNode();  // may move nodes_: index again below
        nodes_[node].children[b] = child;
      }
      nodes_[node].hasChildren = true;
      nodes_[child].reachable.include(id);
      node = child;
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
    if (!nodes_[n].hasChildren) continue;
    for (uint32_t c : nodes_[n].children)
      if (c) todo.emplace_back(c, d + 1);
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
  uniformReady_ = true;
}

void TSigMatcher::match(const uint8_t* data, T256BitSet& result) const {
  result.clear();
  if (!data || signatureCount_ == 0) return;
  // A window of one repeated byte: the walk only reads the span, so its
  // answer is the one prepared for that byte. On other data the comparison
  // of the span with itself shifted by one stops at the first change.
  if (uniformReady_ && (span_ == 1 || std::memcmp(data, data + 1, static_cast<size_t>(span_ - 1)) == 0)) {
    result = uniform_[data[0]];
    return;
  }
  walk(data, result);
}

void TSigMatcher::walk(const uint8_t* data, T256BitSet& result) const {
  result.clear();
  T256BitSet matched;
  uint8_t hits[256];
  bool hitsReady = false;
  const Node* nodes = nodes_.data();
  const size_t groups = groupRoots_.size();
  for (size_t g = 0; g < groups; ++g) {
    // Every node with children stands for a part that goes on, so the walk
    // never reads beyond offset + part length of some registered part.
    const uint8_t* p = data + groupOffsets_[g];
    const Node* node = nodes + groupRoots_[g];
    for (;;) {
      const uint32_t next = node->children[*p++];
      if (!next) break;
      node = nodes + next;
      if (node->hasTerminal) {
        for (int k = 0; k < 4; ++k) {
          const uint64_t t = node->terminal.w[k];
          matched.w[k] |= t & ~multiPart_.w[k];
          uint64_t multi = t & multiPart_.w[k];
          if (multi && !hitsReady) {
            std::memset(hits, 0, sizeof hits);
            hitsReady = true;
          }
          for (; multi; multi &= multi - 1) ++hits[k * 64 + __builtin_ctzll(multi)];
        }
      }
      if (!node->hasChildren) break;
    }
  }
  if (hitsReady)
    multiPart_.forEach([&](uint8_t s) {
      if (hits[s] == partCounts_[s]) matched.include(s);
    });
  matched.forEach([&](uint8_t s) { result.include(candidateOf_[s]); });
}

}  // namespace vantrel
