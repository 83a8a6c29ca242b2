// Probing the layout of an unknown RAID set: a sample of every member is read
// once, then each candidate layout assembles the first blocks of the virtual
// disk from the samples and is rated by how smooth its data runs across
// stripe boundaries where the members' own data jumps, and by its parity.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "disk/raiddisk.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

// The per-count entropy terms -p log2 p of one window size, in single
// precision as the rating is defined; tables for the window sizes seen.
const std::vector<float>& entropyTerms(int64_t window) {
  // One table per window size, found by linear search. The returned reference holds only until a
  // call with a new size, because growing the list can move the stored vectors; windowEntropy
  // finishes with it before any such call.
  thread_local std::vector<std::pair<int64_t, std::vector<float>>> tables;
  for (const auto& t : tables)
    if (t.first == window) return t.second;
  // Indexed by count, 0 to window inclusive. Entry 0 keeps its 0, as log2 of 0 is not finite. With
  // a window of 512, a count of 256 gives p = 0.5 and a term of 0.5.
  std::vector<float> terms(static_cast<size_t>(window) + 1, 0.0f);
  for (int64_t c = 1; c <= window; ++c) {
    const float p = static_cast<float>(static_cast<double>(c) / static_cast<double>(window));
    terms[static_cast<size_t>(c)] = -p * std::log2(p);
  }
  tables.emplace_back(window, std::move(terms));
  return tables.back().second;
}

// Blank-separated non-negative decimal numbers; false at the first token
// that is none (bad holds it then).
bool parseNumberList(const std::string& text, std::vector<uint64_t>& values, std::string& bad) {
  std::string rest = text;
  while (!rest.empty()) {
    const std::string token = FetchToken(rest, " ");
    // An empty token is skipped rather than refused, so an empty text yields no values and still
    // returns true.
    if (token.empty()) continue;
    uint64_t v = 0;
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "63x". A minus sign or a value beyond 64 bits comes back as an error code.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) {
      bad = token;
      return false;
    }
    values.push_back(v);
  }
  return true;
}

}  // namespace

// --- TProbeCombination ---------------------------------------------------------

TProbeCombination::TProbeCombination(int32_t number, TRAIDDisk* owner, std::unique_ptr<TRAIDParameters> parameters)
    : TBaseObject("TProbeCombination"), number(number), owner(owner), parameters(std::move(parameters)) {}

void TProbeCombination::setScores(long double raw, long double raid, long double c, long double p) {
  rawdelta = raw;
  raiddelta = raid;
  cmp = c;
  prate = p;
  // A product, so one factor of 0 sinks the whole score. Smooth assembled data (low raiddelta)
  // over jumping member data (high rawdelta) rates best: raiddelta 0.1, rawdelta 0.5, cmp 0.8 and
  // prate 1 give 0.9 * 0.5 * 0.8 * 1 = 0.36.
  score = (1 - raiddelta) * rawdelta * cmp * prate;
}

void TProbeCombination::logResult() const {
  logFmt(TLogLevel::INFO,
         "combi%04d:order=%s,firstsec=%04d,stripesecs=%04d,parity=%13s,cmp=%.3f,raiddelta=%.3f,rawdelta=%.3f,"
         "prate=%.3f,score=%.8f",
         number, parameters->getDiskOrderText(), parameters->getFirstSector(0), parameters->stripeSectors,
         std::string(ParityRotationName(parameters->parityRotation)), static_cast<double>(cmp),
         static_cast<double>(raiddelta), static_cast<double>(rawdelta), static_cast<double>(prate),
         static_cast<double>(score));
}

int compareScore(const TProbeCombination& a, const TProbeCombination& b) {
  if (a.score < b.score) return -1;
  if (a.score > b.score) return 1;
  return 0;
}

// --- entropy -------------------------------------------------------------------

double windowEntropy(const uint8_t* data, int64_t size) {
  if (size <= 0) return 0;
  uint32_t counts[256] = {};
  for (int64_t i = 0; i < size; ++i) ++counts[data[i]];
  const std::vector<float>& terms = entropyTerms(size);
  float sum = 0;
  for (uint32_t c : counts)
    if (c) sum += terms[c];
  // A byte carries at most 8 bits, so dividing by 8 brings the sum to 0..1. A 512-byte window
  // holding each byte value twice sums 256 terms of 8/256 to 8 and yields 1.
  return static_cast<double>(sum / 8.0f);
}

double entropyDelta(const uint8_t* data, int64_t size, int64_t window, int64_t stride) {
  if (stride <= 0 || size <= 0 || window <= 0) return 0;
  double total = 0;
  int64_t measured = 0;
  // Both windows must lie inside the data: the loop bound keeps the right one in, the check below
  // the left one. A size of 4096, a window of 512 and a stride of 1024 measure at 1024, 2048 and
  // 3072.
  for (int64_t x = stride; x <= size - window; x += stride) {
    if (x < window) continue;
    total += std::fabs(windowEntropy(data + x - window, window) - windowEntropy(data + x, window));
    ++measured;
  }
  return measured ? total / static_cast<double>(measured) : 0;
}

// --- the combinations ----------------------------------------------------------

void TRAIDDisk::clearCombinations() { combinations.clear(); }

void TRAIDDisk::sortCombinations() {
  // Stable, so equal scores keep their relative order, which matches how probeParameters inserts
  // them.
  std::stable_sort(combinations.begin(), combinations.end(),
                   [](const auto& a, const auto& b) { return compareScore(*a, *b) > 0; });
}

// Validates the candidates, samples the members, then rates each combination through
// evaluateCombination. Rating applies the layout to this disk, so afterwards the disk carries the
// combination rated last, not the best one.
bool TRAIDDisk::probeParameters(TRAIDType type, const std::string& firstSectorsText, const std::string& stripeText,
                                TParityRotationSet rotations, bool probeOrder) {
  // Cleared ahead of the checks, so a refused call leaves an empty list rather than the results of
  // an earlier probing.
  clearCombinations();
  const uint32_t n = parameters->diskRotationCount;
  // The sample size below divides by n - 1, so a single member must not get past here.
  if (n < 2 || n > kMaxRAIDDisks) {
    logFmt(TLogLevel::ERROR, "TRAIDDisk.probeParameters: a set of %d disks cannot be probed", n);
    return false;
  }
  // The candidate lists, refused as a whole when a token is no number.
  std::vector<uint64_t> firsts;
  std::vector<uint64_t> stripes;
  std::string bad;
  if (!parseNumberList(firstSectorsText, firsts, bad) || !parseNumberList(stripeText, stripes, bad)) {
    logFmt(TLogLevel::ERROR, "TRAIDDisk.probeParameters: \"%s\" is no sector number", bad);
    return false;
  }
  // The rating divides by the stripe size, so a 0 must never reach it.
  if (std::find(stripes.begin(), stripes.end(), 0u) != stripes.end()) {
    logFmt(TLogLevel::ERROR, "TRAIDDisk.probeParameters: a stripe size of 0 cannot be probed");
    return false;
  }
  if (probeOrder && n > static_cast<uint32_t>(MaxOrderProbeDisks)) {
    logFmt(TLogLevel::ERROR, "TRAIDDisk.probeParameters: the orders of %d disks are too many to probe (at most %d disks)",
           n, MaxOrderProbeDisks);
    return false;
  }
  // Values above the limits are dropped silently, not refused: "0 64 4096" leaves 0 and 64. The
  // sample size below has room only for values up to these limits. If nothing remains, the call
  // still succeeds with no combinations.
  std::erase_if(firsts, [](uint64_t f) { return f > static_cast<uint64_t>(MaxProbeFirstSector); });
  std::erase_if(stripes, [](uint64_t s) { return s > static_cast<uint64_t>(MaxProbeStripeSize); });
  std::vector<TParityRotation> rots;
  // Bit r of the set selects the rotation whose enum value is r.
  for (int r = 0; r < static_cast<int>(ParityRotationNames.size()); ++r)
    if (rotations & (TParityRotationSet{1} << r)) rots.push_back(static_cast<TParityRotation>(r));
  const uint64_t orders = probeOrder ? static_cast<uint64_t>(Factorial(static_cast<int32_t>(n))) : 1;
  // Must match the nested loops below, since progress is measured against it: 2 first sectors, 3
  // stripe sizes, 4 rotations and all 6 orders of 3 disks make 144.
  const uint64_t count = firsts.size() * stripes.size() * rots.size() * orders;
  if (count > static_cast<uint64_t>(MaxProbeCombinations)) {
    logFmt(TLogLevel::ERROR, "TRAIDDisk.probeParameters: %d combinations are too many to probe (at most %d)", count,
           MaxProbeCombinations);
    return false;
  }

  const uint64_t bs = blockSize;
  // A parity row carries n - 1 data stripes, so each member supplies that share of the blocks,
  // rounded up, plus room for a started stripe and the largest first sector. For 4 disks: 33334 +
  // 1024 + 2048 = 36406.
  perDiskProbeBlockCount = static_cast<uint32_t>((ProbeBlockCount + n - 2) / (n - 1) + MaxProbeStripeSize +
                                                 MaxProbeFirstSector);
  logFmt(TLogLevel::INFO, "TRAIDDisk.probeParameters - type: %s", std::string(RAIDTypeName(type)));
  logFmt(TLogLevel::INFO, "ProbeBlockCount: %d", ProbeBlockCount);
  logFmt(TLogLevel::INFO, "perDiskProbeBlockCount: %d", perDiskProbeBlockCount);

  std::vector<uint8_t> assembly;
  try {
    assembly.resize(static_cast<size_t>(ProbeBlockCount * bs));
    probeBuffers.resize(n);
    // Zero-filled and indexed by member slot, not position: one sample serves every order, as
    // getProbeBuffer maps positions through diskOrder. A missing or unopened member stays all
    // zeros.
    for (auto& b : probeBuffers) b.resize(static_cast<size_t>(perDiskProbeBlockCount * bs));
  } catch (const std::bad_alloc&) {
    logFmt(TLogLevel::ERROR, "Error allocating probe memory!");
    probeBuffers.clear();
    return false;
  }

  bool cancel = false;
  for (uint32_t i = 0; i < n && !cancel; ++i) {
    if (TDisk* m = members[i]) {
      if (m->getBlockSize() != bs) {
        // Its blocks would overrun the buffer: the member is sampled as zeros.
        logFmt(TLogLevel::WARNING, "TRAIDDisk.probeParameters: member %d (%s) has blocks of %d bytes, not %d", i,
               m->getName(), m->getBlockSize(), bs);
      } else if (m->open(false)) {
        // A member shorter than the sample leaves zeros in the rest of its buffer.
        const int64_t blocks = std::min<int64_t>(m->getBlockCount(), perDiskProbeBlockCount);
        if (blocks > 0) m->readBlocks(0, blocks, probeBuffers[i].data());
        m->close();
      } else {
        logFmt(TLogLevel::WARNING, "TRAIDDisk.probeParameters: member %d (%s) cannot be opened", i, m->getName());
      }
    }
    if (onProbeProgress) onProbeProgress(cancel, -1);
  }

  // The combinations are made as they are reached, so that only the list,
  // never all orders at once, is held; each goes into the list at its place
  // by score (best first), a late zero score at the end.
  int32_t number = 0;
  std::vector<int32_t> order(n);
  for (uint64_t first : firsts) {
    for (uint64_t stripe : stripes) {
      for (TParityRotation r : rots) {
        // next_permutation reaches every order only when it starts from the sorted one; it returns
        // false after the last, which ends the loop. Without order probing the body runs once,
        // with slot p in position p.
        std::iota(order.begin(), order.end(), 0);
        do {
          auto candidate = std::make_unique<TRAIDParameters>(type, static_cast<uint8_t>(n), static_cast<int64_t>(first),
                                                             static_cast<uint32_t>(stripe), r);
          for (uint32_t p = 0; p < n; ++p) candidate->diskOrder[p] = order[p];
          auto combination = std::make_unique<TProbeCombination>(number, this, std::move(candidate));
          // After a cancel the remaining combinations are still created and listed, unrated and
          // with score 0. A cancel set by the callback takes effect from the next combination.
          if (!cancel) {
            evaluateCombination(*combination, assembly.data());
            if (onProbeProgress) onProbeProgress(cancel, 100.0 * number / static_cast<double>(count));
          }
          // Finds the first entry with a lower score, so ties go behind earlier ones: a new 0.3
          // among 0.5, 0.3, 0.3, 0.1 lands before 0.1. The score must be set by now, and the list
          // must already be sorted.
          auto at = std::upper_bound(combinations.begin(), combinations.end(), combination,
                                     [](const auto& a, const auto& b) { return compareScore(*a, *b) > 0; });
          combinations.insert(at, std::move(combination));
          ++number;
        } while (probeOrder && std::next_permutation(order.begin(), order.end()));
      }
    }
  }
  logFmt(TLogLevel::INFO, "combinations: %d", number);
  probeBuffers.clear();
  return true;
}

void TRAIDDisk::evaluateCombination(TProbeCombination& combination, uint8_t* assembly) {
  // Has to come first: the assembly and both measurements below read the layout from this disk's
  // parameters, not from the combination.
  setParameters(*combination.parameters);
  // readRAIDBlocks only adds to these counters, so they restart for each combination.
  parityChecks = 0;
  parityErrors = 0;
  const int64_t bs = blockSize;
  const int64_t S = parameters->stripeSectors;
  readRAIDBlocks(0, ProbeBlockCount, assembly, true);
  const double raiddelta = entropyDelta(assembly, ProbeBlockCount * bs, bs, S * bs);
  const double rawdelta = computeRawDelta();
  const double cmp = computeCmp(assembly);
  // With no parity compared, the rate is a neutral 1. Otherwise it is the share of matches: 8
  // checks with 2 errors give 0.75.
  const double prate =
      parityChecks == 0 ? 1.0 : static_cast<double>(parityChecks - parityErrors) / static_cast<double>(parityChecks);
  combination.setScores(rawdelta, raiddelta, cmp, prate);
  combination.logResult();
}

double TRAIDDisk::computeRawDelta() {
  const int64_t bs = blockSize;
  const int64_t S = parameters->stripeSectors;
  double total = 0;
  int measured = 0;
  for (uint32_t i = 0; i < parameters->diskRotationCount; ++i) {
    if (!getDisk(static_cast<uint8_t>(i), true)) continue;
    const uint8_t* sample = getProbeBuffer(static_cast<uint8_t>(i), true);
    const int64_t f = parameters->firstSectors[i];
    if (!sample || f < 0 || f >= perDiskProbeBlockCount) continue;
    // Cut to whole stripes past the first sector: 36406 sampled blocks, a first sector of 63 and
    // stripes of 64 leave 36343, cut to 36288.
    const int64_t blocks = (perDiskProbeBlockCount - f) / S * S;
    total += entropyDelta(sample + f * bs, blocks * bs, bs, S * bs);
    ++measured;
  }
  return measured ? total / measured : 0;
}

// Of the stripe ends where a member's own data jumps, returns the share that the assembled disk
// crosses smoothly. A right layout continues on another member there, so its data should not jump.
double TRAIDDisk::computeCmp(const uint8_t* assembly) {
  const int64_t bs = blockSize;
  const int64_t S = parameters->stripeSectors;
  const int64_t m = ProbeBlockCount / S;
  if (m <= 1) return 0;
  int64_t significant = 0;
  int64_t bridged = 0;
  for (int64_t k = 0; k <= m - 2; ++k) {
    // The first block after stripe k: for k = 2 and stripes of 64 it is 192, so blocks 191 and 192
    // are compared.
    const int64_t boundary = (k + 1) * S;
    const double dA = std::fabs(windowEntropy(assembly + (boundary - 1) * bs, bs) -
                                windowEntropy(assembly + boundary * bs, bs));
    uint32_t col = 0;
    uint32_t parityCol = 0;
    uint64_t row = 0;
    parameters->computeRowCol(static_cast<uint64_t>(k), col, row, parityCol);
    if (!getDisk(static_cast<uint8_t>(col), true)) continue;
    const uint8_t* sample = getProbeBuffer(static_cast<uint8_t>(col), true);
    // Where the same stripe k begins in its member's sample, so that both differences concern the
    // same stripe end.
    const int64_t start = parameters->firstSectors[col] + static_cast<int64_t>(row) * S;
    // The block after the stripe must lie in the sample.
    if (!sample || start < 0 || start + S >= perDiskProbeBlockCount) continue;
    const double dR = std::fabs(windowEntropy(sample + (start + S - 1) * bs, bs) -
                                windowEntropy(sample + (start + S) * bs, bs));
    // A jump of exactly 0.5 is neither significant here nor bridged below.
    if (dR > 0.5) {
      ++significant;
      if (dA < 0.5) ++bridged;
    }
  }
  // Without a significant jump there is no evidence for the layout, and the 0 makes its whole
  // score 0. With 8 significant and 6 bridged the result is 0.75.
  return significant ? static_cast<double>(bridged) / static_cast<double>(significant) : 0;
}

}  // namespace vantrel
