// Splits one disk (an image of a plain volume) into the members of a RAID set,
// parity included, so that RAID reconstruction can be exercised without a
// real array: a RAID disk over the simulated members gives the source back.
// The members are read-only views computed from the source on each read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/raidtypes.h"

namespace vantrel {

class TRAIDSimulator : public TBaseObject {
 public:
  // Takes over the parameters. Adds one member disk per position to the
  // manager, which owns them; the simulator must outlive them.
  TRAIDSimulator(TDiskManager* manager, TDisk* sourceDisk, std::unique_ptr<TRAIDParameters> parameters);
  ~TRAIDSimulator() override;

  // The blocks of member position from block on; false when a source read failed
  // (its blocks are zeros then).
  bool readMember(uint32_t position, uint64_t count, void* buffer, uint64_t block);

  const std::string& getName() const { return name; }
  const TRAIDParameters& getParameters() const { return *parameters; }
  // Data blocks per member (whole stripes).
  uint64_t getMemberDataBlocks() const { return memberDataBlocks; }

  TDisk* sourceDisk;
  std::vector<TDisk*> memberDisks;

 private:
  TDiskManager* manager;
  std::unique_ptr<TRAIDParameters> parameters;
  std::string name;
  uint64_t memberDataBlocks = 0;
};

class TRAIDSimulatorDisk : public TDisk {
 public:
  TRAIDSimulatorDisk(TRAIDSimulator* simulator, uint64_t memberDataBlocks, int64_t firstSector, uint8_t memberIndex);
  ~TRAIDSimulatorDisk() override;

  // "<simulator>_%.2d", by which the disk list finds the members.
  std::string getID() override;
  uint8_t getMemberIndex() const { return memberIndex; }

 protected:
  // Only read-only opens: the source is not written through a member.
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  TRAIDSimulator* simulator;
  uint8_t memberIndex;
  bool sourceOpened = false;
};

}  // namespace vantrel
