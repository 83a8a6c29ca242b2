/*
 * Computes the members of a RAID set from one source disk without storing their contents. The
 * simulator's constructor sizes the members and hands one disk per position to the manager. A read
 * on such a disk ends in readMember, which maps member blocks back to source blocks and XORs the
 * data of a row where the position holds its parity. The disks keep a bare pointer to the
 * simulator and use it even in their destructor.
 */
#include "disk/raidsim.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/utils.h"

namespace vantrel {

namespace {

// The running number of simulators ("RAIDSIM%.2d").
std::atomic<int32_t> g_simulatorCounter{0};

}  // namespace

TRAIDSimulator::TRAIDSimulator(TDiskManager* manager, TDisk* sourceDisk, std::unique_ptr<TRAIDParameters> parameters)
    : TBaseObject("TRAIDSimulator"),
      sourceDisk(sourceDisk),
      manager(manager),
      parameters(parameters ? std::move(parameters) : std::make_unique<TRAIDParameters>()),
      name(Format("RAIDSIM%.2d", g_simulatorCounter++)) {
  // The constructor argument of the same name has been moved from by now, hence this->.
  const TRAIDParameters& p = *this->parameters;
  const uint32_t n = p.diskRotationCount;
  const uint64_t S = p.stripeSectors;
  if (!sourceDisk || !p.isMappable()) {
    logFmt(TLogLevel::ERROR, "%s: no source or no usable layout (%d disks, stripe %d)", name, n, S);
    return;
  }
  // Whole stripes only: the last partial row of the source is not represented.
  const uint64_t dataMembers = p.hasParity() ? n - 1 : n;
  const uint64_t sourceBlocks = static_cast<uint64_t>(std::max<int64_t>(sourceDisk->getBlockCount(), 0));
  // Rounds down to whole stripes: 1000 source blocks on four members with parity and 8-block
  // stripes give 1000 / 3 = 333, then 41 * 8 = 328 blocks per member.
  memberDataBlocks = sourceBlocks / dataMembers / S * S;
  for (uint32_t i = 0; i < n; ++i) {
    auto member =
        std::make_unique<TRAIDSimulatorDisk>(this, memberDataBlocks, p.firstSectors[i], static_cast<uint8_t>(i));
    member->setPhysicalBlockSize(sourceDisk->getBlockSize());
    // The raw pointer is taken before the move and kept only when the manager accepts the disk.
    TDisk* raw = member.get();
    if (manager && manager->addDisk(std::move(member))) memberDisks.push_back(raw);
  }
}

TRAIDSimulator::~TRAIDSimulator() = default;

// Works in pieces that end at the first sector or at a stripe border. With first = 63 and S = 8,
// ten blocks from block 60 become three zero blocks and then seven from row 0.
bool TRAIDSimulator::readMember(uint32_t position, uint64_t count, void* buffer, uint64_t block) {
  const TRAIDParameters& p = *parameters;
  const uint64_t S = p.stripeSectors;
  const uint64_t bs = sourceDisk->getBlockSize();
  const uint64_t first = static_cast<uint64_t>(std::max<int64_t>(p.firstSectors[position], 0));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::vector<uint8_t> scratch;
  bool ok = true;
  while (count > 0) {
    uint64_t k = 0;
    if (block < first) {
      k = std::min(first - block, count);
      std::memset(out, 0, k * bs);
    } else {
      const uint64_t rel = block - first;
      const uint64_t row = rel / S;
      const uint64_t o = rel % S;
      k = std::min(S - o, count);
      uint64_t stripe = 0;
      if (p.computeStripeBlock(position, row, stripe)) {
        // The read stands before && so that an earlier failure does not keep later pieces from
        // being read.
        ok = sourceDisk->readBlocks(static_cast<int64_t>(stripe * S + o), static_cast<int64_t>(k), out) && ok;
      } else {
        // The parity of the row: the XOR of the same offset of every data position.
        std::memset(out, 0, k * bs);
        try {
          scratch.resize(k * bs);
        } catch (const std::bad_alloc&) {
          logFmt(TLogLevel::ERROR, "Error allocating temporary parity buffer");
          ok = false;
          // A failed resize keeps the old size, which may be too small for this piece; emptying
          // the buffer skips the XOR.
          scratch.clear();
        }
        if (!scratch.empty()) {
          for (uint32_t q = 0; q < p.diskRotationCount; ++q) {
            if (q == position || !p.computeStripeBlock(q, row, stripe)) continue;
            ok = sourceDisk->readBlocks(static_cast<int64_t>(stripe * S + o), static_cast<int64_t>(k), scratch.data()) &&
                 ok;
            XorBuffer(out, scratch.data(), static_cast<int64_t>(k * bs));
          }
        }
      }
    }
    out += k * bs;
    block += k;
    count -= k;
  }
  return ok;
}

// --- TRAIDSimulatorDisk ----------------------------------------------------------

TRAIDSimulatorDisk::TRAIDSimulatorDisk(TRAIDSimulator* simulator, uint64_t memberDataBlocks, int64_t firstSector,
                                       uint8_t memberIndex)
    : TDisk("TRAIDSimulatorDisk"), simulator(simulator), memberIndex(memberIndex) {
  blockCount = static_cast<int64_t>(memberDataBlocks) + std::max<int64_t>(firstSector, 0);
  setName(Format("%s_%.2d_%s", simulator->getName(), memberIndex, simulator->sourceDisk->getName()));
}

TRAIDSimulatorDisk::~TRAIDSimulatorDisk() {
  freePartitions();
  // The base destructor can no longer reach this class's closeImpl, so a source still open is
  // closed here.
  if (sourceOpened) simulator->sourceDisk->close();
}

std::string TRAIDSimulatorDisk::getID() { return Format("%s_%.2d", simulator->getName(), memberIndex); }

bool TRAIDSimulatorDisk::openImpl(bool writable) {
  if (writable) return false;
  sourceOpened = simulator->sourceDisk->open(false);
  openedWritable = false;
  return sourceOpened;
}

void TRAIDSimulatorDisk::closeImpl() {
  if (sourceOpened) simulator->sourceDisk->close();
  sourceOpened = false;
}

bool TRAIDSimulatorDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  // Negative values would become huge unsigned ones in the casts below.
  if (first < 0 || count < 0) return false;
  return simulator->readMember(memberIndex, static_cast<uint64_t>(count), buffer, static_cast<uint64_t>(first));
}

bool TRAIDSimulatorDisk::writeBlocksImpl(int64_t, int64_t, const void*) { return false; }

}  // namespace vantrel
