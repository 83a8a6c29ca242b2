// What the disk list needs of the RAID reconstruction, which lies above the
// disk layer: virtual RAID disks over member disks and a simulator that splits
// one disk into the members of a RAID set. The RAID subsystem installs its
// implementation at start-up; until then the disk list builds no RAID sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

class TDisk;
class TDiskManager;

enum class TRAIDType : int32_t { RAID0 = 0, RAID5 = 1, JBOD = 2 };

// 0 "none", 1 "forward", 2 "backward", 3 "forwarddyn", 4 "backwarddyn", 5 "forwarddelay", 6 "backwarddelay".
enum class TParityRotation : int32_t {
  none = 0,
  forward = 1,
  backward = 2,
  forwarddyn = 3,
  backwarddyn = 4,
  forwarddelay = 5,
  backwarddelay = 6
};

// A RAID layout: the same first sector for every member unless a member's own is set.
struct TRAIDLayout {
  TRAIDType raidType = TRAIDType::RAID0;
  int32_t memberCount = 0;
  int64_t firstSector = 0;
  int32_t stripeSectors = 0;
  TParityRotation parityRotation = TParityRotation::none;
  std::vector<int64_t> memberFirstSectors;  // one per member once set; empty: all firstSector

  void setFirstSector(int32_t member, int64_t sector) {
    if (member < 0 || member >= memberCount) return;
    if (memberFirstSectors.size() != static_cast<size_t>(memberCount))
      memberFirstSectors.assign(static_cast<size_t>(memberCount), firstSector);
    memberFirstSectors[static_cast<size_t>(member)] = sector;
  }
};

class IRAIDServices {
 public:
  virtual ~IRAIDServices() = default;

  // Splits source into simulated members laid out as given and adds them to
  // the manager under the IDs "RAIDSIM%.2d_%.2d" (number, member index). The
  // manager keeps the answered object as long as its disks.
  virtual std::unique_ptr<TBaseObject> createRAIDSimulator(TDiskManager& manager, const TRAIDLayout& layout,
                                                           TDisk* source) = 0;
  // A virtual RAID disk without members; number is its running number.
  virtual std::unique_ptr<TDisk> createRAIDDisk(const std::string& name, int32_t& number) = 0;
  virtual void setParameters(TDisk& raidDisk, const TRAIDLayout& layout) = 0;
  // The member is not owned by the RAID disk.
  virtual void setMember(TDisk& raidDisk, int32_t index, TDisk* member) = 0;
  // A whole-disk image of the original RAID volume, not owned.
  virtual void setReferenceDisk(TDisk& raidDisk, TDisk* reference) = 0;
  virtual void determineRefDiskLayout(TDisk& raidDisk) = 0;
};

// Not owned; the installer keeps it alive while disk lists are scanned. None before installation.
void SetRAIDServices(IRAIDServices* services);
IRAIDServices* GetRAIDServices();

}  // namespace vantrel
