// ZAP objects, ZFS's name-to-number maps (directories, the master node, the
// MOS object directory, dataset child maps): lookup by name, the list of all
// entries, and the name of a value, in both forms - the micro ZAP of 64-byte
// entries and the fat ZAP of a header, a pointer table and hashed leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fs/zfs/zfsdnode.h"

namespace vantrel::zfs {

inline constexpr uint64_t ZBT_MICRO = (uint64_t{1} << 63) + 3;
inline constexpr uint64_t ZBT_HEADER = (uint64_t{1} << 63) + 1;
inline constexpr uint64_t ZBT_LEAF = (uint64_t{1} << 63) + 0;
inline constexpr uint64_t ZAP_MAGIC = 0x2F52AB2ABull;
inline constexpr size_t MZAP_NAME_LEN = 50;
inline constexpr int ZAP_CHUNK_ENTRY = 252;
inline constexpr int ZAP_CHUNK_ARRAY = 251;
inline constexpr uint16_t CHAIN_END = 0xFFFF;

// The callback of a listing: (name, value); answers false to stop.
using TZapCallback = std::function<bool(const std::string& name, uint64_t value)>;

// The ZAP name hash: CRC-64 from the salt, the low 36 bits cleared.
uint64_t zap_hash(const uint64_t crc64Table[256], uint64_t salt, const std::string& name);

// 0 with the value, 2 when absent, 5 on a read or format error, 7 when the
// value is longer than 8 bytes.
int zap_lookup(freebsd_spa_t& pool, const TZfsDnode& zap, const std::string& name, uint64_t* deviceOffset,
               uint64_t& value);
// Every entry in the map's order; 0 or 5.
int zap_list_entries(freebsd_spa_t& pool, const TZfsDnode& zap, const TZapCallback& callback);
// The name of the first entry holding the value; 0, 2 or 5.
int zap_name_of(freebsd_spa_t& pool, const TZfsDnode& zap, uint64_t value, std::string& name);

}  // namespace vantrel::zfs
