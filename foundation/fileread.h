#pragma once

#include <cstdint>

namespace vantrel {

// All length bytes at offset of the open file, read by as many pread calls as
// the kernel needs (interrupted calls are repeated); false on a read error or
// where the file ends before them. With got, the bytes read before it stopped.
bool PreadWhole(int fd, void* buffer, int64_t length, int64_t offset, int64_t* got = nullptr);

}  // namespace vantrel
