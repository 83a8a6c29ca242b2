// RAID layouts: how the blocks of a striped or concatenated set lie on its
// members (type, member count and order, stripe size, parity placement, first
// sector per position), the arithmetic between stripe numbers and member
// positions, and the RAID products file that offers layouts and probe lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

enum class TRAIDType : int32_t { RAID0 = 0, RAID5 = 1, JBOD = 2 };
inline constexpr std::array<const char*, 3> RAIDTypeNames = {"RAID0", "RAID5", "JBOD"};

// The delay rotations move the parity only every n rows; the dynamic ones let
// the data of a row continue after the parity position and wrap round.
enum class TParityRotation : int32_t {
  none = 0,
  forward = 1,
  backward = 2,
  forwarddyn = 3,
  backwarddyn = 4,
  forwarddelay = 5,
  backwarddelay = 6
};
inline constexpr std::array<const char*, 7> ParityRotationNames = {
    "none", "forward", "backward", "forwarddyn", "backwarddyn", "forwarddelay", "backwarddelay"};

// Bit r stands for rotation r.
using TParityRotationSet = uint32_t;
constexpr TParityRotationSet rotationBit(TParityRotation r) { return TParityRotationSet{1} << static_cast<int>(r); }

// The type or rotation of a name; false for an unknown one (compared exactly, case included).
bool RAIDTypeFromName(const std::string& name, TRAIDType& type);
bool ParityRotationFromName(const std::string& name, TParityRotation& rotation);
const char* RAIDTypeName(TRAIDType type);
const char* ParityRotationName(TParityRotation rotation);

inline constexpr int kMaxRAIDDisks = 14;

class TRAIDParameters : public TBaseObject {
 public:
  TRAIDParameters();
  TRAIDParameters(TRAIDType type, uint8_t diskCount, int64_t firstSector, uint32_t stripeSectors,
                  TParityRotation rotation);

  void init();
  // 2..14; any other count logs "Error: invalid disk count (%d)!" and changes nothing.
  bool setDiskCount(uint8_t n);
  // Raise EBadIndex beyond the 14 positions.
  void setFirstSector(uint32_t index, int64_t value);
  void setAllFirstSectors(int64_t value);
  int64_t getFirstSector(uint32_t index) const;
  void assign(const TRAIDParameters& source);

  // The order of the first diskRotationCount positions as 1-based member numbers joined by "-".
  std::string getDiskOrderText() const;
  // Takes the order only when every token is a member number of 1..n and no
  // member is named twice; otherwise the order stays and false is answered
  // (a duplicate is logged: two positions cannot share one member).
  bool setDiskOrderText(const std::string& text);

  bool hasParity() const { return parityRotation != TParityRotation::none; }
  // Enough members and a stripe size for the mapping to mean anything.
  bool isMappable() const { return diskRotationCount >= 2 && diskRotationCount <= kMaxRAIDDisks && stripeSectors > 0; }

  uint32_t getParityDisk(uint64_t row) const;
  // With fewer than 2 members everything lies in column 0 of row = stripe.
  void computeRowCol(uint64_t stripe, uint32_t& col, uint64_t& row, uint32_t& parityCol) const;
  // False when col holds the parity of the row (stripe is then the row's first
  // stripe) or lies outside the members.
  bool computeStripeBlock(uint32_t col, uint64_t row, uint64_t& stripe) const;

  // The parameters and the layout grid of the first ten rows, at INFO.
  void dump() const;

  TRAIDType raidType = TRAIDType::RAID0;
  uint8_t diskRotationCount = 0;
  // Position p is stored on member diskOrder[p].
  std::array<int32_t, kMaxRAIDDisks> diskOrder{};
  uint32_t stripeSectors = 0;
  TParityRotation parityRotation = TParityRotation::none;
  std::vector<int64_t> firstSectors;
};

// ---------------------------------------------------------------------------
// One entry of the RAID products file.
class TRAIDProduct : public TBaseObject {
 public:
  explicit TRAIDProduct(const std::string& id);

  // The type name, then " - " and the name when there is one.
  std::string getDisplayName() const;
  void dump() const;

  std::string id;
  TRAIDType raidType = TRAIDType::RAID0;
  std::string name;
  bool allowProbe = false;
  int32_t defaultFirstSector = 0;
  int32_t defaultStripeSize = 0;
  TParityRotation defaultParityRotation = TParityRotation::none;
  std::string probeFirstSectors;
  std::string probeStripeSizes;
  bool probeDiskOrder = false;
  TParityRotationSet probeParityRotations = 0;
};

class TEncryptedIniFile;

// The products file "raidproducts.ini" beside the program: section "ids" lists
// the product ids under keys 0..999, each product has a section of its own,
// and "defaults" names sections whose keys a section inherits.
class TRAIDProductsFile : public TBaseObject {
 public:
  // Reads the file found by the resource lookup.
  TRAIDProductsFile();
  // Reads the given file (tests, other data folders).
  explicit TRAIDProductsFile(const std::string& fileName);
  ~TRAIDProductsFile() override;

  int32_t getCount() const { return static_cast<int32_t>(products_.size()); }
  TRAIDProduct* getProduct(int32_t index) const;
  // Exact comparison, case included; -1 when none.
  int32_t indexOfProduct(const std::string& id) const;
  void dump() const;

 private:
  void parse(const std::string& fileName);
  // path holds the sections being read: a "defaults" chain that leads back
  // to one of them ends there.
  void parseSection(const TEncryptedIniFile& ini, const std::string& section, TRAIDProduct& product,
                    std::set<std::string>& path);

  std::vector<std::unique_ptr<TRAIDProduct>> products_;
};

// The program's products file, made at start-up; none before or without it.
TRAIDProductsFile* GetRAIDProducts();
void SetRAIDProducts(std::unique_ptr<TRAIDProductsFile> products);

}  // namespace vantrel
