/*
 * Binds each of the eleven reader modules to the registerFS routine of its namespace, keyed by a
 * TReaderModule value. The routines are passed by address and are not called here.
 */
#include "fs/readermodules.h"

#include "engine/filesystems.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext/ext4volume.h"
#include "fs/fat/fat.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isovolume.h"
#include "fs/jfs/jfs_volume.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fs/refs/refsvolume.h"
#include "fs/reiserfs/reiservolume.h"
#include "fs/ufs/ufsvolume.h"
#include "fs/xfs/xfsvolume.h"

namespace vantrel {

// A new reader needs three things to be reachable through this table: a TReaderModule value, its
// header among the includes above and a line in this list.
void setReaderModules() {
  SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
  SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
  SetReaderRegistration(TReaderModule::NTFS, &ntfsvolume::registerFS);
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  SetReaderRegistration(TReaderModule::JFS, &jfs_volume::registerFS);
  SetReaderRegistration(TReaderModule::ISO9660, &isovolume::registerFS);
  SetReaderRegistration(TReaderModule::XFS, &xfsvolume::registerFS);
  SetReaderRegistration(TReaderModule::ReiserFS, &reiservolume::registerFS);
  SetReaderRegistration(TReaderModule::ReFS, &refsvolume::registerFS);
  SetReaderRegistration(TReaderModule::HFS, &hfsvolume::registerFS);
  SetReaderRegistration(TReaderModule::UFS, &ufsvolume::registerFS);
}

}  // namespace vantrel
