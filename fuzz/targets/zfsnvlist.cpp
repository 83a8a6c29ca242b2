// The XDR name-value list of a ZFS label: the input is a label's name-value
// area (the 4-byte header, then the list). It is validated, written in both
// text styles, decoded into objects and searched for the keys the label
// reader asks for, in nested lists too. A damaged list may raise the
// decoder's exception (the label reader catches it) but nothing else. Then
// the label reader itself takes it from a small device (every label at
// 0x4000), twice, as two members of one pool.
#include <cstdint>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/zfs/zfslabel.h"
#include "fs/zfs/zfsnvlist.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/zfsbuffers.h"

using namespace vantrel;
using namespace vantrel::zfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  fuzz::keepZfsBlockBuffers();
  std::vector<uint8_t> bytes(data, data + size);
  const TNvBuffer buf{bytes.data(), bytes.size()};
  if (size < 4) return 0;
  try {
    std::vector<std::string> lines;
    const bool ok = nv_walk(buf, 4, size - 4, TNvStyle::Viewer, &lines);
    nv_walk(buf, 4, size - 4, TNvStyle::Trace, &lines);
    FUZZ_CHECK(ok || lines.empty(), "a refused list wrote lines");
    nvlist_class_t list;
    nv_decode_list(buf, list, 4, size, size - 4);
    TNvValue v;
    for (const char* key : {"version", "state", "txg", "pool_guid", "guid", "top_guid", "is_log"})
      nv_find(buf, 4, key, DATA_TYPE_UINT64, v);
    nv_find(buf, 4, "name", DATA_TYPE_STRING, v);
    if (nv_find(buf, 4, "vdev_tree", DATA_TYPE_NVLIST, v) == 0) {
      const size_t tree = v.list;
      nv_find(buf, tree, "type", DATA_TYPE_STRING, v);
      if (nv_find(buf, tree, "children", DATA_TYPE_NVLIST_ARRAY, v) == 0) nv_find(buf, v.list, "guid", 8, v);
    }
  } catch (const ENvlistError&) {
  }
  std::vector<uint8_t> device(512 << 10, 0);
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(std::min(size, kLabelAreaSize)), device.begin() + 0x4000);
  TMemoryDisk disk(std::move(device), 512);
  disk.open(false);
  std::unique_ptr<freebsd_spa_t> pool;
  std::vector<std::string> trace;
  for (int sub = 0; sub < 2; ++sub) {
    TZfsLabelRecord record;
    const bool ok = mountReadLabel(pool, &trace, zfsDeviceOf(disk), nullptr, sub, record);
    FUZZ_CHECK(!ok || (pool && record.vdev && vdev_find_by_disk(*pool, sub)), "an accepted label maps no vdev");
  }
  std::vector<std::string> dump;
  label_dump_all(zfsDeviceOf(disk), dump);
  return 0;
}
