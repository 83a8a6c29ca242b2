/*
 * Turns stripe numbers into member positions and back, and reads a catalogue of RAID products from
 * an ini file. computeRowCol and computeStripeBlock are inverses over the same getParityDisk, so a
 * change to the placement of data has to be made in both; dump checks one against the other. Both
 * work on positions and leave diskOrder, which assigns members to positions, to their callers.
 * TRAIDProductsFile fills its products once, in its constructor, and takes the defaults of a
 * section before the section's own keys. One global pointer shares the finished catalogue.
 */
#include "disk/raidtypes.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/encini.h"
#include "foundation/gcommon.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

// A whole token of decimal digits with an optional sign; nothing else.
template <typename T>
bool parseDecimal(const std::string& token, T& value) {
  if (token.empty()) return false;
  const char* first = token.data();
  const char* last = first + token.size();
  // from_chars accepts a minus sign but no plus, so the plus is skipped here; a lone "+" then
  // fails the first != last test.
  if (*first == '+') ++first;
  // For "7x" this stores 7 although the answer is false, so callers pass a local variable and copy
  // it only on success.
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

// Blank-separated tokens; runs of blanks give empty tokens, as FetchToken does.
std::vector<std::string> blankTokens(std::string text) {
  std::vector<std::string> tokens;
  while (!text.empty()) tokens.push_back(FetchToken(text, " "));
  return tokens;
}

std::unique_ptr<TRAIDProductsFile> g_products;

}  // namespace

namespace {

// The index of a name in a name table; -1 when it is none of them.
template <size_t N>
int nameIndex(const std::array<const char*, N>& names, const std::string& name) {
  // The index found is cast straight to the enum by the callers, so the name tables must keep the
  // order of the enumerators.
  for (size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<int>(i);
  return -1;
}

template <size_t N>
const char* nameOf(const std::array<const char*, N>& names, int32_t value) {
  // The sign is tested before the cast to size_t, so a value outside the table gives "?" instead
  // of an access beyond it.
  return value >= 0 && static_cast<size_t>(value) < N ? names[static_cast<size_t>(value)] : "?";
}

}  // namespace

bool RAIDTypeFromName(const std::string& name, TRAIDType& type) {
  const int i = nameIndex(RAIDTypeNames, name);
  // An unknown name leaves type as it was.
  if (i >= 0) type = static_cast<TRAIDType>(i);
  return i >= 0;
}

bool ParityRotationFromName(const std::string& name, TParityRotation& rotation) {
  const int i = nameIndex(ParityRotationNames, name);
  if (i >= 0) rotation = static_cast<TParityRotation>(i);
  return i >= 0;
}

const char* RAIDTypeName(TRAIDType type) { return nameOf(RAIDTypeNames, static_cast<int32_t>(type)); }

const char* ParityRotationName(TParityRotation rotation) {
  return nameOf(ParityRotationNames, static_cast<int32_t>(rotation));
}

// --- TRAIDParameters -----------------------------------------------------------

TRAIDParameters::TRAIDParameters() : TBaseObject("TRAIDParameters") { init(); }

TRAIDParameters::TRAIDParameters(TRAIDType type, uint8_t diskCount, int64_t firstSector, uint32_t stripeSectors,
                                 TParityRotation rotation)
    : TRAIDParameters() {
  // A count outside 2..14 is refused and leaves the 0 set by init, so isMappable answers false for
  // such an object.
  setDiskCount(diskCount);
  setAllFirstSectors(firstSector);
  this->stripeSectors = stripeSectors;
  parityRotation = rotation;
  raidType = type;
}

// Sets the identity order and gives firstSectors its full 14 entries whatever the member count, so
// that first sectors can be set before or after setDiskCount. Type, stripe size and rotation are
// not reset.
void TRAIDParameters::init() {
  diskRotationCount = 0;
  for (int32_t p = 0; p < kMaxRAIDDisks; ++p) diskOrder[static_cast<size_t>(p)] = p;
  firstSectors.assign(kMaxRAIDDisks, 0);
}

bool TRAIDParameters::setDiskCount(uint8_t n) {
  if (n < 2 || n > kMaxRAIDDisks) {
    logFmt(TLogLevel::ERROR, "Error: invalid disk count (%d)!", n);
    return false;
  }
  diskRotationCount = n;
  return true;
}

void TRAIDParameters::setFirstSector(uint32_t index, int64_t value) {
  if (index >= firstSectors.size()) throw EBadIndex("Bad index passed to vector set!");
  firstSectors[index] = value;
}

void TRAIDParameters::setAllFirstSectors(int64_t value) {
  for (uint32_t p = 0; p < kMaxRAIDDisks; ++p) setFirstSector(p, value);
}

int64_t TRAIDParameters::getFirstSector(uint32_t index) const {
  if (index >= firstSectors.size()) throw EBadIndex("Bad index passed to vector get!");
  return firstSectors[index];
}

void TRAIDParameters::assign(const TRAIDParameters& source) {
  raidType = source.raidType;
  diskRotationCount = source.diskRotationCount;
  stripeSectors = source.stripeSectors;
  parityRotation = source.parityRotation;
  firstSectors.clear();
  firstSectors = source.firstSectors;
  diskOrder = source.diskOrder;
}

std::string TRAIDParameters::getDiskOrderText() const {
  std::string text;
  for (uint32_t p = 0; p < diskRotationCount && p < kMaxRAIDDisks; ++p) {
    if (p > 0) text += "-";
    // Members are stored from 0 and written from 1: the order 2, 0, 1 reads "3-1-2".
    text += std::to_string(diskOrder[p] + 1);
  }
  return text;
}

// Parses into local arrays and stores the order only at the end, so a refused text changes
// nothing. The text may name fewer members than the set has. With four members in identity order,
// "3-1" first gives 2, 0, 2, 3; member 2 now stands twice, so the rest is refilled with 1 and 3,
// and the order becomes "3-1-2-4".
bool TRAIDParameters::setDiskOrderText(const std::string& text) {
  std::string rest = text;
  std::vector<int32_t> parsed;
  std::array<bool, kMaxRAIDDisks> seen{};
  while (!rest.empty() && parsed.size() < kMaxRAIDDisks) {
    int32_t number = 0;
    // The member count must be set before the order, as numbers above it are refused here.
    if (!parseDecimal(FetchToken(rest, "-"), number) || number < 1 || number > diskRotationCount) return false;
    if (seen[static_cast<size_t>(number - 1)]) {
      logFmt(TLogLevel::ERROR, "Error: disk order %s names disk %d twice!", text, number);
      return false;
    }
    seen[static_cast<size_t>(number - 1)] = true;
    parsed.push_back(number - 1);
  }
  // Text left over after 14 numbers is refused, as is a text without any number.
  if (!rest.empty() || parsed.empty()) return false;
  // Positions the text does not reach keep their members, unless a parsed
  // position took one of them: then the members left over fill them in order,
  // so that the order stays a permutation.
  std::array<int32_t, kMaxRAIDDisks> order = diskOrder;
  for (size_t p = 0; p < parsed.size(); ++p) order[p] = parsed[p];
  std::array<bool, kMaxRAIDDisks> used{};
  for (size_t p = 0; p < parsed.size(); ++p) used[static_cast<size_t>(parsed[p])] = true;
  bool clash = false;
  // Looks for positions beyond the text whose old member can't stay; one such position is enough
  // to have all of them refilled.
  for (size_t p = parsed.size(); p < diskRotationCount; ++p) {
    const int32_t m = order[p];
    // A member past the count (left from a larger set) is no member of this one.
    if (m < 0 || m >= static_cast<int32_t>(diskRotationCount) || used[static_cast<size_t>(m)]) clash = true;
    else used[static_cast<size_t>(m)] = true;
  }
  if (clash) {
    std::array<bool, kMaxRAIDDisks> taken{};
    for (size_t p = 0; p < parsed.size(); ++p) taken[static_cast<size_t>(parsed[p])] = true;
    int32_t next = 0;
    // The inner search ends below the member count: the parsed members are distinct and within the
    // count, so one free member is left for each remaining position.
    for (size_t p = parsed.size(); p < diskRotationCount; ++p) {
      while (taken[static_cast<size_t>(next)]) ++next;
      order[p] = next;
      taken[static_cast<size_t>(next)] = true;
    }
  }
  diskOrder = order;
  return true;
}

// Gives the position that holds the parity of a row. With four members, rows 0, 1, 2 give 0, 1, 2
// for forward, 3, 2, 1 for backward and 3, 0, 1 for forwarddyn. The delay forms use row / n
// instead: forwarddelay stays on 3 for rows 0 to 3 and on 0 for rows 4 to 7, while backwarddelay
// goes from 3 to 2.
uint32_t TRAIDParameters::getParityDisk(uint64_t row) const {
  const uint64_t n = diskRotationCount;
  if (n == 0) return 0;
  switch (parityRotation) {
    case TParityRotation::forward:
      return static_cast<uint32_t>(row % n);
    case TParityRotation::backward:
    case TParityRotation::backwarddyn:
      return static_cast<uint32_t>(n - 1 - row % n);
    // Adding n - 1 steps back by one position without letting the unsigned value fall below zero.
    case TParityRotation::forwarddyn:
      return static_cast<uint32_t>((row % n + n - 1) % n);
    case TParityRotation::forwarddelay:
      return static_cast<uint32_t>(((row / n) % n + n - 1) % n);
    case TParityRotation::backwarddelay:
      return static_cast<uint32_t>(n - 1 - (row / n) % n);
    case TParityRotation::none:
      break;
  }
  return 0;
}

void TRAIDParameters::computeRowCol(uint64_t stripe, uint32_t& col, uint64_t& row, uint32_t& parityCol) const {
  const uint64_t n = diskRotationCount;
  parityCol = 0;
  if (n < 2) {
    col = 0;
    row = stripe;
    return;
  }
  // The rotation alone decides whether a row has parity; raidType is not looked at. Without parity
  // parityCol stays 0, so it means something only when hasParity() is true.
  if (!hasParity()) {
    row = stripe / n;
    col = static_cast<uint32_t>(stripe % n);
    return;
  }
  // One position of each row goes to parity, so a row holds n - 1 stripes. The remainder k counts
  // the data stripes within the row.
  row = stripe / (n - 1);
  const uint32_t p = getParityDisk(row);
  const uint64_t k = stripe % (n - 1);
  if (parityRotation == TParityRotation::forwarddyn || parityRotation == TParityRotation::backwarddyn) {
    // Data starts right after the parity and wraps round: with four members and forwarddyn, stripe
    // 8 has row 2, k = 2 and parity on 1, so it lies in column (1 + 1 + 2) % 4 = 0.
    col = static_cast<uint32_t>((p + 1 + k) % n);
  } else {
    // Data runs from column 0 and steps over the parity: with four members and backward, stripe 5
    // has row 1, k = 2 and parity on 2, so it lies in column 3.
    col = static_cast<uint32_t>(k >= p ? k + 1 : k);
  }
  parityCol = p;
}

bool TRAIDParameters::computeStripeBlock(uint32_t col, uint64_t row, uint64_t& stripe) const {
  const uint64_t n = diskRotationCount;
  if (n < 2 || col >= n) {
    stripe = 0;
    return false;
  }
  if (!hasParity()) {
    stripe = row * n + col;
    return true;
  }
  const uint64_t base = row * (n - 1);
  const uint32_t p = getParityDisk(row);
  // Set before the parity test so that a parity column still gets the first stripe of its row.
  stripe = base;
  if (col == p) return false;
  if (parityRotation == TParityRotation::forwarddyn || parityRotation == TParityRotation::backwarddyn) {
    // Undoes the wrap of computeRowCol. Column 0 of row 2 with parity on 1 gives 6 + (3 + 0 - 1) %
    // 4 = 8. Because p is at most n - 1, the sum does not drop below zero.
    stripe = base + (n - 1 + col - p) % n;
  } else {
    // Columns behind the parity move back by one: column 3 of row 1 with parity on 2 gives 3 + 3 -
    // 1 = 5.
    stripe = base + col - (col > p ? 1 : 0);
  }
  return true;
}

void TRAIDParameters::dump() const {
  logFmt(TLogLevel::INFO, "-------------RAIDParameters dump-----------");
  logFmt(TLogLevel::INFO, "type: %s", std::string(RAIDTypeName(raidType)));
  logFmt(TLogLevel::INFO, "diskRotationCount: %d", diskRotationCount);
  logFmt(TLogLevel::INFO, "diskOrder: %s", getDiskOrderText());
  logFmt(TLogLevel::INFO, "stripeSectors:     %d", stripeSectors);
  logFmt(TLogLevel::INFO, "parityRotation:    %s", std::string(ParityRotationName(parityRotation)));
  for (uint32_t i = 0; i < diskRotationCount; ++i) logFmt(TLogLevel::INFO, "  idx%02d firstsec=%d", i, firstSectors[i]);

  logFmt(TLogLevel::INFO, "layout:");
  constexpr uint64_t kRows = 10;
  std::vector<std::array<std::string, kMaxRAIDDisks>> grid(kRows);
  // Cells that no stripe number reaches keep the star, which marks the parity of a row.
  for (auto& r : grid) r.fill("*");
  if (diskRotationCount >= 2) {
    // Rows never decrease as the stripe number grows, so the first stripe beyond the grid ends the
    // loop.
    for (uint64_t stripe = 0;; ++stripe) {
      uint32_t col = 0;
      uint32_t parityCol = 0;
      uint64_t row = 0;
      computeRowCol(stripe, col, row, parityCol);
      if (row >= kRows) break;
      grid[row][col] = Format("%d", stripe);
      uint64_t back = 0;
      const bool ok = computeStripeBlock(col, row, back);
      // Maps each stripe to its cell and back; a different number, or a data cell taken for
      // parity, is logged as an error.
      if ((!ok && (!hasParity() || col != parityCol)) || (ok && back != stripe))
        logFmt(TLogLevel::ERROR, "Error: computeStripeBlock (%d) or computeRowCol (%d) is broken (row=%d, col=%d)!",
               back, stripe, row, col);
    }
  }
  for (const auto& r : grid) {
    std::string line;
    for (uint32_t c = 0; c < diskRotationCount && c < kMaxRAIDDisks; ++c) line += " " + r[c];
    logFmt(TLogLevel::INFO, "%s", line);
  }
  logFmt(TLogLevel::INFO, "-------------------------------------");
}

// --- TRAIDProduct --------------------------------------------------------------

TRAIDProduct::TRAIDProduct(const std::string& id) : TBaseObject("TRAIDProduct"), id(id) {}

std::string TRAIDProduct::getDisplayName() const {
  std::string text = RAIDTypeName(raidType);
  if (!name.empty()) text += " - " + name;
  return text;
}

void TRAIDProduct::dump() const {
  std::string rotations;
  // The bit number is also the index into the name table.
  for (int r = 0; r < static_cast<int>(ParityRotationNames.size()); ++r)
    if (probeParityRotations & (TParityRotationSet{1} << r)) rotations += std::string(ParityRotationNames[r]) + " ";
  logFmt(TLogLevel::INFO,
         "%-10s: %-25s (dFirstSec=%d, dStripeSize=%d, dParity=%s, pFirstSectors=%s, pStripeSizes=%s, pDiskOrder=%d, "
         "pParity=%s)",
         id, getDisplayName(), defaultFirstSector, defaultStripeSize,
         std::string(ParityRotationName(defaultParityRotation)), probeFirstSectors, probeStripeSizes,
         probeDiskOrder ? 1 : 0, rotations);
}

// --- TRAIDProductsFile ---------------------------------------------------------

TRAIDProductsFile::TRAIDProductsFile() : TRAIDProductsFile(GetResourceFilePath("raidproducts", "ini", "")) {}

// A missing file is only logged, so the object then exists with no products.
TRAIDProductsFile::TRAIDProductsFile(const std::string& fileName) : TBaseObject("TRAIDProductsFile") {
  logFmt(TLogLevel::INFO, "TRAIDProductsFile.create");
  products_.reserve(16);
  parse(fileName);
  dump();
}

TRAIDProductsFile::~TRAIDProductsFile() { logFmt(TLogLevel::INFO, "TRAIDProductsFile.destroy"); }

TRAIDProduct* TRAIDProductsFile::getProduct(int32_t index) const {
  // The pointer answered stays owned by this object and is valid only as long as it lives.
  if (index < 0 || index >= getCount()) return nullptr;
  return products_[static_cast<size_t>(index)].get();
}

int32_t TRAIDProductsFile::indexOfProduct(const std::string& id) const {
  for (int32_t i = 0; i < getCount(); ++i)
    if (products_[static_cast<size_t>(i)]->id == id) return i;
  return -1;
}

void TRAIDProductsFile::dump() const {
  logFmt(TLogLevel::INFO, "TRAIDProductsFile.dump - entries: %d", getCount());
  for (const auto& p : products_) p->dump();
}

void TRAIDProductsFile::parse(const std::string& fileName) {
  logFmt(TLogLevel::INFO, "TRAIDProductsFile.parse: filename=%s", fileName);
  if (fileName.empty() || !FileExistsUNC(fileName)) {
    logFmt(TLogLevel::ERROR, "TRAIDProductsFile.parse: %s not found - exiting", fileName);
    return;
  }
  logFmt(TLogLevel::INFO, "TRAIDProductsFile.parse (%s)", fileName);
  try {
    TEncryptedIniFile ini(fileName, 0, 0, fmOpenRead);
    ini.setNoWriteBack(true);
    // Unused keys are skipped, not taken as the end of the list, so the numbers may have gaps. The
    // index of a product can therefore differ from its key.
    for (int k = 0; k <= 999; ++k) {
      const std::string id = ini.readString("ids", std::to_string(k), "");
      if (id.empty()) continue;
      // The product is stored before its section is read: if reading throws, it stays in the list
      // with the values set so far, together with the products before it.
      products_.push_back(std::make_unique<TRAIDProduct>(id));
      std::set<std::string> path;
      parseSection(ini, id, *products_.back(), path);
    }
  } catch (const std::exception&) {
    logFmt(TLogLevel::ERROR, "Exception occured parsing file: %s", fileName);
  }
}

void TRAIDProductsFile::parseSection(const TEncryptedIniFile& ini, const std::string& section,
                                     TRAIDProduct& product, std::set<std::string>& path) {
  // Section names compare as the ini reader compares them: without letter case.
  std::string folded = section;
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  // The set holds only the sections on the way from the product to this one. If a names b as its
  // default and b names a, the second visit to a stops here, and b goes on with its own keys.
  if (!path.insert(folded).second) {
    logFmt(TLogLevel::WARNING, "TRAIDProductsFile.parse: the defaults of %s lead back to section %s - ignored",
           product.id, section);
    return;
  }
  // Bases are read first, so that the keys of this section overwrite theirs. Among several bases a
  // later one overwrites an earlier one.
  for (const std::string& base : blankTokens(ini.readString(section, "defaults", "")))
    if (!base.empty()) parseSection(ini, base, product, path);

  auto text = [&](const char* key, std::string& value) {
    // Tests for the key itself, so that a key present without a value can clear an inherited text.
    if (ini.valueExists(section, key)) value = ini.readString(section, key, value);
  };
  auto flag = [&](const char* key, bool& value) {
    const std::string v = ini.readString(section, key, "");
    // A missing or empty value keeps the inherited flag; otherwise only the first character
    // counts, and anything but '1' means false.
    if (!v.empty()) value = v[0] == '1';
  };
  auto number = [&](const char* key, int32_t& value) {
    int32_t parsed = 0;
    // A value that is no whole decimal number leaves the inherited one in place.
    if (parseDecimal(ini.readString(section, key, ""), parsed)) value = parsed;
  };

  text("name", product.name);
  // Has no initial value and is read only when the name was recognised.
  TRAIDType type;
  if (RAIDTypeFromName(ini.readString(section, "type", ""), type)) product.raidType = type;
  flag("allowProbe", product.allowProbe);
  number("defaultFirstSector", product.defaultFirstSector);
  number("defaultStripeSize", product.defaultStripeSize);
  TParityRotation rotation;
  if (ParityRotationFromName(ini.readString(section, "defaultParityRotation", ""), rotation))
    product.defaultParityRotation = rotation;
  text("probeFirstSectors", product.probeFirstSectors);
  text("probeStripeSizes", product.probeStripeSizes);
  flag("probeDiskOrder", product.probeDiskOrder);
  const std::string rotations = ini.readString(section, "probeParityRotations", "");
  if (!rotations.empty()) {
    // A list replaces the inherited one instead of adding to it: "forward backward" gives bits 1
    // and 2, that is 2 | 4 = 6.
    product.probeParityRotations = 0;
    for (const std::string& token : blankTokens(rotations)) {
      if (token.empty()) break;
      TParityRotation r = TParityRotation::none;
      ParityRotationFromName(token, r);
      product.probeParityRotations |= rotationBit(r);
    }
  }
  // Leaving the section takes it off the path, so two bases may share a further base without being
  // taken for a loop.
  path.erase(folded);
}

TRAIDProductsFile* GetRAIDProducts() { return g_products.get(); }
// Destroys the previous catalogue, so pointers obtained from it earlier become invalid. The
// pointer has no lock, so it must not be replaced while another thread uses it.
void SetRAIDProducts(std::unique_ptr<TRAIDProductsFile> products) { g_products = std::move(products); }

}  // namespace vantrel
