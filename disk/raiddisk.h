// A read-only disk assembled from up to 14 member disks by a RAID layout:
// concatenation (JBOD), striping, or striping with one rotating parity stripe
// per row, which rebuilds the blocks of one missing or unreadable member from
// the others. It can also probe for the layout of an unknown set.
//
// Members are borrowed, never owned, and opened read-only only: the members
// are the source of a recovery.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/raidtypes.h"

namespace vantrel {

class TRAIDDisk;

// One candidate layout of a probing and its rating.
class TProbeCombination : public TBaseObject {
 public:
  TProbeCombination(int32_t number, TRAIDDisk* owner, std::unique_ptr<TRAIDParameters> parameters);

  void setScores(long double rawdelta, long double raiddelta, long double cmp, long double prate);
  void logResult() const;

  int32_t number;
  TRAIDDisk* owner;
  std::unique_ptr<TRAIDParameters> parameters;
  long double raiddelta = 0;
  long double rawdelta = 0;
  long double cmp = 0;
  long double prate = 0;
  long double score = 0;
};

// -1 when a's score is smaller, 1 when greater, 0 when equal.
int compareScore(const TProbeCombination& a, const TProbeCombination& b);

// Normalised entropy (0..1) of a window of bytes.
double windowEntropy(const uint8_t* data, int64_t size);
// The mean entropy jump across the boundaries at stride, 2 x stride, ...
// measured with windows of the given size on each side.
double entropyDelta(const uint8_t* data, int64_t size, int64_t window, int64_t stride);

class TRAIDDisk : public TDisk {
 public:
  // Virtual blocks assembled and rated per probed combination.
  static constexpr int64_t ProbeBlockCount = 100000;
  // The largest first sector and stripe size a probing tries.
  static constexpr int64_t MaxProbeFirstSector = 2048;
  static constexpr int64_t MaxProbeStripeSize = 1024;
  // Parity is compared only for probe chunks that start at or below this block.
  static constexpr int64_t ParityCheckLimit = 5000;
  // Order probing tries every permutation of the members up to this count
  // (720 orders); more would take hours and is refused.
  static constexpr int32_t MaxOrderProbeDisks = 6;
  // Each combination takes some tens of milliseconds: more than this would run for hours.
  static constexpr int64_t MaxProbeCombinations = 100000;
  // validationFlags bits.
  static constexpr uint32_t vfMixedBlockSizes = 1;
  static constexpr uint32_t vfFirstSectorBeyondMember = 2;

  explicit TRAIDDisk(const std::string& productID);
  ~TRAIDDisk() override;

  std::string getID() override;
  uint32_t getBlockSize() override;
  int64_t getBlockCount() override;
  void dump() override;

  // Copies the layout (the caller keeps its object) and recomputes the geometry.
  virtual void setParameters(const TRAIDParameters& parameters);
  // With useOrder the index is a position and names the member through the order.
  virtual TDisk* getDisk(uint8_t index, bool useOrder);
  // A member (none: missing) of slot 0..13; its block size becomes the RAID disk's.
  virtual void setDisk(uint8_t index, TDisk* disk);
  // Rates every combination of the candidate values and leaves them in
  // `combinations`, best first. firstSectors and stripeSizes are blank-separated
  // decimal numbers; false (and nothing probed) when a token is no number, a
  // stripe size is 0, fewer than 2 members are set, or order probing is asked
  // for more members than can be tried.
  virtual bool probeParameters(TRAIDType type, const std::string& firstSectors, const std::string& stripeSizes,
                               TParityRotationSet rotations, bool probeOrder);

  void validateAndUpdate();
  bool allDisksPresent();
  const TRAIDParameters& getParameters() const { return *parameters; }
  const std::string& getProductID() const { return productID; }
  void setProductID(const std::string& id) { productID = id; }
  int32_t getRAIDNumber() const { return raidNumber; }
  // The probe buffer of a position (through the order) or member slot; none outside a probing.
  const uint8_t* getProbeBuffer(uint8_t index, bool useOrder);
  void clearCombinations();
  void sortCombinations();

  // Developer diagnostic: logs for the first 21 rows which member holds which
  // stripe of refDisk, an image of the original RAID volume.
  void determineRefDiskLayout();

  std::vector<std::unique_ptr<TProbeCombination>> combinations;
  // Called with a writable cancel flag and the progress (-1: indeterminate).
  std::function<void(bool& cancel, double progress)> onProbeProgress;
  uint32_t validationFlags = 0;
  uint64_t parityChecks = 0;
  uint64_t parityErrors = 0;
  TDisk* refDisk = nullptr;
  uint32_t perDiskProbeBlockCount = 0;

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 public:
  // Striped layouts; probe reads the members' probe buffers and compares parity.
  bool readRAIDBlocks(uint64_t block, uint64_t count, void* buffer, bool probe);
  bool readJBODBlocks(uint64_t block, uint64_t count, void* buffer);

 private:
  bool readSingleDiskBlocks(TDisk* disk, uint32_t position, bool probe, void* buffer, uint64_t count,
                            uint64_t block);
  // Usable blocks of the member in a position: its blocks past the first sector, 0 when none.
  int64_t memberSpan(TDisk* disk, uint32_t position);
  void evaluateCombination(TProbeCombination& combination, uint8_t* assembly);
  double computeRawDelta();
  double computeCmp(const uint8_t* assembly);

  std::string productID;
  std::unique_ptr<TRAIDParameters> parameters;
  std::string raidName;
  int32_t raidNumber;
  std::array<TDisk*, kMaxRAIDDisks> members{};
  // The members this disk opened, so that it closes exactly those.
  std::array<TDisk*, kMaxRAIDDisks> openedMembers{};
  std::vector<std::vector<uint8_t>> probeBuffers;
};

}  // namespace vantrel
